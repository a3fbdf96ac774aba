#pragma once
// Times that services send as counts since 1970-01-01 00:00 UTC, and a local file's time
// written that way for services that take it. A count whose date the program's time type
// cannot hold gives no time rather than a wrong one.
#include <cstdint>
#include <optional>
#include <string>

#include "core/compare.hpp"

namespace quillon::engine::cloud {

// The instant `seconds` after 1970-01-01 00:00 UTC (before it when negative); none out of range.
std::optional<core::FileTime> cloud_time_from_epoch_seconds(std::int64_t seconds);
// The same for a count of milliseconds.
std::optional<core::FileTime> cloud_time_from_epoch_millis(std::int64_t millis);
// Whole seconds since 1970-01-01 00:00 UTC, rounded down (so "-1" half a second before it).
std::string cloud_epoch_seconds_text(core::FileTime time);

}  // namespace quillon::engine::cloud
