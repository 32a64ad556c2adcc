// Records the completions of HVXAccountHTTPSession requests for tests: what each was called with and on
// which queue it ran. Waiting drains the main queue on the test's thread (the default delivery queue).
// Safe from any thread.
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

}  // namespace hvx::test
