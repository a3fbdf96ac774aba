// The queue through queue.xml and back.
#include "queue/persist.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "scripted_sessions.hpp"
#include "storage/sites.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace quillon::queue {
namespace {

using core::OptionId;
using engine::CommandResult;
using testing::QueueFixture;

struct QueuePersistence : QueueFixture {
  test::TempDir dir;
  test::EnvGuard env{"QUILLON_CONFIG_DIR", dir.path().c_str()};
  storage::LoginStore lock{options};
  // The user chose to keep passwords, so queue.xml carries the sign-ins.
  QueuePersistence() { core::options_set_int(*options, OptionId::PromptPasswordSave, 1); }
};

// The fields queue.xml keeps.
auto saved_fields(const QueueItem& item) {
  return std::tuple(item.folder, item.download, item.local_path, item.remote_path, item.remote_name,
                    item.size, item.data_type, item.file_exists_action, item.priority,
                    item.error_count);
}

TEST_F(QueuePersistence, RoundTripOfItemsInEveryState) {
  set_option(OptionId::NumberOfTransfers, 2);
  queue_set_processing(queue, true);
  QueueItem first = file("first.bin");
  first.data_type = 2;
  first.file_exists_action = 7;
  first.priority = 4;
  const auto running = add("a", first);
  QueueItem retried = file("retried.txt", false, 3);
  retried.size.reset();
  retried.data_type = 1;
  const auto retrying = add("a", retried);
  const auto waiting = add("a", file("third", true, 0));
  QueueItem down_dir = folder("down-dir");
  down_dir.priority = 1;
  const auto folder_down = add("a", down_dir);
  QueueItem up_dir = folder("up-dir", false);
  const auto folder_up = queue_add_item(queue, "", server("b"), login("bob"), up_dir);
  const auto other = queue_add_item(queue, "", server("b"), login("bob"), file("other"));
  queue_tick(queue);  // both folders go to the window; two files start
  ASSERT_EQ(slot_items(), (std::vector<std::uint64_t>{running, retrying}));
  connect_ok(slot_session(0));
  finish(slot_session(1), "connect", CommandResult::Failed);  // waits to connect again
  engine::TransferStatus status;
  status.transferred = 5;
  queue_handle_transfer_result(queue, slot_session(0).id, engine::TransferStatusEvent{status});

  // Failed and finished items are not part of the saved queue.
  queue.done.push_back(file("done"));
  queue.failed.push_back({"", server("b"), file("old failure")});

  queue_set_processing(queue, false);
  // The running transfer reports a failure instead of its cancellation: back to Waiting.
  finish(slot_session(0), "transfer", CommandResult::Failed);
  EXPECT_EQ(state_of(running), QueueItemState::Waiting);
  EXPECT_EQ(state_of(retrying), QueueItemState::Paused);
  EXPECT_EQ(state_of(waiting), QueueItemState::Paused);
  EXPECT_EQ(state_of(folder_down), QueueItemState::Transferring);
  EXPECT_EQ(state_of(folder_up), QueueItemState::Transferring);
  EXPECT_EQ(state_of(other), QueueItemState::Paused);
  EXPECT_EQ(queue_find_item(queue, running)->error_count, 1u);
  EXPECT_EQ(queue_find_item(queue, retrying)->error_count, 1u);

  ASSERT_TRUE(queue_save_file(queue, lock));
  const auto loaded = storage::queue_load();
  ASSERT_FALSE(loaded.message) << *loaded.message;

  QueueManager restored = queue_manager_new(options, factory.make());
  queue_restore_saved(restored, loaded.groups);
  const auto before = queue_snapshot(queue);
  const auto after = queue_snapshot(restored);
  ASSERT_EQ(after.size(), before.size());
  std::uint64_t next_id = 1;
  auto b = before.begin();
  for (const auto& group : after) {
    EXPECT_EQ(group.server, b->server);
    EXPECT_EQ(group.site_key, "");  // queue.xml keeps no site key
    EXPECT_EQ(queue_group_credentials(restored, {"", group.server}),
              queue_group_credentials(queue, {b->site_key, b->server}));
    ASSERT_EQ(group.items.size(), b->items.size());
    for (std::size_t i = 0; i < group.items.size(); ++i) {
      EXPECT_EQ(saved_fields(group.items[i]), saved_fields(b->items[i])) << i;
      EXPECT_EQ(group.items[i].id, next_id++);
      EXPECT_EQ(queue_find_item(restored, group.items[i].id)->state, QueueItemState::Paused);
      EXPECT_FALSE(group.items[i].status);
    }
    ++b;
  }
  EXPECT_TRUE(restored.failed.empty());
  EXPECT_TRUE(restored.done.empty());
  EXPECT_EQ(queue_group_credentials(restored, {"", server("b")}).user, "bob");
}

// After a restart, a restored group takes its saved site's path as its key, so what is queued
// for that site later joins it; a server no saved site has keeps an empty key.
TEST_F(QueuePersistence, RestoredGroupsTakeTheKeyOfTheirSavedSite) {
  storage::SiteTrees sites;
  core::Site work;
  work.name = "Work";
  work.server = server("a");
  storage::SiteFolder folder{"Office", false, {storage::SiteNode{work}}};
  sites.own_sites.push_back(storage::SiteNode{folder});
  storage::sites_assign_paths(sites);
  const std::string work_key = "0/My Sites/Office/Work";

  queue_add_item(queue, work_key, server("a"), login("me"), file("one"));
  queue_add_item(queue, "", server("unsaved"), login("me"), file("two"));
  ASSERT_TRUE(queue_save_file(queue, lock));
  const auto loaded = storage::queue_load();
  ASSERT_FALSE(loaded.message) << *loaded.message;

  QueueManager restored = queue_manager_new(options, factory.make());
  queue_restore_saved(restored, loaded.groups, &sites);
  queue_add_item(restored, work_key, server("a"), login("me"), file("three"));
  const auto groups = queue_snapshot(restored);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].site_key, work_key);
  EXPECT_EQ(groups[0].items.size(), 2u);  // "one" restored and "three" queued since
  EXPECT_EQ(queue_group_credentials(restored, {work_key, server("a")}).user, "me");
  EXPECT_EQ(groups[1].site_key, "");
}

// A transfer of a file opened for editing ends with the run: its working copy goes with the
// run's private folder. Saved (or exported), it would upload whatever then stands at that path
// in the shared temporary folder, or download into it; a server queued for nothing else writes
// no group at all.
TEST_F(QueuePersistence, TransfersOfEditedFilesAreNotKeptPastTheRun) {
  QueueItem send_back = file("notes.txt", false);
  send_back.local_path = "/tmp/quillon-edit-0123456789abcdef/notes.txt";
  send_back.file_exists_action = 1;
  send_back.edit_id = 3;
  add("a", send_back);
  add("a", file("kept.txt"));
  QueueItem fetch = file("draft.txt");
  fetch.local_path = "/tmp/quillon-edit-0123456789abcdef/draft.txt";
  fetch.edit_id = 4;
  queue_add_item(queue, "", server("b"), login("bob"), fetch);

  const auto saved = queue_saved_groups(queue);
  ASSERT_EQ(saved.size(), 1u);
  ASSERT_EQ(saved[0].entries.size(), 1u);
  EXPECT_EQ(saved[0].entries[0].remote_file, "kept.txt");
  ASSERT_TRUE(queue_save_file(queue, lock));
  const auto loaded = storage::queue_load();
  ASSERT_FALSE(loaded.message) << *loaded.message;
  ASSERT_EQ(loaded.groups.size(), 1u);
  ASSERT_EQ(loaded.groups[0].entries.size(), 1u);
  EXPECT_EQ(loaded.groups[0].entries[0].remote_file, "kept.txt");
  // The queue itself still holds all three.
  EXPECT_EQ(queue_snapshot(queue).size(), 2u);
}

TEST(QueueItemFromSaved, PrioritiesOutsideTheRangeBecomeNormal) {
  storage::SavedQueueEntry entry;
  entry.local_file = "/l";
  entry.remote_file = "r";
  for (const auto& [stored, read] :
       {std::pair{-1, 2u}, {0, 0u}, {4, 4u}, {5, 2u}, {2147483647, 2u}}) {
    entry.priority = stored;
    EXPECT_EQ(queue_item_from_saved(entry).priority, read) << stored;
  }
  // A folder keeps no file fields.
  QueueItem folder;
  folder.folder = true;
  folder.size = 5;
  folder.remote_name = "x";
  const auto saved = queue_item_to_saved(folder);
  EXPECT_FALSE(saved.size);
  EXPECT_TRUE(saved.remote_file.empty());
}

// The window writes queue.xml on a thread of its own. Its outcome comes back once, and a write
// made meanwhile waits for it, so an older queue never lands over a newer one.
TEST_F(QueuePersistence, ABackgroundWriteLandsReportsItsOutcomeAndLaterWritesWaitForIt) {
  const auto items_in_file = [] {
    std::size_t n = 0;
    for (const auto& group : storage::queue_load().groups) n += group.entries.size();
    return n;
  };
  const auto ended = [] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::optional<std::expected<void, std::string>> outcome;
    while (!(outcome = queue_background_save_outcome()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    return outcome;
  };
  add("a", file("one"));
  add("a", file("two"));
  ASSERT_TRUE(queue_save_file_in_background(queue, lock));
  const auto first = ended();
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  EXPECT_FALSE(queue_background_save_outcome());  // taken once
  EXPECT_EQ(items_in_file(), 2u);

  add("a", file("three"));
  ASSERT_TRUE(queue_save_file_in_background(queue, lock));
  add("b", file("four"));
  ASSERT_TRUE(queue_save_file(queue, lock));
  EXPECT_EQ(items_in_file(), 4u);
  (void)queue_background_save_outcome();

  // A settings folder that cannot be written: the failure is the outcome, with its sentence.
  test::write_file(dir.path() / "plain-file", "x");
  test::EnvGuard unwritable{"QUILLON_CONFIG_DIR", (dir.path() / "plain-file" / "cfg").c_str()};
  ASSERT_TRUE(queue_save_file_in_background(queue, lock));
  const auto failed = ended();
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_NE(failed->error().find("Could not fully save the transfer list"), std::string::npos);
}

}  // namespace
}  // namespace quillon::queue
