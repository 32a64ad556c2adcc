// LoopbackServer: a real HTTP or HTTPS server on a free port of 127.0.0.1 for tests (cpp-httplib).
//
// It records every request it receives (method, raw path and query, header fields, body bytes) and
// answers from a script: per route a handler or a fixed answer, and one-shot answers queued before it.
// An answer can be delayed, can drop the connection before answering, or can cut its body off mid-way;
// its body can be streamed piece by piece, for answers of any size and speed (bodies without end,
// declared lengths that never arrive, gzip bombs, answers that trickle). Delays happen on the server's
// threads: tests wait for the client's completion, never sleep themselves.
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
#include <cstdint>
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

  // A body sent piece by piece in place of `body`. Before each piece the server waits `pieceInterval`,
  // then sends what `next` answers for the bytes sent so far; an empty piece ends the body, as do the
  // client leaving and the server stopping. Without `declaredLength` the body goes chunked; with it,
  // that Content-Length is declared whatever the pieces add up to, and a body that ends short of it
  // closes the connection.
  struct Stream {
    std::function<std::string(std::uint64_t sent)> next;
    std::optional<std::uint64_t> declaredLength;
    std::chrono::milliseconds pieceInterval{0};
  };
  std::optional<Stream> stream;

  // An answer with a JSON body and "Content-Type: application/json".
  static ScriptedResponse json(int status, const nlohmann::json& body);
  static ScriptedResponse text(int status, std::string body, std::string contentType = "text/plain");
  // A redirect (301, 302, 303, 307, 308) to `location`, with an empty body.
  static ScriptedResponse redirect(int status, std::string location);
  // A chunked body without end: `piece` again and again until the client leaves.
  static ScriptedResponse endless(std::string piece = std::string(64 * 1024, 'x'));
  // Declares a Content-Length of `length` and sends bytes until the client leaves or all are sent.
  static ScriptedResponse declaringLength(std::uint64_t length);
  // `body` (with its Content-Length) one byte every `interval`.
  static ScriptedResponse trickle(std::string body, std::chrono::milliseconds interval,
                                  std::string contentType = "application/json");
  // A body of "Content-Encoding: gzip" that decodes to `decodedLength` zero bytes, about a thousandth
  // of that on the wire.
  static ScriptedResponse gzipBomb(std::uint64_t decodedLength);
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
  // Sends the body of `stream` through `response`'s content provider.
  void provideStream(httplib::Response& response, ScriptedResponse::Stream stream,
                     const std::string& contentType);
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
