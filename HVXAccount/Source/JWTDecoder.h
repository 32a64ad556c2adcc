// JWTDecoder: the claim reader of an ID token. It decodes one JWT once, when it is made, and then
// answers string and boolean claims of the payload by name. It verifies nothing (no signature, issuer,
// audience or expiry check). A reader exists only for a token that decoded.
// Immutable after construction: its look-ups are safe from any thread at the same time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "HVXAccount/Platform/Export.h"
#include "HVXAccount/Platform/JWT.h"

namespace hvx {

class HVX_EXPORT JWTDecoder {
 public:
  // A reader of `token` (compact form; a missing token is the empty text), or nullptr when the token
  // does not decode; in that case one error line "Failed to decode JWT: %@" is written to the shared
  // log with the decoder's description of the fault as its private argument.
  static std::shared_ptr<JWTDecoder> create(std::string_view token);

  JWTDecoder() = delete;
  JWTDecoder(const JWTDecoder&) = delete;
  JWTDecoder& operator=(const JWTDecoder&) = delete;

  // The claim's value when it is a JSON string (the empty string included), else nullopt. Names are
  // compared exactly.
  std::optional<std::string> stringClaimWithName(std::string_view name) const;
  // The claim's value when it is JSON true or false, else false.
  bool boolClaimWithName(std::string_view name) const;

 private:
  explicit JWTDecoder(platform::JWT jwt);
  const platform::JWT jwt_;
};

}  // namespace hvx
