// HTTP folder listings on loopback against Apache's mod_autoindex, side by side with curl in
// the same run: a folder of 5,000 files listed with a HEAD request per file (at most eight in
// flight) against curl fetching the page and asking for the same 5,000 heads over one
// connection. Also the anchor pattern and the link filter over a 10 MB page. The last line
// gives the ratio (curl time / Quillon time).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "bench_session.hpp"
#include "core/options.hpp"
#include "core/server.hpp"
#include "engine/cloud/httpindex/backend.hpp"
#include "engine/cloud/httpindex/links.hpp"
#include "engine/context.hpp"
#include "engine/events.hpp"
#include "engine/runtime.hpp"
#include "engine/runtime_core.hpp"
#include "engine/speed_limiter.hpp"
#include "support/apache_peer.hpp"
#include "support/ssh_peer.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace quillon;
using Clock = std::chrono::steady_clock;

constexpr int kLinks = 5000;

class Setup : public bench::BenchSession {
 public:
  Setup() {
    apache_ = test::start_apache({.index_pages = true});
    apache_.make_dir("many");
    for (int i = 0; i < kLinks; ++i) apache_.write(fmt::format("many/file-{:05}.dat", i), "x");

    core::Server server;
    server.host = fmt::format("http://127.0.0.1:{}", apache_.port());
    server.port = 0;
    server.protocol = core::kProtocolHttpIndex;
    core::Credentials credentials;
    credentials.logon_type = core::LogonType::Password;
    credentials.user = apache_.user;
    credentials.password = apache_.password;
    remember_plain_http(apache_.port());
    if (run(backend_.connect(ctx_, server, credentials)) != engine::CommandResult::Ok) {
      throw std::runtime_error("could not connect:\n" + drain_log());
    }
    // curl's list of the page and the heads, one URL a line.
    std::ofstream config(dir_.path() / "heads.cfg");
    config << fmt::format("url = \"{}many/\"\nrequest = GET\n", apache_.url());
    for (int i = 0; i < kLinks; ++i) {
      config << fmt::format("url = \"{}many/file-{:05}.dat\"\n", apache_.url(), i);
    }
  }

  test::TempDir dir_{"quillon-bench-httpindex"};
  test::ApachePeer apache_;
  engine::cloud::httpindex::HttpIndexBackend backend_;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

std::map<std::string, double> g_seconds;

void BM_ListingWithProbes(benchmark::State& state) {
  auto& s = setup();
  const bool ours = state.range(0) == 0;
  const core::ServerPath folder = *core::server_path_parse("/many", core::ServerType::Unix);
  for (auto _ : state) {
    const auto started = Clock::now();
    if (ours) {
      auto listing = s.run(s.backend_.list(s.ctx_, folder, "", true, false, false));
      if (!listing || listing->entries.size() != kLinks) {
        throw std::runtime_error("the listing failed:\n" + s.drain_log());
      }
    } else {
      const auto [status, output] =
          test::run_program({"curl", "-s", "-f", "-I", "-o", "/dev/null", "-u",
                             s.apache_.user + ":" + s.apache_.password, "-K",
                             (s.dir_.path() / "heads.cfg").string()});
      if (status != 0) throw std::runtime_error("curl failed: " + output);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    state.SetIterationTime(seconds);
    g_seconds[ours ? "quillon" : "curl"] = seconds;
    state.counters["links/s"] = kLinks / seconds;
  }
}

void BM_LinkPattern(benchmark::State& state) {
  std::string page;
  for (int i = 0; page.size() < 10'000'000; ++i) {
    page += fmt::format(
        "<tr><td valign=\"top\"><img src=\"/icons/unknown.gif\" alt=\"[   ]\"></td>"
        "<td><a href=\"file-{:07}.dat\">file-{:07}.dat</a></td>"
        "<td align=\"right\">2026-12-17 08:00  </td><td align=\"right\">1.0K</td></tr>\n",
        i, i);
  }
  std::size_t links = 0;
  for (auto _ : state) {
    links = engine::cloud::httpindex::index_page_links(page, "https://example.org/pub/").size();
    benchmark::DoNotOptimize(links);
  }
  state.counters["links"] = static_cast<double>(links);
  state.counters["MB/s"] = benchmark::Counter(
      static_cast<double>(page.size()) * static_cast<double>(state.iterations()) / 1e6,
      benchmark::Counter::kIsRate);
}

BENCHMARK(BM_LinkPattern)->Unit(benchmark::kMillisecond);
// Argument 0: Quillon; 1: curl.
BENCHMARK(BM_ListingWithProbes)
    ->ArgName("curl")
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
    fmt::print(stderr, "bench_httpindex: {}\n", e.what());
    return 1;
  }
  if (g_seconds.contains("quillon") && g_seconds.contains("curl")) {
    fmt::print("listing of {} links with heads: Quillon {:.3f} s, curl {:.3f} s, ratio {:.2f}x\n",
               kLinks, g_seconds["quillon"], g_seconds["curl"],
               g_seconds["curl"] / g_seconds["quillon"]);
  }
  benchmark::Shutdown();
  return 0;
}
