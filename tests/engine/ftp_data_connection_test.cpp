// Data connections against a scripted server: passive replies (PASV, EPSV, PRET), the address
// check, active mode (PORT, the wrong peer, the port range, the wait), the fallback between
// the modes, refusals, REST, moving data both ways and cancelling a transfer.
#include <gtest/gtest.h>

#include "engine/ftp/data_connection.hpp"
#include "engine/ftp/sign_in.hpp"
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

// Flattens the error variant into one string whose prefix names the alternative, so a single
// EXPECT_EQ checks both the kind and the content. The last line takes for granted that a code is
// what remains; std::get would throw for a further alternative.
std::string describe(const FtpError& error) {
  if (auto* m = std::get_if<FtpErrorMessage>(&error)) return "message: " + m->text;
  if (auto* r = std::get_if<FtpErrorRefused>(&error))
    return "refused: " + std::to_string(r->reply.code);
  return "code: " + command_result_name(std::get<FtpErrorCode>(error).code);
}

// A data command run to its end: the error, or the data read and the final reply.
struct DataOutcome {
  // Empty means that the command ran to its end.
  std::string error;
  std::string data;
  // Stays empty when the transfer broke off or the final reply could not be had.
  std::optional<std::uint16_t> final_code;
  // Copied from the session once a stream was opened and ended. It stays false when opening
  // failed, whatever the state of the control connection, so check `error` first.
  bool connected = false;
};

// Follows the order the data functions need: open, read until the end, then finish, or abort if
// reading stops early. The session and context are references and must outlive the task, while the
// command is taken by value and so lives in the coroutine.
Task<DataOutcome> read_data_command(FtpSession& s, const CommandContext& ctx, std::string command,
                                    std::uint64_t offset = 0) {
  DataOutcome out;
  // This call also sends the command itself, after the PASV, EPSV or PORT exchange and any REST,
  // so a refusal of the command is reported here too.
  auto stream = co_await open_data_connection(s, ctx, command, offset);
  if (!stream) {
    out.error = describe(stream.error());
    co_return out;
  }
  std::array<std::uint8_t, 4096> buffer;
  for (;;) {
    auto read = co_await ftp_data_read(ctx, *stream, buffer);
    if (read.kind == DataRead::Kind::Data) {
      // The buffer is reused in the next round, so the bytes are copied out first, and just the
      // count that was read.
      out.data.append(reinterpret_cast<const char*>(buffer.data()), read.bytes);
      continue;
    }
    // An error or an interruption. Data read before it stays in the outcome.
    if (read.kind != DataRead::Kind::End) {
      out.error = read.kind == DataRead::Kind::Error ? "read error: " + read.error : "interrupted";
      // Aborting takes the place of finishing here; the two are alternatives for ending an opened
      // command.
      co_await ftp_abort_data_command(s, ctx, *stream);
      out.connected = s.connected;
      co_return out;
    }
    break;
  }
  // The flag is false for a download; the upload test passes true.
  auto reply = co_await ftp_finish_data_command(s, ctx, *stream, false);
  if (reply) out.final_code = reply->code;
  out.connected = s.connected;
  co_return out;
}

// Signs in and runs `f` on the session, giving back what its task returns. `f` must return a task
// whose result can be default-constructed, since that value is returned when the sign-in fails.
template <class F>
auto with_signed_in(FtpHarness& h, const core::Server& site, F f) {
  using R = typename std::invoke_result_t<F, FtpSession&>::value_type;
  // The closure is a named local because a lambda coroutine reaches its captures through the
  // closure, which has to exist until the run is over.
  auto body = [&]() -> Task<R> {
    auto session = co_await ftp_open_session(h.ctx, site, password_credentials("u", "p"));
    if (!session) {
      // ADD_FAILURE marks the test as failed but doesn't stop it, so the caller goes on with an
      // empty result.
      ADD_FAILURE() << "sign-in failed:\n" << h.log_text();
      co_return R{};
    }
    co_return co_await f(**session);
  };
  h.new_command();
  return h.run(body());
}

// The address must already be written with commas. Port 50000 becomes "195,80".
std::string pasv_numbers(std::string_view address, std::uint16_t port) {
  return fmt::format("{},{},{}", address, port / 256, port % 256);
}

// Parses "PORT a,b,c,d,hi,lo" into its port.
std::uint16_t port_of(const std::string& command) {
  // For "PORT 127,0,0,1,195,80" the two last commas enclose 195 and precede 80, which gives 195 *
  // 256 + 80 = 50000. An empty command makes std::stoi throw.
  auto last = command.rfind(',');
  auto before = command.rfind(',', last - 1);
  return static_cast<std::uint16_t>(std::stoi(command.substr(before + 1, last - before - 1)) * 256 +
                                    std::stoi(command.substr(last + 1)));
}

// Answers "PASV" with a new data listener, named by `address` in the reply; gives its port.
std::uint16_t offer_passive(FakeFtpConnection& c, std::string_view address = "127,0,0,1") {
  // The listener is opened before the reply names its port, so the client can't connect too early.
  auto port = c.listen_data();
  c.expect("PASV", "227 Entering Passive Mode (" + pasv_numbers(address, port) + ")");
  return port;
}

// The server side of a passive LIST whose data is `data`.
void serve_passive_list(FakeFtpConnection& c, std::string_view pasv_address, std::string data) {
  // The address given changes the text of the reply and nothing else; the listener is the same one
  // for each address.
  offer_passive(c, pasv_address);
  c.expect("LIST", "150 Here comes the listing");
  int fd = c.accept_data();
  if (fd < 0) return c.fail("no data connection");
  // Closing the data connection is what tells the client that the listing is complete; the 226
  // then confirms it on the control connection.
  FakeFtpConnection::send_and_close(fd, data);
  c.reply("226 Done");
}

TEST(FtpDataConnection, PassiveAddressOfAnotherHostIsNotUsed) {
  FakeFtpServer server([](FakeFtpConnection& c) {
    c.sign_in();
    serve_passive_list(c, "10,0,0,5", "a\r\nb\r\n");
    c.wait_closed();
  });
  FtpHarness h;
  auto outcome = with_signed_in(h, loopback_site(server.port()),
                                [&](FtpSession& s) { return read_data_command(s, h.ctx, "LIST"); });
  EXPECT_EQ(outcome.error, "") << h.log_text();
  EXPECT_EQ(outcome.data, "a\r\nb\r\n");
  EXPECT_EQ(outcome.final_code, 226);
  EXPECT_TRUE(h.logged(LogKind::Status,
                       "The server's passive reply gave another host's address, using the "
                       "server's address instead"));
  EXPECT_TRUE(server.failures().empty()) << server.failures().front();
}

// A server that lists PRET is told the coming command first, so PRET MLSD has to arrive before
// EPSV. The EPSV reply carries a port alone, and the client adds the address of the control
// connection.
TEST(FtpDataConnection, ExtendedPassiveWithPret) {
  FakeFtpServer server([](FakeFtpConnection& c) {
    c.sign_in({"EPSV", "PRET"});
    auto port = c.listen_data();
    c.expect("PRET MLSD", "200 Ready");
    c.expect("EPSV", fmt::format("229 Entering Extended Passive Mode (|||{}|)", port));
    c.expect("MLSD", "150 Listing");
    int fd = c.accept_data();
    if (fd < 0) return c.fail("no data connection");
    FakeFtpConnection::send_and_close(fd, "type=file; x\r\n");
    c.reply("226 Done");
    c.wait_closed();
  });
  FtpHarness h;
  auto outcome = with_signed_in(h, loopback_site(server.port()),
                                [&](FtpSession& s) { return read_data_command(s, h.ctx, "MLSD"); });
  EXPECT_EQ(outcome.error, "") << h.log_text();
  EXPECT_EQ(outcome.data, "type=file; x\r\n");
  EXPECT_TRUE(server.failures().empty()) << server.failures().front();
}

// The 425 answers the LIST itself, so the client must set up an active connection and then send
// LIST a second time.
TEST(FtpDataConnection, FallbackToActiveAfterCantOpen) {
  FakeFtpServer server([](FakeFtpConnection& c) {
    c.sign_in();
    offer_passive(c);
    c.expect("LIST", "425 Can't open data connection.");
    // The command is matched by its beginning and returned in full, which lets the script read the
    // port to connect to.
    auto command = c.expect("PORT ", "200 PORT command successful");
    c.expect("LIST", "150 Listing");
    int fd = c.connect_data("127.0.0.1", port_of(command));
    if (fd < 0) return c.fail("could not connect to the client");
    FakeFtpConnection::send_and_close(fd, "x\r\n");
    c.reply("226 Done");
    c.wait_closed();
  });
  FtpHarness h;
  auto outcome = with_signed_in(h, loopback_site(server.port()),
                                [&](FtpSession& s) { return read_data_command(s, h.ctx, "LIST"); });
  EXPECT_EQ(outcome.error, "") << h.log_text();
  EXPECT_EQ(outcome.data, "x\r\n");
  EXPECT_TRUE(h.logged(LogKind::Status, "Can't open data connection."));
  EXPECT_TRUE(h.logged(LogKind::Status, "Falling back to active mode"));
  EXPECT_TRUE(server.failures().empty()) << server.failures().front();
}

// The reverse of the fallback above, with active mode chosen in the site. The refusal comes at
// PORT, before any LIST was sent, so the script expects PASV as the very next command.
TEST(FtpDataConnection, FallbackToPassiveWhenActiveIsRefused) {
  FakeFtpServer server([](FakeFtpConnection& c) {
    c.sign_in();
    c.expect("PORT ", "500 Illegal PORT command");
    serve_passive_list(c, "127,0,0,1", "y\r\n");
    c.wait_closed();
  });
  FtpHarness h;
  auto site = loopback_site(server.port());
  site.pasv_mode = core::PasvMode::Active;
  auto outcome =
      with_signed_in(h, site, [&](FtpSession& s) { return read_data_command(s, h.ctx, "LIST"); });
  EXPECT_EQ(outcome.data, "y\r\n") << h.log_text();
  EXPECT_TRUE(h.logged(LogKind::Status, "Active mode refused: Illegal PORT command"));
  EXPECT_TRUE(h.logged(LogKind::Status, "Falling back to passive mode"));
}

TEST(FtpDataConnection, RefusedDataConnectionWithoutFallback) {
  // Kept as a local so that the port goes on refusing connections for the whole test.
  const test::RefusingLoopbackPort closed;
  const auto closed_port = closed.port();
  FakeFtpServer server([closed_port](FakeFtpConnection& c) {
    c.sign_in();
    c.expect("PASV", "227 Entering Passive Mode (" + pasv_numbers("127,0,0,1", closed_port) + ")");
    c.wait_closed();
  });
  FtpHarness h;
  h.set(core::OptionId::AllowTransfermodeFallback, "0");
  auto outcome = with_signed_in(h, loopback_site(server.port()),
                                [&](FtpSession& s) { return read_data_command(s, h.ctx, "LIST"); });
  EXPECT_EQ(outcome.error,
            fmt::format("message: Could not reach 127.0.0.1:{}: Connection refused", closed_port));
  // PASV being the last command shows that the client connects before it sends the transfer
  // command: with no data connection, LIST is not sent.
  auto commands = server.commands();
  EXPECT_EQ(commands.back(), "PASV");
}

// A 550 is a refusal, and so is a 226 with no 150 before it, since it ends the command before any
// data was announced. A 425 becomes a message made of the text after the code, which is empty for
// a bare "425". Fallback is off, so the 425 isn't tried again in the other mode.
TEST(FtpDataConnection, RefusalsEndTheAttempt) {
  struct {
    std::string reply;
    std::string error;
  } cases[] = {
      {"550 No such file", "refused: 550"},
      {"226 Done at once", "refused: 226"},
      {"425", "message: "},
      {"425 Can't build data connection", "message: Can't build data connection"},
  };
  for (const auto& c : cases) {
    FakeFtpServer server([&](FakeFtpConnection& conn) {
      conn.sign_in();
      offer_passive(conn);
      conn.expect("RETR", c.reply);
      conn.wait_closed();
    });
    FtpHarness h;
    h.set(core::OptionId::AllowTransfermodeFallback, "0");
    auto outcome = with_signed_in(h, loopback_site(server.port()), [&](FtpSession& s) {
      return read_data_command(s, h.ctx, "RETR file");
    });
    EXPECT_EQ(outcome.error, c.error) << c.reply;
    // The refused command is the last one sent: no retry and no other command followed it.
    EXPECT_EQ(server.commands().back(), "RETR file");
  }
}

// REST goes between the passive reply and RETR. 4294967296 is 2 to the power of 32, the first
// offset that doesn't fit in 32 bits, so its refusal is put down to the file size. One byte less
// gets the general message.
TEST(FtpDataConnection, RestartOffsets) {
  struct {
    std::uint64_t offset;
    std::string rest_reply;
    std::string error;
    std::string logged;
  } cases[] = {
      {4294967296u, "502 No", "code: Failed", "The server can't resume files over 4 GB."},
      {4294967295u, "502 No", "code: Failed", "The server can't resume transfers."},
      {100, "350 Restarting", "", ""},
  };
  for (const auto& c : cases) {
    FakeFtpServer server([&](FakeFtpConnection& conn) {
      conn.sign_in();
      offer_passive(conn);
      conn.expect("REST " + std::to_string(c.offset), c.rest_reply);
      // After a refused REST the client gives up without sending RETR, so the script stops here.
      // The cast keeps the lambda's return type void.
      if (c.rest_reply.front() != '3') return (void)conn.wait_closed();
      conn.expect("RETR file", "150 Sending");
      int fd = conn.accept_data();
      FakeFtpConnection::send_and_close(fd, "tail");
      conn.reply("226 Done");
      conn.wait_closed();
    });
    FtpHarness h;
    auto outcome = with_signed_in(h, loopback_site(server.port()), [&](FtpSession& s) {
      return read_data_command(s, h.ctx, "RETR file", c.offset);
    });
    EXPECT_EQ(outcome.error, c.error) << c.offset;
    // The offset that is accepted has no message to look for.
    if (!c.logged.empty()) {
      EXPECT_TRUE(h.logged(LogKind::Error, c.logged)) << c.offset;
    }
    if (c.error.empty()) {
      EXPECT_EQ(outcome.data, "tail");
    }
  }
}

// The client listens on a port that others can reach, so it compares the peer's address with the
// server's. It has to drop a stranger and keep listening, not fail the transfer or take the
// stranger's data.
TEST(FtpDataConnection, ActiveModeIgnoresOtherPeers) {
  FakeFtpServer server([](FakeFtpConnection& c) {
    c.sign_in();
    auto command = c.expect("PORT 127,0,0,1,", "200 PORT command successful");
    c.expect("LIST", "150 Listing");
    // A third party on another address gets there first.
    int intruder = c.connect_data("127.0.0.1", port_of(command), "127.0.0.2");
    if (intruder < 0) return c.fail("could not connect from 127.0.0.2");
    FakeFtpConnection::send_and_close(intruder, "forged\r\n");
    // Gives the client time to deal with the first connection alone, so the real one arrives only
    // if the listener stayed open.
    std::this_thread::sleep_for(200ms);
    int fd = c.connect_data("127.0.0.1", port_of(command));
    FakeFtpConnection::send_and_close(fd, "real\r\n");
    c.reply("226 Done");
    c.wait_closed();
  });
  FtpHarness h;
  auto site = loopback_site(server.port());
  site.pasv_mode = core::PasvMode::Active;
  auto outcome =
      with_signed_in(h, site, [&](FtpSession& s) { return read_data_command(s, h.ctx, "LIST"); });
  EXPECT_EQ(outcome.error, "") << h.log_text();
  // Compared as a whole, so any forged bytes in front would fail the test.
  EXPECT_EQ(outcome.data, "real\r\n");
  EXPECT_TRUE(h.logged(LogKind::Status, "Ignoring a data connection from the wrong address"));
  EXPECT_TRUE(server.failures().empty()) << server.failures().front();
}

// With equal low and high limits the range holds one port, which makes the announced port
// predictable. Active mode comes from the global option here and not from the site.
TEST(FtpDataConnection, ActiveModePortRange) {
  const auto port = test::free_loopback_port();
  FakeFtpServer server([](FakeFtpConnection& c) {
    c.sign_in();
    // The refusal ends the attempt early; the PORT line is recorded by then, and no data
    // connection is needed to check it.
    c.expect("PORT", "500 No");
    c.wait_closed();
  });
  FtpHarness h;
  h.set(core::OptionId::UsePasvMode, "0");
  h.set(core::OptionId::AllowTransfermodeFallback, "0");
  h.set(core::OptionId::LimitLocalPorts, "1");
  h.set(core::OptionId::LimitPortsLow, std::to_string(port));
  h.set(core::OptionId::LimitPortsHigh, std::to_string(port));
  auto outcome = with_signed_in(h, loopback_site(server.port()),
                                [&](FtpSession& s) { return read_data_command(s, h.ctx, "LIST"); });
  EXPECT_EQ(outcome.error, "message: Active mode refused: No");
  EXPECT_EQ(server.commands().back(), "PORT " + pasv_numbers("127,0,0,1", port));
}

// The server agrees to both PORT and LIST but doesn't connect, which leaves the client waiting on
// its listener until the time-out.
TEST(FtpDataConnection, ActiveModeTimesOutWaitingForTheServer) {
  FakeFtpServer server([](FakeFtpConnection& c) {
    c.sign_in();
    c.expect("PORT", "200 PORT command successful");
    c.expect("LIST", "150 Listing");
    c.wait_closed();
  });
  FtpHarness h;
  h.set(core::OptionId::AllowTransfermodeFallback, "0");
  auto site = loopback_site(server.port());
  site.pasv_mode = core::PasvMode::Active;
  // Signed in with the default time-out; the wait for the server then has one second.
  auto outcome = with_signed_in(h, site, [&](FtpSession& s) {
    // This lambda is a plain function that returns the task, so the option changes after the
    // sign-in and before the data command starts.
    h.set(core::OptionId::Timeout, "1");
    return read_data_command(s, h.ctx, "LIST");
  });
  EXPECT_EQ(outcome.error, "message: Timeout waiting for the server's data connection");
  EXPECT_TRUE(
      h.logged(LogKind::Error, "The connection timed out after 1 seconds without activity"));
}

// A one-line HTTP server giving `body` to every request.
FakeFtpServer http_server(std::string body) {
  // The body is captured by value because the script runs after this function has returned.
  return FakeFtpServer([body](FakeFtpConnection& c) {
    // Reads the request line and headers with the FTP line reader. The blank line that ends the
    // headers stops the loop, as does a connection with no more lines.
    while (auto line = c.read_command()) {
      if (line->empty()) break;
    }
    c.send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                       body.size(), body));
    c.close();
  });
}

// In these cases mode 1 announces the fixed address and mode 2 asks the resolver. When the fixed
// text is no address, or the lookup fails, the client logs the reason and announces its local
// address instead of giving up.
TEST(FtpDataConnection, ExternalAddressInActiveMode) {
  // The space and the line break around the address check that the lookup trims the answer. The
  // server is shared by all rounds so that its connections can be counted at the end.
  auto resolver = http_server(" 203.0.113.7\n");
  const test::RefusingLoopbackPort closed;
  const auto closed_port = closed.port();
  struct {
    std::string mode;
    std::string fixed;
    std::string resolver_url;
    std::string announced;
    std::string logged;
  } cases[] = {
      {"2", "", fmt::format("http://127.0.0.1:{}/", resolver.port()), "203,0,113,7", ""},
      {"1", "198.51.100.9", "", "198,51,100,9", ""},
      {"1", "not an address", "", "127,0,0,1",
       "The external IP address in the settings isn't valid, using the local address"},
      {"2", "", fmt::format("http://127.0.0.1:{}/", closed_port), "127,0,0,1",
       "Could not look up the external IP address: "},
      {"2", "", "http://[::1]:1/", "127,0,0,1", "Could not look up the external IP address: "},
  };
  // Each round has its own harness and server, so settings and a looked-up address don't carry
  // over to the next case.
  for (const auto& c : cases) {
    FakeFtpServer server([](FakeFtpConnection& conn) {
      conn.sign_in();
      // Expected twice because the session opens two data connections. Refusing both is enough, as
      // the test looks at the announced address alone.
      conn.expect("PORT", "500 Not from here");
      conn.expect("PORT", "500 Not from here");
      conn.wait_closed();
    });
    FtpHarness h;
    h.set(core::OptionId::UsePasvMode, "0");
    h.set(core::OptionId::AllowTransfermodeFallback, "0");
    // The server is on loopback: only with this off do the external-address settings apply.
    h.set(core::OptionId::NoExternalIpOnLocalConn, "0");
    h.set(core::OptionId::ExternalIpMode, c.mode);
    h.set(core::OptionId::ExternalIp, c.fixed);
    h.set(core::OptionId::ExternalAddressResolver, c.resolver_url);
    auto errors = with_signed_in(
        h, loopback_site(server.port()), [&](FtpSession& s) -> Task<std::vector<std::string>> {
          std::vector<std::string> out;
          for (int i = 0; i < 2; ++i) {
            auto stream = co_await open_data_connection(s, h.ctx, "LIST", 0);
            // An empty entry would mean that the stream opened, which the comparison below
            // rejects.
            out.push_back(stream ? "" : describe(stream.error()));
          }
          co_return out;
        });
    EXPECT_EQ(errors, (std::vector<std::string>(2, "message: Active mode refused: Not from here")));
    auto commands = server.commands();
    // Protects the index size() - 2 below, which would wrap around on a shorter list.
    ASSERT_GE(commands.size(), 2u);
    // rfind with position 0 tests for a prefix. The comma after the address stops 203,0,113,7 from
    // matching 203,0,113,70.
    EXPECT_EQ(commands[commands.size() - 2].rfind("PORT " + c.announced + ",", 0), 0u)
        << commands[commands.size() - 2];
    EXPECT_EQ(commands.back().rfind("PORT " + c.announced + ",", 0), 0u) << commands.back();
    if (!c.logged.empty()) {
      // A part of the log line is looked for because the cause at its end depends on how the
      // lookup failed.
      EXPECT_TRUE(h.any_log_contains(c.logged)) << h.log_text();
    }
    // Applies to the one case whose lookup succeeds, where the address must also be stored in the
    // options, without the blanks around it.
    if (c.mode == "2" && c.announced != "127,0,0,1") {
      EXPECT_EQ(core::options_get_string(*h.options, core::OptionId::LastResolvedIp),
                "203.0.113.7");
      EXPECT_TRUE(
          h.logged(LogKind::Status, "Looking up the external IP address at " + c.resolver_url));
    }
  }
  // The address looked up once is kept: the second data connection asked nobody.
  EXPECT_EQ(resolver.connections(), 1);
}

// The server reads until the client closes the data connection and only then replies. Finishing an
// upload must therefore close the stream before waiting for the final reply, or both sides would
// wait for each other.
TEST(FtpDataConnection, UploadThenFinalReply) {
  FakeFtpServer server([](FakeFtpConnection& c) {
    c.sign_in();
    offer_passive(c);
    c.expect("STOR up.bin", "150 Ok to send data");
    int fd = c.accept_data();
    auto received = FakeFtpConnection::read_all(fd);
    // On a mismatch the reply carries what arrived, so the harness log shows it.
    c.reply(received == "payload" ? "226 Stored" : "451 Got " + received);
    c.wait_closed();
  });
  FtpHarness h;
  // Negative results tell the steps apart: -1 for opening, -2 for writing and -3 for the final
  // reply.
  auto code = with_signed_in(h, loopback_site(server.port()), [&](FtpSession& s) -> Task<int> {
    auto stream = co_await open_data_connection(s, h.ctx, "STOR up.bin", 0);
    if (!stream) co_return -1;
    std::string_view payload = "payload";
    auto written = co_await ftp_data_write(
        h.ctx, *stream, {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
    if (written.kind != DataWrite::Kind::Written) co_return -2;
    auto reply = co_await ftp_finish_data_command(s, h.ctx, *stream, true);
    co_return reply ? reply->code : -3;
  });
  EXPECT_EQ(code, 226) << h.log_text();
  auto traffic = h.events_of<Traffic>();
  std::uint64_t sent = 0;
  // The bytes may be reported in several events, so they are added up; "payload" has 7.
  for (const auto& t : traffic) sent += t.sent;
  EXPECT_EQ(sent, 7u);
}

// Cancels a download that is blocked because the server sends nothing, so the read can end only by
// being woken.
TEST(FtpDataConnection, CancelWhileReading) {
  FakeFtpServer server([](FakeFtpConnection& c) {
    c.sign_in();
    offer_passive(c);
    c.expect("RETR", "150 Sending");
    int fd = c.accept_data();
    // Sends nothing and waits for the client to drop the data connection.
    FakeFtpConnection::read_all(fd, 20s);
    c.reply("426 Transfer aborted");
    c.wait_closed();
  });
  FtpHarness h;
  std::thread canceller;
  const auto start = std::chrono::steady_clock::now();
  auto outcome = with_signed_in(h, loopback_site(server.port()), [&](FtpSession& s) {
    // Started in the callback, so the 500 ms begin after the sign-in and the cancel hits the data
    // command.
    canceller = std::thread([&] {
      std::this_thread::sleep_for(500ms);
      h.cancel();
    });
    return read_data_command(s, h.ctx, "RETR big");
  });
  // The thread uses the harness by reference and has to end before the harness goes away.
  canceller.join();
  EXPECT_EQ(outcome.error, "interrupted");
  // Well below the 20 seconds the server is ready to wait, so it was the cancel that ended the
  // read.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The command stays cancelled: the reply is not waited for, and the control connection,
  // now out of step, counts as lost.
  EXPECT_FALSE(outcome.connected);
  // Cancelling is the user's choice and must not be logged as an error.
  for (const auto& log : h.logs()) EXPECT_NE(log.kind, LogKind::Error) << log.text;
}

// A data command the client breaks off (a resume over a file that is no partial copy does)
// leaves the replies in step, whether the server answers it at once, never (pure-ftpd's way
// after some cuts: it waits for the next command), or only once asked again: the next command
// gets its own reply.
TEST(FtpDataConnection, ABrokenOffDataCommandLeavesTheRepliesInStep) {
  // In the last case one NOOP brings two replies: the 426 belongs to RETR and the 200 to the NOOP.
  // Both have to be consumed, or PWD would be handed the 200.
  const struct {
    const char* what;
    const char* at_cut;       // the reply once the client dropped the data connection
    const char* noop_answer;  // the replies to a NOOP; none: no NOOP is expected
  } cases[] = {
      {"answered at once", "426 Transfer aborted", nullptr},
      {"never answered", nullptr, "200 OK"},
      {"answered only when asked again", nullptr, "426 Transfer aborted\r\n200 OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFtpServer server([&](FakeFtpConnection& conn) {
      conn.sign_in();
      offer_passive(conn);
      conn.expect("RETR file", "150 Sending");
      int fd = conn.accept_data();
      if (fd < 0) return conn.fail("no data connection");
      // Returns once the client drops the data connection, so a reply at the cut can't come too
      // early.
      FakeFtpConnection::read_all(fd);
      if (c.at_cut != nullptr) conn.reply(c.at_cut);
      if (c.noop_answer != nullptr) conn.expect("NOOP", c.noop_answer);
      // Expected right after the abort, so an extra NOOP in the first case would fail the script.
      conn.expect("PWD", "257 \"/\" is the current directory");
      conn.wait_closed();
    });
    FtpHarness h;
    std::uint16_t next_code = 0;
    bool connected = false;
    // The task returns a bool because with_signed_in needs a result type it can default-construct;
    // the values to check travel through the captured variables.
    with_signed_in(h, loopback_site(server.port()), [&](FtpSession& s) -> Task<bool> {
      auto stream = co_await open_data_connection(s, h.ctx, "RETR file", 0);
      if (!stream) co_return false;
      // Breaks off straight after the 150 with nothing read. Unlike the cancelled transfer above,
      // the context is still live, so the client can settle the outstanding reply and keep the
      // connection.
      co_await ftp_abort_data_command(s, h.ctx, *stream);
      auto pwd = co_await ftp_command(s, "PWD", &h.ctx);
      if (pwd) next_code = pwd->code;
      connected = s.connected;
      co_return true;
    });
    // A leftover 426 or 200 would show up here in place of 257, and 0 would mean that PWD got no
    // reply.
    EXPECT_EQ(next_code, 257) << h.log_text();
    EXPECT_TRUE(connected);
    const auto sent = h.sent_commands();
    // Exactly one NOOP when the cut went unanswered, and none when the reply came by itself.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "NOOP"), c.noop_answer != nullptr ? 1 : 0);
    EXPECT_EQ(server.failures(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace quillon::engine::ftp
