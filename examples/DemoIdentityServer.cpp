#include "DemoIdentityServer.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>
#include <vector>

#include "HVXAccount/Harness/LoginForm.h"
#include "HVXAccount/Platform/Crypto.h"
#include "HVXAccount/Platform/URL.h"
#include "HVXAccount/Source/HVXAuthentication.h"

namespace hvx::demo {

namespace {

using Clock = std::chrono::steady_clock;
using harness::escapeHTML;

// `bytes` counts random bytes, not characters: base64 makes four characters of three bytes, so 24
// bytes give a 32-character token. Without randomness it throws rather than hand out a predictable
// token.
std::string randomToken(std::size_t bytes) {
  std::string random(bytes, '\0');
  if (!platform::randomBytes(reinterpret_cast<unsigned char*>(random.data()), random.size())) {
    throw std::runtime_error("no random bytes");
  }
  return platform::base64URLEncode(random);
}

// The value of a parameter given exactly once (query or form body), else nullopt: a parameter given twice
// is ambiguous, and the server acts on neither value.
std::optional<std::string> single(const httplib::Request& request, const char* name) {
  // The count is checked first because `get_param_value` answers an empty string for an absent
  // parameter, which would look like one given empty.
  if (request.get_param_value_count(name) != 1) return std::nullopt;
  return request.get_param_value(name);
}

// `uri` with `items` as its query, each name and value percent-encoded.
std::string withQuery(const std::string& uri, const std::vector<platform::URLQueryItem>& items) {
  auto components = platform::URLComponents::fromString(uri).value_or(platform::URLComponents());
  components.setQueryItems(items);
  return components.string();
}

// `title` is escaped here but `body` goes out as markup, so callers must escape whatever variable
// text they put into it.
void page(httplib::Response& response, int status, const std::string& title, const std::string& body) {
  response.status = status;
  response.set_header("Cache-Control", "no-store");
  response.set_content("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + escapeHTML(title) +
                           "</title></head><body><h1>" + escapeHTML(title) + "</h1>" + body +
                           "</body></html>",
                       "text/html; charset=utf-8");
}

void json(httplib::Response& response, int status, const nlohmann::json& body) {
  response.status = status;
  response.set_header("Cache-Control", "no-store");
  response.set_content(body.dump(), "application/json");
}

// Answers in the OAuth error form: `error` is the code a client acts on, `description` is text for
// people.
void oauthError(httplib::Response& response, int status, const std::string& error,
                const std::string& description) {
  json(response, status, {{"error", error}, {"error_description", description}});
}

// The value of cookie `name` of the request, or nullopt.
std::optional<std::string> cookie(const httplib::Request& request, const std::string& name) {
  const std::string header = request.get_header_value("Cookie");
  std::size_t start = 0;
  while (start < header.size()) {
    // The last pair has no semicolon, so `find` answers npos; the clamp makes the pair end with
    // the header, and `start` then moves past the size and ends the loop.
    const std::size_t end = std::min(header.find(';', start), header.size());
    std::string pair = header.substr(start, end - start);
    // Browsers separate cookies with "; ", so from the second pair on a leading space has to go
    // before the name is compared.
    pair.erase(0, pair.find_first_not_of(' '));
    // The "=" belongs to the comparison: without it, looking for `demo_session` would also match a
    // cookie named `demo_session2`.
    if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
    start = end + 1;
  }
  return std::nullopt;
}

// A SHA-256 digest has 32 bytes, or 256 bits; at 6 bits a character that takes 43 characters
// without padding. The length test also turns away the padded form of 44.
bool isS256Challenge(const std::string& text) {
  const auto decoded = platform::base64URLDecode(text);
  return text.size() == 43 && decoded && decoded->size() == 32;
}

// Encodes the raw digest bytes, not their hex text, so that the result can be compared directly
// with the `code_challenge` stored by `authorize()`.
std::string s256(const std::string& verifier) {
  const auto digest = platform::sha256(verifier);
  return platform::base64URLEncode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// A port of 127.0.0.1 on which nothing listens (for a web service that is down): bound and let go at once.
int closedPort() {
  // The zeroed address leaves the port at 0, which lets the system pick a free one; `getsockname`
  // then writes the chosen port back into `address`. The socket is bound but does not listen.
  const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (descriptor < 0 || ::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot find a free port on 127.0.0.1");
  }
  ::close(descriptor);
  return ntohs(address.sin_port);
}

// Starts `server` on a free port of 127.0.0.1 in `thread`; answers the port.
int start(httplib::Server& server, std::thread& thread) {
  server.set_keep_alive_timeout(1);  // so that stopping waits at most that long for idle connections
  // Binding happens before the thread starts, so the port is known here and a failure is thrown to
  // the caller instead of being lost in the thread.
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("cannot listen on 127.0.0.1");
  // The thread holds a reference to `server`, which must therefore outlive it; `stop()` joins the
  // thread before the server may be destroyed.
  thread = std::thread([&server] { server.listen_after_bind(); });
  // A stop() before the accept loop has started would be lost.
  while (!server.is_running()) std::this_thread::yield();
  return port;
}

void stop(httplib::Server* server, std::thread& thread) {
  // A thread that was not started is not joinable. This is the case for a web service that is
  // down, where `server` is null, so the test must come before the pointer is used.
  if (!thread.joinable()) return;
  server->stop();
  thread.join();
}

}  // namespace

DemoIdentityServer::DemoIdentityServer(Options options) : options_(std::move(options)) {
  // A browser or client that leaves mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  identity_ = std::make_unique<httplib::Server>();
  // The handlers capture `this`, so the object must stay at its address while the servers run.
  // Routes are registered before `start()`, as requests can arrive as soon as it listens.
  identity_->Get("/authorize", [this](const auto& request, auto& response) { authorize(request, response); });
  identity_->Post("/login", [this](const auto& request, auto& response) { login(request, response); });
  identity_->Post("/oauth/token", [this](const auto& request, auto& response) { token(request, response); });
  identity_->Get("/logout", [this](const auto& request, auto& response) { logout(request, response); });
  identityPort_ = start(*identity_, identityThread_);

  // For a web service that is down, `webServiceURL()` still gives a well-formed address, but
  // `webService_` stays null and nothing is started behind the port.
  if (options_.webServiceDown) {
    webServicePort_ = closedPort();
  } else {
    webService_ = std::make_unique<httplib::SSLServer>(certificate_.certificate(), certificate_.key());
    webService_->Get("/api/profile",
                     [this](const auto& request, auto& response) { profile(request, response); });
    webServicePort_ = start(*webService_, webServiceThread_);
  }
}

// Both threads are joined before the members are destroyed, so no handler can still be using the
// maps or the mutex when they go.
DemoIdentityServer::~DemoIdentityServer() {
  stop(webService_.get(), webServiceThread_);
  stop(identity_.get(), identityThread_);
}

std::string DemoIdentityServer::authorizationURL() const {
  return "http://127.0.0.1:" + std::to_string(identityPort_) + "/authorize";
}
std::string DemoIdentityServer::tokenURL() const {
  return "http://127.0.0.1:" + std::to_string(identityPort_) + "/oauth/token";
}
std::string DemoIdentityServer::signOutURL() const {
  return "http://127.0.0.1:" + std::to_string(identityPort_) + "/logout";
}
// The base URL only: the service answers at `/api/profile`, so a client adds `/profile` to it.
std::string DemoIdentityServer::webServiceURL() const {
  return "https://127.0.0.1:" + std::to_string(webServicePort_) + "/api";
}

std::size_t DemoIdentityServer::refreshCount() const {
  std::lock_guard lock(mutex_);
  return refreshCount_;
}

// Counts sign-outs that ended a live session; a visit to `/logout` by a browser that was not
// signed in leaves it unchanged.
std::size_t DemoIdentityServer::browserSignOutCount() const {
  std::lock_guard lock(mutex_);
  return browserSignOutCount_;
}

void DemoIdentityServer::authorize(const httplib::Request& request, httplib::Response& response) {
  // Errors about the client or its redirect URI are shown to the user, never sent to an unchecked URI.
  if (single(request, "client_id") != options_.clientID) {
    page(response, 400, "Sign-in error", "<p id=\"error\">unauthorized_client: unknown client_id</p>");
    return;
  }
  // The comparison is exact, and the nullopt of a missing or repeated parameter differs from the
  // string, so this one test refuses those cases too.
  if (single(request, "redirect_uri") != options_.redirectURI) {
    page(response, 400, "Sign-in error",
         "<p id=\"error\">invalid_request: redirect_uri is not the one registered for the client</p>");
    return;
  }
  const auto state = single(request, "state");
  // Used only after the redirect URI has been checked, so errors can now go back to the client.
  // `state` is returned as it came, which lets the client match the answer to its request.
  auto fail = [&](const std::string& error, const std::string& description) {
    std::vector<platform::URLQueryItem> items = {{"error", error}, {"error_description", description}};
    if (state) items.push_back({"state", state});
    response.set_redirect(withQuery(options_.redirectURI, items), 303);
  };
  if (single(request, "response_type") != "code") {
    fail("unsupported_response_type", "response_type must be \"code\"");
    return;
  }
  const auto challenge = single(request, "code_challenge");
  // The challenge is mandatory and the `plain` method is refused. Checking its form here reports a
  // malformed challenge now, rather than as a failed match at the token endpoint.
  if (single(request, "code_challenge_method") != "S256" || !challenge || !isS256Challenge(*challenge)) {
    fail("invalid_request", "an S256 code_challenge is required");
    return;
  }
  const Authorization authorization{*challenge, state};
  std::unique_lock lock(mutex_);
  // A browser with a live session gets its code without a login form. The lock is taken before the
  // lookup and stays held for `redirectWithCodeLocked`.
  if (const auto session = cookie(request, "demo_session"); session && browserSessions_.count(*session)) {
    redirectWithCodeLocked(authorization, response);
    return;
  }
  // The form carries this ID instead of the request's parameters, so the challenge and state stay
  // on the server and `login()` finds them again by the ID.
  const std::string requestID = randomToken(16);
  pendingAuthorizations_[requestID] = authorization;
  lock.unlock();
  loginForm(requestID, {}, response);
}

// Shown first by `authorize()` without a notice, and again by `login()` with one after a wrong
// password. The field names `request`, `username` and `password` must match those that `login()`
// reads.
void DemoIdentityServer::loginForm(const std::string& requestID, const std::string& notice,
                                   httplib::Response& response) {
  page(
      response, 200, "Sign in to the HVXAccount demo",
      (notice.empty() ? "" : "<p id=\"notice\">" + escapeHTML(notice) + "</p>") +
          "<form id=\"login\" method=\"post\" action=\"/login\">"
          "<input type=\"hidden\" name=\"request\" value=\"" +
          escapeHTML(requestID) +
          "\"><p><label>E-mail address <input id=\"username\" name=\"username\" type=\"email\"></label> (" +
          escapeHTML(options_.email) +
          ")</p><p><label>Password <input id=\"password\" name=\"password\" type=\"password\"></label>"
          " (the terminal shows it)</p><p><button id=\"submit\" type=\"submit\">Sign in</button></p></form>");
}

void DemoIdentityServer::login(const httplib::Request& request, httplib::Response& response) {
  const std::string requestID = single(request, "request").value_or("");
  std::unique_lock lock(mutex_);
  const auto pending = pendingAuthorizations_.find(requestID);
  if (pending == pendingAuthorizations_.end()) {
    lock.unlock();
    page(response, 400, "Sign-in error", "<p id=\"error\">invalid_request: unknown or finished sign-in</p>");
    return;
  }
  // The refusal comes before the password is looked at, so any input is refused. The entry is
  // copied first because erasing it invalidates `pending`.
  if (options_.refusesLogin) {
    const Authorization refused = pending->second;
    pendingAuthorizations_.erase(pending);
    std::vector<platform::URLQueryItem> items = {
        {"error", "access_denied"}, {"error_description", "The identity server refused the login."}};
    if (refused.state) items.push_back({"state", refused.state});
    response.set_redirect(withQuery(options_.redirectURI, items), 303);
    return;
  }
  // The pending entry is kept on a wrong password, so the form shown again can carry the same
  // request ID and the user can retry.
  if (single(request, "username") != options_.email || single(request, "password") != options_.password) {
    lock.unlock();
    loginForm(requestID, "Wrong e-mail address or password.", response);
    return;
  }
  // Erasing the entry makes the form good for one successful sign-in: posting it again is answered
  // with 400.
  const Authorization authorization = pending->second;
  pendingAuthorizations_.erase(pending);
  const std::string session = randomToken(24);
  browserSessions_.insert(session);
  // `HttpOnly` keeps the cookie from page scripts; `SameSite=Lax` still lets it come along when
  // another site or an app opens `/authorize` as a top-level page. Without an age it lasts as long
  // as the browser's session.
  response.set_header("Set-Cookie", "demo_session=" + session + "; Path=/; HttpOnly; SameSite=Lax");
  redirectWithCodeLocked(authorization, response);
}

// The caller must hold `mutex_`. Storing the whole authorization under the code lets `token()`
// check the verifier against the challenge that began this sign-in. Status 303 makes the browser
// follow with a GET even after the posted form.
void DemoIdentityServer::redirectWithCodeLocked(const Authorization& authorization,
                                                httplib::Response& response) {
  const std::string code = randomToken(24);
  codes_[code] = authorization;
  std::vector<platform::URLQueryItem> items = {{"code", code}};
  if (authorization.state) items.push_back({"state", authorization.state});
  response.set_redirect(withQuery(options_.redirectURI, items), 303);
}

// Issues a full set of tokens, for a code as well as for a refresh; the caller must hold `mutex_`.
// It overwrites the grant's refresh token, so a caller that refreshes must retire the old one
// first. Access tokens issued earlier stay valid until their own expiry.
std::string DemoIdentityServer::tokensLocked(Grant& grant) {
  grant.refreshToken = randomToken(32);
  const std::string accessToken = randomToken(32);
  // The pre-increment numbers tokens from 1. Expiry is kept on the steady clock, so a change of
  // the system time neither prolongs nor shortens a token.
  accessTokens_[accessToken] = {++accessTokenCount_,
                                Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(options_.tokenLifetime))};
  // The claims need seconds since the epoch, which the steady clock cannot give, hence the system
  // time here.
  const auto now = static_cast<long long>(std::time(nullptr));
  const nlohmann::json claims = {
      {"iss", "http://127.0.0.1:" + std::to_string(identityPort_) + "/"},
      {"sub", "demo|" + options_.email},
      {"aud", options_.clientID},
      {"iat", now},
      {"exp", now + static_cast<long long>(options_.tokenLifetime)},
      {HVXEmailAddressClaimName, options_.email},
      {HVXNameClaimName, options_.name},
      {HVXIsActivatedClaimName, "true"},
      {HVXHalvexIDClaimName, "demo-0001"},
  };
  // An unsecured JWT: the demo's client reads the claims and checks no signature.
  const std::string idToken = platform::base64URLEncode(R"({"alg":"none","typ":"JWT"})") + "." +
                              platform::base64URLEncode(claims.dump()) + ".";
  return nlohmann::json{{"access_token", accessToken},
                        {"token_type", "Bearer"},
                        {"expires_in", options_.tokenLifetime},
                        {"refresh_token", grant.refreshToken},
                        {"id_token", idToken}}
      .dump();
}

void DemoIdentityServer::token(const httplib::Request& request, httplib::Response& response) {
  const auto grantType = single(request, "grant_type");
  // The client is identified by its ID alone, with no secret; what ties a code to its requester is
  // the `code_verifier` checked below.
  if (single(request, "client_id") != options_.clientID) {
    oauthError(response, 401, "invalid_client", "unknown client_id");
    return;
  }
  std::unique_lock lock(mutex_);
  if (grantType == "authorization_code") {
    const auto code = codes_.find(single(request, "code").value_or(""));
    if (code == codes_.end()) {
      oauthError(response, 400, "invalid_grant", "unknown or used authorization code");
      return;
    }
    // Copied before the erase, which invalidates `code`; the challenge is still needed for the
    // comparison below.
    const Authorization authorization = code->second;
    codes_.erase(code);  // one use, whatever the outcome
    const auto verifier = single(request, "code_verifier");
    if (single(request, "redirect_uri") != options_.redirectURI) {
      oauthError(response, 400, "invalid_grant", "redirect_uri differs from the authorization request's");
    } else if (!verifier || s256(*verifier) != authorization.challenge) {
      oauthError(response, 400, "invalid_grant", "code_verifier does not match the code_challenge");
    } else {
      // The server keeps one grant at a time: a new sign-in replaces the previous one, whose
      // refresh tokens are unknown from then on.
      grant_ = std::make_unique<Grant>();
      response.set_header("Cache-Control", "no-store");
      response.set_content(tokensLocked(*grant_), "application/json");
    }
    return;
  }
  if (grantType == "refresh_token") {
    const std::string presented = single(request, "refresh_token").value_or("");
    // The order of these tests matters: a revoked grant refuses even its current token, and a
    // retired token must be recognised before the comparison below would report it as merely
    // unknown.
    if (!grant_ || grant_->revoked || presented.empty()) {
      oauthError(response, 400, "invalid_grant", "unknown or revoked refresh token");
    } else if (grant_->retiredRefreshTokens.count(presented)) {
      // A refresh token used twice means that two parties hold it: end the grant for both.
      grant_->revoked = true;
      oauthError(response, 400, "invalid_grant",
                 "a retired refresh token was used again: the grant is revoked");
    } else if (presented != grant_->refreshToken) {
      oauthError(response, 400, "invalid_grant", "unknown refresh token");
    } else {
      // Retired before `tokensLocked` replaces it. Example: refreshing with R1 retires R1 and
      // issues R2; if R1 comes again, the grant is revoked and R2 is refused as well.
      grant_->retiredRefreshTokens.insert(presented);
      ++refreshCount_;
      response.set_header("Cache-Control", "no-store");
      response.set_content(tokensLocked(*grant_), "application/json");
      // The callback runs without the lock, so that it can read `refreshCount()`, which takes the
      // same mutex.
      lock.unlock();
      if (options_.countsChanged) options_.countsChanged();
    }
    return;
  }
  oauthError(response, 400, "unsupported_grant_type",
             "only authorization_code and refresh_token are offered");
}

void DemoIdentityServer::logout(const httplib::Request& request, httplib::Response& response) {
  if (single(request, "client_id") != options_.clientID) {
    page(response, 400, "Sign-out error", "<p id=\"error\">unknown client_id</p>");
    return;
  }
  bool ended = false;
  if (const auto session = cookie(request, "demo_session")) {
    std::lock_guard lock(mutex_);
    // `erase` answers how many entries it removed, so a stale or invented cookie gives 0 and
    // neither counts nor calls back. Only the browser session ends here; the grant and its tokens
    // are left as they are.
    ended = browserSessions_.erase(*session) > 0;
    if (ended) ++browserSignOutCount_;
  }
  if (ended && options_.countsChanged) options_.countsChanged();
  // Name and path must equal those set by `login()` for the browser to drop the cookie. It is sent
  // even when no session was found, which clears a stale one.
  response.set_header("Set-Cookie", "demo_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  page(response, 200, "Signed out",
       ended ? "<p id=\"signed-out\">This browser is signed out of the HVXAccount demo.</p>"
             : "<p id=\"signed-out\">This browser was not signed in.</p>");
}

// Runs on the web service's side but reads the access tokens the identity server issued, hence the
// shared lock. The number is copied out so that the answer can be built after the lock is
// released.
void DemoIdentityServer::profile(const httplib::Request& request, httplib::Response& response) {
  const std::string authorization = request.get_header_value("Authorization");
  const std::string prefix = "Bearer ";
  std::optional<int> number;
  if (authorization.rfind(prefix, 0) == 0) {
    std::lock_guard lock(mutex_);
    const auto found = accessTokens_.find(authorization.substr(prefix.size()));
    // The comparison is strict: at the very moment of its expiry a token is already refused.
    if (found != accessTokens_.end() && Clock::now() < found->second.expiry) number = found->second.number;
  }
  // A missing header, another scheme, an unknown token and an expired one get the same 401, which
  // is a client's cue to refresh its token.
  if (!number) {
    response.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
    oauthError(response, 401, "invalid_token", "the access token is unknown or expired");
    return;
  }
  // The number shows which token was used: after a first sign-in it is 1, and after one refresh
  // the new token shows 2.
  json(response, 200,
       {{"email", options_.email},
        {"name", options_.name},
        {"accessToken", *number},
        {"message", "Hello, " + options_.name + ": the web service accepted your access token #" +
                        std::to_string(*number) + "."}});
}

}  // namespace hvx::demo
