#include "HVXAccount/Source/NSURLComponents+Additions.h"

namespace hvx {

std::optional<std::vector<platform::URLQueryItem>> queryItemsFromDictionary(
    const std::optional<Parameters>& parameters) {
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
    // Encoded items pass unchanged; anything else in them is encoded here, so that no item given
    // unencoded can split into two, end the query or start a fragment.
    text.append(platform::percentEncodeUnreservedKeepingEscapes(item.name));
    if (item.value) {
      text.push_back('=');
      text.append(platform::percentEncodeUnreservedKeepingEscapes(*item.value));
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
  // Spliced into the text, so that the rest of the URL keeps its bytes exactly as written. In a valid
  // URL the first "#" starts the fragment and the first "?" before it the query.
  const std::string& text = url.absoluteString();
  const std::size_t hash = text.find('#');
  std::string head = text.substr(0, hash);
  const std::string fragment = hash == std::string::npos ? std::string() : text.substr(hash);
  head = head.substr(0, head.find('?'));
  if (items) head += "?" + percentEncodedQueryForQueryItems(*items);
  // The query text holds only unreserved characters, escapes, "&" and "=", which may stand in any query,
  // so the text is a valid URL: the rest of it was one before.
  return platform::URL::fromString(head + fragment).value();
}

}  // namespace hvx
