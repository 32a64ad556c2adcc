// An Apple ID authorization provider for tests, in place of the Apple ID sheet: it keeps every
// performRequests call pending until the test completes it with a credential or an error, on the
// test's thread or one of its choosing. Install it with setAppleIDAuthorizationProvider.
//
// Safe to use from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HVXAccount/Platform/AppleIDAuthorization.h"

namespace hvx::test {

class FakeAppleIDProvider final : public platform::AppleIDAuthorizationProvider {
 public:
  // One performRequests call.
  struct Attempt {
    std::vector<std::shared_ptr<platform::AuthorizationRequest>> requests;
    std::shared_ptr<platform::Window> anchor;
    platform::AuthorizationCompletion completion;
  };

  void performRequests(const std::vector<std::shared_ptr<platform::AuthorizationRequest>>& requests,
                       const std::shared_ptr<platform::Window>& anchor,
                       platform::AuthorizationCompletion completion) override;

  std::size_t attemptCount() const;
  // Attempt `index` (in the order they arrived), to inspect.
  Attempt attempt(std::size_t index) const;

  // Completes attempt `index` (each may be completed once; the completion is dropped afterwards).
  void complete(std::size_t index, std::shared_ptr<const platform::AuthorizationCredential> credential);
  void fail(std::size_t index, platform::Error error);
  // An Apple ID credential carrying `code` as its authorization code bytes (nullopt: none).
  void completeWithCode(std::size_t index, std::optional<std::string> code);

  // The errors the user's cancel and a failed authorization give.
  static platform::Error canceledError();
  static platform::Error failedError();

 private:
  platform::AuthorizationCompletion take(std::size_t index);

  mutable std::mutex mutex_;
  std::vector<Attempt> attempts_;
};

}  // namespace hvx::test
