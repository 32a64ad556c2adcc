/*
 * Checks how tokens are split, decoded and read at two levels: the decoder, which hands out claims
 * and logs a refusal, and the platform's JWT type, which describes a refusal to its caller. Tokens
 * are built from JSON or from raw text, so that broken parts can be made on purpose. The decoder's
 * fixture captures the log, which holds it to one error line for a refused token and to silence
 * for decoding and look-ups that work. Decoding judges form alone: neither signature nor expiry is
 * verified.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "HVXAccount/Platform/Crypto.h"
#include "HVXAccount/Platform/JWT.h"
#include "HVXAccount/Platform/Log.h"
#include "HVXAccount/Source/JWTDecoder.h"
#include "HVXAccount/Tests/Support/ScopedSeam.h"
#include "HVXAccount/Tests/Support/TestJWT.h"

namespace hvx {
namespace {

using nlohmann::json;
using test::makeJWT;
using test::makeJWTFromText;

// Captured records are looked up by this format, so it must match the library's text letter for
// letter.
constexpr const char* kDecodeFailureFormat = "Failed to decode JWT: %@";

class JWTDecoderTest : public ::testing::Test {
 protected:
  // sinkSeam_ is built from sink_, so sink_ has to be declared before it.
  std::shared_ptr<platform::CapturingLogSink> sink_ = std::make_shared<platform::CapturingLogSink>();
  test::ScopedSeam<platform::setLogSink> sinkSeam_{sink_};
};

// The fixed seed repeats the same bytes from run to run, so a failure can be reproduced. Numbers
// are drawn as int because the standard distribution is not defined for character types.
std::string garbage(std::size_t size) {
  std::mt19937 generator(7);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string text(size, '\0');
  for (char& c : text) c = static_cast<char>(byte(generator));
  return text;
}

// The label stands in for the token in failure messages, since some tokens are 1 MB long.
struct UndecodableCase {
  const char* what;
  std::string token;
};

TEST_F(JWTDecoderTest, UndecodableTokensGiveNoReaderAndOneRedactedErrorLine) {
  const std::string header = platform::base64URLEncode(R"({"alg":"none"})");
  const std::string payload = platform::base64URLEncode(R"({"sub":"1"})");
  // Four Base64 characters carry three bytes. The five of abcde leave one over, whose 6 bits
  // cannot fill a byte, so that length is refused. The rows nested 100,000 deep would take a
  // recursive parser that many calls down and could exhaust the stack, so the depth has to be
  // limited.
  const UndecodableCase cases[] = {
      {"empty text", ""},
      {"two parts", header + "." + payload},
      {"four parts", header + "." + payload + ".sig.extra"},
      {"one part", header},
      {"only dots", ".."},
      {"header not Base64URL", "!!!." + payload + ".sig"},
      {"payload not Base64URL", header + ".a+b/.sig"},
      {"payload of length 1 modulo 4", header + ".abcde.sig"},
      {"payload not JSON", makeJWTFromText(R"({"alg":"none"})", "not json")},
      {"payload a JSON array", makeJWTFromText(R"({"alg":"none"})", "[1,2]")},
      {"payload a JSON string", makeJWTFromText(R"({"alg":"none"})", R"("text")")},
      {"payload a JSON number", makeJWTFromText(R"({"alg":"none"})", "5")},
      {"payload empty", makeJWTFromText(R"({"alg":"none"})", "")},
      {"header a JSON array", makeJWTFromText("[]", R"({"sub":"1"})")},
      {"payload with trailing text", makeJWTFromText(R"({"alg":"none"})", R"({"a":1} x)")},
      {"payload with invalid UTF-8 in a string",
       makeJWTFromText(R"({"alg":"none"})", "{\"n\":\"\xff\xfe\"}")},
      {"payload with a lone surrogate escape", makeJWTFromText(R"({"alg":"none"})", R"({"n":"\ud800"})")},
      {"1 MB of random bytes", garbage(1 << 20)},
      {"1 MB of dots", std::string(1 << 20, '.')},
      {"1 MB in three parts", std::string(1 << 19, 'A') + "." + std::string(1 << 19, '_') + ".x"},
      {"payload nested 100,000 deep under a claim",
       makeJWTFromText(R"({"alg":"none"})",
                       R"({"email":)" + std::string(100000, '[') + std::string(100000, ']') + "}")},
      {"header nested 100,000 deep",
       makeJWTFromText(std::string(100000, '{') + std::string(100000, '}'), R"({"sub":"1"})")},
  };
  for (const auto& c : cases) {
    // Emptied for each token, so that the counts below belong to this case alone.
    sink_->clear();
    EXPECT_EQ(JWTDecoder::create(c.token), nullptr) << c.what;
    const auto records = sink_->recordsWithFormat(kDecodeFailureFormat);
    ASSERT_EQ(records.size(), 1u) << c.what;
    // Counts records of any format, which rules out a second line logged under another one.
    EXPECT_EQ(sink_->records().size(), 1u) << c.what;
    EXPECT_EQ(records[0].level, platform::LogLevel::Error) << c.what;
    EXPECT_EQ(records[0].subsystem, "com.Halvex.HVXAccount");
    // The message hides the argument, while the record keeps it raw; that is how the description
    // can be inspected below.
    EXPECT_EQ(records[0].message, "Failed to decode JWT: <private>") << c.what;
    // The description says what is wrong without quoting the token.
    ASSERT_EQ(records[0].arguments.size(), 1u);
    const auto& description = std::get<std::string>(records[0].arguments[0]);
    EXPECT_FALSE(description.empty()) << c.what;
    // In the 1 MB rows, this bound rules out a description that copies the whole token.
    EXPECT_LT(description.size(), 100u) << c.what;
  }
}

TEST_F(JWTDecoderTest, TokensWithAnySignatureOrExpiryDecode) {
  const json payload = {{"sub", "1"}, {"exp", 1}};  // expired in 1970
  // An empty signature still counts as the third part, because the second dot is there. The others
  // are a signature that is not Base64URL and an empty header object, which names no algorithm.
  const std::string tokens[] = {
      makeJWT(payload, nullptr, ""),
      makeJWT(payload, nullptr, "not-a-valid-signature"),
      makeJWT(payload, json{{"alg", "none"}}, "!!"),
      makeJWT(payload, json::object()),
  };
  for (const auto& token : tokens) {
    const auto decoder = JWTDecoder::create(token);
    ASSERT_NE(decoder, nullptr) << token;
    EXPECT_EQ(decoder->stringClaimWithName("sub"), "1");
  }
  EXPECT_TRUE(sink_->records().empty());
}

TEST_F(JWTDecoderTest, PaddedPartsDecode) {
  // Some issuers pad their parts; "{}" is e30 unpadded, e30= padded.
  const auto decoder = JWTDecoder::create("e30=." + platform::base64Encode(R"({"n":"x"})") + ".s");
  ASSERT_NE(decoder, nullptr);
  EXPECT_EQ(decoder->stringClaimWithName("n"), "x");
}

// A boolean of false stands for a claim that is false, absent or of another type; the caller
// cannot tell these apart. The string does make the difference: an empty claim gives empty text,
// an absent one gives nothing.
struct ClaimCase {
  const char* name;
  std::optional<std::string> string;
  bool boolean;
};

TEST_F(JWTDecoderTest, StringAndBooleanClaimsAreAnsweredOnlyForTheirOwnJSONType) {
  // Nothing is converted: the number 1 and the text "true" are not booleans, and 5 is not text.
  // The long address serves as one plain key, in which its slashes and dots have no meaning.
  const json payload = {
      {"n", "x"},
      {"e", ""},
      {"f", true},
      {"g", false},
      {"one", 1},
      {"zero", 0},
      {"t", "true"},
      {"null", nullptr},
      {"five", 5},
      {"list", json::array({"a"})},
      {"object", json{{"k", "v"}}},
      {"http://schemas.xmlsoap.org/ws/2005/05/identity/claims/emailaddress", "user@example.com"},
      {"caf\u00e9", "accent"},
  };
  const auto decoder = JWTDecoder::create(makeJWT(payload));
  ASSERT_NE(decoder, nullptr);
  const ClaimCase cases[] = {
      {"n", "x", false},
      {"N", std::nullopt, false},  // names are case-sensitive
      {"e", "", false},
      {"f", std::nullopt, true},
      {"g", std::nullopt, false},
      {"one", std::nullopt, false},
      {"zero", std::nullopt, false},
      {"t", "true", false},
      {"null", std::nullopt, false},
      {"five", std::nullopt, false},
      {"list", std::nullopt, false},
      {"object", std::nullopt, false},
      {"absent", std::nullopt, false},
      {"", std::nullopt, false},
      {"http://schemas.xmlsoap.org/ws/2005/05/identity/claims/emailaddress", "user@example.com", false},
      {"http://schemas.xmlsoap.org/ws/2005/05/identity/claims/EmailAddress", std::nullopt, false},
      {"caf\u00e9", "accent", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decoder->stringClaimWithName(c.name), c.string) << c.name;
    EXPECT_EQ(decoder->boolClaimWithName(c.name), c.boolean) << c.name;
  }
  EXPECT_TRUE(sink_->records().empty()) << "look-ups log nothing";
}

TEST(JWTPlatform, KeepsHeaderPayloadAndSignatureText) {
  const std::string token = makeJWT(json{{"sub", "1"}}, json{{"alg", "HS256"}}, "abc_-");
  // Filled beforehand, so that a write to it on success would show.
  std::string failure = "untouched";
  const auto jwt = platform::JWT::decode(token, &failure);
  ASSERT_TRUE(jwt.has_value());
  EXPECT_EQ(failure, "untouched");
  EXPECT_EQ(jwt->header(), (json{{"alg", "HS256"}}));
  EXPECT_EQ(jwt->body(), (json{{"sub", "1"}}));
  EXPECT_EQ(jwt->signature(), "abc_-");
  EXPECT_EQ(jwt->string(), token);
  // An unknown name still gives a claim object, so isEmpty() is the test to make before reading
  // the raw value.
  EXPECT_TRUE(jwt->claim("missing").isEmpty());
  EXPECT_EQ(jwt->claim("sub").rawValue()->get<std::string>(), "1");
}

TEST(JWTPlatform, FailureDescriptionNamesThePartAtFault) {
  // Where the header or payload is broken, the other one is a good {} (e30 when encoded), so the
  // description can only be about the broken part. The last payload is 65 levels deep, one more
  // than the limit of 64.
  const std::pair<std::string, const char*> cases[] = {
      {"a.b", "three parts"},
      {"!.e30.s", "header"},
      {"e30.!.s", "payload"},
      {makeJWTFromText("{}", "[]"), "payload is not a JSON object"},
      {makeJWTFromText("{}", "{"), "payload is not valid JSON"},
      {makeJWTFromText("{}", std::string(65, '[') + std::string(65, ']')), "payload is nested too deeply"},
  };
  for (const auto& [token, expected] : cases) {
    std::string failure;
    EXPECT_FALSE(platform::JWT::decode(token, &failure).has_value()) << token;
    // Only a fragment is looked for, so the wording around it may change.
    EXPECT_NE(failure.find(expected), std::string::npos) << failure;
  }
}

}  // namespace
}  // namespace hvx
