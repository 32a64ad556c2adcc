/*
 * Plays an Auth0 tenant that exchanges an Apple authorization code for tokens. A request to
 * /oauth/token reaches answer(), which returns the scripted answer if one is set, and otherwise
 * checks the body step by step and derives the tokens from the code. The setters change what later
 * answers contain and share one mutex with answer(), as requests may arrive on other threads.
 */
#include "HVXAccount/Tests/Support/FakeAuth0.h"

#include "HVXAccount/Tests/Support/RotatingTokenEndpoint.h"

namespace hvx::test {

namespace {

ScriptedResponse auth0Error(int status, const char* error, const char* description) {
  return ScriptedResponse::json(status, {{"error", error}, {"error_description", description}});
}

}  // namespace

FakeAuth0::FakeAuth0(std::string clientID) : clientID_(std::move(clientID)) {
  server_.route("POST", "/oauth/token", [this](const RecordedRequest& request) { return answer(request); });
}

std::string FakeAuth0::domain() const { return "127.0.0.1:" + std::to_string(server_.port()); }

std::string FakeAuth0::idTokenForCode(const std::string& code) {
  return makeIDToken(
      {{"http://schemas.xmlsoap.org/ws/2005/05/identity/claims/emailaddress", code + "@apple.test"},
       {"sub", "apple|" + code}});
}

void FakeAuth0::setIncludesRefreshToken(bool includes) {
  std::lock_guard lock(mutex_);
  includesRefreshToken_ = includes;
}

void FakeAuth0::setIncludesScope(bool includes) {
  std::lock_guard lock(mutex_);
  includesScope_ = includes;
}

void FakeAuth0::setExpiresIn(std::optional<nlohmann::json> expiresIn) {
  std::lock_guard lock(mutex_);
  expiresIn_ = std::move(expiresIn);
}

void FakeAuth0::setAnswer(std::optional<ScriptedResponse> response) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(response);
}

nlohmann::json FakeAuth0::bodyOf(const RecordedRequest& request) {
  // Malformed JSON gives a discarded value instead of an exception; is_object() is false for it,
  // so answer() replies 400.
  return nlohmann::json::parse(request.body, nullptr, /*allow_exceptions=*/false);
}

ScriptedResponse FakeAuth0::answer(const RecordedRequest& request) {
  {
    // A scripted answer comes before all checks, so it is given even to a malformed request. The
    // scope ends the lock here because it is taken again below.
    std::lock_guard lock(mutex_);
    if (answer_) return *answer_;
  }
  const auto contentType = request.header("Content-Type");
  const nlohmann::json body = bodyOf(request);
  // Matches the start of the header, so "application/json; charset=utf-8" passes too.
  if (!contentType || contentType->rfind("application/json", 0) != 0 || !body.is_object()) {
    return auth0Error(400, "invalid_request", "The request body must be JSON.");
  }
  // A missing member and one that is not a string both read as empty, so the checks below answer
  // with an error response instead of throwing.
  const auto text = [&](const char* key) {
    const auto member = body.find(key);
    return member != body.end() && member->is_string() ? member->get<std::string>() : std::string();
  };
  if (text("client_id") != clientID_) return auth0Error(401, "access_denied", "Unauthorized");
  if (text("grant_type") != "urn:ietf:params:oauth:grant-type:token-exchange") {
    return auth0Error(403, "unsupported_grant_type", "Unsupported grant type");
  }
  if (text("subject_token_type") != "http://auth0.com/oauth/token-type/apple-authz-code") {
    return auth0Error(400, "invalid_request", "Unsupported subject_token_type");
  }
  const std::string code = text("subject_token");
  if (code.empty() || code == RejectedCode) {
    return auth0Error(403, "invalid_grant", "Invalid authorization code");
  }

  // Held while the whole answer is built, so a setter on another thread can't change the settings
  // halfway through.
  std::lock_guard lock(mutex_);
  nlohmann::json tokens = {
      {"access_token", accessTokenForCode(code)},
      {"token_type", "Bearer"},
      {"id_token", idTokenForCode(code)},
  };
  if (includesRefreshToken_) tokens["refresh_token"] = refreshTokenForCode(code);
  if (includesScope_) tokens["scope"] = GrantedScope;
  // Copied as raw JSON, so a test can send a string or another odd type as the lifetime; nullopt
  // leaves the member out.
  if (expiresIn_) tokens["expires_in"] = *expiresIn_;
  return ScriptedResponse::json(200, tokens);
}

}  // namespace hvx::test
