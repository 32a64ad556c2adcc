// The browser sign-in: the default browser or a web authentication session, the redirect, cancel, the
// failures, the browser sign-out, accessToken and parametersFromURL. A recording opener stands for the
// browser; the test plays the desktop that hands the redirect to WebAuthenticationSession.
#include <gtest/gtest.h>

#include <any>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAccount/Platform/Host.h"
#include "HVXAccount/Platform/Keychain.h"
#include "HVXAccount/Platform/WebAuthenticationSession.h"
#include "HVXAccount/Source/HVXAccount.h"
#include "HVXAccount/Source/HVXAuthentication.h"
#include "HVXAccount/Tests/Support/AccountTestSupport.h"
#include "HVXAccount/Tests/Support/LoopbackIdentityServer.h"
#include "HVXAccount/Tests/Support/MainQueuePump.h"
#include "HVXAccount/Tests/Support/SignInTestSupport.h"

namespace hvx {
namespace {

using platform::URL;
using platform::WebAuthenticationSession;

// Each test starts a sign-in or sign-out on an HVXAccount, lets a recording opener catch the URL
// that would have gone to the browser, and then supplies, alters or withholds the redirect itself.
// Redirects go in through WebAuthenticationSession::handleCallbackURL or straight into
// handleResponseWithCallback, and a code found there leads on to a token exchange with the
// loopback server. The fixture shares one configuration, opener, server, log capture and
// notification recorder, so loops compare against earlier counts or set the shared values again
// for each case. Tests expecting silence drain the main queue before checking for notifications,
// because a late post would otherwise go unseen.
constexpr const char* kMenuUpdated = "AccountMenuControllerDidUpdateViews";

// A function that returns a value cannot use ASSERT_TRUE, so unparsable text records a failure and
// the test goes on with "invalid:". The argument of value_or is evaluated on every call, so that
// fallback must itself stay parsable.
URL url(const std::string& text) {
  auto made = URL::fromString(text);
  EXPECT_TRUE(made) << text;
  return made.value_or(*URL::fromString("invalid:"));
}

// Reads through parametersFromURL, so its rules apply here too: the last duplicate counts, and an
// item without "=" looks the same as a missing one. For "?prompt=" the answer is an empty text,
// not nullopt.
std::optional<std::string> queryValue(const URL& url, const std::string& name) {
  const auto parameters = HVXAccount::parametersFromURL(url);
  const auto found = parameters.find(name);
  if (found == parameters.end()) return std::nullopt;
  return found->second;
}

class BrowserSignInTest : public ::testing::Test, protected test::AccountTestEnvironment {
 protected:
  // The base's `configuration` and `signInConfiguration` point to one object, so what a test sets
  // through the typed pointer reaches the accounts built from the base's. `identity` is
  // initialized before this body runs, which lets its URLs be read here.
  BrowserSignInTest() {
    signInConfiguration = std::make_shared<test::SignInTestConfiguration>(identity.tokenURL());
    signInConfiguration->authorizationURLValue = identity.authorizationURL();
    configuration = signInConfiguration;
    notifications = std::make_unique<test::NotificationRecorder>(
        std::vector<std::string>{SignInSucceeded, SignInFailed, kMenuUpdated});
  }
  // Work left on the main queue runs without the recorder, but with the opener and the identity server.
  void TearDown() override {
    // Handlers set by a test capture its local variables by reference, and those are gone by now.
    // The recorder must therefore end before settle() runs work that may still post.
    notifications.reset();
    settle();
  }

  // Tests that compare the status use this; those that look only at the URL, the session or the
  // token take makeAccount() directly.
  std::shared_ptr<HVXAccount> makeSignedOutAccount() {
    auto account = makeAccount();
    account->updateStatus();
    return account;
  }
  // Offering a context is what makes the sign-in create a session; without one, session() stays
  // null and the default browser is used. Call it before signInWithWebBrowser, which asks for the
  // provider during the call.
  std::shared_ptr<test::TestPresentationContext> offerPresentationContext() {
    auto context = std::make_shared<test::TestPresentationContext>();
    signInConfiguration->provider = context;
    return context;
  }

  // Declared first among the members, so it is destroyed last and outlives the opener and the
  // recorders.
  test::LoopbackIdentityServer identity{"test-client", "com.halvex.test:/callback"};
  std::shared_ptr<test::SignInTestConfiguration> signInConfiguration;
  test::RecordingOpener opener;
  test::ProcessLogCapture processLog;
  // Held by pointer so that TearDown can end the recording before the other members go.
  std::unique_ptr<test::NotificationRecorder> notifications;
};

// ---------------------------------------------------------------------------------------------------
// Sign-in

TEST_F(BrowserSignInTest, WithoutAPresentationContextTheSignInURLOpensInTheDefaultBrowser) {
  struct Case {
    const char* what;
    bool minimalConfiguration;
  };
  for (const Case c : {Case{"a context provider that gives none", false},
                       Case{"a configuration without the optional operations", true}}) {
    SCOPED_TRACE(c.what);
    std::shared_ptr<HVXAccount> account;
    if (c.minimalConfiguration) {
      // This account has a configuration of its own, so its calls do not appear in the operations
      // of `signInConfiguration` checked after the loop.
      account = HVXAccount::accountWithConfiguration(
          std::make_shared<test::MinimalAccountConfiguration>(identity.tokenURL()));
    } else {
      account = makeAccount();
    }
    // The opener is shared by both cases, so the count is relative: 0 to 1 in the first, 1 to 2 in
    // the second.
    const auto before = opener.opened().size();
    account->signInWithWebBrowser(std::vector<platform::URLQueryItem>{{"prompt", "login"}});
    const auto opened = opener.opened();
    ASSERT_EQ(opened.size(), before + 1);
    EXPECT_EQ(opened.back().window, nullptr);
    EXPECT_EQ(queryValue(opened.back().url, "device"), platform::Host::name());
    EXPECT_EQ(queryValue(opened.back().url, "prompt"), "login");
    EXPECT_EQ(account->session(), nullptr);
    // The verifier is kept even though no session exists, since a code that arrives later can be
    // exchanged only with it.
    ASSERT_TRUE(account->codeVerifier());
    EXPECT_TRUE(processLog.lines().empty());
  }
  // The whole list is compared, so an added, missing or reordered call to the configuration fails
  // the test.
  EXPECT_EQ(signInConfiguration->operations(),
            (std::vector<std::string>{"signInAttempted", "authenticationObject", "authenticationObject",
                                      "authorizationURL", "webAuthenticationContextProvider"}))
      << "signInAttempted first; the provider only once the sign-in URL is built";
}

TEST_F(BrowserSignInTest, ASessionWaitsForTheRedirectSchemeAndTheRedirectsCodeSignsTheUserIn) {
  const auto context = offerPresentationContext();
  auto account = makeSignedOutAccount();
  account->signInWithWebBrowser(std::nullopt);
  const auto session = account->session();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->callbackURLScheme(), "com.halvex.test");
  ASSERT_EQ(opener.opened().size(), 1u);
  EXPECT_EQ(opener.opened()[0].url, session->url());
  EXPECT_EQ(opener.opened()[0].window, context->window) << "opened for the host's window";
  EXPECT_EQ(session->presentationContextProvider(), context);

  // The code is issued for the URL that was really opened, so it belongs to this request; an
  // invented one is refused at the exchange.
  const auto code = identity.authorize(opener.opened()[0].url, "ada@example.com").code;
  ASSERT_TRUE(code);
  // Two levels of emptiness are told apart: nullopt means the handler never ran for the menu
  // notification, a null pointer means it ran while no record was held.
  std::optional<std::shared_ptr<HVXAuthentication>> heldWhenMenuUpdated;
  std::shared_ptr<HVXAccount> menuObject;
  // Must be set before the redirect is handed over, because the menu notification is posted inside
  // that call, without the main queue being pumped.
  notifications->onNotification = [&](const platform::Notification& notification) {
    if (notification.name != kMenuUpdated) return;
    heldWhenMenuUpdated = account->staleAuthentication();
    // The pointer form of any_cast gives null for another type instead of throwing, so a wrong
    // object shows up as a failed comparison with `account` below.
    if (const auto* object = std::any_cast<std::shared_ptr<HVXAccount>>(&notification.object))
      menuObject = *object;
  };
  // The desktop hands the redirect to the application; a code beside an error item is used.
  EXPECT_TRUE(WebAuthenticationSession::handleCallbackURL(
      url("com.halvex.test:/callback?error=access_denied&code=" + *code)));
  EXPECT_EQ(account->session(), nullptr);
  ASSERT_EQ(notifications->count(kMenuUpdated), 1u) << "posted as soon as the code sign-in has started";
  ASSERT_TRUE(heldWhenMenuUpdated);
  EXPECT_EQ(*heldWhenMenuUpdated, nullptr) << "without waiting for the exchange";
  EXPECT_EQ(menuObject, account);

  // The count includes the menu notification already posted, so 2 waits for just one more: the
  // outcome of the exchange.
  ASSERT_TRUE(notifications->waitForCount(2));
  const auto posted = notifications->posted();
  EXPECT_EQ(posted[1].name, SignInSucceeded);
  EXPECT_EQ(account->emailAddress(), "ada@example.com");
  EXPECT_EQ(account->status(), HVXAccountStatusSignedIn);
  EXPECT_TRUE(processLog.lines().empty());
}

// The launchUrl value decodes to "com.halvex.launch:/done", and its scheme takes precedence over
// the "https" of the redirect URI around it.
TEST_F(BrowserSignInTest, ALaunchUrlInTheRedirectURIGivesTheCallbackScheme) {
  offerPresentationContext();
  signInConfiguration->redirectURIValue =
      "https://halvex.test/app/callback?launchUrl=com.halvex.launch%3A%2Fdone";
  auto account = makeAccount();
  account->signInWithWebBrowser(std::nullopt);
  const auto session = account->session();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->callbackURLScheme(), "com.halvex.launch");
  // The redirect URI travels whole, launchUrl included. Reading it back removes one level of
  // percent-encoding, so the inner "%3A" must still be there; a bare ":" would mean it had been
  // decoded once too often.
  EXPECT_EQ(queryValue(session->url(), "redirect_uri"),
            "https://halvex.test/app/callback?launchUrl=com.halvex.launch%3A%2Fdone");
  // The session waits for the launchUrl's scheme, so an "https" URL is refused even though it
  // matches the redirect URI and carries a code. The refusal leaves the session waiting, which is
  // why it is cancelled afterwards.
  EXPECT_FALSE(WebAuthenticationSession::handleCallbackURL(url("https://halvex.test/app/callback?code=1")));
  session->cancel();
}

TEST_F(BrowserSignInTest, TheRedirectIsReadForItsCodeAlone) {
  const auto cancelled = platform::Error::withDescription(
      platform::WebAuthenticationSessionErrorDomain, platform::WebAuthenticationSessionErrorCodeCanceledLogin,
      "The sign-in was cancelled.");
  struct Case {
    const char* what;
    std::optional<std::string> callbackURL;
    std::optional<platform::Error> error;
    bool exchanges;
    std::vector<std::string> logLines;
  };
  // A code wins over everything beside it. Without a code, a URL silences even an error passed
  // with it: the third case logs nothing, while the same error without a URL gives one line.
  const Case cases[] = {
      {"a code", "com.halvex.test:/callback?code=not-issued", std::nullopt, true, {}},
      {"a code beside an error item and an error",
       "com.halvex.test:/callback?error=x&code=not-issued",
       cancelled,
       true,
       {}},
      {"an error item without a code",
       "com.halvex.test:/callback?error=access_denied&error_description=no",
       cancelled,
       false,
       {}},
      {"no URL but an error",
       std::nullopt,
       cancelled,
       false,
       {"Sign in attempt failed - The sign-in was cancelled."}},
      {"neither", std::nullopt, std::nullopt, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh capture and recorder for each case keep one case's lines and notifications out of
    // the next one's exact comparisons.
    test::ProcessLogCapture lines;
    test::NotificationRecorder posted({SignInSucceeded, SignInFailed, kMenuUpdated});
    const auto requestsBefore = identity.tokenRequests().size();
    auto account = makeSignedOutAccount();
    // A session is put in place by hand so that its clearing can be seen; otherwise session()
    // would be null from the start and prove nothing.
    account->setSession(WebAuthenticationSession::create(url("https://login.halvex.test/authorize"),
                                                         "com.halvex.test", nullptr));
    // Called directly, because the table pairs URLs and errors freely, including both at once and
    // neither.
    account->handleResponseWithCallback(
        c.callbackURL ? std::optional<URL>(url(*c.callbackURL)) : std::nullopt, c.error);
    EXPECT_EQ(account->session(), nullptr) << "cleared in every case";
    EXPECT_EQ(lines.lines(), c.logLines);
    if (c.exchanges) {
      // The exchange fails at the server: "SignInFailed", and the menu was told all the same, first.
      ASSERT_TRUE(posted.waitForCount(2));
      EXPECT_EQ(posted.posted()[0].name, kMenuUpdated);
      EXPECT_EQ(posted.posted()[1].name, SignInFailed);
      EXPECT_EQ(identity.tokenRequests().size(), requestsBefore + 1);
      EXPECT_EQ(identity.tokenRequests().back().fields.at("code"), "not-issued");
    } else {
      // An exchange started by mistake would report later, so the queue is emptied before the
      // absence of notifications means anything.
      test::drainMainQueueFully();
      EXPECT_TRUE(posted.posted().empty());
      EXPECT_EQ(identity.tokenRequests().size(), requestsBefore);
    }
    EXPECT_EQ(account->staleAuthentication(), nullptr);
  }
}

TEST_F(BrowserSignInTest, ACancelLogsOneLineAndChangesNothingElse) {
  offerPresentationContext();
  auto account = makeSignedOutAccount();
  account->signInWithWebBrowser(std::nullopt);
  // The local pointer keeps the session alive through cancel(), during which the account drops its
  // own.
  const auto session = account->session();
  ASSERT_NE(session, nullptr);
  const auto verifier = account->codeVerifier();
  session->cancel();
  // Checked before the main queue is drained: the cancel is reported and the session cleared
  // within the call itself.
  EXPECT_EQ(processLog.lines(),
            std::vector<std::string>{"Sign in attempt failed - The sign-in was cancelled."});
  EXPECT_EQ(account->session(), nullptr);
  EXPECT_EQ(account->codeVerifier(), verifier);
  EXPECT_EQ(account->staleAuthentication(), nullptr);
  EXPECT_EQ(account->status(), HVXAccountStatusSignedOut);
  test::drainMainQueueFully();
  EXPECT_TRUE(notifications->posted().empty());
  EXPECT_TRUE(identity.tokenRequests().empty());
  // Once cancelled, no session waits for the scheme, so a late redirect is refused and its code
  // never reaches the token endpoint.
  EXPECT_FALSE(WebAuthenticationSession::handleCallbackURL(url("com.halvex.test:/callback?code=late")));
}

TEST_F(BrowserSignInTest, WithoutASignInURLOrACallbackSchemeNothingOpensAndOneLineSaysWhy) {
  struct Case {
    const char* what;
    // The outer optional says whether the case sets a redirect URI at all, the inner one whether
    // that setting holds a value. `std::optional<std::string>()` is thus a set but absent URI,
    // while std::nullopt leaves the setting empty.
    std::optional<std::optional<std::string>> redirectURI;
    const char* authorizationURL;
    const char* line;
  };
  const char* noScheme = "Sign in attempt failed - the redirect URI has no URL scheme to call back";
  // "com.halvex.test:/call back" begins like a scheme, but its space keeps it from parsing as a
  // URL. With "launchUrl=done" there is no falling back to the scheme of the redirect URI itself:
  // a launchUrl that is present decides alone.
  const Case cases[] = {
      {"no redirect URI", std::optional<std::string>(), nullptr, noScheme},
      {"a redirect URI that is not a URL", "com.halvex.test:/call back", nullptr, noScheme},
      {"a redirect URI without a scheme", "callback", nullptr, noScheme},
      {"a launchUrl without a scheme", "com.halvex.test:/callback?launchUrl=done", nullptr, noScheme},
      {"a relative authorization URL", std::nullopt, "authorize",
       "Sign in attempt failed - the authorization URL is not an absolute URL"},
  };
  // A context provider puts the sign-in on the session path, which needs a scheme to wait for.
  offerPresentationContext();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ProcessLogCapture lines;
    // Both values are assigned in every round, since the configuration is shared and a former
    // case's setting would otherwise carry over.
    signInConfiguration->redirectURIValue = c.redirectURI;
    // "authorize" does parse, as a relative URL, so url() records no failure and the rejection
    // comes from the account.
    signInConfiguration->authorizationURLValue =
        c.authorizationURL ? url(c.authorizationURL) : identity.authorizationURL();
    signInConfiguration->clearOperations();
    auto account = makeSignedOutAccount();
    // A recognizable old value shows that a failed attempt leaves the verifier alone; it may be
    // replaced only once the sign-in can go ahead.
    account->setCodeVerifier("verifier of an earlier sign-in");
    account->signInWithWebBrowser(std::nullopt);
    EXPECT_EQ(lines.lines(), std::vector<std::string>{c.line});
    EXPECT_TRUE(opener.opened().empty());
    EXPECT_EQ(account->session(), nullptr);
    EXPECT_EQ(account->codeVerifier(), "verifier of an earlier sign-in");
    // The attempt is reported to the configuration even when it then fails, and before anything is
    // checked.
    EXPECT_EQ(signInConfiguration->operations().front(), "signInAttempted");
  }
  test::ProcessLogCapture lines;
  HVXAccount::create()->signInWithWebBrowser(std::nullopt);
  EXPECT_EQ(lines.lines(),
            std::vector<std::string>{"Sign in attempt failed - the account has no configuration"});
  EXPECT_TRUE(opener.opened().empty());
  test::drainMainQueueFully();
  EXPECT_TRUE(notifications->posted().empty());
}

TEST_F(BrowserSignInTest, ABrowserThatCannotBeOpenedIsOneLineInTheProcessLog) {
  opener.answer = false;
  for (const bool withSession : {true, false}) {
    SCOPED_TRACE(withSession ? "a web authentication session" : "the default browser");
    test::ProcessLogCapture lines;
    // Assigning null in the second round matters: the context of the first would otherwise stay in
    // the shared configuration and give a session again.
    signInConfiguration->provider = withSession ? std::make_shared<test::TestPresentationContext>() : nullptr;
    auto account = makeSignedOutAccount();
    account->signInWithWebBrowser(std::nullopt);
    // With a session, the text after the dash is the description of the session's error; without
    // one, the account supplies its own wording.
    EXPECT_EQ(lines.lines(), std::vector<std::string>{
                                 withSession ? "Sign in attempt failed - The sign-in page could not be "
                                               "opened in the browser."
                                             : "Sign in attempt failed - the browser could not be opened"});
    EXPECT_EQ(account->session(), nullptr);
  }
}

// ---------------------------------------------------------------------------------------------------
// Sign-out, access token, query parameters

TEST_F(BrowserSignInTest, TheBrowserSignOutOpensTheSignOutPageWithOnlyTheConfigurationsClientID) {
  offerPresentationContext();  // never used for the sign-out
  signInConfiguration->clientIDValue = "configured-client";
  auto account = makeSignedInAccount(3600);
  // The old query is replaced as a whole: "returnTo=x" and "client_id=old" both go, the configured
  // client ID takes their place, and the fragment "#done" stays.
  signInConfiguration->signOutURLValue =
      url("https://login.halvex.test/logout?returnTo=x&client_id=old#done");
  account->signOutOfWebBrowser();
  ASSERT_EQ(opener.opened().size(), 1u);
  EXPECT_EQ(opener.opened()[0].url.absoluteString(),
            "https://login.halvex.test/logout?client_id=configured-client#done");
  EXPECT_EQ(account->session(), nullptr);
  EXPECT_NE(account->staleAuthentication(), nullptr) << "nothing is signed out here";
  EXPECT_EQ(keychain->items().size(), 1u);

  signInConfiguration->signOutURLValue = std::nullopt;
  account->signOutOfWebBrowser();
  EXPECT_EQ(opener.opened().size(), 1u) << "no sign-out URL, nothing opened";
}

TEST_F(BrowserSignInTest, AccessTokenIsTheHeldRecordsWithoutAKeychainRead) {
  auto signedIn = makeSignedInAccount(3600, "access-held");
  EXPECT_EQ(signedIn->accessToken(), "access-held");
  // Shares the keychain with `signedIn`, whose record is stored there, but has not loaded it. That
  // separates "not held" from "does not exist".
  auto onlyInKeychain = makeAccount();
  const auto callsBefore = keychain->calls().size();
  EXPECT_EQ(onlyInKeychain->accessToken(), std::nullopt);
  EXPECT_EQ(keychain->calls().size(), callsBefore);
  // Asked last, because finding the record means going to the keychain, which would spoil the call
  // count compared above.
  EXPECT_TRUE(onlyInKeychain->isAuthenticated()) << "the keychain did hold one";
}

// A plain TEST suffices: parametersFromURL is static and needs neither account nor server.
TEST(BrowserSignInParameters, ParametersFromURL) {
  struct Case {
    const char* url;
    std::map<std::string, std::string> expected;
  };
  // The last item of a name decides, even when it has no value: "code=a&code" drops the earlier
  // "a", whereas "code=" keeps an empty text. Percent escapes are decoded but "+" is not turned
  // into a space, so "%41%2B+b" becomes "A++b". Items after "#" are not part of the query.
  const Case cases[] = {
      {"com.halvex.test:/callback?code=a&code=b", {{"code", "b"}}},
      {"com.halvex.test:/callback?code=a&code&state=s", {{"state", "s"}}},
      {"com.halvex.test:/callback?code=&state", {{"code", ""}}},
      {"com.halvex.test:/callback?code=%41%2B+b", {{"code", "A++b"}}},
      {"com.halvex.test:/callback", {}},
      {"com.halvex.test:/callback?", {}},
      {"https://login.halvex.test/?a=1#b=2", {{"a", "1"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HVXAccount::parametersFromURL(*URL::fromString(c.url)), c.expected) << c.url;
}

}  // namespace
}  // namespace hvx
