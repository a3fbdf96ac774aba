#pragma once
// The toolbar at the right end of the menu row: ten icon buttons, each issuing one window
// command, with the Layout drop-down and the right-click menus of the Filters, Compare and
// Sites buttons. The small widgets it is built from (icon button, command button, check entry)
// serve the quick-connect bar and the status bar as well.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/app_command.hpp"
#include "storage/site_tree.hpp"

namespace quillon::gui {

struct AppState;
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
std::vector<ToolbarButton> toolbar_buttons(const AppState& state);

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

// A right click on the Filters button: flips the active tab's filter and remembers the choice
// in option "Filter toggle state".
void toolbar_toggle_filter(AppState& state);

// The clicks a square icon button received.
struct IconButtonResponse {
  bool clicked = false;    // primary click or keyboard activation (only while enabled)
  bool secondary = false;  // right click
};
// A square icon button of side `icon_size` + 10 points: the accent highlight when selected,
// the hover fill, the icon dimmed when disabled; the tooltip shows on hover.
IconButtonResponse gui_icon_button(Ui& ui, IconKind icon, float icon_size, bool selected,
                                   bool enabled, std::string_view tooltip);
// An icon button of size 15 whose click stores the command into the slot (dropping what it
// held).
IconButtonResponse gui_command_button(Ui& ui, std::optional<AppCommand>& pending, IconKind icon,
                                      bool selected, bool enabled, std::string_view tooltip,
                                      const AppCommand& command);
// A menu entry with a check mark when ticked; a click stores the command and closes the menu.
void gui_menu_check_item(Ui& ui, std::optional<AppCommand>& pending, std::string_view label,
                         bool ticked, const AppCommand& command);

// The toolbar view: flush against the right end of the menu row, as wide as its buttons.
void gui_toolbar_row(Ui& ui, AppState& state);

}  // namespace quillon::gui
