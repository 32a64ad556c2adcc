// Fixtures of the sign-in tests: a configuration whose sign-in answers a test sets and whose calls it
// records in order, a recording browser opener, a presentation context, a recorder of notifications and
// a capture of the process log. Safe from any thread.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HVXAccount/Platform/Log.h"
#include "HVXAccount/Platform/NotificationCenter.h"
#include "HVXAccount/Platform/URL.h"
#include "HVXAccount/Platform/WebAuthenticationSession.h"
#include "HVXAccount/Platform/Window.h"
#include "HVXAccount/Platform/Workspace.h"
#include "HVXAccount/Tests/Support/AccountTestSupport.h"
#include "HVXAccount/Tests/Support/ScopedSeam.h"

namespace hvx::test {

// The configuration of the account fixtures with settable sign-in answers; records the names of the
// sign-in operations sent ("signInAttempted", "authenticationObject", "authorizationURL",
// "webAuthenticationContextProvider", "signOutURL", "clientID") in order.
class SignInTestConfiguration : public TestAccountConfiguration {
 public:
  using TestAccountConfiguration::TestAccountConfiguration;

  std::shared_ptr<HVXAuthentication> authenticationObject() override;
  platform::URL authorizationURL() override;
  std::optional<std::string> clientID() override;
  std::optional<platform::URL> signOutURL() override;
  void signInAttempted() override;
  std::shared_ptr<platform::WebAuthenticationPresentationContextProviding> webAuthenticationContextProvider()
      override;

  // Settings (set before use).
  platform::URL authorizationURLValue = *platform::URL::fromString("https://login.halvex.test/authorize");
  std::optional<platform::URL> signOutURLValue;
  std::optional<std::string> clientIDValue = "test-client";
  // When set, replaces the redirect URI of every record (nullopt inside: a record without one).
  std::optional<std::optional<std::string>> redirectURIValue;
  std::shared_ptr<platform::WebAuthenticationPresentationContextProviding> provider;
  // Records with nothing but the token URL (no scope, client ID, audience or redirect URI).
  bool bareRecords = false;

  std::vector<std::string> operations() const;
  void clearOperations();

 private:
  void record(std::string operation);
  mutable std::mutex operationsMutex_;
  std::vector<std::string> operations_;
};

// A presentation context that answers one window and counts the questions.
class TestPresentationContext : public platform::WebAuthenticationPresentationContextProviding {
 public:
  std::shared_ptr<platform::Window> presentationAnchorForWebAuthenticationSession(
      const platform::WebAuthenticationSession& session) override;
  const std::shared_ptr<platform::Window> window = platform::Window::create("x11:1e00004");
  std::atomic<int> questions{0};
};

// Installs a Workspace opener for its lifetime that records what it is asked to open and answers
// `answer`; `onOpen` (when set) runs after the record, on the opening thread.
class RecordingOpener {
 public:
  struct Opened {
    platform::URL url;
    std::shared_ptr<platform::Window> window;
  };
  std::vector<Opened> opened() const;
  std::atomic<bool> answer{true};
  std::function<void(const platform::URL&)> onOpen;

 private:
  struct State {
    std::mutex mutex;
    std::vector<Opened> opened;
  };
  platform::Workspace::Opener recording();
  std::shared_ptr<State> state_ = std::make_shared<State>();
  ScopedSeam<platform::Workspace::setOpener> seam_{recording()};
};

// Records the notifications of the given names on the default center, while it lives. `onNotification`
// (when set before the first post) runs inside the observer, on the posting thread.
class NotificationRecorder {
 public:
  struct Posted {
    std::string name;
    std::any object;
    bool onMainQueue = false;
    std::thread::id thread;
  };
  explicit NotificationRecorder(const std::vector<std::string>& names);

  std::vector<Posted> posted() const;
  std::size_t count(const std::string& name) const;
  bool waitForCount(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::function<void(const platform::Notification&)> onNotification;

 private:
  mutable std::mutex mutex_;
  std::vector<Posted> posted_;
  std::vector<platform::NotificationObservation> observations_;
};

// What an observer of "SignInSucceeded" finds: the record held, the status, and the access token of the
// record stored in the keychain under the configuration's identity.
struct SignInSnapshot {
  bool told = false;
  std::shared_ptr<HVXAuthentication> held;
  HVXAccountStatus status = HVXAccountStatusOffline;
  std::optional<std::string> storedAccessToken;
};
// An observer (for NotificationRecorder::onNotification) that fills `snapshot` when "SignInSucceeded"
// is posted.
std::function<void(const platform::Notification&)> snapshotAtSignIn(
    const std::shared_ptr<HVXAccount>& account, HVXAccountConfiguration& configuration,
    SignInSnapshot& snapshot);

// Captures the process log for its lifetime.
class ProcessLogCapture {
 public:
  std::vector<std::string> lines() const;

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  ScopedSeam<platform::setProcessLogSink> seam_{[state = state_](const std::string& line) {
    std::lock_guard lock(state->mutex);
    state->lines.push_back(line);
  }};
};

}  // namespace hvx::test
