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

const char* describe(JSONFault fault) {
  return fault == JSONFault::NestedTooDeeply ? " is nested too deeply" : " is not valid JSON";
}

// True when the first character of JSON text (which parses) opens an object.
bool opensObject(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t\n\r");
  return start != std::string_view::npos && text[start] == '{';
}

// Decodes one Base64URL part into JSON text that is an object, parsing it into `value` when given; on
// failure stores why in `failure`. Strict RFC 8259: invalid UTF-8 in a string is a fault.
std::optional<std::string> decodeObjectPart(std::string_view part, const char* name, nlohmann::json* value,
                                            std::string& failure) {
  auto bytes = base64URLDecode(part);
  if (!bytes) {
    failure = std::string("the ") + name + " is not valid Base64URL";
    return std::nullopt;
  }
  if (value) {
    JSONFault fault = JSONFault::NotJSON;
    std::optional<nlohmann::json> parsed = parseJSON(*bytes, &fault);
    if (!parsed) {
      failure = std::string("the ") + name + describe(fault);
      return std::nullopt;
    }
    *value = std::move(*parsed);
  } else if (const auto fault = faultOfJSON(*bytes)) {
    failure = std::string("the ") + name + describe(*fault);
    return std::nullopt;
  }
  if (value ? !value->is_object() : !opensObject(*bytes)) {
    failure = std::string("the ") + name + " is not a JSON object";
    return std::nullopt;
  }
  return bytes;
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
  JWT jwt;
  auto header = decodeObjectPart(token.substr(0, first), "header", nullptr, failure);
  if (!header) return fail(failure);
  if (!decodeObjectPart(token.substr(first + 1, second - first - 1), "payload", &jwt.body_, failure)) {
    return fail(failure);
  }
  jwt.header_ = std::move(*header);
  jwt.string_ = std::string(token);
  jwt.signatureStart_ = second + 1;
  return jwt;
}

nlohmann::json JWT::header() const { return parseJSON(header_).value_or(nlohmann::json::object()); }

JWTClaim JWT::claim(std::string_view name) const {
  const auto it = body_.find(name);
  return JWTClaim(it == body_.end() ? nullptr : &*it);
}

}  // namespace hvx::platform
