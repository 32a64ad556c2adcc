/*
 * Drives the reachability manager with scripted fake targets in place of the network. The fixture
 * installs a fake factory for the whole process, so the targets made for a manager are fakes whose
 * flags, read failures and change events the test controls. A change event is queued for the main
 * queue and not delivered at once, so a test starts monitoring, triggers a change, pumps the queue
 * and only then looks at what arrived. The later tests turn to lifetime: stopped monitoring,
 * replaced targets and managers that go away with events still queued.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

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
using platform::ReachabilityFlagIsDirect;
using platform::ReachabilityFlagIsLocalAddress;
using platform::ReachabilityFlagReachable;
using platform::ReachabilityFlags;
using platform::ReachabilityFlagTransientConnection;

// One call of a change block. The queue is noted while the block runs, because it cannot be found
// out afterwards.
struct Delivery {
  bool reachable;
  ReachabilityFlags flags;
  bool onMainQueue;
};

// A manager on a fake target, made through the process-wide factory as a host would make it.
class ManagerOnFakeTarget : public ::testing::Test {
 protected:
  // installed_ is built from factory_, and members are initialized in the order of their
  // declaration, so factory_ has to stay first.
  std::shared_ptr<FakeReachabilityFactory> factory_ = std::make_shared<FakeReachabilityFactory>();
  platform::ScopedReachabilityFactory installed_{factory_};

  // The flags go to the factory before the create call, so the target already has them when it is
  // made. Each call overwrites target_; a test that still needs an earlier target has to copy the
  // pointer first.
  std::shared_ptr<HVXReachabilityManager> makeManager(ReachabilityFlags flags) {
    factory_->setInitialFlags(flags);
    auto manager = HVXReachabilityManager::createWithHost("example.test");
    target_ = factory_->lastTarget();
    return manager;
  }

  // The block keeps a reference to the vector, so the vector must outlive any delivery that can
  // still reach it.
  HVXReachabilityChangeBlock recorder(std::vector<Delivery>& into) {
    return [&into](bool reachable, ReachabilityFlags flags) {
      into.push_back({reachable, flags, platform::isMainQueueCurrent()});
    };
  }

  // Runs whatever a test left in the main queue while the fake factory is still installed, so that
  // leftovers do not run in the middle of the next test.
  void TearDown() override { test::drainMainQueueFully(); }

  std::shared_ptr<FakeReachabilityTarget> target_;
};

// One bit must be set and another clear, so the table tries both bits alone, together and among
// unrelated ones. The last row sets every bit except Reachable and still expects no.
TEST_F(ManagerOnFakeTarget, ReachableOnlyWithReachableSetAndConnectionRequiredClear) {
  struct Case {
    ReachabilityFlags flags;
    bool reachable;
  } const cases[] = {
      {0, false},
      {ReachabilityFlagReachable, true},
      {ReachabilityFlagReachable | ReachabilityFlagIsLocalAddress | ReachabilityFlagIsDirect, true},
      {ReachabilityFlagReachable | ReachabilityFlagTransientConnection, true},
      {ReachabilityFlagReachable | ReachabilityFlagConnectionRequired, false},
      {ReachabilityFlagConnectionRequired, false},
      {ReachabilityFlagIsLocalAddress | ReachabilityFlagIsDirect | ReachabilityFlagTransientConnection,
       false},
      {~ReachabilityFlagReachable, false},
  };
  for (const auto& c : cases) {
    auto manager = makeManager(c.flags);
    EXPECT_EQ(manager->isReachable(), c.reachable) << "flags " << c.flags;
    // The flags come back unchanged whatever the answer is: Reachable with ConnectionRequired
    // counts as not reachable, yet both bits are reported.
    EXPECT_EQ(manager->reachabilityFlags(), c.flags);
  }
}

// The manager asks the target anew at each question. The target keeps its flags during the
// failure, so 0 means that no earlier flags are handed out, and the answer is yes again as soon as
// reads work, without a restart.
TEST_F(ManagerOnFakeTarget, FailedReadIsNotReachableAndZeroFlags) {
  auto manager = makeManager(ReachabilityFlagReachable | ReachabilityFlagIsDirect);
  target_->setReadFails(true);
  EXPECT_FALSE(manager->isReachable());
  EXPECT_EQ(manager->reachabilityFlags(), 0u);
  target_->setReadFails(false);
  EXPECT_TRUE(manager->isReachable());
}

// Only an absent host falls back to the default one. An empty string is passed on as a name of its
// own.
TEST_F(ManagerOnFakeTarget, TargetIsMadeForTheGivenHostOrTheDefaultHost) {
  HVXReachabilityManager::createWithHost(std::nullopt);
  HVXReachabilityManager::createWithHost("accounts.example.test");
  HVXReachabilityManager::createWithHost("");
  const auto requests = factory_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].name, std::optional<std::string>(HVXDefaultReachabilityHost));
  EXPECT_EQ(requests[1].name, std::optional<std::string>("accounts.example.test"));
  EXPECT_EQ(requests[2].name, std::optional<std::string>(""));
}

TEST_F(ManagerOnFakeTarget, TargetIsMadeForIPv4AndIPv6Addresses) {
  // The braces zero the fields that are not set here. The family must be filled in before the
  // cast, because it is what tells the reader of a generic sockaddr which of the two layouts lies
  // behind the pointer.
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.7", &v4.sin_addr);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::5", &v6.sin6_addr);

  auto first = HVXReachabilityManager::createWithAddress(reinterpret_cast<const sockaddr*>(&v4));
  auto second = HVXReachabilityManager::createWithAddress(reinterpret_cast<const sockaddr*>(&v6));
  const auto requests = factory_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].address, std::optional<std::string>("192.0.2.7"));
  EXPECT_EQ(requests[1].address, std::optional<std::string>("2001:db8::5"));
  // Each manager must hold the very target made for its own request, not merely an equal one.
  EXPECT_EQ(first->reachability(), requests[0].target);
  EXPECT_EQ(second->reachability(), requests[1].target);
}

// The answer and the flags are made to disagree in both directions. Reporting 0 while the target
// still reads Reachable delivers (true, 0); reporting Reachable while the target reads Reachable
// with ConnectionRequired delivers (false, Reachable).
TEST_F(ManagerOnFakeTarget, ChangesReachTheBlockOnTheMainQueueWithTheCurrentAnswer) {
  auto manager = makeManager(ReachabilityFlagReachable);
  std::vector<Delivery> deliveries;
  // Started on another thread: deliveries still come on the main queue.
  std::thread([&] { manager->startMonitoring(recorder(deliveries)); }).join();
  EXPECT_TRUE(target_->isScheduled());

  // The BOOL is isReachable() read at delivery, not what the delivered flags say.
  target_->triggerChange(0);
  // The first delivery has to be over before the flags change below, since its answer is read only
  // when it runs and would otherwise turn to false as well.
  ASSERT_TRUE(test::pumpMainQueueUntil([&] { return deliveries.size() == 1; }));
  target_->setFlags(ReachabilityFlagReachable | ReachabilityFlagConnectionRequired);
  target_->triggerChange(ReachabilityFlagReachable);
  ASSERT_TRUE(test::pumpMainQueueUntil([&] { return deliveries.size() == 2; }));

  EXPECT_TRUE(deliveries[0].reachable);
  EXPECT_EQ(deliveries[0].flags, 0u);
  EXPECT_FALSE(deliveries[1].reachable);
  EXPECT_EQ(deliveries[1].flags, ReachabilityFlagReachable);
  for (const auto& delivery : deliveries) EXPECT_TRUE(delivery.onMainQueue);
}

TEST_F(ManagerOnFakeTarget, SecondStartKeepsOnlyTheSecondBlock) {
  auto manager = makeManager(ReachabilityFlagReachable);
  std::vector<Delivery> first, second;
  manager->startMonitoring(recorder(first));
  manager->startMonitoring(recorder(second));
  target_->triggerChange();
  target_->triggerChange();
  ASSERT_TRUE(test::pumpMainQueueUntil([&] { return second.size() == 2; }));
  // Waiting for the second block says nothing about the first. The drain gives a late call to the
  // first block the chance to show up before the check.
  test::drainMainQueueFully();
  EXPECT_TRUE(first.empty());
  EXPECT_TRUE(target_->isScheduled());
}

// Monitoring without a block is allowed: the target is scheduled all the same, and a change finds
// nothing to call.
TEST_F(ManagerOnFakeTarget, NoBlockOrStoppedMonitoringCallsNothing) {
  auto manager = makeManager(ReachabilityFlagReachable);
  manager->startMonitoring(nullptr);
  EXPECT_FALSE(manager->reachabilityChanged());
  EXPECT_TRUE(target_->isScheduled());
  target_->triggerChange();
  test::drainMainQueueFully();

  std::vector<Delivery> deliveries;
  manager->startMonitoring(recorder(deliveries));
  target_->triggerChange();  // queued before the stop: it must not reach the dropped block either
  manager->stopMonitoring();
  EXPECT_FALSE(manager->reachabilityChanged());
  EXPECT_FALSE(target_->isScheduled());
  target_->triggerChange();
  // Enters the callback directly, past the unscheduled target, so here the dropped block alone has
  // to prevent the call.
  manager->handleReachabilityCallback(ReachabilityFlagReachable);
  test::drainMainQueueFully();
  EXPECT_TRUE(deliveries.empty());
}

TEST_F(ManagerOnFakeTarget, ChangeBlockPropertyFollowsStartAndStop) {
  auto manager = makeManager(ReachabilityFlagReachable);
  EXPECT_FALSE(manager->reachabilityChanged());
  std::vector<Delivery> deliveries;
  manager->startMonitoring(recorder(deliveries));
  ASSERT_TRUE(manager->reachabilityChanged());
  // Called through the property, the block runs at once on this thread, so the delivery is there
  // without pumping the queue.
  manager->reachabilityChanged()(true, 7);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].flags, 7u);
  manager->stopMonitoring();
  EXPECT_FALSE(manager->reachabilityChanged());
  manager->stopMonitoring();  // a second stop is harmless
}

TEST_F(ManagerOnFakeTarget, WithoutTargetEverythingSucceedsAndAnswersNoAndZero) {
  factory_->setMakesNone(true);
  for (auto manager :
       {HVXReachabilityManager::createWithHost("example.test"), HVXReachabilityManager::create()}) {
    EXPECT_EQ(manager->reachability(), nullptr);
    EXPECT_FALSE(manager->isReachable());
    EXPECT_EQ(manager->reachabilityFlags(), 0u);
    // Counted anew for each manager. The direct callback below raises it to 1 before returning,
    // with no target and no pumping, so the block works even when there is nothing to watch.
    int calls = 0;
    manager->startMonitoring([&](bool, ReachabilityFlags) { ++calls; });
    EXPECT_TRUE(manager->reachabilityChanged());
    manager->handleReachabilityCallback(2);
    EXPECT_EQ(calls, 1);
    manager->stopMonitoring();
    EXPECT_FALSE(manager->reachabilityChanged());
  }
  // A null address gives a manager without a target, not a null manager, so the result can be used
  // directly.
  EXPECT_EQ(HVXReachabilityManager::createWithAddress(nullptr)->reachability(), nullptr);
}

// A target that outlives its manager (the host kept it) must never call back into the freed manager.
TEST_F(ManagerOnFakeTarget, TargetKeptAfterTeardownNoLongerReachesTheManager) {
  int calls = 0;
  {
    // The manager dies at the closing brace, while the fixture's target_ keeps the target alive.
    auto manager = makeManager(ReachabilityFlagReachable);
    manager->startMonitoring([&](bool, ReachabilityFlags) { ++calls; });
    target_->triggerChange();  // queued; runs only after the manager is gone
  }
  EXPECT_FALSE(target_->isScheduled());
  // Destruction took the target off the main queue. Scheduling it again by hand lets it fire once
  // more, so a count of 0 means that it no longer leads to the manager.
  target_->scheduleWithMainQueue();
  target_->triggerChange();
  test::drainMainQueueFully();
  EXPECT_EQ(calls, 0);
}

TEST_F(ManagerOnFakeTarget, ReplacedTargetNoLongerReachesTheManager) {
  auto manager = makeManager(ReachabilityFlagReachable);
  auto first = target_;
  int calls = 0;
  manager->startMonitoring([&](bool, ReachabilityFlags) { ++calls; });

  // Made with flags 0, unlike the first target, so the answer no below shows that reads already go
  // to the new one.
  auto second = FakeReachabilityTarget::create(0);
  manager->setReachability(second);
  EXPECT_EQ(manager->reachability(), second);
  EXPECT_FALSE(manager->isReachable());
  EXPECT_FALSE(first->isScheduled());
  // The old target is put back on the queue by hand, so that being unscheduled is not the only
  // thing that keeps it silent.
  first->scheduleWithMainQueue();
  first->triggerChange();
  test::drainMainQueueFully();
  EXPECT_EQ(calls, 0);

  // The new target is used once monitoring starts again.
  manager->startMonitoring([&](bool, ReachabilityFlags) { ++calls; });
  second->triggerChange();
  ASSERT_TRUE(test::pumpMainQueueUntil([&] { return calls == 1; }));
}

TEST_F(ManagerOnFakeTarget, ReleasedInsideItsOwnBlock) {
  auto manager = makeManager(ReachabilityFlagReachable);
  std::shared_ptr<HVXReachabilityManager> owner = manager;
  std::weak_ptr<HVXReachabilityManager> watch = manager;
  // Leaves owner as the only strong reference. With manager still holding one, the reset inside
  // the block would free nothing.
  manager.reset();
  bool called = false;
  owner->startMonitoring([&](bool reachable, ReachabilityFlags) {
    // Written before the reset, because letting the manager go may also let go of this block and
    // its captures.
    called = reachable;
    owner.reset();  // the last owner lets go while the delivery runs
  });
  target_->triggerChange();
  ASSERT_TRUE(test::pumpMainQueueUntil([&] { return called; }));
  // The delivery may hold the manager until it returns, so it is left to finish before the weak
  // pointer is checked.
  test::drainMainQueueFully();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(target_->isScheduled());
}

}  // namespace
}  // namespace hvx
