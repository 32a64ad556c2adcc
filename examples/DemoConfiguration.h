// DemoConfiguration: the demo host's configuration of its account, as every host writes one: where its
// identity server and web service are, its OAuth client, its keychain item, and the presentation
// context that makes the account sign in through a web authentication session. Immutable after
// creation, so every operation answers from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "HVXAccount/Platform/URL.h"
#include "HVXAccount/Platform/WebAuthenticationSession.h"
#include "HVXAccount/Source/HVXAccountConfiguration.h"

namespace hvx::demo {

struct DemoSettings {
  std::string authorizationURL;
  std::string tokenURL;
  std::optional<std::string> signOutURL;
  std::string clientID;
  std::string redirectURI;
  std::string scope;
  std::optional<std::string> audience;
  std::string webServiceURL;                             // the base URL of the web service (https)
  std::string webServicePath;                            // what the demo asks for below it
  std::optional<std::string> webServiceCertificateFile;  // a PEM file to trust instead of the system's store
};

// The keychain item of the demo's sign-in, the same in every process of the demo.
inline constexpr const char* kDemoKeychainName = "hvx-account-demo";
inline constexpr const char* kDemoServiceProvider = "com.halvex.HVXAccountDemo";

class DemoConfiguration final : public HVXAccountConfiguration {
 public:
  explicit DemoConfiguration(DemoSettings settings);

  std::shared_ptr<HVXAuthentication> authenticationObject() override;
  platform::URL authorizationURL() override;
  std::string keychainName() override { return kDemoKeychainName; }
  std::string serviceProvider() override { return kDemoServiceProvider; }
  std::optional<std::string> clientID() override { return settings_.clientID; }
  std::optional<platform::URL> signOutURL() override;
  void accountDidAutomaticallySignOutFromEmailAddress(
      const std::shared_ptr<HVXAccount>& account, const std::optional<std::string>& emailAddress) override;
  std::shared_ptr<platform::WebAuthenticationPresentationContextProviding> webAuthenticationContextProvider()
      override;
  std::string description() const override { return "<DemoConfiguration>"; }

  const DemoSettings& settings() const { return settings_; }

 private:
  const DemoSettings settings_;
  const std::shared_ptr<platform::WebAuthenticationPresentationContextProviding> presentationContext_;
};

}  // namespace hvx::demo
