/*
 * Carries undecodable bytes through UTF-8 text by mapping each to a reserved code point, and maps
 * them back for sending or to a replacement character for display. Restoring and displaying share
 * one loop that differs only in what it appends for a kept byte.
 */
#include "core/kept_bytes.hpp"

#include "core/unicode.hpp"

namespace quillon::core {

namespace {

constexpr char32_t kKeptBase = 0xF700;

bool is_kept(char32_t c) { return c >= kKeptBase + 0x80 && c <= kKeptBase + 0xFF; }

// The cast matters where char is signed: byte 0xE9 must become U+F7E9, not a value below the base.
void keep_byte(std::string& out, char byte) {
  append_utf8(out, kKeptBase + static_cast<unsigned char>(byte));
}

// The text with each kept byte replaced by what `put` appends for it.
template <class Put>
std::string replace_kept(std::string_view text, Put put) {
  if (!holds_kept_bytes(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8CodePoint cp = decode_utf8_at(text, pos);
    if (is_kept(cp.value)) {
      put(out, cp.value);
    } else {
      out.append(text.substr(pos, cp.length));
    }
    pos += cp.length;
  }
  return out;
}

}  // namespace

std::string utf8_keeping_bytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8CodePoint cp = decode_utf8_at(bytes, pos);
    // A genuine U+F780 (EF 9E 80) is stored as U+F7EF, U+F79E, U+F780; copied as it is, it would
    // be restored as the single byte 80.
    if (cp.value == kMalformedUtf8 || is_kept(cp.value)) {
      for (std::size_t k = 0; k < cp.length; ++k) keep_byte(out, bytes[pos + k]);
    } else {
      out.append(bytes.substr(pos, cp.length));
    }
    pos += cp.length;
  }
  return out;
}

std::string kept_bytes_restore(std::string_view text) {
  return replace_kept(text, [](std::string& out, char32_t kept) {
    out.push_back(static_cast<char>(kept - kKeptBase));
  });
}

bool holds_kept_bytes(std::string_view text) {
  // U+F780 to U+F7FF are EF 9E 80 to EF 9F BF.
  for (std::size_t pos = text.find('\xEF'); pos != std::string_view::npos;
       pos = text.find('\xEF', pos + 1)) {
    // EF also leads other characters, such as U+FFFD (EF BF BD), so each hit is decoded before it
    // counts.
    if (is_kept(decode_utf8_at(text, pos).value)) return true;
  }
  return false;
}

std::string kept_bytes_display(std::string_view text) {
  return replace_kept(text, [](std::string& out, char32_t) { append_utf8(out, 0xFFFD); });
}

}  // namespace quillon::core
