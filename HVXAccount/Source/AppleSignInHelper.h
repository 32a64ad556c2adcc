// AppleSignInHelper: signs the user of an HVXAccount in with their Apple ID. It asks for an Apple ID
// (full name and e-mail) through the platform's Apple ID authorization, anchored at the host's window,
// exchanges the Apple authorization code at the Auth0 identity service for the account's tokens, installs
// them with the account's signInWithResponseDictionary, and tells its delegate the outcome.
//
// The host makes a helper with initWithWindow, sets the delegate, calls signIn and keeps the helper until
// the delegate has heard the outcome (an exchange under way keeps it alive by itself). Each signIn is an
// attempt of its own; several may run at once, each reporting by itself.
//
// Outcomes:
// - success: the account holds, has stored and reports the new record; then appleSignInHelperDidSucceed;
// - a failed or cancelled Apple ID authorization: one line "ASAuthorizationController didCompleteWithError:
//   <description>" on standard output, then appleSignInHelperDidFail; the account is untouched;
// - a failed exchange (no https URL from the domain, transport error, an error answer, an answer that
//   cannot be read): one line "Auth0 login with Apple authorization code error: <debug description>" on
//   standard output, then appleSignInHelperDidFail; a record held before stays;
// - silent ends (no output, no delegate call, nothing sent): the credential is not an Apple ID credential,
//   it has no authorization code, the code is not UTF-8, the account has no configuration, or the
//   configuration gives no client ID.
//
// Threads: signIn runs on the caller's thread. An authorization's failure is told on the thread on
// which the Apple ID provider completed; the exchange's outcome (with the account's keychain write and
// status observers) on the delegate queue of the helper's URL session, never on the main queue. A
// delegate that touches the user interface moves to the main queue itself.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "HVXAccount/Platform/AppleIDAuthorization.h"
#include "HVXAccount/Platform/Export.h"
#include "HVXAccount/Platform/URLSession.h"
#include "HVXAccount/Platform/Window.h"

namespace hvx {

class HVXAccount;

// Implemented by the host: told the outcome of each attempt.
class HVX_EXPORT AppleSignInHelperDelegate {
 public:
  virtual ~AppleSignInHelperDelegate();
  // The account has been handed the tokens of a successful exchange.
  virtual void appleSignInHelperDidSucceed() = 0;
  // The Apple ID authorization failed or was cancelled, or the exchange failed.
  virtual void appleSignInHelperDidFail() = 0;
};

class HVX_EXPORT AppleSignInHelper : public std::enable_shared_from_this<AppleSignInHelper>,
                                     public platform::AuthorizationControllerDelegate,
                                     public platform::AuthorizationControllerPresentationContextProviding {
  struct Token {};

 public:
  // A helper for `account`, anchored at `window`, that asks Auth0 at `domain` (its host name, with or
  // without "https://") for `scope` and `audience`. Nothing is checked: empty texts are sent as they are.
  static std::shared_ptr<AppleSignInHelper> initWithWindow(std::shared_ptr<platform::Window> window,
                                                           std::shared_ptr<HVXAccount> account,
                                                           std::string scope, std::string audience,
                                                           std::string domain);
  // A helper is never made without its five values.
  AppleSignInHelper() = delete;
  AppleSignInHelper(Token, std::shared_ptr<platform::Window> window, std::shared_ptr<HVXAccount> account,
                    std::string scope, std::string audience, std::string domain);
  AppleSignInHelper(const AppleSignInHelper&) = delete;
  AppleSignInHelper& operator=(const AppleSignInHelper&) = delete;
  ~AppleSignInHelper() override;

  // Told of the outcome of each attempt; held strongly (a delegate that holds the helper keeps both
  // alive until one lets go). nullptr at creation.
  virtual std::shared_ptr<AppleSignInHelperDelegate> delegate() const;
  virtual void setDelegate(std::shared_ptr<AppleSignInHelperDelegate> delegate);

  // Starts one Apple ID authorization asking for the full name and the e-mail address, and returns.
  virtual void signIn();

  // ---- The Apple ID authorization's callbacks (only the controller that signIn makes calls them).

  // The window given at creation.
  std::shared_ptr<platform::Window> presentationAnchorForAuthorizationController(
      const std::shared_ptr<platform::AuthorizationController>& controller) final;
  // Takes the authorization code and starts the exchange.
  void authorizationController(const std::shared_ptr<platform::AuthorizationController>& controller,
                               const std::shared_ptr<platform::Authorization>& authorization) final;
  // Reports the failure.
  void authorizationController(const std::shared_ptr<platform::AuthorizationController>& controller,
                               const platform::Error& error) final;

  // The URL session of every later exchange, of every helper (for tests: a trusted CA file); nullptr
  // restores the shared session.
  static void setURLSession(std::shared_ptr<platform::URLSession> session);

 private:
  const std::shared_ptr<platform::Window> window_;
  const std::shared_ptr<HVXAccount> account_;
  const std::string scope_;
  const std::string audience_;
  const std::string domain_;

  mutable std::mutex delegateMutex_;  // guards delegate_
  std::shared_ptr<AppleSignInHelperDelegate> delegate_;
};

}  // namespace hvx
