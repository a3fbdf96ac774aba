/*
 * Turns the date and time words of FTP listing lines into calendar values and converts those
 * between the server's clock and UTC. Small readers each take one piece of text; parse_token_date
 * tries the known shapes over the tokens and reports how many it used, so that the caller can find
 * the rest of the line. Dates read from text are built through make_date, which refuses days that
 * do not exist. Dates without a year are placed relative to a `now` in the server's own clock, as
 * server_now gives it.
 */
#include "engine/ftp/listing_dates.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <utility>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "engine/ftp/detail/listing_text.hpp"

namespace quillon::engine::ftp {

namespace {

using namespace std::chrono;
using detail::all_ascii_digits;
using detail::is_ascii_digit;
using detail::parse_unsigned;
using detail::take_ascii_digits;

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::string_view kYearMark = "年";
constexpr std::string_view kMonthMark = "月";
constexpr std::string_view kDayMark = "日";

// The plain numbers are tested as well as ok(), because month and day are only reliable for values
// up to 255 and ok() sees just what they stored. ok() adds the calendar check that refuses 30
// February.
std::optional<year_month_day> make_date(int y, unsigned m, unsigned d) {
  if (y < static_cast<int>(year::min()) || y > static_cast<int>(year::max())) return std::nullopt;
  const year_month_day date{year{y}, month{m}, day{d}};
  if (m < 1 || m > 12 || d < 1 || d > 31 || !date.ok()) return std::nullopt;
  return date;
}

ListingDateTime at(year_month_day date, std::uint32_t seconds) {
  return ListingDateTime{sys_days{date}, seconds, 0};
}

// Reads one of the single-byte separators or the multi-byte marker at `pos`, advancing it.
std::optional<char> take_separator(std::string_view text, std::size_t& pos,
                                   std::string_view singles, std::string_view marker = {}) {
  if (pos >= text.size()) return std::nullopt;
  if (singles.find(text[pos]) != std::string_view::npos) return text[pos++];
  if (!marker.empty() && text.substr(pos).starts_with(marker)) {
    // The marker takes several bytes and has no single char to return, so '\0' stands for it; the
    // optional is still set, which is what the callers passing a marker test.
    pos += marker.size();
    return '\0';
  }
  return std::nullopt;
}

// Counts code points, since a digit of another script takes more than one byte. "+0200" passes,
// "+02:00" fails at the colon.
bool is_zone_token(std::string_view text) {
  if (text.size() < 2 || (text[0] != '+' && text[0] != '-')) return false;
  std::size_t digits = 0;
  for (std::size_t i = 1; i < text.size();) {
    const auto cp = detail::decode_utf8(text, i);
    if (!detail::is_unicode_digit(cp.value)) return false;
    ++digits;
    i += cp.length;
  }
  return digits == 4;
}

struct MonthWord {
  std::string_view word;
  unsigned month;
};

// Searched in this order; no word appears twice, so a sorted copy finds the same month.
constexpr std::array<MonthWord, 40> kMonthWords{{
    {"jan", 1},  {"feb", 2}, {"mar", 3},  {"apr", 4},  {"may", 5},  {"jun", 6},  {"jul", 7},
    {"aug", 8},  {"sep", 9}, {"sept", 9}, {"oct", 10}, {"nov", 11}, {"dec", 12}, {"mär", 3},
    {"mrz", 3},  {"mai", 5}, {"okt", 10}, {"dez", 12}, {"mrt", 3},  {"mei", 5},  {"janv", 1},
    {"févr", 2}, {"fév", 2}, {"mars", 3}, {"avr", 4},  {"juin", 6}, {"juil", 7}, {"août", 8},
    {"déc", 12}, {"ene", 1}, {"abr", 4},  {"ago", 8},  {"set", 9},  {"dic", 12}, {"out", 10},
    {"gen", 1},  {"mag", 5}, {"giu", 6},  {"lug", 7},  {"ott", 10},
}};

// A word of up to eight bytes packed into one number, length in the lowest byte's place.
constexpr std::uint64_t month_key(std::string_view word) {
  std::uint64_t key = 0;
  for (char c : word) key = (key << 8) | static_cast<unsigned char>(c);
  // "jan" gives 0x6A616E, then 0x6A616E3 with its length 3 appended.
  return (key << 4) | word.size();
}

struct MonthKey {
  std::uint64_t key;
  unsigned month;
};

// Sorted by key at compile time because lookup_month does a binary search; the word table itself
// can stay in any order.
constexpr auto kMonthKeys = [] {
  std::array<MonthKey, kMonthWords.size()> keys{};
  for (std::size_t k = 0; k < kMonthWords.size(); ++k) {
    keys[k] = {month_key(kMonthWords[k].word), kMonthWords[k].month};
  }
  std::sort(keys.begin(), keys.end(), [](auto a, auto b) { return a.key < b.key; });
  return keys;
}();

std::optional<unsigned> lookup_month(std::string_view word) {
  // A table word outside these lengths would never be found, so the bounds have to move with the
  // table. The word must already be in lower case.
  if (word.size() < 3 || word.size() > 5) return std::nullopt;  // the table's byte lengths
  const auto key = month_key(word);
  const auto it =
      std::lower_bound(kMonthKeys.begin(), kMonthKeys.end(), key,
                       [](const MonthKey& row, std::uint64_t k) { return row.key < k; });
  if (it == kMonthKeys.end() || it->key != key) return std::nullopt;
  return it->month;
}

// The first `count` code points of the text.
std::string_view first_code_points(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  // Cuts between characters: "märz" gives "mär", which is four bytes long, where a cut after three
  // bytes would lose the "r".
  for (std::size_t k = 0; k < count && pos < text.size(); ++k) {
    pos += detail::decode_utf8(text, pos).length;
  }
  return text.substr(0, pos);
}

}  // namespace

// Reads from left to right with `pos`; whatever is left at the end must be an am/pm suffix, so the
// whole text has to be a time. "1:05pm" turns hour 1 into 13 and gives 13 * 3600 + 5 * 60 = 47100
// seconds. A year such as "2023" fails on the first run of digits, which lets parse_token_date try
// a time before a year.
std::optional<TimeOfDay> parse_time_of_day(std::string_view text) {
  std::size_t pos = 0;
  const auto h = take_ascii_digits(text, pos, 1, 2);
  if (!h || pos >= text.size() || text[pos] != ':') return std::nullopt;
  ++pos;
  const auto m = take_ascii_digits(text, pos, 2, 2);
  if (!m) return std::nullopt;
  std::optional<std::string_view> s;
  if (pos < text.size() && text[pos] == ':') {
    ++pos;
    s = take_ascii_digits(text, pos, 2, 2);
    if (!s) return std::nullopt;
  }
  // A fraction may follow minutes as well as seconds and does not change the precision; a dot
  // without a digit after it rejects the text.
  if (pos < text.size() && text[pos] == '.') {
    // A fraction of a second in any script's digits, dropped.
    std::size_t digits = 0;
    ++pos;
    while (pos < text.size()) {
      const auto cp = detail::decode_utf8(text, pos);
      if (!detail::is_unicode_digit(cp.value)) break;
      pos += cp.length;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
  }
  unsigned hour = *parse_unsigned<unsigned>(*h);
  const unsigned minute = *parse_unsigned<unsigned>(*m);
  const unsigned second = s ? *parse_unsigned<unsigned>(*s) : 0;
  const auto suffix = text.substr(pos);
  if (!suffix.empty()) {
    if (suffix.size() != 2 || (suffix[1] != 'm' && suffix[1] != 'M')) return std::nullopt;
    if (suffix[0] == 'p' || suffix[0] == 'P') {
      // 12pm is noon and stays 12; hours from 13 up are left as they are.
      if (hour >= 1 && hour <= 11) hour += 12;
    } else if (suffix[0] == 'a' || suffix[0] == 'A') {
      if (hour == 12) hour = 0;
    } else {
      return std::nullopt;
    }
  }
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return TimeOfDay{hour * 3600 + minute * 60 + second,
                   s ? TimePrecision::Second : TimePrecision::Minute};
}

// The pivot applies to one or two digits only: "05" is 2005, while longer texts are taken at face
// value.
std::optional<int> parse_year(std::string_view text) {
  if (!all_ascii_digits(text)) return std::nullopt;
  const auto value = parse_unsigned<int>(text);
  if (!value) return std::nullopt;
  if (text.size() <= 2) return *value >= 70 ? 1900 + *value : 2000 + *value;
  return value;
}

// Accepts a number from 1 to 12 before 月, or a word that is looked up whole and then by its first
// three characters. "January" is found through "jan"; the whole word goes first because "juin" and
// "juil" begin with the same three letters.
std::optional<unsigned> month_from_name(std::string_view text) {
  while (!text.empty() && (text.back() == '.' || text.back() == ',')) text.remove_suffix(1);
  if (text.ends_with(kMonthMark)) {
    const auto digits = text.substr(0, text.size() - kMonthMark.size());
    if (all_ascii_digits(digits)) {
      const auto value = parse_unsigned<unsigned>(digits);
      if (value && *value >= 1 && *value <= 12) return value;
      return std::nullopt;
    }
  }
  bool ascii = true;
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = detail::decode_utf8(text, i);
    const char32_t c = cp.value;
    const bool ascii_letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // U+00AA is the first alphabetic character after ASCII, so nothing below it needs the class
    // lookup. An ill-formed byte decodes to U+FFFD, which is not alphabetic, and rejects the word.
    if (!ascii_letter && !(c >= 0xAA && detail::is_unicode_alphabetic(c))) return std::nullopt;
    ascii = ascii && c < 0x80;
    i += cp.length;
  }
  const std::string lower = ascii ? core::ascii_lower(text) : core::utf8_to_lower(text);
  if (auto m = lookup_month(lower)) return m;
  return lookup_month(first_code_points(lower, 3));
}

// The endings may come in any order and number, as in "15日,". If nothing remains, all_ascii_digits
// refuses the empty text.
std::optional<unsigned> parse_day_token(std::string_view text) {
  for (;;) {
    if (!text.empty() && (text.back() == ',' || text.back() == '.')) {
      text.remove_suffix(1);
    } else if (text.ends_with(kDayMark)) {
      text.remove_suffix(kDayMark.size());
    } else {
      break;
    }
  }
  if (!all_ascii_digits(text)) return std::nullopt;
  const auto value = parse_unsigned<unsigned>(text);
  if (!value || *value < 1 || *value > 31) return std::nullopt;
  return value;
}

// Takes exactly four digits, without the pivot of parse_year, so a shorter number after a date is
// not mistaken for a year.
std::optional<int> parse_year_token(std::string_view text) {
  if (text.ends_with(kYearMark)) text.remove_suffix(kYearMark.size());
  if (text.size() != 4 || !all_ascii_digits(text)) return std::nullopt;
  return parse_unsigned<int>(text);
}

// "03", "04", "21" gives 4 March 2021. "15", "04", "21" has no month 15, so the second try gives
// 15 April 2021. The year-first form has no second try.
std::optional<year_month_day> parse_numeric_date(std::string_view first, std::string_view second,
                                                 std::string_view third) {
  if (first.size() == 4) {
    const auto y = parse_unsigned<int>(first);
    const auto m = parse_unsigned<unsigned>(second);
    const auto d = parse_unsigned<unsigned>(third);
    if (!y || !m || !d) return std::nullopt;
    return make_date(*y, *m, *d);
  }
  const auto y = parse_year(third);
  const auto a = parse_unsigned<unsigned>(first);
  const auto b = parse_unsigned<unsigned>(second);
  if (!y || !a || !b) return std::nullopt;
  if (auto date = make_date(*y, *a, *b)) return date;
  return make_date(*y, *b, *a);
}

// The day must be bare digits: parse_unsigned refuses the "15," that parse_day_token would accept.
// The year goes through the pivot of parse_year.
std::optional<year_month_day> date_from_month_name(std::string_view year_text,
                                                   std::string_view month_text,
                                                   std::string_view day_text) {
  const auto y = parse_year(year_text);
  const auto m = month_from_name(month_text);
  const auto d = parse_unsigned<unsigned>(day_text);
  if (!y || !m || !d) return std::nullopt;
  return make_date(*y, *m, *d);
}

std::optional<year_month_day> parse_slash_date(std::string_view text) {
  std::size_t pos = 0;
  const auto y = take_ascii_digits(text, pos, 2, 4);
  if (!y || !take_separator(text, pos, "/")) return std::nullopt;
  const auto m = take_ascii_digits(text, pos, 1, 2);
  if (!m || !take_separator(text, pos, "/")) return std::nullopt;
  const auto d = take_ascii_digits(text, pos, 1, 2);
  if (!d || pos != text.size()) return std::nullopt;
  const auto year_value = parse_year(*y);
  if (!year_value) return std::nullopt;
  return make_date(*year_value, *parse_unsigned<unsigned>(*m), *parse_unsigned<unsigned>(*d));
}

std::optional<ListingDateTime> infer_year(const ListingDateTime& now, unsigned month, unsigned day,
                                          std::uint32_t seconds) {
  if (month > 12 || day > 31) return std::nullopt;
  // The extra day keeps a file dated slightly ahead of `now` in this year. With `now` at 1 January
  // 2024 12:00, "Jan 2 10:00" stays in 2024, while "Dec 31" lies past the limit and goes to 2023.
  const ListingDateTime limit{now.day + days{1}, now.seconds, now.nanoseconds};
  const int this_year = static_cast<int>(year_month_day{now.day}.year());
  if (auto date = make_date(this_year, month, day)) {
    const auto candidate = at(*date, seconds);
    if (candidate <= limit) return candidate;
  }
  // Also reached when the date does not exist this year: read in 2025, 29 February becomes 2024.
  // If last year lacks the day too, there is no result.
  const auto date = make_date(this_year - 1, month, day);
  if (!date) return std::nullopt;
  const auto candidate = at(*date, seconds);
  if (candidate > limit) return std::nullopt;
  return candidate;
}

std::optional<TokenDate> complete_date_time(std::span<const ListingToken> tokens,
                                            year_month_day date) {
  TokenDate result{at(date, 0), TimePrecision::Day, 1};
  if (tokens.size() < 2) return result;
  const auto time = parse_time_of_day(tokens[1].text);
  if (!time) return result;
  result.time.seconds = time->seconds;
  result.precision = time->precision;
  result.tokens_used = 2;
  // The zone is stepped over and does not shift the time. After a time without seconds it is not
  // looked for, and the token stays with the caller.
  if (time->precision == TimePrecision::Second && tokens.size() >= 3 &&
      is_zone_token(tokens[2].text)) {
    result.tokens_used = 3;
  }
  return result;
}

// The numeric shapes come first, each starting again with its own `pos`. A token that has a full
// numeric shape but names no real date ends the search with nullopt; only a token of another shape
// goes on to the next attempt.
std::optional<TokenDate> parse_token_date(const ListingDateTime& now,
                                          std::span<const ListingToken> tokens) {
  if (tokens.empty()) return std::nullopt;
  const std::string_view t0 = tokens[0].text;

  // 2023-01-15, 2023/1/5, 2023.01.15, 2023年1月15日
  {
    std::size_t pos = 0;
    const auto y = take_ascii_digits(t0, pos, 4, 4);
    std::optional<std::string_view> m, d;
    if (y && take_separator(t0, pos, "-/.", kYearMark) && (m = take_ascii_digits(t0, pos, 1, 2)) &&
        take_separator(t0, pos, "-/.", kMonthMark) && (d = take_ascii_digits(t0, pos, 1, 2))) {
      if (t0.substr(pos) == kDayMark) pos = t0.size();
      if (pos == t0.size()) {
        const auto date = make_date(*parse_unsigned<int>(*y), *parse_unsigned<unsigned>(*m),
                                    *parse_unsigned<unsigned>(*d));
        if (!date) return std::nullopt;
        return complete_date_time(tokens, *date);
      }
    }
  }

  // 01/15/2023 (month first), 15-01-2023 and 15.01.2023 (day first)
  {
    std::size_t pos = 0;
    const auto a = take_ascii_digits(t0, pos, 1, 2);
    std::optional<char> separator;
    std::optional<std::string_view> b, y;
    if (a && (separator = take_separator(t0, pos, "-./")) &&
        (b = take_ascii_digits(t0, pos, 1, 2)) && take_separator(t0, pos, "-./") &&
        (y = take_ascii_digits(t0, pos, 4, 4)) && pos == t0.size()) {
      unsigned m = *parse_unsigned<unsigned>(*a);
      unsigned d = *parse_unsigned<unsigned>(*b);
      // A slash means month first, so "01/15/2023" is 15 January; with a dash or dot the first
      // number is the day, and "15.01.2023" is the same date. The other order is not tried, so
      // "15/01/2023" gives nothing.
      if (*separator != '/') std::swap(m, d);
      const auto date = make_date(*parse_unsigned<int>(*y), m, d);
      if (!date) return std::nullopt;
      return complete_date_time(tokens, *date);
    }
  }

  // 2023年 1月 15日 [time]
  if (t0.ends_with(kYearMark)) {
    const auto digits = t0.substr(0, t0.size() - kYearMark.size());
    if (!all_ascii_digits(digits) || tokens.size() < 3) return std::nullopt;
    const auto y = parse_unsigned<int>(digits);
    const auto m = month_from_name(tokens[1].text);
    const auto d = parse_day_token(tokens[2].text);
    if (!y || !m || !d) return std::nullopt;
    const auto date = make_date(*y, *m, *d);
    if (!date) return std::nullopt;
    TokenDate result{at(*date, 0), TimePrecision::Day, 3};
    if (tokens.size() >= 4) {
      if (const auto time = parse_time_of_day(tokens[3].text)) {
        result.time.seconds = time->seconds;
        result.precision = time->precision;
        result.tokens_used = 4;
      }
    }
    return result;
  }

  // Jan 15 ..., 15 Jan ..., 15. Jan ...
  if (tokens.size() < 2) return std::nullopt;
  // A day such as "15" holds no letters, so month_from_name refuses it and the day-first order is
  // tried.
  std::optional<unsigned> m = month_from_name(t0);
  std::optional<unsigned> d;
  if (m) {
    d = parse_day_token(tokens[1].text);
  } else {
    m = month_from_name(tokens[1].text);
    if (!m) return std::nullopt;
    d = parse_day_token(t0);
  }
  if (!d || tokens.size() < 3) return std::nullopt;
  const std::string_view t2 = tokens[2].text;
  if (const auto time = parse_time_of_day(t2)) {
    // Covers "Jan 15 10:30:45 2023". After a time without seconds, a following "2023" is not read
    // as a year: it stays with the caller and the year is inferred.
    if (time->precision == TimePrecision::Second && tokens.size() >= 4) {
      if (const auto y = parse_year_token(tokens[3].text)) {
        const auto date = make_date(*y, *m, *d);
        if (!date) return std::nullopt;
        return TokenDate{at(*date, time->seconds), TimePrecision::Second, 4};
      }
    }
    const auto inferred = infer_year(now, *m, *d, time->seconds);
    if (!inferred) return std::nullopt;
    return TokenDate{*inferred, time->precision, 3};
  }
  if (const auto y = parse_year_token(t2)) {
    const auto date = make_date(*y, *m, *d);
    if (!date) return std::nullopt;
    return TokenDate{at(*date, 0), TimePrecision::Day, 3};
  }
  return std::nullopt;
}

// A server 120 minutes ahead of UTC that prints 10:30 gives 08:30 UTC.
std::optional<core::FileTime> listing_time_to_utc(const ListingDateTime& time,
                                                  std::int32_t offset_minutes) {
  const std::int64_t seconds =
      static_cast<std::int64_t>(time.day.time_since_epoch().count()) * kSecondsPerDay +
      time.seconds - static_cast<std::int64_t>(offset_minutes) * 60;
  std::int64_t nanos = 0;
  // Signed 64-bit nanoseconds reach only from 1677 to 2262, while make_date lets years up to 32767
  // through, so a listing year such as 9999 ends here.
  if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &nanos) ||
      __builtin_add_overflow(nanos, static_cast<std::int64_t>(time.nanoseconds), &nanos)) {
    return std::nullopt;
  }
  return core::FileTime{nanoseconds{nanos}};
}

ListingDateTime listing_time_from_utc(core::FileTime time) {
  // Rounding down keeps the time of day from going negative before 1970: one second before the
  // epoch is 31 December 1969 with 86399 seconds.
  const auto day = floor<days>(time);
  const auto rest = time - day;
  const auto secs = floor<std::chrono::seconds>(rest);
  return ListingDateTime{day, static_cast<std::uint32_t>(secs.count()),
                         static_cast<std::uint32_t>((rest - secs).count())};
}

ListingDateTime server_now(core::FileTime utc_now, std::int32_t offset_minutes) {
  auto now = listing_time_from_utc(utc_now);
  // Shift by whole days and the remaining seconds, so that no clock value can overflow.
  const std::int64_t shift = static_cast<std::int64_t>(offset_minutes) * 60;
  std::int64_t secs = static_cast<std::int64_t>(now.seconds) + shift % kSecondsPerDay;
  std::int64_t day_shift = shift / kSecondsPerDay;
  // Division and remainder round toward zero, so a negative shift can leave `secs` below 0. At
  // 00:30 with an offset of -90, 1800 - 5400 = -3600 becomes 82800, which is 23:00 on the day
  // before. One correction is enough because the remainder is shorter than a day.
  if (secs < 0) secs += kSecondsPerDay, --day_shift;
  if (secs >= kSecondsPerDay) secs -= kSecondsPerDay, ++day_shift;
  now.day += days{day_shift};
  now.seconds = static_cast<std::uint32_t>(secs);
  return now;
}

// Reads the system clock; the overload above takes the instant as an argument and gives repeatable
// results.
ListingDateTime server_now(std::int32_t offset_minutes) {
  return server_now(time_point_cast<nanoseconds>(system_clock::now()), offset_minutes);
}

}  // namespace quillon::engine::ftp
