#pragma once
// Whole numbers written in ASCII digits, as protocols and settings carry them (sizes, ports,
// waits, lengths): no blanks, no sign but a leading "+" where the caller allows one, and
// nothing beyond 64 bits.
#include <cstdint>
#include <optional>
#include <string_view>

namespace quillon::core {

enum class DecimalSign : std::uint8_t { DigitsOnly, PlusAllowed };

// The number the text holds; none for an empty text, any other character or an overflow.
inline std::optional<std::uint64_t> parse_decimal_u64(std::string_view text,
                                                      DecimalSign sign = DecimalSign::DigitsOnly) {
  if (sign == DecimalSign::PlusAllowed && !text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The signed number the text holds: one optional "+" or "-", then digits only, within 64 bits
// (down to -2^63); none for anything else, a lone sign included.
inline std::optional<std::int64_t> parse_decimal_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const auto magnitude = parse_decimal_u64(text);
  if (!magnitude) return std::nullopt;
  constexpr std::uint64_t kLargest = static_cast<std::uint64_t>(INT64_MAX);
  if (!negative) {
    if (*magnitude > kLargest) return std::nullopt;
    return static_cast<std::int64_t>(*magnitude);
  }
  if (*magnitude > kLargest + 1) return std::nullopt;
  if (*magnitude == kLargest + 1) return INT64_MIN;
  return -static_cast<std::int64_t>(*magnitude);
}

}  // namespace quillon::core
