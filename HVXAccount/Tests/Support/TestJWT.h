// Builds unsigned JWTs in compact form for tests: Base64URL of the header and the payload JSON, and a
// signature text that nothing verifies.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace hvx::test {

// "<b64url(header)>.<b64url(payload)>.<signature>"; the header defaults to {"alg":"RS256","typ":"JWT"}.
std::string makeJWT(const nlohmann::json& payload, const nlohmann::json& header = nullptr,
                    const std::string& signature = "c2lnbmF0dXJl");

// The same with the header and payload given as raw bytes (for malformed JSON).
std::string makeJWTFromText(const std::string& headerText, const std::string& payloadText,
                            const std::string& signature = "c2lnbmF0dXJl");

}  // namespace hvx::test
