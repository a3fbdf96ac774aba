#pragma once
// The main menu: the model of its drop-down menus, rebuilt from the application state every
// frame, and what happens to the command picked from it.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "gui/app_command.hpp"
#include "gui/state/window_parts.hpp"

namespace quillon::gui {

class Ui;

struct MenuEntry;

struct MenuItem {
  enum Kind : std::uint8_t { Plain = 0, TickBox = 1, Radio = 2 };
  std::string text;
  AppCommand command;
  Kind kind = Plain;
  bool checked = false;
  bool enabled = true;
};
struct MenuSeparator {};
struct MenuSubmenu {
  std::string title;
  std::vector<MenuEntry> entries;
};
struct MenuGroup {
  std::vector<MenuEntry> entries;
};

struct MenuEntry {
  std::variant<MenuItem, MenuSeparator, MenuSubmenu, MenuGroup> value;
};

struct Menu {
  std::string title;
  std::vector<MenuEntry> entries;
};

using MenuModel = std::vector<Menu>;

// The main menu's own state: whether it has asked once in this run about hidden files.
struct MainMenuState {
  bool hidden_files_asked = false;
};

MenuModel gui_build_main_menu(const core::Options& options, const UserDocuments& documents,
                              const Workspace& workspace);

// The shortcut text shown beside an item ("Ctrl+Shift+H"), empty when it has none.
std::string menu_item_shortcut_text(const MenuItem& item);

// Acts on the command picked from the menu: the first tick of "Ask for hidden files" while the
// option is off asks first (once per run); any other pick is the command to execute.
std::optional<AppCommand> gui_main_menu_pick(const core::Options& options, ViewStateStore& views,
                                             DialogStack& dialogs, AppCommand command);
// Draws the entries of one open menu: plain entries greyed while disabled, tick boxes and
// radio choices always clickable, sub-menus beside it, groups indented. A click stores a copy of
// the entry's command in the slot (replacing what it held) and closes the menu.
void gui_menu_button(Ui& ui, const std::vector<MenuEntry>& entries,
                     std::optional<AppCommand>& pending);
// The main menu row: one drop-down per menu of the model, then the picked command, if any.
std::optional<AppCommand> gui_main_menu_bar(Ui& ui, AppServices& services, UserDocuments& documents,
                                            Workspace& workspace, ViewStateStore& views,
                                            DialogStack& dialogs);

// Sets hidden_files_asked and pushes the "Ask for hidden files?" question.
void gui_ask_hidden_files(ViewStateStore& views, DialogStack& dialogs);

}  // namespace quillon::gui
