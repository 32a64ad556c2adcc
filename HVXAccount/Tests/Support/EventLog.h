// An ordered, thread-safe record of what happened, for tests of asynchronous work: work on any thread
// records events; the test waits (with a generous time-out) until enough have arrived and then compares
// their order. Also a one-shot Gate that a test opens to release blocked work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace hvx::test {

class EventLog {
 public:
  void record(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }

  // Waits until at least `count` events are recorded; false when `timeout` passes first.
  bool waitForCount(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
  }

  // True when no more than `count` events are recorded after `window`: for checking that something
  // does NOT happen, given time in which a fault would show.
  bool staysAt(std::size_t count, std::chrono::milliseconds window = std::chrono::milliseconds(100)) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, window, [&] { return events_.size() > count; });
  }

  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// Blocks callers of wait() until open() is called (once open, stays open).
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until open; false when `timeout` passes first.
  bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

}  // namespace hvx::test
