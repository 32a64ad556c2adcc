// A loopback Auth0 tenant (HTTPS on 127.0.0.1, a route of LoopbackServer) that answers the Apple
// authorization-code exchange at "/oauth/token" as Auth0 does: it checks the request the way Auth0 would
// (JSON body, client ID, grant type, subject token type), answers tokens made from the code, or Auth0's
// error JSON. Every request is recorded; a test can script the next answers instead.
//
// Safe to use from any thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "HVXAccount/Platform/URLSession.h"
#include "HVXAccount/Tests/Support/LoopbackServer.h"

namespace hvx::test {

class FakeAuth0 {
 public:
  // The subject token that the tenant rejects as Auth0 rejects a used or forged code (403 invalid_grant).
  static constexpr const char* RejectedCode = "rejected-code";

  // Accepts requests of `clientID`.
  explicit FakeAuth0(std::string clientID = "test-client");
  FakeAuth0(const FakeAuth0&) = delete;
  FakeAuth0& operator=(const FakeAuth0&) = delete;

  // "127.0.0.1:<port>": the tenant's domain without scheme or slash.
  std::string domain() const;
  // A session that trusts the tenant's certificate.
  static platform::URLSessionConfiguration sessionConfiguration() {
    return LoopbackServer::sessionConfiguration();
  }

  // What a successful exchange of `code` answers.
  static std::string accessTokenForCode(const std::string& code) { return "access-for-" + code; }
  static std::string refreshTokenForCode(const std::string& code) { return "refresh-for-" + code; }
  static std::string idTokenForCode(const std::string& code);
  static constexpr const char* GrantedScope = "openid email offline_access";

  // What successful answers carry besides the access token, token type and ID token. Defaults: a
  // refresh token, the granted scope and "expires_in" 86400.
  void setIncludesRefreshToken(bool includes);
  void setIncludesScope(bool includes);
  void setExpiresIn(std::optional<nlohmann::json> expiresIn);

  // The next request is answered with `response` instead (queued answers are used in order).
  void enqueue(ScriptedResponse response) { server_.enqueue("POST", "/oauth/token", std::move(response)); }
  // While set, every request is answered with `response` (a dropped connection that the client retries
  // on a new one is dropped again); nullopt restores the tenant's own answers.
  void setAnswer(std::optional<ScriptedResponse> response);

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::size_t requestCount() const { return server_.requestCount(); }
  bool waitForRequestCount(std::size_t count) const { return server_.waitForRequestCount(count); }
  // The JSON body of `request` (discarded when it is none).
  static nlohmann::json bodyOf(const RecordedRequest& request);

  LoopbackServer& server() { return server_; }

 private:
  ScriptedResponse answer(const RecordedRequest& request);

  const std::string clientID_;
  mutable std::mutex mutex_;
  bool includesRefreshToken_ = true;
  bool includesScope_ = true;
  std::optional<nlohmann::json> expiresIn_ = 86400;
  std::optional<ScriptedResponse> answer_;

  // Declared last, so it is destroyed first: its handler threads use the members above.
  LoopbackServer server_{LoopbackServer::Transport::HTTPS};
};

}  // namespace hvx::test
