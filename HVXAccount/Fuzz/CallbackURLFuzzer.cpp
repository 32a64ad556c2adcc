// Reads arbitrary text as the callback URL a browser hands to the application after a sign-in (the whole
// text as a URL, and the text as the query of the app's redirect URI), as parametersFromURL reads the
// "code", "state" and "error" of a redirect: nothing may crash, every parameter read is the value of the
// last item of its name with none removing it after, and parameters written into a callback URL read
// back unchanged, whatever bytes they hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HVXAccount/Platform/URL.h"
#include "HVXAccount/Source/HVXAccount.h"

namespace {

using hvx::HVXAccount;
using hvx::platform::URL;
using hvx::platform::URLComponents;
using hvx::platform::URLQueryItem;

void check(const URL& url) {
  const std::map<std::string, std::string> parameters = HVXAccount::parametersFromURL(url);
  const auto items = URLComponents::fromURL(url).queryItems().value_or(std::vector<URLQueryItem>{});
  for (const auto& [name, value] : parameters) {
    std::optional<std::string> last;
    for (const auto& item : items) {
      if (item.name == name) last = item.value;
    }
    if (last != value) std::abort();
  }

  URLComponents callback;
  callback.scheme = "com.example.app";
  callback.percentEncodedPath = "/callback";
  std::vector<URLQueryItem> written;
  for (const auto& [name, value] : parameters) written.push_back({name, value});
  callback.setQueryItems(written);
  const auto rebuilt = callback.url();
  if (!rebuilt || HVXAccount::parametersFromURL(*rebuilt) != parameters) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto url = URL::fromString(text)) check(*url);
  if (const auto url = URL::fromString("com.example.app:/callback?" + std::string(text))) check(*url);
  return 0;
}
