// The account's sign-in from a token response obtained elsewhere: the new record is filled, held in place
// of any other, stored in the keychain, and the status updated, all before the call returns.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HVXAccount/Platform/Clock.h"
#include "HVXAccount/Platform/Keychain.h"
#include "HVXAccount/Platform/Reachability.h"
#include "HVXAccount/Source/HVXAccount.h"
#include "HVXAccount/Source/HVXAuthentication.h"
#include "HVXAccount/Tests/Support/AccountTestSupport.h"

namespace hvx {
namespace {

using platform::InMemoryKeychain;
using test::makeRecord;

// The expected expiry is this start plus 120, 1,800,000,120, which a double holds exactly, so the
// test can compare dates for equality instead of within a tolerance.
constexpr double kStart = 1'800'000'000;

// Fixture whose clock stands at kStart, since no test here moves it: the time the account reads
// while signing in is the time the test reads afterwards. The keychain, configuration,
// reachability factory and token endpoint come from the shared environment, so accounts made in
// the same test see the same stored item.
class ResponseDictionarySignInTest : public ::testing::Test, protected test::AccountTestEnvironment {
 protected:
  ResponseDictionarySignInTest()
      : AccountTestEnvironment(
            std::make_shared<platform::ManualClock>(platform::dateWithTimeIntervalSince1970(kStart))) {}

  // The value of the account's keychain item as text, or nullopt when there is none.
  std::optional<std::string> storedValue() const {
    // Both the name and the service must match, so an item stored under only one of them is not
    // taken for the account's. An item with an empty value gives "", which stays distinct from
    // nullopt.
    for (const auto& item : keychain->items()) {
      if (item.account == configuration->keychainName() && item.service == configuration->serviceProvider())
        return std::string(item.value.begin(), item.value.end());
    }
    return std::nullopt;
  }
};

TEST_F(ResponseDictionarySignInTest, EveryStepRunsOnTheCallersThreadBeforeItReturns) {
  struct Case {
    const char* name;
    bool reachable;
    bool holdsRecord;
    HVXAccountStatus expected;
  };
  const Case cases[] = {
      {"signed out, reachable", true, false, HVXAccountStatusSignedIn},
      {"signed in, reachable", true, true, HVXAccountStatusSignedIn},
      {"signed out, offline", false, false, HVXAccountStatusOffline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before makeAccount, because these are the flags that the account's network indicator
    // starts with.
    reachabilityFactory->setInitialFlags(c.reachable ? platform::ReachabilityFlagReachable : 0);
    auto account = makeAccount();
    std::shared_ptr<HVXAuthentication> previous;
    if (c.holdsRecord) {
      previous = makeRecord(*configuration, "old-access", "old-refresh", 3600);
      account->setAuthentication(previous);
      account->saveAuthentication();
    }
    // A new account reports offline until its first update. This call gives statusBefore its real
    // value: signed out, signed in and offline for the three cases in turn.
    account->updateStatus();
    const auto statusBefore = account->status();
    std::vector<std::thread::id> observerThreads;
    auto observation = account->observeStatus(
        [&](HVXAccountStatus) { observerThreads.push_back(std::this_thread::get_id()); });
    // The save above also went to the keychain. Clearing the calls here leaves just those of the
    // sign-in for the check on deletions.
    keychain->clearCalls();
    // Read after makeRecord, which asks the configuration for a record too, so the difference of
    // one belongs to the sign-in alone.
    const int recordsAsked = configuration->authenticationObjectCount();

    account->signInWithResponseDictionary(
        {{"access_token", "new-access"}, {"expires_in", 120}, {"id_token", "header.payload.signature"}});

    // staleAuthentication hands back the held record without a keychain load, so what is seen here
    // was put in place by the sign-in itself.
    const auto record = account->staleAuthentication();
    ASSERT_NE(record, nullptr);
    EXPECT_NE(record, previous) << "a new record replaces the one held";
    EXPECT_EQ(configuration->authenticationObjectCount(), recordsAsked + 1);
    EXPECT_EQ(record->accessToken(), "new-access");
    EXPECT_TRUE(record->refreshToken().is_null()) << "nothing of the replaced record is carried over";
    EXPECT_EQ(record->expirationDate(), clock->now() + std::chrono::duration<double>(120));
    EXPECT_EQ(storedValue(), record->persistenceResponseString()) << "stored before the call returned";
    EXPECT_EQ(account->status(), c.expected);
    // This holds for the first case only, signed out to signed in. The other two end with the
    // status they began with, so observers have nothing to hear.
    if (c.expected != statusBefore) {
      EXPECT_EQ(observerThreads, std::vector<std::thread::id>{std::this_thread::get_id()});
    }
    if (previous) {
      EXPECT_EQ(previous->accessToken(), "old-access") << "the replaced record is not signed out";
    }
    for (const auto& call : keychain->calls()) {
      EXPECT_NE(call.operation, InMemoryKeychain::Operation::Delete)
          << "the item is overwritten, not deleted";
    }
    // The cases share one keychain, so the item is removed before the next pass. It has to follow
    // the loop over the calls, because a sign-out deletes.
    account->signOut();
  }
}

TEST_F(ResponseDictionarySignInTest, AnEmptyDictionaryStillInstallsAndStoresARecordWithoutTokens) {
  auto account = makeAccount();
  // With neither a token nor an expiry in the answer, the status still becomes signed in: holding
  // a record is what counts, not what the record contains.
  account->signInWithResponseDictionary(nlohmann::json::object());
  const auto record = account->staleAuthentication();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->accessToken(), std::nullopt);
  EXPECT_EQ(record->expirationDate(), std::nullopt);
  EXPECT_EQ(record->clientID(), "test-client") << "the record comes from the configuration";
  EXPECT_EQ(storedValue(), record->persistenceResponseString());
  EXPECT_TRUE(account->keychainHasEntry());
  EXPECT_EQ(account->status(), HVXAccountStatusSignedIn);
  EXPECT_TRUE(account->isAuthenticated());
  EXPECT_EQ(endpoint.requestCount(), 0u) << "no token request of its own";

  // A later account finds it in the keychain.
  auto later = makeAccount();
  // The first identity read of the second account loads the stored item; equal persistence strings
  // then show that a record without tokens survives the round trip.
  EXPECT_TRUE(later->isAuthenticated());
  EXPECT_EQ(later->staleAuthentication()->persistenceResponseString(), record->persistenceResponseString());
}

TEST_F(ResponseDictionarySignInTest, WithoutConfigurationNothingIsInstalled) {
  // An account from create() has no configuration to ask for a new record, so the sign-in leaves
  // the held one alone. That record is built from the fixture's configuration just to have
  // something that could be replaced.
  auto account = HVXAccount::create();
  const auto held = makeRecord(*configuration, "access", "refresh", 3600);
  account->setAuthentication(held);
  account->signInWithResponseDictionary({{"access_token", "new-access"}});
  EXPECT_EQ(account->staleAuthentication(), held);
  EXPECT_EQ(account->status(), HVXAccountStatusSignedIn);
  EXPECT_TRUE(keychain->calls().empty());
}

}  // namespace
}  // namespace hvx
