/*
 * Checks the text form in which an HVXAuthentication is persisted, a query string of
 * percent-encoded key=value pairs. persistenceResponseString() writes the fields in key order, and
 * setKeysForResponseString() splits and decodes such a string and applies it to an existing
 * record. The tests cover writing, then round trips and reading into a record that already holds
 * values, and finally the splitting, encoding and decoding helpers by themselves. Reading depends
 * on the platform clock where a string carries expires_in, so that test installs a manual clock.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "HVXAccount/Platform/Clock.h"
#include "HVXAccount/Source/HVXAuthentication.h"
#include "HVXAccount/Tests/Support/ScopedSeam.h"
#include "HVXAccount/Tests/Support/TestJWT.h"

namespace hvx {
namespace {

using nlohmann::json;
using platform::dateWithTimeIntervalSince1970;
using platform::timeIntervalSince1970;
using Dictionary = std::map<std::string, std::string>;

// A record with the facts that reading a string leaves alone: provider, token URL, redirect URI,
// client and audience. It has no tokens, expiry or legacy email yet.
std::shared_ptr<HVXAuthentication> recordWithFacts() {
  return HVXAuthentication::authenticationWithServiceProvider(
      "Halvex Account", platform::URL::fromString("https://login.halvex.com/token"), "app://cb", "client",
      "aud");
}

// A missing expiry is written as 0, which the reader takes as "keep the expiry you have" when an
// id_token comes with it.
TEST(PersistedResponseStringWrite, FreshRecordWritesOnlyTheTimestamp) {
  EXPECT_EQ(HVXAuthentication::create()->persistenceResponseString(), "expirationTimestamp=0");
}

// The legacy email is set but does not appear in the text, nor do the client, audience and URLs.
// '/', '+', '=' and spaces inside values are escaped, so a value cannot be mistaken for a
// separator, while '-', '_' and '.' in the token stay as they are.
TEST(PersistedResponseStringWrite, AllSixFieldsInKeyOrder) {
  const auto record = recordWithFacts();
  record->setAccessToken("acc/ess+tok=en");
  record->setRefreshToken("refresh");
  record->setScope("openid profile");
  record->setJwt("eyJh.eyJz-_.sig_-");
  record->setExpirationDate(dateWithTimeIntervalSince1970(1767225600.5));
  record->setLegacyEmail("legacy@example.com");
  EXPECT_EQ(record->persistenceResponseString(),
            "access_token=acc%2Fess%2Btok%3Den&expirationTimestamp=1767225600.5&id_token=eyJh.eyJz-_.sig_-"
            "&refresh_token=refresh&scope=openid%20profile&serviceProvider=Halvex%20Account");
}

// Token fields accept any JSON value, but a number, null, array or object is not written. An empty
// string is still a string, so its key appears with nothing after the '='.
TEST(PersistedResponseStringWrite, FieldsThatHoldNoStringAreLeftOut) {
  const auto record = HVXAuthentication::create();
  record->setAccessToken(42);
  record->setRefreshToken(nullptr);
  record->setScope(json::array({"openid"}));
  record->setJwt(json::object());
  EXPECT_EQ(record->persistenceResponseString(), "expirationTimestamp=0");
  record->setAccessToken("");
  EXPECT_EQ(record->persistenceResponseString(), "access_token=&expirationTimestamp=0");
}

// Sixteen significant digits: 1234567890.123456789 keeps ten before the point and six after it,
// giving 1234567890.123457. The exponent form starts at 1e16 and at values below 0.0001, so
// 9999999999999998 is still written in full.
TEST(PersistedResponseStringWrite, TimestampIsWrittenAsPercent16g) {
  const std::pair<double, const char*> cases[] = {
      {1767225600, "1767225600"},
      {1767225600.5, "1767225600.5"},
      {1234567890.123456789, "1234567890.123457"},
      {100, "100"},
      {0.25, "0.25"},
      {-1.5, "-1.5"},
      {0.00001, "1e-05"},
      {1e16, "1e+16"},
      {9999999999999998, "9999999999999998"},
  };
  // Written independently of the process locale (a decimal comma would break reading).
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // Copied because a later setlocale() call may overwrite the text behind the returned pointer.
  const std::string saved = previous ? previous : "C";
  // Gives null and changes nothing when the locale is not installed; the loop then still runs,
  // under the current locale.
  const bool haveCommaLocale = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  for (const auto& [seconds, expected] : cases) {
    const auto record = HVXAuthentication::create();
    record->setExpirationDate(dateWithTimeIntervalSince1970(seconds));
    // The expected number goes through the encoder too, since the '+' in "1e+16" is written as
    // %2B.
    EXPECT_EQ(record->persistenceResponseString(),
              "expirationTimestamp=" + HVXAuthentication::encodedOAuthValueForString(expected))
        << expected;
  }
  // Restored before the snprintf check, because snprintf takes its decimal point from LC_NUMERIC.
  std::setlocale(LC_NUMERIC, saved.c_str());
  // And it is what printf's %.16g writes in the C locale.
  for (const auto& [seconds, expected] : cases) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.16g", seconds);
    EXPECT_STREQ(buffer, expected);
  }
  if (!haveCommaLocale) GTEST_LOG_(INFO) << "de_DE.UTF-8 not installed; locale independence not exercised";
}

// Writer and reader start with different providers, and the reader has facts the writer lacks, so
// each check shows whether a value came from the string or was the reader's own.
TEST(PersistedResponseStringRoundTrip, RestoresTokensAndExpiryAndLeavesTheFixedFacts) {
  // Doubles near 1.7e9 lie about 2.4e-7 apart, so 1700000000.0000001 is already 1700000000 when
  // stored. 1767225600.123456 uses all sixteen digits.
  const double expiries[] = {1767225600.5, 1767225600.123456, 1700000000.0000001, 42};
  for (const double expiry : expiries) {
    const auto writer = HVXAuthentication::create();
    // Holds a non-ASCII letter, a space, both separators, '+' and '%', each of which would come
    // back changed if encoding and decoding did not match.
    writer->setAccessToken("access \u00e9&=+%");
    writer->setRefreshToken("refresh/token");
    writer->setScope("openid profile offline_access");
    writer->setJwt(test::makeJWT({{HVXEmailAddressClaimName, "user@example.com"}}));
    writer->setServiceProvider("Other Provider");
    writer->setExpirationDate(dateWithTimeIntervalSince1970(expiry));

    const auto reader = recordWithFacts();
    reader->setLegacyEmail("legacy@example.com");
    reader->setKeysForResponseString(writer->persistenceResponseString());

    EXPECT_EQ(reader->accessToken(), "access \u00e9&=+%");
    EXPECT_EQ(reader->refreshToken(), "refresh/token");
    EXPECT_EQ(reader->scope(), "openid profile offline_access");
    EXPECT_EQ(reader->jwt(), writer->jwt());
    // The email claim in the restored token takes precedence over the legacy email set above.
    EXPECT_EQ(reader->userEmail(), "user@example.com");
    ASSERT_TRUE(reader->expirationDate().has_value());
    // Sixteen digits leave six decimals at this size, an error of up to 5e-7; the tolerance of
    // 1e-15 times 1.77e9 is about 1.8e-6.
    EXPECT_NEAR(timeIntervalSince1970(*reader->expirationDate()), expiry, expiry * 1e-15);
    // Not persisted, hence as the reading record had them.
    EXPECT_EQ(reader->serviceProvider(), "Halvex Account");
    EXPECT_EQ(reader->tokenURL()->absoluteString(), "https://login.halvex.com/token");
    EXPECT_EQ(reader->clientID(), "client");
    EXPECT_EQ(reader->audience(), "aud");
    EXPECT_EQ(reader->redirectURI(), "app://cb");
    EXPECT_EQ(reader->legacyEmail(), "legacy@example.com");
    // Writing again gives the same text, apart from the service provider.
    std::string expected = writer->persistenceResponseString();
    const std::size_t provider = expected.find("serviceProvider=Other%20Provider");
    ASSERT_NE(provider, std::string::npos);
    // serviceProvider sorts last among the keys, so replacing through to the end of the text
    // touches no other field.
    expected.replace(provider, std::string::npos, "serviceProvider=Halvex%20Account");
    EXPECT_EQ(reader->persistenceResponseString(), expected);
  }
}

// A parser that recurses once per bracket could run out of stack at 100000 levels. The token must
// still be stored as text and the access token read; the claims alone are missing, and with no
// legacy email set there is no email to fall back on.
TEST(PersistedResponseStringRead, AnIDTokenNestedWithoutBoundGivesNoClaims) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string jwt = test::makeJWTFromText(R"({"alg":"none"})", R"({"email":)" + deep + "}");
  const auto record = recordWithFacts();
  record->setKeysForResponseString("access_token=A&id_token=" +
                                   HVXAuthentication::encodedOAuthValueForString(jwt));
  EXPECT_EQ(record->accessToken(), "A");
  EXPECT_EQ(record->jwt(), jwt);
  EXPECT_EQ(record->userEmail(), std::nullopt);
}

// An empty value is not the same as a missing key: the reader ends with an empty string, not with
// no token.
TEST(PersistedResponseStringRoundTrip, EmptyAccessTokenReadsBackEmpty) {
  const auto writer = HVXAuthentication::create();
  writer->setAccessToken("");
  writer->setJwt("J");
  const auto reader = HVXAuthentication::create();
  reader->setKeysForResponseString(writer->persistenceResponseString());
  EXPECT_EQ(reader->accessToken(), "");
}

// What reading a string does to a record that already holds an access token, a jwt and an expiry.
struct ReadCase {
  const char* what;
  std::optional<std::string> string;
  // "A0" and "J0" are the values held beforehand, so seeing them in a row means that the string
  // left the field alone.
  std::optional<std::string> accessToken;
  json jwt;
  // Seconds since 1970. No value means that the record must end without an expiry, not that the
  // check is skipped.
  std::optional<double> expiry;
};

// The held expiry is 500 and the clock stands at 1000. With an id_token, a timestamp of 100
// replaces the expiry, 0 or no timestamp keeps 500, and expires_in=60 gives 1060. In the rows
// without an id_token the expiry is cleared, even where a timestamp of 100 is given.
TEST(PersistedResponseStringRead, ApplyingToAHeldRecord) {
  const ReadCase cases[] = {
      {"no string: only the expiry is cleared", std::nullopt, "A0", "J0", std::nullopt},
      {"empty string: the same", "", "A0", "J0", std::nullopt},
      {"timestamp without id_token: no expiry", "access_token=A&expirationTimestamp=100", "A", "J0",
       std::nullopt},
      {"timestamp 0 keeps the expiry", "expirationTimestamp=0&id_token=J", "A0", "J", 500},
      {"timestamp sets the expiry", "expirationTimestamp=100&id_token=J", "A0", "J", 100},
      {"an undecodable pair is skipped", "access_token=%zz&id_token=J&expirationTimestamp=7", "A0", "J", 7},
      {"expires_in in a foreign string counts from now", "expires_in=60&id_token=J", "A0", "J", 1000 + 60},
      {"serviceProvider is never read", "serviceProvider=X&id_token=J", "A0", "J", 500},
  };
  // Holds the time still, so that expires_in gives an exact result.
  test::ScopedSeam<platform::setClock> clock(
      std::make_shared<platform::ManualClock>(dateWithTimeIntervalSince1970(1000)));
  for (const auto& c : cases) {
    const auto record = recordWithFacts();
    record->setAccessToken("A0");
    record->setJwt("J0");
    record->setExpirationDate(dateWithTimeIntervalSince1970(500));
    record->setKeysForResponseString(c.string);
    EXPECT_EQ(record->accessToken(), c.accessToken) << c.what;
    EXPECT_EQ(record->jwt(), c.jwt) << c.what;
    EXPECT_EQ(record->serviceProvider(), "Halvex Account") << c.what;
    if (c.expiry) {
      EXPECT_EQ(record->expirationDate(), dateWithTimeIntervalSince1970(*c.expiry)) << c.what;
    } else {
      EXPECT_EQ(record->expirationDate(), std::nullopt) << c.what;
    }
  }
}

// No expected dictionary differs from an empty one: the first answers a missing string, the second
// a string whose pairs were all dropped.
struct DictionaryCase {
  std::optional<std::string> string;
  std::optional<Dictionary> expected;
};

// Pairs are split at '&' and then at the first '=', so "a=1=2" gives "1=2" for a. Decoding comes
// after splitting, which lets "a%3Db=c%26d%3De" yield the key "a=b" and the value "c&d=e". A pair
// whose key or value does not decode to valid UTF-8 is dropped without harming its neighbours.
// Empty pieces share the empty key, and a later duplicate replaces an earlier one.
TEST(PersistedResponseStringRead, SplittingIntoPairs) {
  const DictionaryCase cases[] = {
      {std::nullopt, std::nullopt},
      {"", Dictionary{{"", ""}}},
      {"&", Dictionary{{"", ""}}},
      {"&&a=1&", Dictionary{{"", ""}, {"a", "1"}}},
      {"a=1=2", Dictionary{{"a", "1=2"}}},
      {"abc", Dictionary{{"abc", ""}}},
      {"a=", Dictionary{{"a", ""}}},
      {"=v", Dictionary{{"", "v"}}},
      {"x=%zz&scope=email", Dictionary{{"scope", "email"}}},
      {"%zz=x&scope=email", Dictionary{{"scope", "email"}}},
      {"scope=a&scope=b", Dictionary{{"scope", "b"}}},
      {"a%3Db=c%26d%3De", Dictionary{{"a=b", "c&d=e"}}},
      {"k=a+b", Dictionary{{"k", "a+b"}}},
      {"k=%C3%A9&l=%c3%a9", Dictionary{{"k", "\u00e9"}, {"l", "\u00e9"}}},
      {"k=100%&ok=1", Dictionary{{"ok", "1"}}},
      {"k=%4&ok=1", Dictionary{{"ok", "1"}}},
      {"k=%FF&ok=1", Dictionary{{"ok", "1"}}},           // not UTF-8
      {"%C3=v&ok=1", Dictionary{{"ok", "1"}}},           // truncated sequence in a key
      {"k=%ED%A0%80&ok=1", Dictionary{{"ok", "1"}}},     // a surrogate
      {"k=%C0%AF&ok=1", Dictionary{{"ok", "1"}}},        // an overlong form
      {"k=%F4%90%80%80&ok=1", Dictionary{{"ok", "1"}}},  // beyond U+10FFFF
      {"k=%F0%9F%98%80", Dictionary{{"k", "\U0001F600"}}},
      {"k=%00", Dictionary{{"k", std::string(1, '\0')}}},
      {"k=\xff", std::optional<Dictionary>(Dictionary{})},  // raw invalid UTF-8 is no text either
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HVXAuthentication::dictionaryWithResponseString(c.string), c.expected)
        << (c.string ? *c.string : "(none)");
  }
}

TEST(PersistedResponseStringCoding, OAuthValueEncoding) {
  const std::pair<std::string, const char*> cases[] = {
      {" ", "%20"},
      {"%", "%25"},
      {"+", "%2B"},
      {"/", "%2F"},
      {"=", "%3D"},
      {"&", "%26"},
      {"\u00e9", "%C3%A9"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"!*'();:@$,?#[]", "%21%2A%27%28%29%3B%3A%40%24%2C%3F%23%5B%5D"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(HVXAuthentication::encodedOAuthValueForString(text), expected);
    // This row contains the byte FF, which is not valid UTF-8, so its encoded form has no decoded
    // text to compare with.
    if (text != std::string("\0\x7f\xff", 3)) {
      EXPECT_EQ(HVXAuthentication::unencodedOAuthParameterForString(expected), text) << expected;
    }
  }
}

// One bad escape or invalid UTF-8 makes the whole text undecodable, with no partial result. Hex
// digits may be in either case, and '+' stays a plus sign instead of turning into a space. In
// "%%41" the first '%' is followed by "%4", which is no hex pair.
TEST(PersistedResponseStringCoding, PercentDecoding) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"", ""},
      {"%c3%a9", "\u00e9"},
      {"%C3%A9", "\u00e9"},
      {"a+b", "a+b"},
      {"a%20b", "a b"},
      {"100%", std::nullopt},
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"%zz", std::nullopt},
      {"%4g", std::nullopt},
      {"%FF", std::nullopt},
      {"%e9", std::nullopt},  // Latin-1, not UTF-8
      {"%%41", std::nullopt},
      {"%2541", "%41"},  // decoded once only
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(HVXAuthentication::unencodedOAuthParameterForString(text), expected) << text;
  }
}

TEST(PersistedResponseStringCoding, DictionariesAreSortedIgnoringCase) {
  EXPECT_EQ(HVXAuthentication::encodedQueryParametersForDictionary({}), "");
  // Case is ignored first, which puts C after b; keys that differ in case alone still have a fixed
  // order, with A before a.
  EXPECT_EQ(HVXAuthentication::encodedQueryParametersForDictionary(
                {{"b", "1"}, {"a", "3"}, {"C", "4"}, {"A", "2"}, {"serviceProvider", "s"}, {"scope", "x y"}}),
            "A=2&a=3&b=1&C=4&scope=x%20y&serviceProvider=s");
  // Keys are escaped just as values are.
  EXPECT_EQ(HVXAuthentication::encodedQueryParametersForDictionary({{"k y", "v&w"}}), "k%20y=v%26w");
}

// Writing escapes the bytes as they are, but reading drops the pair because FF FE is not UTF-8.
// The reader never had an access token, so it stays without one, while the refresh token in the
// same string is restored.
TEST(PersistedResponseStringRobustness, InvalidUTF8InFieldsIsWrittenAndSkippedOnReading) {
  const auto writer = HVXAuthentication::create();
  writer->setAccessToken(std::string("\xff\xfe"));
  writer->setRefreshToken("R");
  writer->setJwt("J");
  const std::string text = writer->persistenceResponseString();
  EXPECT_EQ(text, "access_token=%FF%FE&expirationTimestamp=0&id_token=J&refresh_token=R");
  const auto reader = HVXAuthentication::create();
  reader->setKeysForResponseString(text);
  EXPECT_EQ(reader->accessToken(), std::nullopt);
  EXPECT_EQ(reader->refreshToken(), "R");
}

}  // namespace
}  // namespace hvx
