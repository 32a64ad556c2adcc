// The authenticated HTTP session's costs.
// - Authenticated HTTPS GETs with keep-alive to a loopback web service that checks the bearer token:
//   HVXAccountHTTPSession (the gate with a fresh token, the URL session, the JSON decoding and the
//   delivery on the main queue, which this thread drains) against the raw libcurl multi client and the
//   URL session alone, for the same requests in the same run (LoopbackClients.h). "ratio" is the raw
//   client's time over the HTTP session's (1.0: no overhead), "urlsession_ratio" the raw client's over
//   the URL session's: the gap between the two is what the gate and the session add. The argument is how
//   many requests are in flight at once. "new_connections" counts connections any client opened after
//   warm-up.
// - The heap bytes of a request waiting behind a held gate (100,000 of them), beside those of a bare
//   gated block measured the same way.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "HVXAccount/Benchmarks/AccountEnvironment.h"
#include "HVXAccount/Benchmarks/LoopbackClients.h"
#include "HVXAccount/Platform/Dispatch.h"
#include "HVXAccount/Source/HVXAccount.h"
#include "HVXAccount/Source/HVXAccountHTTPSession.h"
#include "HVXAccount/Tests/Support/AccountTestSupport.h"
#include "HVXAccount/Tests/Support/AuthenticatedWebService.h"
#include "HVXAccount/Tests/Support/LoopbackServer.h"
#include "HVXAccount/Tests/Support/RotatingTokenEndpoint.h"

namespace {

using hvx::HVXAccount;
using hvx::HVXAccountHTTPSession;
using hvx::benchmarks::connectionsTo;
using hvx::test::ScriptedResponse;
using Clock = std::chrono::steady_clock;

constexpr const char* kSessionPath = "/api/session/profile";
constexpr const char* kDirectPath = "/api/direct/profile";
constexpr const char* kRawPath = "/api/raw/profile";

// One token endpoint and one web service for the whole program; the service accepts `bearer`.
struct Service {
  hvx::test::RotatingTokenEndpoint endpoint;
  hvx::test::AuthenticatedWebService web{endpoint};
  std::string accessToken = endpoint.issueAccessToken();
  std::string bearer = "Bearer " + accessToken;

  Service() {
    for (const char* path : {kSessionPath, kDirectPath, kRawPath}) {
      web.respond("GET", path, ScriptedResponse::json(200, {{"name", "Ada"}, {"plan", "pro"}}));
    }
  }
};

Service& service() {
  static Service* const instance = new Service();
  return *instance;
}

// An account whose access token is fresh for a day.
std::shared_ptr<HVXAccount> signedInAccount(
    const std::shared_ptr<hvx::test::TestAccountConfiguration>& configuration,
    const std::string& accessToken) {
  auto account = HVXAccount::accountWithConfiguration(configuration);
  account->setAuthentication(hvx::test::makeRecord(*configuration, accessToken, "refresh", 24 * 3600));
  return account;
}

// Runs main-queue items on this thread until `done` holds.
template <typename Done>
void drainMainQueueUntil(const Done& done) {
  while (!done()) {
    struct pollfd descriptor {
      hvx::platform::mainQueueFileDescriptor(), POLLIN, 0
    };
    if (hvx::platform::drainMainQueue() == 0) ::poll(&descriptor, 1, 1000);
  }
}

// GETs of one path through the HTTP session, delivered on the main queue and drained by the caller.
class HTTPSessionClient {
 public:
  explicit HTTPSessionClient(std::shared_ptr<HVXAccount> account)
      : session_(HVXAccountHTTPSession::initWithAccount(std::move(account), service().web.url("/api/session"),
                                                        hvx::test::LoopbackServer::sessionConfiguration())) {}

  void run(int count) {
    remaining_ = count;  // touched only by main-queue items, which this thread runs
    for (int i = 0; i < count; ++i) {
      session_->GET("profile", std::nullopt, [this](auto value, auto error) {
        if (error || !value) std::abort();
        --remaining_;
      });
    }
    drainMainQueueUntil([&] { return remaining_ == 0; });
  }

 private:
  std::shared_ptr<HVXAccountHTTPSession> session_;
  int remaining_ = 0;
};

void BM_AuthenticatedHTTPSGet_SessionVersusRawCurl(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  const hvx::benchmarks::ScopedEnvironment environment;
  Service& shared = service();
  auto configuration = std::make_shared<hvx::test::TestAccountConfiguration>(shared.endpoint.tokenURL());
  HTTPSessionClient session(signedInAccount(configuration, shared.accessToken));
  hvx::benchmarks::URLSessionClient direct(shared.web.url(kDirectPath), shared.bearer);
  hvx::benchmarks::RawCurlClient raw(shared.web.url(kRawPath).absoluteString(), shared.bearer);
  session.run(batch);  // connections up, TLS handshakes done
  direct.run(batch);
  raw.run(batch);
  std::set<int> known;
  std::size_t newConnections = 0;
  const auto countConnections = [&] {
    const auto requests = shared.web.requests();
    shared.web.clearRequests();
    for (const char* path : {kSessionPath, kDirectPath, kRawPath}) {
      for (int port : connectionsTo(requests, path)) newConnections += known.insert(port).second;
    }
  };
  countConnections();
  newConnections = 0;

  // Each iteration sends the batch through each client in turn, so that all see the same load.
  Clock::duration sessionTime{}, directTime{}, rawTime{};
  for (auto _ : state) {
    const auto start = Clock::now();
    session.run(batch);
    const auto afterSession = Clock::now();
    direct.run(batch);
    const auto afterDirect = Clock::now();
    raw.run(batch);
    const auto end = Clock::now();
    sessionTime += afterSession - start;
    directTime += afterDirect - afterSession;
    rawTime += end - afterDirect;
    countConnections();
  }
  const double requests = static_cast<double>(state.iterations()) * batch;
  const auto microseconds = [&](Clock::duration time) {
    return std::chrono::duration<double, std::micro>(time).count() / requests;
  };
  const auto over = [](Clock::duration a, Clock::duration b) {
    return b.count() > 0 ? static_cast<double>(a.count()) / static_cast<double>(b.count()) : 0.0;
  };
  state.counters["httpsession_us_per_request"] = microseconds(sessionTime);
  state.counters["urlsession_us_per_request"] = microseconds(directTime);
  state.counters["raw_curl_us_per_request"] = microseconds(rawTime);
  state.counters["ratio"] = over(rawTime, sessionTime);
  state.counters["urlsession_ratio"] = over(rawTime, directTime);
  state.counters["new_connections"] = static_cast<double>(newConnections);
  state.SetItemsProcessed(static_cast<int64_t>(requests) * 3);
}
// With --benchmark_repetitions, the minimum and maximum beside the median.
double minimum(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }
double maximum(const std::vector<double>& values) { return *std::max_element(values.begin(), values.end()); }
BENCHMARK(BM_AuthenticatedHTTPSGet_SessionVersusRawCurl)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->UseRealTime()
    ->ComputeStatistics("min", minimum)
    ->ComputeStatistics("max", maximum);

// Heap bytes per request waiting behind the host's hold (100,000 GETs with a completion each), and per
// bare gated block in the same state. Nothing is sent: the session's URL loader is invalidated before
// the hold is lifted, so every request ends with -999 at once.
void BM_MemoryOfRequestsBehindAHeldGate(benchmark::State& state) {
  const hvx::benchmarks::ScopedEnvironment environment;
  auto configuration = std::make_shared<hvx::test::TestAccountConfiguration>();
  constexpr long kItems = 100'000;
  const auto heapInUse = [] {
    malloc_trim(0);
    return static_cast<double>(mallinfo2().uordblks);
  };
  for (auto _ : state) {
    auto account = signedInAccount(configuration, "benchmark-access-token");
    auto session = HVXAccountHTTPSession::initWithAccount(
        account, hvx::platform::URL::fromString("https://127.0.0.1:9/api"));
    account->setSuspendAuthenticatedBlocks(true);
    long ran = 0;  // main-queue items only
    std::atomic<long> blocksRan{0};

    double before = heapInUse();
    for (long item = 0; item < kItems; ++item) {
      account->dispatchAuthenticatedBlock(
          [&blocksRan](std::shared_ptr<hvx::HVXAuthentication>) { ++blocksRan; });
    }
    state.counters["gate_block_bytes"] = (heapInUse() - before) / kItems;
    before = heapInUse();
    for (long item = 0; item < kItems; ++item) {
      session->GET("profile", std::nullopt, [&ran](auto, auto error) {
        if (!error) std::abort();
        ++ran;
      });
    }
    state.counters["bytes_per_request"] = (heapInUse() - before) / kItems;

    session->urlSession()->invalidateAndCancel();
    account->setSuspendAuthenticatedBlocks(false);
    drainMainQueueUntil([&] { return ran == kItems && blocksRan.load() == kItems; });
  }
}
BENCHMARK(BM_MemoryOfRequestsBehindAHeldGate)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
