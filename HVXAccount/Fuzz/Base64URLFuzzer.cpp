// Decodes arbitrary text as Base64URL and as Base64, as the parts of an ID token from outside arrive:
// nothing may crash, a text that decodes is the one canonical text of its bytes (padding aside), and
// encoding any bytes decodes back to them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "HVXAccount/Platform/Crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto bytes = hvx::platform::base64URLDecode(text)) {
    std::string_view unpadded = text;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.remove_suffix(1);
    if (hvx::platform::base64URLEncode(*bytes) != unpadded) std::abort();
  }
  if (const auto bytes = hvx::platform::base64Decode(text)) {
    if (hvx::platform::base64Encode(*bytes) != text) std::abort();
  }
  if (hvx::platform::base64URLDecode(hvx::platform::base64URLEncode(text)) != std::string(text)) std::abort();
  if (hvx::platform::base64Decode(hvx::platform::base64Encode(text)) != std::string(text)) std::abort();
  return 0;
}
