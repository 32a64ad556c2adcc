// Test fixtures of the authenticated HTTP session: a record of request completions (what each was called
// with and on which queue it ran; waiting drains the main queue, the default delivery queue, on the
// test's thread), and the account's test surroundings with a web service that accepts the token
// endpoint's latest access token. The record is safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HVXAccount/Platform/Dispatch.h"
#include "HVXAccount/Platform/Error.h"
#include "HVXAccount/Platform/Json.h"
#include "HVXAccount/Source/HVXAccountHTTPSession.h"
#include "HVXAccount/Tests/Support/AccountTestSupport.h"
#include "HVXAccount/Tests/Support/AuthenticatedWebService.h"

namespace hvx::test {

struct HTTPSessionOutcome {
  int tag = 0;
  std::optional<platform::Value> value;
  std::optional<platform::Error> error;
  std::string queue;  // "main", the name of a watched queue, or "other"
};

class HTTPSessionCompletions {
 public:
  // Completions name the queue they run on from these (the main queue is always known as "main").
  void watchQueue(std::string name, std::shared_ptr<platform::DispatchQueue> queue);

  // A completion that records its call under `tag` (also when it runs after this object is gone).
  HTTPSessionCompletion handler(int tag = 0);

  std::vector<HTTPSessionOutcome> all() const;
  std::size_t count() const;
  // Waits (draining the main queue) until `count` completions have run; false, with a test failure,
  // after `timeout`.
  bool waitForCount(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Waits for the first completion and answers it; fails the test when more than one has run by then.
  HTTPSessionOutcome only() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<std::pair<std::string, std::shared_ptr<platform::DispatchQueue>>> queues;
    std::vector<HTTPSessionOutcome> outcomes;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The surroundings of AccountTestEnvironment and a web service of its token endpoint.
class HTTPSessionTestEnvironment : public AccountTestEnvironment {
 public:
  // Settles while the web service still answers.
  ~HTTPSessionTestEnvironment() { settle(); }

  // A signed-in account whose access token, fresh for an hour, the web service accepts.
  std::shared_ptr<HVXAccount> makeAcceptedAccount();
  // A session of `account` below `baseURL` (the web service's when nullopt) that trusts the service.
  std::shared_ptr<HVXAccountHTTPSession> makeSession(std::shared_ptr<HVXAccount> account,
                                                     std::optional<platform::URL> baseURL = std::nullopt);
  // The "Authorization" value the web service accepts now.
  std::string acceptedBearer() const { return "Bearer " + endpoint.latestAccessToken(); }

  AuthenticatedWebService service{endpoint};
};

}  // namespace hvx::test
