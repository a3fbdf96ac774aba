// HDFS listings against the fake WebHDFS name node on loopback: a folder of 100,000 entries
// read through the backend in pages of 1,000 (LISTSTATUS_BATCH), with the time per listing,
// entries per second and the growth of the process's peak memory; and the FileStatus objects
// of one such page turned into entries without any traffic.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "bench_session.hpp"
#include "core/options.hpp"
#include "core/server.hpp"
#include "engine/cloud/hdfs/backend.hpp"
#include "engine/context.hpp"
#include "engine/events.hpp"
#include "engine/net_test_certs.hpp"
#include "engine/runtime.hpp"
#include "engine/runtime_core.hpp"
#include "support/fake_http_service.hpp"

namespace {

namespace asio = boost::asio;
using namespace quillon;
using nlohmann::json;

constexpr int kEntries = 100000;
constexpr int kPage = 1000;

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::string file_status(int i) {
  return json({{"pathSuffix", fmt::format("part-{:06}.parquet", i)},
               {"type", "FILE"},
               {"length", 134217728 + i},
               {"modificationTime", 1700000000000 + i},
               {"permission", "644"},
               {"owner", "hdfs"},
               {"group", "supergroup"},
               {"replication", 3},
               {"blockSize", 134217728}})
      .dump();
}

// One page of the listing after `start_after` (the pages are built once).
class Pages {
 public:
  Pages() {
    for (int first = 0; first < kEntries; first += kPage) {
      std::string statuses;
      for (int i = first; i < first + kPage; ++i) {
        if (!statuses.empty()) statuses += ',';
        statuses += file_status(i);
      }
      pages_.push_back(fmt::format(
          R"({{"DirectoryListing":{{"partialListing":{{"FileStatuses":{{"FileStatus":[{}]}}}},)"
          R"("remainingEntries":{}}}}})",
          statuses, kEntries - first - kPage));
    }
  }
  const std::string& after(const std::string& name) const {
    if (name.empty()) return pages_[0];
    const int index = std::stoi(name.substr(5, 6)) + 1;
    return pages_[static_cast<std::size_t>(index / kPage)];
  }
  const std::string& first() const { return pages_[0]; }

 private:
  std::vector<std::string> pages_;
};

class Setup {
 public:
  Setup() : runtime_(4, 4), options_(core::options_store_new()) {
    test::process_test_ca();
    service_.route_prefix("GET", "/webhdfs/v1/", [this](const test::RecordedRequest& r) {
      if (r.query.find("op=GETFILESTATUS") != std::string::npos) {
        return test::FakeResponse::json(R"({"FileStatus":{"pathSuffix":"","type":"DIRECTORY"}})");
      }
      const auto at = r.query.find("startAfter=");
      return test::FakeResponse::json(
          pages_.after(at == std::string::npos ? "" : r.query.substr(at + 11)));
    });
    events_ = bench::wire_bench_context(ctx_, runtime_, options_);

    core::Server server;
    server.host = service_.base_url();
    server.port = 0;
    server.protocol = core::kProtocolHdfs;
    core::Credentials credentials;
    credentials.logon_type = core::LogonType::Password;
    credentials.user = "hdfs";
    if (run(backend_.connect(ctx_, server, credentials)) != engine::CommandResult::Ok) {
      throw std::runtime_error("could not connect");
    }
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    auto future = asio::co_spawn(strand_, std::move(task), asio::use_future);
    auto value = future.get();
    while (events_.try_receive()) {
    }
    return value;
  }

  Pages pages_;
  test::FakeHttpService service_;
  engine::EngineRuntime runtime_;
  asio::any_io_executor strand_ = *runtime_.handle()->make_strand();
  core::OptionsPtr options_;
  engine::CommandContext ctx_;
  engine::EngineEventReceiver events_;
  engine::cloud::hdfs::HdfsBackend backend_;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void BM_ParsePage(benchmark::State& state) {
  const json page = json::parse(setup().pages_.first());
  const auto& statuses = page["DirectoryListing"]["partialListing"]["FileStatuses"]["FileStatus"];
  for (auto _ : state) {
    std::size_t made = 0;
    for (const auto& status : statuses) {
      made += engine::cloud::hdfs::hdfs_parse_file_status(status).has_value() ? 1 : 0;
    }
    if (made != kPage) throw std::runtime_error("entries were lost");
  }
  state.counters["entries/s"] =
      benchmark::Counter(static_cast<double>(kPage) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void BM_Listing(benchmark::State& state) {
  auto& s = setup();
  const core::ServerPath folder = *core::server_path_parse("/data", core::ServerType::Unix);
  const long before = peak_rss_kib();
  for (auto _ : state) {
    auto listing = s.run(s.backend_.list(s.ctx_, folder, "", true, false, false));
    if (!listing || listing->entries.size() != kEntries) {
      throw std::runtime_error("the listing failed");
    }
  }
  state.counters["entries/s"] =
      benchmark::Counter(static_cast<double>(kEntries) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["peak growth KiB"] = static_cast<double>(peak_rss_kib() - before);
}

BENCHMARK(BM_ParsePage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Listing)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
