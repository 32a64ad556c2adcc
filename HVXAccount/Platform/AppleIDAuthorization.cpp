/*
 * Passes authorization requests to a process-wide provider and reports the outcome to a delegate.
 * A provider is installed first; performRequests() then fetches it, asks for a window to present
 * on, and hands over the requests with a completion that leads to complete(). That method turns
 * whatever came back into one delegate call. Mutexes guard the installed provider and the mutable
 * properties, and none is held while a provider or delegate is called.
 */
#include "HVXAccount/Platform/AppleIDAuthorization.h"

#include <atomic>
#include <utility>

namespace hvx::platform {

namespace {

std::mutex gProviderMutex;
std::shared_ptr<AppleIDAuthorizationProvider> gProvider;  // guarded by gProviderMutex

Error _authorizationError(long code, const char* description) {
  return Error::withDescription(AuthorizationErrorDomain, code, description);
}

}  // namespace

AuthorizationRequest::~AuthorizationRequest() = default;
AuthorizationCredential::~AuthorizationCredential() = default;
AuthorizationControllerDelegate::~AuthorizationControllerDelegate() = default;
AuthorizationControllerPresentationContextProviding::~AuthorizationControllerPresentationContextProviding() =
    default;
AppleIDAuthorizationProvider::~AppleIDAuthorizationProvider() = default;

std::vector<std::string> AuthorizationAppleIDRequest::requestedScopes() const {
  // The scopes are copied under the lock, so a caller's list is unaffected by a later
  // setRequestedScopes().
  std::lock_guard lock(mutex_);
  return requestedScopes_;
}

void AuthorizationAppleIDRequest::setRequestedScopes(std::vector<std::string> scopes) {
  std::lock_guard lock(mutex_);
  requestedScopes_ = std::move(scopes);
}

std::shared_ptr<AuthorizationAppleIDProvider> AuthorizationAppleIDProvider::create() {
  return std::make_shared<AuthorizationAppleIDProvider>(Token{});
}

std::shared_ptr<AuthorizationAppleIDRequest> AuthorizationAppleIDProvider::createRequest() const {
  // Each call makes a new request, so scopes set on one do not show up in another.
  return std::make_shared<AuthorizationAppleIDRequest>(AuthorizationAppleIDRequest::Token{});
}

std::shared_ptr<AuthorizationAppleIDCredential> AuthorizationAppleIDCredential::create(Fields fields) {
  return std::make_shared<AuthorizationAppleIDCredential>(Token{}, std::move(fields));
}

std::shared_ptr<PasswordCredential> PasswordCredential::create(std::string user, std::string password) {
  return std::make_shared<PasswordCredential>(Token{}, std::move(user), std::move(password));
}

std::shared_ptr<Authorization> Authorization::create(
    std::shared_ptr<const AuthorizationCredential> credential) {
  return std::make_shared<Authorization>(Token{}, std::move(credential));
}

void setAppleIDAuthorizationProvider(std::shared_ptr<AppleIDAuthorizationProvider> provider) {
  std::shared_ptr<AppleIDAuthorizationProvider> previous;
  {
    std::lock_guard lock(gProviderMutex);
    // The old provider is swapped out rather than overwritten: its destructor may run foreign
    // code, and if that called back into these functions under the non-recursive mutex, it would
    // deadlock.
    previous = std::exchange(gProvider, std::move(provider));
  }
  // `previous` is released here, outside the lock.
}

std::shared_ptr<AppleIDAuthorizationProvider> appleIDAuthorizationProvider() {
  std::lock_guard lock(gProviderMutex);
  // The caller gets a share of the ownership, so a provider in use survives being replaced
  // meanwhile.
  return gProvider;
}

std::shared_ptr<AuthorizationController> AuthorizationController::initWithAuthorizationRequests(
    std::vector<std::shared_ptr<AuthorizationRequest>> requests) {
  // The controller has to be owned by a shared_ptr, because performRequests() and complete() call
  // shared_from_this().
  return std::make_shared<AuthorizationController>(Token{}, std::move(requests));
}

std::shared_ptr<AuthorizationControllerDelegate> AuthorizationController::delegate() const {
  std::lock_guard lock(mutex_);
  // The controller does not keep its delegate alive; once the delegate is gone, this answers null.
  return delegate_.lock();
}

void AuthorizationController::setDelegate(std::weak_ptr<AuthorizationControllerDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<AuthorizationControllerPresentationContextProviding>
AuthorizationController::presentationContextProvider() const {
  std::lock_guard lock(mutex_);
  return presentationContextProvider_.lock();
}

void AuthorizationController::setPresentationContextProvider(
    std::weak_ptr<AuthorizationControllerPresentationContextProviding> provider) {
  std::lock_guard lock(mutex_);
  presentationContextProvider_ = std::move(provider);
}

void AuthorizationController::performRequests() {
  const auto provider = appleIDAuthorizationProvider();
  // Without a provider the delegate hears of the error before performRequests() returns.
  if (!provider) {
    complete(nullptr, _authorizationError(AuthorizationErrorNotHandled,
                                          "No Apple ID authorization provider is installed."));
    return;
  }
  // The anchor stays null when no context provider is set or it no longer exists, and the provider
  // is called with that null.
  std::shared_ptr<Window> anchor;
  if (const auto context = presentationContextProvider()) {
    anchor = context->presentationAnchorForAuthorizationController(shared_from_this());
  }
  // The completion keeps the controller alive until the provider has answered, once.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  provider->performRequests(requests_, anchor,
                            [self = shared_from_this(), answered](
                                std::shared_ptr<Authorization> authorization, std::optional<Error> error) {
                              // exchange() answers the previous value: the first answer sees false
                              // and goes on, a later one sees true and is dropped. Being atomic,
                              // this also holds when two threads answer at the same moment.
                              if (answered->exchange(true)) return;
                              self->complete(authorization, error);
                            });
}

void AuthorizationController::complete(const std::shared_ptr<Authorization>& authorization,
                                       const std::optional<Error>& error) {
  // The strong reference keeps the delegate alive through the callback. The lock is already
  // released, so the delegate may call setDelegate() from inside it.
  const auto delegate = this->delegate();
  if (!delegate) return;
  // A credential wins even when an error comes with it. An authorization without a credential
  // counts as no answer: the error is reported if there is one, otherwise an invalid response, so
  // a living delegate gets exactly one call.
  if (authorization && authorization->credential()) {
    delegate->authorizationController(shared_from_this(), authorization);
  } else if (error) {
    delegate->authorizationController(shared_from_this(), *error);
  } else {
    delegate->authorizationController(
        shared_from_this(), _authorizationError(AuthorizationErrorInvalidResponse,
                                                "The Apple ID authorization provider answered nothing."));
  }
}

}  // namespace hvx::platform
