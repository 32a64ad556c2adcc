/*
 * Joins the Base64URL forms of a header and a payload and a ready-made signature with dots; the
 * JSON form dumps its values and delegates to the text form.
 */
#include "HVXAccount/Tests/Support/TestJWT.h"

#include "HVXAccount/Platform/Crypto.h"

namespace hvx::test {

std::string makeJWTFromText(const std::string& headerText, const std::string& payloadText,
                            const std::string& signature) {
  return platform::base64URLEncode(headerText) + "." + platform::base64URLEncode(payloadText) + "." +
         signature;
}

std::string makeJWT(const nlohmann::json& payload, const nlohmann::json& header,
                    const std::string& signature) {
  // Null alone selects the default; an explicit empty object is encoded as {}.
  const nlohmann::json effectiveHeader =
      header.is_null() ? nlohmann::json{{"alg", "RS256"}, {"typ", "JWT"}} : header;
  return makeJWTFromText(effectiveHeader.dump(), payload.dump(), signature);
}

}  // namespace hvx::test
