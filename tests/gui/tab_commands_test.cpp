// Window commands carried out on connection tabs whose sessions are scripted: closing tabs
// with the active index kept on the right tab, commands reaching the session of the tab they
// belong to, folder changes while busy, linked browsing, the tab-reuse answer and the log cap.
#include <gtest/gtest.h>

#include <algorithm>

#include "app_fixture.hpp"
#include "gui/events/engine_events.hpp"
#include "gui/shell/commands.hpp"
#include "gui/tabs/browse.hpp"
#include "gui/tabs/connect.hpp"
#include "gui/tabs/window_tabs.hpp"
#include "scripted_tab.hpp"
#include "support/server_paths.hpp"

namespace quillon::gui::testing {
namespace {

using K = AppCommandKind;

using quillon::test::unix_path;

template <class T>
std::size_t count_of(const std::vector<engine::EngineCommand>& commands) {
  return static_cast<std::size_t>(
      std::count_if(commands.begin(), commands.end(),
                    [](const engine::EngineCommand& c) { return std::holds_alternative<T>(c); }));
}

// (folder, relative part) of every "list" sent.
std::vector<std::pair<std::string, std::string>> lists_of(
    const std::vector<engine::EngineCommand>& commands) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& command : commands) {
    if (const auto* list = std::get_if<engine::ListCommand>(&command)) {
      out.emplace_back(core::server_path_display(list->path), list->text);
    }
  }
  return out;
}

struct TabCommands : AppFixture {
  std::unique_ptr<AppState> state;
  std::vector<ScriptedTab> scripted;

  void SetUp() override {
    state = start();
    ASSERT_TRUE(state);
  }

  // `n` scripted tabs with ids 101, 102, ...; the first `n` of the window.
  void tabs(std::size_t n) {
    while (state->workspace.tabs.size() < n)
      gui_new_tab(state->services, state->sessions, state->workspace, home.path().string());
    for (std::size_t i = 0; i < n; ++i) {
      scripted.push_back(script_tab(*state, state->workspace.tabs[i], 101 + i));
    }
  }
  ConnectionTab& tab(std::size_t i) { return state->workspace.tabs[i]; }
  std::vector<std::uint64_t> ids() const {
    std::vector<std::uint64_t> out;
    for (const ConnectionTab& t : state->workspace.tabs) out.push_back(t.handle.id());
    return out;
  }
  std::uint64_t active_id() const { return state->active().handle.id(); }
  void connected(std::size_t i, const std::string& folder) {
    core::Site site = closed_port_site("", closed_port);
    site.server.server_type = core::ServerType::Unix;
    tab(i).site = site;
    tab(i).state = TabConnectionState::Connected;
    tab(i).remote_path = unix_path(folder);
  }
  void run(K kind) { gui_execute_command(*state, AppCommand::plain(kind)); }
};

TEST_F(TabCommands, CloseOtherTabsKeepsItsTabAndEveryBusyOne) {
  struct Case {
    std::size_t tabs;
    std::size_t keep;
    std::size_t active;
    std::vector<std::size_t> busy;    // by position
    std::vector<std::uint64_t> left;  // ids
  };
  const std::vector<Case> cases = {
      {5, 2, 0, {}, {103}},           {5, 2, 2, {}, {103}},
      {5, 2, 4, {}, {103}},           {5, 2, 0, {1}, {102, 103}},
      {5, 0, 3, {4}, {101, 105}},     {5, 4, 4, {0, 2}, {101, 103, 105}},
      {3, 7, 1, {}, {101, 102, 103}},  // no such tab: nothing closes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "keep " << c.keep << " of " << c.tabs << ", active " << c.active);
    state = start();
    ASSERT_TRUE(state);
    scripted.clear();
    tabs(c.tabs);
    for (std::size_t i : c.busy) scripted[i].set_busy(true);
    state->workspace.active_tab = c.active;
    gui_execute_command(*state, AppCommand::close_other_tabs(c.keep));
    EXPECT_EQ(ids(), c.left);
    ASSERT_LT(state->workspace.active_tab, state->workspace.tabs.size());
    if (c.left.size() == 1) {
      EXPECT_EQ(active_id(), c.left[0]);
    }
    // Every closed tab was told to disconnect; the tabs left were not.
    for (std::size_t i = 0; i < c.tabs; ++i) {
      const bool left = std::find(c.left.begin(), c.left.end(), 101 + i) != c.left.end();
      EXPECT_EQ(count_of<engine::DisconnectCommand>(scripted[i].sent()), left ? 0u : 1u)
          << "tab " << 101 + i;
    }
  }
}

TEST_F(TabCommands, ClosingATabKeepsTheSameTabActive) {
  struct Case {
    std::size_t active;
    std::size_t closed;
    std::uint64_t active_after;
  };
  const std::vector<Case> cases = {
      {2, 0, 103},  // a tab to the left: the same tab stays active
      {0, 2, 101},  // a tab to the right
      {2, 2, 102},  // the last tab while active: the new last
      {1, 1, 103},  // the active tab in the middle: its right neighbour takes its place
      {1, 5, 102},  // no such tab
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "active " << c.active << ", closing " << c.closed);
    state = start();
    ASSERT_TRUE(state);
    scripted.clear();
    tabs(3);
    state->workspace.active_tab = c.active;
    gui_close_tab(state->workspace, c.closed);
    EXPECT_EQ(active_id(), c.active_after);
  }
}

TEST_F(TabCommands, TheBusyTabQuestionClosesTheTabItWasAskedForAfterOthersMoved) {
  tabs(4);
  scripted[2].set_busy(true);
  state->workspace.active_tab = 2;
  run(K::CloseTab);
  ASSERT_EQ(boxes(*state).back().first, "Close tab");
  auto* box = dynamic_cast<MessageBox*>(state->dialogs.back().get());
  gui_close_tab(state->workspace, 0);  // the asking tab moves to position 1
  const auto cancels = scripted[2].cancel->count();
  box->answer(*state, MessageBoxReply::Yes);
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{102, 104}));
  EXPECT_EQ(scripted[2].cancel->count(), cancels + 1);
  EXPECT_EQ(count_of<engine::DisconnectCommand>(scripted[2].sent()), 1u);
}

TEST_F(TabCommands, TheOnlyTabIsDisconnectedAndKept) {
  tabs(1);
  connected(0, "/srv");
  tab(0).recursive_op =
      recursive_op_new(RecursiveKind::Delete, unix_path("/srv/a"), nullptr, false);
  tab(0).sync_browsing = true;
  tab(0).sync_anchor.emplace(home.path().string(), unix_path("/srv"));
  const auto cancels = scripted[0].cancel->count();
  run(K::CloseTab);
  ASSERT_EQ(state->workspace.tabs.size(), 1u);
  EXPECT_EQ(tab(0).state, TabConnectionState::NotConnected);
  EXPECT_EQ(scripted[0].cancel->count(), cancels + 1);
  EXPECT_EQ(count_of<engine::DisconnectCommand>(scripted[0].sent()), 1u);
  EXPECT_FALSE(tab(0).recursive_op);
  EXPECT_FALSE(tab(0).sync_browsing);
  EXPECT_TRUE(tab(0).sync_anchor);  // kept until the next connect
  ASSERT_TRUE(tab(0).site);         // the title and Reconnect still know the server
  EXPECT_EQ(gui_tab_title(tab(0)), "127.0.0.1:" + std::to_string(closed_port));
}

TEST_F(TabCommands, FolderCommandsGoToTheActiveTabsSession) {
  tabs(2);
  connected(0, "/left");
  connected(1, "/srv/www");
  state->workspace.active_tab = 1;

  run(K::RemoteGoUp);
  gui_execute_command(*state, AppCommand::remote_change_dir(unix_path("/etc")));
  run(K::RemoteRefresh);
  using Lists = std::vector<std::pair<std::string, std::string>>;
  const auto sent = scripted[1].sent();
  EXPECT_EQ(lists_of(sent), (Lists{{"/srv/www", ".."}, {"/etc", ""}, {"/srv/www", ""}}));
  EXPECT_TRUE(std::get<engine::ListCommand>(sent[2]).refresh);
  EXPECT_FALSE(std::get<engine::ListCommand>(sent[0]).refresh);
  EXPECT_TRUE(scripted[0].sent().empty());

  // Busy: a change waits as the pending folder (the later one wins) and a refresh is skipped.
  scripted[1].set_busy(true);
  run(K::RemoteGoUp);
  gui_execute_command(*state, AppCommand::remote_change_dir(unix_path("/var/log")));
  run(K::RemoteRefresh);
  EXPECT_TRUE(scripted[1].sent().empty());
  ASSERT_TRUE(tab(1).pending_remote_path);
  EXPECT_EQ(*tab(1).pending_remote_path, unix_path("/var/log"));
  run(K::RemoteGoUp);
  EXPECT_EQ(*tab(1).pending_remote_path, unix_path("/srv"));  // ".." resolved from /srv/www

  // Busy with a walk: refused with a line; not connected: refused with a line.
  tab(1).recursive_op =
      recursive_op_new(RecursiveKind::Delete, unix_path("/srv/www/a"), nullptr, false);
  gui_execute_command(*state, AppCommand::remote_change_dir(unix_path("/tmp")));
  EXPECT_EQ(tab(1).message_log.back().text,
            "The server is busy with something else; try changing folder again in a moment.");
  EXPECT_EQ(*tab(1).pending_remote_path, unix_path("/srv"));
  tab(1).state = TabConnectionState::NotConnected;
  gui_execute_command(*state, AppCommand::remote_change_dir(unix_path("/tmp")));
  EXPECT_EQ(tab(1).message_log.back().text, "Not connected.");

  // Cancel drops the walk and raises the session's signal; a connecting tab stops connecting.
  tab(1).state = TabConnectionState::Connecting;
  const auto cancels = scripted[1].cancel->count();
  run(K::CancelOperation);
  EXPECT_FALSE(tab(1).recursive_op);
  EXPECT_EQ(scripted[1].cancel->count(), cancels + 1);
  EXPECT_EQ(tab(1).state, TabConnectionState::NotConnected);

  // Without a remote folder, going up does nothing.
  tab(1).remote_path.reset();
  tab(1).state = TabConnectionState::Connected;
  scripted[1].set_busy(false);
  const auto lines = tab(1).message_log.size();
  run(K::RemoteGoUp);
  EXPECT_TRUE(scripted[1].sent().empty());
  EXPECT_EQ(tab(1).message_log.size(), lines);
}

TEST_F(TabCommands, OpenersPushOneWindowEachTime) {
  for (K kind : {K::ShowTlsCiphers, K::About}) {
    const auto before = state->dialogs.size();
    run(kind);
    run(kind);
    EXPECT_EQ(state->dialogs.size(), before + 2) << app_command_kind_name(kind);
  }
}

TEST_F(TabCommands, LinkedBrowsingMovesTheRemoteSideOrAsksFirst) {
  tabs(1);
  connected(0, "/srv/work");
  const fs::path work = home.path() / "work";
  fs::create_directories(work / "a" / "b.c");
  fs::create_directories(home.path() / "other");
  tab(0).local_dir = work.string();
  gui_set_sync_browsing(state->services, state->workspace, true);
  ASSERT_TRUE(tab(0).sync_anchor);
  EXPECT_EQ(tab(0).sync_anchor->second, unix_path("/srv/work"));

  using Lists = std::vector<std::pair<std::string, std::string>>;
  gui_change_local_dir(state->services, state->workspace, state->dialogs,
                       (work / "a" / "b.c").string());
  EXPECT_EQ(tab(0).local_dir, (work / "a" / "b.c").string());
  EXPECT_EQ(lists_of(scripted[0].sent()), (Lists{{"/srv/work/a/b.c", ""}}));

  // Outside the linked folder: nothing changes until the user agrees to unlink.
  const std::string other = (home.path() / "other").string();
  gui_change_local_dir(state->services, state->workspace, state->dialogs, other);
  EXPECT_EQ(tab(0).local_dir, (work / "a" / "b.c").string());
  ASSERT_EQ(boxes(*state).back().first, "Follow folders");
  EXPECT_EQ(boxes(*state).back().second, other + " is outside the linked folder " + work.string() +
                                             ".\nTurn off linked browsing and open it anyway?");
  dynamic_cast<MessageBox*>(state->dialogs.back().get())->answer(*state, MessageBoxReply::Yes);
  EXPECT_EQ(tab(0).local_dir, other);
  EXPECT_FALSE(tab(0).sync_browsing);
  EXPECT_EQ(tab(0).message_log.back().text, "Stopped following folders on both sides.");
  EXPECT_TRUE(lists_of(scripted[0].sent()).empty());

  // Not a folder: an error box and no change; switching off twice logs once.
  gui_change_local_dir(state->services, state->workspace, state->dialogs,
                       (home.path() / "missing").string());
  EXPECT_EQ(boxes(*state).back(),
            (std::pair<std::string, std::string>{
                "Error", (home.path() / "missing").string() + " isn't a folder."}));
  const auto lines = tab(0).message_log.size();
  gui_set_sync_browsing(state->services, state->workspace, false);
  EXPECT_EQ(tab(0).message_log.size(), lines);
}

TEST_F(TabCommands, TheTabReuseAnswerPicksTheTabAndMayBeKept) {
  struct Case {
    TabReuseChoice choice;
    bool keep;
    std::int64_t option_after;
    std::size_t tabs_after;
  };
  const std::vector<Case> cases = {
      {TabReuseChoice::NewTab, true, 1, 2},
      {TabReuseChoice::ReplaceThisOne, true, 2, 1},
      {TabReuseChoice::NewTab, false, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.choice) << " keep " << c.keep);
    state = start();
    ASSERT_TRUE(state);
    scripted.clear();
    tabs(1);
    connected(0, "/srv");
    core::options_set_int(*state->services.options, OptionId::AlreadyConnectedChoice, 0);
    const core::Site site = closed_port_site("Build", closed_port);
    const auto dialogs = state->dialogs.size();
    gui_connect_site(state->services, state->sessions, state->workspace, state->dialogs, site,
                     std::nullopt);
    // Asked first: nothing is sent and the tab keeps its connection.
    ASSERT_EQ(state->dialogs.size(), dialogs + 1);
    EXPECT_EQ(state->dialogs.back()->title(), "This tab is in use");
    EXPECT_TRUE(scripted[0].sent().empty());
    EXPECT_EQ(tab(0).state, TabConnectionState::Connected);

    gui_tab_reuse_apply(state->services, state->sessions, state->workspace, state->dialogs, site,
                        std::nullopt, c.choice, c.keep);
    EXPECT_EQ(core::options_get_int(*state->services.options, OptionId::AlreadyConnectedChoice),
              c.option_after);
    ASSERT_EQ(state->workspace.tabs.size(), c.tabs_after);
    EXPECT_EQ(state->active().state, TabConnectionState::Connecting);
    const auto first = scripted[0].sent();
    if (c.choice == TabReuseChoice::NewTab) {
      EXPECT_EQ(state->workspace.active_tab, 1u);
      EXPECT_EQ(tab(0).state, TabConnectionState::Connected);
      EXPECT_TRUE(first.empty());
    } else {
      ASSERT_EQ(first.size(), 2u);
      EXPECT_TRUE(std::holds_alternative<engine::DisconnectCommand>(first[0]));
      EXPECT_TRUE(std::holds_alternative<engine::ConnectCommand>(first[1]));
    }
  }
}

TEST_F(TabCommands, ASavedTabReuseChoiceConnectsWithoutAsking) {
  struct Case {
    std::int64_t choice;
    std::size_t tabs_after;
  };
  for (const Case& c : std::vector<Case>{{1, 2}, {2, 1}}) {
    SCOPED_TRACE(c.choice);
    state = start();
    ASSERT_TRUE(state);
    scripted.clear();
    tabs(1);
    connected(0, "/srv");
    const fs::path here = home.path() / "here";
    fs::create_directories(here);
    tab(0).local_dir = here.string();
    core::options_set_int(*state->services.options, OptionId::AlreadyConnectedChoice, c.choice);
    const auto dialogs = state->dialogs.size();
    gui_connect_site(state->services, state->sessions, state->workspace, state->dialogs,
                     closed_port_site("Build", closed_port), std::nullopt);
    EXPECT_EQ(state->dialogs.size(), dialogs);
    ASSERT_EQ(state->workspace.tabs.size(), c.tabs_after);
    EXPECT_EQ(state->workspace.active_tab, c.tabs_after - 1);
    EXPECT_EQ(state->active().state, TabConnectionState::Connecting);
    // A new tab shows the folder the busy one showed; that one keeps its connection.
    EXPECT_EQ(state->active().local_dir, here.string());
    const auto first = scripted[0].sent();
    if (c.tabs_after == 2) {
      EXPECT_EQ(tab(0).state, TabConnectionState::Connected);
      EXPECT_TRUE(first.empty());
    } else {
      EXPECT_EQ(count_of<engine::ConnectCommand>(first), 1u);
    }
  }
}

TEST_F(TabCommands, ConnectingResetsTheTabAndTakesTheSitesFolders) {
  tabs(1);
  connected(0, "/old");
  tab(0).remote_selection = {"x"};
  tab(0).listing_cache[unix_path("/old")] = engine::DirListing{};
  const fs::path site_local = home.path() / "site";
  fs::create_directories(site_local);
  core::Site site = closed_port_site("Build", closed_port);
  site.bookmark.local_dir = "~/site";
  site.bookmark.remote_dir = unix_path("/pub");
  site.bookmark.sync_browsing = true;
  site.bookmark.directory_comparison = true;
  const auto generation = tab(0).remote_generation;
  gui_connect(state->services, state->workspace, state->dialogs, site, std::nullopt);
  EXPECT_EQ(tab(0).state, TabConnectionState::Connecting);
  EXPECT_TRUE(tab(0).connect_pending);
  EXPECT_FALSE(tab(0).remote_path);
  EXPECT_TRUE(tab(0).remote_selection.empty());
  EXPECT_TRUE(tab(0).listing_cache.empty());
  EXPECT_GT(tab(0).remote_generation, generation);
  EXPECT_EQ(tab(0).local_dir, site_local.string());
  ASSERT_TRUE(tab(0).pending_remote_path);
  EXPECT_EQ(*tab(0).pending_remote_path, unix_path("/pub"));
  EXPECT_TRUE(tab(0).sync_browsing);
  EXPECT_TRUE(tab(0).comparison);
  const auto sent = scripted[0].sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::get<engine::ConnectCommand>(sent[0]).allow_reconnect);
  EXPECT_EQ(core::options_get_string(*state->services.options, OptionId::LastServerHost),
            "127.0.0.1:" + std::to_string(closed_port));

  // A site folder that does not exist keeps the tab's; linked browsing needs a remote folder.
  site.bookmark.local_dir = "~/nowhere";
  site.bookmark.remote_dir.reset();
  gui_connect(state->services, state->workspace, state->dialogs, site, std::nullopt);
  EXPECT_EQ(tab(0).local_dir, site_local.string());
  EXPECT_FALSE(tab(0).sync_browsing);
  EXPECT_EQ(count_of<engine::ConnectCommand>(scripted[0].sent()), 1u);

  // A protocol without a backend is refused before the tab is touched.
  site.server.protocol = 64;
  gui_connect(state->services, state->workspace, state->dialogs, site, unix_path("/x"));
  EXPECT_EQ(boxes(*state).back().first, "Can't connect");
  EXPECT_TRUE(scripted[0].sent().empty());
  EXPECT_FALSE(tab(0).pending_remote_path);
}

TEST(MessageLogCap, PastTheCapTheNewestFiveThousandRemainInOrder) {
  ConnectionTab tab;
  for (std::size_t i = 1; i <= kMessageLogTrimAbove; ++i) {
    message_log_push(tab, LogEntry{std::to_string(i), {}, core::LogKind::Status});
  }
  ASSERT_EQ(tab.message_log.size(), kMessageLogTrimAbove);  // at the cap nothing goes
  message_log_push(tab, LogEntry{"last", {}, core::LogKind::Status});
  ASSERT_EQ(tab.message_log.size(), kMessageLogKeep);
  EXPECT_EQ(tab.message_log.front().text,
            std::to_string(kMessageLogTrimAbove + 2 - kMessageLogKeep));
  EXPECT_EQ(tab.message_log[tab.message_log.size() - 2].text, std::to_string(kMessageLogTrimAbove));
  EXPECT_EQ(tab.message_log.back().text, "last");
}

}  // namespace
}  // namespace quillon::gui::testing
