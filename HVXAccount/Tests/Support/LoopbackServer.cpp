/*
 * Runs a cpp-httplib server on its own thread and answers with responses that the test has set up.
 * handle() records a request, picks a queued answer or else a route, and turns the result into a
 * whole, cut, streamed or dropped reply. Handler threads and the test's thread share the records,
 * queues, routes and stop flag under one mutex. One condition variable wakes both the tests that
 * wait for requests and the delays that must end early at shutdown, so the destructor sets the
 * flag and notifies before it joins the thread.
 */
#include "HVXAccount/Tests/Support/LoopbackServer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "HVXAccount/Harness/LoopbackCertificate.h"
#include "HVXAccount/Platform/Text.h"

namespace hvx::test {

namespace {

using platform::equalsIgnoringASCIICase;

// The certificate and key of every HTTPS server of the process, made once and kept until it ends.
const harness::LoopbackCertificate& testIdentity() {
  // Initialising a local static is thread-safe, and as the object is not deleted, no static
  // destructor can take it from a server still running at exit.
  static const harness::LoopbackCertificate* const identity =
      new harness::LoopbackCertificate("HVXAccount loopback test server");
  return *identity;
}

// One stretch of raw deflate data that decodes to `length` zero bytes on its own: it ends in a full
// flush, so that it refers to nothing before it and copies of it can follow each other.
std::string deflatedZeros(std::size_t length) {
  z_stream stream{};
  // Negative window bits select raw deflate, without zlib's own header and checksum, because
  // gzipBomb writes a gzip frame around the data.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("cannot start deflate");
  std::string zeros(length, '\0');
  // deflateBound counts on a single finishing call; the 64 extra bytes leave room for the flush
  // marker.
  std::string out(deflateBound(&stream, length) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(zeros.data());
  stream.avail_in = static_cast<uInt>(zeros.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FULL_FLUSH);
  out.resize(out.size() - stream.avail_out);
  deflateEnd(&stream);
  // A flush that succeeds returns Z_OK, as the stream has not been finished. Input left over would
  // mean that the stretch decodes to fewer than `length` bytes.
  if (result != Z_OK || stream.avail_in != 0) throw std::runtime_error("cannot deflate");
  return out;
}

void appendLittleEndian32(std::string& out, std::uint32_t value) {
  // Lowest byte first, as the gzip trailer needs it: 0x12345678 is written as 78 56 34 12.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

int portOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  // Other address families have no port; -1 differs from the port of a listening server.
  return -1;
}

// The server's sockets of connections to `localPort` (from any client port when `remotePort` is -1).
std::vector<int> serverConnectionSockets(int localPort, int remotePort) {
  // Client and server usually share the test process, so both ends of a connection can appear
  // among its descriptors. The local port tells them apart: with a server on 5000 and a client on
  // 41000, the server's end has local port 5000 and the client's end has 41000. Without /proc the
  // result is empty.
  std::vector<int> sockets;
  DIR* directory = ::opendir("/proc/self/fd");
  if (!directory) return sockets;
  while (dirent* entry = ::readdir(directory)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // Skips entries that are not numbers, such as "." and "..".
    if (end == entry->d_name || *end != '\0') continue;
    struct stat status {};
    if (::fstat(static_cast<int>(fd), &status) != 0 || !S_ISSOCK(status.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t localLength = sizeof local, peerLength = sizeof peer;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localLength) != 0) continue;
    // The listening socket has no peer, so this call fails for it and it is left out.
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) continue;
    if (portOf(local) != localPort) continue;
    if (remotePort != -1 && portOf(peer) != remotePort) continue;
    sockets.push_back(static_cast<int>(fd));
  }
  ::closedir(directory);
  return sockets;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // Names are compared without regard to case; of repeated fields the first one recorded is
  // returned.
  for (const auto& [fieldName, value] : headers) {
    if (equalsIgnoringASCIICase(fieldName, name)) return value;
  }
  return std::nullopt;
}

std::map<std::string, std::string> RecordedRequest::formFields() const {
  std::map<std::string, std::string> fields;
  // Without this an empty body would give one field with an empty name.
  if (body.empty()) return fields;
  std::size_t start = 0;
  for (;;) {
    std::size_t amp = body.find('&', start);
    std::string piece = body.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    std::size_t equals = piece.find('=');
    if (equals == std::string::npos) {
      fields[piece] = "";
    } else {
      // Names and values stay as sent, with escapes and plus signs undecoded. A repeated name
      // keeps its last value, and "a=1&b" gives a as "1" and b as "".
      fields[piece.substr(0, equals)] = piece.substr(equals + 1);
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return fields;
}

ScriptedResponse ScriptedResponse::json(int status, const nlohmann::json& body) {
  ScriptedResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "application/json"}};
  response.body = body.dump();
  return response;
}

ScriptedResponse ScriptedResponse::text(int status, std::string body, std::string contentType) {
  ScriptedResponse response;
  response.status = status;
  response.headers = {{"Content-Type", std::move(contentType)}};
  response.body = std::move(body);
  return response;
}

ScriptedResponse ScriptedResponse::redirect(int status, std::string location) {
  ScriptedResponse response;
  response.status = status;
  response.headers = {{"Location", std::move(location)}};
  return response;
}

ScriptedResponse ScriptedResponse::endless(std::string piece) {
  ScriptedResponse response;
  response.headers = {{"Content-Type", "application/json"}};
  // Without a declared length the body goes out in chunks. The position is ignored and the same
  // piece is sent until the client leaves or the server stops; an empty piece would end the body
  // at once.
  response.stream = Stream{[piece = std::move(piece)](std::uint64_t) { return piece; }, std::nullopt, {}};
  return response;
}

ScriptedResponse ScriptedResponse::declaringLength(std::uint64_t length) {
  ScriptedResponse response;
  response.headers = {{"Content-Type", "application/json"}};
  // Sends at most 64 KiB at a time and then the rest: a length of 100000 goes out as 65536 and
  // 34464 bytes. As no piece exceeds what is left, the subtraction does not wrap.
  response.stream = Stream{[length](std::uint64_t sent) {
                             return std::string(std::min<std::uint64_t>(64 * 1024, length - sent), ' ');
                           },
                           length,
                           {}};
  return response;
}

ScriptedResponse ScriptedResponse::trickle(std::string body, std::chrono::milliseconds interval,
                                           std::string contentType) {
  ScriptedResponse response;
  response.headers = {{"Content-Type", std::move(contentType)}};
  // Read before the lambda below takes the body by move.
  const std::uint64_t length = body.size();
  // One byte for each interval, with a wait before the first as well: 5 bytes at 100 ms take about
  // half a second.
  response.stream = Stream{[body = std::move(body)](std::uint64_t sent) {
                             return sent < body.size() ? body.substr(sent, 1) : std::string();
                           },
                           length, interval};
  return response;
}

ScriptedResponse ScriptedResponse::gzipBomb(std::uint64_t decodedLength) {
  constexpr std::size_t kStretch = 1 << 20;
  // The stretch and its checksum are made on the first call and reused, so later calls just copy
  // the compressed bytes.
  static const std::string stretch = deflatedZeros(kStretch);
  static const std::string zeros(kStretch, '\0');
  static const uLong stretchCRC = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), kStretch);
  // Rounds up to whole stretches of 1 MiB, so the decoded size can exceed the request: 1500000
  // gives 2 stretches, or 2097152 bytes.
  const std::uint64_t stretches = (decodedLength + kStretch - 1) / kStretch;
  ScriptedResponse response;
  response.headers = {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}};
  std::string& body = response.body;
  // The 32 extra bytes cover the 23 around the stretches: 10 of header, 5 of final block and 8 of
  // trailer.
  body.reserve(stretches * stretch.size() + 32);
  // The count is given because the header contains zero bytes, where a plain C string would end.
  body.append("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03", 10);  // gzip header: deflate, no name, Unix
  uLong crc = crc32(0, nullptr, 0);
  for (std::uint64_t i = 0; i < stretches; ++i) {
    body.append(stretch);
    // Derives the checksum of the joined data from the two parts' checksums, without reading the
    // zeros again for each stretch.
    crc = crc32_combine(crc, stretchCRC, static_cast<z_off_t>(kStretch));
  }
  body.append("\x01\x00\x00\xff\xff", 5);  // the final block: stored, empty
  appendLittleEndian32(body, static_cast<std::uint32_t>(crc));
  appendLittleEndian32(body, static_cast<std::uint32_t>(stretches * kStretch));  // size modulo 2^32
  return response;
}

LoopbackServer::LoopbackServer(Transport transport) : transport_(transport) {
  // Writing to a connection that a test dropped must fail with EPIPE, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  if (transport == Transport::HTTPS) {
    const auto& identity = testIdentity();
    server_ = std::make_unique<httplib::SSLServer>(identity.certificate(), identity.key());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // A kept-alive connection occupies a pool thread even while idle, so the pool must be larger
  // than the number of connections that tests hold open at once.
  server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  server_->set_keep_alive_max_count(100000);
  server_->set_keep_alive_timeout(30);
  // Small writes, such as the single bytes of trickle(), go out at once instead of being gathered.
  server_->set_tcp_nodelay(true);
  auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response);
  };
  // The pattern matches any path, so choosing a route and answering 404 are left to handle().
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  server_->Options(".*", handler);
  // Binding comes before the thread starts, so port_ is final by the time a request can be
  // handled.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    ADD_FAILURE() << "the loopback server cannot listen on 127.0.0.1";
    port_ = 0;
    // No thread has been started, so the destructor finds nothing to join and skips the stop.
    return;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is lost on a server that has not yet entered its accept loop: wait until it has.
  while (!server_->is_running()) std::this_thread::yield();
}

LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so that a waiter cannot test the flag, miss the notification and sleep
    // on through its delay.
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) {
    // Accepting ends first, then the open connections. They are shut down and not closed, because
    // the library still owns the descriptors and closes them itself.
    server_->stop();
    // Kept-alive connections would hold the server's threads until their idle time-out: end them.
    for (int fd : serverConnectionSockets(port_, -1)) ::shutdown(fd, SHUT_RDWR);
    // The listening call returns once the pool's threads have finished, so after this no handler
    // uses the members.
    thread_.join();
  }
}

std::string LoopbackServer::baseURLString() const {
  return std::string(transport_ == Transport::HTTPS ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(port_);
}

platform::URL LoopbackServer::url(std::string_view pathAndQuery) const {
  auto url = platform::URL::fromString(baseURLString() + std::string(pathAndQuery));
  if (!url) throw std::invalid_argument("not a URL path: " + std::string(pathAndQuery));
  return *url;
}

const std::string& LoopbackServer::certificateFile() { return testIdentity().certificateFile(); }

const std::string& LoopbackServer::privateKeyFile() { return testIdentity().privateKeyFile(); }

platform::URLSessionConfiguration LoopbackServer::sessionConfiguration() {
  auto configuration = platform::URLSessionConfiguration::defaultSessionConfiguration();
  // All HTTPS servers of the process present this one certificate, so the configuration works with
  // each of them.
  configuration.TLSTrustedCertificatesFile = certificateFile();
  return configuration;
}

void LoopbackServer::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  // The path is matched without its query, so "/a?x=1" finds the route "/a". The method "*" stands
  // for any method, and a second route for the same pair replaces the first.
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

void LoopbackServer::respond(std::string method, std::string path, ScriptedResponse response) {
  route(std::move(method), std::move(path), [response](const RecordedRequest&) { return response; });
}

void LoopbackServer::enqueue(std::string method, std::string path, ScriptedResponse response) {
  std::lock_guard lock(mutex_);
  // Each queued answer is used once, in order; when the queue is empty, the routes answer again.
  queued_[{std::move(method), std::move(path)}].push_back(std::move(response));
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t LoopbackServer::requestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

bool LoopbackServer::waitForRequestCount(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The mutex is released during the wait, so handlers can add requests. The count starts again
  // after clearRequests().
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void LoopbackServer::clearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

bool LoopbackServer::waitOrStop(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  // True when the whole delay has passed, false when the server stops. The condition is needed
  // because changed_ is also notified for each request, which must not shorten the delay.
  return !changed_.wait_for(lock, delay, [&] { return stopping_; });
}

void LoopbackServer::handle(const httplib::Request& request, httplib::Response& response) {
  RecordedRequest recorded;
  recorded.method = request.method;
  const std::string& target = request.target;
  std::size_t question = target.find('?');
  // Splits at the first "?": "/a?b?c" gives path "/a" and query "b?c". Without one the path is the
  // whole target and the query stays unset, while "/a?" has an empty query.
  recorded.path = target.substr(0, question);
  if (question != std::string::npos) recorded.query = target.substr(question + 1);
  for (const auto& [name, value] : request.headers) {
    // cpp-httplib adds the socket's addresses as pseudo fields; they were not sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
      continue;
    recorded.headers.emplace_back(name, value);
  }
  recorded.body = request.body;
  recorded.remotePort = request.remote_port;
  // cpp-httplib would compress every text answer for a client that accepts it, at a cost far above the
  // rest of a loopback exchange; answers go out as scripted instead.
  const_cast<httplib::Request&>(request).headers.erase("Accept-Encoding");

  std::optional<ScriptedResponse> scripted;
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the answer is chosen, so a test can see the request even when its answer is
    // delayed or dropped.
    requests_.push_back(recorded);
    // The exact method comes before "*", but both queues come before any route, so an answer
    // queued under "*" precedes a route for the exact method.
    for (const auto& method : {recorded.method, std::string("*")}) {
      auto queue = queued_.find({method, recorded.path});
      if (queue != queued_.end() && !queue->second.empty()) {
        scripted = std::move(queue->second.front());
        queue->second.pop_front();
        break;
      }
    }
    if (!scripted) {
      for (const auto& method : {recorded.method, std::string("*")}) {
        auto found = routes_.find({method, recorded.path});
        if (found != routes_.end()) {
          // Copied, so that it can run after the lock is released, even if the route is replaced
          // meanwhile.
          handler = found->second;
          break;
        }
      }
    }
  }
  changed_.notify_all();
  if (!scripted) {
    // Called without mutex_, so a handler may take its own locks or use this server's methods
    // without a deadlock.
    scripted = handler ? handler(recorded) : ScriptedResponse::text(404, "no route for " + recorded.path);
  }

  if (scripted->delay.count() > 0 && !waitOrStop(scripted->delay)) {
    // The server is stopping, so the connection is dropped instead of answered early.
    scripted->ending = ScriptedResponse::Ending::DropBeforeAnswer;
  }

  if (scripted->ending == ScriptedResponse::Ending::DropBeforeAnswer) {
    int fd = -1;
    if (request.ssl) {
      fd = SSL_get_fd(request.ssl);
    } else {
      // A plain request does not carry its socket, so it is found by the two ports of the
      // connection.
      auto sockets = serverConnectionSockets(request.local_port, request.remote_port);
      if (!sockets.empty()) fd = sockets.front();
    }
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    // The socket is already shut down, so this status just completes the handler and does not
    // reach the client.
    response.status = 500;
    return;
  }

  response.status = scripted->status;
  // Kept apart from the other headers because the library's calls that set a body take the type as
  // an argument.
  std::string contentType;
  for (const auto& [name, value] : scripted->headers) {
    if (equalsIgnoringASCIICase(name, "Content-Type")) {
      contentType = value;
    } else {
      // The header container allows repeated names, so several fields of one name are all sent.
      response.headers.emplace(name, value);
    }
  }
  if (contentType.empty() && (!scripted->body.empty() || scripted->stream)) {
    contentType = "application/octet-stream";
  }
  if (scripted->stream) {
    // A stream takes precedence: the fixed body and the cut ending are not looked at.
    provideStream(response, std::move(*scripted->stream), contentType);
    return;
  }

  if (scripted->ending == ScriptedResponse::Ending::CutBody) {
    // The library calls the provider after handle() has returned, when the scripted response is
    // gone, so the provider shares ownership of the body.
    auto body = std::make_shared<std::string>(scripted->body);
    // Declares the full size but sends half, so a body of 10 bytes breaks off after 5 and the
    // client can tell that it is incomplete.
    response.set_content_provider(body->size(), contentType,
                                  [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    if (offset == 0) sink.write(body->data(), body->size() / 2);
                                    return false;  // closes the connection mid-way
                                  });
    return;
  }
  if (!scripted->body.empty()) {
    response.set_content(scripted->body, contentType);
  } else if (!contentType.empty()) {
    response.set_header("Content-Type", contentType);
  }
}

void LoopbackServer::provideStream(httplib::Response& response, ScriptedResponse::Stream stream,
                                   const std::string& contentType) {
  // Shared, because the provider outlives this call and its copies must use the same stream.
  auto shared = std::make_shared<ScriptedResponse::Stream>(std::move(stream));
  // Answers whether the body goes on: false once it has ended, the client has left or the server stops.
  auto sendNext = [this, shared](std::size_t sent, httplib::DataSink& sink) {
    if (shared->pieceInterval.count() > 0 && !waitOrStop(shared->pieceInterval)) return false;
    {
      // A stream without an interval does not go through waitOrStop, so this is where it notices
      // the stop. The lock is released before the write, which can block on a slow client.
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
    }
    const std::string piece = shared->next(sent);
    if (piece.empty()) {
      if (shared->declaredLength) return false;  // shorter than declared: the connection closes
      sink.done();                               // the last chunk
      return true;
    }
    // A failed write, as after the client has left, returns false and ends the stream.
    return sink.write(piece.data(), piece.size());
  };
  // A declared length is announced as the content length; without one the body is chunked and
  // needs sink.done() to mark its end.
  if (shared->declaredLength) {
    response.set_content_provider(static_cast<std::size_t>(*shared->declaredLength), contentType,
                                  [sendNext](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    return sendNext(offset, sink);
                                  });
  } else {
    response.set_chunked_content_provider(contentType, sendNext);
  }
}

}  // namespace hvx::test
