/*
 * Saves, loads and deletes generic-password items in the platform's default keychain, each
 * addressed by account, service and an optional access group. One query builder names an item for
 * writes and deletes; the other also asks for data and serves both the loads and the existence
 * probe inside a save. The text overloads check UTF-8 and convert, leaving the keychain work to
 * the byte overloads. Saves and deletes return a status, while loads turn every failure into
 * nullopt.
 */
#include "HVXAccount/Source/HVXKeychain.h"

#include "HVXAccount/Platform/Text.h"

namespace hvx {
namespace {

using platform::KeychainBytes;
using platform::KeychainItemClass;
using platform::KeychainMatchLimit;
using platform::KeychainQuery;

// A text without a UTF-8 form is refused with this status before the keychain is touched.
constexpr std::int32_t kNoUTF8FormStatus = -1;

void addAccessGroup(KeychainQuery& query, const std::optional<std::string>& accessGroup) {
  // Only nullopt leaves both fields at their defaults; an empty group is still stored and still
  // sets the flag.
  if (!accessGroup) return;
  query.accessGroup = *accessGroup;
  query.useDataProtectionKeychain = true;
}

// Save and delete share this query, so equal arguments address the same item in both.
KeychainQuery itemQuery(const std::string& serviceProvider, const std::string& account,
                        const std::optional<std::string>& accessGroup) {
  KeychainQuery query;
  query.itemClass = KeychainItemClass::GenericPassword;
  query.account = account;
  query.service = serviceProvider;
  addAccessGroup(query, accessGroup);
  return query;
}

KeychainQuery readQuery(const std::optional<std::string>& serviceProvider, const std::string& account,
                        const std::optional<std::string>& accessGroup) {
  KeychainQuery query;
  query.itemClass = KeychainItemClass::GenericPassword;
  query.account = account;
  query.returnData = true;
  query.matchLimit = KeychainMatchLimit::One;
  // Without a service the search is by account and group alone, and the match limit picks a single
  // item.
  if (serviceProvider) query.service = *serviceProvider;
  addAccessGroup(query, accessGroup);
  return query;
}

}  // namespace

std::int32_t HVXAccountModernKeychain::saveWithServiceProvider(
    const std::string& serviceProvider, const std::string& account, const std::string& value,
    const std::optional<std::string>& accessGroup) {
  if (!platform::isValidUTF8(value)) return kNoUTF8FormStatus;
  return saveWithServiceProvider(serviceProvider, account, KeychainBytes(value.begin(), value.end()),
                                 accessGroup);
}

std::int32_t HVXAccountModernKeychain::saveWithServiceProvider(
    const std::string& serviceProvider, const std::string& account, const KeychainBytes& data,
    const std::optional<std::string>& accessGroup) {
  const auto keychain = platform::defaultKeychain();
  KeychainQuery query = itemQuery(serviceProvider, account, accessGroup);
  // The probe is the load's read query. Only whether it finds a value matters, so it asks for no bytes
  // back and the keychain does not read the secret.
  if (keychain->copyMatching(readQuery(serviceProvider, account, accessGroup), nullptr) ==
      platform::errSecSuccess) {
    // The new bytes travel apart from the search query, which gets valueData only on the add path,
    // so the update does not search by value.
    KeychainQuery attributes;
    attributes.valueData = data;
    return keychain->update(query, attributes);
  }
  // Any probe status but success leads here, not just a missing item; the caller then sees the
  // status of the add.
  query.valueData = data;
  return keychain->add(query);
}

std::optional<std::string> HVXAccountModernKeychain::loadStringWithServiceProvider(
    const std::optional<std::string>& serviceProvider, const std::string& account,
    const std::optional<std::string>& accessGroup) {
  auto data = loadWithServiceProvider(serviceProvider, account, accessGroup);
  if (!data) return std::nullopt;
  std::string text(data->begin(), data->end());
  // The byte overload of save accepts any bytes, so an item need not be text; one that is not
  // reads like a missing item.
  if (!platform::isValidUTF8(text)) return std::nullopt;
  return text;
}

std::optional<KeychainBytes> HVXAccountModernKeychain::loadWithServiceProvider(
    const std::optional<std::string>& serviceProvider, const std::string& account,
    const std::optional<std::string>& accessGroup) {
  std::optional<KeychainBytes> data;
  const auto status =
      platform::defaultKeychain()->copyMatching(readQuery(serviceProvider, account, accessGroup), &data);
  if (status != platform::errSecSuccess) return std::nullopt;
  return data;
}

std::int32_t HVXAccountModernKeychain::deleteWithServiceProvider(
    const std::string& serviceProvider, const std::string& account,
    const std::optional<std::string>& accessGroup) {
  // The service is required here, unlike in a load, so a delete always names one.
  return platform::defaultKeychain()->deleteItems(itemQuery(serviceProvider, account, accessGroup));
}

}  // namespace hvx
