#include "engine/cloud/object_mtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "core/unicode.hpp"
#include "engine/cloud/epoch_time.hpp"

namespace quillon::engine::cloud {

namespace {

// "[-]digits[.digits]": the time it names (none out of range); not that form at all, nothing.
std::optional<std::optional<core::FileTime>> exact_mtime(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  const std::size_t dot = std::min(text.find('.'), text.size());
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction = dot < text.size() ? text.substr(dot + 1) : std::string_view();
  const auto all_digits = [](std::string_view digits) {
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (whole.empty() || whole.size() > 18 || !all_digits(whole) || !all_digits(fraction) ||
      (dot < text.size() && fraction.empty())) {
    return std::nullopt;
  }
  std::int64_t seconds = 0;
  for (const char c : whole) seconds = seconds * 10 + (c - '0');
  std::int64_t nanos = 0;
  for (std::size_t i = 0; i < 9; ++i)
    nanos = nanos * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  // Digits past the ninth are dropped.
  if (negative && nanos > 0) {
    seconds = -seconds - 1;
    nanos = 1'000'000'000 - nanos;
  } else if (negative) {
    seconds = -seconds;
  }
  return cloud_time_from_epoch(std::chrono::seconds(seconds), std::chrono::nanoseconds(nanos));
}

}  // namespace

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
  // Seconds with up to nine decimals, as cloud_mtime_text writes them, are read exactly: a
  // double holds only some sixteen digits, and its rounding would move the last nanoseconds
  // (out of range, at the last second the time type holds).
  if (auto exact = exact_mtime(trimmed)) return *exact;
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
