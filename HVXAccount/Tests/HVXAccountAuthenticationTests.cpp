/*
 * Runs the token requests of HVXAccountAuthentication against loopback servers and checks the
 * bytes sent, the error handed to the completion and the state of the record afterwards. The
 * fixture installs a session that trusts the loopback certificate and builds records that point at
 * its server. A test usually scripts the answer first, starts the request with a CompletionProbe's
 * handler, and waits on the probe, which pumps the main queue where completions run. Only then are
 * the error, the record and the received requests compared. On failure the record must be just as
 * it was before the request.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "HVXAccount/Platform/Dispatch.h"
#include "HVXAccount/Source/HVXAccountAuthentication.h"
#include "HVXAccount/Tests/Support/LoopbackServer.h"
#include "HVXAccount/Tests/Support/MainQueuePump.h"
#include "HVXAccount/Tests/Support/NetworkNamespace.h"
#include "HVXAccount/Tests/Support/ScopedSeam.h"

namespace hvx {
namespace {

using platform::Error;
using test::LoopbackServer;
using test::RecordedRequest;
using test::ScriptedResponse;
using namespace std::chrono_literals;

// The values differ from the "old-" ones that record() sets, so a test can tell whether an answer
// was applied.
const Value kTokens = {{"access_token", "new-access"},
                       {"refresh_token", "new-refresh"},
                       {"id_token", "h.p.s"},
                       {"scope", "openid offline_access"},
                       {"expires_in", 3600}};

// What a completion saw: how often it ran, on which queue, with which result.
struct CompletionProbe {
  std::atomic<int> calls{0};
  // Only ever goes from true to false, so one call on a wrong queue is remembered whatever later
  // calls do.
  std::atomic<bool> allOnMainQueue{true};
  std::optional<Error> error;  // written on the main queue, read on the test's thread, which pumps it

  // The handler keeps a bare pointer to the probe, so the probe must live until the completion has
  // run. Call wait() before the probe goes out of scope.
  TokenRequestCompletion handler() {
    return [this](std::optional<Error> result) {
      if (!platform::isMainQueueCurrent()) allOnMainQueue = false;
      error = std::move(result);
      // Raised last: wait() watches this count, so the error is already in place once the count is
      // above zero.
      ++calls;
    };
  }

  // Pumps the main queue until the completion ran, then once more to catch a second call.
  void wait() {
    // The time limit only bounds a completion that never comes; the count check below then fails,
    // as it also does for a second call.
    test::pumpMainQueueUntil([&] { return calls.load() > 0; }, 20s, "the token request's completion");
    test::drainMainQueueFully();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(allOnMainQueue.load());
  }
};

// The configuration of the token requests' own session, trusting the loopback servers.
platform::URLSessionConfiguration tokenSessionConfiguration() {
  // Starts from the library's own configuration, so its size and time limits stay in force in the
  // tests. Only the trusted certificate is added.
  auto configuration = HVXAccountAuthentication::sessionConfiguration();
  configuration.TLSTrustedCertificatesFile = LoopbackServer::certificateFile();
  return configuration;
}

// A depth of 2 gives "[[]]": well-formed JSON whose only difficulty is its nesting.
std::string nestedArrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Members are destroyed in reverse order, so the trusting session's seam ends before the server it
// talks to.
class TokenEndpointTest : public ::testing::Test {
 protected:
  // Refreshes `authentication` and waits for its one completion; answers the error it got.
  static std::optional<Error> refresh(const std::shared_ptr<HVXAuthentication>& authentication) {
    CompletionProbe probe;
    HVXAccountAuthentication::refreshAuthentication(authentication, probe.handler());
    probe.wait();
    return probe.error;
  }

  // Every field a request can carry is filled in, so a case only has to change what it is about.
  // The server is a parameter because some tests use one of their own.
  std::shared_ptr<HVXAuthentication> record(const LoopbackServer& server) {
    auto authentication = HVXAuthentication::authenticationWithServiceProvider(
        "HVXTest", server.url("/oauth/token"), "app://callback/done?x=1", "client-1",
        "https://api.example.com");
    authentication->setScope("openid offline_access");
    authentication->setRefreshToken("old-refresh");
    authentication->setAccessToken("old-access");
    return authentication;
  }

  LoopbackServer server{LoopbackServer::Transport::HTTPS};
  // Without this seam the library would make its own session, which trusts only the system's
  // certificates and would reject the server.
  test::ScopedSeam<HVXAccountAuthentication::setURLSession> trustingSession{
      platform::URLSession::sessionWithConfiguration(tokenSessionConfiguration())};
};

// ---- The bytes of the two requests

struct RequestCase {
  const char* name;
  // Changes the fully filled record just before the request.
  std::function<void(HVXAuthentication&)> prepare;
  // Chooses between the code exchange and the refresh; code and verifier are used only for the
  // exchange.
  bool codeExchange;
  std::optional<std::string> code;
  std::optional<std::string> verifier;
  // Compared as a whole map, so an unexpected extra field fails the case just as a missing one
  // does.
  std::map<std::string, std::string> expectedFields;  // as sent, still percent-encoded
};

// The cases fix when a field is left out. A client ID or scope that is missing or empty is not
// sent, nor is a scope that is not text. A refresh token is left out only when null: an empty one
// still goes out as an empty field.
TEST_F(TokenEndpointTest, RequestsCarryExactlyTheirFormFields) {
  auto nothing = [](HVXAuthentication&) {};
  // Encoding happens exactly once: "a+b/c=d&e f%" goes out as "a%2Bb%2Fc%3Dd%26e%20f%25", with the
  // space as %20 and not as a plus sign. The characters "-", ".", "_" and "~" in the verifier stay
  // as they are.
  const RequestCase cases[] = {
      {"refresh with every field",
       nothing,
       false,
       std::nullopt,
       std::nullopt,
       {{"client_id", "client-1"},
        {"scope", "openid%20offline_access"},
        {"grant_type", "refresh_token"},
        {"refresh_token", "old-refresh"}}},
      {"refresh without client ID and with an empty scope",
       [](HVXAuthentication& a) {
         a.setClientID(std::nullopt);
         a.setScope("");
       },
       false,
       std::nullopt,
       std::nullopt,
       {{"grant_type", "refresh_token"}, {"refresh_token", "old-refresh"}}},
      {"refresh with an empty client ID and a scope that is not text",
       [](HVXAuthentication& a) {
         a.setClientID("");
         // An array in place of text is treated like no scope at all; it is neither sent as JSON
         // nor joined into a string.
         a.setScope(Value::array({"openid"}));
       },
       false,
       std::nullopt,
       std::nullopt,
       {{"grant_type", "refresh_token"}, {"refresh_token", "old-refresh"}}},
      {"refresh without a refresh token",
       [](HVXAuthentication& a) { a.setRefreshToken(nullptr); },
       false,
       std::nullopt,
       std::nullopt,
       {{"client_id", "client-1"}, {"scope", "openid%20offline_access"}, {"grant_type", "refresh_token"}}},
      {"refresh with an empty refresh token",
       [](HVXAuthentication& a) { a.setRefreshToken(""); },
       false,
       std::nullopt,
       std::nullopt,
       {{"client_id", "client-1"},
        {"scope", "openid%20offline_access"},
        {"grant_type", "refresh_token"},
        {"refresh_token", ""}}},
      {"refresh token with reserved characters is encoded once",
       [](HVXAuthentication& a) { a.setRefreshToken("a+b/c=d&e f%"); },
       false,
       std::nullopt,
       std::nullopt,
       {{"client_id", "client-1"},
        {"scope", "openid%20offline_access"},
        {"grant_type", "refresh_token"},
        {"refresh_token", "a%2Bb%2Fc%3Dd%26e%20f%25"}}},
      {"code exchange with every field",
       nothing,
       true,
       "the-code",
       "verifier-123._~",
       {{"client_id", "client-1"},
        {"scope", "openid%20offline_access"},
        {"grant_type", "authorization_code"},
        {"redirect_uri", "app%3A%2F%2Fcallback%2Fdone%3Fx%3D1"},
        {"code", "the-code"},
        {"code_verifier", "verifier-123._~"}}},
      {"code exchange without verifier, redirect URI, client ID or scope",
       [](HVXAuthentication& a) {
         // An exchange without a redirect URI leaves the field out rather than sending it empty.
         a.setRedirectURI(std::nullopt);
         a.setClientID(std::nullopt);
         a.setScope(nullptr);
       },
       true,
       "the-code",
       std::nullopt,
       {{"grant_type", "authorization_code"}, {"code", "the-code"}}},
  };
  // One scripted answer serves all the cases; clearing the requests in the loop leaves it in
  // place.
  server.respond("POST", "/oauth/token", ScriptedResponse::json(200, kTokens));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes the count of one below mean this case's request alone.
    server.clearRequests();
    auto authentication = record(server);
    c.prepare(*authentication);
    CompletionProbe probe;
    if (c.codeExchange) {
      HVXAccountAuthentication::signinInToAuthentication(authentication, c.code, c.verifier, probe.handler());
    } else {
      HVXAccountAuthentication::refreshAuthentication(authentication, probe.handler());
    }
    probe.wait();
    EXPECT_FALSE(probe.error);
    auto received = server.requests();
    // Asserted, not just expected, because the lines below index the first request.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].path, "/oauth/token");
    // The fields travel in the body only. None may show up in the URL, where they could end up in
    // logs.
    EXPECT_EQ(received[0].query, std::nullopt);
    EXPECT_EQ(received[0].header("Content-Type"), "application/x-www-form-urlencoded");
    // The record does hold an access token, "old-access", but a token request must not send it.
    EXPECT_EQ(received[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(received[0].formFields(), c.expectedFields);
  }
}

// The map comparison in the test above cannot see order. This one pins the exact text, with the
// fields sorted by name: client_id, grant_type, refresh_token, scope.
TEST_F(TokenEndpointTest, TheBodyIsTheFormTextOfTheFieldsInTheirOrder) {
  server.respond("POST", "/oauth/token", ScriptedResponse::json(200, kTokens));
  auto authentication = record(server);
  CompletionProbe probe;
  HVXAccountAuthentication::refreshAuthentication(authentication, probe.handler());
  probe.wait();
  EXPECT_EQ(
      server.requests().at(0).body,
      "client_id=client-1&grant_type=refresh_token&refresh_token=old-refresh&scope=openid%20offline_access");
}

// ---- Answers and faults

struct FaultCase {
  const char* name;
  // Runs on the case's own server, before the request is started.
  std::function<void(LoopbackServer&)> script;           // sets up the server's answer
  std::optional<long> expectedCode;                      // nullopt: success
  std::optional<platform::URL> tokenURL = std::nullopt;  // in place of the server's
  // The configuration of the token requests' session; nullopt: the session the library makes itself,
  // which trusts only the system's certificates.
  std::optional<platform::URLSessionConfiguration> tokenSession = tokenSessionConfiguration();
};

// The HTTP status does not decide the outcome; the body does. Tokens with status 500 are applied,
// while a 200 with an "error" member fails even if that member is null. A body that is not a JSON
// object, or cannot be parsed, gives the unknown error. Transport faults keep the URL loader's own
// code.
TEST_F(TokenEndpointTest, EveryAnswerAndFaultCompletesOnceOnTheMainQueue) {
  // The response is captured by value, because the returned function runs later, in the loop.
  auto answer = [](ScriptedResponse response) {
    return [response](LoopbackServer& s) { s.respond("POST", "/oauth/token", response); };
  };
  auto ending = [](ScriptedResponse response, ScriptedResponse::Ending end) {
    response.ending = end;
    return response;
  };
  ScriptedResponse slow = ScriptedResponse::json(200, kTokens);
  // Far longer than the 0.3 second time-out set below, so the time-out is sure to come first.
  slow.delay = 5s;
  auto shortTimeout = tokenSessionConfiguration();
  shortTimeout.timeoutIntervalForRequest = 0.3;
  // 100,000 levels make 200,000 characters, well under the 1 MiB limit. The answer is therefore
  // rejected for its depth and not for its size.
  const std::string deep = nestedArrays(100000);
  auto jsonText = [](std::string text) {
    return ScriptedResponse::text(200, std::move(text), "application/json");
  };
  ScriptedResponse longHeader = ScriptedResponse::json(200, kTokens);
  // 110 * 1024 is 112,640 characters, enough to pass 100 KB, while the tokens in the body are
  // perfectly good. The header alone makes the answer fail.
  longHeader.headers.emplace_back("X-Long", std::string(110 * 1024, 'h'));
  std::optional<platform::URL> refused;
  {
    // The inner block ends the server's life but keeps its URL, which leaves a port that refuses
    // connections.
    LoopbackServer gone;
    refused = gone.url("/oauth/token");  // nothing listens there any more
  }
  const FaultCase cases[] = {
      {"connection refused", [](LoopbackServer&) {}, platform::NSURLErrorCannotConnectToHost, refused},
      {"200 with tokens", answer(ScriptedResponse::json(200, kTokens)), std::nullopt},
      {"400 with invalid_grant", answer(ScriptedResponse::json(400, {{"error", "invalid_grant"}})),
       platform::NSURLErrorBadServerResponse},
      {"200 with a null error member", answer(ScriptedResponse::json(200, {{"error", nullptr}})),
       platform::NSURLErrorBadServerResponse},
      {"500 with tokens is applied", answer(ScriptedResponse::json(500, kTokens)), std::nullopt},
      {"500 HTML page", answer(ScriptedResponse::text(500, "<html><body>Oops</body></html>", "text/html")),
       platform::NSURLErrorUnknown},
      {"204 empty", answer(ScriptedResponse::text(204, "", "")), platform::NSURLErrorUnknown},
      {"a JSON array", answer(ScriptedResponse::json(200, Value::array({kTokens}))),
       platform::NSURLErrorUnknown},
      {"invalid JSON", answer(ScriptedResponse::text(200, "{\"access_token\": ", "application/json")),
       platform::NSURLErrorUnknown},
      {"a body cut off mid-way",
       answer(ending(ScriptedResponse::json(200, kTokens), ScriptedResponse::Ending::CutBody)),
       platform::NSURLErrorNetworkConnectionLost},
      {"the connection dropped before an answer",
       answer(ending(ScriptedResponse::json(200, kTokens), ScriptedResponse::Ending::DropBeforeAnswer)),
       platform::NSURLErrorNetworkConnectionLost},
      {"an answer slower than the time-out", answer(slow), platform::NSURLErrorTimedOut, std::nullopt,
       shortTimeout},
      {"HTTPS with an untrusted certificate", answer(ScriptedResponse::json(200, kTokens)),
       platform::NSURLErrorServerCertificateUntrusted, std::nullopt, std::nullopt},
      {"tokens in an answer over 1 MiB",
       answer(
           ScriptedResponse::json(200, {{"access_token", std::string(HVXTokenResponseMaximumLength, 'a')}})),
       platform::NSURLErrorDataLengthExceedsMaximum},
      {"a body without end", answer(ScriptedResponse::endless()),
       platform::NSURLErrorDataLengthExceedsMaximum},
      {"a gzip bomb", answer(ScriptedResponse::gzipBomb(2ULL << 30)),
       platform::NSURLErrorDataLengthExceedsMaximum},
      {"access_token nested 100,000 deep", answer(jsonText(R"({"access_token":)" + deep + "}")),
       platform::NSURLErrorUnknown},
      {"error nested 100,000 deep", answer(jsonText(R"({"error":)" + deep + "}")),
       platform::NSURLErrorUnknown},
      {"id_token nested 100,000 deep", answer(jsonText(R"({"access_token":"a","id_token":)" + deep + "}")),
       platform::NSURLErrorUnknown},
      {"a header line over 100 KB", answer(longHeader), platform::NSURLErrorBadServerResponse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so a connection that was cut, stalled or left endless cannot
    // disturb the next one.
    LoopbackServer endpoint(LoopbackServer::Transport::HTTPS);
    // Takes the place of the fixture's session for this turn. A null session makes the library
    // create its own, which the untrusted certificate case needs.
    test::ScopedSeam<HVXAccountAuthentication::setURLSession> session(
        c.tokenSession ? platform::URLSession::sessionWithConfiguration(*c.tokenSession) : nullptr);
    c.script(endpoint);
    auto authentication = record(endpoint);
    if (c.tokenURL) authentication->setTokenURL(c.tokenURL);
    // Taken after the token URL was replaced, so the test's own change does not count as a change
    // by the request.
    const std::string before = authentication->persistenceResponseString();
    CompletionProbe probe;
    HVXAccountAuthentication::refreshAuthentication(authentication, probe.handler());
    probe.wait();
    // A case without an expected code is a success: the new tokens must be in the record, and
    // expires_in must have become an expiration date. The failure checks further down are skipped.
    if (!c.expectedCode) {
      EXPECT_FALSE(probe.error) << probe.error->userInfo.dump();
      EXPECT_EQ(authentication->accessToken(), "new-access");
      EXPECT_EQ(authentication->refreshToken(), "new-refresh");
      ASSERT_TRUE(authentication->expirationDate());
      continue;
    }
    ASSERT_TRUE(probe.error);
    EXPECT_EQ(probe.error->domain, platform::NSURLErrorDomain);
    EXPECT_EQ(probe.error->code, *c.expectedCode) << probe.error->userInfo.dump();
    EXPECT_FALSE(probe.error->localizedDescription().empty());
    // These two codes also stand for an answer that arrived but could not be used. Such an error
    // need not name the URL, so the check leaves them out.
    if (*c.expectedCode != platform::NSURLErrorBadServerResponse &&
        *c.expectedCode != platform::NSURLErrorUnknown) {
      // The URL loader's error, unchanged: it names the token URL.
      EXPECT_EQ(probe.error->userInfo.value(platform::NSURLErrorFailingURLErrorKey, ""),
                authentication->tokenURL()->absoluteString());
    }
    EXPECT_EQ(authentication->persistenceResponseString(), before) << "the record changed on failure";
  }
}

// A refresh token is a secret: a redirect is not followed (it would post the token again, perhaps in the
// clear, perhaps elsewhere) but is an answer the client cannot read.
TEST_F(TokenEndpointTest, ARedirectIsAnUnknownResponseAndNothingIsPostedAgain) {
  // This server and "/elsewhere" would both give good tokens, so a redirect that was followed
  // would show up as a success. They accept any method because following a redirect can turn a
  // POST into a GET.
  LoopbackServer plain;
  plain.respond("*", "/oauth/token", ScriptedResponse::json(200, kTokens));
  server.respond("*", "/elsewhere", ScriptedResponse::json(200, kTokens));
  struct Case {
    int status;
    std::string location;
  };
  // 307 and 308 ask the client to repeat the POST with its body, while clients commonly turn 301,
  // 302 and 303 into a GET. The last two cases lead from HTTPS to a plain HTTP server.
  const Case cases[] = {
      {301, "/elsewhere"},
      {302, "/elsewhere"},
      {303, "/elsewhere"},
      {307, "/elsewhere"},
      {308, "/elsewhere"},
      {307, plain.url("/oauth/token").absoluteString()},
      {302, plain.url("/oauth/token").absoluteString()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " to " + c.location);
    // The count of one below then covers this case only, and would include a request for
    // "/elsewhere" on the same server.
    server.clearRequests();
    ScriptedResponse redirect = ScriptedResponse::redirect(c.status, c.location);
    redirect.body = kTokens.dump();  // tokens in the redirect's own body are not applied either
    redirect.headers.emplace_back("Content-Type", "application/json");
    server.respond("POST", "/oauth/token", redirect);
    auto authentication = record(server);
    const std::string before = authentication->persistenceResponseString();
    const auto error = refresh(authentication);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, platform::NSURLErrorUnknown);
    EXPECT_EQ(error->localizedDescription(), "unknown response from server");
    EXPECT_EQ(server.requestCount(), 1u) << "the request was posted again";
    EXPECT_EQ(authentication->persistenceResponseString(), before);
  }
  // This server's requests are never cleared, so the zero holds for all seven cases together.
  EXPECT_EQ(plain.requestCount(), 0u) << "the refresh token went out in the clear";
}

// The environment's http_proxy for the time of a test: every plain-http request of the process then goes
// to the proxy, which shows what is sent to any host.
class ScopedHTTPProxy {
 public:
  explicit ScopedHTTPProxy(const std::string& proxy) {
    // Copied into a string at once, because the pointer from getenv may no longer be valid after
    // setenv.
    if (const char* old = std::getenv("http_proxy")) old_ = old;
    ::setenv("http_proxy", proxy.c_str(), 1);
  }
  // Puts back the earlier value, or removes the variable if there was none, so that later tests
  // see the environment unchanged.
  ~ScopedHTTPProxy() {
    if (old_) {
      ::setenv("http_proxy", old_->c_str(), 1);
    } else {
      ::unsetenv("http_proxy");
    }
  }

 private:
  // Empty optional means the variable was not set, which differs from one set to an empty string.
  std::optional<std::string> old_;
};

// First come the hosts that must be refused, with a proxy that would see any request, then the
// loopback hosts that must be let through.
TEST_F(TokenEndpointTest, APlainHTTPTokenURLIsRefusedBeforeAnythingIsSentUnlessItIsLoopback) {
  LoopbackServer proxy;
  const std::string refused[] = {"http://token.invalid/oauth/token", "HTTP://TOKEN.INVALID/oauth/token",
                                 "http://127.0.0.1.token.invalid/oauth/token", "http://10.0.0.1/oauth/token",
                                 "http://[::ffff:10.0.0.1]/oauth/token"};
  {
    // The proxy setting lasts for this block only, so the loopback requests further down do not go
    // through it.
    ScopedHTTPProxy through(proxy.baseURLString());
    for (const auto& url : refused) {
      SCOPED_TRACE(url);
      auto authentication = record(server);
      authentication->setTokenURL(platform::URL::fromString(url));
      const auto error = refresh(authentication);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->domain, platform::NSURLErrorDomain);
      EXPECT_EQ(error->code, platform::NSURLErrorAppTransportSecurityRequiresSecureConnection);
      // The URL is reported exactly as it was given, capitals included.
      EXPECT_EQ(error->userInfo.value(platform::NSURLErrorFailingURLErrorKey, ""), url);
    }
    // Checked before the control request below, which raises the count to one.
    EXPECT_EQ(proxy.requestCount(), 0u) << "a token request was sent";
    // The proxy does see plain-http requests of the process: the count above means something.
    auto session = platform::URLSession::sessionWithConfiguration(tokenSessionConfiguration());
    std::atomic<bool> done{false};
    session
        ->dataTaskWithURL(*platform::URL::fromString("http://token.invalid/control"),
                          [&](auto, auto, auto) { done = true; })
        ->resume();
    EXPECT_TRUE(proxy.waitForRequestCount(1));
    // The callback holds a reference to the local flag, so the test waits for it to run before
    // leaving the block.
    test::pumpMainQueueUntil([&] { return done.load(); }, 20s, "the control request");
  }

  // Loopback hosts may be served over plain http; these are sent (and answered or refused by the kernel).
  LoopbackServer plain;
  plain.respond("POST", "/oauth/token", ScriptedResponse::json(200, kTokens));
  const std::pair<std::string, bool> allowed[] = {
      {plain.url("/oauth/token").absoluteString(), true},
      {"http://localhost:" + std::to_string(plain.port()) + "/oauth/token", true},
      {"http://127.45.6.7:9/oauth/token", false},  // nothing listens there
      {"http://[::1]:9/oauth/token", false},
  };
  for (const auto& [url, answered] : allowed) {
    SCOPED_TRACE(url);
    auto authentication = record(server);
    authentication->setTokenURL(platform::URL::fromString(url));
    const auto error = refresh(authentication);
    if (answered) {
      EXPECT_FALSE(error) << error->userInfo.dump();
    } else {
      ASSERT_TRUE(error);
      // Any other error will do: it shows that the URL passed the check and the connection was
      // tried.
      EXPECT_NE(error->code, platform::NSURLErrorAppTransportSecurityRequiresSecureConnection);
    }
  }
  // Two of the four URLs lead to this server: its own and the one through "localhost".
  EXPECT_EQ(plain.requestCount(), 2u);
}

// Checks the configuration itself, which the fault cases only exercise. The body limit is 1u <<
// 20, or 1,048,576 bytes, and a whole request may take no more than 60 seconds.
TEST(TokenEndpointSession, BoundsTheSizeAndTheWholeTimeOfEveryAnswer) {
  const auto configuration = HVXAccountAuthentication::sessionConfiguration();
  EXPECT_EQ(configuration.maximumResponseBodyLength, HVXTokenResponseMaximumLength);
  EXPECT_EQ(HVXTokenResponseMaximumLength, 1u << 20);
  EXPECT_EQ(configuration.timeoutIntervalForResource, HVXTokenRequestTimeoutInterval);
  EXPECT_LE(HVXTokenRequestTimeoutInterval, 60.0);
  EXPECT_EQ(configuration.cookieStorage, platform::HTTPCookieStorage::sharedHTTPCookieStorage());
}

// The server's JSON and its status code reach the caller inside userInfo, so the caller can tell,
// for example, invalid_grant from other errors.
TEST_F(TokenEndpointTest, AnErrorAnswerTravelsWhole) {
  const Value answer = {{"error", "invalid_grant"},
                        {"error_description", "Unknown or invalid refresh token."}};
  server.respond("POST", "/oauth/token", ScriptedResponse::json(400, answer));
  CompletionProbe probe;
  // The record is a temporary here; the pending request keeps it alive.
  HVXAccountAuthentication::refreshAuthentication(record(server), probe.handler());
  probe.wait();
  ASSERT_TRUE(probe.error);
  EXPECT_EQ(probe.error->code, platform::NSURLErrorBadServerResponse);
  EXPECT_EQ(probe.error->localizedDescription(), "token endpoint returned error");
  EXPECT_EQ(probe.error->userInfo.at(HVXAccountAuthenticationFailingResponseObjectErrorKey), answer);
  EXPECT_EQ(std::string(HVXAccountAuthenticationFailingResponseObjectErrorKey),
            "HVXAccountAuthenticationFailingResponseObjectErrorKey");
  EXPECT_EQ(probe.error->userInfo.at(HVXAccountAuthenticationFailingStatusCodeErrorKey), 400);

  // An empty array is valid JSON but not an object, so it counts as an unknown response despite
  // the status 200.
  server.respond("POST", "/oauth/token", ScriptedResponse::json(200, Value::array()));
  CompletionProbe unknown;
  HVXAccountAuthentication::refreshAuthentication(record(server), unknown.handler());
  unknown.wait();
  ASSERT_TRUE(unknown.error);
  EXPECT_EQ(unknown.error->localizedDescription(), "unknown response from server");
  // The single entry is the description: neither the answer nor its status is passed on in this
  // case.
  EXPECT_EQ(unknown.error->userInfo.size(), 1u);
}

// A caller's answer handler runs the handling once, off the main queue and before the completion is
// queued: the record holds the answer inside it, and the completion gets what it answered.
TEST_F(TokenEndpointTest, AnAnswerHandlerRunsTheHandlingBeforeTheCompletion) {
  server.respond("POST", "/oauth/token", ScriptedResponse::json(200, kTokens));
  auto authentication = record(server);
  CompletionProbe probe;
  // Atomic because the answer handler writes them off the main queue while the test's thread reads
  // them.
  std::atomic<int> handled{0};
  std::atomic<bool> appliedInside{false};
  std::atomic<bool> offTheMainQueue{false};
  HVXAccountAuthentication::refreshAuthentication(
      authentication,
      [&, completion = probe.handler()](std::optional<Error> result) {
        // The check sits inside the completion, because by the time wait() returns the order can
        // no longer be seen.
        EXPECT_EQ(handled.load(), 1) << "the completion came before the answer handler";
        completion(std::move(result));
      },
      [&](const TokenAnswerHandling& handle) {
        // Nothing is applied until handle() is called. The handler can therefore do its own work
        // around the change to the record.
        EXPECT_EQ(authentication->accessToken(), "old-access");
        auto result = handle();
        appliedInside = authentication->accessToken() == "new-access";
        offTheMainQueue = !platform::isMainQueueCurrent();
        ++handled;
        // What is returned here is what the completion receives, so a handler has to pass the
        // result on.
        return result;
      });
  probe.wait();
  EXPECT_EQ(handled.load(), 1);
  EXPECT_TRUE(appliedInside.load());
  EXPECT_TRUE(offTheMainQueue.load());
  EXPECT_FALSE(probe.error);
}

TEST_F(TokenEndpointTest, WithoutARecordTheErrorArrivesBeforeTheCallReturns) {
  server.respond("POST", "/oauth/token", ScriptedResponse::json(200, kTokens));
  // The first turn tries the refresh, the second the code exchange.
  for (int exchange = 0; exchange < 2; ++exchange) {
    // A plain int is enough, because the handler runs on this thread before the call returns;
    // nothing is pumped before the count is checked.
    int calls = 0;
    std::optional<Error> error;
    auto handler = [&](std::optional<Error> result) {
      ++calls;
      error = std::move(result);
      // Shows that this one error does not go through the main queue as the others do. A caller
      // must be ready for its completion to run inside the call.
      EXPECT_FALSE(platform::isMainQueueCurrent());
    };
    if (exchange) {
      HVXAccountAuthentication::signinInToAuthentication(nullptr, "code", "verifier", handler);
    } else {
      HVXAccountAuthentication::refreshAuthentication(nullptr, handler);
    }
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, platform::NSURLErrorDomain);
    EXPECT_EQ(error->code, platform::NSURLErrorUserAuthenticationRequired);
    EXPECT_EQ(error->localizedDescription(), "missing access token");
  }
  HVXAccountAuthentication::postParameters(Parameters{{"a", "b"}}, nullptr, nullptr);  // no completion: fine
  test::drainMainQueueFully();
  // Covers all three calls. The queue is drained first, to give a request started late the chance
  // to show.
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(TokenEndpointTest, ThePendingRequestKeepsTheRecordAndWorksWithoutACompletion) {
  ScriptedResponse answer = ScriptedResponse::json(200, kTokens);
  // Keeps the answer back long enough for the check below to run while the request is still
  // pending.
  answer.delay = 100ms;
  server.respond("POST", "/oauth/token", answer);
  auto authentication = record(server);
  std::weak_ptr<HVXAuthentication> watched = authentication;
  // Moving the pointer in gives up the test's own reference, so from here on only the request can
  // keep the record alive.
  HVXAccountAuthentication::refreshAuthentication(std::move(authentication), nullptr);
  ASSERT_TRUE(server.waitForRequestCount(1));
  EXPECT_FALSE(watched.expired()) << "the record was released while its request was on the wire";
  // Once the answer has been handled, nothing holds the record any more.
  EXPECT_TRUE(test::pumpMainQueueUntil([&] { return watched.expired(); }, 20s, "the record to be released"));
}

// Unlike a missing record, a missing URL is reported the usual way, through the main queue, which
// is why this test waits on a probe.
TEST_F(TokenEndpointTest, ARecordWithoutTokenURLFailsWithTheLoadersError) {
  auto authentication = record(server);
  authentication->setTokenURL(std::nullopt);
  CompletionProbe probe;
  HVXAccountAuthentication::refreshAuthentication(authentication, probe.handler());
  probe.wait();
  ASSERT_TRUE(probe.error);
  EXPECT_EQ(probe.error->code, platform::NSURLErrorBadURL);
}

// Offline for real: inside a new network namespace nothing is routable, and the refresh gets the URL
// loader's -1009 unchanged, on the main queue, with the record kept as it was.
TEST(TokenEndpointOffline, RefreshWithoutNetworkPassesNotConnectedThrough) {
  // Runs the namespace test defined below, found by its suite name; the two names must stay the
  // same.
  const auto run = test::runNamespaceTests("TokenEndpointInNetworkNamespace");
  // Where the namespace tests could not be run, the test is skipped with the reason rather than
  // failed.
  if (!run.ran) GTEST_SKIP() << run.skipReason;
  EXPECT_EQ(run.exitStatus, 0) << "a test inside the namespace failed; its output is above";
}

HVX_NAMESPACE_TEST(TokenEndpointInNetworkNamespace, RefreshGetsNotConnectedToInternet) {
  auto authentication = HVXAuthentication::authenticationWithServiceProvider(
      "HVXTest", platform::URL::fromString("https://127.0.0.1:8443/oauth/token"), "app://callback",
      "client-1", std::nullopt);
  authentication->setRefreshToken("old-refresh");
  const std::string before = authentication->persistenceResponseString();
  CompletionProbe probe;
  HVXAccountAuthentication::refreshAuthentication(authentication, probe.handler());
  probe.wait();
  ASSERT_TRUE(probe.error);
  EXPECT_EQ(probe.error->domain, platform::NSURLErrorDomain);
  EXPECT_EQ(probe.error->code, platform::NSURLErrorNotConnectedToInternet);
  EXPECT_EQ(authentication->persistenceResponseString(), before);
}

}  // namespace
}  // namespace hvx
