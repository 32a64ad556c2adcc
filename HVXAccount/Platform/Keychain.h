// Keychain: the store of generic-password items in which the system keeps its one persisted secret.
//
// Four item operations stand for the keychain service's SecItemAdd, SecItemCopyMatching, SecItemUpdate
// and SecItemDelete. Each takes a KeychainQuery, a dictionary whose keys are present or absent exactly
// as the caller built it; statuses keep the keychain service's values (0 success, -25300 not found,
// -25299 duplicate, ...), so that callers and tests reason in one vocabulary.
//
// Item model shared by every implementation:
//  - an item has a class (generic password), an account, a service, an optional access group and a
//    value of bytes (any bytes: they need not be text);
//  - its identity is class, account, service and access group; adding a second item of one identity
//    fails with errSecDuplicateItem;
//  - a query matches an item when every attribute present in the query equals the item's; an absent
//    account or service matches any. An item that has an access group lives in the data-protection
//    keychain: a query without an access group matches it only when it carries
//    useDataProtectionKeychain = true, and otherwise matches only items without a group;
//  - texts (account, service, group) must be valid UTF-8 without NUL characters, else errSecParam.
//
// Like leveldb's Env, there is one process-wide default (the Secret Service over D-Bus) that tests or a
// host may replace with another implementation, for instance the InMemoryKeychain below.
//
// Thread safety: every implementation here may be called from any thread; an operation is one
// synchronous call that returns when the store has answered. The default can be replaced at any
// time, also while other threads use it (they finish with the one they fetched).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HVXAccount/Platform/Export.h"

namespace hvx::platform {

// A keychain status (OSStatus): 0 is success, any other value a failure.
using KeychainStatus = std::int32_t;

inline constexpr KeychainStatus errSecSuccess = 0;
// The query asks for something not offered.
inline constexpr KeychainStatus errSecUnimplemented = -4;
// A malformed query, or an attribute text that is not UTF-8 or holds a NUL.
inline constexpr KeychainStatus errSecParam = -50;
// The store answered with an unexpected failure.
inline constexpr KeychainStatus errSecInternalComponent = -2070;
// No keychain service answers: no bus, no Secret Service on it, or no answer in time.
inline constexpr KeychainStatus errSecNotAvailable = -25291;
// There is no default collection to add the item to.
inline constexpr KeychainStatus errSecNoSuchKeychain = -25294;
// An item of that identity exists.
inline constexpr KeychainStatus errSecDuplicateItem = -25299;
// Nothing matches.
inline constexpr KeychainStatus errSecItemNotFound = -25300;
// The item or collection is locked, and unlocking it would need a prompt.
inline constexpr KeychainStatus errSecInteractionNotAllowed = -25308;

using KeychainBytes = std::vector<std::uint8_t>;

// kSecClass values. Only generic passwords are stored.
enum class KeychainItemClass { GenericPassword };  // kSecClassGenericPassword

// kSecMatchLimit values.
enum class KeychainMatchLimit { One, All };  // kSecMatchLimitOne, kSecMatchLimitAll

// A keychain dictionary: a query, or the attributes of an add or an update. Each member is one key;
// nullopt means the key is absent from the dictionary.
struct HVX_EXPORT KeychainQuery {
  std::optional<KeychainItemClass> itemClass{};     // kSecClass
  std::optional<std::string> account{};             // kSecAttrAccount
  std::optional<std::string> service{};             // kSecAttrService
  std::optional<std::string> accessGroup{};         // kSecAttrAccessGroup
  std::optional<bool> useDataProtectionKeychain{};  // kSecUseDataProtectionKeychain
  std::optional<bool> returnData{};                 // kSecReturnData
  std::optional<KeychainMatchLimit> matchLimit{};   // kSecMatchLimit
  std::optional<KeychainBytes> valueData{};         // kSecValueData

  bool operator==(const KeychainQuery& other) const = default;
};

// A readable form of `query` for test failure messages and debugging. Value bytes are shown only as
// their count, never as their content.
HVX_EXPORT std::string describeKeychainQuery(const KeychainQuery& query);

class HVX_EXPORT Keychain {
 public:
  Keychain() = default;
  virtual ~Keychain();
  Keychain(const Keychain&) = delete;
  Keychain& operator=(const Keychain&) = delete;

  // SecItemAdd. `attributes` carries itemClass, the identity (an absent account or service is stored
  // as the empty text) and valueData (absent: an empty value). Answers 0 when the item was created,
  // errSecDuplicateItem when an item of that identity exists, another non-zero status otherwise.
  virtual KeychainStatus add(const KeychainQuery& attributes) = 0;

  // SecItemCopyMatching. REQUIRES: `query` carries itemClass. On 0 and when the query carries
  // returnData = true, `*data` (when given) holds the value of the first matching item; otherwise it
  // is left empty. Without `data` the call only finds whether an item matches: no value is read. Answers
  // errSecItemNotFound when nothing matches, another non-zero status when the read fails (errSecUnimplemented
  // for returnData with matchLimit All: one value is returned at most).
  virtual KeychainStatus copyMatching(const KeychainQuery& query, std::optional<KeychainBytes>* data) = 0;

  // SecItemUpdate. Gives every item that `query` matches the value in `attributesToUpdate`, which
  // carries valueData and nothing else (else errSecParam). Answers 0 when the matching items hold the
  // new value, errSecItemNotFound when nothing matches, another non-zero status otherwise.
  virtual KeychainStatus update(const KeychainQuery& query, const KeychainQuery& attributesToUpdate) = 0;

  // SecItemDelete. Removes every item that `query` matches. Answers 0 when they were removed,
  // errSecItemNotFound when nothing matches, another non-zero status otherwise.
  virtual KeychainStatus deleteItems(const KeychainQuery& query) = 0;
};

// The process-wide keychain that the system uses. Initially a SecretServiceKeychain on the session bus.
HVX_EXPORT std::shared_ptr<Keychain> defaultKeychain();
// Installs `keychain` as the process-wide default; nullptr restores the Secret Service one.
HVX_EXPORT void setDefaultKeychain(std::shared_ptr<Keychain> keychain);

// The keychain on the freedesktop Secret Service (GNOME Keyring, KWallet, KeePassXC) through libsecret.
// Items are of one schema ("com.halvex.HVXAccount.GenericPassword") with the attributes "class",
// "account", "service" and, when the item has one, "access-group"; the label is made of service and
// account; values are stored in the default collection, and travel as bytes on the private
// connection of the operation: to the service in an encrypted transfer session, back from it in a
// plain one. Each operation opens its own connection to the bus, so nothing goes stale between calls.
//
// It never prompts and never hangs: a locked item or collection answers errSecInteractionNotAllowed
// (no unlock prompt is shown; also an add whose identity exists only locked), a missing default collection
// errSecNoSuchKeychain, and when there is no bus, no Secret Service on it, or no answer within `timeout` the
// operation answers errSecNotAvailable. The whole operation, connecting included, is bounded by `timeout`.
// The operations of all instances in the process run one at a time, so racing adds of one identity leave one
// item (another process can still race an add).
class HVX_EXPORT SecretServiceKeychain final : public Keychain {
 public:
  struct Options {
    // The D-Bus address of the bus to use; nullopt: the session bus of the process
    // (DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus; no bus is ever launched).
    std::optional<std::string> busAddress;
    // The longest an operation may take before it answers errSecNotAvailable.
    std::chrono::milliseconds timeout{1500};
  };

  SecretServiceKeychain();
  explicit SecretServiceKeychain(Options options);
  ~SecretServiceKeychain() override;

  KeychainStatus add(const KeychainQuery& attributes) override;
  KeychainStatus copyMatching(const KeychainQuery& query, std::optional<KeychainBytes>* data) override;
  KeychainStatus update(const KeychainQuery& query, const KeychainQuery& attributesToUpdate) override;
  KeychainStatus deleteItems(const KeychainQuery& query) override;

 private:
  const Options options_;
};

// A keychain held in memory with the item model above, for tests: a test can make an operation answer a
// chosen status (without touching the items) and read every dictionary the keychain was given.
class HVX_EXPORT InMemoryKeychain final : public Keychain {
 public:
  enum class Operation { Add, CopyMatching, Update, Delete };

  // One call as it was received.
  struct Call {
    Operation operation;
    KeychainQuery query;                      // the attributes of an add, else the query
    std::optional<KeychainQuery> attributes;  // the attributes of an update
    bool operator==(const Call& other) const = default;
  };

  struct Item {
    std::string account;
    std::string service;
    std::optional<std::string> accessGroup;
    KeychainBytes value;
    bool operator==(const Item& other) const = default;
  };

  InMemoryKeychain() = default;

  KeychainStatus add(const KeychainQuery& attributes) override;
  KeychainStatus copyMatching(const KeychainQuery& query, std::optional<KeychainBytes>* data) override;
  KeychainStatus update(const KeychainQuery& query, const KeychainQuery& attributesToUpdate) override;
  KeychainStatus deleteItems(const KeychainQuery& query) override;

  // From now on every call of `operation` answers `status` and changes nothing (it is still recorded);
  // nullopt restores the normal behaviour.
  void setFailure(Operation operation, std::optional<KeychainStatus> status);
  // Every call received so far, oldest first.
  std::vector<Call> calls() const;
  void clearCalls();
  // The stored items, in the order they were added.
  std::vector<Item> items() const;
  // Puts an item in place directly (no call is recorded), replacing one of the same identity.
  void putItem(Item item);

 private:
  mutable std::mutex mutex_;
  std::vector<Item> items_;
  std::vector<Call> calls_;
  std::optional<KeychainStatus> failures_[4];
};

}  // namespace hvx::platform
