// Text: checks on byte strings that stand for text. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "HVXAccount/Platform/Export.h"

namespace hvx::platform {

// True when `bytes` is well-formed UTF-8 (RFC 3629): no overlong forms, no surrogate code points, nothing
// above U+10FFFF, no truncated sequence. The empty string is valid.
HVX_EXPORT bool isValidUTF8(std::string_view bytes);

// `c` with A-Z turned into a-z; any other byte as it is (no locale).
constexpr char toLowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` with A-Z turned into a-z; every other byte as it is (no locale).
HVX_EXPORT std::string lowercasedASCII(std::string_view text);

// True when `a` and `b` differ at most in the case of ASCII letters (header names, schemes, domains).
constexpr bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (toLowerASCII(a[i]) != toLowerASCII(b[i])) return false;
  }
  return true;
}

}  // namespace hvx::platform
