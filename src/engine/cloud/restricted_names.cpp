/*
 * Swaps characters that a service refuses for full-width ones in a name, and back. Both directions
 * split the name into code points, map them one by one and append the result as UTF-8. A mark,
 * U+201B, goes before characters of the plain name that decoding would otherwise take for a
 * replacement or for a mark. A name reads back correctly when both calls get the same restricted
 * set.
 */
#include "engine/cloud/restricted_names.hpp"

#include <optional>

#include "core/ascii.hpp"

namespace quillon::engine::cloud {

namespace {

constexpr char32_t kEscapeMark = 0x201B;

bool is_scalar(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

std::optional<char32_t> full_width(char32_t c) {
  // The full-width block mirrors ASCII at a fixed distance: ':' (0x3A) becomes U+FF1A.
  const char32_t wide = c + 0xFEE0;
  if (!is_scalar(wide)) return std::nullopt;
  return wide;
}

// The restricted character whose full-width form `c` is; none when it is no such form.
std::optional<char32_t> restricted_of_full_width(char32_t c, std::u32string_view restricted) {
  for (char32_t r : restricted) {
    if (full_width(r) == c) return r;
  }
  return std::nullopt;
}

}  // namespace

std::u32string utf8_code_points(std::string_view text) {
  const std::string repaired = core::utf8_repair(text);
  std::u32string out;
  for (std::size_t i = 0; i < repaired.size();) {
    const auto b0 = static_cast<unsigned char>(repaired[i]);
    std::size_t length = b0 < 0x80 ? 1 : b0 >= 0xf0 ? 4 : b0 >= 0xe0 ? 3 : 2;
    // The mask drops the length bits of the lead byte. For E2 80 9B, 0xE2 & 0x0F leaves 2, and the
    // two continuation bytes add six bits each, giving 0x201B.
    char32_t c = length == 1 ? b0 : b0 & (0x7f >> length);
    for (std::size_t k = 1; k < length && i + k < repaired.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(repaired[i + k]) & 0x3f);
    }
    out += c;
    i += length;
  }
  return out;
}

std::string encode_restricted_chars(std::string_view name, std::u32string_view restricted) {
  std::string out;
  for (char32_t c : utf8_code_points(name)) {
    if (restricted.find(c) != std::u32string_view::npos) {
      append_utf8(out, full_width(c).value_or(c));
    } else if (c == kEscapeMark) {
      // A mark in the plain name is doubled, so that it can't be read as escaping what follows it.
      append_utf8(out, kEscapeMark);
      append_utf8(out, kEscapeMark);
    } else if (restricted_of_full_width(c, restricted)) {
      append_utf8(out, kEscapeMark);
      append_utf8(out, c);
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

std::string decode_restricted_chars(std::string_view name, std::u32string_view restricted) {
  // Stand-ins and the escape mark lie outside ASCII: an ASCII name (nearly every one in a large
  // listing) has nothing to decode.
  if (core::is_ascii(name)) {
    return std::string(name);
  }
  const std::u32string chars = utf8_code_points(name);
  std::string out;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (c == kEscapeMark && i + 1 < chars.size()) {
      const char32_t next = chars[i + 1];
      // A mark before any other character, or at the very end, escapes nothing and is kept as it
      // stands.
      if (next == kEscapeMark || restricted_of_full_width(next, restricted)) {
        append_utf8(out, next);
        ++i;
        continue;
      }
    }
    if (auto original = restricted_of_full_width(c, restricted)) {
      append_utf8(out, *original);
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

}  // namespace quillon::engine::cloud
