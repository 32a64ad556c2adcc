// HVXReachabilityManager: watches whether one network destination (a host name or a socket address) can
// be reached, and reports each change to one block on the main queue.
//
// The host makes a manager and hands it to the account through its configuration; the account asks
// isReachable() whenever it needs to know whether the network is there, and starts and stops monitoring.
//
// Thread safety: every operation may be called from any thread. Changes are delivered on the main queue
// (Platform/Dispatch.h) only, whichever thread started monitoring. The manager may be released on any
// thread, also while the main queue is delivering a change to it: a delivery then either finishes before
// teardown goes on, or does nothing.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "HVXAccount/Platform/Export.h"
#include "HVXAccount/Platform/Reachability.h"

namespace hvx {

// The destination of a manager made without a host name.
inline constexpr const char* HVXDefaultReachabilityHost = "www.halvex.com";

// Change block: the manager's isReachable() at the moment of delivery, and the flags delivered with the
// change (which may differ from the current ones if the network changed again in between).
using HVXReachabilityChangeBlock = std::function<void(bool reachable, platform::ReachabilityFlags flags)>;

class HVX_EXPORT HVXReachabilityManager : public std::enable_shared_from_this<HVXReachabilityManager> {
 public:
  // A manager without a target: it never reports a change, isReachable() is false and
  // reachabilityFlags() 0.
  static std::shared_ptr<HVXReachabilityManager> create();
  // A manager for the host `host` (UTF-8); none means HVXDefaultReachabilityHost. The target comes from
  // the process-wide reachability factory; the manager holds none when the factory made none.
  static std::shared_ptr<HVXReachabilityManager> createWithHost(std::optional<std::string> host);
  // A manager for the socket address `address` (IPv4 or IPv6; its bytes are copied).
  static std::shared_ptr<HVXReachabilityManager> createWithAddress(const sockaddr* address);

  // Stops monitoring and releases the target.
  ~HVXReachabilityManager();
  HVXReachabilityManager(const HVXReachabilityManager&) = delete;
  HVXReachabilityManager& operator=(const HVXReachabilityManager&) = delete;

  // Stops any earlier monitoring, keeps `block` (an empty block is kept as none) and, when a target is
  // held, registers for its changes and schedules it on the main queue. Only the newest block is called.
  void startMonitoring(HVXReachabilityChangeBlock block);
  // Unschedules the target and drops the block. A delivery already running on the main queue finishes
  // with the block it took; none that starts afterwards calls anything.
  void stopMonitoring();

  // True exactly when the current flags can be read and have the reachable flag set and the
  // connection-required flag clear. False without a target.
  bool isReachable() const;
  // The current flags of the target; 0 when they cannot be read or no target is held.
  platform::ReachabilityFlags reachabilityFlags() const;

  // Delivers one change: calls the current block, if any, with isReachable() read now and `flags`.
  // Called by the target's change callback on the main queue.
  void handleReachabilityCallback(platform::ReachabilityFlags flags);

  // The block given to the latest startMonitoring; none before the first start and after stopMonitoring.
  HVXReachabilityChangeBlock reachabilityChanged() const;
  void setReachabilityChanged(HVXReachabilityChangeBlock block);

  // The target made at creation; null when none was made. Replacing it unregisters this manager from the
  // earlier target (which is not scheduled again by this manager) and does not schedule the new one.
  std::shared_ptr<platform::ReachabilityTarget> reachability() const;
  void setReachability(std::shared_ptr<platform::ReachabilityTarget> target);

 private:
  explicit HVXReachabilityManager(std::shared_ptr<platform::ReachabilityTarget> target);
  static void reachabilityCallback(platform::ReachabilityTarget* target, platform::ReachabilityFlags flags,
                                   void* info);

  mutable std::mutex mutex_;  // guards the two properties
  HVXReachabilityChangeBlock reachabilityChanged_;
  std::shared_ptr<platform::ReachabilityTarget> reachability_;
  std::mutex monitoringMutex_;  // serialises startMonitoring / stopMonitoring / setReachability / teardown
};

}  // namespace hvx
