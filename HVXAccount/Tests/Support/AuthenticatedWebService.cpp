/*
 * Wraps each scripted route in a bearer-token check, so that handlers see accepted requests alone
 * and the rest get a 401. respond() is route() with a fixed answer.
 */
#include "HVXAccount/Tests/Support/AuthenticatedWebService.h"

#include <utility>

namespace hvx::test {

AuthenticatedWebService::AuthenticatedWebService(const RotatingTokenEndpoint& endpoint)
    : endpoint_(endpoint) {}

platform::URL AuthenticatedWebService::baseURL() const { return server_.url("/api"); }

// The empty check keeps a bare "Bearer " from passing while the endpoint has no token to compare
// with.
bool AuthenticatedWebService::accepts(const RecordedRequest& request) const {
  const std::string token = endpoint_.latestAccessToken();
  return !token.empty() && request.header("Authorization") == "Bearer " + token;
}

void AuthenticatedWebService::respond(std::string method, std::string path, ScriptedResponse answer) {
  route(std::move(method), std::move(path),
        [answer = std::move(answer)](const RecordedRequest&) { return answer; });
}

void AuthenticatedWebService::route(std::string method, std::string path, LoopbackServer::Handler handler) {
  server_.route(std::move(method), std::move(path),
                [this, handler = std::move(handler)](const RecordedRequest& request) {
                  // Checked per request, not when the route is set: once the endpoint answers a
                  // newer token, the previous one is refused.
                  if (accepts(request)) return handler(request);
                  ScriptedResponse rejected = ScriptedResponse::json(401, {{"error", "invalid_token"}});
                  rejected.headers.emplace_back("WWW-Authenticate", "Bearer error=\"invalid_token\"");
                  return rejected;
                });
}

}  // namespace hvx::test
