// The item model that every Keychain implementation shares (see Keychain.h): argument checks and the
// matching rule. Internal to the platform layer.
#pragma once

#include <optional>
#include <string>

#include "HVXAccount/Platform/Keychain.h"

namespace hvx::platform::keychain_detail {

// errSecParam when a text of `query` is not valid UTF-8 or holds a NUL character, else errSecSuccess.
KeychainStatus checkTexts(const KeychainQuery& query);

// The checks of each operation before any item is touched; errSecSuccess when the call may go on.
KeychainStatus checkAdd(const KeychainQuery& attributes);
KeychainStatus checkCopyMatching(const KeychainQuery& query);
KeychainStatus checkUpdate(const KeychainQuery& query, const KeychainQuery& attributesToUpdate);
KeychainStatus checkDelete(const KeychainQuery& query);

// True when `query` matches the item of this identity.
bool matches(const KeychainQuery& query, const std::string& account, const std::string& service,
             const std::optional<std::string>& accessGroup);

}  // namespace hvx::platform::keychain_detail
