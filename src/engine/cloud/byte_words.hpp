#pragma once
// Eight bytes of text looked at in one step, for the scanners of large replies (strings of a
// JSON text, listed names): each test says exactly whether ANY byte of the word is of a kind
// (the usual zero-byte trick, where a borrow can only spread from a byte that matched), so a
// scanner steps over words that hold none and looks at the others byte by byte.
#include <cstdint>
#include <cstring>

namespace quillon::engine::cloud {

inline constexpr std::uint64_t kWordOnes = 0x0101010101010101ull;
inline constexpr std::uint64_t kWordHighs = 0x8080808080808080ull;

// The eight bytes from `at` (which need not be aligned).
inline std::uint64_t word_at(const void* at) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// Non-zero when a byte of the word is `byte`.
inline std::uint64_t word_has_byte(std::uint64_t word, unsigned char byte) {
  const std::uint64_t x = word ^ (kWordOnes * byte);
  return (x - kWordOnes) & ~x & kWordHighs;
}

// Non-zero when a byte of the word is below `bound` (at most 0x80).
inline std::uint64_t word_has_byte_below(std::uint64_t word, unsigned char bound) {
  return (word - kWordOnes * bound) & ~word & kWordHighs;
}

// Non-zero when a byte of the word is 0x80 or above.
inline std::uint64_t word_has_high_byte(std::uint64_t word) { return word & kWordHighs; }

}  // namespace quillon::engine::cloud
