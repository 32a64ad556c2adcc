// The platform's reachability targets against the real kernel: rtnetlink routes and links, the system
// resolver and the change listener, inside a network namespace of the test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>
#include <vector>

#include "HVXAccount/Platform/Dispatch.h"
#include "HVXAccount/Platform/Reachability.h"
#include "HVXAccount/Source/HVXReachabilityManager.h"
#include "HVXAccount/Tests/Support/MainQueuePump.h"
#include "HVXAccount/Tests/Support/NetworkNamespace.h"

namespace hvx {
namespace {

using platform::ReachabilityFlagIsDirect;
using platform::ReachabilityFlagIsLocalAddress;
using platform::ReachabilityFlagReachable;
using platform::ReachabilityFlags;

sockaddr_storage socketAddress(const char* text) {
  sockaddr_storage storage{};
  if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in&>(storage).sin_addr) == 1) {
    storage.ss_family = AF_INET;
  } else if (inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6&>(storage).sin6_addr) == 1) {
    storage.ss_family = AF_INET6;
  } else {
    ADD_FAILURE() << "not a numeric address: " << text;
  }
  return storage;
}

std::shared_ptr<HVXReachabilityManager> managerForAddress(const char* text) {
  const auto address = socketAddress(text);
  return HVXReachabilityManager::createWithAddress(reinterpret_cast<const sockaddr*>(&address));
}

// Records each delivery in order, with the queue it came on. The block keeps a bare pointer to
// this object, so no delivery may run once the object is gone. The list has no lock, so deliveries
// must run on the thread that reads it.
struct Deliveries {
  struct Delivery {
    bool reachable;
    ReachabilityFlags flags;
    bool onMainQueue;
  };
  std::vector<Delivery> list;

  HVXReachabilityChangeBlock block() {
    return [this](bool reachable, ReachabilityFlags flags) {
      list.push_back({reachable, flags, platform::isMainQueueCurrent()});
    };
  }
  // False while nothing has been delivered, so waiting for lastIs(false) needs a real delivery and
  // cannot pass on an empty list.
  bool lastIs(bool reachable) const { return !list.empty() && list.back().reachable == reachable; }
};

// Runs the InNetworkNamespace tests below by suite name and judges them by exit status alone.
// Where they cannot be run, this test is skipped with the reason given and does not fail.
TEST(RealReachability, InOwnNetworkNamespace) {
  const auto run = test::runNamespaceTests("InNetworkNamespace");
  if (!run.ran) GTEST_SKIP() << run.skipReason;
  EXPECT_EQ(run.exitStatus, 0) << "a test inside the namespace failed; its output is above";
}

// Asks the factory directly, without a manager: a Unix socket address and a null pointer must both
// give a null target.
TEST(RealReachability, AddressOfAnotherFamilyMakesNoTarget) {
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  std::strcpy(local.sun_path, "/tmp/hvx-test");
  EXPECT_EQ(platform::ReachabilityFactory::system()->createWithAddress(reinterpret_cast<sockaddr*>(&local)),
            nullptr);
  EXPECT_EQ(platform::ReachabilityFactory::system()->createWithAddress(nullptr), nullptr);
}

// ---------------------------------------------------------------------------------------------------
// Inside the namespace: its only link is loopback, which starts down.

HVX_NAMESPACE_TEST(InNetworkNamespace, OnlyLoopbackExistsSoNothingCanLeave) {
  EXPECT_EQ(test::linkNames(), std::vector<std::string>{"lo"});
}

HVX_NAMESPACE_TEST(InNetworkNamespace, LoopbackDownAndUpIsDeliveredAndFollowed) {
  // Set here, not assumed, so the test does not depend on the state the link was left in.
  ASSERT_TRUE(test::setLinkUp("lo", false));
  auto v4 = managerForAddress("127.0.0.1");
  auto v6 = managerForAddress("::1");
  // With a target present, the negative answers below come from looking the address up, not from
  // having nothing to ask.
  ASSERT_NE(v4->reachability(), nullptr);
  EXPECT_FALSE(v4->isReachable());
  EXPECT_FALSE(v6->isReachable());

  Deliveries d4, d6;
  v4->startMonitoring(d4.block());
  v6->startMonitoring(d6.block());

  ASSERT_TRUE(test::setLinkUp("lo", true));
  ASSERT_TRUE(test::pumpMainQueueUntil([&] { return d4.lastIs(true) && d6.lastIs(true); },
                                       std::chrono::seconds(10), "deliveries after loopback came up"));
  EXPECT_TRUE(v4->isReachable());
  EXPECT_TRUE(v6->isReachable());
  // Compared as a whole, so any flag beyond these three fails the test as well.
  EXPECT_EQ(v4->reachabilityFlags(),
            ReachabilityFlagReachable | ReachabilityFlagIsLocalAddress | ReachabilityFlagIsDirect);
  // A host may use the delivered flags or read them on demand; once the link has settled, both
  // must agree.
  EXPECT_EQ(d4.list.back().flags, v4->reachabilityFlags());

  // Taken down, the link keeps its route to 127.0.0.1: only the link's state tells that it cannot be used.
  ASSERT_TRUE(test::setLinkUp("lo", false));
  ASSERT_TRUE(test::pumpMainQueueUntil([&] { return d4.lastIs(false) && d6.lastIs(false); },
                                       std::chrono::seconds(10), "deliveries after loopback went down"));
  EXPECT_TRUE(test::kernelHasRouteTo("127.0.0.1"));
  EXPECT_FALSE(v4->isReachable());
  EXPECT_FALSE(v6->isReachable());

  ASSERT_TRUE(test::setLinkUp("lo", true));
  ASSERT_TRUE(test::pumpMainQueueUntil([&] { return d4.lastIs(true); }, std::chrono::seconds(10),
                                       "delivery after loopback came up again"));
  EXPECT_TRUE(v4->isReachable());
  for (const auto& delivery : d4.list) EXPECT_TRUE(delivery.onMainQueue);
  for (const auto& delivery : d6.list) EXPECT_TRUE(delivery.onMainQueue);

  // Stopped, the managers hear of no change, but still answer on demand.
  v4->stopMonitoring();
  v6->stopMonitoring();
  // Counted after both managers have stopped. The drain below runs whatever is still queued, so a
  // delivery made in spite of the stop would raise the count.
  const auto delivered = d4.list.size() + d6.list.size();
  ASSERT_TRUE(test::setLinkUp("lo", false));
  EXPECT_FALSE(v4->isReachable());
  test::drainMainQueueFully();
  EXPECT_EQ(d4.list.size() + d6.list.size(), delivered);
}

// However deliveries and link changes interleave, the last delivery tells the state the link ends in, so
// a host that follows the deliveries is never left with a stale answer.
HVX_NAMESPACE_TEST(InNetworkNamespace, LastDeliveryAfterQuickChangesTellsTheFinalState) {
  ASSERT_TRUE(test::setLinkUp("lo", true));
  auto address = managerForAddress("127.0.0.1");
  auto name = HVXReachabilityManager::createWithHost("localhost");
  // Waits until the name has resolved, so that both managers start the rounds from a reachable
  // state.
  ASSERT_TRUE(test::pumpMainQueueUntil([&] { return name->isReachable(); }));
  Deliveries byAddress, byName;
  address->startMonitoring(byAddress.block());
  name->startMonitoring(byName.block());
  for (bool finalState : {false, true}) {
    for (int change = 0; change < 21; ++change) {
      // Changes run from 0 to 20 and even ones set finalState, so each round starts and ends with
      // it. Round one leaves the link down and round two leaves it up. A last delivery left over
      // from the earlier round therefore cannot satisfy the wait below.
      ASSERT_TRUE(test::setLinkUp("lo", change % 2 == 0 ? finalState : !finalState));
      platform::drainMainQueue();  // deliver whatever is waiting now, without waiting for more
    }
    EXPECT_TRUE(test::pumpMainQueueUntil(
        [&] { return byAddress.lastIs(finalState) && byName.lastIs(finalState); }, std::chrono::seconds(10),
        finalState ? "last deliveries saying reachable" : "last deliveries saying not reachable"));
    EXPECT_EQ(address->isReachable(), finalState);
  }
}

HVX_NAMESPACE_TEST(InNetworkNamespace, OnlyTargetsWhoseFlagsChangedAreCalled) {
  ASSERT_TRUE(test::setLinkUp("lo", false));
  // Scheduled first, so it is looked at before the loopback target's delivery is queued.
  auto elsewhere = managerForAddress("192.0.2.1");
  auto loopback = managerForAddress("127.0.0.1");
  Deliveries unchanged, changed;
  elsewhere->startMonitoring(unchanged.block());
  loopback->startMonitoring(changed.block());
  ASSERT_TRUE(test::setLinkUp("lo", true));
  ASSERT_TRUE(test::pumpMainQueueUntil([&] { return changed.lastIs(true); }));
  // Gives a wrong delivery to the other target the chance to arrive before its list is checked.
  // Without this, the list could be empty merely because the check came too early.
  test::drainMainQueueFully();
  EXPECT_TRUE(unchanged.list.empty());
  EXPECT_FALSE(elsewhere->isReachable());
}

HVX_NAMESPACE_TEST(InNetworkNamespace, DestinationsWithoutRouteAreNotReachable) {
  ASSERT_TRUE(test::setLinkUp("lo", true));
  struct Case {
    const char* address;
    bool reachable;
  } const cases[] = {
      {"127.0.0.1", true},  {"127.0.0.2", true},
      {"::1", true},        {"::ffff:127.0.0.1", true},  // mapped: looked up as IPv4
      {"192.0.2.1", false}, {"2001:db8::1", false},
      {"0.0.0.0", false},   {"::", false},  // "the network at large": there is no default route
  };
  for (const auto& c : cases) {
    auto manager = managerForAddress(c.address);
    EXPECT_EQ(manager->isReachable(), c.reachable) << c.address;
    // Stricter than not being reachable: no other flag may remain set either.
    if (!c.reachable) {
      EXPECT_EQ(manager->reachabilityFlags(), 0u) << c.address;
    }
  }
}

HVX_NAMESPACE_TEST(InNetworkNamespace, HostNamesAreResolvedAndFollowed) {
  ASSERT_TRUE(test::setLinkUp("lo", true));
  auto localhost = HVXReachabilityManager::createWithHost("localhost");
  auto numeric = HVXReachabilityManager::createWithHost("127.0.0.1");
  // The .invalid top-level domain is reserved, so this name cannot resolve on any network.
  auto unknown = HVXReachabilityManager::createWithHost("hvx-no-such-host.invalid");
  Deliveries dLocalhost, dUnknown;
  localhost->startMonitoring(dLocalhost.block());
  unknown->startMonitoring(dUnknown.block());

  // Resolution runs on a worker; a name's flags can be read once it has finished. A name scheduled before
  // then hears of it as a change.
  ASSERT_TRUE(test::pumpMainQueueUntil([&] { return localhost->isReachable(); }));
  // Starts at a value other than the expected one, so the zero checked below must have been
  // written by getFlags.
  ReachabilityFlags flags = 1;
  // Waits on the result of getFlags, because isReachable is false both before resolution has
  // finished and after it has failed.
  ASSERT_TRUE(test::pumpMainQueueUntil([&] { return unknown->reachability()->getFlags(flags); }));
  EXPECT_EQ(flags, 0u);
  EXPECT_FALSE(unknown->isReachable());
  EXPECT_EQ(unknown->reachabilityFlags(), 0u);
  EXPECT_TRUE(test::pumpMainQueueUntil([&] { return numeric->isReachable(); }));
  // The unknown name may be called or not, so an empty list passes; what it may never hear is that
  // the host is reachable.
  for (const auto& delivery : dUnknown.list) EXPECT_FALSE(delivery.reachable);

  // A name that has resolved must follow the link in both directions, just as a numeric address
  // does.
  ASSERT_TRUE(test::setLinkUp("lo", false));
  ASSERT_TRUE(test::pumpMainQueueUntil([&] { return dLocalhost.lastIs(false); }));
  EXPECT_FALSE(localhost->isReachable());
  ASSERT_TRUE(test::setLinkUp("lo", true));
  ASSERT_TRUE(test::pumpMainQueueUntil([&] { return dLocalhost.lastIs(true); }));
}

HVX_NAMESPACE_TEST(InNetworkNamespace, FlagsAreFoundWithoutSendingPackets) {
  ASSERT_TRUE(test::setLinkUp("lo", true));
  auto v4 = managerForAddress("127.0.0.1");
  auto v6 = managerForAddress("::1");
  auto name = HVXReachabilityManager::createWithHost("localhost");
  // Resolution may itself use loopback, for example to ask a local name server, so it has to
  // finish before packets are counted.
  ASSERT_TRUE(test::pumpMainQueueUntil([&] { return name->isReachable(); }));

  const auto before = test::transmittedPackets("lo");
  // Without this check, two failed readings would compare equal at the end and the test would pass
  // with nothing measured.
  ASSERT_TRUE(before.has_value());
  for (int round = 0; round < 50; ++round) {
    EXPECT_TRUE(v4->isReachable());
    EXPECT_TRUE(v6->isReachable());
    EXPECT_TRUE(name->isReachable());
  }
  // A probe sent to any of these loopback destinations would go out through lo and be counted. The
  // 150 lookups above must leave the number exactly as it was.
  EXPECT_EQ(test::transmittedPackets("lo"), before);
}

}  // namespace
}  // namespace hvx
