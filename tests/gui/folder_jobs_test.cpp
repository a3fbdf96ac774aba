// Folder items of the queue expanded by the window's folder jobs, the tabs' upload walks and
// the completion sound, driven through the window's per-frame event step. The jobs' sessions
// are scripted (the test reads what the job sends and reports what a session would), except
// where a real session fails to reach a closed port.
#include "gui/transfers/folder_jobs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "app_fixture.hpp"
#include "gui/events/engine_events.hpp"
#include "gui/prompts/prompt_reply.hpp"
#include "queue/recording_launcher.hpp"
#include "scripted_tab.hpp"
#include "support/server_paths.hpp"

namespace quillon::gui::testing {
namespace {

using quillon::test::unix_path;

template <class T>
std::vector<T> only(const std::vector<engine::EngineCommand>& commands) {
  std::vector<T> out;
  for (const auto& command : commands) {
    if (const auto* c = std::get_if<T>(&command)) out.push_back(*c);
  }
  return out;
}

struct FolderJobs : ScriptedEventsFixture {
  core::Site site = closed_port_site("", closed_port);
  queue::QueueServerKey key;

  void SetUp() override {
    ScriptedEventsFixture::SetUp();
    if (HasFatalFailure()) return;
    site.server.server_type = core::ServerType::Unix;
    site.credentials.user = "me";
    site.credentials.password = "secret";
    key = queue::QueueServerKey{"Work/Build", site.server};
  }

  queue::QueueManager& queue() { return state->workspace.queue; }
  std::vector<FolderJob>& jobs() { return state->workspace.folder_jobs; }

  // A paused folder item (processing stays off, so the queue never hands it over by itself)
  // and its job, whose session is then scripted under `session_id`.
  std::pair<std::uint64_t, ScriptedTab> job_for(bool download, const fs::path& local,
                                                const std::string& remote, std::uint32_t priority,
                                                std::uint64_t session_id) {
    queue::QueueItem item;
    item.folder = true;
    item.download = download;
    item.local_path = local.string();
    item.remote_path = unix_path(remote);
    item.priority = priority;
    const auto id =
        queue::queue_add_item(queue(), key.site_key, key.server, site.credentials, item);
    item.id = id;
    folder_job_create(state->services, state->sessions, state->documents, state->workspace,
                      queue::QueueListFolder{key.site_key, key.server, item, id});
    EXPECT_EQ(jobs().back().credentials.password, "secret");
    return {id, script_session(*state, jobs().back().handle, session_id, SessionOwner::FolderJob)};
  }

  bool frames_until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      frame();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // The file items of the job's server group: remote file text -> priority.
  std::map<std::string, std::uint32_t> queued_files() {
    std::map<std::string, std::uint32_t> out;
    for (const auto& group : queue::queue_groups(queue())) {
      if (group.site_key != key.site_key || !(group.server == key.server)) continue;
      for (const auto& item : group.items) {
        if (!item.folder) {
          out[core::server_path_format_file(item.remote_path, item.remote_name)] = item.priority;
        }
      }
    }
    return out;
  }

  std::string active_log() const {
    std::string out;
    for (const auto& entry : state->active().message_log) out += entry.text + "\n";
    return out;
  }
};

TEST_F(FolderJobs, UploadQueuesFilesThenConnectsOnceAndMakesEmptyFoldersOneAtATime) {
  const fs::path up = home / "up";
  test::write_file(up / "a.txt", "a");
  test::write_file(up / "sub" / "b.txt", "bb");
  fs::create_directories(up / "e1");
  fs::create_directories(up / "sub" / "e2");
  auto [item, session] = job_for(false, up, "/srv/up", 4, 7001);

  ASSERT_TRUE(frames_until([&] { return jobs().front().walk_finished; }));
  EXPECT_EQ(queued_files(),
            (std::map<std::string, std::uint32_t>{{"/srv/up/a.txt", 4}, {"/srv/up/sub/b.txt", 4}}));
  for (int i = 0; i < 5; ++i) frame();  // not connected yet: the connect goes out once
  auto sent = session.sent();
  const auto connects = only<engine::ConnectCommand>(sent);
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_TRUE(connects[0].allow_reconnect);
  EXPECT_EQ(connects[0].credentials.password, "secret");
  EXPECT_TRUE(only<engine::MkdirCommand>(sent).empty());

  session.set_connected(true);
  frame();
  auto first = only<engine::MkdirCommand>(session.sent());
  ASSERT_EQ(first.size(), 1u);
  session.set_busy(true);  // a busy session gets nothing more
  frame();
  frame();
  EXPECT_TRUE(session.sent().empty());
  session.set_busy(false);
  frame();  // no second "mkdir" while the first has not finished
  EXPECT_TRUE(session.sent().empty());
  send(7001, engine::CommandFinished{engine::CommandKind::Mkdir, engine::CommandResult::Ok});
  frame();
  auto second = only<engine::MkdirCommand>(session.sent());
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ((std::set<std::string>{core::server_path_display(first[0].path),
                                   core::server_path_display(second[0].path)}),
            (std::set<std::string>{"/srv/up/e1", "/srv/up/sub/e2"}));
  frame();  // the last "mkdir" runs: the job waits for it
  ASSERT_EQ(jobs().size(), 1u);
  EXPECT_EQ(session.cancel->count(), 0u);
  send(7001, engine::CommandFinished{engine::CommandKind::Mkdir, engine::CommandResult::Failed});
  frame();  // nothing left to create: the job ends with its folder item
  EXPECT_TRUE(jobs().empty());
  EXPECT_EQ(queue::queue_find_item(queue(), item), nullptr);
  EXPECT_TRUE((session.cancel->count() > 0));
  EXPECT_EQ(only<engine::DisconnectCommand>(session.sent()).size(), 1u);
  EXPECT_EQ(queued_files().size(), 2u);
}

TEST_F(FolderJobs, UploadWithoutEmptyFoldersEndsWithoutConnecting) {
  const fs::path up = home / "flat";
  test::write_file(up / "one", "1");
  auto [item, session] = job_for(false, up, "/u", 2, 7002);
  ASSERT_TRUE(frames_until([&] { return jobs().empty(); }));
  EXPECT_TRUE(only<engine::ConnectCommand>(session.sent()).empty());
  EXPECT_EQ(queue::queue_find_item(queue(), item), nullptr);
  EXPECT_EQ(queued_files(), (std::map<std::string, std::uint32_t>{{"/u/one", 2}}));
}

TEST_F(FolderJobs, RemovingTheFolderItemEndsTheJobAtTheNextFrame) {
  const fs::path up = home / "gone";
  test::write_file(up / "x", "x");
  auto [item, session] = job_for(false, up, "/g", 2, 7003);
  fs::create_directories(home / "other" / "empty");  // waits for its connect afterwards
  auto [other_item, other] = job_for(false, home / "other", "/m", 2, 7004);
  const std::uint64_t ids[] = {item};
  queue::queue_remove_items(queue(), ids);
  frame();
  // The first job is gone without touching the queue; the one after it moved up and runs on.
  ASSERT_EQ(jobs().size(), 1u);
  EXPECT_EQ(jobs().front().item_id, other_item);
  EXPECT_TRUE((session.cancel->count() > 0));
  EXPECT_EQ(only<engine::DisconnectCommand>(session.sent()).size(), 1u);
  EXPECT_TRUE(queued_files().empty());
}

// Each folder's files are queued (with the job's priority) once the walk has listed it, while
// the folder item stays until the walk is over.
TEST_F(FolderJobs, DownloadMakesFoldersAndQueuesFilesAsItListsThem) {
  const fs::path got = home / "got";
  auto [item, session] = job_for(true, got, "/pub", 3, 7005);
  ASSERT_TRUE(jobs().front().operation);

  engine::DirListing top;
  top.path = unix_path("/pub");
  engine::DirEntry file;
  file.size = 3;
  file.name = "f.txt";
  engine::DirEntry folder;
  folder.name = "sub";
  folder.is_dir = true;
  top.entries.push_back(std::move(file));
  top.entries.push_back(std::move(folder));
  send(7005, engine::CommandFinished{engine::CommandKind::Connect, engine::CommandResult::Ok});
  send(7005, engine::Listing{top});
  send(7005, engine::CommandFinished{engine::CommandKind::List, engine::CommandResult::Ok});
  frame();
  const auto lists = only<engine::ListCommand>(session.sent());
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(core::server_path_display(lists[0].path), "/pub/sub");
  EXPECT_TRUE(fs::is_directory(got));
  EXPECT_EQ(queued_files(), (std::map<std::string, std::uint32_t>{{"/pub/f.txt", 3}}));
  EXPECT_NE(queue::queue_find_item(queue(), item), nullptr);

  // The subfolder can't be listed: the walk goes on without it and still ends.
  send(7005, engine::ListingFailed{unix_path("/pub/sub")});
  send(7005, engine::CommandFinished{engine::CommandKind::List, engine::CommandResult::Failed});
  frame();
  EXPECT_TRUE(jobs().empty());
  EXPECT_TRUE(fs::is_directory(got));
  EXPECT_EQ(queue::queue_find_item(queue(), item), nullptr);
  EXPECT_EQ(queued_files(), (std::map<std::string, std::uint32_t>{{"/pub/f.txt", 3}}));
  EXPECT_EQ(only<engine::DisconnectCommand>(session.sent()).size(), 1u);
}

// A download folder whose server cannot be reached is not lost: it goes under Failed with the
// folder and the connect's reason, and "Retry" queues it again.
TEST_F(FolderJobs, ADownloadFolderWhoseServerCantBeReachedFailsAndCanBeRetried) {
  // A real session against a port where nothing listens.
  state->services.event_receiver = std::move(real_events);
  queue::QueueItem folder;
  folder.folder = true;
  folder.download = true;
  folder.local_path = (home / "never").string();
  folder.remote_path = unix_path("/x");
  const auto id =
      queue::queue_add_item(queue(), key.site_key, key.server, site.credentials, folder);
  folder.id = id;
  folder_job_create(state->services, state->sessions, state->documents, state->workspace,
                    queue::QueueListFolder{key.site_key, key.server, folder, id});
  ASSERT_TRUE(frames_until([&] { return jobs().empty(); })) << active_log();
  ASSERT_EQ(queue().failed.size(), 1u) << active_log();
  const queue::FailedQueueEntry& failed = queue().failed[0];
  EXPECT_TRUE(failed.item.folder);
  EXPECT_TRUE(failed.item.download);
  EXPECT_EQ(failed.item.remote_path, unix_path("/x"));
  const std::string reason =
      "Could not list /x (Connection attempt failed: Connection refused): "
      "the folder was not copied.";
  EXPECT_EQ(failed.item.failure_reason, reason);
  EXPECT_NE(active_log().find(reason), std::string::npos) << active_log();
  EXPECT_FALSE(fs::exists(home / "never"));

  queue::queue_retry_all_failed(queue());
  EXPECT_TRUE(queue().failed.empty());
  const queue::QueueItem* again = nullptr;
  for (const auto& group : queue::queue_groups(queue())) {
    for (const auto& item : group.items) {
      if (group.site_key == key.site_key && item.folder) again = &item;
    }
  }
  ASSERT_NE(again, nullptr) << "the folder was not queued again";
  EXPECT_EQ(again->remote_path, unix_path("/x"));
}

TEST_F(FolderJobs, AQuestionOfAJobsSessionReachesTheUserAndTheAnswerGoesBack) {
  const fs::path up = home / "ask";
  fs::create_directories(up / "empty");
  auto [item, session] = job_for(false, up, "/a", 2, 7006);
  const auto dialogs = state->dialogs.size();
  engine::HostKeyPrompt question;
  question.host = "127.0.0.1";
  send(7006, engine::PromptEvent{question, 55});
  send(7006, engine::LogMessage{"asking", {}, core::LogKind::Status});
  frame();
  EXPECT_EQ(state->dialogs.size(), dialogs + 1);
  EXPECT_NE(active_log().find("asking"), std::string::npos);
  // Closing the window refuses: the refusal reaches the job's session, which stops waiting.
  state->dialogs.back()->on_close(*state);
  std::vector<engine::PromptAnswerPair> answers;
  session.answers.drain(answers);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].first, 55u);
}

TEST_F(FolderJobs, TabUploadWalkQueuesUnderTheTabAndMakesEmptyFoldersOnlyWhenConnected) {
  const fs::path up = home / "tabup";
  test::write_file(up / "f", "f");
  fs::create_directories(up / "e");
  for (const bool connected : {true, false}) {
    SCOPED_TRACE(connected);
    ConnectionTab& tab = state->active();
    ScriptedTab scripted = script_tab(*state, tab, 9100 + connected);
    tab.site = site;
    tab.site_path = key.site_key;
    tab.state = connected ? TabConnectionState::Connected : TabConnectionState::NotConnected;
    tab.upload_walk = spawn_local_folder_scan(up, unix_path("/t"), scan_filter_keep_all());
    tab.upload_walk_mode = 1;
    queue::queue_clear_all(queue());
    queue::queue_set_processing(queue(), false);
    ASSERT_TRUE(frames_until([&] { return !state->active().upload_walk; }));
    EXPECT_EQ(queued_files().count("/t/f"), 1u);
    EXPECT_TRUE(queue().processing);
    // The frame that queues the file hands it to a transfer slot too: the next frame may be
    // a tenth of a second away, with nothing to wake the window sooner.
    EXPECT_TRUE(std::any_of(queue().slots.begin(), queue().slots.end(),
                            [](const auto& slot) { return slot.item.has_value(); }));
    const auto mkdirs = only<engine::MkdirCommand>(scripted.sent());
    if (connected) {
      ASSERT_EQ(mkdirs.size(), 1u);
      EXPECT_EQ(core::server_path_display(mkdirs[0].path), "/t/e");
    } else {
      EXPECT_TRUE(mkdirs.empty());
    }
    tab.state = TabConnectionState::NotConnected;
  }
}

TEST_F(FolderJobs, CompletionSoundPlaysThroughTheLauncherOrLeavesAnErrorLine) {
  queue::testing::RecordingLauncher launcher;
  state->workspace.edits.launcher = &launcher;
  test::EnvGuard data("XDG_DATA_HOME", (home / "data").c_str());
  play_completion_sound_or_log(state->services, state->workspace);
  ASSERT_EQ(launcher.started.size(), 1u);
  EXPECT_EQ(launcher.started[0].front(), "paplay");

  launcher.start_error = "No such file or directory";
  const auto lines = state->active().message_log.size();
  play_completion_sound_or_log(state->services, state->workspace);
  ASSERT_EQ(state->active().message_log.size(), lines + 1);
  EXPECT_EQ(state->active().message_log.back().kind, core::LogKind::Error);
  EXPECT_TRUE(state->dialogs.empty());
  state->workspace.edits.launcher = nullptr;
}

}  // namespace
}  // namespace quillon::gui::testing
