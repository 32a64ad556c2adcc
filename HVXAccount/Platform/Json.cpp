#include "HVXAccount/Platform/Json.h"

namespace hvx::platform {

namespace {

// True when arrays and objects in `text` nest deeper than `limit`. Counts brackets outside strings in one
// pass; on text that is not JSON the answer does not matter, as the parser refuses it anyway.
bool nestsDeeperThan(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote included
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

std::optional<Value> parseJSON(std::string_view text, JSONFault* fault) {
  if (nestsDeeperThan(text, JSONMaximumNestingDepth)) {
    if (fault) *fault = JSONFault::NestedTooDeeply;
    return std::nullopt;
  }
  Value value = Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    if (fault) *fault = JSONFault::NotJSON;
    return std::nullopt;
  }
  return value;
}

std::optional<Value> JSONObjectWithData(std::string_view data, bool allowFragments, Error* error) {
  JSONFault parseFault = JSONFault::NotJSON;
  std::optional<Value> value = parseJSON(data, &parseFault);
  const char* fault = nullptr;
  if (!value) {
    fault = parseFault == JSONFault::NestedTooDeeply
                ? "The data couldn\u2019t be read because it is nested too deeply."
                : "The data couldn\u2019t be read because it isn\u2019t in the correct format.";
  } else if (!allowFragments && !value->is_object() && !value->is_array()) {
    fault = "JSON text did not start with array or object and option to allow fragments not set.";
  }
  if (fault) {
    if (error) *error = Error::withDescription("NSCocoaErrorDomain", 3840, fault);
    return std::nullopt;
  }
  return value;
}

}  // namespace hvx::platform
