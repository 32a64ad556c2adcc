// WebAuthenticationSession: one sign-in on a web page in the user's own browser (RFC 8252: a native
// app signs in through the system browser, never an embedded web view), ended by the redirect to the
// app's custom URL scheme.
//
// start() opens the sign-in URL through the Workspace opener, for the window that the presentation
// context provider names. The browser then redirects to "<scheme>:..."; the desktop hands that URL to
// the application registered for the scheme (its desktop file's x-scheme-handler/<scheme>), which
// passes it to WebAuthenticationSession::handleCallbackURL. That one process-wide entry gives the URL to
// the most recently started session waiting for its scheme (compared without regard to case), which
// completes with it. cancel() ends a session with the cancel error: the host calls it when the user
// gives up (or a test, when it closes the page).
//
// Every session completes at most once, and every started session exactly once: with the callback URL,
// with the cancel error, or with an error when the browser could not be opened. The completion runs on
// the thread that ended the session (handleCallbackURL's, cancel()'s or start()'s caller), with no lock
// held; the session then lets go of its completion and its provider.
//
// A started session is kept alive by the process-wide list of waiting sessions until it completes, as a
// sign-in shown on screen is, whoever else holds it. Thread safety: every operation may be called from
// any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "HVXAccount/Platform/Error.h"
#include "HVXAccount/Platform/Export.h"
#include "HVXAccount/Platform/URL.h"
#include "HVXAccount/Platform/Window.h"

namespace hvx::platform {

class WebAuthenticationSession;

// The host's presentation context: the window over which the sign-in is shown.
class HVX_EXPORT WebAuthenticationPresentationContextProviding {
 public:
  virtual ~WebAuthenticationPresentationContextProviding();
  // The window for `session`; asked once, by start(), on start()'s thread. May be null (no window).
  virtual std::shared_ptr<Window> presentationAnchorForWebAuthenticationSession(
      const WebAuthenticationSession& session) = 0;
};

// The error domain of the session's own errors.
inline constexpr const char* WebAuthenticationSessionErrorDomain = "WebAuthenticationSessionErrorDomain";

enum WebAuthenticationSessionErrorCode : long {
  // The sign-in was cancelled (cancel()): "The sign-in was cancelled."
  WebAuthenticationSessionErrorCodeCanceledLogin = 1,
  // The opener did not take the sign-in URL: "The sign-in page could not be opened in the browser."
  WebAuthenticationSessionErrorCodeBrowserUnavailable = 2,
};

class HVX_EXPORT WebAuthenticationSession : public std::enable_shared_from_this<WebAuthenticationSession> {
  struct Token {};

 public:
  // Called once with the callback URL and no error, or with no URL and the error.
  using CompletionHandler = std::function<void(std::optional<URL> callbackURL, std::optional<Error> error)>;

  // A session that will open `url` and wait for a callback URL of `callbackURLScheme`.
  static std::shared_ptr<WebAuthenticationSession> create(URL url, std::string callbackURLScheme,
                                                          CompletionHandler completionHandler);

  WebAuthenticationSession(Token, URL url, std::string callbackURLScheme,
                           CompletionHandler completionHandler);
  ~WebAuthenticationSession();
  WebAuthenticationSession(const WebAuthenticationSession&) = delete;
  WebAuthenticationSession& operator=(const WebAuthenticationSession&) = delete;

  const URL& url() const { return url_; }
  const std::string& callbackURLScheme() const { return callbackURLScheme_; }

  // The provider asked for the window at start(); held until the session completes.
  std::shared_ptr<WebAuthenticationPresentationContextProviding> presentationContextProvider() const;
  void setPresentationContextProvider(
      std::shared_ptr<WebAuthenticationPresentationContextProviding> provider);

  // Asks the provider (if any) for its window, puts the session on the list of waiting sessions and
  // opens the URL through Workspace::openURL. When the opener does not take it, the session completes at
  // once with WebAuthenticationSessionErrorCodeBrowserUnavailable and start() answers false. A session
  // already started, or ended, is not started again (false).
  bool start();

  // Ends a session that has not completed, started or not, with
  // WebAuthenticationSessionErrorCodeCanceledLogin. Nothing happens for one that has.
  void cancel();

  // Hands `callbackURL` to the most recently started session that waits for its scheme, which completes
  // with it; answers whether one took it. A URL without a scheme is taken by none.
  static bool handleCallbackURL(const URL& callbackURL);

 private:
  // Under the list's lock: marks the session ended and takes it off the list; answers its completion,
  // or nullopt when it had ended already.
  std::optional<CompletionHandler> endLocked();
  // Runs `completion` with the outcome, then lets go of the provider.
  void finish(CompletionHandler completion, std::optional<URL> callbackURL, std::optional<Error> error);

  const URL url_;
  const std::string callbackURLScheme_;
  // Guarded by the process-wide list's mutex, so that ending a session and taking it off the list are
  // one step.
  CompletionHandler completionHandler_;
  bool started_ = false;
  bool completed_ = false;
  mutable std::mutex providerMutex_;
  std::shared_ptr<WebAuthenticationPresentationContextProviding> provider_;
};

}  // namespace hvx::platform
