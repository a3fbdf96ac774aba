#pragma once
// A pane's path field with its recent-folders button: hands back a folder picked from the
// recent list or the typed text (trimmed) confirmed with Enter.
#include <optional>
#include <string>
#include <string_view>

#include "gui/file_list/tab_panes.hpp"

namespace quillon::gui {

class Ui;

std::optional<std::string> path_bar_show(Ui& ui, PathBarState& bar, std::string_view popup_id,
                                         std::string_view field_id);

}  // namespace quillon::gui
