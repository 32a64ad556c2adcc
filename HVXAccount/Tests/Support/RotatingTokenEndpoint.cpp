/*
 * Decides each token request against a small grant state: the current refresh token, the retired
 * ones and a revoked flag. The route handler parses and records the request, waits while answers
 * are held, and then picks a scripted answer, an error or a new set of tokens. Handlers run on the
 * server's threads while tests change settings and read results, so one mutex guards all of that
 * state. The condition variable serves two kinds of waiter: tests waiting for requests and
 * handlers waiting for release.
 */
#include "HVXAccount/Tests/Support/RotatingTokenEndpoint.h"

#include <stdexcept>

#include "HVXAccount/Platform/Crypto.h"

namespace hvx::test {

namespace {

// The min() turns "no further &" into the end of the body. For "a=1&b" (size 5) the first pair is
// "a=1" and start becomes 4; the second is "b", which has no "=" and gets an empty value; start is
// then 6 and the loop ends.
std::map<std::string, std::string> parseForm(const std::string& body) {
  std::map<std::string, std::string> fields;
  std::size_t start = 0;
  while (start <= body.size()) {
    const std::size_t end = std::min(body.find('&', start), body.size());
    const std::string pair = body.substr(start, end - start);
    if (!pair.empty()) {
      const std::size_t equals = pair.find('=');
      const auto name = platform::percentDecode(pair.substr(0, equals));
      const auto value =
          platform::percentDecode(equals == std::string::npos ? std::string() : pair.substr(equals + 1));
      // A pair whose name or value cannot be decoded is dropped, and a repeated name keeps its
      // last value.
      if (name && value) fields[*name] = *value;
    }
    start = end + 1;
  }
  return fields;
}

}  // namespace

// The third part is a constant, not computed from the header or the claims, so a reader that
// verifies RS256 signatures would reject the token.
std::string makeIDToken(const nlohmann::json& claims) {
  const nlohmann::json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  return platform::base64URLEncode(header.dump()) + "." + platform::base64URLEncode(claims.dump()) +
         ".c2lnbmF0dXJl";
}

RotatingTokenEndpoint::RotatingTokenEndpoint()
    : idTokenClaims_(
          {{"http://schemas.xmlsoap.org/ws/2005/05/identity/claims/emailaddress", "ada@example.com"},
           {"http://schemas.xmlsoap.org/ws/2005/05/identity/claims/name", "Ada"}}) {
  server_.route("POST", "/oauth/token", [this](const RecordedRequest& request) {
    Request recorded{parseForm(request.body), request.body, request.header("Content-Type").value_or("")};
    const Answer result = answer(recorded);
    return ScriptedResponse::json(result.status, result.body);
  });
}

// A handler still held in answer() would never return, and the server's destructor would then wait
// forever to join its thread.
RotatingTokenEndpoint::~RotatingTokenEndpoint() { releaseAnswers(); }

platform::URL RotatingTokenEndpoint::tokenURL() const { return server_.url("/oauth/token"); }

std::string RotatingTokenEndpoint::issueGrant() {
  // Retired tokens are forgotten with the old grant: one that comes back later is merely unknown
  // and gets invalid_grant without revoking the new grant.
  std::lock_guard lock(mutex_);
  revoked_ = false;
  retiredRefreshTokens_.clear();
  // Refresh and access tokens share one serial that is never reset, so no token text repeats. From
  // a fresh endpoint, issueGrant() gives refresh-1, issueAccessToken() then access-2, and the next
  // rotation refresh-3 with access-3.
  currentRefreshToken_ = "refresh-" + std::to_string(++serial_);
  return currentRefreshToken_;
}

std::string RotatingTokenEndpoint::currentRefreshToken() const {
  std::lock_guard lock(mutex_);
  return currentRefreshToken_;
}

std::string RotatingTokenEndpoint::latestAccessToken() const {
  std::lock_guard lock(mutex_);
  return latestAccessToken_;
}

std::string RotatingTokenEndpoint::issueAccessToken() {
  std::lock_guard lock(mutex_);
  latestAccessToken_ = "access-" + std::to_string(++serial_);
  return latestAccessToken_;
}

bool RotatingTokenEndpoint::grantRevoked() const {
  std::lock_guard lock(mutex_);
  return revoked_;
}

void RotatingTokenEndpoint::setExpiresIn(double seconds) {
  std::lock_guard lock(mutex_);
  expiresIn_ = seconds;
}

void RotatingTokenEndpoint::setIncludesIDToken(bool includes) {
  std::lock_guard lock(mutex_);
  includesIDToken_ = includes;
}

void RotatingTokenEndpoint::setIDTokenClaims(nlohmann::json claims) {
  std::lock_guard lock(mutex_);
  idTokenClaims_ = std::move(claims);
}

void RotatingTokenEndpoint::setScriptedAnswer(std::optional<std::pair<int, nlohmann::json>> answer) {
  std::lock_guard lock(mutex_);
  scriptedAnswer_ = std::move(answer);
}

void RotatingTokenEndpoint::holdAnswers() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void RotatingTokenEndpoint::releaseAnswers() {
  std::lock_guard lock(mutex_);
  held_ = false;
  changed_.notify_all();
}

std::vector<RotatingTokenEndpoint::Request> RotatingTokenEndpoint::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t RotatingTokenEndpoint::requestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

// The count covers all requests since construction, not those since the call; the result is false
// when the timeout passes first.
bool RotatingTokenEndpoint::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

std::optional<std::chrono::steady_clock::time_point> RotatingTokenEndpoint::latestAnswerTime() const {
  std::lock_guard lock(mutex_);
  return latestAnswerTime_;
}

RotatingTokenEndpoint::Answer RotatingTokenEndpoint::answer(const Request& request) {
  std::unique_lock lock(mutex_);
  // Recorded before the wait below, so that waitForRequests() also sees requests that are being
  // held.
  requests_.push_back(request);
  changed_.notify_all();
  // Waiting gives up the mutex, so a test can change settings meanwhile, and the answer follows
  // the state at release, not at arrival. Released requests are decided one at a time: if two
  // carry the same current refresh token, the first rotates it and the second counts as reuse and
  // revokes the grant.
  changed_.wait(lock, [&] { return !held_; });
  // This default stands for a missing or unknown refresh token, which changes no grant state.
  Answer result{400, {{"error", "invalid_grant"}}};
  if (scriptedAnswer_) {
    result = {scriptedAnswer_->first, scriptedAnswer_->second};
  } else if (const auto grant = request.fields.find("grant_type");
             grant == request.fields.end() || grant->second != "refresh_token") {
    result = {400, {{"error", "unsupported_grant_type"}}};
  } else {
    const auto token = request.fields.find("refresh_token");
    const std::string presented = token == request.fields.end() ? std::string() : token->second;
    // Revocation clears the current token, and before issueGrant() it is empty as well; the empty
    // check keeps a request without a token from matching it.
    if (!revoked_ && !presented.empty() && presented == currentRefreshToken_) {
      result = tokensLocked();
    } else if (std::find(retiredRefreshTokens_.begin(), retiredRefreshTokens_.end(), presented) !=
               retiredRefreshTokens_.end()) {
      // Reuse of a retired refresh token: treat the grant as stolen and revoke it.
      revoked_ = true;
      currentRefreshToken_.clear();
      result = {400, {{"error", "invalid_grant"}, {"error_description", "refresh token reused"}}};
    }
  }
  latestAnswerTime_ = std::chrono::steady_clock::now();
  return result;
}

// The caller must hold mutex_, which is not recursive, so this must not call the public methods
// that lock it. The current token is retired before it is overwritten; otherwise its reuse could
// not be detected.
RotatingTokenEndpoint::Answer RotatingTokenEndpoint::tokensLocked() {
  retiredRefreshTokens_.push_back(currentRefreshToken_);
  ++serial_;
  currentRefreshToken_ = "refresh-" + std::to_string(serial_);
  latestAccessToken_ = "access-" + std::to_string(serial_);
  nlohmann::json body = {{"access_token", latestAccessToken_},
                         {"refresh_token", currentRefreshToken_},
                         {"token_type", "Bearer"},
                         {"expires_in", expiresIn_}};
  if (includesIDToken_) body["id_token"] = makeIDToken(idTokenClaims_);
  return {200, body};
}

}  // namespace hvx::test
