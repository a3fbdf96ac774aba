#pragma once
// Unicode helpers on UTF-8 text (ICU underneath).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillon::core {

// The code point that starts at byte `pos` of UTF-8 text and its length in bytes. A malformed,
// overlong or cut sequence, a surrogate or a value above U+10FFFF gives kMalformedUtf8 and a
// length of 1, so that a reader moves on by one byte.
inline constexpr char32_t kMalformedUtf8 = 0xFFFFFFFF;
struct Utf8CodePoint {
  char32_t value;
  std::size_t length;
};
inline Utf8CodePoint decode_utf8_at(std::string_view text, std::size_t pos) {
  constexpr Utf8CodePoint kBad{kMalformedUtf8, 1};
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, value = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, value = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    return kBad;
  }
  if (pos + length > text.size()) return kBad;
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(text[pos + k]);
    if ((b & 0xC0) != 0x80) return kBad;
    value = (value << 6) | (b & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return kBad;
  return {value, length};
}

// The number of Unicode scalar values of UTF-8 text; each byte of a malformed sequence counts
// as one.
inline std::size_t utf8_scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += decode_utf8_at(text, pos).length) ++count;
  return count;
}

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view text);
// One code point (at most U+10FFFF) appended as UTF-8.
void append_utf8(std::string& out, char32_t c);
// The bytes read as UTF-8, each maximal ill-formed part replaced by U+FFFD. Well-formed
// text comes back unchanged.
std::string utf8_repair(std::string_view text);
// The text without Unicode white space (White_Space property) at both ends.
std::string_view trim_unicode_whitespace(std::string_view text);
// The full Unicode lower-case mapping of the text (language-neutral; one character may
// become several). Ill-formed bytes become U+FFFD.
std::string utf8_to_lower(std::string_view text);
// The text in Unicode Normalization Form C (canonical composition), so that a name typed with
// combining accents and one typed precomposed compare equal. Ill-formed bytes become U+FFFD.
std::string utf8_nfc(std::string_view text);
// The text in double quotes for messages: quotes and backslashes escaped by a backslash, tab,
// line feed, carriage return and NUL as \t \n \r \0, other control bytes as \u{hex}.
std::string quoted_text(std::string_view text);

// The full lower-case mapping of one code point out of context: one or two code points (only
// U+0130 gives two). The context-dependent final sigma is not applied: U+03A3 gives U+03C3.
struct LoweredCodePoint {
  char32_t code_points[2];
  int count;
};
LoweredCodePoint lower_code_point(char32_t c);

}  // namespace quillon::core
