// FTP transfer throughput against vsftpd on loopback: a 1 GiB download and upload, plain and
// under explicit TLS, each side by side with curl moving the same file to and from the same
// server. Prints one line per figure with the ratio to curl (1.0 = as fast as curl).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "engine/ftp/backend.hpp"
#include "engine/ftp_test_harness.hpp"
#include "support/ftp_peers.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace quillon;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kSize = std::uint64_t{1} << 30;

void write_pattern_file(const fs::path& path, std::uint64_t size) {
  std::mt19937_64 random(1);
  std::vector<std::uint64_t> block(1 << 16);
  for (auto& word : block) word = random();
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t left = size; left > 0;) {
    const auto n = std::min<std::uint64_t>(left, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// Runs a program with an argument list, its output dropped; true when it exits with 0.
bool run_program(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> storage = args;
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One vsftpd per TLS mode, with the 1 GiB file in its writable folder, kept for the run.
struct Setup {
  test::FtpPeer peer;
  test::TempDir local{"quillon-bench-ftp"};
  fs::path source;
};

Setup& setup(bool tls) {
  static std::map<bool, std::unique_ptr<Setup>> setups;
  auto& slot = setups[tls];
  if (!slot) {
    slot = std::make_unique<Setup>();
    test::FtpPeerOptions options;
    options.tls = tls ? test::FtpPeerTls::Explicit : test::FtpPeerTls::Off;
    slot->peer = test::start_vsftpd(options);
    write_pattern_file(slot->peer.writable / "big.bin", kSize);
    slot->source = slot->local.path() / "source.bin";
    write_pattern_file(slot->source, kSize);
  }
  return *slot;
}

std::map<std::string, double> g_rates;  // figure name -> MiB/s

void record(benchmark::State& state, const std::string& name, double seconds_total) {
  const double rate = static_cast<double>(kSize) * static_cast<double>(state.iterations()) /
                      seconds_total / (1 << 20);
  g_rates[name] = rate;
  state.SetBytesProcessed(static_cast<std::int64_t>(kSize) * state.iterations());
}

void ours(benchmark::State& state, bool tls, bool upload) {
  auto& s = setup(tls);
  engine::ftp::testing::FtpHarness h;
  h.answer_prompts(engine::ftp::testing::accept_certificates);
  engine::ftp::FtpBackend backend;
  core::Server site;
  site.host = s.peer.host();
  site.port = s.peer.port();
  site.protocol = tls ? core::kProtocolFtpes : core::kProtocolInsecureFtp;
  core::Credentials credentials;
  credentials.logon_type = core::LogonType::Password;
  credentials.user = s.peer.user;
  credentials.password = s.peer.password;
  h.new_command();
  if (h.run(backend.connect(h.ctx, site, credentials)) != engine::CommandResult::Ok) {
    state.SkipWithError("could not connect");
    return;
  }
  engine::TransferRequest request;
  request.remote_dir = *core::server_path_parse(s.peer.writable_remote, core::ServerType::Unix);
  request.remote_name = upload ? "up-ours.bin" : "big.bin";
  request.local_path = upload ? s.source.string() : (s.local.path() / "down-ours.bin").string();
  request.settings.upload = upload;
  request.settings.transfer_type = 2;
  double seconds = 0;
  for (auto _ : state) {
    h.new_command();
    const auto start = Clock::now();
    const auto result = h.run(backend.transfer(h.ctx, request), std::chrono::seconds(600));
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    h.clear_events();
    if (result != engine::CommandResult::Ok) {
      state.SkipWithError("the transfer failed");
      return;
    }
  }
  h.run(backend.disconnect(h.ctx));
  record(state, fmt::format("{} {}", tls ? "tls" : "plain", upload ? "upload" : "download"),
         seconds);
}

void curl(benchmark::State& state, bool tls, bool upload) {
  auto& s = setup(tls);
  const auto program = test::find_program("curl");
  if (!program) {
    state.SkipWithError("curl missing");
    return;
  }
  const std::string base =
      fmt::format("ftp://{}:{}{}/", s.peer.host(), s.peer.port(), s.peer.writable_remote);
  std::vector<std::string> args{program->string(), "-s", "--user",
                                s.peer.user + ":" + s.peer.password};
  if (tls) {
    args.insert(args.end(), {"--ssl-reqd", "--insecure"});
  }
  if (upload) {
    args.insert(args.end(), {"-T", s.source.string(), base + "up-curl.bin"});
  } else {
    args.insert(args.end(), {"-o", (s.local.path() / "down-curl.bin").string(), base + "big.bin"});
  }
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool ok = run_program(args);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (!ok) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  record(state, fmt::format("curl {} {}", tls ? "tls" : "plain", upload ? "upload" : "download"),
         seconds);
}

void BM_FtpDownloadPlain(benchmark::State& state) { ours(state, false, false); }
void BM_CurlDownloadPlain(benchmark::State& state) { curl(state, false, false); }
void BM_FtpUploadPlain(benchmark::State& state) { ours(state, false, true); }
void BM_CurlUploadPlain(benchmark::State& state) { curl(state, false, true); }
void BM_FtpDownloadTls(benchmark::State& state) { ours(state, true, false); }
void BM_CurlDownloadTls(benchmark::State& state) { curl(state, true, false); }
void BM_FtpUploadTls(benchmark::State& state) { ours(state, true, true); }
void BM_CurlUploadTls(benchmark::State& state) { curl(state, true, true); }

#define FTP_BENCH(name) BENCHMARK(name)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)
FTP_BENCH(BM_FtpDownloadPlain);
FTP_BENCH(BM_CurlDownloadPlain);
FTP_BENCH(BM_FtpUploadPlain);
FTP_BENCH(BM_CurlUploadPlain);
FTP_BENCH(BM_FtpDownloadTls);
FTP_BENCH(BM_CurlDownloadTls);
FTP_BENCH(BM_FtpUploadTls);
FTP_BENCH(BM_CurlUploadTls);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const char* mode : {"plain", "tls"}) {
    for (const char* direction : {"download", "upload"}) {
      const std::string name = fmt::format("{} {}", mode, direction);
      const auto ours_rate = g_rates.find(name);
      const auto curl_rate = g_rates.find("curl " + name);
      if (ours_rate == g_rates.end() || curl_rate == g_rates.end()) continue;
      fmt::print("ftp 1 GiB {:<14} quillon {:8.1f} MiB/s  curl {:8.1f} MiB/s  ratio {:.2f}\n", name,
                 ours_rate->second, curl_rate->second, ours_rate->second / curl_rate->second);
    }
  }
  return 0;
}
