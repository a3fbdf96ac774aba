#include "engine/cloud/epoch_time.hpp"

#include <chrono>
#include <limits>

namespace quillon::engine::cloud {

namespace {

using std::chrono::nanoseconds;

template <class Unit>
std::optional<core::FileTime> from_count(std::int64_t count) {
  constexpr std::int64_t kPerUnit = std::chrono::duration_cast<nanoseconds>(Unit(1)).count();
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / kPerUnit;
  if (count > kLimit || count < -kLimit) return std::nullopt;
  return core::FileTime(nanoseconds(count * kPerUnit));
}

}  // namespace

std::optional<core::FileTime> cloud_time_from_epoch_seconds(std::int64_t seconds) {
  return from_count<std::chrono::seconds>(seconds);
}

std::optional<core::FileTime> cloud_time_from_epoch_millis(std::int64_t millis) {
  return from_count<std::chrono::milliseconds>(millis);
}

std::string cloud_epoch_seconds_text(core::FileTime time) {
  return std::to_string(std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count());
}

}  // namespace quillon::engine::cloud
