/*
 * Runs a browser sign-in from opening the page to delivering one outcome. Starting puts the
 * session on a process-wide list and then opens its URL; an incoming callback URL is matched
 * against that list by scheme. A callback, a cancel and a failed opening all go through the same
 * two steps: endLocked() claims the completion handler under the list's mutex, and finish() runs
 * it after the mutex is released. Whichever claims first wins, and the others find nothing left to
 * deliver. The provider has a mutex of its own, which is never held together with the list's.
 */
#include "HVXAccount/Platform/WebAuthenticationSession.h"

#include <utility>
#include <vector>

#include "HVXAccount/Platform/Text.h"
#include "HVXAccount/Platform/Workspace.h"

namespace hvx::platform {

namespace {

// The started sessions that wait for their callback, oldest first. Its mutex also guards the state of
// every session.
struct WaitingSessions {
  std::mutex mutex;
  std::vector<std::shared_ptr<WebAuthenticationSession>> sessions;
};

WaitingSessions& waitingSessions() {
  static auto* sessions = new WaitingSessions;  // never destroyed: sessions may end during exit
  return *sessions;
}

}  // namespace

WebAuthenticationPresentationContextProviding::~WebAuthenticationPresentationContextProviding() = default;

std::shared_ptr<WebAuthenticationSession> WebAuthenticationSession::create(
    URL url, std::string callbackURLScheme, CompletionHandler completionHandler) {
  // Token is a private type, so outside code cannot name it, yet the constructor stays public as
  // make_shared needs.
  return std::make_shared<WebAuthenticationSession>(Token{}, std::move(url), std::move(callbackURLScheme),
                                                    std::move(completionHandler));
}

WebAuthenticationSession::WebAuthenticationSession(Token, URL url, std::string callbackURLScheme,
                                                   CompletionHandler completionHandler)
    : url_(std::move(url)),
      callbackURLScheme_(std::move(callbackURLScheme)),
      completionHandler_(std::move(completionHandler)) {}

WebAuthenticationSession::~WebAuthenticationSession() = default;

std::shared_ptr<WebAuthenticationPresentationContextProviding>
WebAuthenticationSession::presentationContextProvider() const {
  std::lock_guard lock(providerMutex_);
  return provider_;
}

void WebAuthenticationSession::setPresentationContextProvider(
    std::shared_ptr<WebAuthenticationPresentationContextProviding> provider) {
  std::shared_ptr<WebAuthenticationPresentationContextProviding> previous;
  {
    std::lock_guard lock(providerMutex_);
    // Dropping the last reference runs the host's destructor, which could call back into this
    // session and lock the same non-recursive mutex.
    previous = std::exchange(provider_, std::move(provider));
  }
  // `previous` is released here, outside the lock.
}

bool WebAuthenticationSession::start() {
  const auto self = shared_from_this();
  auto& waiting = waitingSessions();
  {
    std::lock_guard lock(waiting.mutex);
    // Test and set share one lock, so of two concurrent calls only one goes on to open the
    // browser.
    if (started_ || completed_) return false;
    started_ = true;
  }
  // The host's code runs here without a lock, so it may itself call cancel().
  const auto provider = presentationContextProvider();
  const auto window = provider ? provider->presentationAnchorForWebAuthenticationSession(*this) : nullptr;
  {
    // On the list before the browser opens, so that a callback arriving at once finds the session.
    std::lock_guard lock(waiting.mutex);
    // A session listed after it completed would stay there for good, since endLocked() returns
    // before the erase once completed_ is set.
    if (completed_) return false;  // cancelled meanwhile
    waiting.sessions.push_back(self);
  }
  if (Workspace::openURL(url_, window)) return true;
  std::optional<CompletionHandler> completion;
  {
    std::lock_guard lock(waiting.mutex);
    // Yields nullopt when a cancel or callback ended the session while openURL ran; the handler
    // has then been claimed already.
    completion = endLocked();
  }
  if (completion) {
    finish(std::move(*completion), std::nullopt,
           Error::withDescription(WebAuthenticationSessionErrorDomain,
                                  WebAuthenticationSessionErrorCodeBrowserUnavailable,
                                  "The sign-in page could not be opened in the browser."));
  }
  return false;
}

void WebAuthenticationSession::cancel() {
  const auto self = shared_from_this();
  std::optional<CompletionHandler> completion;
  {
    std::lock_guard lock(waitingSessions().mutex);
    completion = endLocked();
  }
  if (!completion) return;
  finish(
      std::move(*completion), std::nullopt,
      Error::withDescription(WebAuthenticationSessionErrorDomain,
                             WebAuthenticationSessionErrorCodeCanceledLogin, "The sign-in was cancelled."));
}

bool WebAuthenticationSession::handleCallbackURL(const URL& callbackURL) {
  const std::string scheme = callbackURL.scheme();
  if (scheme.empty()) return false;
  std::shared_ptr<WebAuthenticationSession> session;
  std::optional<CompletionHandler> completion;
  {
    auto& waiting = waitingSessions();
    std::lock_guard lock(waiting.mutex);
    // Searches newest first: with A "app", B "other" and C "APP" waiting in that order, the scheme
    // "app" picks C and leaves A for a later callback.
    for (auto candidate = waiting.sessions.rbegin(); candidate != waiting.sessions.rend(); ++candidate) {
      if (equalsIgnoringASCIICase((*candidate)->callbackURLScheme_, scheme)) {
        // This copy keeps the session alive once endLocked() erases the list's reference.
        session = *candidate;
        break;
      }
    }
    if (!session) return false;
    completion = session->endLocked();
  }
  // The optional holds a value here: a session leaves the list in the same locked step that marks
  // it completed, so a listed one has not ended.
  session->finish(std::move(*completion), callbackURL, std::nullopt);
  return true;
}

std::optional<WebAuthenticationSession::CompletionHandler> WebAuthenticationSession::endLocked() {
  if (completed_) return std::nullopt;
  completed_ = true;
  // Finds nothing for a session cancelled before it was listed. The caller must hold its own
  // reference, or this could destroy the session in the middle of the call.
  std::erase_if(waitingSessions().sessions, [this](const auto& session) { return session.get() == this; });
  return std::move(completionHandler_);
}

void WebAuthenticationSession::finish(CompletionHandler completion, std::optional<URL> callbackURL,
                                      std::optional<Error> error) {
  if (completion) completion(std::move(callbackURL), std::move(error));
  completion = nullptr;  // let go of what it holds before the provider
  setPresentationContextProvider(nullptr);
}

}  // namespace hvx::platform
