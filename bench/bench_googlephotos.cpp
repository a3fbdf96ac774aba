// Google Photos naming: 100,000 media items given their entry names (one in ten sharing its name
// with another, so that the ids go in), in one pass over a hash map; and media/all of a library
// of 100,000 items listed through the backend against the tests' fake Photos service (a thousand
// pages of a hundred), named and remembered for downloads.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_session.hpp"
#include "core/server.hpp"
#include "engine/cloud/googlephotos/backend.hpp"
#include "engine/cloud/googlephotos/tree.hpp"
#include "engine/cloud/oauth.hpp"
#include "support/fake_google_photos.hpp"
#include "support/fake_oauth.hpp"

namespace {

using namespace quillon;
using namespace quillon::engine;
using cloud::googlephotos::PhotosMediaItem;

constexpr int kItems = 100000;

std::string filename(int i) {
  // Every tenth item takes the name of the one before it.
  return fmt::format("IMG_{:06}.jpg", i % 10 == 9 ? i - 1 : i);
}

void BM_PhotosNaming(benchmark::State& state) {
  std::vector<PhotosMediaItem> items;
  items.reserve(kItems);
  for (int i = 0; i < kItems; ++i) {
    items.push_back({fmt::format("AKM{:060}", i), filename(i), std::nullopt});
  }
  std::size_t named = 0;
  for (auto _ : state) {
    auto names = cloud::googlephotos::photos_entry_names(items);
    named += names.size();
    benchmark::DoNotOptimize(names);
  }
  state.counters["items/s"] =
      benchmark::Counter(static_cast<double>(named), benchmark::Counter::kIsRate);
}

class Library : public bench::BenchSession {
 public:
  Library() {
    const auto created = std::chrono::sys_days{std::chrono::year{2024} / 1 / 1};
    for (int i = 0; i < kItems; ++i) photos_.add_item(filename(i), "", created);
    core::Server site;
    site.protocol = core::kProtocolGooglePhotos;
    site.host = "http://127.0.0.1/";
    site.port = oauth_.service().port();
    core::server_set_extra_setting(site, "client_id", "quillon-test-client");
    core::Credentials credentials;
    credentials.password = cloud::oauth_token_to_json({"old-access", "Bearer", "", ""});
    if (run(backend_.connect(ctx_, site, credentials)) != CommandResult::Ok) {
      throw std::runtime_error("could not connect to the fake Photos service:\n" + drain_log());
    }
  }

  test::FakeOAuthServer oauth_;
  test::FakeGooglePhotos photos_{oauth_};
  cloud::googlephotos::GooglePhotosBackend backend_;
};

void BM_PhotosListAll(benchmark::State& state) {
  static Library library;
  const core::ServerPath all = *core::server_path_parse("/media/all", core::ServerType::Unix);
  for (auto _ : state) {
    auto listing = library.run(library.backend_.list(library.ctx_, all, "", false, false, false));
    if (!listing || listing->entries.size() != kItems) {
      state.SkipWithError("the listing failed");
      return;
    }
    library.oauth_.service().clear();
  }
  state.counters["items/s"] =
      benchmark::Counter(static_cast<double>(kItems) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

BENCHMARK(BM_PhotosNaming)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhotosListAll)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
