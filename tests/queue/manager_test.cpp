// The queue's lists: adding, taking, removing, retrying, priorities, the snapshot and the
// status summary.
#include "queue/manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "scripted_sessions.hpp"

namespace quillon::queue {
namespace {

using core::OptionId;
using engine::CommandResult;
using testing::QueueFixture;
using testing::ScriptedSession;

// Collects a group's remote names in list order, so one comparison checks both which items the
// group holds and their order.
std::vector<std::string> names_of(const QueueServerGroup& group) {
  std::vector<std::string> names;
  for (const auto& item : group.items) names.push_back(item.remote_name);
  return names;
}

using QueueLists = QueueFixture;

// A group is identified by its site key together with its server, so neither alone is enough to
// merge items. Credentials are held per group and replaced by each later add, so items 1 and 2,
// queued under "old", end up under "new" as well.
TEST_F(QueueLists, AddingGroupsByServerAndTheLastCredentialsWin) {
  const auto first =
      queue_add_items(queue, "site/a", server("a"), login("old"), {file("1"), file("2")});
  const auto other = queue_add_item(queue, "site/b", server("b"), login("b"), file("x"));
  const auto second = queue_add_items(queue, "site/a", server("a"), login("new"), {file("3")});
  // Same server under another site key is another group.
  queue_add_item(queue, "", server("a"), login("quick"), file("q"));

  // Ids run on from 1 across the groups: site/a gets 1 and 2, site/b gets 3, and the next add to
  // site/a gets 4. An id alone therefore identifies an item without naming its group.
  EXPECT_EQ(first, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(other, 3u);
  EXPECT_EQ(second, (std::vector<std::uint64_t>{4}));
  const auto& groups = queue_groups(queue);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(names_of(groups.front()), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(std::next(groups.begin())->server.host, "b");
  EXPECT_EQ(groups.back().site_key, "");
  EXPECT_EQ(queue_group_credentials(queue, {"site/a", server("a")}).user, "new");
  EXPECT_EQ(queue_group_credentials(queue, {"", server("a")}).user, "quick");
  // A group that was never queued gives empty credentials instead of failing.
  EXPECT_EQ(queue_group_credentials(queue, {"site/z", server("z")}), core::Credentials{});
}

// The state of a new item comes from the processing switch at the moment it is added, and flipping
// the switch rewrites the items already queued, in both directions.
TEST_F(QueueLists, ProcessingDecidesBetweenPausedAndWaiting) {
  QueueItem done_before = file("1");
  done_before.state = QueueItemState::Done;  // any state given is dropped
  const auto a = add("a", done_before);
  EXPECT_EQ(state_of(a), QueueItemState::Paused);
  queue_set_processing(queue, true);
  EXPECT_EQ(state_of(a), QueueItemState::Waiting);
  const auto b = add("a", file("2"));
  EXPECT_EQ(state_of(b), QueueItemState::Waiting);
  queue_set_processing(queue, false);
  EXPECT_EQ(state_of(a), QueueItemState::Paused);
  EXPECT_EQ(state_of(b), QueueItemState::Paused);
}

// Taking moves the item out together with its site key and server, because its group may no longer
// exist afterwards. The credentials are stored apart from the group list and outlive the group.
TEST_F(QueueLists, TakingTheLastItemDropsTheGroupButKeepsItsCredentials) {
  const auto a = add("a", file("1"));
  const auto b = add("b", file("2"));
  auto taken = queue_take_item(queue, a);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->site_key, "site/a");
  EXPECT_EQ(taken->server.host, "a");
  EXPECT_EQ(taken->item.remote_name, "1");
  // The id is gone after the first take, so a second take returns an empty result and leaves the
  // other group untouched.
  EXPECT_FALSE(queue_take_item(queue, a));
  ASSERT_EQ(queue_groups(queue).size(), 1u);
  EXPECT_EQ(queue_groups(queue).front().items.front().id, b);
  EXPECT_EQ(queue_group_credentials(queue, {"site/a", server("a")}).user, "me");
}

TEST_F(QueueLists, RemovingCancelsRunningItemsAndClearsFailedAndDone) {
  // With a single slot the first item runs and the second has to wait, which makes the slot checks
  // below deterministic.
  set_option(OptionId::NumberOfTransfers, 1);
  queue_set_processing(queue, true);
  const auto running = add("a", file("run"));
  const auto waiting = add("a", file("wait"));
  queue_tick(queue);
  ASSERT_EQ(slot_items()[0], running);
  ScriptedSession& s = slot_session(0);

  // The failed and done rows are placed by hand, with ids far above those handed out here, so they
  // can't collide with the two queued items.
  queue.failed.push_back({"site/a", server("a"), file("f")});
  queue.failed.back().item.id = 900;
  queue.done.push_back(file("d"));
  queue.done.back().id = 901;
  queue.done.push_back(file("kept"));
  queue.done.back().id = 902;

  // One call covers a running item, a failed one, a done one and an id that exists nowhere; the
  // unknown id is skipped without disturbing the rest.
  const std::vector<std::uint64_t> ids{running, 900, 901, 12345};
  queue_remove_items(queue, ids);
  EXPECT_EQ(s.cancels, 1);
  // The item leaves the lists at once, although its session has only been asked to cancel. From
  // here until the session reports back, a slot can name an id that no lookup finds.
  EXPECT_EQ(queue_find_item(queue, running), nullptr);
  EXPECT_TRUE(queue.failed.empty());
  ASSERT_EQ(queue.done.size(), 1u);
  EXPECT_EQ(queue.done[0].id, 902u);
  // The slot stays taken until the cancelled command reports back.
  EXPECT_EQ(slot_items()[0], running);
  EXPECT_TRUE(finish(s, "connect", CommandResult::Cancelled));
  EXPECT_EQ(slot_items()[0], 0u);
  // The report frees the slot but does not fill it; the waiting item starts on the next tick.
  queue_tick(queue);
  EXPECT_EQ(slot_items()[0], waiting);
}

TEST_F(QueueLists, ClearAllLeavesFailedAndDoneAlone) {
  add("a", file("1"));
  add("b", folder("dir"));
  queue.failed.push_back({"site/a", server("a"), file("f")});
  queue.done.push_back(file("d"));
  // Both groups go, the folder item included, while the separate failed and done lists keep their
  // rows. The summary then reads as it does for a queue that was never filled.
  queue_clear_all(queue);
  EXPECT_TRUE(queue_groups(queue).empty());
  EXPECT_EQ(queue.failed.size(), 1u);
  EXPECT_EQ(queue.done.size(), 1u);
  EXPECT_EQ(queue_status_summary(queue), "Nothing queued");
}

// A hundred items alternate between two servers and cycle through priorities 0 to 4, then every
// third one is removed in one call. That leaves gaps throughout both groups, so the order, the
// lookup by id and the choice by priority must all still agree after a bulk removal.
TEST_F(QueueLists, RemovingManyItemsKeepsTheRestInOrderAndSchedulable) {
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 100; ++i) {
    ids.push_back(add(i % 2 == 0 ? "a" : "b",
                      file("f" + std::to_string(i), true, static_cast<std::uint32_t>(i % 5))));
  }
  std::vector<std::uint64_t> removed;
  for (std::size_t i = 0; i < ids.size(); i += 3) removed.push_back(ids[i]);
  queue_remove_items(queue, removed);
  std::size_t left = 0;
  for (const auto& group : queue_groups(queue)) {
    // Ids rise in the order of adding, so a group sorted by id is one whose remaining items kept
    // their order.
    EXPECT_TRUE(std::is_sorted(group.items.begin(), group.items.end(),
                               [](const auto& x, const auto& y) { return x.id < y.id; }));
    left += group.items.size();
  }
  // Indexes 0, 3, ... 99 are 34 items, so 66 must be left over the two groups.
  EXPECT_EQ(left, 100u - removed.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(queue_find_item(queue, ids[i]) == nullptr, i % 3 == 0) << i;
  }
  // The best remaining item is the first kept one of priority 4.
  queue_set_processing(queue, true);
  // Index 4 is the first with priority 4 (4 % 5), and 4 % 3 is 1, so the removal above spared it.
  EXPECT_EQ(queue_may_start(queue, std::nullopt), ids[4]);
  // The list repeats the 34 ids already removed; they are ignored, and the groups vanish once they
  // are empty.
  queue_remove_items(queue, std::vector<std::uint64_t>(ids.begin(), ids.end()));
  EXPECT_TRUE(queue_groups(queue).empty());
  EXPECT_EQ(queue_may_start(queue, std::nullopt), std::nullopt);
}

TEST_F(QueueLists, TakingItemsOneByOneFromTheMiddleKeepsTheOthersInOrderAndFindable) {
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(add("a", file("f" + std::to_string(i))));
  // The order is mixed on purpose: each take shifts the items behind it. After 5 and 1 are gone,
  // f8 stands at position 6, and after that f6 stands at position 4, so a stale position would
  // return the wrong item.
  for (const std::size_t i : {5u, 1u, 8u, 6u}) {
    const auto taken = queue_take_item(queue, ids[i]);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->item.remote_name, "f" + std::to_string(i));
  }
  std::vector<std::uint64_t> left;
  for (const QueueItem& item : queue_groups(queue).front().items) left.push_back(item.id);
  EXPECT_EQ(left, (std::vector<std::uint64_t>{ids[0], ids[2], ids[3], ids[4], ids[7], ids[9]}));
  // Comparing the id of the item found catches a lookup that returns a neighbour, which a null
  // check alone would miss.
  for (const std::uint64_t id : left) {
    ASSERT_NE(queue_find_item(queue, id), nullptr);
    EXPECT_EQ(queue_find_item(queue, id)->id, id);
  }
  EXPECT_EQ(queue_find_item(queue, ids[5]), nullptr);
  EXPECT_EQ(queue_file_item_count(queue), 6u);
}

TEST_F(QueueLists, RetryingPutsFailedItemsBackAtTheEndWithNoErrors) {
  const auto kept = add("a", file("1"));
  QueueItem failed_a = file("fa");
  failed_a.id = 50;
  failed_a.state = QueueItemState::Failed;
  failed_a.failure_reason = "Transfer failed";
  failed_a.error_count = 3;
  failed_a.status = engine::TransferStatus{};
  QueueItem failed_c = file("fc");
  failed_c.id = 51;
  failed_c.state = QueueItemState::Failed;
  QueueItem other = file("other");
  other.id = 52;
  queue.failed = {{"site/a", server("a"), failed_a},
                  {"site/c", server("c"), failed_c},
                  {"site/a", server("a"), other}};

  // The ids are given in the reverse of the failed list's order, so the group order below shows
  // which of the two is followed.
  const std::vector<std::uint64_t> ids{51, 50};
  queue_retry_failed(queue, ids);
  ASSERT_EQ(queue.failed.size(), 1u);
  EXPECT_EQ(queue.failed[0].item.id, 52u);
  const auto& groups = queue_groups(queue);
  ASSERT_EQ(groups.size(), 2u);
  // Retried in the order of the failed list, not of the ids given.
  EXPECT_EQ(names_of(groups.front()), (std::vector<std::string>{"1", "fa"}));
  // Server c had no group yet, so the retry creates one behind the existing group of a.
  EXPECT_EQ(groups.back().server.host, "c");
  // The item keeps its id through the retry, while its error count, failure reason and transfer
  // status are cleared so that it starts afresh.
  const QueueItem* retried = queue_find_item(queue, 50);
  ASSERT_NE(retried, nullptr);
  EXPECT_EQ(retried->state, QueueItemState::Paused);
  EXPECT_EQ(retried->error_count, 0u);
  EXPECT_TRUE(retried->failure_reason.empty());
  EXPECT_FALSE(retried->status);
  EXPECT_EQ(state_of(kept), QueueItemState::Paused);

  // With processing on, a retried item goes straight to Waiting, following the same rule as a
  // newly added one.
  queue_set_processing(queue, true);
  queue_retry_all_failed(queue);
  EXPECT_TRUE(queue.failed.empty());
  EXPECT_EQ(state_of(52), QueueItemState::Waiting);
}

// A file is one item wherever it is: queued again while it waits or runs, it stays the one
// item it was; queued again after it failed, it leaves the Failed list. Only the same
// direction, local path and remote file make the same file; folders are never merged.
TEST_F(QueueLists, AFileQueuedAgainIsStillOneItem) {
  const auto first = add("a", file("x"));
  EXPECT_EQ(add("a", file("x")), first);
  QueueItem other_remote = file("x");
  other_remote.remote_name = "y";  // another remote file into the same local one
  QueueItem upload = file("x", false);
  QueueItem elsewhere = file("x");
  elsewhere.remote_path = *core::server_path_parse("/other", core::ServerType::Unix);
  for (QueueItem distinct : {other_remote, upload, elsewhere}) {
    EXPECT_NE(add("a", distinct), first);
  }
  EXPECT_NE(add("b", file("x")), first);  // another server
  const auto dir = add("a", folder("d"));
  EXPECT_NE(add("a", folder("d")), dir);
  // Four files on server a (the first, another remote name, an upload, another remote folder) and
  // one on b. The two folders are not counted, and neither is the repeated add.
  EXPECT_EQ(queue_file_item_count(queue), 5u);
  EXPECT_EQ(queue.index.known_size, 5000u);

  // Taken out (failed for good), the file can be queued again; the Failed row goes.
  auto taken = queue_take_item(queue, first);
  ASSERT_TRUE(taken);
  queue.failed.push_back({taken->site_key, taken->server, taken->item});
  queue.failed.push_back({"site/a", server("a"), file("z")});
  const auto again = add("a", file("x"));
  EXPECT_NE(again, first);
  ASSERT_EQ(queue.failed.size(), 1u);
  EXPECT_EQ(queue.failed[0].item.remote_name, "z");
  EXPECT_EQ(add("a", file("x")), again);
  queue_retry_all_failed(queue);
  // Five files, less the one taken out, plus the same file queued anew, plus the retried "z" make
  // six.
  EXPECT_EQ(queue_file_item_count(queue), 6u);
}

TEST_F(QueueLists, SnapshotShowsEveryItemWaitingWithoutProgress) {
  queue_set_processing(queue, true);
  const auto running = add("a", file("1"));
  add("a", folder("dir"));
  queue_tick(queue);
  slot_session(0).connected = true;
  finish(slot_session(0), "connect", CommandResult::Ok);
  engine::TransferStatus status;
  status.transferred = 10;
  queue_handle_transfer_result(queue, slot_session(0).id, engine::TransferStatusEvent{status});
  // Makes sure the live item really has progress to hide; without it the snapshot checks below
  // could pass for the wrong reason.
  ASSERT_TRUE(queue_find_item(queue, running)->status);

  const auto snapshot = queue_snapshot(queue);
  ASSERT_EQ(snapshot.size(), 1u);
  ASSERT_EQ(snapshot[0].items.size(), 2u);
  for (const auto& item : snapshot[0].items) {
    EXPECT_EQ(item.state, QueueItemState::Waiting);
    EXPECT_FALSE(item.status);
  }
  // The snapshot is a separate copy: resetting state and status in it must not touch the transfer
  // still running in the queue.
  EXPECT_EQ(state_of(running), QueueItemState::Transferring);
  EXPECT_TRUE(queue_find_item(queue, running)->status);
}

TEST_F(QueueLists, StatusSummary) {
  EXPECT_EQ(queue_status_summary(queue), "Nothing queued");
  add("a", folder("dir"));
  EXPECT_EQ(queue_status_summary(queue), "Queued: 0 B");  // folders only: zero, no "+"
  QueueItem unknown = file("u");
  // An item of unknown size adds nothing to the total but marks it with a "+", as the real amount
  // is larger than what is shown.
  unknown.size.reset();
  const auto u = add("a", unknown);
  QueueItem big = file("big");
  big.size = 1536;
  add("b", big);
  // With plain bytes in the file lists (the default) the summary still shows a size text.
  EXPECT_EQ(queue_status_summary(queue), "Queued: 1.5 KiB+");
  set_option(OptionId::SizeFormat, 3);
  EXPECT_EQ(queue_status_summary(queue), "Queued: 2 KB+");
  set_option(OptionId::SizeFormat, 1);
  set_option(OptionId::SizeDecimalPlaces, 2);
  EXPECT_EQ(queue_status_summary(queue), "Queued: 1.50 KiB+");
  set_option(OptionId::SizeFormat, 0);

  // A progress report fills in the unknown size.
  queue_set_processing(queue, true);
  queue_tick(queue);
  ASSERT_EQ(slot_items()[0], u);
  engine::TransferStatus status;
  status.total_size = 464;
  queue_handle_transfer_result(queue, slot_session(0).id, engine::TransferStatusEvent{status});
  EXPECT_EQ(queue_find_item(queue, u)->size, 464u);
  // 464 + 1536 is 2000 bytes, about 1.95 KiB, shown as 2.0. The "+" goes because every file size
  // is now known.
  EXPECT_EQ(queue_status_summary(queue), "Queued: 2.0 KiB");
  // Failed and done items are not counted.
  finish(slot_session(0), "connect", CommandResult::FailedFinal);
  EXPECT_EQ(queue_status_summary(queue), "Queued: 1.5 KiB");
  QueueItem large = file("large");
  large.size = 209'715'200;
  add("b", large);
  // 209,715,200 bytes are exactly 200 MiB; the 1536 bytes of "big" push the total just past it.
  // The text rounds up, so even that small excess shows as 200.1.
  EXPECT_EQ(queue_status_summary(queue), "Queued: 200.1 MiB");
}

// A running transfer's bytes in place, those a resume started from included, are not queued.
TEST_F(QueueLists, StatusSummaryCountsWhatIsLeftOfARunningTransfer) {
  QueueItem large = file("large");
  large.size = 209'715'200;
  const auto id = add("a", large);
  queue_set_processing(queue, true);
  queue_tick(queue);
  ASSERT_EQ(slot_items()[0], id);
  engine::TransferStatus status;
  status.total_size = 209'715'200;
  status.start_offset = 85'000'000;
  status.transferred = 85'000'000;
  queue_handle_transfer_result(queue, slot_session(0).id, engine::TransferStatusEvent{status});
  // The transferred count already includes the resume offset, so it is subtracted once:
  // 209,715,200 - 85,000,000 leaves 124,715,200 bytes, about 118.94 MiB, rounded up to 119.0.
  // Subtracting the offset as well would give 37.9.
  EXPECT_EQ(queue_status_summary(queue), "Queued: 119.0 MiB");
  status.transferred = 209'715'200;
  queue_handle_transfer_result(queue, slot_session(0).id, engine::TransferStatusEvent{status});
  // The item is still queued, as its session has not finished, so the text is a zero amount and
  // not "Nothing queued".
  EXPECT_EQ(queue_status_summary(queue), "Queued: 0 B");
}

TEST_F(QueueLists, PriorityChangesReorderTheChoice) {
  queue_set_processing(queue, true);
  const auto a = add("a", file("1"));
  const auto b = add("a", file("2"));
  // At equal priority the item added first is chosen.
  EXPECT_EQ(queue_may_start(queue, std::nullopt), a);
  const std::vector<std::uint64_t> ids{b, 777};
  queue_set_priority(queue, ids, 9);  // clamped to "Highest"
  EXPECT_EQ(queue_find_item(queue, b)->priority, 4u);
  EXPECT_EQ(queue_may_start(queue, std::nullopt), b);
  queue_set_priority(queue, ids, 0);
  EXPECT_EQ(queue_may_start(queue, std::nullopt), a);
}

TEST_F(QueueLists, TabConnectionsCountPerServer) {
  queue_tab_connections_change(queue, server("a"), 1);
  queue_tab_connections_change(queue, server("a"), 1);
  // A decrement for a server with no count is absorbed; the count stays at 0 and does not go
  // negative or wrap.
  queue_tab_connections_change(queue, server("b"), -1);
  // Tab connections are counted by server alone, so the site key in the query makes no difference
  // to them.
  EXPECT_EQ(queue_connections_in_use(queue, {"any key", server("a")}), 2u);
  EXPECT_EQ(queue_connections_in_use(queue, {"", server("b")}), 0u);
  queue_tab_connections_change(queue, server("a"), -1);
  queue_tab_connections_change(queue, server("a"), -1);
  queue_tab_connections_change(queue, server("a"), -1);
  EXPECT_EQ(queue_connections_in_use(queue, {"", server("a")}), 0u);
  // An entry that reaches zero is erased, and the surplus third decrement does not bring it back,
  // so the table holds no servers without connections.
  EXPECT_TRUE(queue.tab_connections.empty());
}

TEST(QueueServerEqual, EveryFieldCounts) {
  core::Server a;
  a.host = "h";
  core::Server b = a;
  EXPECT_TRUE(queue_server_equal(a, b));
  core::server_set_extra_setting(b, "region", "eu");
  EXPECT_FALSE(queue_server_equal(a, b));
  // Starts again from an equal copy, so that the passive mode is the only difference being tested.
  b = a;
  b.pasv_mode = core::PasvMode::Active;
  EXPECT_FALSE(queue_server_equal(a, b));
}

}  // namespace
}  // namespace quillon::queue
