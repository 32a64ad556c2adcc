// Builds request parameters from arbitrary bytes and checks the one query text every request is made of:
// decoding what was encoded gives the parameters back, whatever bytes the names and values hold ("&",
// "=", "+", "%", NUL, bytes that are not UTF-8).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "HVXAccount/Platform/URL.h"
#include "HVXAccount/Source/NSURLComponents+Additions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Pairs separated by a 0x01 byte, name and value by 0x02: the split is only for building input, so any
  // other byte stays in a name or value.
  hvx::Parameters parameters;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\x01');
    const std::string_view pair = rest.substr(0, end);
    const std::size_t split = pair.find('\x02');
    parameters[std::string(pair.substr(0, split))] =
        split == std::string_view::npos ? std::string() : std::string(pair.substr(split + 1));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }

  const auto text = hvx::percentEncodedQueryForParameters(parameters);
  if (!text) std::abort();
  hvx::platform::URLComponents components;
  components.percentEncodedQuery = *text;
  const auto items = components.queryItems();
  if (!items) std::abort();
  hvx::Parameters decoded;
  for (const auto& item : *items) {
    if (parameters.empty()) break;  // "" is one item with an empty name
    if (!item.value || decoded.count(item.name)) std::abort();
    decoded[item.name] = *item.value;
  }
  if (!parameters.empty() && decoded != parameters) std::abort();
  return 0;
}
