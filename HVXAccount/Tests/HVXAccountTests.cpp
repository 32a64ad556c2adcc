// The account: creation, status, identity reads with their keychain load, sign-out, the refresh gate
// against a loopback token endpoint, the host's hold, the flush and the network link.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAccount/Platform/Clock.h"
#include "HVXAccount/Platform/Dispatch.h"
#include "HVXAccount/Platform/Error.h"
#include "HVXAccount/Platform/Keychain.h"
#include "HVXAccount/Platform/Log.h"
#include "HVXAccount/Platform/Reachability.h"
#include "HVXAccount/Platform/URLSession.h"
#include "HVXAccount/Source/HVXAccount.h"
#include "HVXAccount/Source/HVXAccountAuthentication.h"
#include "HVXAccount/Source/HVXAccountKeychain.h"
#include "HVXAccount/Source/HVXAuthentication.h"
#include "HVXAccount/Source/HVXReachabilityManager.h"
#include "HVXAccount/Tests/Support/AccountTestSupport.h"
#include "HVXAccount/Tests/Support/LoopbackServer.h"
#include "HVXAccount/Tests/Support/MainQueuePump.h"
#include "HVXAccount/Tests/Support/NetworkNamespace.h"
#include "HVXAccount/Tests/Support/RotatingTokenEndpoint.h"
#include "HVXAccount/Tests/Support/ScopedSeam.h"

// POSIX leaves it to the program to declare this variable. The declaration stands outside the
// namespace so that it names the C library's variable; inside, it would declare a different one,
// hvx::environ.
extern char** environ;

namespace hvx {
namespace {

using platform::InMemoryKeychain;
using test::BlockLog;
using test::makeRecord;
using test::pumpMainQueueUntil;
using test::RotatingTokenEndpoint;
using test::TestAccountConfiguration;

constexpr const char* kEmailClaim = "http://schemas.xmlsoap.org/ws/2005/05/identity/claims/emailaddress";
constexpr const char* kNameClaim = "http://schemas.xmlsoap.org/ws/2005/05/identity/claims/name";
constexpr const char* kHalvexIDClaim = "https://halvex.com/claim/halvex_id";

// Log formats and not finished messages: the tests count records by format, in which placeholders
// such as %{public}@ stand unfilled, and read the filled-in text from a record's `message`.
constexpr const char* kFresh = "authentication is fresh enough to use";
constexpr const char* kAttempting = "attempting to refresh authentication ...";
constexpr const char* kNoKeychainRecord = "no authentication found in keychain";
constexpr const char* kNoNetwork = "no network available to refresh authentication";
using test::kFailed;
using test::kRefreshed;
using test::kRefreshedWithLife;
using test::kRejected;
constexpr const char* kNoConnection = "unable to refresh authentication without network connection";
constexpr const char* kStatusChanged = "account status changed from %{public}@ to %{public}@";
constexpr const char* kKeychainAttempt = "attempting to retrieve authentication from keychain";
constexpr const char* kFlushing = "flushing authentication blocks ...";
constexpr const char* kFlushed = "   authentication blocks did flush";
constexpr const char* kStartedMonitoring = "started monitoring network reachability for %{public}@";
constexpr const char* kReachabilityChanged = "network reachability for %{public}@ did change: %{public}@";

constexpr double kStart = 1'800'000'000;  // a whole second, so that offsets of whole seconds are exact

// Fixture with a clock that moves only when a test moves it. The time left on a token is therefore
// exact, which lets tests tell 60 seconds from 59.9, and real time spent waiting for a server does
// not use up a token's life.
class AccountTest : public ::testing::Test, protected test::AccountTestEnvironment {
 protected:
  AccountTest()
      : AccountTestEnvironment(
            std::make_shared<platform::ManualClock>(platform::dateWithTimeIntervalSince1970(kStart))) {}

  // The target of the account made last. A test with more than one account has to fetch the target
  // it needs before it makes the next.
  std::shared_ptr<platform::FakeReachabilityTarget> network() const {
    return reachabilityFactory->lastTarget();
  }

  std::size_t keychainCalls(InMemoryKeychain::Operation operation) const {
    std::size_t count = 0;
    // Adds a comparison, which counts as 1 when the operation matches and as 0 otherwise.
    for (const auto& call : keychain->calls()) count += call.operation == operation;
    return count;
  }
  std::size_t count(const char* format) const { return logs->countWithFormat(format); }

  // Waits until the gate has no refresh under way and the main queue is drained.
  void waitForGate(const std::shared_ptr<HVXAccount>& account) {
    // The flag alone is not enough: work that the refresh left for the main queue may still be
    // waiting when it clears, so the queue is drained too. A gate that stays pending ends the wait
    // after ten seconds.
    pumpMainQueueUntil([&] { return !account->authenticationIsPending(); }, std::chrono::seconds(10), "gate");
    test::drainMainQueueFully();
  }
  // Waits until `handler` of a flush has run.
  void flush(const std::shared_ptr<HVXAccount>& account) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    account->flushAuthenticatedBlocksWithCompletionHandler([done] { *done = true; });
    pumpMainQueueUntil([done] { return done->load(); }, std::chrono::seconds(10), "flush");
  }
};

// ---------------------------------------------------------------------------------------------------
// Creation and status

TEST_F(AccountTest, NewAccountIsOfflineUntilItsFirstStatusUpdate) {
  // The status is a stored value that starts as offline, whatever the network is like, until
  // something updates it. keychainHasEntry starts as true in the same way: it means that no lookup
  // has come back empty yet, not that an item exists.
  auto account = makeAccount();
  EXPECT_EQ(account->status(), HVXAccountStatusOffline);
  EXPECT_TRUE(account->networkIsReachable());
  EXPECT_EQ(account->authenticationQueue()->label(), "com.halvex.account.authentication");
  EXPECT_EQ(account->keychainQueue()->label(), "com.Halvex.HVXAccount.KeychainQueue");
  EXPECT_TRUE(account->keychainHasEntry());
  EXPECT_EQ(keychain->calls().size(), 0u) << "creation reads nothing from the keychain";
  ASSERT_EQ(count(kStartedMonitoring), 1u);
  EXPECT_EQ(logs->recordsWithFormat(kStartedMonitoring)[0].message,
            "started monitoring network reachability for " + configuration->description());

  account->updateStatus();
  EXPECT_EQ(account->status(), HVXAccountStatusSignedOut);
  account->updateStatus();
  const auto changes = logs->recordsWithFormat(kStatusChanged);
  ASSERT_EQ(changes.size(), 1u) << "an unchanged status is not logged again";
  EXPECT_EQ(changes[0].message, "account status changed from offline to signed out");
}

TEST_F(AccountTest, IndicatorIsAskedOnceAndAnUnreachableNetworkMeansOffline) {
  // Reachable is not enough: as long as a connection must first be made, the network counts as
  // unreachable.
  reachabilityFactory->setInitialFlags(platform::ReachabilityFlagReachable |
                                       platform::ReachabilityFlagConnectionRequired);
  auto account = makeAccount();
  EXPECT_EQ(reachabilityFactory->requests().size(), 1u);
  EXPECT_FALSE(account->networkIsReachable());
  // A valid record does not make the account signed in while the network is away; the status looks
  // at the network first.
  account->setAuthentication(makeRecord(*configuration, "access", "refresh", 3600));
  account->updateStatus();
  EXPECT_EQ(account->status(), HVXAccountStatusOffline);
  // Changes the flags without announcing it. The account reads them afresh in updateStatus,
  // through the indicator it got at creation, so no second request to the factory is needed.
  network()->setFlags(platform::ReachabilityFlagReachable);
  account->updateStatus();
  EXPECT_EQ(account->status(), HVXAccountStatusSignedIn);
}

TEST_F(AccountTest, WithoutConfigurationOrIndicator) {
  EXPECT_EQ(HVXAccount::accountWithConfiguration(nullptr), nullptr);

  // Unlike an account with a configuration, this one is signed out, not offline, after its first
  // identity read. Saving and signing out are allowed and do nothing to the keychain.
  auto plain = HVXAccount::create();
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->configuration(), nullptr);
  EXPECT_FALSE(plain->isAuthenticated());
  EXPECT_EQ(plain->status(), HVXAccountStatusSignedOut);
  plain->saveAuthentication();
  plain->signOut();
  EXPECT_EQ(keychain->calls().size(), 0u) << "an account without configuration never touches the keychain";

  // No indicator: the network counts as reachable, and monitoring is still announced.
  logs->clear();
  auto account = makeAccount(/*withIndicator=*/false);
  EXPECT_EQ(account->networkIndicator(), nullptr);
  EXPECT_TRUE(account->networkIsReachable());
  EXPECT_EQ(count(kStartedMonitoring), 1u);
  account->updateStatus();
  EXPECT_EQ(account->status(), HVXAccountStatusSignedOut);
}

TEST_F(AccountTest, StatusObserversAreToldOfEachChangeOnTheChangingThread) {
  auto account = makeAccount();
  std::vector<HVXAccountStatus> seen;
  std::vector<std::thread::id> threads;
  // The returned observation is what keeps the observer registered; it must be held for as long as
  // the calls are wanted, and cancel() ends them early.
  auto observation = account->observeStatus([&](HVXAccountStatus status) {
    seen.push_back(status);
    threads.push_back(std::this_thread::get_id());
  });
  account->updateStatus();
  account->updateStatus();
  // Three updates give two calls: offline to signed out, then no change, then signed out to
  // offline.
  network()->setFlags(0);
  account->updateStatus();
  EXPECT_EQ(seen, (std::vector<HVXAccountStatus>{HVXAccountStatusSignedOut, HVXAccountStatusOffline}));
  EXPECT_THAT(threads, ::testing::Each(std::this_thread::get_id()));

  observation.cancel();
  network()->setFlags(platform::ReachabilityFlagReachable);
  account->updateStatus();
  EXPECT_EQ(seen.size(), 2u) << "a cancelled observer is not told";
}

// ---------------------------------------------------------------------------------------------------
// Identity reads and the keychain load

TEST_F(AccountTest, FirstIdentityReadLoadsFromTheKeychainAndLogsTheStatusChangeOnce) {
  auto stored = makeRecord(*configuration, "access", "refresh", 3600, {{kEmailClaim, "ada@example.com"}});
  putKeychainItem(stored->persistenceResponseString());
  auto account = makeAccount();

  // This read does the work: no record is held, so the keychain is searched, the record is
  // installed and the status updated. The four reads after it are answered without another lookup.
  EXPECT_EQ(account->emailAddress(), "ada@example.com");
  EXPECT_TRUE(account->keychainHasEntry());
  EXPECT_EQ(account->status(), HVXAccountStatusSignedIn);
  EXPECT_EQ(account->userName(), "ada@example.com");
  EXPECT_TRUE(account->isAuthenticated());
  EXPECT_EQ(keychainCalls(InMemoryKeychain::Operation::CopyMatching), 1u)
      << "a held record answers later reads";
  const auto changes = logs->recordsWithFormat(kStatusChanged);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].message, "account status changed from offline to signed in");
  EXPECT_EQ(configuration->authenticationObjectCount(), 2)
      << "one for the fixture's record, one for the load";
}

TEST_F(AccountTest, AnEmptyKeychainIsAskedOnce) {
  auto account = makeAccount();
  // The first read finds nothing and the account remembers that, so the second and third skip the
  // lookup. The message is logged before that shortcut, hence three messages for one lookup.
  for (int read = 0; read < 3; ++read) EXPECT_EQ(account->emailAddress(), std::nullopt);
  EXPECT_FALSE(account->keychainHasEntry());
  EXPECT_EQ(keychainCalls(InMemoryKeychain::Operation::CopyMatching), 1u);
  EXPECT_EQ(count(kKeychainAttempt), 3u) << "the load is announced on every read";
  EXPECT_EQ(account->status(), HVXAccountStatusSignedOut);

  // A save makes the account look again.
  account->setAuthentication(makeRecord(*configuration, "access", "refresh", 3600));
  account->saveAuthentication();
  // Saving sets the account's belief back to "there may be an entry". Without that, an account
  // that once found the keychain empty would not look there again.
  EXPECT_TRUE(account->keychainHasEntry());
}

TEST_F(AccountTest, AnItemHoldingAnEmptyStringCountsAsNone) {
  // The lookup succeeds here, but there is nothing in the value to fill a record with, so no
  // record is installed and the account remembers the keychain as empty.
  putKeychainItem("");
  auto account = makeAccount();
  EXPECT_FALSE(account->isAuthenticated());
  EXPECT_FALSE(account->keychainHasEntry());
  EXPECT_EQ(account->staleAuthentication(), nullptr);
}

TEST_F(AccountTest, AFailingKeychainReadLeavesTheAccountSignedOut) {
  // A failed lookup has the same outcome as an empty keychain: no record, and keychainHasEntry
  // false. No error reaches the caller of the read.
  keychain->setFailure(InMemoryKeychain::Operation::CopyMatching, platform::errSecInteractionNotAllowed);
  auto account = makeAccount();
  EXPECT_FALSE(account->isAuthenticated());
  EXPECT_FALSE(account->keychainHasEntry());
}

// Claims of an ID token and what each identity read makes of them. `legacyEmail` is null when the
// record gets none. The expected values are optional so that an empty string, which some reads
// pass on, differs from no value.
struct IdentityCase {
  const char* name;
  nlohmann::json claims;
  nlohmann::json legacyEmail;
  std::optional<std::string> emailAddress;
  std::optional<std::string> userName;
  std::optional<std::string> halvexID;
  bool isEmployee;
};

TEST_F(AccountTest, IdentityReadsFollowTheClaims) {
  const std::vector<IdentityCase> cases = {
      {"address and name",
       {{kEmailClaim, "ada@example.com"}, {kNameClaim, "Ada"}, {kHalvexIDClaim, "H1"}},
       nullptr,
       "ada@example.com",
       "ada@example.com",
       "H1",
       false},
      {"empty address falls back to the name",
       {{kEmailClaim, ""}, {kNameClaim, "Ada"}, {kHalvexIDClaim, ""}},
       nullptr,
       std::nullopt,
       "Ada",
       "",
       false},
      {"empty name is returned as it is", {{kNameClaim, ""}}, nullptr, std::nullopt, "", std::nullopt, false},
      {"employee in capitals",
       {{kEmailClaim, "ADA@HALVEX.COM"}},
       nullptr,
       "ADA@HALVEX.COM",
       "ADA@HALVEX.COM",
       std::nullopt,
       true},
      {"suffix must end the address",
       {{kEmailClaim, "ada@halvex.com.example"}},
       nullptr,
       "ada@halvex.com.example",
       "ada@halvex.com.example",
       std::nullopt,
       false},
      {"non-string claims count as absent",
       {{kEmailClaim, 42}, {kHalvexIDClaim, true}},
       "legacy@example.com",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       false},
      {"no ID token", nlohmann::json::object(), nullptr, std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto account = makeAccount();
    // The token expired 100 seconds ago, which the identity reads disregard: they need a held
    // record, not a usable token.
    auto record = makeRecord(*configuration, "access", "refresh", -100, c.claims);
    if (!c.legacyEmail.is_null()) record->setLegacyEmail(c.legacyEmail);
    account->setAuthentication(record);
    EXPECT_TRUE(account->isAuthenticated()) << "an expired token still counts as signed in";
    EXPECT_EQ(account->emailAddress(), c.emailAddress);
    EXPECT_EQ(account->userName(), c.userName);
    EXPECT_EQ(account->halvexID(), c.halvexID);
    EXPECT_EQ(account->isHalvexEmployee(), c.isEmployee);
    EXPECT_EQ(account->legacyEmailAddress(),
              c.legacyEmail.is_string() ? std::optional<std::string>(c.legacyEmail.get<std::string>())
                                        : std::nullopt);
    EXPECT_EQ(account->scope(), "openid profile offline_access");
  }
  auto account = makeAccount();
  EXPECT_FALSE(account->isHalvexEmployee()) << "no address, no employee";
}

TEST_F(AccountTest, ReloadOnEveryAccessRunsTheLoadButNeverReplacesAHeldRecord) {
  // With this setting each identity read goes through the load, even when the keychain is believed
  // empty. The load still leaves a held record as it is.
  configuration->reloadOnEveryAccess = true;
  auto account = makeAccount();
  EXPECT_FALSE(account->isAuthenticated());
  EXPECT_FALSE(account->keychainHasEntry());
  // Believed empty, but reload on every access looks again.
  putKeychainItem(makeRecord(*configuration, "first", "refresh", 3600)->persistenceResponseString());
  EXPECT_TRUE(account->isAuthenticated());
  const auto held = account->staleAuthentication();
  EXPECT_EQ(held->accessToken(), "first");

  // Both are cleared once a record is held, so the counts below belong to the two reads that
  // follow, isAuthenticated and emailAddress.
  keychain->clearCalls();
  logs->clear();
  // Puts a different record in the keychain behind the account's back. If the load replaced held
  // records, tokens refreshed in memory could be lost to an older stored item.
  putKeychainItem(makeRecord(*configuration, "second", "refresh", 3600)->persistenceResponseString());
  EXPECT_TRUE(account->isAuthenticated());
  EXPECT_TRUE(account->emailAddress() == std::nullopt);
  EXPECT_EQ(account->staleAuthentication(), held);
  EXPECT_EQ(held->accessToken(), "first");
  EXPECT_EQ(count(kKeychainAttempt), 2u) << "every read goes through the load";
  EXPECT_EQ(keychainCalls(InMemoryKeychain::Operation::CopyMatching), 0u) << "a held record is never re-read";
}

TEST_F(AccountTest, HasAccessTokenAndStaleAuthenticationDoNotLoad) {
  putKeychainItem(makeRecord(*configuration, "access", "refresh", 3600)->persistenceResponseString());
  auto account = makeAccount();
  // These two reads report what is in memory at the moment. A caller who wants the stored record
  // has to make an identity read such as isAuthenticated first, and the status too stays offline
  // until then.
  EXPECT_FALSE(account->hasAccessToken());
  EXPECT_EQ(account->staleAuthentication(), nullptr);
  EXPECT_EQ(keychain->calls().size(), 0u);
  EXPECT_EQ(account->status(), HVXAccountStatusOffline);
  account->setAuthentication(makeRecord(*configuration, "", "refresh", 3600));
  EXPECT_FALSE(account->hasAccessToken()) << "an empty access token is none";
}

// ---------------------------------------------------------------------------------------------------
// Sign-out

TEST_F(AccountTest, SignOutOfARecordOnlyInTheKeychain) {
  putKeychainItem(makeRecord(*configuration, "access", "refresh", 3600)->persistenceResponseString());
  auto account = makeAccount();
  std::vector<HVXAccountStatus> seen;
  auto observation = account->observeStatus([&](HVXAccountStatus status) { seen.push_back(status); });

  // Nothing has been read so far, so the sign-out has to load the record before it can remove it.
  // That is why the observer hears of a sign-in first, although nobody signed in.
  account->signOut();
  EXPECT_EQ(seen, (std::vector<HVXAccountStatus>{HVXAccountStatusSignedIn, HVXAccountStatusSignedOut}))
      << "loaded (status updated), then deleted (status updated again)";
  EXPECT_TRUE(keychain->items().empty());
  EXPECT_FALSE(account->keychainHasEntry());
  EXPECT_EQ(account->staleAuthentication(), nullptr);
  EXPECT_FALSE(account->isAuthenticated());
  EXPECT_EQ(keychainCalls(InMemoryKeychain::Operation::CopyMatching), 1u) << "believed empty after sign-out";
}

// Fills the shared cookie store with cookies of two domains (127.0.0.1 and localhost), set by a
// loopback server's answers.
void setCookiesOfTwoDomains() {
  test::LoopbackServer server;
  test::ScriptedResponse setting = test::ScriptedResponse::text(200, "set");
  setting.headers.emplace_back("Set-Cookie", "hvx_account_session=abc; Path=/");
  setting.headers.emplace_back("Set-Cookie", "hvx_account_other=def; Path=/sub");
  server.respond("GET", "/set", setting);
  auto session = platform::URLSession::sharedSession();
  // One server reached under two host names. Cookies belong to the host in the URL, so the same
  // answer leaves cookies for two domains in the shared store.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    // The callback shares ownership of the promise, so it can still set its value if the wait
    // below gives up and the function returns first.
    auto done = std::make_shared<std::promise<std::optional<platform::Error>>>();
    auto url = platform::URL::fromString("http://" + host + ":" + std::to_string(server.port()) + "/set");
    session
        ->dataTaskWithURL(
            *url, [done](auto, auto, std::optional<platform::Error> error) { done->set_value(error); })
        ->resume();
    auto outcome = done->get_future();
    // A fatal assertion ends only this helper, not the test that called it. The callers wrap the
    // call in ASSERT_NO_FATAL_FAILURE so that they stop as well.
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_FALSE(outcome.get()) << host;
  }
  std::set<std::string> domains;
  for (const auto& cookie : platform::HTTPCookieStorage::sharedHTTPCookieStorage()->cookies())
    domains.insert(cookie.domain);
  ASSERT_GE(domains.size(), 2u) << "cookies of two domains in the shared store";
}

TEST_F(AccountTest, SignOutWithoutARecordDeletesNothing) {
  ASSERT_NO_FATAL_FAILURE(setCookiesOfTwoDomains());
  const auto storage = platform::HTTPCookieStorage::sharedHTTPCookieStorage();
  // Compared as a count, because the store belongs to the whole process and may hold cookies from
  // elsewhere.
  const auto cookies = storage->cookies().size();
  auto account = makeAccount();
  account->signOut();
  EXPECT_EQ(keychainCalls(InMemoryKeychain::Operation::Delete), 0u);
  EXPECT_EQ(storage->cookies().size(), cookies) << "no cookie is deleted";
  // The sign-out left the cookies in place, so the test removes them itself; otherwise later tests
  // in this process would start with them.
  for (const auto& cookie : storage->cookies()) storage->deleteCookie(cookie);
}

TEST_F(AccountTest, SignOutDeletesTheCookiesOfEveryDomain) {
  ASSERT_NO_FATAL_FAILURE(setCookiesOfTwoDomains());
  auto account = makeSignedInAccount(3600);
  // Here a record is held, and that is what separates this test from the one before it: only then
  // does a sign-out empty the cookie store, whichever host the cookies came from.
  account->signOut();
  EXPECT_TRUE(platform::HTTPCookieStorage::sharedHTTPCookieStorage()->cookies().empty());
}

TEST_F(AccountTest, TheConfigurationsAccessGroupReachesLoadSaveAndSignOut) {
  // Set before the first save, so that the item is written with the group from the start.
  configuration->setKeychainAccessGroup("com.halvex.tests.group");
  auto account = makeSignedInAccount(3600);
  // A second account over the same keychain stands for a restart of the program: it holds nothing
  // in memory and must find the item by itself.
  auto restarted = makeAccount();
  EXPECT_TRUE(restarted->isAuthenticated()) << "loaded with the group";
  restarted->signOut();
  EXPECT_TRUE(keychain->items().empty());
  std::set<InMemoryKeychain::Operation> operations;
  // Every call is checked for the group, and the set of operations then proves that an add, a
  // lookup and a deletion were among them. Without the set the loop would pass even if one of the
  // three had never happened.
  for (const auto& call : keychain->calls()) {
    operations.insert(call.operation);
    EXPECT_EQ(call.query.accessGroup, "com.halvex.tests.group")
        << platform::describeKeychainQuery(call.query);
  }
  EXPECT_EQ(operations, (std::set<InMemoryKeychain::Operation>{InMemoryKeychain::Operation::Add,
                                                               InMemoryKeychain::Operation::CopyMatching,
                                                               InMemoryKeychain::Operation::Delete}));
}

TEST_F(AccountTest, AFailedDeletionGoesUnnoticedAndALaterAccountFindsTheItem) {
  auto account = makeSignedInAccount(3600);
  // The deletion fails, so the item stays, but the account drops its record and believes the
  // keychain empty. Its own reads therefore say signed out, while an account made afterwards
  // starts without that belief and finds the item.
  keychain->setFailure(InMemoryKeychain::Operation::Delete, platform::errSecInteractionNotAllowed);
  account->signOut();
  EXPECT_FALSE(account->isAuthenticated());
  keychain->setFailure(InMemoryKeychain::Operation::Delete, std::nullopt);
  EXPECT_TRUE(makeAccount()->isAuthenticated());
}

// ---------------------------------------------------------------------------------------------------
// The gate: freshness and hand-over

struct FreshnessCase {
  // Time left on the token when the gate is called, and whether the gate should refresh it first.
  double secondsLeft;
  bool refreshes;
};

TEST_F(AccountTest, TheGateRefreshesBelowSixtySecondsLeft) {
  // Sixty seconds is the limit and still counts as fresh: 60.0 sends nothing, 59.9 sends one
  // request.
  for (const auto& c : std::vector<FreshnessCase>{{60.0, false}, {59.9, true}, {3600, false}, {-5, true}}) {
    SCOPED_TRACE(c.secondsLeft);
    // A refresh uses up the endpoint's current refresh token, so each case starts with a grant of
    // its own. The request count is not reset, hence the difference taken below.
    endpoint.issueGrant();
    logs->clear();
    const auto requestsBefore = endpoint.requestCount();
    auto account = makeSignedInAccount(c.secondsLeft);
    const auto held = account->staleAuthentication();
    BlockLog blocks;
    account->dispatchAuthenticatedBlock(blocks.block(1, account));
    ASSERT_TRUE(blocks.waitForCount(1));
    waitForGate(account);
    const auto call = blocks.calls()[0];
    EXPECT_TRUE(call.onAuthenticationQueue);
    // Holds after a refresh too: the new tokens are written into the record already held, so a
    // caller who kept a pointer to it sees them as well.
    EXPECT_EQ(call.record, held) << "the account's own record, not a copy";
    EXPECT_EQ(endpoint.requestCount() - requestsBefore, c.refreshes ? 1u : 0u);
    EXPECT_EQ(count(kFresh), c.refreshes ? 0u : 1u);
    if (c.refreshes) {
      EXPECT_EQ(call.accessToken, endpoint.latestAccessToken());
      EXPECT_EQ(count(kAttempting), 1u);
      ASSERT_EQ(count(kRefreshedWithLife), 1u);
      EXPECT_EQ(logs->recordsWithFormat(kRefreshedWithLife)[0].message,
                "   authentication was refreshed with 3600 seconds of life");
      EXPECT_EQ(account->status(), HVXAccountStatusSignedIn);
    } else {
      // The token that the account was given at the start, handed over unchanged because there was
      // no refresh.
      EXPECT_EQ(call.accessToken, "access-0");
    }
  }
}

struct HandOverCase {
  // Time left when the block runs, which is later than when it was dispatched, and whether it is
  // then given the record.
  double secondsLeftWhenRun;
  bool getsRecord;
};

TEST_F(AccountTest, GatedBlocksGetTheRecordWhileFifteenSecondsRemain) {
  for (const auto& c : std::vector<HandOverCase>{{15.0, true}, {14.9, false}}) {
    SCOPED_TRACE(c.secondsLeftWhenRun);
    auto account = makeSignedInAccount(100);
    // The hold separates the two checks on the time left. At dispatch 100 seconds remain, so the
    // gate asks for no refresh. The clock then moves by 100 - 15 = 85 or 100 - 14.9 = 85.1
    // seconds, and the check made when the block runs sees 15 or 14.9. Fifteen is still enough.
    account->setSuspendAuthenticatedBlocks(true);
    BlockLog blocks;
    account->dispatchAuthenticatedBlock(blocks.block(1, account));  // fresh: queued without a refresh
    clock->advance(100 - c.secondsLeftWhenRun);
    account->setSuspendAuthenticatedBlocks(false);
    ASSERT_TRUE(blocks.waitForCount(1));
    EXPECT_EQ(blocks.calls()[0].record != nullptr, c.getsRecord);
    EXPECT_EQ(endpoint.requestCount(), 0u);
    // Puts the clock back so that the next case starts from the same time as the first.
    clock->set(platform::dateWithTimeIntervalSince1970(kStart));
  }
}

TEST_F(AccountTest, ARefreshTokenWithoutAnAccessTokenIsRefreshed) {
  // No expiry and no access token, just a refresh token. Without an expiry the record cannot count
  // as fresh, so the gate refreshes it.
  auto account = makeSignedInAccount(std::nullopt, std::nullopt);
  BlockLog blocks;
  account->dispatchAuthenticatedBlock(blocks.block(1, account));
  ASSERT_TRUE(blocks.waitForCount(1));
  EXPECT_EQ(endpoint.requestCount(), 1u);
  EXPECT_EQ(endpoint.requests()[0].fields.at("grant_type"), "refresh_token");
  EXPECT_EQ(blocks.calls()[0].accessToken, endpoint.latestAccessToken());
}

TEST_F(AccountTest, ARecordFromTheKeychainIsLoadedAndRefreshedByTheGate) {
  putKeychainItem(
      makeRecord(*configuration, "old", endpoint.currentRefreshToken(), -30)->persistenceResponseString());
  auto account = makeAccount();
  BlockLog blocks;
  // The gate itself does the load: no identity read comes first. The loaded token expired 30
  // seconds ago, so a refresh follows before the block runs.
  account->dispatchAuthenticatedBlock(blocks.block(1, account));
  ASSERT_TRUE(blocks.waitForCount(1));
  EXPECT_EQ(blocks.calls()[0].accessToken, endpoint.latestAccessToken());
  EXPECT_EQ(count(kKeychainAttempt), 1u);
  // The refreshed record was saved.
  auto reloaded = configuration->authenticationObject();
  // Reads the item into a fresh record without going through the account, so the token compared
  // next is the one stored and not the one in memory.
  ASSERT_TRUE(HVXAccountKeychain_authorize(reloaded, std::nullopt, configuration->keychainName(),
                                           configuration->serviceProvider()));
  EXPECT_EQ(reloaded->accessToken(), endpoint.latestAccessToken());
}

TEST_F(AccountTest, BlocksQueuedBeforeAGateRefreshWaitForIt) {
  auto account = makeSignedInAccount(3600);
  // A running block occupies the queue while a fresh-token block waits behind it.
  std::latch blockerStarted(1);
  std::atomic<bool> releaseBlocker{false};
  // Spins until released and so keeps the authentication queue busy. The block queued next was
  // accepted with 3600 seconds left and cannot start yet, which leaves time to make the token
  // stale underneath it.
  account->dispatchAuthenticatedBlock([&](auto) {
    blockerStarted.count_down();
    while (!releaseBlocker) std::this_thread::yield();
  });
  BlockLog blocks;
  account->dispatchAuthenticatedBlock(blocks.block(1, account));
  blockerStarted.wait();

  endpoint.holdAnswers();
  // Clears the expiry, so the next call to the gate starts a refresh. From here until the answer
  // arrives, a block that ran would find no time left and get no record.
  account->setNeedsRefresh();
  account->dispatchAuthenticatedBlock(blocks.block(2, account));
  ASSERT_TRUE(endpoint.waitForRequests(1));
  // Released before the answer on purpose. The queue is now free to go on, and only the gate's
  // hold on it keeps block 1 back until the refresh is done.
  releaseBlocker = true;
  endpoint.releaseAnswers();
  ASSERT_TRUE(blocks.waitForCount(2));
  const auto calls = blocks.calls();
  EXPECT_EQ(calls[0].tag, 1);
  EXPECT_EQ(calls[1].tag, 2);
  // Had the earlier block run before the refresh, it would have got nothing (no expiry).
  for (const auto& call : calls) EXPECT_EQ(call.accessToken, endpoint.latestAccessToken());
}

// ---------------------------------------------------------------------------------------------------
// The gate: offline, signed out, failures

struct OfflineCase {
  // Time left on the token while there is no network, and whether the block still gets the record.
  double secondsLeft;
  bool getsRecord;
};

TEST_F(AccountTest, OfflineTheGateSendsNothingAndHandsOverWhatIsLeft) {
  // Both are under 60 seconds, so the gate would refresh if it could. Offline the limit at
  // hand-over decides: 30 is at least 15 and the record is passed on, 10 is not and the block gets
  // null.
  for (const auto& c : std::vector<OfflineCase>{{30, true}, {10, false}}) {
    SCOPED_TRACE(c.secondsLeft);
    logs->clear();
    reachabilityFactory->setInitialFlags(0);
    auto account = makeSignedInAccount(c.secondsLeft);
    BlockLog blocks;
    account->dispatchAuthenticatedBlock(blocks.block(1, account));
    EXPECT_FALSE(account->authenticationIsPending()) << "no request: the gate completed at once";
    ASSERT_TRUE(blocks.waitForCount(1));
    EXPECT_EQ(blocks.calls()[0].record != nullptr, c.getsRecord);
    EXPECT_EQ(count(kNoNetwork), 1u);
    EXPECT_EQ(endpoint.requestCount(), 0u);
    EXPECT_EQ(account->status(), HVXAccountStatusOffline);
  }
}

TEST_F(AccountTest, SignedOutOnlineTheBlockGetsNothingAndTheQueueRunsAtOnce) {
  auto account = makeAccount();
  BlockLog blocks;
  account->dispatchAuthenticatedBlock(blocks.block(1, account));
  // With no record there is nothing to refresh, so the gate's hold on the queue is lifted within
  // the call. The block still runs and is told by a null record; it is not dropped.
  EXPECT_FALSE(account->authenticationIsPending()) << "the queue runs again before the call returns";
  ASSERT_TRUE(blocks.waitForCount(1));
  EXPECT_EQ(blocks.calls()[0].record, nullptr);
  EXPECT_EQ(count(kNoKeychainRecord), 1u);
  EXPECT_EQ(endpoint.requestCount(), 0u);
  EXPECT_EQ(account->status(), HVXAccountStatusSignedOut);
}

TEST_F(AccountTest, ARejectedRefreshTokenSignsTheAccountOutAndTellsTheConfigurationLater) {
  auto account = makeSignedInAccount(-1);
  ASSERT_EQ(keychain->items().size(), 1u);
  endpoint.setScriptedAnswer({{400, {{"error", "invalid_grant"}}}});
  std::vector<std::size_t> reportsAtSignOut;
  // Notes how many reports the configuration had received at the moment the status became signed
  // out. The expected value, a single 0, shows that the status changes first and the report comes
  // after it.
  auto observation = account->observeStatus([&](HVXAccountStatus status) {
    if (status == HVXAccountStatusSignedOut)
      reportsAtSignOut.push_back(configuration->signOutReports().size());
  });
  BlockLog blocks;
  // Two blocks behind one refresh. Both run after it has failed, both get null, and only one
  // request is sent.
  account->dispatchAuthenticatedBlock(blocks.block(1, account));
  account->dispatchAuthenticatedBlock(blocks.block(2, account));
  ASSERT_TRUE(blocks.waitForCount(2));
  ASSERT_TRUE(pumpMainQueueUntil([&] { return configuration->signOutReports().size() == 1; }));
  // Waiting for one report would not notice a second. Draining the queue gives a duplicate the
  // chance to arrive before the reports are counted.
  test::drainMainQueueFully();

  for (const auto& call : blocks.calls()) EXPECT_EQ(call.record, nullptr);
  EXPECT_EQ(endpoint.requestCount(), 1u);
  ASSERT_EQ(count(kFailed), 1u);
  EXPECT_EQ(logs->recordsWithFormat(kFailed)[0].message,
            "failed to refresh authentication: token endpoint returned error");
  EXPECT_EQ(logs->recordsWithFormat(kFailed)[0].level, platform::LogLevel::Error);
  ASSERT_EQ(count(kRejected), 1u);
  EXPECT_EQ(logs->recordsWithFormat(kRejected)[0].level, platform::LogLevel::Error);
  EXPECT_TRUE(keychain->items().empty());
  EXPECT_FALSE(account->isAuthenticated());
  EXPECT_EQ(account->status(), HVXAccountStatusSignedOut);

  const auto reports = configuration->signOutReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].onMainQueue);
  EXPECT_EQ(reports[0].account, account.get());
  // The address has to be read before the record is dropped, since the account has none to offer
  // once it is signed out.
  EXPECT_EQ(reports[0].emailAddress, "ada@example.com") << "the address read before the sign-out";
  EXPECT_EQ(reportsAtSignOut, std::vector<std::size_t>{0}) << "told in a later turn of the main queue";
}

TEST_F(AccountTest, TheAutomaticSignOutReportsTheLegacyAddressWithoutAnIDTokenAddress) {
  auto account = makeAccount();
  // Made without claims, so the record has no address in an ID token and the report has to fall
  // back on the legacy one. This differs from emailAddress, which does not use it.
  auto record = makeRecord(*configuration, "access", endpoint.currentRefreshToken(), -1);
  record->setLegacyEmail("legacy@example.com");
  account->setAuthentication(record);
  endpoint.setScriptedAnswer({{200, {{"error", nullptr}}}});  // an "error" member of any value rejects
  BlockLog blocks;
  account->dispatchAuthenticatedBlock(blocks.block(1, account));
  ASSERT_TRUE(blocks.waitForCount(1));
  ASSERT_TRUE(pumpMainQueueUntil([&] { return configuration->signOutReports().size() == 1; }));
  EXPECT_EQ(configuration->signOutReports()[0].emailAddress, "legacy@example.com");
}

TEST_F(AccountTest, AConfigurationWithoutTheSignOutReportIsSignedOutAllTheSame) {
  // This configuration lacks the method for the sign-out report. The account must cope without it
  // and still drop the record and delete the item.
  auto minimal = std::make_shared<test::MinimalAccountConfiguration>(endpoint.tokenURL());
  auto account = HVXAccount::accountWithConfiguration(minimal);
  account->setAuthentication(makeRecord(*minimal, "access", endpoint.currentRefreshToken(), -1));
  account->saveAuthentication();
  endpoint.setScriptedAnswer({{400, {{"error", "invalid_grant"}}}});
  BlockLog blocks;
  account->dispatchAuthenticatedBlock(blocks.block(1, account));
  ASSERT_TRUE(blocks.waitForCount(1));
  // A report would be made in a later turn of the main queue, so that turn has to pass before the
  // test can say that its absence does no harm.
  test::drainMainQueueFully();
  EXPECT_FALSE(account->isAuthenticated());
  EXPECT_TRUE(keychain->items().empty());
}

// An answer of the token endpoint, as status and JSON, and whether it should end the sign-in.
struct RejectionCase {
  const char* name;
  int status;
  nlohmann::json answer;
  bool signsOut;
};

// An "error" answer signs out, unless it says that the server failed for now (a 5xx status, or
// "server_error" or "temporarily_unavailable"): then the record stays and the next refresh works.
TEST_F(AccountTest, AnErrorAnswerSignsOutUnlessTheServerFailedForNow) {
  // Either sign of a temporary failure is enough. Status 502 keeps the record although the error
  // is "invalid_grant", and "server_error" keeps it although the status is 400. In the remaining
  // cases the mere presence of "error" signs out, even when it is null or a number.
  const std::vector<RejectionCase> cases = {
      {"invalid grant", 400, {{"error", "invalid_grant"}}, true},
      {"invalid client", 401, {{"error", "invalid_client"}}, true},
      {"error member of null", 200, {{"error", nullptr}}, true},
      {"error member that is not text", 400, {{"error", 7}}, true},
      {"server error", 500, {{"error", "server_error"}}, false},
      {"temporarily unavailable", 503, {{"error", "temporarily_unavailable"}}, false},
      {"server error with a client status", 400, {{"error", "server_error"}}, false},
      {"temporarily unavailable with status 200", 200, {{"error", "temporarily_unavailable"}}, false},
      {"any error with a server status", 502, {{"error", "invalid_grant"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    endpoint.issueGrant();
    logs->clear();
    auto account = makeSignedInAccount(-1);
    const auto held = account->staleAuthentication();
    endpoint.setScriptedAnswer({{c.status, c.answer}});
    BlockLog blocks;
    account->dispatchAuthenticatedBlock(blocks.block(1, account));
    ASSERT_TRUE(blocks.waitForCount(1));
    waitForGate(account);
    // The scripted answer goes, so the second block below meets the endpoint's normal behaviour.
    // The grant is unused, because a scripted answer does not rotate the refresh token.
    endpoint.setScriptedAnswer(std::nullopt);
    EXPECT_EQ(count(kFailed), 1u);
    EXPECT_EQ(count(kRejected), c.signsOut ? 1u : 0u);
    EXPECT_EQ(account->isAuthenticated(), !c.signsOut);
    EXPECT_EQ(keychain->items().size(), c.signsOut ? 0u : 1u);
    if (!c.signsOut) {
      EXPECT_EQ(account->staleAuthentication(), held);
      account->dispatchAuthenticatedBlock(blocks.block(2, account));
      ASSERT_TRUE(blocks.waitForCount(2));
      EXPECT_EQ(blocks.calls()[1].accessToken, endpoint.latestAccessToken()) << "the same grant still works";
      // The record was kept in these cases, so its item is removed here; the check for exactly one
      // item or none in the next case depends on it.
      account->signOut();
    }
  }
}

// An error that must not cost the account its record, with the log format and level it should
// produce.
struct KeptRecordCase {
  const char* name;
  platform::Error error;
  const char* message;
  platform::LogLevel level;
};

TEST_F(AccountTest, ConnectionFailuresAndOtherErrorsKeepTheRecord) {
  // The code -1009 alone marks a missing connection, whatever the domain, and is logged as
  // information; the others are logged as errors. The last case has a server answer attached but
  // no "error" member in it, so it does not count as a rejection.
  const std::vector<KeptRecordCase> cases = {
      {"no connection", platform::URLErrorWithCode(platform::NSURLErrorNotConnectedToInternet, std::nullopt),
       kNoConnection, platform::LogLevel::Info},
      {"no connection, any domain", platform::Error("SomeOtherDomain", -1009), kNoConnection,
       platform::LogLevel::Info},
      {"time-out", platform::URLErrorWithCode(platform::NSURLErrorTimedOut, std::nullopt), kFailed,
       platform::LogLevel::Error},
      {"unknown answer",
       platform::Error::withDescription(platform::NSURLErrorDomain, -1, "unknown response from server"),
       kFailed, platform::LogLevel::Error},
      {"error answer without an error member",
       platform::Error::withDescription(
           platform::NSURLErrorDomain, -1011, "token endpoint returned error",
           {{HVXAccountAuthenticationFailingResponseObjectErrorKey, {{"message", "x"}}}}),
       kFailed, platform::LogLevel::Error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs->clear();
    auto account = makeSignedInAccount(30);
    const auto held = account->staleAuthentication();
    // Hands the error straight to the account's handling of a refresh result, so errors that are
    // hard to bring about over a real connection can be tried too.
    account->handleAuthorizationResult(c.error);
    const auto records = logs->recordsWithFormat(c.message);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, c.level);
    // Compares pointers, not text. It works because the table holds the constant kFailed itself,
    // so a new case has to name the constant and not spell out the format.
    if (c.message == kFailed) {
      EXPECT_EQ(records[0].message, "failed to refresh authentication: " + c.error.localizedDescription());
    }
    EXPECT_EQ(account->staleAuthentication(), held);
    EXPECT_EQ(count(kRejected), 0u);
    EXPECT_EQ(keychain->items().size(), 1u);
    account->signOut();
  }
}

TEST_F(AccountTest, AFailedRequestKeepsTheRecordForTheBlocksWhileItLasts) {
  // A token endpoint that refuses connections: the transport's error passes through.
  auto closed =
      std::make_shared<TestAccountConfiguration>(platform::URL::fromString("http://127.0.0.1:1/oauth/token"));
  // Swapped before the account is made, so that its record gets the token URL that refuses
  // connections.
  configuration = closed;
  // Thirty seconds lies between the two limits: below 60, so the gate tries to refresh, and above
  // 15, so the old token is still handed over once that has failed.
  auto account = makeSignedInAccount(30);
  const auto held = account->staleAuthentication();
  BlockLog blocks;
  account->dispatchAuthenticatedBlock(blocks.block(1, account));
  ASSERT_TRUE(blocks.waitForCount(1));
  EXPECT_EQ(blocks.calls()[0].record, held);
  EXPECT_EQ(count(kFailed), 1u);
  EXPECT_EQ(count(kRejected), 0u);
  EXPECT_TRUE(account->isAuthenticated());
  EXPECT_EQ(keychain->items().size(), 1u);
}

// Without a connection (a network namespace whose loopback link is down, so the token endpoint has no
// route) the transport reports -1009, and the record stays.
TEST(AccountWithoutConnection, ARefreshWithoutAConnectionKeepsTheRecord) {
  // The name has to be that of the suite declared below, whose test does the actual work inside
  // the namespace. Where such a namespace cannot be made, the test is skipped; otherwise a failure
  // inside shows up here as an exit status other than 0.
  const auto run = test::runNamespaceTests("AccountInNetworkNamespace");
  if (!run.ran) GTEST_SKIP() << run.skipReason;
  EXPECT_EQ(run.exitStatus, 0) << "a test inside the namespace failed; its output is above";
}

HVX_NAMESPACE_TEST(AccountInNetworkNamespace, NoConnectionKeepsTheRecord) {
  ASSERT_TRUE(test::setLinkUp("lo", false));
  auto logs = std::make_shared<platform::CapturingLogSink>();
  // This test has no fixture, so it installs its own log sink and keychain. Both are in place
  // before the account is made, and each lasts until the end of the test.
  test::ScopedSeam<platform::setLogSink> logSink(logs);
  auto keychain = std::make_shared<InMemoryKeychain>();
  test::ScopedSeam<platform::setDefaultKeychain> keychainSeam(keychain);
  auto configuration =
      std::make_shared<TestAccountConfiguration>(platform::URL::fromString("http://127.0.0.1:9/oauth/token"));
  auto account = HVXAccount::accountWithConfiguration(configuration);  // no indicator: counted as online
  account->setAuthentication(makeRecord(*configuration, "access-0", "refresh-0", 30));
  account->saveAuthentication();
  const auto held = account->staleAuthentication();
  BlockLog blocks;
  account->dispatchAuthenticatedBlock(blocks.block(1, account));
  ASSERT_TRUE(blocks.waitForCount(1));
  EXPECT_EQ(logs->countWithFormat(kNoConnection), 1u);
  EXPECT_EQ(logs->countWithFormat(kFailed), 0u);
  EXPECT_EQ(blocks.calls()[0].record, held) << "30 seconds are left";
  EXPECT_EQ(account->staleAuthentication(), held);
  EXPECT_EQ(keychain->items().size(), 1u);
  // Runs what is left on the main queue while the test's own log sink and keychain are still
  // installed.
  test::drainMainQueueFully();
}

// A refresh that times out keeps the record, and the gate goes on with it: whether the answer never comes,
// or trickles in, never silent for long enough for the request time-out, until the token requests' total
// time-out ends it.
TEST_F(AccountTest, ATimedOutRefreshKeepsTheRecordAndTheGateGoesOn) {
  // Sends its answer in pieces with 50 milliseconds between them. Each piece is activity, so the
  // time-out for a silent request cannot strike.
  test::LoopbackServer trickling;
  const nlohmann::json tokens = {{"access_token", "late"}, {"expires_in", 3600}, {"id_token", "h.p.s"}};
  trickling.respond("POST", "/oauth/token",
                    test::ScriptedResponse::trickle(tokens.dump(), std::chrono::milliseconds(50)));
  // Two time limits in seconds: one for silence on a request, one for the request as a whole. Each
  // case makes one of them short, so it is clear which one ended the refresh.
  struct Case {
    const char* name;
    double requestTimeout;
    double resourceTimeout;
    bool trickles;  // else the endpoint holds its answers back
  };
  const Case cases[] = {
      {"an answer trickling past the total time-out", 60, 0.5, true},
      {"no answer within the request time-out", 0.3, HVXTokenRequestTimeoutInterval, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs->clear();
    // A session configuration, which hides the fixture's account configuration of the same name
    // inside this loop. It starts from the one the token requests normally use, so only the two
    // time-outs differ.
    auto configuration = HVXAccountAuthentication::sessionConfiguration();
    configuration.timeoutIntervalForRequest = c.requestTimeout;
    configuration.timeoutIntervalForResource = c.resourceTimeout;
    // Token requests go through this session for one pass of the loop. It is installed before the
    // gate is called, as that is what sends the request.
    test::ScopedSeam<HVXAccountAuthentication::setURLSession> session(
        platform::URLSession::sessionWithConfiguration(configuration));
    auto account = makeSignedInAccount(30);
    const auto held = account->staleAuthentication();
    if (c.trickles) {
      // The refresh takes its address from the record, so changing it there redirects this account
      // without touching the configuration.
      held->setTokenURL(trickling.url("/oauth/token"));
    } else {
      endpoint.holdAnswers();
    }
    BlockLog blocks;
    account->dispatchAuthenticatedBlock(blocks.block(1, account));
    // The gate has to let go after the time-out, or this block would never run. The second
    // dispatch then shows that the gate is usable again: the clock has not moved, so 30 seconds
    // are still left and another request is made, which gives the two failures counted below.
    ASSERT_TRUE(blocks.waitForCount(1));
    account->dispatchAuthenticatedBlock(blocks.block(2, account));  // 30 seconds left: it refreshes again
    ASSERT_TRUE(blocks.waitForCount(2));
    endpoint.releaseAnswers();
    const auto failures = logs->recordsWithFormat(kFailed);
    ASSERT_EQ(failures.size(), 2u);
    for (const auto& failure : failures) {
      EXPECT_EQ(
          failure.message,
          "failed to refresh authentication: " +
              platform::URLErrorWithCode(platform::NSURLErrorTimedOut, std::nullopt).localizedDescription());
    }
    for (const auto& call : blocks.calls()) {
      EXPECT_EQ(call.record, held) << "the record stays, with 30 seconds left";
      EXPECT_EQ(call.accessToken, "access-0");
    }
    EXPECT_EQ(count(kRejected), 0u);
    EXPECT_EQ(keychain->items().size(), 1u);
  }
}

TEST_F(AccountTest, ARefreshThatLeavesNoExpiryHandsOverNothingAndRefreshesAgain) {
  endpoint.setIncludesIDToken(false);  // an answer without "id_token" clears the expiry
  auto account = makeSignedInAccount(-1);
  BlockLog blocks;
  account->dispatchAuthenticatedBlock(blocks.block(1, account));
  ASSERT_TRUE(blocks.waitForCount(1));
  waitForGate(account);
  // The refresh worked, but a record without an expiry has no seconds to measure against the limit
  // of 15, so the block gets nothing.
  EXPECT_EQ(blocks.calls()[0].record, nullptr);
  // Two formats for a successful refresh: the one that names the seconds of life is used only if
  // the record has an expiry to count from.
  EXPECT_EQ(count(kRefreshed), 1u);
  EXPECT_EQ(count(kRefreshedWithLife), 0u);
  account->dispatchAuthenticatedBlock(blocks.block(2, account));
  ASSERT_TRUE(blocks.waitForCount(2));
  // Without an expiry the record is not fresh either, so the second block causes a second request
  // instead of reusing the token just obtained.
  EXPECT_EQ(endpoint.requestCount(), 2u);
}

TEST_F(AccountTest, SetNeedsRefreshForcesTheNextGateCallToRefresh) {
  auto signedOut = makeAccount();
  // Without a record there is nothing to mark. The call must not create one or load one from the
  // keychain.
  signedOut->setNeedsRefresh();
  EXPECT_EQ(signedOut->staleAuthentication(), nullptr);

  // Four hours are 14,400 seconds, far above the limit of 60, so the request counted below can
  // only come from setNeedsRefresh. It works by clearing the expiry, which the gate reads as not
  // fresh.
  auto account = makeSignedInAccount(4 * 3600);
  account->setNeedsRefresh();
  EXPECT_EQ(account->staleAuthentication()->expirationDate(), std::nullopt);
  BlockLog blocks;
  account->dispatchAuthenticatedBlock(blocks.block(1, account));
  ASSERT_TRUE(blocks.waitForCount(1));
  EXPECT_EQ(endpoint.requestCount(), 1u);
  EXPECT_EQ(blocks.calls()[0].accessToken, endpoint.latestAccessToken());
}

// ---------------------------------------------------------------------------------------------------
// The host's hold, the flush, empty blocks and teardown

TEST_F(AccountTest, TheHostHoldsTheQueueWithOneSuspensionWhateverTheNumberOfYes) {
  auto account = makeSignedInAccount(3600);
  account->setSuspendAuthenticatedBlocks(false);  // NO while NO: nothing happens
  account->setSuspendAuthenticatedBlocks(true);
  // The hold is a yes or no and not a count: after two calls with true, a single false lets the
  // queue run. If each call suspended the queue again, the block below would never start.
  account->setSuspendAuthenticatedBlocks(true);
  EXPECT_TRUE(account->suspendAuthenticatedBlocks());
  BlockLog blocks;
  account->dispatchAuthenticatedBlock(blocks.block(1, account));
  account->setSuspendAuthenticatedBlocks(false);
  ASSERT_TRUE(blocks.waitForCount(1));
  EXPECT_FALSE(account->suspendAuthenticatedBlocks());
}

TEST_F(AccountTest, BlocksRunOnlyOnceBothTheHostAndAGateRefreshLetGo) {
  // The refresh reports first, then the host lets go.
  {
    // The queue can be held for two reasons at once, by the host and by a refresh under way, and
    // blocks run only when both are gone. This half lets the refresh finish first.
    auto account = makeSignedInAccount(-1);
    account->setSuspendAuthenticatedBlocks(true);
    BlockLog blocks;
    account->dispatchAuthenticatedBlock(blocks.block(1, account));
    waitForGate(account);
    EXPECT_EQ(endpoint.requestCount(), 1u);
    EXPECT_EQ(blocks.count(), 0u) << "still held by the host";
    account->setSuspendAuthenticatedBlocks(false);
    ASSERT_TRUE(blocks.waitForCount(1));
    EXPECT_EQ(blocks.calls()[0].accessToken, endpoint.latestAccessToken());
  }
  // The host lets go first, while the refresh is on the wire.
  {
    // The refresh in the first half rotated the token, so this half needs a new grant.
    endpoint.issueGrant();
    auto account = makeSignedInAccount(-1);
    endpoint.holdAnswers();
    account->setSuspendAuthenticatedBlocks(true);
    BlockLog blocks;
    account->dispatchAuthenticatedBlock(blocks.block(1, account));
    // Requests are counted over the whole test: the first half made one, so the refresh of this
    // half is the second.
    ASSERT_TRUE(endpoint.waitForRequests(2));
    // The host lets go while the answer is still held back. The refresh alone now holds the queue,
    // which the new token seen by the block confirms.
    account->setSuspendAuthenticatedBlocks(false);
    endpoint.releaseAnswers();
    ASSERT_TRUE(blocks.waitForCount(1));
    EXPECT_EQ(blocks.calls()[0].accessToken, endpoint.latestAccessToken()) << "ran after the refresh";
  }
}

TEST_F(AccountTest, FlushWaitsForQueuedWorkAndTheHostsHold) {
  auto account = makeSignedInAccount(3600);
  account->flushAuthenticatedBlocksWithCompletionHandler(nullptr);
  EXPECT_EQ(count(kFlushing), 0u) << "an empty handler does nothing, not even a message";

  // Nothing queued: both messages, the handler on the authentication queue.
  auto onQueue = std::make_shared<std::atomic<int>>(-1);
  // The flag starts at -1 for "not run yet" and becomes 1 on the authentication queue or 0
  // anywhere else, so the wait and the check of the queue share one value.
  account->flushAuthenticatedBlocksWithCompletionHandler(
      [onQueue, queue = account->authenticationQueue()] { *onQueue = queue->isCurrent() ? 1 : 0; });
  ASSERT_TRUE(pumpMainQueueUntil([&] { return onQueue->load() != -1; }));
  EXPECT_EQ(onQueue->load(), 1);
  EXPECT_EQ(count(kFlushing), 1u);
  EXPECT_EQ(count(kFlushed), 1u);

  // Held by the host: the handler runs after the queued blocks, once the hold is lifted.
  account->setSuspendAuthenticatedBlocks(true);
  BlockLog blocks;
  account->dispatchAuthenticatedBlock(blocks.block(1, account));
  auto flushedAfter = std::make_shared<std::atomic<long>>(-1);
  // Stores how many blocks had run when the handler was called. The expected 2 includes the block
  // dispatched after the flush was asked for: the handler waits until no block is left, not just
  // for those queued before it.
  account->flushAuthenticatedBlocksWithCompletionHandler(
      [flushedAfter, &blocks] { *flushedAfter = blocks.count(); });
  account->dispatchAuthenticatedBlock(blocks.block(2, account));  // queued while the group has not emptied
  // Block 1 is still behind the host's hold, so the flush cannot have finished and the value is
  // still -1.
  EXPECT_EQ(flushedAfter->load(), -1);
  account->setSuspendAuthenticatedBlocks(false);
  ASSERT_TRUE(pumpMainQueueUntil([&] { return flushedAfter->load() != -1; }));
  EXPECT_EQ(flushedAfter->load(), 2);
}

TEST_F(AccountTest, AnEmptyBlockRefreshesAndHoldsItsPlaceForAFlush) {
  auto account = makeSignedInAccount(-1);
  endpoint.holdAnswers();
  // An empty block goes through the gate like any other: the expired token is refreshed, and its
  // place in the queue is kept until then. It is a way to ask for a refresh without having work to
  // run.
  account->dispatchAuthenticatedBlock(nullptr);
  auto flushed = std::make_shared<std::atomic<bool>>(false);
  account->flushAuthenticatedBlocksWithCompletionHandler([flushed] { *flushed = true; });
  ASSERT_TRUE(endpoint.waitForRequests(1));
  EXPECT_FALSE(flushed->load()) << "the flush waits for the empty block behind the refresh";
  endpoint.releaseAnswers();
  ASSERT_TRUE(pumpMainQueueUntil([&] { return flushed->load(); }));
  EXPECT_EQ(endpoint.requestCount(), 1u);
}

TEST_F(AccountTest, AnAccountReleasedBehindTheHostsHoldResumesTheQueueAndCallsNothing) {
  auto account = makeSignedInAccount(3600);
  // A reference of the test's own, so that the queue can still be tried out after the account is
  // gone.
  auto queue = account->authenticationQueue();
  account->setSuspendAuthenticatedBlocks(true);
  BlockLog blocks;
  // The blocks wait in the queue while the account is released. They must not keep it alive, which
  // the expired weak pointer confirms.
  for (int tag = 0; tag < 3; ++tag) account->dispatchAuthenticatedBlock(blocks.block(tag, account));
  std::weak_ptr<HVXAccount> weak = account;
  account.reset();
  EXPECT_TRUE(weak.expired());
  auto ran = std::make_shared<std::atomic<bool>>(false);
  // A queue left suspended would never run this. That it does shows that the host's hold ended
  // with the account; the three waiting blocks are then passed over without being called.
  queue->async([ran] { *ran = true; });
  ASSERT_TRUE(pumpMainQueueUntil([&] { return ran->load(); })) << "the queue was resumed at teardown";
  EXPECT_EQ(blocks.count(), 0u);
}

// ---------------------------------------------------------------------------------------------------
// The network link

TEST_F(AccountTest, AReachabilityChangeLoadsOnceAndUpdatesTheStatusOnTheMainQueue) {
  reachabilityFactory->setInitialFlags(0);
  auto account = makeAccount();
  std::vector<std::pair<HVXAccountStatus, bool>> seen;
  auto observation = account->observeStatus(
      [&](HVXAccountStatus status) { seen.emplace_back(status, platform::isMainQueueCurrent()); });
  logs->clear();
  // Setting the flags is silent. Only triggerChange tells the account, as the system would when
  // the network comes back.
  network()->setFlags(platform::ReachabilityFlagReachable);
  network()->triggerChange();
  ASSERT_TRUE(pumpMainQueueUntil([&] { return !seen.empty(); }));
  test::drainMainQueueFully();
  // The one change goes from offline to signed out and is made on the main queue. The change of
  // network also starts the keychain load, without any identity read by the host.
  EXPECT_EQ(seen, (std::vector<std::pair<HVXAccountStatus, bool>>{{HVXAccountStatusSignedOut, true}}));
  EXPECT_EQ(count(kKeychainAttempt), 1u);
  EXPECT_EQ(count(kNoKeychainRecord), 1u);
  ASSERT_EQ(count(kReachabilityChanged), 1u);
  EXPECT_EQ(logs->recordsWithFormat(kReachabilityChanged)[0].message,
            "network reachability for " + configuration->description() + " did change: Reachable");
  EXPECT_EQ(endpoint.requestCount(), 0u);
}

TEST_F(AccountTest, AReachabilityChangeRefreshesAStaleTokenWithoutHoldingTheQueue) {
  auto account = makeSignedInAccount(-1);
  endpoint.holdAnswers();
  network()->triggerChange();
  ASSERT_TRUE(pumpMainQueueUntil([&] { return endpoint.requestCount() == 1; }));
  // A refresh asked for by the network link does not hold back authenticated blocks, unlike one
  // that the gate starts. So there is a request on the wire while nothing is pending.
  EXPECT_FALSE(account->authenticationIsPending());
  // The authentication queue keeps running while the network link's request is on the wire.
  test::runOnAuthenticationQueue(account, [] {});
  endpoint.releaseAnswers();
  // The status update follows the refresh's completion, which follows its save.
  ASSERT_TRUE(pumpMainQueueUntil([&] { return account->status() == HVXAccountStatusSignedIn; }));
  test::drainMainQueueFully();
  EXPECT_EQ(account->staleAuthentication()->accessToken(), endpoint.latestAccessToken());
  EXPECT_EQ(count(kReachabilityChanged), 1u);
  auto stored = configuration->authenticationObject();
  // Reads the stored item directly, to show that a refresh started by the network link is saved
  // just like one started by the gate.
  ASSERT_TRUE(HVXAccountKeychain_authorize(stored, std::nullopt, configuration->keychainName(),
                                           configuration->serviceProvider()));
  EXPECT_EQ(stored->accessToken(), endpoint.latestAccessToken());
}

TEST_F(AccountTest, ARotatingEndpointSeesOneRefreshFromTheGateTheNetworkLinkAndADirectCall) {
  auto account = makeSignedInAccount(-1);
  // With the answer held back, all three callers ask for a refresh while the same request is under
  // way: the gate first, then the network link, then the direct call.
  endpoint.holdAnswers();
  BlockLog blocks;
  account->dispatchAuthenticatedBlock(blocks.block(1, account));
  ASSERT_TRUE(endpoint.waitForRequests(1));
  network()->triggerChange();  // the network link asks for a refresh while the gate's is on the wire
  // The second "attempting" message proves that the network link did ask for a refresh. Without
  // this wait its request might come after the answer, and the test would show nothing about
  // sharing.
  ASSERT_TRUE(
      pumpMainQueueUntil([&] { return count(kReachabilityChanged) == 1 && count(kAttempting) == 2; }));
  auto directDone = std::make_shared<std::atomic<bool>>(false);
  account->refreshAuthenticationIfNeededWithCompletion([directDone] {
    EXPECT_TRUE(platform::isMainQueueCurrent());
    *directDone = true;
  });
  // The direct call logs before it returns, so the third attempt can be counted at once.
  EXPECT_EQ(count(kAttempting), 3u);
  endpoint.releaseAnswers();
  ASSERT_TRUE(blocks.waitForCount(1));
  ASSERT_TRUE(pumpMainQueueUntil([&] { return directDone->load(); }));
  test::drainMainQueueFully();

  // Three attempts, one request. With rotating tokens, a second request would carry a refresh
  // token already used. All three callers are completed by the one answer, which is also logged
  // and handled once.
  EXPECT_EQ(endpoint.requestCount(), 1u);
  EXPECT_FALSE(endpoint.grantRevoked());
  EXPECT_TRUE(account->isAuthenticated());
  EXPECT_EQ(account->staleAuthentication()->refreshToken(), endpoint.currentRefreshToken());
  EXPECT_EQ(blocks.calls()[0].accessToken, endpoint.latestAccessToken());
  EXPECT_EQ(count(kRefreshedWithLife), 1u) << "one outcome, handled once";
  EXPECT_EQ(account->status(), HVXAccountStatusSignedIn);
  // The newest tokens are in the keychain, so a restart signs in with them.
  auto stored = configuration->authenticationObject();
  ASSERT_TRUE(HVXAccountKeychain_authorize(stored, std::nullopt, configuration->keychainName(),
                                           configuration->serviceProvider()));
  EXPECT_EQ(stored->refreshToken(), endpoint.currentRefreshToken());
}

// ---------------------------------------------------------------------------------------------------
// The real Secret Service, across processes

// Run by the test below in a new process: an account of the given keychain identity finds the record.
TEST(AccountKeychainProcess, DISABLED_ChildFindsTheRefreshedRecord) {
  const char* keychainName = std::getenv("HVX_TEST_CHILD_KEYCHAIN_NAME");
  const char* serviceProvider = std::getenv("HVX_TEST_CHILD_SERVICE_PROVIDER");
  const char* accessToken = std::getenv("HVX_TEST_CHILD_ACCESS_TOKEN");
  // The prefix DISABLED_ keeps this test out of ordinary runs, because it depends on values that
  // the parent process passes in the environment. Started without them, it stops here.
  ASSERT_TRUE(keychainName && serviceProvider && accessToken);
  auto configuration = std::make_shared<TestAccountConfiguration>();
  // Uses the parent's keychain identity, so that the account here looks for the very item the
  // parent saved.
  configuration->setKeychainIdentity(keychainName, serviceProvider);
  auto account = HVXAccount::accountWithConfiguration(configuration);
  EXPECT_TRUE(account->isAuthenticated());
  ASSERT_NE(account->staleAuthentication(), nullptr);
  EXPECT_EQ(account->staleAuthentication()->accessToken(), accessToken);
  EXPECT_EQ(account->emailAddress(), "ada@example.com");
}

TEST_F(AccountTest, ARecordRefreshedThroughTheGateIsFoundByANewProcess) {
  if (const auto reason = test::useTheRealSecretService()) GTEST_SKIP() << *reason;
  auto account = makeSignedInAccount(-1);
  BlockLog blocks;
  // The token has expired, so the gate refreshes it and saves the result in the real service
  // before the block runs. The child must find the new token, not "access-0".
  account->dispatchAuthenticatedBlock(blocks.block(1, account));
  ASSERT_TRUE(blocks.waitForCount(1));
  const auto refreshed = endpoint.latestAccessToken();
  ASSERT_EQ(blocks.calls()[0].accessToken, refreshed);

  // On Linux this path leads to the program of the process that opens it. The child opens it
  // before it has become another program, so it starts this same test binary again.
  const std::string self = "/proc/self/exe";
  std::vector<std::string> arguments = {
      self, "--gtest_filter=AccountKeychainProcess.DISABLED_ChildFindsTheRefreshedRecord",
      "--gtest_also_run_disabled_tests"};
  std::vector<std::string> environment;
  // The child gets a full copy of the environment plus three variables, so that it finds the
  // Secret Service the same way as this process.
  for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
  environment.push_back("HVX_TEST_CHILD_KEYCHAIN_NAME=" + configuration->keychainName());
  environment.push_back("HVX_TEST_CHILD_SERVICE_PROVIDER=" + configuration->serviceProvider());
  environment.push_back("HVX_TEST_CHILD_ACCESS_TOKEN=" + refreshed);
  // These hold pointers into the strings above, so both string lists must be complete by now:
  // adding to them later could move the strings. The null at the end of each list marks its end
  // for posix_spawn.
  std::vector<char*> argv, envp;
  for (auto& argument : arguments) argv.push_back(argument.data());
  for (auto& entry : environment) envp.push_back(entry.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t child = 0;
  // posix_spawn returns an error number directly, with 0 for success, so the result is compared
  // with 0.
  ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit status means something only if the child ended normally, so WIFEXITED is asked first.
  // A child ended by a signal thus counts as a failure too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the new process did not find the record";

  account->signOut();  // leave the keyring as it was
}

}  // namespace
}  // namespace hvx
