/*
 * Pins how parameters become percent-encoded query text and how that text is put into a URL. A
 * dictionary reaches text in two ways, directly or through a list of items, and both must give the
 * same bytes. URLBySettingQueryItems then swaps a URL's query for such a list and leaves the other
 * parts alone. A missing list and an empty one are kept apart at each step.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "HVXAccount/Source/NSURLComponents+Additions.h"

namespace hvx {
namespace {

using platform::URL;
using platform::URLQueryItem;

TEST(QueryItems, NamesAndValuesAreEncodedOutsideTheUnreservedSet) {
  const std::pair<Parameters, const char*> cases[] = {
      {{{"grant_type", "refresh_token"}}, "grant_type=refresh_token"},
      {{{"redirect_uri", "app://cb/done?x=1"}}, "redirect_uri=app%3A%2F%2Fcb%2Fdone%3Fx%3D1"},
      {{{"q", "50% off"}}, "q=50%25%20off"},
      {{{"q", "a&b=c"}}, "q=a%26b%3Dc"},
      {{{"q", "1+1"}}, "q=1%2B1"},
      {{{"q", "say \"hi\" #1"}}, "q=say%20%22hi%22%20%231"},
      {{{"q", "caf\u00e9"}}, "q=caf%C3%A9"},
      {{{"q", "-._~AZaz09"}}, "q=-._~AZaz09"},
      {{{"a b&c", "v"}}, "a%20b%26c=v"},
      {{{"empty", ""}}, "empty="},
      {{{"q", std::string("\xff\x00", 2)}}, "q=%FF%00"},  // no UTF-8: encoded byte by byte, no failure
      {{{"client_id", "c"}, {"code", "x/y"}, {"grant_type", "authorization_code"}},
       "client_id=c&code=x%2Fy&grant_type=authorization_code"},
  };
  for (const auto& [parameters, expected] : cases) {
    EXPECT_EQ(percentEncodedQueryForParameters(parameters), expected);
    // The second route, through items. A percent sign must be escaped once on this route too: "50%
    // off" gives 50%25%20off, not 50%2525%2520off.
    const auto items = queryItemsFromDictionary(parameters);
    ASSERT_TRUE(items.has_value());
    ASSERT_EQ(items->size(), parameters.size());
    EXPECT_EQ(percentEncodedQueryForQueryItems(*items), expected);
    // A server decoding the text once gets every parameter back intact.
    const auto decoded =
        platform::URLComponents::fromString(std::string("https://h/?") + expected)->queryItems();
    ASSERT_TRUE(decoded.has_value());
    // Asserted, not just expected: the loop below indexes the decoded list by position and would
    // read past the end of a shorter one. Matching by position also requires the query to keep the
    // iteration order of Parameters.
    ASSERT_EQ(decoded->size(), parameters.size());
    std::size_t i = 0;
    for (const auto& [name, value] : parameters) {
      EXPECT_EQ((*decoded)[i].name, name);
      EXPECT_EQ((*decoded)[i].value, value);
      ++i;
    }
  }
}

// No dictionary gives no result, while an empty one gives an empty result. URLBySettingQueryItems
// turns that difference into no question mark or a bare one.
TEST(QueryItems, NoneAndEmpty) {
  EXPECT_EQ(queryItemsFromDictionary(std::nullopt), std::nullopt);
  EXPECT_EQ(percentEncodedQueryForParameters(std::nullopt), std::nullopt);
  EXPECT_EQ(queryItemsFromDictionary(Parameters{}), std::vector<URLQueryItem>{});
  EXPECT_EQ(percentEncodedQueryForParameters(Parameters{}), "");
}

TEST(QueryItems, GETQueryCarriesTheSameBytesAsThePOSTBody) {
  // The value "a+b/c==" must travel as a%2Bb%2Fc%3D%3D. A plus sign left as it is would be read as
  // a space by a form decoder.
  const Parameters parameters = {
      {"grant_type", "refresh_token"}, {"refresh_token", "a+b/c=="}, {"scope", "x y"}};
  const auto items = queryItemsFromDictionary(parameters);
  const std::string body = percentEncodedQueryForQueryItems(*items);
  const URL base = *URL::fromString("https://api.halvex.com/v1/items?stale=1#frag");
  const URL withQuery = URLBySettingQueryItems(base, items);
  EXPECT_EQ(withQuery.query(), body);
  EXPECT_EQ(withQuery.absoluteString(), "https://api.halvex.com/v1/items?" + body + "#frag");
}

TEST(QueryItems, SettingNoListDropsTheQueryAndAnEmptyListLeavesAQuestionMark) {
  const URL base = *URL::fromString("https://api.halvex.com/v1/items?stale=1");
  EXPECT_EQ(URLBySettingQueryItems(base, std::nullopt).absoluteString(), "https://api.halvex.com/v1/items");
  EXPECT_EQ(URLBySettingQueryItems(base, std::vector<URLQueryItem>{}).absoluteString(),
            "https://api.halvex.com/v1/items?");
  // The rest of the URL keeps its bytes.
  const URL encoded = *URL::fromString("https://u%40x@API.halvex.com/a%2Fb?old#x%2Fy");
  // User info, host case and path must not be decoded or normalised on the way. Decoding %2F, for
  // one, would split the single path segment "a/b" into two.
  EXPECT_EQ(
      URLBySettingQueryItems(encoded, queryItemsFromDictionary(Parameters{{"k", "v"}})).absoluteString(),
      "https://u%40x@API.halvex.com/a%2Fb?k=v#x%2Fy");
}

// Items that are not encoded yet (a host's own, or text that only looks encoded) still give one valid
// query holding exactly these items: escapes already in the text stay, every other byte outside the
// unreserved set is encoded. The old query is never kept, and no value splits or starts a fragment.
TEST(QueryItems, ItemsNotYetEncodedAreEncodedIntoTheNewQuery) {
  struct Case {
    std::string value;
    const char* query;
    // What a parser reads back. It differs from value only for "a%20b", whose escape is kept and
    // so decodes to a space. The type is std::string because one case holds a zero byte, where a C
    // string would end.
    std::string decoded;
  };
  // A percent sign counts as an escape only with two hex digits after it. In "%zz%4" neither has
  // them, so both become %25 and the result is %25zz%254.
  const Case cases[] = {
      {"a b", "q=a%20b", "a b"},
      {"x#y", "q=x%23y", "x#y"},
      {"a&b=c", "q=a%26b%3Dc", "a&b=c"},
      {std::string("\xff\xfe\x00", 3), "q=%FF%FE%00", std::string("\xff\xfe\x00", 3)},
      {"50%", "q=50%25", "50%"},
      {"%zz%4", "q=%25zz%254", "%zz%4"},
      {"a%20b", "q=a%20b", "a b"},  // encoded already: left as it is
      {"-._~", "q=-._~", "-._~"},
  };
  const URL base = *URL::fromString("https://h/p?old=1#frag");
  for (const auto& [value, query, decoded] : cases) {
    const std::vector<URLQueryItem> items = {{"q", value}};
    EXPECT_EQ(percentEncodedQueryForQueryItems(items), query);
    const URL url = URLBySettingQueryItems(base, items);
    EXPECT_EQ(url.absoluteString(), std::string("https://h/p?") + query + "#frag");
    const auto parsed = platform::URLComponents::fromURL(url).queryItems();
    ASSERT_TRUE(parsed.has_value());
    // Exactly one item shows that old=1 is gone and that no ampersand inside a value started a
    // second item.
    ASSERT_EQ(parsed->size(), 1u) << url.absoluteString();
    EXPECT_EQ(parsed->front().name, "q");
    EXPECT_EQ(parsed->front().value, decoded);
  }
  // An item without a value is written as its name alone, with no equals sign, unlike an empty
  // value, which gives "empty=".
  EXPECT_EQ(URLBySettingQueryItems(base, std::vector<URLQueryItem>{{"a b", std::nullopt}}).absoluteString(),
            "https://h/p?a%20b#frag");
}

}  // namespace
}  // namespace hvx
