// The cloud toolkit's listing pieces at folder sizes the services meet:
// - the path-to-id cache dropping one subtree of a 100,000-entry cache (a folder of 1,000
//   items in a tree of 100 such folders), and its look-up of a cached deep path;
// - the listing-name check over 100,000 names, one in a hundred hostile.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>

#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/path_cache.hpp"

namespace {

using namespace quillon::engine;
using namespace quillon::engine::cloud;

constexpr int kFolders = 100;
constexpr int kPerFolder = 1000;

PathCache filled_cache(NameCase policy) {
  PathCache cache(policy, {"root", "", true});
  for (int f = 0; f < kFolders; ++f) {
    const std::string folder = fmt::format("Folder {:03}", f);
    if (!cache.put({folder}, {fmt::format("d{}", f), folder, true})) std::abort();
    for (int i = 1; i < kPerFolder; ++i) {
      const std::string name = fmt::format("file {:04}.dat", i);
      if (!cache.put({folder, name}, {fmt::format("f{}-{}", f, i), name, false})) std::abort();
    }
  }
  return cache;
}

void BM_PathCacheSubtreeErase(benchmark::State& state) {
  const auto policy = static_cast<NameCase>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto cache = std::make_unique<PathCache>(filled_cache(policy));
    state.ResumeTiming();
    cache->erase_subtree({"Folder 050"});
    benchmark::DoNotOptimize(cache->size());
    state.PauseTiming();
    cache.reset();  // the other 99,000 entries are not the erase's cost
    state.ResumeTiming();
  }
  state.counters["entries"] = kFolders * kPerFolder;
}
BENCHMARK(BM_PathCacheSubtreeErase)
    ->Arg(static_cast<int>(NameCase::Exact))
    ->Arg(static_cast<int>(NameCase::Insensitive))
    // Each round fills a cache of 100,000 entries first (untimed, about a tenth of a second):
    // a fixed count keeps the whole figure to seconds instead of minutes.
    ->Iterations(30)
    ->Unit(benchmark::kMicrosecond);

void BM_PathCacheDeepLookup(benchmark::State& state) {
  PathCache cache = filled_cache(NameCase::Exact);
  const std::vector<std::string> path = {"Folder 077", "file 0500.dat"};
  for (auto _ : state) benchmark::DoNotOptimize(cache.find(path));
}
BENCHMARK(BM_PathCacheDeepLookup);

void BM_ListingNameCheck(benchmark::State& state) {
  std::vector<std::string> names;
  names.reserve(100'000);
  for (int i = 0; i < 100'000; ++i) {
    names.push_back(i % 100 == 0 ? fmt::format("bad/{}", i)
                                 : fmt::format("Quarterly report {:06} caf\xc3\xa9.pdf", i));
  }
  for (auto _ : state) {
    std::size_t usable = 0;
    for (const auto& name : names) usable += listing_name_usable(name) ? 1 : 0;
    benchmark::DoNotOptimize(usable);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(names.size()));
}
BENCHMARK(BM_ListingNameCheck)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
