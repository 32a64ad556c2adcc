// The account under several threads: the gate's one refresh, thread-safe state, teardown on any
// thread, and the one request on the wire. Runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "HVXAccount/Platform/Clock.h"
#include "HVXAccount/Platform/Dispatch.h"
#include "HVXAccount/Platform/Keychain.h"
#include "HVXAccount/Platform/Log.h"
#include "HVXAccount/Platform/Reachability.h"
#include "HVXAccount/Source/HVXAccount.h"
#include "HVXAccount/Source/HVXAuthentication.h"
#include "HVXAccount/Source/HVXReachabilityManager.h"
#include "HVXAccount/Tests/Support/AccountTestSupport.h"
#include "HVXAccount/Tests/Support/MainQueuePump.h"
#include "HVXAccount/Tests/Support/RotatingTokenEndpoint.h"
#include "HVXAccount/Tests/Support/Threads.h"

namespace hvx {
namespace {

using platform::InMemoryKeychain;
using test::BlockLog;
using test::makeRecord;
using test::pumpMainQueueUntil;
using test::runOnThreadsTogether;

class AccountConcurrencyTest : public ::testing::Test, protected test::AccountTestEnvironment {
 protected:
  void SetUp() override { install(); }
  void TearDown() override { uninstall(); }
};

TEST_F(AccountConcurrencyTest, TenGateCallsFromSeveralThreadsMakeOneRefreshAndRunInOrderAfterIt) {
  auto account = makeSignedInAccount(-1);
  endpoint.holdAnswers();
  BlockLog blocks;
  constexpr int kThreads = 5;
  constexpr int kCallsPerThread = 2;
  runOnThreadsTogether(kThreads, [&](int thread) {
    for (int call = 0; call < kCallsPerThread; ++call) {
      account->dispatchAuthenticatedBlock(blocks.block(thread * 100 + call, account));
    }
  });
  ASSERT_TRUE(endpoint.waitForRequests(1));
  EXPECT_EQ(blocks.count(), 0u);
  EXPECT_TRUE(account->authenticationIsPending());
  endpoint.releaseAnswers();
  ASSERT_TRUE(blocks.waitForCount(kThreads * kCallsPerThread));
  pumpMainQueueUntil([&] { return !account->authenticationIsPending(); });

  EXPECT_EQ(endpoint.requestCount(), 1u);
  EXPECT_EQ(logs->countWithFormat("attempting to refresh authentication ..."), 1u);
  const auto calls = blocks.calls();
  std::vector<int> lastCallOfThread(kThreads, -1);
  for (const auto& call : calls) {
    EXPECT_EQ(call.accessToken, endpoint.latestAccessToken());
    EXPECT_EQ(call.record, account->staleAuthentication());
    EXPECT_TRUE(call.onAuthenticationQueue);
    const int thread = call.tag / 100;
    EXPECT_LT(lastCallOfThread[thread], call.tag % 100)
        << "blocks of one thread run in the order of its calls";
    lastCallOfThread[thread] = call.tag % 100;
  }
  // One suspension and one resume: the queue runs (a second resume would have aborted the process).
  test::runOnAuthenticationQueue(account, [] {});
}

TEST_F(AccountConcurrencyTest, ConcurrentIdentityReadsReachTheKeychainOnce) {
  configuration->indicator = nullptr;
  keychain->putItem({configuration->keychainName(), configuration->serviceProvider(), std::nullopt, {}});
  auto account = HVXAccount::accountWithConfiguration(configuration);
  runOnThreadsTogether(8, [&](int) {
    for (int read = 0; read < 20; ++read) EXPECT_FALSE(account->isAuthenticated());
  });
  std::size_t reads = 0;
  for (const auto& call : keychain->calls())
    reads += call.operation == InMemoryKeychain::Operation::CopyMatching;
  EXPECT_EQ(reads, 1u);
  EXPECT_EQ(logs->countWithFormat("account status changed from %{public}@ to %{public}@"), 1u);
}

TEST_F(AccountConcurrencyTest, StateIsSafeToReadAndWriteFromManyThreads) {
  auto account = makeSignedInAccount(3600);
  std::atomic<int> observed{0};
  auto observation = account->observeStatus([&](HVXAccountStatus) { ++observed; });
  BlockLog blocks;
  std::atomic<std::size_t> dispatched{0};
  runOnThreadsTogether(8, [&](int thread) {
    for (int round = 0; round < 50; ++round) {
      switch ((thread + round) % 6) {
        case 0:
          account->dispatchAuthenticatedBlock(blocks.block(round, account));
          ++dispatched;
          break;
        case 1:
          (void)account->emailAddress();
          (void)account->isHalvexEmployee();
          break;
        case 2:
          account->setSuspendAuthenticatedBlocks(round % 4 == 2);
          break;
        case 3:
          account->updateStatus();
          (void)account->status();
          break;
        case 4:
          (void)account->hasAccessToken();
          (void)account->keychainHasEntry();
          account->setCodeVerifier("verifier");
          break;
        case 5:
          account->setAuthentication(makeRecord(*configuration, "access-x", "refresh-x", 3600));
          break;
      }
    }
  });
  account->setSuspendAuthenticatedBlocks(false);
  ASSERT_TRUE(blocks.waitForCount(dispatched.load()));
  EXPECT_EQ(endpoint.requestCount(), 0u) << "the token stayed fresh";
}

TEST_F(AccountConcurrencyTest, ConcurrentHostHoldsNeverSuspendTwiceOrResumeUnheld) {
  auto account = makeSignedInAccount(3600);
  runOnThreadsTogether(8, [&](int thread) {
    for (int round = 0; round < 200; ++round)
      account->setSuspendAuthenticatedBlocks((thread + round) % 2 == 0);
  });
  account->setSuspendAuthenticatedBlocks(true);
  account->setSuspendAuthenticatedBlocks(false);
  test::runOnAuthenticationQueue(account, [] {});
}

TEST_F(AccountConcurrencyTest, AnObserverMayWaitForTheMainQueueWhileTheMainQueueUpdatesTheStatus) {
  configuration->indicator = nullptr;
  auto account = HVXAccount::accountWithConfiguration(configuration);
  std::atomic<bool> told{false};
  auto observation = account->observeStatus([&](HVXAccountStatus) {
    if (platform::isMainQueueCurrent()) return;
    // A host observer that hands the change to its main thread and waits for it, while the main queue
    // is about to update the status itself.
    platform::DispatchQueue::main()->async([&] { account->updateStatus(); });
    platform::DispatchQueue::main()->sync([] {});
    told = true;
  });
  std::thread changer([&] { account->updateStatus(); });
  ASSERT_TRUE(pumpMainQueueUntil([&] { return told.load(); }));
  changer.join();
  EXPECT_EQ(account->status(), HVXAccountStatusSignedOut);
}

// Teardown where the last owner lets go: the authentication queue, the main queue, another thread, a
// gated block behind a host hold. None may deadlock, resume twice or run work on the freed account.
TEST_F(AccountConcurrencyTest, TeardownOnTheAuthenticationQueueWhileTheHostHoldsIt) {
  auto account = makeSignedInAccount(3600);
  std::weak_ptr<HVXAccount> weak = account;
  auto queue = account->authenticationQueue();
  BlockLog later;
  // A gated block takes the host's hold and lets go of the last strong reference, so that teardown
  // runs on the authentication queue with the queue held.
  auto holder = std::make_shared<std::shared_ptr<HVXAccount>>(account);
  account->dispatchAuthenticatedBlock([holder](auto) {
    (*holder)->setSuspendAuthenticatedBlocks(true);
    holder->reset();
  });
  account->dispatchAuthenticatedBlock(later.block(1, account));
  account.reset();
  ASSERT_TRUE(pumpMainQueueUntil([&] { return weak.expired(); }));
  auto ran = std::make_shared<std::atomic<bool>>(false);
  queue->async([ran] { *ran = true; });
  ASSERT_TRUE(pumpMainQueueUntil([&] { return ran->load(); })) << "teardown resumed the host's hold";
  EXPECT_EQ(later.count(), 0u) << "an item behind the teardown finds the account gone";
}

TEST_F(AccountConcurrencyTest, TeardownOnTheMainQueueAfterARefresh) {
  auto account = makeSignedInAccount(-1);
  std::weak_ptr<HVXAccount> weak = account;
  BlockLog blocks;
  endpoint.holdAnswers();
  account->dispatchAuthenticatedBlock(blocks.block(1, account));
  ASSERT_TRUE(endpoint.waitForRequests(1));
  account.reset();
  EXPECT_FALSE(weak.expired()) << "a refresh under way keeps its account alive";
  endpoint.releaseAnswers();
  ASSERT_TRUE(pumpMainQueueUntil([&] { return weak.expired(); }));
  test::drainMainQueueFully();
}

TEST_F(AccountConcurrencyTest, TeardownRacingWithNetworkChangesAndGateCalls) {
  for (int round = 0; round < 20; ++round) {
    auto account = makeSignedInAccount(round % 2 ? 3600 : -1);
    auto target = reachabilityFactory->lastTarget();
    std::weak_ptr<HVXAccount> weak = account;
    auto shared = std::make_shared<std::shared_ptr<HVXAccount>>(account);
    account.reset();
    std::thread changes([&] {
      for (int change = 0; change < 100; ++change) {
        target->triggerChange();
        std::this_thread::yield();
      }
    });
    runOnThreadsTogether(4, [&](int thread) {
      for (int call = 0; call < 10; ++call) {
        if (auto strong = weak.lock()) {
          strong->dispatchAuthenticatedBlock([](auto) {});
          strong->setSuspendAuthenticatedBlocks(call % 3 == 0);
        }
      }
      if (thread == 3) shared->reset();
    });
    changes.join();
    EXPECT_TRUE(pumpMainQueueUntil([&] { return weak.expired(); }));
    test::drainMainQueueFully();
  }
}

TEST_F(AccountConcurrencyTest, NetworkChangesAndDirectCallsDuringAGateRefreshSendOneRequest) {
  auto account = makeSignedInAccount(-1);
  auto target = reachabilityFactory->lastTarget();
  endpoint.holdAnswers();
  BlockLog blocks;
  std::atomic<int> directCompletions{0};
  runOnThreadsTogether(6, [&](int thread) {
    if (thread % 3 == 0) account->dispatchAuthenticatedBlock(blocks.block(thread, account));
    if (thread % 3 == 1) target->triggerChange();
    if (thread % 3 == 2) account->refreshAuthenticationIfNeededWithCompletion([&] { ++directCompletions; });
  });
  ASSERT_TRUE(endpoint.waitForRequests(1));
  // Let the network link's work items reach the account while the request is still held.
  ASSERT_TRUE(pumpMainQueueUntil([&] {
    return logs->countWithFormat("network reachability for %{public}@ did change: %{public}@") >= 1;
  }));
  endpoint.releaseAnswers();
  ASSERT_TRUE(blocks.waitForCount(2));
  ASSERT_TRUE(pumpMainQueueUntil([&] { return directCompletions.load() == 2; }));
  test::drainMainQueueFully();
  EXPECT_EQ(endpoint.requestCount(), 1u);
  EXPECT_FALSE(endpoint.grantRevoked());
  EXPECT_TRUE(account->isAuthenticated());
  EXPECT_EQ(account->staleAuthentication()->refreshToken(), endpoint.currentRefreshToken());
  for (const auto& call : blocks.calls()) EXPECT_EQ(call.accessToken, endpoint.latestAccessToken());
}

}  // namespace
}  // namespace hvx
