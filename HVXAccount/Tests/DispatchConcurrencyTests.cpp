// Stress runs of the dispatch layer from many threads at once; run under ThreadSanitizer. Each item
// touches plain (non-atomic) state owned by its queue, so any overlap of two items of one serial queue
// is a data race that the sanitizer reports.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HVXAccount/Platform/Dispatch.h"
#include "HVXAccount/Tests/Support/EventLog.h"
#include "HVXAccount/Tests/Support/MainQueuePump.h"

namespace hvx::platform {
namespace {

using test::EventLog;

// State guarded only by the serial queue it belongs to.
struct QueueState {
  std::shared_ptr<DispatchQueue> queue;
  std::vector<int> lastSeen;  // per producer: the last sequence number run
  long items = 0;
  bool outOfOrder = false;
};

TEST(DispatchStress, ProducersOnManyThreadsMixAsyncSyncAndSuspension) {
  constexpr int kQueues = 4;
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 3000;
  std::vector<QueueState> states(kQueues);
  for (auto& state : states) {
    state.queue = DispatchQueue::createSerial("test.stress");
    state.lastSeen.assign(kProducers, -1);
  }
  auto group = DispatchGroup::create();

  std::vector<std::thread> producers;
  for (int producer = 0; producer < kProducers; ++producer) {
    producers.emplace_back([&, producer] {
      for (int sequence = 0; sequence < kPerProducer; ++sequence) {
        QueueState& state = states[(producer + sequence) % kQueues];
        auto work = [&state, producer, sequence] {
          // Per producer and queue, items run in the order they were queued.
          if (state.lastSeen[producer] >= sequence) state.outOfOrder = true;
          state.lastSeen[producer] = sequence;
          ++state.items;
        };
        switch (sequence % 10) {
          case 0:
            state.queue->sync(work);
            break;
          case 1:  // a holder suspends and lifts its own hold around an item
            state.queue->suspend();
            group->async(state.queue, work);
            state.queue->resume();
            break;
          default:
            group->async(state.queue, work);
        }
      }
    });
  }
  for (auto& producer : producers) producer.join();
  ASSERT_TRUE(group->wait(std::chrono::seconds(60)));
  long total = 0;
  for (auto& state : states) {
    state.queue->sync([&] {
      total += state.items;
      EXPECT_FALSE(state.outOfOrder);
    });
  }
  EXPECT_EQ(total, static_cast<long>(kProducers) * kPerProducer);
}

// Notifies registered from many threads while members come and go: each fires exactly once, only after
// the members queued before it on its queue have run.
TEST(DispatchStress, GroupNotifiesFireOnceEachAfterTheirMembers) {
  auto queue = DispatchQueue::createSerial("test.stress-group");
  auto group = DispatchGroup::create();
  constexpr int kThreads = 6;
  constexpr int kRounds = 500;
  long membersRun = 0;  // guarded by `queue`
  std::atomic<long> membersQueued{0};
  EventLog notified;
  std::atomic<bool> earlyNotify{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        group->async(queue, [&] { ++membersRun; });
        membersQueued.fetch_add(1);
        // Every member counted here entered the group before this notify was registered.
        const long queuedBefore = membersQueued.load();
        group->notify(queue, [&, queuedBefore] {
          if (membersRun < queuedBefore) earlyNotify = true;
          notified.record("notify");
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(notified.waitForCount(kThreads * kRounds, std::chrono::seconds(60)));
  ASSERT_TRUE(group->wait(std::chrono::seconds(10)));
  queue->sync([] {});  // a notify that fired twice would have been queued by now
  EXPECT_EQ(notified.size(), static_cast<std::size_t>(kThreads * kRounds));
  EXPECT_FALSE(earlyNotify);
}

// Many threads send work to the main queue while the test's thread pumps it: all of it runs, on the
// pumping thread, one item at a time.
TEST(DispatchStress, MainQueueFromManyThreads) {
  test::drainMainQueueFully();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 1000;
  long ran = 0;  // touched only by main-queue items
  const auto pumpThread = std::this_thread::get_id();
  std::atomic<bool> offThread{false};
  std::atomic<int> syncsDone{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto work = [&] {
          if (std::this_thread::get_id() != pumpThread) offThread = true;
          ++ran;
        };
        if (t == 0 && i % 100 == 0) {
          // A sync block runs on its caller's thread, while the main thread waits.
          DispatchQueue::main()->sync([&] { ++ran; });
          syncsDone.fetch_add(1);
        } else {
          DispatchQueue::main()->async(work);
        }
      }
    });
  }
  ASSERT_TRUE(test::pumpMainQueueUntil([&] { return ran == static_cast<long>(kThreads) * kPerThread; },
                                       std::chrono::seconds(60), "every main-queue item"));
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(offThread);
  EXPECT_EQ(syncsDone.load(), kPerThread / 100);
}

// Queues released by their owners while their work is still queued or running: the work completes and
// nothing is touched after the queue is gone (AddressSanitizer and ThreadSanitizer would tell).
TEST(DispatchStress, QueuesReleasedWithWorkInFlight) {
  constexpr int kQueues = 200;
  EventLog log;
  for (int i = 0; i < kQueues; ++i) {
    auto queue = DispatchQueue::createSerial("test.short-lived");
    for (int j = 0; j < 5; ++j) queue->async([] {});
    queue->async([&log] { log.record("done"); });
  }
  ASSERT_TRUE(log.waitForCount(kQueues));
}

}  // namespace
}  // namespace hvx::platform
