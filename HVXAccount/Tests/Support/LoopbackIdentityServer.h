// A loopback OpenID identity server for sign-in tests (plain HTTP on 127.0.0.1, routes of a
// LoopbackServer), for one client with one registered redirect URI:
//
//   GET  /authorize    the authorization endpoint (RFC 6749 section 4.1.1, RFC 7636 section 4.3). It
//                      rejects a request that gives any parameter twice, an unknown client_id or a
//                      redirect_uri other than the registered one with a 400 error page
//                      ("invalid_request", "unauthorized_client"); a response_type other than "code", or
//                      a missing S256 challenge, is redirected back with error=unsupported_response_type
//                      or error=invalid_request. A good request gets an HTML login form.
//   POST /login        the form's target: a known user's e-mail address and password issue a one-time
//                      authorization code and a 303 redirect to "<redirect_uri>?code=<code>"; a wrong
//                      password shows the form again.
//   POST /oauth/token  the token endpoint for the "authorization_code" grant (RFC 6749 section 4.1.3):
//                      the code must be unused and issued to this client and redirect URI, and
//                      BASE64URL(SHA256(code_verifier)) must equal its code_challenge (RFC 7636 section
//                      4.6); then it answers tokens whose ID token carries the user's e-mail address,
//                      else {"error":"invalid_grant"}.
//
// It records every token request. Safe to use from any thread.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HVXAccount/Platform/URL.h"
#include "HVXAccount/Tests/Support/LoopbackServer.h"

namespace hvx::test {

class LoopbackIdentityServer {
 public:
  // Starts listening on a free port of 127.0.0.1.
  LoopbackIdentityServer(std::string clientID, std::string redirectURI);
  LoopbackIdentityServer(const LoopbackIdentityServer&) = delete;
  LoopbackIdentityServer& operator=(const LoopbackIdentityServer&) = delete;

  platform::URL authorizationURL() const;  // http://127.0.0.1:<port>/authorize
  platform::URL tokenURL() const;          // http://127.0.0.1:<port>/oauth/token

  // Makes `email` a user who signs in with `password`.
  void addUser(std::string email, std::string password);

  // The outcome of an authorization request: a code, or the OAuth error code.
  struct Authorization {
    std::optional<std::string> code;
    std::string error;
  };
  // For tests without a browser: checks `signinURL`'s query as /authorize does and, when it passes,
  // signs `email` in as /login would (no password asked).
  Authorization authorize(const platform::URL& signinURL, const std::string& email);

  struct TokenRequest {
    std::map<std::string, std::string> fields;  // the form fields, decoded
    int status = 0;                             // the answer's status
    std::string error;                          // its "error" member; empty on success
  };
  std::vector<TokenRequest> tokenRequests() const;
  // How many times the login form was served.
  std::size_t loginFormCount() const;

 private:
  struct PendingRequest {
    std::string redirectURI;
    std::string challenge;
    std::optional<std::string> state;
  };
  struct IssuedCode {
    std::string redirectURI;
    std::string challenge;
    std::string email;
  };
  struct Check {
    std::optional<PendingRequest> request;  // set when the request passed
    std::string error;
    std::string description;
    bool redirectBack = false;  // the error goes back to the redirect URI (else an error page)
  };

  Check checkAuthorizationRequest(const std::optional<std::string>& query) const;
  std::string issueCodeLocked(const PendingRequest& request, const std::string& email);
  ScriptedResponse authorizePage(const RecordedRequest& request);
  ScriptedResponse login(const RecordedRequest& request);
  ScriptedResponse token(const RecordedRequest& request);
  ScriptedResponse loginForm(const std::string& requestID, const std::string& notice);

  const std::string clientID_;
  const std::string redirectURI_;

  mutable std::mutex mutex_;
  std::map<std::string, std::string> passwords_;
  std::map<std::string, PendingRequest> pendingRequests_;
  std::map<std::string, IssuedCode> codes_;
  std::vector<TokenRequest> tokenRequests_;
  std::size_t loginFormCount_ = 0;
  int serial_ = 0;

  // Last, so it is destroyed first: its handler threads use the members above.
  LoopbackServer server_;
};

}  // namespace hvx::test
