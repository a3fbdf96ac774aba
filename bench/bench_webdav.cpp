// WebDAV throughput on loopback against Apache's mod_dav, side by side with curl in the same
// run: a 1 GiB download and upload over plain HTTP in alternating rounds, both clients signing
// in to the same server as the same user. Also the reading of a 10,000-entry PROPFIND reply
// (parse time, and the growth of the process's peak memory while it is read) and the listing of
// such a folder through the backend. The last lines give each figure (see side_by_side.hpp).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>

#include "bench_session.hpp"
#include "core/options.hpp"
#include "core/server.hpp"
#include "engine/cloud/webdav/backend.hpp"
#include "engine/cloud/webdav/multistatus.hpp"
#include "engine/context.hpp"
#include "engine/events.hpp"
#include "engine/runtime.hpp"
#include "engine/runtime_core.hpp"
#include "engine/speed_limiter.hpp"
#include "side_by_side.hpp"
#include "support/apache_peer.hpp"
#include "support/ssh_peer.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace quillon;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kFileSize = 1ull << 30;
constexpr int kListingEntries = 10000;

class Setup : public bench::BenchSession {
 public:
  Setup() {
    apache_ = test::start_apache();
    apache_.make_dir("many");
    for (int i = 0; i < kListingEntries; ++i) {
      apache_.write(fmt::format("many/file-{:05}.dat", i), "x");
    }
    test::write_random_file(dir_.path() / "source", kFileSize, 42);
    apache_.write("source", "");
    fs::copy_file(dir_.path() / "source", apache_.root / "source",
                  fs::copy_options::overwrite_existing);
    // The first round must not pay for the write-back of the files made here.
    ::sync();

    core::Server server;
    server.host = fmt::format("127.0.0.1:{}", apache_.port());
    server.port = 0;
    server.protocol = core::kProtocolWebDav;
    core::Credentials credentials;
    credentials.logon_type = core::LogonType::Password;
    credentials.user = apache_.user;
    credentials.password = apache_.password;
    remember_plain_http(apache_.port());
    if (run(backend_.connect(ctx_, server, credentials)) != engine::CommandResult::Ok) {
      throw std::runtime_error("could not connect:\n" + drain_log());
    }
  }

  // Seconds curl takes, its connect and sign-in included (both are quick on loopback).
  double time_curl(std::vector<std::string> args) {
    std::vector<std::string> command = {"curl", "-s", "-f", "-u",
                                        apache_.user + ":" + apache_.password};
    command.insert(command.end(), args.begin(), args.end());
    const auto started = Clock::now();
    const auto [status, output] = test::run_program(command);
    const std::chrono::duration<double> seconds = Clock::now() - started;
    if (status != 0) throw std::runtime_error("curl failed: " + output);
    return seconds.count();
  }

  engine::TransferRequest request(const fs::path& local, std::string name, bool upload) const {
    engine::TransferRequest r;
    r.local_path = local.string();
    r.remote_dir = core::server_path_root(core::ServerType::Unix);
    r.remote_name = std::move(name);
    r.settings.upload = upload;
    return r;
  }

  test::TempDir dir_{"quillon-bench-webdav"};
  test::ApachePeer apache_;
  engine::cloud::webdav::WebDavBackend backend_;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

constexpr int kRounds = 3;
std::vector<bench::SideBySide> g_figures;

double time_quillon(const std::function<bool()>& op) {
  const auto started = Clock::now();
  if (!op()) throw std::runtime_error("the operation failed:\n" + setup().drain_log());
  return std::chrono::duration<double>(Clock::now() - started).count();
}

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A multistatus reply as Apache writes it for a folder of `count` files.
std::string large_reply(int count) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">\n";
  for (int i = 0; i < count; ++i) {
    text += fmt::format(
        "<D:response><D:href>/many/file-{:05}.dat</D:href><D:propstat><D:prop>"
        "<D:getlastmodified>Thu, 17 Dec 2026 08:00:00 GMT</D:getlastmodified>"
        "<D:getcontentlength>{}</D:getcontentlength><D:resourcetype/></D:prop>"
        "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>\n",
        i, i * 17);
  }
  return text + "</D:multistatus>\n";
}

// Runs first, before the large transfers raise the peak.
void BM_ParsePropfind(benchmark::State& state) {
  const std::string reply = large_reply(kListingEntries);
  const long before = peak_rss_kib();
  for (auto _ : state) {
    auto items = engine::cloud::webdav::webdav_parse_multistatus(reply, "http://127.0.0.1/many/");
    if (!items || items->size() != kListingEntries) throw std::runtime_error("parse failed");
    benchmark::DoNotOptimize(items);
  }
  state.counters["reply KiB"] = static_cast<double>(reply.size()) / 1024;
  state.counters["peak growth KiB"] = static_cast<double>(peak_rss_kib() - before);
  state.counters["entries/s"] = benchmark::Counter(
      static_cast<double>(kListingEntries) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}

void BM_Listing(benchmark::State& state) {
  auto& s = setup();
  const core::ServerPath folder = *core::server_path_parse("/many", core::ServerType::Unix);
  for (auto _ : state) {
    const double seconds = time_quillon([&] {
      auto listing = s.run(s.backend_.list(s.ctx_, folder, "", true, false, false));
      return listing && listing->entries.size() == kListingEntries;
    });
    state.SetIterationTime(seconds);
    state.counters["entries/s"] = kListingEntries / seconds;
  }
}

// A 1 GiB transfer between `local` and the server's `name`, beside curl run with `curl_args`.
// Each run ends with the file it made (`made`) checked, written out and removed (unmeasured), so
// that no run pays for the write-back of another's.
void transfer_figure(benchmark::State& state, const char* title, const fs::path& local,
                     const std::string& name, bool upload, const fs::path& made,
                     std::vector<std::string> curl_args) {
  auto& s = setup();
  const auto check = [&] {
    if (fs::file_size(made) != kFileSize) throw std::runtime_error(fmt::format("short {}", title));
    ::sync();
    fs::remove(made);
  };
  bench::run_figure(
      state, bench::SideBySide(title, "curl", kFileSize, s.apache_.server->pid()), kRounds,
      [&] {
        return time_quillon([&] {
          return s.run(s.backend_.transfer(s.ctx_, s.request(local, name, upload))) ==
                 engine::CommandResult::Ok;
        });
      },
      [&] { return s.time_curl(curl_args); }, {}, g_figures, check);
}

void BM_Download(benchmark::State& state) {
  auto& s = setup();
  const auto target = s.dir_.path() / "downloaded";
  transfer_figure(state, "1 GiB download", target, "source", false, target,
                  {"-o", target.string(), s.apache_.url() + "source"});
}

void BM_Upload(benchmark::State& state) {
  auto& s = setup();
  const auto source = s.dir_.path() / "source";
  transfer_figure(state, "1 GiB upload", source, "uploaded", true, s.apache_.root / "uploaded",
                  {"-T", source.string(), s.apache_.url() + "uploaded"});
}

BENCHMARK(BM_ParsePropfind)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Listing)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Download)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Upload)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return quillon::bench::side_by_side_main(argc, argv, "bench_webdav", g_figures);
}
