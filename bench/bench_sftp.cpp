// SFTP on loopback, side by side with OpenSSH's sftp client in the same run: a connect and
// sign-in, a 1 GiB download and upload, and the listing of a folder of 10,000 files. Both
// clients talk to the same sshd (internal-sftp) as the same account and negotiate the same
// cipher. Beyond the connect, the OpenSSH figures leave out its connect and sign-in (the time of
// a batch that only runs "pwd" is taken off); the Quillon figures time the operation on a
// connected backend.
// The rounds alternate between the two clients; the last lines give each figure's medians and
// ratio (Quillon / OpenSSH throughput), with CPU times and the load average. The download is
// also timed beside sftp with our requests in flight and request size, like for like.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>

#include "bench_session.hpp"
#include "core/options.hpp"
#include "core/server.hpp"
#include "engine/context.hpp"
#include "engine/events.hpp"
#include "engine/runtime.hpp"
#include "engine/runtime_core.hpp"
#include "engine/sftp/backend.hpp"
#include "engine/speed_limiter.hpp"
#include "side_by_side.hpp"
#include "storage/trust_store.hpp"
#include "support/ssh_peer.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace quillon;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kFileSize = 1ull << 30;
constexpr int kListingEntries = 10000;

// The server, the account's folders, the files, and a connected Quillon backend.
class Setup : public bench::BenchSession {
 public:
  Setup() {
    if (auto why = test::sshd_unavailable()) throw std::runtime_error(*why);
    const auto& d = dir_.path();
    if (test::run_program(
            {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (d / "key").string()})
            .first != 0) {
      throw std::runtime_error("ssh-keygen failed");
    }
    sshd_ = test::start_sshd({.authorized_keys = {test::read_file(d / "key.pub")}});
    auto trust = std::make_shared<storage::TrustStore>(options_, settings_.path());
    for (const auto& line : sshd_->host_public_keys()) {
      const auto space = line.find(' ');
      trust->set_known_host("127.0.0.1", sshd_->port(), line.substr(0, space),
                            line.substr(space + 1), false);
    }
    ctx_.trust_store = trust;

    server_.host = "127.0.0.1";
    server_.port = sshd_->port();
    server_.protocol = core::kProtocolSftp;
    credentials_.logon_type = core::LogonType::Password;
    credentials_.user = test::kSshTestUser;
    credentials_.password = test::kSshTestPassword;
    if (run(backend_.connect(ctx_, server_, credentials_)) != engine::CommandResult::Ok) {
      throw std::runtime_error("could not connect:\n" + drain_log());
    }
    // What OpenSSH's connect and sign-in cost, as the median of a few runs.
    std::vector<bench::Sample> starts;
    for (int i = 0; i < 3; ++i) {
      starts.push_back(
          bench::measure([&] { return time_openssh("pwd\n"); }, RUSAGE_CHILDREN, sshd_->pid()));
    }
    std::sort(starts.begin(), starts.end(),
              [](const auto& a, const auto& b) { return a.seconds < b.seconds; });
    openssh_start_ = starts[1];
  }
  ~Setup() {
    std::error_code ec;
    if (!remote_.empty()) fs::remove_all(remote_, ec);
  }

  // The files of the transfers and the listing, made once, when a figure first needs them.
  Setup& with_files() {
    if (!remote_.empty()) return *this;
    const auto* account = ::getpwnam(test::kSshTestUser);
    remote_ = fs::path(account->pw_dir) / fmt::format("bench-{}", ::getpid());
    fs::remove_all(remote_);
    fs::create_directories(remote_ / "many");
    for (int i = 0; i < kListingEntries; ++i) {
      test::write_file(remote_ / "many" / fmt::format("file-{:05}.dat", i), "x");
    }
    test::write_random_file(dir_.path() / "source", kFileSize, 42);
    fs::copy_file(dir_.path() / "source", remote_ / "source");
    for (const auto& entry : fs::recursive_directory_iterator(remote_)) {
      (void)::lchown(entry.path().c_str(), account->pw_uid, account->pw_gid);
    }
    (void)::lchown(remote_.c_str(), account->pw_uid, account->pw_gid);
    return *this;
  }

  // Seconds OpenSSH's sftp takes for a batch, its connect and sign-in included (the figures
  // take off openssh_start_, a batch that only runs "pwd").
  // `flags` go before the others (such as "-R 16 -B 261120").
  double time_openssh(const std::string& batch, const std::vector<std::string>& flags = {}) {
    const auto file = dir_.path() / "batch";
    test::write_file(file, batch);
    std::vector<std::string> command = {"sftp", "-q"};
    command.insert(command.end(), flags.begin(), flags.end());
    command.insert(command.end(), {"-b", file.string(), "-i", (dir_.path() / "key").string(), "-P",
                                   std::to_string(sshd_->port()), "-o", "StrictHostKeyChecking=no",
                                   "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes",
                                   fmt::format("{}@127.0.0.1", test::kSshTestUser)});
    const auto started = Clock::now();
    const auto [status, output] = test::run_program(command);
    const std::chrono::duration<double> seconds = Clock::now() - started;
    if (status != 0) throw std::runtime_error("sftp failed: " + output);
    return seconds.count();
  }

  engine::TransferRequest request(const fs::path& local, std::string name, bool upload) const {
    engine::TransferRequest r;
    r.local_path = local.string();
    r.remote_dir = *core::server_path_parse(remote_.string(), core::ServerType::Unix);
    r.remote_name = std::move(name);
    r.settings.transfer_type = engine::TransferType::Binary;
    r.settings.upload = upload;
    return r;
  }

  test::TempDir dir_{"quillon-bench-sftp"};
  test::TempDir settings_{"quillon-bench-sftp-settings"};
  std::unique_ptr<test::SshPeer> sshd_;
  core::Server server_;
  core::Credentials credentials_;
  fs::path remote_;  // empty until with_files
  engine::sftp::SftpBackend backend_;
  bench::Sample openssh_start_;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

constexpr int kRounds = 3;
constexpr int kDownloadRounds = 5;
constexpr int kConnectRounds = 15;
std::vector<bench::SideBySide> g_figures;

// A download beside OpenSSH's sftp run with `flags`. Every round starts with the page cache's
// dirty pages written out and ends with its own written out (neither timed), so that no round
// pays for the write-back of another's file, as a user's next download would not.
void download_figure(benchmark::State& state, const std::string& title, const std::string& other,
                     const std::vector<std::string>& flags) {
  auto& s = setup().with_files();
  const auto target = s.dir_.path() / "downloaded";
  const auto check = [&] {
    if (fs::file_size(target) != kFileSize) throw std::runtime_error("short download");
    ::sync();
    fs::remove(target);
  };
  ::sync();
  bench::run_figure(
      state, bench::SideBySide(title, other, kFileSize, s.sshd_->pid()), kDownloadRounds,
      [&] {
        return s.time_operation([&] {
          return s.run(s.backend_.transfer(s.ctx_, s.request(target, "source", false))) ==
                 engine::CommandResult::Ok;
        });
      },
      [&] {
        return s.time_openssh(
            fmt::format("get {} {}\n", (s.remote_ / "source").string(), target.string()), flags);
      },
      s.openssh_start_, g_figures, check);
}

// A connect as a session makes it, from the TCP connection to the home folder: key exchange,
// password sign-in, the session channel, the SFTP subsystem and its limits. Beside it a whole
// OpenSSH sftp batch that only runs "pwd": the program's start, its connect and a public-key
// sign-in.
void BM_Connect(benchmark::State& state) {
  auto& s = setup();
  std::optional<engine::sftp::SftpBackend> fresh;
  bench::run_figure(
      state, bench::SideBySide("connect and sign-in", "OpenSSH sftp", 0, s.sshd_->pid()),
      kConnectRounds,
      [&] {
        return s.time_operation([&] {
          return s.run(fresh.emplace().connect(s.ctx_, s.server_, s.credentials_)) ==
                 engine::CommandResult::Ok;
        });
      },
      [&] { return s.time_openssh("pwd\n"); }, {}, g_figures,
      [&] {
        if (!fresh) return;
        s.run([&]() -> asio::awaitable<bool> {
          co_await fresh->disconnect(s.ctx_);
          co_return true;
        }());
        fresh.reset();
      });
}

void BM_Download(benchmark::State& state) {
  download_figure(state, "1 GiB download", "OpenSSH sftp", {});
}

// Like for like: OpenSSH's sftp with our number of requests in flight and our request size
// (its own default keeps up to 64 in flight).
void BM_DownloadSameRequests(benchmark::State& state) {
  const auto chunk = setup().backend_.connection()->read_chunk;
  download_figure(state, fmt::format("1 GiB download, sftp -R 16 -B {}", chunk),
                  "OpenSSH sftp -R 16", {"-R", "16", "-B", std::to_string(chunk)});
}

void BM_Upload(benchmark::State& state) {
  auto& s = setup().with_files();
  const auto source = s.dir_.path() / "source";
  const auto target = s.remote_ / "uploaded";
  const auto check = [&] {
    if (fs::file_size(target) != kFileSize) throw std::runtime_error("short upload");
    fs::remove(target);
  };
  bench::run_figure(
      state, bench::SideBySide("1 GiB upload", "OpenSSH sftp", kFileSize, s.sshd_->pid()), kRounds,
      [&] {
        return s.time_operation([&] {
          return s.run(s.backend_.transfer(s.ctx_, s.request(source, "uploaded", true))) ==
                 engine::CommandResult::Ok;
        });
      },
      [&] { return s.time_openssh(fmt::format("put {} {}\n", source.string(), target.string())); },
      s.openssh_start_, g_figures, check);
}

void BM_Listing(benchmark::State& state) {
  auto& s = setup().with_files();
  const auto folder =
      *core::server_path_parse((s.remote_ / "many").string(), core::ServerType::Unix);
  bench::run_figure(
      state, bench::SideBySide("10,000-entry listing", "OpenSSH sftp", 0, s.sshd_->pid()), kRounds,
      [&] {
        return s.time_operation([&] {
          auto listing = s.run(s.backend_.list(s.ctx_, folder, "", true, false, false));
          return listing && listing->entries.size() == kListingEntries;
        });
      },
      [&] { return s.time_openssh(fmt::format("ls -l {}\n", (s.remote_ / "many").string())); },
      s.openssh_start_, g_figures);
}

BENCHMARK(BM_Connect)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Download)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadSameRequests)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Upload)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Listing)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return quillon::bench::side_by_side_main(argc, argv, "bench_sftp", g_figures);
}
