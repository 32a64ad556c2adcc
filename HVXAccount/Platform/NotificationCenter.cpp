/*
 * Delivers named notifications to observers on the posting thread. The center holds a Registry
 * with one Entry per observer; the NotificationObservation given to the caller shares that Entry
 * but has only a weak link to the Registry. Posting copies the matching entries under the mutex
 * and calls them without it; cancelling marks the entry, then takes it off the list.
 */
#include "HVXAccount/Platform/NotificationCenter.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace hvx::platform {

struct NotificationObservation::Entry {
  Entry(std::string name, NotificationObserver observer)
      : name(std::move(name)), observer(std::move(observer)) {}
  const std::string name;
  const NotificationObserver observer;
  std::atomic<bool> removed{false};
};

struct NotificationObservation::Registry {
  // Guards the list; never held while an observer runs.
  std::mutex mutex;
  std::vector<std::shared_ptr<Entry>> entries;

  void remove(const std::shared_ptr<Entry>& entry) {
    // Marked before the list is touched, so a post that has already copied this entry but not yet
    // reached it skips it.
    entry->removed.store(true, std::memory_order_release);
    std::lock_guard lock(mutex);
    std::erase(entries, entry);
  }
};

NotificationObservation::NotificationObservation(std::weak_ptr<Registry> registry,
                                                 std::shared_ptr<Entry> entry)
    : registry_(std::move(registry)), entry_(std::move(entry)) {}

NotificationObservation::~NotificationObservation() { cancel(); }

NotificationObservation::NotificationObservation(NotificationObservation&& other) noexcept
    : registry_(std::move(other.registry_)), entry_(std::move(other.entry_)) {}

NotificationObservation& NotificationObservation::operator=(NotificationObservation&& other) noexcept {
  if (this != &other) {
    // Without this the observer held so far would stay registered with nothing left to remove it.
    cancel();
    registry_ = std::move(other.registry_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

void NotificationObservation::cancel() {
  if (!entry_) return;
  if (auto registry = registry_.lock()) {
    registry->remove(entry_);
  } else {
    // The center is gone, yet a post may still be walking its copied list, as when an observer
    // releases the center; the mark stops it.
    entry_->removed.store(true, std::memory_order_release);
  }
  registry_.reset();
  // The observer may be destroyed here, with the registry's mutex free, so destructors of what it
  // captured can use the center.
  entry_.reset();
}

NotificationCenter::NotificationCenter(Token)
    : registry_(std::make_shared<NotificationObservation::Registry>()) {}

const std::shared_ptr<NotificationCenter>& NotificationCenter::defaultCenter() {
  // Never destroyed, so that observers removed during the process's exit find it.
  static const auto* center = new std::shared_ptr<NotificationCenter>(create());
  return *center;
}

std::shared_ptr<NotificationCenter> NotificationCenter::create() {
  return std::make_shared<NotificationCenter>(Token{});
}

NotificationObservation NotificationCenter::addObserverForName(std::string name,
                                                               NotificationObserver observer) {
  if (!observer) return {};
  auto entry = std::make_shared<NotificationObservation::Entry>(std::move(name), std::move(observer));
  {
    std::lock_guard lock(registry_->mutex);
    registry_->entries.push_back(entry);
  }
  return NotificationObservation(registry_, std::move(entry));
}

void NotificationCenter::postNotificationName(std::string_view name, std::any object) {
  // The copy keeps each entry alive while its observer runs, even one that cancels itself, and
  // leaves out observers added during the post. With A, B and C registered, a B that cancels C
  // leaves only A and B told.
  std::vector<std::shared_ptr<NotificationObservation::Entry>> observers;
  {
    std::lock_guard lock(registry_->mutex);
    for (const auto& entry : registry_->entries) {
      if (entry->name == name) observers.push_back(entry);
    }
  }
  if (observers.empty()) return;
  const Notification notification{std::string(name), std::move(object)};
  for (const auto& entry : observers) {
    // One removed by an earlier observer of this very post is not told.
    if (!entry->removed.load(std::memory_order_acquire)) entry->observer(notification);
  }
}

}  // namespace hvx::platform
