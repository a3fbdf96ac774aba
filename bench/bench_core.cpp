// Sorting a large folder in each name mode, and comparing two large folders.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/compare.hpp"
#include "core/dir_compare.hpp"

namespace {

using namespace quillon::core;

// Names like a real folder: mixed case, numbered series, some accented and CJK names.
std::string make_name(std::mt19937& rng, int i) {
  static const char* const stems[] = {"IMG_",           "report-",
                                      "Backup ",        "data",
                                      "Track ",         "notes_",
                                      "Photo",          "\xC3\xA9t\xC3\xA9_",
                                      "M\xC3\xBCller ", "\xE6\x97\xA5\xE8\xAE\xB0",
                                      "README",         "build-v"};
  static const char* const exts[] = {".jpg", ".pdf", ".txt", ".tar.gz", "", ".JPG", ".cpp"};
  std::string name = stems[rng() % std::size(stems)];
  name += std::to_string(rng() % 5000);
  if (rng() % 3 == 0) name += "_" + std::to_string(i);
  name += exts[rng() % std::size(exts)];
  return name;
}

std::vector<FileListRow> make_rows(std::size_t count) {
  std::mt19937 rng(42);
  std::vector<FileListRow> rows(count);
  for (std::size_t i = 0; i < count; ++i) {
    rows[i].name = make_name(rng, static_cast<int>(i));
    rows[i].is_dir = rng() % 10 == 0;
    if (!rows[i].is_dir) rows[i].size = rng() % 10'000'000;
  }
  return rows;
}

void BM_SortNames(benchmark::State& state) {
  static const std::vector<FileListRow> rows = make_rows(100'000);
  const auto mode = static_cast<std::int32_t>(state.range(0));
  std::vector<const FileListRow*> order(rows.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < rows.size(); ++i) order[i] = &rows[i];
    std::stable_sort(order.begin(), order.end(), [mode](const auto* a, const auto* b) {
      return file_list_is_less(*a, *b, 0, FileColumn::Name, true, mode);
    });
    benchmark::DoNotOptimize(order.data());
  }
  state.SetLabel(mode == 0 ? "case-insensitive" : mode == 1 ? "case-sensitive" : "natural");
}
BENCHMARK(BM_SortNames)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The same order through prepared sort keys, as a pane sorts a large folder.
void BM_SortOrder(benchmark::State& state) {
  static const std::vector<FileListRow> rows = make_rows(100'000);
  const auto mode = static_cast<std::int32_t>(state.range(0));
  for (auto _ : state) {
    auto order = file_list_sort_order(rows, 0, FileColumn::Name, true, mode);
    benchmark::DoNotOptimize(order.data());
  }
  state.SetLabel(mode == 0 ? "case-insensitive" : mode == 1 ? "case-sensitive" : "natural");
}
BENCHMARK(BM_SortOrder)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_CompareDirectories(benchmark::State& state) {
  // Two sides of 50,000 entries: most names on both sides, some sizes and times differing.
  std::mt19937 rng(7);
  const FileTime base = std::chrono::sys_days{std::chrono::year{2024} / 1 / 1};
  std::vector<ComparisonEntry> left;
  std::vector<ComparisonEntry> right;
  for (int i = 0; i < 50'000; ++i) {
    ComparisonEntry e;
    e.is_dir = i % 20 == 0;
    e.name = make_name(rng, i);
    if (!e.is_dir) e.size = rng() % 1'000'000;
    e.modified = base + std::chrono::seconds(rng() % 30'000'000);
    left.push_back(e);
    if (i % 10 != 0) {
      if (i % 7 == 0 && e.size) *e.size += 1;
      if (i % 5 == 0) *e.modified += std::chrono::minutes(3);
    } else {
      e.name += ".other";
    }
    right.push_back(e);
  }
  std::shuffle(right.begin(), right.end(), rng);
  for (auto _ : state) {
    auto rows = compare_directories(left, right, state.range(0) != 0, 1, false);
    benchmark::DoNotOptimize(rows.data());
  }
}
BENCHMARK(BM_CompareDirectories)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Keep freed memory in the heap between iterations, as a long-running program's heap does,
  // so that the figures measure the work rather than the faulting-in of fresh pages each
  // iteration (very slow on virtual machines).
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
