// Json: JSON values (nlohmann::json) and the decoding rule the system uses for server answers.
// Stateless; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "HVXAccount/Platform/Error.h"
#include "HVXAccount/Platform/Export.h"

namespace hvx::platform {

using Value = nlohmann::json;

// Decodes `data` as JSON. With `allowFragments` false the top level must be an object or an array.
// On failure answers nullopt and, when `error` is given, stores an error describing the fault
// ("NSCocoaErrorDomain", 3840). Never throws.
HVX_EXPORT std::optional<Value> JSONObjectWithData(std::string_view data, bool allowFragments = false,
                                                   Error* error = nullptr);

// Serialises `value` compactly; invalid UTF-8 in strings is replaced, never thrown.
HVX_EXPORT std::string JSONDataWithObject(const Value& value);

// The text of `value` when it is a JSON string, else nullopt.
inline std::optional<std::string> stringValue(const Value& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

}  // namespace hvx::platform
