// Clients that send a burst of HTTPS GETs with keep-alive to one loopback URL and wait for all of them,
// for the benchmarks of URL loading:
// - RawCurlClient: the least a libcurl multi client needs for the requests (one thread, one multi handle,
//   a new easy handle per request, at most 6 connections to the host as the URL session's default
//   configuration, and a connection cache large enough that no connection closes between bursts): the
//   baseline.
// - URLSessionClient: the URL session (worker thread, delegate queue, completion handler).
// Both send the same "Authorization" field. Each client is used from one thread.
#pragma once

#include <curl/curl.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "HVXAccount/Platform/URLSession.h"
#include "HVXAccount/Tests/Support/LoopbackServer.h"

namespace hvx::benchmarks {

class RawCurlClient {
 public:
  RawCurlClient(std::string url, const std::string& authorization)
      : multi_(curl_multi_init()), url_(std::move(url)) {
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 6L);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 24L);
    headers_ = curl_slist_append(nullptr, ("Authorization: " + authorization).c_str());
    headers_ = curl_slist_append(headers_, "Expect:");
  }
  ~RawCurlClient() {
    curl_multi_cleanup(multi_);
    curl_slist_free_all(headers_);
  }
  RawCurlClient(const RawCurlClient&) = delete;
  RawCurlClient& operator=(const RawCurlClient&) = delete;

  void run(int count) {
    std::vector<std::string> bodies(count);
    for (int i = 0; i < count; ++i) {
      CURL* easy = curl_easy_init();
      curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(easy, CURLOPT_CAINFO, test::LoopbackServer::certificateFile().c_str());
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

class URLSessionClient {
 public:
  URLSessionClient(platform::URL url, std::string authorization)
      : session_(
            platform::URLSession::sessionWithConfiguration(test::LoopbackServer::sessionConfiguration())),
        url_(std::move(url)),
        authorization_(std::move(authorization)) {}

  void run(int count) {
    {
      std::lock_guard lock(mutex_);
      remaining_ = count;
    }
    for (int i = 0; i < count; ++i) {
      platform::URLRequest request(url_);
      request.setValue(authorization_, "Authorization");
      session_
          ->dataTaskWithRequest(
              request,
              [this](std::optional<std::string> data, auto, std::optional<platform::Error> error) {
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
  std::shared_ptr<platform::URLSession> session_;
  platform::URL url_;
  std::string authorization_;
  std::mutex mutex_;
  std::condition_variable done_;
  int remaining_ = 0;
};

// The client ports (one per connection) of the requests to `path` among `requests`.
inline std::set<int> connectionsTo(const std::vector<test::RecordedRequest>& requests,
                                   std::string_view path) {
  std::set<int> ports;
  for (const auto& request : requests) {
    if (request.path == path) ports.insert(request.remotePort);
  }
  return ports;
}

}  // namespace hvx::benchmarks
