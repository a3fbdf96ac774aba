// FTP listings, file operations and transfers against real servers (vsftpd, proftpd,
// pure-ftpd and pyftpdlib on loopback): round trips of binary files compared by SHA-256, plain and
// under TLS; resume after the data connection is cut mid-transfer; a server that stalls
// mid-download; every file operation with the servers' own refusals (missing file, no permission).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "core/kept_bytes.hpp"
#include "core/local_path.hpp"
#include "engine/deadline.hpp"
#include "engine/ftp/backend.hpp"
#include "engine/local_transfer.hpp"
#include "ftp_test_harness.hpp"
#include "support/ftp_peers.hpp"
#include "support/peer_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_account.hpp"

// Its own namespace: its helpers share names with those of the files compiled beside it.
namespace quillon::engine::ftp::transfer_checks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::LogKind;
using test::FtpPeer;
using test::FtpPeerOptions;
using test::FtpPeerTls;
using testing::FtpHarness;

using Server = test::FtpServer;

core::ServerPath unix_path(std::string_view text) {
  return *core::server_path_parse(text, core::ServerType::Unix);
}

// Shuts down every TCP connection of this process to the loopback peer other than the
// control connection: the data connections in flight. Gives how many were cut.
int cut_data_connections(std::uint16_t control_port) {
  int cut = 0;
  for (const auto& [fd, port] : test::connected_sockets()) {
    if (port != control_port && ::shutdown(fd, SHUT_RDWR) == 0) ++cut;
  }
  return cut;
}

struct PeerCase {
  Server server;
  bool tls;
  bool tls12_only = false;
};

std::string case_name(const ::testing::TestParamInfo<PeerCase>& info) {
  return test::ftp_server_name(info.param.server) + (info.param.tls ? "_tls" : "_plain") +
         (info.param.tls12_only ? "12" : "");
}

class FtpPeerTransfers : public ::testing::TestWithParam<PeerCase> {
 protected:
  void SetUp() override {
    QUILLON_REQUIRE_PEER(test::ftp_server_unavailable(GetParam().server));
    FtpPeerOptions options;
    options.tls = GetParam().tls ? FtpPeerTls::Explicit : FtpPeerTls::Off;
    options.tls12_only = GetParam().tls12_only;
    peer_ = test::start_ftp_server(GetParam().server, options);
    h_.answer_prompts(testing::accept_certificates);
    connect();
  }

  void connect() { connect(backend_); }
  void connect(FtpBackend& backend) {
    core::Server site;
    site.host = peer_.host();
    site.port = peer_.port();
    site.protocol = GetParam().tls ? core::kProtocolFtpes : core::kProtocolInsecureFtp;
    core::Credentials credentials;
    credentials.logon_type = core::LogonType::Password;
    credentials.user = peer_.user;
    credentials.password = peer_.password;
    h_.new_command();
    ASSERT_EQ(h_.run(backend.connect(h_.ctx, site, credentials)), CommandResult::Ok)
        << h_.log_text() << peer_.server->output();
  }

  TransferRequest request(const fs::path& local, std::string_view name, bool upload) {
    TransferRequest r;
    r.local_path = local.string();
    r.remote_dir = unix_path(peer_.writable_remote);
    r.remote_name = std::string(name);
    r.settings.upload = upload;
    r.settings.make_remote_dir = upload;
    r.settings.transfer_type = TransferType::Binary;
    return r;
  }

  CommandResult transfer(const TransferRequest& r) {
    h_.new_command();
    return h_.run(backend_.transfer(h_.ctx, r), 300s);
  }

  template <class T>
  CommandResult run(Task<T> task) {
    h_.new_command();
    return h_.run(std::move(task));
  }

  FtpPeer peer_;
  FtpHarness h_;
  FtpBackend backend_;
  test::TempDir local_{"quillon-ftp-transfer"};
};

TEST_P(FtpPeerTransfers, RoundTripsKeepEveryByte) {
  const std::uint64_t sizes[] = {0, 1, 65535, 65536, 65537, std::uint64_t{100} << 20};
  for (std::uint64_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string name = fmt::format("file-{}.bin", size);
    const fs::path source = local_.path() / name;
    const fs::path back = local_.path() / ("back-" + name);
    test::write_random_file(source, size, size + 7);
    const std::string digest = test::sha256_of_file(source);
    h_.clear_events();
    // The big file moves at 64 MiB/s each way (after a burst of one second's worth), so that
    // it lasts long enough for progress: no status goes out in a transfer's first 100 ms.
    const bool big = size > (std::uint64_t{50} << 20);
    h_.set(core::OptionId::EnableSpeedLimits, big ? "1" : "0");
    h_.set(core::OptionId::SpeedlimitInbound, "65536");
    h_.set(core::OptionId::SpeedlimitOutbound, "65536");

    ASSERT_EQ(transfer(request(source, name, true)), CommandResult::Ok) << h_.log_text();
    EXPECT_EQ(test::sha256_of_file(peer_.writable / name), digest);
    ASSERT_EQ(transfer(request(back, name, false)), CommandResult::Ok) << h_.log_text();
    EXPECT_EQ(fs::file_size(back), size);
    EXPECT_EQ(test::sha256_of_file(back), digest);

    // Every byte was counted as traffic both ways, and progress came at most every 100 ms.
    std::uint64_t sent = 0, received = 0;
    for (const auto& t : h_.events_of<Traffic>()) {
      sent += t.sent;
      received += t.received;
    }
    EXPECT_GE(sent, size);
    EXPECT_GE(received, size);
    for (const auto& event : h_.events_of<TransferStatusEvent>()) {
      ASSERT_TRUE(event.status);
      // The record a transfer starts with moves nothing; progress follows it.
      if (event.status->recent_interval_ms == 0) {
        EXPECT_EQ(event.status->transferred, event.status->start_offset);
        continue;
      }
      EXPECT_GE(event.status->recent_interval_ms, 100u);
      EXPECT_LE(event.status->transferred, size);
    }
    if (big) {
      EXPECT_FALSE(h_.events_of<TransferStatusEvent>().empty());
    }
    EXPECT_EQ(h_.logs().back().text.rfind("Transfer complete, ", 0), 0u) << h_.logs().back().text;
  }
}

// ASCII mode carries CR LF on the wire and LF in local files. An upload of a LF text reaches
// the servers that turn the wire's CR LF into LF as it was, and stock vsftpd (which stores the
// wire's bytes) with CR LF; downloaded back, every one gives the local text again. A CR LF file
// on the server comes down with LF, a lone CR kept; pure-ftpd puts a CR before every LF it
// sends, one after a CR too, so such a file keeps its CR LF.
TEST_P(FtpPeerTransfers, AsciiModeKeepsLocalLineEnds) {
  const std::string text = "line one\nline two\n\nlast line\n";
  const fs::path source = local_.path() / "notes.txt";
  test::write_file(source, text);
  auto up = request(source, "notes.txt", true);
  up.settings.transfer_type = TransferType::Ascii;
  ASSERT_EQ(transfer(up), CommandResult::Ok) << h_.log_text();
  EXPECT_EQ(
      test::read_file(peer_.writable / "notes.txt"),
      GetParam().server == Server::Vsftpd ? "line one\r\nline two\r\n\r\nlast line\r\n" : text);

  const fs::path back = local_.path() / "notes-back.txt";
  auto down = request(back, "notes.txt", false);
  down.settings.transfer_type = TransferType::Ascii;
  ASSERT_EQ(transfer(down), CommandResult::Ok) << h_.log_text();
  EXPECT_EQ(test::read_file(back), text);

  test::write_file(peer_.writable / "dos.txt", "a\r\nb\rc\r\n\r\nend\r");
  auto dos = request(local_.path() / "dos.txt", "dos.txt", false);
  dos.settings.transfer_type = TransferType::Ascii;
  ASSERT_EQ(transfer(dos), CommandResult::Ok) << h_.log_text();
  EXPECT_EQ(test::read_file(local_.path() / "dos.txt"),
            GetParam().server == Server::PureFtpd ? "a\r\nb\rc\r\n\r\nend\r" : "a\nb\rc\n\nend\r");
}

// "Auto" on a Unix server moves every file as binary, both ways, whatever its name: a .txt of
// arbitrary bytes (lone CRs and LFs and CR LF pairs among them) reaches the server byte for
// byte, a stock vsftpd too, and comes back the same.
TEST_P(FtpPeerTransfers, AutoMovesEveryFileAsBinaryOnAUnixServer) {
  const fs::path source = local_.path() / "notes.txt";
  test::write_random_file(source, 30'000, 85);
  const std::string bytes = test::read_file(source) + "\nend\r\n\r";
  ASSERT_NE(bytes.find('\n'), std::string::npos);
  test::write_file(source, bytes);
  auto up = request(source, "notes.txt", true);
  up.settings.transfer_type = TransferType::Auto;
  ASSERT_EQ(transfer(up), CommandResult::Ok) << h_.log_text();
  EXPECT_TRUE(test::read_file(peer_.writable / "notes.txt") == bytes);

  const fs::path back = local_.path() / "notes-back.txt";
  auto down = request(back, "notes.txt", false);
  down.settings.transfer_type = TransferType::Auto;
  ASSERT_EQ(transfer(down), CommandResult::Ok) << h_.log_text();
  EXPECT_TRUE(test::read_file(back) == bytes);
  EXPECT_FALSE(h_.logged(LogKind::Command, "TYPE A")) << h_.log_text();
}

TEST_P(FtpPeerTransfers, ResumeAfterTheDataConnectionIsCut) {
  const std::uint64_t size = std::uint64_t{8} << 20;
  const fs::path source = local_.path() / "source.bin";
  test::write_random_file(source, size, 42);
  const std::string digest = test::sha256_of_file(source);
  h_.set(core::OptionId::EnableSpeedLimits, "1");
  h_.set(core::OptionId::SpeedlimitInbound, "2048");
  h_.set(core::OptionId::SpeedlimitOutbound, "2048");
  h_.set(core::OptionId::Timeout, "3");

  struct Direction {
    bool upload;
    fs::path watched;  // the file that grows while the transfer runs
    fs::path result;
  } directions[] = {{true, peer_.writable / "cut.bin", peer_.writable / "cut.bin"},
                    {false, local_.path() / "cut-back.bin", local_.path() / "cut-back.bin"}};
  for (const auto& d : directions) {
    SCOPED_TRACE(d.upload ? "upload" : "download");
    h_.set(core::OptionId::EnableSpeedLimits, "1");
    auto r = request(d.upload ? source : d.result, "cut.bin", d.upload);
    // The download's partial file carries this mark, so its resume continues it at once.
    if (!d.upload) r.partial_mark = "cut.bin of this test";
    h_.new_command();
    auto running = h_.start(backend_.transfer(h_.ctx, r));
    const auto until = std::chrono::steady_clock::now() + 20s;
    auto grown = [&] {
      std::error_code ec;
      const auto length = fs::file_size(d.watched, ec);
      return !ec && length >= (std::uint64_t{1} << 20);
    };
    while (std::chrono::steady_clock::now() < until && !grown()) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(cut_data_connections(peer_.port()), 1);
    ASSERT_EQ(running.wait_for(30s), std::future_status::ready) << h_.log_text();
    // The data ends early, or the server never gives its final reply.
    const auto cut_result = running.get();
    EXPECT_TRUE(cut_result == CommandResult::Failed || cut_result == CommandResult::TimedOut)
        << h_.log_text();
    const auto partial = fs::file_size(d.result);
    EXPECT_GT(partial, 0u);
    EXPECT_LT(partial, size);

    // As after a lost connection, the engine signs in again before the transfer is retried:
    // the TLS session of a cut data connection cannot be resumed.
    h_.set(core::OptionId::EnableSpeedLimits, "0");
    h_.run(backend_.disconnect(h_.ctx));
    connect();
    r.settings.resume = true;
    h_.clear_events();
    ASSERT_EQ(transfer(r), CommandResult::Ok) << h_.log_text();
    EXPECT_TRUE(h_.logged(LogKind::Command, fmt::format("REST {}", partial)) ||
                h_.logged(LogKind::Command, "APPE cut.bin"))
        << h_.log_text();
    EXPECT_EQ(test::sha256_of_file(d.result), digest);
  }
}

// A resume onto a local file continues it blindly only when it is this download's own partial
// file; any other file of the name is continued only once the server's first bytes and those
// before its end match it (RETR from the start, then REST a little before the end), and
// downloaded again otherwise, the log saying why. Each
// ends with the server's file byte for byte.
TEST_P(FtpPeerTransfers, AResumeContinuesOnlyAPartialCopyOfTheFile) {
  const std::uint64_t size = 100'000;
  test::write_random_file(peer_.writable / "r.bin", size, 31);
  const std::string remote = test::read_file(peer_.writable / "r.bin");
  const std::string mark = "r.bin of this test";
  const fs::path local = local_.path() / "r.bin";
  const std::string shown = local.string();
  const std::uint64_t before_end = 30'000 - kResumeCheckBytes;
  const struct Case {
    const char* what;
    std::string first;  // what the local file holds
    bool own;           // left by this download, with its mark
    std::string rest;   // the first REST sent; empty: none
    std::string line;   // the status line that says why; empty: none
    int retrievals;     // RETR commands sent
  } cases[] = {
      {"this download's partial file", remote.substr(0, 30'000), true, "REST 30000", "", 1},
      {"a partial copy without the mark", remote.substr(0, 30'000), false,
       fmt::format("REST {}", before_end),
       "The start and the end of " + shown +
           " match the file on the server, so the download continues "
           "from byte 30000",
       2},
      {"an unrelated file", remote.substr(50'000, 20'000), false, "",
       shown + " doesn't start with the bytes the server has: it is not a partial copy of this "
               "file, so the whole file is downloaded again beside it",
       1},
      {"a file that starts as the server's and ends otherwise",
       remote.substr(0, kResumeCheckBytes) + remote.substr(50'000, 20'000 - kResumeCheckBytes),
       false, fmt::format("REST {}", 20'000 - kResumeCheckBytes),
       shown + " doesn't end with the bytes the server has before byte 20000: it is not a "
               "partial copy of this file, so the whole file is downloaded again beside it",
       3},
      {"a file whose end tells nothing", std::string(20'000, 'u'), false, "",
       shown + " ends in bytes that cannot tell a partial copy from another file (a run of one "
               "value, or too few distinct values), so the whole file is downloaded again beside "
               "it",
       1},
      {"an unrelated small file", "unrelated 12", false, "",
       shown + " doesn't start with the bytes the server has: it is not a partial copy of this "
               "file, so the whole file is downloaded again beside it",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(local);
    if (c.own) {
      // What a download of this item cut short leaves: its partial file, marked as its own.
      const auto leave = [&]() -> Task<CommandResult> {
        // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
        const SinkPlan plan{.path = local.string(), .mark = mark};
        auto sink = co_await LocalSink::open(h_.ctx, plan);
        if (!sink) co_return CommandResult::Failed;
        auto written = co_await sink->write(
            std::span(reinterpret_cast<const std::uint8_t*>(c.first.data()), c.first.size()));
        co_await sink->abandon();
        co_return written ? CommandResult::Ok : CommandResult::Failed;
      };
      ASSERT_EQ(run(leave()), CommandResult::Ok);
      ASSERT_EQ(local_partial_mark(local.string()), mark);
    } else {
      test::write_file(local, c.first);
    }
    auto r = request(local, "r.bin", false);
    r.settings.resume = true;
    r.partial_mark = mark;
    h_.clear_events();
    ASSERT_EQ(transfer(r), CommandResult::Ok) << h_.log_text();
    EXPECT_TRUE(test::read_file(local) == remote);
    EXPECT_EQ(local_partial_mark(local.string()), std::nullopt);
    // ProFTPD over TLS may end the session when a data connection is closed while it sends (the
    // start of the file matched, and its end is asked for next): the file then comes whole over
    // a new connection, beside the local one, and the steps below are not taken.
    if (h_.log_text().find("The server closed the connection, connecting again") !=
        std::string::npos) {
      EXPECT_EQ(GetParam().server, test::FtpServer::Proftpd) << h_.log_text();
      EXPECT_TRUE(GetParam().tls) << h_.log_text();
      continue;
    }
    const auto commands = h_.sent_commands();
    const auto first_rest = std::find_if(commands.begin(), commands.end(), [](const auto& line) {
      return line.starts_with("REST ");
    });
    EXPECT_EQ(first_rest == commands.end() ? std::string() : *first_rest, c.rest) << h_.log_text();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "RETR r.bin"), c.retrievals);
    if (!c.line.empty()) {
      EXPECT_TRUE(h_.logged(LogKind::Status, c.line)) << h_.log_text();
    }
  }
}

// A server that stops sending mid-download, its connections left open: the wait for data ends
// at the inactivity limit, or at once when the user cancels, and what arrived stays for a
// resume.
TEST_P(FtpPeerTransfers, ADownloadWhoseServerStallsEndsAtTheTimeoutOrACancel) {
  const std::uint64_t size = std::uint64_t{32} << 20;
  test::write_random_file(peer_.writable / "stall.bin", size, 9);
  struct Case {
    bool cancel;
    CommandResult result;
    std::string_view line;
  } cases[] = {
      {false, CommandResult::Failed, "The connection timed out after 2 seconds without activity"},
      {true, CommandResult::Cancelled, "Transfer cancelled after"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cancel ? "cancel" : "time-out");
    // The limit keeps the transfer going long enough to stop the server in its middle.
    h_.set(core::OptionId::EnableSpeedLimits, "1");
    h_.set(core::OptionId::SpeedlimitInbound, "8192");
    h_.set(core::OptionId::Timeout, "2");
    const fs::path local = local_.path() / (c.cancel ? "cancelled.bin" : "timed-out.bin");
    h_.clear_events();
    h_.new_command();
    const auto r = request(local, "stall.bin", false);
    auto running = h_.start(backend_.transfer(h_.ctx, r));
    auto until = std::chrono::steady_clock::now() + 20s;
    auto arrived = [&] {
      std::error_code ec;
      const auto length = fs::file_size(local, ec);
      return !ec && length >= (std::uint64_t{1} << 20);
    };
    while (std::chrono::steady_clock::now() < until && !arrived()) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(arrived()) << h_.log_text();
    ASSERT_GE(test::signal_process_tree(peer_.server->pid(), SIGSTOP), 1);
    struct Resume {
      pid_t root;
      void now() {
        if (root != 0) test::signal_process_tree(std::exchange(root, 0), SIGCONT);
      }
      ~Resume() { now(); }
    } resume{peer_.server->pid()};
    if (c.cancel) {
      // Cancelled once what the sockets held has been read: the transfer waits for data.
      auto quiet = [&] {
        const auto last = last_activity_instant(h_.ctx);
        return last && std::chrono::steady_clock::now() - *last > 300ms;
      };
      until = std::chrono::steady_clock::now() + 20s;
      while (std::chrono::steady_clock::now() < until && !quiet()) {
        std::this_thread::sleep_for(20ms);
      }
      ASSERT_TRUE(quiet());
      EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);
      h_.cancel();
      ASSERT_EQ(running.wait_for(1s), std::future_status::ready) << h_.log_text();
    } else {
      ASSERT_EQ(running.wait_for(30s), std::future_status::ready) << h_.log_text();
    }
    resume.now();
    EXPECT_EQ(running.get(), c.result) << h_.log_text();
    EXPECT_TRUE(h_.any_log_contains(c.line)) << h_.log_text();
    const auto partial = fs::file_size(local);
    EXPECT_GE(partial, std::uint64_t{1} << 20);
    EXPECT_LT(partial, size);

    // The control connection is out of step or lost: as the engine would, sign in again.
    h_.set(core::OptionId::EnableSpeedLimits, "0");
    h_.run(backend_.disconnect(h_.ctx));
    connect();
  }
}

// A file that grew since it was listed: the size the server gives when the download starts
// counts, not the listing's, so the whole file arrives.
TEST_P(FtpPeerTransfers, AFileThatGrewSinceItWasListedComesWhole) {
  test::write_random_file(peer_.writable / "grown.bin", 90'000, 5);
  auto r = request(local_.path() / "grown.bin", "grown.bin", false);
  r.size = 50'000;  // what the listing said
  ASSERT_EQ(transfer(r), CommandResult::Ok) << h_.log_text();
  EXPECT_EQ(test::sha256_of_file(local_.path() / "grown.bin"),
            test::sha256_of_file(peer_.writable / "grown.bin"));
}

// An upload into the folder the session has just been refused (the look before the upload)
// makes it without asking for it again; where another connection made it meanwhile, the upload
// goes into it all the same.
TEST_P(FtpPeerTransfers, AnUploadMakesTheFolderJustFoundMissingWithoutAskingAgain) {
  const fs::path source = local_.path() / "new.bin";
  test::write_random_file(source, 1000, 7);
  for (const std::string name : {"fresh", "raced"}) {
    const core::ServerPath folder =
        *core::server_path_child(unix_path(peer_.writable_remote), name);
    const std::string shown = core::server_path_display(folder);
    h_.new_command();
    ASSERT_EQ(h_.run(backend_.enters_folder(h_.ctx, folder)), std::optional<bool>(false));
    if (name == "raced") {
      FtpBackend other;
      connect(other);
      ASSERT_EQ(run(other.mkdir(h_.ctx, folder)), CommandResult::Ok) << h_.log_text();
    }
    h_.clear_events();
    auto r = request(source, "new.bin", true);
    r.remote_dir = folder;
    ASSERT_EQ(transfer(r), CommandResult::Ok) << h_.log_text();
    const auto sent = h_.sent_commands();
    const auto first = std::ranges::find_if(
        sent, [&](const std::string& c) { return c.find(shown) != std::string::npos; });
    ASSERT_NE(first, sent.end()) << name;
    EXPECT_EQ(*first, "MKD " + shown) << name;
    EXPECT_EQ(std::ranges::count(sent, "CWD " + shown), 1) << name;
    EXPECT_FALSE(h_.any_log_contains("Could not open folder")) << h_.log_text();
    EXPECT_EQ(test::sha256_of_file(peer_.writable / name / "new.bin"), test::sha256_of_file(source))
        << name;
  }
}

// The folder a connection stands in, deleted and made again by another client: the server
// refuses what is done in the old one (and lists it empty), and after that refusal the
// connection goes into the new one, so that a retry lands there and a listing shows what the
// other client put in it.
TEST_P(FtpPeerTransfers, AFolderMadeAgainUnderTheConnectionIsEnteredAfresh) {
  const fs::path source = local_.path() / "mine.bin";
  test::write_random_file(source, 1000, 11);
  const core::ServerPath folder = *core::server_path_child(unix_path(peer_.writable_remote), "again");
  auto up = request(source, "mine.bin", true);
  up.remote_dir = folder;
  ASSERT_EQ(transfer(up), CommandResult::Ok) << h_.log_text();  // the connection stands there

  FtpBackend other;
  connect(other);
  const std::vector<std::string> names = {"mine.bin"};
  ASSERT_EQ(run(other.delete_files(h_.ctx, folder, names)), CommandResult::Ok) << h_.log_text();
  ASSERT_EQ(run(other.rmdir(h_.ctx, unix_path(peer_.writable_remote), "again")), CommandResult::Ok)
      << h_.log_text();
  ASSERT_EQ(run(other.mkdir(h_.ctx, folder)), CommandResult::Ok) << h_.log_text();
  const fs::path theirs = local_.path() / "theirs.txt";
  test::write_file(theirs, "the other client's\n");
  auto their_up = request(theirs, "theirs.txt", true);
  their_up.remote_dir = folder;
  h_.new_command();
  ASSERT_EQ(h_.run(other.transfer(h_.ctx, their_up), 60s), CommandResult::Ok) << h_.log_text();

  // A server that keeps the connection in the old folder refuses this one; one that goes by
  // the folder's name takes it. The retry lands in the new folder either way.
  const CommandResult first = transfer(up);
  EXPECT_TRUE(first == CommandResult::Ok || first == CommandResult::Failed) << h_.log_text();
  ASSERT_EQ(transfer(up), CommandResult::Ok) << h_.log_text();
  EXPECT_EQ(test::sha256_of_file(peer_.writable / "again" / "mine.bin"),
            test::sha256_of_file(source));
  h_.new_command();
  auto listed = h_.run(backend_.list(h_.ctx, folder, "", true, false, false));
  ASSERT_TRUE(listed) << h_.log_text();
  std::vector<std::string> seen;
  for (const auto& entry : listed->entries) seen.push_back(entry.name);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"mine.bin", "theirs.txt"}));
}

// An upload under a speed limit keeps to it: the local end paces what it reads.
TEST_P(FtpPeerTransfers, AnUploadKeepsTheSpeedLimit) {
  const fs::path source = local_.path() / "limited.bin";
  test::write_random_file(source, std::uint64_t{3} << 20, 3);
  h_.set(core::OptionId::EnableSpeedLimits, "1");
  h_.set(core::OptionId::SpeedlimitOutbound, "2048");
  h_.clear_events();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(transfer(request(source, "limited.bin", true)), CommandResult::Ok) << h_.log_text();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_LE(3.0 * 1024 / seconds, 2048 * 1.05) << seconds << " s";
  // Not held back beyond the cap: measured while the data went, from its first byte to the
  // last report. The data connection's set-up and the server's closing reply take what a busy
  // machine gives them, which says nothing of the limiter.
  std::optional<TransferStatus> last;
  for (const auto& report : h_.events_of<TransferStatusEvent>()) {
    if (report.status && report.status->updated) last = report.status;
  }
  ASSERT_TRUE(last) << h_.log_text();
  const double sending = std::chrono::duration<double>(*last->updated - last->started).count();
  const double kib = static_cast<double>(last->transferred - last->start_offset) / 1024;
  EXPECT_GE(last->transferred, std::uint64_t{2} << 20);
  EXPECT_GE(kib / sending, 2048 * 0.6) << kib << " KiB in " << sending << " s";
  EXPECT_EQ(fs::file_size(peer_.writable / "limited.bin"), std::uint64_t{3} << 20);
}

// A download reports as its data starts, before its first block is through: under a low speed
// limit that block waits for its share, and the next one for a minute, and the queue must know
// meanwhile that the transfer is under way (a pause before any report would leave it no record
// of the attempt that wrote the local file). A cancel then ends the wait at once.
TEST_P(FtpPeerTransfers, ADownloadReportsAsItsDataStarts) {
  const std::uint64_t size = std::uint64_t{256} << 10;
  test::write_random_file(peer_.writable / "slow.bin", size, 6);
  h_.set(core::OptionId::EnableSpeedLimits, "1");
  h_.set(core::OptionId::SpeedlimitInbound, "1");
  const fs::path local = local_.path() / "slow.bin";
  h_.clear_events();
  h_.new_command();
  const auto r = request(local, "slow.bin", false);
  auto running = h_.start(backend_.transfer(h_.ctx, r));
  std::optional<TransferStatus> first;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!first && std::chrono::steady_clock::now() < until &&
         running.wait_for(5ms) == std::future_status::timeout) {
    for (const auto& report : h_.events_of<TransferStatusEvent>()) {
      if (report.status) {
        first = report.status;
        break;
      }
    }
  }
  const bool under_way = running.wait_for(0s) == std::future_status::timeout;
  h_.cancel();
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready) << h_.log_text();
  EXPECT_EQ(running.get(), CommandResult::Cancelled) << h_.log_text();
  EXPECT_TRUE(under_way) << "the limited download ended by itself" << h_.log_text();
  ASSERT_TRUE(first) << "no report while the download waited on the limit" << h_.log_text();
  EXPECT_EQ(first->transferred, 0u) << "the first report came with the first block";
  EXPECT_EQ(first->total_size, size);
  std::error_code ec;
  const auto written = fs::file_size(local, ec);
  EXPECT_LT(ec ? 0 : written, size);
}

// Servers that demand session reuse refuse a data connection that cannot resume; under TLS 1.3
// every ticket serves once, so each connection must leave a usable one for the next, uploads
// (which never read from the server) included. A server that never resumes still takes all ten.
TEST_P(FtpPeerTransfers, TenProtectedDataConnectionsInARowResume) {
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const std::string name = fmt::format("small-{}.txt", i);
    const fs::path source = local_.path() / name;
    test::write_file(source, fmt::format("payload {}", i));
    const bool upload = i % 3 != 2;  // mostly uploads, with a download now and then
    const fs::path local = upload ? source : local_.path() / ("back-" + name);
    const std::string remote = upload ? name : fmt::format("small-{}.txt", i - 1);
    ASSERT_EQ(transfer(request(local, remote, upload)), CommandResult::Ok)
        << h_.log_text() << peer_.server->output();
    if (upload) {
      EXPECT_EQ(test::read_file(peer_.writable / name), fmt::format("payload {}", i));
    } else {
      EXPECT_EQ(test::read_file(local), fmt::format("payload {}", i - 1));
    }
  }
  EXPECT_EQ(h_.any_log_contains("resumption failed"),
            GetParam().tls && !test::ftp_server_resumes_tls_sessions(GetParam().server))
      << h_.log_text();
}

INSTANTIATE_TEST_SUITE_P(
    Servers, FtpPeerTransfers,
    ::testing::Values(PeerCase{Server::Vsftpd, false}, PeerCase{Server::Vsftpd, true},
                      PeerCase{Server::Proftpd, false}, PeerCase{Server::Proftpd, true},
                      PeerCase{Server::Proftpd, true, true}, PeerCase{Server::PureFtpd, false},
                      PeerCase{Server::PureFtpd, true}, PeerCase{Server::Pyftpdlib, false},
                      PeerCase{Server::Pyftpdlib, true}),
    case_name);

// What a server says of itself decides how "Auto" moves a .txt: binary where its SYST names
// Unix, or, when it refuses SYST, where its listing is a Unix one; ASCII (chosen by the name)
// where it names another system, Windows answering as an emulated Unix included, and while
// nothing has told yet.
TEST(FtpPeerAutoType, FollowsWhatTheServerSaysOfItsLineEnds) {
  QUILLON_REQUIRE_PEER(test::ftp_server_unavailable(Server::Pyftpdlib));
  const char* refused = "502 Command not implemented.";
  const struct Case {
    const char* what;
    std::string syst;
    bool machine_listings;
    bool list_first;
    bool ascii;
  } cases[] = {
      {"Unix", "", true, false, false},
      {"Windows", "215 Windows_NT", true, false, true},
      {"emulated Unix", "215 UNIX emulated by a Windows server", true, false, true},
      {"no SYST, a Unix LIST", refused, false, true, false},
      {"no SYST, nothing listed yet", refused, false, false, true},
  };
  test::TempDir local{"quillon-ftp-auto"};
  test::write_file(local.path() / "notes.txt", "one\ntwo\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FtpPeerOptions options;
    options.syst_reply = c.syst;
    options.machine_listings = c.machine_listings;
    auto peer = test::start_ftp_server(Server::Pyftpdlib, options);
    FtpHarness h;
    FtpBackend backend;
    core::Server site;
    site.host = peer.host();
    site.port = peer.port();
    site.protocol = core::kProtocolInsecureFtp;
    core::Credentials credentials;
    credentials.logon_type = core::LogonType::Password;
    credentials.user = peer.user;
    credentials.password = peer.password;
    h.new_command();
    ASSERT_EQ(h.run(backend.connect(h.ctx, site, credentials)), CommandResult::Ok) << h.log_text();
    if (c.list_first) {
      h.new_command();
      ASSERT_TRUE(h.run(backend.list(h.ctx, unix_path("/"), "", true, false, false)))
          << h.log_text();
    }
    TransferRequest up;
    up.local_path = (local.path() / "notes.txt").string();
    up.remote_dir = unix_path("/");
    up.remote_name = "notes.txt";
    up.settings.upload = true;
    h.new_command();
    ASSERT_EQ(h.run(backend.transfer(h.ctx, up)), CommandResult::Ok) << h.log_text();
    EXPECT_EQ(h.logged(LogKind::Command, "TYPE A"), c.ascii) << h.log_text();
  }
}

// Names on a vsftpd without utf8_filesystem, whose FEAT does not list UTF8: "Auto" reads and
// writes them in the local character set (UTF-8). A UTF-8 name is listed, downloaded and
// uploaded as it is; a Latin-1 name, not valid UTF-8, keeps its bytes for RETR (so the file
// comes down) while the local file takes the repaired name the window shows.
class FtpPeerNames : public FtpPeerTransfers {};

TEST_P(FtpPeerNames, AutoUsesTheLocalCharsetAndKeepsUnreadableBytes) {
  const std::string utf8_name = "gr\u00fc\u00dfe.txt";  // grüße.txt
  const std::string latin1_name = "caf\xE9.txt";        // café.txt in Latin-1
  test::write_file(peer_.writable / utf8_name, "utf-8 name\n");
  test::write_file(peer_.writable / latin1_name, "latin-1 name\n");
  h_.new_command();
  auto listed =
      h_.run(backend_.list(h_.ctx, unix_path(peer_.writable_remote), "", true, false, false));
  ASSERT_TRUE(listed) << h_.log_text();
  std::vector<std::string> names;
  for (const auto& e : listed->entries) names.push_back(e.name);
  EXPECT_FALSE(h_.any_log_contains("OPTS UTF8")) << "the server announced UTF8";
  const std::string kept = core::utf8_keeping_bytes(latin1_name);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre(utf8_name, kept));

  struct Case {
    std::string listed;
    std::string local_name;
    std::string content;
  };
  const Case cases[] = {
      {utf8_name, utf8_name, "utf-8 name\n"},
      {kept, "caf\xEF\xBF\xBD.txt", "latin-1 name\n"},
  };
  for (const Case& c : cases) {
    const auto local = core::local_child_path(local_.path(), c.listed);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->filename().string(), c.local_name);
    ASSERT_EQ(transfer(request(*local, c.listed, false)), CommandResult::Ok) << h_.log_text();
    EXPECT_EQ(test::read_file(*local), c.content);
  }

  const std::string upload_name = "na\xC3\xAFve.txt";  // naïve.txt
  test::write_file(local_.path() / upload_name, "up\n");
  ASSERT_EQ(transfer(request(local_.path() / upload_name, upload_name, true)), CommandResult::Ok)
      << h_.log_text();
  EXPECT_EQ(test::read_file(peer_.writable / upload_name), "up\n");
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpPeerNames, ::testing::Values(PeerCase{Server::Vsftpd, false}),
                         case_name);

// Names that differ only in blanks at their ends are different files: vsftpd lists them by
// LIST, proftpd by MLSD, and each entry downloads and deletes its own file. proftpd takes no
// command whose argument is only blanks: that name's download is its refusal, never another
// file's bytes.
class FtpPeerBlankNames : public FtpPeerTransfers {};

TEST_P(FtpPeerBlankNames, EachNameStandsForItsOwnFile) {
  const std::map<std::string, std::string> files = {{"report", "plain\n"},
                                                    {" report", "leading\n"},
                                                    {"report ", "trailing\n"},
                                                    {"   ", "blanks\n"}};
  const fs::path folder = peer_.writable / "blanks";
  fs::create_directories(folder);
  // The server's account deletes in it, as in the writable folder above.
  fs::permissions(folder, fs::perms::all);
  for (const auto& [name, content] : files) test::write_file(folder / name, content);
  const std::string remote =
      (peer_.writable_remote == "/" ? "" : peer_.writable_remote) + "/blanks";
  h_.new_command();
  auto listed = h_.run(backend_.list(h_.ctx, unix_path(remote), "", true, false, false));
  ASSERT_TRUE(listed) << h_.log_text();
  std::vector<std::string> names;
  for (const auto& e : listed->entries) names.push_back(e.name);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("report", " report", "report ", "   "))
      << h_.log_text();

  int n = 0;
  for (const auto& [name, content] : files) {
    const fs::path local = local_.path() / fmt::format("copy{}", n++);
    TransferRequest r = request(local, name, false);
    r.remote_dir = unix_path(remote);
    if (GetParam().server == Server::Proftpd && name == "   ") {
      EXPECT_NE(transfer(r), CommandResult::Ok);
      EXPECT_FALSE(fs::exists(local));
      continue;
    }
    ASSERT_EQ(transfer(r), CommandResult::Ok) << h_.log_text();
    EXPECT_EQ(test::read_file(local), content) << "[" << name << "]";
  }
  EXPECT_EQ(run(backend_.delete_files(h_.ctx, unix_path(remote), {" report"})), CommandResult::Ok)
      << h_.log_text();
  EXPECT_FALSE(fs::exists(folder / " report"));
  for (const char* kept : {"report", "report ", "   "}) {
    EXPECT_EQ(test::read_file(folder / kept), files.at(kept)) << "[" << kept << "]";
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpPeerBlankNames,
                         ::testing::Values(PeerCase{Server::Vsftpd, false},
                                           PeerCase{Server::Proftpd, false}),
                         case_name);

class FtpPeerOperations : public FtpPeerTransfers {};

TEST_P(FtpPeerOperations, EveryOperationWithTheServersRefusals) {
  const bool vsftpd = GetParam().server == Server::Vsftpd;
  const std::string base = peer_.writable_remote == "/" ? "" : peer_.writable_remote;
  // A folder the server's account may read but not change.
  fs::create_directories(peer_.root / "locked");
  test::write_file(peer_.root / "locked" / "keep.txt", "keep\n");
  fs::permissions(peer_.root / "locked", fs::perms::owner_all | fs::perms::group_read |
                                             fs::perms::group_exec | fs::perms::others_read |
                                             fs::perms::others_exec);
  test::write_file(local_.path() / "a.txt", "alpha\n");
  ASSERT_EQ(transfer(request(local_.path() / "a.txt", "a.txt", true)), CommandResult::Ok);

  // Folders with their parents, listing with and without hidden entries.
  EXPECT_EQ(run(backend_.mkdir(h_.ctx, unix_path(base + "/new/deeper"))), CommandResult::Ok)
      << h_.log_text();
  EXPECT_TRUE(fs::is_directory(peer_.writable / "new" / "deeper"));
  test::write_file(peer_.writable / ".hidden", "h");
  for (bool hidden : {false, true}) {
    h_.new_command();
    auto listed =
        h_.run(backend_.list(h_.ctx, unix_path(peer_.writable_remote), "", true, false, hidden));
    ASSERT_TRUE(listed) << h_.log_text();
    std::map<std::string, DirEntry> by_name;
    for (const auto& e : listed->entries) by_name[e.name] = e;
    EXPECT_EQ(by_name.count("."), 0u);
    EXPECT_EQ(by_name.count(".."), 0u);
    ASSERT_EQ(by_name.count("a.txt"), 1u) << h_.log_text();
    EXPECT_EQ(by_name["a.txt"].size, 6u);
    EXPECT_FALSE(by_name["a.txt"].is_dir);
    EXPECT_TRUE(by_name["a.txt"].mtime);
    EXPECT_TRUE(by_name["new"].is_dir);
    // proftpd lists by MLSD, which always shows hidden entries.
    EXPECT_EQ(by_name.count(".hidden"), hidden || !vsftpd ? 1u : 0u);
  }

  // Rename within the folder and into another.
  const auto dir = unix_path(peer_.writable_remote);
  EXPECT_EQ(run(backend_.rename(h_.ctx, dir, "a.txt", dir, "b.txt")), CommandResult::Ok);
  EXPECT_EQ(run(backend_.rename(h_.ctx, dir, "b.txt", unix_path(base + "/new"), "c.txt")),
            CommandResult::Ok);
  EXPECT_EQ(test::read_file(peer_.writable / "new" / "c.txt"), "alpha\n");
  EXPECT_EQ(run(backend_.rename(h_.ctx, dir, "missing.txt", dir, "x.txt")), CommandResult::Failed);
  EXPECT_TRUE(h_.logged(LogKind::Error, "Could not rename missing.txt"));

  // Permissions: proftpd changes them; vsftpd refuses anonymous users.
  const auto newdir = unix_path(base + "/new");
  if (vsftpd) {
    EXPECT_EQ(run(backend_.chmod(h_.ctx, newdir, "c.txt", "600")), CommandResult::Failed);
    EXPECT_TRUE(h_.logged(LogKind::Error, "Could not change the permissions of c.txt"));
  } else {
    EXPECT_EQ(run(backend_.chmod(h_.ctx, newdir, "c.txt", "600")), CommandResult::Ok);
    EXPECT_EQ(fs::status(peer_.writable / "new" / "c.txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }

  // Missing files and folders.
  EXPECT_EQ(run(backend_.delete_files(h_.ctx, newdir, {"c.txt", "nothing.txt"})),
            CommandResult::Failed);
  EXPECT_TRUE(h_.logged(LogKind::Error, "Could not delete 1 of 2 files"));
  EXPECT_FALSE(fs::exists(peer_.writable / "new" / "c.txt"));
  EXPECT_EQ(run(backend_.rmdir(h_.ctx, newdir, "nothing")), CommandResult::Failed);
  EXPECT_TRUE(h_.logged(LogKind::Error, "Could not remove folder nothing"));
  h_.new_command();
  auto nowhere = h_.run(backend_.list(h_.ctx, unix_path("/nowhere"), "", true, false, false));
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), CommandResult::Failed);
  EXPECT_TRUE(h_.logged(LogKind::Error, "Could not open folder /nowhere"));
  EXPECT_EQ(transfer(request(local_.path() / "none.bin", "none.bin", false)),
            CommandResult::Failed);
  EXPECT_TRUE(h_.any_log_contains("The server refused the transfer command: ")) << h_.log_text();

  // No permission.
  EXPECT_EQ(run(backend_.mkdir(h_.ctx, unix_path("/locked/x"))), CommandResult::Failed);
  EXPECT_TRUE(h_.any_log_contains("Could not create folder /locked/x: ")) << h_.log_text();
  EXPECT_EQ(run(backend_.delete_files(h_.ctx, unix_path("/locked"), {"keep.txt"})),
            CommandResult::Failed);
  EXPECT_TRUE(h_.logged(LogKind::Error, "Could not delete 1 of 1 files"));
  EXPECT_TRUE(fs::exists(peer_.root / "locked" / "keep.txt"));

  // Removing the emptied folders; the raw command leaves the session usable.
  EXPECT_EQ(run(backend_.rmdir(h_.ctx, newdir, "deeper")), CommandResult::Ok);
  EXPECT_EQ(run(backend_.rmdir(h_.ctx, dir, "new")), CommandResult::Ok);
  EXPECT_FALSE(fs::exists(peer_.writable / "new"));
  EXPECT_EQ(run(backend_.raw_command(h_.ctx, "NOOP")), CommandResult::Ok);
  EXPECT_EQ(run(backend_.raw_command(h_.ctx, "RMD /nothing-here")), CommandResult::Failed);
  EXPECT_TRUE(h_.logged(LogKind::Error, "Command RMD failed"));
  EXPECT_TRUE(backend_.is_connected());
}

// Symbolic links as each server lists them (a Unix LIST line "l... a -> b", MLSD's
// "type=OS.unix=slink:", or the target's own facts): a link to a folder is a folder and opens
// as one; a link to a file stands for that file, with its size, and downloads its bytes; a
// broken link fails with the server's refusal in the log.
TEST_P(FtpPeerOperations, ALinkListsOpensAndDownloadsAsItsTarget) {
  const fs::path linked = peer_.writable / "linked";
  test::write_file(linked / "real.txt", "the real file, 32 bytes long...\n");
  test::write_file(linked / "data" / "inside.txt", "inside\n");
  fs::create_symlink("real.txt", linked / "to-real.txt");
  fs::create_directory_symlink("data", linked / "to-data");
  fs::create_symlink("missing.txt", linked / "broken.txt");
  const std::string base = peer_.writable_remote == "/" ? "" : peer_.writable_remote;

  h_.new_command();
  auto listed = h_.run(backend_.list(h_.ctx, unix_path(base + "/linked"), "", true, false, false));
  ASSERT_TRUE(listed) << h_.log_text();
  std::map<std::string, DirEntry> by_name;
  for (const auto& e : listed->entries) by_name[e.name] = e;
  ASSERT_EQ(by_name.count("to-data"), 1u) << h_.log_text();
  ASSERT_EQ(by_name.count("to-real.txt"), 1u) << h_.log_text();
  EXPECT_TRUE(by_name["to-data"].is_dir) << h_.log_text();
  EXPECT_FALSE(by_name["to-real.txt"].is_dir);
  EXPECT_EQ(by_name["to-real.txt"].size, 32u) << h_.log_text();
  if (by_name.count("broken.txt") != 0) {
    EXPECT_FALSE(by_name["broken.txt"].is_dir);
  }
  EXPECT_TRUE(backend_.is_connected());

  h_.new_command();
  auto opened =
      h_.run(backend_.list(h_.ctx, unix_path(base + "/linked/to-data"), "", true, false, false));
  ASSERT_TRUE(opened) << h_.log_text();
  ASSERT_EQ(opened->entries.size(), 1u) << h_.log_text();
  EXPECT_EQ(opened->entries[0].name, "inside.txt");

  auto r = request(local_.path() / "to-real.txt", "to-real.txt", false);
  r.remote_dir = unix_path(base + "/linked");
  ASSERT_EQ(transfer(r), CommandResult::Ok) << h_.log_text();
  EXPECT_EQ(test::read_file(local_.path() / "to-real.txt"), "the real file, 32 bytes long...\n");

  h_.clear_events();
  auto broken = request(local_.path() / "broken.txt", "broken.txt", false);
  broken.remote_dir = unix_path(base + "/linked");
  EXPECT_NE(transfer(broken), CommandResult::Ok);
  EXPECT_TRUE(h_.any_log_contains("The server refused the transfer command: ")) << h_.log_text();
  EXPECT_FALSE(fs::exists(local_.path() / "broken.txt"));
  EXPECT_TRUE(backend_.is_connected());
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpPeerOperations,
                         ::testing::Values(PeerCase{Server::Vsftpd, false},
                                           PeerCase{Server::Proftpd, false},
                                           PeerCase{Server::PureFtpd, false},
                                           PeerCase{Server::Pyftpdlib, false}),
                         case_name);

}  // namespace
}  // namespace quillon::engine::ftp::transfer_checks
