// Drains the main queue on the test's own thread until a condition holds, or fails the test when it
// does not hold within a time-out. Tests wait for asynchronous work with this, never by sleeping.
#pragma once

#include <chrono>
#include <functional>

namespace hvx::test {

// Runs main-queue items on the calling thread until `condition` answers true; answers false (and adds a
// test failure naming `what`) when `timeout` passes first. The condition is checked after every drained
// batch and whenever the main queue's descriptor wakes the pump, at least every 10 ms.
bool pumpMainQueueUntil(const std::function<bool()>& condition,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10),
                        const char* what = "condition");

// Drains the main queue until it stays empty for one pass (work queued by work included).
void drainMainQueueFully();

// Checks `condition` every millisecond, without running main-queue items, until it answers true;
// answers false (and adds a test failure naming `what`) when `timeout` passes first. For work that must
// get done while the main queue is not drained (as while a host's main thread is busy or gone).
bool waitWithoutMainQueueUntil(const std::function<bool()>& condition,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10),
                               const char* what = "condition");

}  // namespace hvx::test
