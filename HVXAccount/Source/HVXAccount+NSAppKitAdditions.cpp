// The browser sign-in of the account: the sign-in page in a web authentication session or the default
// browser, the redirect's code, the browser sign-out, and two small readers.
#include <utility>

#include "HVXAccount/Platform/Host.h"
#include "HVXAccount/Platform/Log.h"
#include "HVXAccount/Platform/NotificationCenter.h"
#include "HVXAccount/Platform/WebAuthenticationSession.h"
#include "HVXAccount/Platform/Workspace.h"
#include "HVXAccount/Source/HVXAccount.h"
#include "HVXAccount/Source/HVXAccountConfiguration.h"
#include "HVXAccount/Source/HVXAuthentication.h"

namespace hvx {

namespace {

constexpr const char* kAccountMenuControllerDidUpdateViews = "AccountMenuControllerDidUpdateViews";

void _logFailedSignInAttempt(const std::string& description) {
  platform::processLog("Sign in attempt failed - " + description);
}

// The URL scheme whose redirect ends a sign-in: the redirect URI's, or that of the URL in its
// "launchUrl" query item. Empty when there is none.
std::string _callbackSchemeForRedirectURI(const std::optional<std::string>& redirectURI) {
  const auto redirectURL = redirectURI ? platform::URL::fromString(*redirectURI) : std::nullopt;
  if (!redirectURL) return {};
  const auto parameters = HVXAccount::parametersFromURL(*redirectURL);
  if (const auto launch = parameters.find("launchUrl"); launch != parameters.end()) {
    const auto launchURL = platform::URL::fromString(launch->second);
    return launchURL ? launchURL->scheme() : std::string();
  }
  return redirectURL->scheme();
}

}  // namespace

void HVXAccount::signInWithWebBrowser(
    const std::optional<std::vector<platform::URLQueryItem>>& additionalParameters) {
  if (!configuration_) {
    _logFailedSignInAttempt("the account has no configuration");
    return;
  }
  // Told before the checks below, so attempts that fail in them are reported to the configuration
  // too.
  configuration_->signInAttempted();
  const auto request = configuration_->authenticationObject();
  const std::string callbackScheme =
      _callbackSchemeForRedirectURI(request ? request->redirectURI() : std::nullopt);
  // Checked for both routes, although only the web authentication session is given the scheme.
  if (callbackScheme.empty()) {
    _logFailedSignInAttempt("the redirect URI has no URL scheme to call back");
    return;
  }
  // Must be read before the next call, which stores a fresh verifier as a side effect of building
  // the URL.
  const auto previousVerifier = codeVerifier();
  const auto signinURL = signinURLWithAdditionalParameters(additionalParameters, platform::Host::name());
  if (!signinURL || signinURL->scheme().empty()) {
    // No page opens, so the verifier of a sign-in URL opened earlier stays the one to exchange a code with.
    setCodeVerifier(previousVerifier);
    _logFailedSignInAttempt("the authorization URL is not an absolute URL");
    return;
  }

  // With a provider the session brings the redirect back to handleResponseWithCallback; in the
  // default browser nothing here waits for it.
  if (auto provider = configuration_->webAuthenticationContextProvider()) {
    auto session = platform::WebAuthenticationSession::create(
        *signinURL, callbackScheme,
        [self = shared_from_this()](std::optional<platform::URL> callbackURL,
                                    std::optional<platform::Error> error) {
          self->handleResponseWithCallback(callbackURL, error);
        });
    // A session still under way is replaced here, not cancelled.
    setSession(session);
    session->setPresentationContextProvider(std::move(provider));
    // Started only once it is stored: a callback that came before setSession would clear the slot
    // too early and leave a finished session held.
    session->start();
    return;
  }
  if (!platform::Workspace::openURL(*signinURL)) _logFailedSignInAttempt("the browser could not be opened");
}

void HVXAccount::handleResponseWithCallback(const std::optional<platform::URL>& callbackURL,
                                            const std::optional<platform::Error>& error) {
  // A callback URL wins over an error when both are given.
  if (callbackURL) {
    const auto parameters = parametersFromURL(*callbackURL);
    if (const auto code = parameters.find("code"); code != parameters.end()) {
      signInWithAuthorizationCode(code->second, nullptr);
      // Says that the code was handed over, not that the user is signed in: the exchange may still
      // be running, and posts SignInSucceeded or SignInFailed itself.
      platform::NotificationCenter::defaultCenter()->postNotificationName(
          kAccountMenuControllerDidUpdateViews, shared_from_this());
    }
  } else if (error) {
    _logFailedSignInAttempt(error->localizedDescription());
  }
  // The session's callback holds the account and the account holds the session; letting go here
  // breaks that cycle.
  setSession(nullptr);
}

void HVXAccount::signOutOfWebBrowser() {
  if (!configuration_) return;
  const auto signOutURL = configuration_->signOutURL();
  if (!signOutURL) return;
  auto components = platform::URLComponents::fromURL(*signOutURL);
  // Replaces the whole query, so items already in the sign-out URL are dropped: "/logout?x=1"
  // becomes "/logout?client_id=..." with the configuration's ID. The account's own record and
  // keychain item are left alone; signOut handles those.
  components.setQueryItems(std::vector<platform::URLQueryItem>{{"client_id", configuration_->clientID()}});
  if (const auto url = components.url()) platform::Workspace::openURL(*url);
}

std::optional<std::string> HVXAccount::accessToken() const {
  const auto record = staleAuthentication();
  // No value can mean either that there is no record or that the record has no token.
  return record ? record->accessToken() : std::nullopt;
}

std::map<std::string, std::string> HVXAccount::parametersFromURL(const platform::URL& url) {
  std::map<std::string, std::string> parameters;
  const auto items = platform::URLComponents::fromURL(url).queryItems();
  if (!items) return parameters;
  for (const auto& item : *items) {
    // The last item of a name decides: "a=1&a=2" gives 2, "a=1&a" gives no entry since the bare
    // name erases the earlier value, and "a&a=3" gives 3.
    if (item.value) {
      parameters.insert_or_assign(item.name, *item.value);
    } else {
      parameters.erase(item.name);
    }
  }
  return parameters;
}

std::shared_ptr<platform::WebAuthenticationSession> HVXAccount::session() const {
  std::lock_guard lock(sessionMutex_);
  return session_;
}

void HVXAccount::setSession(std::shared_ptr<platform::WebAuthenticationSession> session) {
  // Dropping the old session can destroy its callback and the account reference inside; under the
  // lock, that could destroy the mutex while it is held.
  std::shared_ptr<platform::WebAuthenticationSession> previous;
  {
    std::lock_guard lock(sessionMutex_);
    previous = std::exchange(session_, std::move(session));
  }
  // `previous` is released here, outside the lock.
}

}  // namespace hvx
