/*
 * Text helpers that treat UTF-8 input by Unicode character class, plus a wrapper that gives RE2
 * patterns the same Unicode meaning. The scanning functions step through text by the length each
 * decoded character reports, and the views they return point into the caller's text, which must
 * outlive them. Pattern text is rewritten once at construction and then matched in up to two
 * passes.
 */
#include "engine/ftp/detail/listing_text.hpp"

#include <unicode/uchar.h>

#include <cstdlib>

#include "core/ascii.hpp"
#include "core/unicode.hpp"

namespace quillon::engine::ftp::detail {

// A malformed sequence becomes U+FFFD, which is neither space, digit nor alphabetic, so bad bytes
// stop a space skip and fail a digit test. The scanning loops advance by the returned length.
CodePoint decode_utf8(std::string_view text, std::size_t pos) {
  const auto decoded = core::decode_utf8_at(text, pos);
  return {decoded.value == core::kMalformedUtf8 ? char32_t{0xFFFD} : decoded.value, decoded.length};
}

// Keep this set equal to kSpaceMembers below, or the hand-written scanners and the patterns' \s
// will disagree about where a field ends.
bool is_unicode_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_unicode_digit(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return u_isdigit(static_cast<UChar32>(c));
}

bool is_unicode_alphabetic(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

// Scans forward, moving the end past each non-space character, so multi-byte spaces are cut whole.
// For "ab" followed by a space and U+00A0 the end stays at 2; text of spaces alone gives an empty
// view.
std::string_view trim_trailing_space(std::string_view text) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = decode_utf8(text, i);
    i += cp.length;
    if (!is_unicode_space(cp.value)) end = i;
  }
  return text.substr(0, end);
}

// Takes the whole run of digits or nothing: with max 2, "2024" fails instead of yielding "20". On
// failure pos is unchanged, so the caller can try another form at the same place.
std::optional<std::string_view> take_ascii_digits(std::string_view text, std::size_t& pos,
                                                  std::size_t min, std::size_t max) {
  std::size_t end = pos;
  while (end < text.size() && is_ascii_digit(text[end])) ++end;
  const std::size_t n = end - pos;
  if (n < min || n > max) return std::nullopt;
  const auto digits = text.substr(pos, n);
  pos = end;
  return digits;
}

// The result counts bytes, not characters: a single U+3000 gives 3.
std::size_t skip_unicode_space(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  while (pos < text.size()) {
    const auto cp = decode_utf8(text, pos);
    if (!is_unicode_space(cp.value)) break;
    pos += cp.length;
  }
  return pos - start;
}

bool all_unicode_digits(std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = decode_utf8(text, i);
    if (!is_unicode_digit(cp.value)) return false;
    i += cp.length;
  }
  return true;
}

bool all_ascii_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

namespace {

// Members of Unicode White_Space, written for the inside of a character class.
constexpr std::string_view kSpaceMembers =
    "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
    "\\x{202F}\\x{205F}\\x{3000}";
// Alphabetic, marks, decimal digits, connector punctuation and the joiners.
constexpr std::string_view kWordMembers = "\\p{L}\\p{Nl}\\p{M}\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}";

}  // namespace

// Widens \s, \S, \d and \w to Unicode sets, so "\d+[\d-]" becomes "[\p{Nd}]+[\p{Nd}-]". Other
// escapes, \D and \W included, pass through unchanged.
std::string unicode_pattern(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() * 2);
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      // Consuming both characters of an escape keeps "\[" from opening a class and "\]" from
      // closing one.
      const char next = pattern[++i];
      std::string_view members;
      bool negated = false;
      switch (next) {
        case 's':
          members = kSpaceMembers;
          break;
        case 'S':
          members = kSpaceMembers, negated = true;
          break;
        case 'd':
          members = "\\p{Nd}";
          break;
        case 'w':
          members = kWordMembers;
          break;
        default:
          out += '\\';
          out += next;
          continue;
      }
      if (in_class) {
        if (negated) std::abort();  // not expressible inside a class; no pattern needs it
        out += members;
      } else {
        out += negated ? "[^" : "[";
        out += members;
        out += ']';
      }
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      // A "]" or "^]" right after the opening bracket is a member, not the end.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
      continue;
    }
    if (in_class && c == ']') in_class = false;
    out += c;
  }
  return out;
}

// An invalid pattern ends the process, so patterns must be fixed text known to compile, never user
// input.
Pattern::Pattern(std::string_view pattern) : re_(unicode_pattern(pattern), RE2::Quiet) {
  if (!re_.ok()) std::abort();
}

// The caller's array must hold n groups, and n may be at most 15. Groups and end are written only
// on success; a group that took no part in the match comes back empty.
bool Pattern::match(std::string_view text, RE2::Anchor anchor, std::string_view* groups,
                    std::size_t n, std::size_t* end) const {
  // Slot 0 is the whole match; the capture groups follow.
  const re2::StringPiece piece(text.data(), text.size());
  // A capture search runs a backtracking engine whose cost grows with the size of the
  // Unicode classes; the DFA answers "no match" far faster, and most trials fail.
  if (!re_.Match(piece, 0, text.size(), anchor, nullptr, 0)) return false;
  if (n == 0 && end == nullptr) return true;
  std::array<re2::StringPiece, 16> slots;
  const std::size_t count = n + 1;
  if (count > slots.size()) std::abort();
  if (!re_.Match(piece, 0, text.size(), anchor, slots.data(), static_cast<int>(count))) {
    return false;
  }
  for (std::size_t k = 0; k < n; ++k) {
    groups[k] = std::string_view(slots[k + 1].data(), slots[k + 1].size());
  }
  // The match may begin later in the text, so its start is added: 4 bytes matched at offset 3 give
  // 7.
  if (end != nullptr)
    *end = static_cast<std::size_t>(slots[0].data() - text.data()) + slots[0].size();
  return true;
}

}  // namespace quillon::engine::ftp::detail
