// The Auth0 client: the tenant's URL from its domain, the Apple-code exchange as it goes on the wire, and
// what each kind of answer becomes, against a loopback Auth0 tenant over HTTPS.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "HVXAccount/Platform/Auth0.h"
#include "HVXAccount/Platform/Clock.h"
#include "HVXAccount/Platform/Crypto.h"
#include "HVXAccount/Platform/Error.h"
#include "HVXAccount/Platform/URLSession.h"
#include "HVXAccount/Tests/Support/FakeAuth0.h"
#include "HVXAccount/Tests/Support/LoopbackServer.h"
#include "HVXAccount/Tests/Support/ScopedSeam.h"

namespace hvx::platform {
namespace {

using namespace std::chrono_literals;
using test::FakeAuth0;
using test::RecordedRequest;
using test::ScriptedResponse;

// Fixed time for the manual clock, which no test here advances, so "now" is the same when an
// answer is handled and when it is checked.
constexpr double kStart = 1'800'000'000;

// The result together with the queue it arrived on. The queue can be asked for just while the
// callback runs, so it is noted there and not by the waiting thread.
struct Outcome {
  Auth0Result result;
  bool onDelegateQueue = false;
};

class Auth0Test : public ::testing::Test {
 protected:
  std::shared_ptr<Auth0Authentication> client(const std::string& domain,
                                              const std::string& clientID = "test-client") {
    return Auth0Authentication::authentication(clientID, domain, session);
  }

  // Sends the exchange of `code` and waits for its one callback.
  Outcome exchange(const std::shared_ptr<Auth0Authentication>& auth0, const std::string& code = "apple-code",
                   const std::string& audience = "https://api.halvex.test",
                   const std::string& scope = "email") {
    // Shared between this function and the callback: after a timeout the function returns, and a
    // callback that still comes must find a living promise. A second callback wouldn't pass
    // unnoticed either, as setting the value twice throws.
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    auth0->loginWithAppleAuthorizationCode(code, audience, scope).start([promise, this](Auth0Result result) {
      promise->set_value({std::move(result), session->delegateQueue()->isCurrent()});
    });
    // The limit turns a lost callback into a failed test instead of a hang. The error returned
    // then is a placeholder, so that callers still find one of the two alternatives in the result.
    if (future.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the callback never came";
      return {Auth0AuthenticationError{}, false};
    }
    return future.get();
  }
  Outcome exchange(const std::string& code = "apple-code") { return exchange(client(fake.domain()), code); }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(dateWithTimeIntervalSince1970(kStart));
  FakeAuth0 fake;
  std::shared_ptr<URLSession> session =
      URLSession::sessionWithConfiguration(FakeAuth0::sessionConfiguration());
  // Declared after clock, since members are initialized in order of declaration and this one reads
  // it. It is also destroyed first, while the clock still exists.
  test::ScopedSeam<setClock> clockSeam{clock};
};

// ---------------------------------------------------------------------------------------------------
// The tenant's URL

TEST_F(Auth0Test, TheBaseURLGetsTheSchemeAndTheSlashItLacks) {
  struct Case {
    const char* domain;
    std::optional<std::string> url;  // nullopt: no https URL can be formed
  };
  const Case cases[] = {
      {"tenant.example", "https://tenant.example/"},
      {"https://tenant.example/", "https://tenant.example/"},
      {"https://tenant.example", "https://tenant.example/"},
      {"tenant.example/", "https://tenant.example/"},
      {"tenant.example:8443", "https://tenant.example:8443/"},
      {"https://tenant.example/auth", "https://tenant.example/auth/"},
      {"[::1]:8443", "https://[::1]:8443/"},
      {"http://tenant.example", std::nullopt},  // "https://http://tenant.example/": no port after ":"
      {"tenant example", std::nullopt},
      {"", std::nullopt},
      {"https://", std::nullopt},
      {"httpsfoo.example", std::nullopt},        // begins with "https": nothing is put in front
      {"HTTPS://tenant.example", std::nullopt},  // the prefix test is case-sensitive
      {"user:secret@tenant.example", std::nullopt},
      {"tenant.example?x=1", std::nullopt},
      {"tenant.example#top", std::nullopt},
      {"tenant.example:99999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    const auto auth0 = client(c.domain);
    // The domain is handed back as it was given, even when a URL could not be made of it; the
    // additions show in url() alone.
    EXPECT_EQ(auth0->domain(), c.domain);
    // Builds the request without sending it. An unusable domain doesn't throw here; the request
    // carries the failure, and start() reports it later.
    const auto request = auth0->loginWithAppleAuthorizationCode("code", "", "");
    if (c.url) {
      ASSERT_TRUE(auth0->url());
      EXPECT_EQ(auth0->url()->absoluteString(), *c.url);
      ASSERT_TRUE(request.urlRequest());
      EXPECT_EQ(request.urlRequest()->url()->absoluteString(), *c.url + "oauth/token");
      EXPECT_EQ(request.failure(), std::nullopt);
    } else {
      // The three answers agree: no URL means no request and a failure with the configuration
      // code. A request that had both, or neither, would leave start() without a clear course.
      EXPECT_EQ(auth0->url(), std::nullopt);
      EXPECT_EQ(request.urlRequest(), std::nullopt);
      ASSERT_TRUE(request.failure());
      EXPECT_EQ(request.failure()->code, Auth0AuthenticationError::InvalidConfigurationCode);
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// The exchange on the wire

TEST_F(Auth0Test, TheExchangeIsOneJSONPostOfStringsWithTheTelemetryHeader) {
  // Two spellings of one tenant, bare and with scheme and slash. They must lead to the same
  // request, so the whole set of checks runs for both.
  for (const std::string& domain : {fake.domain(), "https://" + fake.domain() + "/"}) {
    SCOPED_TRACE(domain);
    fake.server().clearRequests();
    const auto outcome = exchange(client(domain), "c-1", "https://api.halvex.test", "openid email");
    EXPECT_TRUE(std::holds_alternative<Auth0Credentials>(outcome.result));
    ASSERT_EQ(fake.requestCount(), 1u);
    const RecordedRequest request = fake.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/oauth/token");
    EXPECT_EQ(request.query, std::nullopt);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // The client names itself through client_id in the body and through nothing else: no
    // credentials header, and no cookie left by the first round of the loop.
    EXPECT_EQ(request.header("Authorization"), std::nullopt);
    EXPECT_EQ(request.header("Cookie"), std::nullopt);

    const auto telemetry = request.header("Auth0-Client");
    ASSERT_TRUE(telemetry);
    // Base64URL writes "-" and "_" where plain Base64 has "+" and "/", and "=" would be padding.
    // One of these three in the header means that the wrong variant was used.
    EXPECT_EQ(telemetry->find_first_of("=+/"), std::string::npos) << "Base64URL without padding";
    const auto decoded = base64URLDecode(*telemetry);
    ASSERT_TRUE(decoded);
    // With exceptions turned off, text that isn't JSON parses to a discarded value, which fails
    // the object check below and shows the decoded text.
    const auto client = nlohmann::json::parse(*decoded, nullptr, false);
    ASSERT_TRUE(client.is_object()) << *decoded;
    EXPECT_EQ(client.value("name", ""), "HVXAccount");
    // Checks the form, three numbers with dots, and not the value, so that a new version number
    // doesn't break the test.
    EXPECT_TRUE(std::regex_match(client.value("version", ""), std::regex(R"(\d+\.\d+\.\d+)"))) << *decoded;
    EXPECT_EQ(client.value("env", nlohmann::json()), (nlohmann::json{{"platform", "Linux"}}));

    // Comparing whole objects also catches a member too many or a value that isn't a string, which
    // checks member by member would let through.
    EXPECT_EQ(FakeAuth0::bodyOf(request),
              (nlohmann::json{
                  {"client_id", "test-client"},
                  {"grant_type", "urn:ietf:params:oauth:grant-type:token-exchange"},
                  {"subject_token", "c-1"},
                  {"subject_token_type", "http://auth0.com/oauth/token-type/apple-authz-code"},
                  {"audience", "https://api.halvex.test"},
                  {"scope", "openid email"},
              }))
        << "these members, all strings, and nothing else";
  }
}

TEST_F(Auth0Test, TheScopeGetsOpenIDInFrontUnlessOneOfItsWordsIsOpenID) {
  struct Case {
    const char* scope;
    const char* sent;
  };
  // The test is for a whole word in exact case, so "openidx" and "OpenID" don't count and get
  // "openid " in front. A scope that has the word goes out unchanged, blanks included. The empty
  // scope becomes "openid " because the prefix is added with its blank and nothing follows.
  const Case cases[] = {
      {"openid email", "openid email"},
      {"email openid", "email openid"},
      {"  openid  ", "  openid  "},
      {"email", "openid email"},
      {"", "openid "},
      {"openidx email", "openid openidx email"},
      {"OpenID", "openid OpenID"},
  };
  const auto auth0 = client(fake.domain());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    const auto request = auth0->loginWithAppleAuthorizationCode("code", "", c.scope);
    ASSERT_TRUE(request.urlRequest());
    const auto body = nlohmann::json::parse(request.urlRequest()->HTTPBody().value_or(""), nullptr, false);
    // "(none)" stands for a member that isn't there, so an absent audience can't be mistaken for
    // the empty one expected next.
    EXPECT_EQ(body.value("scope", "(none)"), c.sent);
    EXPECT_EQ(body.value("audience", "(none)"), "") << "an empty audience is sent all the same";
  }
  // And over the wire, the trailing blank included.
  exchange(auth0, "c-2", "", "");
  ASSERT_EQ(fake.requestCount(), 1u);
  EXPECT_EQ(FakeAuth0::bodyOf(fake.requests()[0]).value("scope", ""), "openid ");
}

TEST_F(Auth0Test, NothingIsSentWithoutAnHTTPSURLOrWithATextThatIsNotUTF8) {
  struct Case {
    const char* name;
    std::string domain;
    std::string clientID;
    std::string audience;
  };
  // The first two rows fail on the URL. The last two have a good domain but texts that can't go
  // into JSON, which has to be UTF-8: 0xFF occurs in no UTF-8 text, and 0xC3 needs a continuation
  // byte where "(" follows.
  const Case cases[] = {
      {"http scheme", "http://" + fake.domain(), "test-client", ""},
      {"blank in the domain", "127.0.0.1 :" + std::to_string(fake.server().port()), "test-client", ""},
      {"client ID not UTF-8", fake.domain(), "test-\xff", ""},
      {"audience not UTF-8", fake.domain(), "test-client", "\xc3("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = exchange(client(c.domain, c.clientID), "code", c.audience, "");
    const auto* error = std::get_if<Auth0AuthenticationError>(&outcome.result);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, Auth0AuthenticationError::InvalidConfigurationCode);
    // 0 marks an error without an HTTP answer, as nothing was sent.
    EXPECT_EQ(error->statusCode, 0);
    EXPECT_TRUE(outcome.onDelegateQueue) << "told like an answer, on the session's queue";
  }
  // A request that can be sent goes out after them; it is the only one the tenant saw.
  exchange();
  // The requests aren't cleared between the cases, so a total of 1 covers the whole test: had one
  // of the four been sent, the count would be higher.
  EXPECT_EQ(fake.requestCount(), 1u);
}

// ---------------------------------------------------------------------------------------------------
// Answers

TEST_F(Auth0Test, ASuccessAnswerGivesTheCredentialsOnTheSessionsQueue) {
  const Date now = clock->now();
  struct Case {
    const char* name;
    // The changes add up, because the fake isn't reset between rows. Once the second row has
    // turned the refresh token off it stays off, and likewise the scope after the third, which is
    // why the later rows expect neither.
    std::function<void()> setUp;
    std::optional<std::string> refreshToken;
    std::optional<std::string> scope;
    // A point in time and not a number of seconds: the client adds the answer's expires_in to the
    // current time. Half a second gives now + 500ms, and without the member it is now itself.
    Date expiresIn;
  };
  const std::string refresh = FakeAuth0::refreshTokenForCode("apple-code");
  const Case cases[] = {
      {"every member", [] {}, refresh, FakeAuth0::GrantedScope, now + 86400s},
      {"no refresh token", [&] { fake.setIncludesRefreshToken(false); }, std::nullopt,
       FakeAuth0::GrantedScope, now + 86400s},
      {"no scope", [&] { fake.setIncludesScope(false); }, std::nullopt, std::nullopt, now + 86400s},
      {"no expires_in: expires at the answer", [&] { fake.setExpiresIn(std::nullopt); }, std::nullopt,
       std::nullopt, now},
      {"expires_in as text", [&] { fake.setExpiresIn("3600"); }, std::nullopt, std::nullopt, now + 3600s},
      {"fractional expires_in", [&] { fake.setExpiresIn(0.5); }, std::nullopt, std::nullopt, now + 500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setUp();
    const auto outcome = exchange();
    EXPECT_TRUE(outcome.onDelegateQueue);
    const auto* credentials = std::get_if<Auth0Credentials>(&outcome.result);
    // The message is evaluated just when the assertion fails, and then the variant does hold the
    // error; otherwise std::get would throw.
    ASSERT_NE(credentials, nullptr) << std::get<Auth0AuthenticationError>(outcome.result).debugDescription();
    EXPECT_EQ(credentials->accessToken, FakeAuth0::accessTokenForCode("apple-code"));
    EXPECT_EQ(credentials->tokenType, "Bearer");
    EXPECT_EQ(credentials->idToken, FakeAuth0::idTokenForCode("apple-code"));
    EXPECT_EQ(credentials->refreshToken, c.refreshToken);
    EXPECT_EQ(credentials->scope, c.scope);
    EXPECT_EQ(credentials->expiresIn, c.expiresIn);
  }

  // Missing token members are empty texts; null members count as missing; any 2xx status will do.
  fake.enqueue(ScriptedResponse::json(201, {{"refresh_token", nullptr}, {"access_token", nullptr}}));
  const auto outcome = exchange();
  const auto* credentials = std::get_if<Auth0Credentials>(&outcome.result);
  ASSERT_NE(credentials, nullptr);
  // The answer carries no expires_in, so the expiry is the moment of the answer. The empty ID
  // token and token type come from members that are absent, the access token from one that is
  // null.
  EXPECT_EQ(*credentials, (Auth0Credentials{"", "", "", std::nullopt, std::nullopt, now}));
}

TEST_F(Auth0Test, EveryOtherAnswerIsAnErrorWithAOneLineDebugDescription) {
  ScriptedResponse drop;
  drop.ending = ScriptedResponse::Ending::DropBeforeAnswer;
  // The body is cut after the status has arrived. The row for it therefore expects status code 200
  // together with a network error, while the dropped connection, which has no answer at all,
  // expects 0.
  ScriptedResponse cut = ScriptedResponse::json(200, {{"access_token", std::string(4000, 'a')}});
  cut.ending = ScriptedResponse::Ending::CutBody;
  // Balanced brackets make this valid JSON, 100,000 levels deep. The client has to get through it
  // without exhausting the stack and then refuse it, since an access token must be text.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // Line breaks, a terminal escape, two bytes that aren't UTF-8 and great length in one text. Each
  // would break one of the checks on the debug description: one line, printable ASCII, under 1000
  // characters.
  const std::string hostileText = "line one\r\nline two \x1b[31m\xff\xfe" + std::string(100'000, 'x');

  struct Case {
    const char* name;
    std::optional<ScriptedResponse> answer;  // nullopt: the fake's own answer
    std::string code;                        // the exchanged code
    std::string errorCode;
    std::string description;  // "" : not compared
    long statusCode;
    // Whether the error carries an underlying URL loading error. The two rows where the transfer
    // itself fails do; an answer that came through whole but isn't acceptable does not.
    bool hasCause;
  };
  // A status outside 2xx is an error whatever the body, and the body then supplies code and
  // description if it is error JSON. With 200 the body decides: a wrong type or an expiry that
  // isn't finite makes the answer invalid, rather than giving credentials with a part left out.
  const Case cases[] = {
      {"401 with Auth0's error JSON",
       ScriptedResponse::json(401, {{"error", "access_denied"}, {"error_description", "Unauthorized"}}),
       "apple-code", "access_denied", "Unauthorized", 401, false},
      {"403 for a rejected code", std::nullopt, FakeAuth0::RejectedCode, "invalid_grant",
       "Invalid authorization code", 403, false},
      {"error JSON in the code/description form",
       ScriptedResponse::json(400, {{"code", "bad"}, {"description", "worse"}}), "apple-code", "bad", "worse",
       400, false},
      {"500 with a text body", ScriptedResponse::text(500, "upstream down"), "apple-code",
       Auth0AuthenticationError::InternalErrorCode, "upstream down", 500, false},
      {"500 without body", ScriptedResponse::text(500, ""), "apple-code",
       Auth0AuthenticationError::InternalErrorCode, "internal server error", 500, false},
      {"500 with hostile text", ScriptedResponse::text(500, hostileText), "apple-code",
       Auth0AuthenticationError::InternalErrorCode, "", 500, false},
      {"302 redirect", ScriptedResponse::text(302, ""), "apple-code",
       Auth0AuthenticationError::InternalErrorCode, "", 302, false},
      // Followed, the 307 would post the Apple code again, wherever the Location points.
      {"307 redirect, not followed", ScriptedResponse::redirect(307, "/oauth/token"), "apple-code",
       Auth0AuthenticationError::InternalErrorCode, "", 307, false},
      {"200 with invalid JSON", ScriptedResponse::text(200, "{not json", "application/json"), "apple-code",
       Auth0AuthenticationError::InvalidResponseCode, "", 200, false},
      {"200 with a JSON array", ScriptedResponse::json(200, nlohmann::json::array({"access_token"})),
       "apple-code", Auth0AuthenticationError::InvalidResponseCode, "", 200, false},
      {"200 with a numeric access token", ScriptedResponse::json(200, {{"access_token", 7}}), "apple-code",
       Auth0AuthenticationError::InvalidResponseCode, "", 200, false},
      {"200 with an expires_in that is no number", ScriptedResponse::json(200, {{"expires_in", "soon"}}),
       "apple-code", Auth0AuthenticationError::InvalidResponseCode, "", 200, false},
      {"200 with an infinite expires_in", ScriptedResponse::json(200, {{"expires_in", "inf"}}), "apple-code",
       Auth0AuthenticationError::InvalidResponseCode, "", 200, false},
      {"200 with a deeply nested access token",
       ScriptedResponse::text(200, "{\"access_token\":" + deep + "}", "application/json"), "apple-code",
       Auth0AuthenticationError::InvalidResponseCode, "", 200, false},
      {"connection dropped", drop, "apple-code", Auth0AuthenticationError::NetworkErrorCode, "", 0, true},
      {"body cut off", cut, "apple-code", Auth0AuthenticationError::NetworkErrorCode, "", 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.setAnswer(c.answer);
    const auto outcome = exchange(c.code);
    // The scripted answer would otherwise outlast its case, and the row with a rejected code needs
    // the fake's own behaviour.
    fake.setAnswer(std::nullopt);
    EXPECT_TRUE(outcome.onDelegateQueue);
    const auto* error = std::get_if<Auth0AuthenticationError>(&outcome.result);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, c.errorCode);
    // Rows with an empty description leave the wording open; their text is still covered by the
    // checks on the debug line.
    if (!c.description.empty()) {
      EXPECT_EQ(error->description, c.description);
    }
    EXPECT_EQ(error->statusCode, c.statusCode);
    EXPECT_EQ(error->cause.has_value(), c.hasCause);
    if (error->cause) {
      EXPECT_EQ(error->cause->domain, NSURLErrorDomain);
    }

    const std::string line = error->debugDescription();
    EXPECT_NE(line.find(c.errorCode), std::string::npos) << line;
    EXPECT_NE(line.find("statusCode: " + std::to_string(c.statusCode)), std::string::npos) << line;
    EXPECT_LT(line.size(), 1000u) << "texts from outside are cut";
    for (const char ch : line) {
      // Plain char may be signed; as an unsigned value a byte such as 0xFF compares as 255, above
      // the printable range.
      const auto byte = static_cast<unsigned char>(ch);
      EXPECT_TRUE(byte >= 0x20 && byte < 0x7F) << "only printable ASCII for these answers: " << line;
    }
    EXPECT_EQ(line.find("apple-code"), std::string::npos) << "the code never shows";
  }
}

}  // namespace
}  // namespace hvx::platform
