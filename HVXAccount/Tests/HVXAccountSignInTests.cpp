// The sign-in URL and the code sign-in, against a loopback identity server that checks the PKCE
// verifier, the real Secret Service, and the rotating token endpoint.
#include <gtest/gtest.h>

#include <any>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAccount/Platform/Crypto.h"
#include "HVXAccount/Platform/Dispatch.h"
#include "HVXAccount/Source/HVXAccount.h"
#include "HVXAccount/Source/HVXAccountAuthentication.h"
#include "HVXAccount/Source/HVXAuthentication.h"
#include "HVXAccount/Source/PKCE.h"
#include "HVXAccount/Tests/Support/AccountTestSupport.h"
#include "HVXAccount/Tests/Support/EventLog.h"
#include "HVXAccount/Tests/Support/LoopbackIdentityServer.h"
#include "HVXAccount/Tests/Support/MainQueuePump.h"
#include "HVXAccount/Tests/Support/ScopedSeam.h"
#include "HVXAccount/Tests/Support/SignInTestSupport.h"
#include "HVXAccount/Tests/Support/ThreadLocale.h"

namespace hvx {
namespace {

using test::NotificationRecorder;
using test::pumpMainQueueUntil;

// RFC 7636, appendix B: the verifier of these 32 bytes and its S256 challenge.
constexpr unsigned char kRFC7636Bytes[32] = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                             125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                             191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
// Base64url without padding: 32 bytes are 256 bits, at 6 bits a character that makes 43
// characters.
constexpr const char* kRFC7636Verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr const char* kRFC7636Challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
// The S256 challenge of the empty text: what a sign-in URL carries when the random source fails.
constexpr const char* kEmptyChallenge = "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU";

std::vector<platform::URLQueryItem> queryItems(const platform::URL& url) {
  // A URL without a query gives an empty list, so the helpers below need no case of their own for
  // it.
  return platform::URLComponents::fromURL(url).queryItems().value_or(std::vector<platform::URLQueryItem>{});
}

// Keeps the order and the duplicates, both of which the tests on the URL check.
std::vector<std::string> queryNames(const platform::URL& url) {
  std::vector<std::string> names;
  for (const auto& item : queryItems(url)) names.push_back(item.name);
  return names;
}

// Returns the first item of that name, so with a duplicated "scope" it answers with the earlier
// one. nullopt means either that the name is missing or that it stands without a value, as "flag"
// does; use queryNames to tell the two apart.
std::optional<std::string> queryValue(const platform::URL& url, const std::string& name) {
  for (const auto& item : queryItems(url)) {
    if (item.name == name) return item.value;
  }
  return std::nullopt;
}

// What a code sign-in's handler received.
struct HandlerCall {
  bool called = false;
  std::shared_ptr<HVXAuthentication> record;
  bool authenticated = false;
  std::optional<platform::Error> error;
  bool onMainQueue = false;
};

// The returned handler shares ownership of `call`, so the result outlives whichever of the test
// and the sign-in ends first. An event log, when given, places the handler among the notifications
// and status changes; it is a plain pointer and must outlive the handler.
HVXAccount::SignInCompletionHandler recordInto(std::shared_ptr<HandlerCall> call,
                                               test::EventLog* events = nullptr) {
  return [call, events](std::shared_ptr<HVXAuthentication> record, bool authenticated,
                        std::optional<platform::Error> error) {
    if (events) events->record("handler");
    call->record = std::move(record);
    call->authenticated = authenticated;
    call->error = std::move(error);
    call->onMainQueue = platform::isMainQueueCurrent();
    // Set last, so that a test waiting for `called` finds the other fields filled.
    call->called = true;
  };
}

// Fixture with two token servers. The constructor points `configuration` at the identity server,
// which exchanges codes, and keeps the environment's own configuration in rotatingConfiguration
// for the test that needs the refresh endpoint. Helpers such as makeAccount read `configuration`
// when called, so a test must swap it before it makes its account.
class SignInTest : public ::testing::Test, protected test::AccountTestEnvironment {
 protected:
  SignInTest() {
    rotatingConfiguration = configuration;
    signInConfiguration = std::make_shared<test::SignInTestConfiguration>(identity.tokenURL());
    configuration = signInConfiguration;
  }

  // A signed-out account whose status has been computed once.
  std::shared_ptr<HVXAccount> makeSignedOutAccount() {
    auto account = makeAccount();
    // Moves the status from the initial offline to signed out, so that the next change an observer
    // hears of is the one caused by the sign-in.
    account->updateStatus();
    return account;
  }
  // A code for `account`'s next sign-in URL, issued to ada@example.com.
  std::string codeFor(const std::shared_ptr<HVXAccount>& account) {
    // Building the URL also makes the account remember a new verifier, and the code is tied to the
    // matching challenge. The code is therefore good only until the same account builds another
    // sign-in URL.
    const auto url = account->signinURLWithAdditionalParameters(std::nullopt, "test-device");
    const auto authorization = identity.authorize(*url, "ada@example.com");
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void. On
    // failure the caller goes on with an empty code.
    EXPECT_TRUE(authorization.code) << authorization.error;
    return authorization.code.value_or("");
  }
  // A random source whose bytes come from the RFC 7636 example.
  static platform::RandomBytesSource rfc7636RandomBytes() {
    return [](unsigned char* buffer, std::size_t count) {
      // Reports failure for any other count. Since the first two URL cases expect the RFC
      // verifier, they also pin down that exactly 32 bytes are asked for, in one piece.
      if (count != sizeof kRFC7636Bytes) return false;
      std::memcpy(buffer, kRFC7636Bytes, count);
      return true;
    };
  }

  // The client ID and the redirect URI have to be those the test configuration puts into the
  // sign-in URL.
  test::LoopbackIdentityServer identity{"test-client", "com.halvex.test:/callback"};
  std::shared_ptr<test::TestAccountConfiguration> rotatingConfiguration;
  std::shared_ptr<test::SignInTestConfiguration> signInConfiguration;
};

// ---------------------------------------------------------------------------------------------------
// The sign-in URL

TEST_F(SignInTest, TheSignInURLsExactText) {
  // One URL and the account settings behind it. `extras` tells no list (nullopt) from an empty
  // one, and `verifier` is what the account should remember afterwards, with nullopt for none.
  struct Case {
    const char* what;
    bool bareRecord;
    bool randomFails;
    const char* authorizationURL;
    std::string device;
    std::optional<std::vector<platform::URLQueryItem>> extras;
    std::optional<std::string> verifier;
    std::string expected;
  };
  // Two kinds of missing value look different in the text. An empty device gives "device=", with
  // the equals sign, while a value that is absent gives the bare name, as with "scope" in the
  // second case and "flag" in the first. Reserved characters inside a value are escaped: "a&b=c"
  // becomes "a%26b%3Dc", so it cannot split into further parameters.
  const Case cases[] = {
      {"every value; the old query goes, the fragment stays; extras after the nine, as given", false, false,
       "https://login.halvex.test/authorize?prompt=none&client_id=old#top", "Ada's laptop",
       std::vector<platform::URLQueryItem>{{"prompt", "login"}, {"state", "a&b=c"}, {"flag", std::nullopt}},
       kRFC7636Verifier,
       "https://login.halvex.test/authorize?response_type=code&scope=openid%20profile%20offline_access"
       "&client_id=test-client&device=Ada%27s%20laptop&audience=https%3A%2F%2Fapi.halvex.test"
       "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256"
       "&redirect_uri=com.halvex.test%3A%2Fcallback&ui_locales=en&prompt=login&state=a%26b%3Dc&flag#top"},
      {"a record with none of the values: each name alone, in its place", true, false,
       "https://login.halvex.test/authorize", "", std::vector<platform::URLQueryItem>{}, kRFC7636Verifier,
       "https://login.halvex.test/authorize?response_type=code&scope&client_id&device=&audience"
       "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256&redirect_uri"
       "&ui_locales=en"},
      {"a failing random source: no verifier, the challenge of the empty text", false, true,
       "https://login.halvex.test/authorize", "host", std::nullopt, std::nullopt,
       "https://login.halvex.test/authorize?response_type=code&scope=openid%20profile%20offline_access"
       "&client_id=test-client&device=host&audience=https%3A%2F%2Fapi.halvex.test"
       "&code_challenge=47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU&code_challenge_method=S256"
       "&redirect_uri=com.halvex.test%3A%2Fcallback&ui_locales=en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    signInConfiguration->bareRecords = c.bareRecord;
    // The authorization URL of the first case has "?prompt=none&client_id=old#top". The query is
    // replaced as a whole, so neither old value shows up next to the new ones, but "#top" still
    // ends the result.
    signInConfiguration->authorizationURLValue = *platform::URL::fromString(c.authorizationURL);
    // Lives for one pass of the loop, so each case gets its own random source. It must be in place
    // before the URL is built, which is when the verifier is drawn.
    test::ScopedSeam<platform::setRandomBytesSource> random(
        c.randomFails ? [](unsigned char*, std::size_t) { return false; } : rfc7636RandomBytes());
    auto account = makeAccount();
    const auto url = account->signinURLWithAdditionalParameters(c.extras, c.device);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->absoluteString(), c.expected);
    // When the random source fails the URL is still built, but the account remembers no verifier,
    // so nothing could be sent along with the code later.
    EXPECT_EQ(account->codeVerifier(), c.verifier);
  }
  // Ties the constants to the generator itself, so that a wrong challenge in the URLs above can be
  // told from a wrong constant.
  EXPECT_EQ(PKCE::generateChallengeWithVerifier(kRFC7636Verifier), kRFC7636Challenge);
  EXPECT_EQ(PKCE::generateChallengeWithVerifier(""), kEmptyChallenge);
}

TEST_F(SignInTest, AnExtraScopeStandsAfterTheNineAndTheIdentityServerRejectsTheDuplicate) {
  auto account = makeAccount();
  // The caller's items are appended and not merged by name, so "scope" appears twice: second, with
  // the configured value, and tenth, with the caller's.
  const auto url = account->signinURLWithAdditionalParameters(
      std::vector<platform::URLQueryItem>{{"scope", "openid"}}, "device");
  ASSERT_TRUE(url);
  EXPECT_EQ(queryNames(*url), (std::vector<std::string>{"response_type", "scope", "client_id", "device",
                                                        "audience", "code_challenge", "code_challenge_method",
                                                        "redirect_uri", "ui_locales", "scope"}));
  EXPECT_EQ(queryValue(*url, "scope"), "openid profile offline_access")
      << "the configured one keeps second place";
  EXPECT_EQ(identity.authorize(*url, "ada@example.com").error, "invalid_request");
}

// The account holds one verifier at a time, that of the URL built last. Both codes are valid at
// the server, but the first is bound to a challenge whose verifier the account no longer has.
TEST_F(SignInTest, TwoSignInURLsCarryTwoChallengesAndOnlyTheLatersCodeIsExchanged) {
  auto account = makeSignedOutAccount();
  const auto first = account->signinURLWithAdditionalParameters(std::nullopt, "device");
  const auto firstCode = identity.authorize(*first, "ada@example.com").code;
  const auto second = account->signinURLWithAdditionalParameters(std::nullopt, "device");
  const auto secondCode = identity.authorize(*second, "ada@example.com").code;
  ASSERT_TRUE(firstCode && secondCode);
  EXPECT_NE(queryValue(*first, "code_challenge"), queryValue(*second, "code_challenge"));
  ASSERT_TRUE(account->codeVerifier());
  EXPECT_EQ(PKCE::generateChallengeWithVerifier(*account->codeVerifier()),
            queryValue(*second, "code_challenge"));

  auto failed = std::make_shared<HandlerCall>();
  // This sends the second URL's verifier with the first URL's code, which the server refuses. The
  // refusal leaves that verifier in the account, which is why the second code still works further
  // down.
  account->signInWithAuthorizationCode(*firstCode, recordInto(failed));
  ASSERT_TRUE(pumpMainQueueUntil([&] { return failed->called; }));
  ASSERT_TRUE(failed->error);
  // The server's JSON answer travels in the error's userInfo, so a caller can read its
  // "error_description" and not just the error code.
  EXPECT_EQ(
      failed->error->userInfo[HVXAccountAuthenticationFailingResponseObjectErrorKey]["error_description"],
      "code_verifier does not match the code_challenge");
  auto succeeded = std::make_shared<HandlerCall>();
  account->signInWithAuthorizationCode(*secondCode, recordInto(succeeded));
  ASSERT_TRUE(pumpMainQueueUntil([&] { return succeeded->called; }));
  EXPECT_FALSE(succeeded->error);
  EXPECT_TRUE(succeeded->authenticated);
}

TEST_F(SignInTest, TheLocaleTextIsTheLanguageAndCountryOfTheLocaleTheHostSet) {
  // The locale belongs to the test's thread and to this scope. A machine without de_AT skips the
  // test, as there is then no locale to read. The character set is dropped and the underscore
  // becomes a hyphen: "de_AT" gives "de-AT".
  test::ThreadLocale locale("de_AT", "UTF-8");
  if (!locale.active()) GTEST_SKIP() << locale.failure();
  auto account = makeAccount();
  EXPECT_EQ(queryValue(*account->signinURLWithAdditionalParameters(std::nullopt, "device"), "ui_locales"),
            "de-AT");
}

// ---------------------------------------------------------------------------------------------------
// The code sign-in

TEST_F(SignInTest, ASuccessfulExchangeHoldsAndStoresTheRecordBeforeTheNotificationAndTheStatusAfterIt) {
  // Must come before the account is made, so that the account works with the real service; where
  // that service cannot be used, the test is skipped with the reason.
  if (const auto reason = test::useTheRealSecretService()) GTEST_SKIP() << *reason;
  auto account = makeSignedOutAccount();
  const std::string code = codeFor(account);

  test::SignInSnapshot seen;
  test::EventLog events;
  NotificationRecorder notifications({SignInSucceeded, SignInFailed});
  // The snapshot is taken inside the notification, because afterwards the status has moved on.
  // `seen` thus keeps what an observer of the notification could read at that moment: the held
  // record, the status and the token already stored.
  notifications.onNotification = [&, snapshot = test::snapshotAtSignIn(account, *configuration, seen)](
                                     const platform::Notification& notification) {
    events.record(notification.name);
    snapshot(notification);
  };
  // The number stands in the log as text; "status 2" in the expected list is the change to signed
  // in.
  auto statusObservation = account->observeStatus(
      [&](HVXAccountStatus status) { events.record("status " + std::to_string(static_cast<int>(status))); });
  auto handler = std::make_shared<HandlerCall>();
  account->signInWithAuthorizationCode(code, recordInto(handler, &events));
  EXPECT_FALSE(handler->called) << "the exchange is under way";
  // The exchange ends on the main queue, which runs only while the test pumps it. That is why the
  // handler cannot have been called at the check before this one.
  ASSERT_TRUE(pumpMainQueueUntil([&] { return handler->called; }));

  EXPECT_EQ(events.events(), (std::vector<std::string>{"SignInSucceeded", "status 2", "handler"}));
  ASSERT_NE(seen.held, nullptr) << "the new record is held when observers hear of it";
  EXPECT_EQ(seen.status, HVXAccountStatusSignedOut) << "the status changes after the notification";
  EXPECT_EQ(seen.storedAccessToken, seen.held->accessToken()) << "and it is in the Secret Service already";
  const auto posted = notifications.posted();
  ASSERT_EQ(posted.size(), 1u);
  // A success carries no object. The record is to be read from the account, which holds it by now;
  // a failure carries the error instead.
  EXPECT_FALSE(posted[0].object.has_value());
  EXPECT_TRUE(posted[0].onMainQueue);
  EXPECT_EQ(handler->record, seen.held);
  EXPECT_TRUE(handler->authenticated);
  EXPECT_FALSE(handler->error);
  EXPECT_TRUE(handler->onMainQueue);
  EXPECT_EQ(account->emailAddress(), "ada@example.com");

  const auto requests = identity.tokenRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].status, 200) << requests[0].error;
  // The verifier sent is the one the account remembered when codeFor built the URL, and it is
  // still there after the exchange.
  EXPECT_EQ(requests[0].fields.at("code_verifier"), account->codeVerifier());
  EXPECT_EQ(requests[0].fields.at("redirect_uri"), "com.halvex.test:/callback");

  account->signOut();  // leave the keyring as it was
}

TEST_F(SignInTest, AFailedExchangePostsSignInFailedWithTheErrorAndHoldsNoRecord) {
  // One way to fail. A missing `code` means that another account's sign-in URL provides a real
  // one, so the request fails for want of a verifier and not because the code is unknown.
  // onCallersThread marks the failure that is known before any request, where the handler runs
  // before the call returns.
  struct Case {
    const char* what;
    bool withConfiguration;
    bool ownSignInURL;  // the code comes from a sign-in URL of this account (else another's)
    std::optional<std::string> code;
    long expectedCode;
    const char* expectedServerError;  // nullptr: no request reaches the server
    bool onCallersThread;
  };
  const Case cases[] = {
      {"a code the server never issued", true, true, "not-a-code", platform::NSURLErrorBadServerResponse,
       "unknown or used authorization code", false},
      {"no sign-in URL built by this account: no verifier", true, false, std::nullopt,
       platform::NSURLErrorBadServerResponse, "code_verifier is required", false},
      {"an account without configuration gives no record to fill", false, true, "any",
       platform::NSURLErrorUserAuthenticationRequired, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The server's list of requests grows over all the cases, so each case compares against its
    // own starting size.
    const auto requestsBefore = identity.tokenRequests().size();
    auto account = c.withConfiguration ? makeSignedOutAccount() : HVXAccount::create();
    std::string code = c.code.value_or("");
    if (!c.code) code = codeFor(makeAccount());
    // Built just for its effect on the account, which now has a verifier to send. The code of this
    // case does not come from this URL.
    if (c.ownSignInURL && c.withConfiguration)
      (void)account->signinURLWithAdditionalParameters(std::nullopt, "d");

    NotificationRecorder notifications({SignInSucceeded, SignInFailed});
    auto handler = std::make_shared<HandlerCall>();
    account->signInWithAuthorizationCode(code, recordInto(handler));
    // With a configuration the answer can arrive only once the main queue is pumped. Without one
    // there is nothing to send, so the handler has already run at this point and the wait below
    // ends at once.
    EXPECT_EQ(handler->called, c.onCallersThread);
    ASSERT_TRUE(pumpMainQueueUntil([&] { return handler->called; }));

    ASSERT_TRUE(handler->error);
    EXPECT_EQ(handler->error->code, c.expectedCode);
    EXPECT_EQ(handler->record, nullptr);
    EXPECT_FALSE(handler->authenticated);
    EXPECT_EQ(account->staleAuthentication(), nullptr);
    EXPECT_EQ(account->status(), HVXAccountStatusSignedOut);
    const auto posted = notifications.posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].name, SignInFailed);
    // The pointer form of any_cast gives null when the object holds another type, so the test can
    // report that instead of ending in an exception.
    const auto* object = std::any_cast<platform::Error>(&posted[0].object);
    ASSERT_NE(object, nullptr) << "the error object travels with the notification";
    EXPECT_EQ(*object, *handler->error);
    // A failure found without a request is posted directly on the calling thread, outside any turn
    // of the main queue; one that comes from the server is posted on the main queue.
    EXPECT_EQ(posted[0].onMainQueue, !c.onCallersThread);
    const auto requests = identity.tokenRequests();
    if (c.expectedServerError) {
      ASSERT_EQ(requests.size(), requestsBefore + 1);
      EXPECT_EQ(requests.back().error, "invalid_grant");
      EXPECT_EQ(handler->error
                    ->userInfo[HVXAccountAuthenticationFailingResponseObjectErrorKey]["error_description"],
                c.expectedServerError);
      // The field is left out altogether when the account has no verifier, not sent empty.
      EXPECT_EQ(requests.back().fields.count("code_verifier"), c.ownSignInURL ? 1u : 0u);
    } else {
      EXPECT_EQ(requests.size(), requestsBefore);
      EXPECT_EQ(handler->error->localizedDescription(), "missing access token");
    }
  }
}

TEST_F(SignInTest, AHeldRecordMeansNoRequestAndNoNotification) {
  // With 3600 seconds left the held token needs no refresh, so the code "a-code" is ignored and
  // the call can finish without a request.
  auto account = makeSignedInAccount(3600);
  const auto held = account->staleAuthentication();
  NotificationRecorder notifications({SignInSucceeded, SignInFailed});
  auto handler = std::make_shared<HandlerCall>();
  account->signInWithAuthorizationCode("a-code", recordInto(handler));
  ASSERT_TRUE(handler->called) << "nothing to wait for: the handler runs before the call returns";
  EXPECT_FALSE(handler->onMainQueue);
  EXPECT_EQ(handler->record, held);
  EXPECT_TRUE(handler->authenticated);
  EXPECT_FALSE(handler->error);
  EXPECT_EQ(account->status(), HVXAccountStatusSignedIn) << "the status is updated";
  // Lets work still queued on the main queue run first; otherwise a notification posted late would
  // escape the checks for emptiness.
  test::drainMainQueueFully();
  EXPECT_TRUE(notifications.posted().empty());
  EXPECT_TRUE(identity.tokenRequests().empty());
  EXPECT_EQ(account->staleAuthentication(), held);
}

TEST_F(SignInTest, WithoutAHandlerTheCodeIsStillExchangedStoredAndAnnounced) {
  auto account = makeSignedOutAccount();
  const std::string code = codeFor(account);
  NotificationRecorder notifications({SignInSucceeded, SignInFailed});
  // Without a handler the notification is the one signal the test can wait for, and its success
  // shows that an empty handler is never called.
  account->signInWithAuthorizationCode(code, nullptr);
  ASSERT_TRUE(notifications.waitForCount(1));
  EXPECT_EQ(notifications.posted()[0].name, SignInSucceeded);
  ASSERT_NE(account->staleAuthentication(), nullptr);
  EXPECT_EQ(account->status(), HVXAccountStatusSignedIn);
  ASSERT_EQ(keychain->items().size(), 1u);
}

TEST_F(SignInTest, ACodeSignInWhileAGateRefreshIsOnTheWireSendsNoSecondRefresh) {
  // This test needs the refresh endpoint and not the code exchange, so the rotating configuration
  // is put back before the account is made.
  configuration = rotatingConfiguration;
  auto account = makeSignedInAccount(-1);
  NotificationRecorder notifications({SignInSucceeded, SignInFailed});
  // Keeps the gate's refresh on the wire until releaseAnswers. The order matters: hold, start the
  // gate, wait until its request has arrived, then sign in with the code. Only then do the two
  // overlap for certain.
  endpoint.holdAnswers();
  test::BlockLog blocks;
  account->dispatchAuthenticatedBlock(blocks.block(1, account));
  ASSERT_TRUE(endpoint.waitForRequests(1));
  auto handler = std::make_shared<HandlerCall>();
  account->signInWithAuthorizationCode("a-code", recordInto(handler));
  endpoint.releaseAnswers();
  ASSERT_TRUE(pumpMainQueueUntil([&] { return handler->called; }));
  ASSERT_TRUE(blocks.waitForCount(1));
  test::drainMainQueueFully();

  // The sign-in finds an expired record and would need a refresh of its own, but it shares the one
  // under way. The endpoint rotates its refresh tokens, so sending the old one again could cost
  // the account its grant, which the next line checks.
  EXPECT_EQ(endpoint.requestCount(), 1u) << "the refresh token was sent once";
  EXPECT_FALSE(endpoint.grantRevoked());
  EXPECT_TRUE(handler->onMainQueue);
  EXPECT_EQ(handler->record, account->staleAuthentication());
  EXPECT_TRUE(handler->authenticated);
  EXPECT_FALSE(handler->error);
  EXPECT_EQ(account->staleAuthentication()->accessToken(), endpoint.latestAccessToken());
  EXPECT_EQ(account->status(), HVXAccountStatusSignedIn);
  EXPECT_TRUE(notifications.posted().empty()) << "the held record was kept; no code was exchanged";
}

}  // namespace
}  // namespace hvx
