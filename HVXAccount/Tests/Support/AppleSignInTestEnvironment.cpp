/*
 * Puts the fake Apple ID provider and the helpers' URL session in place on top of the account's
 * surroundings, and takes them away again in the reverse order.
 */
#include "HVXAccount/Tests/Support/AppleSignInTestEnvironment.h"

#include "HVXAccount/Platform/AppleIDAuthorization.h"
#include "HVXAccount/Source/AppleSignInHelper.h"

namespace hvx::test {

void AppleSignInTestEnvironment::install(std::shared_ptr<platform::Clock> clock) {
  AccountTestEnvironment::install(std::move(clock));
  platform::setAppleIDAuthorizationProvider(provider);
  AppleSignInHelper::setURLSession(session);
}

void AppleSignInTestEnvironment::uninstall() {
  AppleSignInHelper::setURLSession(nullptr);
  platform::setAppleIDAuthorizationProvider(nullptr);
  AccountTestEnvironment::uninstall();
}

}  // namespace hvx::test
