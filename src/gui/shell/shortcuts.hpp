#pragma once
// The main window's nineteen keyboard shortcuts: which command each key combination runs, and
// the matching of one frame's key presses against them. The same mapping gives the menus the
// shortcut text shown beside their entries.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "gui/app_command.hpp"
#include "gui/widgets/input.hpp"

namespace quillon::gui {

// One key and its modifiers; no row uses Alt.
struct KeyCombo {
  Key key = Key::Other;
  bool ctrl = false;
  bool shift = false;

  friend bool operator==(const KeyCombo&, const KeyCombo&) = default;
};

// The commands of the shortcut table, in table order.
inline constexpr std::array<AppCommandKind, 19> kShortcutCommands = {
    AppCommandKind::SiteManager,      AppCommandKind::NewTab,
    AppCommandKind::CloseTab,         AppCommandKind::Exit,
    AppCommandKind::Refresh,          AppCommandKind::Filters,
    AppCommandKind::ToggleComparison, AppCommandKind::ToggleSyncBrowsing,
    AppCommandKind::ToggleMessageLog, AppCommandKind::ToggleLocalTree,
    AppCommandKind::ToggleRemoteTree, AppCommandKind::ToggleProcessQueue,
    AppCommandKind::ManualTransfer,   AppCommandKind::SearchRemote,
    AppCommandKind::Disconnect,       AppCommandKind::AddBookmark,
    AppCommandKind::ManageBookmarks,  AppCommandKind::ToggleQueue,
    AppCommandKind::ToggleShowHidden,
};

// The combination of one of the nineteen commands; none for every other command.
std::optional<KeyCombo> app_command_shortcut(const AppCommand& command);
// "Ctrl+Shift+R", "F5".
std::string key_combo_text(const KeyCombo& combo);

// Whether a press runs the row: same key; Shift held when the row has Shift; Ctrl held exactly
// when the row has Ctrl. Extra Shift and Alt do not matter.
bool key_press_matches(const KeyPress& press, const KeyCombo& combo);

// Tries the rows with Shift first, then the others in table order; removes every matching
// press from `presses` and returns each matched row's command once, in that order.
std::vector<AppCommand> shortcut_take_matches(std::vector<KeyPress>& presses);

}  // namespace quillon::gui
