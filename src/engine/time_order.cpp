#include "engine/time_order.hpp"

#include <chrono>

namespace quillon::engine {

namespace {

using namespace std::chrono_literals;

// How long a span of time a precision leaves open: 1 a day, 2 an hour, 3 a minute, else a
// second (a time whose precision its backend left unset is taken to the second).
core::FileTime::duration precision_span(std::uint8_t precision) {
  switch (precision) {
    case 1:
      return 24h;
    case 2:
      return 1h;
    case 3:
      return 1min;
    default:
      return 1s;
  }
}

core::FileTime span_start(const KnownTime& known) {
  return std::chrono::floor<std::chrono::seconds>(*known.time);
}

}  // namespace

std::optional<core::FileTime> time_span_end(const KnownTime& known) {
  if (!known.time) return std::nullopt;
  return span_start(known) + precision_span(known.precision);
}

TimeOrder time_order(const KnownTime& a, const KnownTime& b) {
  const auto a_end = time_span_end(a);
  const auto b_end = time_span_end(b);
  if (!a_end || !b_end) return TimeOrder::Undecided;
  if (span_start(a) >= *b_end) return TimeOrder::Later;
  if (span_start(b) >= *a_end) return TimeOrder::Earlier;
  return TimeOrder::Undecided;
}

}  // namespace quillon::engine
