#pragma once
// The toolbar at the right end of the menu row: ten icon buttons, each issuing one window
// command, with the Layout drop-down and the right-click menus of the Filters, Compare and
// Sites buttons. The small widgets it is built from are in gui/widgets/icon_button.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/app_command.hpp"
#include "gui/state/window_parts.hpp"
#include "storage/site_tree.hpp"

namespace quillon::gui {

class Ui;
enum class IconKind : std::uint8_t;

// One button of the row as the state shows it this frame.
struct ToolbarButton {
  IconKind icon;
  std::string_view tooltip;
  std::optional<AppCommand> command;  // none: the Layout button, which opens its menu
  bool selected = false;
  bool enabled = true;
  bool separator_before = false;
};

// The ten buttons, left to right, for the active tab and the queue.
std::vector<ToolbarButton> toolbar_buttons(const Workspace& workspace);

// One entry of the Sites menu: the site path without its first component (the site's name when
// the path has only one), and the path to connect to.
struct SitesMenuEntry {
  std::string label;
  std::string path;
};
// The user's sites, then the predefined ones, each tree depth first.
std::vector<SitesMenuEntry> toolbar_sites_menu(const storage::SiteTrees& trees);

// What the row issues after drawing: a site chosen in the Sites menu wins over a Layout menu
// choice, which wins over a button click.
std::optional<AppCommand> toolbar_pending_command(std::optional<AppCommand> button,
                                                  std::optional<AppCommand> layout,
                                                  std::optional<std::string> site);

// The toolbar view: flush against the right end of the menu row, as wide as its buttons.
std::optional<AppCommand> gui_toolbar_row(Ui& ui, AppServices& services, UserDocuments& documents,
                                          Workspace& workspace);

}  // namespace quillon::gui
