/*
 * Builds the main menu from options, documents and workspace, then checks its entries and what
 * picking one does. The model is a snapshot, so a test changes the state, builds again and looks
 * entries up by their text. Picks take a second path: the menu code either deals with the command
 * itself, for instance by pushing a question onto the dialogs, or hands it back for the executor.
 * Whether the hidden files question was already asked is kept in the state's views, between picks.
 */
#include "gui/shell/menu.hpp"

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "gui/shell/commands.hpp"

namespace quillon::gui {
namespace {

using core::OptionId;

using testing::AppFixture;
using K = AppCommandKind;

using MenuTest = AppFixture;

// Gives a reference into the model, which must outlive it. A missing title throws, so the test
// fails with the name instead of reading a wrong menu.
const Menu& menu_named(const MenuModel& model, std::string_view title) {
  for (const Menu& menu : model) {
    if (menu.title == title) return menu;
  }
  throw std::runtime_error("no menu " + std::string(title));
}

// Searches depth first and returns the first match, so a text used twice yields the earlier entry.
// The pointer leads into the given entries and is null when nothing matches.
const MenuItem* find_item(const std::vector<MenuEntry>& entries, std::string_view text) {
  for (const MenuEntry& entry : entries) {
    if (const auto* item = std::get_if<MenuItem>(&entry.value); item && item->text == text) {
      return item;
    }
    // Submenus and groups both hold entries of their own; for anything else this stays null and
    // the search moves on.
    const std::vector<MenuEntry>* nested = nullptr;
    if (const auto* sub = std::get_if<MenuSubmenu>(&entry.value)) nested = &sub->entries;
    if (const auto* group = std::get_if<MenuGroup>(&entry.value)) nested = &group->entries;
    if (nested != nullptr) {
      // A miss inside one nested list must not end the search, as later siblings may still match.
      if (const MenuItem* found = find_item(*nested, text)) return found;
    }
  }
  return nullptr;
}

const MenuItem& item(const MenuModel& model, std::string_view menu, std::string_view text) {
  const MenuItem* found = find_item(menu_named(model, menu).entries, text);
  if (found == nullptr) throw std::runtime_error("no entry " + std::string(text));
  return *found;
}

// A pick from the menu as the menu bar makes it: the command it leaves goes to the executor.
void pick(AppState& state, AppCommand command) {
  // An empty result means there is nothing to execute, as when the first pick of ToggleShowHidden
  // puts up its question instead.
  if (auto run = gui_main_menu_pick(*state.services.options, state.views, state.dialogs,
                                    std::move(command))) {
    gui_execute_command(state, std::move(*run));
  }
}

TEST_F(MenuTest, MenusEntriesAndShortcutTexts) {
  auto state = start();
  ASSERT_TRUE(state);
  MenuModel model =
      gui_build_main_menu(*state->services.options, state->documents, state->workspace);
  std::vector<std::string> titles;
  for (const Menu& menu : model) titles.push_back(menu.title);
  EXPECT_EQ(titles,
            (std::vector<std::string>{"Quillon", "Connect", "Transfers", "Places", "View"}));
  EXPECT_EQ(menu_item_shortcut_text(item(model, "Quillon", "Quit Quillon")), "Ctrl+Q");
  EXPECT_EQ(menu_item_shortcut_text(item(model, "Connect", "Ask for hidden files")),
            "Ctrl+Shift+H");
  // An entry without a shortcut gives an empty text, not an error.
  EXPECT_EQ(menu_item_shortcut_text(item(model, "Quillon", "Preferences…")), "");
  EXPECT_EQ(item(model, "Transfers", "Start all").command.kind, K::ToggleProcessQueue);
  EXPECT_TRUE(item(model, "Transfers", "Detect from file type").checked);
  EXPECT_EQ(item(model, "Transfers", "Detect from file type").kind, MenuItem::Radio);

  // A disconnected tab greys the entries that need a connection.
  for (const char* text : {"Save as a site…", "Disconnect", "Stop what's running",
                           "Find files on the server…", "Run a server command…"}) {
    EXPECT_FALSE(item(model, "Connect", text).enabled) << text;
  }
  // Set by hand, with no connection made. While connecting there is already something to stop or
  // disconnect, but no server to search yet.
  state->active().state = TabConnectionState::Connecting;
  model = gui_build_main_menu(*state->services.options, state->documents, state->workspace);
  EXPECT_TRUE(item(model, "Connect", "Stop what's running").enabled);
  EXPECT_TRUE(item(model, "Connect", "Disconnect").enabled);
  EXPECT_FALSE(item(model, "Connect", "Find files on the server…").enabled);
  state->active().state = TabConnectionState::NotConnected;

  // Ticks follow the options, "Command bar" in the reverse sense.
  EXPECT_TRUE(item(model, "View", "Command bar").checked);
  core::options_set_int(*state->services.options, OptionId::ToolbarHidden, 1);
  core::options_set_int(*state->services.options, OptionId::ShowDebugMenu, 1);
  // One below the level that ticks "Debug logging"; level 4 further down ticks it.
  core::options_set_int(*state->services.options, OptionId::LoggingDebugLevel, 3);
  // Mode 1 is the match on date, so the tick on size has to be off at the same time.
  core::options_set_int(*state->services.options, OptionId::ComparisonMode, 1);
  model = gui_build_main_menu(*state->services.options, state->documents, state->workspace);
  EXPECT_FALSE(item(model, "View", "Command bar").checked);
  EXPECT_TRUE(item(model, "View", "Match on date").checked);
  EXPECT_FALSE(item(model, "View", "Match on size").checked);
  // ShowDebugMenu adds this menu after the five that are there without it.
  EXPECT_EQ(model.back().title, "Debug");
  EXPECT_FALSE(item(model, "Debug", "Debug logging").checked);
  EXPECT_FALSE(item(model, "Debug", "Raw listing from server").enabled);
  core::options_set_int(*state->services.options, OptionId::LoggingDebugLevel, 4);
  EXPECT_TRUE(
      item(gui_build_main_menu(*state->services.options, state->documents, state->workspace),
           "Debug", "Debug logging")
          .checked);
}

TEST_F(MenuTest, PlacesListsAndSeparators) {
  auto state = start();
  ASSERT_TRUE(state);
  // Returns a copy of the entries, because the model they come from is a temporary that ends with
  // the call. Each call builds the menu anew and so sees the latest state.
  auto places = [&] {
    return menu_named(
               gui_build_main_menu(*state->services.options, state->documents, state->workspace),
               "Places")
        .entries;
  };
  // Two fixed entries stand alone; each list that has something to show adds a separator and its
  // bookmarks, so one bookmark makes 4 and a second list with one makes 6.
  EXPECT_EQ(places().size(), 2u);

  core::Bookmark a;
  a.name = "A";
  state->documents.bookmarks = {a};
  core::Bookmark b;
  b.name = "B";
  state->active().places = {b};  // no server record yet: not shown
  auto entries = places();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<MenuSeparator>(entries[2].value));
  EXPECT_TRUE(
      app_command_eq(std::get<MenuItem>(entries[3].value).command, AppCommand::open_bookmark(0)));

  // Giving the tab a site is enough to show its bookmarks; the connection state is not touched.
  state->active().site = testing::closed_port_site("S", closed_port);
  entries = places();
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_TRUE(std::holds_alternative<MenuSeparator>(entries[4].value));
  // The index counts within the tab's own places, so it is 0 again although another bookmark
  // stands above.
  EXPECT_TRUE(app_command_eq(std::get<MenuItem>(entries[5].value).command,
                             AppCommand::open_site_bookmark(0)));
  state->documents.bookmarks.clear();
  // The separator goes with its list: 6 less the bookmark and its separator is 4.
  EXPECT_EQ(places().size(), 4u);
}

TEST_F(MenuTest, HiddenFilesAreAskedOnce) {
  auto state = start();
  ASSERT_TRUE(state);
  const auto hidden = [&] {
    return core::options_get_int(*state->services.options, OptionId::ViewHiddenFiles);
  };
  pick(*state, AppCommand::plain(K::ToggleShowHidden));
  EXPECT_EQ(hidden(), 0);
  // Noted when the question is put, before any answer, which is why the second pick below switches
  // the option on directly even after a No.
  EXPECT_TRUE(state->views.get<MainMenuState>().hidden_files_asked);
  auto* box = dynamic_cast<MessageBox*>(state->dialogs.back().get());
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->title(), "Ask for hidden files?");
  EXPECT_EQ(box->buttons(), MessageBoxButtons::YesNo);
  box->on_close(*state);  // dismissed: No
  // The box is closed by hand here, outside the frame loop, so it has to be removed by hand too.
  state->dialogs.clear();
  EXPECT_EQ(hidden(), 0);

  pick(*state, AppCommand::plain(K::ToggleShowHidden));
  EXPECT_EQ(hidden(), 1);
  EXPECT_TRUE(state->dialogs.empty());
  pick(*state, AppCommand::plain(K::ToggleShowHidden));
  EXPECT_EQ(hidden(), 0);  // unticking never asks

  // Yes on a first question switches it on.
  auto fresh = start();
  // The new state has views of its own, so the question is put again.
  pick(*fresh, AppCommand::plain(K::ToggleShowHidden));
  dynamic_cast<MessageBox*>(fresh->dialogs.back().get())->answer(*fresh, MessageBoxReply::Yes);
  EXPECT_EQ(core::options_get_int(*fresh->services.options, OptionId::ViewHiddenFiles), 1);
}

}  // namespace
}  // namespace quillon::gui
