// Costs of the token record's text work: decoding an ID token of 1 KiB into a claim reader, against the
// Base64URL decoding and JSON parsing of its payload alone (the floor any decoder pays), a claim read
// through the stored reader, and writing and reading the persisted response string (each, and one after
// the other).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "HVXAccount/Platform/Clock.h"
#include "HVXAccount/Platform/Crypto.h"
#include "HVXAccount/Platform/Json.h"
#include "HVXAccount/Source/HVXAuthentication.h"
#include "HVXAccount/Source/JWTDecoder.h"

namespace {

using nlohmann::json;

struct Token {
  std::string text;     // the whole compact token
  std::string payload;  // its second part, Base64URL
};

// An ID token of the kind the identity server issues, padded with a claim to 1024 characters.
Token makeToken(std::size_t length) {
  const std::string header = hvx::platform::base64URLEncode(R"({"alg":"RS256","kid":"k1","typ":"JWT"})");
  const std::string signature(342, 'S');  // an RS256 signature is 342 Base64URL characters
  json claims = {
      {"iss", "https://login.halvex.com"},
      {"sub", "248289761001"},
      {"aud", "client-1"},
      {"exp", 1767225600},
      {"iat", 1767222000},
      {hvx::HVXEmailAddressClaimName, "ada.lovelace@example.com"},
      {hvx::HVXNameClaimName, "Ada Lovelace"},
      {hvx::HVXHalvexIDClaimName, "hx-0123456789"},
      {hvx::HVXFirstLoginClaimName, false},
      {"pad", ""},
  };
  Token token;
  for (std::string pad;; pad.push_back('x')) {
    claims["pad"] = pad;
    token.payload = hvx::platform::base64URLEncode(claims.dump());
    token.text = header + "." + token.payload + "." + signature;
    if (token.text.size() >= length) break;
  }
  return token;
}

const Token& token1KiB() {
  static const Token token = makeToken(1024);
  return token;
}

void BM_JWTDecode1KiB(benchmark::State& state) {
  const Token& token = token1KiB();
  for (auto _ : state) {
    auto decoder = hvx::JWTDecoder::create(token.text);
    benchmark::DoNotOptimize(decoder);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * token.text.size()));
  state.SetLabel(std::to_string(token.text.size()) + " chars");
}
BENCHMARK(BM_JWTDecode1KiB);

// The floor: the payload's Base64URL decoding and its JSON parsing with the nesting limit, as every JSON
// from outside is parsed.
void BM_PayloadBase64URLAndJSONOnly(benchmark::State& state) {
  const Token& token = token1KiB();
  for (auto _ : state) {
    auto bytes = hvx::platform::base64URLDecode(token.payload);
    auto value = hvx::platform::parseJSON(*bytes);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * token.payload.size()));
}
BENCHMARK(BM_PayloadBase64URLAndJSONOnly);

void BM_ClaimReadThroughStoredReader(benchmark::State& state) {
  const auto record = hvx::HVXAuthentication::create();
  record->setJwt(token1KiB().text);
  (void)record->userEmail();  // makes the reader
  for (auto _ : state) {
    auto email = record->userEmail();
    benchmark::DoNotOptimize(email);
  }
}
BENCHMARK(BM_ClaimReadThroughStoredReader);

std::shared_ptr<hvx::HVXAuthentication> filledRecord() {
  const auto record = hvx::HVXAuthentication::authenticationWithServiceProvider(
      "Halvex Account", hvx::platform::URL::fromString("https://login.halvex.com/connect/token"), "app://cb",
      "client-1", "https://api.halvex.com");
  record->setKeysForResponseDictionary({{"access_token", std::string(900, 'a') + "-_."},
                                        {"refresh_token", "8xLOxBtZp8/Q+1c=" + std::string(48, 'r')},
                                        {"scope", "openid profile offline_access"},
                                        {"expirationTimestamp", "1767225600.5"},
                                        {"id_token", token1KiB().text}});
  return record;
}

void BM_PersistedStringWrite(benchmark::State& state) {
  const auto record = filledRecord();
  std::size_t size = 0;
  for (auto _ : state) {
    auto text = record->persistenceResponseString();
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetLabel(std::to_string(size) + " chars");
}
BENCHMARK(BM_PersistedStringWrite);

void BM_PersistedStringRead(benchmark::State& state) {
  const std::string text = filledRecord()->persistenceResponseString();
  const auto record = hvx::HVXAuthentication::create();
  for (auto _ : state) {
    record->setKeysForResponseString(text);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PersistedStringRead);

// What a keychain save and the next start's load cost the record: written, then read into another.
void BM_PersistedStringRoundTrip(benchmark::State& state) {
  const auto record = filledRecord();
  const auto reader = hvx::HVXAuthentication::create();
  for (auto _ : state) {
    reader->setKeysForResponseString(record->persistenceResponseString());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PersistedStringRoundTrip);

}  // namespace

BENCHMARK_MAIN();
