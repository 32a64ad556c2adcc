// Json: JSON values (nlohmann::json) and the decoding rule the system uses for server answers.
// Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "HVXAccount/Platform/Error.h"
#include "HVXAccount/Platform/Export.h"

namespace hvx::platform {

using Value = nlohmann::json;

// The deepest nesting of arrays and objects that decoding accepts; a server's answer needs a few levels.
// Deeper text is refused before it is parsed: a value nested without bound would exhaust the stack of
// whatever walks it recursively (a copy, a comparison, a serialisation).
inline constexpr std::size_t JSONMaximumNestingDepth = 64;

enum class JSONFault { NotJSON, NestedTooDeeply };

// Parses `text` as one JSON value of any type (RFC 8259, strings in valid UTF-8), nested at most
// JSONMaximumNestingDepth deep. On failure answers nullopt and, when `fault` is given, stores why.
// Every JSON from outside is parsed here. Never throws; uses no stack in proportion to the nesting.
HVX_EXPORT std::optional<Value> parseJSON(std::string_view text, JSONFault* fault = nullptr);

// Why parseJSON would refuse `text`, or nullopt when it would accept it; builds no value.
HVX_EXPORT std::optional<JSONFault> faultOfJSON(std::string_view text);

// Decodes `data` as JSON with parseJSON. With `allowFragments` false the top level must be an object or
// an array. On failure answers nullopt and, when `error` is given, stores an error describing the fault
// ("NSCocoaErrorDomain", 3840). Never throws.
HVX_EXPORT std::optional<Value> JSONObjectWithData(std::string_view data, bool allowFragments = false,
                                                   Error* error = nullptr);

// The text of `value` when it is a JSON string, else nullopt.
inline std::optional<std::string> stringValue(const Value& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

}  // namespace hvx::platform
