// LoopbackServer: a real HTTP or HTTPS server on a free port of 127.0.0.1 for tests (cpp-httplib).
//
// It records every request it receives (method, raw path and query, header fields, body bytes) and
// answers from a script: per route a handler or a fixed answer, and one-shot answers queued before it.
// An answer can be delayed, can drop the connection before answering, or can cut its body off mid-way.
// Delays happen on the server's threads: tests wait for the client's completion, never sleep themselves.
//
// HTTPS servers use a certificate for 127.0.0.1 and localhost made with OpenSSL when the first one
// starts; clients trust it through sessionConfiguration() (its certificateFile()). A client without it
// fails verification, as against any untrusted server.
//
// Routes may be added while the server runs, so that tests can build servers on top of this one. All
// members are safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "HVXAccount/Platform/URL.h"
#include "HVXAccount/Platform/URLSession.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace hvx::test {

struct RecordedRequest {
  std::string method;
  std::string path;                  // as the request line had it (still percent-encoded)
  std::optional<std::string> query;  // after "?", as sent; nullopt without "?"
  platform::HTTPHeaderFields headers;
  std::string body;    // the bytes of the body, after any chunked framing
  int remotePort = 0;  // the client's port: one value per connection

  // The value of header field `name` (case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  // The body split at "&" and at the first "=" of each piece, values left as sent (not decoded).
  std::map<std::string, std::string> formFields() const;
};

struct ScriptedResponse {
  enum class Ending {
    Complete,          // the whole answer
    DropBeforeAnswer,  // the connection is closed without any answer
    CutBody,           // header with the full Content-Length, half the body, then the connection closes
  };

  int status = 200;
  platform::HTTPHeaderFields headers;  // "Content-Type" included when wanted
  std::string body;
  std::chrono::milliseconds delay{0};  // before the answer (or the drop) starts
  Ending ending = Ending::Complete;

  // An answer with a JSON body and "Content-Type: application/json".
  static ScriptedResponse json(int status, const nlohmann::json& body);
  static ScriptedResponse text(int status, std::string body, std::string contentType = "text/plain");
};

class LoopbackServer {
 public:
  enum class Transport { HTTP, HTTPS };
  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

  // Starts listening at once; fails the test (and leaves port() 0) when it cannot.
  explicit LoopbackServer(Transport transport = Transport::HTTP);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  Transport transport() const { return transport_; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string baseURLString() const;
  // The base URL followed by `pathAndQuery` (which starts with "/").
  platform::URL url(std::string_view pathAndQuery) const;

  // The PEM certificate of HTTPS servers (the same file for every server of the process).
  static const std::string& certificateFile();
  // Its private key (PEM), for other servers that tests start with the same identity.
  static const std::string& privateKeyFile();
  // The default session configuration, trusting certificateFile().
  static platform::URLSessionConfiguration sessionConfiguration();

  // Answers requests of `method` ("*": any) to `path` (exact, without query) with `handler`, replacing
  // an earlier route of the same method and path. Requests that match no route get 404.
  void route(std::string method, std::string path, Handler handler);
  // The same answer to every such request.
  void respond(std::string method, std::string path, ScriptedResponse response);
  // Answers only the next such request, before the route; queued answers are used in order.
  void enqueue(std::string method, std::string path, ScriptedResponse response);

  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount() const;
  // Waits until at least `count` requests have arrived; false after `timeout`.
  bool waitForRequestCount(std::size_t count,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clearRequests();

 private:
  void handle(const httplib::Request& request, httplib::Response& response);
  // Waits for `delay` unless the server stops first; false when it stopped.
  bool waitOrStop(std::chrono::milliseconds delay);

  const Transport transport_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::map<std::pair<std::string, std::string>, std::deque<ScriptedResponse>> queued_;
};

}  // namespace hvx::test
