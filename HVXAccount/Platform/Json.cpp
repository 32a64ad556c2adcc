#include "HVXAccount/Platform/Json.h"

namespace hvx::platform {

std::optional<Value> JSONObjectWithData(std::string_view data, bool allowFragments, Error* error) {
  Value value = Value::parse(data.begin(), data.end(), nullptr, /*allow_exceptions=*/false);
  const char* fault = nullptr;
  if (value.is_discarded()) {
    fault = "The data couldn\u2019t be read because it isn\u2019t in the correct format.";
  } else if (!allowFragments && !value.is_object() && !value.is_array()) {
    fault = "JSON text did not start with array or object and option to allow fragments not set.";
  }
  if (fault) {
    if (error) *error = Error::withDescription("NSCocoaErrorDomain", 3840, fault);
    return std::nullopt;
  }
  return value;
}

std::string JSONDataWithObject(const Value& value) {
  return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

}  // namespace hvx::platform
