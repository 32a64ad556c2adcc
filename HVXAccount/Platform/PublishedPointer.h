// PublishedPointer: a process-wide seam (clock, log sink) that hot paths read without a lock.
// Readers get a plain pointer with one atomic load; every object ever installed is kept alive until the
// process ends, so a reader on another thread never sees it freed while a test or the host replaces it.
// Replacing is rare (start-up, test set-up). Internal to the platform layer; thread-safe.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace hvx::platform::internal {

template <typename T>
class PublishedPointer {
 public:
  // The installed object, or nullptr when none is.
  T* get() const { return current_.load(std::memory_order_acquire); }

  void set(std::shared_ptr<T> object) {
    std::lock_guard lock(mutex_);
    T* raw = object.get();
    if (object) retained_->push_back(std::move(object));
    current_.store(raw, std::memory_order_release);
  }

 private:
  std::atomic<T*> current_{nullptr};
  std::mutex mutex_;
  // Never destroyed: threads that outlive main() may still read the last installed object.
  std::vector<std::shared_ptr<T>>* const retained_ = new std::vector<std::shared_ptr<T>>();
};

}  // namespace hvx::platform::internal
