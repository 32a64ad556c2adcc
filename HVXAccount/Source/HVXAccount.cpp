#include "HVXAccount/Source/HVXAccount.h"

#include <algorithm>
#include <utility>

#include "HVXAccount/Platform/Clock.h"
#include "HVXAccount/Platform/Host.h"
#include "HVXAccount/Platform/Json.h"
#include "HVXAccount/Platform/NotificationCenter.h"
#include "HVXAccount/Platform/Text.h"
#include "HVXAccount/Platform/URLSession.h"
#include "HVXAccount/Source/HVXAccountAuthentication.h"
#include "HVXAccount/Source/HVXAccountConfiguration.h"
#include "HVXAccount/Source/HVXAccountKeychain.h"
#include "HVXAccount/Source/HVXAccountTestHooks.h"
#include "HVXAccount/Source/HVXAuthentication.h"
#include "HVXAccount/Source/HVXReachabilityManager.h"
#include "HVXAccount/Source/PKCE.h"

namespace hvx {

using platform::LogLevel;

namespace {

constexpr const char* kAuthenticationQueueLabel = "com.halvex.account.authentication";
constexpr const char* kKeychainQueueLabel = "com.Halvex.HVXAccount.KeychainQueue";

// A token is refreshed before use unless it has at least this many seconds left.
constexpr double kMinimumFreshLifetime = 60.0;
// Gated work is handed the record only while its token has at least this many seconds left.
constexpr double kMinimumUsableLifetime = 15.0;

const char* _descriptionForStatus(HVXAccountStatus status) {
  switch (status) {
    case HVXAccountStatusOffline:
      return "offline";
    case HVXAccountStatusSignedOut:
      return "signed out";
    case HVXAccountStatusSignedIn:
      return "signed in";
  }
  return "unknown";
}

std::optional<std::string> _stringForObject(const Value& value) { return platform::stringValue(value); }

std::optional<std::string> _nonEmpty(std::optional<std::string> text) {
  if (text && !text->empty()) return text;
  return std::nullopt;
}

bool _hasAccessToken(const std::shared_ptr<HVXAuthentication>& record) {
  return record && record->hasNonEmptyAccessToken();
}

bool _authenticationShouldBeRefreshed(const std::shared_ptr<HVXAuthentication>& record) {
  const auto expiry = record ? record->expirationDate() : std::nullopt;
  if (!expiry) return true;
  return platform::timeIntervalBetween(platform::currentDate(), *expiry) < kMinimumFreshLifetime;
}

bool _authenticationHasEnoughRemainingTimeToBeUsed(const std::shared_ptr<HVXAuthentication>& record) {
  const auto expiry = record ? record->expirationDate() : std::nullopt;
  if (!expiry) return false;
  return platform::timeIntervalBetween(platform::currentDate(), *expiry) >= kMinimumUsableLifetime;
}

// The token endpoint rejected the grant: its answer carries an "error" member, and says no more than
// that the server failed for now (RFC 6749, section 4.1.2.1: a 5xx status, "server_error" or
// "temporarily_unavailable"), after which the same grant may well work again.
bool _tokenRefreshErrorIndicatesUserNeedsToSignInAgain(const platform::Error& error) {
  if (!error.userInfo.is_object()) return false;
  const auto answer = error.userInfo.find(HVXAccountAuthenticationFailingResponseObjectErrorKey);
  if (answer == error.userInfo.end() || !answer->is_object()) return false;
  // Present is enough: a JSON null under "error" rejects the grant too.
  const auto code = answer->find("error");
  if (code == answer->end()) return false;
  if (code->is_string() && (*code == "server_error" || *code == "temporarily_unavailable")) return false;
  const auto status = error.userInfo.find(HVXAccountAuthenticationFailingStatusCodeErrorKey);
  return !(status != error.userInfo.end() && status->is_number_integer() && *status >= 500 && *status <= 599);
}

void _safelyCallBlock(const std::function<void()>& block) {
  if (block) block();
}

bool _hasSuffix(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The test hook: set while one is installed, so that an unhooked step costs one atomic load.
std::atomic<bool> gStepHookInstalled{false};
std::mutex gStepHookMutex;
std::shared_ptr<const HVXAccountStepHook> gStepHook;  // guarded by gStepHookMutex

void _reachStep(const HVXAccount& account, HVXAccountStep step) {
  if (!gStepHookInstalled.load(std::memory_order_acquire)) return;
  std::shared_ptr<const HVXAccountStepHook> hook;
  {
    std::lock_guard lock(gStepHookMutex);
    hook = gStepHook;
  }
  if (hook) (*hook)(account, step);
}

}  // namespace

void HVXAccountSetStepHook(HVXAccountStepHook hook) {
  std::lock_guard lock(gStepHookMutex);
  gStepHook = hook ? std::make_shared<const HVXAccountStepHook>(std::move(hook)) : nullptr;
  gStepHookInstalled.store(gStepHook != nullptr, std::memory_order_release);
}

// ---- Status observers.

// The observers of one account's status. The calls of one observer never overlap: a change made while
// the observer is being told on another thread is left to that thread, which tells the status as it
// stands once the call under way has returned. So whatever the order in which changes made on several
// threads reach an observer, the last value it is told is the status as it stands.
struct HVXAccountStatusObservation::Registry {
  using Observer = std::function<void(HVXAccountStatus)>;

  struct Entry {
    Entry(Observer observer, HVXAccountStatus current) : observer(std::move(observer)), lastTold(current) {}
    const Observer observer;
    std::mutex mutex;  // guards the fields below; never held while the observer runs
    bool registered = true;
    bool telling = false;  // a thread is telling the observer now
    bool retell = false;   // the status changed while it did
    HVXAccountStatus lastTold;
  };

  // Guards the list; never held while an observer runs.
  std::mutex mutex;
  std::uint64_t nextIdentifier = 1;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Entry>>> observers;

  void remove(std::uint64_t identifier) {
    std::shared_ptr<Entry> removed;
    {
      std::lock_guard lock(mutex);
      const auto found = std::find_if(observers.begin(), observers.end(),
                                      [&](const auto& entry) { return entry.first == identifier; });
      if (found == observers.end()) return;
      removed = std::move(found->second);
      observers.erase(found);
    }
    std::lock_guard lock(removed->mutex);
    removed->registered = false;
  }
  std::vector<std::shared_ptr<Entry>> entries() {
    std::lock_guard lock(mutex);
    std::vector<std::shared_ptr<Entry>> result;
    result.reserve(observers.size());
    for (const auto& entry : observers) result.push_back(entry.second);
    return result;
  }

  // Tells `entry` the status of `account` as it stands, unless another thread is telling it now (that
  // thread then tells it again once its call has returned). A value the observer was told last is not
  // told again.
  static void tell(Entry& entry, const HVXAccount& account) {
    {
      std::lock_guard lock(entry.mutex);
      if (entry.telling) {
        entry.retell = true;
        return;
      }
      entry.telling = true;
    }
    for (;;) {
      HVXAccountStatus status{};
      bool call = false;
      {
        std::lock_guard lock(entry.mutex);
        // Read after clearing retell: a change stored later sets it again.
        entry.retell = false;
        status = account.status();
        call = entry.registered && status != entry.lastTold;
        if (call) entry.lastTold = status;
      }
      if (call) entry.observer(status);
      std::lock_guard lock(entry.mutex);
      if (!entry.retell) {
        entry.telling = false;
        return;
      }
    }
  }
};

HVXAccountStatusObservation::HVXAccountStatusObservation(std::weak_ptr<Registry> registry,
                                                         std::uint64_t identifier)
    : registry_(std::move(registry)), identifier_(identifier) {}

HVXAccountStatusObservation::~HVXAccountStatusObservation() { cancel(); }

HVXAccountStatusObservation::HVXAccountStatusObservation(HVXAccountStatusObservation&& other) noexcept
    : registry_(std::move(other.registry_)), identifier_(std::exchange(other.identifier_, 0)) {}

HVXAccountStatusObservation& HVXAccountStatusObservation::operator=(
    HVXAccountStatusObservation&& other) noexcept {
  if (this != &other) {
    cancel();
    registry_ = std::move(other.registry_);
    identifier_ = std::exchange(other.identifier_, 0);
  }
  return *this;
}

void HVXAccountStatusObservation::cancel() {
  if (auto registry = registry_.lock()) registry->remove(identifier_);
  registry_.reset();
  identifier_ = 0;
}

// ---- The refresh request on the wire.

// The completions waiting for the one refresh request of an account that is on the wire: the caller's
// that started it, then every refresh asked for while it was under way.
struct HVXAccount::RefreshRequest {
  std::vector<std::function<void()>> completions;
};

// ---- Creation and teardown.

HVXAccount::HVXAccount(Token) : statusObservers_(std::make_shared<HVXAccountStatusObservation::Registry>()) {}

std::shared_ptr<HVXAccount> HVXAccount::accountWithConfiguration(
    std::shared_ptr<HVXAccountConfiguration> configuration) {
  if (!configuration) return nullptr;
  return initWithConfiguration(std::move(configuration));
}

std::shared_ptr<HVXAccount> HVXAccount::create() { return initWithConfiguration(nullptr); }

std::shared_ptr<HVXAccount> HVXAccount::initWithConfiguration(
    std::shared_ptr<HVXAccountConfiguration> configuration) {
  auto account = std::make_shared<HVXAccount>(Token{});
  account->setKeychainHasEntry(true);
  account->configuration_ = std::move(configuration);
  account->authenticationQueue_ = platform::DispatchQueue::createSerial(kAuthenticationQueueLabel);
  account->keychainQueue_ = platform::DispatchQueue::createSerial(kKeychainQueueLabel);
  account->gatedItems_ =
      std::make_shared<const GatedItems>(GatedItems{account, platform::DispatchGroup::create()});
  if (account->configuration_) {
    account->networkIndicator_ = account->configuration_->createAccountReachabilityIndicator();
  }
  // Last, once the account is shared: the change block holds the account weakly.
  account->connectToNetworkIndicator();
  return account;
}

HVXAccount::~HVXAccount() {
  // A queue the host left held is resumed, so no held queue outlives the account; the gate cannot hold
  // it here, since its completion keeps the account alive until it has resumed the queue.
  setSuspendAuthenticatedBlocks(false);
  disconnectFromNetworkIndicator();
}

// ---- Stored state.

bool HVXAccount::networkIsReachable() const {
  if (!networkIndicator_) return true;
  return networkIndicator_->isReachable();
}

HVXAccountStatusObservation HVXAccount::observeStatus(std::function<void(HVXAccountStatus)> observer) {
  if (!observer) return {};
  using Registry = HVXAccountStatusObservation::Registry;
  // The status is read under the list's lock: a change stored later finds the observer in the list.
  std::lock_guard lock(statusObservers_->mutex);
  const auto identifier = statusObservers_->nextIdentifier++;
  statusObservers_->observers.emplace_back(identifier,
                                           std::make_shared<Registry::Entry>(std::move(observer), status()));
  return HVXAccountStatusObservation(statusObservers_, identifier);
}

std::shared_ptr<HVXAuthentication> HVXAccount::authentication() const { return authentication_.load(); }

void HVXAccount::setAuthentication(std::shared_ptr<HVXAuthentication> authentication) {
  std::shared_ptr<HVXAuthentication> previous;
  {
    std::lock_guard lock(authenticationMutex_);
    previous = authentication_.exchange(std::move(authentication));
  }
  // `previous` is released here, outside the lock.
}

std::optional<std::string> HVXAccount::codeVerifier() const {
  std::lock_guard lock(authenticationMutex_);
  return codeVerifier_;
}

void HVXAccount::setCodeVerifier(std::optional<std::string> codeVerifier) {
  std::lock_guard lock(authenticationMutex_);
  codeVerifier_ = std::move(codeVerifier);
}

std::optional<std::string> HVXAccount::keychainAccessGroup() const {
  if (!configuration_) return std::nullopt;
  return configuration_->keychainAccessGroup();
}

bool HVXAccount::reloadAuthenticationFromKeychainOnEveryAccess() const {
  if (!configuration_) return false;
  return configuration_->reloadAuthenticationFromKeychainOnEveryAccess();
}

bool HVXAccount::hasAccessToken() const { return _hasAccessToken(authentication()); }

// ---- Identity reads.

bool HVXAccount::isAuthenticated() {
  willAccessAuthenticationParameters();
  return authentication() != nullptr;
}

std::optional<std::string> HVXAccount::emailAddress() {
  willAccessAuthenticationParameters();
  const auto record = authentication();
  if (!record) return std::nullopt;
  return _nonEmpty(record->userEmail());
}

std::optional<std::string> HVXAccount::legacyEmailAddress() {
  willAccessAuthenticationParameters();
  const auto record = authentication();
  if (!record) return std::nullopt;
  return _nonEmpty(_stringForObject(record->legacyEmail()));
}

std::optional<std::string> HVXAccount::scope() {
  willAccessAuthenticationParameters();
  const auto record = authentication();
  if (!record) return std::nullopt;
  return _nonEmpty(_stringForObject(record->scope()));
}

std::optional<std::string> HVXAccount::halvexID() {
  willAccessAuthenticationParameters();
  const auto record = authentication();
  if (!record) return std::nullopt;
  return record->halvexID();
}

std::optional<std::string> HVXAccount::userName() {
  willAccessAuthenticationParameters();
  if (const auto record = authentication()) {
    if (auto email = _nonEmpty(record->userEmail())) return email;
  }
  // Read afresh: the record may have been replaced meanwhile.
  if (const auto record = authentication()) return record->displayName();
  return std::nullopt;
}

bool HVXAccount::isHalvexEmployee() {
  const auto email = emailAddress();
  if (!email) return false;
  return _hasSuffix(platform::lowercasedASCII(*email), HVXEmployeeEmailAddressSuffix);
}

// ---- Keychain, status and sign-out.

void HVXAccount::updateStatus() {
  HVXAccountStatus newStatus = HVXAccountStatusOffline;
  {
    // Computed and stored in one step, so that a status computed earlier never replaces a later one.
    std::lock_guard lock(statusMutex_);
    if (networkIsReachable()) {
      newStatus = authentication() ? HVXAccountStatusSignedIn : HVXAccountStatusSignedOut;
    }
    const HVXAccountStatus oldStatus = status();
    if (newStatus == oldStatus) return;
    log().info(
        "account status changed from %{public}@ to %{public}@",
        {std::string(_descriptionForStatus(oldStatus)), std::string(_descriptionForStatus(newStatus))});
    status_.store(newStatus, std::memory_order_release);
  }
  // Observers run with no lock held: each one registered now that is still registered at its turn.
  for (const auto& entry : statusObservers_->entries()) {
    HVXAccountStatusObservation::Registry::tell(*entry, *this);
  }
}

void HVXAccount::willAccessAuthenticationParameters() {
  if (authentication() && !reloadAuthenticationFromKeychainOnEveryAccess()) return;
  loadAuthenticationFromKeychain();
  updateStatus();
}

void HVXAccount::loadAuthenticationFromKeychain() {
  log().info("attempting to retrieve authentication from keychain");
  keychainQueue_->sync([this] {
    if (!keychainHasEntry() && !reloadAuthenticationFromKeychainOnEveryAccess()) return;
    if (!configuration_) return;
    std::uint64_t signOuts = 0;
    {
      std::lock_guard lock(authenticationMutex_);
      if (authentication_) return;
      signOuts = signOutCount_;
    }
    auto record = configuration_->authenticationObject();
    const auto accessGroup = keychainAccessGroup();
    const auto keychainName = configuration_->keychainName();
    const auto serviceProvider = configuration_->serviceProvider();
    const bool found =
        record && HVXAccountKeychain_authorize(record, accessGroup, keychainName, serviceProvider);
    std::lock_guard lock(authenticationMutex_);
    // A sign-out since the read began may have deleted the very item read: install nothing. A record
    // installed meanwhile by a sign-in on another thread is never replaced, and its save decides what
    // the keychain holds.
    if (signOutCount_ != signOuts || authentication_) return;
    if (found) authentication_.store(record);
    setKeychainHasEntry(found);
  });
}

void HVXAccount::saveAuthentication() { saveHeldAuthentication(nullptr); }

void HVXAccount::saveHeldAuthentication(const std::shared_ptr<HVXAuthentication>& only) {
  if (!configuration_ || !authentication()) return;
  // The configuration is asked first: host code never runs under the write lock.
  const auto accessGroup = keychainAccessGroup();
  const auto keychainName = configuration_->keychainName();
  const auto serviceProvider = configuration_->serviceProvider();
  // The record is read and written under the lock under which a sign-out deletes the item and drops
  // the record, so that a record signed out meanwhile is never written back.
  std::lock_guard write(keychainWriteMutex_);
  const auto record = authentication();
  if (!record || (only && record != only)) return;
  (void)HVXAccountKeychain_saveAuthorization(record, accessGroup, keychainName, serviceProvider);
  setKeychainHasEntry(true);
}

void HVXAccount::signOut() { (void)signOutHeldAuthentication(nullptr); }

bool HVXAccount::signOutHeldAuthentication(const std::shared_ptr<HVXAuthentication>& only) {
  if (!isAuthenticated()) return false;
  std::optional<std::string> accessGroup, keychainName, serviceProvider;
  if (configuration_) {
    accessGroup = keychainAccessGroup();
    keychainName = configuration_->keychainName();
    serviceProvider = configuration_->serviceProvider();
  }
  {
    // Deleting the item and dropping the record are one step against a save: once this returns, no
    // save under way writes the record back. A save holds the lock only for its keychain calls.
    std::unique_lock write(keychainWriteMutex_, std::try_to_lock);
    if (!write.owns_lock()) {
      _reachStep(*this, HVXAccountStep::SignOutWaitsForKeychainWrite);
      write.lock();
    }
    const auto held = authentication();
    if (!held || (only && held != only)) return false;
    if (configuration_) {
      (void)HVXAccountKeychain_removeAuthorization(accessGroup, keychainName, serviceProvider);
    }
    std::lock_guard lock(authenticationMutex_);
    authentication_.store(nullptr);  // `held` still owns it: released outside the lock
    ++signOutCount_;                 // a keychain load under way installs nothing
    setKeychainHasEntry(false);
  }
  const auto cookieStorage = platform::HTTPCookieStorage::sharedHTTPCookieStorage();
  for (const auto& cookie : cookieStorage->cookies()) cookieStorage->deleteCookie(cookie);
  updateStatus();
  return true;
}

// ---- The refresh gate.

void HVXAccount::dispatchAuthenticatedBlock(AuthenticatedBlock block) {
  const auto record = authentication();
  if (_hasAccessToken(record) && !_authenticationShouldBeRefreshed(record)) {
    log().info("authentication is fresh enough to use");
    queueAuthenticatedBlock(std::move(block));
    return;
  }
  {
    // Claiming the refresh and holding the queue are one step for every other gate call, and so are
    // letting go of both: a call that finds the refresh claimed finds the queue held, and its block
    // waits behind the refresh.
    std::unique_lock gate(gateMutex_, std::try_to_lock);
    if (!gate.owns_lock()) {
      _reachStep(*this, HVXAccountStep::GateWaitsForClaim);
      gate.lock();
    }
    if (authenticationIsPending_.exchange(true, std::memory_order_acq_rel)) {
      // A refresh of the gate is under way: wait behind it.
      gate.unlock();
      queueAuthenticatedBlock(std::move(block));
      return;
    }
    _reachStep(*this, HVXAccountStep::GateDidClaimRefresh);
    authenticationQueue_->suspend();
  }
  // Outside the lock: the completion runs here, before this call returns, when no request is needed.
  refreshAuthenticationIfNeededWithCompletion([self = shared_from_this()] {
    self->updateStatus();
    std::lock_guard gate(self->gateMutex_);
    self->authenticationQueue_->resume();
    self->authenticationIsPending_.store(false, std::memory_order_release);
  });
  queueAuthenticatedBlock(std::move(block));
}

void HVXAccount::queueAuthenticatedBlock(AuthenticatedBlock block) {
  // One work item per block (the group is entered here and left when the item has run), so that a
  // queued block costs one allocation beyond its own.
  gatedItems_->group->enter();
  authenticationQueue_->async([items = gatedItems_, block = std::move(block)] {
    if (auto self = items->account.lock()) self->callAuthenticatedBlock(block);
    items->group->leave();
  });
}

void HVXAccount::callAuthenticatedBlock(const AuthenticatedBlock& block) {
  if (!block) return;
  const auto record = authentication();
  if (_hasAccessToken(record) && _authenticationHasEnoughRemainingTimeToBeUsed(record)) {
    block(record);
  } else {
    block(nullptr);
  }
}

void HVXAccount::refreshAuthenticationIfNeededWithCompletion(std::function<void()> completion) {
  if (!authentication()) loadAuthenticationFromKeychain();
  std::shared_ptr<HVXAuthentication> record;
  std::shared_ptr<RefreshRequest> request;
  {
    // The rows are chosen under the lock that guards the request on the wire, so that a refresh asked
    // for while one is under way always joins it rather than sending a second request.
    std::unique_lock lock(refreshMutex_);
    record = authentication();
    if (_hasAccessToken(record) && !_authenticationShouldBeRefreshed(record)) {
      lock.unlock();
      log().info("authentication is fresh enough to use");
      _safelyCallBlock(completion);
      return;
    }
    const bool reachable = networkIsReachable();
    if (!record || !reachable) {
      lock.unlock();
      if (reachable) {
        log().info("no authentication found in keychain");
      } else {
        log().info("no network available to refresh authentication");
      }
      _safelyCallBlock(completion);
      return;
    }
    log().info("attempting to refresh authentication ...");
    if (refreshRequest_) {
      // Sending the same refresh token again would make a server that rotates refresh tokens revoke
      // the grant: wait for the outcome of the request on the wire instead.
      refreshRequest_->completions.push_back(std::move(completion));
      return;
    }
    refreshRequest_ = std::make_shared<RefreshRequest>();
    refreshRequest_->completions.push_back(std::move(completion));
    request = refreshRequest_;
  }
  auto self = shared_from_this();
  HVXAccountAuthentication::refreshAuthentication(
      record,
      [self, record, request](std::optional<platform::Error> error) {
        self->completeRefreshRequest(error, record, request);
      },
      [self, record, request](const TokenAnswerHandling& handle) {
        return self->applyRefreshAnswer(handle, record, request);
      });
}

std::optional<platform::Error> HVXAccount::applyRefreshAnswer(
    const std::function<std::optional<platform::Error>()>& handle,
    const std::shared_ptr<HVXAuthentication>& record, const std::shared_ptr<RefreshRequest>& request) {
  std::optional<platform::Error> result;
  {
    // On the token requests' queue: the answer is applied in one step with the end of the request, so
    // that a refresh asked for from now on finds the answer in the record, and sends its own request
    // when that record still needs one, rather than waiting for an outcome that is already in.
    std::lock_guard lock(refreshMutex_);
    result = handle();
    if (refreshRequest_ == request) refreshRequest_.reset();
  }
  // Stored before the refresh counts as done, without waiting for the main queue: a host that quits
  // before its main thread runs again keeps the rotated refresh token. Not when it was signed out.
  if (!result) saveHeldAuthentication(record);
  return result;
}

void HVXAccount::completeRefreshRequest(const std::optional<platform::Error>& error,
                                        const std::shared_ptr<HVXAuthentication>& record,
                                        const std::shared_ptr<RefreshRequest>& request) {
  // On the main queue, once per request: one handling, then every waiting completion.
  handleAuthorizationResult(error, record);
  std::vector<std::function<void()>> completions;
  {
    std::lock_guard lock(refreshMutex_);
    if (refreshRequest_ == request) refreshRequest_.reset();
    completions = std::move(request->completions);
  }
  for (auto& completion : completions) {
    _safelyCallBlock(completion);
    completion = nullptr;  // let go of what it holds (the gate's completion holds the account)
  }
}

void HVXAccount::handleAuthorizationResult(const std::optional<platform::Error>& error) {
  handleAuthorizationResult(error, authentication());
}

void HVXAccount::handleAuthorizationResult(const std::optional<platform::Error>& error,
                                           const std::shared_ptr<HVXAuthentication>& refreshed) {
  if (!error) {
    // The refreshed record tells its life, also when a sign-out has dropped it meanwhile.
    const auto expiry = refreshed ? refreshed->expirationDate() : std::nullopt;
    if (expiry) {
      if (log().isEnabled(LogLevel::Info)) {
        log().info("   authentication was refreshed with %.0f seconds of life",
                   {platform::timeIntervalBetween(platform::currentDate(), *expiry)});
      }
    } else {
      log().info("   authentication was refreshed");
    }
    return;
  }
  if (error->code == platform::NSURLErrorNotConnectedToInternet) {
    log().info("unable to refresh authentication without network connection");
    return;
  }
  if (log().isEnabled(LogLevel::Error)) {
    log().error("failed to refresh authentication: %{public}@", {error->localizedDescription()});
  }
  if (!_tokenRefreshErrorIndicatesUserNeedsToSignInAgain(*error)) return;
  // Only the record that was refreshed is signed out: one signed in after a sign-out meanwhile stays.
  const auto record = authentication();
  if (!record || record != refreshed) return;
  log().error(
      "The current refresh token has been rejected. The user needs a new refresh token. Automatically "
      "signing out the account to accommodate signing in again.");
  std::optional<std::string> emailAddress = this->emailAddress();
  if (!emailAddress) emailAddress = _stringForObject(record->legacyEmail());
  if (!signOutHeldAuthentication(record)) return;
  if (configuration_) {
    platform::DispatchQueue::main()->async(
        [configuration = configuration_, self = shared_from_this(), emailAddress] {
          configuration->accountDidAutomaticallySignOutFromEmailAddress(self, emailAddress);
        });
  }
}

void HVXAccount::setNeedsRefresh() {
  if (const auto record = authentication()) record->setExpirationDate(std::nullopt);
}

bool HVXAccount::suspendAuthenticatedBlocks() const {
  std::lock_guard lock(suspendMutex_);
  return suspendAuthenticatedBlocks_;
}

void HVXAccount::setSuspendAuthenticatedBlocks(bool suspend) {
  std::lock_guard lock(suspendMutex_);
  if (suspend == suspendAuthenticatedBlocks_) return;
  suspendAuthenticatedBlocks_ = suspend;
  if (suspend) {
    authenticationQueue_->suspend();
  } else {
    authenticationQueue_->resume();
  }
}

void HVXAccount::flushAuthenticatedBlocksWithCompletionHandler(std::function<void()> handler) {
  if (!handler) return;
  log().info("flushing authentication blocks ...");
  auto notification = [handler = std::move(handler)] {
    log().info("   authentication blocks did flush");
    handler();
  };
  if (authenticationQueue_ && gatedItems_) {
    gatedItems_->group->notify(authenticationQueue_, std::move(notification));
  } else {
    notification();
  }
}

// ---- The network link.

void HVXAccount::connectToNetworkIndicator() {
  if (log().isEnabled(LogLevel::Info)) {
    log().info("started monitoring network reachability for %{public}@",
               {configuration_ ? configuration_->description() : std::string("(null)")});
  }
  if (!networkIndicator_) return;
  networkIndicator_->startMonitoring(
      [weakSelf = weak_from_this()](bool /*reachable*/, std::uint32_t /*flags*/) {
        platform::DispatchQueue::global()->async([weakSelf] {
          auto self = weakSelf.lock();
          if (log().isEnabled(LogLevel::Info)) {
            const bool reachable = self && self->networkIndicator_ && self->networkIndicator_->isReachable();
            log().info(
                "network reachability for %{public}@ did change: %{public}@",
                {self && self->configuration_ ? self->configuration_->description() : std::string("(null)"),
                 std::string(reachable ? "Reachable" : "Not Reachable")});
          }
          if (!self) return;
          self->refreshAuthenticationIfNeededWithCompletion([weakSelf] {
            platform::DispatchQueue::main()->async([weakSelf] {
              if (auto account = weakSelf.lock()) account->updateStatus();
            });
          });
        });
      });
}

void HVXAccount::disconnectFromNetworkIndicator() {
  if (networkIndicator_) networkIndicator_->stopMonitoring();
}

// ---- The sign-in URL and the code sign-in.

const char* const SignInSucceeded = "SignInSucceeded";
const char* const SignInFailed = "SignInFailed";

namespace {

// The language tag of the current locale for "ui_locales" (RFC 5646): language and country ("de-AT"),
// the language alone when the locale names no country, and "en" for a locale without a language ("C",
// "POSIX"), whose texts are English.
std::string _localeLanguageTag() {
  const auto locale = platform::Host::currentLocale();
  if (!locale.languageCode) return "en";
  if (!locale.countryCode) return *locale.languageCode;
  return *locale.languageCode + "-" + *locale.countryCode;
}

}  // namespace

std::optional<platform::URL> HVXAccount::signinURLWithAdditionalParameters(
    const std::optional<std::vector<platform::URLQueryItem>>& additionalParameters,
    const std::string& deviceName) {
  if (!configuration_) return std::nullopt;
  const auto request = configuration_->authenticationObject();
  auto components = platform::URLComponents::fromURL(configuration_->authorizationURL());
  setCodeVerifier(PKCE::generateVerifier());
  const std::string challenge = PKCE::generateChallengeWithVerifier(codeVerifier().value_or(""));

  std::vector<platform::URLQueryItem> items;
  items.reserve(9 + (additionalParameters ? additionalParameters->size() : 0));
  items.push_back({"response_type", "code"});
  items.push_back({"scope", request ? _stringForObject(request->scope()) : std::nullopt});
  items.push_back({"client_id", request ? request->clientID() : std::nullopt});
  items.push_back({"device", deviceName});
  items.push_back({"audience", request ? request->audience() : std::nullopt});
  items.push_back({"code_challenge", challenge});
  items.push_back({"code_challenge_method", "S256"});
  items.push_back({"redirect_uri", request ? request->redirectURI() : std::nullopt});
  items.push_back({"ui_locales", _localeLanguageTag()});
  if (additionalParameters)
    items.insert(items.end(), additionalParameters->begin(), additionalParameters->end());
  components.setQueryItems(items);
  return components.url();
}

void HVXAccount::signInWithAuthorizationCode(const std::string& code,
                                             SignInCompletionHandler completionHandler) {
  refreshAuthenticationIfNeededWithCompletion(
      [self = shared_from_this(), code, completionHandler = std::move(completionHandler)]() mutable {
        if (const auto held = self->authentication()) {
          // Already signed in (held, loaded or refreshed): the code is not used.
          self->updateStatus();
          if (completionHandler) completionHandler(held, self->isAuthenticated(), std::nullopt);
          return;
        }
        auto request = self->configuration_ ? self->configuration_->authenticationObject() : nullptr;
        HVXAccountAuthentication::signinInToAuthentication(
            request, code, self->codeVerifier(),
            [self, request,
             completionHandler = std::move(completionHandler)](std::optional<platform::Error> error) {
              const auto& center = platform::NotificationCenter::defaultCenter();
              if (error) {
                self->setAuthentication(nullptr);
                center->postNotificationName(SignInFailed, *error);
              } else {
                self->setAuthentication(request);
                self->saveAuthentication();
                center->postNotificationName(SignInSucceeded);
              }
              self->updateStatus();
              if (completionHandler) {
                auto record = self->authentication();
                const bool authenticated = self->isAuthenticated();
                completionHandler(std::move(record), authenticated, error);
              }
            });
      });
}

// ---- Sign-in from a token response obtained elsewhere.

void HVXAccount::signInWithResponseDictionary(const Value& dictionary) {
  auto record = configuration_ ? configuration_->authenticationObject() : nullptr;
  if (record) {
    record->setKeysForResponseDictionary(dictionary);
    setAuthentication(std::move(record));
    saveAuthentication();
  }
  updateStatus();
}

}  // namespace hvx
