// Starts several threads at one moment, so that what they do overlaps as much as it can.
#pragma once

#include <latch>
#include <thread>
#include <vector>

namespace hvx::test {

// Runs `body(index)` for every index below `count`, each on a thread of its own; the threads start
// together, and this returns when all of them have ended.
template <typename Body>
void runOnThreadsTogether(int count, const Body& body) {
  std::latch start(count);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(count));
  for (int index = 0; index < count; ++index) {
    threads.emplace_back([&, index] {
      start.arrive_and_wait();
      body(index);
    });
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace hvx::test
