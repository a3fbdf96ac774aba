#pragma once
// Percent-encoding of URL path segments and query values (RFC 3986 unreserved set).
#include <string>
#include <string_view>

namespace quillon::core {

// Every byte other than A-Z, a-z, 0-9, "-", ".", "_" and "~" becomes "%XX" (upper-case hex).
// The same encoding serves path segments and query values: "/" and "+" are always escaped.
std::string percent_encode_component(std::string_view text);

// Decodes "%XX" escapes (either case); any other byte, a stray "%" included, is kept. The
// bytes are then read as UTF-8, each ill-formed part becoming U+FFFD. Never fails.
std::string percent_decode_lossy(std::string_view text);

}  // namespace quillon::core
