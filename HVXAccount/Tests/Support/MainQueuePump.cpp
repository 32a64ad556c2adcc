/*
 * Waits for asynchronous work by testing a condition against a steady-clock deadline, so changes
 * of the wall clock cannot stretch or cut the wait. One waiter drains the main queue before each
 * test of the condition; the other leaves the queue untouched and sleeps between tests.
 */
#include "HVXAccount/Tests/Support/MainQueuePump.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

#include "HVXAccount/Platform/Dispatch.h"

namespace hvx::test {

bool pumpMainQueueUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                        const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    platform::drainMainQueue();
    // Tested before the deadline is, so even with a timeout of 0 one drain that makes the
    // condition true still succeeds.
    if (condition()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ADD_FAILURE() << "timed out waiting for " << what;
      return false;
    }
    // Wake when main-queue work arrives; poll the condition at least every 10 ms for work elsewhere.
    struct pollfd descriptor {
      platform::mainQueueFileDescriptor(), POLLIN, 0
    };
    ::poll(&descriptor, 1, 10);
  }
}

void drainMainQueueFully() {
  while (platform::drainMainQueue() > 0) {
  }
}

bool waitWithoutMainQueueUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                               const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "timed out waiting for " << what;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace hvx::test
