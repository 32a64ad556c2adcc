/*
 * Races the start of tasks against cancellation, session teardown and cookie deletion, using a
 * loopback server that answers at once. Each test gives its tasks distinct slots in a ledger,
 * whose handlers record calls, errors and the current queue under one mutex. The test first waits
 * until the number of calls reaches the number of tasks, and then checks the slots one by one. The
 * handlers point back to the ledger without owning it, so it has to outlive the completions.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "HVXAccount/Platform/URLSession.h"
#include "HVXAccount/Tests/Support/LoopbackServer.h"

namespace hvx::platform {
namespace {

using hvx::test::LoopbackServer;
using hvx::test::ScriptedResponse;
using namespace std::chrono_literals;

// Counts completions per task, so that a second call of any one of them shows.
class CallLedger {
 public:
  // Makes one zeroed counter per task. Indexes given to handler() must stay below `tasks`, because
  // the counters are accessed unchecked.
  explicit CallLedger(std::size_t tasks) : calls_(tasks) {}

  // The closure shares ownership of the queue, so isCurrent() can still be asked after the caller
  // has dropped its session.
  DataTaskCompletion handler(std::size_t index, std::shared_ptr<DispatchQueue> queue) {
    return [this, index, queue](std::optional<std::string> data, std::shared_ptr<const URLResponse>,
                                std::optional<Error> error) {
      std::lock_guard lock(mutex_);
      ++calls_[index];
      if (!queue->isCurrent()) ++offQueue_;
      if (error) {
        // A cancelled task is a legitimate end of the race and is counted apart; any other error
        // makes expectEachCalledOnce() fail.
        if (error->code == NSURLErrorCancelled)
          ++cancelled_;
        else
          ++otherErrors_;
      } else if (data != "ok") {
        // `data` is an optional, so a missing body without an error also differs from "ok" and
        // lands here.
        ++wrongBodies_;
      }
      ++total_;
      changed_.notify_all();
    };
  }

  bool waitForAll(std::chrono::milliseconds timeout = 60s) {
    std::unique_lock lock(mutex_);
    // The total counts calls, not distinct tasks: one task completing twice could make up for
    // another still outstanding. The slots tell these apart, showing a 2 and a 0.
    return changed_.wait_for(lock, timeout, [&] { return total_ >= calls_.size(); });
  }

  void expectEachCalledOnce() {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < calls_.size(); ++i) EXPECT_EQ(calls_[i], 1) << "task " << i;
    EXPECT_EQ(offQueue_, 0u);
    EXPECT_EQ(otherErrors_, 0u);
    EXPECT_EQ(wrongBodies_, 0u);
  }

  std::size_t cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> calls_;
  std::size_t total_ = 0, offQueue_ = 0, cancelled_ = 0, otherErrors_ = 0, wrongBodies_ = 0;
};

class URLSessionConcurrency : public ::testing::TestWithParam<LoopbackServer::Transport> {};

// Threads start tasks on one session while others cancel them at once: every task completes exactly
// once, with its body or with -999, on the delegate queue.
TEST_P(URLSessionConcurrency, CancelRacingTheAnswerStillCompletesEachTaskOnce) {
  LoopbackServer server(GetParam());
  server.respond("GET", "/ok", ScriptedResponse::text(200, "ok"));
  auto session = URLSession::sessionWithConfiguration(LoopbackServer::sessionConfiguration());
  constexpr std::size_t kThreads = 4, kPerThread = 40;
  CallLedger ledger(kThreads * kPerThread);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::shared_ptr<URLSessionDataTask>> mine;
      for (std::size_t i = 0; i < kPerThread; ++i) {
        // Gives each thread its own block of slots: t = 2 and i = 5 make 2 * 40 + 5 = 85, and the
        // last index is 3 * 40 + 39 = 159.
        std::size_t index = t * kPerThread + i;
        auto task = session->dataTaskWithRequest(URLRequest(server.url("/ok")),
                                                 ledger.handler(index, session->delegateQueue()));
        task->resume();
        // Cancels i = 0, 3, ... 39, which is 14 tasks per thread, straight after their start, when
        // the request may be at any stage.
        if (i % 3 == 0) task->cancel();
        mine.push_back(task);
      }
      for (std::size_t i = 0; i < mine.size(); i += 5) mine[i]->cancel();  // some after they finished
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(ledger.waitForAll());
  ledger.expectEachCalledOnce();
  // Without a single cancelled task the run would have shown nothing about the race.
  EXPECT_GT(ledger.cancelled(), 0u);
}

// Sessions made and dropped or invalidated while their tasks run, from several threads.
TEST_P(URLSessionConcurrency, SessionsEndingWhileTasksRunLoseNoCompletion) {
  LoopbackServer server(GetParam());
  server.respond("GET", "/ok", ScriptedResponse::text(200, "ok"));
  constexpr std::size_t kThreads = 4, kSessionsPerThread = 10, kTasksPerSession = 3;
  CallLedger ledger(kThreads * kSessionsPerThread * kTasksPerSession);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t s = 0; s < kSessionsPerThread; ++s) {
        auto session = URLSession::sessionWithConfiguration(LoopbackServer::sessionConfiguration());
        for (std::size_t k = 0; k < kTasksPerSession; ++k) {
          // Numbers the tasks without gaps: t = 1, s = 2, k = 1 give (10 + 2) * 3 + 1 = 37, and
          // the highest is (30 + 9) * 3 + 2 = 119 for 120 slots.
          std::size_t index = (t * kSessionsPerThread + s) * kTasksPerSession + k;
          session
              ->dataTaskWithRequest(URLRequest(server.url("/ok")),
                                    ledger.handler(index, session->delegateQueue()))
              ->resume();
        }
        // Even sessions are invalidated with tasks under way; odd ones just lose their handle.
        if (s % 2 == 0) session->invalidateAndCancel();
        // The handle goes here; the tasks keep what they need.
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(ledger.waitForAll());
  ledger.expectEachCalledOnce();
}

// The cookie store is edited while sessions store cookies into it.
TEST(URLSessionCookieConcurrency, DeletingWhileTasksSetCookiesIsSafe) {
  LoopbackServer server;
  ScriptedResponse setting = ScriptedResponse::text(200, "ok");
  setting.headers.emplace_back("Set-Cookie", "hvx_race=1; Path=/");
  server.respond("GET", "/ok", setting);
  auto session = URLSession::sessionWithConfiguration(LoopbackServer::sessionConfiguration());
  auto storage = HTTPCookieStorage::sharedHTTPCookieStorage();
  constexpr std::size_t kTasks = 60;
  CallLedger ledger(kTasks);
  std::atomic<bool> done{false};
  std::thread editor([&] {
    while (!done.load()) {
      for (const auto& cookie : storage->cookies()) storage->deleteCookie(cookie);
    }
  });
  for (std::size_t i = 0; i < kTasks; ++i) {
    session->dataTaskWithRequest(URLRequest(server.url("/ok")), ledger.handler(i, session->delegateQueue()))
        ->resume();
  }
  // EXPECT and not ASSERT: returning early would destroy `editor` while it is still joinable,
  // which calls std::terminate.
  EXPECT_TRUE(ledger.waitForAll());
  done = true;
  editor.join();
  ledger.expectEachCalledOnce();
  for (const auto& cookie : storage->cookies()) storage->deleteCookie(cookie);
  EXPECT_TRUE(storage->cookies().empty());
}

INSTANTIATE_TEST_SUITE_P(Transports, URLSessionConcurrency,
                         ::testing::Values(LoopbackServer::Transport::HTTP, LoopbackServer::Transport::HTTPS),
                         [](const auto& info) {
                           return info.param == LoopbackServer::Transport::HTTP ? "HTTP" : "HTTPS";
                         });

}  // namespace
}  // namespace hvx::platform
