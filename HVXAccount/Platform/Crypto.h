// Crypto: the system's cryptographically secure random source, SHA-256, and Base64 / Base64URL
// (RFC 4648) text of bytes. Built on OpenSSL. Stateless apart from the random-source seam; every
// function is safe to call from any thread at the same time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "HVXAccount/Platform/Export.h"

namespace hvx::platform {

// Fills `count` bytes at `buffer` from the installed random source (OpenSSL RAND_bytes by default).
// Answers true on success; false when the source failed, in which case the buffer's contents are
// unspecified and must not be used.
HVX_EXPORT bool randomBytes(unsigned char* buffer, std::size_t count);

// A random source: fills the buffer and answers true, or answers false on failure.
using RandomBytesSource = std::function<bool(unsigned char* buffer, std::size_t count)>;
// Installs `source` for the whole process (tests use it to make the source fail); an empty function
// restores OpenSSL's generator. Thread-safe.
HVX_EXPORT void setRandomBytesSource(RandomBytesSource source);

using SHA256Digest = std::array<unsigned char, 32>;
// The SHA-256 digest (FIPS 180-4) of `data`.
HVX_EXPORT SHA256Digest sha256(std::string_view data);

// Standard Base64 (RFC 4648 section 4) with "=" padding and no line breaks.
HVX_EXPORT std::string base64Encode(std::string_view bytes);
// Strict decoding of standard Base64: the length must be a multiple of 4, padding only at the end,
// no white space, no characters outside the alphabet, unused bits zero. nullopt on any fault.
HVX_EXPORT std::optional<std::string> base64Decode(std::string_view text);

// Base64URL (RFC 4648 section 5) without padding: "-" and "_" in place of "+" and "/".
HVX_EXPORT std::string base64URLEncode(std::string_view bytes);
// Strict decoding of Base64URL; trailing "=" padding is accepted but not required. A length of 1
// modulo 4, a character outside the alphabet or non-zero unused bits give nullopt.
HVX_EXPORT std::optional<std::string> base64URLDecode(std::string_view text);

}  // namespace hvx::platform
