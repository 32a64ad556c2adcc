// NotificationCenter: named notifications posted to whoever observes that name, within the process.
//
// An observer is added for one name and told of every notification of that name, synchronously on the
// posting thread, in the order observers were added. A notification carries an object of any type
// (std::any; empty for none) that observers read with std::any_cast.
//
// Thread safety: every operation may be called from any thread, also from inside an observer (which
// may post, add or remove observers). No lock is held while an observer runs. Removing an observer
// (NotificationObservation's cancel() or destruction) is safe from any thread: a post running on
// another thread at that very moment may still tell the observer once; no post that starts after the
// removal returns does.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "HVXAccount/Platform/Export.h"

namespace hvx::platform {

struct Notification {
  std::string name;
  std::any object;  // empty when the poster gave none
};

using NotificationObserver = std::function<void(const Notification&)>;

// Keeps one observer registered; destroying it, or cancel(), removes the observer. Movable, not
// copyable; may outlive its center.
class HVX_EXPORT NotificationObservation {
 public:
  NotificationObservation() = default;
  ~NotificationObservation();
  NotificationObservation(NotificationObservation&& other) noexcept;
  NotificationObservation& operator=(NotificationObservation&& other) noexcept;
  NotificationObservation(const NotificationObservation&) = delete;
  NotificationObservation& operator=(const NotificationObservation&) = delete;

  void cancel();

  struct Entry;
  struct Registry;

 private:
  friend class NotificationCenter;
  NotificationObservation(std::weak_ptr<Registry> registry, std::shared_ptr<Entry> entry);
  std::weak_ptr<Registry> registry_;
  std::shared_ptr<Entry> entry_;
};

class HVX_EXPORT NotificationCenter {
  struct Token {};

 public:
  // The process's default center, on which the system posts its notifications.
  static const std::shared_ptr<NotificationCenter>& defaultCenter();
  // A new center of its own (for tests and hosts that want one apart).
  static std::shared_ptr<NotificationCenter> create();

  explicit NotificationCenter(Token);
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // Registers `observer` for notifications named `name` (an empty observer registers nothing). The
  // observer stays registered while the answered observation lives.
  [[nodiscard]] NotificationObservation addObserverForName(std::string name, NotificationObserver observer);

  // Tells every observer of `name`, on this thread, before returning.
  void postNotificationName(std::string_view name, std::any object = {});

 private:
  std::shared_ptr<NotificationObservation::Registry> registry_;
};

}  // namespace hvx::platform
