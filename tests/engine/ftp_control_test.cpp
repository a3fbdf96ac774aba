// The FTP control connection against a scripted server: reply framing over the wire, the
// line and reply limits, servers that close or stay silent, cancellation, command checks,
// character sets, the transfer type and the report of failed steps.
#include <gtest/gtest.h>

#include "engine/ftp/session.hpp"
#include "ftp_test_harness.hpp"
#include "support/fake_ftp_server.hpp"

namespace quillon::engine::ftp {
namespace {

using namespace std::chrono_literals;
using core::LogKind;
using test::FakeFtpConnection;
using test::FakeFtpServer;
using testing::FtpHarness;
using testing::with_raw_session;

using ReplyResult = std::expected<FtpReply, CommandResult>;

// Sends `bytes` at once, then waits for the client to go.
FakeFtpServer serving(std::string bytes, bool close_after = false) {
  // The server keeps this handler and runs it after serving() has returned, so both values are
  // captured by copy; references would dangle.
  return FakeFtpServer([bytes, close_after](FakeFtpConnection& c) {
    c.send(bytes);
    if (close_after) {
      c.close();
      return;
    }
    // Holding the connection open makes the client see silence after the bytes, not a close. A
    // test that ends sooner than this wait therefore ended through the client's own checks or
    // limits.
    c.wait_closed(30s);
  });
}

struct ReadOutcome {
  ReplyResult reply;
  // Copied from the session inside the coroutine, while the session is still at hand, so that
  // tests can check whether the outcome also took the connection down.
  bool connected = false;
};

ReadOutcome read_one_reply(FtpHarness& h, std::uint16_t port, bool with_context = true) {
  return with_raw_session(h, port, [&](FtpSession& s) -> Task<ReadOutcome> {
    // A null context takes away the place to log to, which the deadline test without context
    // relies on.
    auto reply = co_await ftp_read_reply(s, with_context ? &h.ctx : nullptr);
    co_return ReadOutcome{std::move(reply), s.connected};
  });
}

// A code followed by a hyphen opens a multi-line reply, which ends at the first line with the same
// code and no hyphen. In the first case "421 Bye" is therefore only text inside the 220 reply. In
// the second a bare "230" is enough to end it, and "extra" stays unread. The last two cases show
// that repeated carriage returns are stripped and that a lone line feed ends a line.
TEST(FtpControlReplies, MultiLineRepliesOverTheWire) {
  struct {
    std::string bytes;
    std::uint16_t code;
    std::vector<std::string> lines;
  } cases[] = {
      {"220-Hello\r\n421 Bye\r\n220 Ready\r\n", 220, {"220-Hello", "421 Bye", "220 Ready"}},
      {"230-Welcome\r\n230-more\r\n230\r\nextra\r\n", 230, {"230-Welcome", "230-more", "230"}},
      {"200 ok\r\r\n", 200, {"200 ok"}},
      {"150-Opening\n150 Done\n", 150, {"150-Opening", "150 Done"}},
  };
  for (const auto& c : cases) {
    // The server stays connected after sending, so the reply has to be recognised as complete from
    // its framing and not from the end of the stream.
    auto server = serving(c.bytes);
    FtpHarness h;
    auto outcome = read_one_reply(h, server.port());
    ASSERT_TRUE(outcome.reply) << c.bytes;
    EXPECT_EQ(outcome.reply->code, c.code);
    EXPECT_EQ(outcome.reply->lines, c.lines);
    EXPECT_TRUE(outcome.connected);
    std::vector<std::string> logged;
    for (const auto& log : h.logs()) {
      if (log.kind == LogKind::Reply) logged.push_back(log.text);
    }
    // Other kinds of log entry are filtered out first. The reply lines must be logged in order,
    // and what follows the final line must not appear.
    EXPECT_EQ(logged, c.lines);
  }
}

TEST(FtpControlReplies, BrokenRepliesEndTheConnection) {
  // As many bytes as the longest accepted line, but with no line end among them, so the reader has
  // to give up without finding one.
  std::string long_line(65536, 'a');
  // 1001 lines in all, none of which closes the reply. The server then stays connected, so the
  // line limit has to end the read before any timeout does.
  std::string many_lines = "250-start\r\n";
  for (int i = 0; i < 1000; ++i) many_lines += "250-more\r\n";
  struct {
    std::string name;
    std::string bytes;
    // Set only where the close itself is the fault being tested. In the other cases the connection
    // remains open, so the error must come from the bytes.
    bool close_after;
    std::string error;
  } cases[] = {
      {"closed mid-reply", "200-start\r\n", true, "The server closed the connection"},
      {"closed before a reply", "", true, "The server closed the connection"},
      {"line too long", long_line, false, "The server's reply line is too long"},
      {"no reply code", "hello\r\n", false, "The server sent an invalid reply"},
      {"empty first line", "\r\n", false, "The server sent an invalid reply"},
      {"two-digit code", "20 ok\r\n", false, "The server sent an invalid reply"},
      {"endless multi-line reply", many_lines, false, "The server's multi-line reply is too long"},
  };
  for (const auto& c : cases) {
    auto server = serving(c.bytes, c.close_after);
    FtpHarness h;
    auto outcome = read_one_reply(h, server.port());
    ASSERT_FALSE(outcome.reply) << c.name;
    // Malformed replies give the same result as a lost connection, and the session is marked as
    // not connected: after broken framing there is no telling where the next reply would begin.
    // Only the logged text tells the cases apart.
    EXPECT_EQ(outcome.reply.error(), CommandResult::TimedOut) << c.name;
    EXPECT_FALSE(outcome.connected) << c.name;
    EXPECT_TRUE(h.logged(LogKind::Error, c.error)) << c.name << "\n" << h.log_text();
  }
}

TEST(FtpControlReplies, LongestLineIsAccepted) {
  // Four bytes for "200 " and one for the line feed leave 65531 for the filler, which makes 65536
  // in all. The limit thus counts the line end, while the returned line has lost it and is 65535
  // long.
  std::string line = "200 " + std::string(65536 - 4 - 1, 'x') + "\n";
  ASSERT_EQ(line.size(), 65536u);
  auto server = serving(line);
  FtpHarness h;
  auto outcome = read_one_reply(h, server.port());
  ASSERT_TRUE(outcome.reply) << h.log_text();
  EXPECT_EQ(outcome.reply->lines.front().size(), 65535u);
}

TEST(FtpControlReplies, InvalidFirstLineIsLoggedBeforeTheError) {
  auto server = serving("hello\r\n");
  FtpHarness h;
  (void)read_one_reply(h, server.port());
  auto logs = h.logs();
  // The exact count guards the two indexed reads below and shows that nothing else was logged.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].kind, LogKind::Reply);
  EXPECT_EQ(logs[0].text, "hello");
  EXPECT_EQ(logs[1].text, "The server sent an invalid reply");
}

TEST(FtpControlDeadlines, SilentServerTimesOut) {
  auto server = serving("");
  FtpHarness h;
  // The option counts in seconds, and the same number appears in the logged message.
  h.set(core::OptionId::Timeout, "1");
  const auto start = std::chrono::steady_clock::now();
  auto outcome = read_one_reply(h, server.port());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(outcome.reply);
  EXPECT_EQ(outcome.reply.error(), CommandResult::TimedOut);
  EXPECT_FALSE(outcome.connected);
  // The server would hold on for 30 seconds, so returning within 5 shows that the client's
  // deadline ended the read. The wide margin allows for a slow machine.
  EXPECT_LT(elapsed, 5s);
  EXPECT_TRUE(
      h.logged(LogKind::Error, "The connection timed out after 1 seconds without activity"));
}

TEST(FtpControlDeadlines, WithoutContextThePlainLimitLogsNothing) {
  auto server = serving("");
  FtpHarness h;
  h.set(core::OptionId::Timeout, "1");
  // The wait is still limited and the session still ends as not connected; only the log entry is
  // gone, in contrast to the test above.
  auto outcome = read_one_reply(h, server.port(), /*with_context=*/false);
  ASSERT_FALSE(outcome.reply);
  EXPECT_EQ(outcome.reply.error(), CommandResult::TimedOut);
  EXPECT_FALSE(outcome.connected);
  EXPECT_TRUE(h.logs().empty()) << h.log_text();
}

TEST(FtpControlDeadlines, CancelEndsAWaitingRead) {
  auto server = serving("");
  FtpHarness h;
  h.new_command();
  std::thread canceller([&] {
    // The delay gives the read time to start waiting, so that the cancel meets a read in progress.
    std::this_thread::sleep_for(300ms);
    h.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto outcome = read_one_reply(h, server.port());
  // The thread must be joined before the first ASSERT. A failed ASSERT returns from the test, and
  // destroying a std::thread that is still joinable terminates the whole program.
  canceller.join();
  ASSERT_FALSE(outcome.reply);
  // A cancel is told apart from a timeout by its code and logs no error, yet it costs the
  // connection just the same.
  EXPECT_EQ(outcome.reply.error(), CommandResult::Cancelled);
  EXPECT_FALSE(outcome.connected);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(h.logs().empty()) << h.log_text();
}

TEST(FtpControlCommands, RefusedBeforeWriting) {
  FakeFtpServer server([](FakeFtpConnection& c) { c.wait_closed(30s); });
  FtpHarness h;
  struct Outcome {
    std::expected<void, CommandResult> line_break;
    std::expected<void, CommandResult> euro;
    bool connected;
  };
  auto outcome = with_raw_session(h, server.port(), [&](FtpSession& s) -> Task<Outcome> {
    // Written as it stands, this text would reach the server as two commands, the second being
    // "DELE b".
    auto line_break = co_await ftp_send_command(s, "CWD a\nDELE b", "CWD a\nDELE b", &h.ctx);
    // The euro sign can't be written because the raw session starts out in Latin-1.
    auto euro = co_await ftp_send_command(s, "CWD \xe2\x82\xac", "CWD \xe2\x82\xac", &h.ctx);
    co_return Outcome{line_break, euro, s.connected};
  });
  EXPECT_EQ(outcome.line_break, std::unexpected(CommandResult::Failed));
  EXPECT_EQ(outcome.euro, std::unexpected(CommandResult::Failed));
  // Both refusals come before anything is written, so the session stays in step with the server
  // and can go on. That is why the result is Failed and not TimedOut.
  EXPECT_TRUE(outcome.connected);
  EXPECT_TRUE(h.logged(LogKind::Error, "The command contains line breaks"));
  EXPECT_TRUE(
      h.logged(LogKind::Error, "The command can't be written in the server's character set"));
  // The refused line break was never logged as sent; the unwritable one was.
  EXPECT_EQ(h.sent_commands(), std::vector<std::string>{"CWD \xe2\x82\xac"});
  // Gives any bytes sent by mistake time to reach the server; without the pause the empty list
  // could merely mean that they had not arrived yet.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(server.commands().empty());
}

TEST(FtpControlCommands, ExchangeUsesTheSessionCharset) {
  FakeFtpServer server([](FakeFtpConnection& c) {
    c.expect("CWD ", "250 Now in caf\xe9");
    c.expect("CWD ", "250 Now in \xff");
    c.wait_closed(30s);
  });
  FtpHarness h;
  auto replies =
      with_raw_session(h, server.port(), [&](FtpSession& s) -> Task<std::vector<FtpReply>> {
        std::vector<FtpReply> out;
        auto first = co_await ftp_command(s, "CWD caf\xc3\xa9", &h.ctx);
        // A failed exchange adds nothing, so the size check after the run catches it and also
        // protects the indexing that follows.
        if (first) out.push_back(*first);
        // The charset is looked up anew for each exchange, so the change applies to the next
        // command and its reply alike.
        s.charset = FtpCharset::utf8();
        auto second = co_await ftp_command(s, "CWD caf\xc3\xa9", &h.ctx);
        if (second) out.push_back(*second);
        co_return out;
      });
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].lines.front(), "250 Now in caf\xc3\xa9");
  // The byte 0xFF is no valid UTF-8, so it arrives as U+FFFD; under Latin-1 it would have been a
  // letter.
  EXPECT_EQ(replies[1].lines.front(), "250 Now in \xef\xbf\xbd");
  // Latin-1 wrote one byte for the e-acute, UTF-8 two.
  EXPECT_EQ(server.commands(), (std::vector<std::string>{"CWD caf\xe9", "CWD caf\xc3\xa9"}));
  EXPECT_TRUE(server.failures().empty());
}

TEST(FtpControlCommands, ClosedStreams) {
  FakeFtpServer server([](FakeFtpConnection& c) { c.wait_closed(30s); });
  FtpHarness h;
  struct Outcome {
    std::expected<void, CommandResult> write;
    std::expected<std::string, CommandResult> read;
    bool connected;
  };
  auto outcome = with_raw_session(h, server.port(), [&](FtpSession& s) -> Task<Outcome> {
    // Taking the stream out of the reader leaves the session with nothing to write to or read
    // from, while the server has closed nothing.
    auto taken = s.control.reader.take_stream();
    auto write = co_await ftp_send_command(s, "NOOP", "NOOP", &h.ctx);
    auto read = co_await ftp_read_reply_line(s, &h.ctx);
    co_return Outcome{write, read, s.connected};
  });
  EXPECT_EQ(outcome.write, std::unexpected(CommandResult::TimedOut));
  EXPECT_EQ(outcome.read, std::unexpected(CommandResult::TimedOut));
  EXPECT_FALSE(outcome.connected);
  // The reason after the colon comes from the failed write, so only the fixed part of the message
  // is matched.
  EXPECT_TRUE(h.any_log_contains("Could not write to the connection: "));
  // A read without a stream is reported in the same words as a close by the server.
  EXPECT_TRUE(h.logged(LogKind::Error, "The server closed the connection"));
}

TEST(FtpControlCommands, TransferTypeIsSentOnce) {
  FakeFtpServer server([](FakeFtpConnection& c) {
    c.expect("TYPE A", "200 Type set to A");
    c.expect("TYPE I", "504 Not now");
    c.wait_closed(30s);
  });
  FtpHarness h;
  struct Outcome {
    std::expected<void, CommandResult> a1, a2, i;
    std::optional<char> type;
  };
  auto outcome = with_raw_session(h, server.port(), [&](FtpSession& s) -> Task<Outcome> {
    Outcome o;
    o.a1 = co_await ftp_set_transfer_type(s, 'A', &h.ctx);
    // The session remembers the type it last set, so this call succeeds without sending anything.
    // A second "TYPE A" would meet the script's "TYPE I" step instead.
    o.a2 = co_await ftp_set_transfer_type(s, 'A', &h.ctx);
    o.i = co_await ftp_set_transfer_type(s, 'I', &h.ctx);
    o.type = s.transfer_type;
    co_return o;
  });
  EXPECT_TRUE(outcome.a1);
  EXPECT_TRUE(outcome.a2);
  EXPECT_EQ(outcome.i, std::unexpected(CommandResult::Failed));
  // The refused change leaves the remembered type at 'A', which is still the one in force at the
  // server. Had 'I' been stored, a later request for it would be skipped and data would move in
  // the wrong type.
  EXPECT_EQ(outcome.type, 'A');
  EXPECT_TRUE(h.logged(LogKind::Error, "Could not set transfer type I"));
  EXPECT_EQ(server.commands(), (std::vector<std::string>{"TYPE A", "TYPE I"}));
}

TEST(FtpControlCommands, ReportOfFailedSteps) {
  FakeFtpServer server([](FakeFtpConnection& c) { c.wait_closed(30s); });
  FtpHarness h;
  auto results =
      with_raw_session(h, server.port(), [&](FtpSession& s) -> Task<std::vector<CommandResult>> {
        std::vector<CommandResult> out;
        // A plain message is logged word for word and gives Failed.
        out.push_back(ftp_report_error(s, ftp_error_message("Passive mode refused: no")));
        // Only the last line of the reply is quoted, without its code and the spaces around the
        // text: "550  No such file  " becomes "No such file", and "550-a" is not shown.
        out.push_back(
            ftp_report_error(s, FtpErrorRefused{FtpReply{550, {"550-a", "550  No such file  "}}}));
        // A reply that is nothing but its code is valid input and leaves the text after the colon
        // empty.
        out.push_back(ftp_report_error(s, FtpErrorRefused{FtpReply{550, {"550"}}}));
        // A bare result code is handed back unchanged and adds no error line, so four reports
        // leave three errors in the log.
        out.push_back(ftp_report_error(s, ftp_error_code(CommandResult::Cancelled)));
        co_return out;
      });
  EXPECT_EQ(results, (std::vector<CommandResult>{CommandResult::Failed, CommandResult::Failed,
                                                 CommandResult::Failed, CommandResult::Cancelled}));
  std::vector<std::string> errors;
  for (const auto& log : h.logs()) {
    if (log.kind == LogKind::Error) errors.push_back(log.text);
  }
  EXPECT_EQ(errors,
            (std::vector<std::string>{"Passive mode refused: no",
                                      "The server refused the transfer command: No such file",
                                      "The server refused the transfer command: "}));
}

}  // namespace
}  // namespace quillon::engine::ftp
