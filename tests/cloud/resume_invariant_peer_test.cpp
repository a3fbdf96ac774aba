// The resume invariant over every download road (FTP, SFTP, SMB, WebDAV and the HTTP folder
// listing, the cloud road over HTTP ranges), each against its real server on loopback and
// through a whole engine session, as the queue drives one: whatever the local file of the name
// is (a partial file an interrupted download left, a copy of one that took its mark along, a
// prefix without a mark, an unrelated file, one ending in a run of zeros the server has there
// too, one longer than the server's) and whatever became of the server's file since (kept,
// written again at the same size, grown, shrunk), a download answered "Resume" ends complete
// and byte for byte the server's file. Cases come from fixed seeds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <tuple>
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
#include "support/ftp_peers.hpp"
#include "support/partial_download.hpp"
#include "support/smb_peer.hpp"
#include "support/ssh_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_account.hpp"

namespace quillon::engine::resume_invariant {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One road: a server on loopback, the site that reaches it and where its files lie on disk.
struct Road {
  core::Server server;
  core::Credentials credentials = core::credentials_default();
  core::ServerPath folder;  // the remote folder of the test's files
  // Puts a file there with its content and modification time.
  std::function<void(const std::string& name, const std::string& content)> put;
  std::function<fs::path(const std::string& name)> on_disk;
  std::shared_ptr<void> keep;  // the running server
};

core::ServerPath unix_path(std::string_view text) {
  return *core::server_path_parse(text, core::ServerType::Unix);
}

std::optional<Road> start_road(const std::string& name) {
  Road road;
  std::pair<std::string, std::string> account;  // user and password; none: anonymous
  if (name == "Ftp") {
    if (test::ftp_server_unavailable(test::FtpServer::Vsftpd)) return std::nullopt;
    auto peer = std::make_shared<test::FtpPeer>(test::start_vsftpd());
    road.server.protocol = core::kProtocolInsecureFtp;
    road.server.host = peer->host();
    road.server.port = peer->port();
    account = {peer->user, peer->password};
    road.folder = unix_path(peer->writable_remote);
    road.on_disk = [dir = peer->writable](const std::string& n) { return dir / n; };
    road.keep = peer;
  } else if (name == "Sftp") {
    if (test::sshd_unavailable()) return std::nullopt;
    auto peer = std::shared_ptr<test::SshPeer>(test::start_sshd());
    auto dir = std::make_shared<test::TempDir>("quillon-resume-sftp");
    fs::permissions(dir->path(), fs::perms(0755));
    road.server.protocol = core::kProtocolSftp;
    road.server.host = peer->host();
    road.server.port = peer->port();
    account = {test::kSshTestUser, test::kSshTestPassword};
    road.folder = unix_path(dir->path().string());
    road.on_disk = [dir](const std::string& n) { return dir->path() / n; };
    road.keep = std::make_shared<std::pair<decltype(peer), decltype(dir)>>(peer, dir);
  } else if (name == "Smb") {
    if (test::smbd_unavailable()) return std::nullopt;
    auto peer = std::make_shared<test::SmbPeer>(test::SmbdOptions{});
    road.server.protocol = core::kProtocolSmb;
    road.server.host = peer->host();
    road.server.port = peer->port();
    account = {test::kSmbTestUser, test::kSmbTestPassword};
    road.folder = unix_path(std::string("/") + test::kSmbShare);
    road.on_disk = [dir = peer->share_dir()](const std::string& n) { return dir / n; };
    road.keep = peer;
  } else {
    if (!test::apache_program()) return std::nullopt;
    const bool index = name == "HttpIndex";
    auto peer = std::make_shared<test::ApachePeer>(test::start_apache({.index_pages = index}));
    const std::string url = peer->url();
    road.server.protocol = index ? core::kProtocolHttpIndex : core::kProtocolWebDav;
    road.server.host = url.substr(url.find("://") + 3);
    road.server.port = 0;
    if (!index) account = {peer->user, peer->password};
    road.folder = unix_path("/");
    road.on_disk = [root = peer->root](const std::string& n) { return root / n; };
    road.put = [peer](const std::string& n, const std::string& content) {
      peer->write(n, content);
    };
    road.keep = peer;
  }
  if (!account.first.empty()) {
    road.credentials.logon_type = core::LogonType::Password;
    std::tie(road.credentials.user, road.credentials.password) = account;
  }
  if (!road.put) {
    road.put = [on_disk = road.on_disk](const std::string& n, const std::string& content) {
      test::write_file(on_disk(n), content);
      fs::permissions(on_disk(n), fs::perms(0644));
    };
  }
  return road;
}

// What the local file of the name is when the download is resumed.
enum class Local {
  OwnPartial,     // what an interrupted download of the server's file left
  CopiedPartial,  // a partial file of another local name copied here with its mark, altered
  Prefix,         // the first bytes of the server's file, without a mark
  Unrelated,      // random bytes
  ZeroTail,       // random bytes ending in the run of zeros the server's file has there
  Longer,         // the server's file and more
};
// What became of the server's file after the local file was made.
enum class Remote { Kept, Rewritten, Grown, Shrunk };

constexpr Local kLocals[] = {Local::OwnPartial, Local::CopiedPartial, Local::Prefix,
                             Local::Unrelated,  Local::ZeroTail,      Local::Longer};
constexpr Remote kRemotes[] = {Remote::Kept, Remote::Rewritten, Remote::Grown, Remote::Shrunk};

class ResumeInvariant : public ::testing::TestWithParam<const char*> {
 protected:
  ResumeInvariant() {
    cloud::register_cloud_services();
    auto [tx, rx] = make_engine_event_channel();
    events_tx_ = std::move(tx);
    events_rx_ = std::move(rx);
    core::options_set_int(*options_, core::OptionId::ReconnectCount, 0);
    core::options_set_int(*options_, core::OptionId::SpeedlimitInbound, 256);
  }

  // Sends a command and waits for its end, answering what a connect asks as the user would
  // (trust the test server, go on unencrypted on loopback). The result and the log.
  std::pair<CommandResult, std::string> run(EngineHandle& handle, EngineCommand command,
                                            bool cancel_once_bytes_arrive = false) {
    EXPECT_TRUE(handle.send(std::move(command)));
    std::string log;
    bool cancelled = false;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      auto pair = events_rx_.try_receive();
      if (!pair) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      auto& event = pair->second;
      if (const auto* line = std::get_if<LogMessage>(&event)) {
        log += line->text + "\n";
      } else if (const auto* status = std::get_if<TransferStatusEvent>(&event)) {
        if (cancel_once_bytes_arrive && !cancelled && status->status &&
            status->status->transferred > 0) {
          handle.cancel();
          cancelled = true;
        }
      } else if (const auto* prompt = std::get_if<PromptEvent>(&event)) {
        PromptAnswer answer = InsecureConnectionAnswer{.proceed = true};
        if (std::holds_alternative<HostKeyPrompt>(prompt->prompt)) {
          answer = HostKeyAnswer{.accept = true};
        } else if (std::holds_alternative<CertificatePrompt>(prompt->prompt)) {
          answer = CertificateAnswer{.accept = true};
        } else if (!std::holds_alternative<InsecureConnectionPrompt>(prompt->prompt)) {
          ADD_FAILURE() << "unexpected question of kind " << prompt->prompt.index();
        }
        EXPECT_TRUE(handle.send(ReplyCommand{answer, prompt->request_id}));
      } else if (const auto* finished = std::get_if<CommandFinished>(&event)) {
        return {finished->result, log};
      }
    }
    ADD_FAILURE() << "the command did not finish\n" << log;
    return {CommandResult::Failed, log};
  }

  TransferRequest download(const Road& road, const fs::path& local, const std::string& name,
                           std::uint64_t size) const {
    TransferRequest r;
    r.size = size;
    r.local_path = local.string();
    r.remote_dir = road.folder;
    r.remote_name = name;
    r.settings.transfer_type = TransferType::Binary;
    r.settings.exists_action = FileExistsAction::Resume;
    return r;
  }

  core::OptionsPtr options_ = core::options_store_new();
  SpeedLimiterPtr limiter_ = std::make_shared<SpeedLimiter>(options_);
  EngineRuntime runtime_{4};
  EngineEventSender events_tx_;
  EngineEventReceiver events_rx_;
  test::TempDir local_{"quillon-resume-invariant"};
};

std::string random_bytes(std::mt19937_64& random, std::size_t size) {
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

TEST_P(ResumeInvariant, ADownloadReportedCompleteIsTheServersFile) {
  const std::string road_name = GetParam();
  auto road = start_road(road_name);
  QUILLON_REQUIRE_PEER(road ? std::nullopt
                            : std::optional<std::string>(road_name + "'s server is not installed"));
  auto handle = spawn_engine_session(1, options_, runtime_.handle(), events_tx_, limiter_, nullptr);
  ASSERT_EQ(run(handle, ConnectCommand{road->server, road->credentials, false}).first,
            CommandResult::Ok);

  std::mt19937_64 random(0x9e3779b97f4a7c15ULL ^ std::hash<std::string>{}(road_name));
  // Where a run of zeros lies in every server file, as in an image or a preallocated file.
  const std::size_t zeros_at = 20'000;
  const std::size_t zeros = 3 * kResumeCheckBytes;
  const auto server_file = [&](std::size_t size) {
    std::string bytes = random_bytes(random, size);
    if (size > zeros_at) {
      std::fill_n(bytes.begin() + zeros_at, std::min(zeros, size - zeros_at), '\0');
    }
    return bytes;
  };
  // Each version of a server file is an hour newer than the one before, so that every listing
  // (some name only the minute) tells them apart.
  auto version_time = std::chrono::system_clock::now() - 100h;
  const auto put = [&](const std::string& name, const std::string& bytes) {
    road->put(name, bytes);
    version_time += 1h;
    fs::last_write_time(road->on_disk(name), std::chrono::file_clock::from_sys(version_time));
  };

  int number = 0;
  int marked_partials = 0;  // interrupted downloads that left their partial file marked
  for (const Local local_kind : kLocals) {
    for (const Remote remote_kind : kRemotes) {
      const std::string name = fmt::format("f{}.bin", number++);
      SCOPED_TRACE(fmt::format("{}: local {} remote {}", name, static_cast<int>(local_kind),
                               static_cast<int>(remote_kind)));
      const fs::path target = local_ / name;
      std::string before = server_file(zeros_at + zeros + 4'000 + random() % 40'000);
      put(name, before);

      // The local file, made while the server holds `before`.
      const auto interrupted = [&](const fs::path& into) {
        core::options_set_int(*options_, core::OptionId::EnableSpeedLimits, 1);
        (void)run(handle, TransferCommand{download(*road, into, name, before.size())}, true);
        core::options_set_int(*options_, core::OptionId::EnableSpeedLimits, 0);
        if (local_partial_mark(into.string())) ++marked_partials;
        if (!fs::exists(into)) test::write_file(into, before.substr(0, 1000));
      };
      switch (local_kind) {
        case Local::OwnPartial:
          interrupted(target);
          break;
        case Local::CopiedPartial: {
          const fs::path elsewhere = local_ / ("other-" + name);
          interrupted(elsewhere);
          const std::string left = test::read_file(elsewhere);
          test::copy_with_attributes(elsewhere, target);
          test::write_file(target, random_bytes(random, left.size()));
          break;
        }
        case Local::Prefix:
          test::write_file(target, before.substr(0, zeros_at / 2 + random() % zeros_at));
          break;
        case Local::Unrelated:
          test::write_file(target, random_bytes(random, 1 + random() % before.size()));
          break;
        case Local::ZeroTail:
          test::write_file(target, random_bytes(random, zeros_at) + std::string(zeros, '\0'));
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
          put(name, after);
          break;
        case Remote::Grown:
          after = before + random_bytes(random, 1 + random() % 30'000);
          put(name, after);
          break;
        case Remote::Shrunk:
          after = before.substr(0, zeros_at + kResumeCheckBytes + random() % zeros);
          put(name, after);
          break;
      }

      const auto [result, log] =
          run(handle, TransferCommand{download(*road, target, name, after.size())});
      EXPECT_EQ(result, CommandResult::Ok) << log;
      EXPECT_TRUE(test::read_file(target) == after) << "the local file differs from the server's\n"
                                                    << log;
      EXPECT_EQ(local_partial_mark(target.string()), std::nullopt);
    }
  }
  // The partial files the interrupted downloads left carried their marks: the cases of a
  // marked file were what they say.
  EXPECT_GE(marked_partials, 4);
}

INSTANTIATE_TEST_SUITE_P(Roads, ResumeInvariant,
                         ::testing::Values("Ftp", "Sftp", "Smb", "WebDav", "HttpIndex"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace quillon::engine::resume_invariant
