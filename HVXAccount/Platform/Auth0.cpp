/*
 * Builds the token exchange request and turns whatever comes back into credentials or one error
 * value. A client works out its base URL once, at construction; a login call then checks that URL
 * and the texts to send, and packs either a ready request or a failure into an Auth0Request.
 * Starting that object sends the request or queues the failure, so the caller meets both outcomes
 * in the same callback. An answer goes through _resultOfTask, which hands transport errors,
 * success answers and error answers to different readers.
 */
#include "HVXAccount/Platform/Auth0.h"

#include <cmath>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "HVXAccount/Platform/Crypto.h"
#include "HVXAccount/Platform/Json.h"
#include "HVXAccount/Platform/Text.h"

#ifndef HVX_LIBRARY_VERSION
#error "HVX_LIBRARY_VERSION must name the library's version"
#endif

namespace hvx::platform {

namespace {

// The most bytes of a text from outside that an error's description carries.
constexpr std::size_t kMaximumDescriptionLength = 300;
// The most bytes of an error answer's body that an error keeps.
constexpr std::size_t kMaximumStoredBodyLength = 4096;

// `text` as one printable line: control characters become blanks, bytes of text that is not UTF-8
// become "?", and it is cut (on a character boundary) after kMaximumDescriptionLength bytes.
std::string _printable(std::string_view text) {
  // Validity is judged once for the whole text, so a single bad byte anywhere turns each copied
  // byte from 0x80 up into "?", even those of well-formed characters.
  const bool utf8 = isValidUTF8(text);
  std::string out;
  out.reserve(std::min(text.size(), kMaximumDescriptionLength + 3));
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // A continuation byte (10xxxxxx) does not trigger the cut, so a character already begun is
    // finished first: in valid UTF-8, a three-byte character starting at 299 bytes of output ends
    // at 302, and only then "..." follows. A text of exactly 300 ASCII bytes ends the loop without
    // dots.
    if (out.size() >= kMaximumDescriptionLength && (byte & 0xC0) != 0x80) {
      out.append("...");
      break;
    }
    if (byte < 0x20 || byte == 0x7F) {
      out.push_back(' ');
    } else if (byte >= 0x80 && !utf8) {
      out.push_back('?');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string _quoted(std::string_view text) { return "\"" + _printable(text) + "\""; }

// The braces fill Auth0AuthenticationError in the order its members are declared, so the two must
// be changed together.
Auth0AuthenticationError _error(std::string code, std::string description, long statusCode = 0,
                                std::optional<Error> cause = std::nullopt) {
  return {std::move(code), std::move(description), statusCode, std::move(cause)};
}

std::optional<URL> _baseURLForDomain(const std::string& domain) {
  std::string text = domain;
  if (!text.starts_with("https")) text.insert(0, "https://");
  if (!text.ends_with("/")) text.push_back('/');
  const auto components = URLComponents::fromString(text);
  if (!components || components->scheme != "https" || !components->host || components->host->empty()) {
    return std::nullopt;
  }
  if (components->user || components->password || components->percentEncodedQuery || components->fragment) {
    return std::nullopt;
  }
  // A ":" without a port number ("https://http://host/" reads as host "http" with an empty port).
  const std::string_view authority = std::string_view(text).substr(8, text.find('/', 8) - 8);
  // Colons inside an IPv6 literal separate no port, so only one after the last "]" counts: in
  // "[::1]" the last colon is at 2 and the bracket at 4, which passes.
  const std::size_t bracket = authority.rfind(']');
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket) &&
      !components->port) {
    return std::nullopt;
  }
  return URL::fromString(text);
}

// Compares whole words, so "openidx" or "OpenID" does not count.
bool _hasOpenIDWord(std::string_view scope) {
  std::size_t start = 0;
  // An empty scope is read as one empty word. After the last word `start` becomes size + 1, which
  // ends the loop.
  while (start <= scope.size()) {
    std::size_t end = scope.find(' ', start);
    if (end == std::string_view::npos) end = scope.size();
    if (scope.substr(start, end - start) == "openid") return true;
    start = end + 1;
  }
  return false;
}

// A string member of `answer`: nullopt when absent or null; false in `readable` for any other type.
std::optional<std::string> _stringMember(const Value& answer, const char* key, bool& readable) {
  // `readable` is only cleared here, never set, so a caller can pass one flag through several
  // reads and check it once at the end.
  const auto member = answer.find(key);
  if (member == answer.end() || member->is_null()) return std::nullopt;
  if (!member->is_string()) {
    readable = false;
    return std::nullopt;
  }
  return member->get<std::string>();
}

// "expires_in" in seconds: 0 when absent or null; a number, or a text that is one number; false in
// `readable` for anything else, or a lifetime that is not finite.
double _lifetime(const Value& answer, bool& readable) {
  const auto member = answer.find("expires_in");
  if (member == answer.end() || member->is_null()) return 0;
  double seconds = 0;
  if (member->is_number()) {
    seconds = member->get<double>();
  } else if (member->is_string()) {
    const std::string& text = member->get_ref<const std::string&>();
    char* end = nullptr;
    seconds = std::strtod(text.c_str(), &end);
    // The number must use up the whole text: "3600" passes, "3600s" stops at the "s" and fails.
    // The empty text needs its own test, because there `end` already equals the end of the text.
    if (text.empty() || end != text.c_str() + text.size()) readable = false;
  } else {
    readable = false;
  }
  // strtod also accepts "inf" and "nan" and turns "1e999" into infinity, none of which gives a
  // usable expiry date.
  if (!std::isfinite(seconds)) readable = false;
  return readable ? seconds : 0;
}

Auth0Result _credentialsFromAnswer(long statusCode, std::string_view data) {
  const auto answer = JSONObjectWithData(data);
  if (!answer || !answer->is_object()) {
    return _error(Auth0AuthenticationError::InvalidResponseCode, "The token answer is not a JSON object.",
                  statusCode);
  }
  bool readable = true;
  Auth0Credentials credentials;
  credentials.accessToken = _stringMember(*answer, "access_token", readable).value_or("");
  credentials.tokenType = _stringMember(*answer, "token_type", readable).value_or("");
  credentials.idToken = _stringMember(*answer, "id_token", readable).value_or("");
  credentials.refreshToken = _stringMember(*answer, "refresh_token", readable);
  credentials.scope = _stringMember(*answer, "scope", readable);
  const double lifetime = _lifetime(*answer, readable);
  // Checked after the last read, so one member of a wrong type rejects the whole answer, while
  // missing tokens are let through as empty texts.
  if (!readable) {
    return _error(Auth0AuthenticationError::InvalidResponseCode,
                  "The token answer has a member of the wrong type.", statusCode);
  }
  // Counted from currentDate(), so a clock installed with setClock decides the expiry: 3600
  // seconds read at time 1000 give 4600.
  credentials.expiresIn = currentDate() + std::chrono::duration<double>(lifetime);
  return credentials;
}

// Prefers "error" over "code" and "error_description" over "description". One of the two parts is
// enough to use the JSON; an object with neither falls through to the raw body, as a non-JSON
// answer does.
Auth0AuthenticationError _errorFromAnswer(long statusCode, std::string_view data) {
  const auto answer = JSONObjectWithData(data);
  if (answer && answer->is_object()) {
    bool readable = true;  // a member of another type is left out
    auto code = _stringMember(*answer, "error", readable);
    if (!code) code = _stringMember(*answer, "code", readable);
    auto description = _stringMember(*answer, "error_description", readable);
    if (!description) description = _stringMember(*answer, "description", readable);
    if (code || description) {
      return _error(code.value_or(Auth0AuthenticationError::InternalErrorCode), description.value_or(""),
                    statusCode);
    }
  }
  // The body of an error answer without JSON says what went wrong; its start is enough.
  return _error(Auth0AuthenticationError::InternalErrorCode,
                data.empty() ? HTTPURLResponse::localizedStringForStatusCode(statusCode)
                             : std::string(data.substr(0, kMaximumStoredBodyLength)),
                statusCode);
}

Auth0Result _resultOfTask(const std::optional<std::string>& data,
                          const std::shared_ptr<const URLResponse>& response,
                          const std::optional<Error>& error) {
  const auto* http = dynamic_cast<const HTTPURLResponse*>(response.get());
  const long statusCode = http ? http->statusCode() : 0;
  // A loading error wins even when an HTTP response came with it; the status is then still kept in
  // the result. A response that is not HTTP gets a cause made up here, so a network error carries
  // a cause either way.
  if (error || !http) {
    const Error cause = error.value_or(Error::withDescription(NSURLErrorDomain, NSURLErrorBadServerResponse,
                                                              "The answer is not an HTTP answer."));
    return _error(Auth0AuthenticationError::NetworkErrorCode, cause.localizedDescription(), statusCode,
                  cause);
  }
  // A status such as 302 is read as an error answer. A missing body is treated as an empty one by
  // both readers.
  if (statusCode >= 200 && statusCode <= 300) return _credentialsFromAnswer(statusCode, data.value_or(""));
  return _errorFromAnswer(statusCode, data.value_or(""));
}

}  // namespace

// Texts go through _quoted here because the stored members may still hold control characters and
// long bodies from the answer.
std::string Auth0AuthenticationError::debugDescription() const {
  std::string text = "Auth0AuthenticationError(code: " + _quoted(code) +
                     ", description: " + _quoted(description) + ", statusCode: " + std::to_string(statusCode);
  if (cause) {
    text += ", cause: " + _quoted(cause->domain) + " " + std::to_string(cause->code) + " " +
            _quoted(cause->localizedDescription());
  }
  text += ")";
  return text;
}

// Exactly one of `request` and `failure` must be set; start() relies on it.
Auth0Request::Auth0Request(std::shared_ptr<URLSession> session, std::optional<URLRequest> request,
                           std::optional<Auth0AuthenticationError> failure)
    : session_(std::move(session)), request_(std::move(request)), failure_(std::move(failure)) {}

void Auth0Request::start(std::function<void(Auth0Result)> callback) const {
  // Without a request, `failure_` is dereferenced unchecked. The callback gets a copy of it, so
  // this object may be gone before the queue runs.
  if (!request_) {
    // Delivered like an answer: later, on the session's queue.
    session_->delegateQueue()->async([callback = std::move(callback), failure = *failure_] {
      if (callback) callback(failure);
    });
    return;
  }
  // The handler captures the callback but not `this`, so a temporary Auth0Request can be started
  // and dropped at once.
  session_
      ->dataTaskWithRequest(*request_,
                            [callback = std::move(callback)](std::optional<std::string> data,
                                                             std::shared_ptr<const URLResponse> response,
                                                             std::optional<Error> error) {
                              Auth0Result result = _resultOfTask(data, response, error);
                              if (callback) callback(std::move(result));
                            })
      ->resume();
}

std::shared_ptr<Auth0Authentication> Auth0Authentication::authentication(
    std::string clientId, std::string domain, std::shared_ptr<URLSession> session) {
  return std::make_shared<Auth0Authentication>(Token{}, std::move(clientId), std::move(domain),
                                               std::move(session));
}

// `url_` is computed from the member `domain_`, not from the moved-from parameter. This depends on
// `domain_` being declared before `url_` in the class.
Auth0Authentication::Auth0Authentication(Token, std::string clientId, std::string domain,
                                         std::shared_ptr<URLSession> session)
    : clientId_(std::move(clientId)),
      domain_(std::move(domain)),
      session_(session ? std::move(session) : URLSession::sharedSession()),
      url_(_baseURLForDomain(domain_)) {}

const std::string& Auth0Authentication::telemetry() {
  // Built on the first call and shared afterwards; initialization of a local static is
  // thread-safe.
  static const std::string value = base64URLEncode(Value{
      {"name", "HVXAccount"},
      {"version", HVX_LIBRARY_VERSION},
      {"env", {{"platform", "Linux"}}}}.dump());
  return value;
}

Auth0Request Auth0Authentication::loginWithAppleAuthorizationCode(const std::string& authorizationCode,
                                                                  const std::string& audience,
                                                                  const std::string& scope) const {
  if (!url_) {
    return Auth0Request(session_, std::nullopt,
                        _error(Auth0AuthenticationError::InvalidConfigurationCode,
                               "The domain " + _printable(domain_) + " gives no https URL."));
  }
  const Value body = {
      {"client_id", clientId_},
      {"grant_type", Auth0TokenExchangeGrantType},
      {"subject_token", authorizationCode},
      {"subject_token_type", Auth0AppleAuthorizationCodeTokenType},
      {"audience", audience},
      {"scope", _hasOpenIDWord(scope) ? scope : "openid " + scope},
  };
  // Runs before dump(), which needs UTF-8 strings. get_ref expects a string, so a body member of
  // another type would need its own handling here. The message names the first bad member met, as
  // in "The audience is not UTF-8 text."
  for (const auto& [name, value] : body.items()) {
    if (!isValidUTF8(value.get_ref<const std::string&>())) {
      return Auth0Request(
          session_, std::nullopt,
          _error(Auth0AuthenticationError::InvalidConfigurationCode, "The " + name + " is not UTF-8 text."));
    }
  }
  URLRequest request(URL::fromString(url_->absoluteString() + "oauth/token"));
  request.setHTTPMethod("POST");
  request.setValue("application/json", "Content-Type");
  request.setValue(telemetry(), "Auth0-Client");
  request.setHTTPBody(body.dump());
  // The body carries the Apple authorization code: a redirect must not post it anywhere again.
  request.setHTTPShouldFollowRedirects(false);
  return Auth0Request(session_, std::move(request), std::nullopt);
}

}  // namespace hvx::platform
