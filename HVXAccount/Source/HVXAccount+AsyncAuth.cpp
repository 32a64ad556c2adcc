// The awaitable form of the refresh gate: refreshedAuthentication.
#include <atomic>
#include <utility>

#include "HVXAccount/Platform/Dispatch.h"
#include "HVXAccount/Source/HVXAccount.h"
#include "HVXAccount/Source/HVXAuthentication.h"

namespace hvx {

namespace {

constexpr const char* kContinuationLabel = "refreshedAuthentication";

// The one continuation of an await, owned by the block that the gate holds: it resumes the awaiting
// coroutine exactly once, on the global queue, so that the caller's code never runs on the
// authentication queue. Dropped without a call, it resumes with nullptr rather than leave the caller
// suspended for ever.
class Continuation {
 public:
  Continuation(std::coroutine_handle<> awaiting, std::shared_ptr<HVXAuthentication>* result)
      : awaiting_(awaiting), result_(result) {}
  Continuation(const Continuation&) = delete;
  Continuation& operator=(const Continuation&) = delete;

  ~Continuation() {
    if (resumed_.exchange(true, std::memory_order_acq_rel)) return;
    HVXAccount::log().error(
        "%{public}@ dropped its authenticated block without calling it; resuming with none",
        {std::string(kContinuationLabel)});
    resumeOnGlobalQueue();
  }

  void resume(std::shared_ptr<HVXAuthentication> record) {
    if (resumed_.exchange(true, std::memory_order_acq_rel)) {
      HVXAccount::log().error(
          "%{public}@ called its authenticated block more than once; the later call is ignored",
          {std::string(kContinuationLabel)});
      return;
    }
    *result_ = std::move(record);  // the queue hand-off below orders this before the resumption
    resumeOnGlobalQueue();
  }

 private:
  void resumeOnGlobalQueue() {
    platform::DispatchQueue::global()->async([awaiting = awaiting_] { awaiting.resume(); });
  }

  const std::coroutine_handle<> awaiting_;
  std::shared_ptr<HVXAuthentication>* const result_;  // in the awaiter, in the suspended coroutine's frame
  std::atomic<bool> resumed_{false};
};

}  // namespace

HVXRefreshedAuthenticationAwaiter HVXAccount::refreshedAuthentication() {
  return HVXRefreshedAuthenticationAwaiter(shared_from_this());
}

HVXRefreshedAuthenticationAwaiter::HVXRefreshedAuthenticationAwaiter(std::shared_ptr<HVXAccount> account)
    : account_(std::move(account)) {}

HVXRefreshedAuthenticationAwaiter::HVXRefreshedAuthenticationAwaiter(
    std::shared_ptr<HVXAccount> account, std::function<void(AuthenticatedBlock)> dispatch)
    : account_(std::move(account)), dispatch_(std::move(dispatch)) {}

void HVXRefreshedAuthenticationAwaiter::await_suspend(std::coroutine_handle<> awaiting) {
  auto continuation = std::make_shared<Continuation>(awaiting, &result_);
  AuthenticatedBlock block = [continuation =
                                  std::move(continuation)](std::shared_ptr<HVXAuthentication> record) {
    continuation->resume(std::move(record));
  };
  // The coroutine may resume (and this awaiter go) before the gate returns: nothing of `this` is used
  // after the hand-over.
  if (dispatch_) {
    auto dispatch = std::move(dispatch_);
    dispatch(std::move(block));
  } else {
    const auto account = account_;
    account->dispatchAuthenticatedBlock(std::move(block));
  }
}

}  // namespace hvx
