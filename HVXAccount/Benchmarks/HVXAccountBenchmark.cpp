// The refresh gate's costs: a gated block with a fresh token against a bare async on the same serial
// queue, 1,000 concurrent gate calls on a stale token against the loopback token endpoint, and the
// memory of items waiting behind a held gate.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "HVXAccount/Benchmarks/AccountEnvironment.h"
#include "HVXAccount/Platform/Dispatch.h"
#include "HVXAccount/Platform/Keychain.h"
#include "HVXAccount/Platform/Log.h"
#include "HVXAccount/Source/HVXAccount.h"
#include "HVXAccount/Source/HVXAuthentication.h"
#include "HVXAccount/Tests/Support/AccountTestSupport.h"
#include "HVXAccount/Tests/Support/RotatingTokenEndpoint.h"
#include "HVXAccount/Tests/Support/Threads.h"

namespace {

using hvx::HVXAccount;
using hvx::HVXAuthentication;

using hvx::benchmarks::ScopedEnvironment;

std::shared_ptr<HVXAccount> signedInAccount(
    const std::shared_ptr<hvx::test::TestAccountConfiguration>& configuration,
    std::optional<double> secondsLeft, const std::string& refreshToken) {
  auto account = HVXAccount::accountWithConfiguration(configuration);
  account->setAuthentication(
      hvx::test::makeRecord(*configuration, "benchmark-access-token", refreshToken, secondsLeft));
  return account;
}

// Waits on the calling thread until `count` reaches `target`, draining the main queue meanwhile.
void waitFor(const std::atomic<long>& count, long target) {
  while (count.load(std::memory_order_acquire) < target) {
    if (hvx::platform::drainMainQueue() == 0) std::this_thread::yield();
  }
}

constexpr long kBatch = 1000;

// Queues one item that counts itself in `ran`: a gated block of `account` (kGate), or a bare async with
// the same work on the account's own authentication queue.
template <bool kGate>
void queueItem(HVXAccount& account, std::atomic<long>& ran) {
  if constexpr (kGate) {
    account.dispatchAuthenticatedBlock([&ran](std::shared_ptr<HVXAuthentication> record) {
      benchmark::DoNotOptimize(record.get());
      ran.fetch_add(1, std::memory_order_release);
    });
  } else {
    account.authenticationQueue()->async([&ran, record = std::shared_ptr<HVXAuthentication>()] {
      benchmark::DoNotOptimize(record.get());
      ran.fetch_add(1, std::memory_order_release);
    });
  }
}

// One batch of `kBatch` items with a fresh token, from queueing to the last item's return.
template <bool kGate>
void batchCost(benchmark::State& state) {
  const ScopedEnvironment environment;
  auto configuration = std::make_shared<hvx::test::TestAccountConfiguration>();
  auto account = signedInAccount(configuration, 24 * 3600, "refresh");
  std::atomic<long> ran{0};
  long target = 0;
  for (auto _ : state) {
    target += kBatch;
    for (long item = 0; item < kBatch; ++item) queueItem<kGate>(*account, ran);
    waitFor(ran, target);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
// Gated blocks with a fresh token, and the same batch as bare asyncs on the account's own queue.
void BM_GateWithFreshToken(benchmark::State& state) { batchCost<true>(state); }
void BM_BareAsyncOnTheSameQueue(benchmark::State& state) { batchCost<false>(state); }
BENCHMARK(BM_GateWithFreshToken)->UseRealTime();
BENCHMARK(BM_BareAsyncOnTheSameQueue)->UseRealTime();

// The caller's side only: the cost of the calls themselves, measured while the queue is held so that
// nothing runs meanwhile (the items run, untimed, after each batch).
template <bool kGate>
void callerSideCost(benchmark::State& state) {
  const ScopedEnvironment environment;
  auto configuration = std::make_shared<hvx::test::TestAccountConfiguration>();
  auto account = signedInAccount(configuration, 24 * 3600, "refresh");
  std::atomic<long> ran{0};
  long target = 0;
  for (auto _ : state) {
    state.PauseTiming();
    account->setSuspendAuthenticatedBlocks(true);
    state.ResumeTiming();
    for (long item = 0; item < kBatch; ++item) queueItem<kGate>(*account, ran);
    state.PauseTiming();
    target += kBatch;
    account->setSuspendAuthenticatedBlocks(false);
    waitFor(ran, target);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
void BM_GateCallsWithFreshTokenCallerSide(benchmark::State& state) { callerSideCost<true>(state); }
void BM_BareAsyncCallsCallerSide(benchmark::State& state) { callerSideCost<false>(state); }
BENCHMARK(BM_GateCallsWithFreshTokenCallerSide);
BENCHMARK(BM_BareAsyncCallsCallerSide);

// 1,000 gate calls from 8 threads on a stale token while the endpoint holds its answer; the time
// measured runs from the endpoint's answer to the return of the last block. Exactly one request.
void BM_ThousandConcurrentGateCallsOnAStaleToken(benchmark::State& state) {
  const ScopedEnvironment environment;
  hvx::test::RotatingTokenEndpoint endpoint;
  auto configuration = std::make_shared<hvx::test::TestAccountConfiguration>(endpoint.tokenURL());
  constexpr int kThreads = 8;
  constexpr long kCalls = 1000;
  for (auto _ : state) {
    auto account = signedInAccount(configuration, -1, endpoint.issueGrant());
    const auto requestsBefore = endpoint.requestCount();
    endpoint.holdAnswers();
    std::atomic<long> ran{0};
    std::atomic<bool> blockWithoutRecord{false};
    std::atomic<long long> lastBlockNanoseconds{0};
    hvx::test::runOnThreadsTogether(kThreads, [&](int) {
      for (long call = 0; call < kCalls / kThreads; ++call) {
        account->dispatchAuthenticatedBlock([&](std::shared_ptr<HVXAuthentication> record) {
          if (!record) blockWithoutRecord = true;
          if (ran.load(std::memory_order_relaxed) + 1 == kCalls) {  // blocks run one at a time
            lastBlockNanoseconds = std::chrono::steady_clock::now().time_since_epoch().count();
          }
          ran.fetch_add(1, std::memory_order_release);
        });
      }
    });
    endpoint.waitForRequests(requestsBefore + 1);
    endpoint.releaseAnswers();
    waitFor(ran, kCalls);
    const auto answered = endpoint.latestAnswerTime();
    const auto last =
        std::chrono::steady_clock::time_point(std::chrono::nanoseconds(lastBlockNanoseconds.load()));
    state.SetIterationTime(std::chrono::duration<double>(last - *answered).count());
    if (endpoint.requestCount() != requestsBefore + 1) state.SkipWithError("more than one refresh request");
    if (blockWithoutRecord) state.SkipWithError("a block got no record");
    while (account->authenticationIsPending()) hvx::platform::drainMainQueue();
    state.counters["requests"] = static_cast<double>(endpoint.requestCount() - requestsBefore);
  }
}
BENCHMARK(BM_ThousandConcurrentGateCallsOnAStaleToken)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// Heap bytes per gated item waiting behind the host's hold (100,000 items).
void BM_MemoryOfItemsBehindAHeldGate(benchmark::State& state) {
  const ScopedEnvironment environment;
  auto configuration = std::make_shared<hvx::test::TestAccountConfiguration>();
  constexpr long kItems = 100'000;
  for (auto _ : state) {
    auto account = signedInAccount(configuration, 24 * 3600, "refresh");
    account->setSuspendAuthenticatedBlocks(true);
    std::atomic<long> ran{0};
    malloc_trim(0);
    const auto before = mallinfo2().uordblks;
    for (long item = 0; item < kItems; ++item) {
      account->dispatchAuthenticatedBlock([&ran](std::shared_ptr<HVXAuthentication>) { ran.fetch_add(1); });
    }
    const auto after = mallinfo2().uordblks;
    state.counters["bytes_per_item"] = static_cast<double>(after - before) / kItems;
    account->setSuspendAuthenticatedBlocks(false);
    waitFor(ran, kItems);
  }
}
BENCHMARK(BM_MemoryOfItemsBehindAHeldGate)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
