// A search of this computer over 100,000 files in 10,000 folders, run on its own thread as the
// search window starts it and drained as the window's frames do (a capped number of rows per
// take): the whole search and the time until its first row, with every entry matching and
// with a name condition that matches one file in ten.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "gui/search/local_search.hpp"
#include "local_tree.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillon;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One file in ten ends with ".log".
const fs::path& bench_tree() {
  return bench::bench_tree("quillon-bench-search",
                           [](int f) { return fmt::format("f{}.{}", f, f == 3 ? "log" : "dat"); });
}

void run_search(benchmark::State& state, const storage::Filter& criteria) {
  const fs::path& root = bench_tree();
  double first_ms = 0;
  double total_ms = 0;
  std::size_t rows = 0;
  for (auto _ : state) {
    std::vector<gui::SearchRow> taken;
    rows = 0;
    first_ms = 0;
    const auto start = Clock::now();
    gui::LocalSearch search = gui::local_search_start(root, criteria);
    while (!search.drained()) {
      taken.clear();
      if (search.take(taken, gui::kLocalSearchRowsPerFrame) == 0) {
        std::this_thread::yield();
        continue;
      }
      if (rows == 0) first_ms = ms_since(start);
      rows += taken.size();
    }
    total_ms = ms_since(start);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["first_row_ms"] = first_ms;
  state.counters["total_ms"] = total_ms;
}

void BM_LocalSearchEveryEntry(benchmark::State& state) { run_search(state, storage::Filter{}); }
BENCHMARK(BM_LocalSearchEveryEntry)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_LocalSearchNameEndsWithLog(benchmark::State& state) {
  storage::Filter criteria;
  storage::FilterCondition condition;
  condition.condition = storage::text_code::kEndsWith;
  condition.value = ".log";
  storage::filter_condition_parse_value(condition);
  criteria.conditions.push_back(condition);
  run_search(state, criteria);
}
BENCHMARK(BM_LocalSearchNameEndsWithLog)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::bench_tree_remove();
  return 0;
}
