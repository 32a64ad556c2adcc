/*
 * Checks PKCE verifiers and the challenges derived from them: a published example, the empty
 * verifier, the shape and distinctness of generated values, and a random source that fails.
 */
#include <gtest/gtest.h>

#include <set>

#include "HVXAccount/Platform/Crypto.h"
#include "HVXAccount/Source/PKCE.h"
#include "HVXAccount/Tests/Support/ScopedSeam.h"

namespace hvx {
namespace {

// True for the empty string as well, so callers check the length separately. Padding with '=' is
// rejected.
bool isBase64URLText(const std::string& text) {
  for (const char c : text) {
    const bool allowed =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

TEST(PKCE, ChallengeOfTheRFC7636AppendixBVerifier) {
  EXPECT_EQ(PKCE::generateChallengeWithVerifier("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(PKCE, ChallengeOfTheEmptyVerifierIsTheDigestOfNoBytes) {
  // SHA-256 of zero bytes, e3b0c442...b855, as Base64URL.
  EXPECT_EQ(PKCE::generateChallengeWithVerifier(""), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
}

TEST(PKCE, VerifiersAreDistinct43CharacterBase64URLTexts) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const auto verifier = PKCE::generateVerifier();
    ASSERT_TRUE(verifier.has_value());
    EXPECT_EQ(verifier->size(), 43u);
    EXPECT_TRUE(isBase64URLText(*verifier)) << *verifier;
    const auto challenge = PKCE::generateChallengeWithVerifier(*verifier);
    // A SHA-256 digest has 256 bits; at 6 bits a character that rounds up to 43, without padding.
    EXPECT_EQ(challenge.size(), 43u);
    EXPECT_TRUE(isBase64URLText(challenge)) << challenge;
    EXPECT_EQ(challenge, PKCE::generateChallengeWithVerifier(*verifier));
    seen.insert(*verifier);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// A failing source must yield no verifier rather than a weak one. The result is kept outside the
// block so that it is checked after the seam ends, when generating must work again.
TEST(PKCE, FailingRandomSourceGivesNoVerifier) {
  std::optional<std::string> verifier;
  {
    test::ScopedSeam<platform::setRandomBytesSource> failing(
        [](unsigned char*, std::size_t) { return false; });
    verifier = PKCE::generateVerifier();
  }
  EXPECT_FALSE(verifier.has_value());
  EXPECT_TRUE(PKCE::generateVerifier().has_value());
}

}  // namespace
}  // namespace hvx
