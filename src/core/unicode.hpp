#pragma once
// Unicode helpers on UTF-8 text (ICU underneath).
#include <cstdint>
#include <string>
#include <string_view>

namespace quillon::core {

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view text);
// The bytes read as UTF-8, each maximal ill-formed part replaced by U+FFFD. Well-formed
// text comes back unchanged.
std::string utf8_repair(std::string_view text);
// The text without Unicode white space (White_Space property) at both ends.
std::string_view trim_unicode_whitespace(std::string_view text);
// The full Unicode lower-case mapping of the text (language-neutral; one character may
// become several). Ill-formed bytes become U+FFFD.
std::string utf8_to_lower(std::string_view text);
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
