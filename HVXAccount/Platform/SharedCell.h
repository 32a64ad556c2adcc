// SharedCell: one shared_ptr that many threads read and some replace, without a lock that puts a thread
// to sleep: the pointer is copied or swapped under a spin lock held for that step only, so a reader on a
// hot path never waits in the kernel for another thread. Nothing else runs under the lock: a replaced
// object is released after it. Thread-safe.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

namespace hvx::platform {

template <typename T>
class SharedCell {
 public:
  SharedCell() = default;
  SharedCell(const SharedCell&) = delete;
  SharedCell& operator=(const SharedCell&) = delete;

  std::shared_ptr<T> load() const {
    const Hold hold(locked_);
    return value_;
  }
  // Stores `value` and answers what was stored before.
  std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
    {
      const Hold hold(locked_);
      value_.swap(value);
    }
    return value;
  }
  void store(std::shared_ptr<T> value) { (void)exchange(std::move(value)); }
  explicit operator bool() const { return load() != nullptr; }

 private:
  class Hold {
   public:
    explicit Hold(std::atomic<bool>& locked) : locked_(locked) {
      for (int attempt = 0; locked_.exchange(true, std::memory_order_acquire); ++attempt) {
        // The holder copies a pointer: wait on a plain read, and give the processor away only when it
        // was preempted meanwhile.
        while (locked_.load(std::memory_order_relaxed)) {
          if (++attempt > 64) std::this_thread::yield();
        }
      }
    }
    ~Hold() { locked_.store(false, std::memory_order_release); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    std::atomic<bool>& locked_;
  };

  mutable std::atomic<bool> locked_{false};
  std::shared_ptr<T> value_;
};

}  // namespace hvx::platform
