// Engine sessions against the scripted backend: command order, flags, results, reconnects,
// cancellation and time-outs.
#include "engine/session.hpp"

#include <gtest/gtest.h>

#include "engine/listing_cache.hpp"
#include "engine_fixture.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::testing {
namespace {

using ::testing::ElementsAre;

class SessionTest : public EngineTest {};

// A failed expectation names the result, also one a backend carried through unchanged.
TEST(CommandResultPrinting, ShowsTheResultsName) {
  EXPECT_EQ(::testing::PrintToString(CommandResult::FailedFinal), "FailedFinal");
  EXPECT_EQ(::testing::PrintToString(CommandResult{9}), "CommandResult(9)");
}

TEST_F(SessionTest, EveryCommandEndsWithItsLabelAndCodeInOrder) {
  auto handle = spawn();
  script_->listings["/a"] = dir_listing_new(path("/a"));
  TransferRequest request;
  request.local_path = "/nonexistent/quillon/file";
  request.remote_dir = path("/a");
  request.remote_name = "f";
  request.settings.upload = false;
  const std::vector<EngineCommand> commands = {
      connect_command(),
      ListCommand{path("/a"), "", true, false, false},
      MkdirCommand{path("/a/b")},
      DeleteCommand{path("/a"), {"x", "y"}},
      RmdirCommand{path("/a"), "b"},
      RenameCommand{path("/a"), "x", path("/c"), "y"},
      ChmodCommand{path("/a"), "x", "7x5"},
      RawCommand{"NOOP"},
      TransferCommand{request},
      DisconnectCommand{},
  };
  for (const auto& command : commands) ASSERT_TRUE(handle.send(command));
  auto events = wait_finished(static_cast<int>(commands.size()));
  std::vector<std::string> finished;
  for (const auto& f : events_of<CommandFinished>(events)) {
    finished.push_back(
        fmt::format("{} {}", command_kind_label(f.kind), command_result_name(f.result)));
  }
  EXPECT_THAT(finished,
              ElementsAre("connect Ok", "list Ok", "mkdir Ok", "delete Ok", "rmdir Ok", "rename Ok",
                          "chmod Ok", "raw Ok", "transfer Ok", "disconnect Ok"));
  EXPECT_THAT(script_->take_calls(),
              ElementsAre("connect", "list /a refresh", "mkdir /a/b", "delete /a x,y", "rmdir /a b",
                          "rename /a x /c y", "chmod /a x 7x5", "raw NOOP", "list /a refresh",
                          "transfer f", "disconnect"));
  // Connected right after the connect; Disconnected right before the last CommandFinished.
  auto trace = kinds(events);
  ASSERT_GE(trace.size(), 3u);
  EXPECT_EQ(trace[0], "Connected");
  EXPECT_EQ(trace[1], "Finished connect Ok");
  EXPECT_EQ(trace[trace.size() - 2], "Disconnected");
  EXPECT_FALSE(handle.is_busy());
  EXPECT_FALSE(handle.is_connected());
  EXPECT_FALSE(handle.shared_state());
}

TEST_F(SessionTest, FlagsAndSharedStateFollowTheConnection) {
  auto handle = spawn(7);
  EXPECT_EQ(handle.id(), 7u);
  EXPECT_FALSE(handle.is_connected());
  ASSERT_TRUE(handle.send(connect_command(false, "one.example")));
  auto events = wait_finished();
  EXPECT_TRUE(handle.is_connected());
  ASSERT_TRUE(handle.shared_state());
  EXPECT_EQ(handle.shared_state()->host, "one.example");
  auto connected = events_of<Connected>(events);
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].server.host, "one.example");

  // Busy while a command runs.
  block({"raw"});
  ASSERT_TRUE(handle.send(RawCommand{"WAIT"}));
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!handle.is_busy() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(handle.is_busy());
  open_gate();
  wait_finished();
  EXPECT_FALSE(handle.is_busy());
}

TEST_F(SessionTest, CommandWithoutConnectionFailsWithNotConnected) {
  auto handle = spawn();
  ASSERT_TRUE(handle.send(ListCommand{path("/"), "", false, false, false}));
  ASSERT_TRUE(handle.send(DisconnectCommand{}));
  auto events = wait_finished(2);
  EXPECT_THAT(kinds(events), ElementsAre("Log Not connected.", "ListingFailed /",
                                         "Finished list NotConnected", "Finished disconnect Ok"));
  EXPECT_EQ(events_of<LogMessage>(events)[0].kind, core::LogKind::Error);
  EXPECT_EQ(script_->backends_built, 0);
}

TEST_F(SessionTest, LostConnectionIsReportedThenRestoredWithTheRememberedSite) {
  core::options_set_int(*options_, core::OptionId::ReconnectCount, 2);
  auto handle = spawn();
  script_->listings["/"] = dir_listing_new(path("/"));
  ASSERT_TRUE(handle.send(connect_command(false, "remembered.example")));
  wait_finished();
  script_->take_calls();
  {
    std::lock_guard lock(script_->mutex);
    script_->drop_connection_after_next = true;
    // The first reconnect attempt fails: the implicit reconnect may repeat although the
    // first connect did not allow it.
    script_->connect_results = {CommandResult::Failed, CommandResult::Ok};
  }
  ASSERT_TRUE(handle.send(ListCommand{path("/"), "", true, false, false}));
  auto events = wait_finished();
  EXPECT_THAT(kinds(events), ElementsAre("Listing /", "Disconnected", "Finished list Ok"));
  EXPECT_FALSE(handle.is_connected());
  EXPECT_FALSE(handle.shared_state());

  ASSERT_TRUE(handle.send(MkdirCommand{path("/new")}));
  events = wait_finished();
  EXPECT_THAT(script_->take_calls(),
              ElementsAre("list / refresh", "connect", "connect", "mkdir /new"));
  EXPECT_THAT(kinds(events),
              ElementsAre("Log Trying again\u2026", "Connected", "Finished mkdir Ok"));
  EXPECT_TRUE(handle.is_connected());
  EXPECT_EQ(handle.shared_state()->host, "remembered.example");
}

// A listing whose connection ended before it, and cannot be made again, still answers for its
// folder: a folder walk that asked for it goes on rather than waiting for it.
TEST_F(SessionTest, AListingThatCannotConnectAgainFailsItsFolder) {
  core::options_set_int(*options_, core::OptionId::ReconnectCount, 1);
  auto handle = spawn();
  ASSERT_TRUE(handle.send(connect_command()));
  wait_finished();
  {
    std::lock_guard lock(script_->mutex);
    script_->drop_connection_after_next = true;
  }
  ASSERT_TRUE(handle.send(MkdirCommand{path("/new")}));
  wait_finished();
  script_->take_calls();
  {
    std::lock_guard lock(script_->mutex);
    script_->connect_results = {CommandResult::Failed, CommandResult::Failed};
  }
  ASSERT_TRUE(handle.send(ListCommand{path("/a"), "", true, false, false}));
  EXPECT_THAT(kinds(wait_finished()),
              ElementsAre("Log Trying again\u2026", "ListingFailed /a", "Finished list Failed"));
  EXPECT_THAT(script_->take_calls(), ElementsAre("connect", "connect"));
}

// A listing that fails because the connection went on its way is read again over a connection
// the connect loop makes, without telling the owner of either; when the loop gives up, the
// listing fails and the loss is reported.
TEST_F(SessionTest, AListingThatLostTheConnectionConnectsAgainAndReadsTheFolder) {
  struct Case {
    std::deque<CommandResult> reconnects;
    std::vector<std::string> calls;
    std::vector<std::string> events;
  };
  const std::string lost = "Log The connection was lost, connecting again\u2026";
  const std::vector<Case> cases = {
      {{CommandResult::Ok},
       {"list /a", "connect", "list /a"},
       {lost, "Listing /a", "Finished list Ok"}},
      {{CommandResult::Failed, CommandResult::Ok},
       {"list /a", "connect", "connect", "list /a"},
       {lost, "Log Trying again\u2026", "Listing /a", "Finished list Ok"}},
      {{CommandResult::Failed, CommandResult::Failed},
       {"list /a", "connect", "connect"},
       {lost, "Log Trying again\u2026", "ListingFailed /a", "Disconnected",
        "Finished list TimedOut"}},
  };
  core::options_set_int(*options_, core::OptionId::ReconnectCount, 1);
  script_->listings["/a"] = dir_listing_new(path("/a"));
  for (const Case& c : cases) {
    auto handle = spawn();
    ASSERT_TRUE(handle.send(connect_command()));
    wait_finished();
    script_->take_calls();
    {
      std::lock_guard lock(script_->mutex);
      script_->lost_listings = 1;
      script_->connect_results = c.reconnects;
    }
    ASSERT_TRUE(handle.send(ListCommand{path("/a"), "", false, false, false}));
    EXPECT_THAT(kinds(wait_finished()), ::testing::ElementsAreArray(c.events));
    EXPECT_THAT(script_->take_calls(), ::testing::ElementsAreArray(c.calls));
    EXPECT_EQ(handle.is_connected(), c.events.back() == "Finished list Ok");
  }
}

// A transfer whose look at the remote folder loses the connection asks nothing and sends
// nothing: the server has said nothing of the name. A question answered now would be asked
// again by the retry; an upload that took the name for free would write over the server's
// file unasked once a connection is made again.
TEST_F(SessionTest, ATransferWhoseLookLosesTheConnectionAsksAndSendsNothing) {
  const test::TempDir local;
  test::write_file(local / "f", "mine");
  for (const bool upload : {false, true}) {
    SCOPED_TRACE(upload ? "upload" : "download");
    auto handle = spawn();
    ASSERT_TRUE(handle.send(connect_command()));
    wait_finished();
    script_->take_calls();
    {
      std::lock_guard lock(script_->mutex);
      script_->lost_listings = 1;
    }
    TransferRequest request;
    request.local_path = (local / "f").string();
    request.remote_dir = path("/a");
    request.remote_name = "f";
    request.size = 4;
    request.settings.upload = upload;
    request.settings.exists_action = FileExistsAction::Ask;
    ASSERT_TRUE(handle.send(TransferCommand{request}));
    const auto events = wait_finished(1, 5000ms);
    EXPECT_TRUE(events_of<PromptEvent>(events).empty()) << ::testing::PrintToString(kinds(events));
    ASSERT_EQ(events_of<CommandFinished>(events).size(), 1u);
    EXPECT_EQ(events_of<CommandFinished>(events)[0].result, CommandResult::TimedOut);
    EXPECT_THAT(script_->take_calls(), ::testing::Not(::testing::Contains("transfer f")));
  }
}

TEST_F(SessionTest, ACancelledListingIsNotFollowedByAReconnect) {
  auto handle = spawn();
  ASSERT_TRUE(handle.send(connect_command()));
  wait_finished();
  script_->take_calls();
  block({"list"});
  {
    std::lock_guard lock(script_->mutex);
    script_->lost_listings = 1;  // as an SMB session is let go when cancelled
  }
  ASSERT_TRUE(handle.send(ListCommand{path("/a"), "", false, false, false}));
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!handle.is_busy() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(handle.send(CancelCommand{}));
  EXPECT_THAT(kinds(wait_finished()),
              ElementsAre("ListingFailed /a", "Disconnected", "Finished list Cancelled"));
  EXPECT_THAT(script_->take_calls(), ElementsAre("list /a"));
}

struct ConnectLoopCase {
  std::int64_t reconnect_count;
  bool allow_reconnect;
  std::vector<CommandResult> results;
  int expected_calls;
  CommandResult expected;
  int expected_retries;  // "Trying again…" lines
};

class ConnectLoopTest : public SessionTest,
                        public ::testing::WithParamInterface<ConnectLoopCase> {};

TEST_P(ConnectLoopTest, RepeatsWithinReconnectCount) {
  const auto& c = GetParam();
  core::options_set_int(*options_, core::OptionId::ReconnectCount, c.reconnect_count);
  {
    std::lock_guard lock(script_->mutex);
    script_->connect_results.assign(c.results.begin(), c.results.end());
  }
  auto handle = spawn();
  ASSERT_TRUE(handle.send(connect_command(c.allow_reconnect)));
  auto events = wait_finished();
  EXPECT_EQ(script_->connect_calls, c.expected_calls);
  auto finished = events_of<CommandFinished>(events);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].result, c.expected);
  auto logs = log_texts(events);
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "Trying again\u2026"), c.expected_retries);
  // One backend object serves every attempt.
  EXPECT_EQ(script_->backends_built, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectLoopTest,
    ::testing::Values(
        // Count 2, every attempt fails: three calls, the third call's result.
        ConnectLoopCase{2,
                        true,
                        {CommandResult::Failed, CommandResult::Failed, CommandResult::TimedOut},
                        3,
                        CommandResult::TimedOut,
                        2},
        // Reconnects not allowed: exactly one call.
        ConnectLoopCase{2, false, {CommandResult::Failed}, 1, CommandResult::Failed, 0},
        // A final failure is never repeated; nor is a cancelled attempt.
        ConnectLoopCase{5, true, {CommandResult::FailedFinal}, 1, CommandResult::FailedFinal, 0},
        ConnectLoopCase{5, true, {CommandResult::Cancelled}, 1, CommandResult::Cancelled, 0},
        // Success on the second attempt.
        ConnectLoopCase{
            3, true, {CommandResult::Failed, CommandResult::Ok}, 2, CommandResult::Ok, 1},
        // Codes outside the table are retried and passed through.
        ConnectLoopCase{1, true, {CommandResult{9}, CommandResult{9}}, 2, CommandResult{9}, 1}));

TEST_F(SessionTest, ReconnectDelayIsAnnouncedAndWaited) {
  core::options_set_int(*options_, core::OptionId::ReconnectCount, 1);
  core::options_set_int(*options_, core::OptionId::ReconnectDelay, 1);
  script_->connect_results = {CommandResult::Failed, CommandResult::Failed};
  auto handle = spawn();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(handle.send(connect_command(true)));
  auto events = wait_finished();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 950ms);
  EXPECT_LT(elapsed, 3s);
  EXPECT_THAT(log_texts(events),
              ElementsAre("Last attempt failed, waiting 1 seconds before trying again\u2026",
                          "Trying again\u2026"));
  EXPECT_EQ(events_of<CommandFinished>(events)[0].result, CommandResult::Failed);
}

TEST_F(SessionTest, CancelDuringReconnectWaitEndsTheConnectOnly) {
  core::options_set_int(*options_, core::OptionId::ReconnectCount, 3);
  core::options_set_int(*options_, core::OptionId::ReconnectDelay, 30);
  script_->connect_results = {CommandResult::Failed};
  auto handle = spawn();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(handle.send(connect_command(true)));
  ASSERT_TRUE(handle.send(RawCommand{"AFTER"}));
  std::vector<EngineEvent> seen;
  ASSERT_TRUE(wait_for<LogMessage>(&seen));  // the waiting line
  ASSERT_TRUE(handle.send(CancelCommand{}));
  auto events = wait_finished(2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  auto finished = events_of<CommandFinished>(events);
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[0].kind, CommandKind::Connect);
  EXPECT_EQ(finished[0].result, CommandResult::Cancelled);
  // The queued command ran normally: it reconnected with the remembered site.
  EXPECT_EQ(finished[1].kind, CommandKind::Raw);
  EXPECT_EQ(finished[1].result, CommandResult::Ok);
}

TEST_F(SessionTest, UnsupportedProtocolIsRefusedAfterClosingTheOldConnection) {
  auto handle = spawn();
  ASSERT_TRUE(handle.send(connect_command()));
  wait_finished();
  for (auto [protocol, name] :
       {std::pair{core::kProtocolHttp, "HTTP"}, std::pair{core::kProtocolHttps, "HTTPS"},
        std::pair{core::kProtocolUnknown, "Unknown"}}) {
    auto server = scripted_server();
    server.protocol = protocol;
    ASSERT_TRUE(handle.send(ConnectCommand{server, core::credentials_default(), true}));
    auto events = wait_finished();
    auto logs = log_texts(events);
    EXPECT_EQ(logs.back(), fmt::format("{} isn't a supported protocol.", name));
    EXPECT_EQ(events_of<CommandFinished>(events)[0].result, CommandResult::Unsupported);
  }
  auto calls = script_->take_calls();
  EXPECT_THAT(calls, ElementsAre("connect", "disconnect"));
  // Nothing was remembered: the next command reconnects to the first site.
  ASSERT_TRUE(handle.send(RawCommand{"X"}));
  wait_finished();
  EXPECT_THAT(script_->take_calls(), ElementsAre("connect", "raw X"));
}

TEST_F(SessionTest, NewSiteReplacesTheOldAndIsRememberedEvenWhenItFails) {
  auto handle = spawn();
  script_->listings["/"] = dir_listing_new(path("/"));
  ASSERT_TRUE(handle.send(connect_command(false, "old.example")));
  ASSERT_TRUE(handle.send(ListCommand{path("/"), "", false, false, false}));
  wait_finished(2);
  script_->connect_results = {CommandResult::FailedFinal};
  ASSERT_TRUE(handle.send(connect_command(false, "new.example")));
  auto events = wait_finished();
  EXPECT_THAT(kinds(events), ElementsAre("Log Closing the previous connection", "Disconnected",
                                         "Finished connect FailedFinal"));
  EXPECT_FALSE(handle.is_connected());
  script_->take_calls();
  // The listing cache was emptied by the connect, and the reconnect uses the new site.
  ASSERT_TRUE(handle.send(ListCommand{path("/"), "", false, false, false}));
  events = wait_finished();
  EXPECT_THAT(script_->take_calls(), ElementsAre("connect", "list /"));
  EXPECT_EQ(events_of<Connected>(events).at(0).server.host, "new.example");
}

TEST_F(SessionTest, CancelWhileIdleDoesNotTouchTheNextCommand) {
  auto handle = spawn();
  ASSERT_TRUE(handle.send(connect_command()));
  wait_finished();
  handle.cancel();
  ASSERT_TRUE(handle.send(CancelCommand{}));
  block({"mkdir"});
  ASSERT_TRUE(handle.send(MkdirCommand{path("/x")}));
  std::this_thread::sleep_for(50ms);
  open_gate();
  auto events = wait_finished();
  EXPECT_EQ(events_of<CommandFinished>(events).at(0).result, CommandResult::Ok);
}

TEST_F(SessionTest, CancelEndsTheRunningCommandAndLeavesQueuedOnes) {
  auto handle = spawn();
  ASSERT_TRUE(handle.send(connect_command()));
  wait_finished();
  block({"mkdir"});
  ASSERT_TRUE(handle.send(MkdirCommand{path("/slow")}));
  ASSERT_TRUE(handle.send(RawCommand{"NEXT"}));
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!handle.is_busy() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(engine_handle_send(handle, CancelCommand{}));
  auto events = wait_finished(2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_THAT(kinds(events), ElementsAre("Finished mkdir Cancelled", "Finished raw Ok"));
  // The cancel wrote no message of its own.
  EXPECT_TRUE(log_texts(events).empty());
}

TEST_F(SessionTest, ACancelAlsoEndsATransferQueuedWithTheMarkOfItsSending) {
  auto handle = spawn();
  script_->listings["/a"] = dir_listing_new(path("/a"));
  ASSERT_TRUE(handle.send(connect_command()));
  wait_finished();
  block({"mkdir"});
  ASSERT_TRUE(handle.send(MkdirCommand{path("/slow")}));
  const auto transfer = [&](std::string name, std::optional<std::uint64_t> mark) {
    TransferRequest request;
    request.local_path = "/nonexistent/quillon/" + name;
    request.remote_dir = path("/a");
    request.remote_name = std::move(name);
    return TransferCommand{request, mark};
  };
  // Queued behind the mkdir, as a queue sends its next file: the cancel below is raised after.
  ASSERT_TRUE(handle.send(transfer("ahead", handle.cancel_count())));
  ASSERT_TRUE(handle.send(transfer("after", std::nullopt)));
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!handle.is_busy() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(1ms);
  handle.cancel();
  std::vector<std::string> finished;
  for (const auto& f : events_of<CommandFinished>(wait_finished(3))) {
    finished.push_back(fmt::format(
        "{} {}{}", command_kind_label(f.kind), command_result_name(f.result),
        f.another_queued() ? fmt::format(", another queued, {} behind", f.queued_behind) : ""));
  }
  // Each end but the last says the session went straight on to a command already queued, and
  // how many waited.
  EXPECT_THAT(finished, ElementsAre("mkdir Cancelled, another queued, 2 behind",
                                    "transfer Cancelled, another queued, 1 behind", "transfer Ok"));
  const auto calls = script_->take_calls();
  EXPECT_THAT(calls, ::testing::Contains("transfer after"));
  EXPECT_THAT(calls, ::testing::Not(::testing::Contains("transfer ahead")));
}

// A connect sent with the mark of its sending (a queue's slot connecting) is cancelled by a
// cancel raised while it still waits behind the command before it; one sent without runs.
TEST_F(SessionTest, ACancelAlsoEndsAConnectQueuedWithTheMarkOfItsSending) {
  auto handle = spawn();
  ASSERT_TRUE(handle.send(connect_command()));
  wait_finished();
  script_->take_calls();
  block({"mkdir"});
  ASSERT_TRUE(handle.send(MkdirCommand{path("/slow")}));
  ConnectCommand marked = connect_command();
  marked.cancel_mark = handle.cancel_count();
  ASSERT_TRUE(handle.send(marked));
  ASSERT_TRUE(handle.send(connect_command()));
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!handle.is_busy() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(1ms);
  handle.cancel();
  EXPECT_THAT(
      kinds(wait_finished(3)),
      ElementsAre("Finished mkdir Cancelled", "Finished connect Cancelled",
                  "Log Closing the previous connection", "Connected", "Finished connect Ok"));
  // The marked one touched nothing; the other closed the connection and made it again.
  EXPECT_THAT(script_->take_calls(), ElementsAre("mkdir /slow", "disconnect", "connect"));
}

// A transfer may take the one queued right behind it and start it ahead of its turn: that one
// alone gets what was started, a command of another kind is never taken, and a transfer taken
// ahead that a cancel ends does not run, nor does what was started of it go to the one after.
TEST_F(SessionTest, ATransferStartsTheOneQueuedNextAndOnlyThatOneTakesIt) {
  auto handle = spawn();
  script_->listings["/a"] = dir_listing_new(path("/a"));
  script_->starts_ahead = true;
  block({"connect", "transfer c0"});
  ASSERT_TRUE(handle.send(connect_command()));
  const auto transfer = [&](std::string name, std::optional<std::uint64_t> mark = std::nullopt) {
    TransferRequest request;
    request.local_path = "/nonexistent/quillon/" + name;
    request.remote_dir = path("/a");
    request.remote_name = std::move(name);
    request.settings.exists_action = FileExistsAction::Overwrite;
    return TransferCommand{request, mark};
  };
  const std::vector<EngineCommand> commands = {transfer("a"),
                                               transfer("b"),
                                               MkdirCommand{path("/a/m")},
                                               transfer("c0"),
                                               transfer("c", handle.cancel_count()),
                                               transfer("d")};
  for (const auto& command : commands) ASSERT_TRUE(handle.send(command));
  open_gate();  // the connect goes on with every command queued behind it
  const auto end = std::chrono::steady_clock::now() + 10s;
  const auto seen = [&](const std::string& call) {
    std::lock_guard lock(script_->mutex);
    return std::find(script_->calls.begin(), script_->calls.end(), call) != script_->calls.end();
  };
  while (!seen("ahead c") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(1ms);
  handle.cancel();  // ends c0, and c, queued before the cancel
  std::vector<std::string> finished;
  for (const auto& f : events_of<CommandFinished>(wait_finished(7))) {
    finished.push_back(fmt::format("{} {}{}", command_kind_label(f.kind),
                                   command_result_name(f.result),
                                   f.another_queued() ? ", another queued" : ""));
  }
  EXPECT_THAT(finished, ElementsAre("connect Ok, another queued", "transfer Ok, another queued",
                                    "transfer Ok, another queued", "mkdir Ok, another queued",
                                    "transfer Cancelled, another queued",
                                    "transfer Cancelled, another queued", "transfer Ok"));
  std::vector<std::string> calls;
  for (auto& call : script_->take_calls()) {
    if (!call.starts_with("list ")) calls.push_back(std::move(call));
  }
  EXPECT_THAT(calls, ElementsAre("connect", "transfer a", "ahead b",
                                 "transfer b (started ahead as b)", "nothing ahead", "mkdir /a/m",
                                 "transfer c0", "ahead c", "transfer d", "nothing ahead"));
}

TEST_F(SessionTest, SilentStepTimesOutAfterTheConfiguredSeconds) {
  core::options_set_int(*options_, core::OptionId::Timeout, 1);
  auto handle = spawn();
  ASSERT_TRUE(handle.send(connect_command()));
  wait_finished();
  block({"raw"});
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(handle.send(RawCommand{"HANG"}));
  auto events = wait_finished();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 950ms);
  EXPECT_LT(elapsed, 2500ms);
  auto logs = events_of<LogMessage>(events);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].text, "The connection timed out after 1 seconds without activity");
  EXPECT_EQ(logs[0].kind, core::LogKind::Error);
  EXPECT_EQ(events_of<CommandFinished>(events).at(0).result, CommandResult::TimedOut);
}

TEST_F(SessionTest, QueuedCommandsStillRunAfterTheLastHandleIsDropped) {
  {
    auto handle = spawn();
    ASSERT_TRUE(handle.send(connect_command()));
    ASSERT_TRUE(handle.send(RawCommand{"ONE"}));
    ASSERT_TRUE(handle.send(RawCommand{"TWO"}));
  }
  auto events = wait_finished(3);
  EXPECT_THAT(kinds(events), ElementsAre("Connected", "Finished connect Ok", "Finished raw Ok",
                                         "Finished raw Ok"));
}

TEST_F(SessionTest, SendingToAnEndedSessionHandsTheCommandBack) {
  auto handle = spawn();
  auto copy = handle;
  // Ending the session: drop every command sender but keep the handle's other parts.
  handle.commands = EngineCommandSender{};
  copy.commands = EngineCommandSender{};
  std::this_thread::sleep_for(50ms);
  auto fresh = spawn();  // the runtime still works
  auto result = copy.send(RawCommand{"LOST"});
  ASSERT_FALSE(result);
  EXPECT_EQ(std::get<RawCommand>(result.error()).text, "LOST");
  // Replies to an ended session are dropped without failing.
  EXPECT_TRUE(copy.send(ReplyCommand{FileExistsAnswer{}, 1}));
}

}  // namespace
}  // namespace quillon::engine::testing
