// The authenticated HTTP session under concurrent use: many requests on a stale token behind one
// refresh, the delivery queue changed while requests are submitted, and a session released while its
// requests wait at the gate and load. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "HVXAccount/Platform/Dispatch.h"
#include "HVXAccount/Platform/Error.h"
#include "HVXAccount/Source/HVXAccount.h"
#include "HVXAccount/Source/HVXAccountHTTPSession.h"
#include "HVXAccount/Tests/Support/HTTPSessionTestSupport.h"
#include "HVXAccount/Tests/Support/LoopbackServer.h"
#include "HVXAccount/Tests/Support/MainQueuePump.h"
#include "HVXAccount/Tests/Support/Threads.h"

namespace hvx {
namespace {

using platform::DispatchQueue;
using test::HTTPSessionCompletions;
using test::ScriptedResponse;
using namespace std::chrono_literals;

class HTTPSessionConcurrency : public ::testing::Test, protected test::HTTPSessionTestEnvironment {
 protected:
  HTTPSessionConcurrency() {
    service.respond("GET", "/api/me", ScriptedResponse::json(200, {{"name", "Ada"}}));
  }
};

// The refresh is held at the token endpoint until every request has been submitted, so all of them wait
// behind it. All hundred come from several threads at once, the first of them starting the refresh.
TEST_F(HTTPSessionConcurrency, HundredRequestsOnAStaleTokenWaitForOneRefreshAndCarryTheNewToken) {
  constexpr int kThreads = 8;
  auto account = makeSignedInAccount(30, "access-old");  // still usable, but due for a refresh
  auto session = makeSession(account);
  HTTPSessionCompletions completions;
  endpoint.holdAnswers();
  std::atomic<int> next{0};
  test::runOnThreadsTogether(kThreads, [&](int) {
    for (int tag; (tag = next.fetch_add(1)) < 100;)
      session->GET("me", std::nullopt, completions.handler(tag));
  });
  ASSERT_TRUE(endpoint.waitForRequests(1));
  EXPECT_EQ(service.requestCount(), 0u) << "a request left before the refresh";
  endpoint.releaseAnswers();

  ASSERT_TRUE(completions.waitForCount(100));
  test::drainMainQueueFully();
  EXPECT_EQ(completions.count(), 100u);
  for (const auto& outcome : completions.all()) {
    EXPECT_FALSE(outcome.error) << outcome.tag << ": " << outcome.error->localizedDescription();
  }
  EXPECT_EQ(endpoint.requestCount(), 1u);
  EXPECT_FALSE(endpoint.grantRevoked());
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 100u);
  std::set<std::string> tokens;
  for (const auto& request : requests) tokens.insert(request.header("Authorization").value_or("(none)"));
  EXPECT_EQ(tokens, std::set<std::string>{acceptedBearer()}) << "the web service saw another token";
  EXPECT_NE(acceptedBearer(), "Bearer access-old");
}

// Requests fail before the gate (no account) while another thread keeps changing the delivery queue:
// each completion runs once, on a queue that was set while its request was submitted.
TEST_F(HTTPSessionConcurrency, TheDeliveryQueueMayChangeWhileRequestsAreSubmitted) {
  auto session = makeSession(nullptr);
  auto first = DispatchQueue::createSerial("test.first");
  auto second = DispatchQueue::createSerial("test.second");
  HTTPSessionCompletions completions;
  completions.watchQueue("first", first);
  completions.watchQueue("second", second);
  session->setCompletionQueue(first);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 250;
  test::runOnThreadsTogether(kThreads + 1, [&](int thread) {
    if (thread == kThreads) {
      for (int i = 0; i < 1000; ++i) session->setCompletionQueue(i % 2 ? first : second);
      return;
    }
    for (int i = 0; i < kPerThread; ++i) session->GET("me", std::nullopt, completions.handler(thread));
  });
  ASSERT_TRUE(completions.waitForCount(kThreads * kPerThread));
  test::drainMainQueueFully();
  EXPECT_EQ(completions.count(), static_cast<std::size_t>(kThreads * kPerThread));
  for (const auto& outcome : completions.all()) {
    EXPECT_TRUE(outcome.queue == "first" || outcome.queue == "second") << outcome.queue;
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, platform::NSURLErrorUserAuthenticationRequired);
  }
}

// Some requests load (the web service holds its answer), others wait behind the host's hold, submitted
// from several threads; the session is released on another thread. The waiting requests keep it until
// the last of them leaves, which cancels whatever still loads. Every completion runs exactly once, and
// the session and the account go once nothing waits.
TEST_F(HTTPSessionConcurrency, ReleasingTheSessionWhileRequestsWaitAndLoadEndsEachOnce) {
  ScriptedResponse slow = ScriptedResponse::json(200, {{"late", true}});
  slow.delay = 30s;  // ends early when the server stops
  service.respond("GET", "/api/slow", slow);
  auto account = makeAcceptedAccount();
  auto session = makeSession(account);
  std::weak_ptr<HVXAccountHTTPSession> weakSession = session;
  std::weak_ptr<HVXAccount> weakAccount = account;
  HTTPSessionCompletions completions;
  constexpr int kLoading = 4;
  constexpr int kThreads = 4;
  constexpr int kWaitingPerThread = 10;
  for (int i = 0; i < kLoading; ++i) session->GET("slow", std::nullopt, completions.handler(-1));
  ASSERT_TRUE(service.waitForRequestCount(kLoading));
  account->setSuspendAuthenticatedBlocks(true);
  test::runOnThreadsTogether(kThreads, [&](int thread) {
    for (int i = 0; i < kWaitingPerThread; ++i) session->GET("me", std::nullopt, completions.handler(thread));
  });
  std::thread releaser([session = std::move(session)]() mutable { session.reset(); });
  releaser.join();
  EXPECT_FALSE(weakSession.expired()) << "waiting requests keep the session";
  account->setSuspendAuthenticatedBlocks(false);
  account.reset();

  constexpr std::size_t kAll = kLoading + kThreads * kWaitingPerThread;
  ASSERT_TRUE(completions.waitForCount(kAll));
  test::drainMainQueueFully();
  EXPECT_EQ(completions.count(), kAll);
  std::map<int, int> perTag;
  for (const auto& outcome : completions.all()) {
    ++perTag[outcome.tag];
    if (outcome.tag == -1 || outcome.error) {
      ASSERT_TRUE(outcome.error);
      EXPECT_EQ(outcome.error->code, platform::NSURLErrorCancelled);
    } else {
      EXPECT_EQ(outcome.value, (platform::Value{{"name", "Ada"}}));
    }
  }
  EXPECT_EQ(perTag, (std::map<int, int>{{-1, kLoading}, {0, 10}, {1, 10}, {2, 10}, {3, 10}}));
  EXPECT_TRUE(test::pumpMainQueueUntil([&] { return weakSession.expired() && weakAccount.expired(); }));
}

}  // namespace
}  // namespace hvx
