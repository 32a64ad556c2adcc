// Auth0: a client of the Auth0 identity service's Authentication API, for the one exchange Sign in with
// Apple needs: an Apple authorization code traded for the account's tokens at "oauth/token" (OAuth 2.0
// Token Exchange, RFC 8693).
//
// The client is made from the application's client ID, the tenant's domain ("tenant.example" or
// "https://tenant.example/") and a URL session. Requests are JSON POSTs over that session carrying the
// "Auth0-Client" telemetry header; answers come back on the session's delegate queue, exactly once.
//
// Values and immutable objects; safe to use from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "HVXAccount/Platform/Clock.h"
#include "HVXAccount/Platform/Error.h"
#include "HVXAccount/Platform/Export.h"
#include "HVXAccount/Platform/URL.h"
#include "HVXAccount/Platform/URLSession.h"

namespace hvx::platform {

// "grant_type" of the exchange (RFC 8693 section 2.1).
inline constexpr const char* Auth0TokenExchangeGrantType = "urn:ietf:params:oauth:grant-type:token-exchange";
// "subject_token_type" that names an Apple authorization code at Auth0.
inline constexpr const char* Auth0AppleAuthorizationCodeTokenType =
    "http://auth0.com/oauth/token-type/apple-authz-code";

// The tokens of a successful answer.
struct Auth0Credentials {
  std::string accessToken;                  // "access_token"; empty when the answer had none
  std::string tokenType;                    // "token_type"; empty when the answer had none
  std::string idToken;                      // "id_token"; empty when the answer had none
  std::optional<std::string> refreshToken;  // "refresh_token"
  std::optional<std::string> scope;         // "scope": the granted scope
  Date expiresIn;                           // when the access token expires: the answer's time plus
                                            // "expires_in" seconds, or the answer's time without it
  bool operator==(const Auth0Credentials& other) const = default;
};

// Why a request failed.
struct HVX_EXPORT Auth0AuthenticationError {
  // The "error" (or "code") of Auth0's error answer, else one of the client's own codes below.
  std::string code;
  // The "error_description" (or "description") of the answer, or the client's own text.
  std::string description;
  // The HTTP status of the answer; 0 when none came.
  long statusCode = 0;
  // The URL loading error, for a0.network_error.
  std::optional<Error> cause;

  static constexpr const char* NetworkErrorCode = "a0.network_error";        // the request did not complete
  static constexpr const char* InternalErrorCode = "a0.internal_error";      // an error answer without JSON
  static constexpr const char* InvalidResponseCode = "a0.invalid_response";  // a success answer not readable
  static constexpr const char* InvalidConfigurationCode = "a0.invalid_configuration";  // nothing was sent

  // One line for logs and the console, with every part of the error; texts that came from outside are
  // cut to a few hundred bytes and hold no control characters.
  std::string debugDescription() const;

  bool operator==(const Auth0AuthenticationError& other) const = default;
};

using Auth0Result = std::variant<Auth0Credentials, Auth0AuthenticationError>;

// A request, ready to be sent.
class HVX_EXPORT Auth0Request {
 public:
  // What start() sends, or nullopt when it sends nothing and fails with `failure()`.
  const std::optional<URLRequest>& urlRequest() const { return request_; }
  const std::optional<Auth0AuthenticationError>& failure() const { return failure_; }

  // Sends the request and calls `callback` (which may be empty) once with the credentials of a success
  // answer (a status from 200 to 300 with a JSON object whose token members are strings) or with an
  // error, on the session's delegate queue; also when nothing could be sent. Each call sends once more.
  void start(std::function<void(Auth0Result)> callback) const;

 private:
  friend class Auth0Authentication;
  Auth0Request(std::shared_ptr<URLSession> session, std::optional<URLRequest> request,
               std::optional<Auth0AuthenticationError> failure);

  std::shared_ptr<URLSession> session_;
  std::optional<URLRequest> request_;
  std::optional<Auth0AuthenticationError> failure_;
};

// The Authentication API of one Auth0 tenant for one application.
class HVX_EXPORT Auth0Authentication {
  struct Token {};

 public:
  // A client for `clientId` at `domain` over `session` (nullptr: the shared session). Nothing is
  // checked here: a domain that gives no https URL makes requests that fail without sending.
  static std::shared_ptr<Auth0Authentication> authentication(std::string clientId, std::string domain,
                                                             std::shared_ptr<URLSession> session);
  Auth0Authentication(Token, std::string clientId, std::string domain, std::shared_ptr<URLSession> session);
  Auth0Authentication(const Auth0Authentication&) = delete;
  Auth0Authentication& operator=(const Auth0Authentication&) = delete;

  const std::string& clientId() const { return clientId_; }
  const std::string& domain() const { return domain_; }
  // The tenant's base URL: "https://" in front of the domain unless it begins with "https", and "/"
  // behind unless it ends with one; nullopt when that is no https URL with a host (and no user, query
  // or fragment).
  const std::optional<URL>& url() const { return url_; }

  // POST "oauth/token" below url(): a JSON object of strings only, "client_id", "grant_type"
  // Auth0TokenExchangeGrantType, "subject_token" `authorizationCode`, "subject_token_type"
  // Auth0AppleAuthorizationCodeTokenType, "audience" (also when empty) and "scope", which is `scope`
  // when one of its blank-separated words is "openid", else "openid " followed by `scope`. A text that
  // is not UTF-8 makes a request that fails without sending.
  Auth0Request loginWithAppleAuthorizationCode(const std::string& authorizationCode,
                                               const std::string& audience, const std::string& scope) const;

  // The "Auth0-Client" header of every request: Base64URL without padding of
  // {"name":"HVXAccount","version":<the library's version>,"env":{"platform":"Linux"}}.
  static const std::string& telemetry();

 private:
  const std::string clientId_;
  const std::string domain_;
  const std::shared_ptr<URLSession> session_;
  const std::optional<URL> url_;
};

}  // namespace hvx::platform
