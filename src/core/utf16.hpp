#pragma once
// Text in the forms Windows protocols (SMB, NTLM) carry and hash: UTF-16 little-endian and
// full Unicode upper case (ICU underneath).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::core {

// The full Unicode upper-case mapping of the text (language-neutral; "ß" becomes "SS").
// Ill-formed bytes become U+FFFD.
std::string utf8_to_upper(std::string_view text);
// The text as UTF-16 little-endian bytes (no byte-order mark, no terminating zero);
// ill-formed bytes become U+FFFD.
std::vector<std::uint8_t> utf8_to_utf16le(std::string_view text);
// UTF-16 little-endian bytes as UTF-8: an unpaired surrogate becomes U+FFFD, a trailing odd
// byte is not read.
std::string utf16le_to_utf8(std::span<const std::uint8_t> bytes);

}  // namespace quillon::core
