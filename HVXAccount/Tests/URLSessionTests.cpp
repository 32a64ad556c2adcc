/*
 * Drives URLSession end to end against scripted loopback servers and a spawned nghttpd, and checks
 * both what the completion handler gets and what the server received. load() is the usual path: it
 * starts one task, and Completions carries the callback from the delegate queue to the waiting
 * test thread as an Outcome. Tests that overlap, cancel or drop tasks hold a Completions
 * themselves. Two situations need a process of their own, a network without routes and an exit
 * with sessions still ending, so a parent test launches them. The shared cookie store outlasts a
 * single test, so the test that fills it also empties it.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "HVXAccount/Platform/URLSession.h"
#include "HVXAccount/Tests/Support/LoopbackServer.h"
#include "HVXAccount/Tests/Support/NetworkNamespace.h"

namespace hvx::platform {
namespace {

using hvx::test::LoopbackServer;
using hvx::test::ScriptedResponse;
using namespace std::chrono_literals;

// What one completion handler received. An Outcome with neither data, response nor error is also
// what Completions::first() gives after its wait has run out.
struct Outcome {
  std::optional<std::string> data;
  std::shared_ptr<const URLResponse> response;
  std::optional<Error> error;
  bool onDelegateQueue = false;

  // Null both without a response and for a response that is not an HTTP one. The pointer is
  // borrowed from `response`, so keep the Outcome while using it.
  const HTTPURLResponse* http() const { return dynamic_cast<const HTTPURLResponse*>(response.get()); }
};

// Collects the completions of tasks; every wait has a generous time-out so that no test hangs.
class Completions {
 public:
  // The closure holds the delegate queue and not the session, so a pending task does not keep the
  // caller's session handle alive through its handler. `this` is not owned either: the Completions
  // must outlive the tasks it serves.
  DataTaskCompletion handler(const std::shared_ptr<URLSession>& session) {
    auto queue = session->delegateQueue();
    return [this, queue](std::optional<std::string> data, std::shared_ptr<const URLResponse> response,
                         std::optional<Error> error) {
      std::lock_guard lock(mutex_);
      // isCurrent() has to be asked here, inside the callback; the test thread that reads the
      // outcome later is not on that queue.
      outcomes_.push_back({std::move(data), std::move(response), std::move(error), queue->isCurrent()});
      changed_.notify_all();
    };
  }

  // True as soon as at least `count` completions are in, so it does not notice a surplus. Tests
  // that care compare count() or wait for one more and expect that to fail.
  bool waitForCount(std::size_t count, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return outcomes_.size() >= count; });
  }

  // A time-out is recorded as a test failure and gives an empty Outcome, which keeps front() away
  // from an empty vector. ASSERT is no choice here, since it needs a function that returns void.
  Outcome first() {
    EXPECT_TRUE(waitForCount(1)) << "no completion arrived";
    std::lock_guard lock(mutex_);
    return outcomes_.empty() ? Outcome{} : outcomes_.front();
  }

  // Copies under the lock, so the caller can walk the result while further completions are being
  // added.
  std::vector<Outcome> all() {
    std::lock_guard lock(mutex_);
    return outcomes_;
  }

  std::size_t count() {
    std::lock_guard lock(mutex_);
    return outcomes_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Outcome> outcomes_;
};

// Runs one request on `session` and waits for its completion.
Outcome load(const std::shared_ptr<URLSession>& session, const URLRequest& request) {
  // Lives on this stack frame while the handler points to it, so the request has to complete
  // within the 20 s that first() waits. A test of something slower needs a Completions of its own.
  Completions completions;
  session->dataTaskWithRequest(request, completions.handler(session))->resume();
  Outcome outcome = completions.first();
  // A second call would show here: give nothing extra time, just check what has arrived.
  EXPECT_EQ(completions.count(), 1u);
  return outcome;
}

std::shared_ptr<URLSession> sessionFor(const LoopbackServer& server) {
  return URLSession::sessionWithConfiguration(LoopbackServer::sessionConfiguration());
}

class URLSessionTransport : public ::testing::TestWithParam<LoopbackServer::Transport> {};

// Checks one exchange from both ends: the answer as the client sees it, then the request as the
// server recorded it.
TEST_P(URLSessionTransport, GetDeliversStatusHeadersBodyAndURLOnTheDelegateQueue) {
  LoopbackServer server(GetParam());
  ScriptedResponse answer = ScriptedResponse::json(201, {{"answer", 42}});
  answer.headers.emplace_back("X-Repeated", "one");
  answer.headers.emplace_back("X-Repeated", "two");
  server.respond("GET", "/items", answer);
  auto session = sessionFor(server);

  URLRequest request(server.url("/items?name=a%20b&x=1"));
  request.setValue("Bearer abc", "Authorization");
  Outcome outcome = load(session, request);

  ASSERT_FALSE(outcome.error) << outcome.error->localizedDescription();
  EXPECT_TRUE(outcome.onDelegateQueue);
  ASSERT_TRUE(outcome.data);
  // The comparison is with the compact JSON text, so the body must arrive byte for byte, not
  // merely as equal JSON.
  EXPECT_EQ(*outcome.data, R"({"answer":42})");
  ASSERT_NE(outcome.http(), nullptr);
  EXPECT_EQ(outcome.http()->statusCode(), 201);
  EXPECT_EQ(outcome.http()->MIMEType(), "application/json");
  // The field was sent twice, as "one" and as "two". The lookup ignores case and joins the values
  // in order with a comma and a space.
  EXPECT_EQ(outcome.http()->valueForHTTPHeaderField("x-repeated"), "one, two");
  ASSERT_TRUE(outcome.http()->url());
  EXPECT_EQ(outcome.http()->url()->absoluteString(), server.url("/items?name=a%20b&x=1").absoluteString());

  auto received = server.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "GET");
  EXPECT_EQ(received[0].path, "/items");
  // The percent-encoding has to reach the server untouched: %20 is neither decoded to a blank nor
  // encoded again to %2520.
  EXPECT_EQ(received[0].query, "name=a%20b&x=1");
  EXPECT_EQ(received[0].header("Authorization"), "Bearer abc");
  EXPECT_EQ(received[0].body, "");
}

TEST_P(URLSessionTransport, KeepsTheConnectionAliveBetweenRequests) {
  LoopbackServer server(GetParam());
  server.respond("GET", "/ping", ScriptedResponse::text(200, "pong"));
  auto session = sessionFor(server);
  // load() waits for each answer before the next request starts, so the requests never overlap and
  // one connection is enough for them.
  for (int i = 0; i < 5; ++i) {
    Outcome outcome = load(session, URLRequest(server.url("/ping")));
    ASSERT_FALSE(outcome.error) << outcome.error->localizedDescription();
  }
  std::set<int> connections;
  // Simultaneous connections from one client address to one server port differ in their client
  // port, so the distinct remote ports stand for the connections used.
  for (const auto& request : server.requests()) connections.insert(request.remotePort);
  EXPECT_EQ(connections.size(), 1u) << "every request should reuse the first connection";
}

// Connections of a burst stay open for the next one: bursts of more requests than the per-host limit
// never use more connections in all than that limit.
TEST_P(URLSessionTransport, BurstsKeepTheirConnectionsForTheNextBurst) {
  LoopbackServer server(GetParam());
  server.respond("GET", "/ping", ScriptedResponse::text(200, "pong"));
  auto configuration = LoopbackServer::sessionConfiguration();
  configuration.HTTPMaximumConnectionsPerHost = 6;
  auto session = URLSession::sessionWithConfiguration(configuration);
  // With 8 requests and at most 6 connections, two requests of a burst have to wait for a
  // connection to come free. Over 20 bursts that makes 160 requests, and a connection closed
  // between bursts would tend to show as a seventh port.
  constexpr std::size_t kBursts = 20, kBurst = 8;
  for (std::size_t burst = 0; burst < kBursts; ++burst) {
    Completions completions;
    for (std::size_t i = 0; i < kBurst; ++i) {
      session->dataTaskWithRequest(URLRequest(server.url("/ping")), completions.handler(session))->resume();
    }
    // Ends one burst before the next begins, and keeps `completions` alive until its 8 handlers
    // have run.
    ASSERT_TRUE(completions.waitForCount(kBurst));
    for (const auto& outcome : completions.all()) {
      ASSERT_FALSE(outcome.error) << outcome.error->localizedDescription();
    }
  }
  std::set<int> connections;
  for (const auto& request : server.requests()) connections.insert(request.remotePort);
  EXPECT_LE(connections.size(), 6u) << "a burst reconnected where an idle connection was left";
}

INSTANTIATE_TEST_SUITE_P(Transports, URLSessionTransport,
                         ::testing::Values(LoopbackServer::Transport::HTTP, LoopbackServer::Transport::HTTPS),
                         [](const auto& info) {
                           // Names the instances by transport, so that a test reads as ".../HTTPS"
                           // in the output and in filters and not as ".../1".
                           return info.param == LoopbackServer::Transport::HTTP ? "HTTP" : "HTTPS";
                         });

// HTTP/2 where the server offers it (ALPN): nghttpd, started with the test identity, serves a file to
// several requests at once.
TEST(URLSessionHTTP2, RequestsUseHTTP2WhenTheServerOffersIt) {
  const char* nghttpd = "/usr/sbin/nghttpd";
  if (::access(nghttpd, X_OK) != 0)
    GTEST_SKIP() << "nghttpd (Debian package nghttp2-server) is not installed";
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char directory[] = "/tmp/hvx-h2-XXXXXX";
  ASSERT_NE(::mkdtemp(directory), nullptr);
  const std::string body = R"({"protocol":"h2"})";
  {
    FILE* file = std::fopen((std::string(directory) + "/hello.json").c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(body.c_str(), file);
    std::fclose(file);
  }
  // A free port: bound and released again.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the kernel to pick a free one. getsockname() then writes the chosen port
  // back into this structure, which the connect() attempts below use again.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  ::close(probe);

  // The argument array needs mutable character pointers, so the texts live in named strings that
  // stay unchanged until posix_spawn has returned.
  std::string portText = std::to_string(port), documents = std::string("--htdocs=") + directory;
  std::string key = LoopbackServer::privateKeyFile(), certificate = LoopbackServer::certificateFile();
  char addressOption[] = "--address=127.0.0.1";
  char* arguments[] = {
      const_cast<char*>(nghttpd), documents.data(), addressOption, portText.data(), key.data(),
      certificate.data(),         nullptr};
  pid_t server = 0;
  ASSERT_EQ(::posix_spawn(&server, nghttpd, nullptr, nullptr, arguments, environ), 0);
  // Stands directly after the spawn because a failing ASSERT returns from the test: the destructor
  // then still ends nghttpd, and waitpid() reaps it so that no zombie is left.
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{server};
  // Wait until it accepts connections (each attempt fails at once until then).
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    // Each attempt takes a new socket, since POSIX leaves the state of a socket unspecified after
    // a failed connect().
    int connection = ::socket(AF_INET, SOCK_STREAM, 0);
    bool accepted = ::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(connection);
    if (accepted) break;
    // Bounds the loop: if nghttpd exits at once, for instance because another process took the
    // port, the test fails after 10 s and does not spin for good.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "nghttpd did not start listening";
    std::this_thread::yield();
  }

  auto session = URLSession::sessionWithConfiguration(LoopbackServer::sessionConfiguration());
  Completions completions;
  constexpr int kRequests = 8;
  const auto url = URL::fromString("https://127.0.0.1:" + portText + "/hello.json");
  for (int i = 0; i < kRequests; ++i)
    session->dataTaskWithRequest(URLRequest(url), completions.handler(session))->resume();
  ASSERT_TRUE(completions.waitForCount(kRequests));
  for (const auto& outcome : completions.all()) {
    ASSERT_FALSE(outcome.error) << outcome.error->userInfo.dump();
    EXPECT_EQ(outcome.data, body);
    ASSERT_NE(outcome.http(), nullptr);
    EXPECT_EQ(outcome.http()->statusCode(), 200);
    // The body and the status would be the same over HTTP/1.1; this is the check that shows HTTP/2
    // was agreed on.
    EXPECT_EQ(outcome.http()->HTTPVersion(), "HTTP/2");
  }
}

// One request and what the server should have seen of it. For `body`, nullopt means that none was
// set and "" that an empty one was; for the expected fields, nullopt means that the field must be
// absent.
struct BodyCase {
  const char* name;
  const char* method;
  std::optional<std::string> body;
  std::optional<std::string> contentType;
  std::optional<std::string> expectedContentType;
  std::optional<std::string> expectedLength;
};

TEST(URLSessionRequests, SendMethodBodyAndHeaderFieldsAsGiven) {
  // The explicit length keeps the embedded NUL, and it takes in the literal's terminator as well:
  // nine characters and the final NUL make the 10 bytes expected as Content-Length.
  const std::string binary("a\0b\xff&=+ %", 10);
  // Lengths count the bytes as sent, with %26 as three: "grant_type=" 11, "refresh_token" 13,
  // "&x=" 3 and "a%26b" 5 make 32. A POST without a body still states a length of 0, while a
  // DELETE without one states none.
  const BodyCase cases[] = {
      {"form POST", "POST", "grant_type=refresh_token&x=a%26b", "application/x-www-form-urlencoded",
       "application/x-www-form-urlencoded", "32"},
      {"POST without body sends neither body nor Content-Type", "POST", std::nullopt, std::nullopt,
       std::nullopt, "0"},
      {"POST of an empty body with a Content-Type", "POST", "", "application/x-www-form-urlencoded",
       "application/x-www-form-urlencoded", "0"},
      {"PUT with binary body", "PUT", binary, "application/octet-stream", "application/octet-stream", "10"},
      {"DELETE without body", "DELETE", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"large POST is sent without waiting for 100 Continue", "POST", std::string(100000, 'x'), "text/plain",
       "text/plain", "100000"},
  };
  LoopbackServer server;
  server.respond("*", "/echo", ScriptedResponse::text(200, "ok"));
  auto session = sessionFor(server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the earlier cases, so that the count of one request and received[0] below belong to
    // this case.
    server.clearRequests();
    URLRequest request(server.url("/echo"));
    request.setHTTPMethod(c.method);
    request.setHTTPBody(c.body);
    request.setValue(c.contentType, "Content-Type");
    Outcome outcome = load(session, request);
    ASSERT_FALSE(outcome.error) << outcome.error->localizedDescription();
    auto received = server.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, c.method);
    EXPECT_EQ(received[0].body, c.body.value_or(""));
    EXPECT_EQ(received[0].header("Content-Type"), c.expectedContentType);
    EXPECT_EQ(received[0].header("Content-Length"), c.expectedLength);
    // libcurl can add "Expect: 100-continue" to a large HTTP/1.1 body by itself and then holds the
    // body back for a while. The 100000-byte case shows that this does not happen.
    EXPECT_EQ(received[0].header("Expect"), std::nullopt);
  }
}

TEST(URLSessionRequests, HeaderFieldsWithLineBreaksAreNotSent) {
  LoopbackServer server;
  server.respond("GET", "/h", ScriptedResponse::text(200, "ok"));
  URLRequest request(server.url("/h"));
  // Written out as it is, the line break would end X-Value and make "Injected: yes" a field of its
  // own. The field has to be left out whole, neither cut at the break nor allowed to fail the
  // request, and X-Plain still goes out.
  request.setValue("x\r\nInjected: yes", "X-Value");
  request.setValue("plain", "X-Plain");
  Outcome outcome = load(sessionFor(server), request);
  ASSERT_FALSE(outcome.error);
  auto received = server.requests().at(0);
  EXPECT_EQ(received.header("X-Value"), std::nullopt);
  EXPECT_EQ(received.header("Injected"), std::nullopt);
  EXPECT_EQ(received.header("X-Plain"), "plain");
}

TEST(URLSessionRequests, FollowsRedirectsAndReportsTheFinalURL) {
  LoopbackServer server;
  ScriptedResponse redirect = ScriptedResponse::text(302, "");
  // The target is a relative reference, so the client has to resolve it against the URL of the
  // request; the final URL checked below is absolute.
  redirect.headers.emplace_back("Location", "/final");
  server.respond("GET", "/start", redirect);
  server.respond("GET", "/final", ScriptedResponse::text(200, "here"));
  Outcome outcome = load(sessionFor(server), URLRequest(server.url("/start")));
  ASSERT_FALSE(outcome.error);
  EXPECT_EQ(outcome.data, "here");
  ASSERT_NE(outcome.http(), nullptr);
  EXPECT_EQ(outcome.http()->statusCode(), 200);
  EXPECT_EQ(outcome.http()->url()->absoluteString(), server.url("/final").absoluteString());
}

// ---- Failures

struct FaultCase {
  const char* name;
  long code;
  bool hasResponse;
};

// Checks everything a failed task hands over, not just the code. An empty `failingURL` skips the
// two URL entries, for requests that have no URL. The ASSERT leaves only this function, so the
// caller goes on even when there was no error at all.
void expectURLError(const Outcome& outcome, long code, const std::string& failingURL) {
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->domain, NSURLErrorDomain);
  EXPECT_EQ(outcome.error->code, code) << outcome.error->userInfo.dump();
  EXPECT_FALSE(outcome.error->localizedDescription().empty());
  EXPECT_TRUE(outcome.error->userInfo.at(NSLocalizedDescriptionKey).is_string());
  if (!failingURL.empty()) {
    EXPECT_EQ(outcome.error->userInfo.value(NSURLErrorFailingURLErrorKey, ""), failingURL);
    EXPECT_EQ(outcome.error->userInfo.value(NSURLErrorFailingURLStringErrorKey, ""), failingURL);
  }
  // A failed task gives no partial data, even where a part of the body had arrived, as in the
  // "/cut" case.
  EXPECT_FALSE(outcome.data);
  EXPECT_TRUE(outcome.onDelegateQueue);
}

TEST(URLSessionFailures, TransportFaultsGiveTheirURLErrors) {
  LoopbackServer http;
  LoopbackServer https(LoopbackServer::Transport::HTTPS);
  ScriptedResponse drop;
  drop.ending = ScriptedResponse::Ending::DropBeforeAnswer;
  http.respond("GET", "/drop", drop);
  ScriptedResponse cut = ScriptedResponse::json(200, {{"access_token", std::string(2000, 'a')}});
  cut.ending = ScriptedResponse::Ending::CutBody;
  http.respond("GET", "/cut", cut);
  ScriptedResponse slow = ScriptedResponse::text(200, "late");
  slow.delay = 5s;
  http.respond("GET", "/slow", slow);
  https.respond("GET", "/secure", ScriptedResponse::text(200, "secret"));
  ScriptedResponse longHeader = ScriptedResponse::text(200, "ok");
  longHeader.headers.emplace_back("X-Long", std::string(110 * 1024, 'h'));
  http.respond("GET", "/long-header", longHeader);
  // Each line has about 107 bytes: a name such as "X-Filler-1234", a colon and a blank, 90 letters
  // and the line break. 6000 of them come to some 640 KB, so this case exceeds a limit on the
  // whole header while each line stays short.
  ScriptedResponse manyHeaders = ScriptedResponse::text(200, "ok");
  for (int i = 0; i < 6000; ++i)
    manyHeaders.headers.emplace_back("X-Filler-" + std::to_string(i), std::string(90, 'f'));
  http.respond("GET", "/many-headers", manyHeaders);

  // A port that nothing listens on: bind one, then close it.
  std::string refusedURL;
  {
    LoopbackServer closed;
    refusedURL = closed.url("/nobody").absoluteString();
  }

  auto trusting = sessionFor(http);
  auto shortTimeout = LoopbackServer::sessionConfiguration();
  // Well below the 5 s that "/slow" takes. The check in the loop allows 4 s, which leaves room for
  // a loaded machine and still ends before the answer could have come.
  shortTimeout.timeoutIntervalForRequest = 0.3;
  auto impatient = URLSession::sessionWithConfiguration(shortTimeout);
  // Uses the plain default configuration and not the server's own, which the other HTTPS tests
  // rely on to accept the test certificate.
  auto untrusting =
      URLSession::sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration());

  struct Case {
    const char* name;
    std::shared_ptr<URLSession> session;
    std::optional<std::string> url;
    long code;
    // True where the status line had arrived before the fault, as with a body cut short or a
    // header grown too large. The task then hands over the response along with the error.
    bool hasResponse;
  };
  const Case cases[] = {
      {"connection refused", trusting, refusedURL, NSURLErrorCannotConnectToHost, false},
      {"connection dropped before an answer", trusting, http.url("/drop").absoluteString(),
       NSURLErrorNetworkConnectionLost, false},
      {"body cut off mid-way", trusting, http.url("/cut").absoluteString(), NSURLErrorNetworkConnectionLost,
       true},
      {"answer slower than the request time-out", impatient, http.url("/slow").absoluteString(),
       NSURLErrorTimedOut, false},
      {"untrusted certificate", untrusting, https.url("/secure").absoluteString(),
       NSURLErrorServerCertificateUntrusted, false},
      {"TLS to a server that speaks plain HTTP", trusting,
       "https://127.0.0.1:" + std::to_string(http.port()) + "/drop", NSURLErrorSecureConnectionFailed, false},
      {"host not found", trusting, "http://no-such-host.invalid/", NSURLErrorCannotFindHost, false},
      {"unsupported scheme", trusting, "app://callback/done", NSURLErrorUnsupportedURL, false},
      {"URL without host", trusting, "http:///path", NSURLErrorBadURL, false},
      {"a header line over 100 KB", trusting, http.url("/long-header").absoluteString(),
       NSURLErrorBadServerResponse, true},
      {"a header of 600 KB in short lines", trusting, http.url("/many-headers").absoluteString(),
       NSURLErrorBadServerResponse, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = URL::fromString(*c.url);
    ASSERT_TRUE(url);
    const auto started = std::chrono::steady_clock::now();
    Outcome outcome = load(c.session, URLRequest(url));
    expectURLError(outcome, c.code, *c.url);
    EXPECT_EQ(outcome.response != nullptr, c.hasResponse);
    if (c.code == NSURLErrorTimedOut) {
      EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "the time-out did not end the request";
    }
  }
  EXPECT_EQ(https.requestCount(), 0u) << "nothing may be sent to an untrusted server";

  // No URL at all, as opposed to the "URL without host" case above: the error has no failing URL
  // to name, hence the empty text.
  Outcome noURL = load(trusting, URLRequest());
  expectURLError(noURL, NSURLErrorBadURL, "");
}

// ---- Answers of any size, speed and shape

// The peak resident memory of the process since reset() (VmHWM); nullopt where Linux does not offer it.
class PeakMemory {
 public:
  // Writing 5 to clear_refs sets the peak back to the present resident size. The file is closed
  // before `written` is looked at, so it is closed in either case; a failed fclose() counts too,
  // because the buffered text may reach the kernel only then.
  static bool reset() {
    FILE* file = std::fopen("/proc/self/clear_refs", "w");
    if (!file) return false;
    const bool written = std::fputs("5", file) >= 0;
    return std::fclose(file) == 0 && written;
  }
  // For a line such as "VmHWM:    12345 kB", strtoll() skips the blanks and stops at the unit,
  // giving 12345. The result is nullopt when the file cannot be opened or has no such line.
  static std::optional<long long> kilobytes() {
    FILE* file = std::fopen("/proc/self/status", "r");
    if (!file) return std::nullopt;
    char line[256];
    std::optional<long long> peak;
    while (std::fgets(line, sizeof line, file)) {
      if (std::strncmp(line, "VmHWM:", 6) == 0) peak = std::strtoll(line + 6, nullptr, 10);
    }
    std::fclose(file);
    return peak;
  }
};

TEST(URLSessionLimits, BodiesBeyondTheLimitEndTheTaskAndAreNotKept) {
  // 1 MiB, or 1048576 bytes. "/at-limit" sends exactly that and has to succeed; "/over-limit"
  // sends 1048577 and has to fail, so the pair pins down the comparison at the boundary.
  constexpr std::size_t kLimit = 1 << 20;
  LoopbackServer server;
  server.respond("GET", "/endless", ScriptedResponse::endless());
  // The ULL suffix matters: 8 << 30 does not fit a 32-bit int, and the shift would be done in that
  // type without it.
  server.respond("GET", "/declared", ScriptedResponse::declaringLength(8ULL << 30));
  server.respond("GET", "/bomb", ScriptedResponse::gzipBomb(4ULL << 30));
  server.respond("GET", "/at-limit", ScriptedResponse::text(200, std::string(kLimit, 'a')));
  server.respond("GET", "/over-limit", ScriptedResponse::text(200, std::string(kLimit + 1, 'a')));
  auto small = LoopbackServer::sessionConfiguration();
  small.maximumResponseBodyLength = kLimit;
  // A safety net for a session without a limit: the test then fails instead of filling the memory.
  small.timeoutIntervalForResource = 20;
  auto limited = URLSession::sessionWithConfiguration(small);
  auto byDefault = URLSession::sessionWithConfiguration(LoopbackServer::sessionConfiguration());
  // The default is 16 MiB, which the last two cases meet through a session that sets no limit of
  // its own.
  EXPECT_EQ(byDefault->configuration().maximumResponseBodyLength, 16u << 20);

  struct Case {
    const char* name;
    std::shared_ptr<URLSession> session;
    const char* path;
    std::optional<long> code;  // nullopt: the whole body arrives
  };
  const Case cases[] = {
      {"a chunked body without end", limited, "/endless", NSURLErrorDataLengthExceedsMaximum},
      {"a declared Content-Length of 8 GiB", limited, "/declared", NSURLErrorDataLengthExceedsMaximum},
      {"4 MB of gzip that decode to 4 GiB", limited, "/bomb", NSURLErrorDataLengthExceedsMaximum},
      {"one byte over the limit", limited, "/over-limit", NSURLErrorDataLengthExceedsMaximum},
      {"exactly the limit", limited, "/at-limit", std::nullopt},
      {"the default limit bounds every session", byDefault, "/bomb", NSURLErrorDataLengthExceedsMaximum},
      {"and a body without end too", byDefault, "/endless", NSURLErrorDataLengthExceedsMaximum},
  };
  // Resetting comes first, so that `before` is close to the present use and not a peak left by an
  // earlier test. Without the reset, a high old peak could hide the growth that the end of this
  // test looks for.
  const bool measured = PeakMemory::reset();
  const auto before = PeakMemory::kilobytes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome = load(c.session, URLRequest(server.url(c.path)));
    if (!c.code) {
      ASSERT_FALSE(outcome.error) << outcome.error->userInfo.dump();
      EXPECT_EQ(outcome.data->size(), kLimit);
      continue;
    }
    expectURLError(outcome, *c.code, server.url(c.path).absoluteString());
    // Exceeding the limit ends the task with an error but keeps the response, so a caller can
    // still read the status.
    ASSERT_NE(outcome.http(), nullptr) << "the answer's header had arrived";
    EXPECT_EQ(outcome.http()->statusCode(), 200);
  }
  const auto after = PeakMemory::kilobytes();
  // The memory check is left out where the reset or either reading failed; the error codes above
  // are checked regardless.
  if (measured && before && after) {
    // The values are in kB, so the bound is 256 MiB. That is generous beside limits of 1 and 16
    // MiB, yet far below the 4 GiB that "/bomb" decodes to.
    EXPECT_LT(*after - *before, 256 * 1024) << "the bodies were held in memory past their limit";
  }
}

TEST(URLSessionLimits, ATricklingAnswerEndsAtTheResourceTimeOut) {
  LoopbackServer server;
  // A byte every 20 ms is never silent for the request time-out, and takes 20 s in all.
  server.respond("GET", "/trickle", ScriptedResponse::trickle(std::string(1000, ' '), 20ms));
  auto configuration = LoopbackServer::sessionConfiguration();
  configuration.timeoutIntervalForRequest = 10;
  // Counts from the start of the task however steadily bytes arrive, whereas the request time-out
  // above measures silence and would never fire at 20 ms between bytes.
  configuration.timeoutIntervalForResource = 0.5;
  const auto started = std::chrono::steady_clock::now();
  Outcome outcome =
      load(URLSession::sessionWithConfiguration(configuration), URLRequest(server.url("/trickle")));
  expectURLError(outcome, NSURLErrorTimedOut, server.url("/trickle").absoluteString());
  EXPECT_NE(outcome.http(), nullptr);
  // The whole body would take 20 s, so ending within 10 s means that the load was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// ---- Redirects

TEST(URLSessionRedirects, NoRequestFollowsARedirectFromHTTPSToHTTP) {
  LoopbackServer secure(LoopbackServer::Transport::HTTPS);
  LoopbackServer plain;
  // The landing page answers any method with 200, so a redirect followed by mistake would show as
  // a success and as a recorded request, not as some other failure.
  plain.respond("*", "/landing", ScriptedResponse::text(200, "in the clear"));
  for (int status : {301, 302, 303, 307, 308}) {
    secure.respond("*", "/" + std::to_string(status),
                   ScriptedResponse::redirect(status, plain.url("/landing").absoluteString()));
  }
  // From http over https back to http: the secure hop decides.
  plain.respond("*", "/up", ScriptedResponse::redirect(302, secure.url("/307").absoluteString()));
  auto session = sessionFor(secure);

  struct Case {
    const char* name;
    std::string url;
    const char* method;
    std::size_t plainRequests;  // what the plain server may see: only the request made to it
  };
  const Case cases[] = {
      {"POST answered with 307", secure.url("/307").absoluteString(), "POST", 0},
      {"POST answered with 308", secure.url("/308").absoluteString(), "POST", 0},
      {"POST answered with 302", secure.url("/302").absoluteString(), "POST", 0},
      {"GET answered with 301", secure.url("/301").absoluteString(), "GET", 0},
      {"GET answered with 303", secure.url("/303").absoluteString(), "GET", 0},
      {"http to https and back to http", plain.url("/up").absoluteString(), "POST", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both servers serve all the cases, so the plain server's record is cleared to make
    // `plainRequests` count for one case.
    plain.clearRequests();
    URLRequest request(URL::fromString(c.url));
    request.setHTTPMethod(c.method);
    if (std::string(c.method) == "POST") request.setHTTPBody("refresh_token=secret");
    Outcome outcome = load(session, request);
    // The error names the URL first asked for, not the hop that was refused: for "/up" that is the
    // http URL, although the refusal came at "/307" on the secure server.
    expectURLError(outcome, NSURLErrorAppTransportSecurityRequiresSecureConnection, c.url);
    EXPECT_FALSE(outcome.response) << "the refused redirect was handed on as the answer";
    EXPECT_EQ(plain.requestCount(), c.plainRequests) << "a request went out over http";
    // The count alone would not tell which request came in; for the "/up" case the one request
    // allowed must be the one to "/up".
    for (const auto& received : plain.requests()) EXPECT_NE(received.path, "/landing");
  }
}

TEST(URLSessionRedirects, ARequestThatFollowsNoRedirectGetsTheRedirectItself) {
  LoopbackServer server(LoopbackServer::Transport::HTTPS);
  server.respond("POST", "/start", ScriptedResponse::redirect(307, "/final"));
  // Is ready to answer, so that a redirect followed against the request's wish would show as a 200
  // and as a second request.
  server.respond("POST", "/final", ScriptedResponse::text(200, "followed"));
  URLRequest request(server.url("/start"));
  request.setHTTPMethod("POST");
  request.setHTTPBody("code=abc");
  // A 307 repeats the method and the body at the new place. With following turned off, the 307 is
  // no error: it is handed over as the answer, with its Location for the caller to judge.
  request.setHTTPShouldFollowRedirects(false);
  Outcome outcome = load(sessionFor(server), request);
  ASSERT_FALSE(outcome.error) << outcome.error->userInfo.dump();
  ASSERT_NE(outcome.http(), nullptr);
  EXPECT_EQ(outcome.http()->statusCode(), 307);
  EXPECT_EQ(outcome.http()->valueForHTTPHeaderField("Location"), "/final");
  EXPECT_EQ(outcome.http()->url()->absoluteString(), server.url("/start").absoluteString());
  EXPECT_EQ(server.requestCount(), 1u) << "the body was posted again";
}

TEST(URLSessionRedirects, TheAuthorizationHeaderFollowsOnlyOnTheSameHost) {
  LoopbackServer first(LoopbackServer::Transport::HTTPS);
  LoopbackServer other(LoopbackServer::Transport::HTTPS);
  other.respond("GET", "/landing", ScriptedResponse::text(200, "other"));
  first.respond("GET", "/landing", ScriptedResponse::text(200, "same"));
  first.respond("GET", "/same", ScriptedResponse::redirect(302, "/landing"));
  first.respond(
      "GET", "/other",
      ScriptedResponse::redirect(302, "https://localhost:" + std::to_string(other.port()) + "/landing"));
  auto session = sessionFor(first);
  for (const char* path : {"/same", "/other"}) {
    URLRequest request(first.url(path));
    request.setValue("Bearer secret", "Authorization");
    Outcome outcome = load(session, request);
    ASSERT_FALSE(outcome.error) << outcome.error->userInfo.dump();
  }
  // The first server sees "/same", then "/landing" through the redirect, then "/other". Index 1 is
  // therefore the followed request that has to keep the header.
  ASSERT_EQ(first.requests().size(), 3u);
  EXPECT_EQ(first.requests()[1].header("Authorization"), "Bearer secret");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].header("Authorization"), std::nullopt);
}

// The request to 127.0.0.1 runs in a new network namespace, whose loopback link is down: the kernel has
// no route, so the connect fails with ENETUNREACH at once.
TEST(URLSessionOffline, NoRouteGivesNotConnectedToInternet) {
  // The name must match the suite of the HVX_NAMESPACE_TEST below, which holds the real checks.
  // Where the namespace run could not take place, this test is skipped with the reason given.
  const auto run = test::runNamespaceTests("URLSessionInNetworkNamespace");
  if (!run.ran) GTEST_SKIP() << run.skipReason;
  EXPECT_EQ(run.exitStatus, 0) << "a test inside the namespace failed; its output is above";
}

HVX_NAMESPACE_TEST(URLSessionInNetworkNamespace, RequestWithoutRouteFailsAtOnce) {
  // Checks the premise first: with a route, the connect would reach the loopback interface and
  // fail differently, which says nothing about being offline.
  ASSERT_FALSE(test::kernelHasRouteTo("127.0.0.1")) << "the loopback link of a new namespace should be down";
  auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration());
  const std::string url = "http://127.0.0.1:9/token";
  const auto started = std::chrono::steady_clock::now();
  Outcome outcome = load(session, URLRequest(URL::fromString(url)));
  expectURLError(outcome, NSURLErrorNotConnectedToInternet, url);
  // Far below the default request time-out of 60 s, so the error must come from the failed connect
  // and not from waiting.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// ---- Cancellation and invalidation

class URLSessionCancel : public ::testing::Test {
 protected:
  // "/slow" holds its answer for 20 s, so that tasks are still running when a test cancels them;
  // "/fast" shows whether the session still works or whether a request went out at all.
  void SetUp() override {
    ScriptedResponse slow = ScriptedResponse::text(200, "late");
    slow.delay = 20s;
    server.respond("GET", "/slow", slow);
    server.respond("GET", "/fast", ScriptedResponse::text(200, "fast"));
  }

  // Has to stand before `session`, whose initialiser uses it. Members are destroyed in reverse
  // order, so the session handle goes before the server does.
  LoopbackServer server;
  std::shared_ptr<URLSession> session = sessionFor(server);
};

TEST_F(URLSessionCancel, CancellingARunningTaskCompletesItOnceWithCancelled) {
  Completions completions;
  auto task = session->dataTaskWithRequest(URLRequest(server.url("/slow")), completions.handler(session));
  // A new task is suspended and starts with resume(), which leaves room for cancelling it
  // beforehand, as the next test does.
  EXPECT_EQ(task->state(), URLSessionTaskState::Suspended);
  task->resume();
  EXPECT_EQ(task->state(), URLSessionTaskState::Running);
  // Makes sure that the request has reached the server, so that cancel() meets a task waiting for
  // its answer and not one that has yet to connect.
  ASSERT_TRUE(server.waitForRequestCount(1));
  task->cancel();
  // Repeated on purpose: a second cancel() must not bring a second completion, which the count at
  // the end would show.
  task->cancel();
  Outcome outcome = completions.first();
  expectURLError(outcome, NSURLErrorCancelled, server.url("/slow").absoluteString());
  EXPECT_EQ(task->state(), URLSessionTaskState::Completed);
  // The session still works, and the cancelled task calls nothing more.
  Outcome next = load(session, URLRequest(server.url("/fast")));
  EXPECT_FALSE(next.error);
  EXPECT_EQ(completions.count(), 1u);
}

TEST_F(URLSessionCancel, CancellingBeforeResumeSendsNothing) {
  Completions completions;
  auto task = session->dataTaskWithRequest(URLRequest(server.url("/fast")), completions.handler(session));
  // Cancelling a task that never ran still completes it, so its handler is not left waiting. The
  // resume() afterwards must not bring the task back to life.
  task->cancel();
  task->resume();
  expectURLError(completions.first(), NSURLErrorCancelled, server.url("/fast").absoluteString());
  // "/fast" would have answered at once, so a count of zero shows that the request was not sent.
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(URLSessionCancel, CancellingAFinishedTaskChangesNothing) {
  Completions completions;
  auto task = session->dataTaskWithRequest(URLRequest(server.url("/fast")), completions.handler(session));
  task->resume();
  Outcome outcome = completions.first();
  EXPECT_FALSE(outcome.error);
  task->cancel();
  Outcome again = load(session, URLRequest(server.url("/fast")));  // orders after any stray callback
  EXPECT_FALSE(again.error);
  EXPECT_EQ(completions.count(), 1u);
}

// Expects five completions: the four running tasks and the one made after the invalidation.
TEST_F(URLSessionCancel, InvalidateAndCancelEndsEveryTaskAndRefusesNewOnes) {
  Completions completions;
  std::vector<std::shared_ptr<URLSessionDataTask>> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.push_back(
        session->dataTaskWithRequest(URLRequest(server.url("/slow")), completions.handler(session)));
    tasks.back()->resume();
  }
  // All four requests are in flight before the session is invalidated, so the cancellation has
  // running tasks to end.
  ASSERT_TRUE(server.waitForRequestCount(4));
  session->invalidateAndCancel();
  // An invalidated session still hands out a task object, and that task completes with the
  // cancelled error like the others. Its request never reaches the server, whose count stays at 4.
  auto late = session->dataTaskWithRequest(URLRequest(server.url("/fast")), completions.handler(session));
  late->resume();
  session.reset();  // the handle goes; the completions still arrive
  tasks.clear();
  late.reset();
  ASSERT_TRUE(completions.waitForCount(5));
  for (const auto& outcome : completions.all()) {
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, NSURLErrorCancelled);
    EXPECT_TRUE(outcome.onDelegateQueue);
  }
  EXPECT_EQ(server.requestCount(), 4u);
  // Here the wait is meant to run out: 200 ms pass without a sixth completion.
  EXPECT_FALSE(completions.waitForCount(6, 200ms)) << "a task completed twice";
}

TEST_F(URLSessionCancel, DroppingTheSessionLetsRunningTasksFinish) {
  ScriptedResponse slowish = ScriptedResponse::text(200, "done");
  // Long enough for the task to be still under way when the last session handle goes, and short
  // beside the 20 s that first() waits.
  slowish.delay = 200ms;
  server.respond("GET", "/slowish", slowish);
  Completions completions;
  session->dataTaskWithRequest(URLRequest(server.url("/slowish")), completions.handler(session))->resume();
  std::weak_ptr<DispatchQueue> queue = session->delegateQueue();
  session.reset();
  Outcome outcome = completions.first();
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.data, "done");
}

// ---- Process exit

// A process that exits while sessions wind down or still load must end cleanly: the workers stop
// before libcurl's TLS library frees its state. The server runs here; the exiting client is a child.
TEST(URLSessionExit, ExitingWhileSessionsWindDownEndsCleanly) {
  // The child is this same program with the variable set. The skip keeps a child from ever
  // launching children of its own.
  if (std::getenv("HVX_URLSESSION_EXIT_PORT")) GTEST_SKIP() << "inside the exiting child";
  LoopbackServer server(LoopbackServer::Transport::HTTPS);
  server.respond("GET", "/ok", ScriptedResponse::text(200, "ok"));
  ScriptedResponse slow = ScriptedResponse::text(200, "late");
  slow.delay = 30s;
  server.respond("GET", "/slow", slow);

  char executable[4096] = {};
  // readlink() adds no terminator; the zeroed buffer and the size reduced by one make sure that a
  // NUL follows the path.
  ASSERT_GT(::readlink("/proc/self/exe", executable, sizeof executable - 1), 0);
  // The DISABLED_ prefix keeps the child's test out of ordinary runs, so it takes both this exact
  // filter and the flag below to run it.
  std::string filter = "--gtest_filter=URLSessionExitChild.DISABLED_ExitWithSessionsEnding";
  char also[] = "--gtest_also_run_disabled_tests";
  char* arguments[] = {executable, filter.data(), also, nullptr};
  // Holds borrowed pointers: the entries of this process, then `marker`, then the null that ends
  // the list. `marker` must not change or go away before the last spawn.
  std::vector<char*> environment;
  std::string marker = "HVX_URLSESSION_EXIT_PORT=" + std::to_string(server.port());
  for (char** variable = environ; *variable; ++variable) environment.push_back(*variable);
  environment.push_back(marker.data());
  environment.push_back(nullptr);
  for (int run = 0; run < 3; ++run) {
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, executable, nullptr, nullptr, arguments, environment.data()), 0);
    // A pidfd becomes readable when its process ends, so poll() can wait for the child with a time
    // limit, which waitpid() does not offer.
    int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    ASSERT_GE(descriptor, 0);
    struct pollfd waiting {
      descriptor, POLLIN, 0
    };
    const int ready = ::poll(&waiting, 1, 60000);
    ::close(descriptor);
    // The kill has to come before waitpid(), which would otherwise block for good on a child that
    // hangs. The failure is reported only after the child has been reaped.
    if (ready <= 0) ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_GT(ready, 0) << "the child did not exit";
    // A crash during the exit shows as a signal and not as an exit status, so the two are told
    // apart before WEXITSTATUS is read.
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended with signal "
                                   << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// The client side of the test above. It needs HVX_URLSESSION_EXIT_PORT in its environment and ends
// the process itself, so it must not run together with other tests.
TEST(URLSessionExitChild, DISABLED_ExitWithSessionsEnding) {
  const std::string base = std::string("https://127.0.0.1:") + std::getenv("HVX_URLSESSION_EXIT_PORT");
  auto configuration = LoopbackServer::sessionConfiguration();
  Completions completions;
  std::vector<std::shared_ptr<URLSession>> sessions;
  // 12 sessions with 4 requests each open up to 48 connections, and the busy session adds one
  // more.
  constexpr int kSessions = 12, kConnections = 4;  // within the server's 64 connections
  for (int i = 0; i < kSessions; ++i) {
    sessions.push_back(URLSession::sessionWithConfiguration(configuration));
    for (int k = 0; k < kConnections; ++k) {
      sessions.back()
          ->dataTaskWithRequest(URLRequest(URL::fromString(base + "/ok")),
                                completions.handler(sessions.back()))
          ->resume();
    }
  }
  // Waits for the answers so that the sessions hold established TLS connections, whose release is
  // the work that should overlap the exit.
  ASSERT_TRUE(completions.waitForCount(kSessions * kConnections));
  // One session keeps a request in flight; the others are dropped and free their TLS connections
  // while the process exits.
  static const auto* const busy =
      new std::shared_ptr<URLSession>(URLSession::sessionWithConfiguration(configuration));
  (*busy)->dataTaskWithRequest(URLRequest(URL::fromString(base + "/slow")), nullptr)->resume();
  // The handles are dropped immediately before the exit, so that their wind-down is still going
  // on. The busy session lives on the heap and is never deleted, which keeps its request in flight
  // throughout.
  sessions.clear();
  // std::exit runs the exit handlers and static destructors but does not unwind this frame, so
  // `completions` is not destroyed.
  std::exit(0);
}

// ---- Cookies

TEST(URLSessionCookies, TheSharedStoreKeepsSendsAndDeletesCookies) {
  LoopbackServer server;
  // The process id marks the cookies as this run's own, so that others in the shared store cannot
  // be mistaken for them.
  const std::string name = "hvx_session_" + std::to_string(::getpid());
  ScriptedResponse setting = ScriptedResponse::text(200, "set");
  setting.headers.emplace_back("Set-Cookie", name + "=abc123; Path=/; HttpOnly");
  setting.headers.emplace_back("Set-Cookie", name + "_other=keep; Path=/");
  server.respond("GET", "/set", setting);
  server.respond("GET", "/look", ScriptedResponse::text(200, "look"));

  auto storage = HTTPCookieStorage::sharedHTTPCookieStorage();
  auto first = sessionFor(server);
  auto second = sessionFor(server);  // another session of the default configuration shares the store
  ASSERT_FALSE(load(first, URLRequest(server.url("/set"))).error);
  ASSERT_FALSE(load(second, URLRequest(server.url("/look"))).error);
  auto sent = server.requests().at(1).header("Cookie");
  ASSERT_TRUE(sent);
  // Searches within the field, because one Cookie header carries all the matching cookies,
  // "_other" among them.
  EXPECT_NE(sent->find(name + "=abc123"), std::string::npos);

  std::optional<HTTPCookie> cookie;
  for (const auto& held : storage->cookies()) {
    if (held.name == name) cookie = held;
  }
  ASSERT_TRUE(cookie);
  EXPECT_EQ(cookie->value, "abc123");
  EXPECT_EQ(cookie->domain, "127.0.0.1");
  EXPECT_EQ(cookie->path, "/");
  EXPECT_TRUE(cookie->isHTTPOnly);
  EXPECT_FALSE(cookie->isSecure);
  // The cookie was set without Expires or Max-Age, so it has no date of expiry.
  EXPECT_FALSE(cookie->expiresDate);

  storage->deleteCookie(*cookie);
  std::set<std::string> names;
  for (const auto& held : storage->cookies()) names.insert(held.name);
  EXPECT_EQ(names.count(name), 0u);
  EXPECT_EQ(names.count(name + "_other"), 1u) << "only the named cookie goes";

  server.clearRequests();
  ASSERT_FALSE(load(second, URLRequest(server.url("/look"))).error);
  auto after = server.requests().at(0).header("Cookie").value_or("");
  // The equals sign matters: name + "=" does not occur in name + "_other=keep", so the cookie that
  // was kept cannot make this check fail.
  EXPECT_EQ(after.find(name + "="), std::string::npos);
  EXPECT_NE(after.find(name + "_other=keep"), std::string::npos);

  // The store belongs to the process and not to this test's sessions, so what stays in it would be
  // sent by later tests to the same host.
  for (const auto& held : storage->cookies()) storage->deleteCookie(held);
  EXPECT_TRUE(storage->cookies().empty());
}

TEST(URLSessionCookies, ASessionWithoutAStoreNeitherKeepsNorSendsCookies) {
  LoopbackServer server;
  ScriptedResponse setting = ScriptedResponse::text(200, "set");
  setting.headers.emplace_back("Set-Cookie", "hvx_unstored=1; Path=/");
  server.respond("GET", "/set", setting);
  auto configuration = LoopbackServer::sessionConfiguration();
  // A null store turns cookies off for the session; it does not fall back to the shared one, as
  // the loop at the end confirms.
  configuration.cookieStorage = nullptr;
  auto session = URLSession::sessionWithConfiguration(configuration);
  ASSERT_FALSE(load(session, URLRequest(server.url("/set"))).error);
  // Asks for the same path again: had the first answer's cookie been kept, it would be sent with
  // this request.
  ASSERT_FALSE(load(session, URLRequest(server.url("/set"))).error);
  EXPECT_EQ(server.requests().at(1).header("Cookie"), std::nullopt);
  for (const auto& held : HTTPCookieStorage::sharedHTTPCookieStorage()->cookies()) {
    EXPECT_NE(held.name, "hvx_unstored");
  }
}

TEST(URLSessionShared, TheSharedSessionIsOneAndCannotBeInvalidated) {
  auto shared = URLSession::sharedSession();
  EXPECT_EQ(shared, URLSession::sharedSession());
  EXPECT_EQ(shared->configuration().cookieStorage, HTTPCookieStorage::sharedHTTPCookieStorage());
  EXPECT_EQ(shared->configuration().timeoutIntervalForRequest, 60.0);
  // Has no effect on the shared session, which the load below proves. Otherwise one caller could
  // stop the requests of all the others in the process.
  shared->invalidateAndCancel();
  LoopbackServer server;
  server.respond("GET", "/ok", ScriptedResponse::text(200, "ok"));
  Outcome outcome = load(shared, URLRequest(server.url("/ok")));
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.data, "ok");
}

// ---- Responses

TEST(HTTPURLResponse, StatusTextIsTheLowerCaseReasonPhrase) {
  // 299, 499 and 599 have no phrase of their own and take the one for their class of hundred; 42
  // lies outside the classes and gives "unknown status".
  const std::pair<long, const char*> cases[] = {
      {200, "ok"},
      {204, "no content"},
      {302, "found"},
      {400, "bad request"},
      {401, "unauthorized"},
      {403, "forbidden"},
      {404, "not found"},
      {500, "internal server error"},
      {503, "service unavailable"},
      {299, "success"},
      {499, "client error"},
      {599, "server error"},
      {42, "unknown status"},
  };
  for (const auto& [code, text] : cases) {
    EXPECT_EQ(HTTPURLResponse::localizedStringForStatusCode(code), text) << code;
  }
}

TEST(HTTPURLResponse, HeaderFieldsAreReadIgnoringCase) {
  // The media type is expected in lower case and without its parameters. "Set-Cookie" and
  // "set-cookie" count as one field, and their values are joined in order.
  HTTPURLResponse response(URL::fromString("https://example.com/a"), 200, "HTTP/1.1",
                           {{"Content-Type", "Application/JSON; charset=utf-8"},
                            {"Content-Length", "12"},
                            {"Set-Cookie", "a=1"},
                            {"set-cookie", "b=2"}});
  EXPECT_EQ(response.MIMEType(), "application/json");
  EXPECT_EQ(response.expectedContentLength(), 12);
  EXPECT_EQ(response.valueForHTTPHeaderField("SET-COOKIE"), "a=1, b=2");
  EXPECT_EQ(response.valueForHTTPHeaderField("X-Missing"), std::nullopt);
  HTTPURLResponse bare(std::nullopt, 204, "HTTP/2", {});
  // -1 stands for an unknown length, which keeps a missing Content-Length apart from a stated
  // length of 0.
  EXPECT_EQ(bare.expectedContentLength(), -1);
  EXPECT_EQ(bare.MIMEType(), std::nullopt);
}

TEST(URLSessionConfigurations, EveryTaskOfTheDefaultConfigurationHasABoundedWholeTime) {
  const auto configuration = URLSessionConfiguration::defaultSessionConfiguration();
  EXPECT_EQ(configuration.timeoutIntervalForRequest, 60.0);
  EXPECT_EQ(configuration.timeoutIntervalForResource, URLSessionDefaultResourceTimeoutInterval);
  EXPECT_LE(URLSessionDefaultResourceTimeoutInterval, 600.0);
  URLSessionConfiguration unset;
  // Zero does not mean unlimited: the session replaces it with the default, so a configuration
  // that leaves the value unset is bounded as well.
  unset.timeoutIntervalForResource = 0;
  EXPECT_EQ(URLSession::sessionWithConfiguration(unset)->configuration().timeoutIntervalForResource,
            URLSessionDefaultResourceTimeoutInterval);
}

}  // namespace
}  // namespace hvx::platform
