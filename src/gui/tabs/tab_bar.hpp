#pragma once
// The row of window tabs above the panes, shown while two or more tabs are open: a click
// selects a tab, a middle click closes it, a right click opens the tab menu. The bar returns at
// most one window command per frame, for the window to run, and changes the tabs only through it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "gui/app_command.hpp"
#include "gui/state/window_parts.hpp"

namespace quillon::gui {

class Ui;

// A tab's title as its button shows it: titles longer than 28 characters (Unicode scalar
// values) become their first 27 characters and "…", with the whole title as hover text.
struct TabLabel {
  std::string text;
  bool shortened = false;
};
TabLabel tab_bar_label(std::string_view title);

// The tab bar's own memory: the tab last scrolled into view while the tabs overflow the strip.
struct TabStripView {
  std::size_t scrolled_to = static_cast<std::size_t>(-1);
};

// The tab bar view; the command the user gave, if any. Tabs that overflow the bar's width
// scroll inside it, the active one kept in view, and a button at the end lists every tab.
std::optional<AppCommand> gui_tab_bar(Ui& ui, Workspace& workspace, ViewStateStore& views);

}  // namespace quillon::gui
