// The queue against a real smbd when an upload's folder cannot be made there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "engine/runtime.hpp"
#include "engine/speed_limiter.hpp"
#include "queue/completion.hpp"
#include "queue/manager.hpp"
#include "storage/trust_store.hpp"
#include "support/env_guard.hpp"
#include "support/smb_peer.hpp"
#include "support/temp_dir.hpp"

namespace quillon::queue {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::OptionId;
using ::testing::HasSubstr;

// The parse result is dereferenced unchecked, so the text must be a valid Unix-style path, as this
// test's literals are.
core::ServerPath path_of(std::string_view text) {
  return *core::server_path_parse(text, core::ServerType::Unix);
}

// A folder of the share that the mapped account may not write into: a folder made in it is
// refused with "access denied".
TEST(QueueSmbPeer, AFolderTheServerRefusesFailsOnceWithItsReasonAndItsFilesAreNotTried) {
  // FAIL returns from the test, so a machine without smbd reports a failure rather than a skip.
  if (auto why = test::smbd_unavailable()) FAIL() << *why;
  test::SmbPeer peer({});
  const fs::path locked = peer.share_dir() / "locked";
  fs::create_directories(locked);
  // The mode is set outright, so the umask plays no part: others may enter and list the folder,
  // but only its owner may write.
  fs::permissions(locked, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);

  // The variable is set before the option store is created and, declared earlier, stays set until
  // the store and the queue are gone.
  test::TempDir config("quillon-queue-config");
  test::EnvGuard config_env("QUILLON_CONFIG_DIR", config.path().c_str());
  test::TempDir local("quillon-queue-up");
  fs::create_directories(local / "up" / "sub");
  // Local name, then remote folder. The first three all depend on /share/locked/up, the third
  // through a subfolder of it, so one refusal covers them.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"up/a.txt", "/share/locked/up"},
      {"up/b.txt", "/share/locked/up"},
      {"up/sub/c.txt", "/share/locked/up/sub"},
      {"open.txt", "/share"},  // elsewhere on the share: it arrives
  };
  std::vector<QueueItem> items;
  for (const auto& [name, remote] : files) {
    // Each file holds its own relative name, so its size is the name's length: 8 bytes for
    // "open.txt".
    test::write_file(local / name, name);
    QueueItem& item = items.emplace_back();
    item.local_path = (local / name).string();
    item.remote_path = path_of(remote);
    item.remote_name = fs::path(name).filename().string();
    item.size = name.size();
    item.download = false;
  }

  core::OptionsPtr options = core::options_store_new();
  // One slot: the files behind the first are lined up on its session.
  core::options_set_int(*options, OptionId::NumberOfTransfers, 1);
  // Declared before the queue, so it is destroyed after the sessions that run on its handle.
  engine::EngineRuntime runtime{2, 2};
  auto events = engine::make_engine_event_channel();
  QueueManager queue = queue_manager_new(
      options,
      queue_session_factory(QueueSessionDeps{
          runtime.handle(), options, events.first, std::make_shared<engine::SpeedLimiter>(options),
          storage::trust_store_new(options), std::make_shared<std::atomic<std::uint64_t>>(1)}));
  queue_add_items(queue, "", peer.site(), test::SmbPeer::test_login(), std::move(items));
  queue_set_processing(queue, true);

  std::vector<std::string> log;
  std::optional<QueueAllDone> done;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    // Everything received is handled before the tick, so the tick schedules on up-to-date slots.
    while (auto pair = events.second.try_receive()) {
      if (const auto* line = std::get_if<engine::LogMessage>(&pair->second)) {
        log.push_back(line->text);
      }
      // Log lines are passed on too: the queue takes a failed item's reason from its session's
      // error lines.
      queue_handle_transfer_result(queue, pair->first, pair->second);
    }
    queue_tick(queue);
    // Nobody answers prompts here, so a question would otherwise stall the loop until the
    // deadline.
    ASSERT_TRUE(queue.prompts.empty()) << "the queue asked a question";
    // The exchange leaves the list empty, so no notice is read twice.
    for (const auto& notice : std::exchange(queue.notices, {})) {
      if (const auto* all = std::get_if<QueueAllDone>(&notice)) done = *all;
    }
    std::this_thread::sleep_for(2ms);
  }
  std::string log_text;
  for (const auto& line : log) log_text += line + "\n";
  ASSERT_TRUE(done) << "the queue did not finish\n" << log_text << peer.output();

  // One failure, the folder's, with the server's reason; counted as a folder.
  EXPECT_EQ(done->failed, 1u);
  // The folder is counted in both numbers, 1 of 1, which is why the text below mentions no files.
  EXPECT_EQ(done->failed_folders, 1u);
  EXPECT_EQ(queue_finished_text(done->failed, done->failed_folders),
            "All transfers finished. 1 folder couldn't be transferred.");
  ASSERT_EQ(queue.failed.size(), 1u) << log_text;
  const QueueItem& failed = queue.failed[0].item;
  EXPECT_TRUE(failed.folder);
  EXPECT_FALSE(failed.download);
  // The topmost refused folder is reported, not /share/locked/up/sub, although a file was bound
  // for that one.
  EXPECT_EQ(failed.remote_path, path_of("/share/locked/up"));
  EXPECT_EQ(fs::path(failed.local_path), local / "up");
  EXPECT_EQ(failed.failure_reason, "Could not create folder /share/locked/up: access denied");

  // Its files were not tried one by one; the file elsewhere arrived.
  EXPECT_EQ(std::count(log.begin(), log.end(), failed.failure_reason), 1) << log_text;
  EXPECT_THAT(log_text, ::testing::Not(HasSubstr("Could not create the file"))) << log_text;
  // The three files under the folder have left the groups, yet appear in neither the failed nor
  // the done list.
  EXPECT_TRUE(queue_groups(queue).empty());
  ASSERT_EQ(queue.done.size(), 1u) << log_text;
  EXPECT_EQ(queue.done[0].remote_name, "open.txt");
  EXPECT_EQ(test::read_file(peer.share_dir() / "open.txt"), "open.txt");
  // Looked up on the server's own disk, independently of what the queue reports.
  EXPECT_FALSE(fs::exists(locked / "up"));
}

}  // namespace
}  // namespace quillon::queue
