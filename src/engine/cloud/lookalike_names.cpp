#include "engine/cloud/lookalike_names.hpp"

namespace quillon::engine::cloud {

namespace {

constexpr char32_t kDot = 0xFF0E;
constexpr char32_t kSpaceSymbol = 0x2420;

}  // namespace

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
  if (marks % 2 == 0) return U" ";
  encoded.pop_back();
  return {kSpaceSymbol};
}

}  // namespace quillon::engine::cloud
