/*
 * Feeds listing text to the parser and compares a one-line description of each resulting entry
 * with an expected string. check_lines gives every table row a new parser, so a row shows what one
 * line means by itself, while parse_all sends a whole listing through parse_listing for behaviour
 * that depends on earlier lines, such as wrapped VMS names and MVS headers. Both pass the same
 * fixed now, because a date without a year is resolved against it. The remaining tests hold the
 * DOS scanner against a regular expression, try the token and size helpers alone, and check that
 * threads parsing the same lines agree.
 */
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/ascii.hpp"
#include "engine/ftp/detail/listing_text.hpp"
#include "engine/ftp/listing_parser.hpp"
#include "ftp_listing_test_support.hpp"

namespace quillon::engine::ftp {
namespace {

using core::ServerType;
using testing::describe;
using testing::describe_all;
using testing::utc;

// Every table runs with the server's clock at this instant.
const core::FileTime kNow = utc(2024, 3, 10, 12, 0, 0);

// One table row: the input, the format that should claim it and the description of its entry. When
// format is std::nullopt the line must give no entry, and expected is then not looked at, so such
// rows leave it at its default.
struct LineCase {
  const char* line;
  std::optional<ListingFormat> format;  // none: no entry
  const char* expected = "";
};

// Builds the parser anew for each row, so no pending name or header mode passes from one row to
// the next. A disagreement about whether there is an entry leaves this helper at once and the
// later rows go unchecked; a wrong format or description is recorded and the loop goes on.
void check_lines(const std::vector<LineCase>& cases, ServerType type = ServerType::Detect,
                 std::int32_t offset = 0) {
  for (const auto& c : cases) {
    // All rows fail at the same source lines of this loop, so the trace is what tells which input
    // was wrong.
    SCOPED_TRACE(c.line);
    auto parser = listing_parser_new(type, offset, kNow);
    const auto parsed = parse_listing_line(parser, c.line);
    ASSERT_EQ(parsed.has_value(), c.format.has_value());
    // Both optionals are empty at this point: there is no entry to describe, and reading *c.format
    // would be undefined behaviour.
    if (!parsed) continue;
    EXPECT_EQ(parsed->format, *c.format);
    EXPECT_EQ(describe(parsed->entry), c.expected);
  }
}

// A line that gives no entry shows up as a shorter result, not as an empty string, so an expected
// vector also states which lines are dropped. The lines arrive by value: a caller's vector is
// copied, and calls running in parallel work on separate strings.
std::vector<std::string> parse_all(std::vector<std::string> lines,
                                   ServerType type = ServerType::Detect, std::int32_t offset = 0) {
  return describe_all(parse_listing(lines, type, offset, kNow));
}

constexpr auto kUnix = ListingFormat::Unix;

// The figure after the slash in a time is its precision: 1 where the line gave only a day, 3 for
// hours and minutes, 4 with seconds. Since now is 2024-03-10 12:00, "Jan 15 10:30" means 2024. A
// directory's size and a device's number pair ("4, 64") are left out of the entry.
TEST(FtpListingParser, UnixLines) {
  // Near twins in the table mark the borders. Only an "l" line is cut at " -> ", and at the first
  // one, so "a -> b -> c" has the target "b -> c". A size of twenty nines overflows and is dropped
  // while the entry stays, but "1,23" rejects the line. The zone "+0100" is skipped after a time
  // with seconds; after "10:30" it becomes part of the name.
  check_lines({
      {"-rw-r--r--   1 owner group        1234 Jan 15 10:30 file.txt", kUnix,
       "name=file.txt|size=1234|time=2024-01-15 10:30:00/3|owner=owner group|perm=-rw-r--r--"},
      {"drwxr-xr-x 2 user group 4096 Jan 15 10:30 my dir ", kUnix,
       "name=my dir |time=2024-01-15 10:30:00/3|dir|owner=user group|perm=drwxr-xr-x"},
      {"lrwxrwxrwx 1 u g 7 Jan 15 2023 a -> b", kUnix,
       "name=a|size=7|time=2023-01-15 00:00:00/1|link|target=b|owner=u g|perm=lrwxrwxrwx"},
      {"lrwxrwxrwx 1 u g 7 Jan 15 2023 a -> b -> c", kUnix,
       "name=a|size=7|time=2023-01-15 00:00:00/1|link|target=b -> c|owner=u g|perm=lrwxrwxrwx"},
      {"lrwxrwxrwx 1 u g 7 Jan 15 2023 plain", kUnix,
       "name=plain|size=7|time=2023-01-15 00:00:00/1|link|owner=u g|perm=lrwxrwxrwx"},
      {"-rw-r--r-- 1 u g 7 Jan 15 2023 a -> b", kUnix,
       "name=a -> b|size=7|time=2023-01-15 00:00:00/1|owner=u g|perm=-rw-r--r--"},
      {"crw-rw---- 1 root tty 4, 64 Jan 15 10:30 ttyS0", kUnix,
       "name=ttyS0|time=2024-01-15 10:30:00/3|owner=root tty|perm=crw-rw----"},
      {"brw-rw---- 1 root disk 8, 0 Jan 15 10:30 sda", kUnix,
       "name=sda|time=2024-01-15 10:30:00/3|owner=root disk|perm=brw-rw----"},
      {"-rw-r--r-- 1 ftp 1234 Jan 15 10:30 f", kUnix,
       "name=f|size=1234|time=2024-01-15 10:30:00/3|owner=ftp|perm=-rw-r--r--|guessed"},
      {"-rw-r--r-- 1234 Jan 15 10:30 bare", kUnix,
       "name=bare|size=1234|time=2024-01-15 10:30:00/3|perm=-rw-r--r--|guessed"},
      {"drwxrwxrwx folder 2 May 10 1996 network", kUnix,
       "name=network|time=1996-05-10 00:00:00/1|dir|perm=drwxrwxrwx|guessed"},
      {"-rw-r--r-- 1 1000 1000 10 Jan 15 10:30 numeric", kUnix,
       "name=numeric|size=10|time=2024-01-15 10:30:00/3|owner=1000 1000|perm=-rw-r--r--"},
      {"-rw-r--r-- 1 user staff group 10 Jan 15 10:30 three", kUnix,
       "name=three|size=10|time=2024-01-15 10:30:00/3|owner=user staff group|perm=-rw-r--r--"},
      {"-rw-r--r-- 1 u g 1,234,567 Jan 15 10:30 big", kUnix,
       "name=big|size=1234567|time=2024-01-15 10:30:00/3|owner=u g|perm=-rw-r--r--"},
      {"-rw-r--r-- 1 u g 99999999999999999999 Jan 15 10:30 huge", kUnix,
       "name=huge|time=2024-01-15 10:30:00/3|owner=u g|perm=-rw-r--r--"},
      {"-rw-r--r--+ 1 u g 10 Jan 15 10:30 acl", kUnix,
       "name=acl|size=10|time=2024-01-15 10:30:00/3|owner=u g|perm=-rw-r--r--+"},
      {"-rwsr-sr-t@ 1 u g 10 Jan 15 10:30 special", kUnix,
       "name=special|size=10|time=2024-01-15 10:30:00/3|owner=u g|perm=-rwsr-sr-t@"},
      {"-rw-r--r-- 1 u g 10 Jan 15 10:30:45 2023 full", kUnix,
       "name=full|size=10|time=2023-01-15 10:30:45/4|owner=u g|perm=-rw-r--r--"},
      {"-rw-r--r-- 1 u g 10 2023-01-15 10:30:45.5 +0100 iso", kUnix,
       "name=iso|size=10|time=2023-01-15 10:30:45/4|owner=u g|perm=-rw-r--r--"},
      {"-rw-r--r-- 1 u g 10 2023-01-15 10:30 +0100 zone", kUnix,
       "name=+0100 zone|size=10|time=2023-01-15 10:30:00/3|owner=u g|perm=-rw-r--r--"},
      // The year of a date without one: within a day ahead of the server's now, else last year.
      {"-rw-r--r-- 1 u g 5 Mar 11 10:00 soon", kUnix,
       "name=soon|size=5|time=2024-03-11 10:00:00/3|owner=u g|perm=-rw-r--r--"},
      {"-rw-r--r-- 1 u g 5 Mar 12 10:00 later", kUnix,
       "name=later|size=5|time=2023-03-12 10:00:00/3|owner=u g|perm=-rw-r--r--"},
      // Names keep inner and leading-of-name characters, non-ASCII included.
      {"-rw-r--r-- 1 u g 10 Jan 15 10:30 résumé  final.txt", kUnix,
       "name=résumé  final.txt|size=10|time=2024-01-15 10:30:00/3|owner=u g|perm=-rw-r--r--"},
      // The owner may look like a month: the size is searched further on.
      {"-rw-r--r-- 1 may staff 1234 Jan 15 10:30 m", kUnix,
       "name=m|size=1234|time=2024-01-15 10:30:00/3|owner=may staff|perm=-rw-r--r--"},
      // Unicode white space separates words; a name keeps what it ends with.
      {"-rw-r--r--\u00a01 u g\u300010 Jan 15 10:30 wide\u3000", kUnix,
       "name=wide\u3000|size=10|time=2024-01-15 10:30:00/3|owner=u g|perm=-rw-r--r--"},
      // Digits of another script form a size text, but no number.
      {"-rw-r--r-- 1 u g \u0661\u0662 Jan 15 10:30 arabic", kUnix,
       "name=arabic|time=2024-01-15 10:30:00/3|owner=u g|perm=-rw-r--r--"},
      // The name follows the one space after the date, every blank of it kept.
      {"-rw-r--r-- 1 u g 5 Jan 15 10:30  report", kUnix,
       "name= report|size=5|time=2024-01-15 10:30:00/3|owner=u g|perm=-rw-r--r--"},
      {"-rw-r--r-- 1 u g 5 Jan 15 10:30 report  ", kUnix,
       "name=report  |size=5|time=2024-01-15 10:30:00/3|owner=u g|perm=-rw-r--r--"},
      {"-rw-r--r-- 1 u g 5 Jan 15 2023    ", kUnix,
       "name=   |size=5|time=2023-01-15 00:00:00/1|owner=u g|perm=-rw-r--r--"},
      // Where the date is not followed by one space, the name's first byte is unknown.
      {"-rw-r--r-- 1 u g 5 Jan 15 10:30\treport", std::nullopt},
      {"-rw-r--r-- 1 u g 5 Jan 15 10:30\u3000report", std::nullopt},
      {"-rw-r--r-- 1 u g 5 Jan 15 10:30 ", std::nullopt},
      // Not Unix lines.
      {"total 123", std::nullopt},
      {"-rw-r--r-- 1 u g 10 Jan 15 10:30", std::nullopt},
      {"-rw-r--r-- 1 u g x Jan 15 10:30 nosize", std::nullopt},
      {"-rw-r--r-- 1 u g 1,23 Jan 15 10:30 badsize", std::nullopt},
      {"-rw-r--r-- a b c d e 10 Jan 15 10:30 toofar", std::nullopt},
      {"xrw-r--r-- 1 u g 10 Jan 15 10:30 badtype", std::nullopt},
      {"-rw-r--r--- 1 u g 10 Jan 15 10:30 long", std::nullopt},
  });
}

// The rule for a date without a year applies to translated month names as well: "3 août 10:30"
// lies months ahead of the clock in March 2024 and so becomes 2023, while "MÄRZ 5 10:30" has just
// passed and stays 2024. A month word the parser does not know, as in the last row, leaves the
// line without an entry.
TEST(FtpListingParser, LocalisedAndCjkDates) {
  // Day and month come in either order, with or without a dot, and the CJK forms may stand in one
  // word or in three. In the numeric rows 15 cannot be a month, so "01/15/2023" and "15.01.2023"
  // both give January 15. After a CJK date with a year a time may still follow: with 08:05 the
  // precision is 3, without one it is 1.
  check_lines({
      {"-rw-r--r-- 1 u g 10 15. Jan 10:30 de1", kUnix,
       "name=de1|size=10|time=2024-01-15 10:30:00/3|owner=u g|perm=-rw-r--r--"},
      {"-rw-r--r-- 1 u g 10 MÄRZ 5 10:30 de2", kUnix,
       "name=de2|size=10|time=2024-03-05 10:30:00/3|owner=u g|perm=-rw-r--r--"},
      {"-rw-r--r-- 1 u g 10 5. Dez. 2022 de3", kUnix,
       "name=de3|size=10|time=2022-12-05 00:00:00/1|owner=u g|perm=-rw-r--r--"},
      {"-rw-r--r-- 1 u g 10 15 févr. 2023 fr1", kUnix,
       "name=fr1|size=10|time=2023-02-15 00:00:00/1|owner=u g|perm=-rw-r--r--"},
      {"-rw-r--r-- 1 u g 10 3 août 10:30 fr2", kUnix,
       "name=fr2|size=10|time=2023-08-03 10:30:00/3|owner=u g|perm=-rw-r--r--"},
      {"-rw-r--r-- 1 u g 10 mrt 3 2020 nl", kUnix,
       "name=nl|size=10|time=2020-03-03 00:00:00/1|owner=u g|perm=-rw-r--r--"},
      {"-rw-r--r-- 1 u g 10 ene 7 09:15 es", kUnix,
       "name=es|size=10|time=2024-01-07 09:15:00/3|owner=u g|perm=-rw-r--r--"},
      {"-rw-r--r-- 1 u g 10 giu 30 2021 it", kUnix,
       "name=it|size=10|time=2021-06-30 00:00:00/1|owner=u g|perm=-rw-r--r--"},
      {"-rw-r--r-- 1 u g 10 out 1 2021 pt", kUnix,
       "name=pt|size=10|time=2021-10-01 00:00:00/1|owner=u g|perm=-rw-r--r--"},
      {"-rw-r--r-- 1 u g 10 1月 15 10:30 jp1", kUnix,
       "name=jp1|size=10|time=2024-01-15 10:30:00/3|owner=u g|perm=-rw-r--r--"},
      {"-rw-r--r-- 1 u g 10 12月 31日 2023年 jp2", kUnix,
       "name=jp2|size=10|time=2023-12-31 00:00:00/1|owner=u g|perm=-rw-r--r--"},
      {"-rw-r--r-- 1 u g 10 2023年1月15日 10:30 cn1", kUnix,
       "name=cn1|size=10|time=2023-01-15 10:30:00/3|owner=u g|perm=-rw-r--r--"},
      {"-rw-r--r-- 1 u g 10 2023年 1月 15日 cn2", kUnix,
       "name=cn2|size=10|time=2023-01-15 00:00:00/1|owner=u g|perm=-rw-r--r--"},
      {"-rw-r--r-- 1 u g 10 2023年 1月 15日 08:05 中文.txt", kUnix,
       "name=中文.txt|size=10|time=2023-01-15 08:05:00/3|owner=u g|perm=-rw-r--r--"},
      {"-rw-r--r-- 1 u g 10 01/15/2023 us", kUnix,
       "name=us|size=10|time=2023-01-15 00:00:00/1|owner=u g|perm=-rw-r--r--"},
      {"-rw-r--r-- 1 u g 10 15.01.2023 14:05 eu", kUnix,
       "name=eu|size=10|time=2023-01-15 14:05:00/3|owner=u g|perm=-rw-r--r--"},
      {"-rw-r--r-- 1 u g 10 juillet 5 2023 unknown", std::nullopt},
  });
}

// The rights in brackets may fill eight places, as in the first two rows; nine letters or none
// reject the line, and so does a kind other than "d" or "-" such as "l". Blanks after the name are
// cut off here, whereas a Unix line keeps them. A directory's 512 is not reported as a size.
TEST(FtpListingParser, BracketRightsLines) {
  constexpr auto kBracket = ListingFormat::BracketRights;
  check_lines({
      {"d [RWCEAFMS] admin 512 Jan 15 10:30 public", kBracket,
       "name=public|time=2024-01-15 10:30:00/3|dir|owner=admin|perm=[RWCEAFMS]"},
      {"- [R----F--] jdoe 1,234 Jan 15 2023 notes and more.txt  ", kBracket,
       "name=notes and more.txt|size=1234|time=2023-01-15 00:00:00/1|owner=jdoe|perm=[R----F--]"},
      {"- [RWCEAFMSX] jdoe 12 Jan 15 2023 toolong", std::nullopt},
      {"- [] jdoe 12 Jan 15 2023 empty", std::nullopt},
      {"l [RW] jdoe 12 Jan 15 2023 kind", std::nullopt},
      {"- [RW] jdoe 12 Jan 15 2023", std::nullopt},
  });
}

// Two-digit years fall on both sides of the century: 23 is 2023, while 99 is 1999 and 70 is 1970.
// Twelve o'clock is the special case of the half-day suffix: 12:00AM becomes 00:00 and 12:15 pm
// stays 12:15, while 10:30PM becomes 22:30.
TEST(FtpListingParser, DosLines) {
  constexpr auto kDos = ListingFormat::Dos;
  // Where both readings of a date are possible the month comes first, so 03-04-2023 is March 4;
  // 15.01.2023 can only be day first. A badly grouped size such as "1,23" costs the entry its size
  // but not its existence, unlike in a Unix line. An impossible date or hour, or a line without a
  // name, gives nothing.
  check_lines({
      {"01-15-23  10:30PM       <DIR>          My Folder", kDos,
       "name=My Folder|time=2023-01-15 22:30:00/3|dir"},
      {"2023-01-15 10:30 1,234,567 a b.txt", kDos,
       "name=a b.txt|size=1234567|time=2023-01-15 10:30:00/3"},
      {"  15.01.2023  14:05:09   123  day first.bin  ", kDos,
       "name=day first.bin|size=123|time=2023-01-15 14:05:09/4"},
      {"03-04-2023 09:00AM 5 ambiguous.txt", kDos,
       "name=ambiguous.txt|size=5|time=2023-03-04 09:00:00/3"},
      {"12-31-99 12:00AM 1 old", kDos, "name=old|size=1|time=1999-12-31 00:00:00/3"},
      {"01/02/70 12:15 pm <dir> lower", kDos, "name=lower|time=1970-01-02 12:15:00/3|dir"},
      {"01-15-23 10:30 1,23 odd size", kDos, "name=odd size|time=2023-01-15 10:30:00/3"},
      {"13-13-23 10:00AM 1 baddate", std::nullopt},
      {"01-15-23 24:00 1 badtime", std::nullopt},
      {"01-15-23 10:30PM <DIR>", std::nullopt},
  });
}

// Puts 50000 lines together from lists of column texts, asks both the regular expression and the
// parser about each one, and requires the same verdict. For the lines that match it also compares
// the name and the directory flag. A change to the scanner that is meant to accept more or less
// has to be made in the pattern too.
TEST(FtpListingParser, DosScannerReadsWhatTheDosPatternMatches) {
  // The DOS format is read by a scanner; it must accept exactly the lines of this pattern
  // (with Unicode classes) and cut the same name out of them.
  const detail::Pattern pattern{
      R"((?i)^\s*(\d{1,4})[-/.](\d{1,2})[-/.](\d{1,4})\s+(\d{1,2}:\d{2}(?::\d{2})?)\s*([AP]M)?\s+)"
      R"((<DIR>|\d[\d,]*)\s+(.*\S)\s*$)"};
  const std::vector<std::string> leads = {"", " ", "\u3000"};
  // The first three dates fit the pattern. The others break it in one way each: a first number of
  // five digits, only two numbers, and a letter stuck to the year where white space has to follow.
  const std::vector<std::string> dates = {"01-15-23",    "2023/01/15", "1.2.2023",
                                          "12345-01-01", "01-15",      "01-15-2023x"};
  // An empty gap lets two columns run together. That is fatal after the date and before the name,
  // where the pattern demands white space, but harmless between the time and its AM or PM.
  const std::vector<std::string> gaps = {" ", "  ", "", "\u00a0", "\t"};
  // The malformed times check that no valid beginning is cut out of them: "10:305" must not be
  // read as 10:30 followed by a size of 5, because white space has to stand between the two.
  const std::vector<std::string> times = {"10:30", "9:05:07", "10:3", "10:30:4", "10:305", "1:05:"};
  // Upper and lower case are equal under (?i), so "aM" counts as a suffix. "XM" and "P" are
  // neither a suffix nor a size, so a line with one of them cannot match.
  const std::vector<std::string> suffixes = {"", "PM", "pm", "aM", "XM", "P"};
  // Not every odd size is refused: the pattern's digit class includes those of other scripts, and
  // "1,,2" fits because commas may stand anywhere after the first digit. ",12", "1a" and "<DIRX>"
  // do not fit.
  const std::vector<std::string> sizes = {"<DIR>",        "<dir>", "1,234",  "12",  ",12",
                                          "\u0661\u0662", "1a",    "<DIRX>", "1,,2"};
  const std::vector<std::string> names = {"a", "a b ", "x\u3000", "",
                                          " ", "a\nb", "<DIR>",   "\u00e9"};
  // A fixed seed repeats the same lines on each run, so a failure can be reproduced. The standard
  // fixes the generator's numbers but not how uniform_int_distribution maps them, so another
  // standard library may draw other lines.
  std::mt19937 random(20240310);
  const auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
  };
  // Counts the lines that matched. If the lists changed so that hardly any line fitted, parser and
  // pattern would agree on refusals alone and the name checks would never run; the minimum after
  // the loop prevents that.
  int matched = 0;
  for (int k = 0; k < 50000; ++k) {
    const std::string line = pick(leads) + pick(dates) + pick(gaps) + pick(times) + pick(gaps) +
                             pick(suffixes) + pick(gaps) + pick(sizes) + pick(gaps) + pick(names);
    // Receives the pattern's groups with the first one at index 0: the three date numbers, the
    // time and the suffix come first, so g[5] is "<DIR>" or the size and g[6] is the name. They
    // are views, so the line has to stay alive while they are used.
    std::array<std::string_view, 7> g;
    const bool matches = pattern.full(line, g);
    auto parser = listing_parser_new(ServerType::Dos, 0, kNow);
    const auto parsed = parse_listing_line(parser, line);
    // An entry alone proves nothing about the DOS scanner, since another format may also read
    // lines when the type is Dos. Only the reported format tells whether the scanner accepted the
    // line.
    const bool dos = parsed && parsed->format == ListingFormat::Dos;
    // Every generated date and time that matches is also readable, so the two agree.
    ASSERT_EQ(dos, matches) << line;
    if (!matches) continue;
    ++matched;
    ASSERT_EQ(parsed->entry.name, g[6]) << line;
    ASSERT_EQ(parsed->entry.is_dir, core::ascii_iequals(g[5], "<dir>")) << line;
  }
  EXPECT_GT(matched, 1000);
}

// The number after "m" counts seconds from 1970 in UTC, so the offset of 120 minutes passed at the
// end of this call must not move it: m1000000000 stays 2001-09-09 01:46:40. A negative count works
// as well, m-86401 being one second before 1969-12-31.
TEST(FtpListingParser, EplfLines) {
  constexpr auto kEplf = ListingFormat::Eplf;
  // Only the tab is required. Whatever follows it is the name, blanks included, and a fact that
  // cannot be read ("m+", "s12x", "up9") or that overflows is dropped without losing the entry.
  // Octal rights are spelled out with the number behind them, and the "/" fact supplies their
  // leading "d".
  check_lines(
      {
          {"+i8388621.29609,m824255902,/,\tdev", kEplf, "name=dev|time=1996-02-13 23:58:22/4|dir"},
          {"+i8388621.44468,m839956783,r,s10376,\tRFCEPLF", kEplf,
           "name=RFCEPLF|size=10376|time=1996-08-13 17:19:43/4"},
          {"+m1000000000,s5,up644,\t name with spaces ", kEplf,
           "name= name with spaces |size=5|time=2001-09-09 01:46:40/4|perm=-rw-r--r-- (0644)"},
          {"+/,up+4755,s+7,m-86401\tneg", kEplf,
           "name=neg|size=7|time=1969-12-30 23:59:59/4|dir|perm=drwsr-xr-x (4755)"},
          {"+m,m+,s12x,up9,\tmalformed", kEplf, "name=malformed"},
          {"+m99999999999999\tfar", kEplf, "name=far"},
          {"+\tbare", kEplf, "name=bare"},
          {"+m1000000000 no tab", std::nullopt},
      },
      ServerType::Detect, 120);
}

// Sizes are counted in blocks of 512 bytes, so 3 becomes 1536. For a pair such as "12/14" the
// first number counts, giving 6144. The block count of HUGE.DAT is 2 to the power 55; times 512 it
// no longer fits 64 bits, so the size is left out instead of wrapping to 0.
TEST(FtpListingParser, VmsLines) {
  constexpr auto kVms = ListingFormat::Vms;
  // A directory is recognised by ".DIR" before the version, in either case, and unlike a Unix
  // directory it keeps its size. Owner and rights are optional. The version is not: a name without
  // ";" and a number gives no entry, nor does a day that does not exist.
  check_lines({
      {"SUBDIR.DIR;1 3 5-MAR-1999 10:57:33 [SYSTEM] (RWE,RWE,RE,RE)", kVms,
       "name=SUBDIR.DIR;1|size=1536|time=1999-03-05 10:57:33/4|dir|owner=SYSTEM|perm=(RWE,RWE,RE,"
       "RE)"},
      {"README.TXT;5   12/14   15-JAN-2023 10:30  [USER,GROUP]  (RWED,RWED,R,)", kVms,
       "name=README.TXT;5|size=6144|time=2023-01-15 10:30:00/3|owner=USER,GROUP|perm=(RWED,RWED,"
       "R,)"},
      {"FILE.TXT;1 2 1-Jan-2020 00:00:00.50", kVms,
       "name=FILE.TXT;1|size=1024|time=2020-01-01 "
       "00:00:00/4"},
      {"sub.dir;12 0 1-jan-2020 01:02 (RWE,RWE,,)", kVms,
       "name=sub.dir;12|size=0|time=2020-01-01 01:02:00/3|dir|perm=(RWE,RWE,,)"},
      {"HUGE.DAT;1 36028797018963968 1-JAN-2020 01:02", kVms,
       "name=HUGE.DAT;1|time=2020-01-01 01:02:00/3"},
      {"BAD.DAT;1 3 31-FEB-2020 01:02", std::nullopt},
      {"NOVERSION.DAT 3 1-JAN-2020 01:02", std::nullopt},
  });
}

// A long VMS name may stand on a line by itself, with the other columns on the next. The parser
// has to hold the name until then, which is why these cases go through parse_all: single-line
// parsing with a new parser each time would lose it.
TEST(FtpListingParser, VmsWrappedNames) {
  // The leading blanks are what marks this line as the continuation of a name. Of "4/6" the first
  // number counts, and 4 blocks of 512 bytes give the 2048 in the expected entry.
  const std::string details = "        4/6       15-JAN-2023 10:30:00  [USER]  (RWED,RWED,RE,)";
  const std::string entry =
      "name=A_VERY_LONG_FILE_NAME.TXT;1|size=2048|time=2023-01-15 10:30:00/4|owner=USER|perm=("
      "RWED,RWED,RE,)";
  EXPECT_EQ(parse_all({"A_VERY_LONG_FILE_NAME.TXT;1", details}), std::vector{entry});
  // Blank lines do not count as the line that completes the name.
  EXPECT_EQ(parse_all({"A_VERY_LONG_FILE_NAME.TXT;1\r\n", "", "   \r", details}),
            std::vector{entry});
  // A line without leading white space drops the pending name and is read by itself.
  EXPECT_EQ(parse_all({"A_VERY_LONG_FILE_NAME.TXT;1", "OTHER.TXT;2 1 1-JAN-2020 01:02", details}),
            std::vector<std::string>{"name=OTHER.TXT;2|size=512|time=2020-01-01 01:02:00/3"});
  // The name survives one line only, and a name at the end gives nothing.
  EXPECT_EQ(parse_all({"A.TXT;1", "  garbage", details}), std::vector<std::string>{});
  EXPECT_EQ(parse_all({"A.TXT;1"}), std::vector<std::string>{});
  // Two names in a row: the second replaces the first.
  EXPECT_EQ(parse_all({"A.TXT;1", "B.TXT;1", details}),
            std::vector<std::string>{
                "name=B.TXT;1|size=2048|time=2023-01-15 10:30:00/4|owner=USER|perm=(RWED,RWED,RE,"
                ")"});
  // With the VMS server type the completed entry is the same.
  EXPECT_EQ(parse_all({"A_VERY_LONG_FILE_NAME.TXT;1", details}, ServerType::Vms),
            std::vector{entry});
}

// Each of the three listings starts with a header line that gives no entry itself but decides how
// the lines below are read. Columns that cannot be read only leave gaps in the entry, while a name
// in lower case rejects the line.
TEST(FtpListingParser, MvsListings) {
  // Both PO and PO-E mark a directory. The short date 03/5/1 is read as 2003-05-01, and "bad"
  // costs NODATE only its time. The migrated and the non-disk data sets have no columns to read
  // and keep just their names. The last two rows, with a volume or a name in lower case, are
  // dropped.
  const std::vector<std::string> data_sets = {
      "Volume Unit    Referred Ext Used Recfm Lrecl BlkSz Dsorg Dsname",
      "WYOSPT 3420   2003/05/21  1  200  FB      80  8053  PS  MDXFER",
      "WYOSPT 3420   2003/05/21  1  200  FB      80  8053  PO  SRC.LIB",
      "WYOSPT 3420   03/5/1  1  200  FB      80  8053  PO-E  LOAD.LIB",
      "Migrated                                                 OLD.DATA",
      "ARCIVE Not Direct Access Device                          KJ.IOP998.ERROR.PL.UNITTEST",
      "WYOSPT 3420   bad  1  200  FB      80  8053  PS  NODATE",
      "wyospt 3420   2003/05/21  1  200  FB      80  8053  PS  LOWERVOL",
      "WYOSPT 3420   2003/05/21  1  200  FB      80  8053  PS  lower.name",
  };
  EXPECT_EQ(parse_all(data_sets), (std::vector<std::string>{
                                      "name=MDXFER|time=2003-05-21 00:00:00/1",
                                      "name=SRC.LIB|time=2003-05-21 00:00:00/1|dir",
                                      "name=LOAD.LIB|time=2003-05-01 00:00:00/1|dir",
                                      "name=OLD.DATA",
                                      "name=KJ.IOP998.ERROR.PL.UNITTEST",
                                      "name=NODATE",
                                  }));

  // The time comes from the Changed column, not from Created: MEMBER1 gets September 5, not
  // September 3. The size is the number right after that time, so MEMBER2, whose line ends there,
  // has none. A name alone, as in $NOSTAT, is still a member.
  const std::vector<std::string> members = {
      " Name     VV.MM   Created       Changed      Size  Init   Mod   Id",
      "MEMBER1   01.03 2002/09/03 2002/09/05 11:22    30    25     0 USERID",
      "MEMBER2   01.00 2002/09/03 2002/09/05 11:22:33",
      "$NOSTAT",
      "MEMBER3   01.03 2002/09/03 bad 11:22    30    25     0 USERID",
      "member4   01.03 2002/09/03 2002/09/05 11:22    30    25     0 USERID",
  };
  EXPECT_EQ(parse_all(members), (std::vector<std::string>{
                                    "name=MEMBER1|size=30|time=2002-09-05 11:22:00/3",
                                    "name=MEMBER2|time=2002-09-05 11:22:33/4",
                                    "name=$NOSTAT",
                                    "name=MEMBER3|size=30",
                                }));

  // Here the size is hexadecimal: 000010 means 16 and FFFFFFFF means 4294967295. The four digits
  // of SHORT are not taken for a size, yet the module itself is kept.
  const std::vector<std::string> load_modules = {
      " Name      Size     TTR   Alias-of AC --------- Attributes --------- Amode Rmode",
      "IEFBR14   000010   00000F          00                           24    ANY",
      "BIGMOD    FFFFFFFF 00000F",
      "SHORT     0010",
      "NOSIZE",
  };
  EXPECT_EQ(parse_all(load_modules), (std::vector<std::string>{
                                         "name=IEFBR14|size=16",
                                         "name=BIGMOD|size=4294967295",
                                         "name=SHORT",
                                         "name=NOSIZE",
                                     }));
}

// With type Detect and no header a data set line gives nothing; the type Mvs alone is enough to
// have it read. In the last case two headers follow each other, and each line is read in the way
// its nearest header above asks for. Neither header needs its full row of columns to be
// recognised.
TEST(FtpListingParser, MvsNeedsHeaderOrServerType) {
  const std::string line = "WYOSPT 3420 2003/05/21 1 200 FB 80 8053 PS MDXFER";
  EXPECT_EQ(parse_all({line}), std::vector<std::string>{});
  EXPECT_EQ(parse_all({line}, ServerType::Mvs),
            std::vector<std::string>{"name=MDXFER|time=2003-05-21 00:00:00/1"});
  // The MVS preference does not stop other formats from reading their lines.
  EXPECT_EQ(parse_all({"-rw-r--r-- 1 u g 10 Jan 15 10:30 unix"}, ServerType::Mvs),
            std::vector<std::string>{
                "name=unix|size=10|time=2024-01-15 10:30:00/3|owner=u g|perm=-rw-r--r--"});
  // A header changes the mode for the rest of the listing.
  EXPECT_EQ(parse_all({"Name VV.MM Created", "MEMBER1 01.03 2002/09/03 2002/09/05 11:22 30",
                       "Volume Unit Dsname", line}),
            (std::vector<std::string>{"name=MEMBER1|size=30|time=2002-09-05 11:22:00/3",
                                      "name=MDXFER|time=2003-05-21 00:00:00/1"}));
}

// Under Detect these formats carry the "guessed" mark. In the z/VM rows the size is record length
// times record count, so 17 and 19 give 323, and the two parts of the name are joined by a dot. A
// VxWorks directory keeps its size, while an IBM i one does not.
TEST(FtpListingParser, IbmIHpNonStopVxWorksZvmLines) {
  // For IBM i a slash at the end of the name marks a directory whatever the object type says, and
  // all such slashes are cut off ("dir//" becomes "dir"). The type is reported in upper case. An
  // HP NonStop time must have seconds, a day such as February 29, 2023 rejects the line, and a
  // z/VM file line may not go on after its time.
  check_lines({
      {"QSYS 18944 2023/09/25 00:43:28 *DIR QOpenSys/", ListingFormat::IbmI,
       "name=QOpenSys|time=2023-09-25 00:43:28/4|dir|owner=QSYS|perm=*DIR|guessed"},
      {"QPGMR 135168 2011-06-22 10:14:21 *file cmd file.txt", ListingFormat::IbmI,
       "name=cmd file.txt|size=135168|time=2011-06-22 10:14:21/4|owner=QPGMR|perm=*FILE|guessed"},
      {"QPGMR 24576 01/15/23 10:30:00 *STMF dir//", ListingFormat::IbmI,
       "name=dir|time=2023-01-15 10:30:00/4|dir|owner=QPGMR|perm=*STMF|guessed"},
      {"QSYS 4096 2023/09/25 00:43:28 *LIB QGPL", ListingFormat::IbmI,
       "name=QGPL|time=2023-09-25 00:43:28/4|dir|owner=QSYS|perm=*LIB|guessed"},
      {"QSYS 4096 96/09/25 00:43:28 *LIB YYMMDD", std::nullopt},
      {"FILE1       101            2048  15-Jan-23 10:30:45  100,255 \"nunu\"",
       ListingFormat::HpNonStop,
       "name=FILE1|size=2048|time=2023-01-15 10:30:45/4|owner=100,255|perm=\"nunu\"|guessed"},
      {"ZZSAVE 0 0 1-DEC-1999 23:59:59 255,255 \"\"", ListingFormat::HpNonStop,
       "name=ZZSAVE|size=0|time=1999-12-01 23:59:59/4|owner=255,255|perm=\"\"|guessed"},
      {"FILE1 101 2048 15-Jan-23 10:30 100,255 \"nunu\"", std::nullopt},
      {"       512    Jan-15-2023  10:30:00   docs   <DIR>", ListingFormat::VxWorks,
       "name=docs|size=512|time=2023-01-15 10:30:00/4|dir|guessed"},
      {"      1234    FEB-29-2024  23:59:59   boot image.bin  ", ListingFormat::VxWorks,
       "name=boot image.bin|size=1234|time=2024-02-29 23:59:59/4|guessed"},
      {"      1234    FEB-29-2023  23:59:59   nodate", std::nullopt},
      {"PROFILE  EXEC     A1 V         17         19          1 2013-09-25 10:30:15",
       ListingFormat::Zvm, "name=PROFILE.EXEC|size=323|time=2013-09-25 10:30:15/4|guessed"},
      {"SUBDIR   DIR      -     -     - 2013-09-25 10:30", ListingFormat::Zvm,
       "name=SUBDIR|time=2013-09-25 10:30:00/3|dir|guessed"},
      {"OTHER DIR 09/25/13 10:30", ListingFormat::Zvm,
       "name=OTHER|time=2013-09-25 10:30:00/3|dir|guessed"},
      // Record figures beyond 32 bits leave the size out; the line still names a file.
      {"BIG DATA A1 F 4294967296 2 1 2013-09-25 10:30", ListingFormat::Zvm,
       "name=BIG.DATA|time=2013-09-25 10:30:00/3|guessed"},
      {"PROFILE  EXEC     A1 V  17  19  1 2013-09-25 10:30:15 extra", std::nullopt},
      {"PROFILE  EXEC     a1 V  17  19  1 2013-09-25 10:30:15", std::nullopt},
  });
}

// Takes lines that the test above expects with "guessed" under Detect. A named server type removes
// only that mark; name, size and time come out the same, even when the type names another system
// than the one the line comes from.
TEST(FtpListingParser, GuessedFlagFollowsTheServerType) {
  const std::string vxworks = "       512    Jan-15-2023  10:30:00   docs   <DIR>";
  const std::string zvm =
      "PROFILE  EXEC     A1 V         17         19          1 2013-09-25 10:30";
  const std::string nonstop = "FILE1 101 2048 15-Jan-23 10:30:45 100,255 \"nunu\"";
  EXPECT_EQ(parse_all({vxworks}, ServerType::VxWorks),
            std::vector<std::string>{"name=docs|size=512|time=2023-01-15 10:30:00/4|dir"});
  EXPECT_EQ(parse_all({zvm}, ServerType::Zvm),
            std::vector<std::string>{"name=PROFILE.EXEC|size=323|time=2013-09-25 10:30:00/3"});
  EXPECT_EQ(parse_all({nonstop}, ServerType::HpNonStop),
            std::vector<std::string>{
                "name=FILE1|size=2048|time=2023-01-15 10:30:45/4|owner=100,255|perm=\"nunu\""});
  // Any other non-detecting type also clears it.
  EXPECT_EQ(parse_all({vxworks}, ServerType::Unix),
            std::vector<std::string>{"name=docs|size=512|time=2023-01-15 10:30:00/4|dir"});
}

// Ten lines leave two entries. The dot folders go although they parse, and the EPLF line goes
// because nothing follows its tab. Line ends may be any mix of CR and LF, even "\n\r"; if one of
// them were kept, it would become part of the name.
TEST(FtpListingParser, ListingDropsDotsBlankAndUnreadableLines) {
  const std::vector<std::string> lines = {
      "total 123\r\n",
      "drwxr-xr-x 2 u g 4096 Jan 15 10:30 .\r\n",
      "drwxr-xr-x 2 u g 4096 Jan 15 10:30 ..\r\r\n",
      "",
      "   \t ",
      "\r\n",
      "-rw-r--r-- 1 u g 1 Jan 15 10:30 first\n\r",
      "garbage line",
      "+m1000000000\t",
      "01-15-23  10:30PM       <DIR>          second",
  };
  EXPECT_EQ(parse_all(lines),
            (std::vector<std::string>{
                "name=first|size=1|time=2024-01-15 10:30:00/3|owner=u g|perm=-rw-r--r--",
                "name=second|time=2023-01-15 22:30:00/3|dir"}));
}

// The server's clock is 120 minutes ahead, so 10:30 in a line is 08:30 UTC. A day without a time
// is shifted as well: midnight of January 15 becomes 22:00 on January 14, still with precision 1.
// The EPLF time is already UTC and stays.
TEST(FtpListingParser, TimeZoneOffsetShiftsListTimesOnly) {
  const std::vector<std::string> lines = {
      "-rw-r--r-- 1 u g 1 Jan 15 10:30 unix",
      "01-15-23  10:30PM       <DIR>          dos",
      "+m1000000000,\teplf",
      "-rw-r--r-- 1 u g 1 Jan 15 2023 dayonly",
  };
  EXPECT_EQ(parse_all(lines, ServerType::Detect, 120),
            (std::vector<std::string>{
                "name=unix|size=1|time=2024-01-15 08:30:00/3|owner=u g|perm=-rw-r--r--",
                "name=dos|time=2023-01-15 20:30:00/3|dir", "name=eplf|time=2001-09-09 01:46:40/4",
                "name=dayonly|size=1|time=2023-01-14 22:00:00/1|owner=u g|perm=-rw-r--r--"}));
}

TEST(FtpListingParser, YearInferenceUsesTheServersClock) {
  // 23:30 UTC is already 00:30 the next day on a server one hour ahead.
  const auto utc_now = utc(2024, 3, 10, 23, 30);
  // An hour ahead of UTC the server's clock reads March 11 00:30, so March 12 00:00 is 23.5 hours
  // away, within the one day allowed, and the year is 2024. Without the offset it is 24.5 hours
  // away and becomes 2023. The expected times are UTC, hence 23:00 on March 11 in the first case.
  const std::vector<std::string> lines = {"-rw-r--r-- 1 u g 1 Mar 12 00:00 f"};
  EXPECT_EQ(describe_all(parse_listing(lines, ServerType::Detect, 60, utc_now)),
            std::vector<std::string>{
                "name=f|size=1|time=2024-03-11 23:00:00/3|owner=u g|perm=-rw-r--r--"});
  EXPECT_EQ(describe_all(parse_listing(lines, ServerType::Detect, 0, utc_now)),
            std::vector<std::string>{
                "name=f|size=1|time=2023-03-12 00:00:00/3|owner=u g|perm=-rw-r--r--"});
}

// Offsets count bytes, not characters. The ideographic space takes three bytes, so the second word
// starts at 7, and its accented letter takes two, which puts "d" at 13. Text made of white space
// alone gives no tokens, whatever kind of space it is.
TEST(FtpListingParser, SplitTokensAndSizes) {
  const auto tokens = split_tokens("  ab\u3000c\u00e9 \t d ");
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[0].text, "ab");
  EXPECT_EQ(tokens[0].offset, 2u);
  EXPECT_EQ(tokens[1].text, "c\u00e9");
  EXPECT_EQ(tokens[1].offset, 7u);
  EXPECT_EQ(tokens[2].text, "d");
  EXPECT_EQ(tokens[2].offset, 13u);
  EXPECT_TRUE(split_tokens(" \u2003 ").empty());

  // Commas are accepted only as complete groups of three behind a first group of one to three
  // digits. The largest 64-bit number passes and the next one does not, instead of wrapping to 0.
  // A sign, a letter or an empty text is no size.
  const std::vector<std::pair<const char*, std::optional<std::uint64_t>>> sizes = {
      {"0", 0u},
      {"1234", 1234u},
      {"1,234,567", 1234567u},
      {"12,345", 12345u},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},
      {"1,23", std::nullopt},
      {"1234,567", std::nullopt},
      {",123", std::nullopt},
      {"1,234,", std::nullopt},
      {"12a", std::nullopt},
      {"+12", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, value] : sizes) EXPECT_EQ(parse_listing_size(text), value) << text;
}

// Mixes three formats so that each thread keeps switching between them. State shared between
// parses without a lock, such as a cached pattern with its match data, could then show up as a
// result that differs from the single-threaded one.
TEST(FtpListingParser, ParallelParsesAgree) {
  std::vector<std::string> lines;
  for (int k = 0; k < 200; ++k) {
    lines.push_back(fmt::format("-rw-r--r-- 1 u g {} Jan 15 10:30 file{}", k, k));
    lines.push_back(fmt::format("01-15-23  10:30PM  {}  dos{}", k, k));
    lines.push_back(fmt::format("DATA{}.TXT;1 {} 15-JAN-2023 10:30", k, k));
  }
  const auto expected = parse_all(lines);
  // Each generated line must give an entry. Otherwise the comparisons at the end could pass on
  // short or empty results.
  ASSERT_EQ(expected.size(), lines.size());
  // All eight results exist before the first thread starts, so the references handed to the
  // threads stay valid and each thread writes to an element of its own.
  std::vector<std::vector<std::string>> results(8);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    // Capturing the loop's reference refers to the vector element, not to a variable that ends
    // with this turn of the loop, so the thread may go on using it.
    threads.emplace_back([&] { result = parse_all(lines); });
  }
  // The results may be read only after the joins, and destroying a thread that was not joined
  // would end the program.
  for (auto& t : threads) t.join();
  for (const auto& result : results) EXPECT_EQ(result, expected);
}

}  // namespace
}  // namespace quillon::engine::ftp
