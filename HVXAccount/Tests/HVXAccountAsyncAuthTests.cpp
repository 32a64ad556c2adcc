// The awaitable token: co_await account->refreshedAuthentication() from a coroutine of the test's own
// task type, against the rotating token endpoint.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HVXAccount/Platform/Dispatch.h"
#include "HVXAccount/Platform/Log.h"
#include "HVXAccount/Source/HVXAccount.h"
#include "HVXAccount/Source/HVXAuthentication.h"
#include "HVXAccount/Tests/Support/AccountTestSupport.h"
#include "HVXAccount/Tests/Support/EventLog.h"
#include "HVXAccount/Tests/Support/MainQueuePump.h"
#include "HVXAccount/Tests/Support/Task.h"

namespace hvx {
namespace {

using test::Task;

// These two are the log formats as the logger records them. The placeholder stays in the format
// that the tests count by, while in the finished message "refreshedAuthentication" takes its
// place.
constexpr const char* kDropped =
    "%{public}@ dropped its authenticated block without calling it; resuming with none";
constexpr const char* kCalledTwice =
    "%{public}@ called its authenticated block more than once; the later call is ignored";

// What the code after the await saw.
struct Awaited {
  // Null when the await resumed without a record.
  std::shared_ptr<HVXAuthentication> record;
  // The three flags start at the values that fail expectResumedOffTheAuthenticationQueue, so each
  // must be overwritten by a real check.
  bool onAuthenticationQueue = true;
  bool onGlobalQueue = false;
  bool onMainQueue = true;
};

// The queues are asked after the co_await, so the answers describe where the coroutine was
// resumed, not where it was started.
Task<Awaited> awaitRecord(std::shared_ptr<HVXAccount> account, test::EventLog* resumed = nullptr) {
  auto record = co_await account->refreshedAuthentication();
  if (resumed) resumed->record("resumed");
  co_return Awaited{std::move(record), account->authenticationQueue()->isCurrent(),
                    platform::DispatchQueue::global()->isCurrent(), platform::isMainQueueCurrent()};
}

// An await through `awaiter`, from a coroutine that holds nothing else.
Task<Awaited> awaitWith(HVXRefreshedAuthenticationAwaiter awaiter) {
  auto record = co_await awaiter;
  // There is no account here to ask for its queue, so the false is a fixed value and proves
  // nothing. Tests that use this coroutine look at onGlobalQueue instead.
  co_return Awaited{std::move(record), false, platform::DispatchQueue::global()->isCurrent(),
                    platform::isMainQueueCurrent()};
}

class AsyncAuthTest : public ::testing::Test, protected test::AccountTestEnvironment {
 protected:
  static void expectResumedOffTheAuthenticationQueue(const Awaited& awaited) {
    EXPECT_FALSE(awaited.onAuthenticationQueue);
    EXPECT_TRUE(awaited.onGlobalQueue);
    EXPECT_FALSE(awaited.onMainQueue);
  }
};

TEST_F(AsyncAuthTest, AFreshTokenWithoutARequestAStaleOneAfterTheRefresh) {
  struct Case {
    const char* what;
    std::optional<double> secondsLeft;
    std::size_t requests;
  };
  // The limit is 60 seconds: 3600 left needs no request, 59 needs one, and a token without an
  // expiry counts as stale.
  const Case cases[] = {
      {"at least 60 seconds left", 3600, 0},
      {"less than 60 seconds left", 59, 1},
      {"no expiry", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    endpoint.issueGrant();
    // The endpoint counts over the whole test, so each case compares the difference: 0, 1 and 1.
    const auto requestsBefore = endpoint.requestCount();
    auto account = makeSignedInAccount(c.secondsLeft);
    auto task = awaitRecord(account);
    ASSERT_TRUE(task.waitUntilDone());
    const auto awaited = task.result();
    EXPECT_EQ(awaited.record, account->staleAuthentication()) << "the account's own record, not a copy";
    // Two null pointers would have passed the comparison above, and the token check below
    // dereferences the record.
    ASSERT_NE(awaited.record, nullptr);
    EXPECT_EQ(endpoint.requestCount() - requestsBefore, c.requests);
    if (c.requests > 0) {
      EXPECT_EQ(awaited.record->accessToken(), endpoint.latestAccessToken());
    }
    expectResumedOffTheAuthenticationQueue(awaited);
  }
}

TEST_F(AsyncAuthTest, ASignedOutAccountGivesNone) {
  auto account = makeAccount();
  auto task = awaitRecord(account);
  ASSERT_TRUE(task.waitUntilDone());
  EXPECT_EQ(task.result().record, nullptr);
  expectResumedOffTheAuthenticationQueue(task.result());
  EXPECT_EQ(logs->countWithFormat("no authentication found in keychain"), 1u) << "after the gate looked";
}

TEST_F(AsyncAuthTest, TwoAwaitsDuringOneRefreshGetTheSameRecordObject) {
  // Ten seconds left, so the first await has to refresh.
  auto account = makeSignedInAccount(10);
  endpoint.holdAnswers();
  auto first = awaitRecord(account);
  // The second await may start only once the request is out; otherwise it would not be sure to
  // fall within the refresh.
  ASSERT_TRUE(endpoint.waitForRequests(1));
  auto second = awaitRecord(account);
  // Neither can be done yet, because the answer is still held back.
  EXPECT_FALSE(first.isDone() || second.isDone());
  endpoint.releaseAnswers();
  ASSERT_TRUE(first.waitUntilDone());
  ASSERT_TRUE(second.waitUntilDone());
  ASSERT_NE(first.result().record, nullptr);
  EXPECT_EQ(first.result().record, second.result().record);
  EXPECT_EQ(first.result().record->accessToken(), endpoint.latestAccessToken());
  EXPECT_EQ(endpoint.requestCount(), 1u);
}

TEST_F(AsyncAuthTest, AHostHoldKeepsTheAwaitWaitingAndTheAwaiterKeepsTheAccount) {
  auto account = makeSignedInAccount(3600);
  std::weak_ptr<HVXAccount> watch = account;
  // Lifts the hold after the shared pointer is gone. It stays valid only while the awaiter owns
  // the account, which is asserted before it is used again.
  HVXAccount* const raw = account.get();
  // The token is fresh, so this hold is the only thing that keeps the await waiting. It must be
  // set before the await starts.
  raw->setSuspendAuthenticatedBlocks(true);
  test::EventLog resumed;
  auto task = awaitWith(account->refreshedAuthentication());
  account.reset();  // only the awaiter holds it now
  test::drainMainQueueFully();
  EXPECT_TRUE(resumed.staysAt(0));
  EXPECT_FALSE(task.isDone()) << "held by the host";
  ASSERT_FALSE(watch.expired()) << "the awaiter keeps the account for the whole wait";

  raw->setSuspendAuthenticatedBlocks(false);
  ASSERT_TRUE(task.waitUntilDone());
  EXPECT_NE(task.result().record, nullptr);
  EXPECT_TRUE(task.result().onGlobalQueue);
  // The task can be done a moment before the last reference goes, so this pumps until the account
  // is released rather than checking once.
  ASSERT_TRUE(test::pumpMainQueueUntil([&] { return watch.expired(); }, std::chrono::seconds(10), "release"))
      << "and lets it go once the wait is over";
}

TEST_F(AsyncAuthTest, ABlockDroppedOrCalledTwiceIsReportedAndTheCallerResumesOnce) {
  auto account = makeSignedInAccount(3600);
  const auto record = account->staleAuthentication();

  // The block moves into a queued lambda that does nothing. When the queue destroys the lambda,
  // the block goes with it uncalled, and that has to resume the caller.
  auto dropped = awaitWith(HVXRefreshedAuthenticationAwaiter(account, [](AuthenticatedBlock block) {
    platform::DispatchQueue::global()->async([block = std::move(block)] {});
  }));
  ASSERT_TRUE(dropped.waitUntilDone());
  EXPECT_EQ(dropped.result().record, nullptr) << "resumed with none rather than never";
  EXPECT_TRUE(dropped.result().onGlobalQueue);
  const auto droppedReports = logs->recordsWithFormat(kDropped);
  ASSERT_EQ(droppedReports.size(), 1u);
  EXPECT_EQ(droppedReports[0].level, platform::LogLevel::Error);
  EXPECT_EQ(droppedReports[0].message,
            "refreshedAuthentication dropped its authenticated block without calling it; resuming with none");

  // The first call passes the record and the second passes null, so a second call that got through
  // would show as a null result.
  auto twice = awaitWith(HVXRefreshedAuthenticationAwaiter(account, [record](AuthenticatedBlock block) {
    block(record);  // at once, inside the await's suspension
    block(nullptr);
  }));
  ASSERT_TRUE(twice.waitUntilDone());
  EXPECT_EQ(twice.result().record, record) << "the first call's value";
  const auto twiceReports = logs->recordsWithFormat(kCalledTwice);
  ASSERT_EQ(twiceReports.size(), 1u);
  EXPECT_EQ(
      twiceReports[0].message,
      "refreshedAuthentication called its authenticated block more than once; the later call is ignored");
  // Still the one report from the dropped block: a block that was called is not also reported as
  // dropped.
  EXPECT_EQ(logs->countWithFormat(kDropped), 1u);
}

}  // namespace
}  // namespace hvx
