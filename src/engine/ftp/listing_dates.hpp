#pragma once
// Readers for the dates and times that FTP servers print in LIST replies: month names in
// several languages, CJK year/month/day markers, numeric orders, two-digit years, 12-hour
// clocks and dates without a year. Every reader is a pure function; a text that does not fit
// gives no value.
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/compare.hpp"

namespace quillon::engine::ftp {

// How much of a listing time is known; stored as the entry's time precision byte.
enum class TimePrecision : std::uint8_t {
  None = 0,
  Day = 1,     // a date alone, the time is midnight
  Minute = 3,  // hours and minutes
  Second = 4,  // hours, minutes and seconds
};

// A calendar date with a time of day, as read from a listing (the server's wall clock until
// converted with listing_time_to_utc).
struct ListingDateTime {
  std::chrono::sys_days day{};
  std::uint32_t seconds = 0;  // since midnight, 0..86399
  std::uint32_t nanoseconds = 0;

  friend bool operator==(const ListingDateTime&, const ListingDateTime&) = default;
  friend std::strong_ordering operator<=>(const ListingDateTime& a, const ListingDateTime& b) {
    if (auto c = a.day.time_since_epoch().count() <=> b.day.time_since_epoch().count(); c != 0) {
      return c;
    }
    if (auto c = a.seconds <=> b.seconds; c != 0) return c;
    return a.nanoseconds <=> b.nanoseconds;
  }
};

// One white-space separated word of a listing line and the byte offset where it starts.
struct ListingToken {
  std::string_view text;
  std::size_t offset = 0;
};

struct TimeOfDay {
  std::uint32_t seconds = 0;  // since midnight
  TimePrecision precision = TimePrecision::Minute;
};

// A date read from the front of a token sequence.
struct TokenDate {
  ListingDateTime time;
  TimePrecision precision = TimePrecision::Day;
  std::size_t tokens_used = 0;
};

// "10:30", "10:30:45", "10:30:45.123", "1:05pm", "12:30AM".
std::optional<TimeOfDay> parse_time_of_day(std::string_view text);
// ASCII digits; one or two digits pivot at 70 (70 is 1970, 69 is 2069).
std::optional<int> parse_year(std::string_view text);
// English, German, Dutch, French, Spanish, Portuguese and Italian month words and
// abbreviations (any case, trailing "." or ","), or "3月".
std::optional<unsigned> month_from_name(std::string_view text);
// "15", "15.", "15,", "15日": a day from 1 to 31.
std::optional<unsigned> parse_day_token(std::string_view text);
// "2023" or "2023年".
std::optional<int> parse_year_token(std::string_view text);
// The three digit strings of a numeric date: year first when the first has four characters,
// else month-day-year, falling back to day-month-year when that date does not exist.
std::optional<std::chrono::year_month_day> parse_numeric_date(std::string_view first,
                                                              std::string_view second,
                                                              std::string_view third);
std::optional<std::chrono::year_month_day> date_from_month_name(std::string_view year,
                                                                std::string_view month,
                                                                std::string_view day);
// "2003/05/21" (two-digit years pivot at 70).
std::optional<std::chrono::year_month_day> parse_slash_date(std::string_view text);
// The most recent date with this month and day that is not more than one day after `now`.
std::optional<ListingDateTime> infer_year(const ListingDateTime& now, unsigned month, unsigned day,
                                          std::uint32_t seconds);
// After a token that gave a full date: an optional time and, after a time with seconds, an
// optional "+hhmm" zone token that is skipped.
std::optional<TokenDate> complete_date_time(std::span<const ListingToken> tokens,
                                            std::chrono::year_month_day date);
// The date at the front of the tokens in any of the supported shapes.
std::optional<TokenDate> parse_token_date(const ListingDateTime& now,
                                          std::span<const ListingToken> tokens);

// A listing time (server wall clock) minus the offset in minutes by which the server runs ahead
// of UTC; nothing when the result cannot be represented.
std::optional<core::FileTime> listing_time_to_utc(const ListingDateTime& time,
                                                  std::int32_t offset_minutes);
// A UTC instant as a calendar date with time of day.
ListingDateTime listing_time_from_utc(core::FileTime time);
// Now on the server: the system clock plus the offset.
ListingDateTime server_now(std::int32_t offset_minutes);
// `utc_now` plus the offset.
ListingDateTime server_now(core::FileTime utc_now, std::int32_t offset_minutes);

}  // namespace quillon::engine::ftp
