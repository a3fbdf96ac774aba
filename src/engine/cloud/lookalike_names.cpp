/*
 * Turns names into a reversible stored form and back, working on code points between two UTF-8
 * conversions. Both directions take the same steps in the same order: a name made only of dots is
 * settled whole, then the ending is taken off, and the rest goes character by character through
 * the ranges. The ending is added back after that loop, so it is not translated twice. Encoding
 * and decoding must be given the same ranges, or names don't come back unchanged.
 */
#include "engine/cloud/lookalike_names.hpp"

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/restricted_names.hpp"

namespace quillon::engine::cloud {

namespace {

constexpr char32_t kDot = 0xFF0E;
constexpr char32_t kSpaceSymbol = 0x2420;

std::string utf8_of(const std::u32string& chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) core::append_utf8(out, c);
  return out;
}

// The look-alike of a refused character; none for another.
std::optional<char32_t> lookalike_of(char32_t c, std::span<const LookalikeRange> ranges) {
  // The offset within the range carries over: with 0x21 to 0x2F stored from 0xFF01 on, 0x2A is
  // offset 9 and gives 0xFF0A. The first range that fits wins.
  for (const auto& range : ranges) {
    if (c >= range.first && c <= range.last) return range.lookalike + (c - range.first);
  }
  return std::nullopt;
}

// The refused character a look-alike stands for; none for another character.
std::optional<char32_t> stood_for(char32_t c, std::span<const LookalikeRange> ranges) {
  for (const auto& range : ranges) {
    if (c >= range.lookalike && c <= range.lookalike + (range.last - range.first)) {
      return range.first + (c - range.lookalike);
    }
  }
  return std::nullopt;
}

// A character the decoding would read as another, so marked when a name holds it itself.
bool is_stand_in(char32_t c, std::span<const LookalikeRange> ranges) {
  return c == kLookalikeMark || stood_for(c, ranges).has_value();
}

}  // namespace

std::string lookalike_encode_name(std::string_view name, std::span<const LookalikeRange> ranges) {
  std::u32string chars = utf8_code_points(name);
  if (auto whole = lookalike_dot_name(chars, true)) return utf8_of(*whole);
  const std::u32string ending = lookalike_encode_ending(chars);
  std::u32string out;
  out.reserve(chars.size() + ending.size());
  for (char32_t c : chars) {
    if (auto lookalike = lookalike_of(c, ranges)) {
      out += *lookalike;
      continue;
    }
    if (is_stand_in(c, ranges)) out += kLookalikeMark;
    out += c;
  }
  return utf8_of(out + ending);
}

std::string lookalike_decode_name(std::string_view name, std::span<const LookalikeRange> ranges) {
  // Every look-alike and mark lies outside ASCII: an ASCII name (nearly every one of a large
  // listing) stands for itself.
  if (core::is_ascii(name)) return std::string(name);
  std::u32string chars = utf8_code_points(name);
  if (auto whole = lookalike_dot_name(chars, false)) return utf8_of(*whole);
  const std::u32string ending = lookalike_decode_ending(chars);
  std::u32string out;
  out.reserve(chars.size() + ending.size());
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    // The marked character is copied untranslated and skipped. A mark at the end or before an
    // ordinary character marks nothing and stays in the name.
    if (c == kLookalikeMark && i + 1 < chars.size() && is_stand_in(chars[i + 1], ranges)) {
      out += chars[++i];
    } else {
      out += stood_for(c, ranges).value_or(c);
    }
  }
  return utf8_of(out + ending);
}

std::optional<std::u32string> lookalike_dot_name(std::u32string_view name, bool encode) {
  // Each pair: the name, its encoded form.
  static const std::u32string kForms[][2] = {
      {U".", {kDot}},
      {U"..", {kDot, kDot}},
      {{kDot}, {kLookalikeMark, kDot}},
      {{kDot, kDot}, {kLookalikeMark, kDot, kLookalikeMark, kDot}},
  };
  for (const auto& form : kForms) {
    if (name == form[encode ? 0 : 1]) return form[encode ? 1 : 0];
  }
  return std::nullopt;
}

std::u32string lookalike_encode_ending(std::u32string& name) {
  if (name.empty()) return {};
  // One space only is replaced: "a" with two spaces after it keeps the first and ends in U+2420.
  if (name.back() == U' ') {
    name.pop_back();
    return {kSpaceSymbol};
  }
  if (name.back() == kSpaceSymbol) {
    name.pop_back();
    return {kLookalikeMark, kSpaceSymbol};
  }
  return {};
}

std::u32string lookalike_decode_ending(std::u32string& encoded) {
  if (encoded.empty() || encoded.back() != kSpaceSymbol) return {};
  encoded.pop_back();
  std::size_t marks = 0;
  while (marks < encoded.size() && encoded[encoded.size() - 1 - marks] == kLookalikeMark) ++marks;
  // The encoding doubles each U+201B of the name, so an even run belongs to the name and U+2420
  // means a space. An odd run has one mark more, which is removed here: "a", U+201B, U+2420 gives
  // "a", U+2420.
  if (marks % 2 == 0) return U" ";
  encoded.pop_back();
  return {kSpaceSymbol};
}

}  // namespace quillon::engine::cloud
