// The account under several threads: the gate's one refresh, thread-safe state, teardown on any
// thread, the one request on the wire, and races of a sign-out, a save, a load and a refresh. Runs
// under ThreadSanitizer and, repeated, under AddressSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "HVXAccount/Platform/Clock.h"
#include "HVXAccount/Platform/Dispatch.h"
#include "HVXAccount/Platform/Keychain.h"
#include "HVXAccount/Platform/Log.h"
#include "HVXAccount/Platform/Reachability.h"
#include "HVXAccount/Source/HVXAccount.h"
#include "HVXAccount/Source/HVXAccountKeychain.h"
#include "HVXAccount/Source/HVXAccountTestHooks.h"
#include "HVXAccount/Source/HVXAuthentication.h"
#include "HVXAccount/Source/HVXReachabilityManager.h"
#include "HVXAccount/Tests/Support/AccountTestSupport.h"
#include "HVXAccount/Tests/Support/MainQueuePump.h"
#include "HVXAccount/Tests/Support/RotatingTokenEndpoint.h"
#include "HVXAccount/Tests/Support/ScopedSeam.h"
#include "HVXAccount/Tests/Support/Threads.h"

namespace hvx {
namespace {

using platform::InMemoryKeychain;
using test::BlockLog;
using test::HookedKeychain;
using test::makeRecord;
using test::pumpMainQueueUntil;
using test::runOnThreadsTogether;
using test::waitWithoutMainQueueUntil;
using Operation = InMemoryKeychain::Operation;

using test::kFailed;
using test::kRefreshed;
using test::kRefreshedWithLife;
using test::kRejected;

// A race is run for this many rounds, or for this long, whichever ends first.
constexpr int kRounds = 200;
constexpr std::chrono::milliseconds kRaceBudget = std::chrono::seconds(3);

// Runs `round(index)` for index 0, 1, ... up to `rounds` times, stopping early once `budget` has passed
// (after at least one round) or a round has failed.
template <typename Round>
void repeatForRounds(int rounds, std::chrono::milliseconds budget, const Round& round) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (int index = 0; index < rounds; ++index) {
    round(index);
    if (::testing::Test::HasFailure() || std::chrono::steady_clock::now() >= deadline) return;
  }
}

// True when the session's Secret Service answers (the suites run under scripts/with-keyring).
bool secretServiceAnswers() {
  platform::SecretServiceKeychain keychain;
  platform::KeychainQuery probe;
  probe.itemClass = platform::KeychainItemClass::GenericPassword;
  probe.account = "probe";
  const auto status = keychain.copyMatching(probe, nullptr);
  return status == platform::errSecSuccess || status == platform::errSecItemNotFound;
}

class AccountConcurrencyTest : public ::testing::Test, protected test::AccountTestEnvironment {
 protected:
  // Whether the default keychain holds the configuration's token item.
  bool keychainHoldsTheItem() const {
    return HVXAccountKeychain_authorize(configuration->authenticationObject(), std::nullopt,
                                        configuration->keychainName(), configuration->serviceProvider());
  }
  // The refresh token stored in the configuration's token item (nullopt without one).
  std::optional<std::string> storedRefreshToken() const {
    auto stored = configuration->authenticationObject();
    if (!HVXAccountKeychain_authorize(stored, std::nullopt, configuration->keychainName(),
                                      configuration->serviceProvider()))
      return std::nullopt;
    return stored->refreshToken().is_string() ? std::optional(stored->refreshToken().get<std::string>())
                                              : std::nullopt;
  }
  // A signed-in account with a stale token whose gate refresh is on the wire, its answer held until
  // the test releases it; `blocks` gets the gated block (tag 1).
  std::shared_ptr<HVXAccount> makeAccountRefreshingThroughTheGate(BlockLog& blocks) {
    endpoint.issueGrant();
    auto account = makeSignedInAccount(-1);
    const auto requestsBefore = endpoint.requestCount();
    endpoint.holdAnswers();
    account->dispatchAuthenticatedBlock(blocks.block(1, account));
    EXPECT_TRUE(endpoint.waitForRequests(requestsBefore + 1));
    return account;
  }
  // Signed out for good: no record, no item, and an account made afresh (a restart) finds none.
  void expectSignedOutForGood(const std::shared_ptr<HVXAccount>& account) {
    EXPECT_FALSE(keychainHoldsTheItem()) << "the keychain holds the item again";
    EXPECT_FALSE(account->keychainHasEntry());
    EXPECT_FALSE(account->isAuthenticated());
    EXPECT_FALSE(makeAccount()->isAuthenticated()) << "signed in again after a restart";
  }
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
  // A configuration that only the account owns notes where the account's teardown let go of it.
  struct Witness : test::TestAccountConfiguration {
    using TestAccountConfiguration::TestAccountConfiguration;
    ~Witness() override { onTeardown(); }
    std::function<void()> onTeardown;
  };
  auto witness = std::make_shared<Witness>(endpoint.tokenURL());
  witness->indicator = HVXReachabilityManager::createWithHost("login.halvex.test");
  auto account = HVXAccount::accountWithConfiguration(witness);
  std::weak_ptr<HVXAccount> weak = account;
  auto queue = account->authenticationQueue();
  auto tornDownOnQueue = std::make_shared<std::atomic<int>>(-1);
  witness->onTeardown = [queue, tornDownOnQueue] { *tornDownOnQueue = queue->isCurrent() ? 1 : 0; };
  witness.reset();
  account->setAuthentication(makeRecord(*configuration, "access", "refresh", 3600));
  BlockLog later;
  // A gated block takes the host's hold and lets go of the last strong reference, so that teardown
  // runs on the authentication queue with the queue held: it waits until the test has let go of its own.
  auto holder = std::make_shared<std::shared_ptr<HVXAccount>>(account);
  auto testLetGo = std::make_shared<std::latch>(1);
  account->dispatchAuthenticatedBlock([holder, testLetGo](auto) {
    testLetGo->wait();
    (*holder)->setSuspendAuthenticatedBlocks(true);
    holder->reset();
  });
  account->dispatchAuthenticatedBlock(later.block(1, account));
  account.reset();
  testLetGo->count_down();
  ASSERT_TRUE(pumpMainQueueUntil([&] { return weak.expired(); }));
  ASSERT_TRUE(pumpMainQueueUntil([&] { return tornDownOnQueue->load() != -1; }));
  EXPECT_EQ(tornDownOnQueue->load(), 1) << "teardown ran elsewhere than on the authentication queue";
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

// ---------------------------------------------------------------------------------------------------
// A sign-out is final

// A host thread signs out while the refreshed record is being saved, between the save's reading of the
// record and its keychain write: the keychain ends without the item, also after a restart.
TEST_F(AccountConcurrencyTest, ASignOutDuringTheSaveOfARefreshedRecordLeavesNoItem) {
  struct KeychainCase {
    const char* name;
    bool secretService;
    int rounds;
  };
  for (const auto& c :
       {KeychainCase{"in memory", false, kRounds}, KeychainCase{"Secret Service", true, 20}}) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<platform::Keychain> inner = keychain;
    if (c.secretService) {
      if (!secretServiceAnswers()) {
        std::cout << "no Secret Service answers; run under scripts/with-keyring\n";
        continue;
      }
      inner = std::make_shared<platform::SecretServiceKeychain>();
    }
    auto hooked = std::make_shared<HookedKeychain>(inner);
    test::ScopedSeam<platform::setDefaultKeychain> useHooked(hooked);
    std::atomic<bool> signOutWaits{false};
    HVXAccountScopedStepHook step([&](const HVXAccount&, HVXAccountStep reached) {
      if (reached == HVXAccountStep::SignOutWaitsForKeychainWrite) signOutWaits = true;
    });
    repeatForRounds(c.rounds, kRaceBudget, [&](int) {
      endpoint.issueGrant();
      auto account = makeSignedInAccount(-1);
      std::thread host;
      std::atomic<bool> hostStarted{false};
      std::atomic<bool> signOutReturned{false};
      std::atomic<bool> armed{true};
      signOutWaits = false;
      hooked->setHook([&](Operation operation, HookedKeychain::Moment moment) {
        // Before the save's probe of the item: it has read the record it is about to write.
        if (operation != Operation::CopyMatching || moment != HookedKeychain::Moment::Before ||
            !armed.exchange(false))
          return;
        host = std::thread([&] {
          account->signOut();
          signOutReturned = true;
        });
        hostStarted = true;
        waitWithoutMainQueueUntil([&] { return signOutReturned || signOutWaits; }, std::chrono::seconds(10),
                                  "the sign-out to return or to wait for the save");
      });
      BlockLog blocks;
      account->dispatchAuthenticatedBlock(blocks.block(1, account));
      ASSERT_TRUE(blocks.waitForCount(1));
      ASSERT_TRUE(pumpMainQueueUntil([&] { return hostStarted.load(); }));
      host.join();
      hooked->setHook(nullptr);
      test::drainMainQueueFully();
      expectSignedOutForGood(account);
    });
  }
}

// The same race at natural speed against the real Secret Service: the answer of a refresh arrives as
// a host thread signs out.
TEST_F(AccountConcurrencyTest, ASignOutRacingARefreshAgainstTheSecretServiceLeavesNoItemAndSignedOut) {
  if (!secretServiceAnswers()) GTEST_SKIP() << "no Secret Service answers; run under scripts/with-keyring";
  test::ScopedSeam<platform::setDefaultKeychain> secretService(nullptr);
  repeatForRounds(40, kRaceBudget, [&](int) {
    BlockLog blocks;
    auto account = makeAccountRefreshingThroughTheGate(blocks);
    runOnThreadsTogether(2, [&](int thread) {
      if (thread == 0) endpoint.releaseAnswers();
      if (thread == 1) account->signOut();
    });
    ASSERT_TRUE(blocks.waitForCount(1));
    test::drainMainQueueFully();
    expectSignedOutForGood(account);
  });
}

// A keychain load whose read began before a record was set and signed out on another thread installs
// nothing: the item it read is the one the sign-out deleted.
TEST_F(AccountConcurrencyTest, ALoadDuringWhichARecordIsSignedOutInstallsNothing) {
  auto hooked = std::make_shared<HookedKeychain>(keychain);
  test::ScopedSeam<platform::setDefaultKeychain> useHooked(hooked);
  repeatForRounds(kRounds, kRaceBudget, [&](int) {
    putKeychainItem(makeRecord(*configuration, "stored", "refresh", 3600)->persistenceResponseString());
    auto account = makeAccount();
    std::atomic<bool> armed{true};
    hooked->setHook([&](Operation operation, HookedKeychain::Moment moment) {
      if (operation != Operation::CopyMatching || moment != HookedKeychain::Moment::After ||
          !armed.exchange(false))
        return;
      // The load has read the item: a sign-in on another thread, then a sign-out.
      std::thread([&] {
        account->setAuthentication(makeRecord(*configuration, "signed-in", "refresh", 3600));
        account->signOut();
      }).join();
    });
    (void)account->isAuthenticated();
    hooked->setHook(nullptr);
    EXPECT_EQ(account->staleAuthentication(), nullptr) << "the load installed the deleted item's record";
    expectSignedOutForGood(account);
  });
}

// A refresh sent for one record is rejected after that record was signed out and another signed in:
// the later sign-in stays, with its item.
TEST_F(AccountConcurrencyTest, ARejectionOfARecordSignedOutMeanwhileLeavesTheNextSignIn) {
  repeatForRounds(20, kRaceBudget, [&](int) {
    endpoint.setScriptedAnswer(std::nullopt);
    logs->clear();
    BlockLog blocks;
    auto account = makeAccountRefreshingThroughTheGate(blocks);
    account->signOut();
    auto next = makeRecord(*configuration, "access-next", "refresh-next", 3600);
    account->setAuthentication(next);
    account->saveAuthentication();
    endpoint.setScriptedAnswer({{400, {{"error", "invalid_grant"}}}});
    endpoint.releaseAnswers();
    ASSERT_TRUE(blocks.waitForCount(1));
    test::drainMainQueueFully();
    EXPECT_EQ(account->staleAuthentication(), next);
    EXPECT_TRUE(keychainHoldsTheItem());
    EXPECT_EQ(logs->countWithFormat(kFailed), 1u);
    EXPECT_EQ(logs->countWithFormat(kRejected), 0u);
    EXPECT_TRUE(configuration->signOutReports().empty());
    account->signOut();
  });
  endpoint.setScriptedAnswer(std::nullopt);
}

// A sign-out while a refresh is on the wire: the refresh is logged from the record it refreshed, and
// its answer is not saved.
TEST_F(AccountConcurrencyTest, ARefreshAnsweredAfterASignOutLogsItsLifeAndSavesNothing) {
  repeatForRounds(20, kRaceBudget, [&](int) {
    logs->clear();
    BlockLog blocks;
    auto account = makeAccountRefreshingThroughTheGate(blocks);
    account->signOut();
    endpoint.releaseAnswers();
    ASSERT_TRUE(blocks.waitForCount(1));
    test::drainMainQueueFully();
    EXPECT_EQ(blocks.calls()[0].record, nullptr);
    EXPECT_EQ(logs->countWithFormat(kRefreshedWithLife), 1u);
    EXPECT_EQ(logs->countWithFormat(kRefreshed), 0u);
    expectSignedOutForGood(account);
  });
}

// ---------------------------------------------------------------------------------------------------
// The gate's claim, joins and the keychain write of a refresh

// A second gate call made between the first's claim of the refresh and its hold of the queue waits
// behind the refresh like every other.
TEST_F(AccountConcurrencyTest, NoGatedBlockStartsBetweenTheGatesClaimAndItsHold) {
  repeatForRounds(kRounds, kRaceBudget, [&](int) {
    endpoint.issueGrant();
    auto account = makeSignedInAccount(-1);
    const auto requestsBefore = endpoint.requestCount();
    endpoint.holdAnswers();
    BlockLog blocks;
    std::thread second;
    std::atomic<bool> secondReturned{false};
    std::atomic<bool> secondWaits{false};
    std::atomic<bool> armed{true};
    HVXAccountScopedStepHook step([&](const HVXAccount& reached, HVXAccountStep where) {
      if (&reached != account.get()) return;
      if (where == HVXAccountStep::GateWaitsForClaim) secondWaits = true;
      if (where != HVXAccountStep::GateDidClaimRefresh || !armed.exchange(false)) return;
      second = std::thread([&] {
        account->dispatchAuthenticatedBlock(blocks.block(2, account));
        secondReturned = true;
      });
      waitWithoutMainQueueUntil([&] { return secondWaits || (secondReturned && blocks.count() > 0); },
                                std::chrono::seconds(10), "the second call to wait or its block to run");
    });
    account->dispatchAuthenticatedBlock(blocks.block(1, account));
    second.join();
    ASSERT_TRUE(endpoint.waitForRequests(requestsBefore + 1));
    EXPECT_EQ(blocks.count(), 0u) << "a block ran before the refresh";
    endpoint.releaseAnswers();
    ASSERT_TRUE(blocks.waitForCount(2));
    for (const auto& call : blocks.calls()) EXPECT_EQ(call.accessToken, endpoint.latestAccessToken());
    pumpMainQueueUntil([&] { return !account->authenticationIsPending(); });
  });
}

// A refresh whose answer has been applied (its completion not yet run on the main queue) is no longer
// joined: a gate call then finds the applied record fresh, or, when it needs a refresh again, sends its
// own request; either way its block gets a record.
TEST_F(AccountConcurrencyTest, AGateCallAfterAnAnswerWasAppliedGetsTheOutcomeItWaitedFor) {
  repeatForRounds(kRounds, kRaceBudget, [&](int round) {
    const bool needsRefreshAgain = round % 2 == 0;
    endpoint.issueGrant();
    auto account = makeSignedInAccount(-1);
    const auto requestsBefore = endpoint.requestCount();
    const auto record = account->staleAuthentication();
    const nlohmann::json claims = {{"http://schemas.xmlsoap.org/ws/2005/05/identity/claims/name", "Ada"},
                                   {"round", round}};
    endpoint.setIDTokenClaims(claims);
    endpoint.holdAnswers();
    auto refreshed = std::make_shared<std::atomic<bool>>(false);
    // A refresh that is not the gate's, as the network link makes.
    account->refreshAuthenticationIfNeededWithCompletion([refreshed] { *refreshed = true; });
    ASSERT_TRUE(endpoint.waitForRequests(requestsBefore + 1));
    endpoint.releaseAnswers();
    // Applied: the ID token is the last field a record takes from an answer.
    ASSERT_TRUE(waitWithoutMainQueueUntil([&] { return record->jwt() == test::makeIDToken(claims); }));
    if (needsRefreshAgain) account->setNeedsRefresh();
    BlockLog blocks;
    account->dispatchAuthenticatedBlock(blocks.block(1, account));
    ASSERT_TRUE(blocks.waitForCount(1));
    // The first refresh's completion comes after its save (a fresh block may run before it).
    pumpMainQueueUntil([&] { return refreshed->load() && !account->authenticationIsPending(); });
    test::drainMainQueueFully();
    EXPECT_EQ(endpoint.requestCount() - requestsBefore, needsRefreshAgain ? 2u : 1u);
    EXPECT_NE(blocks.calls()[0].record, nullptr);
    EXPECT_EQ(blocks.calls()[0].accessToken, endpoint.latestAccessToken());
    EXPECT_FALSE(endpoint.grantRevoked());
    EXPECT_EQ(storedRefreshToken(), endpoint.currentRefreshToken());
  });
}

// The rotated refresh token reaches the keychain while the main queue is not drained (a host that quits
// before its main thread runs again), so the next start presents the current token.
TEST_F(AccountConcurrencyTest, ARefreshedRecordIsStoredWithoutWaitingForTheMainQueue) {
  repeatForRounds(20, kRaceBudget, [&](int) {
    const auto retired = endpoint.issueGrant();
    auto account = makeSignedInAccount(-1);
    BlockLog blocks;
    account->dispatchAuthenticatedBlock(blocks.block(1, account));
    ASSERT_TRUE(waitWithoutMainQueueUntil(
        [&] {
          const auto stored = storedRefreshToken();
          return stored != retired && stored == endpoint.currentRefreshToken();
        },
        std::chrono::seconds(3), "the rotated refresh token in the keychain"));
    // The next start, while this process's main queue still holds the refresh's completion.
    auto restarted = makeAccount();
    ASSERT_TRUE(restarted->isAuthenticated());
    restarted->setNeedsRefresh();
    BlockLog restartedBlocks;
    restarted->dispatchAuthenticatedBlock(restartedBlocks.block(1, restarted));
    ASSERT_TRUE(restartedBlocks.waitForCount(1));
    ASSERT_TRUE(blocks.waitForCount(1));
    test::drainMainQueueFully();
    EXPECT_FALSE(endpoint.grantRevoked()) << "the next start presented a retired refresh token";
    EXPECT_EQ(restartedBlocks.calls()[0].accessToken, endpoint.latestAccessToken());
  });
}

// ---------------------------------------------------------------------------------------------------
// Status observers

// With a slow observer, two threads change the status; the last value each observer is told is the
// status as it stands.
TEST_F(AccountConcurrencyTest, TheLastStatusEachObserverIsToldIsTheStatusAsItStands) {
  configuration->indicator = nullptr;
  repeatForRounds(kRounds, kRaceBudget, [&](int) {
    auto account = HVXAccount::accountWithConfiguration(configuration);
    account->updateStatus();
    std::mutex mutex;
    std::vector<HVXAccountStatus> toldSlow, toldOther;
    std::latch otherChangeMade(1);
    std::atomic<bool> firstCall{true};
    auto slow = account->observeStatus([&](HVXAccountStatus status) {
      {
        std::lock_guard lock(mutex);
        toldSlow.push_back(status);
      }
      // Slow while the other thread changes the status.
      if (status == HVXAccountStatusSignedIn && firstCall.exchange(false)) otherChangeMade.wait();
    });
    auto other = account->observeStatus([&](HVXAccountStatus status) {
      std::lock_guard lock(mutex);
      toldOther.push_back(status);
    });
    std::thread signingIn([&] {
      account->setAuthentication(makeRecord(*configuration, "access", "refresh", 3600));
      account->updateStatus();
    });
    ASSERT_TRUE(waitWithoutMainQueueUntil([&] { return !firstCall.load(); }));
    account->setAuthentication(nullptr);
    account->updateStatus();
    otherChangeMade.count_down();
    signingIn.join();
    ASSERT_EQ(account->status(), HVXAccountStatusSignedOut);
    // What an observer knows: the last value it was told, else the status when it registered (a change
    // and its undoing may reach it as nothing at all).
    const auto known = [](const std::vector<HVXAccountStatus>& told) {
      return told.empty() ? HVXAccountStatusSignedOut : told.back();
    };
    std::lock_guard lock(mutex);
    EXPECT_EQ(known(toldSlow), HVXAccountStatusSignedOut);
    EXPECT_EQ(known(toldOther), HVXAccountStatusSignedOut);
  });
}

}  // namespace
}  // namespace hvx
