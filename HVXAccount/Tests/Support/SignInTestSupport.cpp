/*
 * Gives sign-in tests recorders for what the code under test asks for, opens, posts and logs. Each
 * recorder appends under a mutex and returns copies, so a test can read while other threads still
 * add entries. Callbacks supplied by a test run with that mutex released, so they may query the
 * recorder that calls them. The configuration notes each operation's name before it answers from
 * its public settings, which are read without a lock.
 */
#include "HVXAccount/Tests/Support/SignInTestSupport.h"

#include "HVXAccount/Platform/Dispatch.h"
#include "HVXAccount/Platform/Keychain.h"
#include "HVXAccount/Platform/Log.h"
#include "HVXAccount/Source/HVXAccountKeychain.h"
#include "HVXAccount/Tests/Support/MainQueuePump.h"

namespace hvx::test {

std::shared_ptr<HVXAuthentication> SignInTestConfiguration::authenticationObject() {
  record("authenticationObject");
  auto made = TestAccountConfiguration::authenticationObject();
  if (bareRecords) {
    auto bare = HVXAuthentication::create();
    bare->setTokenURL(made->tokenURL());
    made = bare;
  }
  // Applied last, so that it also holds for a bare record. An outer value holding nullopt removes
  // the redirect URI, while an unset outer value leaves the record as it is.
  if (redirectURIValue) made->setRedirectURI(*redirectURIValue);
  return made;
}

platform::URL SignInTestConfiguration::authorizationURL() {
  record("authorizationURL");
  return authorizationURLValue;
}

std::optional<std::string> SignInTestConfiguration::clientID() {
  record("clientID");
  return clientIDValue;
}

std::optional<platform::URL> SignInTestConfiguration::signOutURL() {
  record("signOutURL");
  return signOutURLValue;
}

void SignInTestConfiguration::signInAttempted() { record("signInAttempted"); }

std::shared_ptr<platform::WebAuthenticationPresentationContextProviding>
SignInTestConfiguration::webAuthenticationContextProvider() {
  record("webAuthenticationContextProvider");
  return provider;
}

std::vector<std::string> SignInTestConfiguration::operations() const {
  std::lock_guard lock(operationsMutex_);
  return operations_;
}

void SignInTestConfiguration::clearOperations() {
  std::lock_guard lock(operationsMutex_);
  operations_.clear();
}

void SignInTestConfiguration::record(std::string operation) {
  std::lock_guard lock(operationsMutex_);
  operations_.push_back(std::move(operation));
}

std::shared_ptr<platform::Window> TestPresentationContext::presentationAnchorForWebAuthenticationSession(
    const platform::WebAuthenticationSession&) {
  ++questions;
  return window;
}

platform::Workspace::Opener RecordingOpener::recording() {
  return [this, state = state_](const platform::URL& url, const std::shared_ptr<platform::Window>& window) {
    {
      std::lock_guard lock(state->mutex);
      state->opened.push_back({url, window});
    }
    // Runs after the lock is released, so onOpen may call opened() without a deadlock. The answer
    // is read afterwards, so onOpen can still choose the result of this same open.
    if (onOpen) onOpen(url);
    return answer.load();
  };
}

std::vector<RecordingOpener::Opened> RecordingOpener::opened() const {
  std::lock_guard lock(state_->mutex);
  return state_->opened;
}

NotificationRecorder::NotificationRecorder(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    observations_.push_back(platform::NotificationCenter::defaultCenter()->addObserverForName(
        name, [this](const platform::Notification& notification) {
          // The callback comes before the entry is stored: once waitForCount() sees a post, its
          // callback has finished, but inside the callback count() does not yet include it.
          if (onNotification) onNotification(notification);
          std::lock_guard lock(mutex_);
          posted_.push_back({notification.name, notification.object, platform::isMainQueueCurrent(),
                             std::this_thread::get_id()});
        }));
  }
}

std::vector<NotificationRecorder::Posted> NotificationRecorder::posted() const {
  std::lock_guard lock(mutex_);
  return posted_;
}

std::size_t NotificationRecorder::count(const std::string& name) const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  // The comparison adds 1 for a match and 0 otherwise.
  for (const auto& posted : posted_) count += posted.name == name;
  return count;
}

// Counts posts of all observed names together. The predicate takes the lock anew at each check, so
// observers can add entries in between.
bool NotificationRecorder::waitForCount(std::size_t count, std::chrono::milliseconds timeout) const {
  return pumpMainQueueUntil(
      [&] {
        std::lock_guard lock(mutex_);
        return posted_.size() >= count;
      },
      timeout, "notifications");
}

std::function<void(const platform::Notification&)> snapshotAtSignIn(
    const std::shared_ptr<HVXAccount>& account, HVXAccountConfiguration& configuration,
    SignInSnapshot& snapshot) {
  // All three are captured by reference, the shared pointer included, so the caller's variables
  // must outlive the returned function. The account is looked up when the notification comes, so
  // the variable may be assigned after this call.
  return [&account, &configuration, &snapshot](const platform::Notification& notification) {
    if (notification.name != SignInSucceeded) return;
    snapshot.told = true;
    snapshot.held = account->staleAuthentication();
    snapshot.status = account->status();
    // Loading into a new record shows what the keychain holds at this moment, independent of the
    // record the account has in memory. If nothing can be loaded, storedAccessToken is left
    // untouched.
    auto stored = HVXAuthentication::create();
    if (HVXAccountKeychain_authorize(stored, std::nullopt, configuration.keychainName(),
                                     configuration.serviceProvider())) {
      snapshot.storedAccessToken = stored->accessToken();
    }
  };
}

// The installed sink shares state_ and locks the same mutex, so the copy returned here is
// consistent even while other threads are logging.
std::vector<std::string> ProcessLogCapture::lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

}  // namespace hvx::test
