/*
 * Builds error values with a domain, a code and details in userInfo. The constructors leave
 * userInfo a JSON object, which is what lets localizedDescription search it by key without a type
 * check.
 */
#include "HVXAccount/Platform/Error.h"

namespace hvx::platform {

Error::Error(std::string domain, long code, nlohmann::json userInfo)
    : domain(std::move(domain)), code(code), userInfo(std::move(userInfo)) {
  // The parameter of the same name has been moved from, so this-> is needed to test the stored
  // value; null or an array becomes {}.
  if (!this->userInfo.is_object()) this->userInfo = nlohmann::json::object();
}

Error Error::withDescription(std::string domain, long code, const std::string& description,
                             const nlohmann::json& extraUserInfo) {
  nlohmann::json info = extraUserInfo.is_object() ? extraUserInfo : nlohmann::json::object();
  info[NSLocalizedDescriptionKey] = description;  // replaces any description of the extra userInfo
  return Error(std::move(domain), code, std::move(info));
}

std::string Error::localizedDescription() const {
  auto it = userInfo.find(NSLocalizedDescriptionKey);
  if (it != userInfo.end() && it->is_string()) return it->get<std::string>();
  return "The operation couldn\u2019t be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

}  // namespace hvx::platform
