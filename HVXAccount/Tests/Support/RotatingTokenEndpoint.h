// A loopback OAuth token endpoint (plain HTTP on 127.0.0.1, a route of LoopbackServer) that behaves like an
// identity server that rotates refresh tokens and detects their reuse (OAuth 2.1, section 4.3.1): every
// "refresh_token" grant with the current refresh token answers new access, refresh and ID tokens and retires
// the old refresh token; a retired refresh token coming back revokes the whole grant, so that every later
// request answers {"error":"invalid_grant"}.
//
// It records every request, can hold answers back until a test releases them, and can answer a
// scripted body instead. Safe to use from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HVXAccount/Platform/Clock.h"
#include "HVXAccount/Platform/URL.h"
#include "HVXAccount/Tests/Support/LoopbackServer.h"

namespace hvx::test {

class RotatingTokenEndpoint {
 public:
  // One request as it arrived: its form fields (decoded) and the raw body.
  struct Request {
    std::map<std::string, std::string> fields;
    std::string body;
    std::string contentType;
  };

  // Starts listening on a free port of 127.0.0.1.
  RotatingTokenEndpoint();
  ~RotatingTokenEndpoint();
  RotatingTokenEndpoint(const RotatingTokenEndpoint&) = delete;
  RotatingTokenEndpoint& operator=(const RotatingTokenEndpoint&) = delete;

  // The token endpoint: http://127.0.0.1:<port>/oauth/token.
  platform::URL tokenURL() const;

  // Starts a new grant and answers its first refresh token (the current one).
  std::string issueGrant();
  std::string currentRefreshToken() const;
  // The access token of the latest successful answer (empty before any).
  std::string latestAccessToken() const;
  // A new access token of the current grant, as its sign-in answered it: it becomes the latest access
  // token; the refresh token does not rotate.
  std::string issueAccessToken();
  bool grantRevoked() const;

  // Lifetime ("expires_in") of the tokens answered from now on; default 3600.
  void setExpiresIn(double seconds);
  // Whether answers carry an "id_token" (default true); without one the record keeps no expiry.
  void setIncludesIDToken(bool includes);
  // The claims of the ID tokens answered (default: an e-mail address and a name).
  void setIDTokenClaims(nlohmann::json claims);

  // While set, every answer is `body` with `status`, and no rotation takes place.
  void setScriptedAnswer(std::optional<std::pair<int, nlohmann::json>> answer);
  // While true, a request that arrives waits (its connection open) until releaseAnswers().
  void holdAnswers();
  void releaseAnswers();

  // Requests received so far, oldest first.
  std::vector<Request> requests() const;
  std::size_t requestCount() const;
  // Waits until at least `count` requests have arrived (held ones included).
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The steady-clock time at which the latest answer was handed to the server for sending.
  std::optional<std::chrono::steady_clock::time_point> latestAnswerTime() const;

 private:
  struct Answer {
    int status;
    nlohmann::json body;
  };
  Answer answer(const Request& request);
  Answer tokensLocked();

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Request> requests_;
  bool held_ = false;
  std::optional<std::pair<int, nlohmann::json>> scriptedAnswer_;
  double expiresIn_ = 3600;
  bool includesIDToken_ = true;
  nlohmann::json idTokenClaims_;
  std::string currentRefreshToken_;
  std::vector<std::string> retiredRefreshTokens_;
  std::string latestAccessToken_;
  bool revoked_ = false;
  int serial_ = 0;
  std::optional<std::chrono::steady_clock::time_point> latestAnswerTime_;

  // Declared last, so it is destroyed first: its handler threads, which use the members above, are
  // joined before any of those members goes.
  LoopbackServer server_;
};

// An unsigned ID token (JWT compact form) with `claims` as its payload.
std::string makeIDToken(const nlohmann::json& claims);

}  // namespace hvx::test
