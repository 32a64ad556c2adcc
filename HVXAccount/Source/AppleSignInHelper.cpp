/*
 * Runs an Apple ID authorization and trades its code at Auth0 for tokens that go into the account.
 * signIn registers the helper as the controller's delegate and anchor, and the controller reports
 * through one of the two authorizationController overloads. The success overload drops unusable
 * credentials and starts the exchange, whose callback turns the answer into a response dictionary
 * for the account. The replacement session is shared by all helpers behind one mutex, while each
 * helper has a mutex for its delegate.
 */
#include "HVXAccount/Source/AppleSignInHelper.h"

#include <cstdio>
#include <utility>
#include <variant>

#include "HVXAccount/Platform/Auth0.h"
#include "HVXAccount/Platform/Clock.h"
#include "HVXAccount/Platform/Text.h"
#include "HVXAccount/Source/HVXAccount.h"
#include "HVXAccount/Source/HVXAccountConfiguration.h"

namespace hvx {

namespace {

constexpr const char* kAuthorizationFailurePrefix = "ASAuthorizationController didCompleteWithError: ";
constexpr const char* kExchangeFailurePrefix = "Auth0 login with Apple authorization code error: ";

std::mutex gSessionMutex;
std::shared_ptr<platform::URLSession> gReplacementSession;  // guarded by gSessionMutex

std::shared_ptr<platform::URLSession> _session() {
  std::lock_guard lock(gSessionMutex);
  return gReplacementSession ? gReplacementSession : platform::URLSession::sharedSession();
}

// Writes `prefix`, `text` and a line feed to standard output as one line, so that lines of attempts on
// two threads never mix.
void _printLine(const char* prefix, const std::string& text) {
  // Built first and written by a single fwrite, which locks the stream for the whole call;
  // separate writes could interleave with another thread's.
  const std::string line = prefix + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The token response dictionary of exchanged credentials.
Value _responseDictionaryForCredentials(const platform::Auth0Credentials& credentials) {
  // The credentials carry the expiry as a point in time, while the dictionary takes the seconds
  // left from now: a token expiring at 12:00:00, converted at 11:00:00, gives 3600. A point
  // already past gives a negative number.
  Value dictionary = {
      {"access_token", credentials.accessToken},
      {"expires_in", platform::timeIntervalBetween(platform::currentDate(), credentials.expiresIn)},
      {"id_token", credentials.idToken},
      {"token_type", credentials.tokenType},
  };
  if (credentials.refreshToken) dictionary["refresh_token"] = *credentials.refreshToken;
  if (credentials.scope) dictionary["scope"] = *credentials.scope;
  return dictionary;
}

}  // namespace

AppleSignInHelperDelegate::~AppleSignInHelperDelegate() = default;

std::shared_ptr<AppleSignInHelper> AppleSignInHelper::initWithWindow(std::shared_ptr<platform::Window> window,
                                                                     std::shared_ptr<HVXAccount> account,
                                                                     std::string scope, std::string audience,
                                                                     std::string domain) {
  // signIn needs shared_from_this, so the helper must be owned by a shared_ptr. The private Token
  // keeps outside callers from using the public constructor that make_shared requires.
  return std::make_shared<AppleSignInHelper>(Token{}, std::move(window), std::move(account), std::move(scope),
                                             std::move(audience), std::move(domain));
}

AppleSignInHelper::AppleSignInHelper(Token, std::shared_ptr<platform::Window> window,
                                     std::shared_ptr<HVXAccount> account, std::string scope,
                                     std::string audience, std::string domain)
    : window_(std::move(window)),
      account_(std::move(account)),
      scope_(std::move(scope)),
      audience_(std::move(audience)),
      domain_(std::move(domain)) {}

AppleSignInHelper::~AppleSignInHelper() = default;

std::shared_ptr<AppleSignInHelperDelegate> AppleSignInHelper::delegate() const {
  // Answers a copy, so callers can call the delegate with the lock released and keep it alive for
  // that call even when setDelegate replaces it meanwhile.
  std::lock_guard lock(delegateMutex_);
  return delegate_;
}

void AppleSignInHelper::setDelegate(std::shared_ptr<AppleSignInHelperDelegate> delegate) {
  // Dropping the last reference runs the host's destructor; if that called delegate() or
  // setDelegate() with the lock held, the non-recursive mutex would deadlock.
  std::shared_ptr<AppleSignInHelperDelegate> previous;
  {
    std::lock_guard lock(delegateMutex_);
    previous = std::exchange(delegate_, std::move(delegate));
  }
  // `previous` is released here, outside the lock.
}

void AppleSignInHelper::signIn() {
  const auto provider = platform::AuthorizationAppleIDProvider::create();
  const auto request = provider->createRequest();
  request->setRequestedScopes({platform::AuthorizationScopeFullName, platform::AuthorizationScopeEmail});
  const auto controller = platform::AuthorizationController::initWithAuthorizationRequests({request});
  // Held weakly by the controller: while the sheet is up the host keeps the helper alive.
  controller->setDelegate(std::weak_ptr<platform::AuthorizationControllerDelegate>(shared_from_this()));
  controller->setPresentationContextProvider(
      std::weak_ptr<platform::AuthorizationControllerPresentationContextProviding>(shared_from_this()));
  // Comes last, so that the scopes, delegate and anchor are in place before a callback can arrive.
  controller->performRequests();
}

std::shared_ptr<platform::Window> AppleSignInHelper::presentationAnchorForAuthorizationController(
    const std::shared_ptr<platform::AuthorizationController>&) {
  return window_;
}

void AppleSignInHelper::authorizationController(
    const std::shared_ptr<platform::AuthorizationController>&,
    const std::shared_ptr<platform::Authorization>& authorization) {
  // A null authorization and a credential of another kind both become a null pointer here, so one
  // check covers them.
  const auto credential = std::dynamic_pointer_cast<const platform::AuthorizationAppleIDCredential>(
      authorization ? authorization->credential() : nullptr);
  if (!credential) return;
  const auto& code = credential->authorizationCode();
  if (!code) return;
  if (!platform::isValidUTF8(*code)) return;
  const auto configuration = account_ ? account_->configuration() : nullptr;
  if (!configuration) return;
  const auto clientID = configuration->clientID();
  if (!clientID) return;

  // The session is picked now rather than in signIn, so a setURLSession call made while the sheet
  // is up still applies to this exchange.
  const auto auth0 = platform::Auth0Authentication::authentication(*clientID, domain_, _session());
  // The callback holds the helper, and with it the account and the delegate, until the outcome is told.
  auth0->loginWithAppleAuthorizationCode(*code, audience_, scope_)
      .start([self = shared_from_this()](platform::Auth0Result result) {
        if (const auto* error = std::get_if<platform::Auth0AuthenticationError>(&result)) {
          _printLine(kExchangeFailurePrefix, error->debugDescription());
          if (const auto delegate = self->delegate()) delegate->appleSignInHelperDidFail();
          return;
        }
        // account_ cannot be null here: it is const and has already supplied the configuration. It
        // is updated before the delegate is told, so a delegate that reads the account finds the
        // update done.
        self->account_->signInWithResponseDictionary(
            _responseDictionaryForCredentials(std::get<platform::Auth0Credentials>(result)));
        if (const auto delegate = self->delegate()) delegate->appleSignInHelperDidSucceed();
      });
}

void AppleSignInHelper::authorizationController(const std::shared_ptr<platform::AuthorizationController>&,
                                                const platform::Error& error) {
  _printLine(kAuthorizationFailurePrefix, error.localizedDescription());
  // The this-> is required: inside its own initialiser the new variable already hides the method
  // of the same name.
  if (const auto delegate = this->delegate()) delegate->appleSignInHelperDidFail();
}

void AppleSignInHelper::setURLSession(std::shared_ptr<platform::URLSession> session) {
  std::lock_guard lock(gSessionMutex);
  gReplacementSession = std::move(session);
}

}  // namespace hvx
