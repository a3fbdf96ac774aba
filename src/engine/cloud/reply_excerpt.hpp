#pragma once
// The part of a reply's text that an error line quotes when the reply names no reason of its
// own: its first characters (not bytes, so a character is never cut in two), without the
// white space at both ends.
#include <cstddef>
#include <string_view>

namespace quillon::engine::cloud {

// The first `characters` Unicode characters of the text (a byte of a malformed sequence
// counting as one), trimmed of Unicode white space.
std::string_view cloud_reply_excerpt(std::string_view text, std::size_t characters = 300);

}  // namespace quillon::engine::cloud
