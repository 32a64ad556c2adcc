// A minimal coroutine task for tests: it starts at once, runs until its first suspension, and keeps its
// result for the test to read once it has finished (on whatever thread it resumed). The frame frees
// itself when the coroutine ends; the Task only shares the result. Safe to read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "HVXAccount/Tests/Support/MainQueuePump.h"

namespace hvx::test {

template <typename T>
class Task {
  struct State {
    std::mutex mutex;
    std::optional<T> result;
    std::atomic<bool> done{false};
  };

 public:
  struct promise_type {
    std::shared_ptr<State> state = std::make_shared<State>();
    Task get_return_object() { return Task(state); }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_value(T value) {
      {
        std::lock_guard lock(state->mutex);
        state->result = std::move(value);
      }
      state->done.store(true, std::memory_order_release);
    }
    void unhandled_exception() { std::terminate(); }
  };

  bool isDone() const { return state_->done.load(std::memory_order_acquire); }

  // Pumps the main queue until the coroutine has returned; false (with a test failure) after `timeout`.
  bool waitUntilDone(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return pumpMainQueueUntil([this] { return isDone(); }, timeout, "coroutine task");
  }

  // The returned value. REQUIRES: isDone().
  T result() const {
    std::lock_guard lock(state_->mutex);
    return *state_->result;
  }

 private:
  explicit Task(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace hvx::test
