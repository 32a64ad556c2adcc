// HVXAccountConfiguration: the host's configuration of an account. The host implements this class on
// an object of its own and hands it to HVXAccount::accountWithConfiguration; every URL, identifier and
// keychain name the account uses comes from it at run time, and the account reads no other source.
//
// The six required operations are pure virtual. The six optional ones have defaults that give what an
// object that does not implement them gets: no access group, no reload on every access, no
// reachability indicator, no report of an automatic sign-out, no notice of a sign-in attempt and no
// presentation context.
//
// Thread safety: the account sends operations from several threads (the thread that creates it, the
// host's threads, its keychain queue, the main queue and, for description(), a global queue), so every
// operation must answer from any thread. authenticationObject, keychainName, serviceProvider,
// keychainAccessGroup and reloadAuthenticationFromKeychainOnEveryAccess may run on the account's
// keychain queue while another thread waits for that queue: they must not call back into the account
// (an identity read, a sign-in, a refresh), or the keychain load would wait for itself.
//
// The account asks for each value afresh when it needs it and caches none, except the indicator of
// createAccountReachabilityIndicator, which it asks for once, when it is created.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "HVXAccount/Platform/Export.h"
#include "HVXAccount/Platform/URL.h"

namespace hvx {

namespace platform {
// The host's presentation context of the web authentication session (defined with that session).
class WebAuthenticationPresentationContextProviding;
}  // namespace platform

class HVXAccount;
class HVXAuthentication;
class HVXReachabilityManager;

class HVX_EXPORT HVXAccountConfiguration {
 public:
  virtual ~HVXAccountConfiguration();

  // ---- Required operations.

  // A NEW token record on every call (never null, never one returned before), with the fixed fields
  // filled (service provider, token URL, redirect URI, client ID, audience, scope) and no tokens. The
  // account fills it from the keychain, a token response or a code exchange, then holds or drops it.
  virtual std::shared_ptr<HVXAuthentication> authenticationObject() = 0;

  // The authorization endpoint. Its query is replaced by the sign-in items of the sign-in URL.
  virtual platform::URL authorizationURL() = 0;

  // The account name of the token keychain item; the same value on every call.
  virtual std::string keychainName() = 0;

  // The service name of the token keychain item; the same value on every call.
  virtual std::string serviceProvider() = 0;

  // The OAuth client ID outside a token record ("client_id" of the browser sign-out URL, the client of
  // the Sign in with Apple exchange). nullopt ends a Sign in with Apple attempt silently.
  virtual std::optional<std::string> clientID() = 0;

  // The identity server's sign-out page (its query becomes "client_id"); nullopt: a browser sign-out
  // does nothing.
  virtual std::optional<platform::URL> signOutURL() = 0;

  // ---- Optional operations.

  // The access group of the token keychain item; nullopt (the default): no access group.
  virtual std::optional<std::string> keychainAccessGroup();

  // True makes every identity read go through a keychain load, and lets a load look in the keychain
  // even while the account believes it empty. Default: false.
  virtual bool reloadAuthenticationFromKeychainOnEveryAccess();

  // The network indicator the account keeps for its whole life and starts monitoring at once. Asked
  // once, while the account is created, on the creating thread. nullptr (the default): the network
  // always counts as reachable.
  virtual std::shared_ptr<HVXReachabilityManager> createAccountReachabilityIndicator();

  // Told, on the main queue in a turn after the automatic sign-out, that the identity server rejected
  // the refresh token and the account signed itself out. `emailAddress` is the address that was signed
  // in (the ID token's, else the token response's), or nullopt. Default: nothing.
  virtual void accountDidAutomaticallySignOutFromEmailAddress(const std::shared_ptr<HVXAccount>& account,
                                                              const std::optional<std::string>& emailAddress);

  // A notice sent as the first step of every browser sign-in. Default: nothing.
  virtual void signInAttempted();

  // The presentation context of the web authentication session; nullptr (the default): the sign-in
  // URL opens in the default browser instead.
  virtual std::shared_ptr<platform::WebAuthenticationPresentationContextProviding>
  webAuthenticationContextProvider();

  // ---- Description.

  // The text that names this configuration in the log (written as public text when monitoring starts
  // and at every reachability change), so it must hold nothing that may not appear in the log.
  // Default: "<" the dynamic class name ": 0x" the object's address ">".
  virtual std::string description() const;

 protected:
  HVXAccountConfiguration() = default;
  HVXAccountConfiguration(const HVXAccountConfiguration&) = default;
  HVXAccountConfiguration& operator=(const HVXAccountConfiguration&) = default;
};

}  // namespace hvx
