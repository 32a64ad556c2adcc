/*
 * Moves a token record to and from a single keychain item as text. Saving writes the record's own
 * serialized form, and authorizing feeds the stored text back into a record the caller supplies.
 * All three functions find the item by service, name and access group, so they must be given the
 * same values to meet the same item.
 */
#include "HVXAccount/Source/HVXAccountKeychain.h"

#include "HVXAccount/Source/HVXAuthentication.h"
#include "HVXAccount/Source/HVXKeychain.h"

namespace hvx {

bool HVXAccountKeychain_saveAuthorization(const std::shared_ptr<HVXAuthentication>& authentication,
                                          const std::optional<std::string>& accessGroup,
                                          const std::optional<std::string>& keychainName,
                                          const std::optional<std::string>& serviceProvider) {
  // A null record is written as an empty string, which HVXAccountKeychain_authorize later reports
  // as false.
  const std::string value = authentication ? authentication->persistenceResponseString() : std::string();
  const auto status = HVXAccountModernKeychain::saveWithServiceProvider(
      serviceProvider.value_or(""), keychainName.value_or(""), value, accessGroup);
  return status != 0;
}

bool HVXAccountKeychain_authorize(const std::shared_ptr<HVXAuthentication>& authentication,
                                  const std::optional<std::string>& accessGroup,
                                  const std::optional<std::string>& keychainName,
                                  const std::optional<std::string>& serviceProvider) {
  const auto text = HVXAccountModernKeychain::loadStringWithServiceProvider(
      serviceProvider, keychainName.value_or(""), accessGroup);
  // The record receives the load result even when nothing was found, so it must accept nullopt.
  // With a null record the call only tells whether text is stored.
  if (authentication) authentication->setKeysForResponseString(text);
  // Missing text and "" both give false; any other text gives true, whether or not the record
  // could make sense of it.
  return text.has_value() && !text->empty();
}

bool HVXAccountKeychain_removeAuthorization(const std::optional<std::string>& accessGroup,
                                            const std::optional<std::string>& keychainName,
                                            const std::optional<std::string>& serviceProvider) {
  const auto status = HVXAccountModernKeychain::deleteWithServiceProvider(
      serviceProvider.value_or(""), keychainName.value_or(""), accessGroup);
  return status != 0;
}

}  // namespace hvx
