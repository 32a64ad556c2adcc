// Query items from a parameter dictionary, and the one text that every request of the system makes of
// them: the form-body text of token requests and of POST and PUT bodies, which is also the URL query
// text of GET requests (same bytes). Names and values are percent-encoded once, for every byte outside
// the RFC 3986 unreserved set (A-Z a-z 0-9 - . _ ~), with upper-case hexadecimal digits, so "a&b=c"
// travels as a%26b%3Dc, "1+1" as 1%2B1 and a space as %20 (never "+").
// Stateless; every function is safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "HVXAccount/Platform/Export.h"
#include "HVXAccount/Platform/URL.h"

namespace hvx {

// Request parameters: names to values.
using Parameters = std::map<std::string, std::string>;

// One item per entry of `parameters`, in the map's order, whose name and value are already
// percent-encoded as above. nullopt for nullopt; an empty map gives an empty list.
HVX_EXPORT std::optional<std::vector<platform::URLQueryItem>> queryItemsFromDictionary(
    const std::optional<Parameters>& parameters);

// The form-body / URL query text of `items`: name "=" value for each item in list order, joined with
// "&". Names and values that are encoded already are written as they stand (no second encoding); in
// any other, each byte outside the unreserved set is encoded, except the "%" of a well-formed %XX
// escape, so a value never splits into two items. An item without a value is written as its name
// alone. An empty list gives the empty text.
HVX_EXPORT std::string percentEncodedQueryForQueryItems(const std::vector<platform::URLQueryItem>& items);

// The form-body / URL query text of `parameters` (the two functions above in one step); nullopt for
// nullopt (no body, no query), the empty text for an empty map.
HVX_EXPORT std::optional<std::string> percentEncodedQueryForParameters(
    const std::optional<Parameters>& parameters);

// `url` with its query replaced by the URL query text of `items` (above, so items not yet encoded are
// encoded): nullopt removes any query, an empty list leaves an empty query (the URL then ends in "?").
// The fragment, if any, is kept. The old query never survives.
HVX_EXPORT platform::URL URLBySettingQueryItems(
    const platform::URL& url, const std::optional<std::vector<platform::URLQueryItem>>& items);

}  // namespace hvx
