// The cost of asking whether a destination is reachable: the account asks on every status update and
// refresh decision, from the main queue among others, so one answer must stay far below a frame's time.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include "HVXAccount/Platform/Reachability.h"
#include "HVXAccount/Source/HVXReachabilityManager.h"

namespace {

// Two rtnetlink round trips (the route, then its link) against this machine's kernel.
void BM_IsReachableForLoopbackAddress(benchmark::State& state) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  auto manager = hvx::HVXReachabilityManager::createWithAddress(reinterpret_cast<const sockaddr*>(&address));
  for (auto _ : state) benchmark::DoNotOptimize(manager->isReachable());
}
BENCHMARK(BM_IsReachableForLoopbackAddress);

// The manager's own share: a fake target answers at once.
void BM_IsReachableOnFakeTarget(benchmark::State& state) {
  auto factory = std::make_shared<hvx::platform::FakeReachabilityFactory>();
  factory->setInitialFlags(hvx::platform::ReachabilityFlagReachable);
  hvx::platform::ScopedReachabilityFactory installed(factory);
  auto manager = hvx::HVXReachabilityManager::createWithHost("example.test");
  for (auto _ : state) benchmark::DoNotOptimize(manager->isReachable());
}
BENCHMARK(BM_IsReachableOnFakeTarget);

}  // namespace

BENCHMARK_MAIN();
