// Targets registered, unregistered and released on other threads while their callbacks run on the main
// queue, with fakes and with the real rtnetlink listener inside a network namespace of the test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "HVXAccount/Platform/Dispatch.h"
#include "HVXAccount/Platform/Reachability.h"
#include "HVXAccount/Source/HVXReachabilityManager.h"
#include "HVXAccount/Tests/Support/MainQueuePump.h"
#include "HVXAccount/Tests/Support/NetworkNamespace.h"

namespace hvx {
namespace {

using platform::FakeReachabilityTarget;
using platform::ReachabilityFlags;
using platform::ReachabilityTarget;

// A callback that stays inside until told, and then lingers a little, so a caller that did not wait for it
// would see it unfinished.
struct SlowCallback {
  std::promise<void> entered;
  std::atomic<bool> mayLeave{false};
  std::atomic<bool> returned{false};

  static void call(ReachabilityTarget*, ReachabilityFlags, void* info) {
    auto* self = static_cast<SlowCallback*>(info);
    self->entered.set_value();
    while (!self->mayLeave.load()) std::this_thread::yield();
    for (int i = 0; i < 20000; ++i) std::this_thread::yield();
    self->returned = true;
  }
};

// Once unregistering (or releasing the target) returns on another thread, the callback has returned, so
// the info it was handed may be freed.
TEST(TargetConcurrency, UnregisteringWaitsForACallbackRunningElsewhere) {
  for (bool releaseTarget : {false, true}) {
    SlowCallback slow;
    auto target = FakeReachabilityTarget::create();
    target->setCallback(&SlowCallback::call, &slow);
    target->scheduleWithMainQueue();
    target->triggerChange();

    bool returnedFirst = false;
    std::thread other([&, owned = std::move(target)]() mutable {
      slow.entered.get_future().wait();
      slow.mayLeave = true;
      if (releaseTarget) {
        owned.reset();
      } else {
        owned->setCallback(nullptr, nullptr);
      }
      returnedFirst = slow.returned.load();
    });
    ASSERT_TRUE(test::pumpMainQueueUntil([&] { return slow.returned.load(); }));
    other.join();
    EXPECT_TRUE(returnedFirst) << (releaseTarget ? "release" : "setCallback") << " did not wait";
  }
}

// Unregistering from inside the callback, on the delivering thread, does not wait for itself.
TEST(TargetConcurrency, UnregisteringFromInsideTheCallbackDoesNotDeadlock) {
  struct Context {
    std::shared_ptr<FakeReachabilityTarget> target;
    bool done = false;
  } context{FakeReachabilityTarget::create()};
  context.target->setCallback(
      [](ReachabilityTarget*, ReachabilityFlags, void* info) {
        auto* self = static_cast<Context*>(info);
        self->target->setCallback(nullptr, nullptr);
        self->target.reset();  // the last reference: the target goes away inside its own callback
        self->done = true;
      },
      &context);
  context.target->scheduleWithMainQueue();
  context.target->triggerChange();
  ASSERT_TRUE(test::pumpMainQueueUntil([&] { return context.done; }));
}

TEST(RealReachabilityConcurrency, InOwnNetworkNamespace) {
  const auto run = test::runNamespaceTests("ConcurrencyInNetworkNamespace");
  if (!run.ran) GTEST_SKIP() << run.skipReason;
  EXPECT_EQ(run.exitStatus, 0) << "a test inside the namespace failed; its output is above";
}

// Managers on real targets are made, started, read and released on worker threads, some released on the
// main queue from inside their own block, while the loopback link goes down and up and the listener
// delivers the changes.
HVX_NAMESPACE_TEST(ConcurrencyInNetworkNamespace, ManagersComeAndGoWhileTheLinkChanges) {
  ASSERT_TRUE(test::setLinkUp("lo", true));
  constexpr int kWorkers = 4;
  constexpr int kManagersPerWorker = 150;
  std::atomic<int> deliveries{0};
  std::atomic<int> workersDone{0};
  std::atomic<bool> togglingDone{false};

  std::thread toggler([&] {
    for (int i = 0; i < 60 && workersDone < kWorkers; ++i) test::setLinkUp("lo", i % 2 == 1);
    test::setLinkUp("lo", true);
    togglingDone = true;
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kManagersPerWorker; ++i) {
        std::shared_ptr<HVXReachabilityManager> manager;
        if ((i + w) % 3 == 0) {
          manager = HVXReachabilityManager::createWithHost("localhost");
        } else {
          sockaddr_in6 address{};
          address.sin6_family = AF_INET6;
          inet_pton(AF_INET6, (i % 2) ? "::1" : "::ffff:127.0.0.1", &address.sin6_addr);
          manager = HVXReachabilityManager::createWithAddress(reinterpret_cast<const sockaddr*>(&address));
        }
        if (i % 5 == 0) {
          // Handed to its own block, which lets go of it on the main queue during a delivery.
          auto holder = std::make_shared<std::shared_ptr<HVXReachabilityManager>>(manager);
          manager->startMonitoring([&deliveries, holder](bool, ReachabilityFlags) {
            ++deliveries;
            holder->reset();
          });
        } else {
          manager->startMonitoring([&deliveries](bool, ReachabilityFlags) { ++deliveries; });
        }
        (void)manager->isReachable();
        if (i % 4 == 0) manager->stopMonitoring();
        manager.reset();  // usually the last reference, on this worker
      }
      ++workersDone;
    });
  }
  ASSERT_TRUE(test::pumpMainQueueUntil([&] { return workersDone == kWorkers && togglingDone; },
                                       std::chrono::seconds(120), "workers and link changes"));
  for (auto& worker : workers) worker.join();
  toggler.join();
  test::drainMainQueueFully();

  // The listener still serves a newly scheduled target after all that churn.
  auto last = HVXReachabilityManager::createWithHost("127.0.0.1");
  bool sawDown = false;
  last->startMonitoring([&](bool reachable, ReachabilityFlags) { sawDown = sawDown || !reachable; });
  ASSERT_TRUE(test::pumpMainQueueUntil([&] { return last->isReachable(); }));
  ASSERT_TRUE(test::setLinkUp("lo", false));
  EXPECT_TRUE(test::pumpMainQueueUntil([&] { return sawDown; }));
}

}  // namespace
}  // namespace hvx
