/*
 * A single record is driven through token responses, direct setters and claim reads, and its
 * visible state is compared with exact expectations. The fixture replaces the process clock and
 * the log sink, so expiry dates can be computed from kNow and decode failures can be counted. Most
 * rules sit in tables of cases: each case gets a fresh record, so no state passes from one to the
 * next. Tokens travel the same path as in use: a response or a setter stores the raw value, and
 * decoding is seen only when a claim is read.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "HVXAccount/Platform/Clock.h"
#include "HVXAccount/Platform/Log.h"
#include "HVXAccount/Source/HVXAuthentication.h"
#include "HVXAccount/Tests/Support/ScopedSeam.h"
#include "HVXAccount/Tests/Support/TestJWT.h"

namespace hvx {
namespace {

using nlohmann::json;
using platform::dateWithTimeIntervalSince1970;
using platform::timeIntervalSince1970;

// The fraction .25 is exact in binary, and an expiry cut to whole seconds would miss the expected
// value by it.
constexpr double kNow = 1'700'000'000.25;
// Log entries are counted by their format, not by the expanded message, so this text must match
// the one used at the logging call.
constexpr const char* kDecodeFailureFormat = "Failed to decode JWT: %@";

// A record test with the clock standing at kNow and the log captured.
class HVXAuthenticationTest : public ::testing::Test {
 protected:
  // Turns a date into seconds and keeps none as none, so a cleared expiry stays distinct from one
  // at 0.
  static std::optional<double> seconds(const std::optional<platform::Date>& date) {
    if (!date) return std::nullopt;
    return timeIntervalSince1970(*date);
  }

  // Members are built in the order declared, so the clock and the sink must stand before the seams
  // that take them. Destruction runs the other way, and the seams end while both objects still
  // exist.
  std::shared_ptr<platform::ManualClock> clock_ =
      std::make_shared<platform::ManualClock>(dateWithTimeIntervalSince1970(kNow));
  std::shared_ptr<platform::CapturingLogSink> sink_ = std::make_shared<platform::CapturingLogSink>();
  test::ScopedSeam<platform::setClock> clockSeam_{clock_};
  test::ScopedSeam<platform::setLogSink> sinkSeam_{sink_};
};

TEST_F(HVXAuthenticationTest, FactorySetsTheFixedFactsAndNothingElse) {
  const auto url = platform::URL::fromString("https://login.halvex.com/connect/token");
  const auto record = HVXAuthentication::authenticationWithServiceProvider(
      "Halvex", url, "app://callback", "client-1", "https://api.halvex.com");
  EXPECT_EQ(record->serviceProvider(), "Halvex");
  EXPECT_EQ(record->tokenURL(), url);
  EXPECT_EQ(record->redirectURI(), "app://callback");
  EXPECT_EQ(record->clientID(), "client-1");
  EXPECT_EQ(record->audience(), "https://api.halvex.com");
  // Scope, refresh token, jwt and legacy e-mail are handed out as raw JSON, so unset means a JSON
  // null. The access token and the expiry are optionals, where unset means nullopt.
  EXPECT_TRUE(record->scope().is_null());
  EXPECT_EQ(record->accessToken(), std::nullopt);
  EXPECT_TRUE(record->refreshToken().is_null());
  EXPECT_TRUE(record->jwt().is_null());
  EXPECT_EQ(record->expirationDate(), std::nullopt);
  EXPECT_TRUE(record->legacyEmail().is_null());

  // All five facts may be none; the factory still returns a usable record.
  const auto bare = HVXAuthentication::authenticationWithServiceProvider(
      std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(bare->tokenURL(), std::nullopt);
  EXPECT_EQ(bare->serviceProvider(), std::nullopt);
  EXPECT_EQ(HVXAuthentication::create()->clientID(), std::nullopt);
}

// One application of a token response to a record, optionally prepared by an earlier response.
struct ResponseCase {
  // Printed with a failed check, as the loop would otherwise not tell which case broke.
  const char* what;
  json before;  // applied first (null: a fresh record)
  json response;
  // What the accessor returns, not what is stored: a stored 42 is expected here as nullopt. The
  // next two fields are compared as raw JSON, so there null and an empty string differ.
  std::optional<std::string> accessToken;
  json refreshToken;
  json jwt;
  std::optional<double> expiry;  // seconds since 1970
};

// The cases pin down how the expiry is chosen. Without an id_token key it is cleared, whatever
// lifetime was sent. With the key, even when its value is null, a positive expires_in gives now
// plus that many seconds; otherwise a positive expirationTimestamp is taken as an absolute time;
// otherwise the held expiry stays. So expires_in 0 with timestamp "100" gives 100, not kNow + 100.
// Strings are read as a leading number: " \t+90.5e0xyz" counts as 90.5, while "abc", "inf" and
// "1e999" count as 0.
TEST_F(HVXAuthenticationTest, TokenResponsesAreAppliedKeyByKey) {
  // An earlier response that fills every field. It carries an id_token, so it leaves the expiry at
  // kNow + 500, the value seen in the cases that keep the held one.
  const json held = {
      {"access_token", "A0"}, {"refresh_token", "R0"}, {"id_token", "J0"}, {"expires_in", 500}};
  // clang-format off
  const ResponseCase cases[] = {
      {"full answer", nullptr,
       {{"access_token", "A"}, {"refresh_token", "R"}, {"expires_in", 120}, {"id_token", "J"}}, "A", "R", "J",
       kNow + 120},
      {"no id_token clears the expiry, keeps the held jwt", held,
       {{"access_token", "A"}, {"refresh_token", "R"}, {"expires_in", 120}}, "A", "R", "J0", std::nullopt},
      {"refresh answer without refresh_token keeps the held one", held,
       {{"access_token", "A1"}, {"expires_in", 3600}, {"id_token", "J1"}}, "A1", "R0", "J1", kNow + 3600},
      {"expires_in 0 falls back to expirationTimestamp", nullptr,
       {{"expires_in", 0}, {"expirationTimestamp", "100"}, {"id_token", "J"}}, std::nullopt, nullptr, "J", 100},
      {"expires_in -5 falls back", nullptr,
       {{"expires_in", -5}, {"expirationTimestamp", "100"}, {"id_token", "J"}}, std::nullopt, nullptr, "J", 100},
      {"expires_in \"abc\" falls back", nullptr,
       {{"expires_in", "abc"}, {"expirationTimestamp", "100"}, {"id_token", "J"}}, std::nullopt, nullptr, "J", 100},
      {"expires_in wins over expirationTimestamp", nullptr,
       {{"expires_in", 60}, {"expirationTimestamp", "100"}, {"id_token", "J"}}, std::nullopt, nullptr, "J", kNow + 60},
      {"expirationTimestamp 0 leaves the expiry", held, {{"expirationTimestamp", "0"}, {"id_token", "J1"}}, "A0",
       "R0", "J1", kNow + 500},
      {"expirationTimestamp as a JSON number", nullptr, {{"expirationTimestamp", 1767225600.5}, {"id_token", "J"}},
       std::nullopt, nullptr, "J", 1767225600.5},
      {"expires_in as a string with leading space and trailing text", nullptr,
       {{"expires_in", " \t+90.5e0xyz"}, {"id_token", "J"}}, std::nullopt, nullptr, "J", kNow + 90.5},
      {"expires_in true counts as 1", nullptr, {{"expires_in", true}, {"id_token", "J"}}, std::nullopt, nullptr, "J",
       kNow + 1},
      {"a null lifetime and an array timestamp count as 0", held,
       {{"expires_in", nullptr}, {"expirationTimestamp", json::array({5})}, {"id_token", "J1"}}, "A0", "R0", "J1",
       kNow + 500},
      {"expires_in \"inf\" and \"nan\" count as 0", held,
       {{"expires_in", "inf"}, {"expirationTimestamp", "nan"}, {"id_token", "J1"}}, "A0", "R0", "J1", kNow + 500},
      {"expires_in too large for a double counts as 0", held, {{"expires_in", "1e999"}, {"id_token", "J1"}}, "A0",
       "R0", "J1", kNow + 500},
      {"id_token null is present: expiry kept, jwt null", held, {{"id_token", nullptr}}, "A0", "R0", nullptr,
       kNow + 500},
      {"id_token empty is present: expiry kept", held, {{"id_token", ""}}, "A0", "R0", "", kNow + 500},
      {"empty dictionary clears only the expiry", held, json::object(), "A0", "R0", "J0", std::nullopt},
      {"null dictionary clears only the expiry", held, nullptr, "A0", "R0", "J0", std::nullopt},
      {"a dictionary that is no object behaves as empty", held, json::array({"access_token", "X"}), "A0", "R0", "J0",
       std::nullopt},
      {"a number access token is stored but reads as none", nullptr, {{"access_token", 42}}, std::nullopt, nullptr,
       nullptr, std::nullopt},
      {"null values are present and overwrite", held,
       {{"access_token", nullptr}, {"refresh_token", nullptr}, {"id_token", "J1"}}, std::nullopt, nullptr, "J1",
       kNow + 500},
      {"unread keys are ignored", held,
       {{"token_type", "Bearer"}, {"serviceProvider", "X"}, {"error", "invalid_grant"}, {"id_token", "J0"}}, "A0",
       "R0", "J0", kNow + 500},
  };
  // clang-format on
  for (const auto& c : cases) {
    const auto record = HVXAuthentication::authenticationWithServiceProvider(
        "Halvex", platform::URL::fromString("https://h/token"), "app://cb", "client", "aud");
    // Null means that no earlier response is applied. Passing it on would be a real call with a
    // null dictionary, which is a case of its own in the table.
    if (!c.before.is_null()) record->setKeysForResponseDictionary(c.before);
    // The clock does not move between the two calls, so both lifetimes count from kNow.
    record->setKeysForResponseDictionary(c.response);
    EXPECT_EQ(record->accessToken(), c.accessToken) << c.what;
    EXPECT_EQ(record->refreshToken(), c.refreshToken) << c.what;
    EXPECT_EQ(record->jwt(), c.jwt) << c.what;
    const auto expiry = seconds(record->expirationDate());
    // Presence is settled first because the next line reads both optionals. A mismatch leaves the
    // whole test, so later cases do not run.
    ASSERT_EQ(expiry.has_value(), c.expiry.has_value()) << c.what;
    if (expiry) EXPECT_DOUBLE_EQ(*expiry, *c.expiry) << c.what;
    // No response touches the fixed facts.
    EXPECT_EQ(record->serviceProvider(), "Halvex") << c.what;
    EXPECT_EQ(record->clientID(), "client") << c.what;
    EXPECT_EQ(record->redirectURI(), "app://cb") << c.what;
    EXPECT_EQ(record->audience(), "aud") << c.what;
    EXPECT_EQ(record->tokenURL()->absoluteString(), "https://h/token") << c.what;
  }
}

TEST_F(HVXAuthenticationTest, ScopeAndEmailAreCopiedAsTheyCome) {
  const auto record = HVXAuthentication::create();
  // Stored beforehand to show that a response overwrites a scope that is already set.
  record->setScope("openid");
  record->setKeysForResponseDictionary({{"scope", "openid profile"}, {"email", "a@b.c"}, {"id_token", "J"}});
  EXPECT_EQ(record->scope(), "openid profile");
  EXPECT_EQ(record->legacyEmail(), "a@b.c");
  // The number 7 is kept as a number, without conversion or rejection. The response has no email
  // key, so the address from the first one must survive.
  record->setKeysForResponseDictionary({{"scope", 7}, {"id_token", "J"}});
  EXPECT_EQ(record->scope(), 7);
  EXPECT_EQ(record->legacyEmail(), "a@b.c");
}

TEST_F(HVXAuthenticationTest, ExpiresInIsCountedFromTheMomentOfApplication) {
  const auto record = HVXAuthentication::create();
  // Moves the clock after the record is created, so that counting from creation would give an
  // expiry 30 seconds too early.
  clock_->advance(30);
  record->setKeysForResponseDictionary({{"expires_in", 3600}, {"id_token", "J"}});
  // The expiry is fixed when the response is applied. These 100 seconds must not show in it: the
  // result is kNow + 30 + 3600, not kNow + 3730.
  clock_->advance(100);
  EXPECT_DOUBLE_EQ(*seconds(record->expirationDate()), kNow + 30 + 3600);
}

// Unlike a response, a setter has no effect on other fields. The test changes one field at a time
// and looks at the neighbours that a response would have changed along with it.
TEST_F(HVXAuthenticationTest, SettersOnlyStore) {
  const auto record = HVXAuthentication::create();
  record->setKeysForResponseDictionary({{"expires_in", 100}, {"id_token", "J"}, {"access_token", "A"}});
  // Replacing the ID token directly leaves the expiry from the response in place; the rule tying
  // the two together belongs to setKeysForResponseDictionary.
  record->setJwt("J2");
  EXPECT_DOUBLE_EQ(*seconds(record->expirationDate()), kNow + 100);
  record->setExpirationDate(std::nullopt);
  EXPECT_EQ(record->accessToken(), "A");
  EXPECT_EQ(record->jwt(), "J2");
  EXPECT_TRUE(record->hasNonEmptyAccessToken());
  // A value that is not a string can be stored, but the accessor reports it as none.
  record->setAccessToken(json::array());
  EXPECT_EQ(record->accessToken(), std::nullopt);
  EXPECT_FALSE(record->hasNonEmptyAccessToken());
  // An empty string is a string, so accessToken returns it, yet hasNonEmptyAccessToken is false.
  // Callers that need a usable token must ask the latter.
  record->setAccessToken("");
  EXPECT_EQ(record->accessToken(), "");
  EXPECT_FALSE(record->hasNonEmptyAccessToken());
  record->setAccessToken("B");
  EXPECT_TRUE(record->hasNonEmptyAccessToken());
  // A date that is not a number would be neither fresh nor stale: it is stored as none.
  record->setExpirationDate(platform::Date(platform::Date::duration(std::nan(""))));
  EXPECT_EQ(record->expirationDate(), std::nullopt);
}

struct CanAuthorizeCase {
  const char* what;
  json refreshToken;
  json accessToken;
  bool expected;
};

// The refresh token is looked at first, and if it is a string it decides alone: "" with access
// token "A" gives false, although "A" by itself would give true. Only when it is null or not a
// string, such as 5, does the access token count, and then it must be a non-empty string.
TEST_F(HVXAuthenticationTest, CanAuthorizeWithARefreshTokenOrElseAnAccessToken) {
  const CanAuthorizeCase cases[] = {
      {"refresh token", "R", nullptr, true},
      {"refresh and access token", "R", "A", true},
      {"access token only", nullptr, "A", true},
      {"empty refresh token ends the test", "", "A", false},
      {"neither", nullptr, nullptr, false},
      {"empty access token", nullptr, "", false},
      {"non-string refresh token counts as none", 5, "A", true},
      {"non-string access token", nullptr, 42, false},
      {"non-string both", json::object(), 42, false},
  };
  for (const auto& c : cases) {
    const auto record = HVXAuthentication::create();
    record->setRefreshToken(c.refreshToken);
    record->setAccessToken(c.accessToken);
    EXPECT_EQ(record->canAuthorize(), c.expected) << c.what;
  }
}

// The full claim names equal a namespace followed by a path that begins with a slash. A trailing
// slash in a namespace would double it, and the names would no longer match the claims in a token,
// which are compared as exact text.
TEST(HVXAuthenticationClaimNames, NamespacesAreSchemeAndHostWithoutTrailingSlash) {
  EXPECT_STREQ(HVXStandardClaimTypeNamespace, "http://schemas.xmlsoap.org");
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // that the string begins with the prefix.
  EXPECT_EQ(std::string(HVXMakerClaimTypeNamespace).rfind("http://", 0), 0u);
  EXPECT_EQ(std::string(HVXIdentityServerClaimNamespace).rfind("https://", 0), 0u);
  EXPECT_EQ(HVXEmailAddressClaimName, "http://schemas.xmlsoap.org/ws/2005/05/identity/claims/emailaddress");
  EXPECT_EQ(HVXNameClaimName, "http://schemas.xmlsoap.org/ws/2005/05/identity/claims/name");
  EXPECT_EQ(HVXIsActivatedClaimName,
            std::string(HVXMakerClaimTypeNamespace) + "/ws/2011/08/identity/claims/IsActivated");
  EXPECT_EQ(HVXHalvexIDClaimName, std::string(HVXIdentityServerClaimNamespace) + "/claim/halvex_id");
  EXPECT_EQ(HVXFirstLoginClaimName, std::string(HVXIdentityServerClaimNamespace) + "/claim/first_login");
}

// The identity accessors of a record whose ID token carries `claims`.
struct IdentityCase {
  const char* what;
  json claims;
  // These four are nullopt both when the claim is absent and when it is not a string; an empty
  // string comes through as it is.
  std::optional<std::string> userEmail;
  std::optional<std::string> displayName;
  std::optional<std::string> halvexID;
  std::optional<std::string> userEmailIsVerified;
  // A plain bool, so a missing claim and one of the wrong type both read as false.
  bool firstLogin;
};

// Claims are not converted between types. The string accessors accept only JSON strings, so an
// activation claim of true reads as none, and firstLogin accepts only the JSON value true, not
// "true" or 1. Claim names are matched with their case.
TEST_F(HVXAuthenticationTest, IdentityClaimsComeFromTheIDToken) {
  // clang-format off
  const IdentityCase cases[] = {
      {"all claims",
       {{HVXEmailAddressClaimName, "user@example.com"},
        {HVXNameClaimName, "Ada Lovelace"},
        {HVXHalvexIDClaimName, "hx-42"},
        {HVXIsActivatedClaimName, "True"},
        {HVXFirstLoginClaimName, true}},
       "user@example.com", "Ada Lovelace", "hx-42", "True", true},
      {"no claims", json::object(), std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
      {"a number e-mail and an empty name",
       {{HVXEmailAddressClaimName, 5}, {HVXNameClaimName, ""}, {HVXFirstLoginClaimName, false}}, std::nullopt, "",
       std::nullopt, std::nullopt, false},
      {"first login as the string true", {{HVXFirstLoginClaimName, "true"}}, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, false},
      {"first login as the number 1", {{HVXFirstLoginClaimName, 1}}, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, false},
      {"activation as a boolean is no string", {{HVXIsActivatedClaimName, true}}, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, false},
      {"names differing in case are other claims",
       {{"http://schemas.xmlsoap.org/ws/2005/05/identity/claims/EmailAddress", "x@y.z"}}, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    const auto record = HVXAuthentication::create();
    // The claims take the whole route: encoded into a token, stored by a response, then decoded by
    // the reads below. The response has no lifetime, which does not matter to the identity
    // accessors.
    record->setKeysForResponseDictionary({{"id_token", test::makeJWT(c.claims)}});
    EXPECT_EQ(record->userEmail(), c.userEmail) << c.what;
    EXPECT_EQ(record->displayName(), c.displayName) << c.what;
    EXPECT_EQ(record->halvexID(), c.halvexID) << c.what;
    EXPECT_EQ(record->userEmailIsVerified(), c.userEmailIsVerified) << c.what;
    EXPECT_EQ(record->firstLogin(), c.firstLogin) << c.what;
  }
  // An absent or wrongly typed claim is an ordinary answer and logs nothing; a log entry is left
  // for tokens that do not decode.
  EXPECT_TRUE(sink_->records().empty());
}

TEST_F(HVXAuthenticationTest, WithoutAStringIDTokenClaimsAreNoneAndNothingIsLogged) {
  // Null, a number and an object stand for the stored values that are not strings. No decoding is
  // tried for them, which is why the log must stay empty, unlike for a string that is no JWT.
  for (const json& jwt : {json(nullptr), json(5), json::object({{"a", "b"}})}) {
    const auto record = HVXAuthentication::create();
    record->setJwt(jwt);
    EXPECT_EQ(record->userEmail(), std::nullopt);
    EXPECT_EQ(record->parameterForKey("sub"), std::nullopt);
    EXPECT_FALSE(record->firstLogin());
  }
  EXPECT_TRUE(sink_->records().empty());
}

TEST_F(HVXAuthenticationTest, AnUndecodableIDTokenIsTriedAgainOnEveryClaimRead) {
  for (const char* jwt : {"", "not.a-jwt", "a.b.c.d"}) {
    // The sink is shared by all rounds of the loop, so it is emptied to let the count below start
    // at 0 for each token.
    sink_->clear();
    const auto record = HVXAuthentication::create();
    // Applying the response does not depend on the token being decodable: the timestamp "100"
    // still becomes the expiry, because the id_token key is present.
    record->setKeysForResponseDictionary({{"id_token", jwt}, {"expirationTimestamp", "100"}});
    EXPECT_EQ(record->expirationDate(), dateWithTimeIntervalSince1970(100)) << jwt;
    EXPECT_EQ(record->userEmail(), std::nullopt);
    EXPECT_EQ(record->displayName(), std::nullopt);
    EXPECT_FALSE(record->firstLogin());
    // Three claim reads give three entries. A failure is not kept, so each accessor tries again,
    // and storing the token adds no entry.
    EXPECT_EQ(sink_->countWithFormat(kDecodeFailureFormat), 3u) << jwt;
  }
}

// Each change of token comes after a claim read, so a decoded form kept from the earlier token
// would show up as an old answer.
TEST_F(HVXAuthenticationTest, ClaimsFollowTheCurrentIDToken) {
  const std::string first = test::makeJWT({{HVXEmailAddressClaimName, "first@example.com"}, {"n", "1"}});
  const std::string second = test::makeJWT({{HVXEmailAddressClaimName, "second@example.com"}, {"n", "2"}});
  const auto record = HVXAuthentication::create();
  record->setKeysForResponseDictionary({{"id_token", first}});
  EXPECT_EQ(record->userEmail(), "first@example.com");

  // A refresh answer with a new ID token.
  record->setKeysForResponseDictionary({{"id_token", second}, {"expires_in", 60}});
  EXPECT_EQ(record->userEmail(), "second@example.com");
  // A second claim is read from the same token, to show that all claims moved to the new one and
  // not just the e-mail.
  EXPECT_EQ(record->parameterForKey("n"), "2");

  // A direct change, also to a token that does not decode or to none.
  record->setJwt(first);
  EXPECT_EQ(record->userEmail(), "first@example.com");
  record->setJwt("garbage");
  EXPECT_EQ(record->userEmail(), std::nullopt);
  // Going from an undecodable string to null also ends the decode attempts, so the next read logs
  // nothing.
  record->setJwt(nullptr);
  EXPECT_EQ(record->userEmail(), std::nullopt);
  // Only the read after "garbage" logs. The reads from the two good tokens and the one after null
  // add nothing, which leaves 1.
  EXPECT_EQ(sink_->countWithFormat(kDecodeFailureFormat), 1u);
}

}  // namespace
}  // namespace hvx
