// Text: checks on byte strings that stand for text. Pure functions, safe from any thread.
#pragma once

#include <string_view>

#include "HVXAccount/Platform/Export.h"

namespace hvx::platform {

// True when `bytes` is well-formed UTF-8 (RFC 3629): no overlong forms, no surrogate code points, nothing
// above U+10FFFF, no truncated sequence. The empty string is valid.
HVX_EXPORT bool isValidUTF8(std::string_view bytes);

}  // namespace hvx::platform
