// Feeds arbitrary text to the ID-token claim reader: it must answer a reader or none, never crash,
// and a reader's look-ups must answer for any name. The check that decoding makes of a header must
// agree with the parser on the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "HVXAccount/Fuzz/QuietLog.h"
#include "HVXAccount/Platform/Json.h"
#include "HVXAccount/Source/HVXAuthentication.h"
#include "HVXAccount/Source/JWTDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hvx::fuzz::quietLog();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto decoder = hvx::JWTDecoder::create(text)) {
    (void)decoder->stringClaimWithName("sub");
    (void)decoder->boolClaimWithName(text.substr(0, 16));
  }
  if (hvx::platform::faultOfJSON(text).has_value() == hvx::platform::parseJSON(text).has_value())
    __builtin_trap();
  const auto record = hvx::HVXAuthentication::create();
  record->setJwt(std::string(text));
  (void)record->userEmail();
  (void)record->firstLogin();
  return 0;
}
