// AuthenticatedWebService: a loopback HTTPS web service of the maker for tests (a LoopbackServer on
// 127.0.0.1). It accepts a request only when it carries the access token that the rotating token endpoint
// answered last ("Authorization: Bearer <token>", RFC 6750 section 2.1); any other request gets 401 with
// {"error":"invalid_token"} and "WWW-Authenticate: Bearer error="invalid_token"" (section 3.1). What it
// answers to accepted requests is scripted per route. It records every request, accepted or not.
// Safe to use from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "HVXAccount/Platform/URL.h"
#include "HVXAccount/Tests/Support/LoopbackServer.h"
#include "HVXAccount/Tests/Support/RotatingTokenEndpoint.h"

namespace hvx::test {

class AuthenticatedWebService {
 public:
  // Starts listening; `endpoint` must outlive the service.
  explicit AuthenticatedWebService(const RotatingTokenEndpoint& endpoint);
  AuthenticatedWebService(const AuthenticatedWebService&) = delete;
  AuthenticatedWebService& operator=(const AuthenticatedWebService&) = delete;

  // https://127.0.0.1:<port>/api, the base URL of the service's paths.
  platform::URL baseURL() const;
  // https://127.0.0.1:<port> followed by `pathAndQuery` (which starts with "/").
  platform::URL url(std::string_view pathAndQuery) const { return server_.url(pathAndQuery); }

  // Answers accepted requests of `method` ("*": any) to `path` (as sent, still percent-encoded, e.g.
  // "/api/items") with `answer`, or with what `handler` answers. Requests to other paths get 404.
  void respond(std::string method, std::string path, ScriptedResponse answer);
  void route(std::string method, std::string path, LoopbackServer::Handler handler);

  // Whether `request` carries the endpoint's latest access token as its bearer token.
  bool accepts(const RecordedRequest& request) const;

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::size_t requestCount() const { return server_.requestCount(); }
  bool waitForRequestCount(std::size_t count,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return server_.waitForRequestCount(count, timeout);
  }
  void clearRequests() { server_.clearRequests(); }

 private:
  const RotatingTokenEndpoint& endpoint_;
  LoopbackServer server_{LoopbackServer::Transport::HTTPS};
};

}  // namespace hvx::test
