// Sessions ended from several threads at once: each completes exactly once, and handleCallbackURL answers
// true exactly when it was the one that ended the session.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "HVXAccount/Platform/WebAuthenticationSession.h"
#include "HVXAccount/Tests/Support/SignInTestSupport.h"
#include "HVXAccount/Tests/Support/Threads.h"

namespace hvx::platform {
namespace {

TEST(WebAuthenticationSessionConcurrency, ACallbackRacingACancelEndsTheSessionOnce) {
  test::RecordingOpener opener;
  for (int round = 0; round < 200; ++round) {
    struct Outcome {
      std::atomic<int> calls{0};
      std::atomic<bool> gotURL{false};
    };
    auto outcome = std::make_shared<Outcome>();
    const std::string scheme = "com.halvex.race" + std::to_string(round);
    auto session =
        WebAuthenticationSession::create(*URL::fromString("https://login.halvex.test/authorize"), scheme,
                                         [outcome](std::optional<URL> callbackURL, std::optional<Error>) {
                                           ++outcome->calls;
                                           if (callbackURL) outcome->gotURL = true;
                                         });
    ASSERT_TRUE(session->start());
    std::atomic<int> taken{0};
    test::runOnThreadsTogether(4, [&](int index) {
      if (index % 2 == 0) {
        if (WebAuthenticationSession::handleCallbackURL(*URL::fromString(scheme + ":/callback?code=1")))
          ++taken;
      } else {
        session->cancel();
      }
    });
    ASSERT_EQ(outcome->calls.load(), 1) << "round " << round;
    EXPECT_EQ(taken.load(), outcome->gotURL ? 1 : 0) << "round " << round;
  }
}

}  // namespace
}  // namespace hvx::platform
