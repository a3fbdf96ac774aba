/*
 * Turns byte counts into text with integer arithmetic alone, so no floating-point error can reach
 * the shown digits. The option-based functions read the settings and pass them to format_size,
 * which picks a unit, rounds up and has the whole part grouped.
 */
#include "core/size_format.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/options.hpp"

namespace quillon::core {
namespace {

constexpr std::array<std::string_view, 7> kBinaryUnits{"B",   "KiB", "MiB", "GiB",
                                                       "TiB", "PiB", "EiB"};
constexpr std::array<std::string_view, 7> kDecimalUnits{"B", "KB", "MB", "GB", "TB", "PB", "EB"};

}  // namespace

std::string format_integer_grouped(std::uint64_t number, bool thousands_separator) {
  std::string digits = std::to_string(number);
  if (!thousands_separator || digits.size() < 4) return digits;
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  // Length of the short first group, 0 when the digits divide evenly: 1234567 has 7 digits, so
  // lead is 1 and commas go before indices 1 and 4.
  const std::size_t lead = digits.size() % 3;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // Adding 3 before subtracting lead keeps the unsigned value from wrapping while i is below
    // lead.
    if (i != 0 && (i + 3 - lead) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string format_size(std::uint64_t bytes, std::int32_t style, bool thousands_separator,
                        std::int32_t decimal_places) {
  if (style < 1 || style > 3) return format_integer_grouped(bytes, thousands_separator);
  const auto& units = style == 1 ? kBinaryUnits : kDecimalUnits;
  // 128 bits, because bytes * scale below can exceed 64 bits.
  const unsigned __int128 base = style == 3 ? 1000 : 1024;
  if (bytes < base) return format_integer_grouped(bytes, thousands_separator) + " B";

  // Pick the largest unit (up to the seventh) that keeps the value at or above one.
  std::size_t unit = 1;
  unsigned __int128 divisor = base;
  while (bytes / divisor >= base && unit + 1 < units.size()) {
    divisor *= base;
    ++unit;
  }

  // Round up in exact integer arithmetic: any remainder raises the last shown digit.
  const int places = std::clamp(decimal_places, 0, 3);
  unsigned __int128 scale = 1;
  for (int i = 0; i < places; ++i) scale *= 10;
  // With one decimal in binary units, 1536 bytes give 15 (1.5 KiB), while 1537 give 16 (1.6 KiB).
  const unsigned __int128 scaled =
      (static_cast<unsigned __int128>(bytes) * scale + divisor - 1) / divisor;
  const auto whole = static_cast<std::uint64_t>(scaled / scale);
  std::string text = format_integer_grouped(whole, thousands_separator);
  if (places > 0) {
    std::string fraction = std::to_string(static_cast<std::uint64_t>(scaled % scale));
    text += '.';
    // Restores the leading zeros that to_string drops: 1034 bytes at two places give scaled 101,
    // so remainder 1 becomes "01" in 1.01 KiB.
    text.append(static_cast<std::size_t>(places) - fraction.size(), '0');
    text += fraction;
  }
  text += ' ';
  text += units[unit];
  return text;
}

std::string format_size_with_options(const Options& options, std::uint64_t bytes) {
  const std::int64_t style = options_get_int(options, OptionId::SizeFormat);
  const std::int64_t places = options_get_int(options, OptionId::SizeDecimalPlaces);
  // The range checks come before the narrowing casts, so a large 64-bit option value cannot wrap
  // into a valid one.
  return format_size(bytes, style >= 1 && style <= 3 ? static_cast<std::int32_t>(style) : 0,
                     options_get_int(options, OptionId::SizeThousandsSeparator) != 0,
                     static_cast<std::int32_t>(std::clamp<std::int64_t>(places, 0, 3)));
}

std::string format_size_in_units(const Options& options, std::uint64_t bytes) {
  const std::int64_t style = options_get_int(options, OptionId::SizeFormat);
  if (style >= 1 && style <= 3) return format_size_with_options(options, bytes);
  return format_size(bytes, 1, options_get_int(options, OptionId::SizeThousandsSeparator) != 0, 1);
}

}  // namespace quillon::core
