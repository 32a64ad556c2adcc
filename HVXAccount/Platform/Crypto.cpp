/*
 * Fills buffers with random bytes, hashes with SHA-256 and converts bytes to and from two Base64
 * alphabets. Random requests go to a process-wide replaceable source kept behind a mutex, or to
 * OpenSSL when none is installed. Both encoders share one routine that differs only in alphabet
 * and padding. Both decoders strip padding by their own rules, then pass the bare text and a
 * lookup table to a common strict decoder.
 */
#include "HVXAccount/Platform/Crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <mutex>

namespace hvx::platform {

namespace {

std::mutex& randomSourceMutex() {
  static std::mutex mutex;
  return mutex;
}

// Callers must hold randomSourceMutex() while they use the returned reference. An empty function
// means OpenSSL's generator.
RandomBytesSource& installedRandomSource() {
  static RandomBytesSource source;
  return source;
}

bool openSSLRandomBytes(unsigned char* buffer, std::size_t count) {
  while (count > 0) {
    // RAND_bytes takes an int length, so larger requests are split into chunks of at most INT_MAX.
    const int chunk = count > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(count);
    if (RAND_bytes(buffer, chunk) != 1) return false;
    buffer += chunk;
    count -= static_cast<std::size_t>(chunk);
  }
  return true;
}

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64URLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Plain char may be signed; without the cast a byte such as 0xFF would sign-extend and spoil the
  // neighbouring bits of the group.
  const auto byte = [&](std::size_t index) { return static_cast<unsigned char>(bytes[index]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned value = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out.push_back(alphabet[(value >> 18) & 63]);
    out.push_back(alphabet[(value >> 12) & 63]);
    out.push_back(alphabet[(value >> 6) & 63]);
    out.push_back(alphabet[value & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One byte fills two characters, the second padded with four zero bits: "M" (0x4D) gives 19
    // and 16, so "TQ==".
    const unsigned value = byte(i) << 16;
    out.push_back(alphabet[(value >> 18) & 63]);
    out.push_back(alphabet[(value >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    const unsigned value = (byte(i) << 16) | (byte(i + 1) << 8);
    out.push_back(alphabet[(value >> 18) & 63]);
    out.push_back(alphabet[(value >> 12) & 63]);
    out.push_back(alphabet[(value >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

struct DecodeTable {
  short values[256] = {};  // -1 for characters outside the alphabet
  explicit DecodeTable(const char* alphabet) {
    // Zero is the valid value of 'A', so unused entries need a distinct marker.
    for (auto& v : values) v = -1;
    for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(alphabet[i])] = static_cast<short>(i);
  }
};

// Decodes unpadded text (padding already removed). Rejects a length of 1 modulo 4, characters outside
// the alphabet and non-zero bits in the last character's unused part.
std::optional<std::string> decodeUnpadded(std::string_view text, const DecodeTable& table) {
  // A single left-over character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  unsigned accumulator = 0;
  int bits = 0;
  for (const char c : text) {
    const int value = table.values[static_cast<unsigned char>(c)];
    if (value < 0) return std::nullopt;
    // Old high bits may shift out harmlessly, since only the lowest 12 are ever read. "TQ" yields
    // 0x4D and leaves four zero bits; "TR" leaves 0001 and is rejected below.
    accumulator = (accumulator << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((accumulator >> bits) & 0xFF));
    }
  }
  // Leftover bits (2 or 4) must be zero, so that every text has one decoding only.
  if (bits > 0 && (accumulator & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

bool randomBytes(unsigned char* buffer, std::size_t count) {
  // The source is copied under the lock but called outside it, so a slow source blocks no one and
  // may itself call setRandomBytesSource(). It can therefore run on several threads at once.
  RandomBytesSource source;
  {
    std::lock_guard lock(randomSourceMutex());
    source = installedRandomSource();
  }
  if (source) return source(buffer, count);
  return openSSLRandomBytes(buffer, count);
}

void setRandomBytesSource(RandomBytesSource source) {
  std::lock_guard lock(randomSourceMutex());
  installedRandomSource() = std::move(source);
}

SHA256Digest sha256(std::string_view data) {
  SHA256Digest digest{};
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

std::string base64Encode(std::string_view bytes) { return encode(bytes, kBase64Alphabet, true); }

std::optional<std::string> base64Decode(std::string_view text) {
  static const DecodeTable table(kBase64Alphabet);
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two '=' are removed; a third stays in the text and fails the table lookup, so "A==="
  // gives nullopt.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  return decodeUnpadded(text.substr(0, text.size() - padding), table);
}

std::string base64URLEncode(std::string_view bytes) { return encode(bytes, kBase64URLAlphabet, false); }

std::optional<std::string> base64URLDecode(std::string_view text) {
  static const DecodeTable table(kBase64URLAlphabet);
  if (!text.empty() && text.back() == '=') {
    // Padding, when present, must make the length a multiple of 4.
    if (text.size() % 4 != 0) return std::nullopt;
    // The text holds at least four characters here, so the loop needs no bounds check.
    std::size_t padding = 0;
    while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
    text = text.substr(0, text.size() - padding);
  }
  return decodeUnpadded(text, table);
}

}  // namespace hvx::platform
