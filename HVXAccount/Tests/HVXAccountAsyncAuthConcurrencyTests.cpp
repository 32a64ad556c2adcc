// Many awaits from many threads during one refresh: each resumes once, off the authentication queue, with
// the one refreshed record.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "HVXAccount/Platform/Dispatch.h"
#include "HVXAccount/Source/HVXAccount.h"
#include "HVXAccount/Source/HVXAuthentication.h"
#include "HVXAccount/Tests/Support/AccountTestSupport.h"
#include "HVXAccount/Tests/Support/MainQueuePump.h"
#include "HVXAccount/Tests/Support/Task.h"
#include "HVXAccount/Tests/Support/Threads.h"

namespace hvx {
namespace {

// The outcome of one await, read by the test only after its task is done.
struct Resumption {
  std::shared_ptr<HVXAuthentication> record;
  // Starts at the failing value, so a result nobody filled in cannot pass.
  bool onAuthenticationQueue = true;
};

// The count goes up after the co_await, so it counts resumptions and not calls. The counter must
// outlive the task.
test::Task<Resumption> awaitRecord(std::shared_ptr<HVXAccount> account, std::atomic<int>* resumptions) {
  auto record = co_await account->refreshedAuthentication();
  ++*resumptions;
  co_return Resumption{std::move(record), account->authenticationQueue()->isCurrent()};
}

class AsyncAuthConcurrencyTest : public ::testing::Test, protected test::AccountTestEnvironment {};

TEST_F(AsyncAuthConcurrencyTest, AwaitsFromManyThreadsDuringOneRefreshResumeOnceEachWithTheSameRecord) {
  constexpr int kThreads = 8;
  constexpr int kAwaitsPerThread = 25;
  // Five seconds left is under the 60 seconds a token needs, so the first await starts a refresh.
  auto account = makeSignedInAccount(5);
  // Held before the threads start; otherwise the refresh could end early and later awaits would
  // find a fresh token instead of joining it.
  endpoint.holdAnswers();
  std::atomic<int> resumptions{0};
  std::vector<std::vector<test::Task<Resumption>>> tasks(kThreads);
  test::runOnThreadsTogether(kThreads, [&](int index) {
    // Each thread appends only to its own inner vector, so no lock is needed.
    for (int i = 0; i < kAwaitsPerThread; ++i) tasks[index].push_back(awaitRecord(account, &resumptions));
  });
  ASSERT_TRUE(endpoint.waitForRequests(1));
  endpoint.releaseAnswers();
  for (auto& perThread : tasks) {
    for (auto& task : perThread) ASSERT_TRUE(task.waitUntilDone());
  }
  test::drainMainQueueFully();
  // 8 threads with 25 awaits each make 200.
  EXPECT_EQ(resumptions.load(), kThreads * kAwaitsPerThread);
  EXPECT_EQ(endpoint.requestCount(), 1u);
  const auto record = account->staleAuthentication();
  ASSERT_NE(record, nullptr);
  for (auto& perThread : tasks) {
    for (auto& task : perThread) {
      EXPECT_EQ(task.result().record, record);
      EXPECT_FALSE(task.result().onAuthenticationQueue);
    }
  }
}

}  // namespace
}  // namespace hvx
