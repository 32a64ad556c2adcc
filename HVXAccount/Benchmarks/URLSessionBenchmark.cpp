// HTTPS GETs with keep-alive to a loopback server: URLSession (worker thread, delegate queue, completion
// handler) against the least a libcurl multi client needs for the same requests (one thread, one multi
// handle, a new easy handle per request, at most 6 connections to the host, as the session).
// "ratio" is the raw client's time over URLSession's for the same requests in the same run: 1.0 means no
// overhead, 0.9 a session 10% slower. The argument is how many requests are in flight at once: with one,
// the session's three thread hand-offs (caller to worker, worker to delegate queue, back to the waiting
// caller) stand against a client that never leaves its thread; with more, they overlap with the network.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "HVXAccount/Platform/URLSession.h"
#include "HVXAccount/Tests/Support/LoopbackServer.h"

namespace {

using hvx::platform::URLRequest;
using hvx::platform::URLSession;
using hvx::test::LoopbackServer;
using hvx::test::ScriptedResponse;
using Clock = std::chrono::steady_clock;

// One HTTPS server for the whole program, answering a small JSON body.
LoopbackServer& server() {
  static LoopbackServer* const instance = [] {
    auto* made = new LoopbackServer(LoopbackServer::Transport::HTTPS);
    made->respond("GET", "/v1/profile", ScriptedResponse::json(200, {{"name", "Ada"}, {"plan", "pro"}}));
    return made;
  }();
  return *instance;
}

class SessionClient {
 public:
  SessionClient() : session_(URLSession::sessionWithConfiguration(LoopbackServer::sessionConfiguration())) {}

  // Sends `count` requests at once and waits for all of them.
  void run(int count) {
    {
      std::lock_guard lock(mutex_);
      remaining_ = count;
    }
    for (int i = 0; i < count; ++i) {
      URLRequest request(server().url("/v1/profile"));
      request.setValue("Bearer benchmark-token", "Authorization");
      session_
          ->dataTaskWithRequest(
              request,
              [this](std::optional<std::string> data, auto, std::optional<hvx::platform::Error> error) {
                if (error || !data || data->empty()) std::abort();
                std::lock_guard lock(mutex_);
                if (--remaining_ == 0) done_.notify_one();
              })
          ->resume();
    }
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return remaining_ == 0; });
  }

 private:
  std::shared_ptr<URLSession> session_;
  std::mutex mutex_;
  std::condition_variable done_;
  int remaining_ = 0;
};

class RawCurlClient {
 public:
  RawCurlClient() : multi_(curl_multi_init()), url_(server().url("/v1/profile").absoluteString()) {
    // The same connection limit as the session's default configuration.
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 6L);
    headers_ = curl_slist_append(nullptr, "Authorization: Bearer benchmark-token");
    headers_ = curl_slist_append(headers_, "Expect:");
  }
  ~RawCurlClient() {
    curl_multi_cleanup(multi_);
    curl_slist_free_all(headers_);
  }

  void run(int count) {
    std::vector<std::string> bodies(count);
    for (int i = 0; i < count; ++i) {
      CURL* easy = curl_easy_init();
      curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(easy, CURLOPT_CAINFO, LoopbackServer::certificateFile().c_str());
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_);
      curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, &bodies[i]);
      curl_multi_add_handle(multi_, easy);
    }
    int running = 0;
    do {
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        if (message->data.result != CURLE_OK) std::abort();
        curl_multi_remove_handle(multi_, message->easy_handle);
        curl_easy_cleanup(message->easy_handle);
      }
      if (running) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    } while (running);
    for (const auto& body : bodies) {
      if (body.empty()) std::abort();
    }
  }

 private:
  static size_t onBody(char* data, size_t size, size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
  }

  CURLM* multi_;
  std::string url_;
  curl_slist* headers_ = nullptr;
};

// Each iteration sends state.range(0) requests at once, first through one client, then the other, so
// that both see the same server and machine load; the times of each are summed separately.
void BM_HTTPSKeepAliveGet_URLSessionVersusRawCurl(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  SessionClient session;
  RawCurlClient raw;
  session.run(batch);  // connections up, TLS handshakes done
  raw.run(batch);
  Clock::duration sessionTime{}, rawTime{};
  for (auto _ : state) {
    auto start = Clock::now();
    session.run(batch);
    auto middle = Clock::now();
    raw.run(batch);
    auto end = Clock::now();
    sessionTime += middle - start;
    rawTime += end - middle;
  }
  const double requests = static_cast<double>(state.iterations()) * batch;
  state.counters["urlsession_us_per_request"] =
      std::chrono::duration<double, std::micro>(sessionTime).count() / requests;
  state.counters["raw_curl_us_per_request"] =
      std::chrono::duration<double, std::micro>(rawTime).count() / requests;
  state.counters["ratio"] =
      sessionTime.count() > 0 ? static_cast<double>(rawTime.count()) / sessionTime.count() : 0;
  state.SetItemsProcessed(static_cast<int64_t>(requests) * 2);
}
BENCHMARK(BM_HTTPSKeepAliveGet_URLSessionVersusRawCurl)->Arg(1)->Arg(8)->Arg(32)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
