#pragma once
// The date-times services send as text: RFC 3339, ISO 8601 and RFC 2822 (HTTP dates).
#include <optional>
#include <string_view>

#include "core/server.hpp"

namespace quillon::engine::cloud {

// An RFC 3339 date-time ("T", "t" or a space between date and time; "Z" or a numeric offset
// with a colon), in UTC; none for anything else.
std::optional<core::FileTime> parse_rfc3339(std::string_view text);
// The same, with the offset also written as ISO 8601's basic forms allow: "+hhmm" or "+hh".
std::optional<core::FileTime> parse_iso8601_time(std::string_view text);
// An RFC 3339 date-time, else an RFC 2822 one (HTTP dates), after trimming; none otherwise.
std::optional<core::FileTime> parse_cloud_timestamp(std::string_view text);

}  // namespace quillon::engine::cloud
