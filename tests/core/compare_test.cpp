/*
 * Pins down how file names compare and how file list rows are ordered. Tables of hand-ordered
 * pairs fix the expected results, exhaustive loops over a small name list check that each mode is
 * a consistent order, and random texts are compared with a simple lower-casing reference. The list
 * tests build rows, sort them with file_list_is_less and look at the resulting names. The last
 * test then holds file_list_sort_order to the same comparator, so a change of ordering rules has
 * to reach both paths.
 */
#include "core/compare.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "core/unicode.hpp"

namespace quillon::core {
namespace {

// Reduces an ordering to -1, 0 or 1, which allows results to be negated and printed as plain
// numbers when an expectation fails.
int sign(std::strong_ordering o) { return o < 0 ? -1 : (o > 0 ? 1 : 0); }

// Modes travel as plain ints, so the tests can also pass numbers with no constant, such as 7 and
// 9, and expect them to behave like mode 0.
constexpr int kInsensitive = 0;
constexpr int kSensitive = 1;
constexpr int kNatural = 2;

// Each pair must sort a strictly before b in the mode.
TEST(NameCompare, OrderedPairsInEveryMode) {
  // Literals are split after some hex escapes because an escape swallows all hex digits that
  // follow: "\x9F" "e" in one piece would read as \x9Fe. The long digit runs do not fit in 64
  // bits, so digits cannot simply be converted to an integer. For è before É, raw bytes would give
  // the reverse (A8 above 89), but lower-casing É makes its last byte A9.
  const struct {
    int mode;
    std::string a;
    std::string b;
  } cases[] = {
      {kInsensitive, "a", "B"},
      {kInsensitive, "File", "file"},  // equal ignoring case: upper case first
      {kInsensitive, "STRASSE",
       "stra\xC3\x9F"
       "e"},  // ß lower-cases to itself
      {kInsensitive, "abc", "ABCD"},
      {kInsensitive, "Z", "\xC3\xA9"},                           // é after z
      {kInsensitive, "\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\xA9"},  // Été / éTé: ties by bytes
      {kInsensitive,
       "\xC3\xA9"
       "a",
       "\xC3\x89"
       "B"},  // éa before ÉB
      {kInsensitive, "file10", "file9"},
      {kInsensitive, "\xE2\x84\xAA", "l"},  // Kelvin sign lower-cases to k
      {kSensitive, "B", "a"},
      {kSensitive, "a", "a b"},
      {kSensitive, "Z", "\xC3\xA9"},
      {kSensitive, "\x7F", "\xC3\xA9"},  // bytes compare unsigned
      {kNatural, "file9", "file10"},
      {kNatural, "x2", "x02"},
      {kNatural, "x02", "x3"},
      {kNatural, "File10", "file10"},
      {kNatural, "a-1", "a1"},
      {kNatural, "a", "B"},
      {kNatural, "a9b", "a10a"},
      {kNatural, "a1b2", "a1b10"},
      {kNatural, "0", "00"},
      {kNatural, "1", "a"},  // "1" below "a" as characters
      {kNatural, "v1.9", "v1.10"},
      {kNatural, "a1x", "a12"},  // a shared leading digit is read with its whole run
      {kNatural, "x02", "x002"},
      {kNatural, "report-2024-000009.txt", "report-2024-000010.txt"},
      {kNatural, "a long shared prefix 1x", "a long shared prefix 12"},
      {kNatural, "a long shared prefix \xC3\xA8", "a long shared prefix \xC3\x89"},
      {kNatural, "\xC3\xA8", "\xC3\x89"},  // è before É: characters are read whole
      {kNatural, "x99999999999999999999999", "x100000000000000000000000"},
      {kNatural, "x123456789012345678901234", "x123456789012345678901235"},
      {kNatural,
       "\xC3\x89t\xC3\xA9"
       "2",
       "\xC3\xA9t\xC3\xA9"
       "10"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sign(compare_names_by_mode(c.a, c.b, c.mode)), -1)
        << c.a << " / " << c.b << " " << c.mode;
    // The swapped call catches a comparison that answers "less" whatever the order of its
    // arguments.
    EXPECT_EQ(sign(compare_names_by_mode(c.b, c.a, c.mode)), 1)
        << c.b << " / " << c.a << " " << c.mode;
  }
  for (int mode : {kInsensitive, kSensitive, kNatural, 9}) {
    EXPECT_EQ(sign(compare_names_by_mode("same", "same", mode)), 0);
    EXPECT_EQ(sign(compare_names_by_mode("", "", mode)), 0);
    EXPECT_EQ(sign(compare_names_by_mode("", "a", mode)), -1);
  }
  // An unknown mode compares like mode 0.
  EXPECT_EQ(sign(compare_names_by_mode("a", "B", 9)), -1);
}

// Differences in case alone compare equal here, while the table above puts "File10" before
// "file10" in mode kNatural. The mode comparison therefore adds a tie-break of its own, and code
// that calls natural_compare directly must expect 0 for names that are not identical.
TEST(NameCompare, NaturalCompareAloneIgnoresCase) {
  EXPECT_EQ(sign(natural_compare("File10", "file10")), 0);
  EXPECT_EQ(sign(natural_compare("\xC3\x89", "\xC3\xA9")), 0);
  EXPECT_EQ(sign(natural_compare("a01b", "a01B")), 0);
  EXPECT_EQ(sign(natural_compare("a", "ab")), -1);
  EXPECT_EQ(sign(natural_compare("ab", "a")), 1);
  // İ lower-cases to two characters, i and a combining dot, so it sorts after a plain i.
  EXPECT_EQ(sign(natural_compare("\xC4\xB0", "i")), 1);
  // The first of the two characters is still i, which decides against j before the combining dot
  // is reached.
  EXPECT_EQ(sign(natural_compare("\xC4\xB0", "j")), -1);
}

TEST(NameCompare, SortsAreConsistentOrders) {
  // Holds near-ties (x02 and x2, File9 and file9), the empty name and two ill-formed UTF-8 texts,
  // a stray FF and a lead byte without its continuation. There are no duplicates, so a result of 0
  // can come only from comparing a name with itself.
  std::vector<std::string> names = {"file10",
                                    "File9",
                                    "file9",
                                    "a-1",
                                    "a1",
                                    "x02",
                                    "x2",
                                    "\xC3\xA9t\xC3\xA9",
                                    "\xC3\x89T\xC3\x89",
                                    "Z",
                                    "z",
                                    "",
                                    "\xFF",
                                    "\xC3",
                                    "b 2",
                                    "b02",
                                    "b2"};
  for (int mode : {kInsensitive, kSensitive, kNatural}) {
    for (const auto& a : names) {
      for (const auto& b : names) {
        const auto ab = compare_names_by_mode(a, b, mode);
        // Swapping the arguments must flip the sign. When a and b are the same name, both sides
        // are 0.
        EXPECT_EQ(sign(ab), -sign(compare_names_by_mode(b, a, mode))) << a << " " << b;
        if (ab == 0) {
          EXPECT_EQ(a, b) << "every mode ends in a byte tie-break";
        }
        for (const auto& c : names) {
          // Transitivity: a before b and b before c must give a before c. The standard sorts
          // require it of their comparator, and a cycle among three names would make their
          // behavior undefined.
          if (ab < 0 && compare_names_by_mode(b, c, mode) < 0) {
            EXPECT_EQ(sign(compare_names_by_mode(a, c, mode)), -1) << a << " " << b << " " << c;
          }
        }
      }
    }
  }
}

TEST(NameCompare, CaseInsensitiveAgreesWithLowerCasingWholeTexts) {
  // Pieces that exercise the shortcuts: ASCII, one-to-two mappings (İ), the context-dependent
  // capital sigma, letters whose lower case is ASCII (Kelvin sign), ill-formed bytes.
  const std::string pieces[] = {"a",
                                "A",
                                "b",
                                "z",
                                "1",
                                " ",
                                "\xC4\xB0",
                                "i",
                                "\xCC\x87",
                                "\xCE\xA3",
                                "\xCF\x83",
                                "\xCF\x82",
                                "\xE2\x84\xAA",
                                "k",
                                "\xC3\x89",
                                "\xC3\xA9",
                                "\xFF",
                                "\xEF\xBF\xBD"};
  // The fixed seed and plain modulo, rather than a library distribution, give the same texts on
  // each run, so a failure can be reproduced.
  std::mt19937 rng(3);
  const auto random_text = [&] {
    std::string text;
    // Joins zero to four pieces. Such short texts often tie or share a prefix, and neighbors can
    // combine: i followed by the combining dot equals the lower case of İ, so that pair is decided
    // by the original bytes.
    for (int n = static_cast<int>(rng() % 5); n > 0; --n) text += pieces[rng() % std::size(pieces)];
    return text;
  };
  for (int round = 0; round < 20000; ++round) {
    const std::string a = random_text();
    const std::string b = random_text();
    auto want = utf8_to_lower(a).compare(utf8_to_lower(b)) <=> 0;
    // The tie-break uses the original texts, not the lowered ones: "A" and "a" both lower to "a",
    // then 0x41 against 0x61 puts "A" first.
    if (want == 0) want = a.compare(b) <=> 0;
    EXPECT_EQ(sign(compare_names_by_mode(a, b, kInsensitive)), sign(want)) << a << " / " << b;
  }
  // Final sigma: ΑΣ lower-cases to ας (not ασ), so it ties with ας and the bytes decide.
  EXPECT_EQ(sign(compare_names_by_mode("\xCE\x91\xCE\xA3", "\xCE\xB1\xCF\x82", kInsensitive)), -1);
}

// Builds a row with the fields most tests need. Omitting the size leaves it absent, which sorts
// differently from a size of 0; time, permissions and owner keep their defaults until a test sets
// them.
FileListRow row(std::string name, bool dir, std::optional<std::uint64_t> size = std::nullopt,
                std::string type = {}) {
  FileListRow r;
  r.name = std::move(name);
  r.is_dir = dir;
  r.size = size;
  r.type_text = std::move(type);
  return r;
}

// Takes the rows by value, so one list can be sorted repeatedly from the same starting order. The
// stable sort keeps rows that compare equal in input order, which makes the returned names
// predictable.
std::vector<std::string> sorted_names(std::vector<FileListRow> rows, int grouping, int column,
                                      bool ascending, int mode = kInsensitive) {
  std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
    return file_list_is_less(a, b, grouping, column, ascending, mode);
  });
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.name);
  return names;
}

using Names = std::vector<std::string>;

TEST(FileListOrder, GroupingAndNameDirection) {
  const std::vector<FileListRow> rows = {row("b.txt", false, 5), row("Docs", true),
                                         row("a.txt", false, 7), row("bin", true)};
  EXPECT_EQ(sorted_names(rows, 0, 0, true), (Names{"bin", "Docs", "a.txt", "b.txt"}));
  // Descending reverses the names within the groups, but the folders stay in front under grouping
  // 0.
  EXPECT_EQ(sorted_names(rows, 0, 0, false), (Names{"Docs", "bin", "b.txt", "a.txt"}));
  EXPECT_EQ(sorted_names(rows, 1, 0, true), (Names{"a.txt", "b.txt", "bin", "Docs"}));
  EXPECT_EQ(sorted_names(rows, 2, 0, true), (Names{"a.txt", "b.txt", "bin", "Docs"}));
  // This direction tells grouping 2 (files first) from grouping 1 (mixed). Ascending, both give
  // the same list for these names; descending, a mixed list would start with Docs and bin.
  EXPECT_EQ(sorted_names(rows, 2, 0, false), (Names{"b.txt", "a.txt", "Docs", "bin"}));
  EXPECT_EQ(sorted_names(rows, 0, 0, true, kSensitive), (Names{"Docs", "bin", "a.txt", "b.txt"}));
}

TEST(FileListOrder, SizeColumn) {
  const std::vector<FileListRow> rows = {row("c", false, 10),  row("dir", true),
                                         row("b", false, 10),  row("a", false, 99),
                                         row("nosize", false), row("d", false, 1)};
  // Mixed: rows without a size first ascending, last descending; equal sizes by name.
  EXPECT_EQ(sorted_names(rows, 1, 1, true), (Names{"dir", "nosize", "d", "b", "c", "a"}));
  // Not the ascending list reversed: b and c share size 10 and stay in ascending name order, as do
  // dir and nosize, which have no size.
  EXPECT_EQ(sorted_names(rows, 1, 1, false), (Names{"a", "b", "c", "d", "dir", "nosize"}));
  // Any column number outside 0..5 sorts by size.
  EXPECT_EQ(sorted_names(rows, 1, 42, true), sorted_names(rows, 1, 1, true));
  EXPECT_EQ(sorted_names(rows, 1, -1, false), sorted_names(rows, 1, 1, false));
  // Folders without a size still come first in their group.
  EXPECT_EQ(sorted_names(rows, 0, 1, false), (Names{"dir", "a", "b", "c", "d", "nosize"}));
}

TEST(FileListOrder, TypeModifiedPermissionsOwner) {
  std::vector<FileListRow> rows = {row("b.txt", false, 1, "TXT file"),
                                   row("a.TXT", false, 1, "TXT file"),
                                   row("c.bin", false, 1, "BIN file")};
  EXPECT_EQ(sorted_names(rows, 0, 2, true), (Names{"c.bin", "a.TXT", "b.txt"}));
  // Descending: the key is reversed, the name tie-break stays ascending.
  EXPECT_EQ(sorted_names(rows, 0, 2, false), (Names{"a.TXT", "b.txt", "c.bin"}));

  using namespace std::chrono;
  const FileTime t0 = sys_days{2024y / 1 / 2} + 10h;
  // One nanosecond is enough to put b.txt after a.TXT, although the name tie-break would order
  // them the other way.
  rows[0].modified = t0 + 1ns;  // b.txt: fractions count
  rows[1].modified = t0;        // a.TXT
  // c.bin has no time
  EXPECT_EQ(sorted_names(rows, 0, 3, true), (Names{"c.bin", "a.TXT", "b.txt"}));
  EXPECT_EQ(sorted_names(rows, 0, 3, false), (Names{"b.txt", "a.TXT", "c.bin"}));

  // Permissions sort as text: the fourth character, '-' against 'x', puts the two equal values
  // before a.TXT, and their names settle the tie.
  rows[0].permissions = "-rw-r--r--";
  rows[1].permissions = "-rwxr-xr-x";
  rows[2].permissions = "-rw-r--r--";
  EXPECT_EQ(sorted_names(rows, 0, 4, true), (Names{"b.txt", "c.bin", "a.TXT"}));
  rows[0].owner = "zed";
  rows[1].owner = "Zed";
  rows[2].owner = "amy";
  // Owners compare by case even though the name mode is kInsensitive: "Zed", "amy", "zed", since
  // 'Z' is below 'a' in ASCII.
  EXPECT_EQ(sorted_names(rows, 0, 5, true), (Names{"a.TXT", "c.bin", "b.txt"}));
  EXPECT_EQ(sorted_names(rows, 0, 5, false), (Names{"b.txt", "c.bin", "a.TXT"}));
}

TEST(FileListOrder, StableForEqualRows) {
  std::vector<FileListRow> rows = {row("x", false, 1), row("x", false, 1)};
  // The owner is not part of the size order, so it can mark which of two otherwise equal rows came
  // first.
  rows[0].owner = "first";
  rows[1].owner = "second";
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return file_list_is_less(a, b, 0, 1, false, kInsensitive);
  });
  EXPECT_EQ(rows[0].owner, "first");
  // Equal rows must be "not less" in both directions. Implementing descending as the negation of
  // ascending would return true here and break the strict ordering that sorting relies on.
  EXPECT_FALSE(file_list_is_less(rows[0], rows[1], 0, 0, true, kNatural));
  EXPECT_FALSE(file_list_is_less(rows[1], rows[0], 0, 0, false, kNatural));
}

TEST(FileListOrder, PreparedKeysGiveTheSameOrderAsTheComparator) {
  std::mt19937 rng(5);
  // Chosen to strain key building: '/' and ':' are the ASCII neighbors of the digits, "\xC8\xBA"
  // grows from two bytes to three when lower-cased, and several names differ just in case or
  // leading zeros.
  const char* const names[] = {"a",
                               "A",
                               "b10",
                               "b9",
                               "B9",
                               "\xC3\xA9t\xC3\xA9",
                               "\xC3\x89T\xC3\x89",
                               "\xCE\x91\xCE\xA3",
                               "\xCE\xB1\xCF\x82",
                               "\xC4\xB0x",
                               "ix",
                               "x02",
                               "x2",
                               "x002",
                               "\xFF",
                               "",
                               "a-1",
                               "a1",
                               "a1b",
                               "a01b",
                               "0",
                               "00",
                               "9x",
                               "10",
                               "a/1",
                               "a:1",
                               "\xC3\xA9"
                               "1",
                               "\xC3\xA9\xC3\x89",
                               "\xFF\xFE",
                               "\xC8\xBA"};
  // Lengths fall around eight bytes: "TXT fil" has seven, "TXT file" exactly eight, and two longer
  // texts continue from those same eight.
  const char* const texts[] = {"",     "TXT file",   "txt file", "-rw-r--r--",
                               "root", "TXT file 2", "TXT fil",  "TXT file\xC3\xA9"};
  // The last prefix needs its explicit length, because construction from a plain literal would
  // stop at the zero byte.
  const std::string prefixes[] = {"12345678",
                                  "ABCDEFGHabcdefgh",
                                  "abcdefghABCDEFGH",
                                  "Holiday photos from the summer of 2023 ",
                                  "holiday photos from the summer of 2023 ",
                                  std::string("x\0", 2)};
  std::vector<FileListRow> rows(300);
  for (auto& r : rows) {
    r.name = names[rng() % std::size(names)];
    if (rng() % 3 == 0) r.name += names[rng() % std::size(names)];
    // Runs of 254 to 256 digits cross the width of the counts in the prepared natural keys.
    if (rng() % 8 == 0) r.name += std::string(254 + rng() % 3, static_cast<char>('0' + rng() % 2));
    // Puts 9 or 09 in front, so numbers of equal value with and without a leading zero can meet.
    // Before a name such as "10" the digits merge into one run, 910 or 0910.
    if (rng() % 8 == 0) r.name = std::string(rng() % 2, '0') + "9" + r.name;
    // Prefixes of a word, two words and more, shared by many names and in both cases: the
    // order reads keys eight bytes at a time.
    if (rng() % 2 == 0) r.name = prefixes[rng() % std::size(prefixes)] + r.name;
    r.is_dir = rng() % 4 == 0;
    if (rng() % 3 != 0) r.size = rng() % 4;
    // Times run from -2 to 2 nanoseconds around the epoch, so a key that treated the count as
    // unsigned would sort negative times last. The cast comes before the subtraction to keep it
    // signed.
    if (rng() % 3 != 0)
      r.modified = FileTime(std::chrono::nanoseconds(static_cast<std::int64_t>(rng() % 5) - 2));
    r.type_text = texts[rng() % std::size(texts)];
    r.permissions = texts[rng() % std::size(texts)];
    r.owner = texts[rng() % std::size(texts)];
  }
  for (int grouping : {0, 1, 2}) {
    for (int column : {0, 1, 2, 3, 4, 5, 9}) {
      for (bool ascending : {true, false}) {
        for (int mode : {kInsensitive, kSensitive, kNatural, 7}) {
          // The expected result is a list of row indices, sorted stably with the comparator.
          // Comparing whole index lists also checks that equal rows keep their input order, which
          // comparing names would not reveal.
          std::vector<std::size_t> want(rows.size());
          std::iota(want.begin(), want.end(), std::size_t{0});
          std::stable_sort(want.begin(), want.end(), [&](std::size_t a, std::size_t b) {
            return file_list_is_less(rows[a], rows[b], grouping, column, ascending, mode);
          });
          EXPECT_EQ(file_list_sort_order(rows, grouping, column, ascending, mode), want)
              << grouping << " " << column << " " << ascending << " " << mode;
        }
      }
    }
  }
  EXPECT_TRUE(file_list_sort_order({}, 0, 0, true, 0).empty());
}

}  // namespace
}  // namespace quillon::core
