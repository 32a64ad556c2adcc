// Costs of the sign-in's text work: building a sign-in URL (a new record from the configuration, a new
// PKCE verifier and its S256 challenge, the locale, the nine query items), against building a URL with
// the same nine query items through the plain URL unit; and reading a callback URL's query into a
// dictionary, against splitting it into query items alone. Run with repetitions to read medians and
// their minimum and maximum:
//   SignInBenchmark --benchmark_repetitions=15 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAccount/Platform/Log.h"
#include "HVXAccount/Platform/URL.h"
#include "HVXAccount/Source/HVXAccount.h"
#include "HVXAccount/Tests/Support/AccountTestSupport.h"

namespace {

using hvx::platform::URL;
using hvx::platform::URLComponents;
using hvx::platform::URLQueryItem;

// Adds the minimum and the maximum of the repetitions beside the mean, median and deviation.
void withRange(benchmark::internal::Benchmark* benchmark) {
  benchmark
      ->ComputeStatistics("min",
                          [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
      ->ComputeStatistics("max",
                          [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}

const std::shared_ptr<hvx::HVXAccount>& account() {
  static const auto made =
      hvx::HVXAccount::accountWithConfiguration(std::make_shared<hvx::test::MinimalAccountConfiguration>(
          *URL::fromString("https://login.halvex.test/oauth/token")));
  return made;
}

void BM_SignInURL(benchmark::State& state) {
  const auto& signingIn = account();
  for (auto _ : state) {
    auto url = signingIn->signinURLWithAdditionalParameters(std::nullopt, "ada-laptop");
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_SignInURL)->Apply(withRange);

void BM_BaselineURLWithTheSameQueryItems(benchmark::State& state) {
  const URL authorizationURL = *URL::fromString("https://login.halvex.test/authorize");
  const std::vector<URLQueryItem> items = {
      {"response_type", "code"},
      {"scope", "openid profile offline_access"},
      {"client_id", "test-client"},
      {"device", "ada-laptop"},
      {"audience", "https://api.halvex.test"},
      {"code_challenge", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"},
      {"code_challenge_method", "S256"},
      {"redirect_uri", "com.halvex.test:/callback"},
      {"ui_locales", "en"},
  };
  for (auto _ : state) {
    auto components = URLComponents::fromURL(authorizationURL);
    components.setQueryItems(items);
    auto url = components.url();
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_BaselineURLWithTheSameQueryItems)->Apply(withRange);

const URL& callbackURL() {
  static const URL url = *URL::fromString(
      "com.halvex.test:/callback?code=Q2xhcmUgaXMgYSByZWFsbHkgZ29vZCBjb2RlLCByZWFsbHk&state=af0ifjsldkj"
      "&scope=openid%20profile%20offline_access");
  return url;
}

void BM_ParametersFromCallbackURL(benchmark::State& state) {
  for (auto _ : state) {
    auto parameters = hvx::HVXAccount::parametersFromURL(callbackURL());
    benchmark::DoNotOptimize(parameters);
  }
}
BENCHMARK(BM_ParametersFromCallbackURL)->Apply(withRange);

void BM_BaselineQueryItemsOfCallbackURL(benchmark::State& state) {
  for (auto _ : state) {
    auto items = URLComponents::fromURL(callbackURL()).queryItems();
    benchmark::DoNotOptimize(items);
  }
}
BENCHMARK(BM_BaselineQueryItemsOfCallbackURL)->Apply(withRange);

}  // namespace

BENCHMARK_MAIN();
