#pragma once
// What must hold of anything a reader makes of a server's bytes: a time is one the program can
// round down to its whole second (never one held at an end of the time type, which wraps
// around), and a size is not a negative number read as unsigned.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/compare.hpp"
#include "engine/listing.hpp"
#include "fuzz_check.hpp"

namespace quillon::fuzz {

inline void check_time(const std::optional<core::FileTime>& time) {
  if (!time) return;
  constexpr auto kFirstSecond =
      std::chrono::ceil<std::chrono::seconds>(core::FileTime::duration::min());
  FUZZ_CHECK(time->time_since_epoch() >= kFirstSecond);
  // What every listing does with it.
  (void)core::FileTime(std::chrono::floor<std::chrono::seconds>(*time));
}

// `source` is the text the size was read from: a size past the signed 64-bit range must stand in
// it as written, which a negative number read as unsigned does not.
inline void check_size(const std::optional<std::uint64_t>& size, std::string_view source) {
  if (!size || *size <= static_cast<std::uint64_t>(INT64_MAX)) return;
  FUZZ_CHECK(source.find(std::to_string(*size)) != std::string_view::npos);
}

inline void check_entry(const engine::DirEntry& entry, std::string_view source) {
  check_time(entry.mtime);
  check_size(entry.size, source);
  FUZZ_CHECK(entry.mtime || entry.mtime_precision == engine::kTimePrecisionNone);
}

}  // namespace quillon::fuzz
