// The cloud HTTP client on loopback against the fake HTTP service:
// - a 1 GiB download streamed through the request layer, each chunk read under the
//   inactivity deadline as the download streaming reads it, with the growth of the process's
//   resident memory while it runs (the body is never held: it must stay flat);
// - the same over TLS (256 MiB);
// - many small requests in a row, which must all reuse one connection.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include "core/options.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/http_client.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/request.hpp"
#include "engine/deadline.hpp"
#include "engine/net_test_certs.hpp"
#include "engine/runtime.hpp"
#include "engine/runtime_core.hpp"
#include "support/fake_http_service.hpp"

namespace {

namespace asio = boost::asio;
using namespace quillon;
using namespace quillon::engine;
using namespace quillon::engine::cloud;

// Resident memory of the process in bytes.
std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

struct Harness {
  Harness() {
    test::process_test_ca();
    auto [tx, rx] = make_engine_event_channel();
    events_tx = std::move(tx);
    events_rx = std::move(rx);
  }

  CommandContext context() {
    CommandContext ctx;
    ctx.options = options;
    ctx.events.channel = events_tx;
    ctx.cancel = std::make_shared<CancelSignal>();
    ctx.cancel_mark = ctx.cancel->count();
    ctx.blocking = runtime.handle()->blocking;
    return ctx;
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    auto strand = runtime.handle()->make_strand();
    return asio::co_spawn(*strand, std::move(task), asio::use_future).get();
  }

  void drain_events() {
    std::vector<EngineEventPair> dropped;
    events_rx.drain(dropped);
  }

  core::OptionsPtr options = core::options_store_new();
  EngineRuntime runtime{4};
  EngineEventSender events_tx;
  EngineEventReceiver events_rx;
};

Harness& harness() {
  static Harness h;
  return h;
}

struct DownloadFigures {
  std::uint64_t bytes = 0;
  std::uint64_t peak_growth = 0;
  bool ok = false;
};

// Streams GET url to nowhere, sampling resident memory every 64 chunks.
asio::awaitable<DownloadFigures> download(CommandContext ctx, HttpRequest request) {
  DownloadFigures figures;
  const std::uint64_t base = resident_bytes();
  auto reply = co_await cloud_send_checked(ctx, std::move(request));
  if (!reply) co_return figures;
  std::uint64_t chunks = 0;
  for (;;) {
    auto piece = co_await run_with_idle_timeout(ctx, reply->next_chunk());
    if (!piece || !*piece) co_return figures;
    if (!**piece) break;
    figures.bytes += (**piece)->size();
    if (++chunks % 64 == 0) {
      const std::uint64_t now = resident_bytes();
      if (now > base) figures.peak_growth = std::max(figures.peak_growth, now - base);
    }
  }
  figures.ok = true;
  co_return figures;
}

void run_download(benchmark::State& state, bool tls, std::uint64_t size) {
  auto& h = harness();
  test::FakeHttpService service({.tls = tls});
  service.route("GET", "/big", [size](const test::RecordedRequest&) {
    return test::FakeResponse::generated(size);
  });
  core::Server site;
  auto client = cloud_build_http_client(*h.options, site);
  if (!client) {
    state.SkipWithError(client.error().c_str());
    return;
  }
  std::uint64_t total = 0;
  std::uint64_t peak_growth = 0;
  for (auto _ : state) {
    auto figures = h.run(download(h.context(), (*client)->get(service.url("/big"))));
    h.drain_events();
    if (!figures.ok || figures.bytes != size) {
      state.SkipWithError("the download failed");
      return;
    }
    total += figures.bytes;
    peak_growth = std::max(peak_growth, figures.peak_growth);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  state.counters["peak_rss_growth_MiB"] =
      static_cast<double>(peak_growth) / static_cast<double>(1u << 20);
  state.counters["connections"] = static_cast<double>(service.connections());
}

void BM_Download1GiB(benchmark::State& state) { run_download(state, false, 1ull << 30); }
BENCHMARK(BM_Download1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Download256MiBTls(benchmark::State& state) { run_download(state, true, 256ull << 20); }
BENCHMARK(BM_Download256MiBTls)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A download streamed into a local file the way every backend downloads: prepared target,
// inbound speed limiter (off), writes on the runtime's blocking pool, traffic and progress
// events per chunk, and the file put in place at the end.
void BM_DownloadToFile256MiB(benchmark::State& state) {
  auto& h = harness();
  constexpr std::uint64_t kSize = 256ull << 20;
  test::FakeHttpService service;
  service.route("GET", "/big",
                [](const test::RecordedRequest&) { return test::FakeResponse::generated(kSize); });
  core::Server site;
  auto client = cloud_build_http_client(*h.options, site);
  if (!client) {
    state.SkipWithError(client.error().c_str());
    return;
  }
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / fmt::format("quillon-bench-{}.bin", ::getpid());
  std::uint64_t peak_growth = 0;
  for (auto _ : state) {
    const std::uint64_t base = resident_bytes();
    auto ok = h.run([](CommandContext ctx, HttpClientPtr client, std::string url,
                       std::filesystem::path path) -> asio::awaitable<bool> {
      // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
      CloudDownload plan{.local_path = path.string()};
      HttpRequest get = client->get(url);
      auto done = co_await httpindex_download_url(ctx, std::move(get), std::move(plan));
      co_return done.has_value();
    }(h.context(), *client, service.url("/big"), path));
    const std::uint64_t now = resident_bytes();
    if (now > base) peak_growth = std::max(peak_growth, now - base);
    h.drain_events();
    std::error_code ec;
    const bool complete = std::filesystem::file_size(path, ec) == kSize;
    std::filesystem::remove(path, ec);
    if (!ok || !complete) {
      state.SkipWithError("the download failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  state.counters["rss_growth_MiB"] =
      static_cast<double>(peak_growth) / static_cast<double>(1u << 20);
}
BENCHMARK(BM_DownloadToFile256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// N small requests in a row on one client: they must share one connection.
void BM_SmallRequestsOneConnection(benchmark::State& state) {
  auto& h = harness();
  const auto count = static_cast<int>(state.range(0));
  test::FakeHttpService service;
  service.route("GET", "/item", [](const test::RecordedRequest&) {
    return test::FakeResponse::json(R"({"id":"a1","size":123})");
  });
  core::Server site;
  auto client = cloud_build_http_client(*h.options, site);
  if (!client) {
    state.SkipWithError(client.error().c_str());
    return;
  }
  for (auto _ : state) {
    bool ok = h.run([](CommandContext ctx, HttpClientPtr client, std::string url,
                       int count) -> asio::awaitable<bool> {
      for (int i = 0; i < count; ++i) {
        auto reply = co_await cloud_send_checked(ctx, client->get(url));
        if (!reply) co_return false;
        auto body = co_await cloud_read_body(std::move(*reply), ctx);
        if (!body || body->size() != 22) co_return false;
      }
      co_return true;
    }(h.context(), *client, service.url("/item"), count));
    h.drain_events();
    if (!ok) {
      state.SkipWithError("a request failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["connections"] = static_cast<double>(service.connections());
  if (service.connections() != 1) state.SkipWithError("the requests did not share one connection");
}
BENCHMARK(BM_SmallRequestsOneConnection)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
