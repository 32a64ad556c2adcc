// HVXAccountHTTPSession: the host's client for the maker's web services. It sends GET, POST and PUT
// requests to paths below one https base URL with the account's access token as a bearer token
// ("Authorization: Bearer <token>", RFC 6750 section 2.1), and hands back the decoded JSON answer or an
// error, on the queue the host chose.
//
// Every request reaches the token only through the account's refresh gate (dispatchAuthenticatedBlock):
// it leaves after any refresh the gate starts or waits for, with a token that had at least 15 seconds
// left when the gate handed it over, or with "Bearer " and nothing after it when the gate had none. The
// session never repeats a request and never refreshes in reaction to an answer (a 401 is an error like
// any other status outside 200 to 299).
//
// The bearer token goes only over https: the base URL must be an https URL, and a host's own request
// (performRequest) to any other scheme fails before anything is sent. A redirect to another host is
// followed without the "Authorization" header.
//
// Lifetime: a request waiting at the gate keeps its session, and through it the account, alive until it
// leaves. Once it has left, only the URL loader holds it: releasing the session then cancels it (its
// completion gets -999).
//
// Threads: every operation may be called from any thread and returns without waiting for the network
// (the gate may first load the record from the keychain on the caller's thread). Never block the
// delivery queue (the main queue by default) waiting for a completion: a refresh the request waits for
// reports on the main queue.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "HVXAccount/Platform/Dispatch.h"
#include "HVXAccount/Platform/Error.h"
#include "HVXAccount/Platform/Export.h"
#include "HVXAccount/Platform/Json.h"
#include "HVXAccount/Platform/URL.h"
#include "HVXAccount/Platform/URLSession.h"
#include "HVXAccount/Source/HVXAccount.h"
#include "HVXAccount/Source/NSURLComponents+Additions.h"

namespace hvx {

// userInfo key of the -1011 status error: the HTTP status code of the answer, as a number.
HVX_EXPORT extern const char* const HVXURLErrorFailingStatusCodeKey;  // "HVXURLErrorFailingStatusCode"

// The completion of a request, called exactly once, asynchronously on the request's delivery queue, in
// one of three shapes:
// - (the decoded value, nullopt) for a 2xx answer whose body is JSON with an object or an array at the
//   top level;
// - (nullopt, nullopt) for a 2xx answer whose body does not decode that way (empty, a 204, a bare
//   string or number, not JSON; the "Content-Type" is not consulted);
// - (nullopt, error) for every failure: -1011 for a status outside 200 to 299 (see
//   parseServerErrorFromResponse), the URL loader's own error unchanged for a transport failure
//   (-1009 no connection, -1001 time-out, -999 cancelled, ...), or one of the errors found before the
//   gate (performRequest).
// An empty completion is allowed: the request runs all the same and its result is dropped.
using HTTPSessionCompletion =
    std::function<void(std::optional<platform::Value> responseObject, std::optional<platform::Error> error)>;

class HVX_EXPORT HVXAccountHTTPSession : public std::enable_shared_from_this<HVXAccountHTTPSession> {
  struct Token {};

 public:
  // initWithAccount(account, baseURL, nullopt).
  static std::shared_ptr<HVXAccountHTTPSession> initWithAccount(std::shared_ptr<HVXAccount> account,
                                                                std::optional<platform::URL> baseURL);
  // A session for `account` (nullptr accepted: every request then fails with -1013) below `baseURL`,
  // loading with `configuration` (nullopt: the default session configuration). Answers nullptr, after
  // one line in the process log, when there is no base URL or its text is empty ("Failed to acquire a
  // secure cloud URL.") or its scheme, in any case, is not "https" ("HTTPS is required for sending oAuth
  // credentials."). The URL itself is not logged.
  static std::shared_ptr<HVXAccountHTTPSession> initWithAccount(
      std::shared_ptr<HVXAccount> account, std::optional<platform::URL> baseURL,
      std::optional<platform::URLSessionConfiguration> configuration);

  HVXAccountHTTPSession(Token, std::shared_ptr<HVXAccount> account, platform::URL baseURL,
                        platform::URLSessionConfiguration configuration);
  // Invalidates the URL loader and cancels every request still loading (each completes with -999).
  ~HVXAccountHTTPSession();
  HVXAccountHTTPSession(const HVXAccountHTTPSession&) = delete;
  HVXAccountHTTPSession& operator=(const HVXAccountHTTPSession&) = delete;

  // GET of baseURL with `path` appended as one or more path segments (given unencoded; "/" separates
  // segments, every other character outside the RFC 3986 path set, "?" and "#" included, is
  // percent-encoded, so a path never starts a query or a fragment). The query is the form text of
  // `parameters` (NSURLComponents+Additions), replacing any query of the base URL: nullopt gives no
  // query at all, an empty map an empty one (the URL ends in "?"). No body, no "Content-Type".
  void GET(const std::string& path, const std::optional<Parameters>& parameters,
           HTTPSessionCompletion completion);
  // POST to baseURL with `path` appended as for GET, keeping the base URL's query. When `parameters` are
  // given (an empty map included) the body is their form text, with "Content-Type"
  // "application/x-www-form-urlencoded"; nullopt sends neither body nor "Content-Type".
  void POST(const std::string& path, const std::optional<Parameters>& parameters,
            HTTPSessionCompletion completion);
  // As POST, with the method "PUT".
  void PUT(const std::string& path, const std::optional<Parameters>& parameters,
           HTTPSessionCompletion completion);

  // Authorizes and runs a prepared request. The delivery queue is completionQueue() as read now (the
  // main queue when none). Fails before the gate, with nothing sent, when there is no account (-1013 "an
  // account is required"), no URL loader (-1003 "an NSURLSession is required"), no request or no URL
  // (-1000), or a URL whose scheme is not https (-1022 "HTTPS is required for sending oAuth
  // credentials."). Otherwise hands the request to the account's gate, which sets its "Authorization"
  // field to "Bearer " and the access token (replacing any value) and starts loading it. `request` keeps
  // that field afterwards; the caller must not touch it until the completion has been called.
  void performRequest(std::shared_ptr<platform::URLRequest> request, HTTPSessionCompletion completion);

  // The queue of later deliveries; nullptr (the default) means the main queue. Safe to set while
  // requests are under way: a request keeps the queue read when it was submitted.
  std::shared_ptr<platform::DispatchQueue> completionQueue() const;
  void setCompletionQueue(std::shared_ptr<platform::DispatchQueue> queue);

  // The URL loader that runs the requests, owned by the session.
  const std::shared_ptr<platform::URLSession>& urlSession() const { return urlSession_; }
  // The account whose gate authorizes every request; nullptr when made without one.
  const std::shared_ptr<HVXAccount>& account() const { return account_; }
  // Base of every request URL; always an https URL.
  const platform::URL& baseURL() const { return baseURL_; }

  // The status error of `response`: nullopt unless it is an HTTP response with a URL whose status lies
  // outside 200 to 299. The error is -1011 in NSURLErrorDomain with exactly three userInfo entries:
  // NSLocalizedDescriptionKey "Request failed: <reason phrase> (<status>)" ("Request failed: not found
  // (404)"), NSURLErrorFailingURLErrorKey the response's URL, and HVXURLErrorFailingStatusCodeKey the
  // status. The body of the answer is not read.
  static std::optional<platform::Error> parseServerErrorFromResponse(
      const std::shared_ptr<const platform::URLResponse>& response);

 private:
  // A request to baseURL with `path` appended and `method`, with `parameters` as a form body.
  std::shared_ptr<platform::URLRequest> formRequest(const std::string& path, const std::string& method,
                                                    const std::optional<Parameters>& parameters) const;

  const std::shared_ptr<platform::URLSession> urlSession_;
  const std::shared_ptr<HVXAccount> account_;
  const platform::URL baseURL_;

  mutable std::mutex completionQueueMutex_;  // guards completionQueue_
  std::shared_ptr<platform::DispatchQueue> completionQueue_;
};

}  // namespace hvx
