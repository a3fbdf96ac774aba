#pragma once
// Every time a service sends becomes the program's time here: as a count since 1970-01-01
// 00:00 UTC or as a calendar date and time of day. The time type counts nanoseconds in 64
// bits, so it holds 1677-09-21 00:12:44 to 2262-04-11 23:47:16.854775807 UTC; a time outside
// that gives no time rather than a wrong one (never one held at an end, which rounding to a
// whole second would wrap around to the other end).
//
//   entry.modified = cloud_time_from_epoch_millis(*millis);           // none past 2262
//   entry.modified = cloud_time_from_civil({.year = 2024, .month = 5, .day = 1});
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/compare.hpp"

namespace quillon::engine::cloud {

// `whole` seconds after 1970-01-01 00:00 UTC (before it when negative) and `fraction` of the
// next second (0 to 999,999,999 ns); none when the time type cannot hold it.
std::optional<core::FileTime> cloud_time_from_epoch(std::chrono::seconds whole,
                                                    std::chrono::nanoseconds fraction = {});
// The same for a count of seconds, milliseconds or microseconds.
std::optional<core::FileTime> cloud_time_from_epoch_seconds(std::int64_t seconds);
std::optional<core::FileTime> cloud_time_from_epoch_millis(std::int64_t millis);
std::optional<core::FileTime> cloud_time_from_epoch_micros(std::int64_t micros);

// A calendar date and time of day, `offset_minutes` east of UTC.
struct CloudCivilTime {
  int year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;  // 60 for a leap second, read as the next minute's first
  std::chrono::nanoseconds fraction{0};
  int offset_minutes = 0;
};
// The instant of that date and time; none for a date or time of day that does not exist and
// for one the time type cannot hold.
std::optional<core::FileTime> cloud_time_from_civil(const CloudCivilTime& civil);

// Whole seconds since 1970-01-01 00:00 UTC, rounded down (so "-1" half a second before it).
std::string cloud_epoch_seconds_text(core::FileTime time);

}  // namespace quillon::engine::cloud
