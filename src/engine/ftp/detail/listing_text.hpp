#pragma once
// Text helpers shared by the listing readers: UTF-8 scanning with Unicode character classes,
// strict ASCII number reading and RE2 matching with Unicode-aware pattern classes.
#include <re2/re2.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillon::engine::ftp::detail {

struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes taken; an ill-formed byte counts as one U+FFFD
};

// The code point starting at byte `pos` (which must be inside the text).
CodePoint decode_utf8(std::string_view text, std::size_t pos);

// Unicode White_Space.
bool is_unicode_space(char32_t c);
// General category Nd (decimal digit), any script.
bool is_unicode_digit(char32_t c);
// Unicode Alphabetic.
bool is_unicode_alphabetic(char32_t c);

// The text without trailing Unicode white space.
std::string_view trim_trailing_space(std::string_view text);
// A run of min..max ASCII digits at `pos` (the whole run: a longer one gives nothing),
// advancing `pos` past it.
std::optional<std::string_view> take_ascii_digits(std::string_view text, std::size_t& pos,
                                                  std::size_t min, std::size_t max);
// Skips Unicode white space at `pos`; gives the number of bytes skipped.
std::size_t skip_unicode_space(std::string_view text, std::size_t& pos);

// Whether the text is not empty and made of Unicode decimal digits only.
bool all_unicode_digits(std::string_view text);

inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool all_ascii_digits(std::string_view text);  // false for an empty text

// The text read as an unsigned number in the base: ASCII digits only, no sign, the whole text,
// nothing when empty or out of range.
template <class T>
std::optional<T> parse_unsigned(std::string_view text, int base = 10) {
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Like parse_unsigned, with one leading "+" allowed.
template <class T>
std::optional<T> parse_unsigned_plus(std::string_view text, int base = 10) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return parse_unsigned<T>(text, base);
}

// An optional "+" or "-" followed by ASCII digits, the whole text, within the type's range.
template <class T>
std::optional<T> parse_signed(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty() || !is_ascii_digit(digits.front())) return std::nullopt;
  if (text.starts_with('+')) text.remove_prefix(1);
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Rewrites the Perl classes \s, \S, \d and \w of a pattern into their Unicode forms, which RE2
// only offers as explicit classes (its own \s, \d and \w are ASCII-only).
std::string unicode_pattern(std::string_view pattern);

// A pattern compiled from unicode_pattern(); dies on a malformed pattern (they are constants).
class Pattern {
 public:
  explicit Pattern(std::string_view pattern);

  // Whether the whole text matches; the capture groups land in `groups` (index 0 is group 1).
  // A group that took no part in the match has a null data pointer.
  template <std::size_t N>
  bool full(std::string_view text, std::array<std::string_view, N>& groups) const {
    return match(text, RE2::ANCHOR_BOTH, groups.data(), N, nullptr);
  }
  bool full(std::string_view text) const {
    return match(text, RE2::ANCHOR_BOTH, nullptr, 0, nullptr);
  }
  // Whether a prefix of the text matches; `end` receives the length of the match.
  template <std::size_t N>
  bool prefix(std::string_view text, std::array<std::string_view, N>& groups,
              std::size_t& end) const {
    return match(text, RE2::ANCHOR_START, groups.data(), N, &end);
  }
  // Whether the pattern matches anywhere in the text.
  bool search(std::string_view text) const {
    return match(text, RE2::UNANCHORED, nullptr, 0, nullptr);
  }
  template <std::size_t N>
  bool search(std::string_view text, std::array<std::string_view, N>& groups) const {
    return match(text, RE2::UNANCHORED, groups.data(), N, nullptr);
  }

 private:
  bool match(std::string_view text, RE2::Anchor anchor, std::string_view* groups, std::size_t n,
             std::size_t* end) const;

  RE2 re_;
};

inline bool group_present(std::string_view group) { return group.data() != nullptr; }

}  // namespace quillon::engine::ftp::detail
