// The window's per-frame event handling, driven by scripted sessions: each tab's handle feeds
// channels the test reads, and the test sends the events a session would report.
#include "gui/events/engine_events.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "app_fixture.hpp"
#include "core/ascii.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/dialogs/top_dialog.hpp"
#include "gui/file_list/cells.hpp"
#include "gui/file_list/tab_panes.hpp"
#include "gui/panes/remote/raw_listing.hpp"
#include "gui/prompts/prompt_reply.hpp"
#include "gui/security/sign_in_window.hpp"
#include "gui/shell/frame.hpp"
#include "gui/shell/headless_frames.hpp"
#include "gui/shell/quit.hpp"
#include "gui/shell/status_bar.hpp"
#include "gui/tabs/browse.hpp"
#include "gui/tabs/connect.hpp"
#include "gui/tabs/tab_walks.hpp"
#include "gui/tabs/window_tabs.hpp"
#include "gui/widgets/look.hpp"
#include "gui/widgets/ui.hpp"
#include "queue/completion.hpp"
#include "scripted_tab.hpp"
#include "support/server_paths.hpp"

namespace quillon::gui::testing {
namespace {

using quillon::test::unix_path;

std::vector<std::string> listed(const std::vector<engine::EngineCommand>& commands) {
  std::vector<std::string> out;
  for (const auto& command : commands) {
    if (const auto* list = std::get_if<engine::ListCommand>(&command)) {
      out.push_back(list->path.empty ? "<home>" : core::server_path_display(list->path));
    }
  }
  return out;
}

engine::DirListing listing_of(const std::string& path, std::vector<std::string> names) {
  engine::DirListing listing;
  listing.path = unix_path(path);
  for (auto& name : names) {
    engine::DirEntry entry;
    entry.name = std::move(name);
    listing.entries.push_back(std::move(entry));
  }
  return listing;
}

struct EngineEvents : ScriptedEventsFixture {
  std::vector<ScriptedTab> scripted;

  // `n` tabs, all scripted, with ids 9001, 9002, ...
  void tabs(std::size_t n) {
    while (state->workspace.tabs.size() < n)
      gui_new_tab(state->services, state->sessions, state->workspace, home.path().string());
    for (std::size_t i = 0; i < n; ++i) {
      scripted.push_back(script_tab(*state, state->workspace.tabs[i], 9001 + i));
    }
  }

  ConnectionTab& tab(std::size_t i) { return state->workspace.tabs[i]; }

  // The queue's sessions, scripted as the queue makes them (ids 8000, 8001, ...); the saved
  // queue's items go first.
  std::vector<ScriptedTab> workers;
  void script_queue_sessions() {
    queue::queue_clear_all(state->workspace.queue);
    state->workspace.queue.session_factory = [this]() -> queue::EngineHandlePtr {
      auto handle = std::make_unique<SessionHandle>();
      workers.push_back(
          script_session(*state, *handle, 8000 + workers.size(), SessionOwner::QueueSlot));
      return handle;
    };
  }

  // A tab connecting to a site, as gui_connect leaves it.
  void connecting(std::size_t i, std::optional<core::ServerPath> start = std::nullopt) {
    core::Site site = closed_port_site("", closed_port);
    site.server.server_type = core::ServerType::Unix;
    site.credentials.user = "me";
    tab(i).site = site;
    tab(i).state = TabConnectionState::Connecting;
    tab(i).connect_pending = true;
    tab(i).pending_remote_path = std::move(start);
  }
};

TEST_F(EngineEvents, AFloodIsWorkedThroughOverSeveralFramesInArrivalOrder) {
  tabs(1);
  const std::size_t total = 3 * kEventsPerFrame + 17;
  for (std::size_t i = 0; i < total; ++i) send(9001, engine::Traffic{1, 0});
  const std::uint64_t before = state->workspace.traffic_received;
  frame();
  const std::uint64_t first = state->workspace.traffic_received - before;
  EXPECT_GT(first, 0u);
  EXPECT_LE(first, kEventsPerFrame);

  // Log lines sent meanwhile come after the carried-over events, in order.
  for (int i = 0; i < 3; ++i) {
    send(9001, engine::LogMessage{"line " + std::to_string(i), {}, core::LogKind::Status});
  }
  std::size_t frames = 1;
  while (!state->workspace.event_backlog.empty() && frames < 10000) {
    frame();
    ++frames;
  }
  EXPECT_EQ(state->workspace.traffic_received - before, total);
  EXPECT_GE(frames, 4u);
  ASSERT_GE(tab(0).message_log.size(), 3u);
  const auto& log = tab(0).message_log;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(log[log.size() - 3 + i].text, "line " + std::to_string(i));
}

TEST_F(EngineEvents, EventsGoToTheQueueAJobOrTheTabOfTheirSessionAndOthersAreDropped) {
  tabs(2);
  queue::QueueItem folder;
  folder.folder = true;
  state->workspace.folder_jobs.emplace_back();
  state->workspace.folder_jobs.back().item_id = queue::queue_add_item(
      state->workspace.queue, "", core::Server{}, core::Credentials{}, std::move(folder));
  ScriptedTab job = script_session(*state, state->workspace.folder_jobs.back().handle, 7000,
                                   SessionOwner::FolderJob);
  const auto line = [](std::string text) {
    return engine::LogMessage{std::move(text), {}, core::LogKind::Status};
  };
  const std::size_t before0 = tab(0).message_log.size();
  const std::size_t before1 = tab(1).message_log.size();
  send(9002, line("to the second tab"));
  send(7000, line("the job's"));
  send(424242, line("nobody's"));
  state->workspace.active_tab = 0;
  frame();
  // A folder job's lines go to the tab that is active.
  ASSERT_EQ(tab(0).message_log.size(), before0 + 1);
  EXPECT_EQ(tab(0).message_log.back().text, "the job's");
  ASSERT_EQ(tab(1).message_log.size(), before1 + 1);
  EXPECT_EQ(tab(1).message_log.back().text, "to the second tab");
}

TEST_F(EngineEvents, APromptIsAnsweredToItsSessionAfterATabToTheLeftCloses) {
  tabs(3);
  send(9003, engine::PromptEvent{engine::PasswordPrompt{}, 55});
  frame();
  ASSERT_TRUE(tab(2).pending_prompt);
  gui_close_tab(state->workspace, 0);
  ASSERT_TRUE(gui_send_prompt_reply(state->sessions, state->workspace, PromptReplyRoute{9003, 55},
                                    engine::PasswordAnswer{"secret", std::nullopt, false}));
  std::vector<engine::PromptAnswerPair> got;
  scripted[2].answers.drain(got);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, 55u);
  std::vector<engine::PromptAnswerPair> other;
  scripted[1].answers.drain(other);
  EXPECT_TRUE(other.empty());
  // The command's end drops the kept question.
  send(9003, engine::CommandFinished{engine::CommandKind::Connect, engine::CommandResult::Ok});
  frame();
  EXPECT_FALSE(tab(1).pending_prompt);
}

TEST_F(EngineEvents, ConnectingListsTheStartFolderAndFallsBackToHomeOnce) {
  tabs(1);
  connecting(0, unix_path("/missing"));
  send(9001, engine::Connected{tab(0).site->server});
  frame();
  EXPECT_EQ(tab(0).state, TabConnectionState::Connected);
  EXPECT_EQ(listed(scripted[0].sent()), (std::vector<std::string>{"/missing"}));
  ASSERT_FALSE(state->documents.recent_servers.empty());
  EXPECT_EQ(state->documents.recent_servers.front().server, tab(0).site->server);

  send(9001, engine::ListingFailed{unix_path("/missing")});
  frame();
  EXPECT_EQ(listed(scripted[0].sent()), (std::vector<std::string>{"<home>"}));
  send(9001, engine::ListingFailed{unix_path("/")});
  frame();
  EXPECT_TRUE(scripted[0].sent().empty());

  send(9001, engine::Listing{listing_of("/home/me", {"a", "b"})});
  frame();
  ASSERT_TRUE(tab(0).remote_path);
  EXPECT_EQ(core::server_path_display(*tab(0).remote_path), "/home/me");
  EXPECT_EQ(tab(0).remote_generation, 1u);
  EXPECT_TRUE(tab(0).listing_cache.contains(unix_path("/home/me")));
}

TEST_F(EngineEvents, NamesOfOtherScriptsInListingsAndLogLinesGetTheirGlyphs) {
  tabs(1);
  connecting(0);
  tab(0).state = TabConnectionState::Connected;
  // Characters no other test of this program uses.
  send(9001, engine::Listing{listing_of("/d", {"\xE9\xBE\x98.txt"})});                 // U+9F98
  send(9001, engine::LogMessage{"Uploaded \xEA\xB0\x9F", {}, core::LogKind::Status});  // U+AC1F
  frame();
  HeadlessFrames window;
  window.run(ui_scene([](Ui& ui) { ui.text("frame"); }));
  for (ImWchar c : {ImWchar(0x9F98), ImWchar(0xAC1F)}) {
    EXPECT_NE(detail::font(TextStyle::Body)->FindGlyphNoFallback(c), nullptr) << c;
  }
}

// A listing answered from the cache, or cut short by the server, says so under the pane.
TEST_F(EngineEvents, AListingAnsweredFromTheCacheSaysSoUnderThePane) {
  tabs(1);
  connecting(0);
  tab(0).state = TabConnectionState::Connected;
  HeadlessFrames window;
  const auto scene = app_scene(*state);
  const auto footer = [&]() -> std::string {
    window.run(scene, 2);
    for (const WidgetRecord& r : window.probe().records()) {
      if (r.label.starts_with("2 files")) return r.label;
    }
    return "<none>";
  };
  engine::DirListing old = listing_of("/d", {"a", "b"});
  old.listed_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now() - std::chrono::minutes(5));
  send(9001, engine::Listing{old});
  frame();
  EXPECT_TRUE(tab(0).remote_listing_cached);
  EXPECT_EQ(footer(), "2 files, at least 0 total" + file_list_cached_note(old.listed_at));
  EXPECT_NE(file_list_cached_note(old.listed_at).find("from the cache of "), std::string::npos);
  // Read again (F5): just made, nothing more to say.
  engine::DirListing fresh = listing_of("/d", {"a", "b"});
  fresh.listed_at =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  send(9001, engine::Listing{fresh});
  frame();
  EXPECT_FALSE(tab(0).remote_listing_cached);
  EXPECT_EQ(footer(), "2 files, at least 0 total");
  // Cut short by the server: what it holds is shown, and that it is incomplete.
  engine::DirListing cut = fresh;
  cut.cut_short = "Output truncated to 100 matches";
  send(9001, engine::Listing{cut});
  frame();
  EXPECT_EQ(footer(),
            "2 files, at least 0 total  ·  incomplete: the server said \"Output truncated to 100 "
            "matches\"");
}

TEST_F(EngineEvents, ANewListingKeepsOnlySelectedNamesThatStillExist) {
  tabs(1);
  connecting(0);
  tab(0).state = TabConnectionState::Connected;
  send(9001, engine::Listing{listing_of("/d", {"a", "b", "c"})});
  frame();
  tab(0).remote_selection = {"a", "b", "gone"};
  tab(0).remote_find = "a";
  send(9001, engine::Listing{listing_of("/d", {"b", "c"})});
  frame();
  EXPECT_EQ(tab(0).remote_selection, (std::set<std::string>{"b"}));
  EXPECT_EQ(tab(0).remote_find, "a");
  send(9001, engine::Listing{listing_of("/e", {"b"})});
  frame();
  EXPECT_TRUE(tab(0).remote_selection.empty());
  EXPECT_TRUE(tab(0).remote_find.empty());
  EXPECT_EQ(tab(0).remote_generation, 3u);
}

TEST_F(EngineEvents, AFailedConnectEndsTheAttemptAndACancelSaysSo) {
  tabs(1);
  for (auto result : {engine::CommandResult::Failed, engine::CommandResult::Cancelled}) {
    connecting(0);
    const std::size_t lines = tab(0).message_log.size();
    send(9001, engine::CommandFinished{engine::CommandKind::Connect, result});
    frame();
    EXPECT_EQ(tab(0).state, TabConnectionState::NotConnected);
    EXPECT_FALSE(tab(0).connect_pending);
    const bool cancelled = result == engine::CommandResult::Cancelled;
    ASSERT_EQ(tab(0).message_log.size(), lines + (cancelled ? 1 : 0));
    if (cancelled) {
      EXPECT_EQ(tab(0).message_log.back().text, "Connection cancelled");
      EXPECT_EQ(tab(0).message_log.back().kind, core::LogKind::Error);
    }
  }
}

// A download walk hands each folder's files to the queue once it has listed that folder: they
// start (each after its folder's listing) while the walk lists the rest, in the walk's order,
// and the queue finishes once, after the walk.
TEST_F(EngineEvents, ADownloadWalkQueuesEachFolderAsItIsListedAndTheQueueEndsAfterIt) {
  tabs(1);
  connecting(0);
  tab(0).state = TabConnectionState::Connected;
  script_queue_sessions();
  const fs::path target = home.path() / "got";
  tab(0).recursive_op = recursive_op_new(RecursiveKind::Download, unix_path("/t"), nullptr, false,
                                         RecursiveDownload{false, target, true});
  gui_queue_pending_batch(state->services, state->workspace, 0);
  // What each of the queue's sessions was asked, answered at once: "cache <folder>" and the
  // transferred files' names, in order.
  std::map<std::uint64_t, std::vector<std::string>> served;
  const auto serve_queue = [&] {
    for (int round = 0; round < 20; ++round) {
      frame();
      for (auto& worker : workers) {
        for (const auto& command : worker.sent()) {
          if (std::holds_alternative<engine::ConnectCommand>(command)) {
            send(worker.id,
                 engine::CommandFinished{engine::CommandKind::Connect, engine::CommandResult::Ok});
          } else if (const auto* cache = std::get_if<engine::CacheCommand>(&command)) {
            served[worker.id].push_back("cache " + core::server_path_display(cache->listing.path));
          } else if (const auto* transfer = std::get_if<engine::TransferCommand>(&command)) {
            served[worker.id].push_back(transfer->request.remote_name);
            send(worker.id,
                 engine::CommandFinished{engine::CommandKind::Transfer, engine::CommandResult::Ok});
          }
        }
      }
    }
  };
  const auto finished_lines = [&] {
    return std::count_if(tab(0).message_log.begin(), tab(0).message_log.end(),
                         [](const LogEntry& e) { return e.text == queue::queue_finished_text(0); });
  };
  const auto answer = [&](const std::string& path, const std::vector<std::string>& files,
                          const std::vector<std::string>& folders) {
    const auto asked = listed(scripted[0].sent());
    ASSERT_EQ(asked, std::vector<std::string>{path});
    std::vector<std::string> names = files;
    names.insert(names.end(), folders.begin(), folders.end());
    engine::DirListing listing = listing_of(path, names);
    for (auto& entry : listing.entries) {
      entry.is_dir = std::find(folders.begin(), folders.end(), entry.name) != folders.end();
    }
    send(9001, engine::Listing{listing, unix_path(path)});
    send(9001, engine::CommandFinished{engine::CommandKind::List, engine::CommandResult::Ok});
  };

  // Each session is handed the folder's listing before its first file there.
  const auto files_served = [&](const std::string& folder) {
    std::vector<std::string> files;
    for (const auto& [id, asked] : std::exchange(served, {})) {
      EXPECT_EQ(asked.front(), "cache " + folder) << "session " << id;
      files.insert(files.end(), asked.begin() + 1, asked.end());
    }
    std::sort(files.begin(), files.end());  // two sessions: either may go first
    return files;
  };

  answer("/t", {"a", "b"}, {"s"});
  serve_queue();
  EXPECT_TRUE(tab(0).recursive_op) << "the walk has yet to list /t/s";
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(files_served("/t"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(state->workspace.queue.index.items.empty());
  EXPECT_EQ(finished_lines(), 0) << "finished while the walk still had a folder to list";

  answer("/t/s", {"c"}, {});
  serve_queue();
  EXPECT_FALSE(tab(0).recursive_op);
  EXPECT_TRUE(fs::is_directory(target / "s"));
  EXPECT_EQ(files_served("/t/s"), (std::vector<std::string>{"c"}));
  EXPECT_EQ(finished_lines(), 1);
}

TEST_F(EngineEvents, ATabWalksARecursiveDeleteThroughItsSession) {
  tabs(1);
  connecting(0);
  tab(0).state = TabConnectionState::Connected;
  // The scripted server: /t holds f and folder s, /t/s holds g. With `refreshes`, every answer
  // comes after a listing of /t that another command asked for (a pane refresh).
  const std::map<std::string, std::vector<std::string>> tree = {{"/t", {"f", "s"}},
                                                                {"/t/s", {"g"}}};
  const auto listing_at = [&](const std::string& path) {
    engine::DirListing listing = listing_of(path, tree.at(path));
    for (auto& entry : listing.entries) entry.is_dir = entry.name == "s";
    return listing;
  };
  for (const bool refreshes : {false, true}) {
    SCOPED_TRACE(refreshes ? "with refreshes of /t in between" : "quiet session");
    tab(0).recursive_op = recursive_op_new(RecursiveKind::Delete, unix_path("/t"), nullptr, false);
    gui_queue_pending_batch(state->services, state->workspace, 0);
    std::vector<std::string> log;
    for (int round = 0; round < 50; ++round) {
      auto commands = scripted[0].sent();
      if (commands.empty()) break;
      for (const auto& command : commands) {
        if (const auto* list = std::get_if<engine::ListCommand>(&command)) {
          const std::string path = core::server_path_display(list->path);
          log.push_back("list " + path);
          if (refreshes) {
            send(9001, engine::Listing{listing_at("/t"), unix_path("/t")});
            send(9001,
                 engine::CommandFinished{engine::CommandKind::List, engine::CommandResult::Ok});
          }
          send(9001, engine::Listing{listing_at(path), list->path});
          send(9001, engine::CommandFinished{engine::CommandKind::List, engine::CommandResult::Ok});
        } else if (const auto* del = std::get_if<engine::DeleteCommand>(&command)) {
          log.push_back("delete " + core::server_path_display(del->directory) + " " +
                        del->names.front());
          send(9001,
               engine::CommandFinished{engine::CommandKind::Delete, engine::CommandResult::Ok});
        } else if (const auto* rmdir = std::get_if<engine::RmdirCommand>(&command)) {
          log.push_back("rmdir " + rmdir->name);
          send(9001,
               engine::CommandFinished{engine::CommandKind::Rmdir, engine::CommandResult::Ok});
        }
      }
      frame();
    }
    EXPECT_FALSE(tab(0).recursive_op);
    EXPECT_EQ(log, (std::vector<std::string>{"list /t", "list /t/s", "delete /t/s g", "rmdir s",
                                             "delete /t f", "rmdir t"}));
  }
}

// The status line never keeps saying what has stopped being true: a listing that arrived ends
// "Listing …", a queue that starts again ends "All transfers finished", a disconnect ends
// "Signed in"; an error that tells why the connection dropped stays.
TEST_F(EngineEvents, TheStatusLineDropsWhatHasStoppedBeingTrue) {
  tabs(1);
  const auto note = [](std::string text, core::LogKind kind = core::LogKind::Status) {
    return engine::LogMessage{std::move(text), {}, kind};
  };
  const auto status = [&] { return status_bar_message_of(tab(0)).text; };
  connecting(0);
  send(9001, engine::Connected{tab(0).site->server});
  send(9001, note("Signed in"));
  frame();
  EXPECT_EQ(status(), "Signed in");
  send(9001, note("Listing /d\u2026"));
  frame();
  EXPECT_EQ(status(), "Listing /d\u2026");
  send(9001, engine::Listing{listing_of("/d", {"a"})});
  frame();
  EXPECT_EQ(status(), "Connected");

  gui_log(state->services, state->workspace, core::LogKind::Status, "All transfers finished");
  EXPECT_EQ(status(), "All transfers finished");
  queue::QueueItem item;
  item.local_path = (home / "big.bin").string();
  item.remote_path = unix_path("/d");
  item.remote_name = "big.bin";
  queue::queue_add_item(state->workspace.queue, "", tab(0).site->server, tab(0).site->credentials,
                        item);
  queue::queue_set_processing(state->workspace.queue, true);
  frame();
  ASSERT_GT(state->workspace.queue.index.transferring, 0u);
  EXPECT_EQ(status(), "Connected");

  send(9001, note("Connection closed by the server", core::LogKind::Error));
  send(9001, engine::Disconnected{});
  frame();
  EXPECT_EQ(status(), "Connection closed by the server");
  EXPECT_TRUE(status_bar_message_of(tab(0)).error);

  connecting(0);
  send(9001, engine::Connected{tab(0).site->server});
  send(9001, note("Signed in"));
  frame();
  gui_disconnect_tab(state->workspace);
  EXPECT_EQ(status(), "Not connected");
  // A newer line shows again, also after the log was cleared.
  tab(0).message_log.clear();
  send(9001, note("Closing the previous connection"));
  frame();
  EXPECT_EQ(status(), "Closing the previous connection");
}

// "Remember until Quillon quits" answers the password question of every further connection to
// that server: the queue's transfer connections and the tab's own reconnects. A question after
// a refused password, or for a sign-in not remembered, is shown.
TEST_F(EngineEvents, ARememberedSignInAnswersTheQueuesConnections) {
  tabs(1);
  connecting(0);
  tab(0).site->credentials.logon_type = core::LogonType::Ask;
  const core::Server server = tab(0).site->server;
  core::Credentials typed = tab(0).site->credentials;
  typed.password = "typed secret";
  storage::login_remember_session(*state->services.login, server, typed);

  queue::QueueWorkerSlot slot;
  auto handle = std::make_unique<SessionHandle>();
  ScriptedTab worker = script_session(*state, *handle, 8000, SessionOwner::QueueSlot);
  slot.handle = std::move(handle);
  slot.server = queue::QueueServerKey{"", server};
  state->workspace.queue.slots.push_back(std::move(slot));

  const auto ask = [&](std::uint64_t session, std::uint64_t request, std::string user,
                       std::string message = {}) {
    engine::PasswordPrompt prompt;
    prompt.host = server.host;
    prompt.user = std::move(user);
    prompt.message = std::move(message);
    send(session, engine::PromptEvent{prompt, request});
    frame();
  };
  const auto answered = [](ScriptedTab& session) {
    std::vector<engine::PromptAnswerPair> got;
    session.answers.drain(got);
    std::vector<std::string> out;
    for (auto& [request, answer] : got) {
      out.push_back(std::to_string(request) + " " +
                    std::get<engine::PasswordAnswer>(answer).password);
    }
    return out;
  };
  ask(8000, 1, "me");
  ask(9001, 2, "me");
  EXPECT_EQ(answered(worker), (std::vector<std::string>{"1 typed secret"}));
  EXPECT_EQ(answered(scripted[0]), (std::vector<std::string>{"2 typed secret"}));
  EXPECT_EQ(top_dialog_as<SignInWindow>(state->dialogs), nullptr);

  for (const auto& [user, message] : std::vector<std::pair<std::string, std::string>>{
           {"me", "Authentication failed, please enter the password again"}, {"other", ""}}) {
    SCOPED_TRACE(user);
    state->dialogs.clear();
    ask(8000, 3, user, message);
    EXPECT_TRUE(answered(worker).empty());
    EXPECT_NE(top_dialog_as<SignInWindow>(state->dialogs), nullptr);
  }
  state->dialogs.clear();
}

// A pane that shows a folder a finished transfer changed shows the change: the local folder is
// read again, the remote folder listed again once the tab's session is idle, each at most once
// a second. Folders below the shown one count (a transfer may have made a folder there).
TEST_F(EngineEvents, PanesShowWhatAFinishedTransferChanged) {
  tabs(1);
  connecting(0);
  tab(0).state = TabConnectionState::Connected;
  send(9001, engine::Listing{listing_of("/up", {})});
  frame();
  const fs::path local = home.path() / "down";
  fs::create_directories(local);
  gui_change_local_dir(state->services, state->workspace, state->dialogs, local.string());
  (void)scripted[0].sent();

  script_queue_sessions();
  const core::Site& site = *tab(0).site;
  queue::QueueItem download;
  download.local_path = (local / "a.txt").string();
  download.remote_path = unix_path("/pub");
  download.remote_name = "a.txt";
  queue::QueueItem upload;
  upload.download = false;
  upload.local_path = (home.path() / "b.txt").string();
  upload.remote_path = unix_path("/up/new");
  upload.remote_name = "b.txt";
  queue::queue_add_items(state->workspace.queue, "", site.server, site.credentials,
                         {download, upload});
  queue::queue_set_processing(state->workspace.queue, true);
  frame();
  ASSERT_EQ(workers.size(), 2u);
  for (ScriptedTab& worker : workers) {
    send(worker.id,
         engine::CommandFinished{engine::CommandKind::Connect, engine::CommandResult::Ok});
  }
  frame();
  test::write_file(local / "a.txt", "downloaded\n");
  for (ScriptedTab& worker : workers) {
    send(worker.id,
         engine::CommandFinished{engine::CommandKind::Transfer, engine::CommandResult::Ok});
  }
  frame();
  ASSERT_TRUE(tab(0).panes && tab(0).panes->local_entries);
  const auto& entries = *tab(0).panes->local_entries;
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(),
                          [](const LocalEntry& e) { return e.name == "a.txt"; }));
  const auto relisted = [&] {
    std::vector<std::string> out;
    for (const auto& command : scripted[0].sent()) {
      if (const auto* list = std::get_if<engine::ListCommand>(&command)) {
        out.push_back(core::server_path_display(list->path) + (list->refresh ? " refresh" : ""));
      }
    }
    return out;
  };
  EXPECT_EQ(relisted(), (std::vector<std::string>{"/up refresh"}));

  // Another upload there within the second waits; a busy session waits too.
  state->workspace.queue.ended.push_back(
      queue::QueueTransferEnded{site.server, unix_path("/up"), "", false});
  frame();
  EXPECT_TRUE(relisted().empty());
  scripted[0].set_busy(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(1050));
  frame();
  EXPECT_TRUE(relisted().empty());
  scripted[0].set_busy(false);
  frame();
  EXPECT_EQ(relisted(), (std::vector<std::string>{"/up refresh"}));

  // Another server's upload, or another folder's, leaves the pane alone.
  core::Server other = site.server;
  other.port += 1;
  state->workspace.queue.ended.push_back(
      queue::QueueTransferEnded{other, unix_path("/up"), "", false});
  state->workspace.queue.ended.push_back(
      queue::QueueTransferEnded{site.server, unix_path("/elsewhere"), "", false});
  std::this_thread::sleep_for(std::chrono::milliseconds(1050));
  frame();
  EXPECT_TRUE(relisted().empty());
}

// A download that has begun writing into the folder the local pane shows puts its file in the
// pane, so the partial file shows while it grows (not "Empty folder" until it ends), its size
// following each report; the rest of the folder is not read again for it.
TEST_F(EngineEvents, TheLocalPaneShowsADownloadThatHasBegunWritingIntoIt) {
  tabs(1);
  connecting(0);
  tab(0).state = TabConnectionState::Connected;
  const fs::path local = home.path() / "incoming";
  fs::create_directories(local);
  gui_change_local_dir(state->services, state->workspace, state->dialogs, local.string());
  script_queue_sessions();
  const core::Site& site = *tab(0).site;
  queue::QueueItem download;
  download.local_path = (local / "big.bin").string();
  download.remote_path = unix_path("/pub");
  download.remote_name = "big.bin";
  download.size = 1000;
  queue::queue_add_items(state->workspace.queue, "", site.server, site.credentials, {download});
  queue::queue_set_processing(state->workspace.queue, true);
  frame();
  ASSERT_EQ(workers.size(), 1u);
  send(workers[0].id,
       engine::CommandFinished{engine::CommandKind::Connect, engine::CommandResult::Ok});
  frame();
  const auto shown = [&] {
    std::vector<std::string> names;
    if (tab(0).panes && tab(0).panes->local_entries) {
      for (const LocalEntry& e : *tab(0).panes->local_entries) names.push_back(e.name);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto progress = [&](std::uint64_t transferred) {
    engine::TransferStatus status;
    status.total_size = 1000;
    status.transferred = transferred;
    send(workers[0].id, engine::TransferStatusEvent{status});
    frame();
  };
  ASSERT_TRUE(shown().empty());
  test::write_file(local / "big.bin", std::string(300, 'x'));
  progress(300);
  EXPECT_EQ(shown(), (std::vector<std::string>{"big.bin"}));

  // Each report looks again at the file it wrote, not at the whole folder: with the folder's
  // watch gone, a file someone else made meanwhile does not show.
  tab(0).panes->local_watch.reset();
  test::write_file(local / "big.bin", std::string(600, 'x'));
  test::write_file(local / "other.txt", "made by someone else\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(1050));
  progress(600);
  EXPECT_EQ(shown(), (std::vector<std::string>{"big.bin"})) << "read again at every report";
  EXPECT_EQ(tab(0).panes->local_entries->front().size, 600u) << "the row kept its first size";
}

// The lines come with the listing, not from the log (which shows them only at debug level 3).
TEST_F(EngineEvents, TheRawListingWindowShowsTheServersLinesOfTheShownFolder) {
  tabs(1);
  connecting(0);
  tab(0).state = TabConnectionState::Connected;
  gui_show_raw_listing(state->workspace, state->dialogs);
  ASSERT_NE(top_dialog_as<RawListingDialog>(state->dialogs), nullptr);
  EXPECT_TRUE(top_dialog_as<RawListingDialog>(state->dialogs)->lines().empty());

  engine::DirListing first = listing_of("/d", {"a"});
  first.raw_lines = {"total 1", "-rw-r--r-- 1 me me 3 Dec 17 09:10 a"};
  send(9001, engine::Listing{first, unix_path("/d")});
  frame();
  gui_show_raw_listing(state->workspace, state->dialogs);
  EXPECT_EQ(top_dialog_as<RawListingDialog>(state->dialogs)->lines(), first.raw_lines);

  // A later listing is seen by a window opened later; the open one keeps its own lines.
  engine::DirListing second = listing_of("/e", {"b"});
  second.raw_lines = {"-rw-r--r-- 1 me me 3 Dec 17 09:11 b"};
  send(9001, engine::Listing{second, unix_path("/e")});
  frame();
  gui_show_raw_listing(state->workspace, state->dialogs);
  ASSERT_GE(state->dialogs.size(), 3u);
  EXPECT_EQ(top_dialog_as<RawListingDialog>(state->dialogs)->lines(), second.raw_lines);
  const auto* earlier =
      dynamic_cast<const RawListingDialog*>(state->dialogs[state->dialogs.size() - 2].get());
  ASSERT_NE(earlier, nullptr);
  EXPECT_EQ(earlier->lines(), first.raw_lines);
}

// The background write of sites.xml has ended, and well.
::testing::AssertionResult sites_write_ended() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto ended = storage::sites_background_save_outcome()) {
      if (*ended) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << ended->error();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return ::testing::AssertionFailure() << "sites.xml was not written";
}

TEST_F(EngineEvents, ARenewedSignInReachesEveryMatchingSiteButNeverTheFileInClear) {
  struct Case {
    const char* name;
    std::int64_t save_passwords;
    bool locked_master;
  };
  for (const Case& c : {Case{"passwords not saved", 0, false}, Case{"lock closed", 2, true}}) {
    SCOPED_TRACE(c.name);
    core::options_set_int(*state->services.options, OptionId::SavePasswords, c.save_passwords);
    core::Site site = closed_port_site("S", closed_port);
    site.credentials.logon_type = core::LogonType::Password;
    site.credentials.user = "me";
    site.credentials.password = "old-secret";
    if (c.locked_master) {
      ASSERT_TRUE(storage::login_set_master_password(*state->services.login, "master-pass-1"));
      ASSERT_TRUE(storage::login_protect_credentials(*state->services.login, site.credentials));
      // A new store over the same options holds no key: the lock is closed.
      state->services.login = std::make_unique<storage::LoginStore>(state->services.options);
      ASSERT_FALSE(storage::login_is_unlocked(*state->services.login));
    }
    core::Site other = site;
    other.credentials.user = "you";
    storage::SiteFolder folder;
    folder.name = "F";
    folder.children = {storage::SiteNode{site}};
    state->documents.sites.own_sites = {storage::SiteNode{site}, storage::SiteNode{folder},
                                        storage::SiteNode{other}};
    send(1, engine::SignInRenewed{site.server, "me", "tok3n-RENEWED"});
    frame();
    // The frame starts the file's write and goes on; the write ends on its own thread.
    EXPECT_FALSE(state->documents.sites_write_due);
    ASSERT_TRUE(sites_write_ended());
    auto& sites = state->documents.sites.own_sites;
    EXPECT_EQ(sites[0].site()->credentials.password, "tok3n-RENEWED");
    EXPECT_EQ(sites[1].folder()->children[0].site()->credentials.password, "tok3n-RENEWED");
    EXPECT_NE(sites[2].site()->credentials.password, "tok3n-RENEWED");
    // The copy saved under the master password stays for the next run.
    EXPECT_EQ(sites[0].site()->credentials.encrypted_password.has_value(), c.locked_master);
    const std::string text = test::read_file(file("sites.xml"));
    EXPECT_NE(text.find(">S<"), std::string::npos) << "the sites were written";
    EXPECT_EQ(text.find("tok3n-RENEWED"), std::string::npos);
    EXPECT_EQ(text.find("dG9rM24tUkVORVdFRA=="), std::string::npos);  // nor in Base64
  }
}

// A renewed sign-in that sites.xml cannot take is reported in the log by a later frame, once
// the write on its own thread has failed.
TEST_F(EngineEvents, ARenewedSignInThatCannotBeSavedIsLogged) {
  tabs(1);
  core::Site site = closed_port_site("S", closed_port);
  site.credentials.logon_type = core::LogonType::Password;
  site.credentials.user = "me";
  state->documents.sites.own_sites = {storage::SiteNode{site}};
  // The file is written beside itself first: a folder in that place makes the write fail.
  std::filesystem::create_directories(file("sites.xml~") / "in-the-way");
  send(1, engine::SignInRenewed{site.server, "me", "tok3n-RENEWED"});
  const auto logged = [&] {
    return std::any_of(tab(0).message_log.begin(), tab(0).message_log.end(), [](const auto& e) {
      return e.text.starts_with("Couldn't save the renewed sign-in: ");
    });
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!logged() && std::chrono::steady_clock::now() < deadline) {
    frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(logged());
}

// Renewals reach sites.xml newest last, however the frames and the writes on their own thread
// interleave: a renewal that comes while a write still runs is written by a later frame, and the
// write made on the way out waits for the one still running, so that none lands after it.
TEST_F(EngineEvents, RenewedSignInsReachTheFileNewestLastAndNoneIsLostOnExit) {
  core::options_set_int(*state->services.options, OptionId::SavePasswords, 1);
  core::Site site = closed_port_site("S", closed_port);
  site.credentials.logon_type = core::LogonType::Password;
  site.credentials.user = "me";
  site.credentials.password = "secret-0";
  state->documents.sites.own_sites = {storage::SiteNode{site}};
  const auto renew = [&](int n) {
    send(1, engine::SignInRenewed{site.server, "me", "secret-" + std::to_string(n)});
    frame();
  };
  const auto in_file = [] {
    const storage::SitesLoadResult loaded = storage::sites_load();
    const auto& sites = loaded.trees.own_sites;
    return sites.size() == 1 && sites[0].site() ? sites[0].site()->credentials.password : "";
  };

  for (int n = 1; n <= 5; ++n) renew(n);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (state->documents.sites_write_due && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    frame();
  }
  EXPECT_FALSE(state->documents.sites_write_due);
  ASSERT_TRUE(sites_write_ended());
  EXPECT_EQ(in_file(), "secret-5");

  // The program ends while a long write still runs (of many sites, removed since) and a later
  // renewal waits for it: the exit's short write must land after it, never under it.
  core::Site other = site;
  other.name = "T";
  other.credentials.user = "you";
  state->documents.sites.own_sites.resize(20'000, storage::SiteNode{other});
  renew(6);
  state->documents.sites.own_sites.resize(1);
  renew(7);
  ASSERT_TRUE(
      gui_app_on_exit(state->services, state->documents, state->workspace, state->requests));
  EXPECT_EQ(in_file(), "secret-7");
  ASSERT_TRUE(sites_write_ended());  // the last write started by a frame, ended before the exit's
  EXPECT_EQ(in_file(), "secret-7");
}

TEST(RecentServers, ConnectingKeepsOneEntryFirstAndAtMostTen) {
  std::vector<core::Site> recent;
  auto site = [](std::string host, std::uint16_t port, std::string user) {
    core::Site s;
    s.server.host = std::move(host);
    s.server.port = port;
    s.server.protocol = core::kProtocolFtp;
    s.credentials.user = std::move(user);
    return s;
  };
  for (int i = 0; i < 12; ++i) recent_servers_add(recent, site("h" + std::to_string(i), 21, "u"));
  ASSERT_EQ(recent.size(), 10u);
  EXPECT_EQ(recent.front().server.host, "h11");
  recent_servers_add(recent, site("H5", 21, "u"));  // host case does not matter
  ASSERT_EQ(recent.size(), 10u);
  EXPECT_EQ(recent.front().server.host, "H5");
  EXPECT_EQ(
      std::count_if(recent.begin(), recent.end(),
                    [](const core::Site& s) { return core::ascii_iequals(s.server.host, "h5"); }),
      1);
  recent_servers_add(recent, site("h5", 2121, "u"));  // another port is another server
  recent_servers_add(recent, site("h5", 21, "v"));    // and so is another user
  EXPECT_EQ(
      std::count_if(recent.begin(), recent.end(),
                    [](const core::Site& s) { return core::ascii_iequals(s.server.host, "h5"); }),
      3);
}

TEST(LinkedFolders, RemoteFoldersMapToWholeLocalComponents) {
  struct Case {
    std::string relative;
    std::optional<std::string> local;
  };
  const std::vector<Case> cases = {
      {"", "/anchor"},
      {"v1.2", "/anchor/v1.2"},
      {"a/b.c/d", "/anchor/a/b.c/d"},
      {"a\\b", "/anchor/a/b"},
      {"//a//", "/anchor/a"},
      {"a/../../etc", std::nullopt},
      {"./x", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    auto got = linked_local_folder("/anchor", c.relative);
    ASSERT_EQ(got.has_value(), c.local.has_value());
    if (got) {
      EXPECT_EQ(got->string(), *c.local);
    }
  }
}

TEST(LogLevels, EachKindShowsFromItsLevel) {
  using core::LogKind;
  const std::vector<std::pair<LogKind, std::int64_t>> first_level = {
      {LogKind::Status, 0}, {LogKind::Error, 0},  {LogKind::Command, 0},
      {LogKind::Reply, 0},  {LogKind::Info, 2},   {LogKind::Listing, 3},
      {LogKind::Trace1, 1}, {LogKind::Trace3, 3}, {LogKind::Trace4, 4}};
  for (const auto& [kind, from] : first_level) {
    for (std::int64_t level = 0; level <= 4; ++level) {
      EXPECT_EQ(log_kind_shown(kind, level), level >= from)
          << static_cast<int>(kind) << " at " << level;
    }
  }
}

}  // namespace
}  // namespace quillon::gui::testing
