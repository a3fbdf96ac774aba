#include "gui/shell/shortcuts.hpp"

#include <algorithm>

namespace quillon::gui {

namespace {

constexpr std::array<KeyCombo, kShortcutCommands.size()> kCombos = {{
    {Key::S, true, false},    // SiteManager
    {Key::T, true, false},    // NewTab
    {Key::W, true, false},    // CloseTab
    {Key::Q, true, false},    // Exit
    {Key::F5, false, false},  // Refresh
    {Key::I, true, false},    // Filters
    {Key::O, true, false},    // ToggleComparison
    {Key::Y, true, false},    // ToggleSyncBrowsing
    {Key::E, true, false},    // ToggleMessageLog
    {Key::R, true, false},    // ToggleLocalTree
    {Key::R, true, true},     // ToggleRemoteTree
    {Key::P, true, false},    // ToggleProcessQueue
    {Key::M, true, false},    // ManualTransfer
    {Key::F3, false, false},  // SearchRemote
    {Key::D, true, false},    // Disconnect
    {Key::B, true, false},    // AddBookmark
    {Key::B, true, true},     // ManageBookmarks
    {Key::Q, true, true},     // ToggleQueue
    {Key::H, true, true},     // ToggleShowHidden
}};

std::string key_name(Key key) {
  const auto value = static_cast<int>(key);
  if (key <= Key::Z) return std::string(1, static_cast<char>('A' + value));
  if (key >= Key::F1 && key <= Key::F12) {
    return "F" + std::to_string(value - static_cast<int>(Key::F1) + 1);
  }
  if (key == Key::Enter) return "Enter";
  if (key == Key::Escape) return "Escape";
  if (key == Key::Delete) return "Delete";
  return "?";
}

}  // namespace

std::optional<KeyCombo> app_command_shortcut(const AppCommand& command) {
  for (std::size_t i = 0; i < kShortcutCommands.size(); ++i) {
    if (kShortcutCommands[i] == command.kind) return kCombos[i];
  }
  return std::nullopt;
}

std::string key_combo_text(const KeyCombo& combo) {
  std::string text;
  if (combo.ctrl) text += "Ctrl+";
  if (combo.shift) text += "Shift+";
  return text + key_name(combo.key);
}

bool key_press_matches(const KeyPress& press, const KeyCombo& combo) {
  return press.key == combo.key && (!combo.shift || press.shift) && press.ctrl == combo.ctrl;
}

std::vector<AppCommand> shortcut_take_matches(std::vector<KeyPress>& presses) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < kCombos.size(); ++i) {
    if (kCombos[i].shift) order.push_back(i);
  }
  for (std::size_t i = 0; i < kCombos.size(); ++i) {
    if (!kCombos[i].shift) order.push_back(i);
  }
  std::vector<AppCommand> matched;
  for (const std::size_t row : order) {
    const auto removed = std::erase_if(
        presses, [&](const KeyPress& press) { return key_press_matches(press, kCombos[row]); });
    if (removed > 0) matched.push_back(AppCommand::plain(kShortcutCommands[row]));
  }
  return matched;
}

}  // namespace quillon::gui
