// Test fixtures of the account: a configuration whose answers a test sets and whose calls it can
// count, records of gated-block calls, records made for the account, and the surroundings an account
// under test works with. Safe from any thread, but for the surroundings' installation.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HVXAccount/Platform/Clock.h"
#include "HVXAccount/Platform/Keychain.h"
#include "HVXAccount/Platform/Log.h"
#include "HVXAccount/Platform/Reachability.h"
#include "HVXAccount/Platform/URL.h"
#include "HVXAccount/Source/HVXAccount.h"
#include "HVXAccount/Source/HVXAccountConfiguration.h"
#include "HVXAccount/Source/HVXAuthentication.h"
#include "HVXAccount/Source/HVXReachabilityManager.h"
#include "HVXAccount/Tests/Support/RotatingTokenEndpoint.h"
#include "HVXAccount/Tests/Support/ScopedSeam.h"

namespace hvx::test {

// Messages the account logs for the outcome of a refresh.
inline constexpr const char* kRefreshedWithLife = "   authentication was refreshed with %.0f seconds of life";
inline constexpr const char* kRefreshed = "   authentication was refreshed";
inline constexpr const char* kFailed = "failed to refresh authentication: %{public}@";
inline constexpr const char* kRejected =
    "The current refresh token has been rejected. The user needs a new refresh token. Automatically signing "
    "out the account to accommodate signing in again.";

class TestAccountConfiguration : public HVXAccountConfiguration {
 public:
  struct SignOutReport {
    bool onMainQueue = false;
    const HVXAccount* account = nullptr;
    std::optional<std::string> emailAddress;
  };

  // `tokenURL` goes into every record; the keychain identity is unique to this configuration.
  explicit TestAccountConfiguration(std::optional<platform::URL> tokenURL = std::nullopt);

  std::shared_ptr<HVXAuthentication> authenticationObject() override;
  platform::URL authorizationURL() override;
  std::string keychainName() override { return keychainName_; }
  std::string serviceProvider() override { return serviceProvider_; }
  std::optional<std::string> clientID() override { return "test-client"; }
  std::optional<platform::URL> signOutURL() override { return std::nullopt; }
  std::optional<std::string> keychainAccessGroup() override;
  bool reloadAuthenticationFromKeychainOnEveryAccess() override { return reloadOnEveryAccess.load(); }
  std::shared_ptr<HVXReachabilityManager> createAccountReachabilityIndicator() override { return indicator; }
  void accountDidAutomaticallySignOutFromEmailAddress(
      const std::shared_ptr<HVXAccount>& account, const std::optional<std::string>& emailAddress) override;
  std::string description() const override { return "TestAccountConfiguration(" + keychainName_ + ")"; }

  // Settings, set before the account is made.
  std::atomic<bool> reloadOnEveryAccess{false};
  std::shared_ptr<HVXReachabilityManager> indicator;
  void setKeychainIdentity(std::string keychainName, std::string serviceProvider);
  // The access group answered (default none).
  void setKeychainAccessGroup(std::optional<std::string> accessGroup);

  // Records.
  int authenticationObjectCount() const { return authenticationObjectCount_.load(); }
  std::vector<SignOutReport> signOutReports() const;

 private:
  std::optional<platform::URL> tokenURL_;
  std::string keychainName_;
  std::string serviceProvider_;
  std::atomic<int> authenticationObjectCount_{0};
  mutable std::mutex mutex_;
  std::vector<SignOutReport> signOutReports_;
  std::optional<std::string> accessGroup_;  // guarded by mutex_
};

// A configuration that implements only the required operations.
class MinimalAccountConfiguration : public HVXAccountConfiguration {
 public:
  explicit MinimalAccountConfiguration(std::optional<platform::URL> tokenURL = std::nullopt);
  std::shared_ptr<HVXAuthentication> authenticationObject() override;
  platform::URL authorizationURL() override;
  std::string keychainName() override { return keychainName_; }
  std::string serviceProvider() override { return "com.halvex.HVXAccount.tests.minimal"; }
  std::optional<std::string> clientID() override { return "test-client"; }
  std::optional<platform::URL> signOutURL() override { return std::nullopt; }

 private:
  std::optional<platform::URL> tokenURL_;
  std::string keychainName_;
};

// A record of `configuration` holding the given tokens, an ID token with `claims` and an expiry
// `secondsLeft` from the current (test) clock; nullopt: no expiry.
std::shared_ptr<HVXAuthentication> makeRecord(HVXAccountConfiguration& configuration,
                                              std::optional<std::string> accessToken,
                                              std::optional<std::string> refreshToken,
                                              std::optional<double> secondsLeft,
                                              const nlohmann::json& claims = nlohmann::json::object());

// What gated blocks received, in the order they ran.
class BlockLog {
 public:
  struct Call {
    int tag = 0;
    std::shared_ptr<HVXAuthentication> record;
    std::optional<std::string> accessToken;  // the record's access token when it ran
    bool onAuthenticationQueue = false;
    std::thread::id thread;
  };

  // A block that records its call under `tag` (also when it runs after this log is gone).
  AuthenticatedBlock block(int tag, const std::shared_ptr<HVXAccount>& account);
  std::vector<Call> calls() const;
  std::size_t count() const;
  // Waits (pumping the main queue) until `count` blocks have run.
  bool waitForCount(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct State {
    std::mutex mutex;
    std::vector<Call> calls;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A keychain that forwards every operation to another, calling a hook that a test sets, on the calling
// thread, before and after each: a test widens the window between a keychain call and what its caller
// does before or after it.
class HookedKeychain final : public platform::Keychain {
 public:
  using Operation = platform::InMemoryKeychain::Operation;
  enum class Moment { Before, After };
  using Hook = std::function<void(Operation operation, Moment moment)>;

  explicit HookedKeychain(std::shared_ptr<platform::Keychain> inner) : inner_(std::move(inner)) {}
  // Replaces the hook (empty: none). A call of the previous hook under way finishes.
  void setHook(Hook hook);

  platform::KeychainStatus add(const platform::KeychainQuery& attributes) override;
  platform::KeychainStatus copyMatching(const platform::KeychainQuery& query,
                                        std::optional<platform::KeychainBytes>* data) override;
  platform::KeychainStatus update(const platform::KeychainQuery& query,
                                  const platform::KeychainQuery& attributesToUpdate) override;
  platform::KeychainStatus deleteItems(const platform::KeychainQuery& query) override;

 private:
  void reach(Operation operation, Moment moment);
  const std::shared_ptr<platform::Keychain> inner_;
  std::mutex mutex_;
  std::shared_ptr<const Hook> hook_;
};

// Makes the Secret Service of the session bus the default keychain (until another is installed).
// Answers why it cannot serve (no Secret Service answers), or nullopt when it can.
std::optional<std::string> useTheRealSecretService();

// Runs `work` on the account's authentication queue and waits until it ran (pumping the main queue).
// The queue must not be held for good.
void runOnAuthenticationQueue(const std::shared_ptr<HVXAccount>& account, std::function<void()> work);

// What an account under test works with: a log that captures, an in-memory keychain, a fake
// reachability factory whose targets start reachable, a manual clock when one is given, and a
// configuration whose token URL is a rotating token endpoint that has issued a grant. Installed for
// the lifetime of the object: a fixture derives from it or holds it.
class AccountTestEnvironment {
 public:
  // Installs the log, the keychain and `clock` (none: the system clock); then makes the configuration.
  explicit AccountTestEnvironment(std::shared_ptr<platform::ManualClock> clock = nullptr);
  // Releases held answers and drains the main queue; the seams then go, the innermost first.
  ~AccountTestEnvironment();

  // An account of the configuration, which gives a (fake) network indicator when `withIndicator`.
  std::shared_ptr<HVXAccount> makeAccount(bool withIndicator = true);
  // A signed-in account holding a saved record with `secondsLeft`, `accessToken`, the endpoint's
  // current refresh token and an ID token for ada@example.com.
  std::shared_ptr<HVXAccount> makeSignedInAccount(std::optional<double> secondsLeft,
                                                  std::optional<std::string> accessToken = "access-0");
  // Puts the configuration's token item, holding `value`, in the in-memory keychain.
  void putKeychainItem(const std::string& value);

  std::shared_ptr<platform::CapturingLogSink> logs = std::make_shared<platform::CapturingLogSink>();
  std::shared_ptr<platform::InMemoryKeychain> keychain = std::make_shared<platform::InMemoryKeychain>();
  std::shared_ptr<platform::FakeReachabilityFactory> reachabilityFactory =
      std::make_shared<platform::FakeReachabilityFactory>();
  platform::ScopedReachabilityFactory scopedFactory{reachabilityFactory};
  RotatingTokenEndpoint endpoint;
  std::shared_ptr<TestAccountConfiguration> configuration;
  const std::shared_ptr<platform::ManualClock> clock;

 protected:
  // Releases the endpoint's held answers and drains the main queue, so that no work of a test runs in
  // the next; an environment that adds servers calls it in its destructor, while they still answer.
  void settle();

 private:
  ScopedSeam<platform::setLogSink> logSeam_{logs};
  ScopedSeam<platform::setDefaultKeychain> keychainSeam_{keychain};
  ScopedSeam<platform::setClock> clockSeam_{clock};
};

}  // namespace hvx::test
