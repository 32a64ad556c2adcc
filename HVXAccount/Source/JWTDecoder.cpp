#include "HVXAccount/Source/JWTDecoder.h"

#include "HVXAccount/Source/HVXAccount.h"

namespace hvx {

std::shared_ptr<JWTDecoder> JWTDecoder::create(std::string_view token) {
  std::string failure;
  auto jwt = platform::JWT::decode(token, &failure);
  if (!jwt) {
    // The description is built first and the level test left to the write: the argument is private.
    HVXAccount::log().error("Failed to decode JWT: %@", {failure});
    return nullptr;
  }
  return std::shared_ptr<JWTDecoder>(new JWTDecoder(std::move(*jwt)));
}

JWTDecoder::JWTDecoder(platform::JWT jwt) : jwt_(std::move(jwt)) {}

std::optional<std::string> JWTDecoder::stringClaimWithName(std::string_view name) const {
  return jwt_.claim(name).string();
}

bool JWTDecoder::boolClaimWithName(std::string_view name) const {
  return jwt_.claim(name).boolean().value_or(false);
}

}  // namespace hvx
