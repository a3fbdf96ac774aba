// FTP transfer throughput against vsftpd on loopback: a 1 GiB download and upload, plain and
// under explicit TLS, each side by side with curl moving the same file to and from the same
// server, the rounds alternating between the two. Prints one line per figure with the medians,
// the ratio to curl (1.0 = as fast as curl), CPU times and the load average.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "engine/ftp/backend.hpp"
#include "engine/ftp_test_harness.hpp"
#include "side_by_side.hpp"
#include "support/ftp_peers.hpp"
#include "support/ssh_peer.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillon;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kSize = std::uint64_t{1} << 30;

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
    test::write_random_file(slot->peer.writable / "big.bin", kSize, 1);
    slot->source = slot->local.path() / "source.bin";
    test::write_random_file(slot->source, kSize, 2);
  }
  return *slot;
}

constexpr int kRounds = 3;
std::vector<bench::SideBySide> g_figures;

// One figure: Quillon's backend (connected once) and curl take turns moving the file.
void compare(benchmark::State& state, bool tls, bool upload) {
  auto& s = setup(tls);
  const auto program = test::find_program("curl");
  if (!program) {
    state.SkipWithError("curl missing");
    return;
  }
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
  request.settings.transfer_type = engine::TransferType::Binary;
  const auto ours = [&] {
    h.new_command();
    const auto start = Clock::now();
    const auto result = h.run(backend.transfer(h.ctx, request), std::chrono::seconds(600));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    h.clear_events();
    if (result != engine::CommandResult::Ok) throw std::runtime_error("the transfer failed");
    return seconds;
  };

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
  const auto theirs = [&] {
    const auto start = Clock::now();
    if (test::run_program(args).first != 0) throw std::runtime_error("curl failed");
    return std::chrono::duration<double>(Clock::now() - start).count();
  };

  bench::SideBySide figure(
      fmt::format("ftp 1 GiB {} {}", tls ? "tls" : "plain", upload ? "upload" : "download"), "curl",
      kSize, s.peer.server->pid());
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) figure.round(ours, theirs);
    state.SetIterationTime(figure.our_median_seconds());
  }
  h.run(backend.disconnect(h.ctx));
  g_figures.push_back(std::move(figure));
}

void BM_DownloadPlain(benchmark::State& state) { compare(state, false, false); }
void BM_UploadPlain(benchmark::State& state) { compare(state, false, true); }
void BM_DownloadTls(benchmark::State& state) { compare(state, true, false); }
void BM_UploadTls(benchmark::State& state) { compare(state, true, true); }

#define FTP_BENCH(name) \
  BENCHMARK(name)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)
FTP_BENCH(BM_DownloadPlain);
FTP_BENCH(BM_UploadPlain);
FTP_BENCH(BM_DownloadTls);
FTP_BENCH(BM_UploadTls);

}  // namespace

int main(int argc, char** argv) {
  return quillon::bench::side_by_side_main(argc, argv, "bench_ftp_transfer", g_figures);
}
