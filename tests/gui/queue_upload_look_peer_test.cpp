// What a queued upload looks at on the server before it writes (the name-clash look), against
// real servers (vsftpd, sshd, Apache's WebDAV), through the window as a user drags files:
// a folder the upload makes is not there yet, and the look says nothing about it; a folder the
// server will not make fails once, with its words.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <span>
#include <thread>

#include "gui/file_list/pane_parts.hpp"
#include "gui/panes/local/local_commands.hpp"
#include "gui/shell/frame.hpp"
#include "gui/shell/headless_frames.hpp"
#include "gui/tabs/connect.hpp"
#include "peer_site_fixture.hpp"

namespace quillon::gui::testing {
namespace {

using namespace std::chrono_literals;

struct QueueUploadLook : PeerSiteFixture {
  HeadlessFrames window;
  FrameScene scene;
  fs::path local;  // the local pane's folder

  void SetUp() override {
    PeerSiteFixture::SetUp();
    if (set_up_stopped()) return;
    ASSERT_NO_FATAL_FAILURE(make_base("look"));
    local = home.path() / "local";
    fs::create_directories(local);
    core::Options& options = *state->services.options;
    core::options_set_int(options, OptionId::FileExistsActionUpload, 0);
    core::options_set_int(options, OptionId::NumberOfTransfers, 1);
    queue::queue_set_processing(queue(), false);
    queue::queue_clear_all(queue());
    trust_server_keys();
    scene = app_scene(*state);
    gui_connect(state->services, state->workspace, state->dialogs, site, remote(""));
    ASSERT_TRUE(run_until([&] { return connected(); }, 30s));
    gui_change_local_dir(state->services, state->workspace, state->dialogs, local.string());
  }

  ConnectionTab& tab() { return state->active(); }
  queue::QueueManager& queue() { return state->workspace.queue; }
  bool connected() {
    return tab().state == TabConnectionState::Connected && !tab().busy() && tab().remote_listing;
  }
  bool queue_idle() {
    const bool slot_busy = std::any_of(queue().slots.begin(), queue().slots.end(),
                                       [](const auto& slot) { return slot.item.has_value(); });
    return queue().index.items.empty() && !slot_busy && state->workspace.folder_jobs.empty() &&
           !tab().upload_walk && tab().pending_folder_uploads.empty();
  }
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      window.run(scene);
      if (done()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // Uploads local files or folders into the server's folder `into` (below base).
  void upload(const std::vector<std::string>& names, const std::string& into) {
    std::vector<LocalSelectionItem> items;
    for (const std::string& name : names) {
      const fs::path path = local / name;
      const bool folder = fs::is_directory(path);
      items.push_back(LocalSelectionItem{
          path, folder, folder ? std::nullopt : std::optional<std::uint64_t>(fs::file_size(path))});
    }
    gui_upload_local_items(pane_parts(window_parts(*state)), items, remote(into), true);
  }

  // The log's lines from `from` on, one a line, errors marked.
  std::string log_since(std::size_t from) {
    std::string text;
    for (std::size_t i = from; i < tab().message_log.size(); ++i) {
      const LogEntry& entry = tab().message_log[i];
      text += fmt::format("{}{}\n", entry.kind == core::LogKind::Error ? "ERROR " : "", entry.text);
    }
    return text;
  }
  std::vector<std::string> errors_since(std::size_t from) {
    std::vector<std::string> errors;
    for (std::size_t i = from; i < tab().message_log.size(); ++i) {
      if (tab().message_log[i].kind == core::LogKind::Error) {
        errors.push_back(tab().message_log[i].text);
      }
    }
    return errors;
  }
};

// A local folder with files and a subfolder, uploaded where the server has no folder of its name:
// the upload makes the folders, and nothing is logged as an error on the way.
TEST_P(QueueUploadLook, AFolderTheUploadMakesIsNoErrorToLookAt) {
  fs::create_directories(local / "up" / "sub");
  for (const char* name : {"up/a.txt", "up/b.txt", "up/sub/c.txt"}) {
    test::write_file(local / name, name);
  }
  const std::size_t before = tab().message_log.size();
  upload({"up"}, "");
  ASSERT_TRUE(run_until([&] { return queue_idle() && queue().done.size() == 3; }, 30s))
      << log_since(before);
  for (const char* name : {"up/a.txt", "up/b.txt", "up/sub/c.txt"}) {
    EXPECT_EQ(test::read_file(base / name), name);
  }
  EXPECT_TRUE(queue().failed.empty());
  EXPECT_EQ(errors_since(before), std::vector<std::string>()) << log_since(before);
}

// A file uploaded on its own into a server folder that is not there yet: made, no error line.
TEST_P(QueueUploadLook, AFileUploadedIntoAFolderThatIsNotThereYetLogsNoError) {
  test::write_file(local / "one.txt", "one");
  const std::size_t before = tab().message_log.size();
  upload({"one.txt"}, "new/deeper");
  ASSERT_TRUE(run_until([&] { return queue_idle() && queue().done.size() == 1; }, 30s))
      << log_since(before);
  EXPECT_EQ(test::read_file(base / "new" / "deeper" / "one.txt"), "one");
  EXPECT_EQ(errors_since(before), std::vector<std::string>()) << log_since(before);
}

// A local folder uploaded into a server folder the account may not write in: the folder fails
// once, with the server's words, and its files are not tried one by one.
using QueueUploadRefused = QueueUploadLook;

TEST_P(QueueUploadRefused, AFolderTheServerRefusesFailsOnceWithItsReason) {
  fs::create_directories(base / "locked");
  fs::permissions(base / "locked", fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
  fs::create_directories(local / "up" / "sub");
  for (const char* name : {"up/a.txt", "up/b.txt", "up/sub/c.txt"}) {
    test::write_file(local / name, name);
  }
  const std::size_t before = tab().message_log.size();
  upload({"up"}, "locked");
  ASSERT_TRUE(run_until([&] { return queue_idle() && !queue().failed.empty(); }, 30s))
      << log_since(before);
  ASSERT_EQ(queue().failed.size(), 1u) << log_since(before);
  const queue::QueueItem& failed = queue().failed[0].item;
  EXPECT_TRUE(failed.folder);
  EXPECT_EQ(failed.remote_path, remote("locked/up"));
  const std::string said =
      fmt::format("Could not create folder {}: ", core::server_path_display(remote("locked/up")));
  EXPECT_TRUE(failed.failure_reason.starts_with(said)) << failed.failure_reason;
  EXPECT_GT(failed.failure_reason.size(), said.size()) << "the server's words are left out";
  // Said once, by the one upload that met it (with that transfer's closing line, where the
  // protocol ends each transfer with one); the others were not tried.
  std::vector<std::string> told;
  std::size_t closing = 0;
  for (const std::string& error : errors_since(before)) {
    if (error.starts_with("Transfer failed")) {
      ++closing;
    } else {
      told.push_back(error);
    }
  }
  EXPECT_EQ(told,
            (std::vector<std::string>{failed.failure_reason,
                                      "All transfers finished. 1 folder couldn't be transferred."}))
      << log_since(before);
  EXPECT_LE(closing, 1u) << log_since(before);
  EXPECT_FALSE(fs::exists(base / "locked" / "up"));
}

INSTANTIATE_TEST_SUITE_P(Servers, QueueUploadRefused,
                         ::testing::Values(Peer::Vsftpd, Peer::PureFtpd, Peer::Sshd, Peer::Apache),
                         peer_test_name);

INSTANTIATE_TEST_SUITE_P(Servers, QueueUploadLook,
                         ::testing::Values(Peer::Vsftpd, Peer::Sshd, Peer::Apache), peer_test_name);

}  // namespace
}  // namespace quillon::gui::testing
