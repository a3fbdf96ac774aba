// FTP listings, file operations and transfers against a scripted server, for what real
// servers will not do on cue: refused commands in a given place, listings of a given size or
// shape, short downloads, MDTM replies; plus the pure decisions of a transfer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <thread>

#include "engine/ftp/backend.hpp"
#include "engine/ftp/operations.hpp"
#include "engine/local_transfer.hpp"
#include "ftp_test_harness.hpp"
#include "support/fake_ftp_server.hpp"
#include "support/partial_download.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::ftp {
namespace {

using namespace std::chrono_literals;
using core::LogKind;
using test::FakeFtpConnection;
using test::FakeFtpServer;
using testing::FtpHarness;
using testing::loopback_site;
using testing::password_credentials;

// A 227 reply carries the port as two decimal numbers, the high byte and the low byte: port 50000
// becomes "195,80", because 195 * 256 + 80 is 50000.
std::string pasv_numbers(std::uint16_t port) {
  return fmt::format("127,0,0,1,{},{}", port / 256, port % 256);
}

// A small scripted server: folders it refuses to enter, exact replies for some commands,
// data for data commands ("LIST", "RETR name"; with `data_reply` as the final reply) and
// whatever uploads bring (`uploads` by command). Everything else gets 200 (or 550 for an
// unknown data command).
struct Script {
  // Passed on while the client signs in, so it has to be filled before a Connected is built from
  // the script.
  std::vector<std::string> features;
  // Compared with the exact text after "CWD ", so a path has to be written the way the client
  // sends it.
  std::set<std::string> missing_dirs;
  // Replies in order of use; the last one stays for every later use.
  std::map<std::string, std::vector<std::string>> replies;
  // The keys are whole command lines: an entry for "LIST" does not answer "LIST -a", and each
  // "RETR" needs its file name. An entry in `replies` for the same command wins.
  std::map<std::string, std::string> data;
  std::string data_reply = "226 Transfer complete";
  // Sends every RETR's data itself on the data connection (and closes it), instead of `data`.
  std::function<void(int)> retr_sender;
};

// Runs a Script as the handler of a fake server. The handler owns shared pointers of its own to
// the script and the uploads, so both stay alive for as long as it may use them, while a test
// reads the uploads through this object.
struct ScriptedServer {
  explicit ScriptedServer(Script s)
      : script(std::make_shared<Script>(std::move(s))),
        uploads(std::make_shared<std::map<std::string, std::string>>()),
        server([script = script, uploads = uploads](FakeFtpConnection& c) {
          c.sign_in(script->features);
          // Follows the folders accepted below, so PWD names what the client last entered. A CWD
          // answered from `replies` does not get that far: the PWD after it still reports the
          // previous folder.
          std::string cwd = "/";
          while (auto command = c.read_command(30s)) {
            const std::string& cmd = *command;
            // The order of the branches is their precedence. An exact reply is looked up first and
            // can therefore replace any behaviour below, a refused MKD as well as a refused CWD.
            if (auto it = script->replies.find(cmd); it != script->replies.end()) {
              c.send(it->second.front() + "\r\n");
              // A reply is used up only while another one waits behind it. {"550 No parent", "257
              // Made"} refuses once and then succeeds for every later use; a single reply is
              // permanent.
              if (it->second.size() > 1) it->second.erase(it->second.begin());
            } else if (cmd.rfind("CWD ", 0) == 0) {
              const std::string dir = cmd.substr(4);
              if (script->missing_dirs.count(dir) != 0) {
                c.reply("550 No such folder");
              } else {
                cwd = dir;
                c.reply("250 OK");
              }
            } else if (cmd.rfind("REST ", 0) == 0) {
              // The offset is accepted and then forgotten. Data is sent exactly as scripted, so a
              // test of a resume has to script the rest of the file, and scripting the whole file
              // plays a server that ignores REST.
              c.reply("350 Restarting");
            } else if (cmd == "PWD") {
              c.reply("257 \"" + cwd + "\" is the current directory");
            } else if (cmd == "PASV") {
              // The port must be open before the reply names it, since the client may connect as
              // soon as it has read the line.
              c.reply("227 Entering Passive Mode (" + pasv_numbers(c.listen_data()) + ")");
            } else if (script->retr_sender && cmd.rfind("RETR", 0) == 0) {
              c.reply("150 Here it comes");
              script->retr_sender(c.accept_data());
              c.reply(script->data_reply);
            } else if (auto d = script->data.find(cmd); d != script->data.end()) {
              c.reply("150 Here it comes");
              // Closing the data connection is what tells the client that the data has ended, so
              // it comes before the final reply.
              FakeFtpConnection::send_and_close(c.accept_data(), d->second);
              c.reply(script->data_reply);
            } else if (cmd.rfind("STOR ", 0) == 0 || cmd.rfind("APPE ", 0) == 0) {
              c.reply("150 Send it");
              (*uploads)[cmd] = FakeFtpConnection::read_all(c.accept_data());
              // The upload is read to its end and stored before this reply, so a test that has
              // seen the transfer succeed finds the bytes in `uploads`.
              c.reply("226 Stored");
            } else if (cmd.rfind("LIST", 0) == 0 || cmd.rfind("MLSD", 0) == 0 ||
                       cmd.rfind("RETR", 0) == 0) {
              // Reached only by data commands the script knows nothing about. Without this branch
              // they would get the 200 below and the client would wait for data that never comes.
              c.reply("550 No such file");
            } else if (cmd == "QUIT") {
              c.reply("221 Bye");
              return;
            } else {
              // Commands such as TYPE, NOOP and PROT C succeed without being scripted. So would an
              // MKD or a DELE, which is why a test that needs a refusal has to write it down.
              c.reply("200 OK");
            }
          }
        }) {}

  std::shared_ptr<Script> script;
  std::shared_ptr<std::map<std::string, std::string>> uploads;
  // Must stay below the two pointers: members are initialised in the order of their declaration,
  // and the handler given to the server copies both.
  FakeFtpServer server;
};

// Only for text that is a Unix path, because the parsed result is dereferenced without a check.
core::ServerPath unix_path(std::string_view text) {
  return *core::server_path_parse(text, core::ServerType::Unix);
}

// A harness with a backend connected to the scripted server; the log starts empty.
struct Connected {
  // Passive mode is switched on because the script opens a data connection only in answer to PASV.
  // The server has to be running already, as its port is part of the site to connect to.
  explicit Connected(Script script) : peer(std::move(script)) {
    h.set(core::OptionId::UsePasvMode, "1");
    h.new_command();
    auto result = h.run(
        backend.connect(h.ctx, loopback_site(peer.server.port()), password_credentials("u", "p")));
    // An EXPECT, since the ASSERT macros return from the function and cannot be used in a
    // constructor. After a failed sign-in the test therefore goes on, and its own checks fail as
    // well.
    EXPECT_EQ(result, CommandResult::Ok) << h.log_text();
    // Drops what the sign-in logged, so checks for a message, or for its absence, speak only of
    // the commands the test runs itself.
    h.clear_events();
  }
  // Without a folder an empty path is passed, which lists the folder the session is in. That costs
  // no CWD and no PWD, as the expected command lists show.
  ListResult list(std::string_view dir = {}, bool hidden = false) {
    h.new_command();
    const core::ServerPath path = dir.empty() ? core::ServerPath{} : unix_path(dir);
    return h.run(backend.list(h.ctx, path, "", true, false, hidden));
  }
  template <class T>
  CommandResult run(Task<T> task) {
    h.new_command();
    return h.run(std::move(task));
  }
  // Takes the first "TYPE I" as the end of the sign-in and returns what came after it. The session
  // is then in binary mode already, so binary transfers in these tests show no TYPE of their own
  // and ASCII ones start with "TYPE A". If there is no "TYPE I", all commands are returned.
  std::vector<std::string> commands_after_sign_in() {
    auto all = peer.server.commands();
    auto type = std::find(all.begin(), all.end(), "TYPE I");
    return {type == all.end() ? all.begin() : type + 1, all.end()};
  }

  // Members are destroyed in reverse order: the backend goes first, while the harness whose
  // context it was given and the server at the other end still exist.
  ScriptedServer peer;
  FtpHarness h;
  FtpBackend backend;
};

std::vector<std::string> names_of(const DirListing& listing) {
  std::vector<std::string> names;
  for (const auto& e : listing.entries) names.push_back(e.name);
  return names;
}

// A whole Unix line up to the blank before the name, so a test appends just a name. The size is
// 1234.
constexpr std::string_view kUnixLine = "-rw-r--r--   1 owner group   1234 Jan  2  2023 ";

TEST(FtpListing, LinesAreSplitParsedAndFiltered) {
  Script script;
  // One reply with everything the splitting has to cope with: both kinds of line end, blank lines,
  // the two dot folders, a line of no known format and a last line without an end. Two entries
  // come of it, while six raw lines are kept, all but the blank ones.
  script.data["LIST"] = fmt::format(
      "total 3\r\n{}.\r\n{}..\n\n\r\nthis line fits no format\r\n{}a file.txt\r\n{}last", kUnixLine,
      kUnixLine, kUnixLine, kUnixLine);
  Connected c(std::move(script));
  auto listed = c.list("/docs");
  ASSERT_TRUE(listed) << c.h.log_text();
  EXPECT_EQ(names_of(*listed), (std::vector<std::string>{"a file.txt", "last"}));
  EXPECT_EQ(listed->path, unix_path("/docs"));
  EXPECT_EQ(listed->entries[0].size, 1234u);
  // The lines as the server sent them stay with the listing, the ones no entry came from too.
  EXPECT_EQ(listed->raw_lines,
            (std::vector<std::string>{"total 3", fmt::format("{}.", kUnixLine),
                                      fmt::format("{}..", kUnixLine), "this line fits no format",
                                      fmt::format("{}a file.txt", kUnixLine),
                                      fmt::format("{}last", kUnixLine)}));
  // The folder the session is in is listed again without CWD or PWD.
  ASSERT_TRUE(c.list("/docs"));
  ASSERT_TRUE(c.list());
  // The first listing enters the folder and asks where it is. The other two find the session there
  // already and cost only PASV and LIST each, one of them with the path given and one without.
  EXPECT_EQ(c.commands_after_sign_in(),
            (std::vector<std::string>{"CWD /docs", "PWD", "PASV", "LIST", "PASV", "LIST", "PASV",
                                      "LIST"}));
}

// The refusal of the option is not a failure of the listing: the command is sent again without it.
// Each attempt needs a data connection of its own, hence the second PASV.
TEST(FtpListing, HiddenFilesFallBackToPlainList) {
  Script script;
  script.replies["LIST -a"] = {"500 Unknown option"};
  script.data["LIST"] = fmt::format("{}x\r\n", kUnixLine);
  Connected c(std::move(script));
  auto listed = c.list({}, true);
  ASSERT_TRUE(listed) << c.h.log_text();
  EXPECT_EQ(names_of(*listed), std::vector<std::string>{"x"});
  EXPECT_EQ(c.commands_after_sign_in(),
            (std::vector<std::string>{"PASV", "LIST -a", "PASV", "LIST"}));
}

// LIST has no data in this script and would be refused, so success proves that MLSD was used on
// the strength of the MLST feature alone. The entries for the folder itself and its parent are
// dropped.
TEST(FtpListing, MachineListingWhenOnlyMlstIsAnnounced) {
  Script script;
  script.features = {"MLST type*;size*;modify*;"};
  script.data["MLSD"] =
      "type=cdir; .\r\ntype=pdir; ..\r\ntype=file;size=5;modify=20240301120000; f.txt\r\n";
  Connected c(std::move(script));
  auto listed = c.list();
  ASSERT_TRUE(listed) << c.h.log_text();
  EXPECT_EQ(names_of(*listed), std::vector<std::string>{"f.txt"});
  EXPECT_EQ(listed->entries[0].size, 5u);
}

TEST(FtpListing, RefusalsAndInvalidPaths) {
  Script script;
  script.missing_dirs = {"/nowhere"};
  Connected c(std::move(script));
  auto missing = c.list("/nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), CommandResult::Failed);
  EXPECT_TRUE(c.h.logged(LogKind::Error, "Could not open folder /nowhere"));

  // This folder can be entered, but LIST has no data in the script and is answered with 550. The
  // reply's own text reaches the user, and after both failures the session is still usable.
  auto refused = c.list("/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CommandResult::Failed);
  EXPECT_TRUE(c.h.logged(LogKind::Error, "The server refused the transfer command: No such file"))
      << c.h.log_text();
  EXPECT_TRUE(c.backend.is_connected());
}

TEST(FtpListing, SizeCap) {
  // 64 MiB of lines that fit no format, the last one a file: accepted; one byte more is not.
  const std::string filler = std::string(1023, 'x') + "\n";
  std::string exact;
  exact.reserve(kMaxListingBytes + 1);
  const std::string tail = fmt::format("{}end\n", kUnixLine);
  while (exact.size() + filler.size() <= kMaxListingBytes - tail.size()) exact += filler;
  // Fills the rest before the tail with one shorter line; the 1 is its line feed. With 64 MiB and
  // a tail of 51 bytes, 65535 fillers leave 973 bytes: 972 letters and the line feed. The rest
  // must be at least one byte, or the count would wrap around.
  exact += std::string(kMaxListingBytes - tail.size() - exact.size() - 1, 'y') + "\n";
  exact += tail;
  ASSERT_EQ(exact.size(), kMaxListingBytes);
  for (bool over : {false, true}) {
    Script script;
    // One byte in front puts the text over the limit and leaves all other lines as they were, so
    // the two runs differ in nothing but the size.
    script.data["LIST"] = over ? "z" + exact : exact;
    Connected c(std::move(script));
    auto listed = c.list();
    if (!over) {
      ASSERT_TRUE(listed) << c.h.log_text();
      EXPECT_EQ(names_of(*listed), std::vector<std::string>{"end"});
      // Only the first lines are kept as sent.
      ASSERT_EQ(listed->raw_lines.size(), kRawListingLinesKept);
      EXPECT_EQ(listed->raw_lines.front(), filler.substr(0, filler.size() - 1));
    } else {
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error(), CommandResult::Failed);
      EXPECT_TRUE(c.h.logged(LogKind::Error, "The listing is too large"));
    }
  }
}

// A data connection that stays silent: the listing times out and the session is dropped; a
// download fails with the time-out and keeps its control connection.
TEST(FtpListing, SilentDataConnectionTimesOut) {
  // A handler of its own instead of a Script, because here the data connection must be accepted
  // and then stay open without a byte being sent.
  FakeFtpServer server([](FakeFtpConnection& c) {
    c.sign_in();
    for (int i = 0; i < 2; ++i) {
      c.expect("PASV", "227 Entering Passive Mode (" + pasv_numbers(c.listen_data()) + ")");
      c.expect(i == 0 ? "RETR" : "LIST", "150 Here it comes");
      const int fd = c.accept_data();
      // Waits far longer than the client's time-out of one second, set below, so that the client
      // is the one to close the connection. Sending 426 earlier would end the transfer with a
      // reply instead of a time-out.
      FakeFtpConnection::read_all(fd, 20s);  // until the client gives up
      c.reply("426 Aborted");
    }
    c.wait_closed();
  });
  FtpHarness h;
  h.set(core::OptionId::Timeout, "1");
  FtpBackend backend;
  h.new_command();
  ASSERT_EQ(
      h.run(backend.connect(h.ctx, loopback_site(server.port()), password_credentials("u", "p"))),
      CommandResult::Ok);
  test::TempDir dir("quillon-ftp-silent");
  TransferRequest r;
  r.local_path = (dir.path() / "f").string();
  r.remote_dir = unix_path("/");
  r.remote_name = "f";
  r.settings.transfer_type = TransferType::Binary;
  h.new_command();
  EXPECT_EQ(h.run(backend.transfer(h.ctx, r)), CommandResult::Failed);
  EXPECT_TRUE(
      h.logged(LogKind::Error, "The connection timed out after 1 seconds without activity"));
  EXPECT_TRUE(h.any_log_contains("Transfer failed after 0 in ")) << h.log_text();
  // The listing below runs over this same control connection, so the download before it must not
  // have closed it.
  EXPECT_TRUE(backend.is_connected());

  h.new_command();
  auto listed = h.run(backend.list(h.ctx, core::ServerPath{}, "", true, false, false));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), CommandResult::TimedOut);
  EXPECT_FALSE(backend.is_connected());
  EXPECT_TRUE(server.failures().empty());
}

// The way up and the way back: MKD /a/b/c is refused, CWD /a/b fails, and CWD /a finds a folder
// that exists. From there the folders are made downwards, /a/b first and then /a/b/c again.
TEST(FtpFileOperations, MkdirMakesMissingParents) {
  Script script;
  script.missing_dirs = {"/a/b"};
  script.replies["MKD /a/b/c"] = {"550 No parent", "257 Made"};
  script.replies["MKD /a/b"] = {"257 Made"};
  Connected c(std::move(script));
  EXPECT_EQ(c.run(c.backend.mkdir(c.h.ctx, unix_path("/a/b/c"))), CommandResult::Ok)
      << c.h.log_text();
  EXPECT_EQ(c.commands_after_sign_in(),
            (std::vector<std::string>{"MKD /a/b/c", "CWD /a/b", "CWD /a", "PWD", "MKD /a/b",
                                      "MKD /a/b/c"}));
  std::vector<std::string> creating;
  // Status messages alone tell which folders were announced. The parent has to come first, and a
  // folder whose first MKD was refused is announced only once.
  for (const auto& log : c.h.logs()) {
    if (log.kind == LogKind::Status) creating.push_back(log.text);
  }
  EXPECT_EQ(creating, (std::vector<std::string>{"Creating folder /a/b\u2026",
                                                "Creating folder /a/b/c\u2026"}));
}

// After the parent proves to exist, MKD is tried once more. When that is refused too, a CWD into
// the folder checks whether it is there after all; only its refusal makes this an error, and the
// message carries the reason given for the MKD.
TEST(FtpFileOperations, MkdirRefusedWhereTheParentExists) {
  Script script;
  script.replies["MKD /a/b"] = {"550 Permission denied", "550 Permission denied"};
  script.replies["CWD /a/b"] = {"550 No such folder"};
  Connected c(std::move(script));
  EXPECT_EQ(c.run(c.backend.mkdir(c.h.ctx, unix_path("/a/b"))), CommandResult::Failed);
  EXPECT_TRUE(c.h.logged(LogKind::Error, "Could not create folder /a/b: Permission denied"));
  EXPECT_EQ(c.commands_after_sign_in(),
            (std::vector<std::string>{"MKD /a/b", "CWD /a", "PWD", "MKD /a/b", "CWD /a/b"}));
}

// Queue slots upload beside each other: a parent or the folder itself that another connection
// made between two commands is used, not reported as a failure.
TEST(FtpFileOperations, MkdirTakesFoldersAnotherConnectionMadeMeanwhile) {
  {
    Script script;  // the parent appeared after the first MKD
    script.replies["MKD /a/b"] = {"550 No parent", "257 Made"};
    Connected c(std::move(script));
    EXPECT_EQ(c.run(c.backend.mkdir(c.h.ctx, unix_path("/a/b"))), CommandResult::Ok)
        << c.h.log_text();
    EXPECT_EQ(c.commands_after_sign_in(),
              (std::vector<std::string>{"MKD /a/b", "CWD /a", "PWD", "MKD /a/b"}));
  }
  {
    Script script;  // a missing parent was made by another connection just before ours
    script.replies["CWD /a/b"] = {"550 No such folder", "250 OK"};
    script.replies["MKD /a/b/c"] = {"550 No parent", "257 Made"};
    script.replies["MKD /a/b"] = {"550 Exists"};
    Connected c(std::move(script));
    EXPECT_EQ(c.run(c.backend.mkdir(c.h.ctx, unix_path("/a/b/c"))), CommandResult::Ok)
        << c.h.log_text();
    // The same CWD appears twice with two outcomes. On the way up it is refused; after the refused
    // MKD /a/b it succeeds, which shows that the parent is there, and the work goes on with
    // /a/b/c.
    EXPECT_EQ(c.commands_after_sign_in(),
              (std::vector<std::string>{"MKD /a/b/c", "CWD /a/b", "CWD /a", "PWD", "MKD /a/b",
                                        "CWD /a/b", "PWD", "MKD /a/b/c"}));
  }
  {
    Script script;  // the folder itself was made by another connection before our second MKD
    script.replies["MKD /a/b"] = {"550 No parent", "550 Exists"};
    script.replies["CWD /a/b"] = {"250 OK"};
    Connected c(std::move(script));
    EXPECT_EQ(c.run(c.backend.mkdir(c.h.ctx, unix_path("/a/b"))), CommandResult::Ok)
        << c.h.log_text();
    EXPECT_FALSE(c.h.logged(LogKind::Error, "Could not create folder /a/b")) << c.h.log_text();
    // The last CWD turns the refused MKD into a success: the folder can be entered, so what the
    // caller wanted is the case, and no error may be logged.
    EXPECT_EQ(
        c.commands_after_sign_in(),
        (std::vector<std::string>{"MKD /a/b", "CWD /a", "PWD", "MKD /a/b", "CWD /a/b", "PWD"}));
  }
}

// A refusal in the middle does not end the loop: "c" is still deleted after "b" has failed. The
// result is a failure as soon as one name could not be deleted, and the message gives the count.
TEST(FtpFileOperations, DeleteTriesEveryName) {
  Script script;
  script.replies["DELE b"] = {"550 Permission denied"};
  script.replies["DELE a"] = script.replies["DELE c"] = {"250 Deleted"};
  Connected c(std::move(script));
  const std::vector<std::string> names{"a", "b", "c"};
  EXPECT_EQ(c.run(c.backend.delete_files(c.h.ctx, unix_path("/d"), names)), CommandResult::Failed);
  EXPECT_TRUE(c.h.logged(LogKind::Error, "Could not delete 1 of 3 files"));
  EXPECT_EQ(c.commands_after_sign_in(),
            (std::vector<std::string>{"CWD /d", "PWD", "DELE a", "DELE b", "DELE c"}));
}

// Within one folder the bare new name is sent, after entering that folder once. A target elsewhere
// is sent as a full path, so the session need not change folders. When RNFR is refused, no RNTO
// follows.
TEST(FtpFileOperations, RenameTargets) {
  Script script;
  script.replies["RNFR old"] = {"350 Ready"};
  script.replies["RNFR gone"] = {"550 No such file"};
  script.replies["RNTO new"] = {"250 Renamed"};
  script.replies["RNTO /other/new"] = {"553 Not allowed"};
  Connected c(std::move(script));
  auto& b = c.backend;
  EXPECT_EQ(c.run(b.rename(c.h.ctx, unix_path("/d"), "old", unix_path("/d"), "new")),
            CommandResult::Ok);
  EXPECT_EQ(c.run(b.rename(c.h.ctx, unix_path("/d"), "old", unix_path("/other"), "new")),
            CommandResult::Failed);
  EXPECT_TRUE(c.h.logged(LogKind::Error, "Could not rename old to /other/new"));
  EXPECT_EQ(c.run(b.rename(c.h.ctx, unix_path("/d"), "gone", unix_path("/d"), "new")),
            CommandResult::Failed);
  EXPECT_TRUE(c.h.logged(LogKind::Error, "Could not rename gone"));
  EXPECT_EQ(c.commands_after_sign_in(),
            (std::vector<std::string>{"CWD /d", "PWD", "RNFR old", "RNTO new", "RNFR old",
                                      "RNTO /other/new", "RNFR gone"}));
}

TEST(FtpFileOperations, RawCommands) {
  Script script;
  script.replies["cwd /x"] = {"550 No"};
  script.replies["PROT P"] = {"200 Protection set"};
  script.replies["REIN"] = {"350 Go on"};
  script.replies["BOGUS"] = {"500 Unknown"};
  Connected c(std::move(script));
  auto& b = c.backend;
  // The caches kept for a session are read directly here, because several of these commands change
  // them without any visible difference in the reply.
  FtpSession& session = *b.shared()->session;

  // Blanks around the text are cut off and the rest goes out as typed, in lower case. The log
  // shows the command name in upper case with its argument masked, so the password must not appear
  // anywhere in it.
  EXPECT_EQ(c.run(b.raw_command(c.h.ctx, "  pass secret \t")), CommandResult::Ok);
  EXPECT_TRUE(c.h.logged(LogKind::Command, "PASS ****"));
  EXPECT_FALSE(c.h.any_log_contains("secret"));
  EXPECT_EQ(c.peer.server.commands().back(), "pass secret");

  // A refused "cwd" forgets the current folder all the same, and every reply the type.
  ASSERT_TRUE(session.current_dir);
  EXPECT_EQ(c.run(b.raw_command(c.h.ctx, "cwd /x")), CommandResult::Failed);
  EXPECT_TRUE(c.h.logged(LogKind::Error, "Command CWD failed"));
  EXPECT_FALSE(session.current_dir);
  EXPECT_FALSE(session.transfer_type);

  EXPECT_EQ(c.run(b.raw_command(c.h.ctx, "PROT P")), CommandResult::Ok);
  EXPECT_TRUE(session.data_protected);
  EXPECT_EQ(c.run(b.raw_command(c.h.ctx, "PROT C")), CommandResult::Ok);
  EXPECT_FALSE(session.data_protected);
  EXPECT_EQ(c.run(b.raw_command(c.h.ctx, "REIN")), CommandResult::Ok);  // 3xx counts as success
  EXPECT_EQ(c.run(b.raw_command(c.h.ctx, "BOGUS")), CommandResult::Failed);

  // A line feed inside the text is refused before anything is sent; the caches stay.
  session.current_dir = unix_path("/kept");
  // The commands above have emptied both caches. They are filled by hand, so that finding them
  // unchanged afterwards means something.
  session.transfer_type = 'I';
  const auto sent = c.peer.server.commands().size();
  // "Command CWD failed" was logged by an earlier command in this test, so the log has to be
  // emptied before its absence can be checked.
  c.h.clear_events();
  EXPECT_EQ(c.run(b.raw_command(c.h.ctx, "CWD /a\nDELE x")), CommandResult::Failed);
  EXPECT_EQ(c.peer.server.commands().size(), sent);
  EXPECT_FALSE(c.h.any_log_contains("Command CWD failed"));
  EXPECT_EQ(session.current_dir, unix_path("/kept"));
  EXPECT_EQ(session.transfer_type, 'I');
}

// --- Transfers ---------------------------------------------------------------------------

TransferRequest request(std::string local, std::string name, bool upload, bool resume = false) {
  TransferRequest r;
  r.local_path = std::move(local);
  r.remote_dir = unix_path("/");
  r.remote_name = std::move(name);
  r.settings.upload = upload;
  r.settings.resume = resume;
  // Matches the "TYPE I" of the sign-in, which keeps TYPE out of the expected command lists. A
  // test about ASCII transfers overrides it.
  r.settings.transfer_type = TransferType::Binary;
  return r;
}

// Without REST STREAM an upload is continued with APPE, and with it by REST and STOR. A remote
// file of 0 bytes has nothing to continue and is stored from the start. In each case "456789" is
// what follows the 4 bytes the server already has.
TEST(FtpTransfer, ResumeCommands) {
  test::TempDir dir("quillon-ftp-resume");
  test::write_file(dir.path() / "up.bin", "0123456789");
  test::write_file(dir.path() / "empty.bin", "");
  const std::string up = (dir.path() / "up.bin").string();
  struct Case {
    std::vector<std::string> features;
    std::string size_reply;
    TransferRequest req;
    std::vector<std::string> commands;
    std::string stored;  // what the server received
  } cases[] = {
      // The server's file is read back and compared with the local one before it is continued.
      {{"SIZE"},
       "213 4",
       request(up, "u", true, true),
       {"SIZE u", "PASV", "RETR u", "PASV", "APPE u"},
       "456789"},
      {{"SIZE", "REST STREAM"},
       "213 4",
       request(up, "u", true, true),
       {"SIZE u", "PASV", "RETR u", "PASV", "REST 4", "STOR u"},
       "456789"},
      {{"SIZE", "REST STREAM"},
       "213 0",
       request(up, "u", true, true),
       {"SIZE u", "PASV", "STOR u"},
       "0123456789"},
      // A download asks for the size now even when the listing gave one.
      {{"SIZE"},
       "213 10",
       request((dir.path() / "empty.bin").string(), "d", false, true),
       {"SIZE d", "PASV", "RETR d"},
       ""},
  };
  for (auto& k : cases) {
    Script script;
    script.features = k.features;
    script.replies["SIZE u"] = {k.size_reply};
    script.data["RETR d"] = "0123456789";
    // The first four bytes of the local file. They agree with it, so the comparison passes and the
    // upload goes on at byte 4.
    script.data["RETR u"] = "0123";
    Connected c(std::move(script));
    // Only the download gets a size from a listing. The uploads have to learn the remote size from
    // the server.
    k.req.size = k.req.settings.upload ? std::nullopt : std::optional<std::uint64_t>(10);
    EXPECT_EQ(c.run(c.backend.transfer(c.h.ctx, k.req)), CommandResult::Ok) << c.h.log_text();
    EXPECT_EQ(c.commands_after_sign_in(), k.commands);
    if (k.req.settings.upload) {
      // The last expected command is the one that stored the data, APPE or STOR, and uploads are
      // filed under the command as sent.
      EXPECT_EQ(c.peer.uploads->at(k.commands.back()), k.stored);
    } else {
      EXPECT_EQ(test::read_file(dir.path() / "empty.bin"), "0123456789");
    }
  }
}

// Without the SIZE feature there is no telling where to continue. The transfer fails instead of
// quietly starting over and replacing what the server has.
TEST(FtpTransfer, UploadResumeNeedsTheRemoteSize) {
  test::TempDir dir("quillon-ftp-resume");
  test::write_file(dir.path() / "up.bin", "0123456789");
  Connected c(Script{});  // no SIZE announced
  EXPECT_EQ(c.run(c.backend.transfer(c.h.ctx,
                                     request((dir.path() / "up.bin").string(), "u", true, true))),
            CommandResult::Failed);
  EXPECT_TRUE(c.h.logged(
      LogKind::Error, "Could not find out the remote file's size, so the upload can't be resumed"));
}

// The second transfer relies on the remembered type and sends only PASV and RETR. NOOP changes
// nothing on the server, but after a raw command the client cannot know that, so the third
// transfer sends TYPE A again.
TEST(FtpTransfer, TypeIsSentOnceUntilARawCommand) {
  test::TempDir dir("quillon-ftp-type");
  Script script;
  script.data["RETR a.txt"] = "text\n";
  Connected c(std::move(script));
  auto r = request((dir.path() / "a.txt").string(), "a.txt", false);
  r.settings.transfer_type = TransferType::Ascii;
  EXPECT_EQ(c.run(c.backend.transfer(c.h.ctx, r)), CommandResult::Ok) << c.h.log_text();
  EXPECT_EQ(c.run(c.backend.transfer(c.h.ctx, r)), CommandResult::Ok);
  EXPECT_EQ(c.run(c.backend.raw_command(c.h.ctx, "NOOP")), CommandResult::Ok);
  EXPECT_EQ(c.run(c.backend.transfer(c.h.ctx, r)), CommandResult::Ok);
  EXPECT_EQ(c.commands_after_sign_in(),
            (std::vector<std::string>{"TYPE A", "PASV", "RETR a.txt", "PASV", "RETR a.txt", "NOOP",
                                      "TYPE A", "PASV", "RETR a.txt"}));
  EXPECT_EQ(test::read_file(dir.path() / "a.txt"), "text\n");  // written unchanged
  // A transfer that is over in a moment is still reported as one second, and in the singular.
  EXPECT_TRUE(c.h.any_log_contains("in 1 second")) << c.h.log_text();
  EXPECT_FALSE(c.h.any_log_contains("seconds"));
}

// A download that ends early says what it left: the partial file of a new download, which a
// resume continues, or the old file of an overwrite, untouched (nothing to resume onto).
TEST(FtpTransfer, ShortDownloadSaysWhatItLeft) {
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed);
    test::TempDir dir("quillon-ftp-short");
    if (existed) test::write_file(dir.path() / "f", "the old file");
    Script script;
    script.data["RETR f"] = std::string(600, 'a');
    Connected c(std::move(script));
    // Space for 1000 bytes is reserved while only 600 arrive. The new file must therefore end at
    // 600 bytes: with the reserved length left in place, a resume would continue behind a gap.
    c.h.set(core::OptionId::PreallocateSpace, "1");
    auto r = request((dir.path() / "f").string(), "f", false);
    r.size = 1000;
    EXPECT_EQ(c.run(c.backend.transfer(c.h.ctx, r)), CommandResult::Failed);
    EXPECT_TRUE(c.h.logged(
        LogKind::Error,
        existed ? "The download stopped early: got 600 of 1000 bytes. The local file was left "
                  "as it was"
                : "The download stopped early: got 600 of 1000 bytes. The partial file was kept, "
                  "so the transfer can be resumed"))
        << c.h.log_text();
    if (existed) {
      EXPECT_EQ(test::read_file(dir.path() / "f"), "the old file");
    } else {
      EXPECT_EQ(std::filesystem::file_size(dir.path() / "f"), 600u);
    }
  }
}

// A fresh download of a listed file sends no SIZE: the listing's size bounds nothing, so a file
// that grew since comes whole, and one that ends short of it asks the server whether it shrank
// (complete) or broke off (kept for a resume). A preallocation, which reserves the size, asks
// first; where the server gives none, more bytes than the listing said fail the attempt.
TEST(FtpTransfer, AListedSizeCostsNoSizeCommandAndAStaleOneIsChecked) {
  const struct Case {
    const char* name;
    bool size_feature;
    bool preallocate;
    std::size_t served;  // bytes the server sends; the listing says 1000
    const char* size_reply;
    CommandResult result;
    std::vector<std::string> commands;
  } cases[] = {
      {"grown", true, false, 1200, "213 1200", CommandResult::Ok, {"PASV", "RETR f"}},
      {"as listed", true, false, 1000, "213 1000", CommandResult::Ok, {"PASV", "RETR f"}},
      {"shrunk", true, false, 600, "213 600", CommandResult::Ok, {"PASV", "RETR f", "SIZE f"}},
      {"broken off",
       true,
       false,
       600,
       "213 1000",
       CommandResult::Failed,
       {"PASV", "RETR f", "SIZE f"}},
      {"grown, preallocated",
       true,
       true,
       1200,
       "213 1200",
       CommandResult::Ok,
       {"SIZE f", "PASV", "RETR f"}},
      {"grown, preallocated, no SIZE",
       false,
       true,
       1200,
       "",
       CommandResult::Failed,
       {"PASV", "RETR f"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    test::TempDir dir("quillon-ftp-listed-size");
    Script script;
    // The announced feature decides, not the reply: the script answers SIZE in every case, but a
    // client that was not told of the command does not send it.
    if (k.size_feature) script.features = {"SIZE"};
    script.replies["SIZE f"] = {k.size_reply};
    script.data["RETR f"] = std::string(k.served, 'g');
    Connected c(std::move(script));
    if (k.preallocate) c.h.set(core::OptionId::PreallocateSpace, "1");
    auto r = request((dir.path() / "f").string(), "f", false);
    r.size = 1000;  // the listing's
    EXPECT_EQ(c.run(c.backend.transfer(c.h.ctx, r)), k.result) << c.h.log_text();
    EXPECT_EQ(c.commands_after_sign_in(), k.commands);
    if (k.result == CommandResult::Ok) {
      EXPECT_EQ(test::read_file(dir.path() / "f"), std::string(k.served, 'g'));
    } else if (k.served < 1000) {
      EXPECT_TRUE(c.h.any_log_contains("The download stopped early: got 600 of 1000 bytes"));
    } else {
      EXPECT_TRUE(c.h.any_log_contains("The server sent more than the file's 1000 bytes"));
    }
  }
}

TEST(FtpTransfer, RefusedDownloadCutsThePreallocatedFileBack) {
  test::TempDir dir("quillon-ftp-refused");
  Script script;
  script.data["RETR f"] = std::string(300, 'a');
  // All 300 bytes arrive and the connection closes normally. The final reply alone makes this a
  // failure, so the client may not take the end of the data for success.
  script.data_reply = "451 Local error";
  Connected c(std::move(script));
  c.h.set(core::OptionId::PreallocateSpace, "1");
  auto r = request((dir.path() / "f").string(), "f", false);
  r.size = 1000;
  EXPECT_EQ(c.run(c.backend.transfer(c.h.ctx, r)), CommandResult::Failed);
  // The server's reason comes as an error of its own, before the summary.
  const auto logs = c.h.log_lines();
  const auto reason =
      std::find(logs.begin(), logs.end(), "1 The server refused the transfer: Local error");
  ASSERT_NE(reason, logs.end()) << c.h.log_text();
  // Checks that the iterator is not at the end before reading it. The two messages must stand next
  // to each other, the reason first.
  EXPECT_TRUE(std::next(reason) != logs.end() &&
              std::next(reason)->starts_with("1 Transfer failed after "))
      << c.h.log_text();
  // The 1000 bytes reserved are cut back to the 300 that were received.
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "f"), 300u);
}

TEST(FtpTransfer, ModificationTimeFromMdtm) {
  test::TempDir dir("quillon-ftp-mdtm");
  Script script;
  script.features = {"MDTM"};
  script.data["RETR f"] = "x";
  script.replies["MDTM f"] = {"213 20240301120000.123"};
  Connected c(std::move(script));
  auto r = request((dir.path() / "f").string(), "f", false);
  r.settings.preserve_times = true;
  EXPECT_EQ(c.run(c.backend.transfer(c.h.ctx, r)), CommandResult::Ok) << c.h.log_text();
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "f").c_str(), &st), 0);
  // 1709294400 is noon UTC on March 1, 2024, so the reply is read as UTC and not as local time.
  // Its fraction is dropped, which leaves the nanoseconds at 0.
  EXPECT_EQ(st.st_mtim.tv_sec, 1709294400);
  EXPECT_EQ(st.st_mtim.tv_nsec, 0);
}

TEST(FtpTransfer, LocalFileErrors) {
  test::TempDir dir("quillon-ftp-local");
  // A regular file in the way makes the creation of a folder below it fail for every user,
  // including one whom permissions would not stop.
  test::write_file(dir.path() / "blocker", "a file where a folder should be");
  Connected c(Script{});
  auto download = request((dir.path() / "blocker" / "sub" / "f").string(), "f", false);
  // FailedFinal, not the Failed of a server's refusal: the trouble is on this computer. In both
  // cases the connection is still up afterwards.
  EXPECT_EQ(c.run(c.backend.transfer(c.h.ctx, download)), CommandResult::FailedFinal);
  EXPECT_TRUE(c.h.any_log_contains("Could not create the local folder")) << c.h.log_text();
  auto upload = request((dir.path() / "missing").string(), "f", true);
  EXPECT_EQ(c.run(c.backend.transfer(c.h.ctx, upload)), CommandResult::FailedFinal);
  EXPECT_TRUE(c.h.any_log_contains("Could not open the local file " +
                                   (dir.path() / "missing").string() + " for reading: "));
  EXPECT_TRUE(c.backend.is_connected());
}

// Downloads onto what is already there: nothing changes before the server sends, a link is
// replaced and never written through, a server that ignores REST fails the transfer.
TEST(FtpTransfer, TheLocalTargetIsTouchedOnlyByDataThatFits) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // the local file (or, with `link`, the linked file)
    bool link;
    bool resume;
    std::optional<std::string> data;  // what RETR sends; none: 550
    bool ok;
    std::optional<std::string> after;  // the local target afterwards; none: missing
  };
  // All rows take the remote file to be 10 bytes long. "resumed" adds 6 bytes to the 4 that are
  // there. In "REST ignored" the server sends all 10 where 6 were due, so the transfer fails and
  // the 4 bytes stay as they were, with nothing appended.
  const Case cases[] = {
      {"refused overwrite", "old content", false, false, std::nullopt, false, "old content"},
      {"refused new file", std::nullopt, false, false, std::nullopt, false, std::nullopt},
      {"overwrite through a link", "keep me", true, false, "0123456789", true, "0123456789"},
      {"REST ignored", "0123", false, true, "0123456789", false, "0123"},
      {"resumed", "0123", false, true, "456789", true, "0123456789"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    test::TempDir dir("quillon-ftp-target");
    const auto target = dir.path() / "f";
    const auto elsewhere = dir.path() / "elsewhere";
    // With a link the content goes into the linked file, and the target itself becomes the link
    // made in the next line.
    if (k.before) test::write_file(k.link ? elsewhere : target, *k.before);
    if (k.link) std::filesystem::create_symlink(elsewhere, target);
    // What a resume continues is this download's own partial file.
    if (k.resume) test::mark_partial_download(target, "item");
    Script script;
    if (k.data) script.data["RETR f"] = *k.data;
    Connected c(std::move(script));
    auto r = request(target.string(), "f", false, k.resume);
    r.size = 10;
    // The same mark as the one put on the partial file above, which ties that file to this
    // download.
    r.partial_mark = "item";
    const auto result = c.run(c.backend.transfer(c.h.ctx, r));
    EXPECT_EQ(result == CommandResult::Ok, k.ok) << c.h.log_text();
    if (k.after) {
      EXPECT_EQ(test::read_file(target), *k.after);
    } else {
      // symlink_status looks at the name itself and does not follow links, so even a link that
      // leads nowhere would count as something left behind.
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target)));
    }
    if (k.link) {
      // An ordinary file now stands in the link's place, and the file it pointed to still has its
      // old content.
      EXPECT_FALSE(std::filesystem::is_symlink(target));
      EXPECT_EQ(test::read_file(elsewhere), *k.before);
    }
  }
}

TEST(FtpTransfer, APreallocatedDownloadIsNeverLongerThanWhatArrived) {
  test::TempDir dir("quillon-ftp-prealloc");
  const auto target = dir.path() / "f";
  // Written by the server's side while the client is still at work, hence atomic, and shared so
  // that it lives as long as either needs it. It stays at -1 if the file does not exist yet when
  // it is looked at, which also satisfies the check below.
  auto seen = std::make_shared<std::atomic<std::int64_t>>(-1);
  Script script;
  // Sends 300 bytes, waits with the connection still open, and only then looks at the file. The
  // length seen is thus that of a running download, before any cutting back at its end could
  // correct it.
  script.retr_sender = [target, seen](int fd) {
    const std::string part(300, 'a');
    (void)::write(fd, part.data(), part.size());
    std::this_thread::sleep_for(500ms);  // the client has written what came
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) seen->store(st.st_size);
    ::close(fd);
  };
  Connected c(std::move(script));
  c.h.set(core::OptionId::PreallocateSpace, "1");
  auto r = request(target.string(), "f", false);
  r.size = 1000;
  EXPECT_EQ(c.run(c.backend.transfer(c.h.ctx, r)), CommandResult::Failed);
  // Had the process been killed there, a resume would have continued from the right place.
  EXPECT_LE(seen->load(), 300);
  // After the failure the file has exactly the bytes that arrived, not the 1000 reserved.
  EXPECT_EQ(std::filesystem::file_size(target), 300u);
}

// --- Pure decisions ------------------------------------------------------------------------

TEST(FtpTransferDecisions, AsciiByName) {
  auto options = core::options_store_new();
  // Only the last part of a path counts, and case does not matter. "archive." has a dot but
  // nothing behind it and is binary, like "Makefile" without a dot, while a name that begins with
  // a dot is text by default.
  struct {
    std::string_view name;
    bool ascii;
  } cases[] = {{"notes.TXT", true}, {"dir/x.Html", true}, {".profile", true}, {"Makefile", false},
               {"archive.", false}, {"photo.jpg", false}, {"a\\b.c", true}};
  for (const auto& k : cases)
    EXPECT_EQ(transfer_is_ascii(*options, TransferType::Auto, k.name), k.ascii) << k.name;
  // Both options are turned to the opposite of what the table relied on, so the two names change
  // sides and each option is seen to have an effect.
  core::options_set_string(*options, core::OptionId::AutoAsciiNoExtension, "1");
  core::options_set_string(*options, core::OptionId::AutoAsciiDotfiles, "0");
  EXPECT_TRUE(transfer_is_ascii(*options, TransferType::Auto, "Makefile"));
  EXPECT_FALSE(transfer_is_ascii(*options, TransferType::Auto, ".profile"));
}

TEST(FtpTransferDecisions, AsciiUploadConversion) {
  auto convert = [](std::vector<std::string> blocks) {
    // Carries over from block to block whether the last byte was a CR. In "a\r" followed by "\nb"
    // the line feed already has its CR; without this memory the result would be "a\r\r\nb". It has
    // to start as false for each file.
    bool cr = false;
    std::vector<std::uint8_t> out;
    for (const auto& b : blocks) {
      ascii_upload_convert({reinterpret_cast<const std::uint8_t*>(b.data()), b.size()}, cr, out);
    }
    return std::string(out.begin(), out.end());
  };
  // A line feed alone gets a CR, and a pair that is already complete stays as it is, so text with
  // mixed line ends comes out uniform.
  EXPECT_EQ(convert({"a\nb\r\nc\n"}), "a\r\nb\r\nc\r\n");
  EXPECT_EQ(convert({"a\r", "\nb"}), "a\r\nb");
  EXPECT_EQ(convert({"\n\n"}), "\r\n\r\n");
  EXPECT_EQ(convert({""}), "");
}

TEST(FtpTransferDecisions, AsciiDownloadConversion) {
  // Each case: the blocks as they come off the wire, the local bytes, and whether a CR is
  // still held at the end (the transfer writes it as the file's last byte).
  struct Case {
    std::vector<std::string> blocks;
    std::string local;
    bool held;
  };
  // In the first case only a CR directly before a line feed is removed: the one before "c" stays,
  // and of "\r\r\n" the first CR stays. A CR at the end of a block cannot be judged yet and is
  // held. It is dropped if a line feed opens the next block, and written before "y" in the third
  // case.
  const Case cases[] = {
      {{"a\r\nb\rc\r\r\n"}, "a\nb\rc\r\n", false},
      {{"x\r", "\ny\r"}, "x\ny", true},  // a CR LF split by a block boundary
      {{"x\r", "y"}, "x\ry", false},
      {{"plain\n"}, "plain\n", false},
      {{""}, "", false},
  };
  for (const auto& c : cases) {
    bool held = false;
    std::vector<std::uint8_t> out;
    for (const auto& b : c.blocks) {
      ascii_download_convert({reinterpret_cast<const std::uint8_t*>(b.data()), b.size()}, held,
                             out);
    }
    EXPECT_EQ(std::string(out.begin(), out.end()), c.local) << c.blocks.front();
    // A held CR is not yet in the output. Without this check the second case would hide that the
    // file's last byte is still owed.
    EXPECT_EQ(held, c.held) << c.blocks.front();
  }
}

TEST(FtpTransferDecisions, MdtmAndMfmtTimes) {
  using namespace std::chrono;
  const core::FileTime noon = sys_days(2024y / March / 1) + 12h;
  EXPECT_EQ(parse_mdtm_time("20240301120000"), noon);
  EXPECT_EQ(parse_mdtm_time("20240301120000.123"), noon);
  // One defect each: a digit too few, month 13, February 30, hour 25, a letter in front, and no
  // text at all.
  for (std::string_view bad : {"2024030112000", "20241301120000", "20240230120000",
                               "20240301250000", "x20240301120000", ""}) {
    EXPECT_FALSE(parse_mdtm_time(bad)) << bad;
  }
  // A year the time type cannot hold is no time; it wrapped around to another century.
  for (std::string_view beyond :
       {"10110615102030", "16000101000000", "16770921001243", "22620411234717", "99991231235959"}) {
    EXPECT_FALSE(parse_mdtm_time(beyond)) << beyond;
  }
  // The first whole second that a signed 64-bit count of nanoseconds from 1970 can hold, and below
  // it the last one: the range runs from 00:12:43.145 on this day to 23:47:16.854 on April 11,
  // 2262. One second further on either side is refused in the loop above.
  EXPECT_EQ(parse_mdtm_time("16770921001244"), sys_days(1677y / September / 21) + 12min + 44s);
  EXPECT_EQ(parse_mdtm_time("22620411234716"), sys_days(2262y / April / 11) + 23h + 47min + 16s);
  // The 300 milliseconds are cut off, as the format has whole seconds only.
  EXPECT_EQ(format_mfmt_time(noon + 5s + 300ms), "20240301120005");
  EXPECT_EQ(format_mfmt_time(sys_days(1999y / December / 31) + 23h + 59min + 59s),
            "19991231235959");
}

}  // namespace
}  // namespace quillon::engine::ftp
