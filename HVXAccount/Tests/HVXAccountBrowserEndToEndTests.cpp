// End to end in a real browser: the account opens its sign-in URL through an opener that drives Debian's
// headless Chromium to the loopback identity server's login form, a user name and password are typed
// and submitted, and the custom-scheme redirect that Chromium reports is handed to the process-wide
// callback entry, as a desktop hands it to the application registered for the scheme. The code is then
// exchanged with the PKCE verifier against the real Secret Service. A second run closes the page instead.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HVXAccount/Harness/HeadlessChromium.h"
#include "HVXAccount/Harness/LoginForm.h"
#include "HVXAccount/Platform/Dispatch.h"
#include "HVXAccount/Platform/WebAuthenticationSession.h"
#include "HVXAccount/Platform/Workspace.h"
#include "HVXAccount/Source/HVXAccount.h"
#include "HVXAccount/Source/HVXAuthentication.h"
#include "HVXAccount/Tests/Support/AccountTestSupport.h"
#include "HVXAccount/Tests/Support/LoopbackIdentityServer.h"
#include "HVXAccount/Tests/Support/MainQueuePump.h"
#include "HVXAccount/Tests/Support/ScopedSeam.h"
#include "HVXAccount/Tests/Support/SignInTestSupport.h"

namespace hvx {
namespace {

using harness::HeadlessChromium;
using harness::openLoginForm;
using harness::submitLoginForm;
using platform::URL;

constexpr const char* kRedirectURI = "com.halvex.test:/callback";
constexpr const char* kUser = "grace@example.com";
constexpr const char* kPassword = "correct horse battery staple";
// Each wait for the browser; the test waits twice as long for the user, so the browser's own time-out
// reports what did not arrive.
constexpr auto kTimeout = std::chrono::seconds(60);

// The user at the browser: what they do with the page the opener was given, on a thread of its own
// (the browser runs beside the application). `act` answers an empty text on success, else what failed.
class BrowserUser {
 public:
  using Act = std::function<std::string(HeadlessChromium& browser, const std::string& signinURL)>;
  BrowserUser(HeadlessChromium& browser, Act act) : browser_(browser), act_(std::move(act)) {}
  ~BrowserUser() {
    if (thread_.joinable()) thread_.join();
  }

  // The opener: starts acting on `url` and answers at once.
  platform::Workspace::Opener opener() {
    return [this](const URL& url, const std::shared_ptr<platform::Window>&) {
      if (thread_.joinable()) return false;
      thread_ = std::thread([this, signinURL = url.absoluteString()] {
        std::string failure = act_(browser_, signinURL);
        std::lock_guard lock(mutex_);
        failure_ = std::move(failure);
        finished_ = true;
      });
      return true;
    };
  }
  bool finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }
  std::string failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  HeadlessChromium& browser_;
  Act act_;
  std::thread thread_;
  mutable std::mutex mutex_;
  bool finished_ = false;
  std::string failure_;
};

class BrowserSignInEndToEnd : public ::testing::Test {
 protected:
  test::AccountTestEnvironment environment;
};

TEST_F(BrowserSignInEndToEnd, ATypedSignInInHeadlessChromiumThenAClosedPage) {
  if (!HeadlessChromium::executablePath()) {
    GTEST_SKIP() << "Chromium is not installed (/usr/bin/chromium, Debian package chromium; scripts/setup "
                    "installs it)";
  }
  if (const auto reason = test::useTheRealSecretService()) FAIL() << *reason;
  test::LoopbackIdentityServer identity("test-client", kRedirectURI);
  identity.addUser(kUser, kPassword);
  auto configuration = std::make_shared<test::SignInTestConfiguration>(identity.tokenURL());
  configuration->authorizationURLValue = identity.authorizationURL();
  configuration->provider = std::make_shared<test::TestPresentationContext>();
  auto account = HVXAccount::accountWithConfiguration(configuration);
  account->updateStatus();
  test::ProcessLogCapture processLog;
  test::NotificationRecorder notifications(
      {SignInSucceeded, SignInFailed, "AccountMenuControllerDidUpdateViews"});

  HeadlessChromium browser(kTimeout);
  ASSERT_TRUE(browser.started()) << browser.failure();

  // ---- The sign-in.
  test::SignInSnapshot atSignIn;
  notifications.onNotification = test::snapshotAtSignIn(account, *configuration, atSignIn);
  std::atomic<bool> redirectTaken{false};
  {
    BrowserUser user(browser, [&](HeadlessChromium& chromium, const std::string& signinURL) -> std::string {
      std::string failure;
      const auto page = openLoginForm(chromium, signinURL, failure);
      if (!page) return failure;
      const auto redirect = submitLoginForm(chromium, *page, kUser, kPassword, "com.halvex.test:", failure);
      if (!redirect) return failure;
      // The desktop hands the URL to the running application, whose main loop passes it on.
      platform::DispatchQueue::main()->async([&redirectTaken, url = *URL::fromString(*redirect)] {
        redirectTaken = platform::WebAuthenticationSession::handleCallbackURL(url);
      });
      chromium.closePage(*page);
      return {};
    });
    test::ScopedSeam<platform::Workspace::setOpener> opening(user.opener());
    account->signInWithWebBrowser(std::nullopt);
    ASSERT_NE(account->session(), nullptr);
    const bool done = test::pumpMainQueueUntil(
        [&] { return atSignIn.told || notifications.count(SignInFailed) > 0 || !user.failure().empty(); },
        2 * kTimeout, "the sign-in in Chromium");
    ASSERT_TRUE(done) << user.failure() << browser.failure();
    ASSERT_EQ(user.failure(), "");
    ASSERT_TRUE(atSignIn.told) << "SignInFailed was posted instead";
  }
  EXPECT_TRUE(redirectTaken);
  EXPECT_EQ(account->session(), nullptr);
  ASSERT_NE(atSignIn.held, nullptr) << "the record is held when SignInSucceeded is posted";
  EXPECT_EQ(atSignIn.status, HVXAccountStatusSignedOut) << "and the status changes after it";
  EXPECT_EQ(atSignIn.storedAccessToken, atSignIn.held->accessToken())
      << "the record is in the Secret Service";
  test::drainMainQueueFully();
  EXPECT_EQ(account->status(), HVXAccountStatusSignedIn);
  EXPECT_EQ(account->emailAddress(), kUser) << "the typed user's";
  const auto requests = identity.tokenRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].status, 200) << "the server checked the verifier against the challenge: "
                                     << requests[0].error;
  EXPECT_EQ(requests[0].fields.at("code_verifier"), account->codeVerifier());
  EXPECT_EQ(notifications.count("AccountMenuControllerDidUpdateViews"), 1u);
  EXPECT_TRUE(processLog.lines().empty());

  // ---- A second run: the page is closed, which the desktop reports as a cancelled sign-in.
  const auto held = account->staleAuthentication();
  const auto postedBefore = notifications.posted().size();
  const auto formsBefore = identity.loginFormCount();
  std::atomic<bool> cancelled{false};
  {
    BrowserUser user(browser, [&](HeadlessChromium& chromium, const std::string& signinURL) -> std::string {
      std::string failure;
      const auto page = openLoginForm(chromium, signinURL, failure);
      if (!page) return failure;
      if (!chromium.closePage(*page)) return "cannot close the page: " + chromium.failure();
      platform::DispatchQueue::main()->async([&] {
        if (const auto session = account->session()) session->cancel();
        cancelled = true;
      });
      return {};
    });
    test::ScopedSeam<platform::Workspace::setOpener> opening(user.opener());
    account->signInWithWebBrowser(std::nullopt);
    const auto verifier = account->codeVerifier();
    const bool done = test::pumpMainQueueUntil([&] { return cancelled || !user.failure().empty(); },
                                               2 * kTimeout, "the closed page in Chromium");
    ASSERT_TRUE(done) << user.failure() << browser.failure();
    ASSERT_EQ(user.failure(), "");
    EXPECT_EQ(account->codeVerifier(), verifier);
  }
  test::drainMainQueueFully();
  EXPECT_EQ(processLog.lines(),
            std::vector<std::string>{"Sign in attempt failed - The sign-in was cancelled."});
  EXPECT_EQ(identity.loginFormCount(), formsBefore + 1);
  EXPECT_EQ(account->session(), nullptr);
  EXPECT_EQ(account->staleAuthentication(), held) << "nothing else changes";
  EXPECT_EQ(account->status(), HVXAccountStatusSignedIn);
  EXPECT_EQ(notifications.posted().size(), postedBefore);
  EXPECT_EQ(identity.tokenRequests().size(), 1u);

  account->signOut();  // leave the keyring as it was
}

}  // namespace
}  // namespace hvx
