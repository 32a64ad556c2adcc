#include "DemoConfiguration.h"

#include <cstdio>
#include <utility>

#include "HVXAccount/Platform/Window.h"
#include "HVXAccount/Source/HVXAuthentication.h"

namespace hvx::demo {

namespace {

// The demo runs in a terminal: it has no window of its own to name, so the browser opens on its own.
class TerminalPresentationContext final : public platform::WebAuthenticationPresentationContextProviding {
 public:
  std::shared_ptr<platform::Window> presentationAnchorForWebAuthenticationSession(
      const platform::WebAuthenticationSession&) override {
    return window_;
  }

 private:
  const std::shared_ptr<platform::Window> window_ = platform::Window::create();
};

}  // namespace

DemoConfiguration::DemoConfiguration(DemoSettings settings)
    : settings_(std::move(settings)), presentationContext_(std::make_shared<TerminalPresentationContext>()) {}

std::shared_ptr<HVXAuthentication> DemoConfiguration::authenticationObject() {
  auto record = HVXAuthentication::authenticationWithServiceProvider(
      kDemoServiceProvider, platform::URL::fromString(settings_.tokenURL), settings_.redirectURI,
      settings_.clientID, settings_.audience);
  record->setScope(settings_.scope);
  return record;
}

platform::URL DemoConfiguration::authorizationURL() {
  // The settings were checked when the demo started; an unparsable text cannot reach here.
  return platform::URL::fromString(settings_.authorizationURL).value();
}

std::optional<platform::URL> DemoConfiguration::signOutURL() {
  if (!settings_.signOutURL) return std::nullopt;
  return platform::URL::fromString(*settings_.signOutURL);
}

void DemoConfiguration::accountDidAutomaticallySignOutFromEmailAddress(
    const std::shared_ptr<HVXAccount>&, const std::optional<std::string>& emailAddress) {
  std::printf("      the identity server ended the sign-in of %s; the account signed itself out\n",
              emailAddress.value_or("the user").c_str());
  std::fflush(stdout);
}

std::shared_ptr<platform::WebAuthenticationPresentationContextProviding>
DemoConfiguration::webAuthenticationContextProvider() {
  return presentationContext_;
}

}  // namespace hvx::demo
