/*
 * Holds the checks and the matching rule for keychain queries, the process-wide default keychain
 * and the in-memory store. An in-memory operation takes the mutex, records the call, answers a
 * preset failure if there is one, then validates the query, and only after that reads or changes
 * the items. Because recording comes first, refused calls show up in calls() too. The default is
 * created on first request and handed out as a shared pointer, so a replaced keychain lives on
 * while a caller holds it.
 */
#include "HVXAccount/Platform/Keychain.h"

#include <algorithm>
#include <atomic>
#include <sstream>

#include "HVXAccount/Platform/KeychainDetail.h"
#include "HVXAccount/Platform/Text.h"

namespace hvx::platform {

namespace keychain_detail {
namespace {

bool isValidText(const std::optional<std::string>& text) {
  // An absent text passes. NUL needs its own test because it is valid UTF-8.
  return !text || (text->find('\0') == std::string::npos && isValidUTF8(*text));
}

KeychainStatus checkClass(const KeychainQuery& query) {
  if (!query.itemClass) return errSecParam;
  return checkTexts(query);
}

}  // namespace

KeychainStatus checkTexts(const KeychainQuery& query) {
  if (!isValidText(query.account) || !isValidText(query.service) || !isValidText(query.accessGroup)) {
    return errSecParam;
  }
  return errSecSuccess;
}

KeychainStatus checkAdd(const KeychainQuery& attributes) { return checkClass(attributes); }

KeychainStatus checkCopyMatching(const KeychainQuery& query) {
  // Tested before the class, so a query with both faults answers errSecUnimplemented. All without
  // returnData passes, since no value is asked for.
  if (query.returnData.value_or(false) && query.matchLimit == KeychainMatchLimit::All)
    return errSecUnimplemented;
  return checkClass(query);
}

KeychainStatus checkUpdate(const KeychainQuery& query, const KeychainQuery& attributesToUpdate) {
  // Comparing with a dictionary that holds just the value catches any other key at once, also one
  // added to KeychainQuery later, as its == is defaulted. The separate test for a missing value is
  // needed because two empty dictionaries compare equal.
  KeychainQuery onlyValue;
  onlyValue.valueData = attributesToUpdate.valueData;
  if (!attributesToUpdate.valueData || !(attributesToUpdate == onlyValue)) return errSecParam;
  return checkClass(query);
}

KeychainStatus checkDelete(const KeychainQuery& query) { return checkClass(query); }

bool matches(const KeychainQuery& query, const std::string& account, const std::string& service,
             const std::optional<std::string>& accessGroup) {
  if (query.account && *query.account != account) return false;
  if (query.service && *query.service != service) return false;
  // A named group decides alone, whatever useDataProtectionKeychain says; an item without a group
  // never equals it.
  if (query.accessGroup) return accessGroup == query.accessGroup;
  // Without a group: the data-protection keychain (items with a group) or the default one (items
  // without).
  return query.useDataProtectionKeychain.value_or(false) == accessGroup.has_value();
}

}  // namespace keychain_detail

std::string describeKeychainQuery(const KeychainQuery& query) {
  std::ostringstream out;
  // Empty before the first key and a comma afterwards, so absent keys leave no gap: {class=genp,
  // returnData=true}.
  const char* separator = "";
  auto key = [&](const char* name) -> std::ostringstream& {
    out << separator << name << "=";
    separator = ", ";
    return out;
  };
  out << "{";
  if (query.itemClass) key("class") << "genp";
  if (query.account) key("account") << '"' << *query.account << '"';
  if (query.service) key("service") << '"' << *query.service << '"';
  if (query.accessGroup) key("accessGroup") << '"' << *query.accessGroup << '"';
  if (query.useDataProtectionKeychain)
    key("useDataProtectionKeychain") << (*query.useDataProtectionKeychain ? "true" : "false");
  if (query.returnData) key("returnData") << (*query.returnData ? "true" : "false");
  if (query.matchLimit) key("matchLimit") << (*query.matchLimit == KeychainMatchLimit::One ? "one" : "all");
  if (query.valueData) key("valueData") << query.valueData->size() << " bytes";
  out << "}";
  return out.str();
}

Keychain::~Keychain() = default;

namespace {

std::mutex& defaultKeychainMutex() {
  // A function-local static is built on first use, so the default can be requested even while
  // other statics are being initialised.
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<Keychain>& installedKeychain() {
  static std::shared_ptr<Keychain> keychain;
  return keychain;
}

}  // namespace

std::shared_ptr<Keychain> defaultKeychain() {
  std::lock_guard lock(defaultKeychainMutex());
  auto& keychain = installedKeychain();
  // Creation happens under the lock, so threads asking at once share one instance. After a reset
  // to nullptr the next request builds a new one.
  if (!keychain) keychain = std::make_shared<SecretServiceKeychain>();
  return keychain;
}

void setDefaultKeychain(std::shared_ptr<Keychain> keychain) {
  std::lock_guard lock(defaultKeychainMutex());
  // If nobody else holds the former keychain, it is destroyed here with the mutex locked, so its
  // destructor must not call defaultKeychain or setDefaultKeychain.
  installedKeychain() = std::move(keychain);
}

// ---- InMemoryKeychain

namespace {

// The enumerators run from 0 to 3 and index failures_, which has 4 slots; a further operation
// needs a larger array.
std::size_t indexOf(InMemoryKeychain::Operation operation) { return static_cast<std::size_t>(operation); }

}  // namespace

KeychainStatus InMemoryKeychain::add(const KeychainQuery& attributes) {
  std::lock_guard lock(mutex_);
  calls_.push_back({Operation::Add, attributes, std::nullopt});
  // Presence is tested, not the status itself: a preset errSecSuccess also ends the call,
  // answering 0 with nothing stored.
  if (auto failure = failures_[indexOf(Operation::Add)]) return *failure;
  if (auto status = keychain_detail::checkAdd(attributes)) return status;
  Item item{attributes.account.value_or(""), attributes.service.value_or(""), attributes.accessGroup,
            attributes.valueData.value_or(KeychainBytes{})};
  // The group is compared as an optional, so an item without a group and one with the group ""
  // have different identities.
  const bool exists = std::any_of(items_.begin(), items_.end(), [&](const Item& stored) {
    return stored.account == item.account && stored.service == item.service &&
           stored.accessGroup == item.accessGroup;
  });
  if (exists) return errSecDuplicateItem;
  items_.push_back(std::move(item));
  return errSecSuccess;
}

KeychainStatus InMemoryKeychain::copyMatching(const KeychainQuery& query,
                                              std::optional<KeychainBytes>* data) {
  std::lock_guard lock(mutex_);
  calls_.push_back({Operation::CopyMatching, query, std::nullopt});
  // Emptied before any return, so a value from an earlier call can't pass for the result of this
  // one.
  if (data) data->reset();
  if (auto failure = failures_[indexOf(Operation::CopyMatching)]) return *failure;
  if (auto status = keychain_detail::checkCopyMatching(query)) return status;
  // Items are searched in stored order and the first match ends the search, even when no value was
  // asked for.
  for (const Item& item : items_) {
    if (keychain_detail::matches(query, item.account, item.service, item.accessGroup)) {
      if (data && query.returnData.value_or(false)) *data = item.value;
      return errSecSuccess;
    }
  }
  return errSecItemNotFound;
}

KeychainStatus InMemoryKeychain::update(const KeychainQuery& query, const KeychainQuery& attributesToUpdate) {
  std::lock_guard lock(mutex_);
  calls_.push_back({Operation::Update, query, attributesToUpdate});
  if (auto failure = failures_[indexOf(Operation::Update)]) return *failure;
  if (auto status = keychain_detail::checkUpdate(query, attributesToUpdate)) return status;
  bool found = false;
  // There is no early exit: if two items without a group share a service, a query naming just that
  // service updates both.
  for (Item& item : items_) {
    if (keychain_detail::matches(query, item.account, item.service, item.accessGroup)) {
      item.value = *attributesToUpdate.valueData;
      found = true;
    }
  }
  return found ? errSecSuccess : errSecItemNotFound;
}

KeychainStatus InMemoryKeychain::deleteItems(const KeychainQuery& query) {
  std::lock_guard lock(mutex_);
  calls_.push_back({Operation::Delete, query, std::nullopt});
  if (auto failure = failures_[indexOf(Operation::Delete)]) return *failure;
  if (auto status = keychain_detail::checkDelete(query)) return status;
  // The number of erased items tells success from no match. A query with only a class removes
  // every item that has no access group.
  const auto removed = std::erase_if(items_, [&](const Item& item) {
    return keychain_detail::matches(query, item.account, item.service, item.accessGroup);
  });
  return removed > 0 ? errSecSuccess : errSecItemNotFound;
}

void InMemoryKeychain::setFailure(Operation operation, std::optional<KeychainStatus> status) {
  std::lock_guard lock(mutex_);
  failures_[indexOf(operation)] = status;
}

// Answers a copy made under the lock; a reference would let the caller read while another thread
// appends.
std::vector<InMemoryKeychain::Call> InMemoryKeychain::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void InMemoryKeychain::clearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

std::vector<InMemoryKeychain::Item> InMemoryKeychain::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

void InMemoryKeychain::putItem(Item item) {
  std::lock_guard lock(mutex_);
  for (Item& stored : items_) {
    if (stored.account == item.account && stored.service == item.service &&
        stored.accessGroup == item.accessGroup) {
      // Overwriting in place keeps the item's position, and with it its turn in the search of
      // copyMatching.
      stored = std::move(item);
      return;
    }
  }
  items_.push_back(std::move(item));
}

}  // namespace hvx::platform
