// HTTPS GETs with keep-alive to a loopback server: URLSession (worker thread, delegate queue, completion
// handler) against the least a libcurl multi client needs for the same requests (LoopbackClients.h).
// "ratio" is the raw client's time over URLSession's for the same requests in the same run: 1.0 means no
// overhead, 0.9 a session 10% slower. The argument is how many requests are in flight at once: with one,
// the session's three thread hand-offs (caller to worker, worker to delegate queue, back to the waiting
// caller) stand against a client that never leaves its thread; with more, they overlap with the network.
// "new_connections" counts the connections either client opened after warm-up (0: every request reused
// one).
#include <benchmark/benchmark.h>

#include <chrono>

#include "HVXAccount/Benchmarks/LoopbackClients.h"
#include "HVXAccount/Tests/Support/LoopbackServer.h"

namespace {

using hvx::benchmarks::connectionsTo;
using hvx::test::LoopbackServer;
using hvx::test::ScriptedResponse;
using Clock = std::chrono::steady_clock;

constexpr const char* kAuthorization = "Bearer benchmark-token";

// One HTTPS server for the whole program, answering a small JSON body.
LoopbackServer& server() {
  static LoopbackServer* const instance = [] {
    auto* made = new LoopbackServer(LoopbackServer::Transport::HTTPS);
    for (const char* path : {"/v1/profile", "/v1/raw/profile"}) {
      made->respond("GET", path, ScriptedResponse::json(200, {{"name", "Ada"}, {"plan", "pro"}}));
    }
    return made;
  }();
  return *instance;
}

// Each iteration sends state.range(0) requests at once, first through one client, then the other, so
// that both see the same server and machine load; the times of each are summed separately.
void BM_HTTPSKeepAliveGet_URLSessionVersusRawCurl(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  hvx::benchmarks::URLSessionClient session(server().url("/v1/profile"), kAuthorization);
  hvx::benchmarks::RawCurlClient raw(server().url("/v1/raw/profile").absoluteString(), kAuthorization);
  session.run(batch);  // connections up, TLS handshakes done
  raw.run(batch);
  const auto warm = server().requests();
  auto known = connectionsTo(warm, "/v1/profile");
  known.merge(connectionsTo(warm, "/v1/raw/profile"));
  server().clearRequests();
  Clock::duration sessionTime{}, rawTime{};
  std::size_t newConnections = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    session.run(batch);
    auto middle = Clock::now();
    raw.run(batch);
    auto end = Clock::now();
    sessionTime += middle - start;
    rawTime += end - middle;
    const auto requests = server().requests();
    server().clearRequests();
    for (const char* path : {"/v1/profile", "/v1/raw/profile"}) {
      for (int port : connectionsTo(requests, path)) newConnections += known.insert(port).second;
    }
  }
  const double requests = static_cast<double>(state.iterations()) * batch;
  state.counters["urlsession_us_per_request"] =
      std::chrono::duration<double, std::micro>(sessionTime).count() / requests;
  state.counters["raw_curl_us_per_request"] =
      std::chrono::duration<double, std::micro>(rawTime).count() / requests;
  state.counters["ratio"] =
      sessionTime.count() > 0 ? static_cast<double>(rawTime.count()) / sessionTime.count() : 0;
  state.counters["new_connections"] = static_cast<double>(newConnections);
  state.SetItemsProcessed(static_cast<int64_t>(requests) * 2);
}
BENCHMARK(BM_HTTPSKeepAliveGet_URLSessionVersusRawCurl)->Arg(1)->Arg(8)->Arg(32)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
