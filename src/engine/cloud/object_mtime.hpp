#pragma once
// The modification time object stores keep in their own metadata ("mtime"): seconds since
// 1970 with nine decimals.
#include <optional>
#include <string>
#include <string_view>

#include "core/compare.hpp"

namespace quillon::engine::cloud {

// "{}.{:09}" of the seconds and nanoseconds since 1970 (0.000000000 before it).
std::string cloud_mtime_text(core::FileTime time);
// The text of an mtime value as a time; none when it is no number or no date.
std::optional<core::FileTime> cloud_parse_mtime(std::string_view text);

}  // namespace quillon::engine::cloud
