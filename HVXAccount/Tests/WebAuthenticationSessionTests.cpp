// The web authentication session: start through the opener, the process-wide callback entry, cancel,
// and exactly one completion.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAccount/Platform/WebAuthenticationSession.h"
#include "HVXAccount/Platform/Workspace.h"
#include "HVXAccount/Tests/Support/SignInTestSupport.h"

namespace hvx::platform {
namespace {

// The parse result is dereferenced without a check, so the text must be one that parses; relative
// text such as "callback?code=1" does too.
URL url(const std::string& text) { return *URL::fromString(text); }

// What a session's completion was called with.
struct Outcome {
  int calls = 0;
  std::optional<URL> callbackURL;
  std::optional<Error> error;
};

// The completion holds its own reference to `outcome`, so a test can still read the counts after
// the session has dropped the completion. Counting calls, rather than setting a flag, is what
// makes a second completion show up.
std::shared_ptr<WebAuthenticationSession> makeSession(
    const std::string& scheme, std::shared_ptr<Outcome> outcome,
    std::string signinURL = "https://login.halvex.test/authorize") {
  return WebAuthenticationSession::create(
      url(signinURL), scheme, [outcome](std::optional<URL> callbackURL, std::optional<Error> error) {
        ++outcome->calls;
        outcome->callbackURL = std::move(callbackURL);
        outcome->error = std::move(error);
      });
}

class WebAuthenticationSessionTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so recorded URLs and an `answer` set to false
  // do not carry over.
  test::RecordingOpener opener;
};

TEST_F(WebAuthenticationSessionTest, StartOpensTheURLForTheProvidersWindowAndACallbackOfItsSchemeEndsIt) {
  auto outcome = std::make_shared<Outcome>();
  // The scheme is in mixed case here and in another case in the callback below, so the match has
  // to ignore case.
  auto session = makeSession("com.Halvex.Test", outcome);
  auto provider = std::make_shared<test::TestPresentationContext>();
  session->setPresentationContextProvider(provider);
  ASSERT_TRUE(session->start());
  ASSERT_EQ(opener.opened().size(), 1u);
  EXPECT_EQ(opener.opened()[0].url, session->url());
  EXPECT_EQ(opener.opened()[0].window, provider->window);
  EXPECT_EQ(provider->questions, 1);
  EXPECT_EQ(outcome->calls, 0);

  // Neither another scheme nor a missing one may end the session. The count of 1 checked after the
  // third call covers these two as well.
  EXPECT_FALSE(WebAuthenticationSession::handleCallbackURL(url("com.halvex.other:/callback?code=1")));
  EXPECT_FALSE(WebAuthenticationSession::handleCallbackURL(url("callback?code=1"))) << "no scheme";
  EXPECT_TRUE(WebAuthenticationSession::handleCallbackURL(url("COM.HALVEX.test:/callback?code=1")));
  EXPECT_EQ(outcome->calls, 1);
  EXPECT_EQ(outcome->callbackURL, url("COM.HALVEX.test:/callback?code=1"));
  EXPECT_FALSE(outcome->error);
  EXPECT_EQ(session->presentationContextProvider(), nullptr) << "let go once ended";

  // The session has ended, so a callback of its scheme finds no taker, and neither cancel() nor a
  // second start() may add a completion.
  EXPECT_FALSE(WebAuthenticationSession::handleCallbackURL(url("com.halvex.test:/callback?code=2")));
  session->cancel();
  EXPECT_FALSE(session->start());
  EXPECT_EQ(outcome->calls, 1);
}

TEST_F(WebAuthenticationSessionTest, CancelEndsItOnceWithTheCancelError) {
  // A session can be cancelled while it waits or before it was ever started; both ways must
  // complete it exactly once.
  for (const bool startFirst : {true, false}) {
    auto outcome = std::make_shared<Outcome>();
    auto session = makeSession("com.halvex.test", outcome);
    if (startFirst) {
      ASSERT_TRUE(session->start());
    }
    session->cancel();
    session->cancel();
    EXPECT_FALSE(session->start());
    EXPECT_FALSE(WebAuthenticationSession::handleCallbackURL(url("com.halvex.test:/callback?code=1")));
    ASSERT_EQ(outcome->calls, 1);
    EXPECT_FALSE(outcome->callbackURL);
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(outcome->error->domain, WebAuthenticationSessionErrorDomain);
    EXPECT_EQ(outcome->error->code, WebAuthenticationSessionErrorCodeCanceledLogin);
    EXPECT_EQ(outcome->error->localizedDescription(), "The sign-in was cancelled.");
  }
}

TEST_F(WebAuthenticationSessionTest, ABrowserThatCannotBeOpenedEndsTheSessionAtOnce) {
  // The opener now reports failure. start() has to return false with the completion already run,
  // since nothing is waited for before the count is checked.
  opener.answer = false;
  auto outcome = std::make_shared<Outcome>();
  auto session = makeSession("com.halvex.test", outcome);
  EXPECT_FALSE(session->start());
  ASSERT_EQ(outcome->calls, 1);
  ASSERT_TRUE(outcome->error);
  EXPECT_EQ(outcome->error->code, WebAuthenticationSessionErrorCodeBrowserUnavailable);
  EXPECT_EQ(outcome->error->localizedDescription(), "The sign-in page could not be opened in the browser.");
  // A failed start leaves no session waiting for the scheme, and the later cancel() finds the
  // session already ended.
  EXPECT_FALSE(WebAuthenticationSession::handleCallbackURL(url("com.halvex.test:/callback?code=1")));
  session->cancel();
  EXPECT_EQ(outcome->calls, 1);
}

TEST_F(WebAuthenticationSessionTest, TheNewestSessionOfASchemeTakesTheCallbackFirst) {
  auto older = std::make_shared<Outcome>();
  auto newer = std::make_shared<Outcome>();
  auto first = makeSession("com.halvex.test", older);
  auto second = makeSession("com.halvex.test", newer);
  ASSERT_TRUE(first->start());
  ASSERT_TRUE(second->start());
  // Both sessions share one scheme, so only their age tells them apart. The first callback ends
  // `second`, leaving newer at 1 and older at 0; the next one then falls through to `first`.
  EXPECT_TRUE(WebAuthenticationSession::handleCallbackURL(url("com.halvex.test:/callback?code=new")));
  EXPECT_EQ(newer->calls, 1);
  EXPECT_EQ(older->calls, 0);
  EXPECT_TRUE(WebAuthenticationSession::handleCallbackURL(url("com.halvex.test:/callback?code=old")));
  EXPECT_EQ(older->calls, 1);
  EXPECT_EQ(older->callbackURL, url("com.halvex.test:/callback?code=old"));
}

TEST_F(WebAuthenticationSessionTest, AStartedSessionLivesUntilItEndsThenLetsGoOfItsCompletion) {
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> capturedWatch = captured;
  std::weak_ptr<WebAuthenticationSession> sessionWatch;
  {
    auto session = WebAuthenticationSession::create(
        url("https://login.halvex.test/authorize"), "com.halvex.test",
        [captured](std::optional<URL>, std::optional<Error>) { ++*captured; });
    // The only strong pointer in the test ends with this block, so afterwards only a reference
    // held elsewhere can keep the session alive.
    sessionWatch = session;
    ASSERT_TRUE(session->start());
  }
  // With the test's own reference gone, `capturedWatch` follows nothing but the copy inside the
  // completion.
  captured.reset();
  EXPECT_FALSE(sessionWatch.expired()) << "a session under way is kept until it ends";
  EXPECT_FALSE(capturedWatch.expired());
  EXPECT_TRUE(WebAuthenticationSession::handleCallbackURL(url("com.halvex.test:/callback")));
  EXPECT_TRUE(sessionWatch.expired());
  EXPECT_TRUE(capturedWatch.expired()) << "the completion and what it holds are let go";
}

TEST_F(WebAuthenticationSessionTest, ACallbackThatArrivesWhileTheBrowserOpensFindsTheSession) {
  auto outcome = std::make_shared<Outcome>();
  auto session = makeSession("com.halvex.test", outcome);
  bool taken = false;
  // The opener runs inside start(), so this callback arrives before start() has returned. It is
  // taken only if the session was registered before the browser was opened.
  opener.onOpen = [&](const URL&) {
    taken = WebAuthenticationSession::handleCallbackURL(url("com.halvex.test:/cb"));
  };
  // start() still reports true, although the session has already ended by the time it returns.
  EXPECT_TRUE(session->start());
  EXPECT_TRUE(taken);
  EXPECT_EQ(outcome->calls, 1);
  // The lambda refers to locals of this test, while `opener` belongs to the fixture and outlives
  // them.
  opener.onOpen = nullptr;
}

}  // namespace
}  // namespace hvx::platform
