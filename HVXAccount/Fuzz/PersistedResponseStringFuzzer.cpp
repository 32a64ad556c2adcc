// Feeds arbitrary text to the persisted response string reader, as a keychain item that was damaged or
// written by something else would: it must never crash, and what a record writes after reading must
// read back to the same tokens.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "HVXAccount/Source/HVXAuthentication.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)hvx::HVXAuthentication::dictionaryWithResponseString(text);
  (void)hvx::HVXAuthentication::unencodedOAuthParameterForString(text);

  const auto first = hvx::HVXAuthentication::create();
  first->setKeysForResponseString(text);
  const std::string written = first->persistenceResponseString();

  const auto second = hvx::HVXAuthentication::create();
  second->setKeysForResponseString(written);
  if (second->accessToken() != first->accessToken() || second->refreshToken() != first->refreshToken() ||
      second->scope() != first->scope() || second->jwt() != first->jwt()) {
    std::abort();
  }
  return 0;
}
