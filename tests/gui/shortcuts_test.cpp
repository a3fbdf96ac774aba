/*
 * Checks the keyboard shortcut table and the matcher that turns a frame's key presses into
 * commands. The table is compared row by row, in order, with the commands and the texts shown for
 * them. The matcher edits the list of presses it is given: it removes those that belong to a
 * shortcut, returns their commands and leaves the rest for other code. Rows that need Shift are
 * tried before the others, because a row without Shift also accepts a press with Shift held.
 */
#include "gui/shell/shortcuts.hpp"

#include <gtest/gtest.h>

namespace quillon::gui {
namespace {

using K = AppCommandKind;

KeyPress ctrl(Key key, bool shift = false, bool alt = false) { return {key, true, shift, alt}; }
KeyPress plain(Key key, bool shift = false) { return {key, false, shift, false}; }

// Takes the presses by value, since the matcher removes entries from the list it is handed.
std::vector<K> kinds(std::vector<KeyPress> presses) {
  std::vector<K> out;
  for (const AppCommand& command : shortcut_take_matches(presses)) out.push_back(command.kind);
  return out;
}

TEST(Shortcuts, TableRowsAndTheirTexts) {
  const std::vector<std::pair<K, std::string>> rows = {
      {K::SiteManager, "Ctrl+S"},
      {K::NewTab, "Ctrl+T"},
      {K::CloseTab, "Ctrl+W"},
      {K::Exit, "Ctrl+Q"},
      {K::Refresh, "F5"},
      {K::Filters, "Ctrl+I"},
      {K::ToggleComparison, "Ctrl+O"},
      {K::ToggleSyncBrowsing, "Ctrl+Y"},
      {K::ToggleMessageLog, "Ctrl+E"},
      {K::ToggleLocalTree, "Ctrl+R"},
      {K::ToggleRemoteTree, "Ctrl+Shift+R"},
      {K::ToggleProcessQueue, "Ctrl+P"},
      {K::ManualTransfer, "Ctrl+M"},
      {K::SearchRemote, "F3"},
      {K::Disconnect, "Ctrl+D"},
      {K::AddBookmark, "Ctrl+B"},
      {K::ManageBookmarks, "Ctrl+Shift+B"},
      {K::ToggleQueue, "Ctrl+Shift+Q"},
      {K::ToggleShowHidden, "Ctrl+Shift+H"},
  };
  // The sizes must agree before the loop indexes both lists with one counter.
  ASSERT_EQ(rows.size(), kShortcutCommands.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(kShortcutCommands[i], rows[i].first);
    const auto combo = app_command_shortcut(AppCommand::plain(rows[i].first));
    ASSERT_TRUE(combo);
    EXPECT_EQ(key_combo_text(*combo), rows[i].second);
  }
  // Exactly those nineteen have one.
  std::size_t with_shortcut = 0;
  // Walks every kind by number, so a shortcut given to a kind outside the rows above raises the
  // count.
  for (std::size_t k = 0; k < kAppCommandKindCount; ++k) {
    with_shortcut += app_command_shortcut(AppCommand::plain(static_cast<K>(k))) ? 1 : 0;
  }
  EXPECT_EQ(with_shortcut, 19u);
  EXPECT_FALSE(app_command_shortcut(AppCommand::select_tab(0)));
}

TEST(Shortcuts, Matching) {
  struct Case {
    std::vector<KeyPress> presses;
    std::vector<K> commands;
  };
  // Ctrl+Shift+R must reach its own row first: the Ctrl+R row ignores Shift and would take it too.
  const std::vector<Case> cases = {
      {{ctrl(Key::R, true)}, {K::ToggleRemoteTree}},
      {{ctrl(Key::R)}, {K::ToggleLocalTree}},
      {{ctrl(Key::Q, true)}, {K::ToggleQueue}},
      {{ctrl(Key::Q)}, {K::Exit}},
      {{ctrl(Key::B, true)}, {K::ManageBookmarks}},
      {{ctrl(Key::S, true)}, {K::SiteManager}},         // extra Shift is ignored
      {{ctrl(Key::S, false, true)}, {K::SiteManager}},  // and so is Alt
      {{plain(Key::F5, true)}, {K::Refresh}},
      {{ctrl(Key::F5)}, {}},  // Ctrl must match exactly
      {{plain(Key::S)}, {}},
      {{ctrl(Key::T), ctrl(Key::T)}, {K::NewTab}},  // one command however many presses
      // Shift rows run first, then table order, whatever the press order.
      {{ctrl(Key::T), ctrl(Key::H, true), ctrl(Key::S)},
       {K::ToggleShowHidden, K::SiteManager, K::NewTab}},
  };
  for (const Case& c : cases) EXPECT_EQ(kinds(c.presses), c.commands);
}

TEST(Shortcuts, MatchedPressesAreTakenOthersStay) {
  // One press that matches, one key with no shortcut, and F5 spoiled by Ctrl.
  std::vector<KeyPress> presses = {ctrl(Key::R, true), plain(Key::Enter), ctrl(Key::F5)};
  const auto commands = shortcut_take_matches(presses);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(presses, (std::vector<KeyPress>{plain(Key::Enter), ctrl(Key::F5)}));
}

}  // namespace
}  // namespace quillon::gui
