/*
 * Converts bytes to and from hexadecimal text and wraps OpenSSL's comparison and random generator,
 * keeping no state between calls.
 */
#include "engine/crypto/bytes.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace quillon::engine::crypto {

std::string hex_lower(ByteView bytes) {
  // High half first: 0xAF is 10 and 15, so it gives "af".
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::optional<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  // -1 marks a character that is no digit; one such character discards the whole result.
  const auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = value(text[2 * i]);
    const int low = value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // "4F" gives 4 and 15, so 4 << 4 | 15 is 0x4F.
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return out;
}

bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  // Two empty runs are equal without handing OpenSSL a pointer that may be null.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool random_bytes(std::span<std::uint8_t> out) {
  return out.empty() || RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

}  // namespace quillon::engine::crypto
