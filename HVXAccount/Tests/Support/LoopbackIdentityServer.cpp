/*
 * Plays the server side of an authorization-code sign-in with PKCE. A valid authorization request
 * is kept under a random ID, a correct login turns it into a one-time code, and the token route
 * turns the code into tokens; the later two steps remove the entry they use, so neither can be
 * repeated. Routes run on the server's handler threads, so one mutex guards the maps, the counters
 * and the records. issueCodeLocked expects that mutex held, while loginForm takes it itself and
 * must be called without it.
 */
#include "HVXAccount/Tests/Support/LoopbackIdentityServer.h"

#include <set>
#include <utility>

#include "HVXAccount/Harness/LoginForm.h"
#include "HVXAccount/Platform/Crypto.h"
#include "HVXAccount/Source/HVXAuthentication.h"
#include "HVXAccount/Tests/Support/RotatingTokenEndpoint.h"

namespace hvx::test {

namespace {

using harness::escapeHTML;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded, as browsers write it and servers read it: "+" is a space.
std::string decodeFormComponent(std::string text) {
  // Plus signs go first, while an encoded plus is still "%2B": "a+b%2Bc" becomes "a b%2Bc" and
  // then "a b+c". In the other order both would end as spaces.
  for (char& c : text) {
    if (c == '+') c = ' ';
  }
  // Text that percentDecode gives no value for is kept undecoded instead of failing the request.
  return platform::percentDecode(text).value_or(text);
}

// Splits before it decodes, so an encoded "&" or "=" stays part of its name or value. Empty pieces
// are skipped and a name without "=" gets an empty value: "a=1&&b" gives (a, 1) and (b, "").
// Repeated names are kept, which the duplicate check of /authorize needs.
Pairs parseForm(const std::string& text) {
  Pairs pairs;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('&', start), text.size());
    const std::string piece = text.substr(start, end - start);
    if (!piece.empty()) {
      const std::size_t equals = piece.find('=');
      pairs.emplace_back(
          decodeFormComponent(piece.substr(0, equals)),
          equals == std::string::npos ? std::string() : decodeFormComponent(piece.substr(equals + 1)));
    }
    // The last piece ends at text.size(), so start then passes the size and the loop stops, for
    // empty text after one round.
    start = end + 1;
  }
  return pairs;
}

std::map<std::string, std::string> fieldsOf(const Pairs& pairs) {
  std::map<std::string, std::string> fields;
  // When a name repeats, its last value wins.
  for (const auto& [name, value] : pairs) fields.insert_or_assign(name, value);
  return fields;
}

// A missing field stays distinct from an empty one. As nullopt equals no string, a comparison with
// an expected value also fails when the field is missing.
std::optional<std::string> field(const std::map<std::string, std::string>& fields, const std::string& name) {
  const auto found = fields.find(name);
  if (found == fields.end()) return std::nullopt;
  return found->second;
}

std::string randomHex(std::size_t bytes) {
  std::string random(bytes, '\0');
  platform::randomBytes(reinterpret_cast<unsigned char*>(random.data()), random.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  // Read as unsigned char, so that a byte of 0x80 or more cannot give a negative index; 16 bytes
  // become 32 digits.
  for (const unsigned char c : random) {
    text.push_back(kHex[c >> 4]);
    text.push_back(kHex[c & 15]);
  }
  return text;
}

// Both texts are escaped because the description can contain a parameter name taken from the
// request.
ScriptedResponse errorPage(const std::string& error, const std::string& description) {
  return ScriptedResponse::text(400,
                                "<!DOCTYPE html><html><head><title>Sign-in error</title></head><body>"
                                "<h1 id=\"error\">" +
                                    escapeHTML(error) + "</h1><p id=\"error_description\">" +
                                    escapeHTML(description) + "</p></body></html>",
                                "text/html; charset=utf-8");
}

ScriptedResponse redirect(const std::string& location) {
  ScriptedResponse response;
  // After 303 the browser fetches the location with GET, even when it came from the POST of the
  // login form.
  response.status = 303;
  response.headers = {{"Location", location}, {"Content-Type", "text/plain"}};
  return response;
}

// Continues a query that the URI already has. Encoding keeps a "&" or "=" inside a value from
// splitting it: the state "a&b" is written as "state=a%26b".
std::string withQuery(const std::string& uri, const Pairs& items) {
  std::string text = uri + (uri.find('?') == std::string::npos ? "?" : "&");
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text.push_back('&');
    text += platform::percentEncodeUnreserved(items[i].first) + "=" +
            platform::percentEncodeUnreserved(items[i].second);
  }
  return text;
}

bool isChallenge(const std::string& text) {
  // A SHA-256 digest has 32 bytes, or 256 bits; at 6 bits a character, base64url without padding
  // needs 43 characters.
  if (text.size() != 43) return false;
  for (const char c : text) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

LoopbackIdentityServer::LoopbackIdentityServer(std::string clientID, std::string redirectURI)
    : clientID_(std::move(clientID)), redirectURI_(std::move(redirectURI)) {
  // The handlers keep this, so the object must stay at its address for as long as the server runs.
  server_.route("GET", "/authorize",
                [this](const RecordedRequest& request) { return authorizePage(request); });
  server_.route("POST", "/login", [this](const RecordedRequest& request) { return login(request); });
  server_.route("POST", "/oauth/token", [this](const RecordedRequest& request) { return token(request); });
}

platform::URL LoopbackIdentityServer::authorizationURL() const { return server_.url("/authorize"); }
platform::URL LoopbackIdentityServer::tokenURL() const { return server_.url("/oauth/token"); }

void LoopbackIdentityServer::addUser(std::string email, std::string password) {
  std::lock_guard lock(mutex_);
  // Adding a known address again replaces its password.
  passwords_.insert_or_assign(std::move(email), std::move(password));
}

LoopbackIdentityServer::Authorization LoopbackIdentityServer::authorize(const platform::URL& signinURL,
                                                                        const std::string& email) {
  // The check reads nothing but constant members, so the lock is needed just for issuing the code.
  // The address need not be one given to addUser.
  const Check check = checkAuthorizationRequest(signinURL.query());
  if (!check.request) return {std::nullopt, check.error};
  std::lock_guard lock(mutex_);
  return {issueCodeLocked(*check.request, email), {}};
}

std::vector<LoopbackIdentityServer::TokenRequest> LoopbackIdentityServer::tokenRequests() const {
  std::lock_guard lock(mutex_);
  return tokenRequests_;
}

std::size_t LoopbackIdentityServer::loginFormCount() const {
  std::lock_guard lock(mutex_);
  return loginFormCount_;
}

// Errors in the repeated names, the client or the redirect URI leave redirectBack false, since no
// answer may go to a URI before it has matched the registered one. The checks after that set it.
// Moving a check across this border changes where its error is sent.
LoopbackIdentityServer::Check LoopbackIdentityServer::checkAuthorizationRequest(
    const std::optional<std::string>& query) const {
  const Pairs pairs = parseForm(query.value_or(""));
  std::set<std::string> names;
  for (const auto& pair : pairs) {
    // A parameter given twice is ambiguous: which value would the server act on?
    if (!names.insert(pair.first).second) {
      return {std::nullopt, "invalid_request",
              "the parameter \"" + pair.first + "\" is given more than once"};
    }
  }
  const auto fields = fieldsOf(pairs);
  if (field(fields, "client_id") != clientID_)
    return {std::nullopt, "unauthorized_client", "unknown client_id"};
  if (field(fields, "redirect_uri") != redirectURI_) {
    return {std::nullopt, "invalid_request", "redirect_uri is not the one registered for the client"};
  }
  if (field(fields, "response_type") != "code") {
    return {std::nullopt, "unsupported_response_type", "response_type must be \"code\"", true};
  }
  const auto challenge = field(fields, "code_challenge");
  if (field(fields, "code_challenge_method") != "S256" || !challenge || !isChallenge(*challenge)) {
    return {std::nullopt, "invalid_request", "an S256 code_challenge is required", true};
  }
  // An absent state stays nullopt, so that login() can leave it out of the redirect instead of
  // sending an empty one.
  return {PendingRequest{redirectURI_, *challenge, field(fields, "state")}, {}, {}};
}

// The caller holds mutex_. The serial makes each code distinct and the random part makes it
// unpredictable. Tokens draw on the same counter: on a new server the first code starts with
// "code-1-" and its access token is "access-2". The redirect URI and challenge are stored for
// token() to compare.
std::string LoopbackIdentityServer::issueCodeLocked(const PendingRequest& request, const std::string& email) {
  std::string code = "code-" + std::to_string(++serial_) + "-" + randomHex(16);
  codes_[code] = IssuedCode{request.redirectURI, request.challenge, email};
  return code;
}

ScriptedResponse LoopbackIdentityServer::authorizePage(const RecordedRequest& request) {
  const Check check = checkAuthorizationRequest(request.query);
  if (!check.request) {
    if (!check.redirectBack) return errorPage(check.error, check.description);
    return redirect(
        withQuery(redirectURI_, {{"error", check.error}, {"error_description", check.description}}));
  }
  std::string requestID = randomHex(16);
  {
    // The lock ends with this block because loginForm locks the same mutex, which a thread must
    // not lock twice.
    std::lock_guard lock(mutex_);
    pendingRequests_[requestID] = *check.request;
  }
  return loginForm(requestID, {});
}

// The hidden field carries the request ID to POST /login, which finds the pending request by it. A
// form shown again after a wrong password is counted as well.
ScriptedResponse LoopbackIdentityServer::loginForm(const std::string& requestID, const std::string& notice) {
  {
    std::lock_guard lock(mutex_);
    ++loginFormCount_;
  }
  const std::string noticeHTML = notice.empty() ? "" : "<p id=\"notice\">" + escapeHTML(notice) + "</p>";
  return ScriptedResponse::text(
      200,
      "<!DOCTYPE html><html><head><title>Sign in</title></head><body>" + noticeHTML +
          "<form id=\"login\" method=\"post\" action=\"/login\">"
          "<input type=\"hidden\" name=\"request\" value=\"" +
          escapeHTML(requestID) +
          "\">"
          "<label>E-mail address <input id=\"username\" name=\"username\" type=\"email\"></label>"
          "<label>Password <input id=\"password\" name=\"password\" type=\"password\"></label>"
          "<button id=\"submit\" type=\"submit\">Sign in</button></form></body></html>",
      "text/html; charset=utf-8");
}

ScriptedResponse LoopbackIdentityServer::login(const RecordedRequest& request) {
  const auto fields = fieldsOf(parseForm(request.body));
  const std::string requestID = field(fields, "request").value_or("");
  const std::string email = field(fields, "username").value_or("");
  const std::string password = field(fields, "password").value_or("");
  // A unique_lock, because the failing paths release it before they build their answer, and
  // loginForm would otherwise lock it a second time. A missing ID is looked up as "", which no
  // pending request has.
  std::unique_lock lock(mutex_);
  const auto pending = pendingRequests_.find(requestID);
  if (pending == pendingRequests_.end()) {
    lock.unlock();
    return errorPage("invalid_request", "unknown or finished sign-in request");
  }
  const auto known = passwords_.find(email);
  // An unknown address and a wrong password get the same notice. The pending request stays, so the
  // form can be sent again with the same ID.
  if (known == passwords_.end() || known->second != password) {
    lock.unlock();
    return loginForm(requestID, "Wrong e-mail address or password.");
  }
  // Copied before the erase, which destroys the entry that the iterator points to. Erasing it
  // makes a second post of the same form fail as finished.
  const PendingRequest authorized = pending->second;
  pendingRequests_.erase(pending);
  Pairs items = {{"code", issueCodeLocked(authorized, email)}};
  if (authorized.state) items.emplace_back("state", *authorized.state);
  return redirect(withQuery(authorized.redirectURI, items));
}

ScriptedResponse LoopbackIdentityServer::token(const RecordedRequest& request) {
  // Starts out as a failure with the commonest error; the branches below change just what differs
  // from it.
  TokenRequest recorded{fieldsOf(parseForm(request.body)), 400, "invalid_grant"};
  const auto& fields = recorded.fields;
  std::string description;
  nlohmann::json answer;
  // Held from the lookup of the code to its removal and the answer, so that of two requests with
  // one code at most one gets tokens.
  std::lock_guard lock(mutex_);
  if (field(fields, "grant_type") != "authorization_code") {
    recorded.error = "unsupported_grant_type";
    description = "only the authorization_code grant is offered";
  } else if (const auto code = codes_.find(field(fields, "code").value_or("")); code == codes_.end()) {
    description = "unknown or used authorization code";
  } else {
    // A copy, since the checks below still need it after the map entry is gone.
    const IssuedCode issued = code->second;
    codes_.erase(code);  // one use, whatever the outcome
    // Ties the exchange to whoever began the sign-in: the verifier's SHA-256 digest, 32 raw bytes
    // in base64url, must equal the challenge stored with the code.
    const auto verifier = field(fields, "code_verifier");
    if (field(fields, "client_id") != clientID_) {
      description = "the code was issued to another client";
    } else if (field(fields, "redirect_uri") != issued.redirectURI) {
      description = "redirect_uri differs from the authorization request's";
    } else if (!verifier) {
      description = "code_verifier is required";
    } else if (platform::base64URLEncode(
                   std::string_view(reinterpret_cast<const char*>(platform::sha256(*verifier).data()), 32)) !=
               issued.challenge) {
      description = "code_verifier does not match the code_challenge";
    } else {
      const std::string serial = std::to_string(++serial_);
      recorded.status = 200;
      recorded.error.clear();
      // The scope is echoed from the token request, not from the authorization request, and is
      // empty when none is sent. The user's address serves as both the e-mail and the name claim.
      answer = {{"access_token", "access-" + serial},
                {"refresh_token", "refresh-" + serial},
                {"token_type", "Bearer"},
                {"expires_in", 3600},
                {"scope", field(fields, "scope").value_or("")},
                {"id_token", makeIDToken({{HVXEmailAddressClaimName, issued.email},
                                          {HVXNameClaimName, issued.email},
                                          {"sub", "user|" + issued.email}})}};
    }
  }
  if (recorded.status != 200) answer = {{"error", recorded.error}, {"error_description", description}};
  // Failed requests are recorded too, with the same status and error that the client receives.
  tokenRequests_.push_back(recorded);
  return ScriptedResponse::json(recorded.status, answer);
}

}  // namespace hvx::test
