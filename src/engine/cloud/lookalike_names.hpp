#pragma once
// What the name encodings of services that store look-alikes for the characters they refuse
// share (Dropbox, Box): names made only of dots, and a name's final space, become full-width
// dots and U+2420, and U+201B marks a look-alike that the name held itself, so that decoding
// gives every name back.
#include <optional>
#include <string>
#include <string_view>

namespace quillon::engine::cloud {

// U+201B: marks a look-alike that stands for itself.
inline constexpr char32_t kLookalikeMark = 0x201B;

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
