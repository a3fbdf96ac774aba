#pragma once
// The modification time object stores keep in their own metadata ("mtime"): seconds since
// 1970 with nine decimals; and the time of a local file as services that take an RFC 3339 text
// want it.
#include <optional>
#include <string>
#include <string_view>

#include "core/compare.hpp"

namespace quillon::engine::cloud {

// "{}.{:09}" of the seconds and nanoseconds since 1970 (0.000000000 before it).
std::string cloud_mtime_text(core::FileTime time);
// The text of an mtime value as a time; none when it is no number or no date.
std::optional<core::FileTime> cloud_parse_mtime(std::string_view text);

// RFC 3339 in UTC to the second with "Z" (2024-05-01T12:34:56Z), fractions dropped.
std::string cloud_utc_seconds_text(core::FileTime time);
// The same with milliseconds (2024-05-01T12:34:56.789Z), finer parts dropped.
std::string cloud_utc_millis_text(core::FileTime time);

}  // namespace quillon::engine::cloud
