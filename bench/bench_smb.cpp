// SMB figures: the cost of signing one MiB of messages with each signing algorithm, the time
// from opening the TCP connection to a signed-in session on every dialect against Samba's
// smbd on loopback, and, side by side with Samba's smbclient on the same smbd in the same run,
// a 1 GiB download and upload and the listing of a folder of 10,000 files. Both clients sign
// in as the same user to an smbd that requires signing, on the dialect each picks (3.1.1), and
// both sign with AES-128-CMAC.
// The smbclient figures leave out its connect and sign-in (the time of a run that only does
// "pwd" is taken off); the Quillon figures time the operation on a connected backend. The
// last lines give each figure's medians and ratio (Quillon / smbclient throughput), with CPU
// times, the load average and how much Quillon's peak resident size grew.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>

#include "bench_session.hpp"
#include "core/options.hpp"
#include "core/server.hpp"
#include "engine/context.hpp"
#include "engine/events.hpp"
#include "engine/runtime.hpp"
#include "engine/runtime_core.hpp"
#include "engine/smb/backend.hpp"
#include "side_by_side.hpp"
#include "support/smb_peer.hpp"
#include "support/ssh_peer.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using namespace quillon;
using namespace quillon::engine::smb;

void BM_SignOneMiB(benchmark::State& state) {
  SmbSigningState signing;
  signing.kind = static_cast<SigningKind>(state.range(0));
  signing.key.bytes.fill(0x5C);
  const Bytes message(1 << 20, 0xA5);
  for (auto _ : state) benchmark::DoNotOptimize(smb_sign_message(signing, message));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
  state.SetLabel(signing.kind == SigningKind::AesCmac ? "AES-128-CMAC" : "HMAC-SHA256");
}
BENCHMARK(BM_SignOneMiB)
    ->Arg(static_cast<int>(SigningKind::HmacSha256))
    ->Arg(static_cast<int>(SigningKind::AesCmac))
    ->Unit(benchmark::kMicrosecond);

// Connect and sign in, then log off, against smbd limited to one dialect.
void BM_ConnectToSignedIn(benchmark::State& state) {
  static const char* const kProtocols[] = {"SMB2_02", "SMB2_10", "SMB3_00", "SMB3_02", "SMB3_11"};
  const char* protocol = kProtocols[state.range(0)];
  if (auto why = test::smbd_unavailable()) {
    state.SkipWithError(why->c_str());
    return;
  }
  test::SmbPeer peer({.min_protocol = protocol, .max_protocol = protocol, .signing = "mandatory"});
  engine::EngineRuntime runtime(2, 2);
  auto [events, receiver] = engine::make_engine_event_channel();
  engine::CommandContext ctx;
  ctx.options = core::options_store_new();
  ctx.events.channel = std::move(events);
  ctx.cancel = std::make_shared<engine::CancelSignal>();
  auto strand = *runtime.handle()->make_strand();
  core::Server server;
  server.protocol = core::kProtocolSmb;
  server.host = "127.0.0.1";
  server.port = peer.port();
  core::Credentials credentials;
  credentials.logon_type = core::LogonType::Password;
  credentials.user = test::kSmbTestUser;
  credentials.password = test::kSmbTestPassword;
  SmbBackend backend;
  for (auto _ : state) {
    const auto result =
        asio::co_spawn(strand, backend.connect(ctx, server, credentials), asio::use_future).get();
    state.PauseTiming();
    if (result != engine::CommandResult::Ok) {
      state.SkipWithError("the sign-in failed");
      break;
    }
    asio::co_spawn(strand, backend.disconnect(ctx), asio::use_future).get();
    while (receiver.try_receive()) {
    }
    state.ResumeTiming();
  }
  state.SetLabel(protocol);
  strand = {};
  runtime.shutdown();
}
BENCHMARK(BM_ConnectToSignedIn)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->Iterations(20);

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kFileSize = 1ull << 30;
constexpr int kListingEntries = 10000;
constexpr int kRounds = 3;

// The server, the share's files, smbclient's credentials file and a connected backend.
class Setup : public bench::BenchSession {
 public:
  Setup() {
    if (auto why = test::smbd_unavailable()) throw std::runtime_error(*why);
    peer_ = std::make_unique<test::SmbPeer>(test::SmbdOptions{.signing = "mandatory"});
    const fs::path share = peer_->share_dir();
    fs::create_directories(share / "many");
    for (int i = 0; i < kListingEntries; ++i) {
      test::write_file(share / "many" / fmt::format("file-{:05}.dat", i), "x");
    }
    test::write_random_file(dir_.path() / "source", kFileSize, 42);
    fs::copy_file(dir_.path() / "source", share / "source");
    // smbclient reads the password from a file, never from its command line.
    test::write_file(dir_.path() / "auth",
                     fmt::format("username = {}\npassword = {}\ndomain = WORKGROUP\n",
                                 test::kSmbTestUser, test::kSmbTestPassword));
    fs::permissions(dir_.path() / "auth", fs::perms::owner_read | fs::perms::owner_write);

    core::Server server;
    server.protocol = core::kProtocolSmb;
    server.host = "127.0.0.1";
    server.port = peer_->port();
    core::Credentials credentials;
    credentials.logon_type = core::LogonType::Password;
    credentials.user = test::kSmbTestUser;
    credentials.password = test::kSmbTestPassword;
    if (run(backend_.connect(ctx_, server, credentials)) != engine::CommandResult::Ok) {
      throw std::runtime_error("could not connect:\n" + drain_log());
    }
    std::vector<bench::Sample> starts;
    for (int i = 0; i < 3; ++i) {
      starts.push_back(
          bench::measure([&] { return time_smbclient("pwd"); }, RUSAGE_CHILDREN, peer_->pid()));
    }
    std::sort(starts.begin(), starts.end(),
              [](const auto& a, const auto& b) { return a.seconds < b.seconds; });
    smbclient_start_ = starts[1];
  }

  // Seconds smbclient takes for its commands, its connect and sign-in included.
  double time_smbclient(const std::string& commands) {
    const auto started = Clock::now();
    const auto [status, output] = test::run_program(
        {"smbclient", fmt::format("//127.0.0.1/{}", test::kSmbShare), "-p",
         std::to_string(peer_->port()), "-A", (dir_.path() / "auth").string(),
         // The same signature as Quillon's on 3.1.1: smbclient would otherwise pick AES-128-GMAC,
         // which costs both ends a fraction of CMAC's work per byte.
         "--option=client smb3 signing algorithms=AES-128-CMAC", "-c", commands});
    const std::chrono::duration<double> seconds = Clock::now() - started;
    if (status != 0) throw std::runtime_error("smbclient failed: " + output);
    return seconds.count();
  }

  engine::TransferRequest request(const fs::path& local, std::string name, bool upload) const {
    engine::TransferRequest r;
    r.local_path = local.string();
    r.remote_dir = *core::server_path_parse("/share", core::ServerType::Unix);
    r.remote_name = std::move(name);
    r.settings.transfer_type = engine::TransferType::Binary;
    r.settings.upload = upload;
    return r;
  }

  test::TempDir dir_{"quillon-bench-smb"};
  std::unique_ptr<test::SmbPeer> peer_;
  SmbBackend backend_;
  bench::Sample smbclient_start_;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

std::vector<bench::SideBySide> g_figures;

void BM_Download(benchmark::State& state) {
  auto& s = setup();
  const auto target = s.dir_.path() / "downloaded";
  const auto check = [&] {
    if (fs::file_size(target) != kFileSize) throw std::runtime_error("short download");
    fs::remove(target);
  };
  bench::run_figure(
      state, bench::SideBySide("1 GiB download", "smbclient", kFileSize, s.peer_->pid()), kRounds,
      [&] {
        const double seconds = s.time_operation([&] {
          return s.run(s.backend_.transfer(s.ctx_, s.request(target, "source", false))) ==
                 engine::CommandResult::Ok;
        });
        check();
        return seconds;
      },
      [&] {
        const double seconds = s.time_smbclient(fmt::format("get source {}", target.string()));
        check();
        return seconds;
      },
      s.smbclient_start_, g_figures);
}

void BM_Upload(benchmark::State& state) {
  auto& s = setup();
  const auto source = s.dir_.path() / "source";
  const auto target = s.peer_->share_dir() / "uploaded";
  const auto check = [&] {
    if (fs::file_size(target) != kFileSize) throw std::runtime_error("short upload");
    fs::remove(target);
  };
  bench::run_figure(
      state, bench::SideBySide("1 GiB upload", "smbclient", kFileSize, s.peer_->pid()), kRounds,
      [&] {
        const double seconds = s.time_operation([&] {
          return s.run(s.backend_.transfer(s.ctx_, s.request(source, "uploaded", true))) ==
                 engine::CommandResult::Ok;
        });
        check();
        return seconds;
      },
      [&] {
        const double seconds = s.time_smbclient(fmt::format("put {} uploaded", source.string()));
        check();
        return seconds;
      },
      s.smbclient_start_, g_figures);
}

void BM_Listing(benchmark::State& state) {
  auto& s = setup();
  const auto folder = *core::server_path_parse("/share/many", core::ServerType::Unix);
  bench::run_figure(
      state, bench::SideBySide("10,000-entry listing", "smbclient", 0, s.peer_->pid()), kRounds,
      [&] {
        return s.time_operation([&] {
          auto listing = s.run(s.backend_.list(s.ctx_, folder, "", true, false, false));
          return listing && listing->entries.size() == kListingEntries;
        });
      },
      [&] { return s.time_smbclient("cd many; ls"); }, s.smbclient_start_, g_figures);
}

BENCHMARK(BM_Download)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Upload)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Listing)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return quillon::bench::side_by_side_main(argc, argv, "bench_smb", g_figures);
}
