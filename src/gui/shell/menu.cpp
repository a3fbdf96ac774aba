/*
 * Describes the main menu as plain data and decides what a pick from it leads to.
 * gui_build_main_menu reads the options, the documents and the active tab and gives each entry the
 * AppCommand it stands for; nothing is executed or drawn here. The drawing code passes a clicked
 * entry's command to gui_main_menu_pick, which hands it back for execution or puts a question in
 * its place. The one thing remembered between frames is the MainMenuState in the view store, so
 * the labels, ticks and greyed entries follow the state given on each build.
 */
#include "gui/shell/menu.hpp"

#include "gui/dialogs/message_box.hpp"
#include "gui/shell/commands.hpp"
#include "gui/shell/shortcuts.hpp"
#include "gui/state/documents.hpp"
#include "gui/state/services.hpp"
#include "gui/state/view_state.hpp"
#include "gui/state/workspace.hpp"

namespace quillon::gui {

namespace {

using core::OptionId;
using K = AppCommandKind;

// The initialisers are positional: text, command, kind, checked, enabled. Reordering the fields of
// MenuItem would mix up the two flags without an error, since both are bool.
MenuEntry item(std::string text, AppCommand command, bool enabled = true) {
  return MenuEntry{MenuItem{std::move(text), std::move(command), MenuItem::Plain, false, enabled}};
}
MenuEntry item(std::string text, K kind, bool enabled = true) {
  return item(std::move(text), AppCommand::plain(kind), enabled);
}
// Leaves `enabled` at its default of true, as radio() does; the drawing code keeps both kinds
// clickable anyway.
MenuEntry tick(std::string text, K kind, bool checked) {
  return MenuEntry{MenuItem{std::move(text), AppCommand::plain(kind), MenuItem::TickBox, checked}};
}
MenuEntry radio(std::string text, K kind, bool chosen) {
  return MenuEntry{MenuItem{std::move(text), AppCommand::plain(kind), MenuItem::Radio, chosen}};
}
MenuEntry separator() { return MenuEntry{MenuSeparator{}}; }

}  // namespace

// Only reads its arguments and returns a model that owns its texts. Entries refer to bookmarks by
// position, so a command from this model fits the lists as they were when it was built.
MenuModel gui_build_main_menu(const core::Options& options, const UserDocuments& documents,
                              const Workspace& workspace) {
  // Any value other than 0 counts as on, so this suits yes/no options; options with several values
  // are read as numbers below.
  const auto on = [&](OptionId id) { return core::options_get_int(options, id) != 0; };
  const ConnectionTab& tab = gui_active_tab(workspace);
  // A tab in any further state leaves both flags false, which greys the entries that need a
  // connection.
  const bool connected = tab.state == TabConnectionState::Connected;
  const bool connecting = tab.state == TabConnectionState::Connecting;

  MenuModel model;
  model.push_back(Menu{
      "Quillon",
      {item("About Quillon", K::About), separator(), item("Preferences…", K::Settings),
       item("Network setup assistant…", K::NetworkWizard), separator(),
       item("Import sites and settings…", K::Import), item("Export sites and settings…", K::Export),
       item("Erase history and passwords…", K::ClearPrivateData), separator(),
       item("Quit Quillon", K::Exit)}});

  // Disconnect and saving as a site are already offered while the connection is being made, but
  // searching needs it finished. The raw command entry follows the tab's capabilities instead of
  // its connection state.
  model.push_back(
      Menu{"Connect",
           {item("Sites…", K::SiteManager),
            item("Save as a site…", K::CopyConnectionToSiteManager, connected || connecting),
            separator(), item("Reconnect", K::Reconnect),
            item("Disconnect", K::Disconnect, connected || connecting),
            item("Stop what's running", K::CancelOperation, tab.busy() || connecting), separator(),
            item("New window tab", K::NewTab), item("Close window tab", K::CloseTab), separator(),
            item("Find files on the server…", K::SearchRemote, connected),
            item("Run a server command…", K::CustomCommand, tab_capabilities(tab).raw_commands),
            tick("Ask for hidden files", K::ToggleShowHidden, on(OptionId::ViewHiddenFiles))}});

  // The three radios test this one number, so at most one is marked; a value outside 0 to 2 would
  // mark none.
  const auto line_endings = core::options_get_int(options, OptionId::AsciiBinaryMode);
  // The first entry names what a click will do, not the present state: it reads "Pause all" while
  // the queue runs everything. Both labels carry the same toggle command.
  model.push_back(Menu{
      "Transfers",
      {item(queue::queue_runs_everything(workspace.queue) ? "Pause all" : "Start all",
            K::ToggleProcessQueue),
       item("Copy by path…", K::ManualTransfer), item("Files you're editing…", K::ShowEditedFiles),
       separator(), item("Conflict rules…", K::DefaultFileExistsAction),
       MenuEntry{
           MenuSubmenu{"Line endings",
                       {radio("Detect from file type", K::TransferTypeAuto, line_endings == 0),
                        radio("Convert (text)", K::TransferTypeAscii, line_endings == 1),
                        radio("Leave as is (binary)", K::TransferTypeBinary, line_endings == 2)}}},
       tick("Keep modified dates", K::TogglePreserveTimestamps, on(OptionId::PreserveTimestamps)),
       separator(), tick("Bandwidth cap", K::ToggleSpeedLimits, on(OptionId::EnableSpeedLimits)),
       item("Set bandwidth cap…", K::ConfigureSpeedLimits)}});

  Menu places{
      "Places",
      {item("Pin this folder pair…", K::AddBookmark), item("Edit places…", K::ManageBookmarks)}};
  // The separator comes with the list, so without bookmarks the menu doesn't end in a loose line.
  if (!documents.bookmarks.empty()) {
    places.entries.push_back(separator());
    for (std::size_t i = 0; i < documents.bookmarks.size(); ++i) {
      // The command carries the position, not the name, so two bookmarks with the same name still
      // open their own folders.
      places.entries.push_back(item(documents.bookmarks[i].name, AppCommand::open_bookmark(i)));
    }
  }
  // The places of the tab's site follow in a block of their own. Their numbering starts again at
  // 0, which is why they need a different command: with three general and two site places the
  // positions are 0 to 2 and then 0 to 1.
  if (tab.site && !tab.places.empty()) {
    places.entries.push_back(separator());
    for (std::size_t i = 0; i < tab.places.size(); ++i) {
      places.entries.push_back(item(tab.places[i].name, AppCommand::open_site_bookmark(i)));
    }
  }
  model.push_back(std::move(places));

  const auto comparison_mode = core::options_get_int(options, OptionId::ComparisonMode);
  // Comparison and synchronised browsing are ticked from the active tab, while the panels below
  // them are ticked from the options. The command bar's option stores "hidden", so its value is
  // turned round for the tick.
  model.push_back(Menu{
      "View",
      {item("Reload listings", K::Refresh), item("Hide files by rule…", K::Filters), separator(),
       tick("Side-by-side diff", K::ToggleComparison, tab.comparison),
       MenuEntry{MenuGroup{{radio("Match on size", K::CompareSize, comparison_mode == 0),
                            radio("Match on date", K::CompareDate, comparison_mode == 1),
                            tick("Only show differences", K::ToggleHideIdentical,
                                 on(OptionId::ComparisonHideIdentical))}}},
       tick("Follow folders on both sides", K::ToggleSyncBrowsing, tab.sync_browsing), separator(),
       tick("Command bar", K::ToggleToolbar, !on(OptionId::ToolbarHidden)),
       tick("Connect bar", K::ToggleQuickconnect, on(OptionId::ShowQuickconnectBar)),
       tick("Folder tree (this computer)", K::ToggleLocalTree, on(OptionId::ShowTreeLocal)),
       tick("Folder tree (server)", K::ToggleRemoteTree, on(OptionId::ShowTreeRemote)),
       tick("Transfers drawer", K::ToggleQueue, on(OptionId::ShowQueue)),
       tick("Session log", K::ToggleMessageLog, on(OptionId::ShowMessageLog)),
       tick("Folder summaries", K::ToggleFilelistStatusBars, on(OptionId::FilelistStatusBar))}});

  // Added last, so switching it on or off leaves the position of the other menus alone. "Debug
  // logging" is ticked from level 4 upwards: level 3 shows it clear.
  if (on(OptionId::ShowDebugMenu)) {
    model.push_back(Menu{
        "Debug",
        {item("TLS ciphers", K::ShowTlsCiphers), item("Reset window layout", K::ClearLayoutCache),
         tick("Debug logging", K::ToggleDebugLog,
              core::options_get_int(options, OptionId::LoggingDebugLevel) >= 4),
         item("Raw listing from server", K::ShowRawListing, connected)}});
  }
  return model;
}

// Looks the shortcut up by command, so an entry stores no key text and entries with equal commands
// show the same one.
std::string menu_item_shortcut_text(const MenuItem& item) {
  const auto combo = app_command_shortcut(item.command);
  return combo ? key_combo_text(*combo) : std::string();
}

void gui_ask_hidden_files(ViewStateStore& views, DialogStack& dialogs) {
  // Set when the question is put, not when it is answered, so a "No" counts as asked too and the
  // next pick switches the option without a question.
  views.get<MainMenuState>().hidden_files_asked = true;
  gui_ask(dialogs, "Ask for hidden files?",
          "Some servers leave dotfiles out of listings unless asked. This asks them to include "
          "everything.\n\nA few servers misread the request and send back a broken listing. If "
          "folders start looking wrong, switch this off again.\n\nAsk for hidden files from now "
          "on?",
          MessageBoxButtons::YesNo,
          gui_command_if<MessageBoxReply>(
              AppCommand::plain(K::ToggleShowHidden),
              [](MessageBoxReply reply) { return reply == MessageBoxReply::Yes; }));
}

// An empty result means there is nothing to execute now. With the option off and no question yet,
// the first pick opens the question and returns nothing; a "Yes" there issues the toggle later.
// After a "No", the second pick finds the flag set and returns the toggle at once.
std::optional<AppCommand> gui_main_menu_pick(const core::Options& options, ViewStateStore& views,
                                             DialogStack& dialogs, AppCommand command) {
  // All three tests must hold: switching the option off is never questioned, and neither is any
  // other command.
  if (app_command_eq(command, AppCommand::plain(K::ToggleShowHidden)) &&
      core::options_get_int(options, OptionId::ViewHiddenFiles) == 0 &&
      !views.get<MainMenuState>().hidden_files_asked) {
    gui_ask_hidden_files(views, dialogs);
    return std::nullopt;
  }
  return command;
}

}  // namespace quillon::gui
