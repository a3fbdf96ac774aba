#pragma once
// The left panel of the site manager: the filter, the "Add" and "More" menus and the tree of
// both site lists. It changes nothing itself; it reports what the user clicked or chose.
#include <optional>
#include <utility>

#include "gui/sites/site_manager_model.hpp"
#include "gui/widgets/icons.hpp"

namespace quillon::gui {

class Ui;

struct SiteTreeOutput {
  std::optional<SiteSelection> clicked;
  SiteManagerAction toolbar = SiteManagerAction::None;
  std::optional<std::pair<SiteManagerAction, SiteSelection>> context;
};

// Draws the panel; `scroll` brings the selected row into view.
SiteTreeOutput site_manager_tree_panel(Ui& ui, SiteManagerModel& model, bool scroll);

// A row's context menu entries: (label, enabled, action) for a row of that kind and tree.
struct SiteRowMenuEntry {
  std::string_view label;
  bool enabled = false;
  SiteManagerAction action = SiteManagerAction::None;
};
std::vector<SiteRowMenuEntry> site_tree_row_menu_entries(SiteRowKind kind, SiteTreeId tree);

// The coloured tile of a site or place (its row and the details header): a square of `side`
// pixels at `at` filled with the colour darkened to 20 % (dark theme) or 14 %, corner radius
// 28 % of the side, and the icon in the colour inset by 24 % of the side.
void site_tile(Vec2 at, float side, IconKind icon, Color colour, bool dark);

}  // namespace quillon::gui
