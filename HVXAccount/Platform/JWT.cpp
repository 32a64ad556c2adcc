/*
 * Splits a compact token at its two dots, decodes and checks header and payload, and keeps the
 * results in one value. The checks run in the order dots, header, payload and the first fault ends
 * them, so decode hands out a JWT only when both parts are JSON objects. The payload is kept
 * parsed for claim lookups, while the header stays text until header() parses it.
 */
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
  // Valid JSON whose first character after whitespace is a brace can only be an object, so no
  // parsing is needed here.
  const std::size_t start = text.find_first_not_of(" \t\n\r");
  return start != std::string_view::npos && text[start] == '{';
}

}  // namespace

std::optional<JWT> JWT::decode(std::string_view token, std::string* failureDescription) {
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
  // Header and payload are Base64URL-encoded JSON objects, parsed strictly (RFC 8259: invalid UTF-8 in
  // a string is a fault). The header is only checked: nothing reads it but JWT::header().
  const auto partFault = [&](const char* name, const char* fault) {
    return fail(std::string("the ") + name + fault);
  };
  auto header = base64URLDecode(token.substr(0, first));
  if (!header) return partFault("header", " is not valid Base64URL");
  if (const auto fault = faultOfJSON(*header)) return partFault("header", describe(*fault));
  if (!opensObject(*header)) return partFault("header", " is not a JSON object");
  // For "aa.bb.cc" first is 2 and second is 5: the payload is the 2 characters from index 3, and
  // the signature starts at 6.
  const auto payload = base64URLDecode(token.substr(first + 1, second - first - 1));
  if (!payload) return partFault("payload", " is not valid Base64URL");
  JSONFault fault = JSONFault::NotJSON;
  auto body = parseJSON(*payload, &fault);
  if (!body) return partFault("payload", describe(fault));
  if (!body->is_object()) return partFault("payload", " is not a JSON object");
  JWT jwt;
  jwt.header_ = std::move(*header);
  jwt.body_ = std::move(*body);
  jwt.string_ = std::string(token);
  // An offset stays right when the JWT is copied or moved, where a view into string_ could dangle.
  // If the token ends in its second dot, the offset equals the size and signature() is empty.
  jwt.signatureStart_ = second + 1;
  return jwt;
}

nlohmann::json JWT::header() const { return parseJSON(header_).value_or(nlohmann::json::object()); }

JWTClaim JWT::claim(std::string_view name) const {
  const auto it = body_.find(name);
  return JWTClaim(it == body_.end() ? nullptr : &*it);
}

}  // namespace hvx::platform
