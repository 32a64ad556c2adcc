/*
 * Checks the platform's digest, Base64 and random-byte functions through their public calls.
 * Digests are compared with fixed hex strings, and encoders and decoders are checked both against
 * known pairs and against one another. Decoders report bad text as an empty optional, so a
 * rejected input stays distinct from an empty result. The random test swaps the byte source for a
 * failing one inside a block, then checks that normal service is back.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "HVXAccount/Platform/Crypto.h"
#include "HVXAccount/Tests/Support/ScopedSeam.h"

namespace hvx::platform {
namespace {

// Writes two lower-case digits per byte, high half first, so 0xe3 becomes "e3". Reading bytes as
// unsigned keeps the shifted index within 0 to 15.
std::string hex(const SHA256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char byte : digest) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 15]);
  }
  return out;
}

TEST(CryptoSHA256, KnownDigests) {
  EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha256(std::string("a\0b", 3))), hex(sha256(std::string("a\0b", 3))));
  // The explicit length 3 keeps the zero byte inside the string. A hash that stopped at that byte
  // would give the digest of "a".
  EXPECT_NE(hex(sha256(std::string("a\0b", 3))), hex(sha256("a")));
}

// RFC 4648 section 10 test vectors, in both alphabets.
TEST(CryptoBase64, RFC4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64Encode(plain), encoded);
    EXPECT_EQ(base64Decode(encoded), std::optional<std::string>(plain)) << encoded;
    std::string unpadded = encoded;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(base64URLEncode(plain), unpadded);
    EXPECT_EQ(base64URLDecode(unpadded), std::optional<std::string>(plain)) << unpadded;
    EXPECT_EQ(base64URLDecode(encoded), std::optional<std::string>(plain)) << "padded " << encoded;
  }
}

TEST(CryptoBase64, AlphabetsDifferInTheLastTwoCharacters) {
  // The bits 11111011 11111111 10111111 regroup into sixes as 62, 63, 62, 63, the two values where
  // the alphabets differ.
  const std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(base64Encode(bytes), "+/+/");
  EXPECT_EQ(base64URLEncode(bytes), "-_-_");
  EXPECT_EQ(base64URLDecode("-_-_"), bytes);
  EXPECT_EQ(base64Decode("+/+/"), bytes);
  EXPECT_EQ(base64URLDecode("+/+/"), std::nullopt);
  EXPECT_EQ(base64Decode("-_-_"), std::nullopt);
}

TEST(CryptoBase64, AllByteValuesRoundTrip) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  // 37 leaves remainder 1 when divided by 3, so successive lengths 0, 37, 74 need no padding, two
  // padding characters and one, in turn.
  for (std::size_t length = 0; length <= bytes.size(); length += 37) {
    const std::string part = bytes.substr(0, length);
    EXPECT_EQ(base64Decode(base64Encode(part)), part);
    EXPECT_EQ(base64URLDecode(base64URLEncode(part)), part);
  }
}

TEST(CryptoBase64, StrictDecodingRejectsMalformedText) {
  // In "Zg==" the second character has value 32 (100000), and its low four bits carry no data. "h"
  // is 33, which sets one of them.
  const char* badStandard[] = {
      "Zg",        // missing padding
      "Zg=",       // short padding
      "Z===",      // too much padding
      "Zh==",      // non-zero unused bits
      "Zm9v\n",    // white space
      "Zm 9v",     // white space inside
      "Zm=v",      // padding inside
      "Zm9v====",  // padding after a full group
      "\xff\xfe\xfd\xfc",
  };
  for (const char* text : badStandard) EXPECT_EQ(base64Decode(text), std::nullopt) << text;
  const char* badURL[] = {
      "Z",      // length 1 modulo 4
      "Zh",     // non-zero unused bits
      "Zm9=",   // "fo" is Zm8=: the unused bits of Zm9 are not zero
      "Zg=",    // padding to a length that is no multiple of 4
      "Zm9v.",  // a character outside the alphabet
      "Zm9v=",
  };
  for (const char* text : badURL) EXPECT_EQ(base64URLDecode(text), std::nullopt) << text;
}

TEST(CryptoRandom, FillsTheBufferAndHonoursAFailingSource) {
  unsigned char first[32] = {};
  unsigned char second[32] = {};
  ASSERT_TRUE(randomBytes(first, sizeof first));
  ASSERT_TRUE(randomBytes(second, sizeof second));
  EXPECT_NE(std::string(reinterpret_cast<char*>(first), 32),
            std::string(reinterpret_cast<char*>(second), 32));

  {
    // The replacement has to be gone when this block ends, since the last expectation needs a
    // working source again.
    test::ScopedSeam<setRandomBytesSource> failing([](unsigned char*, std::size_t) { return false; });
    EXPECT_FALSE(randomBytes(first, sizeof first));
  }
  EXPECT_TRUE(randomBytes(first, sizeof first));
}

}  // namespace
}  // namespace hvx::platform
