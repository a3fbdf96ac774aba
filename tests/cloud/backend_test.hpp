/*
 * Each helper wraps one backend operation in a coroutine, hands it a context from pooled() and
 * blocks in run() until the result is there, so a test reads as plain sequential calls. The
 * operations share backend_, and connect() gives it copies of site_ and credentials_, so both must
 * be filled before that call. connect_answering() spawns its coroutine itself instead, because the
 * test thread has to read events and send answers while the connect is still going on. The log
 * helpers take the lines they read, so a check sees what was logged since the previous one.
 */
#pragma once
// Runs a cloud backend's operations from the test thread as an engine session would: every
// argument copied into the coroutine, file work on the runtime's blocking pool. A service's
// test fixture derives from BackendTest<ItsBackend> and fills site_ and credentials_.
#include <gmock/gmock.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cloud_fixture.hpp"
#include "engine/prompt.hpp"
#include "support/partial_download.hpp"

namespace quillon::engine::cloud::testing {

template <class Backend>
class BackendTest : public CloudTest {
 protected:
  // Changes site_ alone. A connect works on a copy made when it is called, so a setting written
  // afterwards has no effect until the next connect.
  void set(const std::string& key, const std::string& value) {
    core::server_set_extra_setting(site_, key, value);
  }
  CommandContext pooled() {
    CommandContext ctx = context();
    ctx.blocking = runtime_.handle()->blocking;
    return ctx;
  }
  CommandResult connect(Backend& backend) {
    // The lambda captures nothing and takes its data as parameters, because parameters taken by
    // value live in the coroutine frame while captures live in the temporary closure. The backend
    // goes in by reference and must outlive the call.
    return run([](Backend& b, CommandContext ctx, core::Server site,
                  core::Credentials credentials) -> Task<CommandResult> {
      co_return co_await b.connect(ctx, site, credentials);
    }(backend, pooled(), site_, credentials_));
  }
  CommandResult connect() { return connect(backend_); }
  // Connects with the window's prompt channel open: the password prompt the connect sends is
  // answered with `answer`. The prompt (none when none came) and the connect's result.
  std::pair<std::optional<PasswordPrompt>, CommandResult> connect_answering(PasswordAnswer answer) {
    auto [answer_tx, answer_rx] = make_channel<PromptAnswerPair>();
    CommandContext ctx = pooled();
    // The receiving end goes into the context and the sending end stays here. It has to be in
    // place before the spawn, as ctx is copied into the coroutine.
    ctx.prompt_lock = std::make_shared<PromptLock>();
    ctx.prompt_lock->answers = std::move(answer_rx);
    // The closure is gone once this statement ends, while the coroutine may still be running, so a
    // capture would dangle here.
    auto done = asio::co_spawn(
        *runtime_.handle()->make_strand(),
        [](Backend& b, CommandContext ctx, core::Server site,
           core::Credentials credentials) -> Task<CommandResult> {
          co_return co_await b.connect(ctx, site, credentials);
        }(backend_, ctx, site_, credentials_),
        asio::use_future);
    std::optional<PasswordPrompt> asked;
    // Looks for events every 10 ms until a password prompt was seen or the connect is over, so a
    // connect that sends no prompt ends the loop too. Events that are not prompts are dropped
    // here.
    while (!asked && done.wait_for(10ms) != std::future_status::ready) {
      std::vector<EngineEventPair> pairs;
      events_rx_.drain(pairs);
      for (auto& [id, event] : pairs) {
        auto* prompt = std::get_if<PromptEvent>(&event);
        if (prompt == nullptr) continue;
        if (auto* password = std::get_if<PasswordPrompt>(&prompt->prompt)) asked = *password;
        // Any prompt is answered, of whatever kind, under the request id it came with. One that is
        // not for a password leaves asked empty, and the loop goes on.
        EXPECT_TRUE(answer_tx.send({prompt->request_id, answer}));
      }
    }
    EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
    // get() also rethrows what the coroutine threw.
    return {asked, done.get()};
  }
  ListResult list(Backend& backend, core::ServerPath folder, std::string text = "") {
    return run([](Backend& b, CommandContext ctx, core::ServerPath folder,
                  std::string text) -> Task<ListResult> {
      co_return co_await b.list(ctx, folder, text, false, false, false);
    }(backend, pooled(), std::move(folder), std::move(text)));
  }
  ListResult list(core::ServerPath folder, std::string text = "") {
    return list(backend_, std::move(folder), std::move(text));
  }
  CommandResult mkdir(std::vector<std::string> segments) {
    return run([](Backend& b, CommandContext ctx, core::ServerPath p) -> Task<CommandResult> {
      co_return co_await b.mkdir(ctx, p);
    }(backend_, pooled(), unix_path(std::move(segments))));
  }
  CommandResult rmdir(std::vector<std::string> segments, std::string name) {
    return run([](Backend& b, CommandContext ctx, core::ServerPath p,
                  std::string name) -> Task<CommandResult> {
      co_return co_await b.rmdir(ctx, p, name);
    }(backend_, pooled(), unix_path(std::move(segments)), std::move(name)));
  }
  CommandResult remove(std::vector<std::string> segments, std::vector<std::string> names) {
    return run([](Backend& b, CommandContext ctx, core::ServerPath p,
                  std::vector<std::string> names) -> Task<CommandResult> {
      co_return co_await b.delete_files(ctx, p, names);
    }(backend_, pooled(), unix_path(std::move(segments)), std::move(names)));
  }
  CommandResult rename(std::vector<std::string> from, std::string from_name,
                       std::vector<std::string> to, std::string to_name) {
    return run([](Backend& b, CommandContext ctx, core::ServerPath from, std::string from_name,
                  core::ServerPath to, std::string to_name) -> Task<CommandResult> {
      co_return co_await b.rename(ctx, from, from_name, to, to_name);
    }(backend_, pooled(), unix_path(std::move(from)), std::move(from_name),
                                                            unix_path(std::move(to)),
                                                            std::move(to_name)));
  }
  CommandResult transfer(bool upload, const std::filesystem::path& local,
                         std::vector<std::string> folder, std::string name, bool resume = false,
                         bool preserve = false) {
    // The request is built here and moved into the coroutine as a parameter, so the reference-free
    // copy r stays alive in its frame for as long as the transfer runs.
    TransferRequest request;
    request.local_path = local.string();
    request.remote_dir = unix_path(std::move(folder));
    request.remote_name = std::move(name);
    request.settings.upload = upload;
    request.settings.resume = resume;
    request.partial_mark = test::kDownloadMark;
    request.settings.preserve_times = preserve;
    return run([](Backend& b, CommandContext ctx, TransferRequest r) -> Task<CommandResult> {
      co_return co_await b.transfer(ctx, r);
    }(backend_, pooled(), std::move(request)));
  }
  // Renames and what each must give: its result and, when not empty, a line of the log.
  struct RenameCase {
    std::vector<std::string> from;
    std::string from_name;
    std::vector<std::string> to;
    std::string to_name;
    CommandResult result;
    std::string line;
  };
  void expect_renames(const std::vector<RenameCase>& cases) {
    for (const auto& c : cases) {
      // Empties the log first, so that a line found below can come from this rename and not from
      // an earlier case.
      log_texts();
      EXPECT_EQ(rename(c.from, c.from_name, c.to, c.to_name), c.result)
          << c.from_name << " to " << c.to_name;
      if (!c.line.empty()) {
        EXPECT_THAT(log_texts(), ::testing::Contains(c.line));
      }
    }
  }
  // How many times the log holds exactly this line (the lines are taken).
  std::size_t count_lines(std::string_view line) {
    const auto lines = log_texts();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }

  core::Server site_;
  core::Credentials credentials_;
  Backend backend_;
};

}  // namespace quillon::engine::cloud::testing
