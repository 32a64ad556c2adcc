// The three exported functions that bind the keychain store to a token record: the token keychain
// item of an account is a generic password with account = keychain name, service = service provider
// and the account's optional access group, holding the record's persisted response string in UTF-8.
//
// Note the order of the arguments (access group first, service provider last) and the sense of the
// results: true from the save and the remove reports a FAILURE; true from authorize reports that a
// stored authorization was found and applied. A missing text (nullopt) counts as the empty text,
// except the service provider of authorize, whose absence loads the account's item under any service.
//
// Each call is synchronous on the caller's thread and may be made from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "HVXAccount/Platform/Export.h"

namespace hvx {

class HVXAuthentication;

// Stores the record's persisted response string (an empty value when `authentication` is null).
// Answers true when the keychain failed (any non-zero status), false when the item was stored.
HVX_EXPORT bool HVXAccountKeychain_saveAuthorization(const std::shared_ptr<HVXAuthentication>& authentication,
                                                     const std::optional<std::string>& accessGroup,
                                                     const std::optional<std::string>& keychainName,
                                                     const std::optional<std::string>& serviceProvider);

// Loads the item's text and applies it to `authentication` with setKeysForResponseString, also when
// none was found (then the record keeps every field but its expiry, which is cleared). Answers true
// when a text was loaded and it is not empty, else false, whatever the record made of it.
HVX_EXPORT bool HVXAccountKeychain_authorize(const std::shared_ptr<HVXAuthentication>& authentication,
                                             const std::optional<std::string>& accessGroup,
                                             const std::optional<std::string>& keychainName,
                                             const std::optional<std::string>& serviceProvider);

// Deletes the item. Answers true when the keychain failed (any non-zero status, an absent item
// included), false when the item was deleted.
HVX_EXPORT bool HVXAccountKeychain_removeAuthorization(const std::optional<std::string>& accessGroup,
                                                       const std::optional<std::string>& keychainName,
                                                       const std::optional<std::string>& serviceProvider);

}  // namespace hvx
