#include "HVXAccount/Source/NSURLComponents+Additions.h"

namespace hvx {

std::optional<std::vector<platform::URLQueryItem>> queryItemsFromDictionary(const std::optional<Parameters>& parameters) {
  if (!parameters) return std::nullopt;
  std::vector<platform::URLQueryItem> items;
  items.reserve(parameters->size());
  for (const auto& [name, value] : *parameters) {
    items.push_back({platform::percentEncodeUnreserved(name), platform::percentEncodeUnreserved(value)});
  }
  return items;
}

std::string percentEncodedQueryForQueryItems(const std::vector<platform::URLQueryItem>& items) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    if (i > 0) text.push_back('&');
    text.append(item.name);
    if (item.value) {
      text.push_back('=');
      text.append(*item.value);
    }
  }
  return text;
}

std::optional<std::string> percentEncodedQueryForParameters(const std::optional<Parameters>& parameters) {
  auto items = queryItemsFromDictionary(parameters);
  if (!items) return std::nullopt;
  return percentEncodedQueryForQueryItems(*items);
}

platform::URL URLBySettingQueryItems(const platform::URL& url,
                                     const std::optional<std::vector<platform::URLQueryItem>>& items) {
  auto components = platform::URLComponents::fromURL(url);
  if (items) {
    components.percentEncodedQuery = percentEncodedQueryForQueryItems(*items);
  } else {
    components.percentEncodedQuery.reset();
  }
  // The items are percent-encoded already, so the components always make a valid URL; fall back to
  // the URL unchanged rather than fail if they ever do not.
  return components.url().value_or(url);
}

}  // namespace hvx
