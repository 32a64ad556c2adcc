// HVXAccountModernKeychain: the keychain store of one generic-password item per identity (service,
// account and an optional access group), over the process-wide platform keychain
// (hvx::platform::defaultKeychain(), the Secret Service unless a host or test installs another).
//
// The store has no state and takes no lock: each operation is a synchronous call into the keychain on
// the caller's thread (a save makes two: a probe, then the write) and answers keychain statuses as
// the keychain gives them, 0 for success. It retries nothing and logs nothing.
//
// Queries (every query that carries an access group, the empty text included, also carries
// useDataProtectionKeychain = true; one without a group carries neither):
//   item query (save, delete)  class generic password, account, service [, group, data protection]
//   read query (loads, probe)  class, account, returnData true, matchLimit one
//                              [, service when given] [, group, data protection]
//   update attributes          valueData only
//   add attributes             the item query plus valueData
//
// A save is a probe followed by an update or an add, and is not atomic: callers that save one identity
// from several threads serialise those calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "HVXAccount/Platform/Export.h"
#include "HVXAccount/Platform/Keychain.h"

namespace hvx {

class HVX_EXPORT HVXAccountModernKeychain {
 public:
  // The store has no state; an instance serves no purpose beyond naming the class.
  HVXAccountModernKeychain() = default;

  // Stores `value` as UTF-8 bytes under the identity. Answers -1 at once, touching nothing, when
  // `value` is not valid UTF-8 (a text without a UTF-8 form); else as the data save below.
  static std::int32_t saveWithServiceProvider(const std::string& serviceProvider, const std::string& account,
                                              const std::string& value,
                                              const std::optional<std::string>& accessGroup);

  // Stores `data` under the identity: when the probe (a load with the same service, account and
  // group) finds a value, updates that item in place, else adds a new one. Answers the status of the
  // update or the add (errSecDuplicateItem when the probe could not read an item that exists).
  static std::int32_t saveWithServiceProvider(const std::string& serviceProvider, const std::string& account,
                                              const platform::KeychainBytes& data,
                                              const std::optional<std::string>& accessGroup);

  // The value of the matching item as text; nullopt when there is none, the read fails, or the bytes
  // are not valid UTF-8. Empty bytes give the empty text. Without a service, the account's item
  // under any service (the first that the keychain returns).
  static std::optional<std::string> loadStringWithServiceProvider(
      const std::optional<std::string>& serviceProvider, const std::string& account,
      const std::optional<std::string>& accessGroup);

  // The value of the matching item as bytes; nullopt when there is none or the read fails (the
  // status itself is not reported).
  static std::optional<platform::KeychainBytes> loadWithServiceProvider(
      const std::optional<std::string>& serviceProvider, const std::string& account,
      const std::optional<std::string>& accessGroup);

  // Deletes the item of the identity; answers 0, errSecItemNotFound (-25300) when there is none, or
  // the keychain's failure status.
  static std::int32_t deleteWithServiceProvider(const std::string& serviceProvider,
                                                const std::string& account,
                                                const std::optional<std::string>& accessGroup);
};

}  // namespace hvx
