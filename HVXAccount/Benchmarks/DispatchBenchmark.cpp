// The cost of handing work to a serial queue and learning that it ran: the refresh gate's common case
// (a fresh token) is one async on the authentication queue, whose block then reports back. Measured
// against the least a hand-off between two threads can cost: a mutex and a condition variable.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "HVXAccount/Platform/Dispatch.h"

namespace {

using hvx::platform::DispatchGroup;
using hvx::platform::DispatchQueue;

// Waits for the block's report, as a caller of the gate waits for its block to run.
struct Completion {
  std::mutex mutex;
  std::condition_variable done;
  long completed = 0;

  void report() {
    std::lock_guard lock(mutex);
    ++completed;
    done.notify_one();
  }
  void waitFor(long count) {
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return completed >= count; });
  }
};

// Gated-path stand-in: one async on a serial queue, then wait until it has run.
void BM_SerialQueueAsyncRoundTrip(benchmark::State& state) {
  auto queue = DispatchQueue::createSerial("benchmark.authentication");
  Completion completion;
  long sent = 0;
  for (auto _ : state) {
    queue->async([&completion] { completion.report(); });
    completion.waitFor(++sent);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SerialQueueAsyncRoundTrip)->UseRealTime();

// The same, with the item queued as a member of a group (as the gate queues its items).
void BM_SerialQueueGroupAsyncRoundTrip(benchmark::State& state) {
  auto queue = DispatchQueue::createSerial("benchmark.authentication");
  auto group = DispatchGroup::create();
  Completion completion;
  long sent = 0;
  for (auto _ : state) {
    group->async(queue, [&completion] { completion.report(); });
    completion.waitFor(++sent);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SerialQueueGroupAsyncRoundTrip)->UseRealTime();

// Baseline: one long-lived thread, a request flag and a reply flag under one mutex.
void BM_MutexConditionVariableHandOff(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable changed;
  long requested = 0, answered = 0;
  bool stop = false;
  std::thread worker([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return stop || requested > answered; });
      if (stop) return;
      answered = requested;
      changed.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock lock(mutex);
    ++requested;
    changed.notify_all();
    changed.wait(lock, [&] { return answered == requested; });
  }
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  changed.notify_all();
  worker.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexConditionVariableHandOff)->UseRealTime();

// Throughput without a wait per item: a burst of asyncs, one wait at the end.
void BM_SerialQueueAsyncBurst(benchmark::State& state) {
  auto queue = DispatchQueue::createSerial("benchmark.burst");
  const long burst = state.range(0);
  Completion completion;
  long sent = 0;
  for (auto _ : state) {
    for (long i = 0; i < burst; ++i) queue->async([&completion] { completion.report(); });
    sent += burst;
    completion.waitFor(sent);
  }
  state.SetItemsProcessed(state.iterations() * burst);
}
BENCHMARK(BM_SerialQueueAsyncBurst)->Arg(1000)->UseRealTime();

}  // namespace
