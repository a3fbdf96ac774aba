#pragma once
// The file list shared by both panes of a tab: its rows, columns, the view state the table
// keeps per pane, the actions it reports and the drag payload it hands between lists.
//
//   rows   = file_list_rows(options, documents, workspace, FileSide::Remote);  // cached
//   auto a = file_list_table(ui, config, *rows.rows, selection, view, find, scroll, menu);
//   for (FileListAction& action : a) ...                // the pane carries them out
//
// Rows are built once per listing or filter change (rows.hpp), the cells' texts come from
// cells.hpp, the columns from columns.hpp; the table's decisions are the pure functions of
// table_logic.hpp, and table.hpp draws.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/compare.hpp"
#include "core/dir_compare.hpp"

namespace quillon::gui {

// Which pane: the numbers the options and the cache key use.
enum class FileSide : std::uint8_t { Remote = 0, Local = 1 };

// A row's comparison mark (the pairing's own marks); kNoMark while the comparison is off.
using DiffMark = core::CompareMark;
inline constexpr std::uint8_t kNoMark = 255;

// How much of a row's time is shown: 0 and 1 the date, 2 and 3 hours and minutes, 4 seconds.
using TimePrecision = std::uint8_t;

// A row's texts are borrowed: a built row list keeps them in its own text store (rows.hpp),
// so a row is valid while the list that holds it is.
struct FileListRow {
  std::optional<std::uint64_t> size;
  std::string_view name;
  std::string_view permissions;
  std::string_view owner;                  // empty for local rows
  std::optional<core::FileTime> modified;  // UTC
  bool is_dir = false;
  bool is_link = false;
  bool is_parent = false;       // the ".." row
  bool is_placeholder = false;  // a gap opposite an entry of the other side
  TimePrecision precision = 4;
  std::uint8_t mark = kNoMark;
};

// Rows that carry a name the selection can hold.
inline bool file_row_selectable(const FileListRow& row) {
  return !row.is_parent && !row.is_placeholder;
}

// One entry of a tab's local listing.
struct LocalEntry {
  std::optional<std::uint64_t> size;
  std::string name;
  std::string permissions;
  std::optional<core::FileTime> modified;  // UTC
  std::uint32_t attributes = 0;
  bool is_dir = false;
  bool is_link = false;
  bool is_hidden = false;
};

// The columns, by the number stored in the options; the same the pane order sorts by.
using core::FileColumn;
using core::kFileColumnCount;

// One row per column, in number order. A column is its row here, its cell (table.cpp) and its
// sort key (core/compare.cpp).
struct FileColumnInfo {
  FileColumn column;
  std::string_view name;  // the header's text
  bool local;             // whether the local pane has it
  float default_width;
};
inline constexpr std::array<FileColumnInfo, kFileColumnCount> kFileColumns{{
    {FileColumn::Name, "Name", true, 220},
    {FileColumn::Size, "Size", true, 80},
    {FileColumn::Type, "Type", true, 90},
    {FileColumn::Modified, "Modified", true, 140},
    {FileColumn::Permissions, "Permissions", false, 90},
    {FileColumn::Owner, "Owner", false, 90},
}};
constexpr std::size_t file_column_index(FileColumn column) {
  return static_cast<std::size_t>(column);
}
static_assert([] {
  for (std::size_t i = 0; i < kFileColumns.size(); ++i) {
    if (file_column_index(kFileColumns[i].column) != i) return false;
  }
  return true;
}());

struct SortOrder {
  FileColumn column = FileColumn::Name;
  bool ascending = true;
  friend bool operator==(const SortOrder&, const SortOrder&) = default;
};

struct FileListColumns {
  std::vector<FileColumn> order;
  std::array<float, kFileColumnCount> widths = [] {
    std::array<float, kFileColumnCount> out{};
    for (const FileColumnInfo& c : kFileColumns) out[file_column_index(c.column)] = c.default_width;
    return out;
  }();
  std::array<bool, kFileColumnCount> shown = [] {
    std::array<bool, kFileColumnCount> out{};
    out.fill(true);
    return out;
  }();
  friend bool operator==(const FileListColumns&, const FileListColumns&) = default;
};

// The in-place rename field.
struct RenameEditor {
  std::string old_name;
  std::string text;
  bool started = false;     // asked for the keyboard focus once
  bool was_active = false;  // the field has had the focus (losing it closes the editor)
};

// What the table keeps per pane between frames (held by the tab).
struct FileListView {
  std::optional<std::size_t> cursor;
  std::optional<std::size_t> anchor;
  std::optional<std::size_t> scroll_to;  // consumed by the next frame
  bool keyboard_focus = false;
  std::optional<RenameEditor> rename;
  std::size_t last_click_row = 0;
  std::optional<std::chrono::steady_clock::time_point> last_click_time;
  float seen_comparison_scroll = 0;  // the shared offset as this table last saw it
};

// The record of every drag between the file lists, shared until released.
struct DragPayload {
  std::vector<std::string> names;  // relative to the folder shown where the drag began
  std::size_t tab_index = 0;
  bool from_local = false;
};
using DragPayloadPtr = std::shared_ptr<const DragPayload>;
// The drag under way between the file lists, one for the window, kept in its view-state store
// (gui/state/view_state.hpp): the list it began in holds the payload until it is released.
struct FileListDrag {
  DragPayloadPtr payload;
};

// What the table asks its pane to do, in the order it arose.
struct FileListAction {
  enum class Kind : std::uint8_t {
    DoubleClicked,
    Activate,
    SortBy,
    OpenColumnSetup,
    Rename,
    Delete,
    GoUp,
    StartRename,
    FindRefused,
    Dropped,
  };
  Kind kind = Kind::Activate;
  std::optional<std::size_t> row;        // DoubleClicked, Activate; Dropped: the folder row, if any
  FileColumn column = FileColumn::Name;  // SortBy
  std::string old_name, new_name;        // Rename
  DragPayloadPtr payload;                // Dropped
};

}  // namespace quillon::gui
