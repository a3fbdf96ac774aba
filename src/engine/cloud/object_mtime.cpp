#include "engine/cloud/object_mtime.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "core/unicode.hpp"
#include "engine/cloud/epoch_time.hpp"

namespace quillon::engine::cloud {

std::string cloud_mtime_text(core::FileTime time) {
  using namespace std::chrono;
  const auto since = time.time_since_epoch();
  if (since.count() < 0) return "0.000000000";
  const auto whole = duration_cast<seconds>(since);
  return fmt::format("{}.{:09}", whole.count(), (since - whole).count());
}

std::optional<core::FileTime> cloud_parse_mtime(std::string_view text) {
  const std::string trimmed(core::trim_unicode_whitespace(text));
  if (trimmed.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(trimmed.c_str(), &end);
  if (end != trimmed.c_str() + trimmed.size() || errno != 0 || !std::isfinite(value)) {
    return std::nullopt;
  }
  const double whole = std::floor(value);
  // Within 64 bits, so that the count can be taken; the time's own range is checked after.
  if (whole < -9.2e18 || whole > 9.2e18) return std::nullopt;
  const auto nanos =
      std::min<std::int64_t>(static_cast<std::int64_t>((value - whole) * 1e9), 999'999'999);
  return cloud_time_from_epoch(std::chrono::seconds(static_cast<std::int64_t>(whole)),
                               std::chrono::nanoseconds(nanos));
}

std::string cloud_utc_seconds_text(core::FileTime time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{seconds - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

std::string cloud_utc_millis_text(core::FileTime time) {
  const auto millis = std::chrono::floor<std::chrono::milliseconds>(time);
  const auto seconds = std::chrono::floor<std::chrono::seconds>(millis);
  std::string text = cloud_utc_seconds_text(seconds);
  text.insert(text.size() - 1, fmt::format(".{:03}", (millis - seconds).count()));
  return text;
}

}  // namespace quillon::engine::cloud
