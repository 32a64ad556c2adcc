// Reachability: whether one network destination (a host name or a socket address) can be reached now,
// and a notification on the main queue whenever that may have changed.
//
// A destination counts as reachable when the kernel has a route to it and the route's output link is up
// and running (a link that is taken down keeps its routes, so the route alone is not enough). The answer
// is found by asking the kernel (rtnetlink) for the route and the link on every read; no packet is sent.
// The unspecified address (0.0.0.0, ::) stands for the network at large: it is reachable when a route to
// the outside (the default route) is. A host name is resolved on a worker thread, at creation and again
// after every network change while the target is scheduled; until its first resolution has finished its
// flags cannot be read, and a name that does not resolve is not reachable (reading it starts a new attempt
// at most every 30 s). A resolver that cannot answer for the moment leaves the addresses found before in
// use. A name with several addresses is reachable when one of them is.
//
// Changes come from one process-wide rtnetlink socket (links, addresses and routes), read on its own
// thread while at least one target is scheduled. After a change every scheduled target whose flags now
// differ from the ones it last delivered gets a callback on the main queue (Dispatch.h); the flags handed
// to the callback are read as it is made, so the last callback always tells the state the network is in.
//
// Targets are made through the process-wide ReachabilityFactory, which tests replace so that code built
// on targets (HVXReachabilityManager and the account) runs against FakeReachabilityTarget.
//
// Every operation is safe to call from any thread.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HVXAccount/Platform/Export.h"

namespace hvx::platform {

// The flags word of a target. Values are fixed: hosts may store or compare them.
using ReachabilityFlags = std::uint32_t;
inline constexpr ReachabilityFlags ReachabilityFlagTransientConnection = 1u << 0;
// The destination can be reached now.
inline constexpr ReachabilityFlags ReachabilityFlagReachable = 1u << 1;
// The destination can be reached only after a connection is set up. Linux has no on-demand connections,
// so the platform's own targets never set it; fakes may.
inline constexpr ReachabilityFlags ReachabilityFlagConnectionRequired = 1u << 2;
inline constexpr ReachabilityFlags ReachabilityFlagConnectionOnTraffic = 1u << 3;
inline constexpr ReachabilityFlags ReachabilityFlagInterventionRequired = 1u << 4;
inline constexpr ReachabilityFlags ReachabilityFlagConnectionOnDemand = 1u << 5;
// The destination is an address of this host (the kernel's route is of the local type).
inline constexpr ReachabilityFlags ReachabilityFlagIsLocalAddress = 1u << 16;
// The destination is on a directly attached network (the route has no gateway).
inline constexpr ReachabilityFlags ReachabilityFlagIsDirect = 1u << 17;

class ReachabilityTarget;

// Called on the main queue with the target, its new flags and the info pointer given at registration.
using ReachabilityCallback = void (*)(ReachabilityTarget* target, ReachabilityFlags flags, void* info);

// One destination. Copying is deleted: a target has identity (its registration and schedule).
class HVX_EXPORT ReachabilityTarget {
 public:
  virtual ~ReachabilityTarget();
  ReachabilityTarget(const ReachabilityTarget&) = delete;
  ReachabilityTarget& operator=(const ReachabilityTarget&) = delete;

  // Reads the current flags into `flags` and answers true. Answers false, leaving `flags` untouched, when
  // they cannot be read (the kernel did not answer, or a host name's first resolution has not finished).
  virtual bool getFlags(ReachabilityFlags& flags) = 0;

  // Registers `callback` with `info`, replacing an earlier registration; an empty callback removes it.
  // The target does not own `info`. Once this returns, the earlier callback is not called any more, and a
  // call of it that was running on another thread has returned; so the owner of an earlier `info` may free
  // it. (Called from inside the callback itself, it does not wait for that call; registering the callback
  // and info already registered changes nothing and waits for no call.)
  // Answers false when the target cannot deliver callbacks.
  bool setCallback(ReachabilityCallback callback, void* info);

  // Starts delivering changes to the registered callback on the main queue; idempotent.
  bool scheduleWithMainQueue();
  // Stops delivering changes. A callback already running finishes; none starts after this returns.
  bool unscheduleFromMainQueue();

  bool isScheduled() const;

  // Runs on the main queue as a posted change is delivered, and answers the flags to deliver.
  using DeliveryFlags = std::function<ReachabilityFlags()>;
  using ChangePoster = std::function<void(ReachabilityFlags flags, DeliveryFlags atDelivery)>;

 protected:
  ReachabilityTarget();

  // Queues one callback on the main queue with `flags`; it is made only if the target is still scheduled
  // and has a callback when it runs. Safe from any thread.
  void postChange(ReachabilityFlags flags);
  // The same as a function that may be kept and called after the target is gone (then it does nothing).
  // When `atDelivery` is given, the callback gets the flags it answers at that moment instead of `flags`.
  ChangePoster changePoster() const;

  // Hooks for the implementation, called when the target becomes scheduled / unscheduled, in the order
  // of those changes (schedule and unschedule calls are serialised around them). An implementation whose
  // didUnschedule matters must call unscheduleFromMainQueue() in its own destructor.
  virtual void didSchedule() {}
  virtual void didUnschedule() {}

 private:
  struct CallbackSlot;
  std::shared_ptr<CallbackSlot> slot_;
  std::mutex scheduleMutex_;
};

// Makes targets. Each make function answers null when no target can be made (as for an address of a
// family other than IPv4 or IPv6).
class HVX_EXPORT ReachabilityFactory {
 public:
  virtual ~ReachabilityFactory() = default;
  // `name` is a host name in UTF-8 (or a numeric address in text form).
  virtual std::shared_ptr<ReachabilityTarget> createWithName(const std::string& name) = 0;
  // `address` points to a sockaddr_in or sockaddr_in6; its bytes are copied.
  virtual std::shared_ptr<ReachabilityTarget> createWithAddress(const sockaddr* address) = 0;

  // The factory in use, process-wide; the rtnetlink one unless a test installed another.
  static std::shared_ptr<ReachabilityFactory> current();
  // The platform's own factory (rtnetlink and the system resolver).
  static std::shared_ptr<ReachabilityFactory> system();
};

// Installs `factory` as the process-wide factory; null restores the system factory. Targets made earlier
// are not affected.
HVX_EXPORT void setReachabilityFactory(std::shared_ptr<ReachabilityFactory> factory);

// Shorthands for the current factory's make functions.
HVX_EXPORT std::shared_ptr<ReachabilityTarget> reachabilityCreateWithName(const std::string& name);
HVX_EXPORT std::shared_ptr<ReachabilityTarget> reachabilityCreateWithAddress(const sockaddr* address);

// A target for tests: its flags are what the test sets, and its changes happen when the test says.
class HVX_EXPORT FakeReachabilityTarget : public ReachabilityTarget {
 public:
  // `flags` are the initial flags; the read succeeds until setReadFails(true).
  static std::shared_ptr<FakeReachabilityTarget> create(ReachabilityFlags flags = 0);

  void setFlags(ReachabilityFlags flags);
  // While true, getFlags answers false (the read fails).
  void setReadFails(bool fails);
  // Queues one change delivery on the main queue with the current flags (or `flags` when given), as the
  // platform does after a network change; nothing is delivered unless the target is scheduled then.
  void triggerChange();
  void triggerChange(ReachabilityFlags flags);

  bool getFlags(ReachabilityFlags& flags) override;
  // How many times getFlags was called.
  int flagReads() const;

 private:
  FakeReachabilityTarget() = default;
  mutable std::mutex mutex_;
  ReachabilityFlags flags_ = 0;
  bool readFails_ = false;
  int flagReads_ = 0;
};

// A factory that makes FakeReachabilityTargets and remembers what it was asked for.
class HVX_EXPORT FakeReachabilityFactory : public ReachabilityFactory {
 public:
  struct Request {
    std::optional<std::string> name;                 // set for createWithName
    std::optional<std::string> address;              // numeric text of the address for createWithAddress
    std::shared_ptr<FakeReachabilityTarget> target;  // null when the factory made none
  };

  std::shared_ptr<ReachabilityTarget> createWithName(const std::string& name) override;
  std::shared_ptr<ReachabilityTarget> createWithAddress(const sockaddr* address) override;

  // Flags of targets made from now on.
  void setInitialFlags(ReachabilityFlags flags);
  // While true, the factory makes no target (answers null).
  void setMakesNone(bool none);

  std::vector<Request> requests() const;
  // The target of the latest request (null if none or the factory made none).
  std::shared_ptr<FakeReachabilityTarget> lastTarget() const;

 private:
  // Makes the target of `request` (none while the factory makes none), notes the request, answers the
  // target.
  std::shared_ptr<FakeReachabilityTarget> record(Request request);
  mutable std::mutex mutex_;
  ReachabilityFlags initialFlags_ = 0;
  bool makesNone_ = false;
  std::vector<Request> requests_;
};

// Installs a factory for the lifetime of the object and restores the earlier one afterwards.
class HVX_EXPORT ScopedReachabilityFactory {
 public:
  explicit ScopedReachabilityFactory(std::shared_ptr<ReachabilityFactory> factory);
  ~ScopedReachabilityFactory();
  ScopedReachabilityFactory(const ScopedReachabilityFactory&) = delete;
  ScopedReachabilityFactory& operator=(const ScopedReachabilityFactory&) = delete;

 private:
  std::shared_ptr<ReachabilityFactory> previous_;
};

// The numeric text of an IPv4 or IPv6 socket address ("127.0.0.1", "::1"); empty for other families.
HVX_EXPORT std::string numericAddressText(const sockaddr* address);

}  // namespace hvx::platform
