// Costs of the keychain store: a save (probe, then update) and a load of a token record through the
// exported functions, on the in-memory keychain (the store's own work) and on the Secret Service of the
// session (a private connection, a transfer session and the item calls per operation).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>

#include "HVXAccount/Platform/Clock.h"
#include "HVXAccount/Platform/Keychain.h"
#include "HVXAccount/Source/HVXAccountKeychain.h"
#include "HVXAccount/Source/HVXAuthentication.h"

namespace {

using hvx::HVXAuthentication;
namespace platform = hvx::platform;

std::shared_ptr<HVXAuthentication> signedInRecord() {
  auto record = HVXAuthentication::create();
  record->setAccessToken(std::string(900, 'a'));
  record->setRefreshToken(std::string(64, 'r'));
  record->setScope("openid profile email offline_access");
  record->setJwt(std::string(1024, 'j'));
  record->setExpirationDate(platform::dateWithTimeIntervalSince1970(1767225600.5));
  return record;
}

// Installs `keychain` for the benchmark's run; answers false (and marks the run skipped) when it
// cannot store an item.
bool install(benchmark::State& state, std::shared_ptr<platform::Keychain> keychain,
             const std::string& account) {
  platform::setDefaultKeychain(std::move(keychain));
  if (hvx::HVXAccountKeychain_saveAuthorization(signedInRecord(), std::nullopt, account, "benchmark")) {
    state.SkipWithError("the keychain cannot store an item here");
    platform::setDefaultKeychain(nullptr);
    return false;
  }
  return true;
}

template <bool SecretService>
std::shared_ptr<platform::Keychain> makeKeychain() {
  if constexpr (SecretService) {
    return std::make_shared<platform::SecretServiceKeychain>();
  } else {
    return std::make_shared<platform::InMemoryKeychain>();
  }
}

void finish(const std::string& account) {
  hvx::HVXAccountKeychain_removeAuthorization(std::nullopt, account, "benchmark");
  platform::setDefaultKeychain(nullptr);
}

template <bool SecretService>
void BM_KeychainSaveAuthorization(benchmark::State& state) {
  const std::string account = "keychain-benchmark-save-" + std::to_string(::getpid());
  if (!install(state, makeKeychain<SecretService>(), account)) return;
  const auto record = signedInRecord();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        hvx::HVXAccountKeychain_saveAuthorization(record, std::nullopt, account, "benchmark"));
  }
  finish(account);
}

template <bool SecretService>
void BM_KeychainAuthorize(benchmark::State& state) {
  const std::string account = "keychain-benchmark-load-" + std::to_string(::getpid());
  if (!install(state, makeKeychain<SecretService>(), account)) return;
  for (auto _ : state) {
    auto record = HVXAuthentication::create();
    benchmark::DoNotOptimize(hvx::HVXAccountKeychain_authorize(record, std::nullopt, account, "benchmark"));
  }
  finish(account);
}

BENCHMARK_TEMPLATE(BM_KeychainSaveAuthorization, false)->Name("BM_KeychainSaveAuthorization/InMemory");
BENCHMARK_TEMPLATE(BM_KeychainAuthorize, false)->Name("BM_KeychainAuthorize/InMemory");
BENCHMARK_TEMPLATE(BM_KeychainSaveAuthorization, true)
    ->Name("BM_KeychainSaveAuthorization/SecretService")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_KeychainAuthorize, true)
    ->Name("BM_KeychainAuthorize/SecretService")
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
