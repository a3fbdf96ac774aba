/*
 * Runs the window's commands against an AppState started by the fixture and checks what they leave
 * behind in tabs, options, queue, site trees and open dialogs. Commands enter through
 * gui_execute_command, and what they have to say or ask lands in state->dialogs, where the tests
 * read it and answer by calling the dialog directly, with no frame drawn. Engine prompts come the
 * other way: each is shown with a route made of a session id and a prompt number, and the reply
 * travels back along it. The steps of a test share one state, so their order matters.
 */
#include "gui/shell/commands.hpp"

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "gui/events/prompt_dispatch.hpp"
#include "gui/file_list/pane_parts.hpp"
#include "gui/panes/remote/custom_command.hpp"
#include "gui/places/places_window.hpp"
#include "gui/security/insecure_prompt.hpp"
#include "gui/tabs/window_tabs.hpp"
#include "queue/manager.hpp"

namespace quillon::gui {
namespace {

using core::OptionId;

using testing::AppFixture;
using testing::boxes;
using K = AppCommandKind;
using Boxes = std::vector<std::pair<std::string, std::string>>;

using CommandsTest = AppFixture;

// For commands without an argument; those with an index are built by makers such as
// AppCommand::select_tab.
void run(AppState& state, K kind) { gui_execute_command(state, AppCommand::plain(kind)); }

// The dialog is owned by state.dialogs, so fetch the pointer again after a command that may open
// or close one.
SiteManagerDialog* manager_on_top(AppState& state) {
  return top_dialog_as<SiteManagerDialog>(state.dialogs);
}

TEST_F(CommandsTest, TabsAndIndexesOutOfRange) {
  auto state = start();
  ASSERT_TRUE(state);
  run(*state, K::NewTab);
  run(*state, K::NewTab);
  // One tab from the start and two new ones make three, with the newest active at index 2. Its id
  // is 3: ids stay with a tab, while indexes shift when another tab closes.
  ASSERT_EQ(state->workspace.tabs.size(), 3u);
  EXPECT_EQ(state->workspace.active_tab, 2u);
  EXPECT_EQ(state->workspace.tabs[2].handle.id(), 3u);
  // Index 3 is one past the last tab, so the command does nothing and index 2 stays active.
  gui_execute_command(*state, AppCommand::select_tab(3));
  EXPECT_EQ(state->workspace.active_tab, 2u);
  gui_execute_command(*state, AppCommand::select_tab(0));
  EXPECT_EQ(state->workspace.active_tab, 0u);
  gui_execute_command(*state, AppCommand::open_bookmark(0));  // no places: nothing

  // CloseOtherTabs keeps its tab and every busy or connecting one.
  state->workspace.tabs[1].state = TabConnectionState::Connecting;
  // Taken before the closing, because the kept tab moves from index 2 to 1 once the idle tab at 0
  // is gone.
  const auto kept_id = state->workspace.tabs[2].handle.id();
  gui_execute_command(*state, AppCommand::close_other_tabs(2));
  ASSERT_EQ(state->workspace.tabs.size(), 2u);
  EXPECT_EQ(state->workspace.tabs[0].state, TabConnectionState::Connecting);
  EXPECT_EQ(state->workspace.tabs[1].handle.id(), kept_id);
  // The active tab was the one at index 0 that has just been closed, so the active index must
  // still point at a tab that exists.
  EXPECT_LT(state->workspace.active_tab, state->workspace.tabs.size());

  // A connecting tab is confirmed before closing; Yes after it was closed otherwise does nothing.
  gui_execute_command(*state, AppCommand::select_tab(0));
  run(*state, K::CloseTab);
  ASSERT_EQ(boxes(*state).back().first, "Close tab");
  state->workspace.tabs.erase(state->workspace.tabs.begin() + 1);  // closed by other means
  auto* box = dynamic_cast<MessageBox*>(state->dialogs.back().get());
  // The answer names index 1 when just index 0 is left, so even a Yes must not close the remaining
  // tab in its place.
  gui_busy_tab_close_answer(state->workspace, 1, MessageBoxReply::Yes);
  EXPECT_EQ(state->workspace.tabs.size(), 1u);
  // This box asks about the connecting tab at index 0, and No keeps it.
  box->answer(*state, MessageBoxReply::No);
  EXPECT_EQ(state->workspace.tabs.size(), 1u);
}

TEST_F(CommandsTest, OptionCommands) {
  auto state = start();
  ASSERT_TRUE(state);
  const auto get = [&](OptionId id) { return core::options_get_int(*state->services.options, id); };
  core::options_set_int(*state->services.options, OptionId::LoggingDebugLevel, 2);
  // The toggle is no plain flip between two values: level 2 goes up to 4, and 4 goes down to 0, so
  // the 2 does not come back.
  run(*state, K::ToggleDebugLog);
  EXPECT_EQ(get(OptionId::LoggingDebugLevel), 4);
  run(*state, K::ToggleDebugLog);
  EXPECT_EQ(get(OptionId::LoggingDebugLevel), 0);
  run(*state, K::TransferTypeBinary);
  EXPECT_EQ(get(OptionId::AsciiBinaryMode), 2);
  run(*state, K::CompareDate);
  EXPECT_EQ(get(OptionId::ComparisonMode), 1);
  // Compared with the value read beforehand, so the test doesn't depend on the option's default.
  const auto queue_shown = get(OptionId::ShowQueue);
  run(*state, K::ToggleQueue);
  EXPECT_NE(get(OptionId::ShowQueue), queue_shown);
  // The toggle would turn the "1" into 0; a locked option has to ignore it.
  core::options_set_locked(*state->services.options, OptionId::ShowTreeLocal, "1");
  run(*state, K::ToggleLocalTree);
  EXPECT_EQ(get(OptionId::ShowTreeLocal), 1);  // locked by defaults.xml
  run(*state, K::ToggleComparison);
  EXPECT_TRUE(state->active().comparison);
  run(*state, K::ToggleProcessQueue);
  EXPECT_TRUE(state->workspace.queue.processing);

  // The layout exists twice, as stored text items and as the values in use. The command must reset
  // both.
  state->documents.layout_store.items["pane_split"] = "0.8";
  state->documents.layout.pane_split = 0.8f;
  run(*state, K::ClearLayoutCache);
  EXPECT_EQ(state->documents.layout, WindowLayout{});
  EXPECT_TRUE(state->documents.layout_store.items.empty());

  run(*state, K::Reconnect);
  EXPECT_EQ(boxes(*state).back(),
            (std::pair<std::string, std::string>{"Reconnect", "Nothing to reconnect to yet."}));
}

TEST_F(CommandsTest, SiteManagerSelectionAndSavingAConnection) {
  write_complete();
  auto state = start();
  ASSERT_TRUE(state);
  run(*state, K::CopyConnectionToSiteManager);
  EXPECT_EQ(boxes(*state).back(), (std::pair<std::string, std::string>{"Sites", "Not connected."}));

  // The leading "0" leads to the own sites. The result {1, 0} is a path of positions: the second
  // top-level node, "Work", and the first entry inside it.
  core::options_set_string(*state->services.options, OptionId::SitemanagerLastSelected,
                           "0/My Sites/Work/Deploy");
  run(*state, K::SiteManager);
  ASSERT_NE(manager_on_top(*state), nullptr);
  EXPECT_EQ(manager_on_top(*state)->model().selection,
            SiteSelection::entry(SiteTreeId::Own, {1, 0}));
  for (const char* path :
       {"0/My Sites/Work", "0/My Sites", "1/My Sites/Build", "0/My Sites/Wrk/Deploy"}) {
    // These name a folder, the root, a site under the wrong tree number and a misspelt folder.
    // Each must leave the selection empty instead of settling for a near match.
    core::options_set_string(*state->services.options, OptionId::SitemanagerLastSelected, path);
    run(*state, K::SiteManager);
    EXPECT_EQ(manager_on_top(*state)->model().selection, SiteSelection{}) << path;
  }

  // A site named like the host, and "Copy of" it, are taken: the new one is "Copy (2) of".
  core::Site unnamed = testing::closed_port_site("", closed_port);
  state->documents.sites.own_sites.push_back(
      storage::SiteNode{testing::closed_port_site("127.0.0.1", 1)});
  state->documents.sites.own_sites.push_back(
      storage::SiteNode{testing::closed_port_site("Copy of 127.0.0.1", 1)});
  // The connected site has an empty name, so the name for the copy is built from its host.
  state->active().site = unnamed;
  run(*state, K::CopyConnectionToSiteManager);
  SiteManagerDialog* manager = manager_on_top(*state);
  ASSERT_NE(manager, nullptr);
  // Two top-level nodes written by write_complete, the two added above and the copied connection
  // make five, which puts the new one at index 4.
  ASSERT_EQ(manager->model().trees.own_sites.size(), 5u);
  EXPECT_EQ(manager->model().trees.own_sites.back().site()->name, "Copy (2) of 127.0.0.1");
  EXPECT_EQ(manager->model().selection, SiteSelection::entry(SiteTreeId::Own, {4}));
  EXPECT_EQ(state->documents.sites.own_sites.size(), 4u);  // only the dialog's copy has it

  // A site name holding "/" is found through its escaped form.
  state->documents.sites.own_sites.push_back(
      storage::SiteNode{testing::closed_port_site("a/b", 1)});
  // The literal stands for a\/b, where the backslash keeps the slash as part of the name instead
  // of a separator. The documents held four top-level nodes before this one, hence index 4.
  EXPECT_EQ(site_manager_find(state->documents.sites, "0/My Sites/a\\/b"),
            SiteSelection::entry(SiteTreeId::Own, {4}));
}

TEST_F(CommandsTest, TypedServerCommands) {
  auto state = start();
  ASSERT_TRUE(state);
  run(*state, K::CustomCommand);
  EXPECT_EQ(boxes(*state).back().second, "Not connected.");
  state->active().site = testing::closed_port_site("", closed_port);
  // A site on the tab is not enough: until the tab is Connected the answer stays the same as with
  // no site at all.
  state->active().site->server.protocol = core::kProtocolFtpes;
  run(*state, K::CustomCommand);
  EXPECT_EQ(boxes(*state).back().second, "Not connected.");
  state->active().state = TabConnectionState::Connected;
  run(*state, K::CustomCommand);
  EXPECT_NE(top_dialog_as<CustomCommandDialog>(state->dialogs), nullptr);
  // The tab is still connected, so this time the protocol alone is the reason for the refusal.
  state->active().site->server.protocol = core::kProtocolSftp;
  run(*state, K::CustomCommand);
  EXPECT_EQ(boxes(*state).back().second, "Only FTP servers accept typed commands.");
  state->active().state = TabConnectionState::Connecting;
  // Called directly, without the dialog, so the function has to check the tab's state itself. The
  // site is still SFTP here, yet the message is the one about the busy server.
  gui_run_custom_command(pane_parts(*state), "SITE HELP");
  EXPECT_EQ(boxes(*state).back(),
            (std::pair<std::string, std::string>{
                "Server command", "The server is still busy. Try again in a moment."}));
}

TEST_F(CommandsTest, QueueCommandsEmptyTheSelection) {
  auto state = start();
  ASSERT_TRUE(state);
  queue::QueueItem item;
  item.local_path = "/tmp/x";
  item.remote_name = "x";
  item.remote_path = *core::server_path_parse("/", core::ServerType::Unix);
  const auto id = queue::queue_add_item(state->workspace.queue, "",
                                        testing::closed_port_site("", closed_port).server,
                                        core::credentials_default(), item);
  // The same item stands in the finished list as well, so the test can tell which of the two lists
  // a command empties.
  state->workspace.queue.done.push_back(item);
  state->views.get<QueueViewState>().selection = {id};
  // Drops the finished entry and leaves the waiting one, so the count stays 1. The selection is
  // emptied even though the selected id is still in the queue.
  run(*state, K::QueueClearSuccessful);
  EXPECT_TRUE(state->workspace.queue.done.empty());
  EXPECT_EQ(queue::queue_file_item_count(state->workspace.queue), 1u);
  EXPECT_TRUE(state->views.get<QueueViewState>().selection.empty());

  state->views.get<QueueViewState>().selection = {id};
  // The selection goes at once, before the question is answered, while the items stay until the
  // Yes below.
  run(*state, K::QueueRemoveAll);
  EXPECT_TRUE(state->views.get<QueueViewState>().selection.empty());
  auto* box = dynamic_cast<MessageBox*>(state->dialogs.back().get());
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->title(), "Empty the list?");
  EXPECT_EQ(queue::queue_file_item_count(state->workspace.queue), 1u);
  box->answer(*state, MessageBoxReply::Yes);
  EXPECT_EQ(queue::queue_file_item_count(state->workspace.queue), 0u);
}

TEST_F(CommandsTest, PlacesOfASiteThatIsGone) {
  write_complete();
  auto state = start();
  ASSERT_TRUE(state);
  // The open tab still names a site that the saved trees don't hold.
  state->active().site_path = "0/My Sites/Deleted";
  core::Bookmark place;
  place.name = "P";
  gui_apply_bookmarks(state->documents, state->services, state->workspace, state->dialogs,
                      "0/My Sites/Deleted", {place});
  // The tab gets the new place even though there is no site left to save it in; the box tells the
  // user about the second part.
  EXPECT_EQ(state->active().places.size(), 1u);
  EXPECT_EQ(boxes(*state).back(),
            (std::pair<std::string, std::string>{"Places", "That site isn't in Sites any more."}));

  gui_apply_bookmarks(state->documents, state->services, state->workspace, state->dialogs,
                      "0/My Sites/Build", {place});
  // Read back from storage, not from the state in memory, so this proves that the place was
  // written. "Build" is the first of the own sites.
  auto saved = storage::sites_load();
  ASSERT_EQ(saved.trees.own_sites[0].site()->bookmarks.size(), 1u);
}

TEST_F(CommandsTest, EnginePromptsBecomeDialogs) {
  auto state = start();
  ASSERT_TRUE(state);
  // The session's id comes first and the number of its prompt second; a reply needs both to find
  // its way back.
  const PromptReplyRoute tab_route{state->active().handle.id(), 7};
  engine::HostKeyPrompt key;
  // One flag separates the two warnings: a changed key and a key never seen before get different
  // titles.
  key.changed = true;
  gui_show_engine_prompt(*state, tab_route, key);
  key.changed = false;
  gui_show_engine_prompt(*state, tab_route, key);
  ASSERT_EQ(state->dialogs.size(), 2u);
  EXPECT_EQ(state->dialogs[0]->title(), "Host key changed");
  EXPECT_EQ(state->dialogs[1]->title(), "Unknown host key");
  // This opener handles host key prompts, so another kind of prompt opens nothing and the count
  // stays at two.
  gui_open_host_key_prompt(*state, tab_route, engine::FileExistsPrompt{});
  EXPECT_EQ(state->dialogs.size(), 2u);

  // Every unencrypted-connection warning is asked, an allowed host's too: the engine asks
  // only what no stored decision answers.
  state->services.trust_store->add_insecure_host("plain.example", 21, false);
  engine::InsecureConnectionPrompt insecure;
  insecure.host = "plain.example";
  insecure.port = 21;
  gui_show_engine_prompt(*state, tab_route, insecure);
  EXPECT_EQ(state->dialogs.size(), 3u);
  gui_show_engine_prompt(*state, tab_route, engine::SessionResumptionPrompt{21, "plain.example"});
  EXPECT_EQ(state->dialogs.size(), 4u);
  EXPECT_EQ(state->dialogs.back()->title(), "Data channel unprotected");

  // Index 2 is the third dialog opened, after the two for host keys.
  auto* dialog = dynamic_cast<InsecureConnectionWindow*>(state->dialogs[2].get());
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->model().host, "plain.example");
  // Id 99 belongs to no session here, so the reply can't be delivered and the call returns false,
  // while the tab's own route returns true.
  const PromptReplyRoute queue_route{99, 7};
  EXPECT_TRUE(gui_send_prompt_reply(state->sessions, state->workspace, tab_route,
                                    engine::InsecureConnectionAnswer{}));
  EXPECT_FALSE(gui_send_prompt_reply(state->sessions, state->workspace, queue_route,
                                     engine::InsecureConnectionAnswer{}));
}

// An answer reaches the session that asked even after a tab to its left has closed.
TEST_F(CommandsTest, PromptAnswersFollowTheSessionNotTheTabPosition) {
  auto state = start();
  ASSERT_TRUE(state);
  // Two tabs whose answer channels the test holds.
  std::vector<engine::PromptAnswerReceiver> answers;
  // The tab from start-up is removed, so that session 41 sits at index 0 and session 42 at index
  // 1.
  state->workspace.tabs.clear();
  for (std::uint64_t id : {41, 42}) {
    // The tab's handle gets the sending end and the test keeps the receiving end, so a reply can
    // be read here without a real session behind it.
    auto [tx, rx] = engine::make_channel<engine::PromptAnswerPair>();
    engine::EngineHandle handle;
    handle.session_id = id;
    handle.answers = std::move(tx);
    state->workspace.tabs.push_back(
        gui_tab_new(state->sessions.adopt(SessionOwner::Tab, std::move(handle)), "/"));
    answers.push_back(std::move(rx));
  }
  state->workspace.active_tab = 1;
  // The prompt comes from session 42 at index 1. Closing index 0 moves that tab to index 0, so a
  // dialog that had remembered the position would no longer find it.
  gui_show_engine_prompt(*state, PromptReplyRoute{42, 9}, engine::PasswordPrompt{});
  ASSERT_EQ(state->dialogs.size(), 1u);
  gui_close_tab(state->workspace, 0);
  ASSERT_EQ(state->workspace.tabs.size(), 1u);
  state->dialogs.back()->on_close(*state);  // dismissing declines: an answer all the same
  // The receivers keep the order in which they were made, whatever happened to the tabs, so index
  // 1 is still session 42. The 9 is the prompt number from the route.
  auto received = answers[1].try_receive();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->first, 9u);
  EXPECT_TRUE(std::holds_alternative<engine::PasswordAnswer>(received->second));
  // Session 41 asked nothing and must receive nothing.
  EXPECT_FALSE(answers[0].try_receive());
}

// The filter button's last state: the first tab at start-up and every new tab begin with it.
TEST_F(CommandsTest, NewTabsTakeTheSavedFilterState) {
  // Both values are tried, so a fixed default for new tabs could not pass.
  for (const char* saved : {"1", "0"}) {
    // The option has to be on disk before start(), because the first tab takes its filter state at
    // start-up.
    write_complete({{OptionId::FilterToggleState, saved}});
    auto state = start();
    ASSERT_TRUE(state);
    const bool on = std::string_view(saved) == "1";
    EXPECT_EQ(state->active().filter, on) << saved;
    run(*state, K::NewTab);
    ASSERT_EQ(state->workspace.tabs.size(), 2u);
    EXPECT_EQ(state->active().filter, on) << saved;
  }
}

}  // namespace
}  // namespace quillon::gui
