#pragma once
// Unicode helpers on UTF-8 text (ICU underneath).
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

}  // namespace quillon::core
