#include "engine/cloud/epoch_time.hpp"

namespace quillon::engine::cloud {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// The first and last whole seconds of the time type. The first is rounded up: a time in the
// second before it could not be rounded down to its whole second.
constexpr seconds kFirstSecond = std::chrono::ceil<seconds>(nanoseconds::min());
constexpr seconds kLastSecond = std::chrono::floor<seconds>(nanoseconds::max());

// A count of `Unit` split into whole seconds (rounded down) and the rest.
template <class Unit>
std::optional<core::FileTime> from_count(std::int64_t count) {
  const Unit since(count);
  const auto whole = std::chrono::floor<seconds>(since);
  // Checked before the rest is taken: the whole seconds of the extreme counts overflow `Unit`.
  if (whole < kFirstSecond || whole > kLastSecond) return std::nullopt;
  return cloud_time_from_epoch(whole, std::chrono::duration_cast<nanoseconds>(since - whole));
}

}  // namespace

std::optional<core::FileTime> cloud_time_from_epoch(seconds whole, nanoseconds fraction) {
  if (whole < kFirstSecond || whole > kLastSecond) return std::nullopt;
  if (fraction < nanoseconds(0) || fraction >= seconds(1)) return std::nullopt;
  const auto since = std::chrono::duration_cast<nanoseconds>(whole);
  if (since > nanoseconds::max() - fraction) return std::nullopt;
  return core::FileTime(since + fraction);
}

std::optional<core::FileTime> cloud_time_from_epoch_seconds(std::int64_t seconds) {
  return from_count<std::chrono::seconds>(seconds);
}

std::optional<core::FileTime> cloud_time_from_epoch_millis(std::int64_t millis) {
  return from_count<std::chrono::milliseconds>(millis);
}

std::optional<core::FileTime> cloud_time_from_epoch_micros(std::int64_t micros) {
  return from_count<std::chrono::microseconds>(micros);
}

std::optional<core::FileTime> cloud_time_from_civil(const CloudCivilTime& civil) {
  using namespace std::chrono;
  // std::chrono::year holds -32767 to 32767; a larger number would be cut down to another year.
  if (civil.year < -32767 || civil.year > 32767) return std::nullopt;
  const year_month_day date{year{civil.year}, month{civil.month}, day{civil.day}};
  if (!date.ok() || civil.hour > 23 || civil.minute > 59 || civil.second > 60) return std::nullopt;
  // Offsets beyond a day are no zones; the bound also keeps the sum below in range.
  if (civil.offset_minutes <= -24 * 60 || civil.offset_minutes >= 24 * 60) return std::nullopt;
  const sys_seconds whole = sys_days(date) + hours(civil.hour) + minutes(civil.minute) +
                            seconds(civil.second) - minutes(civil.offset_minutes);
  return cloud_time_from_epoch(whole.time_since_epoch(), civil.fraction);
}

std::string cloud_epoch_seconds_text(core::FileTime time) {
  return std::to_string(std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count());
}

}  // namespace quillon::engine::cloud
