#pragma once
// What the two file panes keep per connection tab: each pane's sort order, table view state,
// path bar and status counts, the tab's local listing, the rows cache, the shared comparison
// scroll offset and the text waiting for the clipboard. The tab holds it by pointer
// (`ConnectionTab::panes`), made on first use.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gui/file_list/file_list.hpp"
#include "gui/file_list/rows.hpp"

namespace quillon::core {
class Options;
}
namespace quillon::platform {
class FolderWatch;
}

namespace quillon::gui {

struct ConnectionTab;
struct FolderTrees;  // gui/panes/trees/folder_tree.hpp
struct LocalFolderRead;

// A pane's path text and its recent folders (newest first, at most 10, no two equal).
struct PathBarState {
  std::string edit;
  std::string current;
  std::vector<std::string> recent;
};
inline constexpr std::size_t kRecentFolders = 10;
void path_text_set_and_remember(PathBarState& bar, std::string_view text);

struct PaneState {
  SortOrder sort;
  FileListView view;
  std::uint64_t selection_version = 0;  // raised by every change the table makes
  SelectionTotals selection_totals;
  PathBarState path_bar;
  bool find_focused = false;
};

struct TabPanes {
  PaneState local;
  PaneState remote;
  // The local folder's entries, filled by whoever reads the folder; a new generation each time.
  std::optional<std::vector<LocalEntry>> local_entries;
  std::string local_entries_folder;             // the folder last read, or being read
  std::shared_ptr<LocalFolderRead> local_read;  // the read in flight (local_folder.hpp)
  std::uint64_t local_generation = 0;
  // The shown folder as it changes: the watch on it (none where the system gives none), the
  // names it or a transfer writing into the folder reported that the pane has yet to look at,
  // and whether only a whole read tells what the folder holds (at most once a second).
  std::shared_ptr<platform::FolderWatch> local_watch;
  std::set<std::string> local_touched;
  bool local_reread_due = false;
  std::chrono::steady_clock::time_point local_reread_at{};
  RowsCache rows;
  float comparison_scroll = 0;
  std::optional<std::string> pending_clipboard;
  // Empty files made for "New file", removed once their upload has left the queue.
  std::vector<std::pair<std::uint64_t, std::filesystem::path>> new_files;  // (queue item, file)
  // The folder trees of both panes, made when first shown.
  std::shared_ptr<FolderTrees> trees;
};

// The tab's pane state, made with the sort orders of the options when first asked for.
TabPanes& tab_panes(const core::Options& options, ConnectionTab& tab);

PaneState& pane_state(TabPanes& panes, FileSide side);

}  // namespace quillon::gui
