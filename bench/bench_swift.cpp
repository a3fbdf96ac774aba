// OpenStack Swift, against a real Swift on loopback (proxy, account, container and object
// servers), side by side with curl sending the same requests with the same token, rounds
// alternating:
// - a 1 GiB upload in one PUT and its download;
// - the same file as a segmented upload in 100 MiB segments and a manifest, against curl
//   PUTting those segments over one connection and then the manifest;
// - the listing of a folder of 10,000 objects (ten pages), against curl asking for the pages;
// - the rename of a folder of 1,000 objects, with the requests it takes per object.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <filesystem>
#include <memory>

#include "bench_session.hpp"
#include "core/percent.hpp"
#include "core/server_path.hpp"
#include "engine/cloud/request.hpp"
#include "engine/cloud/swift/swift.hpp"
#include "side_by_side.hpp"
#include "support/ssh_peer.hpp"
#include "support/swift_peer.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace quillon;
using namespace quillon::engine;
using namespace quillon::engine::cloud;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kSize = 1ull << 30;
// Cuts 1,024 MiB into 11 segments, ten of 100 MiB and a last one of 24. The backend's setting and
// the files cut for curl both derive from it, so the two sides send equal pieces.
constexpr std::uint64_t kSegmentMiB = 100;
constexpr int kRounds = 3;
constexpr int kListed = 10000;
constexpr int kRenamed = 1000;

// The text has to be a valid path, since the result is dereferenced without a check.
core::ServerPath remote(std::string_view text) {
  return *core::server_path_parse(text, core::ServerType::Unix);
}

class SwiftBench : public bench::BenchSession {
 public:
  SwiftBench() {
    test::write_random_file(source(), kSize, 11);
    // The segments are cut from the finished source before any timing, so curl isn't charged for
    // the splitting. The shift turns MiB into bytes.
    segments_ = bench::cut_into_parts(source(), dir_.path() / "segments", kSegmentMiB << 20);
    core::Server site;
    site.protocol = core::kProtocolSwift;
    site.host = peer_.auth_url();
    // Copied once protocol and host are set, so the two sites differ in the chunk size alone.
    core::Server segmented_site = site;
    core::server_set_extra_setting(segmented_site, "chunk_size", std::to_string(kSegmentMiB));
    core::Credentials credentials;
    credentials.logon_type = core::LogonType::Password;
    credentials.user = test::SwiftPeer::kUser;
    credentials.password = test::SwiftPeer::kKey;
    remember_plain_http(peer_.port());
    // The chain stops at the first failure, so the container is made only after both backends have
    // connected. The benchmarks below all work in /bench.
    if (run(single_.connect(ctx_, site, credentials)) != CommandResult::Ok ||
        run(segmented_.connect(ctx_, segmented_site, credentials)) != CommandResult::Ok ||
        run(single_.mkdir(ctx_, remote("/bench"))) != CommandResult::Ok) {
      throw std::runtime_error("could not sign in to Swift:\n" + drain_log() + peer_.output());
    }
    // A token for curl and put_objects, which don't go through a backend.
    token_ = peer_.sign_in().token;
  }

  fs::path source() const { return dir_.path() / "source"; }
  fs::path downloaded() const { return dir_.path() / "downloaded"; }
  std::string url(std::string_view path) const { return peer_.storage_url() + std::string(path); }

  // An upload reads the source file, a download writes to the separate "downloaded" file, so the
  // source is never overwritten.
  double ours(swift::SwiftBackend& backend, bool upload, std::string name) {
    return time_transfer(backend, (upload ? source() : downloaded()).string(), "/bench",
                         std::move(name), upload);
  }

  // -f makes curl exit with an error on an HTTP failure, so a refused request throws instead of
  // passing as a quick transfer. The time includes starting the curl process.
  double time_curl(std::vector<std::string> args) const {
    std::vector<std::string> command = {"curl", "-s", "-f", "-H", "X-Auth-Token: " + token_};
    command.insert(command.end(), args.begin(), args.end());
    const auto started = Clock::now();
    const auto [status, output] = test::run_program(command);
    if (status != 0) throw std::runtime_error("curl failed: " + output);
    return std::chrono::duration<double>(Clock::now() - started).count();
  }

  // The segments over one connection, then the manifest, as the backend sends them.
  double time_curl_segmented(const std::string& name) const {
    std::vector<std::string> puts;
    for (std::size_t i = 0; i < segments_.size(); ++i) {
      // Swift joins the segments of a manifest in name order, so the numbers are padded to eight
      // digits; unpadded, "10" would sort before "2". Nothing here creates the bench_segments
      // container, which has to exist for the PUTs to succeed.
      puts.insert(puts.end(), {"-T", segments_[i].string(),
                               url(fmt::format("/bench_segments/{}/p/{:08}", name, i))});
    }
    // This clock spans both curl runs, so the times they return are ignored. The manifest goes
    // last, in a second process, as an empty object whose header names the prefix of the segments.
    const auto started = Clock::now();
    time_curl(std::move(puts));
    time_curl({"-X", "PUT", "-H", fmt::format("X-Object-Manifest: bench_segments/{}/p", name),
               "--data-binary", "", url("/bench/" + name)});
    return std::chrono::duration<double>(Clock::now() - started).count();
  }

  // One-byte objects put sixteen at a time straight to the peer.
  void put_objects(const std::vector<std::string>& keys) {
    using namespace asio::experimental::awaitable_operators;
    auto client = cloud_build_http_client(*options_, core::Server{});
    if (!client) throw std::runtime_error("no HTTP client");
    auto http = *client;
    std::size_t failed = 0;
    // Worker k sends keys k, k + 16, k + 32 …, so the step has to equal the number of workers
    // started below; with fewer workers some keys would be skipped. Failures are counted and not
    // thrown, which lets the other workers finish.
    auto worker = [&](std::size_t first) -> asio::awaitable<void> {
      for (std::size_t i = first; i < keys.size(); i += 16) {
        auto request = http->put(url(swift::swift_object_path("bench", keys[i])));
        request.header("X-Auth-Token", token_).body(std::string_view("x"));
        if (!co_await cloud_send_checked(ctx_, std::move(request))) ++failed;
      }
    };
    // The coroutines use variables captured by reference, among them keys and failed, so run() has
    // to wait for their end before this function goes on.
    run([&]() -> asio::awaitable<int> {
      co_await ((worker(0) && worker(1) && worker(2) && worker(3) && worker(4) && worker(5) &&
                 worker(6) && worker(7)) &&
                (worker(8) && worker(9) && worker(10) && worker(11) && worker(12) && worker(13) &&
                 worker(14) && worker(15)));
      co_return 0;
    }());
    if (failed != 0) throw std::runtime_error("could not put the objects");
  }

  // Runs the operation and counts the requests it sent (its "METHOD url" lines).
  std::pair<CommandResult, std::size_t> run_counting(asio::awaitable<CommandResult> task) {
    // Clears what earlier operations left in the log, which would otherwise be counted as well.
    drain_log();
    auto future =
        asio::co_spawn(strand_, run_hosted_command(ctx_, std::move(task)), asio::use_future);
    // Waits for the end of the command before the events are read: try_receive doesn't wait, so
    // the loop below would stop early on a log that is still filling.
    const CommandResult result = future.get();
    std::size_t requests = 0;
    while (auto pair = events_.try_receive()) {
      if (auto* log = std::get_if<LogMessage>(&pair->second)) {
        requests += log->kind == core::LogKind::Command ? 1 : 0;
      }
    }
    return {result, requests};
  }

  int server_pid() const { return peer_.proxy_pid(); }

  // Declared ahead of the peer and the backends, so the folder with the source and the segments
  // exists before them and is removed after them.
  test::TempDir dir_{"quillon-bench-swift"};
  test::SwiftPeer peer_{{.workers = 4}};
  std::vector<fs::path> segments_;
  swift::SwiftBackend single_;
  swift::SwiftBackend segmented_;
  std::string token_;
};

// Built by the first benchmark that runs, then shared, so the sign-in and the 1 GiB source are
// paid for once and outside the timed parts.
SwiftBench& bench_state() {
  static SwiftBench instance;
  return instance;
}

std::vector<bench::SideBySide> g_figures;

// Leaves "put-ours" in the container, where BM_SwiftGet finds the object it downloads.
void BM_SwiftPut(benchmark::State& state) {
  auto& b = bench_state();
  bench::run_figure(
      state, bench::SideBySide("1 GiB PUT", "curl", kSize, b.server_pid()), kRounds,
      [&] { return b.ours(b.single_, true, "put-ours"); },
      [&] {
        return b.time_curl({"-T", b.source().string(), b.url("/bench/put-curl")});
      },
      {}, g_figures);
}

// Both sides fetch "put-ours", so BM_SwiftPut has to run first.
void BM_SwiftGet(benchmark::State& state) {
  auto& b = bench_state();
  // Passes the measured time through after making sure that the whole file arrived. Removing it
  // makes each download start without an old file.
  const auto check = [&](double seconds) {
    if (fs::file_size(b.downloaded()) != kSize) throw std::runtime_error("short download");
    fs::remove(b.downloaded());
    return seconds;
  };
  bench::run_figure(
      state, bench::SideBySide("1 GiB GET", "curl", kSize, b.server_pid()), kRounds,
      [&] { return check(b.ours(b.single_, false, "put-ours")); },
      [&] {
        return check(b.time_curl({"-o", b.downloaded().string(), b.url("/bench/put-ours")}));
      },
      {}, g_figures);
}

// The result of the deletion is ignored, because in the first round there is no object to delete.
void BM_SwiftSegmentedPut(benchmark::State& state) {
  auto& b = bench_state();
  bench::run_figure(
      state,
      bench::SideBySide(fmt::format("1 GiB in {} MiB segments and a manifest", kSegmentMiB), "curl",
                        kSize, b.server_pid()),
      kRounds,
      [&] {
        // The object of the round before goes first, outside the time: curl writes the same
        // names again, which costs no deletion.
        b.run(b.segmented_.delete_files(b.ctx_, remote("/bench"), {"seg-ours"}));
        return b.ours(b.segmented_, true, "seg-ours");
      },
      [&] { return b.time_curl_segmented("seg-curl"); }, {}, g_figures);
}

void BM_SwiftList10000(benchmark::State& state) {
  auto& b = bench_state();
  std::vector<std::string> keys;
  for (int i = 0; i < kListed; ++i) keys.push_back(fmt::format("many/obj{:05}", i));
  b.put_objects(keys);
  std::vector<std::string> pages;
  // Swift lists names after the marker, so each page starts from the last key of the page before:
  // for first = 1000 the marker is many/obj00999 and the page begins at obj01000. This needs the
  // keys in name order, which their zero padding gives.
  for (int first = 0; first < kListed; first += 1000) {
    const std::string marker =
        first == 0 ? "" : "&marker=" + core::percent_encode_component(keys[first - 1]);
    pages.push_back(b.url("/bench?format=json&limit=1000&prefix=many%2F&delimiter=%2F" + marker));
  }
  bench::run_figure(
      state, bench::SideBySide("listing of 10,000 objects", "curl", 0, b.server_pid()), kRounds,
      [&] {
        const double seconds = b.time_operation([&] {
          auto listing = b.run_keeping_log(
              b.single_.list(b.ctx_, remote("/bench/many"), "", false, false, false));
          return listing && listing->entries.size() == kListed;
        });
        // The log kept during the listing is emptied here, after the time has been taken.
        b.drain_log();
        return seconds;
      },
      [&] {
        std::vector<std::string> args;
        // In curl each -o belongs to one address, so it is repeated for every page. One process
        // fetches all ten and can reuse its connection.
        for (const auto& page : pages) args.insert(args.end(), {"-o", "/dev/null", page});
        return b.time_curl(args);
      },
      {}, g_figures);
}

void BM_SwiftRenameFolder1000(benchmark::State& state) {
  auto& b = bench_state();
  std::vector<std::string> keys;
  for (int i = 0; i < kRenamed; ++i) keys.push_back(fmt::format("ren-a/obj{:04}", i));
  b.put_objects(keys);
  // The direction turns after each round, ren-a to ren-b and back, so the next round finds its
  // folder without the objects being put again. After two rounds the names are as they were.
  bool forth = true;
  std::size_t requests = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    auto [result, sent] =
        b.run_counting(b.single_.rename(b.ctx_, remote("/bench"), forth ? "ren-a" : "ren-b",
                                        remote("/bench"), forth ? "ren-b" : "ren-a"));
    seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (result != CommandResult::Ok) throw std::runtime_error("the rename failed");
    requests = sent;
    forth = !forth;
  }
  // Requests and seconds are those of the last round. 2,010 requests for the 1,000 objects would
  // give 2.01.
  state.counters["requests_per_object"] = static_cast<double>(requests) / kRenamed;
  fmt::print(
      "rename of a folder of {} objects: {:.1f} s, {} requests, {:.2f} per object; load "
      "average {:.1f}\n",
      kRenamed, seconds, requests, static_cast<double>(requests) / kRenamed, bench::load_average());
}

// One iteration, because run_figure is told to do kRounds rounds itself. With manual time the
// library reports what the benchmark sets, not the length of the loop body.
#define TRANSFER_BENCH(name) \
  BENCHMARK(name)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)
TRANSFER_BENCH(BM_SwiftPut);
TRANSFER_BENCH(BM_SwiftGet);
TRANSFER_BENCH(BM_SwiftSegmentedPut);
TRANSFER_BENCH(BM_SwiftList10000);
// Real time, since the requests run on other threads and in the server, which the CPU time of this
// thread would miss.
BENCHMARK(BM_SwiftRenameFolder1000)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // g_figures is still empty here; the benchmarks pass it to run_figure as they run.
  return quillon::bench::side_by_side_main(argc, argv, "bench_swift", g_figures);
}
