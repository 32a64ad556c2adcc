#include "HVXAccount/Platform/URLSession.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "HVXAccount/Platform/Text.h"

namespace hvx::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The most bytes of one response's header that a task takes in: a longer header ends the task with
// -1011, as a single line over libcurl's own 100 KB does. Below libcurl's limit of the whole header
// (300 KB), which would end the task as if the connection were lost.
constexpr std::size_t kMaximumResponseHeaderLength = 256 * 1024;

// The worker threads of every session, for the end of the process. OpenSSL, under libcurl, frees its
// global state from an exit handler; a worker still inside libcurl then would use freed memory. So the
// registry's own exit handler, which runs first, stops every worker: idle ones leave at once, one in a
// libcurl call leaves after it, and from then on nothing of libcurl or OpenSSL is called by them.
class WorkerRegistry {
 public:
  static WorkerRegistry& shared() {
    static WorkerRegistry* const registry = new WorkerRegistry();  // never destroyed
    return *registry;
  }

  // A worker for `multi` starts. Answers false once the process is exiting.
  bool enter(CURLM* multi) {
    std::lock_guard lock(mutex_);
    if (exiting_) return false;
    ++running_;
    multis_.insert(multi);
    return true;
  }
  // The worker no longer uses `multi` (before its session may be freed).
  void forget(CURLM* multi) {
    std::lock_guard lock(mutex_);
    multis_.erase(multi);
  }
  // The worker has ended: it calls nothing more.
  void leave() {
    std::lock_guard lock(mutex_);
    --running_;
    ended_.notify_all();
  }
  bool exiting() const { return exitingFlag_.load(std::memory_order_acquire); }
  // Keeps what a worker held when the process exits: it is not freed (libcurl may be gone) and stays
  // reachable, so that leak checkers do not report it.
  void keep(std::shared_ptr<void> object) {
    std::lock_guard lock(mutex_);
    kept_.push_back(std::move(object));
  }

  static void onExit() { shared().stopAll(); }

 private:
  void stopAll() {
    std::unique_lock lock(mutex_);
    exiting_ = true;
    exitingFlag_.store(true, std::memory_order_release);
    for (CURLM* multi : multis_) curl_multi_wakeup(multi);
    ended_.wait_for(lock, std::chrono::seconds(2), [&] { return running_ == 0; });
  }

  std::mutex mutex_;
  std::condition_variable ended_;
  bool exiting_ = false;
  std::atomic<bool> exitingFlag_{false};
  int running_ = 0;
  std::set<CURLM*> multis_;
  std::vector<std::shared_ptr<void>> kept_;
};

void ensureCurlInitialized() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);  // OpenSSL registers its exit handler here ...
    WorkerRegistry::shared();
    std::atexit(&WorkerRegistry::onExit);  // ... so this one runs before it
  });
}

std::string trim(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return std::string(text.substr(begin, end - begin));
}

bool isSafeHeaderText(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string descriptionForCode(long code) {
  switch (code) {
    case NSURLErrorCancelled:
      return "cancelled";
    case NSURLErrorBadURL:
      return "The URL is not valid.";
    case NSURLErrorTimedOut:
      return "The request timed out.";
    case NSURLErrorUnsupportedURL:
      return "The URL's scheme is not supported.";
    case NSURLErrorCannotFindHost:
      return "A server with the specified hostname could not be found.";
    case NSURLErrorCannotConnectToHost:
      return "Could not connect to the server.";
    case NSURLErrorNetworkConnectionLost:
      return "The network connection was lost.";
    case NSURLErrorHTTPTooManyRedirects:
      return "There were too many redirects.";
    case NSURLErrorNotConnectedToInternet:
      return "The Internet connection appears to be offline.";
    case NSURLErrorBadServerResponse:
      return "The server sent an answer that could not be read.";
    case NSURLErrorCannotDecodeRawData:
      return "The server's answer could not be decoded.";
    case NSURLErrorSecureConnectionFailed:
      return "A TLS error occurred and a secure connection to the server cannot be made.";
    case NSURLErrorServerCertificateHasBadDate:
      return "The certificate for this server has expired.";
    case NSURLErrorServerCertificateUntrusted:
      return "The certificate for this server is not trusted.";
    case NSURLErrorServerCertificateNotYetValid:
      return "The certificate for this server is not yet valid.";
    case NSURLErrorDataLengthExceedsMaximum:
      return "The resource exceeds the maximum size allowed.";
    case NSURLErrorAppTransportSecurityRequiresSecureConnection:
      return "The resource could not be loaded because a secure connection is required.";
    default:
      return "An unknown error occurred.";
  }
}

// The NSURLErrorDomain code of a libcurl failure of a transfer that began with an https URL when
// `startedSecure`.
long codeForCurlResult(CURLcode result, CURL* easy, bool startedSecure) {
  switch (result) {
    case CURLE_UNSUPPORTED_PROTOCOL: {
      // Such a transfer allows redirects to https only; one to http ends here, before it is sent.
      char* url = nullptr;
      curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
      if (startedSecure && url && equalsIgnoringASCIICase(std::string_view(url).substr(0, 5), "http:")) {
        return NSURLErrorAppTransportSecurityRequiresSecureConnection;
      }
      return NSURLErrorUnsupportedURL;
    }
    case CURLE_URL_MALFORMAT:
      return NSURLErrorBadURL;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return NSURLErrorCannotFindHost;
    case CURLE_COULDNT_CONNECT: {
      long osError = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osError);
      if (osError == ENETUNREACH || osError == ENETDOWN || osError == EHOSTUNREACH) {
        return NSURLErrorNotConnectedToInternet;
      }
      return NSURLErrorCannotConnectToHost;
    }
    case CURLE_OPERATION_TIMEDOUT:
      return NSURLErrorTimedOut;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      return NSURLErrorNetworkConnectionLost;
    case CURLE_WEIRD_SERVER_REPLY:
      return NSURLErrorBadServerResponse;
    case CURLE_TOO_MANY_REDIRECTS:
      return NSURLErrorHTTPTooManyRedirects;
    case CURLE_BAD_CONTENT_ENCODING:
      return NSURLErrorCannotDecodeRawData;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: {
      long verifyResult = X509_V_OK;
      curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
      if (verifyResult == X509_V_ERR_CERT_HAS_EXPIRED) return NSURLErrorServerCertificateHasBadDate;
      if (verifyResult == X509_V_ERR_CERT_NOT_YET_VALID) return NSURLErrorServerCertificateNotYetValid;
      return NSURLErrorServerCertificateUntrusted;
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return NSURLErrorSecureConnectionFailed;
    case CURLE_ABORTED_BY_CALLBACK:
      return NSURLErrorCancelled;
    default:
      return NSURLErrorUnknown;
  }
}

std::optional<std::string> mimeTypeOf(const std::optional<std::string>& contentType) {
  if (!contentType) return std::nullopt;
  std::string type = trim(std::string_view(*contentType).substr(0, contentType->find(';')));
  if (type.empty()) return std::nullopt;
  return lowercasedASCII(type);
}

std::optional<std::string> headerValue(const HTTPHeaderFields& fields, std::string_view name) {
  std::optional<std::string> value;
  for (const auto& [fieldName, fieldValue] : fields) {
    if (!equalsIgnoringASCIICase(fieldName, name)) continue;
    if (value) {
      *value += ", ";
      *value += fieldValue;
    } else {
      value = fieldValue;
    }
  }
  return value;
}

}  // namespace

Error URLErrorWithCode(long code, const std::optional<URL>& failingURL) {
  nlohmann::json info = nlohmann::json::object();
  if (failingURL) {
    info[NSURLErrorFailingURLErrorKey] = failingURL->absoluteString();
    info[NSURLErrorFailingURLStringErrorKey] = failingURL->absoluteString();
  }
  return Error::withDescription(NSURLErrorDomain, code, descriptionForCode(code), info);
}

// ---------------------------------------------------------------------------------------------------
// Cookie store

struct HTTPCookieStorage::Impl {
  CURLSH* share = nullptr;
  // Guards the cookie jar. Recursive, so that deleteCookie can hold it across several libcurl calls,
  // each of which takes it again.
  std::recursive_mutex cookieMutex;
  std::mutex shareMutex;
  // An easy handle attached to the share, through which the store reads and edits the jar.
  std::mutex editorMutex;
  CURL* editor = nullptr;

  // libcurl's lock callbacks. A mutex that cannot be locked leaves nothing to recover: noexcept ends the
  // process rather than let the exception unwind through libcurl.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) noexcept {
    auto* impl = static_cast<Impl*>(self);
    if (data == CURL_LOCK_DATA_COOKIE) {
      impl->cookieMutex.lock();
    } else {
      impl->shareMutex.lock();
    }
  }
  static void unlock(CURL*, curl_lock_data data, void* self) noexcept {
    auto* impl = static_cast<Impl*>(self);
    if (data == CURL_LOCK_DATA_COOKIE) {
      impl->cookieMutex.unlock();
    } else {
      impl->shareMutex.unlock();
    }
  }

  // The jar in libcurl's Netscape line format. REQUIRES: editorMutex held.
  std::vector<std::string> cookieLinesLocked() {
    std::vector<std::string> lines;
    curl_slist* list = nullptr;
    if (curl_easy_getinfo(editor, CURLINFO_COOKIELIST, &list) != CURLE_OK) return lines;
    for (curl_slist* item = list; item; item = item->next) lines.emplace_back(item->data);
    curl_slist_free_all(list);
    return lines;
  }
};

namespace {

// Parses one Netscape cookie line: domain, subdomains flag, path, secure flag, expiry, name, value.
std::optional<HTTPCookie> parseCookieLine(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    std::size_t tab = line.find('\t', start);
    fields.push_back(
        line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (fields.size() < 7) return std::nullopt;
  HTTPCookie cookie;
  std::string_view domain = fields[0];
  constexpr std::string_view kHTTPOnlyPrefix = "#HttpOnly_";
  if (domain.substr(0, kHTTPOnlyPrefix.size()) == kHTTPOnlyPrefix) {
    cookie.isHTTPOnly = true;
    domain.remove_prefix(kHTTPOnlyPrefix.size());
  }
  cookie.domain = std::string(domain);
  cookie.path = std::string(fields[2]);
  cookie.isSecure = fields[3] == "TRUE";
  long long expires = std::strtoll(std::string(fields[4]).c_str(), nullptr, 10);
  if (expires > 0) cookie.expiresDate = dateWithTimeIntervalSince1970(static_cast<double>(expires));
  cookie.name = std::string(fields[5]);
  cookie.value = std::string(fields[6]);
  return cookie;
}

bool sameCookie(const HTTPCookie& a, const HTTPCookie& b) {
  return a.name == b.name && equalsIgnoringASCIICase(a.domain, b.domain) && a.path == b.path;
}

}  // namespace

HTTPCookieStorage::HTTPCookieStorage() : impl_(std::make_unique<Impl>()) {
  ensureCurlInitialized();
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  impl_->editor = curl_easy_init();
  curl_easy_setopt(impl_->editor, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(impl_->editor, CURLOPT_COOKIEFILE, "");
}

HTTPCookieStorage::~HTTPCookieStorage() {
  curl_easy_cleanup(impl_->editor);
  curl_share_cleanup(impl_->share);
}

std::shared_ptr<HTTPCookieStorage> HTTPCookieStorage::sharedHTTPCookieStorage() {
  // Never destroyed: sessions' worker threads may still use it while the process exits.
  static const auto* const storage =
      new std::shared_ptr<HTTPCookieStorage>(std::shared_ptr<HTTPCookieStorage>(new HTTPCookieStorage()));
  return *storage;
}

std::vector<HTTPCookie> HTTPCookieStorage::cookies() const {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(impl_->editorMutex);
    lines = impl_->cookieLinesLocked();
  }
  // libcurl expires cookies by the system clock, so the store does too (not by a clock a test installed).
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::vector<HTTPCookie> result;
  for (const auto& line : lines) {
    auto cookie = parseCookieLine(line);
    if (!cookie) continue;
    if (cookie->expiresDate && timeIntervalSince1970(*cookie->expiresDate) <= now) continue;
    result.push_back(std::move(*cookie));
  }
  return result;
}

void HTTPCookieStorage::deleteCookie(const HTTPCookie& cookie) {
  std::lock_guard editorLock(impl_->editorMutex);
  std::lock_guard jarLock(impl_->cookieMutex);  // no task changes the jar until the edit is done
  std::vector<std::string> lines = impl_->cookieLinesLocked();
  bool found = false;
  for (const auto& line : lines) {
    auto parsed = parseCookieLine(line);
    if (parsed && sameCookie(*parsed, cookie)) found = true;
  }
  if (!found) return;
  // libcurl removes cookies only all at once: empty the jar, then put back every other cookie.
  curl_easy_setopt(impl_->editor, CURLOPT_COOKIELIST, "ALL");
  for (const auto& line : lines) {
    auto parsed = parseCookieLine(line);
    if (!parsed || sameCookie(*parsed, cookie)) continue;
    curl_easy_setopt(impl_->editor, CURLOPT_COOKIELIST, line.c_str());
  }
}

// ---------------------------------------------------------------------------------------------------
// Requests and responses

std::optional<std::string> URLRequest::valueForHTTPHeaderField(std::string_view name) const {
  for (const auto& [fieldName, value] : headers_) {
    if (equalsIgnoringASCIICase(fieldName, name)) return value;
  }
  return std::nullopt;
}

void URLRequest::setValue(std::optional<std::string> value, std::string_view name) {
  auto it = std::find_if(headers_.begin(), headers_.end(),
                         [&](const auto& field) { return equalsIgnoringASCIICase(field.first, name); });
  if (!value) {
    if (it != headers_.end()) headers_.erase(it);
    return;
  }
  if (it != headers_.end()) {
    it->second = std::move(*value);
  } else {
    headers_.emplace_back(std::string(name), std::move(*value));
  }
}

URLResponse::URLResponse(std::optional<URL> url, std::optional<std::string> MIMEType,
                         long long expectedContentLength)
    : url_(std::move(url)), mimeType_(std::move(MIMEType)), expectedContentLength_(expectedContentLength) {}

URLResponse::~URLResponse() = default;

HTTPURLResponse::HTTPURLResponse(std::optional<URL> url, long statusCode, std::string HTTPVersion,
                                 HTTPHeaderFields headerFields)
    : URLResponse(
          std::move(url), mimeTypeOf(headerValue(headerFields, "Content-Type")),
          [&] {
            auto length = headerValue(headerFields, "Content-Length");
            if (!length || length->empty() || length->find_first_not_of("0123456789") != std::string::npos) {
              return -1LL;
            }
            return std::strtoll(length->c_str(), nullptr, 10);
          }()),
      statusCode_(statusCode),
      httpVersion_(std::move(HTTPVersion)),
      headerFields_(std::move(headerFields)) {}

std::optional<std::string> HTTPURLResponse::valueForHTTPHeaderField(std::string_view name) const {
  return headerValue(headerFields_, name);
}

namespace {

// The reason phrase of every registered status code, lower-cased, in the order of the codes.
struct ReasonPhrase {
  long statusCode;
  const char* phrase;
};
constexpr ReasonPhrase kReasonPhrases[] = {
    {100, "continue"},
    {101, "switching protocols"},
    {102, "processing"},
    {103, "early hints"},
    {200, "ok"},
    {201, "created"},
    {202, "accepted"},
    {203, "non-authoritative information"},
    {204, "no content"},
    {205, "reset content"},
    {206, "partial content"},
    {207, "multi-status"},
    {208, "already reported"},
    {226, "im used"},
    {300, "multiple choices"},
    {301, "moved permanently"},
    {302, "found"},
    {303, "see other"},
    {304, "not modified"},
    {305, "use proxy"},
    {307, "temporary redirect"},
    {308, "permanent redirect"},
    {400, "bad request"},
    {401, "unauthorized"},
    {402, "payment required"},
    {403, "forbidden"},
    {404, "not found"},
    {405, "method not allowed"},
    {406, "not acceptable"},
    {407, "proxy authentication required"},
    {408, "request timeout"},
    {409, "conflict"},
    {410, "gone"},
    {411, "length required"},
    {412, "precondition failed"},
    {413, "content too large"},
    {414, "uri too long"},
    {415, "unsupported media type"},
    {416, "range not satisfiable"},
    {417, "expectation failed"},
    {421, "misdirected request"},
    {422, "unprocessable content"},
    {423, "locked"},
    {424, "failed dependency"},
    {425, "too early"},
    {426, "upgrade required"},
    {428, "precondition required"},
    {429, "too many requests"},
    {431, "request header fields too large"},
    {451, "unavailable for legal reasons"},
    {500, "internal server error"},
    {501, "not implemented"},
    {502, "bad gateway"},
    {503, "service unavailable"},
    {504, "gateway timeout"},
    {505, "http version not supported"},
    {506, "variant also negotiates"},
    {507, "insufficient storage"},
    {508, "loop detected"},
    {510, "not extended"},
    {511, "network authentication required"},
};

}  // namespace

std::string HTTPURLResponse::localizedStringForStatusCode(long statusCode) {
  const auto* found =
      std::lower_bound(std::begin(kReasonPhrases), std::end(kReasonPhrases), statusCode,
                       [](const ReasonPhrase& entry, long code) { return entry.statusCode < code; });
  if (found != std::end(kReasonPhrases) && found->statusCode == statusCode) return found->phrase;
  static constexpr const char* kClassNames[] = {"informational", "success", "redirected", "client error",
                                                "server error"};
  if (statusCode >= 100 && statusCode < 600) return kClassNames[statusCode / 100 - 1];
  return "unknown status";
}

// ---------------------------------------------------------------------------------------------------
// A running request's libcurl side

namespace {

// Why the session refuses `request` before sending anything: the NSURLErrorDomain code, or nullopt when
// it may go out.
std::optional<long> refusalOf(const URLRequest& request) {
  if (!request.url()) return NSURLErrorBadURL;
  const URLComponents components = URLComponents::fromURL(*request.url());
  const std::string scheme = lowercasedASCII(components.scheme.value_or(""));
  if (scheme.empty()) return NSURLErrorBadURL;
  if (scheme != "http" && scheme != "https") return NSURLErrorUnsupportedURL;
  if (components.host.value_or("").empty()) return NSURLErrorBadURL;
  return std::nullopt;
}

// What a task's completion is called with.
struct Answer {
  std::optional<std::string> data;
  std::shared_ptr<const URLResponse> response;
  std::optional<Error> error;
};

}  // namespace

// The libcurl side of one request on the wire: its easy handle and header list, set up from the request
// and the session's configuration and freed with it, and the callbacks through which libcurl hands over
// the answer, with what they have taken in. Used by the session's worker thread only. No callback lets
// an exception escape into libcurl: each ends the transfer with an error code instead.
class RunningRequest {
 public:
  // A handle for `request`, which refusalOf lets go out, or nullptr when libcurl cannot make one.
  // `cookies` is the share of the session's cookie store, or nullptr. `request` must outlive the
  // running request: its body is sent from where it is.
  static std::unique_ptr<RunningRequest> make(const URLRequest& request,
                                              const URLSessionConfiguration& configuration, CURLSH* cookies) {
    CURL* easy = curl_easy_init();
    if (!easy) return nullptr;
    auto running = std::unique_ptr<RunningRequest>(new RunningRequest(request, easy));
    running->configure(configuration, cookies);
    return running;
  }

  ~RunningRequest() {
    curl_easy_cleanup(easy_);
    curl_slist_free_all(headerList_);
  }
  RunningRequest(const RunningRequest&) = delete;
  RunningRequest& operator=(const RunningRequest&) = delete;

  CURL* easy() const { return easy_; }
  // When the request last made progress: connecting, sending or receiving.
  SteadyClock::time_point lastProgress() const { return lastProgress_; }

  // The final response, or nullptr when no status line arrived. Takes the received header fields: call
  // it once.
  std::shared_ptr<const URLResponse> takeResponse() {
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status <= 0) return nullptr;
    char* effective = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective);
    // Parsed again only after a redirect.
    std::optional<URL> url = (effective && url_ != effective) ? URL::fromString(effective) : std::nullopt;
    if (!url) url = request_.url();
    return std::make_shared<HTTPURLResponse>(std::move(url), status, responseVersion_,
                                             std::move(responseHeaders_));
  }

  // What the completion gets once libcurl has ended the transfer with `result`. Call it once.
  Answer finish(CURLcode result) {
    Answer answer{std::nullopt, takeResponse(), std::nullopt};
    if (result == CURLE_OK && !failure_) {
      answer.data = std::move(received_);
      return answer;
    }
    const long code = codeOf(result);
    // A redirect refused for leaving https is no answer to the request: its 3xx is not handed on.
    if (code == NSURLErrorAppTransportSecurityRequiresSecureConnection) answer.response = nullptr;
    answer.error = URLErrorWithCode(code, request_.url());
    if (!failure_ && errorBuffer_[0] != '\0') {
      answer.error->userInfo[NSUnderlyingErrorKey] = {{"domain", "libcurl"},
                                                      {"code", static_cast<long>(result)},
                                                      {NSLocalizedDescriptionKey, std::string(errorBuffer_)}};
    }
    return answer;
  }

 private:
  RunningRequest(const URLRequest& request, CURL* easy)
      : request_(request),
        easy_(easy),
        url_(request.url()->absoluteString()),
        secure_(request.url()->scheme() == "https"),
        lastProgress_(SteadyClock::now()) {}

  void configure(const URLSessionConfiguration& configuration, CURLSH* cookies) {
    CURL* const easy = easy_;
    curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer_);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // No redirect from https to http: a transfer that starts at https is not even let connect to an http
    // URL, and onPrerequest stops one that reached https through a redirect before it sends over http.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, secure_ ? "https" : "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request_.HTTPShouldFollowRedirects() ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 16L);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &onPrerequest);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "HVXAccount/1.0");
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Over TLS the protocol is known once the handshake is done (ALPN), so waiting for a connection
    // that may carry HTTP/2 streams costs little; a cleartext connection tells only with its answer.
    if (secure_) {
      curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    }

    // Trust: verification of the peer's chain and of the host name is never turned off.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (configuration.TLSTrustedCertificatesFile) {
      curl_easy_setopt(easy, CURLOPT_CAINFO, configuration.TLSTrustedCertificatesFile->c_str());
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }

    const long requestTimeoutMs = static_cast<long>(configuration.timeoutIntervalForRequest * 1000.0);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, requestTimeoutMs));
    const double resourceMs = configuration.timeoutIntervalForResource * 1000.0;
    curl_easy_setopt(
        easy, CURLOPT_TIMEOUT_MS,
        resourceMs >= static_cast<double>(LONG_MAX) ? 0L : std::max(1L, static_cast<long>(resourceMs)));

    if (cookies) {
      curl_easy_setopt(easy, CURLOPT_SHARE, cookies);
      curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");  // turns the cookie engine on for the shared jar
    }

    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

    bodyLimit_ = configuration.maximumResponseBodyLength;
    setHeaderFields(setMethodAndBody());
  }

  // Sets the request's method and body; answers whether a body is sent.
  bool setMethodAndBody() {
    CURL* const easy = easy_;
    const std::string method = request_.HTTPMethod().empty() ? std::string("GET") : request_.HTTPMethod();
    expectsBody_ = method != "HEAD";
    bool sendsBody = false;
    if (method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      if (request_.HTTPBody() || method == "POST" || method == "PUT" || method == "PATCH") {
        const std::string* body = request_.HTTPBody() ? &*request_.HTTPBody() : nullptr;
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body ? body->data() : "");
        sendsBody = true;
      }
      if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    return sendsBody;
  }

  // Sets the request's header fields, leaving out those that cannot be sent safely.
  void setHeaderFields(bool sendsBody) {
    curl_slist* list = nullptr;
    bool hasContentType = false;
    for (const auto& [name, value] : request_.allHTTPHeaderFields()) {
      if (name.empty() || !isSafeHeaderText(name) || !isSafeHeaderText(value) ||
          name.find(':') != std::string::npos) {
        continue;
      }
      if (equalsIgnoringASCIICase(name, "Content-Type")) hasContentType = true;
      std::string line = trim(value).empty() ? name + ";" : name + ": " + value;
      list = curl_slist_append(list, line.c_str());
    }
    // libcurl would add a form Content-Type to every body and wait for "100 Continue" on large ones.
    if (sendsBody && !hasContentType) list = curl_slist_append(list, "Content-Type:");
    list = curl_slist_append(list, "Expect:");
    headerList_ = list;
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, list);
  }

  // Ends the transfer from a callback with `code`, freeing the body received so far. Answers what the
  // callback returns to make libcurl stop.
  std::size_t fail(long code) noexcept {
    if (!failure_) failure_ = code;
    received_ = std::string();
    return 0;
  }

  // The error code of a transfer that ended with `result`.
  long codeOf(CURLcode result) const {
    if (failure_) return *failure_;
    // libcurl refuses a header line over 100 KB as if memory had run out.
    if (result == CURLE_OUT_OF_MEMORY && awaitingHeader_) return NSURLErrorBadServerResponse;
    return codeForCurlResult(result, easy_, secure_);
  }

  static size_t onBody(char* data, size_t size, size_t count, void* context) noexcept {
    auto& self = *static_cast<RunningRequest*>(context);
    const std::size_t length = size * count;
    self.lastProgress_ = SteadyClock::now();
    if (length > self.bodyLimit_ - self.received_.size()) {
      return self.fail(NSURLErrorDataLengthExceedsMaximum);
    }
    try {
      self.received_.append(data, length);
    } catch (...) {
      return self.fail(NSURLErrorUnknown);
    }
    return length;
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* context) noexcept {
    auto& self = *static_cast<RunningRequest*>(context);
    try {
      self.lastProgress_ = SteadyClock::now();
      std::string_view line(data, size * count);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
      self.headerLength_ += size * count;
      if (line.substr(0, 5) == "HTTP/") {
        // A new response begins (after a redirect or an interim 1xx answer): only the last one counts.
        self.awaitingHeader_ = true;
        self.headerLength_ = size * count;
        self.responseHeaders_.clear();
        const std::size_t space = std::min(line.find(' '), line.size());
        self.responseVersion_ = std::string(line.substr(0, space));
        const std::string_view status = line.substr(std::min(space + 1, line.size()), 3);
        self.responseStatus_ = 0;
        std::from_chars(status.data(), status.data() + status.size(), self.responseStatus_);
      } else if (self.headerLength_ > kMaximumResponseHeaderLength) {
        return self.fail(NSURLErrorBadServerResponse);
      } else if (line.empty()) {
        self.awaitingHeader_ = false;
        if (self.declaresTooLongABody()) return self.fail(NSURLErrorDataLengthExceedsMaximum);
      } else if (line.front() == ' ' || line.front() == '\t') {
        if (!self.responseHeaders_.empty()) self.responseHeaders_.back().second += " " + trim(line);
      } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        self.responseHeaders_.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
      }
      return size * count;
    } catch (...) {
      return self.fail(NSURLErrorUnknown);
    }
  }

  // At the end of a response's header: whether it announces a body longer than the limit.
  bool declaresTooLongABody() const {
    const long status = responseStatus_;
    if (!expectsBody_ || status < 200 || status == 204 || status == 304) return false;
    const auto length = headerValue(responseHeaders_, "Content-Length");
    if (!length) return false;
    std::uint64_t declared = 0;
    const char* end = length->data() + length->size();
    const auto [stop, fault] = std::from_chars(length->data(), end, declared);
    if (stop != end) return false;  // not a length: libcurl refuses it
    return fault == std::errc::result_out_of_range || declared > bodyLimit_;
  }

  static int onProgress(void* context, curl_off_t, curl_off_t downloaded, curl_off_t,
                        curl_off_t uploaded) noexcept {
    auto& self = *static_cast<RunningRequest*>(context);
    if (downloaded != self.downloaded_ || uploaded != self.uploaded_) {
      self.downloaded_ = downloaded;
      self.uploaded_ = uploaded;
      self.lastProgress_ = SteadyClock::now();
    }
    return 0;
  }

  // Called before each request of the transfer (the first and every redirect) is sent.
  static int onPrerequest(void* context, char*, char*, int, int) noexcept {
    auto& self = *static_cast<RunningRequest*>(context);
    char* scheme = nullptr;
    curl_easy_getinfo(self.easy_, CURLINFO_SCHEME, &scheme);
    const bool secure = scheme && equalsIgnoringASCIICase(scheme, "https");
    if (self.reachedSecure_ && !secure) {
      self.fail(NSURLErrorAppTransportSecurityRequiresSecureConnection);
      return CURL_PREREQFUNC_ABORT;
    }
    self.reachedSecure_ = self.reachedSecure_ || secure;
    self.awaitingHeader_ = true;
    return CURL_PREREQFUNC_OK;
  }

  const URLRequest& request_;
  CURL* const easy_;
  curl_slist* headerList_ = nullptr;
  const std::string url_;    // the request's URL, as libcurl got it
  const bool secure_;        // the request's URL is https
  bool expectsBody_ = true;  // not a HEAD request
  std::size_t bodyLimit_ = URLSessionDefaultMaximumResponseBodyLength;
  std::string received_;  // never longer than bodyLimit_
  HTTPHeaderFields responseHeaders_;
  std::string responseVersion_;
  long responseStatus_ = 0;       // of the response whose header is arriving
  bool awaitingHeader_ = false;   // a request has been sent and its answer's header is not complete
  std::size_t headerLength_ = 0;  // bytes of that header so far
  bool reachedSecure_ = false;    // some request of the transfer (the first or a redirect) went over https
  std::optional<long> failure_;   // the error code with which a callback ended the transfer
  SteadyClock::time_point lastProgress_;
  curl_off_t downloaded_ = 0;
  curl_off_t uploaded_ = 0;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
};

// ---------------------------------------------------------------------------------------------------
// Tasks and the session's worker

// A task's place in the state machine, guarded by the core's mutex, and its running request, which only
// the worker thread touches.
struct URLSessionDataTask::Transfer {
  URLSessionTaskState state = URLSessionTaskState::Suspended;
  DataTaskCompletion completion;
  std::unique_ptr<RunningRequest> running;  // while the request is on the wire
};

class URLSessionCore : public std::enable_shared_from_this<URLSessionCore> {
 public:
  explicit URLSessionCore(URLSessionConfiguration configuration)
      : configuration_(std::move(configuration)),
        delegateQueue_(DispatchQueue::createSerial("com.halvex.platform.URLSession.delegate")) {
    ensureCurlInitialized();
    if (configuration_.timeoutIntervalForRequest <= 0) configuration_.timeoutIntervalForRequest = 60.0;
    if (configuration_.timeoutIntervalForResource <= 0) {
      configuration_.timeoutIntervalForResource = URLSessionDefaultResourceTimeoutInterval;
    }
    if (configuration_.maximumResponseBodyLength == 0) {
      configuration_.maximumResponseBodyLength = URLSessionDefaultMaximumResponseBodyLength;
    }
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS,
                      std::max(1L, configuration_.HTTPMaximumConnectionsPerHost));
    // Idle connections stay for the next burst: libcurl's default cache shrinks with the number of
    // transfers, so the connections of a burst would close as it ends and the next one would reconnect.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS,
                      4 * std::max(1L, configuration_.HTTPMaximumConnectionsPerHost));
  }

  ~URLSessionCore() {
    // Only reached once the worker has ended (it holds the core while it runs).
    curl_multi_cleanup(multi_);
  }

  const URLSessionConfiguration& configuration() const { return configuration_; }
  const std::shared_ptr<DispatchQueue>& delegateQueue() const { return delegateQueue_; }

  std::shared_ptr<URLSessionDataTask> makeTask(const URLRequest& request, DataTaskCompletion completion) {
    auto task = std::shared_ptr<URLSessionDataTask>(new URLSessionDataTask(
        shared_from_this(), nextIdentifier_.fetch_add(1), request, std::move(completion)));
    return task;
  }

  void resume(const std::shared_ptr<URLSessionDataTask>& task) {
    Command command{CommandKind::Start, task};  // built before the lock
    std::unique_lock lock(mutex_);
    auto& transfer = *task->transfer_;
    if (transfer.state != URLSessionTaskState::Suspended) return;
    if (invalidated_) {
      deliverLocked(lock, task, failure(cancelledError(*task)));
      return;
    }
    transfer.state = URLSessionTaskState::Running;
    postLocked(lock, std::move(command));
  }

  void cancel(const std::shared_ptr<URLSessionDataTask>& task) {
    Command command{CommandKind::Cancel, task};
    std::unique_lock lock(mutex_);
    auto& transfer = *task->transfer_;
    if (transfer.state == URLSessionTaskState::Suspended) {
      deliverLocked(lock, task, failure(cancelledError(*task)));
      return;
    }
    if (transfer.state != URLSessionTaskState::Running) return;
    transfer.state = URLSessionTaskState::Canceling;
    postLocked(lock, std::move(command));
  }

  URLSessionTaskState state(const URLSessionDataTask& task) const {
    std::lock_guard lock(mutex_);
    return task.transfer_->state;
  }

  void invalidate(bool cancelRunning) {
    std::unique_lock lock(mutex_);
    invalidated_ = true;
    if (!workerRunning_) return;  // no worker: no task is running
    if (cancelRunning) pending_.push_back(Command{CommandKind::CancelAll, nullptr});
    hasPending_.store(true, std::memory_order_release);
    lock.unlock();
    curl_multi_wakeup(multi_);
  }

  void releaseHandle() {
    std::unique_lock lock(mutex_);
    handleReleased_ = true;
    hasPending_.store(true, std::memory_order_release);
    const bool wake = workerRunning_;
    lock.unlock();
    if (wake) curl_multi_wakeup(multi_);
  }

 private:
  enum class CommandKind { Start, Cancel, CancelAll };
  struct Command {
    CommandKind kind;
    std::shared_ptr<URLSessionDataTask> task;
  };

  // Queues `command` for the worker, starting the worker when none runs, and wakes it when it sleeps.
  // REQUIRES: mutex_ held through `lock`; releases it. The wake-up is sent outside the lock, so the
  // worker it wakes does not at once wait for the mutex.
  void postLocked(std::unique_lock<std::mutex>& lock, Command command) {
    pending_.push_back(std::move(command));
    hasPending_.store(true, std::memory_order_release);
    if (!workerRunning_) {
      startWorkerLocked(lock);
      return;
    }
    // Later commands ride on the first one's wake-up until the worker takes them; an awake worker
    // looks for commands before it sleeps.
    const bool wake = workerAsleep_ && pending_.size() == 1;
    lock.unlock();
    if (wake) curl_multi_wakeup(multi_);
  }

  // Starts the worker thread for the commands waiting. REQUIRES: mutex_ held through `lock`; releases it.
  void startWorkerLocked(std::unique_lock<std::mutex>& lock) {
    auto& registry = WorkerRegistry::shared();
    if (!registry.enter(multi_)) {  // the process is exiting: nothing starts any more
      lock.unlock();
      return;
    }
    try {
      std::thread([self = shared_from_this()]() mutable {
        auto& registry = WorkerRegistry::shared();
        self->run();
        if (registry.exiting()) {
          registry.keep(std::move(self));
        } else {
          registry.forget(self->multi_);
          self.reset();  // may free the session, and its connections with it
        }
        registry.leave();
      }).detach();
      workerRunning_ = true;
      lock.unlock();
    } catch (const std::system_error&) {
      registry.forget(multi_);
      registry.leave();
      // No thread for the worker: the task cannot run; it fails rather than wait forever.
      auto task = std::move(pending_.back().task);
      pending_.pop_back();
      deliverLocked(lock, task, failure(URLErrorWithCode(NSURLErrorUnknown, task->request_.url())));
    }
  }

  static Answer failure(Error error) { return Answer{std::nullopt, nullptr, std::move(error)}; }

  // Marks the task completed and queues its completion with `answer` on the delegate queue, once.
  // REQUIRES: mutex_ held through `lock`; releases it.
  void deliverLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<URLSessionDataTask>& task,
                     Answer answer) {
    auto& transfer = *task->transfer_;
    if (transfer.state == URLSessionTaskState::Completed) return;
    transfer.state = URLSessionTaskState::Completed;
    DataTaskCompletion completion = std::move(transfer.completion);
    transfer.completion = nullptr;
    lock.unlock();
    delegateQueue_->async([task, completion = std::move(completion), answer = std::move(answer)]() mutable {
      if (completion) completion(std::move(answer.data), std::move(answer.response), std::move(answer.error));
    });
  }

  void deliver(const std::shared_ptr<URLSessionDataTask>& task, Answer answer) {
    std::unique_lock lock(mutex_);
    deliverLocked(lock, task, std::move(answer));
  }

  // The worker: runs until the session is released or invalidated and no task is left.
  void run() {
    std::vector<Command> commands;  // swapped with pending_, so both keep their capacity
    bool busy = false;              // the last round did something: more is likely to follow soon
    for (;;) {
      bool winding = false;
      if (WorkerRegistry::shared().exiting()) return;
      {
        std::lock_guard lock(mutex_);
        commands.swap(pending_);
        hasPending_.store(false, std::memory_order_relaxed);
        workerAsleep_ = false;
        winding = handleReleased_ || invalidated_;
        if (commands.empty() && active_.empty() && winding) {
          workerRunning_ = false;
          return;
        }
      }
      busy = busy || !commands.empty();
      for (auto& command : commands) {
        switch (command.kind) {
          case CommandKind::Start:
            start(command.task);
            break;
          case CommandKind::Cancel:
            finishActive(command.task, cancelledError(*command.task));
            break;
          case CommandKind::CancelAll: {
            std::vector<std::shared_ptr<URLSessionDataTask>> running;
            for (auto& [easy, task] : active_) running.push_back(task);
            for (auto& task : running) finishActive(task, cancelledError(*task));
            break;
          }
        }
      }
      commands.clear();

      int runningHandles = 0;
      curl_multi_perform(multi_, &runningHandles);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        auto it = active_.find(message->easy_handle);
        if (it == active_.end()) continue;
        auto task = it->second;
        complete(task, message->data.result);
        busy = true;
      }

      const auto now = SteadyClock::now();
      const auto idleLimit = std::chrono::duration_cast<SteadyClock::duration>(
          std::chrono::duration<double>(configuration_.timeoutIntervalForRequest));
      std::optional<SteadyClock::time_point> nextDeadline;
      std::vector<std::shared_ptr<URLSessionDataTask>> expired;
      for (auto& [easy, task] : active_) {
        auto deadline = task->transfer_->running->lastProgress() + idleLimit;
        if (deadline <= now) {
          expired.push_back(task);
        } else {
          nextDeadline = std::min(nextDeadline.value_or(deadline), deadline);
        }
      }
      for (auto& task : expired) {
        finishActive(task, URLErrorWithCode(NSURLErrorTimedOut, task->request_.url()), /*keepResponse=*/true);
      }
      if (!expired.empty()) continue;
      if (active_.empty() && winding) continue;
      busy = wait(nextDeadline, busy);
    }
  }

  // How long the worker polls for commands and socket events after a busy round before it sleeps:
  // about the time a caller takes to send its next request once a completion has told it, so that a
  // request in a series needs no wake-up, while an idle worker still sleeps at once after.
  static constexpr auto kPollBeforeSleeping = std::chrono::microseconds(200);

  // libcurl can hold a transfer that it could move on with neither a socket event nor a timer to show
  // for it (seen with many transfers to one host, some waiting for a connection): while requests are
  // on the wire the worker looks again at least this often. An idle worker still sleeps untimed.
  static constexpr auto kLookAgainWhileActive = std::chrono::milliseconds(100);

  // Waits for a socket event, a command or `deadline` (none: only the first two, so an idle worker does
  // not wake up by itself). After a busy round it polls briefly first. Answers whether anything
  // happened (not a time-out).
  bool wait(std::optional<SteadyClock::time_point> deadline, bool busy) {
    long curlTimeout = -1;  // libcurl's next timer, in milliseconds; -1: none
    curl_multi_timeout(multi_, &curlTimeout);
    if (curlTimeout == 0) return true;
    if (busy) {
      const auto until = SteadyClock::now() + kPollBeforeSleeping;
      do {
        if (hasPending_.load(std::memory_order_acquire)) return true;
        int events = 0;
        if (curl_multi_poll(multi_, nullptr, 0, 0, &events) != CURLM_OK || events > 0) return true;
      } while (SteadyClock::now() < until);
    }
    {
      std::lock_guard lock(mutex_);
      // A wake-up that came during the polling above was taken by it: what it was sent for is seen here.
      if (hasPending_.load(std::memory_order_relaxed) || WorkerRegistry::shared().exiting()) return true;
      workerAsleep_ = true;  // commands from now on wake the worker
    }
    long long waitMs = curlTimeout >= 0 ? curlTimeout : INT_MAX;
    if (!active_.empty()) waitMs = std::min<long long>(waitMs, kLookAgainWhileActive.count());
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
      waitMs = std::min<long long>(waitMs, left.count());
    }
    int events = 0;
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::clamp<long long>(waitMs, 0, INT_MAX)), &events);
    return events > 0;
  }

  static Error cancelledError(const URLSessionDataTask& task) {
    return URLErrorWithCode(NSURLErrorCancelled, task.request_.url());
  }

  void start(const std::shared_ptr<URLSessionDataTask>& task) {
    const URLRequest& request = task->request_;
    if (const auto refusal = refusalOf(request)) {
      deliver(task, failure(URLErrorWithCode(*refusal, request.url())));
      return;
    }
    CURLSH* cookies = configuration_.cookieStorage ? configuration_.cookieStorage->impl().share : nullptr;
    auto running = RunningRequest::make(request, configuration_, cookies);
    if (!running || curl_multi_add_handle(multi_, running->easy()) != CURLM_OK) {
      deliver(task, failure(URLErrorWithCode(NSURLErrorUnknown, request.url())));
      return;
    }
    active_.emplace(running->easy(), task);
    task->transfer_->running = std::move(running);
  }

  // Hands on the answer of a transfer that libcurl ended with `result`.
  void complete(const std::shared_ptr<URLSessionDataTask>& task, CURLcode result) {
    Answer answer = task->transfer_->running->finish(result);
    // The completion may start on the delegate queue while the worker frees the request.
    deliver(task, std::move(answer));
    removeActive(task);
  }

  // Ends a running transfer with `error` (cancel, time-out), with the response received so far when
  // `keepResponse`.
  void finishActive(const std::shared_ptr<URLSessionDataTask>& task, Error error, bool keepResponse = false) {
    auto& running = task->transfer_->running;
    if (!running) return;  // finished already (a cancel that crossed the end of the transfer)
    Answer answer = failure(std::move(error));
    if (keepResponse) answer.response = running->takeResponse();
    removeActive(task);
    deliver(task, std::move(answer));
  }

  // Takes the task's request off the wire and frees it.
  void removeActive(const std::shared_ptr<URLSessionDataTask>& task) {
    const std::unique_ptr<RunningRequest> running = std::move(task->transfer_->running);
    active_.erase(running->easy());
    curl_multi_remove_handle(multi_, running->easy());
  }

  URLSessionConfiguration configuration_;
  const std::shared_ptr<DispatchQueue> delegateQueue_;
  CURLM* multi_ = nullptr;
  std::atomic<std::uint64_t> nextIdentifier_{1};

  mutable std::mutex mutex_;
  std::vector<Command> pending_;
  // Set with every change the worker must see (a command, invalidation, the handle's release); cleared
  // when it takes them. Read without the lock while the worker polls.
  std::atomic<bool> hasPending_{false};
  bool workerRunning_ = false;
  bool workerAsleep_ = false;  // the worker waits in curl_multi_poll and must be woken for a command
  bool invalidated_ = false;
  bool handleReleased_ = false;

  // Worker thread only.
  std::unordered_map<CURL*, std::shared_ptr<URLSessionDataTask>> active_;
};

URLSessionDataTask::URLSessionDataTask(std::shared_ptr<URLSessionCore> core, std::uint64_t identifier,
                                       URLRequest request, DataTaskCompletion completion)
    : core_(std::move(core)),
      identifier_(identifier),
      request_(std::move(request)),
      transfer_(std::make_unique<Transfer>()) {
  transfer_->completion = std::move(completion);
}

URLSessionDataTask::~URLSessionDataTask() = default;

void URLSessionDataTask::resume() { core_->resume(shared_from_this()); }

void URLSessionDataTask::cancel() { core_->cancel(shared_from_this()); }

URLSessionTaskState URLSessionDataTask::state() const { return core_->state(*this); }

URLSessionConfiguration URLSessionConfiguration::defaultSessionConfiguration() {
  URLSessionConfiguration configuration;
  configuration.cookieStorage = HTTPCookieStorage::sharedHTTPCookieStorage();
  return configuration;
}

URLSession::URLSession(std::shared_ptr<URLSessionCore> core, bool shared)
    : core_(std::move(core)), shared_(shared) {}

URLSession::~URLSession() { core_->releaseHandle(); }

std::shared_ptr<URLSession> URLSession::sharedSession() {
  // Never destroyed, like the cookie store it uses.
  static const auto* const session = new std::shared_ptr<URLSession>(std::shared_ptr<URLSession>(
      new URLSession(std::make_shared<URLSessionCore>(URLSessionConfiguration::defaultSessionConfiguration()),
                     /*shared=*/true)));
  return *session;
}

std::shared_ptr<URLSession> URLSession::sessionWithConfiguration(URLSessionConfiguration configuration) {
  return std::shared_ptr<URLSession>(
      new URLSession(std::make_shared<URLSessionCore>(std::move(configuration)), /*shared=*/false));
}

const URLSessionConfiguration& URLSession::configuration() const { return core_->configuration(); }

std::shared_ptr<DispatchQueue> URLSession::delegateQueue() const { return core_->delegateQueue(); }

std::shared_ptr<URLSessionDataTask> URLSession::dataTaskWithRequest(const URLRequest& request,
                                                                    DataTaskCompletion completion) {
  return core_->makeTask(request, std::move(completion));
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTaskWithURL(const URL& url,
                                                                DataTaskCompletion completion) {
  return core_->makeTask(URLRequest(url), std::move(completion));
}

void URLSession::invalidateAndCancel() {
  if (!shared_) core_->invalidate(/*cancelRunning=*/true);
}

void URLSession::finishTasksAndInvalidate() {
  if (!shared_) core_->invalidate(/*cancelRunning=*/false);
}

}  // namespace hvx::platform
