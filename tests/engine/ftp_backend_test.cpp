// The FTP backend against a scripted server: connect and disconnect with QUIT, the answers
// that never wait, the operation frame, the keep-alive task and the quiet reconnect after the
// server closed an idle session just as a command went out.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>

#include "engine/factory.hpp"
#include "engine/ftp/backend.hpp"
#include "ftp_test_harness.hpp"
#include "support/fake_ftp_server.hpp"
#include "support/peer_server.hpp"

namespace quillon::engine::ftp {
namespace {

using namespace std::chrono_literals;
using core::LogKind;
using test::FakeFtpConnection;
using test::FakeFtpServer;
using testing::FtpHarness;
using testing::loopback_site;
using testing::password_credentials;

// Signs in, then answers NOOP and QUIT (QUIT only when `answer_quit`) until the client goes.
FakeFtpServer upkeep_server(std::vector<std::string> features = {}, bool answer_quit = true) {
  return FakeFtpServer([features, answer_quit](FakeFtpConnection& c) {
    c.sign_in(features);
    while (auto command = c.read_command(30s)) {
      if (*command == "NOOP") c.reply("200 NOOP ok");
      if (*command == "QUIT" && answer_quit) {
        c.reply("221 Goodbye");
        return;
      }
    }
  });
}

CommandResult connect(FtpHarness& h, FtpBackend& backend, std::uint16_t port) {
  h.new_command();
  return h.run(backend.connect(h.ctx, loopback_site(port), password_credentials("u", "p")));
}

void disconnect(FtpHarness& h, FtpBackend& backend) { h.run(backend.disconnect(h.ctx)); }

std::size_t count(const std::vector<std::string>& list, std::string_view item) {
  return static_cast<std::size_t>(std::count(list.begin(), list.end(), item));
}

TEST(FtpBackendFactory, BuildsTheFtpBackendForTheFtpProtocols) {
  for (core::Protocol protocol : {0, 3, 4, 6}) {
    auto backend = make_backend(protocol);
    ASSERT_NE(dynamic_cast<FtpBackend*>(backend.get()), nullptr) << protocol;
    EXPECT_FALSE(backend->is_connected());
    EXPECT_FALSE(backend->home_path());
  }
}

TEST(FtpBackend, ConnectAndDisconnect) {
  auto server = upkeep_server();
  FtpHarness h;
  FtpBackend backend;
  disconnect(h, backend);  // never connected: nothing is sent
  ASSERT_EQ(connect(h, backend, server.port()), CommandResult::Ok) << h.log_text();
  EXPECT_TRUE(backend.is_connected());
  EXPECT_EQ(backend.home_path(), core::server_path_root(core::ServerType::Unix));
  disconnect(h, backend);
  EXPECT_FALSE(backend.is_connected());
  EXPECT_FALSE(backend.home_path());
  EXPECT_EQ(server.commands().front(), "USER u");
  EXPECT_EQ(server.commands().back(), "QUIT");
  EXPECT_EQ(server.connections(), 1);
}

TEST(FtpBackend, ReconnectQuitsTheOldSessionFirst) {
  auto server = upkeep_server();
  FtpHarness h;
  FtpBackend backend;
  ASSERT_EQ(connect(h, backend, server.port()), CommandResult::Ok);
  ASSERT_EQ(connect(h, backend, server.port()), CommandResult::Ok);
  auto commands = server.commands();
  auto quit = std::find(commands.begin(), commands.end(), "QUIT");
  ASSERT_NE(quit, commands.end());
  EXPECT_EQ(*(quit + 1), "USER u");  // the second sign-in follows the QUIT
  EXPECT_EQ(server.connections(), 2);
  EXPECT_TRUE(backend.is_connected());
}

TEST(FtpBackend, UnansweredQuitCostsFiveSeconds) {
  auto server = upkeep_server({}, /*answer_quit=*/false);
  FtpHarness h;
  h.set(core::OptionId::Timeout, "60");
  FtpBackend backend;
  ASSERT_EQ(connect(h, backend, server.port()), CommandResult::Ok);
  const auto start = std::chrono::steady_clock::now();
  disconnect(h, backend);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 4500ms);
  EXPECT_LT(elapsed, 8s);
  EXPECT_FALSE(backend.is_connected());
}

TEST(FtpBackend, FailedConnectLeavesNoSession) {
  FakeFtpServer server([](FakeFtpConnection& c) {
    c.reply("220 Ready");
    c.expect("USER", "530 Not you");
  });
  FtpHarness h;
  // The refused user is asked for again; the user declines, and the refusal stands.
  h.answer_prompts([](const EnginePrompt&) -> std::optional<PromptAnswer> {
    return PromptAnswer{PasswordAnswer{"", std::nullopt, true}};
  });
  FtpBackend backend;
  EXPECT_EQ(connect(h, backend, server.port()), CommandResult::FailedFinal);
  EXPECT_FALSE(backend.is_connected());
  EXPECT_FALSE(backend.home_path());
  EXPECT_FALSE(backend.shared()->session);
}

TEST(FtpBackend, ResumeAnswersFromTheFeatures) {
  struct {
    std::vector<std::string> features;
    bool download;
  } cases[] = {
      {{"SIZE", "MDTM"}, false},
      {{"SIZE", "MDTM", "REST STREAM"}, true},
      {{}, true},  // FEAT refused: an old server is trusted to resume
      {{"CLNT"}, true},
  };
  for (const auto& c : cases) {
    auto server = upkeep_server(c.features);
    FtpHarness h;
    FtpBackend backend;
    ASSERT_EQ(connect(h, backend, server.port()), CommandResult::Ok);
    EXPECT_EQ(backend.can_resume(false), c.download) << c.features.size();
    EXPECT_TRUE(backend.can_resume(true));
  }
}

TEST(FtpBackend, OperationFrame) {
  auto server = upkeep_server();
  FtpHarness h;
  FtpBackend backend;
  h.new_command();
  auto never = h.run(backend.run_operation(h.ctx, [](FtpSession&) -> Task<CommandResult> {
    ADD_FAILURE() << "the body ran without a session";
    co_return CommandResult::Ok;
  }));
  EXPECT_EQ(never, CommandResult::NotConnected);
  EXPECT_TRUE(h.logged(LogKind::Error, "Not connected."));

  ASSERT_EQ(connect(h, backend, server.port()), CommandResult::Ok);
  // While an operation runs, the answers come from the caches at once.
  std::promise<void> entered;
  std::promise<void> release;
  auto running = h.start(backend.run_operation(h.ctx, [&](FtpSession& s) -> Task<CommandResult> {
    entered.set_value();
    release.get_future().wait();
    s.current_dir = core::server_path_parse("/elsewhere", core::ServerType::Unix);
    co_return CommandResult::Ok;
  }));
  entered.get_future().wait();
  EXPECT_TRUE(backend.is_connected());
  EXPECT_TRUE(backend.can_resume(false));
  release.set_value();
  EXPECT_EQ(running.get(), CommandResult::Ok);
  EXPECT_EQ(backend.home_path(), core::server_path_parse("/elsewhere", core::ServerType::Unix));

  // An operation that loses the control connection drops the session.
  auto lost = h.run(backend.run_operation(h.ctx, [](FtpSession& s) -> Task<CommandResult> {
    s.connected = false;
    co_return CommandResult::TimedOut;
  }));
  EXPECT_EQ(lost, CommandResult::TimedOut);
  EXPECT_FALSE(backend.is_connected());
  EXPECT_FALSE(backend.home_path());
  EXPECT_FALSE(backend.shared()->session);
}

// Waits until the server has seen `n` NOOP commands; the time it took, or none.
std::optional<std::chrono::milliseconds> wait_for_noops(const FakeFtpServer& server, std::size_t n,
                                                        std::chrono::milliseconds limit = 5s) {
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < limit) {
    if (count(server.commands(), "NOOP") >= n) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
    }
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

TEST(FtpBackend, KeepAliveOnAnIdleConnection) {
  auto server = upkeep_server();
  FtpHarness h;
  h.set(core::OptionId::FtpKeepAliveCommands, "1");
  FtpBackend backend;
  backend.set_keep_alive_timing(100ms, 500ms);
  ASSERT_EQ(connect(h, backend, server.port()), CommandResult::Ok);
  // The first after half a second of silence, the next half a second after that one.
  auto first = wait_for_noops(server, 1);
  ASSERT_TRUE(first);
  EXPECT_GE(*first, 450ms);
  auto second = wait_for_noops(server, 2);
  ASSERT_TRUE(second);
  EXPECT_GE(*second, 450ms);
  EXPECT_TRUE(h.logged(LogKind::Status, "Sending a keep-alive command"));
  disconnect(h, backend);
  const auto after = count(server.commands(), "NOOP");
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(count(server.commands(), "NOOP"), after);
}

TEST(FtpBackend, KeepAliveRespectsTheOptionAndRunningOperations) {
  auto server = upkeep_server();
  FtpHarness h;
  FtpBackend backend;
  backend.set_keep_alive_timing(100ms, 300ms);
  ASSERT_EQ(connect(h, backend, server.port()), CommandResult::Ok);
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(count(server.commands(), "NOOP"), 0u);  // option off

  h.new_command();
  // The count is taken before the operation lets go: once it does, the stale session is
  // due a NOOP at the next cycle, which may come before this thread looks again.
  std::size_t noops_while_busy = 99;
  auto busy = h.run(backend.run_operation(h.ctx, [&](FtpSession&) -> Task<CommandResult> {
    // Switched on while this operation holds the session: the cycles give way. (Switched on
    // before it, a cycle could find the idle session first on a busy machine.)
    h.set(core::OptionId::FtpKeepAliveCommands, "1");
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 900ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
    noops_while_busy = count(server.commands(), "NOOP");
    co_return CommandResult::Ok;
  }));
  EXPECT_EQ(busy, CommandResult::Ok);
  EXPECT_EQ(noops_while_busy, 0u);
  EXPECT_TRUE(wait_for_noops(server, 1));
}

// A connection the server closes while it is idle: our end is closed at once rather than left
// half-closed, no keep-alive command goes to it, and the next operation connects again.
TEST(FtpBackend, AConnectionClosedWhileIdleIsLetGoAndTheNextOperationConnectsAgain) {
  std::atomic<int> accepted = 0;
  FakeFtpServer server([&](FakeFtpConnection& c) {
    c.sign_in();
    if (accepted++ == 0) return c.close();
    while (auto command = c.read_command(10s)) {
      if (*command == "QUIT") return c.reply("221 Goodbye");
      c.reply(command->starts_with("MKD") ? "257 \"/a/b\" created" : "250 OK");
    }
  });
  FtpHarness h;
  h.set(core::OptionId::FtpKeepAliveCommands, "1");
  FtpBackend backend;
  backend.set_keep_alive_timing(100ms, 200ms);
  ASSERT_EQ(connect(h, backend, server.port()), CommandResult::Ok);
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(test::server_closed_connection(server.port()));
  EXPECT_EQ(count(h.sent_commands(), "NOOP"), 0u);
  EXPECT_TRUE(backend.is_connected());

  h.clear_events();
  h.new_command();
  EXPECT_EQ(
      h.run(backend.mkdir(h.ctx, *core::server_path_parse("/a/b", core::ServerType::Unix)), 10s),
      CommandResult::Ok)
      << h.log_text();
  EXPECT_EQ(server.connections(), 2);
  EXPECT_TRUE(
      h.logged(LogKind::Status,
               "The server closed the connection while it was idle, connecting again\u2026"));
  EXPECT_TRUE(backend.is_connected());
}

// The server's idle time-out striking as the first command of an operation goes out (after the
// frame found the connection quiet): a connection the server ended before it answered
// anything is connected again once and the operation runs on the new one, without an error;
// one that goes after the operation had answers, or that merely falls silent, is not.
TEST(FtpBackend, AnOperationMetByTheIdleTimeOutRunsAgainOnANewConnection) {
  enum class End { Farewell, Close, AfterAnAnswer, Silence };
  const struct Case {
    const char* what;
    End end;
    CommandResult result;
    int connections;
  } cases[] = {
      {"421 to the first command", End::Farewell, CommandResult::Ok, 2},
      {"closed at the first command", End::Close, CommandResult::Ok, 2},
      {"421 after an answer", End::AfterAnAnswer, CommandResult::TimedOut, 1},
      {"no answer at all", End::Silence, CommandResult::TimedOut, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> accepted = 0;
    FakeFtpServer server([&](FakeFtpConnection& conn) {
      const bool first = accepted++ == 0;
      conn.sign_in();
      for (;;) {
        auto command = conn.read_command(first && c.end == End::Silence ? 5s : 30s);
        if (!command) return;
        if (*command == "QUIT") return conn.reply("221 Goodbye");
        if (!first) {
          conn.reply(command->starts_with("MKD") ? "257 \"/a/b\" created" : "250 OK");
          continue;
        }
        switch (c.end) {
          case End::Farewell:
            conn.reply("421 Timeout.");
            return conn.close();
          case End::Close:
            return conn.close();
          case End::AfterAnAnswer:
            if (command->starts_with("MKD")) {
              conn.reply("550 Missing parent");
              continue;
            }
            conn.reply("421 Timeout.");
            return conn.close();
          case End::Silence:
            continue;
        }
      }
    });
    FtpHarness h;
    h.set(core::OptionId::Timeout, "2");
    FtpBackend backend;
    ASSERT_EQ(connect(h, backend, server.port()), CommandResult::Ok);
    h.clear_events();
    h.new_command();
    EXPECT_EQ(
        h.run(backend.mkdir(h.ctx, *core::server_path_parse("/a/b", core::ServerType::Unix)), 10s),
        c.result)
        << h.log_text();
    EXPECT_EQ(server.connections(), c.connections);
    if (c.result == CommandResult::Ok) {
      EXPECT_TRUE(backend.is_connected());
      EXPECT_TRUE(
          h.logged(LogKind::Status,
                   "The server closed the connection while it was idle, connecting again\u2026"));
      EXPECT_EQ(count(h.sent_commands(), "MKD /a/b"), 2u);
      EXPECT_FALSE(h.logged(LogKind::Error, "Could not create folder /a/b"));
    } else {
      EXPECT_FALSE(backend.is_connected());
    }
  }
}

// A 421 that ends a session which was busy, not idle, is said as the server's words, and never
// as the idle time-out's quiet reconnect: in place of the end of a listing, or as the answer
// to the first command after the sign-in (which ends the connect).
TEST(FtpBackend, AFarewellOfABusySessionIsSaidWithTheServersWords) {
  const auto idle_line =
      "The server closed the connection while it was idle, connecting again\u2026";
  {
    FakeFtpServer server([](FakeFtpConnection& c) {
      c.sign_in();
      for (;;) {
        auto command = c.read_command();
        if (!command || *command == "QUIT") return;
        if (command->starts_with("CWD")) {
          c.reply("250 OK");
        } else if (command->starts_with("PWD")) {
          c.reply("257 \"/up\"");
        } else if (*command == "PASV") {
          const std::uint16_t port = c.listen_data();
          c.reply(
              fmt::format("227 Entering Passive Mode (127,0,0,1,{},{})", port >> 8, port & 0xFF));
        } else if (command->starts_with("LIST")) {
          c.reply("150 Here comes the listing");
          const int fd = c.accept_data();
          if (fd < 0) return c.fail("no data connection");
          FakeFtpConnection::send_and_close(fd, "-rw-r--r-- 1 u g 5 Jan 01 2026 a.txt\r\n");
          c.reply("421 Idle timeout, closing");
          return c.close();
        } else {
          c.reply("200 OK");
        }
      }
    });
    FtpHarness h;
    FtpBackend backend;
    ASSERT_EQ(connect(h, backend, server.port()), CommandResult::Ok) << h.log_text();
    h.clear_events();
    h.new_command();
    const auto listed = h.run(backend.list(
        h.ctx, *core::server_path_parse("/up", core::ServerType::Unix), "", true, false, false));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), CommandResult::TimedOut);
    EXPECT_TRUE(h.logged(LogKind::Error, "The server closed the connection: Idle timeout, closing"))
        << h.log_text();
    EXPECT_FALSE(backend.is_connected());
    // The next command connects again as after any lost connection, not as after idleness.
    h.new_command();
    (void)h.run(backend.mkdir(h.ctx, *core::server_path_parse("/up/b", core::ServerType::Unix)));
    EXPECT_FALSE(h.logged(LogKind::Status, idle_line)) << h.log_text();
    EXPECT_EQ(h.log_text().find("refused the transfer command"), std::string::npos) << h.log_text();
  }
  {
    FakeFtpServer server([](FakeFtpConnection& c) {
      c.reply("220 Ready");
      c.expect("USER", "331 Password");
      c.expect("PASS", "230 Signed in");
      (void)c.read_command();
      c.reply("421 Too many users of this account, closing");
      c.close();
    });
    FtpHarness h;
    FtpBackend backend;
    EXPECT_NE(connect(h, backend, server.port()), CommandResult::Ok);
    EXPECT_TRUE(h.logged(LogKind::Error,
                         "The server closed the connection: Too many users of this account, "
                         "closing"))
        << h.log_text();
    EXPECT_FALSE(backend.is_connected());
  }
}

}  // namespace
}  // namespace quillon::engine::ftp
