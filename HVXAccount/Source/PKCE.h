// PKCE: the proof key for code exchange of RFC 7636 with the "S256" method. Stateless; both functions
// are safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "HVXAccount/Platform/Export.h"

namespace hvx {

class HVX_EXPORT PKCE {
 public:
  PKCE() = delete;

  // A new code verifier (RFC 7636 section 4.1): 32 bytes of the system's secure random source as
  // Base64URL without padding, 43 characters of A-Z a-z 0-9 "-" "_". nullopt when the random source
  // fails.
  static std::optional<std::string> generateVerifier();

  // The S256 code challenge of `verifier` (section 4.2): BASE64URL(SHA256(UTF-8 bytes of verifier)),
  // 43 characters. A missing verifier is the empty text.
  static std::string generateChallengeWithVerifier(std::string_view verifier);
};

}  // namespace hvx
