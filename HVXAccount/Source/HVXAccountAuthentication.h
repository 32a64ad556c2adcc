// HVXAccountAuthentication: the client of the identity server's token endpoint (OAuth 2.0, RFC 6749).
//
// It exchanges an authorization code and its PKCE code verifier for tokens (the "authorization_code"
// grant, RFC 6749 section 4.1.3, RFC 7636 section 4.5) and a refresh token for fresh tokens (the
// "refresh_token" grant, RFC 6749 section 6). Both are form POSTs ("application/x-www-form-urlencoded")
// to the token URL of the token record, and a successful answer is applied to that same record in place.
//
// The class has static members only. Every token request of the process goes through one URL session,
// made with sessionConfiguration() on first use: its answers are bounded in size and in time. The methods may
// be called from any thread and never wait for the network.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "HVXAccount/Platform/Error.h"
#include "HVXAccount/Platform/Export.h"
#include "HVXAccount/Platform/URLSession.h"
#include "HVXAccount/Source/HVXAuthentication.h"
#include "HVXAccount/Source/NSURLComponents+Additions.h"

namespace hvx {

// userInfo key of the -1011 "token endpoint returned error" error: the whole JSON object the token
// endpoint answered (its "error" member says why, e.g. "invalid_grant").
HVX_EXPORT extern const char* const HVXAccountAuthenticationFailingResponseObjectErrorKey;
// userInfo key of the -1011 "token endpoint returned error" error: the HTTP status code of the answer
// (a number), so that a caller can tell a server that failed for now (5xx) from a rejection.
HVX_EXPORT extern const char* const HVXAccountAuthenticationFailingStatusCodeErrorKey;

// The whole time a token request may take, however slowly its answer arrives (seconds): past it the
// request fails with -1001 (NSURLErrorTimedOut), so that no refresh holds the gate for longer.
inline constexpr double HVXTokenRequestTimeoutInterval = 60.0;
// The most bytes a token answer may have after content decoding; a longer one fails with -1103
// (NSURLErrorDataLengthExceedsMaximum). A token answer takes a few kilobytes.
inline constexpr std::size_t HVXTokenResponseMaximumLength = 1024 * 1024;

// Completion of a token request: nullopt for success (the record has been updated), else the error.
using TokenRequestCompletion = std::function<void(std::optional<platform::Error>)>;

// The handling of a token endpoint's answer: applies it to the record (on success) and answers the
// result that the completion will get.
using TokenAnswerHandling = std::function<std::optional<platform::Error>()>;
// Runs `handle` exactly once and answers its result, on the URL session's queue before the completion
// is queued to the main queue: a caller may run it inside its own critical section, so that the answer
// is applied in one step with what it does there, and act on the result at once.
using TokenAnswerHandler = std::function<std::optional<platform::Error>(const TokenAnswerHandling& handle)>;

class HVX_EXPORT HVXAccountAuthentication {
 public:
  HVXAccountAuthentication() = delete;

  // Posts the refresh request for `authentication`: "grant_type" "refresh_token", "refresh_token" (when
  // the record's refresh token is a string, an empty one included), and "client_id" and "scope" when
  // they are non-empty strings.
  // `answerHandler` (may be empty) runs the handling of the answer; see TokenAnswerHandler.
  static void refreshAuthentication(std::shared_ptr<HVXAuthentication> authentication,
                                    TokenRequestCompletion completion, TokenAnswerHandler answerHandler = {});

  // Posts the code exchange for `authentication`: "grant_type" "authorization_code", "code",
  // "code_verifier" and the record's "redirect_uri", each when present, with "client_id" and "scope"
  // as for the refresh.
  static void signinInToAuthentication(std::shared_ptr<HVXAuthentication> authentication,
                                       std::optional<std::string> authorizationCode,
                                       std::optional<std::string> codeVerifier,
                                       TokenRequestCompletion completion);

  // Posts `parameters` as the form body (empty without parameters) to the record's token URL and
  // handles the answer. What every caller can rely on:
  // - `completion` (which may be empty) is called exactly once;
  // - without a record it is called on the caller's thread before this returns, with -1013 "missing
  //   access token", and nothing is sent;
  // - with a record it is called later on the main queue: with nullopt once the record has been updated
  //   from an answer that is a JSON object without an "error" member (whatever the HTTP status); with
  //   -1011 "token endpoint returned error" (the answer under
  //   HVXAccountAuthenticationFailingResponseObjectErrorKey, its HTTP status under
  //   HVXAccountAuthenticationFailingStatusCodeErrorKey) for an object with "error"; with -1
  //   "unknown response from server" for any other answer, a redirect (3xx) included, which is not
  //   followed; or with the URL loader's own error. On any error the record is untouched;
  // - a token URL of scheme http is refused, with -1022 and nothing sent, unless its host is loopback
  //   (RFC 6749 section 3.2 requires TLS).
  // The request keeps the record and the completion alive until the answer has been handled.
  // `answerHandler` (may be empty) runs the handling of the answer; see TokenAnswerHandler.
  static void postParameters(std::optional<Parameters> parameters,
                             std::shared_ptr<HVXAuthentication> authentication,
                             TokenRequestCompletion completion, TokenAnswerHandler answerHandler = {});

  // The configuration of the session of token requests: the default one, with a resource time-out of
  // HVXTokenRequestTimeoutInterval and a body limit of HVXTokenResponseMaximumLength.
  static platform::URLSessionConfiguration sessionConfiguration();

  // Replaces the URL session of later token requests (for tests: a trusted CA file, a short time-out);
  // nullptr restores the session made on first use.
  static void setURLSession(std::shared_ptr<platform::URLSession> session);
};

}  // namespace hvx
