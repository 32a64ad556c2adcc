// What a Sign in with Apple test works with: the account's surroundings (AccountTestEnvironment), a
// fake Apple ID provider installed for the process, and a loopback Auth0 tenant whose certificate the
// helpers' URL session trusts. A fixture calls install() in SetUp and uninstall() in TearDown.
#pragma once

#include <memory>

#include "HVXAccount/Platform/Clock.h"
#include "HVXAccount/Platform/URLSession.h"
#include "HVXAccount/Tests/Support/AccountTestSupport.h"
#include "HVXAccount/Tests/Support/FakeAppleIDProvider.h"
#include "HVXAccount/Tests/Support/FakeAuth0.h"

namespace hvx::test {

class AppleSignInTestEnvironment : public AccountTestEnvironment {
 public:
  // Installs the account's surroundings, the provider and the helpers' session.
  void install(std::shared_ptr<platform::Clock> clock = nullptr);
  // Removes what install() installed.
  void uninstall();

  std::shared_ptr<FakeAppleIDProvider> provider = std::make_shared<FakeAppleIDProvider>();
  FakeAuth0 fake;
  std::shared_ptr<platform::URLSession> session =
      platform::URLSession::sessionWithConfiguration(FakeAuth0::sessionConfiguration());
};

}  // namespace hvx::test
