#pragma once
// Which of two modification times is the later when each is known only to its precision. A
// listing that names the minute says the file was written at some moment of that minute, one
// that names the day at some moment of that day: a time is the later only when every moment it
// may stand for comes after every moment the other may. Times that may stand for the same
// moment (the same minute, or the same second, as a listing to the second and a local file
// written within it) decide nothing. Times finer than a second count to the second, since a
// fraction that one clock keeps and the other drops is no sign of a newer file.
//
// Every rule that weighs a file's time reads it here: the name-clash rules "Replace if newer"
// and "Replace if newer or different", a download's mark of its partial file and the retry's
// look at what an earlier attempt wrote. Where the listing's time cannot decide and the
// protocol can say more (Backend::exact_time), the rule asks it first; where nothing decides,
// no file counts as the newer, so nothing is replaced on a guess.
#include <cstdint>
#include <optional>

#include "core/compare.hpp"
#include "engine/listing.hpp"

namespace quillon::engine {

// A modification time and how much of it is known (a DirEntry's mtime_precision; a local file's
// time is known to the second).
struct KnownTime {
  std::optional<core::FileTime> time;
  std::uint8_t precision = kTimePrecisionNone;
};

enum class TimeOrder : std::uint8_t {
  Earlier,    // surely before the other
  Later,      // surely after the other
  Undecided,  // either is missing, or both may be the same moment
};

// How `a` stands to `b`.
TimeOrder time_order(const KnownTime& a, const KnownTime& b);

// Whether `a` is surely the later of the two.
inline bool surely_later(const KnownTime& a, const KnownTime& b) {
  return time_order(a, b) == TimeOrder::Later;
}

// Whether the time is there and tells apart moments a second apart (a time whose precision its
// backend left unset is taken to the second).
constexpr bool known_to_the_second(const KnownTime& known) {
  return known.time &&
         (known.precision >= kTimePrecisionSecond || known.precision == kTimePrecisionNone);
}

// The first moment after those the time may stand for (none without a time).
std::optional<core::FileTime> time_span_end(const KnownTime& known);

}  // namespace quillon::engine
