#include "gui/file_list/tab_panes.hpp"

#include <algorithm>

#include "gui/file_list/columns.hpp"
#include "gui/state/app_state.hpp"

namespace quillon::gui {

void path_text_set_and_remember(PathBarState& bar, std::string_view text) {
  if (text == bar.current) return;
  bar.current = std::string(text);
  if (text.empty()) {
    bar.edit.clear();
    return;
  }
  bar.edit = bar.current;
  std::erase(bar.recent, bar.current);
  bar.recent.insert(bar.recent.begin(), bar.current);
  if (bar.recent.size() > kRecentFolders) bar.recent.resize(kRecentFolders);
}

TabPanes& tab_panes(AppState& app, ConnectionTab& tab) {
  if (!tab.panes) {
    tab.panes = std::make_shared<TabPanes>();
    tab.panes->local.sort = file_list_load_sort_order(*app.services.options, FileSide::Local);
    tab.panes->remote.sort = file_list_load_sort_order(*app.services.options, FileSide::Remote);
  }
  return *tab.panes;
}

PaneState& pane_state(TabPanes& panes, FileSide side) {
  return side == FileSide::Local ? panes.local : panes.remote;
}

}  // namespace quillon::gui
