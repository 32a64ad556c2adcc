/*
 * Exercises the dispatch layer: serial queues, the global queue and its workers, groups, and the
 * main queue that a thread drains by hand. Most orderings are forced with gates, which hold an
 * item at a known point, and are then read back from an event log. Checks that something does not
 * happen watch the log for a while, and a later release or resume shows that the work was merely
 * held back. Items capture test locals by reference, so a test has to wait for its items before it
 * returns. Main-queue tests share process-wide state and drain it before and after.
 */
#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "HVXAccount/Platform/Dispatch.h"
#include "HVXAccount/Tests/Support/EventLog.h"
#include "HVXAccount/Tests/Support/MainQueuePump.h"

namespace hvx::platform {
namespace {

using test::EventLog;
using test::Gate;
using Events = std::vector<std::string>;

// Polls with a zero timeout, so it reports the state at this moment without blocking. The result
// is true when the one descriptor has an event and that event includes readable input.
bool mainQueueDescriptorIsReadable() {
  struct pollfd descriptor {
    mainQueueFileDescriptor(), POLLIN, 0
  };
  return ::poll(&descriptor, 1, 0) == 1 && (descriptor.revents & POLLIN);
}

// Queues an item that records `name` when it runs.
void record(const std::shared_ptr<DispatchQueue>& queue, EventLog& log, std::string name) {
  // The name is copied into the item, but the log is held by reference and must outlive the queued
  // work.
  queue->async([&log, name] { log.record(name); });
}

TEST(SerialQueue, RunsItemsOneAtATimeInQueueOrder) {
  auto queue = DispatchQueue::createSerial("test.order");
  constexpr int kItems = 2000;
  std::vector<int> order;  // touched only by the queue's items: serial execution makes that safe
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  EventLog done;
  for (int i = 0; i < kItems; ++i) {
    queue->async([&, i] {
      // fetch_add returns the earlier value, so anything but 0 means another item is between its
      // add and its subtract.
      if (running.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      running.fetch_sub(1);
      // In queue order this item comes last, so its record tells the test thread that the vector
      // is complete and can be read.
      if (i == kItems - 1) done.record("last");
    });
  }
  ASSERT_TRUE(done.waitForCount(1));
  EXPECT_FALSE(overlapped);
  // The size is asserted first so that the loop below cannot index past the end.
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(order[i], i);
}

TEST(SerialQueue, IsCurrentOnlyInsideItsOwnWork) {
  auto queue = DispatchQueue::createSerial("test.current");
  auto other = DispatchQueue::createSerial("test.other");
  EXPECT_FALSE(queue->isCurrent());
  // Both flags start at the opposite of the expected result, so a block that did not run would
  // fail both checks.
  std::atomic<bool> inside{false}, otherInside{true};
  queue->sync([&] {
    inside = queue->isCurrent();
    otherInside = other->isCurrent();
  });
  EXPECT_TRUE(inside);
  EXPECT_FALSE(otherInside);
  EXPECT_FALSE(queue->isCurrent());
}

TEST(SerialQueue, EmptyWorkIsIgnored) {
  auto queue = DispatchQueue::createSerial("test.empty");
  EventLog log;
  // The empty item goes in ahead of a real one: if it blocked or broke the queue, "after" would
  // not be recorded.
  queue->async(WorkItem{});
  record(queue, log, "after");
  ASSERT_TRUE(log.waitForCount(1));
  queue->sync(WorkItem{});  // returns: the queue is not left held
  EXPECT_EQ(log.events(), Events{"after"});
}

// A queue suspended while an item runs lets that item finish and starts nothing more until resumed.
TEST(SerialQueue, SuspendHoldsBackTheNextItemWhileTheRunningOneFinishes) {
  auto queue = DispatchQueue::createSerial("test.suspend-running");
  EventLog log;
  Gate started, release;
  queue->async([&] {
    started.open();
    release.wait();
    log.record("first finished");
  });
  record(queue, log, "second");
  // Suspending before the first item has started would hold that item back too, and the test would
  // then check a different case.
  ASSERT_TRUE(started.wait());
  queue->suspend();
  release.open();
  ASSERT_TRUE(log.waitForCount(1));
  EXPECT_TRUE(log.staysAt(1)) << "an item started on a suspended queue";
  queue->resume();
  ASSERT_TRUE(log.waitForCount(2));
  EXPECT_EQ(log.events(), (Events{"first finished", "second"}));
}

// Items that were waiting together when the queue started to run: one that suspends the queue holds
// back those behind it.
TEST(SerialQueue, AnItemThatSuspendsItsQueueHoldsBackTheItemsWaitingBehindIt) {
  auto queue = DispatchQueue::createSerial("test.suspend-from-item");
  EventLog log;
  // The queue is held while three items are added, so they are all waiting when it starts. The
  // hold count goes to 1 here, to 0 at the first resume, back to 1 inside the first item, and to 0
  // again at the second resume.
  queue->suspend();
  queue->async([&] {
    log.record("first");
    queue->suspend();
  });
  record(queue, log, "second");
  record(queue, log, "third");
  queue->resume();
  ASSERT_TRUE(log.waitForCount(1));
  EXPECT_TRUE(log.staysAt(1)) << "an item started after its queue was suspended";
  queue->resume();
  ASSERT_TRUE(log.waitForCount(3));
  EXPECT_EQ(log.events(), (Events{"first", "second", "third"}));
}

// The account's authentication queue has two independent holders (the host and a refresh); it runs
// only once both have let go, in whichever order they do.
TEST(SerialQueue, SuspensionIsCountedAcrossTwoHolders) {
  for (bool hostLetsGoFirst : {true, false}) {
    SCOPED_TRACE(hostLetsGoFirst ? "host lets go first" : "refresh lets go first");
    auto queue = DispatchQueue::createSerial("test.two-holders");
    EventLog log;
    queue->suspend();  // host
    record(queue, log, "queued while held by one");
    queue->suspend();  // refresh
    record(queue, log, "queued while held by two");
    // The count has gone 0, 1, 2 and now returns to 1, which still holds the queue. The next
    // resume brings it to 0 and both items run in the order they were queued.
    queue->resume();
    EXPECT_TRUE(log.staysAt(0)) << "ran while one holder still held the queue";
    queue->resume();
    ASSERT_TRUE(log.waitForCount(2));
    EXPECT_EQ(log.events(), (Events{"queued while held by one", "queued while held by two"}));
  }
}

TEST(SerialQueue, SyncFromAnotherQueueRunsOnTheCallersThreadInQueueOrder) {
  auto queue = DispatchQueue::createSerial("test.sync-target");
  auto caller = DispatchQueue::createSerial("test.sync-caller");
  EventLog log;
  Gate release;
  // This item occupies the target queue until the gate opens, so the sync call queued later from
  // the other queue has to take its turn behind it.
  queue->async([&] {
    release.wait();
    log.record("before");
  });
  std::thread::id callerThread, syncThread;
  bool syncSawQueueCurrent = false;
  caller->async([&] {
    callerThread = std::this_thread::get_id();
    queue->sync([&] {
      syncThread = std::this_thread::get_id();
      // The block runs inside work of the caller queue while holding the target queue, so both
      // count as current at once.
      syncSawQueueCurrent = queue->isCurrent() && caller->isCurrent();
      log.record("sync");
    });
    log.record("sync returned");
  });
  release.open();
  ASSERT_TRUE(log.waitForCount(3));
  // Queued after "sync returned" is already in the log, which fixes its place as the fourth event.
  record(queue, log, "after");
  ASSERT_TRUE(log.waitForCount(4));
  EXPECT_EQ(log.events(), (Events{"before", "sync", "sync returned", "after"}));
  EXPECT_EQ(syncThread, callerThread);
  EXPECT_TRUE(syncSawQueueCurrent);
}

// While a sync block runs, the queue is held for it: items queued meanwhile wait until it returns.
TEST(SerialQueue, SyncHoldsTheQueueWhileItsBlockRuns) {
  auto queue = DispatchQueue::createSerial("test.sync-holds");
  EventLog log;
  Gate inSync, release;
  // sync blocks its caller, so it needs a thread of its own. The test thread stays free to queue
  // an item beside it and to open the gate.
  std::thread syncCaller([&] {
    queue->sync([&] {
      inSync.open();
      release.wait();
      log.record("sync");
    });
  });
  // Once this gate is open the block is known to hold the queue, so the item queued next cannot
  // get in ahead of it.
  ASSERT_TRUE(inSync.wait());
  record(queue, log, "async");
  EXPECT_TRUE(log.staysAt(0)) << "an item ran beside a sync block";
  release.open();
  syncCaller.join();
  ASSERT_TRUE(log.waitForCount(2));
  EXPECT_EQ(log.events(), (Events{"sync", "async"}));
}

TEST(SerialQueue, SyncOnASuspendedQueueWaitsForTheResume) {
  auto queue = DispatchQueue::createSerial("test.sync-suspended");
  EventLog log;
  queue->suspend();
  std::thread syncCaller([&] { queue->sync([&] { log.record("sync"); }); });
  EXPECT_TRUE(log.staysAt(0)) << "sync ran on a suspended queue";
  queue->resume();
  // The join returns after sync has returned, so the event is already recorded and needs no
  // further wait.
  syncCaller.join();
  EXPECT_EQ(log.events(), Events{"sync"});
}

// More blocked items than cores, on separate queues: each only finishes once all have started, so the
// pool has to give every one of them a thread.
TEST(WorkerPool, DoesNotStarveWhenManyItemsBlock) {
  constexpr int kBlocked = 64;
  std::vector<std::shared_ptr<DispatchQueue>> queues;
  std::atomic<int> started{0};
  Gate allStarted;
  EventLog finished;
  for (int i = 0; i < kBlocked; ++i) {
    // Odd indexes get their own serial queue and even ones use the global queue, giving 32 blocked
    // items of each kind.
    auto queue = i % 2 ? DispatchQueue::createSerial("test.blocking") : DispatchQueue::global();
    queues.push_back(queue);
    queue->async([&] {
      // fetch_add returns the count before this item, so the 64th arrival sees 63 + 1 == 64 and
      // opens the gate for the rest. With fewer threads than items, the last ones could not start
      // and the gate would stay shut.
      if (started.fetch_add(1) + 1 == kBlocked) allStarted.open();
      allStarted.wait();
      finished.record("finished");
    });
  }
  ASSERT_TRUE(finished.waitForCount(kBlocked)) << started.load() << " of " << kBlocked << " started";
}

// Callers blocked in sync() on a busy queue hold no worker: other queues keep running, and the item
// that unblocks everything can still get a thread.
TEST(WorkerPool, DoesNotStarveWhileManyCallersWaitInSync) {
  auto busy = DispatchQueue::createSerial("test.busy");
  Gate release;
  busy->async([&] { release.wait(); });
  constexpr int kWaiting = 48;
  EventLog synced;
  for (int i = 0; i < kWaiting; ++i) {
    // The waiter queue is a temporary that the test lets go of at once, while the item keeps its
    // own reference to the busy queue it will wait on.
    DispatchQueue::createSerial("test.sync-waiter")->async([&synced, busy] {
      busy->sync([] {});
      synced.record("sync returned");
    });
  }
  auto releaser = DispatchQueue::createSerial("test.releaser");
  // Queued last on purpose: it has to find a thread while one item blocks the busy queue and up to
  // 48 callers wait behind it. Without that thread nothing would open the gate.
  releaser->async([&] { release.open(); });
  ASSERT_TRUE(synced.waitForCount(kWaiting));
}

// A worker keeps no heap for the queues whose work it is running: after work nested 64 queues deep
// (one sync inside the other) the heap in use is what it was before. So a worker that is still alive
// when the process exits holds nothing that a leak check could report.
TEST(WorkerPool, WorkersKeepNoHeapForTheQueuesTheyRun) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps the heap; glibc's count does not see it";
#endif
  std::vector<std::shared_ptr<DispatchQueue>> queues;
  for (int i = 0; i < 64; ++i) queues.push_back(DispatchQueue::createSerial("test.nested"));
  // Both readings are taken inside the worker's item and handed over together, so the future also
  // makes the test wait for the nesting to finish.
  std::promise<std::pair<std::size_t, std::size_t>> heap;
  DispatchQueue::createSerial("test.outer")->async([&] {
    const std::size_t before = mallinfo2().uordblks;
    std::function<void(std::size_t)> nest = [&](std::size_t depth) {
      // Depths 0 to 63 each enter one more queue while still holding the earlier ones. Depth 64
      // equals the queue count and ends the recursion, after which the sync calls unwind.
      if (depth < queues.size()) queues[depth]->sync([&nest, depth] { nest(depth + 1); });
    };
    nest(0);
    heap.set_value({before, mallinfo2().uordblks});
  });
  const auto [before, after] = heap.get_future().get();
  EXPECT_EQ(after, before);
}

TEST(GlobalQueue, RunsItemsAtTheSameTime) {
  // Each item opens its own gate and then waits for the other's. Run one after the other, the
  // first would wait for a gate that the second had no chance to open. An event is logged only if
  // the wait succeeded.
  Gate first, second;
  EventLog log;
  DispatchQueue::global()->async([&] {
    first.open();
    if (second.wait()) log.record("first saw second");
  });
  DispatchQueue::global()->async([&] {
    second.open();
    if (first.wait()) log.record("second saw first");
  });
  ASSERT_TRUE(log.waitForCount(2));
  bool inside = false;
  DispatchQueue::global()->sync([&] { inside = DispatchQueue::global()->isCurrent(); });
  EXPECT_TRUE(inside);
}

TEST(DispatchGroup, NotifyWaitsForMembersQueuedLaterWhileTheGroupIsNotEmpty) {
  auto queue = DispatchQueue::createSerial("test.group");
  auto group = DispatchGroup::create();
  EventLog log;
  Gate release;
  group->async(queue, [&] {
    release.wait();
    log.record("first member");
  });
  group->notify(queue, [&] { log.record("notify"); });
  group->async(queue, [&] { log.record("member queued after notify"); });
  // Entered before the gate opens, so the group cannot become empty in between. Two queued members
  // and this entry make 3; the members bring it down to 1, and the later leave brings it to 0 and
  // lets the notify go.
  group->enter();  // outside work, e.g. a refresh in flight
  release.open();
  ASSERT_TRUE(log.waitForCount(2));
  EXPECT_TRUE(log.staysAt(2)) << "notify ran while the group still had a member";
  group->leave();
  ASSERT_TRUE(log.waitForCount(3));
  EXPECT_EQ(log.events(), (Events{"first member", "member queued after notify", "notify"}));
  EXPECT_TRUE(group->wait(std::chrono::seconds(10)));
}

TEST(DispatchGroup, NotifyOnAnEmptyGroupIsQueuedAtOnceAndEachFiresOnce) {
  auto queue = DispatchQueue::createSerial("test.group-empty");
  auto group = DispatchGroup::create();
  EventLog log;
  group->notify(queue, [&] { log.record("notify on empty"); });
  ASSERT_TRUE(log.waitForCount(1));
  group->enter();
  group->notify(queue, [&] { log.record("notify after leave"); });
  group->leave();
  ASSERT_TRUE(log.waitForCount(2));
  group->enter();
  group->leave();  // an earlier notify does not fire again
  // On a serial queue this returns after the work queued ahead of it, so a notify wrongly queued
  // by the last leave would already be in the log.
  queue->sync([] {});
  EXPECT_EQ(log.events(), (Events{"notify on empty", "notify after leave"}));
}

// An empty block still takes its place in the queue and the group (the gate relies on this).
TEST(DispatchGroup, EmptyMemberWorkStillCountsAndNotifyHonoursASuspendedQueue) {
  auto queue = DispatchQueue::createSerial("test.group-suspended");
  auto group = DispatchGroup::create();
  EventLog log;
  queue->suspend();
  group->async(queue, WorkItem{});
  group->notify(queue, [&] { log.record("notify"); });
  // A zero timeout just asks whether the group is empty. It is not, because the empty member is
  // still waiting in the suspended queue.
  EXPECT_FALSE(group->wait(std::chrono::milliseconds(0)));
  EXPECT_TRUE(log.staysAt(0));
  queue->resume();
  ASSERT_TRUE(log.waitForCount(1));
  EXPECT_TRUE(group->wait(std::chrono::seconds(10)));
}

TEST(DispatchGroup, WaitTimesOutWhileMembersRemain) {
  auto group = DispatchGroup::create();
  group->enter();
  EXPECT_FALSE(group->wait(std::chrono::milliseconds(20)));
  group->leave();
  EXPECT_TRUE(group->wait(std::chrono::milliseconds(0)));
}

// The main queue belongs to the whole process, so items left by one test would run in the next.
// The exact drain counts and the quiet descriptor expected below depend on starting with nothing
// waiting.
class MainQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { test::drainMainQueueFully(); }
  void TearDown() override { test::drainMainQueueFully(); }
};

TEST_F(MainQueueTest, DrainRunsWaitingItemsInOrderButNotThoseTheyQueue) {
  auto main = DispatchQueue::main();
  EventLog log;
  EXPECT_FALSE(mainQueueDescriptorIsReadable());
  bool current = false;
  main->async([&] {
    current = isMainQueueCurrent() && DispatchQueue::main()->isCurrent();
    log.record("a");
    DispatchQueue::main()->async([&] { log.record("queued by a"); });
  });
  record(main, log, "b");
  EXPECT_TRUE(mainQueueDescriptorIsReadable());
  EXPECT_FALSE(isMainQueueCurrent());
  // A drain returns how many items it ran. It takes the two that were waiting and leaves the one
  // queued by "a", so successive calls give 2, 1 and 0.
  EXPECT_EQ(drainMainQueue(), 2u);
  EXPECT_EQ(log.events(), (Events{"a", "b"}));
  EXPECT_TRUE(current);
  EXPECT_TRUE(mainQueueDescriptorIsReadable()) << "work queued during the drain is waiting";
  EXPECT_EQ(drainMainQueue(), 1u);
  EXPECT_FALSE(mainQueueDescriptorIsReadable());
  EXPECT_EQ(drainMainQueue(), 0u);
}

TEST_F(MainQueueTest, PumpRunsWorkThatOtherQueuesSendToTheMainQueue) {
  auto queue = DispatchQueue::createSerial("test.to-main");
  EventLog log;
  std::atomic<bool> onMain{false};
  queue->async([&] {
    DispatchQueue::main()->async([&] {
      onMain = isMainQueueCurrent();
      log.record("on main");
    });
  });
  // The test thread has to do the pumping here: an item sent to the main queue runs when that
  // queue is drained.
  EXPECT_TRUE(
      test::pumpMainQueueUntil([&] { return log.size() == 1; }, std::chrono::seconds(10), "main item"));
  EXPECT_TRUE(onMain);
}

TEST_F(MainQueueTest, SuspendedMainQueueRunsNothingAndItsDescriptorStaysQuiet) {
  auto main = DispatchQueue::main();
  EventLog log;
  main->suspend();
  record(main, log, "held");
  // Readable means there is work that can run now, not merely work that is queued. A loop polling
  // the descriptor would otherwise keep waking for an item it may not start.
  EXPECT_FALSE(mainQueueDescriptorIsReadable());
  EXPECT_EQ(drainMainQueue(), 0u);
  main->resume();
  EXPECT_TRUE(mainQueueDescriptorIsReadable());
  EXPECT_EQ(drainMainQueue(), 1u);
  EXPECT_EQ(log.events(), Events{"held"});
}

TEST_F(MainQueueTest, RunMainQueueReturnsAfterTheItemThatStopsIt) {
  auto main = DispatchQueue::main();
  EventLog log;
  record(main, log, "a");
  main->async([&] {
    log.record("stopper");
    // Stopping takes effect after the current item, so "after stop" stays queued and is the one
    // item the final drain finds.
    stopMainQueue();
  });
  record(main, log, "after stop");
  runMainQueue();
  EXPECT_EQ(log.events(), (Events{"a", "stopper"}));
  EXPECT_EQ(drainMainQueue(), 1u);
}

TEST_F(MainQueueTest, RunMainQueueWaitsForWorkAndStopsFromAnotherThread) {
  EventLog log;
  auto queue = DispatchQueue::createSerial("test.stopper");
  queue->async([&] {
    DispatchQueue::main()->async([&] { log.record("from a queue"); });
    // The stop is requested by a main-queue item placed behind the recording one, so the event is
    // logged before the loop can end. That item passes the request to the global queue, so it
    // arrives from another thread.
    DispatchQueue::main()->async([] { DispatchQueue::global()->async([] { stopMainQueue(); }); });
  });
  runMainQueue();
  EXPECT_EQ(log.events(), Events{"from a queue"});
}

TEST_F(MainQueueTest, SyncFromAnotherThreadRunsWhileTheMainThreadWaits) {
  EventLog log;
  std::thread::id callerThread, syncThread;
  std::atomic<bool> sawMainCurrent{false};
  std::thread caller([&] {
    callerThread = std::this_thread::get_id();
    DispatchQueue::main()->sync([&] {
      syncThread = std::this_thread::get_id();
      // True although this is not the main thread: being current follows from holding the queue
      // while the block runs, not from which thread runs it.
      sawMainCurrent = isMainQueueCurrent();
      log.record("sync");
    });
    log.record("returned");
  });
  // The caller stays blocked in sync until the main queue is pumped, so joining before this would
  // hang. Two events mean that the block ran and that sync returned.
  EXPECT_TRUE(
      test::pumpMainQueueUntil([&] { return log.size() == 2; }, std::chrono::seconds(10), "main sync"));
  caller.join();
  EXPECT_EQ(syncThread, callerThread);
  EXPECT_TRUE(sawMainCurrent);
}

using DispatchDeathTest = ::testing::Test;

TEST(DispatchDeathTest, ProgrammingErrorsAbortWithAMessage) {
  // Earlier tests may have left worker threads running, and a plain fork copies just the calling
  // thread. This style starts the test program afresh for each death check instead.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The expected text is a regular expression matched against the child's error output, which is
  // why parentheses are escaped in the patterns below.
  EXPECT_DEATH(DispatchQueue::createSerial("test.never-suspended")->resume(),
               "queue \"test.never-suspended\".*resumed more often than suspended");
  EXPECT_DEATH(
      {
        auto queue = DispatchQueue::createSerial("test.resumed-twice");
        queue->suspend();
        queue->resume();
        queue->resume();
      },
      "resumed more often than suspended");
  EXPECT_DEATH(DispatchQueue::main()->resume(), "main queue.*resumed more often than suspended");
  EXPECT_DEATH(DispatchGroup::create()->leave(), "leave\\(\\) without a matching enter\\(\\)");
  // The outer block holds the serial queue until it returns, and the inner sync would wait for
  // that same queue. The expected result is an abort that names the queue rather than a silent
  // hang.
  EXPECT_DEATH(
      {
        auto queue = DispatchQueue::createSerial("test.self-sync");
        queue->sync([&] { queue->sync([] {}); });
      },
      "sync\\(\\) on queue \"test.self-sync\" from work of that queue would deadlock");
  EXPECT_DEATH(
      {
        auto queue = DispatchQueue::createSerial("test.throws");
        queue->sync([] { throw std::runtime_error("boom"); });
      },
      "a work item threw an exception: boom");
}

}  // namespace
}  // namespace hvx::platform
