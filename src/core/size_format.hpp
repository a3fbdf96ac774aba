#pragma once
// Byte counts as the window shows them, governed by the options "Size format",
// "Size thousands separator" and "Size decimal places".
#include <cstdint>
#include <string>

namespace quillon::core {

class Options;

// Unit styles (option "Size format"): 0 bytes only, 1 binary units (KiB), 2 binary values with
// decimal unit names (KB = 1024), 3 decimal units (KB = 1000).
// `decimal_places` is clamped to 0..3. Values are rounded up, never down.
std::string format_size(std::uint64_t bytes, std::int32_t style, bool thousands_separator,
                        std::int32_t decimal_places);

// The number in decimal; with the flag on, "," before every group of three digits from the
// right (1234567 -> 1,234,567). Never locale-dependent.
std::string format_integer_grouped(std::uint64_t number, bool thousands_separator);

// format_size with the current values of the three size options: "Size format" (1 to 3, any
// other value as 0), "Size thousands separator" (not 0: on) and "Size decimal places".
std::string format_size_with_options(const Options& options, std::uint64_t bytes);

// A size in units even while the file lists show plain bytes ("Size format" 0): then binary
// units with one decimal and the thousands separator of the options; otherwise as
// format_size_with_options.
std::string format_size_in_units(const Options& options, std::uint64_t bytes);

}  // namespace quillon::core
