#pragma once
// The name encoding of services that store look-alikes for the characters they refuse (Dropbox,
// Box): names made only of dots, and a name's final space, become full-width dots and U+2420,
// each refused character its look-alike, and U+201B marks a look-alike that the name held
// itself, so that decoding gives every name back. The services differ only in the characters
// they refuse, a table of ranges each.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillon::engine::cloud {

// U+201B: marks a look-alike that stands for itself.
inline constexpr char32_t kLookalikeMark = 0x201B;

// The characters `first` to `last`, stored as the look-alikes from `lookalike` on (in order).
// Every look-alike lies outside ASCII.
struct LookalikeRange {
  char32_t first;
  char32_t last;
  char32_t lookalike;
};

// A name as the service stores it: a whole-name form (lookalike_dot_name), else each character
// of a range as its look-alike, each look-alike of a range and U+201B that the name holds itself
// after U+201B, and the ending of lookalike_encode_ending.
std::string lookalike_encode_name(std::string_view name, std::span<const LookalikeRange> ranges);
// The exact inverse of lookalike_encode_name over the same ranges.
std::string lookalike_decode_name(std::string_view name, std::span<const LookalikeRange> ranges);

// The whole-name forms: "." and ".." as one and two U+FF0E, one and two U+FF0E marked. None
// for any other name (`encode`) or encoded name (decoding).
std::optional<std::u32string> lookalike_dot_name(std::u32string_view name, bool encode);
// Takes the final space (as U+2420) or final U+2420 (marked) off a name: the ending of its
// encoded form; empty when the name ends otherwise.
std::u32string lookalike_encode_ending(std::u32string& name);
// Takes the final U+2420 off an encoded name: the ending of the name it stands for, a space or
// U+2420 itself (then with its mark removed); every mark of the rest comes in pairs or before a
// look-alike, so an odd run of marks before it is the one that marks it. Empty when the encoded
// name ends otherwise.
std::u32string lookalike_decode_ending(std::u32string& encoded);

}  // namespace quillon::engine::cloud
