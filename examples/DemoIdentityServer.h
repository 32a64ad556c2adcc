// DemoIdentityServer: the identity server and web service that the demo runs against when it is not
// pointed at real ones, embedded in the demo's process on 127.0.0.1 (cpp-httplib):
//
//   GET  /authorize    the authorization endpoint (RFC 6749 section 4.1.1) for one client and its one
//                      redirect URI; it requires response_type "code" and an S256 code challenge (RFC 7636
//                      section 4.3) and shows a login form ("#username", "#password", "#submit"), or,
//                      when the browser still has a session of an earlier login, redirects at once.
//   POST /login        the form's target: the demo user's e-mail address and password start a browser
//                      session (a cookie) and redirect to "<redirect URI>?code=...&state=...". A wrong
//                      password shows the form again. A server made to refuse logins redirects with
//                      error=access_denied instead (RFC 6749 section 4.1.2.1).
//   POST /oauth/token  the token endpoint: the "authorization_code" grant checks the code (one use, this
//                      client, this redirect URI) and BASE64URL(SHA256(code_verifier)) against the challenge
//                      (RFC 7636 section 4.6); the "refresh_token" grant rotates the refresh token, and a
//                      retired one coming back revokes the grant (OAuth 2.1 section 4.3.1). Access tokens
//                      live `tokenLifetime` seconds; ID tokens are unsecured JWTs (RFC 7519 section 6)
//                      with the user's claims.
//   GET  /logout       the browser sign-out page: ends the browser's session.
//   GET  /api/profile  the web service, over HTTPS with a self-signed certificate made at start: answers
//                      the user's profile to a request whose bearer token (RFC 6750 section 2.1) is an
//                      access token it issued that has not expired, else 401 "invalid_token".
//
// Safe to use from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "HVXAccount/Harness/LoopbackCertificate.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace hvx::demo {

class DemoIdentityServer {
 public:
  struct Options {
    std::string clientID;
    std::string redirectURI;
    std::string email;            // the one user
    std::string name;             // their display name
    std::string password;         // their password
    double tokenLifetime = 65;    // seconds of every access token ("expires_in")
    bool refusesLogin = false;    // every login ends with error=access_denied
    bool webServiceDown = false;  // nothing listens at the web service's address
    // Told (on a server thread, no lock held) after each change of the counts below.
    std::function<void()> countsChanged;
  };

  // Starts both servers on free ports of 127.0.0.1; throws std::runtime_error when it cannot.
  explicit DemoIdentityServer(Options options);
  ~DemoIdentityServer();
  DemoIdentityServer(const DemoIdentityServer&) = delete;
  DemoIdentityServer& operator=(const DemoIdentityServer&) = delete;

  std::string authorizationURL() const;  // http://127.0.0.1:<port>/authorize
  std::string tokenURL() const;          // http://127.0.0.1:<port>/oauth/token
  std::string signOutURL() const;        // http://127.0.0.1:<port>/logout
  std::string webServiceURL() const;     // https://127.0.0.1:<port>/api
  // The web service's certificate (PEM), for the client to trust.
  const std::string& certificateFile() const { return certificate_.certificateFile(); }

  // Refresh-token grants answered with new tokens so far.
  std::size_t refreshCount() const;
  // Browser sessions ended by the sign-out page so far.
  std::size_t browserSignOutCount() const;

 private:
  struct Authorization {
    std::string challenge;
    std::optional<std::string> state;
  };
  struct Grant {
    std::string refreshToken;
    std::set<std::string> retiredRefreshTokens;
    bool revoked = false;
  };
  struct AccessToken {
    int number;
    std::chrono::steady_clock::time_point expiry;
  };

  void authorize(const httplib::Request& request, httplib::Response& response);
  void login(const httplib::Request& request, httplib::Response& response);
  void token(const httplib::Request& request, httplib::Response& response);
  void logout(const httplib::Request& request, httplib::Response& response);
  void profile(const httplib::Request& request, httplib::Response& response);
  // Issues a code for `authorization` and redirects the browser back with it.
  void redirectWithCodeLocked(const Authorization& authorization, httplib::Response& response);
  // New access, refresh and ID tokens for `grant`, as the token endpoint answers them.
  std::string tokensLocked(Grant& grant);
  void loginForm(const std::string& requestID, const std::string& notice, httplib::Response& response);

  const Options options_;
  const harness::LoopbackCertificate certificate_{"HVXAccount demo web service"};

  mutable std::mutex mutex_;
  std::map<std::string, Authorization> pendingAuthorizations_;  // by login form request
  std::map<std::string, Authorization> codes_;                  // issued, not yet exchanged
  std::set<std::string> browserSessions_;
  std::unique_ptr<Grant> grant_;  // the one grant of the one user; null before the first exchange
  std::map<std::string, AccessToken> accessTokens_;
  int accessTokenCount_ = 0;
  std::size_t refreshCount_ = 0;
  std::size_t browserSignOutCount_ = 0;

  std::unique_ptr<httplib::Server> identity_;
  std::unique_ptr<httplib::Server> webService_;
  int identityPort_ = 0;
  int webServicePort_ = 0;
  std::thread identityThread_;
  std::thread webServiceThread_;
};

}  // namespace hvx::demo
