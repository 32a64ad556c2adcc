#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "HVXAccount/Platform/URL.h"

namespace hvx::platform {
namespace {

struct ParseCase {
  const char* text;
  const char* scheme;
  const char* host;
  std::optional<int> port;
  const char* path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

TEST(URLParse, ComponentsOfValidReferences) {
  const ParseCase cases[] = {
      {"https://login.halvex.com/connect/token", "https", "login.halvex.com", std::nullopt, "/connect/token",
       std::nullopt, std::nullopt},
      {"HTTPS://Example.com:8443/a%20b?x=1&y=%2F#frag", "https", "Example.com", 8443, "/a%20b", "x=1&y=%2F",
       "frag"},
      {"http://[::1]:8080/", "http", "::1", 8080, "/", std::nullopt, std::nullopt},
      {"http://user:pw@host/p", "http", "host", std::nullopt, "/p", std::nullopt, std::nullopt},
      {"app://cb/done?x=1", "app", "cb", std::nullopt, "/done", "x=1", std::nullopt},
      {"https://h", "https", "h", std::nullopt, "", std::nullopt, std::nullopt},
      {"https://h?", "https", "h", std::nullopt, "", "", std::nullopt},
      {"https://h:/p", "https", "h", std::nullopt, "/p", std::nullopt, std::nullopt},
      {"mailto:someone@example.com", "mailto", "", std::nullopt, "someone@example.com", std::nullopt,
       std::nullopt},
      {"/relative/path?q", "", "", std::nullopt, "/relative/path", "q", std::nullopt},
      {"", "", "", std::nullopt, "", std::nullopt, std::nullopt},
      {"https://h/a?b?c=/d#e?f", "https", "h", std::nullopt, "/a", "b?c=/d", "e?f"},
  };
  for (const auto& c : cases) {
    const auto url = URL::fromString(c.text);
    ASSERT_TRUE(url.has_value()) << c.text;
    EXPECT_EQ(url->absoluteString(), c.text);
    EXPECT_EQ(url->scheme(), c.scheme) << c.text;
    EXPECT_EQ(url->host(), c.host) << c.text;
    EXPECT_EQ(url->port(), c.port) << c.text;
    EXPECT_EQ(url->path(), c.path) << c.text;
    EXPECT_EQ(url->query(), c.query) << c.text;
    EXPECT_EQ(url->fragment(), c.fragment) << c.text;
  }
}

TEST(URLParse, RejectsTextThatIsNoURIReference) {
  const char* cases[] = {
      "http://exa mple.com/", "https://h/a b",     "https://h/%zz",  "https://h/?q=%4",
      "https://h:port/",      "https://h:123456/", "1http://h/",     "ht tp://h/",
      "https://[::1/",        "https://[::1]x/",   "https://h/\x01", "https://h/\"quoted\"",
      "https://h/<tag>",      "a:b/c:d:e{",        ":no-scheme",     "https://h/#a#b",
      "https://h/\xc3\xa9",   "https://us er@h/",
  };
  for (const char* text : cases) EXPECT_EQ(URL::fromString(text), std::nullopt) << text;
}

TEST(URLPath, AppendingOneComponent) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"https://api.halvex.com", "v1/me", "https://api.halvex.com/v1/me"},
      {"https://api.halvex.com/", "me", "https://api.halvex.com/me"},
      {"https://api.halvex.com/base", "me", "https://api.halvex.com/base/me"},
      {"https://api.halvex.com/base/", "me", "https://api.halvex.com/base/me"},
      {"https://api.halvex.com/base", "/me", "https://api.halvex.com/base/me"},
      {"https://api.halvex.com/base", "a b?c#d%e", "https://api.halvex.com/base/a%20b%3Fc%23d%25e"},
      {"https://api.halvex.com/base", "caf\u00e9", "https://api.halvex.com/base/caf%C3%A9"},
      {"https://api.halvex.com/base?x=1#f", "me", "https://api.halvex.com/base/me?x=1#f"},
      // Other parts keep their bytes as written.
      {"https://u%40x@API.halvex.com:443/b%2Fc?q=%2F#%2F", "me",
       "https://u%40x@API.halvex.com:443/b%2Fc/me?q=%2F#%2F"},
      // An empty authority's "//" is no path: the component goes into the path, not into the host.
      {"http://", "me", "http:///me"},
      {"//", "a:b", "///a:b"},
      {"http://?q", "me", "http:///me?q"},
  };
  for (const auto& [base, component, expected] : cases) {
    EXPECT_EQ(URL::fromString(base)->appendingPathComponent(component).absoluteString(), expected) << base;
  }
}

TEST(URLComponents, ReadAndBuild) {
  auto components = URLComponents::fromString("https://user:p%40ss@login.halvex.com:8443/a/b?x=1#top");
  ASSERT_TRUE(components.has_value());
  EXPECT_EQ(components->scheme, "https");
  EXPECT_EQ(components->user, "user");
  EXPECT_EQ(components->password, "p@ss");
  EXPECT_EQ(components->host, "login.halvex.com");
  EXPECT_EQ(components->port, 8443);
  EXPECT_EQ(components->percentEncodedPath, "/a/b");
  EXPECT_EQ(components->percentEncodedQuery, "x=1");
  EXPECT_EQ(components->fragment, "top");
  EXPECT_EQ(components->string(), "https://user:p%40ss@login.halvex.com:8443/a/b?x=1#top");

  URLComponents built;
  built.scheme = "http";
  built.host = "::1";
  built.port = 80;
  built.percentEncodedPath = "/p";
  EXPECT_EQ(built.url()->absoluteString(), "http://[::1]:80/p");
  built.percentEncodedPath = "no-leading-slash";
  EXPECT_EQ(built.url(), std::nullopt);
  built.percentEncodedPath = "/p";
  built.percentEncodedQuery = "a b";  // not encoded: no valid URL
  EXPECT_EQ(built.url(), std::nullopt);
  EXPECT_EQ(URLComponents::fromString("http://h/a b"), std::nullopt);
}

TEST(URLComponents, QueryItemsAreEncodedAndDecodedOnce) {
  URLComponents components = *URLComponents::fromString("https://h/p");
  EXPECT_EQ(components.queryItems(), std::nullopt);
  const std::vector<URLQueryItem> items = {
      {"redirect_uri", "app://cb/done?x=1"},
      {"q", "50% off"},
      {"a&b", "c=d+e"},
      {"flag", std::nullopt},
      {"empty", ""},
      {"\u00e9", "\u00e9"},
  };
  components.setQueryItems(items);
  EXPECT_EQ(
      components.percentEncodedQuery,
      "redirect_uri=app%3A%2F%2Fcb%2Fdone%3Fx%3D1&q=50%25%20off&a%26b=c%3Dd%2Be&flag&empty=&%C3%A9=%C3%A9");
  EXPECT_EQ(components.queryItems(), items);
  components.setQueryItems(std::vector<URLQueryItem>{});
  EXPECT_EQ(components.string(), "https://h/p?");
  EXPECT_EQ(components.queryItems(), std::vector<URLQueryItem>{});
  components.setQueryItems(std::nullopt);
  EXPECT_EQ(components.string(), "https://h/p");
  // "+" is no space, and a malformed escape is kept as written.
  EXPECT_EQ(URLComponents::fromString("https://h/?a=1+1&b")->queryItems(),
            (std::vector<URLQueryItem>{{"a", "1+1"}, {"b", std::nullopt}}));
}

TEST(URLPercentEncoding, UnreservedSetOnly) {
  EXPECT_EQ(percentEncodeUnreserved("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percentEncodeUnreserved("a&b=c"), "a%26b%3Dc");
  EXPECT_EQ(percentEncodeUnreserved("1+1"), "1%2B1");
  EXPECT_EQ(percentEncodeUnreserved(std::string("\0\xff", 2)), "%00%FF");
  EXPECT_EQ(percentDecode("a%2Fb%2fc"), "a/b/c");
  EXPECT_EQ(percentDecode("%zz"), std::nullopt);
  EXPECT_EQ(percentDecode("%4"), std::nullopt);
  EXPECT_EQ(percentDecode("%FF"), std::string("\xff"));
}

// Text is coded a run of plain bytes at a time: an escape anywhere in a long run comes out in its place.
TEST(URLPercentEncoding, EscapesAnywhereInALongRun) {
  const std::string run(20, 'z');
  for (std::size_t at = 0; at <= run.size(); ++at) {
    SCOPED_TRACE(at);
    const std::string head = run.substr(0, at), tail = run.substr(at);
    const std::string encoded = head + "%26" + tail + "%20";
    EXPECT_EQ(percentEncodeUnreserved(head + "&" + tail + " "), encoded);
    EXPECT_EQ(percentDecode(encoded), head + "&" + tail + " ");
    EXPECT_EQ(percentEncodeUnreservedKeepingEscapes(encoded), encoded);
    EXPECT_EQ(percentEncodeUnreservedKeepingEscapes(head + "%2" + tail), head + "%252" + tail);
    EXPECT_EQ(percentDecode(head + "%2" + tail), std::nullopt);
    EXPECT_EQ(percentDecode(head + "%"), std::nullopt);
  }
}

}  // namespace
}  // namespace hvx::platform
