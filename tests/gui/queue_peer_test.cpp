// The queue and the panes when a download does not end well, against real servers: the server
// dies in the middle of a download (vsftpd, sshd), is down when a folder download sets out
// (sshd), or the user cancels one. The local pane shows what is on disk, the status bar never
// says the queue is finished while an item is under way, and a file is one row wherever it is.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "gui/events/engine_events.hpp"
#include "gui/file_list/pane_parts.hpp"
#include "gui/file_list/tab_panes.hpp"
#include "gui/panes/remote/remote_commands.hpp"
#include "gui/shell/status_bar.hpp"
#include "gui/tabs/browse.hpp"
#include "gui/tabs/connect.hpp"
#include "gui/transfers/file_exists_prompt.hpp"
#include "gui/transfers/queue_view.hpp"
#include "peer_site_fixture.hpp"
#include "queue/completion.hpp"

namespace quillon::gui::testing {
namespace {

using queue::QueueItemState;

struct QueuePeer : PeerSiteFixture {
  fs::path local;       // the folder the local pane shows, where downloads go
  std::string content;  // big.bin on the server

  void SetUp() override {
    PeerSiteFixture::SetUp();
    if (set_up_stopped()) return;
    ASSERT_NO_FATAL_FAILURE(make_base("queue"));
    content.resize(8 << 20);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
    test::write_file(base / "big.bin", content);
    ASSERT_EQ(::chown((base / "big.bin").c_str(), account->pw_uid, account->pw_gid), 0);
    local = home.path() / "downloads";
    fs::create_directories(local);
    core::Options& options = *state->services.options;
    // Slow enough to be stopped in the middle; retries come quickly.
    core::options_set_int(options, core::OptionId::EnableSpeedLimits, 1);
    core::options_set_int(options, core::OptionId::SpeedlimitInbound, 1024);
    core::options_set_int(options, core::OptionId::ReconnectDelay, 1);
    trust_server_keys();
    gui_connect(state->services, state->workspace, state->dialogs, site, remote(""));
    ASSERT_TRUE(frames_until([&] { return tab().remote_listing && !tab().busy(); }));
    gui_change_local_dir(state->services, state->workspace, state->dialogs, local.string());
  }

  ConnectionTab& tab() { return state->active(); }
  queue::QueueManager& queue() { return state->workspace.queue; }

  void download_big() {
    engine::DirEntry entry;
    entry.name = "big.bin";
    entry.size = content.size();
    remote_queue_download(pane_parts(window_parts(*state)), remote(""), std::span(&entry, 1), local,
                          true, false);
  }
  // The item of big.bin in the groups, or null.
  const queue::QueueItem* item() {
    for (const auto& group : queue::queue_groups(queue())) {
      for (const auto& queued : group.items) {
        if (queued.remote_name == "big.bin") return &queued;
      }
    }
    return nullptr;
  }
  bool transferred_more_than(std::uint64_t bytes) {
    const queue::QueueItem* queued = item();
    return queued != nullptr && queued->status && queued->status->transferred > bytes;
  }
  // Whether the local pane shows big.bin with the size and time the file has on disk.
  bool pane_shows_disk() {
    struct stat st {};
    if (::stat((local / "big.bin").c_str(), &st) != 0) return false;
    const TabPanes& panes = tab_panes(*state->services.options, tab());
    if (!panes.local_entries) return false;
    for (const LocalEntry& entry : *panes.local_entries) {
      if (entry.name != "big.bin") continue;
      const auto seconds =
          entry.modified
              ? std::chrono::floor<std::chrono::seconds>(*entry.modified).time_since_epoch().count()
              : -1;
      return entry.size == static_cast<std::uint64_t>(st.st_size) && seconds == st.st_mtime;
    }
    return false;
  }
  std::string pane_text() {
    const TabPanes& panes = tab_panes(*state->services.options, tab());
    std::string out;
    if (panes.local_entries) {
      for (const LocalEntry& e : *panes.local_entries) {
        out += fmt::format("{} {} bytes; ", e.name, e.size.value_or(0));
      }
    }
    std::error_code ec;
    return out + fmt::format("on disk {} bytes", fs::file_size(local / "big.bin", ec));
  }
};

// The server dies while big.bin downloads over an older partial copy (the item resumes it, so
// the file is written in place). While the queue tries again and after it gives up, the local
// pane shows the file's own size and time, not the older copy's it listed first; the status
// bar never keeps "All transfers finished" (left by the queue's earlier run) while the item is
// Transferring; the same file queued again meanwhile stays one item, one Failed row, and
// "Retry all" puts it back once.
TEST_P(QueuePeer, AServerThatDiesMidDownloadLeavesOneItemAndPanesThatShowTheDisk) {
  // The fixture's saved queue (two files on a closed port) runs first and fails: its notice
  // names the failures, an error line.
  queue::queue_set_processing(queue(), true);
  ASSERT_TRUE(frames_until([&] { return queue::queue_file_item_count(queue()) == 0; }));
  const std::string finished = queue::queue_finished_text(0);
  ASSERT_TRUE(status_bar_message_of(tab()).text.starts_with(finished));
  queue::queue_clear_failed(queue());

  test::write_file(local / "big.bin", content.substr(0, 1 << 20));
  const fs::file_time_type old_time = fs::file_time_type::clock::now() - std::chrono::hours(50);
  fs::last_write_time(local / "big.bin", old_time);
  gui_change_local_dir(state->services, state->workspace, state->dialogs, local.string());
  ASSERT_TRUE(pane_shows_disk());
  core::options_set_int(*state->services.options, core::OptionId::FileExistsActionDownload,
                        static_cast<std::int64_t>(engine::FileExistsAction::Resume));
  download_big();

  // The status line is checked on every frame from here on.
  std::vector<std::string> contradictions;
  const auto watched = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
    return frames_until(
        [&] {
          const std::string shown = status_bar_message_of(tab(), queue().index.transferring).text;
          if (queue().index.transferring > 0 && shown.starts_with(finished)) {
            contradictions.push_back(shown);
          }
          return done();
        },
        limit);
  };
  ASSERT_TRUE(watched([&] { return transferred_more_than(3 << 20); }, std::chrono::seconds(30)));
  if (ftp) {
    ftp->server->stop();
  } else {
    sshd->stop();
  }
  download_big();  // the user asks for it again
  EXPECT_EQ(queue::queue_file_item_count(queue()), 1u);

  // Between the attempts the item is still queued, and the pane already shows the disk.
  EXPECT_TRUE(watched(
      [&] {
        const queue::QueueItem* queued = item();
        return queued != nullptr && queued->error_count > 0 && pane_shows_disk();
      },
      std::chrono::seconds(20)))
      << pane_text();
  ASSERT_TRUE(watched([&] { return item() == nullptr; }, std::chrono::seconds(30)));
  EXPECT_TRUE(contradictions.empty()) << contradictions.front();
  ASSERT_EQ(queue().failed.size(), 1u);
  EXPECT_EQ(queue().failed[0].item.remote_name, "big.bin");
  EXPECT_EQ(queue_view_tab_labels(queue())[1], "Failed  1");
  const std::uint64_t on_disk = fs::file_size(local / "big.bin");
  EXPECT_GT(on_disk, 1u << 20);
  EXPECT_LT(on_disk, content.size());
  EXPECT_TRUE(frames_until([&] { return pane_shows_disk(); }, std::chrono::seconds(5)))
      << pane_text();

  gui_handle_queue_command(state->workspace, state->views, state->dialogs,
                           AppCommand::plain(AppCommandKind::QueueResetRequeueAll));
  EXPECT_EQ(queue::queue_file_item_count(queue()), 1u);
  EXPECT_TRUE(queue().failed.empty());
}

// A download cancelled by removing it from the queue leaves the part that arrived as the file
// (a new file is written in place), and the local pane shows it while it exists.
TEST_P(QueuePeer, ACancelledDownloadsPartialFileIsShownInTheLocalPane) {
  queue::queue_clear_all(queue());
  download_big();
  ASSERT_TRUE(frames_until([&] { return transferred_more_than(2 << 20); }));
  const std::uint64_t id = item()->id;
  queue::queue_remove_items(queue(), std::span(&id, 1));
  const auto slot_free = [&] {
    return std::none_of(queue().slots.begin(), queue().slots.end(),
                        [](const queue::QueueWorkerSlot& slot) { return slot.item.has_value(); });
  };
  EXPECT_TRUE(
      frames_until([&] { return slot_free() && pane_shows_disk(); }, std::chrono::seconds(10)))
      << pane_text();
  EXPECT_LT(fs::file_size(local / "big.bin"), content.size());
}

// A hidden file (".notes", which a plain listing leaves out) that exists on both sides is asked
// about in either direction with the server's size and time on its card, as any other file is:
// an upload no longer replaces the server's copy unasked.
TEST_P(QueuePeer, AHiddenFilesNameClashShowsTheServersCopy) {
  queue::queue_clear_all(queue());
  core::Options& options = *state->services.options;
  core::options_set_int(options, core::OptionId::EnableSpeedLimits, 0);
  core::options_set_int(options, core::OptionId::ViewHiddenFiles, 0);
  core::options_set_int(options, core::OptionId::FileExistsActionDownload, 0);
  core::options_set_int(options, core::OptionId::FileExistsActionUpload, 0);
  const fs::path served = base / ".notes";
  test::write_file(served, std::string(100, 'n'));
  ASSERT_EQ(::chown(served.c_str(), account->pw_uid, account->pw_gid), 0);
  const auto server_time = std::chrono::file_clock::now() - std::chrono::hours(24 * 400);
  fs::last_write_time(served, server_time);
  const auto server_seconds =
      std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(server_time));
  test::write_file(local / ".notes", "old");

  for (const bool download : {true, false}) {
    SCOPED_TRACE(download ? "download" : "upload");
    queue::QueueItem item;
    item.download = download;
    item.local_path = (local / ".notes").string();
    item.remote_path = remote("");
    item.remote_name = ".notes";
    if (download) item.size = 100;
    queue::queue_add_item(queue(), tab().site_path, tab().site->server, tab().site->credentials,
                          item);
    queue::queue_set_processing(queue(), true);
    FileExistsPromptWindow* asked = nullptr;
    ASSERT_TRUE(frames_until([&] {
      asked = state->dialogs.empty()
                  ? nullptr
                  : dynamic_cast<FileExistsPromptWindow*>(state->dialogs.back().get());
      return asked != nullptr;
    })) << "no name-clash question";
    const FileCard& server_card = download ? asked->model().incoming : asked->model().existing;
    EXPECT_EQ(server_card.size, 100u);
    ASSERT_TRUE(server_card.modified);
    // A Unix listing gives only the day of a file older than half a year.
    const auto off =
        std::chrono::floor<std::chrono::seconds>(*server_card.modified) - server_seconds;
    EXPECT_LT(std::chrono::abs(off), std::chrono::hours(24)) << off.count() << " s off";
    // The user takes the item out of the queue and closes the question: nothing is moved.
    queue::queue_clear_all(queue());
    asked->on_close(*state);
    state->dialogs.pop_back();
    ASSERT_TRUE(frames_until([&] {
      return std::none_of(queue().slots.begin(), queue().slots.end(),
                          [](const queue::QueueWorkerSlot& slot) { return slot.item.has_value(); });
    }));
    EXPECT_EQ(test::read_file(served), std::string(100, 'n'));
    EXPECT_EQ(test::read_file(local / ".notes"), "old");
  }
}

// A folder download that meets a subfolder the server refuses to list is not reported complete:
// the subfolder is listed under Failed with the reason, and the queue's end names a failure.
TEST_P(QueuePeer, AFolderDownloadThatCannotListASubfolderFails) {
  queue::queue_set_processing(queue(), false);
  queue::queue_clear_all(queue());
  queue::queue_clear_failed(queue());
  core::options_set_int(*state->services.options, core::OptionId::EnableSpeedLimits, 0);
  const fs::path tree = base / "tree";
  fs::create_directories(tree / "locked");
  test::write_file(tree / "open.txt", "open");
  test::write_file(tree / "locked" / "inside.txt", "inside");
  for (const fs::path& path :
       {tree, tree / "locked", tree / "open.txt", tree / "locked" / "inside.txt"}) {
    ASSERT_EQ(::chown(path.c_str(), account->pw_uid, account->pw_gid), 0);
  }
  fs::permissions(tree / "locked", fs::perms::none);
  engine::DirEntry entry;
  entry.name = "tree";
  entry.is_dir = true;
  remote_queue_download(pane_parts(window_parts(*state)), remote(""), std::span(&entry, 1), local,
                        true, false);
  const bool ended = frames_until([&] {
    return !queue().failed.empty() && queue::queue_file_item_count(queue()) == 0 &&
           fs::exists(local / "tree" / "open.txt");
  });
  fs::permissions(tree / "locked", fs::perms::owner_all);
  ASSERT_TRUE(ended) << "nothing under Failed";
  ASSERT_EQ(queue().failed.size(), 1u);
  EXPECT_TRUE(queue().failed[0].item.folder);
  const std::string& reason = queue().failed[0].item.failure_reason;
  EXPECT_NE(reason.find("locked"), std::string::npos) << reason;
  // The session's sentence, with the server's words where it has them.
  EXPECT_TRUE(reason.starts_with("Could not open folder ")) << reason;
  if (GetParam() == Peer::Sshd) {
    EXPECT_NE(reason.find("Permission denied"), std::string::npos) << reason;
  }
  EXPECT_TRUE(reason.ends_with("The folder was not copied.")) << reason;
  // Counted as the folder it is.
  const std::string finished = queue::queue_finished_text(1, 1);
  EXPECT_EQ(finished, "All transfers finished. 1 folder couldn't be transferred.");
  ASSERT_TRUE(frames_until([&] { return status_bar_message_of(tab()).text.starts_with(finished); },
                           std::chrono::seconds(10)))
      << status_bar_message_of(tab()).text;
}

// The tab's session is gone (its one holder dropped it) when a folder download of the tab asks
// for its first listing: the walk cannot go on, and the folder is not lost unsaid. It is under
// Failed with the reason, the tab's log says so, and "Retry all" copies it over the queue's
// own sessions.
TEST_P(QueuePeer, AFolderDownloadWhoseTabSessionEndedFailsAndIsRetried) {
  queue::queue_set_processing(queue(), false);
  queue::queue_clear_all(queue());
  queue::queue_clear_failed(queue());
  core::options_set_int(*state->services.options, core::OptionId::EnableSpeedLimits, 0);
  const fs::path tree = base / "tree";
  fs::create_directories(tree / "sub");
  test::write_file(tree / "inside.txt", "inside");
  test::write_file(tree / "sub" / "deep.txt", "deep");
  for (const fs::path& path :
       {tree, tree / "inside.txt", tree / "sub", tree / "sub" / "deep.txt"}) {
    ASSERT_EQ(::chown(path.c_str(), account->pw_uid, account->pw_gid), 0);
  }
  tab().handle = SessionHandle();
  engine::DirEntry entry;
  entry.name = "tree";
  entry.is_dir = true;
  remote_queue_download(pane_parts(window_parts(*state)), remote(""), std::span(&entry, 1), local,
                        true, false);
  ASSERT_TRUE(frames_until(
      [&] { return !tab().recursive_op && tab().waiting_ops.empty() && !queue().failed.empty(); },
      std::chrono::seconds(10)))
      << "the walk vanished without a trace";
  ASSERT_EQ(queue().failed.size(), 1u);
  EXPECT_TRUE(queue().failed[0].item.folder);
  const std::string reason = fmt::format(
      "Could not list {} (the connection to the server has ended): the folder was "
      "not copied.",
      core::server_path_display(remote("tree")));
  EXPECT_EQ(queue().failed[0].item.failure_reason, reason);
  EXPECT_TRUE(std::any_of(tab().message_log.begin(), tab().message_log.end(), [&](const auto& e) {
    return e.kind == core::LogKind::Error && e.text == reason;
  })) << "the log does not say why";

  gui_handle_queue_command(state->workspace, state->views, state->dialogs,
                           AppCommand::plain(AppCommandKind::QueueResetRequeueAll));
  queue::queue_set_processing(queue(), true);
  EXPECT_TRUE(frames_until([&] {
    return queue().index.items.empty() && state->workspace.folder_jobs.empty() &&
           fs::exists(local / "tree" / "sub" / "deep.txt") &&
           fs::exists(local / "tree" / "inside.txt");
  })) << queue().failed.size()
      << " under Failed";
  EXPECT_TRUE(queue().failed.empty());
  EXPECT_EQ(test::read_file(local / "tree" / "inside.txt"), "inside");
  EXPECT_EQ(test::read_file(local / "tree" / "sub" / "deep.txt"), "deep");
}

INSTANTIATE_TEST_SUITE_P(Servers, QueuePeer, ::testing::Values(Peer::Vsftpd, Peer::Sshd),
                         peer_test_name);

// The server stops and starts again in its place, on its port and folder.
struct QueuePeerRestart : QueuePeer {
  void stop_server() { sshd ? sshd->stop() : ftp->server->stop(); }
  void restart_server() { sshd ? sshd->restart() : ftp->server->restart(); }
  std::uint16_t server_port() const { return sshd ? sshd->port() : ftp->port(); }
};

// The server is restarted under a connected tab, and a folder download is asked for while it is
// down: the tab's session finds its connection gone, so the walk's first listing connects again,
// and every attempt is refused ("Reconnect delay" 0). The walk ends there, the folder is under
// Failed with the reason and the queue comes to its end; once the server is back, "Retry all"
// copies the folder.
TEST_P(QueuePeerRestart, AFolderDownloadWhoseWalkCannotConnectFailsAndIsRetried) {
  queue::queue_set_processing(queue(), false);
  queue::queue_clear_all(queue());
  queue::queue_clear_failed(queue());
  core::Options& options = *state->services.options;
  core::options_set_int(options, core::OptionId::EnableSpeedLimits, 0);
  core::options_set_int(options, core::OptionId::ReconnectDelay, 0);
  const fs::path tree = base / "tree";
  fs::create_directories(tree);
  test::write_file(tree / "inside.txt", "inside");
  for (const fs::path& path : {tree, tree / "inside.txt"}) {
    ASSERT_EQ(::chown(path.c_str(), account->pw_uid, account->pw_gid), 0);
  }
  stop_server();
  ASSERT_TRUE(
      frames_until([&] { return !test::connected_to(server_port()); }, std::chrono::seconds(10)))
      << "the tab's session did not see its connection end";
  engine::DirEntry entry;
  entry.name = "tree";
  entry.is_dir = true;
  remote_queue_download(pane_parts(window_parts(*state)), remote(""), std::span(&entry, 1), local,
                        true, false);
  const bool ended = frames_until(
      [&] {
        return !tab().recursive_op && tab().waiting_ops.empty() && !tab().busy() &&
               !queue().failed.empty() && queue::queue_file_item_count(queue()) == 0;
      },
      std::chrono::seconds(20));
  restart_server();
  ASSERT_TRUE(ended) << "the walk stayed pending: " << (tab().recursive_op ? "running" : "gone")
                     << ", " << queue().failed.size() << " under Failed";
  ASSERT_EQ(queue().failed.size(), 1u);
  EXPECT_TRUE(queue().failed[0].item.folder);
  // The folder, and why the session could not list it.
  EXPECT_EQ(queue().failed[0].item.failure_reason,
            fmt::format("Could not list {} (Connection attempt failed: Connection refused): the "
                        "folder was not copied.",
                        core::server_path_display(remote("tree"))));
  EXPECT_FALSE(fs::exists(local / "tree" / "inside.txt"));

  gui_handle_queue_command(state->workspace, state->views, state->dialogs,
                           AppCommand::plain(AppCommandKind::QueueResetRequeueAll));
  queue::queue_set_processing(queue(), true);
  EXPECT_TRUE(frames_until([&] {
    return queue().index.items.empty() && state->workspace.folder_jobs.empty() &&
           fs::exists(local / "tree" / "inside.txt");
  })) << queue().failed.size()
      << " under Failed";
  EXPECT_TRUE(queue().failed.empty());
  EXPECT_EQ(test::read_file(local / "tree" / "inside.txt"), "inside");
}

INSTANTIATE_TEST_SUITE_P(Servers, QueuePeerRestart, ::testing::Values(Peer::Vsftpd, Peer::Sshd),
                         peer_test_name);

}  // namespace
}  // namespace quillon::gui::testing
