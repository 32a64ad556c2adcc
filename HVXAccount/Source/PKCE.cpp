/*
 * The verifier is random bytes turned into text, and the challenge hashes that text, not the bytes
 * behind it, so callers must keep the exact string they were given.
 */
#include "HVXAccount/Source/PKCE.h"

#include "HVXAccount/Platform/Crypto.h"

namespace hvx {

std::optional<std::string> PKCE::generateVerifier() {
  unsigned char bytes[32];
  if (!platform::randomBytes(bytes, sizeof bytes)) return std::nullopt;
  return platform::base64URLEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::string PKCE::generateChallengeWithVerifier(std::string_view verifier) {
  const auto digest = platform::sha256(verifier);
  return platform::base64URLEncode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace hvx
