/*
 * Supplies the fallback behaviour of a configuration, so a concrete host class has to override
 * only the pure virtual operations and the optional ones it cares about. The fallbacks keep no
 * state and answer with nothing, false or null.
 */
#include "HVXAccount/Source/HVXAccountConfiguration.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <typeinfo>

namespace hvx {

HVXAccountConfiguration::~HVXAccountConfiguration() = default;

std::optional<std::string> HVXAccountConfiguration::keychainAccessGroup() { return std::nullopt; }

bool HVXAccountConfiguration::reloadAuthenticationFromKeychainOnEveryAccess() { return false; }

std::shared_ptr<HVXReachabilityManager> HVXAccountConfiguration::createAccountReachabilityIndicator() {
  return nullptr;
}

void HVXAccountConfiguration::accountDidAutomaticallySignOutFromEmailAddress(
    const std::shared_ptr<HVXAccount>& /*account*/, const std::optional<std::string>& /*emailAddress*/) {}

void HVXAccountConfiguration::signInAttempted() {}

std::shared_ptr<platform::WebAuthenticationPresentationContextProviding>
HVXAccountConfiguration::webAuthenticationContextProvider() {
  return nullptr;
}

std::string HVXAccountConfiguration::description() const {
  // The class is polymorphic, so typeid on the object yields the most derived class, and a host's
  // subclass shows up under its own name.
  const char* mangled = typeid(*this).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // The text is copied into a string before the free below, because __cxa_demangle returns a
  // malloc buffer the caller owns. On failure the mangled name is used, and freeing null does
  // nothing.
  std::string name = (status == 0 && demangled) ? demangled : mangled;
  std::free(demangled);
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return "<" + name + ": " + address + ">";
}

}  // namespace hvx
