#pragma once
// The retry waits of the request layer.
#include <cstdint>
#include <optional>
#include <string_view>

namespace quillon::engine::cloud::detail {

// The seconds of a Retry-After value: visible ASCII and tabs only, trimmed, an optional "+"
// and decimal digits that fit 64 bits; none for anything else (dates, fractions, signs).
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

// Every retry wait is multiplied by this factor before it is slept (1 unless a test shortens
// the waits); the log lines keep the unscaled seconds.
void set_retry_wait_scale(double scale);
double retry_wait_scale();

}  // namespace quillon::engine::cloud::detail
