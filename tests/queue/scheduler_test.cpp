// The scheduler on scripted sessions: slots and limits, connect-then-transfer, results,
// retries, prompts and the all-done notice.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <tuple>

#include "queue/manager.hpp"
#include "scripted_sessions.hpp"
#include "support/sizes.hpp"

namespace quillon::queue {
namespace {

using core::OptionId;
using engine::CommandResult;
using testing::QueueFixture;
using testing::ScriptedSession;

using Scheduler = QueueFixture;

TEST_F(Scheduler, NumberOfTransfersBoundsTheSlots) {
  queue_set_processing(queue, true);
  for (int i = 0; i < 5; ++i) add("a", file(std::to_string(i)));
  for (const auto& [value, slots] : {std::pair{0, 1u}, {1, 1u}, {3, 3u}}) {
    // The option's range is 1 to 10; stored texts below it still mean one slot.
    core::options_set_string(*options, OptionId::NumberOfTransfers, std::to_string(value));
    queue_tick(queue);
    EXPECT_EQ(queue.slots.size(), slots) << value;
  }
  EXPECT_EQ(factory.sessions.size(), 3u);

  // Lowering the option drops idle slots only, the first ones first.
  set_option(OptionId::NumberOfTransfers, 1);
  connect_ok(slot_session(0));
  ASSERT_TRUE(finish(slot_session(0), "transfer", CommandResult::Ok));  // slot 0 now idle
  const auto second = slot_session(1).id;
  finish(slot_session(2), "connect", CommandResult::Cancelled);  // slot 2 idle too
  queue_tick(queue);
  ASSERT_EQ(queue.slots.size(), 1u);
  EXPECT_EQ(queue.slots[0].handle->id(), second);
  EXPECT_TRUE(session(0).dropped);
  EXPECT_TRUE(session(2).dropped);
}

TEST_F(Scheduler, ConnectThenTransferCarriesTheItemAndTheServer) {
  set_option(OptionId::PreserveTimestamps, 1);
  queue_add_item(queue, "site/a", server("a"), login("alice"), file("up.txt", false));
  queue_set_processing(queue, true);
  queue_tick(queue);
  ASSERT_EQ(factory.sessions.size(), 1u);
  ScriptedSession& s = session(0);
  ASSERT_EQ(s.labels(), (std::vector<std::string>{"connect"}));
  const auto* connect = s.last_connect();
  EXPECT_EQ(connect->server, server("a"));
  EXPECT_EQ(connect->credentials, login("alice"));
  EXPECT_TRUE(connect->allow_reconnect);
  EXPECT_EQ(queue.slots[0].phase, SlotPhase::Connecting);

  connect_ok(s);
  ASSERT_EQ(s.labels(), (std::vector<std::string>{"connect", "transfer"}));
  EXPECT_EQ(queue.slots[0].phase, SlotPhase::Transferring);
  const auto& request = s.last_transfer();
  EXPECT_EQ(request.size, 1000u);
  EXPECT_EQ(request.local_path, "/local/up.txt");
  EXPECT_EQ(core::server_path_display(request.remote_dir), "/remote");
  EXPECT_EQ(request.remote_name, "up.txt");
  EXPECT_TRUE(request.settings.upload);
  EXPECT_FALSE(request.settings.resume);
  EXPECT_TRUE(request.settings.preserve_times);
  EXPECT_TRUE(request.settings.make_remote_dir);

  ASSERT_TRUE(finish(s, "transfer", CommandResult::Ok));
  ASSERT_EQ(queue.done.size(), 1u);
  EXPECT_EQ(queue.done[0].state, QueueItemState::Done);
  EXPECT_TRUE(queue_groups(queue).empty());
  EXPECT_FALSE(queue.slots[0].item);
}

// A transfer command carries no decision for a name clash: the rule may change while it waits
// behind others on its session. The clash is decided when the session asks, by the item's own
// action, else the run's rule, else the stored default, as they are then.
TEST_F(Scheduler, AClashIsDecidedWhenMetByTheRuleInForceThen) {
  struct Case {
    std::uint32_t item_action;
    std::int32_t override_download;
    std::int64_t option_download;
    std::optional<engine::FileExistsAction> answered;  // none: the user is asked
  };
  const Case cases[] = {
      {3, 5, 1, engine::FileExistsAction::Resume},  // the item's own action first
      {0, 5, 1, engine::FileExistsAction::Skip},    // then the run's rule
      {0, 0, 1, std::nullopt},                      // the run's "Ask me" over the default
      {0, -1, 6, engine::FileExistsAction::OverwriteIfSizeDiffers},  // then the default
      {0, -1, 0, std::nullopt},
  };
  set_option(OptionId::NumberOfTransfers, 1);
  queue_set_processing(queue, true);
  // Sent while the rules said otherwise: the first file goes under way, the second waits
  // behind it on the session.
  set_option(OptionId::FileExistsActionDownload, 1);
  queue.conflict_override = {-1, 2};
  add("a", file("first"));
  add("a", file("behind"));
  queue_tick(queue);
  ScriptedSession& s = slot_session(0);
  connect_ok(s);
  queue_tick(queue);
  ASSERT_EQ(s.labels(), (std::vector<std::string>{"connect", "transfer", "transfer"}));
  for (const auto& command : s.commands) {
    if (const auto* transfer = std::get_if<engine::TransferCommand>(&command)) {
      EXPECT_EQ(transfer->request.settings.exists_action, engine::FileExistsAction::Ask);
    }
  }
  engine::FileExistsPrompt exists;
  exists.download = true;
  std::uint64_t request = 50;
  // A question the session can look at closer first (is the existing file a partial copy?) is
  // sent back to look only where the user is to be asked: a rule decides without the look.
  for (const bool closer : {false, true}) {
    SCOPED_TRACE(closer ? "the session can look closer" : "nothing to look at");
    exists.look_closer = closer;
    for (const auto& c : cases) {
      const std::uint64_t asking = *queue.slots[0].item;
      queue_set_file_exists_action(queue, std::span(&asking, 1), c.item_action);
      queue.conflict_override = {-1, c.override_download};
      set_option(OptionId::FileExistsActionDownload, c.option_download);
      const std::size_t sent = s.commands.size();
      EXPECT_TRUE(
          queue_handle_transfer_result(queue, s.id, engine::PromptEvent{exists, ++request}));
      if (!c.answered && !closer) {
        EXPECT_EQ(s.commands.size(), sent) << c.item_action << " " << c.override_download;
        ASSERT_EQ(queue.prompts.size(), 1u);
        EXPECT_EQ(queue.prompts[0].request_id, request);
        queue.prompts.clear();
        continue;
      }
      ASSERT_EQ(s.labels().back(), "reply") << c.item_action << " " << c.override_download;
      const auto& reply = std::get<engine::ReplyCommand>(s.commands.back());
      EXPECT_EQ(reply.request_id, request);
      EXPECT_EQ(std::get<engine::FileExistsAnswer>(reply.answer).action,
                c.answered.value_or(engine::FileExistsAction::Ask))
          << c.item_action << " " << c.override_download << " " << c.option_download;
      EXPECT_TRUE(queue.prompts.empty());
    }
  }
  exists.look_closer = false;
  // The one that waited behind asks, once under way, by the rule of that moment.
  ASSERT_TRUE(finish(s, "transfer", CommandResult::Ok));
  queue.conflict_override = {-1, 5};
  EXPECT_TRUE(queue_handle_transfer_result(queue, s.id, engine::PromptEvent{exists, 70}));
  EXPECT_EQ(
      std::get<engine::FileExistsAnswer>(std::get<engine::ReplyCommand>(s.commands.back()).answer)
          .action,
      engine::FileExistsAction::Skip);
}

TEST_F(Scheduler, AConnectedSlotIsReusedForItsServerFirst) {
  set_option(OptionId::NumberOfTransfers, 1);
  queue_set_processing(queue, true);
  const auto a1 = add("a", file("a1"));
  const auto a2 = add("a", file("a2", true, 0));
  queue_tick(queue);
  ScriptedSession& s = slot_session(0);
  connect_ok(s);
  // B's item has a higher priority, but the slot connected to A stays with A.
  const auto b1 = add("b", file("b1", true, 4));
  finish(s, "transfer", CommandResult::Ok);
  EXPECT_EQ(queue_find_item(queue, a1), nullptr);
  queue_tick(queue);
  EXPECT_EQ(slot_items(), (std::vector<std::uint64_t>{a2}));
  // Connected to the item's server: the transfer goes out without a new connect.
  EXPECT_EQ(s.labels(), (std::vector<std::string>{"connect", "transfer", "transfer"}));

  // Once A has nothing left the slot takes the best item overall and connects anew.
  finish(s, "transfer", CommandResult::Ok);
  queue_tick(queue);
  EXPECT_EQ(slot_items(), (std::vector<std::uint64_t>{b1}));
  EXPECT_EQ(s.labels().back(), "connect");
  EXPECT_EQ(s.last_connect()->server.host, "b");
  EXPECT_EQ(factory.sessions.size(), 1u);

  // A slot whose session lost the connection connects again even for its own server.
  connect_ok(s);
  finish(s, "transfer", CommandResult::Ok);
  s.connected = false;
  add("b", file("b2"));
  queue_tick(queue);
  EXPECT_EQ(s.labels().back(), "connect");
}

TEST_F(Scheduler, PriorityThenListOrder) {
  set_option(OptionId::NumberOfTransfers, 1);
  queue_set_processing(queue, true);
  const auto first = add("a", file("1"));
  const auto second = add("a", file("2"));
  const auto urgent = add("b", file("3", true, 3));
  std::vector<std::uint64_t> order;
  for (int i = 0; i < 3; ++i) {
    queue_tick(queue);
    order.push_back(slot_items()[0]);
    ScriptedSession& s = slot_session(0);
    if (s.labels().back() == "connect") connect_ok(s);
    finish(s, "transfer", CommandResult::Ok);
  }
  EXPECT_EQ(order, (std::vector<std::uint64_t>{urgent, first, second}));
}

TEST_F(Scheduler, DirectionLimits) {
  set_option(OptionId::NumberOfTransfers, 4);
  set_option(OptionId::ConcurrentDownloadLimit, 1);
  set_option(OptionId::ConcurrentUploadLimit, 0);
  queue_set_processing(queue, true);
  for (int i = 0; i < 3; ++i) add("a", file("d" + std::to_string(i), true));
  for (int i = 0; i < 5; ++i) add("a", file("u" + std::to_string(i), false));
  queue_tick(queue);
  ASSERT_EQ(queue.slots.size(), 4u);
  int downloads = 0;
  for (const auto& slot : queue.slots) downloads += slot.download ? 1 : 0;
  EXPECT_EQ(downloads, 1);

  // With uploads limited to 1 as well, two slots stay empty and no new one is made.
  set_option(OptionId::ConcurrentUploadLimit, 1);
  for (std::size_t i = 0; i < 4; ++i) {
    if (!queue.slots[i].download) finish(slot_session(i), "connect", CommandResult::Cancelled);
  }
  queue_tick(queue);
  EXPECT_EQ(queue.slots.size(), 4u);
  std::size_t busy = 0;
  for (const auto& slot : queue.slots) busy += slot.item ? 1 : 0;
  EXPECT_EQ(busy, 2u);
}

TEST_F(Scheduler, ConnectionLimitCountsTabsAndSlots) {
  set_option(OptionId::NumberOfTransfers, 3);
  queue_set_processing(queue, true);
  queue_tab_connections_change(queue, server("a", 1), 1);
  queue_add_item(queue, "site/a", server("a", 1), login("me"), file("1"));
  queue_tick(queue);
  EXPECT_TRUE(queue.slots.empty());  // the tab holds the only connection

  queue_tab_connections_change(queue, server("a", 1), -1);
  queue_add_item(queue, "site/a", server("a", 1), login("me"), file("2"));
  queue_tick(queue);
  EXPECT_EQ(queue.slots.size(), 1u);  // one slot, however many items wait
}

TEST_F(Scheduler, FailuresThatEndTheItem) {
  struct Case {
    const char* label;
    CommandResult result;
    const char* reason;
  };
  const Case cases[] = {
      {"connect", CommandResult::FailedFinal, "Could not reach the server"},
      {"connect", CommandResult::Unsupported, "Could not reach the server"},
      {"transfer", CommandResult::FailedFinal, "Transfer failed"},
      {"transfer", CommandResult::Unsupported, "Transfer failed"},
  };
  queue_set_processing(queue, true);
  for (const auto& c : cases) {
    const auto id = add("a", file(c.label));
    queue_tick(queue);
    ScriptedSession& s = slot_session(0);
    if (std::string_view(c.label) == "transfer") connect_ok(s);
    finish(s, c.label, c.result);
    ASSERT_FALSE(queue.failed.empty());
    const auto& entry = queue.failed.back();
    EXPECT_EQ(entry.item.id, id);
    EXPECT_EQ(entry.item.state, QueueItemState::Failed);
    EXPECT_EQ(entry.item.failure_reason, c.reason);
    EXPECT_EQ(entry.item.error_count, 0u);  // no retry
    EXPECT_EQ(entry.site_key, "site/a");
    s.connected = false;
  }
  EXPECT_EQ(queue.failed_count, 4u);
}

TEST_F(Scheduler, AFailedConnectWaitsTheDelayOnTheSameSlot) {
  set_option(OptionId::ReconnectCount, 2);
  set_option(OptionId::ReconnectDelay, 5);
  queue_set_processing(queue, true);
  const auto id = add("a", file("1"));
  queue_tick(queue);
  ScriptedSession& s = slot_session(0);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    finish(s, "connect", CommandResult::Failed);
    EXPECT_EQ(queue.slots[0].phase, SlotPhase::WaitingUntil);
    EXPECT_EQ(queue_find_item(queue, id)->error_count, static_cast<std::uint32_t>(attempt));
    EXPECT_EQ(state_of(id), QueueItemState::Transferring);
    now += std::chrono::seconds(4);
    queue_tick(queue);
    EXPECT_EQ(s.commands.size(), static_cast<std::size_t>(attempt));
    EXPECT_EQ(queue.slots.size(), 1u);  // the waiting slot is not idle: no second slot
    now += std::chrono::seconds(1);
    queue_tick(queue);
    EXPECT_EQ(s.commands.size(), static_cast<std::size_t>(attempt + 1));
    EXPECT_EQ(s.labels().back(), "connect");
  }
  // Reconnect count 2: the third failure is final.
  finish(s, "connect", CommandResult::Failed);
  ASSERT_EQ(queue.failed.size(), 1u);
  EXPECT_EQ(queue.failed[0].item.failure_reason, "Could not reach the server");
  EXPECT_EQ(queue.failed[0].item.error_count, 3u);
}

// A failed item says why in the engine's words: the last error line its session logged for the
// command that failed, and the generic text only where the session gave none. A line of an
// earlier command that went well is not carried over, and the transfer's closing "Transfer
// failed…" does not hide the reason given before it.
TEST_F(Scheduler, AFailedItemKeepsTheSessionsLastErrorLineAsItsReason) {
  queue_set_processing(queue, true);
  add("a", file("1"));
  queue_tick(queue);
  ScriptedSession& s = slot_session(0);
  const auto log = [&](core::LogKind kind, std::string text) {
    engine::LogMessage line;
    line.kind = kind;
    line.text = std::move(text);
    EXPECT_TRUE(queue_handle_transfer_result(queue, s.id, line));
  };
  log(core::LogKind::Error, "A line of the connect");
  connect_ok(s);
  log(core::LogKind::Error, "The server refused the transfer command: Failed to open file.");
  log(core::LogKind::Status, "Retrieving the file");
  log(core::LogKind::Error, "Transfer failed after 0 in 0 seconds");
  finish(s, "transfer", CommandResult::FailedFinal);
  ASSERT_EQ(queue.failed.size(), 1u);
  EXPECT_EQ(queue.failed[0].item.failure_reason,
            "The server refused the transfer command: Failed to open file.");

  // A closing line alone is the reason; after a reason, a later line of its own replaces it.
  add("a", file("2"));
  queue_tick(queue);
  log(core::LogKind::Error, "Transfer failed");
  finish(s, "transfer", CommandResult::FailedFinal);
  ASSERT_EQ(queue.failed.size(), 2u);
  EXPECT_EQ(queue.failed[1].item.failure_reason, "Transfer failed");
  add("a", file("3"));
  queue_tick(queue);
  log(core::LogKind::Error, "Access denied (HTTP 403)");
  log(core::LogKind::Error, "Transfer failed");
  finish(s, "transfer", CommandResult::FailedFinal);
  ASSERT_EQ(queue.failed.size(), 3u);
  EXPECT_EQ(queue.failed[2].item.failure_reason, "Access denied (HTTP 403)");
}

TEST_F(Scheduler, AFailedTransferIsRetriedAtOnceOnAnyFreeSlot) {
  set_option(OptionId::ReconnectCount, 1);
  queue_set_processing(queue, true);
  const auto id = add("a", file("1"));
  queue_tick(queue);
  ScriptedSession& s = slot_session(0);
  connect_ok(s);
  finish(s, "transfer", CommandResult::TimedOut);
  EXPECT_EQ(state_of(id), QueueItemState::Waiting);
  EXPECT_FALSE(queue.slots[0].item);
  queue_tick(queue);
  EXPECT_EQ(slot_items(), (std::vector<std::uint64_t>{id}));
  EXPECT_EQ(s.labels(), (std::vector<std::string>{"connect", "transfer", "transfer"}));
  finish(s, "transfer", CommandResult::NotConnected);
  ASSERT_EQ(queue.failed.size(), 1u);
  EXPECT_EQ(queue.failed[0].item.failure_reason, "Transfer failed");

  // With "Reconnect count" 0 the first failure is final.
  set_option(OptionId::ReconnectCount, 0);
  add("a", file("2"));
  queue_tick(queue);
  finish(s, "transfer", CommandResult::Failed);
  EXPECT_EQ(queue.failed.size(), 2u);
}

// Every transfer attempt that reports back is noted for the panes, whatever its result: a
// download that failed and will be retried, or was cancelled, may have left a partial file.
TEST_F(Scheduler, EveryEndedAttemptIsNotedForThePanes) {
  set_option(OptionId::NumberOfTransfers, 1);
  queue_set_processing(queue, true);
  const auto id = add("a", file("1"));
  queue_tick(queue);
  ScriptedSession& s = slot_session(0);
  connect_ok(s);
  EXPECT_TRUE(queue.ended.empty());  // nothing ended yet
  const std::pair<CommandResult, QueueItemState> attempts[] = {
      {CommandResult::Failed, QueueItemState::Waiting},
      {CommandResult::Cancelled, QueueItemState::Waiting},
  };
  for (const auto& [result, state] : attempts) {
    finish(s, "transfer", result);
    EXPECT_EQ(state_of(id), state);
    ASSERT_EQ(queue.ended.size(), 1u);
    EXPECT_EQ(queue.ended[0].local_path, "/local/1");
    EXPECT_EQ(queue.ended[0].server, server("a"));
    EXPECT_TRUE(queue.ended[0].download);
    queue.ended.clear();
    queue_tick(queue);
  }
  // Results of other commands note nothing.
  EXPECT_TRUE(finish(s, "list", CommandResult::Failed));
  finish(s, "transfer", CommandResult::Ok);
  EXPECT_EQ(queue.ended.size(), 1u);
}

// An attempt that may have written its target (one that sent its first report: a download's
// first bytes can be in its file before a report counts them) is recorded on the item, and each
// retry carries the record, so that the session goes on with the partial file that attempt left. A
// retry that ends skipped left that partial file as it was: the item goes to Failed with the
// earlier attempt's reason, never counted done.
TEST_F(Scheduler, ARetryCarriesTheAttemptThatWroteAndIsNeverASkip) {
  set_option(OptionId::ReconnectCount, 2);
  set_option(OptionId::NumberOfTransfers, 1);
  queue_set_processing(queue, true);
  const auto upload = add("a", file("up", false));
  const auto download = add("a", file("down"));
  queue_tick(queue);
  ScriptedSession& s = slot_session(0);
  connect_ok(s);
  const auto report = [&](std::uint64_t transferred, std::uint64_t start_offset) {
    engine::TransferStatus status;
    status.total_size = 100;
    status.transferred = transferred;
    status.start_offset = start_offset;
    status.started = core::FileTime(std::chrono::seconds(1'700'000'000));
    ASSERT_TRUE(queue_handle_transfer_result(queue, s.id, engine::TransferStatusEvent{status}));
  };
  const auto say = [&](std::string text) {
    engine::LogMessage line;
    line.text = std::move(text);
    line.kind = core::LogKind::Error;
    ASSERT_TRUE(queue_handle_transfer_result(queue, s.id, line));
  };

  // The upload: its first report records the source's size and the attempt's start.
  EXPECT_EQ(s.last_transfer().earlier_attempt, std::nullopt);
  ASSERT_NO_FATAL_FAILURE(report(0, 0));
  ASSERT_NO_FATAL_FAILURE(say("The server closed the connection"));
  finish(s, "transfer", CommandResult::TimedOut);
  queue_tick(queue);
  ASSERT_EQ(slot_items(), (std::vector<std::uint64_t>{upload}));
  const auto upload_retry = s.last_transfer().earlier_attempt;
  ASSERT_TRUE(upload_retry);
  EXPECT_EQ(upload_retry->source_size, 100u);
  EXPECT_EQ(upload_retry->started, core::FileTime(std::chrono::seconds(1'700'000'000)));
  finish(s, "transfer", CommandResult::Skipped);
  ASSERT_EQ(queue.failed.size(), 1u);
  EXPECT_EQ(queue.failed[0].item.id, upload);
  EXPECT_EQ(queue.failed[0].item.failure_reason, "The server closed the connection");

  // The download: an attempt that ended before its first report records nothing; its first
  // report, before it counts any byte, does.
  queue_tick(queue);
  ASSERT_EQ(slot_items(), (std::vector<std::uint64_t>{download}));
  finish(s, "transfer", CommandResult::Failed);
  queue_tick(queue);
  EXPECT_EQ(s.last_transfer().earlier_attempt, std::nullopt);
  ASSERT_NO_FATAL_FAILURE(report(0, 0));
  finish(s, "transfer", CommandResult::Failed);
  queue_tick(queue);
  ASSERT_TRUE(s.last_transfer().earlier_attempt);
  EXPECT_EQ(s.last_transfer().earlier_attempt->source_size, std::nullopt);
  finish(s, "transfer", CommandResult::Ok);
  EXPECT_EQ(queue.done.size(), 1u);
  EXPECT_EQ(queue.failed.size(), 1u);
}

TEST_F(Scheduler, SkippedCancelledAndOtherLabels) {
  set_option(OptionId::NumberOfTransfers, 1);
  queue_set_processing(queue, true);
  const auto skipped = add("a", file("1"));
  const auto cancelled = add("a", file("2"));
  queue_tick(queue);
  ScriptedSession& s = slot_session(0);
  // A "skipped" code on a connect is an ordinary failure.
  finish(s, "connect", CommandResult::Skipped);
  EXPECT_EQ(queue.slots[0].phase, SlotPhase::WaitingUntil);
  now += std::chrono::hours(1);
  queue_tick(queue);
  connect_ok(s);
  // Results of other commands change nothing.
  EXPECT_TRUE(finish(s, "list", CommandResult::Failed));
  EXPECT_EQ(slot_items(), (std::vector<std::uint64_t>{skipped}));
  finish(s, "transfer", CommandResult::Skipped);
  EXPECT_EQ(queue_find_item(queue, skipped), nullptr);
  EXPECT_TRUE(queue.done.empty());
  EXPECT_TRUE(queue.failed.empty());

  queue_tick(queue);
  ASSERT_EQ(slot_items(), (std::vector<std::uint64_t>{cancelled}));
  finish(s, "transfer", CommandResult::Cancelled);
  EXPECT_EQ(state_of(cancelled), QueueItemState::Waiting);
  EXPECT_EQ(queue_find_item(queue, cancelled)->error_count, 0u);
}

TEST_F(Scheduler, AutoclearDropsFinishedItems) {
  set_option(OptionId::QueueSuccessfulAutoclear, 1);
  queue_set_processing(queue, true);
  add("a", file("1"));
  queue_tick(queue);
  connect_ok(slot_session(0));
  finish(slot_session(0), "transfer", CommandResult::Ok);
  EXPECT_TRUE(queue.done.empty());
  EXPECT_TRUE(queue_groups(queue).empty());
}

TEST_F(Scheduler, ExactlyOneAllDoneNoticeWithTheFailures) {
  queue_set_processing(queue, true);
  add("a", file("ok"));
  add("a", file("bad"));
  queue_tick(queue);
  ASSERT_EQ(queue.slots.size(), 2u);
  connect_ok(slot_session(0));
  finish(slot_session(0), "transfer", CommandResult::Ok);
  queue_tick(queue);
  EXPECT_TRUE(take_notices().empty());  // one item still connecting
  finish(slot_session(1), "connect", CommandResult::FailedFinal);
  queue_tick(queue);
  auto notices = take_notices();
  ASSERT_EQ(notices.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<QueueAllDone>(notices[0]));
  EXPECT_EQ(std::get<QueueAllDone>(notices[0]).failed, 1u);
  queue_tick(queue);
  EXPECT_TRUE(take_notices().empty());
  EXPECT_EQ(queue.finished_count, 0u);
}

TEST_F(Scheduler, PausingCancelsRunningItemsAndGivesNoAllDone) {
  set_option(OptionId::NumberOfTransfers, 3);
  queue_set_processing(queue, true);
  const auto a = add("a", file("1"));
  const auto b = add("a", file("2"));
  const auto c = add("a", file("3"));
  const auto d = add("a", file("4"));
  queue_tick(queue);
  connect_ok(slot_session(0));                                // a transferring
  finish(slot_session(2), "connect", CommandResult::Failed);  // c waiting to retry
  queue_set_processing(queue, false);
  EXPECT_EQ(slot_session(0).cancels, 1);
  EXPECT_EQ(slot_session(1).cancels, 1);
  EXPECT_EQ(slot_session(2).cancels, 0);
  EXPECT_EQ(state_of(c), QueueItemState::Paused);
  EXPECT_EQ(state_of(d), QueueItemState::Paused);
  finish(slot_session(0), "transfer", CommandResult::Cancelled);
  finish(slot_session(1), "connect", CommandResult::Cancelled);
  EXPECT_EQ(state_of(a), QueueItemState::Paused);
  EXPECT_EQ(state_of(b), QueueItemState::Paused);
  queue_tick(queue);
  EXPECT_TRUE(take_notices().empty());
  for (const auto& slot : queue.slots) EXPECT_FALSE(slot.item);
  // A connect that succeeds while processing is off sends no transfer.
  queue_set_processing(queue, true);
  queue_tick(queue);
  queue_set_processing(queue, false);
  connect_ok(slot_session(1));
  EXPECT_EQ(slot_session(1).labels().back(), "connect");
}

// A connect that fails as the queue is paused (its failure came before the cancel): its item is
// paused like the others, and its slot does not keep it for a retry while nothing runs.
TEST_F(Scheduler, AConnectThatFailsAsTheQueueIsPausedLeavesItsItemPaused) {
  set_option(OptionId::ReconnectDelay, 5);
  queue_set_processing(queue, true);
  const auto id = add("a", file("1"));
  queue_tick(queue);
  queue_set_processing(queue, false);
  finish(slot_session(0), "connect", CommandResult::TimedOut);
  now += std::chrono::seconds(10);
  queue_tick(queue);
  EXPECT_EQ(state_of(id), QueueItemState::Paused);
  EXPECT_EQ(queue_find_item(queue, id)->error_count, 1u);  // the attempt counts
  EXPECT_FALSE(queue.slots[0].item);
  EXPECT_EQ(queue.slots[0].phase, SlotPhase::Ready);
  // "Start all": it runs again, on the same slot.
  queue_set_processing(queue, true);
  queue_tick(queue);
  EXPECT_EQ(state_of(id), QueueItemState::Transferring);
  EXPECT_EQ(queue.slots[0].item, id);
}

TEST_F(Scheduler, WaitingFoldersGoToTheWindowOnce) {
  queue_set_processing(queue, true);
  const auto dir = add("a", folder("dir"));
  queue_tick(queue);
  queue_tick(queue);
  const auto notices = take_notices();
  ASSERT_EQ(notices.size(), 1u);
  const auto* list = std::get_if<QueueListFolder>(&notices[0]);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->id, dir);
  EXPECT_EQ(list->site_key, "site/a");
  EXPECT_EQ(list->server.host, "a");
  EXPECT_EQ(list->item.local_path, "/local/dir");
  EXPECT_EQ(state_of(dir), QueueItemState::Transferring);
  EXPECT_TRUE(queue.slots.empty());  // folders never take a slot
  // The window removes it when listed; nothing finished, so no AllDone either.
  const std::vector<std::uint64_t> ids{dir};
  queue_remove_items(queue, ids);
  queue_tick(queue);
  EXPECT_TRUE(take_notices().empty());
}

// An edit entry waits on its transfer's end, so every way out of the queue reports one: run to
// its end, removed waiting or under way, emptied out, or refused its folder, with the files
// lined up behind it. Exactly once: the late result of a cancelled transfer, and the Failed and
// Done lists emptied later, say nothing more.
TEST_F(Scheduler, EditedFileTransfersReportTheirEndHoweverTheyLeave) {
  const auto edit_item = [&](std::uint64_t edit_id, bool download, const std::string& folder) {
    QueueItem item = file(fmt::format("edited{}.txt", edit_id), download);
    item.remote_path = *core::server_path_parse(folder, core::ServerType::Unix);
    item.edit_id = edit_id;
    return item;
  };
  const auto ends = [&] {
    std::vector<std::tuple<std::uint64_t, bool, bool>> out;
    for (const auto& notice : take_notices()) {
      if (const auto* edit = std::get_if<QueueEditTransferFinished>(&notice)) {
        out.emplace_back(edit->edit_id, edit->download, edit->success);
      }
    }
    return out;
  };
  using Ends = std::vector<std::tuple<std::uint64_t, bool, bool>>;
  queue_set_processing(queue, true);

  // Run to its end: failed, and done.
  add("a", edit_item(1, true, "/remote"));
  queue_tick(queue);
  finish(slot_session(0), "connect", CommandResult::FailedFinal);
  EXPECT_EQ(ends(), (Ends{{1, true, false}}));
  add("a", edit_item(2, false, "/remote"));
  queue_tick(queue);
  connect_ok(slot_session(0));
  finish(slot_session(0), "transfer", CommandResult::Ok);
  EXPECT_EQ(ends(), (Ends{{2, false, true}}));

  // Removed under way, and waiting behind it; the cancelled one's result comes later.
  queue_set_processing(queue, false);
  const auto running = add("a", edit_item(3, false, "/remote"));
  const auto waiting = add("a", edit_item(4, true, "/remote"));
  const auto plain = add("a", file("plain.txt"));
  queue_set_processing(queue, true);
  core::options_set_int(*queue.options, OptionId::NumberOfTransfers, 1);
  queue_tick(queue);
  ScriptedSession& session = slot_session(0);
  connect_ok(session);
  ASSERT_EQ(slot_items(), (std::vector<std::uint64_t>{running}));
  const std::vector<std::uint64_t> both{running, waiting};
  queue_remove_items(queue, both);
  EXPECT_EQ(ends(), (Ends{{3, false, false}, {4, true, false}}));
  finish(session, "transfer", CommandResult::Cancelled);
  queue_tick(queue);
  EXPECT_EQ(ends(), Ends{});

  // Emptied out with everything else ("Stop and empty the list", erasing the transfer list),
  // many at once as a long queue is.
  queue_set_processing(queue, false);
  for (std::uint64_t id = 10; id < 30; ++id) add("a", edit_item(id, id % 2 == 0, "/remote"));
  queue_clear_all(queue);
  Ends emptied;
  for (std::uint64_t id = 10; id < 30; ++id) emptied.emplace_back(id, id % 2 == 0, false);
  auto got = ends();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, emptied);
  EXPECT_EQ(queue_find_item(queue, plain), nullptr);
  finish(session, "transfer", CommandResult::Cancelled);  // the plain file had gone out

  // Refused its folder: the upload under way and the one lined up for the same folder.
  add("a", edit_item(40, false, "/remote/gone"));
  add("a", edit_item(41, false, "/remote/gone/deeper"));
  queue_set_processing(queue, true);
  queue_tick(queue);
  ScriptedSession& refusing = slot_session(0);
  ASSERT_EQ(slot_items().size(), 1u);
  ASSERT_EQ(queue_find_item(queue, slot_items()[0])->edit_id, 40u);
  ASSERT_TRUE(queue_handle_transfer_result(
      queue, refusing.id,
      engine::FolderRefused{*core::server_path_parse("/remote/gone", core::ServerType::Unix)}));
  finish(refusing, "transfer", CommandResult::FailedFinal);
  got = ends();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Ends{{40, false, false}, {41, false, false}}));

  // What ended stays ended: emptying the Failed and Done lists says nothing.
  std::vector<std::uint64_t> finished;
  for (const auto& entry : queue.failed) finished.push_back(entry.item.id);
  for (const auto& item : queue.done) finished.push_back(item.id);
  ASSERT_FALSE(finished.empty());
  queue_remove_items(queue, finished);
  queue_tick(queue);
  EXPECT_EQ(ends(), Ends{});
}

TEST_F(Scheduler, EventsOfOwnSessionsAreTakenOthersDeclined) {
  queue_set_processing(queue, true);
  const auto id = add("a", file("1"));
  queue_tick(queue);
  ScriptedSession& s = slot_session(0);
  EXPECT_FALSE(queue_handle_transfer_result(
      queue, 1, engine::CommandFinished{engine::CommandKind::Connect, {}}));
  EXPECT_TRUE(queue_handle_transfer_result(queue, s.id, engine::LogMessage{"hello", {}, {}}));
  EXPECT_TRUE(queue_handle_transfer_result(queue, s.id, engine::Disconnected{}));

  engine::TransferStatus status;
  status.total_size = 5000;
  status.transferred = 100;
  EXPECT_TRUE(queue_handle_transfer_result(queue, s.id, engine::TransferStatusEvent{status}));
  EXPECT_EQ(queue_find_item(queue, id)->status, status);
  EXPECT_EQ(queue_find_item(queue, id)->size, 1000u);  // a known size stays
  EXPECT_TRUE(queue_handle_transfer_result(queue, s.id, engine::TransferStatusEvent{}));
  EXPECT_FALSE(queue_find_item(queue, id)->status);
  EXPECT_TRUE(queue.prompts.empty());
  EXPECT_EQ(state_of(id), QueueItemState::Transferring);
}

// A slot keeps its session busy from one file to the next: the next waiting file of its server
// and direction goes out behind the transfer under way and takes the slot's place when that one
// reports back, with no command of the window in between.
TEST_F(Scheduler, TheNextFilesWaitOnTheSessionBehindTheOneUnderWay) {
  set_option(OptionId::NumberOfTransfers, 1);
  queue_set_processing(queue, true);
  std::vector<std::uint64_t> same;  // the downloads of server A, in order
  same.push_back(add("a", file("a0")));
  const auto up = add("a", file("up", false));
  const auto other = add("b", file("b1"));
  const std::size_t count = kTransfersAhead + 2;
  for (std::size_t i = 1; i < count; ++i) same.push_back(add("a", file(fmt::format("a{}", i))));
  queue_tick(queue);
  ScriptedSession& s = slot_session(0);
  connect_ok(s);
  queue_tick(queue);
  // Neither the upload nor the other server's file: the next downloads of the same server.
  const auto sent_names = [&] {
    std::vector<std::string> names;
    for (const auto& c : s.commands) {
      if (const auto* t = std::get_if<engine::TransferCommand>(&c)) {
        names.push_back(t->request.remote_name);
        // Every one carries the cancel count of its sending; those sent behind another are of
        // its line.
        EXPECT_EQ(t->cancel_mark, std::optional<std::uint64_t>(0));
        EXPECT_EQ(t->in_line, names.size() > 1);
      }
    }
    return names;
  };
  std::vector<std::string> expected;
  for (std::size_t i = 0; i <= kTransfersAhead; ++i) expected.push_back(fmt::format("a{}", i));
  EXPECT_EQ(sent_names(), expected);
  ASSERT_EQ(queue.slots[0].ahead.size(), kTransfersAhead);
  // Only the file under way shows as transferring; those behind it are next.
  EXPECT_EQ(state_of(same[0]), QueueItemState::Transferring);
  for (std::size_t i = 0; i < kTransfersAhead; ++i) {
    EXPECT_EQ(queue.slots[0].ahead[i].id, same[i + 1]);
    EXPECT_EQ(state_of(same[i + 1]), QueueItemState::Next);
  }
  EXPECT_EQ(queue.index.transferring, 1u);
  queue_tick(queue);
  EXPECT_EQ(sent_names(), expected);  // no more than that wait behind

  // The progress of the first file is still the first's; then the slot holds the second.
  engine::TransferStatus status;
  status.total_size = 1000;
  status.transferred = 10;
  queue_handle_transfer_result(queue, s.id, engine::TransferStatusEvent{status});
  EXPECT_EQ(queue_find_item(queue, same[0])->status, status);
  EXPECT_FALSE(queue_find_item(queue, same[1])->status);
  ASSERT_TRUE(finish(s, "transfer", CommandResult::Ok));
  EXPECT_EQ(queue_find_item(queue, same[0]), nullptr);
  EXPECT_EQ(slot_items(), (std::vector<std::uint64_t>{same[1]}));
  EXPECT_EQ(state_of(same[1]), QueueItemState::Transferring);
  EXPECT_EQ(state_of(same[2]), QueueItemState::Next);
  EXPECT_EQ(queue.index.transferring, 1u);
  EXPECT_EQ(queue.slots[0].phase, SlotPhase::Transferring);
  EXPECT_EQ(queue.slots[0].ahead.size(), kTransfersAhead - 1);
  ASSERT_EQ(queue.ended.size(), 1u);
  EXPECT_EQ(queue.ended[0].local_path, "/local/a0");
  queue_tick(queue);
  ASSERT_EQ(queue.slots[0].ahead.size(), kTransfersAhead);
  EXPECT_EQ(queue.slots[0].ahead.back().id, same.back());
  for (std::size_t i = 1; i < count; ++i) ASSERT_TRUE(finish(s, "transfer", CommandResult::Ok));
  ASSERT_EQ(queue.ended.size(), count);
  EXPECT_EQ(queue.ended.back().local_path, fmt::format("/local/a{}", count - 1));
  EXPECT_EQ(s.commands.size(), 1 + count);
  // The upload of the same server comes next, on its own, then the other server.
  queue_tick(queue);
  EXPECT_EQ(slot_items(), (std::vector<std::uint64_t>{up}));
  EXPECT_EQ(s.labels().back(), "transfer");
  EXPECT_TRUE(s.last_transfer().settings.upload);
  ASSERT_TRUE(finish(s, "transfer", CommandResult::Ok));
  queue_tick(queue);
  EXPECT_EQ(slot_items(), (std::vector<std::uint64_t>{other}));
  EXPECT_EQ(s.labels().back(), "connect");
  EXPECT_EQ(s.cancels, 0);
}

// A walk's listings reach each slot's session once, just before its first file of the folder
// since it connected, so it does not list the folder again; one older than the cache's time
// to live is dropped instead, and a newer listing of a folder held replaces it.
TEST_F(Scheduler, AWalksListingsReachEachSessionBeforeItsFirstFileThere) {
  set_option(OptionId::NumberOfTransfers, 2);
  set_option(OptionId::CacheTtl, 600);
  queue_set_processing(queue, true);
  const auto in = [](const char* folder, const char* name) {
    QueueItem item = file(name);
    item.remote_path = *core::server_path_parse(folder, core::ServerType::Unix);
    return item;
  };
  for (const char* name : {"a1", "a2", "a3"}) add("h", in("/remote", name));
  add("h", in("/remote/old", "o1"));
  add("h", in("/remote/unlisted", "u1"));
  const auto listed = [&](const char* folder, std::chrono::seconds ago, const char* entry) {
    QueueFolderListing kept;
    kept.listing =
        engine::dir_listing_new(*core::server_path_parse(folder, core::ServerType::Unix));
    kept.listing.entries.emplace_back().name = entry;
    kept.listing.raw_lines.push_back("-rw-r--r-- 1 me me 1000 Jan 1 00:00 " + std::string(entry));
    kept.listed_at = now - ago;
    return kept;
  };
  std::vector<QueueFolderListing> listings;
  listings.push_back(listed("/remote", std::chrono::seconds(10), "a1"));
  listings.push_back(listed("/remote/old", std::chrono::seconds(600), "o1"));
  queue_add_listings(queue, "site/h", server("h"), std::move(listings));
  listings.clear();
  listings.push_back(listed("/remote", std::chrono::seconds(0), "other"));
  listings.push_back(listed("/remote/unlisted", std::chrono::seconds(0), "u1"));
  queue_add_listings(queue, "site/other", server("other"), std::move(listings));  // no group
  EXPECT_EQ(queue_groups(queue).size(), 1u);

  const auto sent = [&](const ScriptedSession& s) {
    std::vector<std::string> out;
    for (const auto& c : s.commands) {
      if (const auto* t = std::get_if<engine::TransferCommand>(&c)) {
        out.push_back(t->request.remote_name);
      } else if (const auto* k = std::get_if<engine::CacheCommand>(&c)) {
        std::string names;
        for (const auto& e : k->listing.entries) names += " " + e.name;
        out.push_back(fmt::format(
            "cache {}{}, {} s{}", core::server_path_display(k->listing.path), names,
            std::chrono::duration_cast<std::chrono::seconds>(now - k->listed_at.value_or(now))
                .count(),
            k->listing.raw_lines.empty() ? "" : ", with its lines"));
      } else {
        out.emplace_back(engine::command_kind_label(engine::engine_command_kind(c)));
      }
    }
    return out;
  };
  queue_tick(queue);
  connect_ok(slot_session(0));
  connect_ok(slot_session(1));
  queue_tick(queue);
  using Sent = std::vector<std::string>;
  // The two share the files behind the first two (no listing is held for /remote/unlisted).
  EXPECT_EQ(sent(slot_session(0)), (Sent{"connect", "cache /remote a1, 10 s", "a1", "a3", "o1"}));
  EXPECT_EQ(sent(slot_session(1)), (Sent{"connect", "cache /remote a1, 10 s", "a2", "u1"}));
  ASSERT_EQ(queue_groups(queue).size(), 1u);
  EXPECT_EQ(queue_groups(queue).front().listings.size(), 1u);  // the stale one went

  // A session that connects again has lost its cache: it is handed the listing once more.
  slot_session(1).connected = false;
  ASSERT_TRUE(finish(slot_session(1), "transfer", CommandResult::Ok));
  // The connection was lost: the file behind was stopped with it.
  ASSERT_TRUE(finish(slot_session(1), "transfer", CommandResult::Cancelled));
  add("h", in("/remote", "a4"));
  queue_tick(queue);
  connect_ok(slot_session(1));
  queue_tick(queue);
  // The stopped file first (it was waiting before the new one), then the new one in /remote
  // behind it, with the listing again.
  EXPECT_EQ(sent(slot_session(1)), (Sent{"connect", "cache /remote a1, 10 s", "a2", "u1", "connect",
                                         "u1", "cache /remote a1, 10 s", "a4"}));

  // A later walk's newer listing replaces the one held (an older one changes nothing), and a
  // session that had the older one is handed it before its next file there.
  listings.clear();
  listings.push_back(listed("/remote", std::chrono::seconds(0), "a5"));
  listings.push_back(listed("/remote", std::chrono::seconds(20), "older"));
  queue_add_listings(queue, "site/h", server("h"), std::move(listings));
  add("h", in("/remote", "a5"));
  ASSERT_TRUE(finish(slot_session(1), "transfer", CommandResult::Ok));
  queue_tick(queue);
  const Sent tail = sent(slot_session(1));
  ASSERT_GE(tail.size(), 2u);
  EXPECT_EQ((Sent{tail.end() - 2, tail.end()}), (Sent{"cache /remote a5, 0 s", "a5"}));
}

// A folder an upload goes to is known not to exist when a listing of its parent, younger than
// the cache's time to live, has no entry that a server could take for it.
TEST_F(Scheduler, AFolderMissingFromAFreshListingIsAbsentSinceItWasListed) {
  set_option(OptionId::CacheTtl, 600);
  struct Case {
    const char* what;
    std::chrono::seconds ago;
    std::vector<std::string> names;
    bool hidden_included;
    const char* name;
    bool absent;
  };
  const Case cases[] = {
      {"missing from a fresh listing",
       std::chrono::seconds(60),
       {"other", "up.txt"},
       false,
       "up",
       true},
      {"there", std::chrono::seconds(0), {"up"}, false, "up", false},
      {"there in another case", std::chrono::seconds(0), {"UP"}, false, "up", false},
      {"there in another normal form",
       std::chrono::seconds(0),
       {"e\u0301t\u00c9"},
       false,
       "\u00e9t\u00e9",
       false},
      {"a hidden name the listing may leave out", std::chrono::seconds(0), {}, false, ".up", false},
      {"a hidden name of a listing with hidden entries",
       std::chrono::seconds(0),
       {},
       true,
       ".up",
       true},
      {"a listing as old as the time to live", std::chrono::seconds(600), {}, false, "up", false},
  };
  for (const auto& c : cases) {
    auto parent =
        engine::dir_listing_new(*core::server_path_parse("/remote", core::ServerType::Unix));
    for (const auto& name : c.names) parent.entries.emplace_back().name = name;
    parent.hidden_included = c.hidden_included;
    parent.listed_at -= c.ago;
    const auto since = queue_absent_since(queue, parent, c.name);
    ASSERT_EQ(since.has_value(), c.absent) << c.what;
    if (since) {
      EXPECT_LT(std::chrono::abs(now - *since - c.ago), std::chrono::seconds(1)) << c.what;
    }
  }
}

// How deep the line behind the file under way goes: small files by the dozen up to the byte
// budget, large files and those of unknown size only the least number.
TEST_F(Scheduler, TheLineBehindTheFileUnderWayIsBoundByCountAndSize) {
  struct Case {
    const char* what;
    std::optional<std::uint64_t> size;  // of every file
    std::size_t line;                   // how many wait behind the one under way
  };
  const Case cases[] = {
      {"small files: the count bounds it", 1000, kTransfersAhead},
      {"files of a MiB: the bytes bound it", test::kMiB,
       static_cast<std::size_t>(kBytesAhead / test::kMiB)},
      {"large files: the least number", kBytesAhead, kTransfersAheadAtLeast},
      {"sizes unknown: the least number", std::nullopt, kTransfersAheadAtLeast},
  };
  for (const auto& c : cases) {
    struct Run : QueueFixture {
      void TestBody() override {}
    } f;
    f.set_option(OptionId::NumberOfTransfers, 1);
    queue_set_processing(f.queue, true);
    for (std::size_t i = 0; i < kTransfersAhead + 3; ++i) {
      QueueItem item = file(fmt::format("f{}", i));
      item.size = c.size;
      f.add("a", std::move(item));
    }
    queue_tick(f.queue);
    ScriptedSession& s = f.slot_session(0);
    f.connect_ok(s);
    queue_tick(f.queue);
    EXPECT_EQ(f.queue.slots[0].ahead.size(), c.line) << c.what;
    EXPECT_EQ(s.commands.size(), 2 + c.line) << c.what;  // the connect, the file, the line
    // An end makes room for one more, the bound still holding.
    ASSERT_TRUE(f.finish(s, "transfer", CommandResult::Ok)) << c.what;
    queue_tick(f.queue);
    EXPECT_EQ(f.queue.slots[0].ahead.size(), c.line) << c.what;
  }
}

// The slots of a server share what is left to line up, so that none goes on alone at the end
// with a full line while the others have run dry; with more waiting, each line is full.
TEST_F(Scheduler, TheSlotsOfAServerShareWhatIsLeftToLineUp) {
  set_option(OptionId::NumberOfTransfers, 2);
  queue_set_processing(queue, true);
  for (int i = 0; i < 20; ++i) add("a", file(fmt::format("f{}", i)));
  queue_tick(queue);
  ASSERT_EQ(queue.slots.size(), 2u);
  connect_ok(slot_session(0));
  connect_ok(slot_session(1));
  queue_tick(queue);
  // Two under way, eighteen left: nine behind each.
  EXPECT_EQ(queue.slots[0].ahead.size(), 9u);
  EXPECT_EQ(queue.slots[1].ahead.size(), 9u);
  // More waiting than the lines hold: each line full, the rest waiting.
  for (std::size_t i = 0; i < 2 * kTransfersAhead; ++i) add("a", file(fmt::format("g{}", i)));
  queue_tick(queue);
  EXPECT_EQ(queue.slots[0].ahead.size(), kTransfersAhead);
  EXPECT_EQ(queue.slots[1].ahead.size(), kTransfersAhead);
}

// What becomes of the two files of a slot, the one under way and the one behind it, after
// each way the first can end or be stopped. A cancel of the session reaches both (the one
// behind was sent with the cancel count of its sending); the one of them that was not done or
// removed waits again, and a cancel costs it no retry.
TEST_F(Scheduler, TheFileBehindAfterEveryEndOfTheOneBeforeIt) {
  struct Case {
    const char* what;
    std::function<void(QueueFixture&, ScriptedSession&, std::uint64_t first, std::uint64_t second)>
        act;
    int cancels;
    std::optional<QueueItemState> first;  // none: gone from the groups
    std::uint32_t first_errors;
    std::optional<QueueItemState> second;
    std::vector<std::string> then;  // what the slot sends on the next pump step
  };
  const auto transfer_then = [](CommandResult first, CommandResult second, bool connected) {
    return [=](QueueFixture& f, ScriptedSession& s, std::uint64_t, std::uint64_t) {
      s.connected = connected;
      f.finish(s, "transfer", first);
      if (second != CommandResult::Ok) f.finish(s, "transfer", second);
    };
  };
  // `stop` cancels the session: both transfers report back cancelled.
  using Stop = void (*)(QueueFixture&, std::uint64_t, std::uint64_t);
  const auto both_stopped = [](Stop stop) {
    return [=](QueueFixture& f, ScriptedSession& s, std::uint64_t first, std::uint64_t second) {
      stop(f, first, second);
      f.finish(s, "transfer", CommandResult::Cancelled);
      f.finish(s, "transfer", CommandResult::Cancelled);
    };
  };
  const Case cases[] = {
      {"the first fails: the second goes on at once",
       transfer_then(CommandResult::Failed, CommandResult::Ok, true),
       0,
       QueueItemState::Waiting,
       1,
       QueueItemState::Transferring,
       {"transfer"}},
      {"the connection was lost: the second is stopped and the slot connects anew",
       transfer_then(CommandResult::Ok, CommandResult::Cancelled, false),
       1,
       std::nullopt,
       0,
       QueueItemState::Waiting,
       {"connect"}},
      {"the file behind is removed: both stop, the first starts over",
       both_stopped([](QueueFixture& f, std::uint64_t, std::uint64_t second) {
         const std::uint64_t ids[] = {second};
         queue_remove_items(f.queue, ids);
       }),
       1,
       QueueItemState::Waiting,
       0,
       std::nullopt,
       {"transfer"}},
      {"the file under way is removed: the second carries on after its cancel",
       both_stopped([](QueueFixture& f, std::uint64_t first, std::uint64_t) {
         const std::uint64_t ids[] = {first};
         queue_remove_items(f.queue, ids);
       }),
       1,
       std::nullopt,
       0,
       QueueItemState::Waiting,
       {"transfer"}},
      {"processing stops: both are paused",
       both_stopped([](QueueFixture& f, std::uint64_t, std::uint64_t) {
         queue_set_processing(f.queue, false);
       }),
       1,
       QueueItemState::Paused,
       0,
       QueueItemState::Paused,
       {}},
  };
  for (const auto& c : cases) {
    struct Run : QueueFixture {
      void TestBody() override {}
    } f;
    f.set_option(OptionId::NumberOfTransfers, 1);
    f.set_option(OptionId::ReconnectCount, 2);
    queue_set_processing(f.queue, true);
    const auto first = f.add("a", file("1"));
    const auto second = f.add("a", file("2"));
    f.add("a", file("3", false));  // an upload: never sent behind a download
    queue_tick(f.queue);
    ScriptedSession& s = f.slot_session(0);
    f.connect_ok(s);
    queue_tick(f.queue);
    ASSERT_EQ(f.queue.slots[0].ahead.size(), 1u) << c.what;
    ASSERT_EQ(f.queue.slots[0].ahead[0].id, second) << c.what;
    const std::size_t sent = s.commands.size();
    c.act(f, s, first, second);
    EXPECT_EQ(s.cancels, c.cancels) << c.what;
    const QueueItem* one = queue_find_item(f.queue, first);
    EXPECT_EQ(one ? std::optional(one->state) : std::nullopt, c.first) << c.what;
    if (one != nullptr) {
      EXPECT_EQ(one->error_count, c.first_errors) << c.what;
    }
    const QueueItem* two = queue_find_item(f.queue, second);
    EXPECT_EQ(two ? std::optional(two->state) : std::nullopt, c.second) << c.what;
    if (two != nullptr) {
      EXPECT_EQ(two->error_count, 0u) << c.what;
    }
    EXPECT_TRUE(f.queue.failed.empty()) << c.what;
    queue_tick(f.queue);
    std::vector<std::string> then;
    const auto labels = s.labels();
    for (std::size_t i = sent; i < labels.size(); ++i) then.push_back(labels[i]);
    EXPECT_EQ(then, c.then) << c.what;
  }
}

TEST_F(Scheduler, PromptsWaitForTheWindowUnlessAStandingAnswerExists) {
  queue_set_processing(queue, true);
  add("a", file("1"));
  queue_tick(queue);
  ScriptedSession& s = slot_session(0);
  engine::FileExistsPrompt exists;
  exists.download = true;
  queue.conflict_override = {-1, 5};
  EXPECT_TRUE(queue_handle_transfer_result(queue, s.id, engine::PromptEvent{exists, 41}));
  ASSERT_EQ(s.labels().back(), "reply");
  const auto& reply = std::get<engine::ReplyCommand>(s.commands.back());
  EXPECT_EQ(reply.request_id, 41u);
  EXPECT_EQ(std::get<engine::FileExistsAnswer>(reply.answer).action,
            engine::FileExistsAction::Skip);
  EXPECT_TRUE(queue.prompts.empty());

  // "Ask me" answers nothing: the user is asked. Answered "Ask", the engine would give the
  // transfer up, and the queue start it again at once, for ever.
  {
    queue.conflict_override = {-1, 0};
    const std::size_t sent = s.commands.size();
    EXPECT_TRUE(queue_handle_transfer_result(queue, s.id, engine::PromptEvent{exists, 40}));
    EXPECT_EQ(s.commands.size(), sent) << s.labels().back();
    ASSERT_EQ(queue.prompts.size(), 1u);
    EXPECT_EQ(queue.prompts[0].request_id, 40u);
    queue.prompts.clear();
  }
  // "Keep both" answers without a name: the session takes the first free one for the file.
  {
    queue.conflict_override = {-1, 4};
    EXPECT_TRUE(queue_handle_transfer_result(queue, s.id, engine::PromptEvent{exists, 42}));
    ASSERT_EQ(s.labels().back(), "reply");
    const auto& kept = std::get<engine::ReplyCommand>(s.commands.back());
    EXPECT_EQ(kept.request_id, 42u);
    const auto& answer = std::get<engine::FileExistsAnswer>(kept.answer);
    EXPECT_EQ(answer.action, engine::FileExistsAction::Rename);
    EXPECT_EQ(answer.new_name, std::nullopt);
    EXPECT_TRUE(queue.prompts.empty());
    queue.conflict_override = {-1, 0};
  }
  // An action the asking transfer took after its command was sent answers for it alone.
  const std::uint64_t asking = *queue.slots[0].item;
  queue_set_file_exists_action(queue, std::span(&asking, 1), 6);
  EXPECT_TRUE(queue_handle_transfer_result(queue, s.id, engine::PromptEvent{exists, 39}));
  ASSERT_EQ(s.labels().back(), "reply");
  EXPECT_EQ(
      std::get<engine::FileExistsAnswer>(std::get<engine::ReplyCommand>(s.commands.back()).answer)
          .action,
      engine::FileExistsAction::OverwriteIfSizeDiffers);
  EXPECT_TRUE(queue.prompts.empty());
  queue_set_file_exists_action(queue, std::span(&asking, 1), 0);

  exists.download = false;  // no standing answer for uploads
  queue_handle_transfer_result(queue, s.id, engine::PromptEvent{exists, 42});
  queue_handle_transfer_result(queue, s.id, engine::PromptEvent{engine::HostKeyPrompt{}, 43});
  ASSERT_EQ(queue.prompts.size(), 2u);
  EXPECT_EQ(queue.prompts[0].session_id, s.id);
  EXPECT_EQ(queue.prompts[0].request_id, 42u);
  EXPECT_EQ(queue.prompts[1].prompt.index(), 2u);
}

TEST_F(Scheduler, AnEndedSessionGivesItsItemBackAndIsReplaced) {
  set_option(OptionId::NumberOfTransfers, 1);
  queue_set_processing(queue, true);
  factory.fail_new_sessions = true;
  const auto id = add("a", file("1"));
  queue_tick(queue);
  EXPECT_EQ(state_of(id), QueueItemState::Waiting);
  ASSERT_EQ(queue.slots.size(), 1u);
  EXPECT_TRUE(queue.slots[0].broken);
  factory.fail_new_sessions = false;
  queue_tick(queue);
  ASSERT_EQ(queue.slots.size(), 1u);
  EXPECT_EQ(slot_items(), (std::vector<std::uint64_t>{id}));
  EXPECT_TRUE(session(0).dropped);
  EXPECT_EQ(slot_session(0).labels(), (std::vector<std::string>{"connect"}));
}

TEST_F(Scheduler, NothingStartsWhileProcessingIsOff) {
  add("a", file("1"));
  queue_tick(queue);
  EXPECT_TRUE(queue.slots.empty());
  EXPECT_TRUE(factory.sessions.empty());
}

}  // namespace
}  // namespace quillon::queue
