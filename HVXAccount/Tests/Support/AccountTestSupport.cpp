/*
 * Builds the surroundings an account is tested in, from configurations and records to a keychain
 * whose calls can be intercepted. An AccountTestEnvironment holds a token endpoint and a
 * TestAccountConfiguration that points at it; makeRecord asks a configuration for a blank record
 * and fills it in, and makeSignedInAccount sets and saves such a record on a new account. Sign-out
 * reports and gated-block calls are gathered under a lock and handed out as copies. Waits pump the
 * main queue instead of just blocking, so work that passes through that queue can go on.
 */
#include "HVXAccount/Tests/Support/AccountTestSupport.h"

#include <unistd.h>

#include "HVXAccount/Platform/Clock.h"
#include "HVXAccount/Platform/Dispatch.h"
#include "HVXAccount/Tests/Support/MainQueuePump.h"
#include "HVXAccount/Tests/Support/RotatingTokenEndpoint.h"

namespace hvx::test {

namespace {

// The process ID keeps test processes running side by side apart, and the serial, shared by all
// prefixes, keeps names within one process apart. In process 4711 the first call with "account"
// gives "account-4711-1" and a following one with "minimal" gives "minimal-4711-2".
std::string uniqueName(const char* prefix) {
  static std::atomic<int> serial{0};
  return std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
}

std::shared_ptr<HVXAuthentication> newRecord(const std::optional<platform::URL>& tokenURL) {
  auto record = HVXAuthentication::authenticationWithServiceProvider(
      "com.halvex.HVXAccount.tests", tokenURL, "com.halvex.test:/callback", "test-client",
      "https://api.halvex.test");
  record->setScope("openid profile offline_access");
  return record;
}

}  // namespace

TestAccountConfiguration::TestAccountConfiguration(std::optional<platform::URL> tokenURL)
    : tokenURL_(std::move(tokenURL)),
      keychainName_(uniqueName("account")),
      serviceProvider_("com.halvex.HVXAccount.tests") {}

std::shared_ptr<HVXAuthentication> TestAccountConfiguration::authenticationObject() {
  // Counts calls from makeRecord too, so a test that makes its own records should compare against
  // a count taken afterwards.
  ++authenticationObjectCount_;
  return newRecord(tokenURL_);
}

platform::URL TestAccountConfiguration::authorizationURL() {
  return *platform::URL::fromString("https://login.halvex.test/authorize");
}

void TestAccountConfiguration::accountDidAutomaticallySignOutFromEmailAddress(
    const std::shared_ptr<HVXAccount>& account, const std::optional<std::string>& emailAddress) {
  std::lock_guard lock(mutex_);
  // The queue is noted here because it can't be told later. The account is kept as a bare pointer,
  // for comparing identity: the report does not keep the account alive.
  signOutReports_.push_back({platform::isMainQueueCurrent(), account.get(), emailAddress});
}

// Takes no lock, and neither do the getters of these two values, so call it before other threads
// use the configuration.
void TestAccountConfiguration::setKeychainIdentity(std::string keychainName, std::string serviceProvider) {
  keychainName_ = std::move(keychainName);
  serviceProvider_ = std::move(serviceProvider);
}

std::optional<std::string> TestAccountConfiguration::keychainAccessGroup() {
  std::lock_guard lock(mutex_);
  return accessGroup_;
}

void TestAccountConfiguration::setKeychainAccessGroup(std::optional<std::string> accessGroup) {
  std::lock_guard lock(mutex_);
  accessGroup_ = std::move(accessGroup);
}

std::vector<TestAccountConfiguration::SignOutReport> TestAccountConfiguration::signOutReports() const {
  std::lock_guard lock(mutex_);
  return signOutReports_;
}

MinimalAccountConfiguration::MinimalAccountConfiguration(std::optional<platform::URL> tokenURL)
    : tokenURL_(std::move(tokenURL)), keychainName_(uniqueName("minimal")) {}

std::shared_ptr<HVXAuthentication> MinimalAccountConfiguration::authenticationObject() {
  return newRecord(tokenURL_);
}

platform::URL MinimalAccountConfiguration::authorizationURL() {
  return *platform::URL::fromString("https://login.halvex.test/authorize");
}

std::shared_ptr<HVXAuthentication> makeRecord(HVXAccountConfiguration& configuration,
                                              std::optional<std::string> accessToken,
                                              std::optional<std::string> refreshToken,
                                              std::optional<double> secondsLeft,
                                              const nlohmann::json& claims) {
  auto record = configuration.authenticationObject();
  if (accessToken) record->setAccessToken(*accessToken);
  if (refreshToken) record->setRefreshToken(*refreshToken);
  // Empty claims leave the record without an ID token, rather than with one that has no claims.
  if (!claims.empty()) record->setJwt(makeIDToken(claims));
  if (secondsLeft) {
    // A negative value makes a record that has already expired: -60 puts the expiry one minute
    // before the test clock's now.
    record->setExpirationDate(platform::currentDate() + std::chrono::duration<double>(*secondsLeft));
  }
  return record;
}

// The block shares ownership of the state, so it can still record once the log is gone. It holds
// the account weakly, so that a block waiting inside the account does not keep that account alive.
AuthenticatedBlock BlockLog::block(int tag, const std::shared_ptr<HVXAccount>& account) {
  std::weak_ptr<HVXAccount> weakAccount = account;
  return [state = state_, tag, weakAccount](std::shared_ptr<HVXAuthentication> record) {
    Call call;
    call.tag = tag;
    call.record = record;
    // Read now, since the record is shared and its token may have changed by the time the test
    // looks.
    call.accessToken = record ? record->accessToken() : std::nullopt;
    // With the account gone there is no queue to ask, and onAuthenticationQueue stays false.
    if (auto account = weakAccount.lock())
      call.onAuthenticationQueue = account->authenticationQueue()->isCurrent();
    call.thread = std::this_thread::get_id();
    std::lock_guard lock(state->mutex);
    state->calls.push_back(std::move(call));
  };
}

std::vector<BlockLog::Call> BlockLog::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

std::size_t BlockLog::count() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls.size();
}

bool BlockLog::waitForCount(std::size_t count, std::chrono::milliseconds timeout) const {
  return pumpMainQueueUntil([&] { return this->count() >= count; }, timeout, "gated blocks");
}

// An empty hook is stored as null, which is what reach() tests for. Otherwise the hook goes behind
// a shared pointer, so a call under way keeps its own hook alive while another replaces it.
void HookedKeychain::setHook(Hook hook) {
  std::lock_guard lock(mutex_);
  hook_ = hook ? std::make_shared<const Hook>(std::move(hook)) : nullptr;
}

// Copies the pointer under the lock but calls the hook outside it, so a hook may block, call
// setHook or use this keychain again without a deadlock on mutex_.
void HookedKeychain::reach(Operation operation, Moment moment) {
  std::shared_ptr<const Hook> hook;
  {
    std::lock_guard lock(mutex_);
    hook = hook_;
  }
  if (hook) (*hook)(operation, moment);
}

platform::KeychainStatus HookedKeychain::add(const platform::KeychainQuery& attributes) {
  reach(Operation::Add, Moment::Before);
  // The status is fixed before the After hook runs, here and in the operations below. A hook that
  // changes the inner keychain at that moment therefore leaves the caller with an answer that is
  // already out of date.
  const auto status = inner_->add(attributes);
  reach(Operation::Add, Moment::After);
  return status;
}

platform::KeychainStatus HookedKeychain::copyMatching(const platform::KeychainQuery& query,
                                                      std::optional<platform::KeychainBytes>* data) {
  reach(Operation::CopyMatching, Moment::Before);
  const auto status = inner_->copyMatching(query, data);
  reach(Operation::CopyMatching, Moment::After);
  return status;
}

platform::KeychainStatus HookedKeychain::update(const platform::KeychainQuery& query,
                                                const platform::KeychainQuery& attributesToUpdate) {
  reach(Operation::Update, Moment::Before);
  const auto status = inner_->update(query, attributesToUpdate);
  reach(Operation::Update, Moment::After);
  return status;
}

platform::KeychainStatus HookedKeychain::deleteItems(const platform::KeychainQuery& query) {
  reach(Operation::Delete, Moment::Before);
  const auto status = inner_->deleteItems(query);
  reach(Operation::Delete, Moment::After);
  return status;
}

void runOnAuthenticationQueue(const std::shared_ptr<HVXAccount>& account, std::function<void()> work) {
  // Shared with the queued block, so the flag still exists if the work finishes after the wait
  // below has timed out.
  auto done = std::make_shared<std::atomic<bool>>(false);
  account->authenticationQueue()->async([done, work = std::move(work)] {
    work();
    *done = true;
  });
  pumpMainQueueUntil([done] { return done->load(); }, std::chrono::seconds(10), "authentication queue");
}

// The member initializers have installed the seams before this body runs. The configuration is
// made here because it needs the endpoint's URL, and the grant supplies the refresh token that
// makeSignedInAccount reads.
AccountTestEnvironment::AccountTestEnvironment(std::shared_ptr<platform::ManualClock> clock)
    : clock(std::move(clock)) {
  reachabilityFactory->setInitialFlags(platform::ReachabilityFlagReachable);
  configuration = std::make_shared<TestAccountConfiguration>(endpoint.tokenURL());
  endpoint.issueGrant();
}

// Settling in the body matters: members, among them the endpoint and the seams, are destroyed only
// after it.
AccountTestEnvironment::~AccountTestEnvironment() { settle(); }

void AccountTestEnvironment::settle() {
  // Release first: an answer still held during the drain could queue more main-queue work after
  // it.
  endpoint.releaseAnswers();
  drainMainQueueFully();
}

std::shared_ptr<HVXAccount> AccountTestEnvironment::makeAccount(bool withIndicator) {
  // The indicator must be in place before the account is made. False leaves the configuration's
  // indicator as it is, which is null unless it was set earlier.
  if (withIndicator) configuration->indicator = HVXReachabilityManager::createWithHost("login.halvex.test");
  return HVXAccount::accountWithConfiguration(configuration);
}

std::shared_ptr<HVXAccount> AccountTestEnvironment::makeSignedInAccount(
    std::optional<double> secondsLeft, std::optional<std::string> accessToken) {
  auto account = makeAccount();
  account->setAuthentication(makeRecord(
      *configuration, std::move(accessToken), endpoint.currentRefreshToken(), secondsLeft,
      {{"http://schemas.xmlsoap.org/ws/2005/05/identity/claims/emailaddress", "ada@example.com"}}));
  // Saving puts the record in the keychain as well, so the account's memory and its stored item
  // start out alike.
  account->saveAuthentication();
  return account;
}

// Clears the installed keychain, then looks up a probe item. Finding nothing is as good as finding
// it, since both mean that the service answered; other statuses are turned into the reason
// returned.
std::optional<std::string> useTheRealSecretService() {
  platform::setDefaultKeychain(nullptr);
  platform::KeychainQuery probe;
  probe.itemClass = platform::KeychainItemClass::GenericPassword;
  probe.account = "probe";
  const auto status = platform::defaultKeychain()->copyMatching(probe, nullptr);
  if (status == platform::errSecSuccess || status == platform::errSecItemNotFound) return std::nullopt;
  return "no Secret Service answers (status " + std::to_string(status) + "); run under scripts/with-keyring";
}

// Uses the configuration's identity as it is now, so call setKeychainIdentity first if the test
// changes it. The value is stored byte for byte, without checking that it forms a readable record.
void AccountTestEnvironment::putKeychainItem(const std::string& value) {
  keychain->putItem({configuration->keychainName(), configuration->serviceProvider(), std::nullopt,
                     platform::KeychainBytes(value.begin(), value.end())});
}

}  // namespace hvx::test
