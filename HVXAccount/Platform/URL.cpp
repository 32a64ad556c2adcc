/*
 * Splits URI references into parts, validates them, and encodes, decodes and rebuilds their text.
 * Both classes rest on parse, which returns views into its input. URL::fromString stores text only
 * once parse accepts it, and the getters parse that stored text again instead of keeping parts.
 * URLComponents copies the parts into editable fields; string() joins them without checks, and
 * url() adds checks and sends the result through parse once more. Constant byte tables tell which
 * bytes may stand unescaped, and both validation and encoding scan with them.
 */
#include "HVXAccount/Platform/URL.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "HVXAccount/Platform/Text.h"

namespace hvx::platform {

namespace {

// Plain ASCII ranges: the locale has no say, and a byte above 127 is no letter even where char is
// signed.
constexpr bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isHex(char c) { return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
constexpr bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
constexpr bool isSubDelimiter(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}
constexpr bool isPathCharacter(char c) {
  return isUnreserved(c) || isSubDelimiter(c) || c == ':' || c == '@';
}

// A set of bytes as a table, so that text is scanned a run of member bytes at a time.
class ByteSet {
 public:
  // The predicate runs once per byte value. For the constexpr sets below this happens at compile
  // time, so a scan costs one table lookup per byte.
  template <typename Predicate>
  constexpr explicit ByteSet(Predicate contains) {
    for (int c = 0; c < 256; ++c) members_[c] = contains(static_cast<char>(c));
  }
  // The cast matters where char is signed: byte 0xC3 would otherwise be a negative index.
  constexpr bool contains(char c) const { return members_[static_cast<unsigned char>(c)]; }
  // The end of the run of member bytes of `text` that starts at `from`.
  std::size_t endOfRun(std::string_view text, std::size_t from) const {
    while (from < text.size() && contains(text[from])) ++from;
    // Equals the given `from` when the run is empty, which includes `from` being at the end of the
    // text.
    return from;
  }

 private:
  bool members_[256] = {};
};

constexpr ByteSet kHexDigits(isHex);
constexpr ByteSet kUnreserved(isUnreserved);
// Leaves out ":", so a colon inside a user name or password is written as %3A and cannot be taken
// for the separator.
constexpr ByteSet kUserOrHost([](char c) { return isUnreserved(c) || isSubDelimiter(c); });
// Allows ":", because parse checks the user information as a whole, before it is split into user
// and password.
constexpr ByteSet kUserInfo([](char c) { return isUnreserved(c) || isSubDelimiter(c) || c == ':'; });
// No table holds "%". Validation therefore stops at each one to test for an escape, and encoding
// turns a bare one into %25.
constexpr ByteSet kPath([](char c) { return isPathCharacter(c) || c == '/'; });
constexpr ByteSet kQuery([](char c) { return isPathCharacter(c) || c == '/' || c == '?'; });

// Requires a hexadecimal digit, which startsEscape has established for percentDecode; the last
// line takes whatever is left as A-F, so "F" gives 15.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Whether a well-formed %XX escape starts at `i`.
bool startsEscape(std::string_view text, std::size_t i) {
  // `i` must be inside `text`. The length test comes before the two digit reads, so a cut-off "%4"
  // answers false without reading past the end.
  return text[i] == '%' && i + 2 < text.size() && kHexDigits.contains(text[i + 1]) &&
         kHexDigits.contains(text[i + 2]);
}

// Whether every character of `text` is in `allowed` or part of a well-formed %HH escape.
bool isEncodedWith(std::string_view text, const ByteSet& allowed) {
  // Each stop is a byte outside the set. Stepping over 3 bytes cannot pass the end, since
  // startsEscape has confirmed that both digits exist.
  for (std::size_t i = allowed.endOfRun(text, 0); i < text.size(); i = allowed.endOfRun(text, i + 3)) {
    if (!startsEscape(text, i)) return false;
  }
  return true;
}

// Encodes every byte outside `allowed`; with `keepEscapes`, well-formed %XX escapes stay as well. Runs
// of bytes that stay are appended whole.
std::string encodeWith(std::string_view text, const ByteSet& allowed, bool keepEscapes = false) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t end = allowed.endOfRun(text, i);
    out.append(text.data() + i, end - i);
    // Must come before the reads of text[end] below: here the last run reached the end and no byte
    // is left to encode.
    if (end == text.size()) break;
    if (keepEscapes && startsEscape(text, end)) {
      out.append(text.data() + end, 3);
      i = end + 3;
      continue;
    }
    const auto byte = static_cast<unsigned char>(text[end]);
    // High four bits first, then the low four: byte 0xC3 gives 12 and 3, written "%C3". Multi-byte
    // UTF-8 characters become one escape per byte.
    const char escape[3] = {'%', kHex[byte >> 4], kHex[byte & 15]};
    out.append(escape, 3);
    i = end + 1;
  }
  return out;
}

// The parts of a URI reference as written (still percent-encoded).
struct Parts {
  // The views point into the text given to parse, which must outlive them. An optional tells
  // absent from empty: "a?" has an empty query, "a" has none.
  std::optional<std::string_view> scheme;
  bool hasAuthority = false;
  std::optional<std::string_view> userInfo;
  std::string_view host;  // IPv6 literals with their brackets
  std::optional<std::string_view> port;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

bool isValidHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    // Refuses "[]" too, so `inside` has at least one character and front() may be called on it.
    if (host.size() < 3 || host.back() != ']') return false;
    const std::string_view inside = host.substr(1, host.size() - 2);
    if (inside.front() == 'v' || inside.front() == 'V') return isEncodedWith(inside.substr(1), kUserInfo);
    for (const char c : inside) {
      if (!isHex(c) && c != ':' && c != '.') return false;
    }
    return inside.find(':') != std::string_view::npos;
  }
  return isEncodedWith(host, kUserOrHost);
}

// Cuts the text from both ends inwards: scheme, fragment, query, authority, and what remains is
// the path. Each part is checked still encoded, and one bad part makes the whole answer nullopt.
std::optional<Parts> parse(std::string_view text) {
  Parts parts;
  std::string_view rest = text;

  // Scheme: letters, digits, "+", "-", "." before the first ":" that comes before any "/", "?", "#".
  const std::size_t colon = rest.find(':');
  const std::size_t delimiter = rest.find_first_of("/?#");
  // A colon after a delimiter belongs to a later part, as in "/a:b". One before it always marks a
  // scheme, so "localhost:8080" reads as scheme "localhost" with path "8080".
  if (colon != std::string_view::npos && (delimiter == std::string_view::npos || colon < delimiter)) {
    const std::string_view scheme = rest.substr(0, colon);
    if (scheme.empty() || !isAlpha(scheme.front())) return std::nullopt;
    for (const char c : scheme) {
      if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    parts.scheme = scheme;
    rest.remove_prefix(colon + 1);
  }

  // The fragment goes before the query because it may contain "?": "a#b?c" has the fragment "b?c"
  // and no query.
  const std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    parts.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  const std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    parts.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }

  if (rest.substr(0, 2) == "//") {
    parts.hasAuthority = true;
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // With two "@" the earlier one lands in the user information, whose set lacks it, so "a@b@c"
    // is refused.
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      parts.userInfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      if (!isEncodedWith(*parts.userInfo, kUserInfo)) return std::nullopt;
    }
    std::size_t portColon = std::string_view::npos;
    if (!authority.empty() && authority.front() == '[') {
      // Colons inside the brackets belong to the address, so only one directly after "]" can start
      // a port.
      const std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      if (close + 1 < authority.size()) {
        if (authority[close + 1] != ':') return std::nullopt;
        portColon = close + 1;
      }
    } else {
      // Uses the last colon; any earlier one stays in the host, where isValidHost refuses it.
      portColon = authority.rfind(':');
    }
    if (portColon != std::string_view::npos) {
      const std::string_view port = authority.substr(portColon + 1);
      for (const char c : port) {
        if (!isDigit(c)) return std::nullopt;
      }
      // Five digits at most also keep the sum in portNumber within int: 99999 is the largest.
      if (port.size() > 5) return std::nullopt;
      parts.port = port;
      authority = authority.substr(0, portColon);
    }
    if (!isValidHost(authority)) return std::nullopt;
    parts.host = authority;
  } else if (!parts.scheme) {
    // A relative path may not have a ":" in its first segment (it would read as a scheme).
    const std::size_t firstSlash = rest.find('/');
    if (rest.substr(0, firstSlash).find(':') != std::string_view::npos) return std::nullopt;
  }

  parts.path = rest;
  if (!isEncodedWith(parts.path, kPath)) return std::nullopt;
  if (parts.query && !isEncodedWith(*parts.query, kQuery)) return std::nullopt;
  if (parts.fragment && !isEncodedWith(*parts.fragment, kQuery)) return std::nullopt;
  return parts;
}

// Parts that parse accepted always decode. The raw fallback serves queryItems, whose
// percentEncodedQuery is a public field that can hold a malformed escape.
std::string decodedOrRaw(std::string_view text) { return percentDecode(text).value_or(std::string(text)); }

// Text in brackets is returned without decoding; a host name is decoded.
std::string hostWithoutBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return std::string(host.substr(1, host.size() - 2));
  return decodedOrRaw(host);
}

// Relies on parse having let only digits through. "host:" has an empty port and counts as none,
// like a number above 65535.
std::optional<int> portNumber(const std::optional<std::string_view>& port) {
  if (!port || port->empty()) return std::nullopt;
  int value = 0;
  for (const char c : *port) value = value * 10 + (c - '0');
  if (value > 65535) return std::nullopt;
  return value;
}

}  // namespace

std::string percentEncodeUnreserved(std::string_view text) { return encodeWith(text, kUnreserved); }

std::string percentEncodeUnreservedKeepingEscapes(std::string_view text) {
  return encodeWith(text, kUnreserved, true);
}

std::optional<std::string> percentDecode(std::string_view text) {
  // Handles the empty view first, since its data() may be null.
  if (text.empty()) return std::string();
  std::string out;
  out.reserve(text.size());
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* run = begin;  // the start of the bytes not yet copied
  while (const char* percent =
             run == end ? nullptr : static_cast<const char*>(std::memchr(run, '%', end - run))) {
    const std::size_t at = percent - begin;
    // One malformed escape discards the whole result; no partly decoded text is returned.
    if (!startsEscape(text, at)) return std::nullopt;
    out.append(run, percent - run);
    // "%2F" becomes 2 * 16 + 15 = 47, which is "/". Any byte can result, NUL included. A "+" is
    // left alone.
    out.push_back(static_cast<char>(hexValue(percent[1]) * 16 + hexValue(percent[2])));
    run = percent + 3;
  }
  out.append(run, end - run);
  return out;
}

// ---- URL

std::optional<URL> URL::fromString(std::string_view text) {
  // The parts are dropped after the check, as they point into the caller's text; the URL keeps its
  // own copy.
  if (!parse(text)) return std::nullopt;
  return URL(std::string(text));
}

std::string URL::scheme() const {
  // The views point into text_, so this getter and those below copy what they return.
  const auto parts = parse(text_);
  return parts && parts->scheme ? lowercasedASCII(*parts->scheme) : std::string();
}

std::string URL::host() const {
  const auto parts = parse(text_);
  return parts && parts->hasAuthority ? hostWithoutBrackets(parts->host) : std::string();
}

std::optional<int> URL::port() const {
  const auto parts = parse(text_);
  return parts ? portNumber(parts->port) : std::nullopt;
}

std::string URL::path() const {
  const auto parts = parse(text_);
  return parts ? std::string(parts->path) : std::string();
}

std::optional<std::string> URL::query() const {
  const auto parts = parse(text_);
  if (!parts || !parts->query) return std::nullopt;
  return std::string(*parts->query);
}

std::optional<std::string> URL::fragment() const {
  const auto parts = parse(text_);
  if (!parts || !parts->fragment) return std::nullopt;
  return std::string(*parts->fragment);
}

URL URL::appendingPathComponent(std::string_view component) const {
  // Spliced into the text, so that every other part keeps its bytes exactly as written. In a valid URL
  // the first "?" or "#" ends the path.
  const std::size_t pathEnd = std::min(text_.find('?'), text_.find('#'));
  // When neither delimiter occurs, pathEnd is npos and `head` is the whole text.
  std::string head = text_.substr(0, pathEnd);
  const std::string tail = pathEnd == std::string::npos ? std::string() : text_.substr(pathEnd);
  // The component is given unencoded; "/" inside it stays a path separator.
  std::string encoded = encodeWith(component, kPath);
  while (!encoded.empty() && encoded.front() == '/') encoded.erase(0, 1);
  // An empty path needs its "/" even when the text ends in one: the "//" of an empty authority.
  if (parse(text_)->path.empty() || head.back() != '/') head.push_back('/');
  // The component is encoded for a path, and the rest was a valid URL before, so this is one.
  return fromString(head + encoded + tail).value();
}

// ---- URLComponents

std::optional<URLComponents> URLComponents::fromString(std::string_view text) {
  const auto parts = parse(text);
  if (!parts) return std::nullopt;
  URLComponents components;
  if (parts->scheme) components.scheme = std::string(*parts->scheme);
  if (parts->hasAuthority) {
    if (parts->userInfo) {
      // Splits at the first colon and before decoding: "a:b:c" gives user "a" and password "b:c",
      // while a %3A in the user does not split it.
      const std::size_t colon = parts->userInfo->find(':');
      components.user = decodedOrRaw(parts->userInfo->substr(0, colon));
      if (colon != std::string_view::npos)
        components.password = decodedOrRaw(parts->userInfo->substr(colon + 1));
    }
    components.host = hostWithoutBrackets(parts->host);
    components.port = portNumber(parts->port);
  }
  // Path and query stay encoded, since decoding would merge "%2F" with a separating "/" and "%26"
  // with "&". The fragment has no such inner structure here and is decoded.
  components.percentEncodedPath = std::string(parts->path);
  if (parts->query) components.percentEncodedQuery = std::string(*parts->query);
  if (parts->fragment) components.fragment = decodedOrRaw(*parts->fragment);
  return components;
}

// A URL's text has passed parse already, so the empty fallback is not expected to be used.
URLComponents URLComponents::fromURL(const URL& url) {
  auto components = fromString(url.absoluteString());
  return components ? std::move(*components) : URLComponents();
}

std::optional<std::vector<URLQueryItem>> URLComponents::queryItems() const {
  if (!percentEncodedQuery) return std::nullopt;
  std::vector<URLQueryItem> items;
  // An empty query gives an empty list; without this the loop would yield one item with an empty
  // name.
  if (percentEncodedQuery->empty()) return items;
  std::string_view rest = *percentEncodedQuery;
  // Splits before decoding. "a=1&b&c=x=y" gives a with "1", b with no value, and c with "x=y", as
  // only the first "=" separates.
  while (true) {
    const std::size_t ampersand = rest.find('&');
    const std::string_view piece = rest.substr(0, ampersand);
    const std::size_t equals = piece.find('=');
    URLQueryItem item;
    item.name = decodedOrRaw(piece.substr(0, equals));
    if (equals != std::string_view::npos) item.value = decodedOrRaw(piece.substr(equals + 1));
    items.push_back(std::move(item));
    if (ampersand == std::string_view::npos) break;
    rest.remove_prefix(ampersand + 1);
  }
  return items;
}

void URLComponents::setQueryItems(const std::optional<std::vector<URLQueryItem>>& items) {
  if (!items) {
    percentEncodedQuery.reset();
    return;
  }
  // An empty list leaves an empty query, not an absent one, so string() still writes the "?".
  std::string query;
  for (std::size_t i = 0; i < items->size(); ++i) {
    if (i > 0) query.push_back('&');
    // Encoding "&" and "=" inside names and values keeps them apart from the separators added
    // here, so queryItems reads the same items back.
    query += percentEncodeUnreserved((*items)[i].name);
    if ((*items)[i].value) {
      query.push_back('=');
      query += percentEncodeUnreserved(*(*items)[i].value);
    }
  }
  percentEncodedQuery = std::move(query);
}

std::string URLComponents::string() const {
  std::string text;
  if (scheme) {
    text += *scheme;
    text.push_back(':');
  }
  // Any one of these fields calls for an authority, so a port without a host gives "//:80".
  if (host || user || password || port) {
    text += "//";
    if (user || password) {
      text += encodeWith(user.value_or(""), kUserOrHost);
      if (password) {
        text.push_back(':');
        text += encodeWith(*password, kUserOrHost);
      }
      text.push_back('@');
    }
    const std::string& name = host.value_or("");
    // The host is kept without brackets; a colon in it is the sign that they must be put back.
    if (name.find(':') != std::string::npos) {
      text += "[" + name + "]";
    } else {
      text += encodeWith(name, kUserOrHost);
    }
    if (port) text += ":" + std::to_string(*port);
  }
  // Path and query are appended as they are, because the fields hold encoded text; encoding again
  // would turn "%20" into "%2520".
  text += percentEncodedPath;
  if (percentEncodedQuery) text += "?" + *percentEncodedQuery;
  if (fragment) {
    text.push_back('#');
    text += encodeWith(*fragment, kQuery);
  }
  return text;
}

std::optional<URL> URLComponents::url() const {
  const bool hasAuthority = host || user || password || port;
  // Without this, host "h" and path "x" would join to "//hx" and parse as the host "hx".
  if (hasAuthority && !percentEncodedPath.empty() && percentEncodedPath.front() != '/') return std::nullopt;
  // The reverse case: with no authority, the path "//a/b" would be read as host "a" and path "/b".
  if (!hasAuthority && percentEncodedPath.substr(0, 2) == "//") return std::nullopt;
  // parse limits only the number of digits, so 70000 would get through it.
  if (port && (*port < 0 || *port > 65535)) return std::nullopt;
  return URL::fromString(string());
}

bool isLoopbackHost(std::string_view host) {
  if (equalsIgnoringASCIICase(host, "localhost")) return true;
  // inet_pton takes a C string and would stop at a NUL, judging only the text before it. A decoded
  // host can contain one, from "%00".
  if (host.find('\0') != std::string_view::npos) return false;
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace hvx::platform
