/*
 * Queues authorization attempts and lets the test finish them later by index. performRequests
 * stores the completion and returns at once; complete, fail and completeWithCode fetch it through
 * take(), which hands it out once. Completions run on the thread of the test's call, outside the
 * lock.
 */
#include "HVXAccount/Tests/Support/FakeAppleIDProvider.h"

#include <stdexcept>
#include <utility>

namespace hvx::test {

void FakeAppleIDProvider::performRequests(
    const std::vector<std::shared_ptr<platform::AuthorizationRequest>>& requests,
    const std::shared_ptr<platform::Window>& anchor, platform::AuthorizationCompletion completion) {
  std::lock_guard lock(mutex_);
  attempts_.push_back({requests, anchor, std::move(completion)});
}

std::size_t FakeAppleIDProvider::attemptCount() const {
  std::lock_guard lock(mutex_);
  return attempts_.size();
}

// Returns a copy, completion included, so looking at an attempt does not use it up. An index that
// has not arrived yet throws, so wait on attemptCount() first.
FakeAppleIDProvider::Attempt FakeAppleIDProvider::attempt(std::size_t index) const {
  std::lock_guard lock(mutex_);
  if (index >= attempts_.size()) throw std::out_of_range("no such attempt");
  return attempts_[index];
}

// Leaves null in place of the completion but keeps the attempt, so later indexes do not shift and
// a second completion of the same attempt does nothing.
platform::AuthorizationCompletion FakeAppleIDProvider::take(std::size_t index) {
  std::lock_guard lock(mutex_);
  if (index >= attempts_.size()) throw std::out_of_range("no such attempt");
  return std::exchange(attempts_[index].completion, nullptr);
}

void FakeAppleIDProvider::complete(std::size_t index,
                                   std::shared_ptr<const platform::AuthorizationCredential> credential) {
  // take() has released the lock by now, so the completion may start another performRequests
  // without a deadlock.
  if (auto completion = take(index))
    completion(platform::Authorization::create(std::move(credential)), std::nullopt);
}

void FakeAppleIDProvider::fail(std::size_t index, platform::Error error) {
  if (auto completion = take(index)) completion(nullptr, std::move(error));
}

// Everything but the code is fixed, so tests can compare against these values. A nullopt code
// still completes with a credential, not with an error.
void FakeAppleIDProvider::completeWithCode(std::size_t index, std::optional<std::string> code) {
  platform::AuthorizationAppleIDCredential::Fields fields;
  fields.user = "001234.apple-user";
  fields.authorizationCode = std::move(code);
  fields.identityToken = "apple.identity.token";
  fields.email = "ada@privaterelay.apple.test";
  platform::PersonNameComponents name;
  name.givenName = "Ada";
  name.familyName = "Lovelace";
  fields.fullName = name;
  fields.authorizedScopes = {platform::AuthorizationScopeFullName, platform::AuthorizationScopeEmail};
  complete(index, platform::AuthorizationAppleIDCredential::create(std::move(fields)));
}

platform::Error FakeAppleIDProvider::canceledError() {
  return platform::Error::withDescription(platform::AuthorizationErrorDomain,
                                          platform::AuthorizationErrorCanceled,
                                          "The user canceled the authorization attempt.");
}

platform::Error FakeAppleIDProvider::failedError() {
  return platform::Error::withDescription(platform::AuthorizationErrorDomain,
                                          platform::AuthorizationErrorFailed,
                                          "The authorization attempt failed.");
}

}  // namespace hvx::test
