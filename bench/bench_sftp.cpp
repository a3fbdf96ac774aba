// SFTP throughput on loopback, side by side with OpenSSH's sftp client in the same run: a
// 1 GiB download and upload, and the listing of a folder of 10,000 files. Both clients talk
// to the same sshd (internal-sftp) as the same account and negotiate the same cipher. The
// OpenSSH figures leave out its connect and sign-in (the time of a batch that only runs
// "pwd" is taken off); the Quillon figures time the operation on a connected backend.
// The last lines give each ratio (Quillon / OpenSSH throughput).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <map>

#include "core/options.hpp"
#include "core/server.hpp"
#include "engine/context.hpp"
#include "engine/events.hpp"
#include "engine/runtime.hpp"
#include "engine/runtime_core.hpp"
#include "engine/sftp/backend.hpp"
#include "engine/speed_limiter.hpp"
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
class Setup {
 public:
  Setup() : runtime_(4, 4), options_(core::options_store_new()) {
    if (auto why = test::sshd_unavailable()) throw std::runtime_error(*why);
    const auto& d = dir_.path();
    if (test::run_program(
            {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (d / "key").string()})
            .first != 0) {
      throw std::runtime_error("ssh-keygen failed");
    }
    sshd_ = test::start_sshd({.authorized_keys = {test::read_file(d / "key.pub")}});
    const auto* account = ::getpwnam(test::kSshTestUser);
    remote_ = fs::path(account->pw_dir) / fmt::format("bench-{}", ::getpid());
    fs::remove_all(remote_);
    fs::create_directories(remote_ / "many");
    for (int i = 0; i < kListingEntries; ++i) {
      test::write_file(remote_ / "many" / fmt::format("file-{:05}.dat", i), "x");
    }
    test::write_random_file(d / "source", kFileSize, 42);
    fs::copy_file(d / "source", remote_ / "source");
    for (const auto& entry : fs::recursive_directory_iterator(remote_)) {
      (void)::lchown(entry.path().c_str(), account->pw_uid, account->pw_gid);
    }
    (void)::lchown(remote_.c_str(), account->pw_uid, account->pw_gid);

    auto [events, receiver] = engine::make_engine_event_channel();
    events_ = std::move(receiver);
    ctx_.options = options_;
    ctx_.events.channel = std::move(events);
    ctx_.events.session_id = 1;
    ctx_.cancel = std::make_shared<engine::CancelSignal>();
    ctx_.prompt_lock = std::make_shared<engine::PromptLock>();
    ctx_.speed_limiter = std::make_shared<engine::SpeedLimiter>(options_);
    ctx_.blocking = runtime_.handle()->blocking;
    auto trust = std::make_shared<storage::TrustStore>(options_, settings_.path());
    for (const auto& line : sshd_->host_public_keys()) {
      const auto space = line.find(' ');
      trust->set_known_host("127.0.0.1", sshd_->port(), line.substr(0, space),
                            line.substr(space + 1), false);
    }
    ctx_.trust_store = trust;

    core::Server server;
    server.host = "127.0.0.1";
    server.port = sshd_->port();
    server.protocol = core::kProtocolSftp;
    core::Credentials credentials;
    credentials.logon_type = core::LogonType::Password;
    credentials.user = test::kSshTestUser;
    credentials.password = test::kSshTestPassword;
    if (run(backend_.connect(ctx_, server, credentials)) != engine::CommandResult::Ok) {
      throw std::runtime_error("could not connect:\n" + drain_log());
    }
    openssh_start_ = time_openssh("pwd\n");
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(remote_, ec);
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    auto future = asio::co_spawn(strand_, std::move(task), asio::use_future);
    auto value = future.get();
    drain_log();
    return value;
  }
  std::string drain_log() {
    std::string out;
    while (auto pair = events_.try_receive()) {
      if (auto* log = std::get_if<engine::LogMessage>(&pair->second)) out += log->text + "\n";
    }
    return out;
  }

  // Seconds OpenSSH's sftp takes for a batch, its connect and sign-in included.
  double time_openssh(const std::string& batch) {
    const auto file = dir_.path() / "batch";
    test::write_file(file, batch);
    const auto started = Clock::now();
    const auto [status, output] =
        test::run_program({"sftp", "-q", "-b", file.string(), "-i", (dir_.path() / "key").string(),
                           "-P", std::to_string(sshd_->port()), "-o", "StrictHostKeyChecking=no",
                           "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes",
                           fmt::format("{}@127.0.0.1", test::kSshTestUser)});
    const std::chrono::duration<double> seconds = Clock::now() - started;
    if (status != 0) throw std::runtime_error("sftp failed: " + output);
    return seconds.count();
  }
  // The same without connect and sign-in.
  double time_openssh_operation(const std::string& batch) {
    return std::max(time_openssh(batch) - openssh_start_, 1e-6);
  }

  engine::TransferRequest request(const fs::path& local, std::string name, bool upload) const {
    engine::TransferRequest r;
    r.local_path = local.string();
    r.remote_dir = *core::server_path_parse(remote_.string(), core::ServerType::Unix);
    r.remote_name = std::move(name);
    r.settings.transfer_type = 2;
    r.settings.upload = upload;
    return r;
  }

  test::TempDir dir_{"quillon-bench-sftp"};
  test::TempDir settings_{"quillon-bench-sftp-settings"};
  engine::EngineRuntime runtime_;
  // Every operation runs on one strand, as the commands of an engine session do.
  asio::any_io_executor strand_ = *runtime_.handle()->make_strand();
  core::OptionsPtr options_;
  engine::CommandContext ctx_;
  engine::EngineEventReceiver events_;
  std::unique_ptr<test::SshPeer> sshd_;
  fs::path remote_;
  engine::sftp::SftpBackend backend_;
  double openssh_start_ = 0;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

// Seconds per figure, by name and client.
std::map<std::string, std::map<std::string, double>> g_seconds;

void report(benchmark::State& state, const std::string& figure, const std::string& client,
            double seconds, std::uint64_t bytes) {
  state.SetIterationTime(seconds);
  g_seconds[figure][client] = seconds;
  if (bytes != 0) state.counters["MiB/s"] = static_cast<double>(bytes) / (1 << 20) / seconds;
}

double time_quillon(const std::function<bool()>& op) {
  const auto started = Clock::now();
  if (!op()) throw std::runtime_error("the operation failed:\n" + setup().drain_log());
  return std::chrono::duration<double>(Clock::now() - started).count();
}

void BM_Download(benchmark::State& state) {
  auto& s = setup();
  const bool ours = state.range(0) == 0;
  const auto target = s.dir_.path() / "downloaded";
  for (auto _ : state) {
    fs::remove(target);
    const double seconds =
        ours ? time_quillon([&] {
          return s.run(s.backend_.transfer(s.ctx_, s.request(target, "source", false))) ==
                 engine::CommandResult::Ok;
        })
             : s.time_openssh_operation(
                   fmt::format("get {} {}\n", (s.remote_ / "source").string(), target.string()));
    if (fs::file_size(target) != kFileSize) throw std::runtime_error("short download");
    report(state, "1 GiB download", ours ? "quillon" : "openssh", seconds, kFileSize);
  }
  fs::remove(target);
}

void BM_Upload(benchmark::State& state) {
  auto& s = setup();
  const bool ours = state.range(0) == 0;
  const auto source = s.dir_.path() / "source";
  for (auto _ : state) {
    fs::remove(s.remote_ / "uploaded");
    const double seconds =
        ours ? time_quillon([&] {
          return s.run(s.backend_.transfer(s.ctx_, s.request(source, "uploaded", true))) ==
                 engine::CommandResult::Ok;
        })
             : s.time_openssh_operation(
                   fmt::format("put {} {}\n", source.string(), (s.remote_ / "uploaded").string()));
    if (fs::file_size(s.remote_ / "uploaded") != kFileSize)
      throw std::runtime_error("short upload");
    report(state, "1 GiB upload", ours ? "quillon" : "openssh", seconds, kFileSize);
  }
}

void BM_Listing(benchmark::State& state) {
  auto& s = setup();
  const bool ours = state.range(0) == 0;
  const auto folder =
      *core::server_path_parse((s.remote_ / "many").string(), core::ServerType::Unix);
  for (auto _ : state) {
    const double seconds =
        ours ? time_quillon([&] {
          auto listing = s.run(s.backend_.list(s.ctx_, folder, "", true, false, false));
          return listing && listing->entries.size() == kListingEntries;
        })
             : s.time_openssh_operation(fmt::format("ls -l {}\n", (s.remote_ / "many").string()));
    report(state, "10,000-entry listing", ours ? "quillon" : "openssh", seconds, 0);
    state.counters["entries/s"] = kListingEntries / seconds;
  }
}

// Argument 0: Quillon; 1: OpenSSH's sftp.
BENCHMARK(BM_Download)
    ->ArgName("openssh")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Upload)->ArgName("openssh")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_Listing)
    ->ArgName("openssh")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  try {
    benchmark::RunSpecifiedBenchmarks();
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_sftp: {}\n", e.what());
    return 1;
  }
  for (const auto& [figure, clients] : g_seconds) {
    const auto ours = clients.find("quillon");
    const auto theirs = clients.find("openssh");
    if (ours == clients.end() || theirs == clients.end()) continue;
    fmt::print("{}: Quillon {:.3f} s, OpenSSH sftp {:.3f} s, ratio {:.2f}x\n", figure, ours->second,
               theirs->second, theirs->second / ours->second);
  }
  benchmark::Shutdown();
  return 0;
}
