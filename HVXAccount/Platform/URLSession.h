// URLSession: loading of http and https URLs, HTTP responses and the process-wide cookie store.
//
// A session runs data tasks on libcurl's multi interface, driven by one worker thread of its own.
// Connections are kept alive and reused between tasks of one session (HTTP/2 when the server offers it);
// TLS peer and host verification are always on. Every task's completion handler is called exactly once,
// on the session's own serial delegate queue: with the body and the response on success, or with an error
// in "NSURLErrorDomain" (the failing URL in its userInfo) on failure. A task whose request got no answer
// within the configuration's request time-out (60 s by default) fails with -1001, so no task waits forever.
//
// Answers are bounded: a body longer than the configuration's limit (16 MiB by default) fails with -1103;
// no task follows a redirect from https to http (-1022, before anything is sent over http), and a
// request may refuse redirects altogether. An exception never escapes into libcurl: whatever goes wrong
// inside a transfer ends that task with an error.
//
// Lifetime: a session lives while its handle or any task that has not been delivered holds it. Dropping
// the last handle lets running tasks finish; invalidateAndCancel() cancels them (-999). Once every task's
// completion has run, nothing of the session is ever called again.
//
// All classes here are safe to use from any thread, except that one URLRequest value must not be written
// by two threads at once (it is a plain value).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "HVXAccount/Platform/Clock.h"
#include "HVXAccount/Platform/Dispatch.h"
#include "HVXAccount/Platform/Error.h"
#include "HVXAccount/Platform/Export.h"
#include "HVXAccount/Platform/URL.h"

namespace hvx::platform {

// Header fields in the order they were set or received. Names compare case-insensitively.
using HTTPHeaderFields = std::vector<std::pair<std::string, std::string>>;

class URLSessionCore;

// One cookie of a cookie store.
struct HTTPCookie {
  std::string name;
  std::string value;
  std::string domain;  // a leading "." when the cookie is sent to subdomains too
  std::string path;
  bool isSecure = false;  // sent over https only
  bool isHTTPOnly = false;
  std::optional<Date> expiresDate;  // nullopt: a session cookie, kept until the process ends

  bool operator==(const HTTPCookie& other) const = default;
};

// The cookies that sessions receive and send. There is one store per process, shared by every session
// whose configuration names it (the default configuration does).
class HVX_EXPORT HTTPCookieStorage {
 public:
  static std::shared_ptr<HTTPCookieStorage> sharedHTTPCookieStorage();

  HTTPCookieStorage(const HTTPCookieStorage&) = delete;
  HTTPCookieStorage& operator=(const HTTPCookieStorage&) = delete;
  ~HTTPCookieStorage();

  // Every cookie held now, expired ones excluded.
  std::vector<HTTPCookie> cookies() const;
  // Removes the cookie with the name, domain and path of `cookie` (value and flags are not compared).
  // Nothing happens when there is none. Atomic with respect to cookies set by running tasks.
  void deleteCookie(const HTTPCookie& cookie);

 private:
  struct Impl;
  friend class URLSessionCore;
  HTTPCookieStorage();
  Impl& impl() const { return *impl_; }
  std::unique_ptr<Impl> impl_;
};

// The body limit of a session's configuration unless it sets another: ample for a web service's answer.
inline constexpr std::size_t URLSessionDefaultMaximumResponseBodyLength = 16 * 1024 * 1024;

// The whole time a task of a session may take unless its configuration sets another: long enough for a
// web service's answer on a slow line, short enough that an answer trickling in byte by byte cannot hold
// a caller (and the work queued behind it) for good.
inline constexpr double URLSessionDefaultResourceTimeoutInterval = 5 * 60;

// How a session loads: time-outs, trust, cookies and the size of answers.
struct HVX_EXPORT URLSessionConfiguration {
  // The configuration every session has unless it is given another: 60 s request time-out, 5 minutes
  // resource time-out, the system's certificate store, the shared cookie store.
  static URLSessionConfiguration defaultSessionConfiguration();

  // Seconds a task may go without any progress (connecting, sending, receiving) before it fails
  // with -1001. Values of 0 or less mean the default, 60.
  double timeoutIntervalForRequest = 60.0;
  // Seconds a whole task may take before it fails with -1001. Values of 0 or less mean the default.
  double timeoutIntervalForResource = URLSessionDefaultResourceTimeoutInterval;
  // A PEM file of certificates to trust in place of the system's store (the loopback test servers).
  // Verification of the peer and of the host name stays on either way.
  std::optional<std::string> TLSTrustedCertificatesFile;
  // The cookie store; nullptr: the session neither sends nor keeps cookies.
  std::shared_ptr<HTTPCookieStorage> cookieStorage;
  // The most connections the session opens to one host at a time.
  long HTTPMaximumConnectionsPerHost = 6;
  // The most bytes of a response body, counted after content decoding (gzip, deflate), that a task
  // takes in: a longer body, or a Content-Length above it, ends the task with -1103
  // (NSURLErrorDataLengthExceedsMaximum) and frees what it had received. 0 means the default.
  std::size_t maximumResponseBodyLength = URLSessionDefaultMaximumResponseBodyLength;
};

// What to load: URL, method, header fields and body. A plain value.
class HVX_EXPORT URLRequest {
 public:
  URLRequest() = default;
  explicit URLRequest(std::optional<URL> url) : url_(std::move(url)) {}

  // nullopt: the task fails with -1000 (bad URL).
  const std::optional<URL>& url() const { return url_; }
  void setURL(std::optional<URL> url) { url_ = std::move(url); }

  // "GET" unless set; any token ("POST", "PUT", "DELETE", ...).
  const std::string& HTTPMethod() const { return method_; }
  void setHTTPMethod(std::string method) { method_ = std::move(method); }

  // The body bytes; nullopt: no body. A GET or HEAD request sends no body.
  const std::optional<std::string>& HTTPBody() const { return body_; }
  void setHTTPBody(std::optional<std::string> body) { body_ = std::move(body); }

  // The value of the field `name` (case-insensitive), or nullopt.
  std::optional<std::string> valueForHTTPHeaderField(std::string_view name) const;
  // Sets the field `name` to `value`, replacing any value it had; nullopt removes it. A name or value
  // holding a line break or NUL is not sent.
  void setValue(std::optional<std::string> value, std::string_view name);
  const HTTPHeaderFields& allHTTPHeaderFields() const { return headers_; }

  // Whether the task follows redirects (a 3xx answer with a Location); true unless set. A task that does
  // not gets the 3xx answer itself. Whatever this says, no task follows a redirect from https to http:
  // it fails with -1022 before anything is sent over http.
  bool HTTPShouldFollowRedirects() const { return followsRedirects_; }
  void setHTTPShouldFollowRedirects(bool follows) { followsRedirects_ = follows; }

 private:
  std::optional<URL> url_;
  std::string method_ = "GET";
  bool followsRedirects_ = true;
  std::optional<std::string> body_;
  HTTPHeaderFields headers_;
};

// The answer to a request: its URL (after redirects) and what the answer says of its content.
class HVX_EXPORT URLResponse {
 public:
  URLResponse(std::optional<URL> url, std::optional<std::string> MIMEType, long long expectedContentLength);
  virtual ~URLResponse();

  const std::optional<URL>& url() const { return url_; }
  // The media type of the "Content-Type" field, lower-cased, without parameters.
  const std::optional<std::string>& MIMEType() const { return mimeType_; }
  // The "Content-Length", or -1 when unknown.
  long long expectedContentLength() const { return expectedContentLength_; }

 private:
  std::optional<URL> url_;
  std::optional<std::string> mimeType_;
  long long expectedContentLength_;
};

// The answer of an HTTP server: status code and header fields of the final response.
class HVX_EXPORT HTTPURLResponse final : public URLResponse {
 public:
  HTTPURLResponse(std::optional<URL> url, long statusCode, std::string HTTPVersion,
                  HTTPHeaderFields headerFields);

  long statusCode() const { return statusCode_; }
  const std::string& HTTPVersion() const { return httpVersion_; }  // "HTTP/1.1", "HTTP/2"
  // Fields as received, in order, repeated names included.
  const HTTPHeaderFields& headerFields() const { return headerFields_; }
  // The value of `name` (case-insensitive); the values of a repeated field joined with ", ".
  std::optional<std::string> valueForHTTPHeaderField(std::string_view name) const;

  // The reason phrase of `statusCode`, lower-cased ("not found"); for a code without one, the name of
  // its class ("client error").
  static std::string localizedStringForStatusCode(long statusCode);

 private:
  long statusCode_;
  std::string httpVersion_;
  HTTPHeaderFields headerFields_;
};

// data: the body, nullopt when the task failed. response: the answer (an HTTPURLResponse), or nullptr
// when none arrived; a task that failed after the answer's header (body cut off, time-out) gets both the
// response and the error. error: nullopt on success.
using DataTaskCompletion =
    std::function<void(std::optional<std::string> data, std::shared_ptr<const URLResponse> response,
                       std::optional<Error> error)>;

enum class URLSessionTaskState { Running = 0, Suspended = 1, Canceling = 2, Completed = 3 };

// One request of a session. Made suspended; resume() starts it.
class HVX_EXPORT URLSessionDataTask : public std::enable_shared_from_this<URLSessionDataTask> {
 public:
  URLSessionDataTask(const URLSessionDataTask&) = delete;
  URLSessionDataTask& operator=(const URLSessionDataTask&) = delete;
  ~URLSessionDataTask();

  // Starts the task. Only the first call does anything. On an invalidated session the task completes
  // with -999.
  void resume();
  // Stops the task: unless it has already finished, its completion gets the cancelled error (-999).
  // A task cancelled before resume() completes the same way.
  void cancel();

  URLSessionTaskState state() const;
  std::uint64_t taskIdentifier() const { return identifier_; }
  const URLRequest& originalRequest() const { return request_; }

 private:
  struct Transfer;
  friend class URLSessionCore;
  URLSessionDataTask(std::shared_ptr<URLSessionCore> core, std::uint64_t identifier, URLRequest request,
                     DataTaskCompletion completion);

  const std::shared_ptr<URLSessionCore> core_;
  const std::uint64_t identifier_;
  const URLRequest request_;
  std::unique_ptr<Transfer> transfer_;  // the task's state, and its request while that runs
};

class HVX_EXPORT URLSession {
 public:
  // The process's session with the default configuration; never invalidated.
  static std::shared_ptr<URLSession> sharedSession();
  // A new session with its own connections, worker thread and delegate queue.
  static std::shared_ptr<URLSession> sessionWithConfiguration(URLSessionConfiguration configuration);

  URLSession(const URLSession&) = delete;
  URLSession& operator=(const URLSession&) = delete;
  // Lets running tasks finish and then frees the session (as finishTasksAndInvalidate()).
  ~URLSession();

  const URLSessionConfiguration& configuration() const;
  // The serial queue on which completion handlers run.
  std::shared_ptr<DispatchQueue> delegateQueue() const;

  // A suspended task that loads `request` and then calls `completion` (which may be empty).
  std::shared_ptr<URLSessionDataTask> dataTaskWithRequest(const URLRequest& request,
                                                          DataTaskCompletion completion);
  std::shared_ptr<URLSessionDataTask> dataTaskWithURL(const URL& url, DataTaskCompletion completion);

  // Cancels every task of the session (each completes with -999) and refuses new ones: a task resumed
  // later completes with -999 too. No effect on the shared session.
  void invalidateAndCancel();
  // Lets running tasks finish and refuses new ones (they complete with -999). No effect on the shared
  // session.
  void finishTasksAndInvalidate();

 private:
  explicit URLSession(std::shared_ptr<URLSessionCore> core, bool shared);
  const std::shared_ptr<URLSessionCore> core_;
  const bool shared_;
};

// The error of a transport failure: `code` in NSURLErrorDomain, its description, and the failing URL
// under NSErrorFailingURLKey and NSErrorFailingURLStringKey.
HVX_EXPORT Error URLErrorWithCode(long code, const std::optional<URL>& failingURL);

}  // namespace hvx::platform
