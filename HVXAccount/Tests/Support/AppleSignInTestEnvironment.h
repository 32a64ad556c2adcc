// What a Sign in with Apple test works with: the account's surroundings (AccountTestEnvironment), a
// fake Apple ID provider installed for the process, and a loopback Auth0 tenant whose certificate the
// helpers' URL session trusts. Installed for the lifetime of the object: a fixture derives from it.
#pragma once

#include <memory>

#include "HVXAccount/Platform/AppleIDAuthorization.h"
#include "HVXAccount/Platform/Clock.h"
#include "HVXAccount/Platform/URLSession.h"
#include "HVXAccount/Source/AppleSignInHelper.h"
#include "HVXAccount/Tests/Support/AccountTestSupport.h"
#include "HVXAccount/Tests/Support/FakeAppleIDProvider.h"
#include "HVXAccount/Tests/Support/FakeAuth0.h"
#include "HVXAccount/Tests/Support/ScopedSeam.h"

namespace hvx::test {

class AppleSignInTestEnvironment : public AccountTestEnvironment {
 public:
  // Installs the account's surroundings (with `clock`, when given), the provider and the helpers' session.
  explicit AppleSignInTestEnvironment(std::shared_ptr<platform::ManualClock> clock = nullptr)
      : AccountTestEnvironment(std::move(clock)) {}
  // Settles while the tenant still answers; the seams then go.
  ~AppleSignInTestEnvironment() { settle(); }

  std::shared_ptr<FakeAppleIDProvider> provider = std::make_shared<FakeAppleIDProvider>();
  FakeAuth0 fake;
  std::shared_ptr<platform::URLSession> session =
      platform::URLSession::sessionWithConfiguration(FakeAuth0::sessionConfiguration());

 private:
  ScopedSeam<platform::setAppleIDAuthorizationProvider> providerSeam_{provider};
  ScopedSeam<AppleSignInHelper::setURLSession> sessionSeam_{session};
};

}  // namespace hvx::test
