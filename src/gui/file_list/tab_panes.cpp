/*
 * Keeps a tab's pane state: makes it on first use with the sort orders from the options, and puts
 * each newly shown path at the front of its bar's recent folders.
 */
#include "gui/file_list/tab_panes.hpp"

#include <algorithm>

#include "gui/file_list/columns.hpp"
#include "gui/state/connection_tab.hpp"

namespace quillon::gui {

void path_text_set_and_remember(PathBarState& bar, std::string_view text) {
  // An unchanged path returns here, so text being typed in the field survives repeated calls.
  if (text == bar.current) return;
  bar.current = std::string(text);
  if (text.empty()) {
    bar.edit.clear();
    return;
  }
  bar.edit = bar.current;
  // Erasing first moves a known folder to the front instead of listing it twice.
  std::erase(bar.recent, bar.current);
  bar.recent.insert(bar.recent.begin(), bar.current);
  if (bar.recent.size() > kRecentFolders) bar.recent.resize(kRecentFolders);
}

TabPanes& tab_panes(const core::Options& options, ConnectionTab& tab) {
  if (!tab.panes) {
    tab.panes = std::make_shared<TabPanes>();
    tab.panes->local.sort = file_list_load_sort_order(options, FileSide::Local);
    tab.panes->remote.sort = file_list_load_sort_order(options, FileSide::Remote);
  }
  return *tab.panes;
}

PaneState& pane_state(TabPanes& panes, FileSide side) {
  return side == FileSide::Local ? panes.local : panes.remote;
}

}  // namespace quillon::gui
