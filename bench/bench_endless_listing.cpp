// A listing that never ends: the S3 backend lists a bucket whose fake, in a process of its own,
// answers every page with 1,000 keys never sent before and a continuation token never sent
// before. The figure is how long the listing takes to fail and how far the client's peak
// resident size grew meanwhile, from one run (the stop is the listing's bounds, not a timing).
// BENCH_ENDLESS_LAST_PAGE=N makes the fake's page N the last, to time a listing of N pages.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "bench_session.hpp"
#include "engine/cloud/s3/s3.hpp"
#include "forked_fake.hpp"
#include "side_by_side.hpp"
#include "support/fake_http_service.hpp"

namespace {

using namespace quillon;
using namespace quillon::engine;
using Clock = std::chrono::steady_clock;

constexpr int kKeysPerPage = 1000;

// The page a continuation token names ("p{n}"; none: the first).
std::string page_xml(std::size_t page, std::size_t last_page) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>endless</Name>";
  const bool more = last_page == 0 || page < last_page;
  xml += fmt::format("<IsTruncated>{}</IsTruncated>", more ? "true" : "false");
  if (more) xml += fmt::format("<NextContinuationToken>p{}</NextContinuationToken>", page + 1);
  for (int i = 0; i < kKeysPerPage; ++i) {
    xml += fmt::format(
        "<Contents><Key>page {:07} key {:04}.dat</Key><LastModified>2024-05-01T10:00:00.000Z"
        "</LastModified><ETag>\"0123456789abcdef0123456789abcdef\"</ETag><Size>4096</Size>"
        "<StorageClass>STANDARD</StorageClass></Contents>",
        page, i);
  }
  return xml + "</ListBucketResult>";
}

bench::ForkedFake& server() {
  static bench::ForkedFake s;
  return s;
}

void start_server() {
  const char* last = std::getenv("BENCH_ENDLESS_LAST_PAGE");
  const std::size_t last_page = last ? std::stoull(last) : 0;
  server() = bench::fork_fake([last_page](const bench::FakeReady& ready) {
    test::FakeHttpService fake(test::FakeHttpService::Config{.log_body_up_to = 0});
    fake.route_prefix("GET", "/endless", [last_page](const test::RecordedRequest& request) {
      std::size_t page = 1;
      if (const auto at = request.query.find("continuation-token=p"); at != std::string::npos) {
        page = std::stoull(request.query.substr(at + 20));
      }
      return test::FakeResponse::xml(page_xml(page, last_page));
    });
    fake.route("GET", "/", [](const test::RecordedRequest&) {
      return test::FakeResponse::xml(
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListAllMyBucketsResult><Buckets><Bucket>"
          "<Name>endless</Name></Bucket></Buckets></ListAllMyBucketsResult>");
    });
    // The requests it records are the child's memory, not the client's.
    ready(fake.port());
  });
}

void BM_EndlessListingStop(benchmark::State& state) {
  bench::BenchSession session;
  cloud::s3::S3Backend backend;
  core::Server site;
  site.protocol = core::kProtocolS3;
  site.host = fmt::format("http://127.0.0.1:{}", server().port);
  core::server_set_extra_setting(site, "provider", "Other");
  core::server_set_extra_setting(site, "force_path_style", "true");
  core::server_set_extra_setting(site, "list_version", "2");
  // The listing alone: no request per object for its time.
  core::server_set_extra_setting(site, "use_server_modtime", "1");
  core::Credentials keys;
  keys.logon_type = core::LogonType::Password;
  keys.user = "AKIDEXAMPLE";
  keys.password = "secret";
  session.remember_plain_http(server().port);
  if (session.run_keeping_log(backend.connect(session.ctx_, site, keys)) != CommandResult::Ok) {
    state.SkipWithError(("could not connect: " + session.drain_log()).c_str());
    return;
  }
  const auto folder = *core::server_path_parse("/endless", core::ServerType::Unix);
  for (auto _ : state) {
    const long rss_before = bench::peak_rss_kib();
    const auto started = Clock::now();
    auto listed =
        session.run_keeping_log(backend.list(session.ctx_, folder, "", false, false, false));
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const std::string log = session.drain_log();
    if (std::getenv("BENCH_ENDLESS_LOG")) fmt::print(stderr, "{}", log.substr(0, 3000));
    state.counters["seconds"] = seconds;
    state.counters["peak_rss_growth_MiB"] =
        static_cast<double>(bench::peak_rss_kib() - rss_before) / 1024.0;
    state.counters["entries"] = listed ? static_cast<double>(listed->entries.size()) : 0;
    const auto failed = log.rfind("The listing failed");
    state.SetLabel(listed ? "listed" : log.substr(failed == std::string::npos ? 0 : failed));
  }
}
BENCHMARK(BM_EndlessListingStop)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  start_server();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::stop_forked_fake(server());
  return 0;
}
