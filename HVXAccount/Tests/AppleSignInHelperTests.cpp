// Sign in with Apple: the helper asks a (fake) Apple ID provider for an authorization, exchanges its code
// at a loopback Auth0 tenant over HTTPS, installs the tokens in the account, and tells its delegate; or
// prints its one failure line and tells the failure; or ends silently.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "HVXAccount/Platform/AppleIDAuthorization.h"
#include "HVXAccount/Platform/Clock.h"
#include "HVXAccount/Platform/Dispatch.h"
#include "HVXAccount/Platform/Keychain.h"
#include "HVXAccount/Platform/URLSession.h"
#include "HVXAccount/Platform/Window.h"
#include "HVXAccount/Source/AppleSignInHelper.h"
#include "HVXAccount/Source/HVXAccount.h"
#include "HVXAccount/Source/HVXAccountKeychain.h"
#include "HVXAccount/Source/HVXAuthentication.h"
#include "HVXAccount/Tests/Support/AppleSignInTestEnvironment.h"
#include "HVXAccount/Tests/Support/EventLog.h"
#include "HVXAccount/Tests/Support/FakeAppleIDProvider.h"
#include "HVXAccount/Tests/Support/FakeAuth0.h"
#include "HVXAccount/Tests/Support/ScopedSeam.h"

namespace hvx {
namespace {

using platform::InMemoryKeychain;
using test::EventLog;
using test::FakeAppleIDProvider;
using test::FakeAuth0;
using test::makeRecord;
using test::ScriptedResponse;
using test::TestAccountConfiguration;

static_assert(!std::is_default_constructible_v<AppleSignInHelper>, "a helper needs its five values");

// Start of the manual clock, in seconds since 1970. The clock stands still in these tests, so
// expiry dates can be compared for exact equality: an answer good for 86400 seconds expires at
// 1800086400.
constexpr double kStart = 1'800'000'000;
constexpr const char* kAuthorizationFailure = "ASAuthorizationController didCompleteWithError: ";
constexpr const char* kExchangeFailure = "Auth0 login with Apple authorization code error: ";

// Records each outcome with what the account showed at that moment.
class RecordingDelegate final : public AppleSignInHelperDelegate {
 public:
  // A snapshot taken inside the callback. What the account held and the keychain stored before the
  // delegate was told can't be established afterwards, when later steps may have changed both.
  struct Call {
    std::string outcome;  // "succeeded" or "failed"
    std::thread::id thread;
    bool onSessionQueue = false;
    bool onMainQueue = false;
    // Stays nullopt when there is no account, no held record, or no access token in it.
    std::optional<std::string> heldAccessToken;
    std::optional<std::string> storedAccessToken;
    HVXAccountStatus status = HVXAccountStatusOffline;
  };

  // The account may be null, as in the case that signs in without one; record() then leaves the
  // account's part of the snapshot at its defaults.
  RecordingDelegate(std::shared_ptr<HVXAccount> account, std::shared_ptr<platform::URLSession> session)
      : account_(std::move(account)), session_(std::move(session)) {}

  void appleSignInHelperDidSucceed() override { record("succeeded"); }
  void appleSignInHelperDidFail() override { record("failed"); }

  // Waits on the log, which record() writes last, so calls() already contains the awaited entries
  // when this returns.
  bool waitForCount(std::size_t count) { return log_.waitForCount(count); }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  // Runs on whichever thread tells the outcome. It gathers the snapshot without the lock, since
  // reading the account and the keychain needs no protection from mutex_, and takes the lock just
  // to append.
  void record(const char* outcome) {
    Call call;
    call.outcome = outcome;
    call.thread = std::this_thread::get_id();
    call.onSessionQueue = session_->delegateQueue()->isCurrent();
    call.onMainQueue = platform::isMainQueueCurrent();
    if (account_) {
      if (const auto held = account_->staleAuthentication()) call.heldAccessToken = held->accessToken();
      call.status = account_->status();
      if (const auto configuration = account_->configuration()) {
        // The stored token is read through a record obtained from the configuration and filled by
        // the keychain call, not from the record the account holds. The two tokens can therefore
        // differ, which is what makes comparing both worthwhile.
        const auto stored = configuration->authenticationObject();
        if (HVXAccountKeychain_authorize(stored, std::nullopt, configuration->keychainName(),
                                         configuration->serviceProvider())) {
          call.storedAccessToken = stored->accessToken();
        }
      }
    }
    {
      std::lock_guard lock(mutex_);
      // Appended before the log is written: a test woken by waitForCount(1) goes straight to
      // calls()[0], which has to exist by then.
      calls_.push_back(std::move(call));
    }
    log_.record(outcome);
  }

  const std::shared_ptr<HVXAccount> account_;
  const std::shared_ptr<platform::URLSession> session_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  test::EventLog log_;
};

// A configuration that gives no client ID.
class ConfigurationWithoutClientID final : public TestAccountConfiguration {
 public:
  std::optional<std::string> clientID() override { return std::nullopt; }
};

class AppleSignInHelperTest : public ::testing::Test, protected test::AppleSignInTestEnvironment {
 protected:
  // The manual clock goes to the environment's constructor, so it is in place before a test makes
  // an account or a record.
  AppleSignInHelperTest()
      : AppleSignInTestEnvironment(
            std::make_shared<platform::ManualClock>(platform::dateWithTimeIntervalSince1970(kStart))) {}

  // An empty domain selects the fake tenant's own, so a test names a domain just when the domain
  // is what it examines. A null delegate is passed on as it is, for the test that signs in without
  // one.
  std::shared_ptr<AppleSignInHelper> makeHelper(const std::shared_ptr<HVXAccount>& account,
                                                const std::shared_ptr<AppleSignInHelperDelegate>& delegate,
                                                std::string domain = "") {
    auto helper = AppleSignInHelper::initWithWindow(window, account, "email", "https://api.halvex.test",
                                                    domain.empty() ? fake.domain() : domain);
    helper->setDelegate(delegate);
    return helper;
  }
  std::shared_ptr<RecordingDelegate> makeDelegate(const std::shared_ptr<HVXAccount>& account) {
    return std::make_shared<RecordingDelegate>(account, session);
  }

  // An account that holds a saved record, and its status brought up to date.
  std::shared_ptr<HVXAccount> makeAccountHoldingARecord() {
    auto account = makeAccount();
    account->setAuthentication(makeRecord(*configuration, "held-access", "held-refresh", 3600));
    // Saved as well as held, so that the failure tests have both a record and a keychain item to
    // compare before and after. The status is updated last, when both are there.
    account->saveAuthentication();
    account->updateStatus();
    return account;
  }

  // Signs in with `code` through attempt `attempt` and waits for the delegate; answers its calls.
  std::vector<RecordingDelegate::Call> signInWithCode(const std::shared_ptr<HVXAccount>& account,
                                                      const std::string& code, std::string domain = "") {
    // The helper is a local that lives until the wait below is over, so the provider's completion
    // finds it. Callers that need the helper gone earlier build their own.
    auto delegate = makeDelegate(account);
    auto helper = makeHelper(account, delegate, std::move(domain));
    // Read before signIn(), because the provider numbers attempts through the whole test. With two
    // attempts already made, the count is 2 and the new attempt gets index 2.
    const std::size_t attempt = provider->attemptCount();
    helper->signIn();
    provider->completeWithCode(attempt, code);
    // A non-fatal expectation, as a fatal one can't be used in a function that returns a value.
    // After a timeout the caller gets the calls so far, possibly none, and checks the size before
    // indexing.
    EXPECT_TRUE(delegate->waitForCount(1));
    return delegate->calls();
  }

  // The test compares the attempt's anchor with this pointer, so the same window object has to
  // travel through the helper to the provider.
  std::shared_ptr<platform::Window> window = platform::Window::create("wayland:exported-handle");
};

// ---------------------------------------------------------------------------------------------------
// Success

TEST_F(AppleSignInHelperTest,
       AnExchangedCodeSignsTheAccountInAndStoresItInTheSecretServiceBeforeTheDelegateHears) {
  // Comes before the account is made, so that the account and the delegate's snapshot work with
  // the chosen keychain. A returned reason means that it can't be used here, and the test is
  // skipped rather than failed.
  if (const auto reason = test::useTheRealSecretService()) GTEST_SKIP() << *reason;
  auto account = makeAccount();
  // Brings the status to signed out before the observer is registered. That change would otherwise
  // be recorded too, and the test expects exactly one change, the one to signed in.
  account->updateStatus();
  ASSERT_EQ(account->status(), HVXAccountStatusSignedOut);
  struct StatusChange {
    HVXAccountStatus status;
    bool onSessionQueue;
  };
  std::vector<StatusChange> changes;
  std::mutex changesMutex;
  auto observation = account->observeStatus([&](HVXAccountStatus status) {
    // The observer runs on the session's queue while the test's thread reads the list further
    // down, so both sides take the mutex.
    std::lock_guard lock(changesMutex);
    changes.push_back({status, session->delegateQueue()->isCurrent()});
  });

  auto delegate = makeDelegate(account);
  auto helper = makeHelper(account, delegate);
  testing::internal::CaptureStdout();
  helper->signIn();

  ASSERT_EQ(provider->attemptCount(), 1u);
  const auto attempt = provider->attempt(0);
  EXPECT_EQ(attempt.anchor, window);
  ASSERT_EQ(attempt.requests.size(), 1u);
  // Attempts hold requests of the general type; the scopes belong to the Apple ID request, hence
  // the cast and the null check before they are read.
  const auto request = std::dynamic_pointer_cast<platform::AuthorizationAppleIDRequest>(attempt.requests[0]);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->requestedScopes(), (std::vector<std::string>{"full_name", "email"}));

  provider->completeWithCode(0, "code-1");
  ASSERT_TRUE(delegate->waitForCount(1));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "a success prints nothing";

  const auto calls = delegate->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].outcome, "succeeded");
  EXPECT_TRUE(calls[0].onSessionQueue) << "told on the URL session's queue";
  EXPECT_FALSE(calls[0].onMainQueue);
  const std::string accessToken = FakeAuth0::accessTokenForCode("code-1");
  // Compares values captured during the callback. Asking the account here instead would pass even
  // if the tokens had been installed after the delegate was told.
  EXPECT_EQ(calls[0].heldAccessToken, accessToken) << "held before the delegate hears";
  EXPECT_EQ(calls[0].storedAccessToken, accessToken) << "in the Secret Service before the delegate hears";
  EXPECT_EQ(calls[0].status, HVXAccountStatusSignedIn);
  {
    std::lock_guard lock(changesMutex);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].status, HVXAccountStatusSignedIn);
    EXPECT_TRUE(changes[0].onSessionQueue) << "status observers are told on the session's queue";
  }

  ASSERT_EQ(fake.requestCount(), 1u);
  const auto body = FakeAuth0::bodyOf(fake.requests()[0]);
  EXPECT_EQ(body.value("client_id", ""), "test-client") << "the client ID of the account's configuration";
  EXPECT_EQ(body.value("subject_token", ""), "code-1");
  EXPECT_EQ(body.value("audience", ""), "https://api.halvex.test");
  // The helper was given "email"; the client puts "openid " in front because none of the words is
  // openid.
  EXPECT_EQ(body.value("scope", ""), "openid email");

  const auto record = account->staleAuthentication();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->refreshToken(), FakeAuth0::refreshTokenForCode("code-1"));
  EXPECT_EQ(record->scope(), FakeAuth0::GrantedScope);
  EXPECT_EQ(record->jwt(), FakeAuth0::idTokenForCode("code-1"));
  EXPECT_EQ(record->expirationDate(), clock->now() + std::chrono::duration<double>(86400));
  EXPECT_EQ(account->emailAddress(), "code-1@apple.test");

  // A new account (as after a restart) finds the record in the Secret Service.
  auto later = HVXAccount::accountWithConfiguration(configuration);
  ASSERT_TRUE(later->isAuthenticated());
  EXPECT_EQ(later->staleAuthentication()->accessToken(), accessToken);
  account->signOut();  // leave the keyring as it was
}

TEST_F(AppleSignInHelperTest, WhatTheCredentialsLackTheRecordDoesNotGet) {
  // Expected when the answer names no scope: the record then keeps the scope its configuration
  // gave it instead of losing it, unlike the refresh token, which stays null.
  const std::string configuredScope = "openid profile offline_access";  // of the configuration's records
  struct Case {
    const char* name;
    bool refreshToken;
    bool scope;
    bool expiresIn;
  };
  // Each row leaves out one member and keeps the other two, so a difference in the record points
  // to that member.
  const Case cases[] = {
      {"no refresh token", false, true, true},
      {"no scope", true, false, true},
      {"no expires_in: expired at once", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake keeps its settings from one case to the next, so all three are set each time.
    // Otherwise the second case would still lack the refresh token.
    fake.setIncludesRefreshToken(c.refreshToken);
    fake.setIncludesScope(c.scope);
    fake.setExpiresIn(c.expiresIn ? std::optional<nlohmann::json>(600) : std::nullopt);
    auto account = makeAccount();
    const auto calls = signInWithCode(account, "code");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].outcome, "succeeded");
    const auto record = account->staleAuthentication();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->accessToken(), FakeAuth0::accessTokenForCode("code"));
    EXPECT_EQ(record->refreshToken().is_null(), !c.refreshToken);
    EXPECT_EQ(record->scope(), c.scope ? FakeAuth0::GrantedScope : configuredScope);
    if (c.expiresIn) {
      EXPECT_EQ(record->expirationDate(), clock->now() + std::chrono::duration<double>(600));
    } else {
      // "expires_in" of the dictionary is 0 (the clock stands still): the record has no expiry, which
      // every reader takes as expired, so the gate refreshes before the token is used.
      EXPECT_EQ(record->expirationDate(), std::nullopt);
    }
    // The cases share one keychain; signing out keeps this case's record from being there when the
    // next account is made.
    account->signOut();
  }
}

TEST_F(AppleSignInHelperTest, ASuccessReplacesAHeldRecord) {
  auto account = makeAccountHoldingARecord();
  // Keeping a reference to the old record lets the test tell replacement from modification: the
  // account must hand out another object, and this one must still read "held-access".
  const auto held = account->staleAuthentication();
  const auto calls = signInWithCode(account, "code-2");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].outcome, "succeeded");
  const auto record = account->staleAuthentication();
  ASSERT_NE(record, nullptr);
  EXPECT_NE(record, held);
  EXPECT_EQ(record->accessToken(), FakeAuth0::accessTokenForCode("code-2"));
  EXPECT_EQ(held->accessToken(), "held-access") << "the replaced record is left as it was";
  const auto items = keychain->items();
  ASSERT_EQ(items.size(), 1u) << "its item is overwritten";
  EXPECT_EQ(std::string(items[0].value.begin(), items[0].value.end()), record->persistenceResponseString());
}

TEST_F(AppleSignInHelperTest, WithoutADelegateASuccessStillSignsTheAccountIn) {
  auto account = makeAccount();
  account->updateStatus();
  // With no delegate to report the end of the exchange, the status change is the signal to wait
  // for. Updating the status before observing keeps the initial change from being taken for it.
  EventLog statusChanges;
  auto observation = account->observeStatus([&](HVXAccountStatus) { statusChanges.record("changed"); });
  auto helper = makeHelper(account, nullptr);
  helper->signIn();
  provider->completeWithCode(0, "code-3");
  ASSERT_TRUE(statusChanges.waitForCount(1));
  EXPECT_EQ(account->status(), HVXAccountStatusSignedIn);
  ASSERT_NE(account->staleAuthentication(), nullptr);
  EXPECT_EQ(account->staleAuthentication()->accessToken(), FakeAuth0::accessTokenForCode("code-3"));
}

// ---------------------------------------------------------------------------------------------------
// Failures

TEST_F(AppleSignInHelperTest, AFailedAuthorizationPrintsItsLineAndTellsTheFailureOnTheProvidersThread) {
  struct Case {
    const char* name;
    bool withProvider;
    platform::Error error;
  };
  const Case cases[] = {
      {"the user cancels", true, FakeAppleIDProvider::canceledError()},
      {"the provider fails", true, FakeAppleIDProvider::failedError()},
      {"no provider is installed", false,
       platform::Error::withDescription(platform::AuthorizationErrorDomain,
                                        platform::AuthorizationErrorNotHandled,
                                        "No Apple ID authorization provider is installed.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Installs the case's provider, or none, for one turn of the loop. The fixture's provider
    // object stays the same, so its attempt numbers run on: the cancelled attempt is 0 and the
    // failed one 1.
    test::ScopedSeam<platform::setAppleIDAuthorizationProvider> providing(c.withProvider ? provider
                                                                                         : nullptr);
    auto account = makeAccountHoldingARecord();
    const auto held = account->staleAuthentication();
    const auto stored = keychain->items();
    auto delegate = makeDelegate(account);
    auto helper = makeHelper(account, delegate);
    const std::size_t attempt = provider->attemptCount();

    testing::internal::CaptureStdout();
    // Starts as the test's own thread, which is the right answer without a provider: the failure
    // is then reported from inside signIn(). The other cases overwrite it on the thread that
    // completes the attempt.
    std::thread::id providerThread = std::this_thread::get_id();
    if (c.withProvider) {
      helper->signIn();
      // A thread of its own makes "the provider's thread" distinguishable from the test's. Joining
      // it before providerThread is read orders the write before the read.
      std::thread([&] {
        providerThread = std::this_thread::get_id();
        provider->fail(attempt, c.error);
      }).join();
    } else {
      helper->signIn();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string(kAuthorizationFailure) + c.error.localizedDescription() + "\n");
    // No wait here, unlike after an exchange: an authorization failure is reported synchronously,
    // so the call must be recorded by now.
    const auto calls = delegate->calls();
    ASSERT_EQ(calls.size(), 1u) << "told before the provider's completion returned";
    EXPECT_EQ(calls[0].outcome, "failed");
    EXPECT_EQ(calls[0].thread, providerThread);
    // Compares pointers: the account must still hold the very same record, not an equal one put in
    // its place.
    EXPECT_EQ(account->staleAuthentication(), held) << "the account is unchanged";
    EXPECT_EQ(keychain->items(), stored);
    EXPECT_EQ(fake.requestCount(), 0u);
  }
}

TEST_F(AppleSignInHelperTest, AFailedExchangePrintsItsLineTellsTheFailureAndKeepsAHeldRecord) {
  ScriptedResponse drop;
  drop.ending = ScriptedResponse::Ending::DropBeforeAnswer;
  struct Case {
    const char* name;
    // With nullopt the fake gives its own answer, which turns down RejectedCode; the two domain
    // cases don't get as far as an answer.
    std::optional<ScriptedResponse> answer;
    std::string code;
    std::string domain;  // "" : the fake's
    // Just the beginning of the error's text, up to the part each case fixes. A network error, for
    // instance, is pinned down by its code and not by the wording that follows.
    std::string lineStart;
    std::optional<std::size_t> requests;  // nullopt: not counted (a dropped request may be sent again)
  };
  const std::string port = std::to_string(fake.server().port());
  const std::string kCode = "apple-code-123";
  const Case cases[] = {
      {"401 with Auth0's error JSON",
       ScriptedResponse::json(401, {{"error", "access_denied"}, {"error_description", "Unauthorized"}}),
       kCode, "",
       "Auth0AuthenticationError(code: \"access_denied\", description: \"Unauthorized\", statusCode: 401", 1},
      {"a rejected code", std::nullopt, FakeAuth0::RejectedCode, "",
       "Auth0AuthenticationError(code: \"invalid_grant\", description: \"Invalid authorization code\", "
       "statusCode: 403",
       1},
      {"500", ScriptedResponse::text(500, "upstream down"), kCode, "",
       "Auth0AuthenticationError(code: \"a0.internal_error\", description: \"upstream down\", statusCode: "
       "500",
       1},
      {"invalid JSON", ScriptedResponse::text(200, "{\"access_token\":", "application/json"), kCode, "",
       "Auth0AuthenticationError(code: \"a0.invalid_response\"", 1},
      {"a dropped connection", drop, kCode, "", "Auth0AuthenticationError(code: \"a0.network_error\"",
       std::nullopt},
      {"a domain with http", std::nullopt, kCode, "http://127.0.0.1:" + port,
       "Auth0AuthenticationError(code: \"a0.invalid_configuration\"", 0},
      {"a domain with a blank", std::nullopt, kCode, "127.0.0.1 " + port,
       "Auth0AuthenticationError(code: \"a0.invalid_configuration\"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests are counted per case, so those of the case before have to go first. A domain that
    // yields no HTTPS URL must then leave the count at 0.
    fake.server().clearRequests();
    fake.setAnswer(c.answer);
    auto account = makeAccountHoldingARecord();
    const auto held = account->staleAuthentication();
    const auto status = account->status();
    const auto stored = keychain->items();

    testing::internal::CaptureStdout();
    const auto calls = signInWithCode(account, c.code, c.domain);
    const std::string output = testing::internal::GetCapturedStdout();
    // The scripted answer stays in force until it is replaced, so it is taken back once the
    // exchange has reported.
    fake.setAnswer(std::nullopt);

    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].outcome, "failed");
    EXPECT_TRUE(calls[0].onSessionQueue);
    EXPECT_FALSE(calls[0].onMainQueue);
    const std::string expectedStart = kExchangeFailure + c.lineStart;
    EXPECT_EQ(output.substr(0, expectedStart.size()), expectedStart) << output;
    // The first line break being the last character means one line. For empty output both sides
    // would be npos, so it is the prefix check above that rules emptiness out.
    EXPECT_EQ(output.find('\n'), output.size() - 1) << "one line: " << output;
    EXPECT_EQ(output.find(c.code), std::string::npos) << "the code is not shown";
    EXPECT_EQ(account->staleAuthentication(), held) << "a held record stays";
    EXPECT_EQ(account->status(), status);
    EXPECT_EQ(keychain->items(), stored) << "the keychain item stays";
    if (c.requests) {
      EXPECT_EQ(fake.requestCount(), *c.requests);
    }
  }
}

TEST_F(AppleSignInHelperTest, SilentEndsPrintNothingSendNothingAndTellNothing) {
  const auto withoutClientID = std::make_shared<ConfigurationWithoutClientID>();
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is "(" and no continuation byte, so the text
  // can't be decoded.
  const auto notUTF8 = std::string("code-\xc3\x28");
  struct Case {
    const char* name;
    // Credential and account are factories rather than values, so each case makes its own when its
    // turn comes and the table can hold a null account.
    std::function<std::shared_ptr<platform::AuthorizationCredential>()> credential;
    std::function<std::shared_ptr<HVXAccount>()> account;
  };
  const auto appleID = [](std::optional<std::string> code) {
    platform::AuthorizationAppleIDCredential::Fields fields;
    fields.user = "001234.apple-user";
    fields.authorizationCode = std::move(code);
    // Captures fields by copy, because the lambda is called from the table long after this
    // function has returned.
    return [fields] { return platform::AuthorizationAppleIDCredential::create(fields); };
  };
  const auto configured = [this] { return makeAccount(); };
  // Each row spoils one precondition of the exchange, going from the kind of credential over its
  // code to the account, its configuration and the client ID.
  const Case cases[] = {
      {"a password credential", [] { return platform::PasswordCredential::create("ada", "secret"); },
       configured},
      {"no authorization code", appleID(std::nullopt), configured},
      {"a code that is not UTF-8", appleID(notUTF8), configured},
      {"an account without configuration", appleID("code"), [] { return HVXAccount::create(); }},
      {"no account", appleID("code"), [] { return std::shared_ptr<HVXAccount>(); }},
      {"no client ID", appleID("code"),
       [&] { return HVXAccount::accountWithConfiguration(withoutClientID); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.server().clearRequests();
    auto account = c.account();
    auto delegate = makeDelegate(account);
    auto helper = makeHelper(account, delegate);
    testing::internal::CaptureStdout();
    helper->signIn();
    // signIn() has just added an attempt, so the count is at least 1 and the last index is this
    // one.
    provider->complete(provider->attemptCount() - 1, c.credential());
    // A good attempt afterwards: its exchange is the only request the tenant sees, and its delegate
    // hears first, so the silent attempt started nothing.
    auto other = makeAccount();
    const auto otherCalls = signInWithCode(other, "after");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(delegate->calls().empty());
    ASSERT_EQ(otherCalls.size(), 1u);
    EXPECT_EQ(otherCalls[0].outcome, "succeeded");
    ASSERT_EQ(fake.requestCount(), 1u);
    EXPECT_EQ(FakeAuth0::bodyOf(fake.requests()[0]).value("subject_token", ""), "after");
    // The case without an account has nothing to examine; the others must not have received a
    // record.
    if (account) {
      EXPECT_EQ(account->staleAuthentication(), nullptr);
    }
    other->signOut();
  }
}

// ---------------------------------------------------------------------------------------------------
// Attempts and lifetime

TEST_F(AppleSignInHelperTest, TwoAttemptsAtOnceReportEachByItself) {
  auto account = makeAccount();
  auto delegate = makeDelegate(account);
  auto helper = makeHelper(account, delegate);
  helper->signIn();
  helper->signIn();
  ASSERT_EQ(provider->attemptCount(), 2u);
  EXPECT_NE(provider->attempt(0).requests[0], provider->attempt(1).requests[0]) << "a request of its own";

  testing::internal::CaptureStdout();
  // The attempts end crosswise: the second started is rejected and the first started succeeds. A
  // helper that kept one shared state for its attempts would mix the two up.
  std::thread first([&] { provider->completeWithCode(1, FakeAuth0::RejectedCode); });
  std::thread second([&] { provider->completeWithCode(0, "code-A"); });
  first.join();
  second.join();
  ASSERT_TRUE(delegate->waitForCount(2));
  const std::string output = testing::internal::GetCapturedStdout();

  std::vector<std::string> outcomes;
  for (const auto& call : delegate->calls()) outcomes.push_back(call.outcome);
  // The two exchanges may finish in either order, so the outcomes are sorted before they are
  // compared.
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"failed", "succeeded"}));
  // rfind with position 0 can match just at the start, so this tests the prefix without searching
  // the rest.
  EXPECT_EQ(output.rfind(kExchangeFailure, 0), 0u) << output;
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << "one line, for the failed attempt";
  EXPECT_EQ(fake.requestCount(), 2u);
  ASSERT_NE(account->staleAuthentication(), nullptr);
  // Holds in either order of arrival: the failed attempt must neither prevent nor undo what the
  // other one installed.
  EXPECT_EQ(account->staleAuthentication()->accessToken(), FakeAuth0::accessTokenForCode("code-A"));

  // Two successes install their tokens in turn: the account holds, and the keychain stores, the later.
  auto both = makeDelegate(account);
  // A new delegate starts counting at zero, so the waits for 1 and 2 refer to the two attempts
  // below. They get indices 2 and 3, as the provider has already seen two.
  helper->setDelegate(both);
  helper->signIn();
  helper->signIn();
  provider->completeWithCode(2, "code-B");
  // Waiting here before completing the next attempt settles which success is the later one;
  // without it either code could end up in the account.
  ASSERT_TRUE(both->waitForCount(1));
  provider->completeWithCode(3, "code-C");
  ASSERT_TRUE(both->waitForCount(2));
  EXPECT_EQ(account->staleAuthentication()->accessToken(), FakeAuth0::accessTokenForCode("code-C"));
  EXPECT_EQ(both->calls()[1].storedAccessToken, FakeAuth0::accessTokenForCode("code-C"));
}

TEST_F(AppleSignInHelperTest, TheHostKeepsTheHelperWhileTheSheetIsUpTheExchangeKeepsItAfterwards) {
  auto account = makeAccount();
  auto delegate = makeDelegate(account);

  // Released while the provider is asking: nothing is told, nothing is sent.
  auto released = makeHelper(account, delegate);
  released->signIn();
  std::weak_ptr<AppleSignInHelper> weakReleased = released;
  // This was the one strong reference outside the attempt. That the weak pointer expires shows
  // that neither the provider nor the pending attempt keeps the helper alive.
  released.reset();
  EXPECT_TRUE(weakReleased.expired());
  provider->completeWithCode(0, "code-late");
  EXPECT_TRUE(delegate->calls().empty());
  EXPECT_EQ(fake.requestCount(), 0u);

  // Released once the exchange has started: the exchange still reports.
  auto helper = makeHelper(account, delegate);
  helper->signIn();
  provider->completeWithCode(1, "code-kept");
  // Relies on completeWithCode having started the exchange before it returns; from then on the
  // exchange owns what it needs to report.
  helper.reset();
  // The same delegate served the released helper, so a count of 1 is reached by this exchange
  // alone, and a late report of the first attempt would show up as the wrong token.
  ASSERT_TRUE(delegate->waitForCount(1));
  EXPECT_EQ(delegate->calls()[0].outcome, "succeeded");
  EXPECT_EQ(account->staleAuthentication()->accessToken(), FakeAuth0::accessTokenForCode("code-kept"));
}

}  // namespace
}  // namespace hvx
