// Feeds arbitrary text to the URL parser and the percent coding, as a redirect URI, a callback URL or a
// configured endpoint from outside would arrive: nothing may crash, percent-encoding must decode back to
// its input, and query items set on components must read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "HVXAccount/Platform/URL.h"

using hvx::platform::URL;
using hvx::platform::URLComponents;
using hvx::platform::URLQueryItem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string encoded = hvx::platform::percentEncodeUnreserved(text);
  if (hvx::platform::percentDecode(encoded) != std::string(text)) std::abort();
  (void)hvx::platform::percentDecode(text);

  if (const auto url = URL::fromString(text)) {
    (void)url->scheme();
    (void)url->host();
    (void)url->port();
    (void)url->query();
    (void)url->appendingPathComponent(text.substr(0, 8));
  }

  if (auto components = URLComponents::fromString(text)) {
    (void)components->queryItems();
    (void)components->string();
    // Items made of the input's two halves, one without a value, must read back as they were set.
    const std::vector<URLQueryItem> items = {
        {std::string(text.substr(0, size / 2)), std::string(text.substr(size / 2))},
        {std::string(text.substr(size / 2)), std::nullopt}};
    components->setQueryItems(items);
    if (components->queryItems() != items) std::abort();
    (void)components->url();
  }
  return 0;
}
