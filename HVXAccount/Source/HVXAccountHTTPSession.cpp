/*
 * Runs HTTP requests that carry an account's access token. GET, POST and PUT each build a request
 * and pass it to performRequest, which checks it, waits at the account's gate, sets the token and
 * starts the load. The answer then goes through the status check and is decoded on the delivery
 * queue. The loader, account and base URL are fixed at construction, so the completion queue is
 * the one member that needs a lock.
 */
#include "HVXAccount/Source/HVXAccountHTTPSession.h"

#include <utility>

#include "HVXAccount/Platform/Log.h"
#include "HVXAccount/Source/HVXAuthentication.h"

namespace hvx {

// A const pointer at namespace scope has internal linkage by default; the extern declaration in
// the included header is what makes this one visible to other source files.
const char* const HVXURLErrorFailingStatusCodeKey = "HVXURLErrorFailingStatusCode";

namespace {

// Shared by the log line for a refused base URL and the error for a refused request, so rewording
// it changes both.
constexpr const char* kHTTPSRequired = "HTTPS is required for sending oAuth credentials.";

// The base-URL check: an https URL (the scheme in any case), else one line in the process log.
bool _validateSecureURL(const std::optional<platform::URL>& url) {
  // A missing URL and an empty one are treated alike, and both are caught before the scheme is
  // read.
  if (!url || url->absoluteString().empty()) {
    platform::processLog("Failed to acquire a secure cloud URL.");
    return false;
  }
  if (url->scheme() == "https") return true;  // scheme() is lower-cased
  platform::processLog(kHTTPSRequired);
  return false;
}

platform::Error _URLErrorWithParameters(long code, const std::string& description) {
  return platform::Error::withDescription(platform::NSURLErrorDomain, code, description);
}

// A failure found before the gate: queued on the delivery queue, never called from within the call.
void _queueCompletionWithError(const std::shared_ptr<platform::DispatchQueue>& queue,
                               HTTPSessionCompletion completion, platform::Error error) {
  // Calling an empty std::function throws, so a request without a completion is dropped here
  // before anything is queued.
  if (!completion) return;
  queue->async([completion = std::move(completion), error = std::move(error)]() mutable {
    completion(std::nullopt, std::move(error));
  });
}

// Why `request` cannot go through the gate of `session`, or nullopt when it can.
std::optional<platform::Error> _validateRequest(const HVXAccountHTTPSession& session,
                                                const std::shared_ptr<platform::URLRequest>& request) {
  // The order decides which error wins when several things are missing: account, loader, request,
  // then scheme. performRequest dereferences the account without another test, so this check must
  // stay.
  if (!session.account()) {
    return _URLErrorWithParameters(platform::NSURLErrorUserAuthenticationRequired, "an account is required");
  }
  if (!session.urlSession()) {
    return _URLErrorWithParameters(platform::NSURLErrorCannotFindHost, "an NSURLSession is required");
  }
  if (!request || !request->url()) {
    return platform::URLErrorWithCode(platform::NSURLErrorBadURL, std::nullopt);
  }
  // The bearer token is a secret: it never goes out in clear text.
  if (request->url()->scheme() != "https") {
    // The base URL was checked when the session was created, so this mainly concerns requests a
    // host prepared itself and gave to performRequest.
    return _URLErrorWithParameters(platform::NSURLErrorAppTransportSecurityRequiresSecureConnection,
                                   kHTTPSRequired);
  }
  return std::nullopt;
}

// The delivery step, on the delivery queue.
void _deliver(const HTTPSessionCompletion& completion, const std::optional<std::string>& data,
              std::optional<platform::Error> error) {
  // An error discards the body, even when the server sent JSON explaining the failure. The
  // completion is known to be non-empty here, because the load handler is installed only when
  // there is one.
  if (error) {
    completion(std::nullopt, std::move(error));
    return;
  }
  // A body that does not decode to an object or an array is no failure: (none, none).
  completion(platform::JSONObjectWithData(data.value_or(std::string())), std::nullopt);
}

}  // namespace

std::shared_ptr<HVXAccountHTTPSession> HVXAccountHTTPSession::initWithAccount(
    std::shared_ptr<HVXAccount> account, std::optional<platform::URL> baseURL) {
  return initWithAccount(std::move(account), std::move(baseURL), std::nullopt);
}

std::shared_ptr<HVXAccountHTTPSession> HVXAccountHTTPSession::initWithAccount(
    std::shared_ptr<HVXAccount> account, std::optional<platform::URL> baseURL,
    std::optional<platform::URLSessionConfiguration> configuration) {
  // This must come first: the base URL is dereferenced below without a further test.
  if (!_validateSecureURL(baseURL)) return nullptr;
  if (!configuration) configuration = platform::URLSessionConfiguration::defaultSessionConfiguration();
  // Token is a private type, which keeps outside code from naming it while make_shared can still
  // reach the public constructor. Shared ownership is required because performRequest calls
  // shared_from_this.
  return std::make_shared<HVXAccountHTTPSession>(Token{}, std::move(account), std::move(*baseURL),
                                                 std::move(*configuration));
}

HVXAccountHTTPSession::HVXAccountHTTPSession(Token, std::shared_ptr<HVXAccount> account,
                                             platform::URL baseURL,
                                             platform::URLSessionConfiguration configuration)
    : urlSession_(platform::URLSession::sessionWithConfiguration(std::move(configuration))),
      account_(std::move(account)),
      baseURL_(std::move(baseURL)) {}

HVXAccountHTTPSession::~HVXAccountHTTPSession() {
  if (urlSession_) urlSession_->invalidateAndCancel();
}

std::shared_ptr<platform::DispatchQueue> HVXAccountHTTPSession::completionQueue() const {
  // The pointer is copied out under the lock, so a caller's queue stays alive even if another
  // thread replaces it straight afterwards.
  std::lock_guard lock(completionQueueMutex_);
  return completionQueue_;
}

void HVXAccountHTTPSession::setCompletionQueue(std::shared_ptr<platform::DispatchQueue> queue) {
  std::lock_guard lock(completionQueueMutex_);
  completionQueue_ = std::move(queue);
}

void HVXAccountHTTPSession::GET(const std::string& path, const std::optional<Parameters>& parameters,
                                HTTPSessionCompletion completion) {
  // Parameters travel in the URL here, not in a body as for POST and PUT: a map with a = 1 ends
  // the URL in "?a=1".
  auto request = std::make_shared<platform::URLRequest>(
      URLBySettingQueryItems(baseURL_.appendingPathComponent(path), queryItemsFromDictionary(parameters)));
  request->setHTTPMethod("GET");
  performRequest(std::move(request), std::move(completion));
}

void HVXAccountHTTPSession::POST(const std::string& path, const std::optional<Parameters>& parameters,
                                 HTTPSessionCompletion completion) {
  performRequest(formRequest(path, "POST", parameters), std::move(completion));
}

void HVXAccountHTTPSession::PUT(const std::string& path, const std::optional<Parameters>& parameters,
                                HTTPSessionCompletion completion) {
  performRequest(formRequest(path, "PUT", parameters), std::move(completion));
}

std::shared_ptr<platform::URLRequest> HVXAccountHTTPSession::formRequest(
    const std::string& path, const std::string& method, const std::optional<Parameters>& parameters) const {
  auto request = std::make_shared<platform::URLRequest>(baseURL_.appendingPathComponent(path));
  request->setHTTPMethod(method);
  // The test is for presence, not length: an empty map still sets the header and an empty body,
  // while nullopt skips both.
  if (auto body = percentEncodedQueryForParameters(parameters)) {
    request->setValue("application/x-www-form-urlencoded", "Content-Type");
    request->setHTTPBody(std::move(body));
  }
  return request;
}

void HVXAccountHTTPSession::performRequest(std::shared_ptr<platform::URLRequest> request,
                                           HTTPSessionCompletion completion) {
  // Read once, before validation, so early failures and network results of this request arrive on
  // the same queue even if the session's queue changes meanwhile.
  auto queue = completionQueue();
  if (!queue) queue = platform::DispatchQueue::main();
  if (auto error = _validateRequest(*this, request)) {
    _queueCompletionWithError(queue, std::move(completion), std::move(*error));
    return;
  }
  // The work item holds the session (and so the account) until it has run.
  account_->dispatchAuthenticatedBlock(
      [self = shared_from_this(), request = std::move(request), queue = std::move(queue),
       completion = std::move(completion)](std::shared_ptr<HVXAuthentication> authentication) mutable {
        std::string authorization = "Bearer ";
        // A null record and a record without an access token end the same way: the request still
        // leaves, with "Bearer " and nothing after it.
        if (authentication) authorization += authentication->accessToken().value_or(std::string());
        request->setValue(std::move(authorization), "Authorization");

        // Stays empty when the caller gave no completion; the task is created and started
        // regardless.
        platform::DataTaskCompletion loaded;
        if (completion) {
          // The handler captures no session, otherwise a loading request would keep its own
          // session alive and releasing it could not cancel the load. It moves its captures out,
          // so it can serve one call only.
          loaded = [queue = std::move(queue), completion = std::move(completion)](
                       std::optional<std::string> data, std::shared_ptr<const platform::URLResponse> response,
                       std::optional<platform::Error> error) mutable {
            // A status error wins over a transport error.
            auto failure = parseServerErrorFromResponse(response);
            // With no response, as when the connection fails, the status check yields nullopt and
            // the loader's error is passed on. With a 500 answer the status error is kept.
            if (!failure) failure = std::move(error);
            // Only the status check runs on the loader's callback; JSON decoding happens later, on
            // the delivery queue, so large answers cost time there.
            queue->async(
                [completion = std::move(completion), data = std::move(data),
                 failure = std::move(failure)]() mutable { _deliver(completion, data, std::move(failure)); });
          };
        }
        // The task is created while self still holds the session, since urlSession_ is reached
        // through it. The local task pointer is what remains usable after the reset below.
        auto task = self->urlSession_->dataTaskWithRequest(*request, std::move(loaded));
        // Once started, the request no longer keeps the session: a session released while the request
        // waited goes now, and its request is cancelled (without being sent).
        self.reset();
        task->resume();
      });
}

std::optional<platform::Error> HVXAccountHTTPSession::parseServerErrorFromResponse(
    const std::shared_ptr<const platform::URLResponse>& response) {
  // The cast gives null both for a null response and for one that is not HTTP, so neither counts
  // as a status error.
  const auto* http = dynamic_cast<const platform::HTTPURLResponse*>(response.get());
  if (!http || !http->url()) return std::nullopt;
  const long status = http->statusCode();
  // 200 and 299 pass; 199, 300 and 304 are errors, so an unfollowed redirect or a "not modified"
  // answer fails too.
  if (status >= 200 && status < 300) return std::nullopt;
  const std::string description =
      "Request failed: " + platform::HTTPURLResponse::localizedStringForStatusCode(status) + " (" +
      std::to_string(status) + ")";
  // Every bad status shares one error code, so callers that must tell 401 from 500 read the number
  // stored under the status key.
  return platform::Error(platform::NSURLErrorDomain, platform::NSURLErrorBadServerResponse,
                         {{platform::NSLocalizedDescriptionKey, description},
                          {platform::NSURLErrorFailingURLErrorKey, http->url()->absoluteString()},
                          {HVXURLErrorFailingStatusCodeKey, status}});
}

}  // namespace hvx
