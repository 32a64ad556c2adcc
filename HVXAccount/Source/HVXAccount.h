// HVXAccount: the user's account at the maker's identity server. The one object through which the host
// signs its user in and out, reads the user's identity, learns the account status and runs work that
// needs a fresh access token (the refresh gate).
//
// An account holds the host's configuration, at most one token record (HVXAuthentication), its belief
// that the keychain holds the token item, and an optional network indicator (HVXReachabilityManager).
// Accounts are made by the factories below and shared by std::shared_ptr; queued work holds an account
// weakly, while a refresh under way keeps it alive until it has reported.
//
// Threads: every operation may be called from any thread and runs on the caller's thread until it
// hands work to a queue. Keychain loads run on the keychain queue (serial,
// "com.Halvex.HVXAccount.KeychainQueue") while the caller waits. Gated work runs on the authentication
// queue (serial, "com.halvex.account.authentication"), one item at a time. Token endpoint results,
// the automatic sign-out report and the status updates after network changes arrive on the main
// queue, which the host drains (platform::drainMainQueue). Never block the main thread, or a gated
// block, while waiting for gated work or a flush: the refresh it waits for reports on the main queue.
//
// Status observers are told synchronously on the thread that changed the status (or, while an observer
// is being told on another thread, on that thread once its call has returned).
#pragma once

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "HVXAccount/Platform/Dispatch.h"
#include "HVXAccount/Platform/Error.h"
#include "HVXAccount/Platform/Export.h"
#include "HVXAccount/Platform/Log.h"
#include "HVXAccount/Platform/SharedCell.h"
#include "HVXAccount/Platform/URL.h"

namespace hvx {

namespace platform {
class WebAuthenticationSession;
}  // namespace platform

class HVXAccountConfiguration;
class HVXAuthentication;
class HVXReachabilityManager;
class HVXRefreshedAuthenticationAwaiter;

// A JSON value as a server sent it; null is none (as in HVXAuthentication.h).
using Value = nlohmann::json;

// The account status.
enum HVXAccountStatus : std::uint64_t {
  HVXAccountStatusOffline = 0,    // the network indicator reports no network ("offline")
  HVXAccountStatusSignedOut = 1,  // network available (or no indicator), no token record ("signed out")
  HVXAccountStatusSignedIn = 2,   // network available (or no indicator), a token record held ("signed in")
};

// The mail-address suffix of the maker's employees ("@" and the maker's mail domain, lower case).
inline constexpr const char* HVXEmployeeEmailAddressSuffix = "@halvex.com";

// Work that needs the access token: called at most once, on the authentication queue, with the
// account's own record when at least 15 seconds of its access token remain, else with nullptr.
using AuthenticatedBlock = std::function<void(std::shared_ptr<HVXAuthentication>)>;

// Keeps a status observer registered; destroying it (or cancel()) removes the observer. A change told
// on another thread at that very moment may still reach the observer once; none that starts after
// cancel() returns does. Movable, not copyable; may outlive its account.
class HVX_EXPORT HVXAccountStatusObservation {
 public:
  HVXAccountStatusObservation() = default;
  ~HVXAccountStatusObservation();
  HVXAccountStatusObservation(HVXAccountStatusObservation&& other) noexcept;
  HVXAccountStatusObservation& operator=(HVXAccountStatusObservation&& other) noexcept;
  HVXAccountStatusObservation(const HVXAccountStatusObservation&) = delete;
  HVXAccountStatusObservation& operator=(const HVXAccountStatusObservation&) = delete;

  void cancel();

 private:
  friend class HVXAccount;
  struct Registry;
  HVXAccountStatusObservation(std::weak_ptr<Registry> registry, std::uint64_t identifier);
  std::weak_ptr<Registry> registry_;
  std::uint64_t identifier_ = 0;
};

class HVX_EXPORT HVXAccount : public std::enable_shared_from_this<HVXAccount> {
  struct Token {};

 public:
  // ---- Creation. An account starts offline until its first status update, reads nothing from the
  // keychain, asks the configuration once for a network indicator and starts monitoring it.

  // A new account with `configuration`, or nullptr when `configuration` is nullptr.
  static std::shared_ptr<HVXAccount> accountWithConfiguration(
      std::shared_ptr<HVXAccountConfiguration> configuration);
  // A new account with `configuration` (nullptr accepted: an account that sends no configuration
  // operation, never holds a record and counts the network as reachable).
  static std::shared_ptr<HVXAccount> initWithConfiguration(
      std::shared_ptr<HVXAccountConfiguration> configuration);
  // A new account without configuration.
  static std::shared_ptr<HVXAccount> create();

  explicit HVXAccount(Token);
  // Teardown, on whichever thread lets go last: resumes a queue the host left suspended, then stops
  // the network indicator. Gated items still queued run later, find the account gone and call nothing.
  ~HVXAccount();
  HVXAccount(const HVXAccount&) = delete;
  HVXAccount& operator=(const HVXAccount&) = delete;

  // The shared log handle of the system (subsystem "com.Halvex.HVXAccount", category "account"),
  // made once on first use. Every read answers the same handle; safe from any thread.
  static const platform::LogHandle& log();

  // ---- Stored state.

  // The host's configuration given at creation; never replaced (nullptr without one).
  std::shared_ptr<HVXAccountConfiguration> configuration() const { return configuration_; }
  // The indicator asked for at creation; nullptr when the configuration gave none.
  std::shared_ptr<HVXReachabilityManager> networkIndicator() const { return networkIndicator_; }
  // True when no indicator is held, else the indicator's isReachable at this moment.
  bool networkIsReachable() const;

  // The account status; starts offline, written only by updateStatus.
  HVXAccountStatus status() const { return status_.load(std::memory_order_acquire); }
  // Registers `observer`, told with the new value after every change of status, synchronously on the
  // thread that changed it, with no lock of the account held (it may call into the account, or wait
  // for another thread). The calls of one observer never overlap: a change made while it is being told
  // on another thread is told on that thread once its call has returned, with the status as it stands
  // then. Changes made on two threads at once may be told in either order, or the earlier one not at
  // all, but the last value an observer is told is always the status as it stands.
  [[nodiscard]] HVXAccountStatusObservation observeStatus(std::function<void(HVXAccountStatus)> observer);

  // The account's belief that the keychain holds its token item (never checked against the keychain).
  bool keychainHasEntry() const { return keychainHasEntry_.load(std::memory_order_acquire); }
  void setKeychainHasEntry(bool value) { keychainHasEntry_.store(value, std::memory_order_release); }

  // The held token record, or nullptr. Reading and replacing are atomic with respect to each other.
  std::shared_ptr<HVXAuthentication> authentication() const;
  void setAuthentication(std::shared_ptr<HVXAuthentication> authentication);

  // The PKCE code verifier of the last sign-in URL.
  std::optional<std::string> codeVerifier() const;
  void setCodeVerifier(std::optional<std::string> codeVerifier);

  const std::shared_ptr<platform::DispatchQueue>& authenticationQueue() const { return authenticationQueue_; }
  const std::shared_ptr<platform::DispatchGroup>& blocksRequiringAuthentication() const {
    return gatedItems_->group;
  }
  const std::shared_ptr<platform::DispatchQueue>& keychainQueue() const { return keychainQueue_; }

  // ---- Identity reads. Each but isHalvexEmployee first calls willAccessAuthenticationParameters (a
  // keychain load while no record is held, or on every read when the configuration asks for it).

  // True while a token record is held, whatever its expiry.
  bool isAuthenticated();
  // emailAddress in lower case ends with HVXEmployeeEmailAddressSuffix; false without an address.
  bool isHalvexEmployee();
  // The ID token's e-mail address when non-empty, else its display name (empty or not), else nullopt.
  std::optional<std::string> userName();
  // The ID token's account identifier (an empty one as it is), else nullopt.
  std::optional<std::string> halvexID();
  // The ID token's e-mail address when non-empty, else nullopt.
  std::optional<std::string> emailAddress();
  // The record's scope when a non-empty string, else nullopt.
  std::optional<std::string> scope();
  // The e-mail address of the token response when a non-empty string, else nullopt.
  std::optional<std::string> legacyEmailAddress();

  // ---- Keychain, status and sign-out.

  // Recomputes the status (offline without network, else signed in or out by whether a record is
  // held) and, when it changed, logs the change and tells the observers.
  void updateStatus();
  // The keychain step of the identity reads: loads and updates the status unless a record is held (and
  // the configuration does not ask for a reload on every access).
  void willAccessAuthenticationParameters();
  // Loads the token record from the keychain, synchronously on the keychain queue, unless a record is
  // held, there is no configuration, or the keychain is believed empty (and no reload on every access
  // is asked for). Never replaces or drops a held record.
  void loadAuthenticationFromKeychain();
  // Stores the held record in the keychain item (nothing without a configuration or a record); the
  // keychain is believed to hold the item afterwards, whether the write succeeded or not. A save and a
  // sign-out are one step against each other: a record signed out is never written back.
  void saveAuthentication();
  // The host's sign-out: when a record is held (or found in the keychain), deletes the keychain item,
  // drops the record, deletes every cookie of the process-wide cookie store and updates the status. It
  // is final: once it returns, no save under way writes the record back and no keychain load under way
  // installs it. It may wait for a save's keychain write under way.
  void signOut();
  // The held record as it is: no keychain load, no refresh, no status update.
  std::shared_ptr<HVXAuthentication> staleAuthentication() const { return authentication(); }
  // True when the held record's access token is a non-empty string; no keychain load.
  bool hasAccessToken() const;
  // The configuration's keychainAccessGroup (nullopt without a configuration).
  std::optional<std::string> keychainAccessGroup() const;
  // The configuration's reloadAuthenticationFromKeychainOnEveryAccess (false without a configuration).
  bool reloadAuthenticationFromKeychainOnEveryAccess() const;

  // ---- The refresh gate.

  // Runs `block` on the authentication queue with a fresh access token. When the held token has at
  // least 60 seconds left the block is queued at once; otherwise, unless a refresh started by the gate
  // is under way, the gate holds the queue, starts one refresh and queues the block behind it. The
  // block gets the record if at least 15 seconds of its token remain when it runs, else nullptr; it
  // is not called when the account is gone by then. An empty block takes its place in the queue.
  void dispatchAuthenticatedBlock(AuthenticatedBlock block);
  // Refreshes the held record when its token is missing, expired or expires within 60 seconds (after a
  // keychain load when no record is held), unless the network is unreachable. `completion` (may be
  // empty) runs at once on the caller's thread when no request is needed, else on the main queue once
  // the answer has been handled. A refreshed record is stored in the keychain as soon as the answer has
  // been applied, before the main queue hears of it. At most one request per account is on the wire: a
  // refresh asked for while one is under way, its answer not yet applied, sends nothing and completes
  // when that one has been handled. Neither claims authenticationIsPending nor holds the queue.
  void refreshAuthenticationIfNeededWithCompletion(std::function<void()> completion);
  // Forces the next gate call to refresh (clears the held record's expiry; not written to the keychain).
  void setNeedsRefresh();
  // While true, no gated block starts. The host's hold is independent of the gate's own.
  bool suspendAuthenticatedBlocks() const;
  void setSuspendAuthenticatedBlocks(bool suspend);
  // Calls `handler` (nothing when empty) on the authentication queue once every gated item queued
  // before the call has run, and the queue is not held.
  void flushAuthenticatedBlocksWithCompletionHandler(std::function<void()> handler);

  // True while a refresh started by the gate is under way.
  bool authenticationIsPending() const { return authenticationIsPending_.load(std::memory_order_acquire); }
  void setAuthenticationIsPending(bool pending) {
    authenticationIsPending_.store(pending, std::memory_order_release);
  }

  // ---- Steps of the gate and of the network link (hosts use the operations above).

  // Queues `block` on the authentication queue as a member of the group, holding the account weakly.
  void queueAuthenticatedBlock(AuthenticatedBlock block);
  // On the authentication queue: calls `block` with the record when it has an access token with at
  // least 15 seconds left, else with nullptr; an empty block is ignored.
  void callAuthenticatedBlock(const AuthenticatedBlock& block);
  // On the main queue: logs the outcome of a refresh request of the held record and signs the account
  // out automatically when the token endpoint rejected the refresh token (not when it answered that it
  // failed for now: a 5xx status, "server_error" or "temporarily_unavailable").
  void handleAuthorizationResult(const std::optional<platform::Error>& error);
  // Logs and starts monitoring the network indicator (called once, at creation).
  void connectToNetworkIndicator();
  // Stops monitoring the network indicator (called at teardown).
  void disconnectFromNetworkIndicator();

  // ---- Sign-in: the sign-in URL, the code sign-in, the awaitable token and the browser sign-in.

  // The handler of a code sign-in: the account's record as held at the end (or nullptr), its
  // isAuthenticated, and the error of the code exchange (nullopt on success or without an exchange).
  using SignInCompletionHandler =
      std::function<void(std::shared_ptr<HVXAuthentication>, bool, std::optional<platform::Error>)>;

  // The authorization request (OAuth 2.0 authorization code grant, RFC 6749 section 4.1.1, with PKCE,
  // RFC 7636 section 4.3): the configuration's authorizationURL with its query replaced by
  // "response_type" "code", "scope", "client_id" (of a new record from the configuration), "device"
  // `deviceName`, "audience", "code_challenge" (S256 of a new verifier), "code_challenge_method" "S256",
  // "redirect_uri" and "ui_locales" (the locale's language tag, e.g. "de-AT"), in this order, then
  // `additionalParameters` as given (a name may then occur twice). An item without a value is written as
  // its name alone; names and values are percent-encoded outside the RFC 3986 unreserved set. The new
  // verifier replaces codeVerifier. nullopt without a configuration or a URL to build.
  std::optional<platform::URL> signinURLWithAdditionalParameters(
      const std::optional<std::vector<platform::URLQueryItem>>& additionalParameters,
      const std::string& deviceName);

  // Finishes a sign-in with the authorization code of the redirect. First refreshes as the network link
  // does (keychain load when no record is held, a refresh that joins one on the wire). When a record is
  // held then, nothing is exchanged: the status is updated and the handler gets that record. Otherwise the
  // code and codeVerifier are exchanged at the token endpoint for a new record; on success it is held,
  // saved in the keychain and SignInSucceeded is posted (no object); on failure no record is held and
  // SignInFailed is posted with the platform::Error. Then the status is updated and `completionHandler`
  // (may be empty) is called. The notification, status update and handler run on the main queue, or on
  // the caller's thread before this returns when no request was sent. Keeps the account alive until done.
  void signInWithAuthorizationCode(const std::string& code, SignInCompletionHandler completionHandler);

  // The account's record with a fresh access token, awaited from a coroutine:
  //     std::shared_ptr<HVXAuthentication> record = co_await account->refreshedAuthentication();
  // One dispatchAuthenticatedBlock per await; the value is what the gate hands its block (nullptr when
  // signed out, offline with too little time left, or after a failed refresh). The coroutine resumes
  // exactly once, on the global queue, never on the authentication queue; the awaiter holds the account
  // for the whole wait. Works with any coroutine type (its await_suspend takes std::coroutine_handle<>).
  HVXRefreshedAuthenticationAwaiter refreshedAuthentication();

  // Signs the user in on the identity server's page. Tells the configuration signInAttempted first; takes
  // the callback scheme from the redirect URI of a new record (or from its "launchUrl" query item); builds
  // the sign-in URL with this machine's name as the device. With a presentation context from the
  // configuration it starts a web authentication session (held in session()) whose end calls
  // handleResponseWithCallback; otherwise it opens the URL in the default browser, and the host passes
  // the redirect to handleResponseWithCallback itself. Without a configuration, a sign-in URL with a
  // scheme or a callback scheme, it opens nothing and writes "Sign in attempt failed - <why>" to the
  // process log; so it does when the browser cannot be opened.
  void signInWithWebBrowser(const std::optional<std::vector<platform::URLQueryItem>>& additionalParameters);
  // The end of a browser sign-in: a callback URL with a "code" item starts signInWithAuthorizationCode
  // (no handler) and then posts "AccountMenuControllerDidUpdateViews" with the account as object (a
  // std::shared_ptr<HVXAccount>), without waiting for the exchange; one without "code" does nothing. No
  // URL but an error writes "Sign in attempt failed - <its description>" to the process log. Last,
  // session() becomes nullptr.
  void handleResponseWithCallback(const std::optional<platform::URL>& callbackURL,
                                  const std::optional<platform::Error>& error);
  // Opens the configuration's signOutURL, its query replaced by the one item "client_id" (the
  // configuration's), in the default browser. Nothing without a sign-out URL; signs nothing out here.
  void signOutOfWebBrowser();
  // The held record's access token, with neither keychain load nor refresh.
  std::optional<std::string> accessToken() const;
  // The query items of `url`, name to value (decoded; "+" stays "+"): a later item replaces an earlier
  // one of its name, an item without "=" removes its name, "name=" gives the empty text.
  static std::map<std::string, std::string> parametersFromURL(const platform::URL& url);
  // The web authentication session under way, or nullptr.
  std::shared_ptr<platform::WebAuthenticationSession> session() const;
  void setSession(std::shared_ptr<platform::WebAuthenticationSession> session);

  // ---- Sign-in from a token response obtained elsewhere (Sign in with Apple).

  // Installs a new record of the configuration's authenticationObject filled from `dictionary` (the
  // keys of HVXAuthentication::setKeysForResponseDictionary; nothing is checked, so a dictionary without
  // tokens installs a record all the same), in place of any record held, stores it in the keychain and
  // updates the status, all on the caller's thread before returning. No refresh, no notification. Without
  // a configuration (or a record from it) nothing is installed and the held record stays.
  void signInWithResponseDictionary(const Value& dictionary);

 private:
  struct RefreshRequest;
  // What every queued gated item holds: one shared object, so that queueing one takes one reference.
  // Its group is blocksRequiringAuthentication().
  struct GatedItems {
    std::weak_ptr<HVXAccount> account;
    std::shared_ptr<platform::DispatchGroup> group;
  };

  // saveAuthentication, of `only` when given: nothing unless it is still the held record.
  void saveHeldAuthentication(const std::shared_ptr<HVXAuthentication>& only);
  // signOut, of `only` when given: nothing unless it is still the held record. True when it signed out.
  bool signOutHeldAuthentication(const std::shared_ptr<HVXAuthentication>& only);
  // On the token requests' queue: applies the answer for `record` and ends `request`, then stores it.
  std::optional<platform::Error> applyRefreshAnswer(
      const std::function<std::optional<platform::Error>()>& handle,
      const std::shared_ptr<HVXAuthentication>& record, const std::shared_ptr<RefreshRequest>& request);
  // On the main queue: handles the outcome of `request` for `record`, then calls its completions.
  void completeRefreshRequest(const std::optional<platform::Error>& error,
                              const std::shared_ptr<HVXAuthentication>& record,
                              const std::shared_ptr<RefreshRequest>& request);
  // handleAuthorizationResult of a refresh of `refreshed`: logs its life; signs out only that record.
  void handleAuthorizationResult(const std::optional<platform::Error>& error,
                                 const std::shared_ptr<HVXAuthentication>& refreshed);

  std::shared_ptr<HVXAccountConfiguration> configuration_;
  std::shared_ptr<HVXReachabilityManager> networkIndicator_;
  std::shared_ptr<platform::DispatchQueue> authenticationQueue_;
  std::shared_ptr<platform::DispatchQueue> keychainQueue_;
  std::shared_ptr<const GatedItems> gatedItems_;

  // Guards codeVerifier_ and signOutCount_, and every change of authentication_, which is read without
  // it: each authenticated call reads the held record.
  mutable std::mutex authenticationMutex_;
  platform::SharedCell<HVXAuthentication> authentication_;
  std::optional<std::string> codeVerifier_;
  std::uint64_t signOutCount_ = 0;  // sign-outs so far; a keychain load installs nothing across one

  // Held by a save for its keychain calls and by a sign-out for its deletion and drop; by nothing else,
  // and never while host code runs.
  std::mutex keychainWriteMutex_;
  // Makes the gate's claim of authenticationIsPending and its hold of the queue one step (and their end).
  std::mutex gateMutex_;

  std::mutex statusMutex_;  // makes computing, comparing and storing the status one step
  std::atomic<HVXAccountStatus> status_{HVXAccountStatusOffline};
  std::shared_ptr<HVXAccountStatusObservation::Registry> statusObservers_;
  std::atomic<bool> keychainHasEntry_{true};
  std::atomic<bool> authenticationIsPending_{false};

  mutable std::mutex suspendMutex_;  // serialises setSuspendAuthenticatedBlocks
  bool suspendAuthenticatedBlocks_ = false;

  std::mutex refreshMutex_;                         // guards refreshRequest_
  std::shared_ptr<RefreshRequest> refreshRequest_;  // the refresh request on the wire, if any

  mutable std::mutex sessionMutex_;  // guards session_
  std::shared_ptr<platform::WebAuthenticationSession> session_;
};

// The names of the notifications that a code sign-in posts on the default notification center.
HVX_EXPORT extern const char* const SignInSucceeded;  // "SignInSucceeded", no object
HVX_EXPORT extern const char* const SignInFailed;     // "SignInFailed", the platform::Error as object

// What HVXAccount::refreshedAuthentication answers: an awaiter for co_await.
class HVX_EXPORT HVXRefreshedAuthenticationAwaiter {
 public:
  // Awaits the gate of `account`, which it holds until the wait has ended.
  explicit HVXRefreshedAuthenticationAwaiter(std::shared_ptr<HVXAccount> account);
  // Awaits `dispatch` in place of the account's gate: it is given one block to call once, like
  // dispatchAuthenticatedBlock. A block destroyed without being called, or called twice, is reported in
  // the account's log under the label "refreshedAuthentication"; a dropped one resumes with nullptr.
  HVXRefreshedAuthenticationAwaiter(std::shared_ptr<HVXAccount> account,
                                    std::function<void(AuthenticatedBlock)> dispatch);

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> awaiting);
  std::shared_ptr<HVXAuthentication> await_resume() noexcept { return std::move(result_); }

 private:
  std::shared_ptr<HVXAccount> account_;
  std::function<void(AuthenticatedBlock)> dispatch_;
  std::shared_ptr<HVXAuthentication> result_;
};

}  // namespace hvx
