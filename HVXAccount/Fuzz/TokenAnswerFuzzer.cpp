// Applies arbitrary bytes, as a token endpoint's answer, to a token record the way the token client does
// (decode as JSON, then fill the record): nothing may crash or hang on any JSON or any bytes, and the
// record must write a persisted string that reads back to the same tokens (those that are text).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "HVXAccount/Fuzz/QuietLog.h"
#include "HVXAccount/Platform/Json.h"
#include "HVXAccount/Source/HVXAuthentication.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hvx::fuzz::quietLog();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto answer = hvx::platform::JSONObjectWithData(bytes);
  if (!answer) return 0;

  const auto record = hvx::HVXAuthentication::create();
  record->setKeysForResponseDictionary(*answer);
  (void)record->canAuthorize();
  (void)record->hasNonEmptyAccessToken();
  (void)record->userEmail();
  (void)record->halvexID();
  (void)record->displayName();
  (void)record->firstLogin();

  // The persisted string keeps the tokens that are text; one that a server sent as another JSON value
  // is left out.
  const auto reread = hvx::HVXAuthentication::create();
  reread->setKeysForResponseString(record->persistenceResponseString());
  using hvx::platform::stringValue;
  if (reread->accessToken() != record->accessToken() ||
      stringValue(reread->refreshToken()) != stringValue(record->refreshToken()) ||
      stringValue(reread->jwt()) != stringValue(record->jwt()) ||
      stringValue(reread->scope()) != stringValue(record->scope())) {
    std::abort();
  }
  return 0;
}
