/*
 * Checks how date and time text from FTP listings becomes calendar values, working up from single
 * fields (time of day, year, day, month name) to three-part dates, year guessing and finally dates
 * spread over several tokens. Most tests walk a table of input and expected result, with "none" or
 * nullopt where the text must be refused. Results are compared as text, so a failure prints a
 * readable date. The last tests cover the step between server clock and UTC in both directions,
 * and the Unicode classes of the pattern helper.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "engine/ftp/detail/listing_text.hpp"
#include "engine/ftp/listing_dates.hpp"
#include "engine/ftp/listing_parser.hpp"
#include "ftp_listing_test_support.hpp"

namespace quillon::engine::ftp {
namespace {

using namespace std::chrono;
using testing::time_text;
using testing::utc;

// Builds a server clock reading by passing the fields through a UTC time with no offset, so the
// digits given are the digits stored.
ListingDateTime server_time(int y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0,
                            unsigned s = 0) {
  return listing_time_from_utc(utc(y, mo, d, h, mi, s));
}

// The first ten characters of the time text are the date, as in "2023-01-15" from "2023-01-15
// 00:00:00".
std::string date_text(std::optional<year_month_day> date) {
  if (!date) return "none";
  return time_text(core::FileTime{sys_days{*date}}).substr(0, 10);
}

TEST(FtpListingDates, TimeOfDay) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> seconds;
    TimePrecision precision = TimePrecision::Minute;
  };
  // AM and PM change the hour just where a 12-hour clock would: 12:30AM is 30 minutes past
  // midnight and 1:05pm is 13:05, but 13:00PM stays 13:00 and 0:30PM stays 00:30. A fraction is
  // accepted and dropped, and it does not raise the precision: 10:30.5 is still a minute value.
  // Minutes and seconds need two digits, the hour one or two.
  const std::vector<Case> cases = {
      {"10:30", 10 * 3600 + 30 * 60},
      {"9:05", 9 * 3600 + 5 * 60},
      {"10:30:45", 10 * 3600 + 30 * 60 + 45, TimePrecision::Second},
      {"10:30:45.123", 10 * 3600 + 30 * 60 + 45, TimePrecision::Second},
      {"10:30.5", 10 * 3600 + 30 * 60},
      {"12:30AM", 30 * 60},
      {"12:30PM", 12 * 3600 + 30 * 60},
      {"1:05pm", 13 * 3600 + 5 * 60},
      {"11:59:59Pm", 23 * 3600 + 59 * 60 + 59, TimePrecision::Second},
      {"13:00PM", 13 * 3600},
      {"0:30PM", 30 * 60},
      {"00:00", 0},
      {"23:59", 23 * 3600 + 59 * 60},
      {"24:00", std::nullopt},
      {"25:00", std::nullopt},
      {"10:60", std::nullopt},
      {"10:30:60", std::nullopt},
      {"10:3", std::nullopt},
      {"100:30", std::nullopt},
      {"10:30:4", std::nullopt},
      {"10:30:45.", std::nullopt},
      {"10:30XM", std::nullopt},
      {"10:30 PM", std::nullopt},
      {"10:30PMX", std::nullopt},
      {":30", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = parse_time_of_day(c.text);
    ASSERT_EQ(t.has_value(), c.seconds.has_value());
    // Both sides are empty here, so there is no value left to compare.
    if (!t) continue;
    EXPECT_EQ(t->seconds, *c.seconds);
    EXPECT_EQ(t->precision, c.precision);
  }
}

TEST(FtpListingDates, YearsDaysAndYearTokens) {
  // The number of digits decides the century, not the value: "99" is 1999 while "0099" is the year
  // 99. Two digits from 70 up belong to the 1900s and lower ones to the 2000s, so "69" is 2069.
  // Signs are refused, and "2O23" holds a letter O.
  const std::vector<std::pair<const char*, std::optional<int>>> years = {
      {"70", 1970},       {"99", 1999},         {"69", 2069},         {"00", 2000},
      {"5", 2005},        {"123", 123},         {"0099", 99},         {"2023", 2023},
      {"", std::nullopt}, {"+5", std::nullopt}, {"-5", std::nullopt}, {"2O23", std::nullopt},
  };
  for (const auto& [text, year] : years) EXPECT_EQ(parse_year(text), year) << text;

  // Trailing dots, commas and the day mark may be mixed, as in "15.日,", but a digit must come
  // before them.
  const std::vector<std::pair<const char*, std::optional<unsigned>>> days = {
      {"15", 15u},          {"15.", 15u},        {"15,", 15u},
      {"15日", 15u},        {"15.日,", 15u},     {"1", 1u},
      {"31", 31u},          {"0", std::nullopt}, {"32", std::nullopt},
      {"1a", std::nullopt}, {"", std::nullopt},  {"日", std::nullopt},
      {"-1", std::nullopt},
  };
  for (const auto& [text, day] : days) EXPECT_EQ(parse_day_token(text), day) << text;

  // Stricter than parse_year: exactly four digits, with nothing after them but the year mark, so
  // that "23" is not taken for a year.
  const std::vector<std::pair<const char*, std::optional<int>>> year_tokens = {
      {"2023", 2023},          {"2023年", 2023},        {"0001", 1},          {"23", std::nullopt},
      {"20231", std::nullopt}, {"2023.", std::nullopt}, {"年", std::nullopt},
  };
  for (const auto& [text, year] : year_tokens) EXPECT_EQ(parse_year_token(text), year) << text;
}

TEST(FtpListingDates, MonthNames) {
  // Case is folded beyond ASCII too, as "FÉVR" and "MÄRZ" show. Names must match whole rather than
  // by prefix: "juil." is July, but "juillet" and "ju" are refused. Before the month mark a number
  // from 1 to 12 is read, a leading zero allowed.
  const std::vector<std::pair<const char*, std::optional<unsigned>>> cases = {
      {"Jan", 1u},
      {"January", 1u},
      {"FEB", 2u},
      {"mar", 3u},
      {"Sept", 9u},
      {"September", 9u},
      {"Jan.", 1u},
      {"Jan.,", 1u},
      {"MÄRZ", 3u},
      {"März", 3u},
      {"Mrz", 3u},
      {"Mai", 5u},
      {"Okt", 10u},
      {"Dez.", 12u},
      {"mrt", 3u},
      {"mei", 5u},
      {"janv.", 1u},
      {"févr.", 2u},
      {"FÉVR", 2u},
      {"fév", 2u},
      {"avr.", 4u},
      {"juin", 6u},
      {"juil.", 7u},
      {"août", 8u},
      {"déc.", 12u},
      {"DÉC", 12u},
      {"ene", 1u},
      {"abr", 4u},
      {"ago", 8u},
      {"set", 9u},
      {"dic", 12u},
      {"out", 10u},
      {"gen", 1u},
      {"mag", 5u},
      {"giu", 6u},
      {"lug", 7u},
      {"ott", 10u},
      {"3月", 3u},
      {"12月", 12u},
      {"03月.", 3u},
      {"13月", std::nullopt},
      {"0月", std::nullopt},
      {"juillet", std::nullopt},
      {"x1", std::nullopt},
      {"Jan1", std::nullopt},
      {"", std::nullopt},
      {"ju", std::nullopt},
      {"月", std::nullopt},
      {"十二月", std::nullopt},
  };
  for (const auto& [text, month] : cases) EXPECT_EQ(month_from_name(text), month) << text;
}

TEST(FtpListingDates, NumericMonthNameAndSlashDates) {
  struct Case {
    const char *a, *b, *c;
    const char* expected;
  };
  // A four-digit first part is the year. Otherwise the year comes last and the first part is tried
  // as the month: 03 04 2023 is March 4, while 15 01 23 must be January 15 because 15 is no month.
  // A date that does not exist, such as February 29, 2023, gives none.
  const std::vector<Case> numeric = {
      {"2023", "01", "15", "2023-01-15"}, {"01", "15", "23", "2023-01-15"},
      {"15", "01", "23", "2023-01-15"},   {"03", "04", "2023", "2023-03-04"},
      {"12", "31", "99", "1999-12-31"},   {"2024", "2", "29", "2024-02-29"},
      {"2023", "02", "29", "none"},       {"13", "13", "23", "none"},
      {"2023", "1", "", "none"},          {"00", "00", "23", "none"},
  };
  for (const auto& c : numeric) {
    EXPECT_EQ(date_text(parse_numeric_date(c.a, c.b, c.c)), c.expected)
        << c.a << " " << c.b << " " << c.c;
  }

  // The parts come as year, month name, day, and short years follow the same rule as above, so
  // "70" is 1970.
  const std::vector<Case> named = {
      {"1999", "MAR", "5", "1999-03-05"}, {"23", "Jan", "15", "2023-01-15"},
      {"70", "dec", "31", "1970-12-31"},  {"2023", "Feb", "29", "none"},
      {"2023", "Foo", "1", "none"},       {"2023", "Jan", "1x", "none"},
  };
  for (const auto& c : named) {
    EXPECT_EQ(date_text(date_from_month_name(c.a, c.b, c.c)), c.expected)
        << c.a << " " << c.b << " " << c.c;
  }

  // The year comes first even when short: 03/5/1 is May 1, 2003. Overlong parts and a trailing
  // slash are refused.
  const std::vector<std::pair<const char*, const char*>> slash = {
      {"2003/05/21", "2003-05-21"}, {"03/5/1", "2003-05-01"}, {"2003/02/30", "none"},
      {"2003-05-21", "none"},       {"2003/05/21/", "none"},  {"20031/05/21", "none"},
      {"2003/005/21", "none"},
  };
  for (const auto& [text, expected] : slash) {
    EXPECT_EQ(date_text(parse_slash_date(text)), expected) << text;
  }
}

TEST(FtpListingDates, InferYear) {
  struct Case {
    ListingDateTime now;
    unsigned month, day, hour, minute;
    const char* expected;
  };
  // The limit is inclusive: from March 10, 12:00, an entry of March 11, 12:00 is exactly 24 hours
  // ahead and keeps 2024, while March 12, 10:00 is 46 hours ahead and becomes 2023. The search
  // goes back one year at most, so February 29 seen from 2026 finds no date in 2026 or 2025.
  const std::vector<Case> cases = {
      // Less than a day ahead stays in the current year; more goes back one.
      {server_time(2024, 3, 10, 12), 3, 11, 10, 0, "2024-03-11 10:00:00"},
      {server_time(2024, 3, 10, 12), 3, 12, 10, 0, "2023-03-12 10:00:00"},
      {server_time(2024, 3, 10, 12), 3, 11, 12, 0, "2024-03-11 12:00:00"},
      // February 29 after a leap year, and two years after it.
      {server_time(2025, 3, 10, 12), 2, 29, 10, 0, "2024-02-29 10:00:00"},
      {server_time(2026, 3, 10, 12), 2, 29, 10, 0, "none"},
      {server_time(2024, 3, 10, 12), 2, 29, 10, 0, "2024-02-29 10:00:00"},
      // Around the turn of the year.
      {server_time(2024, 1, 1, 0, 0, 1), 12, 31, 23, 59, "2023-12-31 23:59:00"},
      {server_time(2024, 1, 1, 0, 0, 1), 1, 2, 0, 0, "2024-01-02 00:00:00"},
      {server_time(2024, 3, 10, 12), 13, 1, 0, 0, "none"},
      {server_time(2024, 3, 10, 12), 1, 32, 0, 0, "none"},
      {server_time(2024, 3, 10, 12), 4, 31, 0, 0, "none"},
  };
  for (const auto& c : cases) {
    const auto result = infer_year(c.now, c.month, c.day, c.hour * 3600 + c.minute * 60);
    const std::string text =
        result ? time_text(*listing_time_to_utc(*result, 0)) : std::string("none");
    EXPECT_EQ(text, c.expected) << c.month << "/" << c.day;
  }
}

std::vector<ListingToken> tokens_of(const char* text) { return split_tokens(text); }

// Gives the time, the precision as a number and the count of tokens used, as in "2023-01-15
// 10:30:45/4/4". The count matters as much as the date, since it tells where the rest of the line
// begins.
std::string token_date_text(const ListingDateTime& now, const char* text) {
  const auto tokens = tokens_of(text);
  const auto date = parse_token_date(now, tokens);
  if (!date) return "none";
  return fmt::format("{}/{}/{}", time_text(*listing_time_to_utc(date->time, 0)),
                     static_cast<int>(date->precision), date->tokens_used);
}

TEST(FtpListingDates, TokenDates) {
  const auto now = server_time(2024, 3, 10, 12);
  // A year after the time is taken just when the time has seconds: "Jan 15 10:30:45 2023" uses
  // four tokens, but "Jan 15 10:30 2023" uses three and infers 2024. A zone such as +0100 is
  // likewise consumed only after seconds, and it does not shift the time. A bad time after a full
  // date is left unread, so the date stands alone with one token used.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"Jan 15 10:30 x", "2024-01-15 10:30:00/3/3"},
      {"Jan 15 2023 x", "2023-01-15 00:00:00/1/3"},
      {"15. Jan 10:30 x", "2024-01-15 10:30:00/3/3"},
      {"15 janv. 2023 x", "2023-01-15 00:00:00/1/3"},
      {"Jan 15 10:30:45 2023 x", "2023-01-15 10:30:45/4/4"},
      {"Jan 15 10:30:45 x", "2024-01-15 10:30:45/4/3"},
      {"Jan 15 10:30:45 2023年 x", "2023-01-15 10:30:45/4/4"},
      {"Jan 15 10:30 2023 x", "2024-01-15 10:30:00/3/3"},
      {"2023-01-15 10:30:45.5 +0100 x", "2023-01-15 10:30:45/4/3"},
      {"2023-01-15 10:30 +0100 x", "2023-01-15 10:30:00/3/2"},
      {"2023-01-15 10:30:60 x", "2023-01-15 00:00:00/1/1"},
      {"2023-01-15 25:00 x", "2023-01-15 00:00:00/1/1"},
      {"2023-01-15", "2023-01-15 00:00:00/1/1"},
      {"2023/1/5 x", "2023-01-05 00:00:00/1/1"},
      {"2023.01.15 x", "2023-01-15 00:00:00/1/1"},
      {"2023年1月15日 10:30 x", "2023-01-15 10:30:00/3/2"},
      {"2023年1月15 x", "2023-01-15 00:00:00/1/1"},
      {"2023年 1月 15日 x", "2023-01-15 00:00:00/1/3"},
      {"2023年 1月 15日 10:30:05 x", "2023-01-15 10:30:05/4/4"},
      {"01/15/2023 x", "2023-01-15 00:00:00/1/1"},
      {"15.01.2023 14:05 x", "2023-01-15 14:05:00/3/2"},
      {"15-01-2023 x", "2023-01-15 00:00:00/1/1"},
      {"1月 15 10:30 x", "2024-01-15 10:30:00/3/3"},
      // Shapes of a full date whose date does not exist end the search at once.
      {"2023-02-30 10:30 x", "none"},
      {"02/31/2023 x", "none"},
      {"31-02-2023 x", "none"},
      // Form 3 needs digits before the year mark and a month and a day after it.
      {"x年 1月 15日", "none"},
      {"2023年 Foo 15日", "none"},
      {"2023年 1月", "none"},
      // A month and a day alone, or with something else after them, are not a date.
      {"Jan 15", "none"},
      {"Jan 15 x", "none"},
      {"Jan x 10:30", "none"},
      {"15 16 10:30", "none"},
      {"Feb 30 2023 x", "none"},
      {"", "none"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(token_date_text(now, text), expected) << text;
  }
}

TEST(FtpListingDates, ConversionToUtc) {
  const auto t = server_time(2023, 1, 15, 10, 30);
  // The offset is in minutes and is subtracted: 10:30 at +120 is 08:30 UTC, and a negative offset
  // moves the time forward.
  EXPECT_EQ(time_text(*listing_time_to_utc(t, 120)), "2023-01-15 08:30:00");
  EXPECT_EQ(time_text(*listing_time_to_utc(t, -660)), "2023-01-15 21:30:00");
  EXPECT_EQ(time_text(*listing_time_to_utc(server_time(2023, 1, 1, 0, 30), 60)),
            "2022-12-31 23:30:00");
  // Outside the range of the time type: no time rather than a wrapped one.
  const ListingDateTime far{sys_days{year{2300} / 1 / 1}, 0, 0};
  EXPECT_FALSE(listing_time_to_utc(far, 0));
  const ListingDateTime early{sys_days{year{1000} / 1 / 1}, 0, 0};
  EXPECT_FALSE(listing_time_to_utc(early, 0));
  // The largest offset reaches back some 4,000 years, and its value in seconds does not fit in 32
  // bits.
  EXPECT_FALSE(
      listing_time_to_utc(server_time(2023, 1, 1), std::numeric_limits<std::int32_t>::max()));
}

TEST(FtpListingDates, ServerNowAddsTheOffset) {
  const auto utc_now = utc(2024, 3, 10, 23, 30) + std::chrono::nanoseconds{5};
  const auto now = server_now(utc_now, 60);
  // Here the offset is added, so 23:30 plus 60 minutes rolls over to 00:30 of the next day, and
  // the 5 nanoseconds are kept.
  EXPECT_EQ(now, (ListingDateTime{sys_days{year{2024} / 3 / 11}, 30 * 60, 5}));
  EXPECT_EQ(server_now(utc_now, -24 * 60 - 30),
            (ListingDateTime{sys_days{year{2024} / 3 / 9}, 23 * 3600, 5}));
  EXPECT_EQ(server_now(utc_now, 0), listing_time_from_utc(utc_now));
}

TEST(FtpListingDates, UnicodePatternClasses) {
  // The pattern rewriting keeps literal backslashes and class edges intact.
  const detail::Pattern spaces{R"(^a\sb\S+\d[\d,]*\w$)"};
  // The ideographic space must match \s, the Arabic-Indic digits \d, inside brackets as well, and
  // the accented letter \w.
  EXPECT_TRUE(spaces.full("a\u3000b\u00e9x\u0663\u0661,\u00e9"));
  EXPECT_TRUE(spaces.full("a b-x1,1_"));
  EXPECT_FALSE(spaces.full("a\u3000b x1,1_"));
  // A closing bracket placed first in a class is a literal, so this class holds that bracket and a
  // backslash.
  const detail::Pattern bracket{R"(^[]\\]+$)"};
  EXPECT_TRUE(bracket.full("]\\]"));
  EXPECT_FALSE(bracket.full("d"));
}

}  // namespace
}  // namespace quillon::engine::ftp
