#pragma once
// Names encoded for services that refuse some characters: restricted characters as their
// full-width forms, and back.
#include <string>
#include <string_view>

#include "core/unicode.hpp"

namespace quillon::engine::cloud {

// UTF-8 text as code points (ill-formed bytes as U+FFFD), and one code point appended as UTF-8.
std::u32string utf8_code_points(std::string_view text);
using core::append_utf8;

// Characters that some services refuse in names.
inline constexpr std::u32string_view kShareFileRestricted = U":?\"*<>|\\";

// Restricted characters as their full-width forms (U+FF01..), with U+201B escaping the
// characters that would otherwise read back wrong; decode reverses it.
std::string encode_restricted_chars(std::string_view name, std::u32string_view restricted);
std::string decode_restricted_chars(std::string_view name, std::u32string_view restricted);

}  // namespace quillon::engine::cloud
