/*
 * Builds OAuth token requests from a token record, posts them as forms and writes a successful
 * answer back into that record. The refresh and the code exchange differ only in the parameters
 * they collect; both end in postParameters, which checks the record and the URL, sends the request
 * and has the answer judged by handleAnswer. The session's callback does that judging, directly or
 * through the caller's handler, and then queues the completion to the main queue. The state shared
 * between requests is the URL session: one made on first use, or a replacement kept under a mutex.
 */
#include "HVXAccount/Source/HVXAccountAuthentication.h"

#include <mutex>
#include <utility>

#include "HVXAccount/Platform/Dispatch.h"
#include "HVXAccount/Platform/Json.h"

namespace hvx {

const char* const HVXAccountAuthenticationFailingResponseObjectErrorKey =
    "HVXAccountAuthenticationFailingResponseObjectErrorKey";
const char* const HVXAccountAuthenticationFailingStatusCodeErrorKey =
    "HVXAccountAuthenticationFailingStatusCodeErrorKey";

namespace {

std::mutex gSessionMutex;
std::shared_ptr<platform::URLSession> gReplacementSession;  // guarded by gSessionMutex

// The URL session of every token request: made once, with the token requests' configuration, never
// invalidated.
std::shared_ptr<platform::URLSession> _session() {
  // The session sits behind a raw pointer that is never deleted, so static destruction at process
  // exit does not release it while another thread may still be using it. call_once lets concurrent
  // first callers wait for a single construction.
  static std::once_flag once;
  static std::shared_ptr<platform::URLSession>* made = nullptr;
  std::call_once(once, [] {
    made = new std::shared_ptr<platform::URLSession>(
        platform::URLSession::sessionWithConfiguration(HVXAccountAuthentication::sessionConfiguration()));
  });
  std::lock_guard lock(gSessionMutex);
  // The shared pointer is copied while the lock is held, so the caller keeps its session even if
  // setURLSession swaps the replacement right afterwards.
  return gReplacementSession ? gReplacementSession : *made;
}

std::optional<std::string> _stringForObject(const Value& object) { return platform::stringValue(object); }

// An error of NSURLErrorDomain with `description`; none for an empty description.
std::optional<platform::Error> _URLErrorWithDescriptionAndUserInfo(long code, const std::string& description,
                                                                   const Value& userInfo) {
  // Completions read nullopt as success, so a failure must come with a non-empty description to be
  // seen as one.
  if (description.empty()) return std::nullopt;
  return platform::Error::withDescription(platform::NSURLErrorDomain, code, description, userInfo);
}

std::optional<platform::Error> _URLErrorWithDescription(long code, const std::string& description) {
  return _URLErrorWithDescriptionAndUserInfo(code, description, nullptr);
}

Parameters _baseParametersForAuthentication(const HVXAuthentication& authentication) {
  Parameters parameters;
  // An absent or empty client ID is left out altogether, rather than sent as an empty field; the
  // scope is treated the same way.
  if (auto clientID = authentication.clientID(); clientID && !clientID->empty()) {
    parameters["client_id"] = *clientID;
  }
  if (auto scope = _stringForObject(authentication.scope()); scope && !scope->empty()) {
    parameters["scope"] = *scope;
  }
  return parameters;
}

Parameters _refreshTokenParametersForAuthentication(const HVXAuthentication& authentication) {
  Parameters parameters = _baseParametersForAuthentication(authentication);
  parameters["grant_type"] = "refresh_token";
  if (auto refreshToken = _stringForObject(authentication.refreshToken()))
    parameters["refresh_token"] = *refreshToken;
  return parameters;
}

Parameters _signInTokenParametersForAuthenticationAndAuthorizationCode(
    const HVXAuthentication& authentication, const std::optional<std::string>& code,
    const std::optional<std::string>& verifier) {
  Parameters parameters = _baseParametersForAuthentication(authentication);
  parameters["grant_type"] = "authorization_code";
  if (auto redirectURI = authentication.redirectURI()) parameters["redirect_uri"] = *redirectURI;
  // Only presence is tested here, so an empty code or verifier is still sent, unlike an empty
  // client_id or scope.
  if (code) parameters["code"] = *code;
  if (verifier) parameters["code_verifier"] = *verifier;
  return parameters;
}

// Whether a token request may go to `url`: RFC 6749 (section 3.2) requires TLS for the token endpoint, so
// plain http only to this machine's loopback interface.
bool _isSecureEnough(const std::optional<platform::URL>& url) {
  // Only the scheme "http" is held to the loopback rule; a missing URL also passes and goes into
  // the request as it is.
  return !url || url->scheme() != "http" || platform::isLoopbackHost(url->host());
}

// True for statuses 300 to 399, so 302 and 304 count while 200 and 400 do not. A null response or
// one that is not HTTP fails the cast and gives false.
bool _isRedirect(const platform::URLResponse* response) {
  const auto* http = dynamic_cast<const platform::HTTPURLResponse*>(response);
  return http && http->statusCode() >= 300 && http->statusCode() < 400;
}

// The result of a token endpoint answer; applies a token response to the record. A redirect is not
// followed (it would post the secrets again, perhaps elsewhere) and is no answer the client can read.
std::optional<platform::Error> handleAnswer(HVXAuthentication& authentication,
                                            const std::optional<std::string>& data,
                                            const platform::URLResponse* response,
                                            const std::optional<platform::Error>& loaderError) {
  // A loader error wins over everything else: whatever data arrived with it is not parsed, and the
  // record stays as it was.
  if (loaderError) return loaderError;
  std::optional<Value> decoded;
  // For a redirect, decoded stays empty even if the body is valid JSON, so control falls through
  // to the "unknown response" error. Missing data is parsed as an empty text.
  if (!_isRedirect(response)) decoded = platform::JSONObjectWithData(data.value_or(""));
  if (decoded && decoded->is_object()) {
    // The member decides, not the status: {"error":"invalid_grant"} sent with 200 is a failure,
    // while an object without "error" sent with 500 is applied to the record.
    if (decoded->contains("error")) {
      Value userInfo = {{HVXAccountAuthenticationFailingResponseObjectErrorKey, *decoded}};
      if (const auto* http = dynamic_cast<const platform::HTTPURLResponse*>(response))
        userInfo[HVXAccountAuthenticationFailingStatusCodeErrorKey] = http->statusCode();
      return _URLErrorWithDescriptionAndUserInfo(platform::NSURLErrorBadServerResponse,
                                                 "token endpoint returned error", userInfo);
    }
    // The record changes only here, after every error case has returned, so a failed request
    // leaves the old tokens in place.
    authentication.setKeysForResponseDictionary(*decoded);
    return std::nullopt;
  }
  return _URLErrorWithDescription(platform::NSURLErrorUnknown, "unknown response from server");
}

}  // namespace

void HVXAccountAuthentication::refreshAuthentication(std::shared_ptr<HVXAuthentication> authentication,
                                                     TokenRequestCompletion completion,
                                                     TokenAnswerHandler answerHandler) {
  std::optional<Parameters> parameters;
  // The parameters are read from the record before the pointer is moved away below. A null record
  // leaves them empty and is reported by postParameters.
  if (authentication) parameters = _refreshTokenParametersForAuthentication(*authentication);
  postParameters(std::move(parameters), std::move(authentication), std::move(completion),
                 std::move(answerHandler));
}

void HVXAccountAuthentication::signinInToAuthentication(std::shared_ptr<HVXAuthentication> authentication,
                                                        std::optional<std::string> authorizationCode,
                                                        std::optional<std::string> codeVerifier,
                                                        TokenRequestCompletion completion) {
  std::optional<Parameters> parameters;
  if (authentication) {
    parameters = _signInTokenParametersForAuthenticationAndAuthorizationCode(*authentication,
                                                                             authorizationCode, codeVerifier);
  }
  postParameters(std::move(parameters), std::move(authentication), std::move(completion));
}

void HVXAccountAuthentication::postParameters(std::optional<Parameters> parameters,
                                              std::shared_ptr<HVXAuthentication> authentication,
                                              TokenRequestCompletion completion,
                                              TokenAnswerHandler answerHandler) {
  // This completion runs synchronously, so a caller must not hold a non-recursive lock that its
  // completion also takes. The answer handler is not run, here or for a refused URL, because there
  // is no answer to handle.
  if (!authentication) {
    if (completion) {
      completion(
          _URLErrorWithDescription(platform::NSURLErrorUserAuthenticationRequired, "missing access token"));
    }
    return;
  }

  const auto session = _session();
  const std::optional<platform::URL> tokenURL = authentication->tokenURL();
  if (!_isSecureEnough(tokenURL)) {
    if (completion) {
      platform::DispatchQueue::main()->async(
          [completion = std::move(completion),
           error = platform::URLErrorWithCode(
               platform::NSURLErrorAppTransportSecurityRequiresSecureConnection, tokenURL)] {
            completion(error);
          });
    }
    return;
  }

  // Both missing parameters and a failed encoding end as an empty body; the request is still
  // posted.
  std::string body = parameters ? percentEncodedQueryForParameters(parameters).value_or("") : std::string();
  platform::URLRequest request(tokenURL);
  request.setHTTPMethod("POST");
  request.setValue("application/x-www-form-urlencoded", "Content-Type");
  request.setHTTPBody(std::move(body));
  request.setHTTPShouldFollowRedirects(false);

  session
      ->dataTaskWithRequest(
          request,
          [authentication, completion = std::move(completion), answerHandler = std::move(answerHandler)](
              std::optional<std::string> data, std::shared_ptr<const platform::URLResponse> response,
              std::optional<platform::Error> error) mutable {
            // Captures the callback's locals by reference, so it is valid only during the handler
            // call below; a handler must not keep it for later.
            const TokenAnswerHandling handle = [&] {
              return handleAnswer(*authentication, data, response.get(), error);
            };
            std::optional<platform::Error> result;
            {
              // The handler, and what it holds, is let go of here, before the completion is queued.
              const auto handler = std::exchange(answerHandler, nullptr);
              // What the handler returns is what the completion receives, so it has to pass on the
              // result of handle. Without a handler the answer is applied directly on the
              // session's queue.
              result = handler ? handler(handle) : handle();
            }
            // With no completion the answer has still been applied above; just nobody is told.
            if (!completion) return;
            platform::DispatchQueue::main()->async(
                [completion = std::move(completion), result = std::move(result)] { completion(result); });
          })
      ->resume();
}

platform::URLSessionConfiguration HVXAccountAuthentication::sessionConfiguration() {
  auto configuration = platform::URLSessionConfiguration::defaultSessionConfiguration();
  configuration.timeoutIntervalForResource = HVXTokenRequestTimeoutInterval;
  // The limit is 1024 * 1024 = 1,048,576 bytes. Both limits belong to this configuration, so a
  // session given to setURLSession brings its own.
  configuration.maximumResponseBodyLength = HVXTokenResponseMaximumLength;
  return configuration;
}

// Takes effect from the next call of _session(); a request that has already fetched its session
// goes on with that one.
void HVXAccountAuthentication::setURLSession(std::shared_ptr<platform::URLSession> session) {
  std::lock_guard lock(gSessionMutex);
  gReplacementSession = std::move(session);
}

}  // namespace hvx
