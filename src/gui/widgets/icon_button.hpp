#pragma once
// Square icon buttons and the check entry of menus: the small widgets of the toolbar that the
// quick-connect bar, the status bar and the path bars use as well.
#include <optional>
#include <string_view>

#include "gui/app_command.hpp"
#include "gui/widgets/icons.hpp"

namespace quillon::gui {

class Ui;

// The icon size of the toolbar's buttons, in points.
inline constexpr float kButtonIcon = 15;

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

}  // namespace quillon::gui
