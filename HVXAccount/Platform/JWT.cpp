#include "HVXAccount/Platform/JWT.h"

#include "HVXAccount/Platform/Crypto.h"
#include "HVXAccount/Platform/Json.h"

namespace hvx::platform {

std::optional<std::string> JWTClaim::string() const {
  if (value_ && value_->is_string()) return value_->get<std::string>();
  return std::nullopt;
}

std::optional<bool> JWTClaim::boolean() const {
  if (value_ && value_->is_boolean()) return value_->get<bool>();
  return std::nullopt;
}

namespace {

// Decodes one Base64URL part as a JSON object; on failure stores why in `failure`.
std::optional<nlohmann::json> decodeObjectPart(std::string_view part, const char* name,
                                               std::string& failure) {
  auto bytes = base64URLDecode(part);
  if (!bytes) {
    failure = std::string("the ") + name + " is not valid Base64URL";
    return std::nullopt;
  }
  // Strict RFC 8259 parsing; invalid UTF-8 in a string is a parse error.
  JSONFault fault = JSONFault::NotJSON;
  std::optional<nlohmann::json> value = parseJSON(*bytes, &fault);
  if (!value) {
    failure = std::string("the ") + name +
              (fault == JSONFault::NestedTooDeeply ? " is nested too deeply" : " is not valid JSON");
    return std::nullopt;
  }
  if (!value->is_object()) {
    failure = std::string("the ") + name + " is not a JSON object";
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<JWT> JWT::decode(std::string_view token, std::string* failureDescription) {
  std::string failure;
  const auto fail = [&](std::string description) -> std::optional<JWT> {
    if (failureDescription) *failureDescription = std::move(description);
    return std::nullopt;
  };
  const std::size_t first = token.find('.');
  const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos ||
      token.find('.', second + 1) != std::string_view::npos) {
    return fail("the token does not have exactly three parts");
  }
  auto header = decodeObjectPart(token.substr(0, first), "header", failure);
  if (!header) return fail(failure);
  auto body = decodeObjectPart(token.substr(first + 1, second - first - 1), "payload", failure);
  if (!body) return fail(failure);
  JWT jwt;
  jwt.header_ = std::move(*header);
  jwt.body_ = std::move(*body);
  jwt.signature_ = std::string(token.substr(second + 1));
  jwt.string_ = std::string(token);
  return jwt;
}

JWTClaim JWT::claim(std::string_view name) const {
  const auto it = body_.find(name);
  return JWTClaim(it == body_.end() ? nullptr : &*it);
}

}  // namespace hvx::platform
