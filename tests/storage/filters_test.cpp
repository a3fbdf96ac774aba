/*
 * Checks the filter rules from a single condition up to the stored settings file. Small builders
 * make conditions, filters and directory entries, which go first to filter_matches, where true
 * means "hide", and then to the functions that take a list of filters with a parallel list of
 * on/off flags. The date tests fix the time zone, because a modification time is turned into a
 * local calendar day before it is compared. The later tests cover parsing and validation, the sets
 * whose flag lists must stay as long as the filter list, and loading and saving in a temporary
 * settings folder.
 */
#include "storage/filters.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <thread>

#include "storage/xml.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"
#include "test_util.hpp"

namespace quillon::storage {
namespace {

using std::chrono::day;
using std::chrono::month;
using std::chrono::year;

// Parsing comes last because it works from the kind and the text: the same text can become a
// number, a date or nothing usable. A condition built without this step would lack the parsed
// value that the size and date tests compare with.
FilterCondition cond(FilterKind kind, std::int32_t code, std::string value) {
  FilterCondition c;
  c.kind = kind;
  c.condition = code;
  c.value = std::move(value);
  filter_condition_parse_value(c);
  return c;
}

// With one condition and the default MatchType::All, the filter's result is simply that
// condition's result, which lets a table row test a condition in isolation.
Filter one_condition(FilterCondition c, bool match_case = false, MatchType type = MatchType::All) {
  Filter f;
  f.name = "f";
  f.match_case = match_case;
  f.match_type = type;
  f.conditions.push_back(std::move(c));
  return f;
}

// The defaults describe a plain file of known size with no attributes, date or permissions, so a
// test changes just the fields it is about. A default entry therefore also serves as the "undated"
// case.
struct Entry {
  std::string name = "file.txt";
  std::string path = "/home/me/file.txt";
  bool is_dir = false;
  bool size_known = true;
  std::int64_t size = 100;
  std::int64_t attributes = 0;
  // This is already a local calendar day. filter_matches does no time zone conversion; the
  // functions that take a time point do that themselves.
  std::optional<FilterDate> date;
  std::string permissions;
};

// Takes a callable that edits a default entry in place, so the result can initialise a variable or
// be passed straight to a call.
template <typename F>
Entry make_entry(F&& set) {
  Entry e;
  set(e);
  return e;
}

// Tests one filter directly, with no on/off flag involved. True means the entry would be hidden,
// the opposite sense of filter_apply_to_entry.
bool hides(const Filter& f, const Entry& e) {
  return filter_matches(f, e.name, e.path, e.is_dir, e.size_known, e.size, e.attributes, e.date,
                        e.permissions);
}

TEST(FilterMatch, EachConditionKind) {
  using K = FilterKind;
  const FilterDate d = year(2010) / month(7) / day(18);
  Entry readme = make_entry([](Entry& e) {
    e.name = "README";
    e.path = "/src/README";
  });
  // For sizes, code 0 is "greater than", 1 is "equal" and 3 is "less than". 5000 is greater than
  // 1000 but not greater than 5000, so the bound itself is excluded. An unknown size fails even
  // "greater than 1", although the entry still carries the number 100.
  Entry big = make_entry([](Entry& e) { e.size = 5000; });
  Entry unknown_size = make_entry([](Entry& e) { e.size_known = false; });
  // Attribute values are bit masks, and "is set" wants every bit of the mask. These two flags
  // cover 8 and 16, so 24 matches, while 9 = 8 + 1 fails because bit 1 is missing.
  Entry hidden_ro = make_entry(
      [](Entry& e) { e.attributes = attribute_bit::kHidden | attribute_bit::kReadOnly; });
  // This text becomes 493 (octal 755). Mask 448 is the owner's three bits, which are set; 2 is
  // write for others, which is clear; 16 is write for the group, also clear, so asking for it to
  // be set fails.
  Entry perms = make_entry([](Entry& e) { e.permissions = "drwxr-xr-x"; });
  // Dates compare by whole days: code 0 is "before", 1 "on the day" and 3 "after". An entry
  // without a date, or a condition whose text is not a date, does not match.
  Entry dated = make_entry([&](Entry& e) { e.date = d; });
  Entry undated{};
  Entry unicode = make_entry([](Entry& e) { e.name = "\xc3\x84rger.TXT"; });  // Ärger.TXT

  struct Row {
    FilterCondition c;
    bool match_case;
    // The rows point at the entries above, so those must be named locals that outlive the table.
    const Entry* entry;
    bool expected;
  };
  const Row rows[] = {
      // Names: every comparison, with and without letter case.
      {cond(K::Filename, 1, "readme"), false, &readme, true},
      {cond(K::Filename, 1, "readme"), true, &readme, false},
      {cond(K::Filename, 0, "EAD"), false, &readme, true},
      {cond(K::Filename, 2, "rea"), false, &readme, true},
      {cond(K::Filename, 3, "ME"), true, &readme, true},
      {cond(K::Filename, 5, "xyz"), false, &readme, true},
      {cond(K::Filename, 5, "ead"), false, &readme, false},
      {cond(K::Filename, 6, "README2"), true, &readme, true},
      {cond(K::Filename, 6, "readme"), false, &readme, false},
      {cond(K::Filename, 9, "README"), true, &readme, false},             // unknown code
      {cond(K::Filename, 1, "\xc3\xa4rger.txt"), false, &unicode, true},  // Unicode lower-casing
      {cond(K::Filename, 1, "\xc3\xa4rger.txt"), true, &unicode, false},
      // Regular expressions: unanchored, case through "(?i)".
      {cond(K::Filename, 4, "^read"), false, &readme, true},
      {cond(K::Filename, 4, "^read"), true, &readme, false},
      {cond(K::Filename, 4, "AD.E$"), true, &readme, true},
      {cond(K::Filename, 4, "^\\p{Lu}rger"), true, &unicode, true},
      {cond(K::Filename, 4, "(unclosed"), false, &readme, false},
      // Paths, and unknown kinds tested like paths.
      {cond(K::Path, 2, "/src/"), false, &readme, true},
      {cond(static_cast<K>(42), 0, "src"), false, &readme, true},
      // Sizes.
      {cond(K::Filesize, 0, "1000"), false, &big, true},
      {cond(K::Filesize, 0, "5000"), false, &big, false},
      {cond(K::Filesize, 1, " 5000 "), false, &big, true},
      {cond(K::Filesize, 2, "5000"), false, &big, false},
      {cond(K::Filesize, 3, "6000"), false, &big, true},
      {cond(K::Filesize, 7, "1"), false, &big, false},
      {cond(K::Filesize, 0, "1"), false, &unknown_size, false},
      // Attributes and permissions.
      {cond(K::Attribute, 0, "8"), false, &hidden_ro, true},
      {cond(K::Attribute, 0, "24"), false, &hidden_ro, true},
      {cond(K::Attribute, 0, "9"), false, &hidden_ro, false},
      {cond(K::Attribute, 0, "0"), false, &hidden_ro, false},  // "is set" 0 never counts
      {cond(K::Attribute, 1, "0"), false, &hidden_ro, true},   // "is unset" 0 always counts
      {cond(K::Attribute, 1, "32"), false, &hidden_ro, true},
      {cond(K::Attribute, 1, "16"), false, &hidden_ro, false},
      {cond(K::Permission, 0, "448"), false, &perms, true},
      {cond(K::Permission, 1, "2"), false, &perms, true},
      {cond(K::Permission, 0, "16"), false, &perms, false},
      // Dates.
      {cond(K::Date, 1, "2010-07-18"), false, &dated, true},
      {cond(K::Date, 0, "2010-07-19"), false, &dated, true},
      {cond(K::Date, 2, "2010-07-18"), false, &dated, false},
      {cond(K::Date, 3, "2010-07-17"), false, &dated, true},
      {cond(K::Date, 1, "2010-07-18"), false, &undated, false},
      {cond(K::Date, 1, "not a date"), false, &dated, false},
  };
  for (const auto& r : rows) {
    // The filter is rebuilt for each row, so no state carries over, and a failed check does not
    // stop the rows after it.
    EXPECT_EQ(hides(one_condition(r.c, r.match_case), *r.entry), r.expected)
        << "kind " << static_cast<int>(r.c.kind) << " code " << r.c.condition << " value '"
        << r.c.value << "' case " << r.match_case;
  }
}

TEST(FilterMatch, MatchTypesAndSkippedConditions) {
  Filter f;
  f.name = "f";
  // The default name ends in ".txt", so the first condition holds for all three entries and the
  // size decides. Size 10 meets one of two conditions, which satisfies Any and NotAll but not All
  // or None. Size 5000 meets both. An unknown size counts as not met, so it fails All and
  // satisfies NotAll.
  f.conditions = {cond(FilterKind::Filename, 3, ".txt"), cond(FilterKind::Filesize, 0, "1000")};
  Entry small = make_entry([](Entry& e) { e.size = 10; });
  Entry large = make_entry([](Entry& e) { e.size = 5000; });
  Entry unknown = make_entry([](Entry& e) { e.size_known = false; });
  struct Row {
    MatchType type;
    const Entry* entry;
    bool expected;
  };
  const Row rows[] = {
      {MatchType::All, &large, true},     {MatchType::All, &small, false},
      {MatchType::All, &unknown, false},  {MatchType::Any, &small, true},
      {MatchType::None, &small, false},   {MatchType::NotAll, &small, true},
      {MatchType::NotAll, &large, false}, {MatchType::NotAll, &unknown, true},
  };
  for (const auto& r : rows) {
    f.match_type = r.type;
    EXPECT_EQ(hides(f, *r.entry), r.expected) << static_cast<int>(r.type);
  }
  // A lone skipped condition: under None the filter matches.
  Filter size_only = one_condition(cond(FilterKind::Filesize, 0, "1"), false, MatchType::None);
  // The size condition cannot hold without a size, so no condition is met, which is what None asks
  // for.
  EXPECT_TRUE(hides(size_only, unknown));
  size_only.match_type = MatchType::All;
  EXPECT_FALSE(hides(size_only, unknown));
  // Files and folders, and a filter without conditions.
  Filter dirs_only = one_condition(cond(FilterKind::Filename, 0, "a"));
  // The name condition holds for both entries below; the kind of entry alone decides, and the file
  // stays visible.
  dirs_only.filter_files = false;
  EXPECT_FALSE(hides(dirs_only, make_entry([](Entry& e) { e.name = "a"; })));
  EXPECT_TRUE(hides(dirs_only, make_entry([](Entry& e) {
                      e.name = "a";
                      e.is_dir = true;
                    })));
  Filter empty;
  // None over an empty list would be true by plain logic and hide everything. A filter without
  // conditions has to be treated apart so that it hides nothing.
  empty.match_type = MatchType::None;
  EXPECT_FALSE(hides(empty, Entry{}));
}

// The last nine characters are weighted 256 down to 1, and a text shorter than nine gives 0. For
// rwxr-xr-x that is 256+128+64 + 32+8 + 4+1 = 493. The last row shows that a position need not
// hold its own letter: an "x" in the read place counts, while a space, like a dash, does not.
TEST(FilterMatch, PermissionBits) {
  EXPECT_EQ(filter_permission_bits("drwxr-xr-x"), 493);
  EXPECT_EQ(filter_permission_bits("rwxr-xr-"), 0);  // 8 characters
  EXPECT_EQ(filter_permission_bits("-rw-r--r--"), 420);
  EXPECT_EQ(filter_permission_bits("---------"), 0);
  EXPECT_EQ(filter_permission_bits("xxx   xxx"), 256 + 128 + 64 + 4 + 2 + 1);
}

TEST(FilterRegexCache, CompilesOnceAndEmptiesPastSixtyFour) {
  // The exact sizes below hold only if the cache starts out empty. A new thread provides that
  // whatever the other tests have looked up, since the cache belongs to the thread.
  std::thread([] {
    auto a = filter_regex_lookup("^a", false);
    ASSERT_TRUE(a);
    EXPECT_EQ(filter_regex_lookup("^a", false), a);  // the same compiled expression
    EXPECT_NE(filter_regex_lookup("^a", true), a);   // another case flag, another entry
    EXPECT_FALSE(filter_regex_lookup("(", true));
    EXPECT_EQ(filter_regex_cache_size(), 3u);
    EXPECT_FALSE(filter_regex_lookup("(", true));  // remembered as invalid
    EXPECT_EQ(filter_regex_cache_size(), 3u);
    // The three entries so far and 62 new patterns make 65. The limit is tested before an
    // insertion, so the cache may reach 65; the next new pattern finds it above 64, empties it and
    // is then stored alone.
    for (int i = 0; i < 62; ++i) filter_regex_lookup("p" + std::to_string(i), true);
    EXPECT_EQ(filter_regex_cache_size(), 65u);
    filter_regex_lookup("next", true);
    EXPECT_EQ(filter_regex_cache_size(), 1u);
  }).join();
}

TEST(FilterApply, EnabledFiltersAndLocalDates) {
  testutil::TimeZoneGuard tz("America/New_York");
  FilterData data = filter_builtin_sets();
  // The flags run parallel to the filters by index. The lambda below captures them by reference,
  // so switching one on affects its next call.
  std::vector<bool> enabled(data.filters.size(), false);
  auto visible = [&](std::string_view name, bool is_dir) {
    return filter_apply_to_entry(data.filters, enabled, name,
                                 std::string("/x/") + std::string(name), is_dir, true, 1,
                                 std::nullopt);
  };
  EXPECT_TRUE(visible(".git", true));
  enabled[0] = true;  // Source control folders
  EXPECT_FALSE(visible(".git", true));
  EXPECT_TRUE(visible(".GIT", true));  // match case on
  // The source control filter applies to folders, so a file of the same name stays visible.
  EXPECT_TRUE(visible(".git", false));
  enabled[4] = true;  // Show only images
  EXPECT_FALSE(visible("notes.txt", false));
  // The image filter ignores letter case, unlike the source control filter, which is still
  // switched on here.
  EXPECT_TRUE(visible("photo.PNG", false));
  // A list shorter than the filters counts the rest as off.
  EXPECT_TRUE(filter_apply_to_entry(data.filters, {true}, "notes.txt", "/notes.txt", false, true, 1,
                                    std::nullopt));

  // 2010-07-19 03:30 UTC is 23:30 on the 18th in New York.
  Filter on_day = one_condition(cond(FilterKind::Date, 1, "2010-07-18"));
  const auto when = std::chrono::sys_days(year(2010) / month(7) / day(19)) + std::chrono::hours(3) +
                    std::chrono::minutes(30);
  EXPECT_FALSE(
      filter_apply_to_entry(std::span(&on_day, 1), {true}, "n", "/n", false, true, 1, when));
  // Without a modification time the date condition cannot hold, so the entry stays visible.
  EXPECT_TRUE(filter_apply_to_entry(std::span(&on_day, 1), {true}, "n", "/n", false, true, 1,
                                    std::nullopt));
  // Paths that are not UTF-8 are matched with replacement characters.
  Filter path_filter = one_condition(cond(FilterKind::Path, 0, "\xef\xbf\xbd"));
  // The byte 0xff can't occur in UTF-8 and becomes U+FFFD, whose encoding is the three bytes in
  // the condition. The match hides the entry instead of the conversion failing.
  EXPECT_FALSE(filter_apply_to_entry(std::span(&path_filter, 1), {true}, "n",
                                     std::filesystem::path("/bad\xff/n"), false, true, 1,
                                     std::nullopt));
}

// The whole rule set tested at once gives what each filter gives on its own: the name and path
// lowered once for all the filters, a match-case filter after one that is not, Unicode values,
// expressions, permissions, and dates in the local zone only read when a condition asks. The
// rules made ready once (FilterMatcher) tell the same, one entry after another.
TEST(FilterHidesEntry, AgreesWithEachFilterAlone) {
  testutil::TimeZoneGuard tz("America/New_York");
  std::vector<Filter> filters = {
      one_condition(cond(FilterKind::Filename, text_code::kEndsWith, ".TMP")),
      one_condition(cond(FilterKind::Filename, text_code::kContains, "Draft"), true),
      one_condition(cond(FilterKind::Filename, text_code::kBeginsWith, "\xc3\x89t\xc3\xa9")),
      one_condition(cond(FilterKind::Filename, text_code::kMatchesRegex, "^[0-9]+$")),
      one_condition(cond(FilterKind::Path, text_code::kContains, "/CACHE/")),
      one_condition(cond(FilterKind::Permission, 0, "2")),
      one_condition(cond(FilterKind::Date, 1, "2010-07-18")),
      // The UTC day of 2010-03-14 holds New York's change to summer time.
      one_condition(cond(FilterKind::Date, 1, "2010-03-13")),
      one_condition(cond(FilterKind::Filesize, 0, "1000")),
  };
  // This relies on the size rule being last in the list. It makes the two "big" cases differ: the
  // 5000-byte file is hidden, the folder is not.
  filters.back().filter_dirs = false;
  // 03:30 UTC is 23:30 on the 18th at summer time's UTC-4, and an hour later it is the 19th. With
  // the winter offset of UTC-5 the later time would still fall on the 18th and be hidden wrongly.
  const auto new_york_evening = std::chrono::sys_days(year(2010) / month(7) / day(19)) +
                                std::chrono::hours(3) + std::chrono::minutes(30);
  // 04:30 UTC is 23:30 on the 13th at UTC-5, as the clocks change later that day, at 07:00 UTC.
  // Applying the summer offset to the whole UTC day would give 00:30 on the 14th and miss the
  // match.
  const auto before_summer_time = std::chrono::sys_days(year(2010) / month(3) / day(14)) +
                                  std::chrono::hours(4) + std::chrono::minutes(30);
  struct Case {
    std::string name;
    std::string path;
    bool is_dir;
    std::int64_t size;
    std::optional<std::chrono::system_clock::time_point> modified;
    std::string permissions;
    // Written out by hand, so that the ways of asking can't pass by agreeing on the same wrong
    // answer.
    bool hidden;  // by the rules all switched on
  };
  const std::vector<Case> cases = {
      {"notes.txt", "/home", false, 10, std::nullopt, "-r--r--r--", false},
      {"old.tmp", "/home", false, 10, std::nullopt, "", true},
      {"draft.doc", "/home", false, 10, std::nullopt, "", false},
      {"Draft.doc", "/home", false, 10, std::nullopt, "", true},
      {"\xc3\xa9T\xc3\x89 report", "/home", false, 10, std::nullopt, "", true},
      {"12345", "/home", true, 0, std::nullopt, "", true},
      {"a", "/var/cache/x", false, 10, std::nullopt, "", true},
      {"a", "/home", false, 10, std::nullopt, "-rw-rw-rw-", true},
      {"a", "/home", false, 10, new_york_evening, "", true},
      {"a", "/home", false, 10, new_york_evening + std::chrono::hours(1), "", false},
      {"a", "/home", false, 10, before_summer_time, "", true},
      {"a", "/home", false, 10, before_summer_time + std::chrono::hours(1), "", false},
      {"big", "/home", false, 5000, std::nullopt, "", true},
      {"big", "/home", true, 5000, std::nullopt, "", false},
  };
  // Built once and used for every case, so anything it keeps from one entry must not affect the
  // next.
  const FilterMatcher all_on(filters, std::vector<bool>(filters.size(), true));
  EXPECT_TRUE(all_on.active());
  EXPECT_FALSE(FilterMatcher(filters, std::vector<bool>(filters.size(), false)).active());
  for (const Case& c : cases) {
    FilterEntry entry{c.name, c.path, c.is_dir, true, c.size, 0, c.modified, c.permissions};
    // filter_matches wants a local day, while FilterEntry carries the time point and leaves the
    // conversion to the code under test.
    const std::optional<FilterDate> date =
        c.modified ? filter_local_date(*c.modified) : std::optional<FilterDate>();
    bool hidden_by_one = false;
    for (std::size_t i = 0; i < filters.size(); ++i) {
      const bool alone = filter_matches(filters[i], c.name, c.path, c.is_dir, true, c.size, 0, date,
                                        c.permissions);
      // With a single flag on, the list functions must give exactly that filter's own result.
      // Filters combine as "or": one match is enough to hide the entry, which is how hidden_by_one
      // is gathered.
      std::vector<bool> only(filters.size(), false);
      only[i] = true;
      EXPECT_EQ(filter_hides_entry(filters, only, entry), alone) << c.name << " rule " << i;
      EXPECT_EQ(FilterMatcher(filters, only).hides(entry), alone) << c.name << " rule " << i;
      hidden_by_one = hidden_by_one || alone;
    }
    EXPECT_EQ(hidden_by_one, c.hidden) << c.name;
    EXPECT_EQ(filter_hides_entry(filters, std::vector<bool>(filters.size(), true), entry),
              hidden_by_one)
        << c.name;
    EXPECT_EQ(all_on.hides(entry), hidden_by_one) << c.name;
    EXPECT_FALSE(filter_hides_entry(filters, std::vector<bool>(filters.size(), false), entry));
  }
}

// A UTC day in which the zone's offset changes: London's clocks went forward at 01:00 UTC on
// 28 March 2010, so 23:30 UTC that day was already half past midnight on the 29th.
TEST(FilterHidesEntry, LocalDatesAcrossAChangeOfTheZonesOffset) {
  testutil::TimeZoneGuard tz("Europe/London");
  const std::vector<Filter> filters = {one_condition(cond(FilterKind::Date, 1, "2010-03-29"))};
  const std::vector<bool> on = {true};
  const FilterMatcher matcher(filters, on);
  const auto day_start = std::chrono::sys_days(year(2010) / month(3) / day(28));
  // At 22:30 UTC it is 23:30 on the 28th in London, at 23:30 UTC it is 00:30 on the 29th. The
  // offset at the start of the day, zero, would leave both on the 28th. The last time goes back
  // before the change, so a matcher that kept the later offset would be tested on it too.
  for (const auto& [at, hidden] : {std::pair{day_start + std::chrono::minutes(22 * 60 + 30), false},
                                   {day_start + std::chrono::minutes(23 * 60 + 30), true},
                                   {day_start + std::chrono::minutes(30), false}}) {
    const FilterEntry entry{"a", "/", false, true, 1, 0, at, ""};
    EXPECT_EQ(filter_hides_entry(filters, on, entry), hidden);
    EXPECT_EQ(matcher.hides(entry), hidden);
  }
}

TEST(FilterValues, ParseAndValidate) {
  EXPECT_EQ(cond(FilterKind::Filesize, 0, " 42 ").number, 42);
  EXPECT_EQ(cond(FilterKind::Filesize, 0, "+42").number, 42);
  // Text that is no number and a number too large for 64 bits both become -1. A typed "-1" can't
  // be told from these, and validation rejects it with the same message.
  EXPECT_EQ(cond(FilterKind::Filesize, 0, "-").number, -1);
  EXPECT_EQ(cond(FilterKind::Filesize, 0, "99999999999999999999").number, -1);
  EXPECT_EQ(cond(FilterKind::Date, 0, " 2010-07-18 ").date, year(2010) / month(7) / day(18));
  // The form is right but February has no 30th day, so no date is stored.
  EXPECT_EQ(cond(FilterKind::Date, 0, "2010-02-30").date, std::nullopt);

  auto message = [](Filter f) {
    auto r = filter_validate(f);
    return r ? std::string() : r.error();
  };
  // This filter also has a broken expression; the message expected below shows that the name is
  // checked first.
  Filter blank_name = one_condition(cond(FilterKind::Filename, 4, "("));
  blank_name.name = "   ";
  EXPECT_EQ(message(blank_name), "Give the filter a name.");
  Filter none;
  none.name = "n";
  EXPECT_EQ(message(none), "Each filter needs at least one condition.");
  // An unreadable date or permission value gets the same message as an empty one, while sizes and
  // expressions have their own. A negative attribute mask is accepted, a negative size is not.
  const std::pair<FilterCondition, const char*> cases[] = {
      {cond(FilterKind::Filename, 0, ""), "A condition is missing its value"},
      {cond(FilterKind::Path, 4, "(unclosed"), "That regular expression isn't valid"},
      {cond(FilterKind::Filename, 4, "ok.*"), ""},
      {cond(FilterKind::Filesize, 0, " 42 "), ""},
      {cond(FilterKind::Filesize, 0, "+42"), ""},
      {cond(FilterKind::Filesize, 0, "-1"), "That size isn't a valid number"},
      {cond(FilterKind::Filesize, 0, "abc"), "That size isn't a valid number"},
      {cond(FilterKind::Date, 0, "2010-07-18"), ""},
      {cond(FilterKind::Date, 0, "18.07.2010"), "A condition is missing its value"},
      {cond(FilterKind::Attribute, 0, "-4"), ""},
      {cond(FilterKind::Permission, 0, "x"), "A condition is missing its value"},
  };
  for (const auto& [c, expected] : cases) {
    EXPECT_EQ(message(one_condition(c)), expected) << c.value;
  }

  std::vector<Filter> filters = {one_condition(cond(FilterKind::Filename, 0, "a"))};
  filters[0].name = "Mine";
  EXPECT_EQ(filter_name_validate(filters, " ", false, 0).error(), "Give the filter a name.");
  EXPECT_EQ(filter_name_validate(filters, "Mine", false, 0).error(),
            "A filter with that name already exists");
  // The flag says that the filter at the given index is being edited, so its own name is no clash.
  // Names are compared with letter case, hence "mine" is free.
  EXPECT_TRUE(filter_name_validate(filters, "Mine", true, 0));
  EXPECT_TRUE(filter_name_validate(filters, "mine", false, 0));
}

TEST(FilterSets, AddRenameRemoveAndSelect) {
  FilterData data = filter_builtin_sets();
  ASSERT_EQ(data.filters.size(), 5u);
  ASSERT_EQ(data.sets.size(), 1u);
  EXPECT_EQ(data.sets[0].name, "Custom filter set");

  auto a = filter_set_add(data, "A");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, 1u);
  // Adding a set does not select it, so the test does. That makes the current set differ from the
  // first one, and the copy made for "B" shows its source.
  data.current_set = 1;
  filter_set_select_all(data, FilterSide::Local, true);
  auto b = filter_set_add(data, "B");  // copies the current set, not the first
  ASSERT_TRUE(b);
  EXPECT_EQ(data.sets[2].local, std::vector<bool>(5, true));
  EXPECT_EQ(data.sets[2].remote, std::vector<bool>(5, false));
  EXPECT_EQ(data.current_set, 1u);

  EXPECT_EQ(filter_set_add(data, "  ").error(), "Give the filter set a name.");
  EXPECT_EQ(filter_set_add(data, "A").error(), "A filter set with that name already exists");
  EXPECT_EQ(filter_set_rename(data, 0, "X").error(), "This filter set can't be renamed.");
  EXPECT_EQ(filter_set_rename(data, 9, "X").error(), "Unknown filter set.");
  EXPECT_EQ(filter_set_rename(data, 2, "A").error(), "A filter set with that name already exists");
  // A set may be renamed to the name it already has.
  EXPECT_TRUE(filter_set_rename(data, 2, "B"));
  EXPECT_EQ(filter_set_remove(data, 0).error(), "This filter set can't be removed.");
  EXPECT_EQ(filter_set_remove(data, 3).error(), "Unknown filter set.");

  ASSERT_TRUE(filter_set_add(data, "C"));
  // The sets are now the default, A, B and C. Removing index 2 drops B and moves C into its place,
  // so the second removal of index 2 takes C, which lies after the current set.
  data.current_set = 2;
  ASSERT_TRUE(filter_set_remove(data, 2));  // removing the current set selects the one before
  EXPECT_EQ(data.current_set, 1u);
  ASSERT_TRUE(filter_set_remove(data, 2));  // removing a later set keeps the current one
  EXPECT_EQ(data.current_set, 1u);
  EXPECT_EQ(data.sets.size(), 2u);

  // Removing a filter also takes its flag out of the sets, or later flags would apply to the wrong
  // filters. An index past the end changes nothing.
  filter_remove(data, 0);
  EXPECT_EQ(data.filters.size(), 4u);
  EXPECT_EQ(data.sets[1].local.size(), 4u);
  filter_remove(data, 10);
  EXPECT_EQ(data.filters.size(), 4u);
}

TEST(FilterSets, Normalize) {
  FilterData data;
  data.filters.resize(5);
  // No set exists, so index 7 points nowhere. Normalizing creates the default set with a flag per
  // filter, all off, and selects it.
  data.current_set = 7;
  filter_data_normalize(data);
  ASSERT_EQ(data.sets.size(), 1u);
  EXPECT_EQ(data.sets[0].name, "Custom filter set");
  EXPECT_EQ(data.sets[0].local, std::vector<bool>(5, false));
  EXPECT_EQ(data.current_set, 0u);
  // Nine flags for five filters: the surplus is cut and the first five keep their values.
  data.sets[0].remote.assign(9, true);
  filter_data_normalize(data);
  EXPECT_EQ(data.sets[0].remote, std::vector<bool>(5, true));
}

TEST(FiltersFile, RoundTripThroughTheSettingsFolder) {
  test::TempDir dir;
  // Must be in place before the first load, which looks for the settings folder through this
  // variable.
  test::EnvGuard env("QUILLON_CONFIG_DIR", dir.path().c_str());
  auto options = core::options_store_new();

  // No file: the built-in filters.
  auto builtin = filters_load();
  ASSERT_TRUE(builtin);
  EXPECT_EQ(*builtin, filter_builtin_sets());

  FilterData data = filter_builtin_sets();
  // The name needs XML escaping and the other fields leave their defaults, so a field lost in
  // writing or reading shows up in the comparison.
  Filter custom;
  custom.name = "Big & <old>";
  custom.match_type = MatchType::NotAll;
  custom.match_case = true;
  custom.filter_dirs = false;
  custom.conditions = {cond(FilterKind::Filesize, 0, "1000"),
                       cond(FilterKind::Date, 0, "2020-01-02"),
                       cond(FilterKind::Permission, 1, "-2")};
  data.filters.push_back(custom);
  ASSERT_TRUE(filter_set_add(data, "Second"));
  data.current_set = 1;
  // The sets still have five flags after the sixth filter was added. Normalizing lengthens them,
  // and only then is index 5 valid.
  filter_data_normalize(data);
  data.sets[1].local[5] = true;
  data.sets[1].remote[0] = true;
  ASSERT_TRUE(filters_save(data, *options));
  auto back = filters_load();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);

  // In this mode saving reports success but leaves the file as it was. The built-in sets differ
  // from what is stored, so a write would change the text compared below.
  core::options_set_string(*options, core::OptionId::KioskMode, "2");
  const std::string before = test::read_file(dir / "filters.xml");
  ASSERT_TRUE(filters_save(filter_builtin_sets(), *options));
  EXPECT_EQ(test::read_file(dir / "filters.xml"), before);
}

TEST(FiltersFile, ReadsOlderAndDamagedContent) {
  test::TempDir dir;
  test::EnvGuard env("QUILLON_CONFIG_DIR", dir.path().c_str());
  test::write_file(
      dir / "filters.xml",
      "<Quillon3>"
      "<Sets Current=\"7\"><Set><Item><Local>1</Local><Remote>0</Remote></Item>"
      "<Item><Local>1</Local></Item><Item><Local>x</Local></Item></Set>"
      "<Set name=\"\"/></Sets>"
      "<Filters>"
      "<Filter><Name></Name><Conditions><Condition><Type>0</Type><Value>x</Value></Condition>"
      "</Conditions></Filter>"
      "<Filter><Name>Kept</Name><MatchType>any</MatchType><Conditions>"
      "<Condition><Type>9</Type><Condition>3</Condition><Value>.tmp</Value></Condition>"
      "<Condition><Condition>1</Condition><Value>no type</Value></Condition>"
      "<Condition><Type>1</Type><Value> 12 </Value></Condition>"
      "</Conditions></Filter>"
      "<Filter><Name>Second</Name><ApplyToFiles>0</ApplyToFiles><ApplyToDirs>x</ApplyToDirs>"
      "<MatchType>None</MatchType><MatchCase>1</MatchCase></Filter>"
      "</Filters></Quillon3>");
  auto data = filters_load();
  ASSERT_TRUE(data);
  // The filter with the empty name is dropped, leaving two of three.
  ASSERT_EQ(data->filters.size(), 2u);
  const Filter& kept = data->filters[0];
  EXPECT_EQ(kept.match_type, MatchType::All);  // names are exact
  EXPECT_TRUE(kept.filter_files);
  // The condition without a Type is dropped. Type 9 is read as a file name condition, and a
  // missing comparison code becomes 0.
  ASSERT_EQ(kept.conditions.size(), 2u);
  EXPECT_EQ(kept.conditions[0].kind, FilterKind::Filename);
  EXPECT_EQ(kept.conditions[0].condition, 3);
  EXPECT_EQ(kept.conditions[1].condition, 0);
  EXPECT_EQ(kept.conditions[1].number, 12);
  // A filter without conditions survives loading, although filter_validate would refuse it. The
  // unreadable ApplyToDirs falls back to true.
  const Filter& second = data->filters[1];
  EXPECT_FALSE(second.filter_files);
  EXPECT_TRUE(second.filter_dirs);
  EXPECT_TRUE(second.match_case);
  EXPECT_EQ(second.match_type, MatchType::None);
  ASSERT_EQ(data->sets.size(), 2u);
  EXPECT_EQ(data->sets[0].name, "Custom filter set");
  // The nameless first set gets the default name, a later one a name made from its index.
  EXPECT_EQ(data->sets[1].name, "Set 1");
  EXPECT_EQ(data->sets[0].local, (std::vector<bool>{true, true}));  // cut to two filters
  EXPECT_EQ(data->sets[0].remote, (std::vector<bool>{false, false}));
  EXPECT_EQ(data->sets[1].local, (std::vector<bool>{false, false}));
  // The stored index 7 lies outside the two sets, so the first is selected.
  EXPECT_EQ(data->current_set, 0u);

  // Filters without Sets, and a document without Filters.
  XmlElement only_filters = xml_new_root();
  only_filters.append_child(filters_write_filters(filter_builtin_sets().filters));
  auto read = filters_read(only_filters);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->sets.size(), 1u);
  EXPECT_EQ(read->sets[0].local, std::vector<bool>(5, false));
  // A document with no Filters element is an error rather than an empty list, unlike missing Sets,
  // which are filled in.
  EXPECT_FALSE(filters_read(xml_new_root()));

  // A damaged file is an error; the window then uses the built-in filters.
  test::write_file(dir / "filters.xml", "<Quillon><Filters>");
  auto damaged = filters_load();
  ASSERT_FALSE(damaged);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(damaged.error().rfind("Could not load ", 0), 0u);
}

}  // namespace
}  // namespace quillon::storage
