// LIST reply parsing throughput: lines per second for a large Unix listing, a DOS listing
// and a listing of mixed formats that fall through several formats before one accepts. And
// what links cost a listing on a slow server: a folder of 100 links, every reply 50 ms late,
// against a listing of as many files from the same server.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/ftp/listing_parser.hpp"
#include "engine/ftp/mlsd.hpp"
#include "engine/ftp_link_server.hpp"

namespace {

using quillon::core::ServerType;
using quillon::engine::ftp::parse_listing;
using quillon::engine::ftp::parse_mlsd_line;

constexpr int kLines = 100'000;

// A third of the lines are folders dated with a time, the rest files dated with a year, so both
// date forms are parsed. For k = 14 the line is a file of 14 * 37 = 518 bytes dated "Mar 15
// 2014". Days stop at 28, so they exist in each month.
std::vector<std::string> unix_lines() {
  std::vector<std::string> lines;
  lines.reserve(kLines);
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int k = 0; k < kLines; ++k) {
    if (k % 3 == 0) {
      lines.push_back(
          fmt::format("drwxr-xr-x   2 user  staff     4096 {} {:2} {:02}:{:02} folder {}",
                      kMonths[k % 12], k % 28 + 1, k % 24, k % 60, k));
    } else {
      lines.push_back(fmt::format("-rw-r--r--   1 user  staff {:8} {} {:2}  {} file_{}.txt", k * 37,
                                  kMonths[k % 12], k % 28 + 1, 2000 + k % 24, k));
    }
  }
  return lines;
}

std::vector<std::string> dos_lines() {
  std::vector<std::string> lines;
  lines.reserve(kLines);
  for (int k = 0; k < kLines; ++k) {
    // The size is formatted to text first, so that the width of 14 applies to it and to "<DIR>"
    // alike. For k = 7 this gives "08-08-07  08:07AM", a size of 77 and "Document 7.docx"; each
    // fifth line is a folder.
    lines.push_back(fmt::format("{:02}-{:02}-{:02}  {:02}:{:02}{}  {:>14}  Document {}.docx",
                                k % 12 + 1, k % 28 + 1, k % 100, k % 12 + 1, k % 60,
                                k % 2 ? "AM" : "PM", k % 5 ? fmt::format("{}", k * 11) : "<DIR>",
                                k));
  }
  return lines;
}

std::vector<std::string> mixed_lines() {
  std::vector<std::string> lines;
  lines.reserve(kLines);
  for (int k = 0; k < kLines; ++k) {
    // The four shapes take turns, so neighbouring lines never share a format and the one that
    // accepted the last line does not fit the next.
    switch (k % 4) {
      case 0:
        lines.push_back(fmt::format("-rw-r--r-- 1 u g {} 15 févr. 2023 fichier{}", k, k));
        break;
      case 1:
        lines.push_back(fmt::format("DATA{}.TXT;1 {} 15-JAN-2023 10:30:00 [USER] (RWED,RWED,RE,)",
                                    k, k % 1000));
        break;
      case 2:
        lines.push_back(fmt::format("       {}    Jan-15-2023  10:30:00   file{}", k, k));
        break;
      default:
        lines.push_back(
            fmt::format("PROFILE{}  EXEC     A1 V         17         {}          1 2013-09-25 "
                        "10:30:15",
                        k, k));
        break;
    }
  }
  return lines;
}

void run(benchmark::State& state, const std::vector<std::string>& lines, ServerType type) {
  std::size_t entries = 0;
  for (auto _ : state) {
    // The result is made and destroyed inside the loop, so the time includes freeing the entries
    // as well as parsing.
    auto parsed = parse_listing(lines, type, 0);
    entries = parsed.size();
    benchmark::DoNotOptimize(parsed);
  }
  // Shows how many entries came out of the 100,000 lines, so that a fast run that rejected lines
  // can be told from a good one.
  state.counters["entries"] = static_cast<double>(entries);
  // kIsRate divides the total by the measured time: 20 iterations of 100,000 lines in 2 s are
  // shown as 1,000,000 lines/s.
  state.counters["lines/s"] = benchmark::Counter(
      static_cast<double>(lines.size()) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}

void BM_ParseUnixListing(benchmark::State& state) {
  // Static, so the lines are built on the first call only and outside the timed loop. The library
  // may call this function several times while it settles the number of iterations.
  static const auto lines = unix_lines();
  run(state, lines, ServerType::Detect);
}
BENCHMARK(BM_ParseUnixListing)->Unit(benchmark::kMillisecond);

void BM_ParseDosListing(benchmark::State& state) {
  static const auto lines = dos_lines();
  run(state, lines, ServerType::Detect);
}
BENCHMARK(BM_ParseDosListing)->Unit(benchmark::kMillisecond);

void BM_ParseMixedListing(benchmark::State& state) {
  static const auto lines = mixed_lines();
  run(state, lines, ServerType::Detect);
}
BENCHMARK(BM_ParseMixedListing)->Unit(benchmark::kMillisecond);

std::vector<std::string> mlsd_lines() {
  std::vector<std::string> lines;
  lines.reserve(kLines);
  for (int k = 0; k < kLines; ++k) {
    // The facts end with a semicolon and one space, and what follows the space is the name. For k
    // = 5 the line has size=65 and modify=20230115000005.
    lines.push_back(fmt::format(
        "type=file;size={};modify=20230115{:06};unix.mode=0644;unix.owner=user;unix.group=staff; "
        "file_{}.txt",
        k * 13, k % 240000, k));
  }
  return lines;
}

void BM_ParseMlsdLines(benchmark::State& state) {
  static const auto lines = mlsd_lines();
  std::size_t entries = 0;
  for (auto _ : state) {
    entries = 0;
    // Adds 1 for each line the parser accepts and 0 for one it rejects.
    for (const auto& line : lines) entries += parse_mlsd_line(line).has_value();
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["lines/s"] = benchmark::Counter(
      static_cast<double>(lines.size()) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseMlsdLines)->Unit(benchmark::kMillisecond);

// The seconds one listing of /top took, over a new connection to a server holding `tree`.
double seconds_to_list(quillon::engine::ftp::testing::Tree tree) {
  // Connected before the clock starts, so the late replies during the log-in are not part of the
  // result.
  quillon::engine::ftp::testing::Connected session(std::move(tree));
  const auto start = std::chrono::steady_clock::now();
  const auto listed = session.list("/top");
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A failed listing gives -1, which the caller tells from a real time by testing for values of 0
  // or less.
  return listed ? took : -1;
}

// The time is the link listing's; "ratio" is it over the file listing's, which must stay
// under 3.
void BM_HundredLinksAt50msAgainstList(benchmark::State& state) {
  using namespace std::chrono_literals;
  using quillon::engine::ftp::testing::folder_of;
  double list_alone = 0;
  double with_links = 0;
  for (auto _ : state) {
    auto files = folder_of(100, false);
    files.delay = 50ms;
    auto links = folder_of(100, true);
    links.delay = 50ms;
    // Both listings run in each round, but only the second is reported as the round's time. If
    // each of the 100 links waited for a late reply of its own in turn, that alone would take 100
    // * 50 ms = 5 s.
    list_alone = seconds_to_list(std::move(files));
    with_links = seconds_to_list(std::move(links));
    if (list_alone <= 0 || with_links <= 0) {
      state.SkipWithError("a listing failed");
      return;
    }
    // Takes seconds, which is what seconds_to_list() returns, and has an effect only together with
    // UseManualTime below.
    state.SetIterationTime(with_links);
  }
  state.counters["list_s"] = list_alone;
  state.counters["links_s"] = with_links;
  // For example, 0.6 s with links against 0.3 s without gives 2. The three counters come from the
  // last round.
  state.counters["ratio"] = with_links / list_alone;
}
BENCHMARK(BM_HundredLinksAt50msAgainstList)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
