// Prompts to the user: request ids, answers, cancels, stale and orphaned answers, and the
// prompt lock.
#include "engine/prompt.hpp"

#include <gtest/gtest.h>

#include "engine/bridge.hpp"
#include "engine_fixture.hpp"
#include "support/partial_download.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::testing {
namespace {

using ::testing::ElementsAre;

class PromptTest : public EngineTest {
 protected:
  // A download whose local target exists, with the file-exists action Ask.
  TransferCommand ask_download(const std::string& name = "f") {
    test::write_file(dir_ / name, "local");
    TransferRequest request;
    request.local_path = (dir_ / name).string();
    request.remote_dir = path("/r");
    request.remote_name = name;
    request.size = 10;
    request.settings.exists_action = FileExistsAction::Ask;
    return TransferCommand{request};
  }
  void connect(EngineHandle& handle) {
    auto listing = dir_listing_new(path("/r"));
    DirEntry entry;
    entry.name = "f";
    entry.size = 10;
    entry.mtime = core::FileTime(std::chrono::hours(480'000));
    listing.entries.push_back(entry);
    entry.name = "g";
    entry.mtime.reset();
    listing.entries.push_back(entry);
    script_->listings["/r"] = listing;
    ASSERT_TRUE(handle.send(connect_command()));
    wait_finished();
  }
  test::TempDir dir_;
};

TEST_F(PromptTest, AnsweredPromptDecidesTheTransfer) {
  auto handle = spawn();
  connect(handle);
  ASSERT_TRUE(handle.send(ask_download()));
  auto prompt = wait_for<PromptEvent>();
  ASSERT_TRUE(prompt);
  EXPECT_GT(prompt->request_id, 0u);
  ASSERT_EQ(engine_prompt_kind(prompt->prompt), 0);
  const auto& asked = std::get<FileExistsPrompt>(prompt->prompt);
  EXPECT_TRUE(asked.download);
  EXPECT_TRUE(asked.can_resume);
  EXPECT_EQ(asked.local_size, std::optional<std::uint64_t>(5));
  EXPECT_EQ(asked.remote_size, std::optional<std::uint64_t>(10));
  EXPECT_EQ(asked.remote_name, "f");
  EXPECT_TRUE(asked.local_time);
  ASSERT_TRUE(handle.send(
      ReplyCommand{FileExistsAnswer{std::nullopt, FileExistsAction::Resume}, prompt->request_id}));
  auto events = wait_finished();
  EXPECT_EQ(events_of<CommandFinished>(events).at(0).result, CommandResult::Ok);
  ASSERT_EQ(script_->transfers.size(), 1u);
  EXPECT_TRUE(script_->transfers[0].settings.resume);
}

// The question proposes the name "Keep both" would take without one: the first of "name (n)"
// that the target side does not hold, in the local folder of a download and in the server's
// folder of an upload.
TEST_F(PromptTest, TheQuestionProposesTheFirstFreeName) {
  auto handle = spawn();
  connect(handle);
  test::write_file(dir_ / "f (1)", "taken too");
  ASSERT_TRUE(handle.send(ask_download()));
  auto prompt = wait_for<PromptEvent>();
  ASSERT_TRUE(prompt);
  EXPECT_EQ(std::get<FileExistsPrompt>(prompt->prompt).free_name, "f (2)");
  ASSERT_TRUE(handle.send(
      ReplyCommand{FileExistsAnswer{std::nullopt, FileExistsAction::Skip}, prompt->request_id}));
  wait_finished();

  TransferCommand upload = ask_download("g");
  upload.request.settings.upload = true;
  ASSERT_TRUE(handle.send(std::move(upload)));
  prompt = wait_for<PromptEvent>();
  ASSERT_TRUE(prompt);
  EXPECT_EQ(std::get<FileExistsPrompt>(prompt->prompt).free_name, "g (1)");
  ASSERT_TRUE(handle.send(
      ReplyCommand{FileExistsAnswer{std::nullopt, FileExistsAction::Skip}, prompt->request_id}));
  wait_finished();
}

// The session marks a download's new file with the server and the remote file; the prompt for
// a target carrying this item's mark says it is the item's own partial download, and one
// carrying another item's mark (or none) is not taken for it.
TEST_F(PromptTest, TheItemsOwnPartialDownloadIsRecognisedByItsMark) {
  auto handle = spawn();
  connect(handle);
  const auto ask = [&](std::optional<std::string> mark) {
    TransferCommand command = ask_download();
    const std::string local = command.request.local_path;
    if (mark) test::mark_partial_download(local, *mark);
    EXPECT_TRUE(handle.send(std::move(command)));
    auto prompt = wait_for<PromptEvent>();
    EXPECT_TRUE(prompt);
    const bool own = std::get<FileExistsPrompt>(prompt->prompt).partial_copy;
    EXPECT_TRUE(handle.send(
        ReplyCommand{FileExistsAnswer{std::nullopt, FileExistsAction::Skip}, prompt->request_id}));
    wait_finished();
    return own;
  };
  EXPECT_FALSE(ask(std::nullopt));
  // What the backend was handed to mark a new file with, for the same download.
  ASSERT_TRUE(handle.send(TransferCommand{[&] {
    auto request = ask_download().request;
    request.local_path = (dir_ / "new").string();
    return request;
  }()}));
  wait_finished();
  ASSERT_EQ(script_->transfers.size(), 1u);
  const std::string mark = script_->transfers[0].partial_mark;
  ASSERT_FALSE(mark.empty());
  EXPECT_NE(mark.find("/r/f"), std::string::npos) << mark;
  EXPECT_TRUE(ask(mark));
  EXPECT_FALSE(ask(mark + "0"));  // the remote file has another size or time now
}

// The server names no time for the file: a file written again at the same size would look the
// same, so the download carries no mark to be trusted.
TEST_F(PromptTest, AFileWithoutATimeGetsNoMark) {
  auto handle = spawn();
  connect(handle);
  auto request = ask_download("g").request;
  request.local_path = (dir_ / "new").string();
  ASSERT_TRUE(handle.send(TransferCommand{request}));
  wait_finished();
  ASSERT_EQ(script_->transfers.size(), 1u);
  EXPECT_EQ(script_->transfers[0].partial_mark, "");
}

TEST_F(PromptTest, CancelledPromptEndsTheTransferAndItsLateAnswerIsDiscarded) {
  auto handle = spawn();
  connect(handle);
  ASSERT_TRUE(handle.send(ask_download()));
  auto first = wait_for<PromptEvent>();
  ASSERT_TRUE(first);
  handle.cancel();
  auto events = wait_finished();
  EXPECT_THAT(kinds(events),
              ElementsAre("Finished transfer Cancelled"));  // no transfer, no message
  EXPECT_TRUE(script_->transfers.empty());

  ASSERT_TRUE(handle.send(ask_download("g")));
  auto second = wait_for<PromptEvent>();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->request_id, first->request_id + 1);
  // The user answers the first prompt after all: ignored; the second still waits.
  ASSERT_TRUE(handle.send(ReplyCommand{FileExistsAnswer{std::nullopt, FileExistsAction::Overwrite},
                                       first->request_id}));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(handle.is_busy());
  EXPECT_TRUE(script_->transfers.empty());
  ASSERT_TRUE(handle.send(
      ReplyCommand{FileExistsAnswer{std::nullopt, FileExistsAction::Skip}, second->request_id}));
  events = wait_finished();
  EXPECT_THAT(kinds(events),
              ElementsAre("Log Skipping download of g", "Finished transfer Skipped"));
}

TEST_F(PromptTest, AnswerOfAnotherFormCountsAsNoAnswer) {
  auto handle = spawn();
  connect(handle);
  ASSERT_TRUE(handle.send(ask_download()));
  const auto prompt = wait_for<PromptEvent>();
  ASSERT_TRUE(prompt);
  ASSERT_TRUE(handle.send(ReplyCommand{CertificateAnswer{true, true, false}, prompt->request_id}));
  auto events = wait_finished();
  EXPECT_EQ(events_of<CommandFinished>(events).at(0).result, CommandResult::Cancelled);
  EXPECT_TRUE(script_->transfers.empty());
}

TEST_F(PromptTest, RenameAnswerRetriesUnderTheNewName) {
  auto handle = spawn();
  connect(handle);
  ASSERT_TRUE(handle.send(ask_download()));
  const auto prompt = wait_for<PromptEvent>();
  ASSERT_TRUE(prompt);
  // The new local name does not exist yet: no second question.
  ASSERT_TRUE(handle.send(
      ReplyCommand{FileExistsAnswer{"f-copy", FileExistsAction::Rename}, prompt->request_id}));
  auto events = wait_finished();
  EXPECT_EQ(events_of<CommandFinished>(events).at(0).result, CommandResult::Ok);
  ASSERT_EQ(script_->transfers.size(), 1u);
  EXPECT_EQ(script_->transfers[0].local_path, (dir_ / "f-copy").string());
}

// Two sessions asking at the same time get different request ids.
TEST_F(PromptTest, RequestIdsAreUniqueAcrossSessions) {
  auto first = spawn(1);
  auto second = spawn(2);
  connect(first);
  connect(second);
  ASSERT_TRUE(first.send(ask_download("f")));
  const auto a = wait_for<PromptEvent>();
  ASSERT_TRUE(second.send(ask_download("g")));
  const auto b = wait_for<PromptEvent>();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->request_id, b->request_id);
  first.cancel();
  second.cancel();
  wait_finished(2);
}

TEST_F(PromptTest, OrphanedPromptEndsWhenTheHandleIsGone) {
  {
    auto handle = spawn();
    connect(handle);
    ASSERT_TRUE(handle.send(ask_download()));
    ASSERT_TRUE(wait_for<PromptEvent>());
  }
  auto events = wait_finished();
  EXPECT_EQ(events_of<CommandFinished>(events).at(0).result, CommandResult::Cancelled);
  EXPECT_TRUE(script_->transfers.empty());
}

TEST_F(PromptTest, SecondPromptOfASessionWaitsForTheFirst) {
  // Two operations of one session ask at once: the second prompt goes out only after the
  // first is answered, with the next request id.
  auto [answer_tx, answer_rx] = make_channel<PromptAnswerPair>();
  CommandContext ctx;
  ctx.options = options_;
  ctx.events.channel = events_tx_;
  ctx.cancel = std::make_shared<CancelSignal>();
  ctx.prompt_lock = std::make_shared<PromptLock>();
  ctx.prompt_lock->answers = std::move(answer_rx);
  auto strand = *runtime_.handle()->make_strand();
  auto ask = [](CommandContext ctx, std::string host) -> asio::awaitable<std::string> {
    // Named first: g++ 12 destroys braced temporaries of a co_await expression twice.
    EnginePrompt prompt = PasswordPrompt{0, host, "", "", ""};
    auto answer = co_await engine_ask_user(ctx, std::move(prompt));
    if (!answer) co_return "none";
    co_return std::get<PasswordAnswer>(*answer).password;
  };
  auto first = asio::co_spawn(strand, ask(ctx, "one"), asio::use_future);
  auto p1 = wait_for<PromptEvent>();
  ASSERT_TRUE(p1);
  auto second = asio::co_spawn(strand, ask(ctx, "two"), asio::use_future);
  EXPECT_FALSE(wait_for<PromptEvent>(nullptr, 100ms));
  ASSERT_TRUE(answer_tx.send({p1->request_id, PasswordAnswer{"secret-1", std::nullopt, false}}));
  auto p2 = wait_for<PromptEvent>();
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->request_id, p1->request_id + 1);
  EXPECT_EQ(std::get<PasswordPrompt>(p2->prompt).host, "two");
  ASSERT_TRUE(answer_tx.send({p2->request_id, PasswordAnswer{"secret-2", std::nullopt, false}}));
  EXPECT_EQ(first.get(), "secret-1");
  EXPECT_EQ(second.get(), "secret-2");
}

}  // namespace
}  // namespace quillon::engine::testing
