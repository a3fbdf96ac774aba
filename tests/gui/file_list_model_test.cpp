// The file list's model: cell texts and formats (time zone pinned), the name check, columns
// and sort orders in the options, and the rows: hidden files, filter rules, find text,
// sorting, the ".." row and the directory comparison.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <tuple>

#include "core/compare.hpp"
#include "core/options.hpp"
#include "core/unicode.hpp"
#include "engine/listing.hpp"
#include "gui/file_list/cells.hpp"
#include "gui/file_list/columns.hpp"
#include "gui/file_list/rows.hpp"
#include "gui/settings/settings_model.hpp"
#include "storage/filters.hpp"
#include "storage/settings_file.hpp"
#include "storage/xml.hpp"
#include "support/env_guard.hpp"
#include "support/utc.hpp"

namespace quillon::gui {
namespace {

using namespace std::chrono;
using core::OptionId;

// Central European time: UTC+1 in winter, UTC+2 in summer.
struct PinnedZone {
  // As a member this is set before the constructor's body runs, so tzset() there already reads the
  // pinned zone. POSIX zone texts count hours west of Greenwich, which is why UTC+1 is written as
  // -1.
  test::EnvGuard tz{"TZ", "CET-1CEST,M3.5.0,M10.5.0/3"};
  PinnedZone() { ::tzset(); }
  ~PinnedZone() { ::tzset(); }
};

using test::utc;

// From the options' stored text, as the settings window writes it, to the cell.
TEST(FileListCells, TimeFormatsFollowPrecisionAndTheStoredOptions) {
  PinnedZone zone;
  const auto t = utc(2024, 3, 5, 13, 7, 9);  // 14:07:09 local
  std::tm local{};
  const std::time_t raw = 1709644029;  // the same instant
  ::localtime_r(&raw, &local);
  // %x and %X follow the C locale in use, so the wanted system texts are made by strftime here and
  // not written out.
  const auto system = [&](const char* pattern) {
    char out[64];
    return std::string(out, std::strftime(out, sizeof out, pattern, &local));
  };
  using M = DateTimeFormatMode;
  // The stored form comes from the function the settings use, so a change in how modes are stored
  // reaches both sides of the test.
  const std::string sys = settings_format_to_stored(M::System, "");
  const std::string iso = settings_format_to_stored(M::Iso8601, "");
  const auto custom = [](std::string_view pattern) {
    return settings_format_to_stored(M::Custom, pattern);
  };
  // In the ISO rows, precision 4 shows seconds, 3 and 2 both stop at minutes, and 1 and 0 show the
  // date alone, whatever the time format says. A custom pattern with a code that isn't known is
  // dropped as a whole: the result is the full ISO date and time, even at precision 1.
  struct Case {
    TimePrecision precision;
    std::string date, time, want;
  } cases[] = {
      {4, sys, sys, system("%x %X")},
      {1, sys, sys, system("%x")},
      {4, iso, iso, "2024-03-05 14:07:09"},
      {3, iso, iso, "2024-03-05 14:07"},
      {2, iso, iso, "2024-03-05 14:07"},
      {1, iso, iso, "2024-03-05"},
      {0, iso, custom("%H"), "2024-03-05"},
      {4, custom("%d.%m.%Y"), custom("%H:%M"), "05.03.2024 14:07"},
      {4, custom("%d.%m.%Y"), sys, "05.03.2024 " + system("%X")},
      {3, iso, custom("%Hh%M"), "2024-03-05 14h07"},
      {1, "%Y", iso, "2024"},  // no leading "2": the whole text is the pattern
      {1, custom("%d.%m.%Y %Q"), iso, "2024-03-05 14:07:09"},  // unknown code: the fallback
      {4, iso, custom("%H-%k"), "2024-03-05 14:07:09"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_file_time(t, c.precision, c.date, c.time), c.want)
        << int(c.precision) << " " << c.date << " " << c.time;
  }
  // An entry without a time gives an empty cell, not a placeholder text.
  EXPECT_EQ(format_file_time(std::nullopt, 4, iso, iso), "");
  // Summer time: the offset of that instant, not of today.
  EXPECT_EQ(format_file_time(utc(2024, 7, 1, 10, 0, 0), 3, iso, iso), "2024-07-01 12:00");
}

// A dot at the very start doesn't begin an extension, so ".bashrc" is a plain file, but the second
// dot of "..x" does. Nothing after the last dot also means a plain file, and the folder flag wins
// over any dot in the name.
TEST(FileListCells, TypeTextsAndExtensions) {
  struct Case {
    std::string name;
    bool folder;
    std::string want;
  } cases[] = {
      {"report.pdf", false, "PDF file"}, {"archive.tar.gz", false, "GZ file"},
      {".bashrc", false, "File"},        {"..x", false, "X file"},
      {"name.", false, "File"},          {"Makefile", false, "File"},
      {"my.folder", true, "Folder"},     {"dir\\Photo.JPG", false, "JPG file"},
  };
  for (const Case& c : cases) {
    FileListRow row;
    row.name = c.name;
    row.is_dir = c.folder;
    EXPECT_EQ(file_type_text(row), c.want) << c.name;
  }
  // The extension itself comes back in lower case, while the type text above shows it in upper
  // case.
  EXPECT_EQ(file_name_extension("A.TxT"), "txt");
}

// The arguments are the folder's totals, the selection's totals, the number of hidden rows and the
// size format. A selection that isn't empty is described in place of the folder.
TEST(FileListCells, StatusLine) {
  const SizeFormatter bytes{1, false, 0};  // "10 B", "2 KiB"
  auto totals = [](std::uint64_t files, std::uint64_t folders, std::uint64_t size, bool unknown) {
    ListTotals t;
    t.files = files;
    t.folders = folders;
    t.size = size;
    t.size_unknown = unknown;
    return t;
  };
  EXPECT_EQ(file_list_status_text(totals(5, 1, 0, false), totals(1, 0, 10, false), 0, bytes),
            "Selected 1 file, 10 B total");
  // One file of unknown size turns the sum into "at least". 1,234 bytes are about 1.2 KiB and
  // round up to 2 KiB.
  EXPECT_EQ(file_list_status_text(totals(3, 2, 1234, true), {}, 4, bytes),
            "3 files and 2 folders, at least 2 KiB total, 4 hidden by rules");
  EXPECT_EQ(file_list_status_text({}, {}, 2, bytes), "Empty folder, 2 hidden by rules");
  // Folders bring no size of their own, so a selection of folders alone ends without a total.
  EXPECT_EQ(file_list_status_text(totals(3, 4, 0, false), totals(0, 2, 0, false), 0, bytes),
            "Selected 2 folders");
  EXPECT_EQ(file_list_status_text(totals(1, 0, 0, false), {}, 0, bytes), "1 file, 0 B total");
  EXPECT_EQ(file_list_status_text(totals(0, 1, 0, false), {}, 0, bytes), "1 folder");

  // Totals leave out ".." and placeholders and follow removals.
  ListTotals t;
  // Four rows, of which two may count: the parent row and the gap are skipped, and the file
  // without a size adds to the file count and sets the unknown flag but adds no bytes.
  FileListRow parent, gap, file, no_size;
  parent.name = "..";
  parent.is_dir = parent.is_parent = true;
  gap.is_placeholder = true;
  file.size = 7;
  file.name = "a";
  no_size.name = "b";
  for (const FileListRow* r : {&parent, &gap, &file, &no_size}) t.add(*r);
  EXPECT_EQ(t.files, 2u);
  EXPECT_EQ(t.folders, 0u);
  EXPECT_EQ(t.size, 7u);
  EXPECT_TRUE(t.size_unknown);
  // Removing a row takes its size off again, 7 - 7 = 0, without a recount of the remaining rows.
  t.remove(file);
  EXPECT_EQ(t.size, 0u);
}

// No value means the name is accepted. Outer spaces are ignored when looking for an empty name or
// for "." and "..", yet " x" with its leading space passes. Remote names are refused only for the
// slash here, so "a:b" is fine on the server and refused locally.
TEST(FileListCells, NameCheck) {
  const std::string all = "Names can't contain any of these characters: / \\ : * ? \" < > |";
  struct Case {
    std::string name;
    bool local;
    std::optional<std::string> want;
  } cases[] = {
      {"   ", false, "Enter a name."},
      {"", true, "Enter a name."},
      {" x", false, std::nullopt},
      {"a:b", false, std::nullopt},
      {"a:b", true, all},
      {"a/b", false, "Names can't contain any of these characters: /"},
      {"x|y", true, all},
      {".", false, "\".\" can't be used as a name."},
      {" .. ", true, "\"..\" can't be used as a name."},
      {"...", false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validate_file_name(c.name, c.local), c.want) << "[" << c.name << "]";
  }
}

// Tab, DEL and the two-byte control character U+0096 are removed, while U+00A0, the first
// character after that control range, stays. The literals are split because a following c, d or e
// would be read as one more digit of the hex escape.
TEST(FileListCells, ControlCharactersAndUrls) {
  EXPECT_EQ(strip_control_chars("a\tb\x7f"
                                "c\xc2\x96"
                                "d\xc2\xa0"
                                "e"),
            "abcd\xc2\xa0"
            "e");
  EXPECT_EQ(strip_control_chars("\xc3\xa9t\xc3\xa9"), "\xc3\xa9t\xc3\xa9");

  core::Site site;
  site.server.host = "files.example.org";
  site.server.port = 21;
  site.server.protocol = core::kProtocolFtp;
  site.credentials = core::credentials_default();
  site.credentials.logon_type = core::LogonType::Password;
  site.credentials.user = "ann";
  site.credentials.password = "p@ss";
  const auto pub = *core::server_path_parse("/pub", core::ServerType::Unix);
  const std::string base = core::server_url_text(site, false);
  // The space and the "#" must be encoded: a bare "#" would end the path and start a fragment, so
  // the link would name another file.
  EXPECT_EQ(remote_file_url(site, pub, "a b#.txt", false), base + "/pub/a%20b%23.txt");
  EXPECT_EQ(remote_file_url(site, pub, "x", true), core::server_url_text(site, true) + "/pub/x");
  // The "@" of the password is written as %40, since a bare one would end the login part of the
  // URL. The encoded password may appear only when the last argument asks for it.
  EXPECT_EQ(base.find("p%40ss"), std::string::npos);
  EXPECT_NE(remote_file_url(site, pub, "x", true).find("p%40ss"), std::string::npos);
}

// Without stored settings the remote pane has six columns and the local one four, as Permissions
// and Owner are remote only.
TEST(FileListColumns, LoadAndSave) {
  auto options = core::options_store_new();
  const FileListColumns remote = file_list_load_columns(*options, FileSide::Remote);
  EXPECT_EQ(remote.order.size(), 6u);
  EXPECT_EQ(remote.widths, (std::array<float, 6>{220, 80, 90, 140, 90, 90}));
  const FileListColumns local = file_list_load_columns(*options, FileSide::Local);
  EXPECT_EQ(local.order, (std::vector<FileColumn>{FileColumn::Name, FileColumn::Size,
                                                  FileColumn::Type, FileColumn::Modified}));
  // Shown flags and widths are stored by column number, not by place on screen. Only the order
  // setting tells where a column stands.
  file_list_save_columns(remote, *options, FileSide::Remote);
  EXPECT_EQ(core::options_get_string(*options, OptionId::RemoteFilelistShownColumns),
            "1,1,1,1,1,1");
  EXPECT_EQ(core::options_get_string(*options, OptionId::RemoteFilelistColwidths),
            "220,80,90,140,90,90");
  EXPECT_EQ(core::options_get_string(*options, OptionId::RemoteFilelistColumnOrder), "0,1,2,3,4,5");

  // All columns are switched off here, but Name comes back as shown, so a pane can't end up
  // without its names. The space after the comma is accepted.
  core::options_set_string(*options, OptionId::LocalFilelistShownColumns, "0,0, 0,0,0,0");
  // Each width is judged by itself: 5 and "abc" give way to the defaults 220 and 80, and 300 is
  // still taken for the third column.
  core::options_set_string(*options, OptionId::LocalFilelistColwidths, "5,abc,300");
  // 5 is Owner, which the local pane lacks, so it is dropped. 3 and 0 lead, and the columns not
  // named, Size and Type, follow in their usual order.
  core::options_set_string(*options, OptionId::LocalFilelistColumnOrder, "5,3,0");
  FileListColumns loaded = file_list_load_columns(*options, FileSide::Local);
  EXPECT_TRUE(loaded.shown[0]);
  EXPECT_FALSE(loaded.shown[1]);
  EXPECT_EQ(loaded.widths[0], 220);
  EXPECT_EQ(loaded.widths[1], 80);
  EXPECT_EQ(loaded.widths[2], 300);
  EXPECT_EQ(loaded.order, (std::vector<FileColumn>{FileColumn::Modified, FileColumn::Name,
                                                   FileColumn::Size, FileColumn::Type}));
  // Widths may be fractions while a column is dragged but are stored as whole numbers: 219.5
  // becomes 220 and 80.4 becomes 80. All six widths are written, even for the local pane with its
  // four columns.
  loaded.widths[0] = 219.5f;
  loaded.widths[1] = 80.4f;
  file_list_save_columns(loaded, *options, FileSide::Local);
  EXPECT_EQ(core::options_get_string(*options, OptionId::LocalFilelistColwidths),
            "220,80,300,140,90,90");

  // Any order text must end up naming each column once. In "3,9,3,1" the 9 is no column and the
  // second 3 is a repeat, which leaves 3,1, and then 0,2,4,5 are added. Spaces and a plus sign
  // don't matter.
  for (const std::string text : {"3,9,3,1", "3,1,3", " +3 , 1"}) {
    core::options_set_string(*options, OptionId::RemoteFilelistColumnOrder, text);
    const auto order = file_list_load_columns(*options, FileSide::Remote).order;
    std::string got;
    for (FileColumn c : order) got += std::to_string(int(c));
    EXPECT_EQ(got, "310245") << text;
  }
}

TEST(FileListColumns, SortByFlipsOrStartsAscendingAndIsStored) {
  auto options = core::options_store_new();
  SortOrder order = file_list_load_sort_order(*options, FileSide::Remote);
  EXPECT_EQ(order, (SortOrder{FileColumn::Name, true}));
  // The stored text is the column number and then 1 for ascending or 0 for descending. The call
  // both stores the new order and returns it, and the next call flips what it is given, so the
  // result has to be kept.
  order = file_list_apply_sort_by(order, FileColumn::Size, *options, FileSide::Remote);
  EXPECT_EQ(core::options_get_string(*options, OptionId::RemoteFilelistSortorder), "1,1");
  order = file_list_apply_sort_by(order, FileColumn::Size, *options, FileSide::Remote);
  EXPECT_EQ(core::options_get_string(*options, OptionId::RemoteFilelistSortorder), "1,0");
  order = file_list_apply_sort_by(order, FileColumn::Size, *options, FileSide::Remote);
  EXPECT_EQ(order, (SortOrder{FileColumn::Size, true}));
  // A change of column starts ascending. It doesn't flip the direction that the earlier column
  // had.
  order = file_list_apply_sort_by(order, FileColumn::Modified, *options, FileSide::Remote);
  EXPECT_EQ(order, (SortOrder{FileColumn::Modified, true}));
  EXPECT_EQ(file_list_load_sort_order(*options, FileSide::Remote), order);
  // The local pane has no Owner column.
  core::options_set_string(*options, OptionId::LocalFilelistSortorder, "5,0");
  // A column that this pane doesn't have discards the whole stored text, direction included, and
  // the default of Name ascending applies.
  EXPECT_EQ(file_list_load_sort_order(*options, FileSide::Local), SortOrder{});
}

// Column settings as a settings file of an earlier run holds them: read through the settings
// file's reader, they give the same columns, widths and sort orders, and are written back as
// they were.
TEST(FileListColumns, StoredSettingsReadAsBefore) {
  // Builds a settings file in which only the two sort orders vary. The local widths are left out
  // on purpose, so the defaults must fill in for them.
  const auto settings = [](std::string_view local_sort, std::string_view remote_sort) {
    return "<Quillon><Settings>"
           "<Setting name=\"Remote filelist shown columns\">1,0,1,1,0,1</Setting>"
           "<Setting name=\"Remote filelist colwidths\">250,81,90,150,90,60</Setting>"
           "<Setting name=\"Remote filelist column order\">5,3,0,1,2,4</Setting>"
           "<Setting name=\"Local filelist column order\">3,2,1,0</Setting>"
           "<Setting name=\"Local filelist sortorder\">" +
           std::string(local_sort) +
           "</Setting>"
           "<Setting name=\"Remote filelist sortorder\">" +
           std::string(remote_sort) + "</Setting></Settings></Quillon>";
  };
  // Texts to store for the local and the remote pane, then the sort order each must give. The
  // numbers are those of the columns: 0 Name, 1 Size, 2 Type, 3 Modified, 4 Permissions, 5 Owner.
  struct Case {
    std::string_view local_text, remote_text;
    SortOrder local, remote;
  } cases[] = {
      {"3,0", "5,1", {FileColumn::Modified, false}, {FileColumn::Owner, true}},
      {"1,1", "4,0", {FileColumn::Size, true}, {FileColumn::Permissions, false}},
      {" +2 , 0", "0,0", {FileColumn::Type, false}, {FileColumn::Name, false}},
      // The local pane has no Owner or Permissions: its order starts again. An unknown
      // number gives Name in the stored direction.
      {"5,0", "6,0", {}, {FileColumn::Name, false}},
      {"4,1", "-1,0", {}, {FileColumn::Name, false}},
      {"", "x", {}, {}},
  };
  for (const Case& c : cases) {
    // A new store for each case, so that a text that can't be read shows the defaults and not the
    // value of the case before.
    auto options = core::options_store_new();
    auto root = storage::xml_parse_document(settings(c.local_text, c.remote_text));
    ASSERT_TRUE(root);
    storage::settings_read_element(*root, *options);
    EXPECT_EQ(file_list_load_sort_order(*options, FileSide::Local), c.local) << c.local_text;
    EXPECT_EQ(file_list_load_sort_order(*options, FileSide::Remote), c.remote) << c.remote_text;

    // The column settings are the same in each case, so a bad sort order must not disturb them.
    const FileListColumns remote = file_list_load_columns(*options, FileSide::Remote);
    EXPECT_EQ(remote.order, (std::vector<FileColumn>{FileColumn::Owner, FileColumn::Modified,
                                                     FileColumn::Name, FileColumn::Size,
                                                     FileColumn::Type, FileColumn::Permissions}));
    EXPECT_EQ(remote.widths, (std::array<float, 6>{250, 81, 90, 150, 90, 60}));
    EXPECT_EQ(remote.shown, (std::array<bool, 6>{true, false, true, true, false, true}));
    const FileListColumns local = file_list_load_columns(*options, FileSide::Local);
    // All four local columns are named in the stored text, so nothing is added and the order is
    // simply reversed.
    EXPECT_EQ(local.order, (std::vector<FileColumn>{FileColumn::Modified, FileColumn::Type,
                                                    FileColumn::Size, FileColumn::Name}));
    EXPECT_EQ(local.widths, FileListColumns{}.widths);

    // Saving what was just loaded must give the stored texts back character for character.
    file_list_save_columns(remote, *options, FileSide::Remote);
    EXPECT_EQ(core::options_get_string(*options, OptionId::RemoteFilelistShownColumns),
              "1,0,1,1,0,1");
    EXPECT_EQ(core::options_get_string(*options, OptionId::RemoteFilelistColwidths),
              "250,81,90,150,90,60");
    EXPECT_EQ(core::options_get_string(*options, OptionId::RemoteFilelistColumnOrder),
              "5,3,0,1,2,4");
  }
}

// The condition list of a filter that matches file names by their ending. It gives no match-case
// setting, which the filter test below relies on.
std::vector<storage::FilterCondition> ends_with(std::string text) {
  const std::vector<std::string> values{std::move(text)};
  return storage::filter_conditions_from_values(values, storage::FilterKind::Filename,
                                                storage::text_code::kEndsWith);
}

// --- rows ------------------------------------------------------------------------------------

engine::DirEntry entry(std::string name, std::optional<std::uint64_t> size, bool folder = false,
                       std::optional<core::FileTime> time = std::nullopt) {
  // Permissions and owner stay empty, and tests that need them set them afterwards.
  engine::DirEntry e;
  e.name = std::move(name);
  e.size = size;
  e.is_dir = folder;
  e.mtime = time;
  // 4 is the precision that shows seconds in the cell tests. It is set even for an entry without a
  // time.
  e.mtime_precision = 4;
  return e;
}

// The local counterpart of entry(). The hidden flag is not worked out from a leading dot, so a
// test has to set it by hand.
LocalEntry local_entry(std::string name, std::optional<std::uint64_t> size, bool folder = false,
                       std::optional<core::FileTime> time = std::nullopt) {
  LocalEntry e;
  e.name = std::move(name);
  e.size = size;
  e.is_dir = folder;
  e.modified = time;
  return e;
}

// Input for a row build, holding one folder on each side. The input points at the fixture's own
// members, so a test edits those and builds again. A copy of the fixture would still point at the
// first one's data.
struct RowsFixture {
  engine::DirListing listing;
  std::optional<core::ServerPath> folder = core::server_path_parse("/pub", core::ServerType::Unix);
  std::vector<LocalEntry> local;
  storage::FilterData filters;
  RowsInput in;

  RowsFixture() {
    listing.path = *folder;
    in.remote = &listing;
    in.remote_folder = &folder;
    in.local = &local;
    in.local_folder = "/home/ann";
    in.filters = &filters;
  }
  // The names of one side in row order, with "_" for a placeholder so that gaps show up in
  // comparisons. Both sides are built anew on each call, so changes made to the input since the
  // last call are seen.
  std::vector<std::string> names(FileSide side) const {
    const BuiltRows built = file_list_build_rows(in);
    const RowList& list = side == FileSide::Local ? *built.local.rows : *built.remote.rows;
    // The names are copied into strings of their own, since the built rows are gone when this
    // returns.
    std::vector<std::string> out;
    for (const FileListRow& row : list.rows)
      out.emplace_back(row.is_placeholder ? std::string_view("_") : row.name);
    return out;
  }
};

using Names = std::vector<std::string>;

// An empty folder still has its ".." row, and the root has none. The remote row follows the folder
// given in the input, as the listing's own path is left unchanged here.
TEST(FileListRows, ParentRowRules) {
  RowsFixture f;
  EXPECT_EQ(f.names(FileSide::Remote), Names{".."});
  EXPECT_EQ(f.names(FileSide::Local), Names{".."});
  f.folder = core::server_path_root(core::ServerType::Unix);
  f.in.local_folder = "/";
  EXPECT_EQ(f.names(FileSide::Remote), Names{});
  EXPECT_EQ(f.names(FileSide::Local), Names{});
  // No listing yet: no ".." either.
  f.folder = core::server_path_parse("/pub", core::ServerType::Unix);
  f.in.remote = nullptr;
  EXPECT_EQ(f.names(FileSide::Remote), Names{});
}

// The ".." row leads in each case, descending ones included. The entries come in as "b" then "B"
// and come out ascending as "B", "b", so names that differ only in case are ordered by their
// characters and not by where they stood.
TEST(FileListRows, SortingModes) {
  RowsFixture f;
  f.listing.entries = {entry("b", 5),
                       entry("B", 1),
                       entry("a", 9),
                       entry("dir2", {}, true),
                       entry("dir10", {}, true),
                       entry("c", 5)};
  struct Case {
    SortOrder order;
    // For folders, 0 and 1 put them first, and with 2 they land after the files when sorting by
    // size. For names, 0 ignores case, 1 doesn't, so "B" comes before "a", and 2 compares runs of
    // digits as numbers, so dir2 comes before dir10.
    std::int32_t directory_sort, name_sort;
    Names want;
  } cases[] = {
      {{FileColumn::Name, true}, 0, 0, {"..", "dir10", "dir2", "a", "B", "b", "c"}},
      {{FileColumn::Name, false}, 0, 0, {"..", "dir2", "dir10", "c", "b", "B", "a"}},
      {{FileColumn::Name, true}, 0, 2, {"..", "dir2", "dir10", "a", "B", "b", "c"}},
      {{FileColumn::Name, true}, 0, 1, {"..", "dir10", "dir2", "B", "a", "b", "c"}},
      // Folders first in both directions, among themselves by name ascending; equal sizes
      // keep the name order ascending whatever the direction.
      {{FileColumn::Size, true}, 0, 0, {"..", "dir10", "dir2", "B", "b", "c", "a"}},
      {{FileColumn::Size, false}, 0, 0, {"..", "dir10", "dir2", "a", "b", "c", "B"}},
      {{FileColumn::Size, true}, 2, 0, {"..", "B", "b", "c", "a", "dir10", "dir2"}},
      {{FileColumn::Size, true}, 1, 0, {"..", "dir10", "dir2", "B", "b", "c", "a"}},
  };
  for (const Case& c : cases) {
    f.in.remote_sort = c.order;
    f.in.options.directory_sort = c.directory_sort;
    f.in.options.name_sort = c.name_sort;
    EXPECT_EQ(f.names(FileSide::Remote), c.want)
        << int(c.order.column) << c.order.ascending << c.directory_sort << c.name_sort;
  }
}

// Each column of the table sorts the rows by its own field: four files whose names, sizes,
// types, times, permissions and owners each give another order. A column added to the table
// without a sort key of its own has no row here and fails.
TEST(FileListRows, EveryColumnSortsByItsOwnKey) {
  RowsFixture f;
  f.folder = core::server_path_root(core::ServerType::Unix);  // no ".." row
  f.in.local_folder = "/";
  struct File {
    const char* name;  // its extension gives the type
    std::uint64_t size;
    unsigned day;
    const char* permissions;
    const char* owner;
  };
  // The permissions are each the beginning of a longer one, so the shorter text sorts first: "-r",
  // "-rw", "-rwx", "-rwxrwx". The extensions run against the names, so sorting by type gives the
  // exact reverse of sorting by name.
  const File files[] = {{"a.z", 3, 2, "-rwxrwx", "amy"},
                        {"b.y", 1, 4, "-rw", "cat"},
                        {"c.x", 4, 1, "-rwx", "bob"},
                        {"d.w", 2, 3, "-r", "dan"}};
  for (const File& file : files) {
    engine::DirEntry e = entry(file.name, file.size, false, utc(2024, 1, file.day, 0, 0, 0));
    e.permissions = file.permissions;
    e.owner = file.owner;
    f.listing.entries.push_back(e);
    // The local entry takes the same time, size and permissions, so one table of wanted orders
    // serves both panes.
    LocalEntry l = local_entry(file.name, file.size, false, e.mtime);
    l.permissions = file.permissions;
    f.local.push_back(l);
  }
  const std::map<FileColumn, Names> ascending = {
      {FileColumn::Name, {"a.z", "b.y", "c.x", "d.w"}},
      {FileColumn::Size, {"b.y", "d.w", "a.z", "c.x"}},
      {FileColumn::Type, {"d.w", "c.x", "b.y", "a.z"}},
      {FileColumn::Modified, {"c.x", "a.z", "d.w", "b.y"}},
      {FileColumn::Permissions, {"d.w", "b.y", "c.x", "a.z"}},
      {FileColumn::Owner, {"a.z", "c.x", "b.y", "d.w"}},
  };
  // Walks the program's own column table and not the map above, which is what makes a new column
  // without an entry fail.
  for (const FileColumnInfo& column : kFileColumns) {
    const auto want = ascending.find(column.column);
    ASSERT_NE(want, ascending.end()) << column.name << " has no order of its own here";
    // Reversing is right only because no two files share a value in any column. Equal values would
    // keep their name order in both directions.
    Names descending = want->second;
    std::reverse(descending.begin(), descending.end());
    for (const bool up : {true, false}) {
      f.in.remote_sort = {column.column, up};
      EXPECT_EQ(f.names(FileSide::Remote), up ? want->second : descending) << column.name << up;
      // Columns that only the remote pane has are checked there and skipped for the local one.
      if (!column.local) continue;
      f.in.local_sort = {column.column, up};
      EXPECT_EQ(f.names(FileSide::Local), up ? want->second : descending) << column.name << up;
    }
  }
}

// The build sorts views of the listing and makes each row once in its place; it must give the
// order a plain stable sort of whole rows gives, on a few thousand random names (Unicode, case,
// runs of digits), for every column, direction, folder grouping and name mode.
TEST(FileListRows, BuiltOrderMatchesAPlainStableSortOfWholeRows) {
  RowsFixture f;
  f.folder = core::server_path_root(core::ServerType::Unix);  // no ".." row
  // With a fixed seed the names are the same in each run. The standard defines this generator's
  // numbers, and taking the remainder avoids its distributions, whose results may differ between
  // libraries.
  std::mt19937 rng(2718);
  // Pieces chosen to meet in awkward ways: the same word in several cases, 7 and 007 with equal
  // value, digits that can join into numbers beyond 64 bits, and characters of two, three and four
  // bytes. The split literal keeps the last "e" out of the hex escape.
  const char* const pieces[] = {"a",
                                "A",
                                "b",
                                "Z",
                                "file",
                                "File",
                                "FILE",
                                "7",
                                "007",
                                "10",
                                "9",
                                "12345678901234567890",
                                " ",
                                ".",
                                "-",
                                "_",
                                "\xc3\xa9",
                                "\xc3\x89",
                                "Stra\xc3\x9f"
                                "e",
                                "\xce\xa3\xce\x91\xce\xa3",
                                "\xe6\x97\xa5",
                                "\xf0\x9f\x93\x81",
                                "\xef\xac\x80",
                                ".TXT",
                                ".txt",
                                ".tar.gz"};
  const char* const texts[] = {"", "-rw-r--r--", "drwxr-xr-x", "ann ann", "root root"};
  for (int i = 0; i < 3000; ++i) {
    std::string name;
    // One to four pieces make a name, so short names repeat. Those repeats are needed, since only
    // equal rows can show whether the sort is stable.
    for (unsigned k = 1 + rng() % 4; k > 0; --k) name += pieces[rng() % std::size(pieces)];
    engine::DirEntry e = entry(name, std::nullopt, rng() % 5 == 0);
    // Folders get no size, and about a quarter of the files get none either. With only six sizes
    // and three days to pick from, most comparisons by these columns end in ties that the name has
    // to settle.
    if (!e.is_dir && rng() % 4 != 0) e.size = rng() % 6;
    if (rng() % 4 != 0) e.mtime = utc(2024, 1, 1 + rng() % 3, 0, 0, 0);
    e.permissions = texts[rng() % std::size(texts)];
    e.owner = texts[rng() % std::size(texts)];
    f.listing.entries.push_back(std::move(e));
  }
  using Row = std::tuple<std::string, std::optional<std::uint64_t>, std::optional<core::FileTime>,
                         std::string, std::string, bool>;
  // Copies the built rows into plain tuples with all the stored fields. Comparing names alone
  // would miss two rows of the same name in the wrong order.
  const auto built_rows = [&] {
    const BuiltRows built = file_list_build_rows(f.in);
    std::vector<Row> out;
    for (const FileListRow& r : built.remote.rows->rows) {
      out.emplace_back(r.name, r.size, r.modified, r.permissions, r.owner, r.is_dir);
    }
    return out;
  };
  // The slow but plain way to the same result: keep the names that contain the lower-cased search
  // text, make whole rows, and sort them with the shared comparison.
  const auto reference = [&](std::string_view find) {
    std::vector<core::FileListRow> rows;
    const std::string needle = core::utf8_to_lower(find);
    for (const engine::DirEntry& e : f.listing.entries) {
      if (core::utf8_to_lower(e.name).find(needle) == std::string::npos) continue;
      core::FileListRow r;
      r.is_dir = e.is_dir;
      r.size = e.size;
      r.name = e.name;
      r.type_text = file_type_text(e.name, e.is_dir);
      r.modified = e.mtime;
      r.permissions = e.permissions;
      r.owner = e.owner;
      rows.push_back(std::move(r));
    }
    // Row numbers are sorted in place of the rows. They start in listing order, so a stable sort
    // leaves equal rows in the order the listing had them.
    std::vector<std::size_t> order(rows.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      // The direction goes into the comparison and the result is not reversed afterwards, as that
      // would also turn round the ties.
      return core::file_list_is_less(rows[a], rows[b], f.in.options.directory_sort,
                                     f.in.remote_sort.column, f.in.remote_sort.ascending,
                                     f.in.options.name_sort);
    });
    std::vector<Row> out;
    for (std::size_t i : order) {
      const core::FileListRow& r = rows[i];
      out.emplace_back(r.name, r.size, r.modified, r.permissions, r.owner, r.is_dir);
    }
    return out;
  };
  // Six columns, two directions, three folder groupings and three name modes make 108 builds.
  for (const FileColumn column :
       {FileColumn::Name, FileColumn::Size, FileColumn::Type, FileColumn::Modified,
        FileColumn::Permissions, FileColumn::Owner}) {
    for (const bool ascending : {true, false}) {
      for (const std::int32_t grouping : {0, 1, 2}) {
        for (const std::int32_t mode : {0, 1, 2}) {
          f.in.remote_sort = {column, ascending};
          f.in.options.directory_sort = grouping;
          f.in.options.name_sort = mode;
          // One pairing of mode and grouping also searches, for an upper-case letter that must
          // find its lower-case form too. The other builds keep all rows.
          f.in.remote_find = mode == 2 && grouping == 1 ? "\xc3\x89" : "";
          const std::vector<Row> want = reference(f.in.remote_find);
          // Guards the comparison below: two empty lists would be equal and prove nothing.
          ASSERT_GT(want.size(), 100u);
          // Compared as a plain truth value, so a failure prints the settings that caused it and
          // not two lists of up to 3,000 rows.
          EXPECT_TRUE(built_rows() == want)
              << "column " << int(column) << " ascending " << ascending << " grouping " << grouping
              << " mode " << mode;
        }
      }
    }
  }
}

// A file without a time counts as older than any other, so it comes first ascending and last
// descending. "a.zip" and "new.txt" share a time and stay in name order both ways.
TEST(FileListRows, TimeAndTypeSorting) {
  RowsFixture f;
  f.listing.entries = {entry("new.txt", 1, false, utc(2024, 1, 2, 0, 0, 0)), entry("none.pdf", 1),
                       entry("old.txt", 1, false, utc(2023, 1, 1, 0, 0, 0)),
                       entry("a.zip", 1, false, utc(2024, 1, 2, 0, 0, 0))};
  f.in.remote_sort = {FileColumn::Modified, true};
  EXPECT_EQ(f.names(FileSide::Remote), (Names{"..", "none.pdf", "old.txt", "a.zip", "new.txt"}));
  f.in.remote_sort = {FileColumn::Modified, false};
  EXPECT_EQ(f.names(FileSide::Remote), (Names{"..", "a.zip", "new.txt", "old.txt", "none.pdf"}));
  f.in.remote_sort = {FileColumn::Type, true};
  // Sorted by type text, PDF, TXT, ZIP, and the two text files by name.
  EXPECT_EQ(f.names(FileSide::Remote), (Names{"..", "none.pdf", "new.txt", "old.txt", "a.zip"}));
}

TEST(FileListRows, HiddenFilesFiltersAndFind) {
  RowsFixture f;
  f.local = {local_entry(".profile", 3), local_entry("keep.txt", 1), local_entry("x.log", 2),
             local_entry("y.log", 2), local_entry("z.LOG", 2)};
  // Hidden by its flag, so the first build below leaves it out: five names with the "..", and six
  // once hidden files are viewed.
  f.local[0].is_hidden = true;
  f.listing.entries = {entry("a.log", 1), entry("Report.txt", 1)};
  EXPECT_EQ(f.names(FileSide::Local), (Names{"..", "keep.txt", "x.log", "y.log", "z.LOG"}));
  f.in.options.view_hidden = true;
  EXPECT_EQ(f.names(FileSide::Local).size(), 6u);

  storage::Filter logs;
  logs.name = "logs";
  logs.conditions = ends_with(".log");
  f.filters.filters = {logs};
  // The two lists switch filters on by their position, first for the local side and then for the
  // remote one. The rule is on for the local side only, so "a.log" on the server stays.
  f.filters.sets = {storage::FilterSet{"on", {true}, {false}}};
  // Rules count only while this is set, so the sets above do nothing without it.
  f.in.filter = true;
  BuiltRows built = file_list_build_rows(f.in);
  EXPECT_EQ(built.local.hidden, 3u);  // match case off: z.LOG too
  EXPECT_EQ(built.remote.hidden, 0u);
  // A set index beyond the list uses the first set; a set shorter than the filters leaves the
  // extra filters off.
  f.filters.current_set = 7;
  EXPECT_EQ(file_list_build_rows(f.in).local.hidden, 3u);
  f.filters.sets = {storage::FilterSet{"short", {}, {}}};
  EXPECT_EQ(file_list_build_rows(f.in).local.hidden, 0u);
  // Rules go off again so that the searches below are the only thing that removes rows.
  f.in.filter = false;

  // The search ignores case and finds text anywhere in the name. The ".." row stays although it
  // doesn't match.
  f.in.remote_find = "REP";
  EXPECT_EQ(f.names(FileSide::Remote), (Names{"..", "Report.txt"}));
  f.in.remote_find = "\xc3\x89T";  // "ÉT" finds "été" lower-cased
  f.listing.entries.push_back(entry("\xc3\xa9t\xc3\xa9", 1));
  EXPECT_EQ(f.names(FileSide::Remote), (Names{"..", "\xc3\xa9t\xc3\xa9"}));
}

TEST(FileListRows, ComparisonLinesUpBothSides) {
  RowsFixture f;
  f.in.comparison = true;
  f.in.options.compare_by_time = true;
  // The difference in whole minutes must be greater than the threshold. With 1, 119 seconds count
  // as one minute and pass as the same, while 120 seconds count as two and are marked.
  f.in.options.threshold_minutes = 1;
  const auto t0 = utc(2024, 5, 1, 12, 0, 0);
  f.local = {local_entry("newer", 1, false, t0 + seconds(120)),
             local_entry("same", 1, false, t0 + seconds(119)), local_entry("older", 1, false, t0),
             local_entry("only-left", 1), local_entry("shared", {}, true)};
  f.listing.entries = {entry("newer", 1, false, t0), entry("same", 1, false, t0),
                       entry("older", 1, false, t0 + seconds(120)), entry("shared", {}, true),
                       entry("only-right", 1)};
  const BuiltRows built = file_list_build_rows(f.in);
  const auto& l = built.local.rows->rows;
  const auto& r = built.remote.rows->rows;
  // The sides must have equal length before the loop reads both with one index.
  ASSERT_EQ(l.size(), r.size());
  std::map<std::string, int> marks;
  for (std::size_t i = 0; i < l.size(); ++i) {
    EXPECT_EQ(l[i].mark, r[i].mark);
    if (!l[i].is_placeholder && !r[i].is_placeholder) {
      EXPECT_EQ(l[i].name, r[i].name);
    }
    // A file found on one side only faces a placeholder, so its name is taken from the side that
    // has it.
    marks[std::string(l[i].is_placeholder ? r[i].name : l[i].name)] = l[i].mark;
  }
  // The marks as seen here: 0 for no difference, 1 for an entry on one side only, 2 for a newer
  // local file and 3 for an older one. Both rows of a pair carry the same mark.
  EXPECT_EQ(marks["newer"], 2);
  EXPECT_EQ(marks["same"], 0);
  EXPECT_EQ(marks["older"], 3);
  EXPECT_EQ(marks["only-left"], 1);
  EXPECT_EQ(marks["only-right"], 1);
  // Folders present on both sides count as identical, though neither has a time or size here.
  EXPECT_EQ(marks["shared"], 0);
  EXPECT_EQ(marks[".."], kNoMark);

  // Identical pairs, folders included, go from both sides; a local root faces the remote ".."
  // with a placeholder.
  f.in.options.hide_identical = true;
  f.in.local_folder = "/";
  // "same" and "shared" are gone from both sides. The first "_" faces the remote "..", the last
  // one faces "only-right", and both lists keep five rows.
  EXPECT_EQ(f.names(FileSide::Local), (Names{"_", "newer", "older", "only-left", "_"}));
  EXPECT_EQ(f.names(FileSide::Remote), (Names{"..", "newer", "older", "_", "only-right"}));

  // Threshold 0: 60 seconds newer marks 2, 59 seconds 0.
  f.in.options.threshold_minutes = 0;
  f.in.options.hide_identical = false;
  f.local = {local_entry("a", 1, false, t0 + seconds(60)),
             local_entry("b", 1, false, t0 + seconds(59))};
  f.listing.entries = {entry("a", 1, false, t0), entry("b", 1, false, t0)};
  const BuiltRows zero = file_list_build_rows(f.in);
  // Row 0 is the ".." row, so "a" is row 1 and "b" is row 2.
  EXPECT_EQ(zero.remote.rows->rows[1].mark, 2);
  EXPECT_EQ(zero.remote.rows->rows[2].mark, 0);
}

// The key stands for the built rows: if an input could change the rows and leave the key alone, a
// caller comparing keys would go on showing old ones. The two numbers passed beside the input must
// count as well.
TEST(FileListRows, KeyChangesWithEveryInputThatChangesRows) {
  RowsFixture f;
  const std::uint64_t base = file_list_rows_key(f.in, 1, 0);
  // Equal input must give an equal key, or the rows would look changed each time.
  EXPECT_EQ(file_list_rows_key(f.in, 1, 0), base);
  EXPECT_NE(file_list_rows_key(f.in, 2, 0), base);
  EXPECT_NE(file_list_rows_key(f.in, 1, 1), base);
  const std::vector<std::function<void(RowsInput&)>> changes = {
      [](RowsInput& in) { in.local_find = "x"; },
      [](RowsInput& in) { in.remote_find = "x"; },
      [](RowsInput& in) { in.remote_sort.ascending = false; },
      [](RowsInput& in) { in.local_sort.column = FileColumn::Size; },
      [](RowsInput& in) { in.comparison = true; },
      [](RowsInput& in) { in.options.view_hidden = true; },
      [](RowsInput& in) { in.options.name_sort = 2; },
      [](RowsInput& in) { in.options.threshold_minutes = 5; },
      [](RowsInput& in) { in.local_folder = "/tmp"; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // Each change is made to a fresh copy, so a difference in the key comes from that change
    // alone.
    RowsInput in = f.in;
    changes[i](in);
    EXPECT_NE(file_list_rows_key(in, 1, 0), base) << i;
  }
  // Filter edits count only while filtering is on.
  f.in.filter = true;
  // A new starting key is taken with filtering on, since switching it on may change the key by
  // itself. The check below then tests the added filter only.
  const std::uint64_t filtered = file_list_rows_key(f.in, 1, 0);
  storage::Filter added;
  added.name = "n";
  // The list is edited in place and the input's pointer to it stays the same, so the key has to
  // depend on what the list holds.
  f.filters.filters.push_back(added);
  EXPECT_NE(file_list_rows_key(f.in, 1, 0), filtered);
}

TEST(FileListRows, SelectionTotalsAreRecountedOnlyOnChange) {
  RowsFixture f;
  f.listing.entries = {entry("a", 10), entry("b", 20), entry("d", {}, true)};
  const BuiltRows built = file_list_build_rows(f.in);
  // The folder adds neither to the file count nor to the size: 10 + 20 = 30.
  EXPECT_EQ(built.remote.rows->totals.files, 2u);
  EXPECT_EQ(built.remote.rows->totals.size, 30u);
  SelectionTotals cache;
  // "gone" has no row, as when a selected file was deleted, and must add nothing to the totals.
  std::set<std::string> selection{"a", "d", "gone"};
  const ListTotals& t = selection_totals(cache, built.remote.rows, selection, 0);
  EXPECT_EQ(t.files, 1u);
  EXPECT_EQ(t.folders, 1u);
  EXPECT_EQ(t.size, 10u);
  selection = {"b", "d", "gone"};  // same size: the version tells
  // With the version unchanged the kept total of 10 is returned, although "b" is now selected.
  // Whoever changes a selection must therefore also change its version.
  EXPECT_EQ(selection_totals(cache, built.remote.rows, selection, 0).size, 10u);
  // The new version forces a recount, which finds "b" with its 20 bytes.
  EXPECT_EQ(selection_totals(cache, built.remote.rows, selection, 1).size, 20u);
}

}  // namespace
}  // namespace quillon::gui
