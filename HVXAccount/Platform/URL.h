// URL: RFC 3986 URLs, their components and query items, and percent-encoding.
// Values; safe to copy and to use from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HVXAccount/Platform/Export.h"

namespace hvx::platform {

// An absolute or relative URL reference, kept as the text it was made from.
class HVX_EXPORT URL {
 public:
  // Parses `text` as an RFC 3986 URI reference; nullopt when it is not one (spaces, bad escapes, ...).
  static std::optional<URL> fromString(std::string_view text);

  const std::string& absoluteString() const { return text_; }
  std::string scheme() const;                   // lower-cased; empty when relative
  std::string host() const;                     // empty when none; IPv6 without brackets
  std::optional<int> port() const;              // only when written in the URL
  std::string path() const;                     // percent-encoded, as written
  std::optional<std::string> query() const;     // percent-encoded, without "?"; nullopt when none
  std::optional<std::string> fragment() const;  // without "#"

  // A new URL whose path is this one's with `component` appended after exactly one "/".
  URL appendingPathComponent(std::string_view component) const;

  bool operator==(const URL& other) const { return text_ == other.text_; }

 private:
  explicit URL(std::string text) : text_(std::move(text)) {}
  std::string text_;
  friend class URLComponents;
};

struct URLQueryItem {
  std::string name;
  std::optional<std::string> value;  // nullopt: the item is written without "="
  bool operator==(const URLQueryItem& other) const = default;
};

// The parts of a URL, to read and to build one.
class HVX_EXPORT URLComponents {
 public:
  URLComponents() = default;
  // nullopt when `text` is not a URI reference.
  static std::optional<URLComponents> fromString(std::string_view text);
  static URLComponents fromURL(const URL& url);

  std::optional<std::string> scheme;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> host;  // decoded
  std::optional<int> port;
  std::string percentEncodedPath;
  std::optional<std::string> percentEncodedQuery;
  std::optional<std::string> fragment;

  // Decoded query items of percentEncodedQuery (nullopt when there is no query).
  std::optional<std::vector<URLQueryItem>> queryItems() const;
  // Sets percentEncodedQuery from `items`, each name and value percent-encoded for everything
  // outside the RFC 3986 unreserved set; nullopt removes the query.
  void setQueryItems(const std::optional<std::vector<URLQueryItem>>& items);

  // The URL text of the components; nullopt when they do not make a valid URL.
  std::optional<URL> url() const;
  std::string string() const;
};

// True when `host` (as URL::host() gives it: IPv6 without brackets) names the machine's own loopback
// interface: "localhost" in any letter case, an IPv4 address of 127.0.0.0/8 in dotted-decimal form, or ::1.
HVX_EXPORT bool isLoopbackHost(std::string_view host);

// Percent-encodes every byte of `text` outside the RFC 3986 unreserved set (A-Z a-z 0-9 - . _ ~),
// with upper-case hexadecimal digits.
HVX_EXPORT std::string percentEncodeUnreserved(std::string_view text);
// The same, except that a well-formed %XX escape stays as written: text that is encoded already comes
// back unchanged, and any other text comes back encoded (a "%" that starts no escape becomes %25).
HVX_EXPORT std::string percentEncodeUnreservedKeepingEscapes(std::string_view text);
// Decodes %XX escapes; nullopt when an escape is malformed ("%zz", "%4").
HVX_EXPORT std::optional<std::string> percentDecode(std::string_view text);

}  // namespace hvx::platform
