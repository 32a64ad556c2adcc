// Feeds arbitrary text to the persisted response string reader, as a keychain item that was damaged or
// written by something else would: it must never crash, it must give the record that the dictionary of
// the text's pairs gives, and what a record writes after reading must read back to the same tokens.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "HVXAccount/Platform/Clock.h"
#include "HVXAccount/Source/HVXAuthentication.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // "expires_in" counts from now: both readings below see the same now.
  static const bool clockSet = [] {
    hvx::platform::setClock(
        std::make_shared<hvx::platform::ManualClock>(hvx::platform::dateWithTimeIntervalSince1970(1.7e9)));
    return true;
  }();
  (void)clockSet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto dictionary = hvx::HVXAuthentication::dictionaryWithResponseString(text);
  (void)hvx::HVXAuthentication::unencodedOAuthParameterForString(text);

  const auto first = hvx::HVXAuthentication::create();
  first->setKeysForResponseString(text);

  hvx::Value entries = hvx::Value::object();
  for (const auto& [key, value] : *dictionary) entries[key] = value;
  const auto viaDictionary = hvx::HVXAuthentication::create();
  viaDictionary->setKeysForResponseDictionary(entries);
  if (viaDictionary->accessToken() != first->accessToken() ||
      viaDictionary->refreshToken() != first->refreshToken() || viaDictionary->scope() != first->scope() ||
      viaDictionary->jwt() != first->jwt() || viaDictionary->expirationDate() != first->expirationDate() ||
      viaDictionary->legacyEmail() != first->legacyEmail()) {
    std::abort();
  }
  const std::string written = first->persistenceResponseString();

  const auto second = hvx::HVXAuthentication::create();
  second->setKeysForResponseString(written);
  if (second->accessToken() != first->accessToken() || second->refreshToken() != first->refreshToken() ||
      second->scope() != first->scope() || second->jwt() != first->jwt()) {
    std::abort();
  }
  return 0;
}
