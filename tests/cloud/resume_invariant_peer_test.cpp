// The resume invariant over every download road, each against its real server on loopback and
// through a whole engine session as the queue drives one: FTP (vsftpd), SFTP (sshd), SMB
// (Samba), WebDAV and the HTTP folder listing (Apache), and the cloud road over HTTP ranges on
// the object stores (s3rver, azurite, Swift). Whatever the local file of the name is (the partial
// file an interrupted download of the server's file left, carrying its mark; a copy of such a
// file, attributes and all, that holds other bytes; a prefix without a mark; an unrelated file;
// one ending in the run of zeros the server's file has there; a complete copy; one longer than
// the server's) and whatever became of the server's file since (kept, written again at the same
// size, edited in a few bytes, grown, shrunk), a download answered "Resume" ends complete and byte
// for byte the server's file. Sizes and bytes come from fixed seeds. One more FTP road writes each
// file's versions within one minute, which vsftpd's listing cannot tell apart.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "core/options.hpp"
#include "core/protocol.hpp"
#include "core/server.hpp"
#include "engine/cloud/services.hpp"
#include "engine/local_transfer.hpp"
#include "engine/runtime.hpp"
#include "engine/session.hpp"
#include "engine/speed_limiter.hpp"
#include "support/apache_peer.hpp"
#include "support/azurite_peer.hpp"
#include "support/ftp_peers.hpp"
#include "support/partial_download.hpp"
#include "support/resume_targets.hpp"
#include "support/s3_peer.hpp"
#include "support/smb_peer.hpp"
#include "support/ssh_peer.hpp"
#include "support/swift_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_account.hpp"

namespace quillon::engine::resume_invariant {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

core::ServerPath unix_path(std::string_view text) {
  return *core::server_path_parse(text, core::ServerType::Unix);
}

// One road: a server on loopback, the site that reaches it and the remote folder of the test's
// files. Where the server keeps its files in a local folder they are put there; otherwise they
// are uploaded through the session.
struct Road {
  core::Server server;
  core::Credentials credentials = core::credentials_default();
  core::ServerPath folder;
  std::function<fs::path(const std::string& name)> on_disk;  // empty: uploaded
  std::function<void(const std::string& name, const std::string& content)> write;
  bool make_folder = false;  // the folder (a container) is made through the session first
  // The listing tags each file's content (an ETag or hash), so a file written again at the same
  // size keeping its time (as tools that keep times write it) is told from the one before.
  bool tagged = false;
  // Each file's versions are written within one minute, where they are otherwise an hour apart.
  bool same_minute = false;
  // The line of the log that shows a download continued from byte N ("{}"); SFTP logs none.
  std::string resumed_from = "Resuming from byte {}";
  std::shared_ptr<void> keep;  // the running server
};

void use_account(Road& road, std::string user, std::string password) {
  road.credentials.logon_type = core::LogonType::Password;
  road.credentials.user = std::move(user);
  road.credentials.password = std::move(password);
}

// The road's server, or why it cannot run here.
std::variant<Road, std::string> start_road(const std::string& name) {
  Road road;
  try {
    if (name == "Ftp" || name == "FtpCoarse") {
      if (test::ftp_server_unavailable(test::FtpServer::Vsftpd)) return "vsftpd is not installed";
      auto peer = std::make_shared<test::FtpPeer>(test::start_vsftpd());
      road.server.protocol = core::kProtocolInsecureFtp;
      road.server.host = peer->host();
      road.server.port = peer->port();
      use_account(road, peer->user, peer->password);
      road.folder = unix_path(peer->writable_remote);
      road.resumed_from = "REST {}";
      road.same_minute = name == "FtpCoarse";
      road.on_disk = [dir = peer->writable](const std::string& n) { return dir / n; };
      road.keep = peer;
    } else if (name == "Sftp") {
      if (test::sshd_unavailable()) return "sshd is not installed";
      auto peer = std::shared_ptr<test::SshPeer>(test::start_sshd());
      auto dir = std::make_shared<test::TempDir>("quillon-resume-sftp");
      fs::permissions(dir->path(), fs::perms(0755));
      road.server.protocol = core::kProtocolSftp;
      road.server.host = peer->host();
      road.server.port = peer->port();
      use_account(road, test::kSshTestUser, test::kSshTestPassword);
      road.folder = unix_path(dir->path().string());
      road.resumed_from.clear();
      road.on_disk = [dir](const std::string& n) { return dir->path() / n; };
      road.keep = std::make_shared<std::pair<decltype(peer), decltype(dir)>>(peer, dir);
    } else if (name == "Smb") {
      if (test::smbd_unavailable()) return "smbd is not installed";
      auto peer = std::make_shared<test::SmbPeer>(test::SmbdOptions{});
      road.server.protocol = core::kProtocolSmb;
      road.server.host = peer->host();
      road.server.port = peer->port();
      use_account(road, test::kSmbTestUser, test::kSmbTestPassword);
      road.folder = unix_path(std::string("/") + test::kSmbShare);
      road.on_disk = [dir = peer->share_dir()](const std::string& n) { return dir / n; };
      road.keep = peer;
    } else if (name == "WebDav" || name == "HttpIndex") {
      if (!test::apache_program()) return "Apache is not installed";
      const bool index = name == "HttpIndex";
      auto peer = std::make_shared<test::ApachePeer>(test::start_apache({.index_pages = index}));
      const std::string url = peer->url();
      road.server.protocol = index ? core::kProtocolHttpIndex : core::kProtocolWebDav;
      // The folder listing takes its address whole, WebDAV its host, port and path.
      road.server.host = index ? url : url.substr(url.find("://") + 3);
      road.server.port = 0;
      use_account(road, peer->user, peer->password);
      road.folder = unix_path("/");
      road.on_disk = [root = peer->root](const std::string& n) { return root / n; };
      road.write = [peer](const std::string& n, const std::string& content) {
        peer->write(n, content);
      };
      road.keep = peer;
    } else if (name == "S3") {
      auto peer = std::make_shared<test::S3Peer>();
      road.server.protocol = core::kProtocolS3;
      road.server.host = peer->endpoint();
      road.server.port = 0;
      core::server_set_extra_setting(road.server, "provider", "Other");
      use_account(road, peer->access_key(), peer->secret_key());
      road.folder = unix_path("/quillon");
      road.tagged = true;
      road.keep = peer;
    } else if (name == "AzureBlob") {
      auto peer = std::make_shared<test::AzuritePeer>();
      road.server.protocol = core::kProtocolAzureBlob;
      road.server.host = peer->host();
      road.server.port = peer->port();
      use_account(road, test::AzuritePeer::kAccount, test::AzuritePeer::kKey);
      road.folder = unix_path("/resumes");
      road.make_folder = true;
      road.tagged = true;
      road.keep = peer;
    } else if (name == "Swift") {
      if (auto missing = test::swift_peer_unavailable()) return *missing;
      auto peer = std::make_shared<test::SwiftPeer>();
      road.server.protocol = core::kProtocolSwift;
      road.server.host = peer->auth_url();
      use_account(road, test::SwiftPeer::kUser, test::SwiftPeer::kKey);
      road.folder = unix_path("/resumes");
      road.make_folder = true;
      road.tagged = true;
      road.keep = peer;
    }
  } catch (const std::exception& error) {
    return fmt::format("{}'s server did not start: {}", name, error.what());
  }
  if (road.on_disk && !road.write) {
    road.write = [on_disk = road.on_disk](const std::string& n, const std::string& content) {
      test::write_file(on_disk(n), content);
      fs::permissions(on_disk(n), fs::perms(0644));
    };
  }
  return road;
}

// What the local file of the name is when the download is resumed.
enum class Local {
  OwnPartial,     // what an interrupted download of the server's file left, its mark on it
  CopiedPartial,  // a copy of such a file that took the mark along, holding other bytes
  Prefix,         // the first bytes of the server's file, without a mark
  Unrelated,      // random bytes
  ZeroTail,       // random bytes ending in the run of zeros the server's file has there
  Complete,       // the server's file, without a mark
  Longer,         // the server's file and more
};
// What became of the server's file after the local file was made: kept, written again at the
// same size (keeping its time where the listing tags content), edited (a few of its bytes in
// its first block changed, its size kept or grown, so that its end still matches a partial
// copy of the version before), grown or shrunk.
enum class Remote { Kept, Rewritten, Edited, Grown, Shrunk };

constexpr Local kLocals[] = {Local::OwnPartial, Local::CopiedPartial, Local::Prefix,
                             Local::Unrelated,  Local::ZeroTail,      Local::Complete,
                             Local::Longer};
constexpr Remote kRemotes[] = {Remote::Kept, Remote::Rewritten, Remote::Edited, Remote::Grown,
                               Remote::Shrunk};

// What the sink logs when it checks a resumed file or starts it over beside the old one; a
// partial file whose mark is trusted gets none of them.
constexpr std::string_view kCheckNotes[] = {"match the file on the server",
                                            "doesn't end with the bytes the server has",
                                            "doesn't start with the bytes the server has",
                                            "was not left by this download",
                                            "was left by a download of another version",
                                            "ends in bytes that cannot tell",
                                            "is longer than the file on the server"};

using test::random_bytes;

class ResumeInvariant : public ::testing::TestWithParam<const char*> {
 protected:
  ResumeInvariant() {
    cloud::register_cloud_services();
    auto [tx, rx] = make_engine_event_channel();
    events_tx_ = std::move(tx);
    events_rx_ = std::move(rx);
    core::options_set_int(*options_, core::OptionId::ReconnectCount, 0);
  }

  struct Outcome {
    CommandResult result = CommandResult::Failed;
    std::string log;
    std::optional<DirListing> listing;
    std::optional<core::Server> connected;
  };

  // Sends a command and waits for its end, answering what a connect asks as the user would
  // (trust the test server, go on unencrypted on loopback).
  Outcome run(EngineCommand command) {
    EXPECT_TRUE(handle_.send(std::move(command)));
    Outcome out;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      auto pair = events_rx_.try_receive();
      if (!pair) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      auto& event = pair->second;
      if (const auto* line = std::get_if<LogMessage>(&event)) {
        out.log += line->text + "\n";
      } else if (auto* listed = std::get_if<Listing>(&event)) {
        out.listing = std::move(listed->listing);
      } else if (const auto* connected = std::get_if<Connected>(&event)) {
        out.connected = connected->server;
      } else if (const auto* prompt = std::get_if<PromptEvent>(&event)) {
        PromptAnswer answer = InsecureConnectionAnswer{.proceed = true};
        if (std::holds_alternative<HostKeyPrompt>(prompt->prompt)) {
          answer = HostKeyAnswer{.accept = true};
        } else if (std::holds_alternative<CertificatePrompt>(prompt->prompt)) {
          answer = CertificateAnswer{.accept = true};
        } else if (!std::holds_alternative<InsecureConnectionPrompt>(prompt->prompt)) {
          ADD_FAILURE() << "unexpected question of kind " << prompt->prompt.index();
        }
        EXPECT_TRUE(handle_.send(ReplyCommand{answer, prompt->request_id}));
      } else if (const auto* finished = std::get_if<CommandFinished>(&event)) {
        out.result = finished->result;
        return out;
      }
    }
    ADD_FAILURE() << "the command did not finish\n" << out.log;
    return out;
  }

  TransferRequest request(const fs::path& local, const std::string& name, bool upload) const {
    TransferRequest r;
    r.local_path = local.string();
    r.remote_dir = road_.folder;
    r.remote_name = name;
    r.settings.upload = upload;
    r.settings.transfer_type = TransferType::Binary;
    r.settings.preserve_times = true;
    r.settings.exists_action = upload ? FileExistsAction::Overwrite : FileExistsAction::Resume;
    return r;
  }

  // Puts `bytes` on the server as `name`, each version an hour newer than the one before (so
  // that every listing, some naming only the minute, tells them apart) unless `same_time`; on a
  // road of versions within one minute, the first 10 seconds into a minute of its own and the next
  // 20 seconds after it.
  void put(const std::string& name, const std::string& bytes, bool same_time = false) {
    if (same_time) {
    } else if (!road_.same_minute) {
      version_time_ += 1h;
    } else if (put_names_.insert(name).second) {
      version_time_ = std::chrono::ceil<std::chrono::minutes>(version_time_) + 1min + 10s;
    } else {
      version_time_ += 20s;
    }
    const auto when = std::chrono::file_clock::from_sys(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(version_time_));
    if (road_.on_disk) {
      road_.write(name, bytes);
      fs::last_write_time(road_.on_disk(name), when);
      return;
    }
    const fs::path source = sources_ / name;
    test::write_file(source, bytes);
    fs::last_write_time(source, when);
    const Outcome up = run(TransferCommand{request(source, name, true)});
    ASSERT_EQ(up.result, CommandResult::Ok) << up.log;
  }

  // The mark an interrupted download of `name` leaves, made as the session makes it from the
  // server's listing of the file as it stands now, with the time to the second where the listing
  // names only the minute (the server's MDTM, which gives the time of the file on its disk).
  std::string mark_of(const std::string& name) {
    const Outcome listed = run(ListCommand{.path = road_.folder, .text = {}, .refresh = true});
    EXPECT_EQ(listed.result, CommandResult::Ok) << listed.log;
    if (!listed.listing) return {};
    for (const DirEntry& entry : listed.listing->entries) {
      if (entry.name != name) continue;
      std::optional<core::FileTime> time = entry.mtime;
      if (entry.mtime_precision < kTimePrecisionSecond && road_.on_disk) {
        time = std::chrono::floor<std::chrono::seconds>(
            std::chrono::file_clock::to_sys(fs::last_write_time(road_.on_disk(name))));
      }
      return download_partial_mark(connected_, road_.credentials.user, road_.folder, name,
                                   entry.size, time, entry.content_tag);
    }
    ADD_FAILURE() << name << " is not listed";
    return {};
  }

  // Leaves `bytes` at `path` as an interrupted download of `name` leaves its partial file.
  void leave_partial(const fs::path& path, const std::string& name, const std::string& bytes) {
    const std::string mark = mark_of(name);
    ASSERT_FALSE(mark.empty()) << "the server names no time for " << name;
    test::write_partial_download(path, bytes, mark);
    ASSERT_EQ(local_partial_mark(path.string()), mark);
  }

  // Starts the test's road, connects a session to it and makes its folder where it must be.
  void open_road(const std::string& road_name) {
    auto started = start_road(road_name);
    QUILLON_REQUIRE_PEER(std::holds_alternative<std::string>(started)
                             ? std::optional<std::string>(std::get<std::string>(started))
                             : std::nullopt);
    road_ = std::move(std::get<Road>(started));
    handle_ = spawn_engine_session(1, options_, runtime_.handle(), events_tx_, limiter_, nullptr);
    const Outcome connect = run(ConnectCommand{road_.server, road_.credentials, false});
    ASSERT_EQ(connect.result, CommandResult::Ok) << connect.log;
    ASSERT_TRUE(connect.connected);
    connected_ = *connect.connected;
    if (road_.make_folder) {
      const Outcome made = run(MkdirCommand{road_.folder});
      ASSERT_EQ(made.result, CommandResult::Ok) << made.log;
    }
  }

  Road road_;
  core::Server connected_;
  core::OptionsPtr options_ = core::options_store_new();
  SpeedLimiterPtr limiter_ = std::make_shared<SpeedLimiter>(options_);
  EngineRuntime runtime_{4};
  EngineEventSender events_tx_;
  EngineEventReceiver events_rx_;
  EngineHandle handle_;
  test::TempDir local_{"quillon-resume-invariant"};
  test::TempDir sources_{"quillon-resume-sources"};
  std::chrono::system_clock::time_point version_time_ =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - 100h;
  std::set<std::string> put_names_;
};

TEST_P(ResumeInvariant, ADownloadReportedCompleteIsTheServersFile) {
  const std::string road_name = GetParam();
  ASSERT_NO_FATAL_FAILURE(open_road(road_name));
  if (IsSkipped()) return;

  std::mt19937_64 random(0x9e3779b97f4a7c15ULL ^ std::hash<std::string>{}(road_name));
  // Where a run of zeros lies in every server file, as in an image or a preallocated file.
  const std::size_t zeros_at = 12'000;
  const std::size_t zeros = 2 * kResumeCheckBytes;
  const auto server_file = [&](std::size_t size) {
    std::string bytes = random_bytes(random, size);
    std::fill_n(bytes.begin() + zeros_at, std::min(zeros, size - zeros_at), '\0');
    return bytes;
  };

  int number = 0;
  for (const Local local_kind : kLocals) {
    for (const Remote remote_kind : kRemotes) {
      const std::string name = fmt::format("f{}.bin", number++);
      SCOPED_TRACE(fmt::format("{}: local kind {}, remote kind {}", name,
                               static_cast<int>(local_kind), static_cast<int>(remote_kind)));
      const fs::path target = local_ / name;
      const std::string before = server_file(zeros_at + zeros + 4'000 + random() % 20'000);
      ASSERT_NO_FATAL_FAILURE(put(name, before));

      // The local file, made while the server holds `before`; a partial one ends past the zeros
      // and short of the end.
      const std::size_t cut =
          zeros_at + zeros + 1 + random() % (before.size() - zeros_at - zeros - 1);
      switch (local_kind) {
        case Local::OwnPartial:
          ASSERT_NO_FATAL_FAILURE(leave_partial(target, name, before.substr(0, cut)));
          break;
        case Local::CopiedPartial: {
          const fs::path elsewhere = local_ / ("other-" + name);
          ASSERT_NO_FATAL_FAILURE(leave_partial(elsewhere, name, before.substr(0, cut)));
          test::copy_with_attributes(elsewhere, target);
          test::write_file(target, random_bytes(random, cut));
          break;
        }
        case Local::Prefix:
          test::write_file(target, before.substr(0, cut));
          break;
        case Local::Unrelated:
          test::write_file(target, random_bytes(random, 1 + random() % before.size()));
          break;
        case Local::ZeroTail:
          test::write_file(target, random_bytes(random, zeros_at) + std::string(zeros, '\0'));
          break;
        case Local::Complete:
          test::write_file(target, before);
          break;
        case Local::Longer:
          test::write_file(target, before + random_bytes(random, 1 + random() % 5000));
          break;
      }

      std::string after = before;
      switch (remote_kind) {
        case Remote::Kept:
          break;
        case Remote::Rewritten:
          after = server_file(before.size());
          break;
        case Remote::Edited:
          for (int i = 0; i < 3; ++i) after[random() % kResumeCheckBytes] ^= '\x5a';
          if (random() % 2 == 0) after += random_bytes(random, 1 + random() % 20'000);
          break;
        case Remote::Grown:
          after = before + random_bytes(random, 1 + random() % 20'000);
          break;
        case Remote::Shrunk:
          after =
              before.substr(0, zeros_at + zeros + random() % (before.size() - zeros_at - zeros));
          break;
      }
      if (remote_kind != Remote::Kept) {
        ASSERT_NO_FATAL_FAILURE(put(name, after, road_.tagged && remote_kind == Remote::Rewritten));
      }

      TransferRequest down = request(target, name, false);
      down.size = after.size();
      const Outcome got = run(TransferCommand{down});
      EXPECT_EQ(got.result, CommandResult::Ok) << got.log;
      EXPECT_TRUE(test::read_file(target) == after) << "the local file differs from the server's\n"
                                                    << got.log;
      EXPECT_EQ(local_partial_mark(target.string()), std::nullopt);
      if (local_kind == Local::OwnPartial && remote_kind == Remote::Kept) {
        // The partial file is this download's own: continued from its end, unchecked.
        for (const std::string_view note : kCheckNotes) {
          EXPECT_EQ(got.log.find(note), std::string::npos) << got.log;
        }
        if (!road_.resumed_from.empty()) {
          const std::string line = fmt::format(fmt::runtime(road_.resumed_from), cut);
          EXPECT_NE(("\n" + got.log).find("\n" + line + "\n"), std::string::npos) << line << "\n"
                                                                                  << got.log;
        }
      }
    }
  }
}

// The same rule for an upload answered "Resume", on the roads that continue uploads: a server
// file is continued only when it is what an earlier attempt of the upload left (the queue's
// record of it, the local file unchanged since) or when its end matches the local file there;
// one that is the whole local file is left as it is; any other (an unrelated file, one ending in
// bytes that tell nothing, one as long or longer) fails the upload with a sentence and is kept
// as it was. A file the earlier attempt's times allow but whose bytes are not the local file's
// is not that attempt's: the rule decides on it. Nothing is reported complete that is not the
// local file byte for byte.
using UploadResumeInvariant = ResumeInvariant;

TEST_P(UploadResumeInvariant, AnUploadReportedCompleteIsTheLocalFile) {
  const std::string road_name = GetParam();
  ASSERT_NO_FATAL_FAILURE(open_road(road_name));
  if (IsSkipped()) return;

  if (road_name == "Sftp") {
    // The test account signs in to sshd: its folder is the account's.
    const passwd* account = ::getpwnam(test::kTestUser);
    ASSERT_NE(account, nullptr);
    ASSERT_EQ(::chown(road_.on_disk("x").parent_path().c_str(), account->pw_uid, account->pw_gid),
              0);
  }
  std::mt19937_64 random(0x5bd1e995ULL ^ std::hash<std::string>{}(road_name));
  // With a run of zeros in its middle, as images and preallocated files have.
  std::string local = random_bytes(random, 40'000);
  std::fill_n(local.begin() + 24'000, 2 * kResumeCheckBytes, '\0');
  // EarlierAttempt: what an earlier attempt left; OlderThanTheAttempt: a prefix of the local
  // file that was there before that attempt began (the attempt went under another name).
  // Beside the kinds of server file every Resume meets: EarlierAttempt, what an earlier attempt
  // left; OlderThanTheAttempt, a prefix of the local file that was there before that attempt
  // began (the attempt went under another name); ZeroTail, a prefix ending in the zeros;
  // BesideTheAttempt, another file (`other`) written in the minute before an earlier attempt
  // began that was cut off before the server opened the file: its times allow the attempt, its
  // bytes do not, so the rule (`rule`, in place of Resume) decides on it.
  enum class Server { EarlierAttempt, OlderThanTheAttempt, ZeroTail, BesideTheAttempt, Other };
  using test::ResumeTarget;
  const struct Case {
    Server kind;
    ResumeTarget other;  // for Server::Other and Server::BesideTheAttempt
    CommandResult result;
    std::string_view line;
    FileExistsAction rule;  // for Server::BesideTheAttempt
  } cases[] = {
      {Server::EarlierAttempt, ResumeTarget::Prefix, CommandResult::Ok,
       "an earlier attempt of this transfer left", FileExistsAction::Skip},
      {Server::OlderThanTheAttempt, ResumeTarget::Prefix, CommandResult::Ok,
       "so the upload continues from byte", FileExistsAction::Resume},
      {Server::Other, ResumeTarget::Prefix, CommandResult::Ok, "so the upload continues from byte",
       FileExistsAction::Resume},
      {Server::Other, ResumeTarget::Unrelated, CommandResult::FailedFinal,
       "doesn't end with the bytes", FileExistsAction::Resume},
      {Server::ZeroTail, ResumeTarget::Prefix, CommandResult::FailedFinal,
       "ends in bytes that cannot tell", FileExistsAction::Resume},
      {Server::Other, ResumeTarget::Whole, CommandResult::Skipped, "nothing is left to upload",
       FileExistsAction::Resume},
      {Server::Other, ResumeTarget::SameSize, CommandResult::FailedFinal,
       "doesn't end with the bytes", FileExistsAction::Resume},
      {Server::Other, ResumeTarget::Longer, CommandResult::FailedFinal, "is longer than",
       FileExistsAction::Resume},
      {Server::BesideTheAttempt, ResumeTarget::Unrelated, CommandResult::Skipped,
       "Skipping upload", FileExistsAction::Skip},
      {Server::BesideTheAttempt, ResumeTarget::SameSize, CommandResult::Skipped,
       "Skipping upload", FileExistsAction::Skip},
      {Server::BesideTheAttempt, ResumeTarget::Unrelated, CommandResult::Ok, "",
       FileExistsAction::Overwrite},
  };
  int number = 0;
  for (const Case& c : cases) {
    const std::string name = fmt::format("u{}.bin", number++);
    SCOPED_TRACE(fmt::format("{}: server kind {} {}", name, static_cast<int>(c.kind),
                             static_cast<int>(c.other)));
    const fs::path source = sources_ / name;
    test::write_file(source, local);
    fs::last_write_time(source, fs::last_write_time(source) - std::chrono::hours(2));
    const std::size_t cut = 18'000 + random() % 5'000;  // before the zeros
    const std::string server = c.kind == Server::ZeroTail
                                   ? local.substr(0, 24'000 + kResumeCheckBytes + cut % 1000)
                                   : test::resume_target_bytes(c.other, local, cut, random);
    const bool replaced =
        c.kind == Server::BesideTheAttempt
            ? c.rule == FileExistsAction::Overwrite
            : c.kind != Server::ZeroTail && test::resume_ends_as_source(c.other);
    road_.write(name, server);
    // The server's account, which owns the folder, writes it.
    struct stat folder {};
    ASSERT_EQ(::stat(road_.on_disk(name).parent_path().c_str(), &folder), 0);
    ASSERT_EQ(::chown(road_.on_disk(name).c_str(), folder.st_uid, folder.st_gid), 0);
    TransferRequest up = request(source, name, true);
    up.size = local.size();
    up.settings.exists_action = FileExistsAction::Resume;
    // The file was put there behind the session's back: its clash is decided on a new listing.
    up.listed_since = std::chrono::steady_clock::now();
    if (c.kind == Server::OlderThanTheAttempt) {
      fs::last_write_time(road_.on_disk(name), fs::last_write_time(source));
      up.earlier_attempt = EarlierAttempt{
          local.size(), core::FileTime(std::chrono::system_clock::now().time_since_epoch())};
    }
    if (c.kind == Server::EarlierAttempt || c.kind == Server::BesideTheAttempt) {
      up.settings.exists_action = c.rule;  // the attempt's own is continued whatever it says
      up.earlier_attempt = EarlierAttempt{
          local.size(), core::FileTime(std::chrono::system_clock::now().time_since_epoch())};
    }
    const Outcome got = run(TransferCommand{up});
    EXPECT_EQ(got.result, c.result) << got.log;
    EXPECT_NE(got.log.find(c.line), std::string::npos) << got.log;
    EXPECT_TRUE(test::read_file(road_.on_disk(name)) == (replaced ? local : server))
        << "the server's file\n"
        << got.log;
    if (c.kind == Server::BesideTheAttempt) {
      EXPECT_EQ(got.log.find("an earlier attempt of this transfer left"), std::string::npos)
          << "another file taken for the attempt's own\n"
          << got.log;
    }
    if (c.kind == Server::EarlierAttempt) {
      for (const std::string_view note : {"matches", "doesn't end", "cannot tell"}) {
        EXPECT_EQ(got.log.find(note), std::string::npos) << got.log;
      }
    }
  }
}

// A retry of a download (the queue's record of an earlier attempt that wrote to it) goes on
// with the partial file that attempt left, under every rule and without asking: continued from
// its end where it is of the server's file as it is, fetched again beside it where the server's
// file changed since.
TEST_P(ResumeInvariant, ARetryGoesOnWithItsOwnPartialFileWhateverTheRule) {
  const std::string road_name = GetParam();
  ASSERT_NO_FATAL_FAILURE(open_road(road_name));
  if (IsSkipped()) return;
  std::mt19937_64 random(0x2545f4914f6cdd1dULL ^ std::hash<std::string>{}(road_name));
  int number = 0;
  for (const FileExistsAction rule :
       {FileExistsAction::Ask, FileExistsAction::Skip, FileExistsAction::Overwrite,
        FileExistsAction::OverwriteIfNewer, FileExistsAction::Rename}) {
    for (const bool changed : {false, true}) {
      const std::string name = fmt::format("r{}.bin", number++);
      SCOPED_TRACE(fmt::format("{}: rule {}, server's file changed {}", name,
                               static_cast<int>(rule), changed));
      const std::string before = random_bytes(random, 30'000);
      ASSERT_NO_FATAL_FAILURE(put(name, before));
      const fs::path target = local_ / name;
      ASSERT_NO_FATAL_FAILURE(leave_partial(target, name, before.substr(0, 12'000)));
      std::string after = before;
      if (changed) {
        after[100] ^= 0x5a;
        ASSERT_NO_FATAL_FAILURE(put(name, after));
      }
      TransferRequest down = request(target, name, false);
      down.size = after.size();
      down.settings.exists_action = rule;
      down.listed_since = std::chrono::steady_clock::now();
      down.earlier_attempt = EarlierAttempt{};
      const Outcome got = run(TransferCommand{down});
      EXPECT_EQ(got.result, CommandResult::Ok) << got.log;
      EXPECT_TRUE(test::read_file(target) == after) << got.log;
      EXPECT_NE(got.log.find("an earlier attempt of this transfer left"), std::string::npos)
          << got.log;
      if (!changed && !road_.resumed_from.empty()) {
        const std::string line = fmt::format(fmt::runtime(road_.resumed_from), 12'000);
        EXPECT_NE(("\n" + got.log).find("\n" + line + "\n"), std::string::npos) << got.log;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, ResumeInvariant,
                         ::testing::Values("Ftp", "FtpCoarse", "Sftp", "Smb", "WebDav", "HttpIndex",
                                           "S3", "AzureBlob", "Swift"),
                         [](const auto& info) { return std::string(info.param); });
INSTANTIATE_TEST_SUITE_P(Roads, UploadResumeInvariant, ::testing::Values("Ftp", "Sftp"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace quillon::engine::resume_invariant
