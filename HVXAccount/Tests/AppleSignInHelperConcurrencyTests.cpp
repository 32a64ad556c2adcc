// Sign in with Apple under contention: many attempts completing on several threads while the host swaps
// the delegate and reads the account, and the Apple ID provider installed and removed while controllers
// perform. Each attempt reports exactly once; the account ends holding, and storing, one exchanged record.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HVXAccount/Platform/AppleIDAuthorization.h"
#include "HVXAccount/Platform/URLSession.h"
#include "HVXAccount/Platform/Window.h"
#include "HVXAccount/Source/AppleSignInHelper.h"
#include "HVXAccount/Source/HVXAccount.h"
#include "HVXAccount/Source/HVXAuthentication.h"
#include "HVXAccount/Tests/Support/AppleSignInTestEnvironment.h"
#include "HVXAccount/Tests/Support/EventLog.h"
#include "HVXAccount/Tests/Support/FakeAppleIDProvider.h"
#include "HVXAccount/Tests/Support/FakeAuth0.h"

namespace hvx {
namespace {

using test::EventLog;
using test::FakeAppleIDProvider;
using test::FakeAuth0;

// Counts outcomes in atomics because the callbacks come from other threads than the one that reads
// the totals. Each callback raises its counter before it records to the log, so once
// waitForCount(n) has returned, the n outcomes it saw are already in the counters. With the two
// steps reversed, the sums could be read one short.
class CountingDelegate final : public AppleSignInHelperDelegate {
 public:
  explicit CountingDelegate(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
  void appleSignInHelperDidSucceed() override {
    ++succeeded;
    log_->record("succeeded");
  }
  void appleSignInHelperDidFail() override {
    ++failed;
    log_->record("failed");
  }
  std::atomic<int> succeeded{0};
  std::atomic<int> failed{0};

 private:
  // One log shared by both delegates, so a single wait covers an outcome whichever of the two
  // received it.
  std::shared_ptr<EventLog> log_;
};

class AppleSignInConcurrencyTest : public ::testing::Test, protected test::AppleSignInTestEnvironment {};

TEST_F(AppleSignInConcurrencyTest, ManyAttemptsOnManyThreadsEachReportOnce) {
  constexpr int kAttempts = 32;
  constexpr int kThreads = 4;
  auto account = makeAccount();
  auto log = std::make_shared<EventLog>();
  auto first = std::make_shared<CountingDelegate>(log);
  auto second = std::make_shared<CountingDelegate>(log);
  auto helper =
      AppleSignInHelper::initWithWindow(platform::Window::create(), account, "email", "", fake.domain());
  helper->setDelegate(first);
  for (int i = 0; i < kAttempts; ++i) helper->signIn();
  ASSERT_EQ(provider->attemptCount(), static_cast<std::size_t>(kAttempts));

  // Indices 0, 5, 10, 15, 20, 25 and 30 get the rejected code: 7 failures and 25 successes out of
  // 32. The other codes differ by index, so their tokens can be told apart.
  const auto codeOf = [](int i) {
    return i % 5 == 0 ? std::string(FakeAuth0::RejectedCode) : "code-" + std::to_string(i);
  };
  testing::internal::CaptureStdout();
  std::atomic<bool> done{false};
  std::thread host([&] {
    for (int turn = 0; !done; ++turn) {
      // Turn 0 installs second, turn 1 first, and so on; the swap goes straight from one to the
      // other, with no null delegate between them.
      helper->setDelegate(turn % 2 ? first : second);
      (void)account->status();
      (void)account->staleAuthentication();
    }
  });
  std::vector<std::thread> completers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value since the loop goes on changing it. The stride gives thread 1 the
    // indices 1, 5, ... 29, so no attempt is completed twice.
    completers.emplace_back([&, t] {
      for (int i = t; i < kAttempts; i += kThreads) provider->completeWithCode(i, codeOf(i));
    });
  }
  for (auto& thread : completers) thread.join();
  // Joining the completers shows just that the codes were delivered; the exchanges end later, so
  // the outcomes are waited for. The result is kept and asserted after host has been joined,
  // because a fatal assertion returns from the test and destroying a joinable std::thread ends the
  // process.
  const bool allTold = log->waitForCount(kAttempts);
  done = true;
  host.join();
  const std::string output = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(allTold);

  int rejected = 0;
  // Which exchange installs its tokens last depends on timing, so the final token is looked up
  // among those of the 25 accepted codes.
  std::set<std::string> exchanged;
  for (int i = 0; i < kAttempts; ++i) {
    if (codeOf(i) == FakeAuth0::RejectedCode) {
      ++rejected;
    } else {
      exchanged.insert(FakeAuth0::accessTokenForCode(codeOf(i)));
    }
  }
  EXPECT_EQ(first->succeeded + second->succeeded, kAttempts - rejected);
  EXPECT_EQ(first->failed + second->failed, rejected);
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), rejected) << output;
  EXPECT_EQ(fake.requestCount(), static_cast<std::size_t>(kAttempts));

  const auto record = account->staleAuthentication();
  ASSERT_NE(record, nullptr);
  ASSERT_TRUE(record->accessToken());
  EXPECT_TRUE(exchanged.count(*record->accessToken()));
  const auto items = keychain->items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::string(items[0].value.begin(), items[0].value.end()), record->persistenceResponseString())
      << "the keychain stores the record the account holds";
}

TEST_F(AppleSignInConcurrencyTest, EachPerformFindsAProviderOrEndsNotHandledWhileOneIsInstalledAndRemoved) {
  constexpr int kPerforms = 200;
  struct Delegate final : platform::AuthorizationControllerDelegate {
    void authorizationController(const std::shared_ptr<platform::AuthorizationController>&,
                                 const std::shared_ptr<platform::Authorization>&) override {
      ++authorized;
    }
    void authorizationController(const std::shared_ptr<platform::AuthorizationController>&,
                                 const platform::Error& error) override {
      // Another error code is left uncounted, so it makes the total fall short of kPerforms.
      if (error.code == platform::AuthorizationErrorNotHandled) ++notHandled;
    }
    std::atomic<int> authorized{0};
    std::atomic<int> notHandled{0};
  };
  auto delegate = std::make_shared<Delegate>();
  std::atomic<bool> done{false};
  std::thread installer([&] {
    for (int turn = 0; !done; ++turn)
      platform::setAppleIDAuthorizationProvider(turn % 2 ? provider : nullptr);
  });
  std::thread performer([&] {
    for (int i = 0; i < kPerforms; ++i) {
      auto controller = platform::AuthorizationController::initWithAuthorizationRequests(
          {platform::AuthorizationAppleIDProvider::create()->createRequest()});
      controller->setDelegate(delegate);
      controller->performRequests();
    }
  });
  std::thread completer([&] {
    std::size_t next = 0;
    // done is set after the performer has been joined, so once it reads true the attempt count is
    // final and the loop can drain what is left. Testing done alone could leave started attempts
    // uncompleted.
    while (!done || next < provider->attemptCount()) {
      if (next < provider->attemptCount()) {
        provider->completeWithCode(next++, "code");
      } else {
        std::this_thread::yield();
      }
    }
  });
  performer.join();
  done = true;
  installer.join();
  completer.join();
  EXPECT_EQ(delegate->authorized + delegate->notHandled, kPerforms);
  EXPECT_EQ(static_cast<std::size_t>(delegate->authorized.load()), provider->attemptCount());
}

}  // namespace
}  // namespace hvx
