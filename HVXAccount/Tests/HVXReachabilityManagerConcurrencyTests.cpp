// The manager released, stopped and read on other threads while the main queue delivers its changes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "HVXAccount/Platform/Dispatch.h"
#include "HVXAccount/Source/HVXReachabilityManager.h"
#include "HVXAccount/Tests/Support/MainQueuePump.h"

namespace hvx {
namespace {

using platform::FakeReachabilityFactory;
using platform::FakeReachabilityTarget;
using platform::ReachabilityFlagConnectionRequired;
using platform::ReachabilityFlagReachable;
using platform::ReachabilityFlags;

constexpr auto kGenerous = std::chrono::seconds(10);

// A target that counts how often it was unscheduled. startMonitoring unschedules first, while it holds
// the manager's monitoring lock, so a test can tell that a start on another thread is under way.
class CountingTarget final : public platform::ReachabilityTarget {
 public:
  bool getFlags(ReachabilityFlags& flags) override {
    flags = ReachabilityFlagReachable;
    return true;
  }
  void triggerChange() { postChange(ReachabilityFlagReachable); }
  int unschedules() const { return unschedules_.load(); }

 private:
  void didUnschedule() override { unschedules_.fetch_add(1); }
  std::atomic<int> unschedules_{0};
};

class ManagerConcurrency : public ::testing::Test {
 protected:
  std::shared_ptr<HVXReachabilityManager> makeManager() {
    auto manager = HVXReachabilityManager::createWithHost("example.test");
    target_ = factory_->lastTarget();
    return manager;
  }
  void TearDown() override { test::drainMainQueueFully(); }

  std::shared_ptr<FakeReachabilityFactory> factory_ = [] {
    auto factory = std::make_shared<FakeReachabilityFactory>();
    factory->setInitialFlags(ReachabilityFlagReachable);
    return factory;
  }();
  platform::ScopedReachabilityFactory installed_{factory_};
  std::shared_ptr<FakeReachabilityTarget> target_;
};

// The last owner lets go on another thread at the moment the main queue delivers a change. Whichever comes
// first, the delivery either runs on a live manager or does nothing; sanitizers report any use after free.
TEST_F(ManagerConcurrency, TeardownRacingADeliveryNeverUsesAFreedManager) {
  constexpr int kRounds = 1500;
  std::atomic<int> calls{0};
  for (int round = 0; round < kRounds; ++round) {
    auto manager = makeManager();
    // Every other round the target dies with the manager, the others it outlives it.
    auto keptTarget = round % 2 == 0 ? target_ : nullptr;
    manager->startMonitoring(
        [&calls, probe = std::make_shared<int>(round)](bool reachable, ReachabilityFlags) {
          if (reachable && *probe >= 0) calls.fetch_add(1, std::memory_order_relaxed);
        });
    target_->triggerChange();
    target_.reset();

    std::atomic<bool> go{false};
    std::thread releaser([&go, owned = std::move(manager)]() mutable {
      while (!go.load(std::memory_order_acquire)) {
      }
      owned.reset();
    });
    go.store(true, std::memory_order_release);
    platform::drainMainQueue();
    releaser.join();
    test::drainMainQueueFully();
  }
  EXPECT_LE(calls.load(), 2 * kRounds);
}

// A release on another thread during a running delivery neither waits for it nor frees the manager under
// it: the delivery keeps the manager alive, and teardown follows on the main queue once the block returns.
TEST_F(ManagerConcurrency, ReleaseDuringARunningBlockDefersTeardownUntilItReturns) {
  auto manager = makeManager();
  std::weak_ptr<HVXReachabilityManager> watch = manager;
  std::promise<void> inBlock, released;
  auto releasedFuture = released.get_future().share();
  std::atomic<bool> blockReturned{false};
  bool releaseWasPromptAndLeftItAlive = false;

  manager->startMonitoring([&](bool, ReachabilityFlags) {
    inBlock.set_value();
    EXPECT_EQ(releasedFuture.wait_for(kGenerous), std::future_status::ready);
    EXPECT_FALSE(watch.expired());
    blockReturned = true;
  });
  target_->triggerChange();

  std::thread releaser([&, owned = std::move(manager)]() mutable {
    inBlock.get_future().wait();
    owned.reset();
    releaseWasPromptAndLeftItAlive = !blockReturned && !watch.expired();
    released.set_value();
  });
  ASSERT_TRUE(test::pumpMainQueueUntil([&] { return blockReturned.load(); }));
  releaser.join();
  EXPECT_TRUE(releaseWasPromptAndLeftItAlive);
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(target_->isScheduled());
}

// stopMonitoring on another thread during a delivery leaves the running call intact and prevents later ones.
TEST_F(ManagerConcurrency, StopDuringARunningBlockLetsItFinish) {
  auto manager = makeManager();
  std::promise<void> inBlock, stopped;
  auto stoppedFuture = stopped.get_future().share();
  std::atomic<int> finished{0};
  manager->startMonitoring([&](bool reachable, ReachabilityFlags) {
    if (finished == 0) {
      inBlock.set_value();
      EXPECT_EQ(stoppedFuture.wait_for(kGenerous), std::future_status::ready);
    }
    EXPECT_TRUE(reachable);
    ++finished;
  });
  target_->triggerChange();
  std::thread stopper([&] {
    inBlock.get_future().wait();
    manager->stopMonitoring();
    stopped.set_value();
  });
  ASSERT_TRUE(test::pumpMainQueueUntil([&] { return finished == 1; }));
  stopper.join();
  target_->scheduleWithMainQueue();  // even rescheduled by someone else, the dropped block is not called
  target_->triggerChange();
  test::drainMainQueueFully();
  EXPECT_EQ(finished, 1);
}

// A change block starts or stops monitoring while another thread does the other, once that thread's call
// is under way. Both calls return, in either role, and the one made last decides: a stop from the block
// leaves the manager stopped, a start from the block leaves it monitoring with the block's new block.
TEST_F(ManagerConcurrency, StartAndStopFromTheChangeBlockWhileAnotherThreadStartsOrStops) {
  constexpr int kRounds = 200;
  for (const bool blockStops : {true, false}) {
    for (int round = 0; round < kRounds; ++round) {
      auto target = std::make_shared<CountingTarget>();
      auto manager = HVXReachabilityManager::create();
      manager->setReachability(target);
      std::promise<void> inBlock;
      std::atomic<bool> roundDone{false};
      manager->startMonitoring([&](bool, ReachabilityFlags) {
        const int before = target->unschedules();
        inBlock.set_value();
        // Wait until the other thread's call holds the monitoring lock.
        while (target->unschedules() == before) std::this_thread::yield();
        if (blockStops) {
          manager->stopMonitoring();
        } else {
          manager->startMonitoring([](bool, ReachabilityFlags) {});
        }
        roundDone = true;
      });
      target->triggerChange();

      std::thread other([&] {
        inBlock.get_future().wait();
        if (blockStops) {
          manager->startMonitoring([](bool, ReachabilityFlags) {});
        } else {
          manager->stopMonitoring();
        }
      });
      // The main queue is drained on a thread of its own, so that a deadlock of the two is seen here.
      std::promise<void> pumped;
      auto pumpedFuture = pumped.get_future();
      std::thread pump([&] {
        test::pumpMainQueueUntil([&] { return roundDone.load(); }, kGenerous, "the change block");
        pumped.set_value();
      });
      if (pumpedFuture.wait_for(kGenerous) != std::future_status::ready || !roundDone) {
        ADD_FAILURE() << "startMonitoring and stopMonitoring deadlocked (round " << round
                      << (blockStops ? ", stop in the block)" : ", start in the block)");
        std::fflush(stdout);
        std::_Exit(1);  // the two threads cannot be joined
      }
      pump.join();
      other.join();
      EXPECT_EQ(static_cast<bool>(manager->reachabilityChanged()), !blockStops) << "round " << round;
      EXPECT_EQ(target->isScheduled(), !blockStops) << "round " << round;
      if (HasFailure()) return;
    }
  }
}

// Reads from many threads while monitoring starts and stops and the flags change: answers stay consistent
// with one of the flag values set, and nothing races.
TEST_F(ManagerConcurrency, ReadsFromManyThreadsDuringStartStopAndChanges) {
  auto manager = makeManager();
  std::atomic<bool> stop{false};
  std::atomic<int> inconsistent{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        const auto flags = manager->reachabilityFlags();
        if (flags != ReachabilityFlagReachable &&
            flags != (ReachabilityFlagReachable | ReachabilityFlagConnectionRequired)) {
          ++inconsistent;
        }
        (void)manager->isReachable();
        (void)manager->reachabilityChanged();
      }
    });
  }
  std::atomic<int> calls{0};
  std::thread changer([&] {
    for (int i = 0; i < 2000; ++i) {
      target_->setFlags(i % 2 ? ReachabilityFlagReachable
                              : ReachabilityFlagReachable | ReachabilityFlagConnectionRequired);
      if (i % 3 == 0) manager->startMonitoring([&](bool, ReachabilityFlags) { ++calls; });
      if (i % 7 == 0) manager->stopMonitoring();
      target_->triggerChange();
    }
    stop = true;
  });
  ASSERT_TRUE(test::pumpMainQueueUntil([&] { return stop.load(); }, std::chrono::seconds(60)));
  changer.join();
  for (auto& reader : readers) reader.join();
  test::drainMainQueueFully();
  EXPECT_EQ(inconsistent, 0);
  EXPECT_GT(calls, 0);
}

}  // namespace
}  // namespace hvx
