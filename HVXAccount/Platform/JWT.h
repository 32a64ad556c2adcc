// JWT: decoding of a JSON Web Token in compact serialization (RFC 7519). The text splits at "." into
// exactly three parts; header and payload are Base64URL-encoded JSON objects, the signature is kept as
// text. Nothing is verified: no signature, issuer, audience or time check.
// A decoded JWT is an immutable value; safe to read from any thread at the same time.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "HVXAccount/Platform/Export.h"

namespace hvx::platform {

// One claim of a payload, found by name. An absent claim is empty. Points into the JWT it came from,
// which must outlive it.
class HVX_EXPORT JWTClaim {
 public:
  explicit JWTClaim(const nlohmann::json* value) : value_(value) {}

  bool isEmpty() const { return value_ == nullptr; }
  // The claim's JSON value as parsed; nullptr when the claim is absent.
  const nlohmann::json* rawValue() const { return value_; }
  // The text when the value is a JSON string (the empty string included), else nullopt.
  std::optional<std::string> string() const;
  // The value when it is JSON true or false, else nullopt (the number 1 is no boolean).
  std::optional<bool> boolean() const;

 private:
  const nlohmann::json* value_;
};

class HVX_EXPORT JWT {
 public:
  // Decodes `token`. On failure answers nullopt and, when `failureDescription` is given, stores a
  // short description of the fault there (for the log; it never contains the token). Never throws.
  static std::optional<JWT> decode(std::string_view token, std::string* failureDescription = nullptr);

  // The header, parsed on each call (always an object): nothing here reads it, so decoding only checks it.
  nlohmann::json header() const;
  const nlohmann::json& body() const { return body_; }  // the payload claims; always an object
  // The third part, as written.
  std::string_view signature() const { return std::string_view(string_).substr(signatureStart_); }
  const std::string& string() const { return string_; }  // the token text it was decoded from

  // The payload member named exactly `name` (compared byte for byte).
  JWTClaim claim(std::string_view name) const;

 private:
  JWT() = default;
  std::string header_;  // the header's JSON text
  nlohmann::json body_;
  std::string string_;
  std::size_t signatureStart_ = 0;
};

}  // namespace hvx::platform
