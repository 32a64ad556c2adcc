// The authenticated HTTP session against a loopback HTTPS web service that accepts only the token
// endpoint's latest access token: creation and its base-URL check, the bytes of GET, POST and PUT, the
// bearer header, the three shapes of a completion and the status error, failures before the gate, the
// delivery queue, teardown and lifetime, redirects, and a request without a network.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HVXAccount/Platform/Dispatch.h"
#include "HVXAccount/Platform/Error.h"
#include "HVXAccount/Platform/Keychain.h"
#include "HVXAccount/Platform/Log.h"
#include "HVXAccount/Platform/Text.h"
#include "HVXAccount/Platform/URLSession.h"
#include "HVXAccount/Source/HVXAccount.h"
#include "HVXAccount/Source/HVXAccountHTTPSession.h"
#include "HVXAccount/Tests/Support/AccountTestSupport.h"
#include "HVXAccount/Tests/Support/HTTPSessionTestSupport.h"
#include "HVXAccount/Tests/Support/LoopbackServer.h"
#include "HVXAccount/Tests/Support/MainQueuePump.h"
#include "HVXAccount/Tests/Support/NetworkNamespace.h"
#include "HVXAccount/Tests/Support/ScopedSeam.h"

namespace hvx {
namespace {

using platform::DispatchQueue;
using platform::URL;
using platform::URLRequest;
using test::HTTPSessionCompletions;
using test::HTTPSessionOutcome;
using test::LoopbackServer;
using test::ScriptedResponse;
using namespace std::chrono_literals;

// The texts are compared in full, so a change of wording in the session fails here. The HTTPS text
// is expected in two places: as the log line when a base URL is refused, and as the error
// description when performRequest refuses a host's own request.
constexpr const char* kNoSecureURL = "Failed to acquire a secure cloud URL.";
constexpr const char* kHTTPSRequired = "HTTPS is required for sending oAuth credentials.";
constexpr const char* kFormType = "application/x-www-form-urlencoded";

// How many header fields named `name` a request carried.
std::size_t fieldCount(const test::RecordedRequest& request, const std::string& name) {
  // Each comparison adds 0 or 1 to the sum, and names match in any case, so "authorization" and
  // "Authorization" count as the same field. Looking up one header value would not show that the
  // field was sent twice; a count of 1 does.
  std::size_t count = 0;
  for (const auto& field : request.headers) count += platform::equalsIgnoringASCIICase(field.first, name);
  return count;
}

// The whole userInfo is compared, so an extra entry fails as much as a missing one. The ASSERT
// guards the dereferences after it, but it leaves only this helper: the calling test goes on with
// its own next line.
void expectStatusError(const HTTPSessionOutcome& outcome, long status, const std::string& description,
                       const std::string& url) {
  EXPECT_FALSE(outcome.value);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->domain, platform::NSURLErrorDomain);
  EXPECT_EQ(outcome.error->code, platform::NSURLErrorBadServerResponse);
  const platform::Value expected = {{platform::NSLocalizedDescriptionKey, description},
                                    {platform::NSURLErrorFailingURLErrorKey, url},
                                    {"HVXURLErrorFailingStatusCode", status}};
  EXPECT_EQ(outcome.error->userInfo, expected);
}

// Adds a capture of the process log to the shared test environment. The sink and processLog() take
// the same mutex, so lines may arrive from another thread while a test reads them.
class HTTPSessionTest : public ::testing::Test, protected test::HTTPSessionTestEnvironment {
 protected:
  // Returns a copy made under the lock, so the caller can cut and compare it while further lines
  // are appended.
  std::vector<std::string> processLog() {
    std::lock_guard lock(processLogMutex_);
    return processLog_;
  }

 private:
  std::mutex processLogMutex_;
  std::vector<std::string> processLog_;
  // Declared after what it writes to, so that it goes first.
  test::ScopedSeam<platform::setProcessLogSink> processLogSink_{[this](const std::string& line) {
    std::lock_guard lock(processLogMutex_);
    processLog_.push_back(line);
  }};
};

// ---------------------------------------------------------------------------------------------------
// Creation

TEST_F(HTTPSessionTest, OnlyAnHTTPSBaseURLMakesASessionAndARefusalLogsOneLineWithoutTheURL) {
  struct Case {
    std::optional<std::string> url;  // nullopt: no URL at all
    const char* logged;              // nullptr: accepted
  };
  // The empty string is a URL object that still counts as no URL, and gets that message rather
  // than the HTTPS one. "api.halvex.test/v1" parses too, but has no scheme, so it is refused like
  // http and ftp. The last three rows show that the scheme is matched in any case and that a path
  // is not required.
  const Case cases[] = {
      {std::nullopt, kNoSecureURL},
      {"", kNoSecureURL},
      {"http://api.halvex.test/v1", kHTTPSRequired},
      {"ftp://api.halvex.test/v1", kHTTPSRequired},
      {"api.halvex.test/v1", kHTTPSRequired},
      {"https://api.halvex.test/v1", nullptr},
      {"HTTPS://api.halvex.test/v1", nullptr},
      {"hTtPs://api.halvex.test", nullptr},
  };
  auto account = makeAccount();
  for (const auto& [text, logged] : cases) {
    SCOPED_TRACE(text.value_or("(no URL)"));
    // The log grows over all rows. Remembering its length and erasing that many lines afterwards
    // leaves what this one creation logged: with 3 lines before and 4 after, only the fourth is
    // compared.
    const auto before = processLog().size();
    std::optional<URL> url;
    if (text) {
      url = URL::fromString(*text);
      // Parsing has to succeed for every text, the empty one included. Otherwise the row would
      // pass nullopt and merely repeat the first case.
      ASSERT_TRUE(url);
    }
    auto session = HVXAccountHTTPSession::initWithAccount(account, url);
    auto lines = processLog();
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
    if (logged) {
      EXPECT_EQ(session, nullptr);
      // Equality with a one-element vector proves both halves of the rule: exactly one line, and
      // nothing in it but the fixed text, so the refused URL cannot appear.
      EXPECT_EQ(lines, std::vector<std::string>{logged});
    } else {
      ASSERT_NE(session, nullptr);
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(session->baseURL(), *url);
      EXPECT_EQ(session->account(), account);
      EXPECT_NE(session->urlSession(), nullptr);
      // A new session has no delivery queue of its own. Null means delivery on the main queue,
      // which the tests that never set a queue rely on when they expect "main".
      EXPECT_EQ(session->completionQueue(), nullptr);
    }
  }
  // A session without an account comes into being; its requests fail one by one.
  EXPECT_NE(HVXAccountHTTPSession::initWithAccount(nullptr, URL::fromString("https://api.halvex.test")),
            nullptr);
  // A missing account does not bypass the check of the base URL: the scheme is still examined and
  // http is still refused.
  EXPECT_EQ(HVXAccountHTTPSession::initWithAccount(nullptr, URL::fromString("http://api.halvex.test")),
            nullptr);
}

// Creating a session with a capital scheme is not enough, because the request URLs are built from
// that base. This test takes one through the check before sending and through the loader to a
// decoded answer.
TEST_F(HTTPSessionTest, ABaseURLWithTheSchemeInCapitalsLoads) {
  service.respond("GET", "/api/me", ScriptedResponse::json(200, {{"name", "Ada"}}));
  auto session = makeSession(makeAcceptedAccount(),
                             URL::fromString("HTTPS" + service.baseURL().absoluteString().substr(5)));
  HTTPSessionCompletions completions;
  session->GET("me", std::nullopt, completions.handler());
  const auto outcome = completions.only();
  // The message after << is evaluated only when the check fails, that is, when there is an error
  // to dereference. On success the empty optional is not touched.
  EXPECT_FALSE(outcome.error) << outcome.error->localizedDescription();
  EXPECT_EQ(outcome.value, (platform::Value{{"name", "Ada"}}));
}

// ---------------------------------------------------------------------------------------------------
// What goes on the wire

TEST_F(HTTPSessionTest, RequestsCarryTheirPathQueryBodyAndTheBearerToken) {
  // The keys are given as q, n, e and expected in the order e, n, q. Each character that has a
  // meaning in a form is escaped: the space becomes %20 and not "+", "&" becomes %26, "=" becomes
  // %3D, a real "+" becomes %2B, and the accented letter becomes its two UTF-8 bytes, %C3%A9.
  const Parameters filled = {{"q", "a b&c=d"}, {"n", "1+1"}, {"e", "\u00e9"}};
  const std::string filledText = "e=%C3%A9&n=1%2B1&q=a%20b%26c%3Dd";
  struct Case {
    const char* method;
    const char* baseQuery;  // added to the base URL
    const char* path;
    std::optional<Parameters> parameters;
    const char* sentPath;
    // nullopt and "" are different expectations: no query at all, against a query that is present
    // but empty. A GET with no parameters gives the first, a GET with an empty set of parameters
    // the second.
    std::optional<std::string> sentQuery;
    std::string sentBody;
    bool formType;  // "Content-Type: application/x-www-form-urlencoded" sent
  };
  // GET puts its parameters in the query and replaces the base URL's own: "?v=2" is gone even when
  // no parameters are given. POST and PUT leave "v=2" in the query and put the parameters in the
  // body. Their form content type depends on whether parameters were given, not on whether there
  // are any: Parameters{} sends the type with an empty body, nullopt sends neither. A leading
  // slash in the path still lands below /api.
  const Case cases[] = {
      {"GET", "", "items", std::nullopt, "/api/items", std::nullopt, "", false},
      {"GET", "?v=2", "items", std::nullopt, "/api/items", std::nullopt, "", false},
      {"GET", "", "items", Parameters{}, "/api/items", "", "", false},
      {"GET", "?v=2", "items", Parameters{}, "/api/items", "", "", false},
      {"GET", "", "items", filled, "/api/items", filledText, "", false},
      {"GET", "?v=2", "items", filled, "/api/items", filledText, "", false},
      {"POST", "", "items", std::nullopt, "/api/items", std::nullopt, "", false},
      {"POST", "?v=2", "items", std::nullopt, "/api/items", "v=2", "", false},
      {"POST", "", "items", Parameters{}, "/api/items", std::nullopt, "", true},
      {"POST", "?v=2", "items", filled, "/api/items", "v=2", filledText, true},
      {"PUT", "", "items", std::nullopt, "/api/items", std::nullopt, "", false},
      {"PUT", "", "items", Parameters{}, "/api/items", std::nullopt, "", true},
      {"PUT", "?v=2", "items", filled, "/api/items", "v=2", filledText, true},
      // A path is path segments only: "?" and "#" cannot start a query or a fragment.
      {"GET", "", "a?x=1", std::nullopt, "/api/a%3Fx=1", std::nullopt, "", false},
      {"POST", "", "a#b", std::nullopt, "/api/a%23b", std::nullopt, "", false},
      {"GET", "", "/v1/me", std::nullopt, "/api/v1/me", std::nullopt, "", false},
      {"GET", "", "50% off", Parameters{{"k", "v"}}, "/api/50%25%20off", "k=v", "", false},
  };
  auto account = makeAcceptedAccount();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " on /api" + c.baseQuery);
    // One server serves all rows, so the record is emptied first; otherwise the size check below
    // would count earlier rows and requests[0] would be the first row's request.
    service.clearRequests();
    service.respond("*", c.sentPath, ScriptedResponse::json(200, {{"ok", true}}));
    // The base query is part of the base URL, so each row needs a session of its own, while the
    // account and its token are shared.
    auto session = makeSession(account, URL::fromString(service.baseURL().absoluteString() + c.baseQuery));
    HTTPSessionCompletions completions;
    const std::string method = c.method;
    if (method == "GET") session->GET(c.path, c.parameters, completions.handler());
    if (method == "POST") session->POST(c.path, c.parameters, completions.handler());
    if (method == "PUT") session->PUT(c.path, c.parameters, completions.handler());
    const auto outcome = completions.only();
    EXPECT_FALSE(outcome.error) << outcome.error->localizedDescription();
    EXPECT_EQ(outcome.value, (platform::Value{{"ok", true}}));

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& sent = requests[0];
    EXPECT_EQ(sent.method, c.method);
    EXPECT_EQ(sent.path, c.sentPath);
    EXPECT_EQ(sent.query, c.sentQuery);
    EXPECT_EQ(sent.body, c.sentBody);
    EXPECT_EQ(sent.header("Content-Type"), c.formType ? std::optional<std::string>(kFormType) : std::nullopt);
    EXPECT_EQ(sent.header("Authorization"), acceptedBearer());
    EXPECT_EQ(fieldCount(sent, "Authorization"), 1u);
  }
}

// PATCH has no method of its own on the session, so this goes through performRequest, which has to
// leave the method, query, body and other headers as the host set them.
TEST_F(HTTPSessionTest, AHostsOwnRequestGetsTheBearerHeaderInPlaceOfItsOwnAndKeepsIt) {
  service.respond("PATCH", "/api/own", ScriptedResponse::json(200, {{"patched", true}}));
  auto session = makeSession(makeAcceptedAccount());
  auto request = std::make_shared<URLRequest>(service.url("/api/own?x=1"));
  request->setHTTPMethod("PATCH");
  request->setHTTPBody(R"({"a":1})");
  request->setValue("application/json", "Content-Type");
  // The lower-case name is deliberate: the bearer header has to replace this value although the
  // spelling differs. Otherwise two fields would go out, which the count at the end would show.
  request->setValue("Basic dXNlcjpwYXNz", "authorization");
  request->setValue("7", "X-Trace");
  HTTPSessionCompletions completions;
  session->performRequest(request, completions.handler());
  const auto outcome = completions.only();
  EXPECT_FALSE(outcome.error) << outcome.error->localizedDescription();
  // The session writes the header into the host's own object, not just into what is sent, so the
  // token can be read from the request afterwards.
  EXPECT_EQ(request->valueForHTTPHeaderField("Authorization"), acceptedBearer());

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PATCH");
  EXPECT_EQ(requests[0].query, "x=1");
  EXPECT_EQ(requests[0].body, R"({"a":1})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("X-Trace"), "7");
  EXPECT_EQ(requests[0].header("Authorization"), acceptedBearer());
  EXPECT_EQ(fieldCount(requests[0], "Authorization"), 1u);
}

// The bearer token never goes out in clear text: a host's own request to anything but https fails before
// the gate (a stale token shows that the gate was not reached: it would refresh first).
TEST_F(HTTPSessionTest, AHostsOwnRequestThatIsNotHTTPSFailsBeforeTheGateWithNothingSent) {
  // A real listener stands behind the http rows, so its request count of zero at the end shows
  // that nothing was sent rather than that nothing could be reached.
  LoopbackServer plain;
  struct Case {
    const char* name;
    std::shared_ptr<URLRequest> request;
    long code;
  };
  // substr(4) drops "http", which leaves the same address with the scheme in capitals. A relative
  // URL has no scheme and is refused like http, with the same code. A request without a URL, and a
  // null request, are reported as a bad URL instead, so null is an input the session has to
  // handle.
  const Case cases[] = {
      {"http", std::make_shared<URLRequest>(plain.url("/api/own")), -1022},
      {"HTTP in capitals",
       std::make_shared<URLRequest>(URL::fromString("HTTP" + plain.url("/x").absoluteString().substr(4))),
       -1022},
      {"relative", std::make_shared<URLRequest>(URL::fromString("api/own")), -1022},
      {"no URL", std::make_shared<URLRequest>(), platform::NSURLErrorBadURL},
      {"no request", nullptr, platform::NSURLErrorBadURL},
  };
  auto session = makeSession(makeSignedInAccount(30));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPSessionCompletions completions;
    session->performRequest(c.request, completions.handler());
    const auto outcome = completions.only();
    EXPECT_FALSE(outcome.value);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain, platform::NSURLErrorDomain);
    EXPECT_EQ(outcome.error->code, c.code);
    // Only the refusals over the scheme carry the HTTPS text; for the two bad-URL rows the
    // description is left open.
    if (c.code == -1022) {
      EXPECT_EQ(outcome.error->localizedDescription(), kHTTPSRequired);
    }
    EXPECT_EQ(outcome.queue, "main");
    // A refused request is handed back unmarked: the token is not written into it before the
    // check. The null row has no object to look at.
    if (c.request) {
      EXPECT_EQ(c.request->valueForHTTPHeaderField("Authorization"), std::nullopt);
    }
  }
  // Both counts are taken after the loop and so cover all rows together: the first for requests
  // sent in clear text, the second for refreshes.
  EXPECT_EQ(plain.requestCount(), 0u);
  EXPECT_EQ(endpoint.requestCount(), 0u) << "the gate was reached";
}

// ---------------------------------------------------------------------------------------------------
// Answers

TEST_F(HTTPSessionTest, AnswersGiveADecodedValueNothingOrAnError) {
  struct Case {
    const char* name;
    ScriptedResponse answer;
    std::optional<platform::Value> value;
    long errorCode;    // 0: no error
    long statusEntry;  // 0: no "HVXURLErrorFailingStatusCode" entry
    const char* description;
  };
  // The same break in the body is tried under two statuses because the results differ. With 503
  // the status decides and gives the status error; with 200 there is no status to report, so the
  // loader's lost connection comes through.
  ScriptedResponse cutOK = ScriptedResponse::json(200, {{"long", std::string(4096, 'x')}});
  cutOK.ending = ScriptedResponse::Ending::CutBody;
  ScriptedResponse cutFailure = ScriptedResponse::json(503, {{"long", std::string(4096, 'x')}});
  cutFailure.ending = ScriptedResponse::Ending::CutBody;
  // With a 2xx status only an object or an array becomes a value, whatever the content type: the
  // array sent as text/plain is decoded. A bare string, a bare number, broken JSON and an empty
  // body give neither value nor error, so a host must be ready for a completion with both absent.
  // With a failing status the body is dropped even if it is valid JSON, as for 404. A status with
  // no phrase of its own, 599, is described by its class as "server error".
  const Case cases[] = {
      {"an object", ScriptedResponse::json(200, {{"a", 1}}), platform::Value{{"a", 1}}, 0, 0, nullptr},
      {"an empty array", ScriptedResponse::text(200, "[]", "application/json"), platform::Value::array(), 0,
       0, nullptr},
      {"JSON of another type", ScriptedResponse::text(201, R"([1,"two"])", "text/plain"),
       platform::Value{1, "two"}, 0, 0, nullptr},
      {"204", ScriptedResponse::text(204, "", ""), std::nullopt, 0, 0, nullptr},
      {"an empty body", ScriptedResponse::text(200, "", "application/json"), std::nullopt, 0, 0, nullptr},
      {"a bare string", ScriptedResponse::text(200, R"("text")", "application/json"), std::nullopt, 0, 0,
       nullptr},
      {"a bare number", ScriptedResponse::text(200, "42", "application/json"), std::nullopt, 0, 0, nullptr},
      {"not JSON", ScriptedResponse::text(200, "{not json", "application/json"), std::nullopt, 0, 0, nullptr},
      {"404 with JSON", ScriptedResponse::json(404, {{"error", "no such item"}}), std::nullopt, -1011, 404,
       "Request failed: not found (404)"},
      {"500", ScriptedResponse::text(500, "oops"), std::nullopt, -1011, 500,
       "Request failed: internal server error (500)"},
      {"a status without a reason phrase", ScriptedResponse::text(599, ""), std::nullopt, -1011, 599,
       "Request failed: server error (599)"},
      {"a status with a body cut off", cutFailure, std::nullopt, -1011, 503,
       "Request failed: service unavailable (503)"},
      {"a 200 with a body cut off", cutOK, std::nullopt, platform::NSURLErrorNetworkConnectionLost, 0,
       nullptr},
  };
  auto session = makeSession(makeAcceptedAccount());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row scripts the same path again and relies on the newest answer being the one served,
    // so that one session can run through all rows.
    service.respond("GET", "/api/answer", c.answer);
    HTTPSessionCompletions completions;
    session->GET("answer", std::nullopt, completions.handler());
    const auto outcome = completions.only();
    EXPECT_EQ(outcome.queue, "main");
    EXPECT_EQ(outcome.value, c.value);
    // Rows with a status also have an error code, so they must be recognised first. The cut-off
    // 200 has a code but no status entry and falls to the second branch, which checks that the
    // entry is absent: its presence tells a host that the server answered with a failing status.
    if (c.statusEntry) {
      expectStatusError(outcome, c.statusEntry, c.description, service.url("/api/answer").absoluteString());
    } else if (c.errorCode) {
      ASSERT_TRUE(outcome.error);
      EXPECT_EQ(outcome.error->code, c.errorCode);
      EXPECT_FALSE(outcome.error->userInfo.contains("HVXURLErrorFailingStatusCode"));
    } else {
      EXPECT_FALSE(outcome.error) << outcome.error->localizedDescription();
    }
  }
}

// The parser is static and needs neither account nor server, so this runs without the fixture and
// reaches responses that the loopback service does not produce, such as one without a URL.
TEST(HTTPSessionStatusError, OnlyAnHTTPResponseWithAURLAndAStatusOutside2xxIsAnError) {
  const auto url = URL::fromString("https://api.halvex.test/v1/me");
  auto response = [&](long status, std::optional<URL> at) {
    return std::make_shared<platform::HTTPURLResponse>(at, status, "HTTP/1.1", platform::HTTPHeaderFields{});
  };
  EXPECT_FALSE(HVXAccountHTTPSession::parseServerErrorFromResponse(nullptr));
  EXPECT_FALSE(HVXAccountHTTPSession::parseServerErrorFromResponse(
      std::make_shared<platform::URLResponse>(url, "text/plain", 0)));
  // A 404 without a URL is not reported: the error has to name the failing URL, and here there is
  // none.
  EXPECT_FALSE(HVXAccountHTTPSession::parseServerErrorFromResponse(response(404, std::nullopt)));
  // 299 is the last status that passes and 300, in the next loop, the first above it that does
  // not; 200 and 199 do the same for the lower edge.
  for (long status : {200L, 204L, 299L}) {
    EXPECT_FALSE(HVXAccountHTTPSession::parseServerErrorFromResponse(response(status, url))) << status;
  }
  // Being an error does not take a 4xx or 5xx: an informational 100 or a 304 that reaches the
  // parser is one as well.
  for (long status : {100L, 199L, 300L, 304L, 401L}) {
    const auto error = HVXAccountHTTPSession::parseServerErrorFromResponse(response(status, url));
    ASSERT_TRUE(error) << status;
    EXPECT_EQ(error->userInfo.at(HVXURLErrorFailingStatusCodeKey), status);
  }
  // The other tests look the entry up by its literal text, so the constant is pinned to that text.
  EXPECT_STREQ(HVXURLErrorFailingStatusCodeKey, "HVXURLErrorFailingStatusCode");
}

// A signed-out account still sends, with an empty bearer token; the refusal is an error, with no refresh
// and no second try.
TEST_F(HTTPSessionTest, SignedOutTheRequestGoesWithAnEmptyBearerTokenAndItsRefusalIsAnError) {
  auto session = makeSession(makeAccount());
  // A 200 is scripted, yet 401 is expected: the service checks the bearer token before it gives
  // the scripted answer.
  service.respond("GET", "/api/me", ScriptedResponse::json(200, {{"name", "Ada"}}));
  auto request = std::make_shared<URLRequest>(service.url("/api/me"));
  HTTPSessionCompletions completions;
  session->performRequest(request, completions.handler());
  const auto outcome = completions.only();
  expectStatusError(outcome, 401, "Request failed: unauthorized (401)",
                    service.url("/api/me").absoluteString());
  // On the request object the value ends in a space with nothing after it. HTTP does not count
  // trailing spaces as part of a field's value, so what the server records may lack it, and only
  // the first six characters are compared there.
  EXPECT_EQ(request->valueForHTTPHeaderField("Authorization"), "Bearer ");
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u) << "a refused request is not repeated";
  EXPECT_EQ(fieldCount(requests[0], "Authorization"), 1u);
  EXPECT_EQ(requests[0].header("Authorization").value_or("").substr(0, 6), "Bearer");
  EXPECT_EQ(endpoint.requestCount(), 0u);
  EXPECT_EQ(logs->countWithFormat("no authentication found in keychain"), 1u);
}

// An access token from the token endpoint that holds a line break cannot add a header field: the
// "Authorization" field is not sent at all, and the service refuses the request.
TEST_F(HTTPSessionTest, AnAccessTokenWithALineBreakInjectsNoHeaderField) {
  service.respond("GET", "/api/me", ScriptedResponse::json(200, {{"name", "Ada"}}));
  auto session = makeSession(makeSignedInAccount(3600, "token\r\nX-Injected: 1"));
  HTTPSessionCompletions completions;
  session->GET("me", std::nullopt, completions.handler());
  const auto outcome = completions.only();
  expectStatusError(outcome, 401, "Request failed: unauthorized (401)",
                    service.url("/api/me").absoluteString());
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("X-Injected"), std::nullopt);
  // Zero fields, and not one: the value is dropped whole, not cut at the line break, which would
  // have sent "Bearer token".
  EXPECT_EQ(fieldCount(requests[0], "Authorization"), 0u);
}

// ---------------------------------------------------------------------------------------------------
// Failures before the gate, the delivery queue, a missing completion

TEST_F(HTTPSessionTest, WithoutAnAccountEveryRequestFailsLaterOnTheDeliveryQueueAndNothingIsSent) {
  service.respond("*", "/api/me", ScriptedResponse::json(200, {{"name", "Ada"}}));
  auto session = makeSession(nullptr);
  HTTPSessionCompletions completions;
  session->GET("me", std::nullopt, completions.handler(1));
  session->POST("me", Parameters{}, completions.handler(2));
  session->PUT("me", std::nullopt, completions.handler(3));
  session->performRequest(std::make_shared<URLRequest>(service.url("/api/me")), completions.handler(4));
  // A null completion has to be tolerated on the failure path too. This fifth call must deliver
  // nothing, which is why four outcomes are expected from five calls.
  session->GET("me", std::nullopt, nullptr);
  // The main queue runs only when the test pumps it, so a completion counted here could only have
  // run inside one of the calls above.
  EXPECT_EQ(completions.count(), 0u) << "no completion may run before the main queue is drained";
  ASSERT_TRUE(completions.waitForCount(4));
  // Waiting stops at the fourth completion; draining what is left lets a surplus or repeated one
  // show up before the outcomes are copied.
  test::drainMainQueueFully();
  const auto outcomes = completions.all();
  ASSERT_EQ(outcomes.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcomes[i].tag, i + 1) << "in the order of the calls";
    EXPECT_EQ(outcomes[i].queue, "main");
    EXPECT_FALSE(outcomes[i].value);
    ASSERT_TRUE(outcomes[i].error);
    EXPECT_EQ(*outcomes[i].error,
              platform::Error(platform::NSURLErrorDomain, -1013,
                              {{platform::NSLocalizedDescriptionKey, "an account is required"}}));
  }

  // On a serial delivery queue, asked from an item of that queue: the completion runs after the call.
  auto queue = DispatchQueue::createSerial("test.delivery");
  completions.watchQueue("delivery", queue);
  session->setCompletionQueue(queue);
  // Both flags are shared with the blocks, so they outlive this function if the wait below fails
  // and it returns early.
  auto returned = std::make_shared<std::atomic<bool>>(false);
  // -1 means not called yet, 0 called while GET was still running, 1 called after it returned.
  auto calledAfterReturn = std::make_shared<std::atomic<int>>(-1);
  // The queue is serial, so a completion put on it cannot start until this item has ended, and by
  // then returned is true. A completion run directly inside GET would store 0.
  queue->async([&, returned, calledAfterReturn] {
    session->GET("me", std::nullopt,
                 [returned, calledAfterReturn](auto, auto) { *calledAfterReturn = *returned; });
    *returned = true;
  });
  ASSERT_TRUE(test::pumpMainQueueUntil([&] { return *calledAfterReturn != -1; }));
  EXPECT_EQ(*calledAfterReturn, 1);
  EXPECT_EQ(service.requestCount(), 0u);
}

TEST_F(HTTPSessionTest, TheDeliveryQueueIsTheOneSetWhenTheRequestWasSubmitted) {
  service.respond("GET", "/api/me", ScriptedResponse::json(200, {{"name", "Ada"}}));
  auto account = makeAcceptedAccount();
  auto session = makeSession(account);
  auto first = DispatchQueue::createSerial("test.first");
  auto second = DispatchQueue::createSerial("test.second");
  HTTPSessionCompletions completions;
  completions.watchQueue("first", first);
  completions.watchQueue("second", second);

  account->setSuspendAuthenticatedBlocks(true);  // every request waits at the gate while the queue changes
  session->setCompletionQueue(first);
  session->GET("me", std::nullopt, completions.handler(1));
  session->setCompletionQueue(second);
  session->GET("me", std::nullopt, completions.handler(2));
  session->setCompletionQueue(nullptr);
  session->GET("me", std::nullopt, completions.handler(3));
  // By the time the gate opens the queue is "first" again. A session that read the queue at
  // delivery would report "first" for all three requests; the expected first, second and main
  // arise only if each request keeps the queue it was submitted with, null included.
  session->setCompletionQueue(first);
  account->setSuspendAuthenticatedBlocks(false);

  ASSERT_TRUE(completions.waitForCount(3));
  test::drainMainQueueFully();
  // Three queues may finish in any order, so outcomes are matched by tag. The map would hide a
  // repeated completion with the same tag; the count at the end does not.
  std::map<int, std::string> queues;
  for (const auto& outcome : completions.all()) {
    EXPECT_FALSE(outcome.error) << outcome.error->localizedDescription();
    queues[outcome.tag] = outcome.queue;
  }
  EXPECT_EQ(queues, (std::map<int, std::string>{{1, "first"}, {2, "second"}, {3, "main"}}));
  EXPECT_EQ(completions.count(), 3u);
}

TEST_F(HTTPSessionTest, WithoutACompletionTheRequestIsSentAllTheSame) {
  service.respond("*", "/api/fire", ScriptedResponse::json(200, {{"ok", true}}));
  auto session = makeSession(makeAcceptedAccount());
  session->GET("fire", std::nullopt, nullptr);
  session->POST("fire", Parameters{{"a", "1"}}, nullptr);
  session->performRequest(std::make_shared<URLRequest>(service.url("/api/fire")), nullptr);
  // With no completion to wait for, arrival at the server is the only sign that the requests were
  // sent. Each of them must still carry the accepted token.
  ASSERT_TRUE(service.waitForRequestCount(3));
  for (const auto& request : service.requests()) EXPECT_TRUE(service.accepts(request));
}

// ---------------------------------------------------------------------------------------------------
// Lifetime

TEST_F(HTTPSessionTest, ReleasingTheSessionCancelsARequestInFlight) {
  ScriptedResponse slow = ScriptedResponse::json(200, {{"late", true}});
  slow.delay = 30s;  // ends early when the server stops
  service.respond("GET", "/api/slow", slow);
  auto session = makeSession(makeAcceptedAccount());
  HTTPSessionCompletions completions;
  session->GET("slow", std::nullopt, completions.handler());
  // The request must have reached the server before the session is released. If it were still at
  // the gate, it would keep the session alive and end in another way, as the next test shows.
  ASSERT_TRUE(service.waitForRequestCount(1));
  session.reset();
  const auto outcome = completions.only();
  EXPECT_FALSE(outcome.value);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code, platform::NSURLErrorCancelled);
  // value() falls back to "" when the entry is missing, so the comparison fails in the ordinary
  // way instead of throwing.
  EXPECT_EQ(outcome.error->userInfo.value(platform::NSURLErrorFailingURLErrorKey, ""),
            service.url("/api/slow").absoluteString());
  // The outcome still arrives, and on the main queue, although the session that took the request
  // is gone.
  EXPECT_EQ(outcome.queue, "main");
}

TEST_F(HTTPSessionTest, ARequestWaitingAtTheGateKeepsTheSessionAndTheAccountAlive) {
  service.respond("GET", "/api/me", ScriptedResponse::json(200, {{"name", "Ada"}}));
  auto account = makeAcceptedAccount();
  auto session = makeSession(account);
  std::weak_ptr<HVXAccount> weakAccount = account;
  std::weak_ptr<HVXAccountHTTPSession> weakSession = session;
  account->setSuspendAuthenticatedBlocks(true);
  HTTPSessionCompletions completions;
  session->GET("me", std::nullopt, completions.handler());
  // Both handles are dropped while the request waits, so from here only the waiting work keeps the
  // two objects alive. The weak pointers observe this without adding to it.
  session.reset();
  account.reset();
  EXPECT_FALSE(weakSession.expired());
  EXPECT_FALSE(weakAccount.expired());

  // No strong handle to the account is left, so the gate is opened through a temporary one, which
  // lasts until the end of this statement.
  weakAccount.lock()->setSuspendAuthenticatedBlocks(false);
  // The request left after its session had gone: it is cancelled, and not sent.
  const auto outcome = completions.only();
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code, platform::NSURLErrorCancelled);
  // The session must already be gone when the completion has been seen, since its release is what
  // cancels the request. The account may be let go a little later, so that is polled while the
  // main queue runs.
  EXPECT_TRUE(weakSession.expired());
  EXPECT_TRUE(test::pumpMainQueueUntil([&] { return weakAccount.expired(); }));
  EXPECT_EQ(service.requestCount(), 0u);
}

// ---------------------------------------------------------------------------------------------------
// Redirects

TEST_F(HTTPSessionTest, ARedirectToAnotherHostIsFollowedWithoutTheBearerToken) {
  LoopbackServer other(LoopbackServer::Transport::HTTPS);
  other.respond("GET", "/landing", ScriptedResponse::json(200, {{"landed", true}}));
  ScriptedResponse moved = ScriptedResponse::text(307, "");
  // The target has its own server and port and is named localhost. A 307 keeps the method, so the
  // follow-up is again a GET and matches the script for /landing.
  moved.headers.emplace_back("Location", "https://localhost:" + std::to_string(other.port()) + "/landing");
  service.respond("GET", "/api/moved", moved);
  auto session = makeSession(makeAcceptedAccount());
  HTTPSessionCompletions completions;
  session->GET("moved", std::nullopt, completions.handler());
  const auto outcome = completions.only();
  EXPECT_FALSE(outcome.error) << outcome.error->localizedDescription();
  EXPECT_EQ(outcome.value, (platform::Value{{"landed", true}}));
  ASSERT_EQ(service.requestCount(), 1u);
  // The first server did receive the accepted token. Its absence at the second is therefore the
  // work of the redirect, not of a request that had no token to begin with.
  EXPECT_TRUE(service.accepts(service.requests()[0]));
  const auto landed = other.requests();
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_EQ(fieldCount(landed[0], "Authorization"), 0u);
}

TEST_F(HTTPSessionTest, ARedirectFromTheHTTPSBaseURLToHTTPIsNotFollowedWithTheBearerToken) {
  LoopbackServer plain;
  plain.respond("GET", "/landing", ScriptedResponse::json(200, {{"landed", true}}));
  ScriptedResponse moved = ScriptedResponse::text(307, "");
  moved.headers.emplace_back("Location", plain.url("/landing").absoluteString());
  service.respond("GET", "/api/moved", moved);
  auto session = makeSession(makeAcceptedAccount());
  HTTPSessionCompletions completions;
  session->GET("moved", std::nullopt, completions.handler());
  const auto outcome = completions.only();
  EXPECT_FALSE(outcome.value);
  ASSERT_TRUE(outcome.error);
  // This is the code a host's own http request gets as well, so a redirect is no way round the
  // HTTPS rule.
  EXPECT_EQ(outcome.error->code, -1022);
  // What is checked is that no request seen here carries the token; the loop has nothing to check
  // if the redirect was not followed at all.
  for (const auto& request : plain.requests()) EXPECT_EQ(fieldCount(request, "Authorization"), 0u);
}

// ---------------------------------------------------------------------------------------------------
// No network: a network namespace whose loopback link is down, so the web service has no route.

TEST(HTTPSessionWithoutConnection, ARequestFailsWithTheURLLoadersOwnError) {
  // The name must match the suite of the namespace test below, which runs through this call. Its
  // result comes back as an exit status, so a failure inside is turned into a failure here.
  const auto run = test::runNamespaceTests("HTTPSessionInNetworkNamespace");
  // Where a namespace cannot be set up the test is skipped with the reason given, not failed.
  if (!run.ran) GTEST_SKIP() << run.skipReason;
  EXPECT_EQ(run.exitStatus, 0) << "a test inside the namespace failed; its output is above";
}

HVX_NAMESPACE_TEST(HTTPSessionInNetworkNamespace, NoRouteGivesNotConnectedToInternetUnchanged) {
  ASSERT_TRUE(test::setLinkUp("lo", false));
  // Confirms the precondition: with a route still present, the address below could fail with
  // another error and the test would say nothing about a missing network.
  ASSERT_FALSE(test::kernelHasRouteTo("127.0.0.1"));
  // The store in memory is put in place before the account exists, so the authentication set below
  // is kept there, and the scope restores the seam at the end.
  test::ScopedSeam<platform::setDefaultKeychain> keychain(std::make_shared<platform::InMemoryKeychain>());
  auto configuration = std::make_shared<test::TestAccountConfiguration>();
  auto account = HVXAccount::accountWithConfiguration(configuration);  // no indicator: counted as online
  // An hour of validity lets the request pass the gate without a refresh. The failure then comes
  // from loading the web service's URL and not from the token endpoint, which could not be reached
  // either.
  account->setAuthentication(test::makeRecord(*configuration, "access-1", "refresh-1", 3600));
  auto session = HVXAccountHTTPSession::initWithAccount(account, URL::fromString("https://127.0.0.1:9/api"));
  ASSERT_NE(session, nullptr);
  HTTPSessionCompletions completions;
  session->GET("me", std::nullopt, completions.handler());
  const auto outcome = completions.only();
  EXPECT_FALSE(outcome.value);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->domain, platform::NSURLErrorDomain);
  EXPECT_EQ(outcome.error->code, platform::NSURLErrorNotConnectedToInternet)
      << outcome.error->userInfo.dump();
  EXPECT_EQ(outcome.error->userInfo.value(platform::NSURLErrorFailingURLErrorKey, ""),
            "https://127.0.0.1:9/api/me");
  // The description is compared with the one the platform builds for the bare code, which shows
  // that the session passes the error on without a "Request failed" text of its own.
  EXPECT_EQ(outcome.error->localizedDescription(),
            platform::URLErrorWithCode(platform::NSURLErrorNotConnectedToInternet, std::nullopt)
                .localizedDescription());
  // No response arrived, so there is no status to report and the entry must be absent.
  EXPECT_FALSE(outcome.error->userInfo.contains("HVXURLErrorFailingStatusCode"));
}

}  // namespace
}  // namespace hvx
