#pragma once
// The rows the file list draws: a listing without hidden files and what the filter rules and
// the find text leave out, sorted by the pane's order or, while the directory comparison is
// on, lined up pair by pair with the other pane. Both sides are built together and cached in
// the tab under one key; an unchanged tab costs one hash per frame. The counts the status
// line shows are kept with the rows.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/server_path.hpp"
#include "core/text_arena.hpp"
#include "gui/file_list/cells.hpp"
#include "gui/file_list/file_list.hpp"
#include "gui/state/window_parts.hpp"

namespace quillon::engine {
struct DirListing;
}
namespace quillon::storage {
struct FilterData;
}

namespace quillon::gui {

// The texts the rows of one build borrow, copied once into blocks that never move.
using RowText = core::TextArena;

// A built row list, read-only and shared by the cache and the frames that draw it.
struct RowList {
  std::shared_ptr<const RowText> text;  // what the rows' names and other texts point into
  std::vector<FileListRow> rows;
  ListTotals totals;  // over every row but ".." and placeholders
  // Row index by name, made the first time a selection is counted.
  const std::unordered_map<std::string_view, std::size_t>& name_index() const;

 private:
  mutable std::optional<std::unordered_map<std::string_view, std::size_t>> index_;
};
using RowListPtr = std::shared_ptr<const RowList>;

// The row at an index a table action names; null when it names none or one past the end.
inline const FileListRow* file_list_row_at(const RowList& list,
                                           const std::optional<std::size_t>& index) {
  return index && *index < list.rows.size() ? &list.rows[*index] : nullptr;
}

struct SideRows {
  RowListPtr rows;
  std::uint64_t hidden = 0;  // entries the filter rules hid
};

// The option values the build reads.
struct RowOptions {
  bool view_hidden = false;            // "View hidden files"
  std::int32_t directory_sort = 0;     // "Filelist directory sort"
  std::int32_t name_sort = 0;          // "Filelist name sort"
  bool compare_by_time = false;        // "Comparison mode" not 0
  std::int64_t threshold_minutes = 1;  // "Comparison threshold"
  bool hide_identical = false;         // "Comparison hide identical"
};

// Everything a build reads, borrowed from the tab.
struct RowsInput {
  const std::vector<LocalEntry>* local = nullptr;  // none: no local listing
  std::string_view local_folder;
  const engine::DirListing* remote = nullptr;  // none: no remote listing
  const std::optional<core::ServerPath>* remote_folder = nullptr;
  std::string_view local_find;
  std::string_view remote_find;
  SortOrder local_sort;
  SortOrder remote_sort;
  bool comparison = false;
  bool filter = false;
  const storage::FilterData* filters = nullptr;  // read when `filter` is on
  RowOptions options;
};

struct BuiltRows {
  SideRows local;
  SideRows remote;
};

BuiltRows file_list_build_rows(const RowsInput& input);

// The key of a build: every input that changes the rows of either side.
std::uint64_t file_list_rows_key(const RowsInput& input, std::uint64_t listing_generation,
                                 std::size_t tab_index);

// The rows cache of a tab.
struct RowsCache {
  std::optional<std::uint64_t> key;
  BuiltRows built;
  std::uint64_t builds = 0;  // how many times it was rebuilt
};

// The rows of one side of the active tab: from the cache, or built (both sides) when the key
// changed.
SideRows file_list_rows(const core::Options& options, const UserDocuments& documents,
                        Workspace& workspace, FileSide side);

// Totals of the selected rows, recounted only when the rows, the selection's size or its
// version changed.
struct SelectionTotals {
  RowListPtr rows;  // the list counted (kept so that its address is never reused meanwhile)
  std::size_t selection_size = 0;
  std::uint64_t version = 0;
  ListTotals totals;
};
const ListTotals& selection_totals(SelectionTotals& cache, const RowListPtr& rows,
                                   const std::set<std::string>& selection, std::uint64_t version);

}  // namespace quillon::gui
