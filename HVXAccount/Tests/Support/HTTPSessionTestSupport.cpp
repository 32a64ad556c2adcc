/*
 * Completions made by handler() append their outcome, under a mutex, to a state they share with
 * the recorder, and the waiting methods watch that record while they run the main queue on the
 * test's thread. The environment supplies the account and the session whose requests are recorded
 * this way.
 */
#include "HVXAccount/Tests/Support/HTTPSessionTestSupport.h"

#include <gtest/gtest.h>

#include "HVXAccount/Tests/Support/MainQueuePump.h"

namespace hvx::test {

void HTTPSessionCompletions::watchQueue(std::string name, std::shared_ptr<platform::DispatchQueue> queue) {
  std::lock_guard lock(state_->mutex);
  state_->queues.emplace_back(std::move(name), std::move(queue));
}

HTTPSessionCompletion HTTPSessionCompletions::handler(int tag) {
  return [state = state_, tag](std::optional<platform::Value> value, std::optional<platform::Error> error) {
    std::lock_guard lock(state->mutex);
    std::string queue = platform::isMainQueueCurrent() ? "main" : "other";
    // A watched queue replaces the "main" or "other" label; if several match, the one watched last
    // wins.
    for (const auto& [name, watched] : state->queues) {
      if (watched->isCurrent()) queue = name;
    }
    state->outcomes.push_back({tag, std::move(value), std::move(error), std::move(queue)});
  };
}

std::vector<HTTPSessionOutcome> HTTPSessionCompletions::all() const {
  std::lock_guard lock(state_->mutex);
  return state_->outcomes;
}

std::size_t HTTPSessionCompletions::count() const {
  std::lock_guard lock(state_->mutex);
  return state_->outcomes.size();
}

bool HTTPSessionCompletions::waitForCount(std::size_t count, std::chrono::milliseconds timeout) const {
  // The condition locks just for its own look at the count, so completions can take the mutex
  // while the queue is pumped.
  return pumpMainQueueUntil([&] { return this->count() >= count; }, timeout, "HTTP session completions");
}

HTTPSessionOutcome HTTPSessionCompletions::only() const {
  if (!waitForCount(1)) return {};
  // Runs what is still queued, so that a second call already waiting on the main queue is counted
  // below.
  drainMainQueueFully();
  auto outcomes = all();
  EXPECT_EQ(outcomes.size(), 1u) << "a completion ran more than once";
  return outcomes.front();
}

std::shared_ptr<HVXAccount> HTTPSessionTestEnvironment::makeAcceptedAccount() {
  return makeSignedInAccount(3600, endpoint.issueAccessToken());
}

std::shared_ptr<HVXAccountHTTPSession> HTTPSessionTestEnvironment::makeSession(
    std::shared_ptr<HVXAccount> account, std::optional<platform::URL> baseURL) {
  auto session = HVXAccountHTTPSession::initWithAccount(
      std::move(account), baseURL.value_or(service.baseURL()), LoopbackServer::sessionConfiguration());
  EXPECT_NE(session, nullptr);
  return session;
}

}  // namespace hvx::test
