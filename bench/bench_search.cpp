// The "Find" window's searches beside the command-line tools that do the same walk, and its
// results table:
// - this computer: 100,000 files in 10,000 folders, every entry a match, beside `find`;
// - the server: 10,000 folders on vsftpd walked through a window tab, beside `lftp -c find`;
// - the table of 100,000 rows drawn frame by frame (the median and the longest frame).
// The rounds alternate between Quillon and the other program; one summary line per figure.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gui/events/engine_events.hpp"
#include "gui/search/search_window.hpp"
#include "gui/shell/headless_frames.hpp"
#include "gui/shell/startup.hpp"
#include "gui/state/app_state.hpp"
#include "gui/tabs/connect.hpp"
#include "gui/widgets/ui.hpp"
#include "local_tree.hpp"
#include "support/ftp_peers.hpp"
#include "support/peer_server.hpp"
#include "support/ssh_peer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillon;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;
std::vector<std::string> g_lines;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

std::unique_ptr<gui::AppState> fresh_app() {
  std::string pattern = (fs::temp_directory_path() / "quillon-bench-find-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  ::setenv("QUILLON_CONFIG_DIR", dir.c_str(), 1);
  auto app = gui::gui_app_new(gui::CommandLine{}, {});
  return app ? std::move(*app) : nullptr;
}

// Runs the searches of the model to their end, a frame every millisecond.
std::size_t run_to_end(gui::AppState& app, gui::SearchModel& model) {
  gui::search_start(model, app.services, app.workspace);
  if (model.message) throw std::runtime_error(*model.message);
  while (gui::search_searching(model)) {
    gui::gui_handle_engine_events(app);
    gui::search_take_results(model, app.workspace);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return model.server_rows.size() + model.local_rows.size();
}

// Alternating rounds; a summary line with both medians and their ratio.
void side_by_side(benchmark::State& state, const std::string& figure, const std::string& other,
                  const std::function<std::size_t()>& ours,
                  const std::function<std::size_t()>& theirs, int rounds = kRounds) {
  std::vector<double> our_times;
  std::vector<double> their_times;
  std::size_t our_rows = 0;
  std::size_t their_rows = 0;
  for (auto _ : state) {
    for (int i = 0; i < rounds; ++i) {
      auto start = Clock::now();
      our_rows = ours();
      our_times.push_back(seconds_since(start));
      start = Clock::now();
      their_rows = theirs();
      their_times.push_back(seconds_since(start));
    }
    state.SetIterationTime(median(our_times));
  }
  const double a = median(our_times);
  const double b = median(their_times);
  g_lines.push_back(fmt::format(
      "{}: Quillon {:.3f} s ({} matches), {} {:.3f} s ({} lines); ratio {:.2f} (1.0 = as fast "
      "as {}); median of {}",
      figure, a, our_rows, other, b, their_rows, a > 0 ? b / a : 0.0, other, our_times.size()));
}

std::size_t lines_of(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

void BM_LocalSearchBesideFind(benchmark::State& state) {
  const fs::path& root =
      bench::bench_tree("quillon-bench-find", [](int f) { return fmt::format("f{}.dat", f); });
  auto app = fresh_app();
  if (!app) {
    state.SkipWithError("the start-up failed");
    return;
  }
  const auto find = test::find_program("find");
  if (!find) {
    state.SkipWithError("find missing");
    return;
  }
  side_by_side(
      state, "search of this computer, 100,000 files in 10,000 folders", "find",
      [&] {
        gui::SearchModel model = gui::search_model_new(app->services, app->workspace);
        model.mode = gui::SearchMode::Local;
        model.local_folder_text = root.string();
        model.filter.conditions.clear();
        return run_to_end(*app, model);
      },
      [&] {
        const auto [status, out] =
            test::run_program({find->string(), root.string(), "-mindepth", "1"});
        if (status != 0) throw std::runtime_error("find failed");
        return lines_of(out);
      });
}
BENCHMARK(BM_LocalSearchBesideFind)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_ServerSearchBesideLftp(benchmark::State& state) {
  const auto lftp = test::find_program("lftp");
  if (!lftp) {
    state.SkipWithError("lftp missing (scripts/install-deps.sh installs it)");
    return;
  }
  test::FtpPeer peer = test::start_vsftpd();
  // 100 folders of 99 folders: 10,000 folders, one file in each.
  const fs::path top = peer.writable / "find";
  for (int t = 0; t < 100; ++t) {
    for (int s = -1; s < 99; ++s) {
      const fs::path folder =
          s < 0 ? top / fmt::format("t{}", t) : top / fmt::format("t{}", t) / fmt::format("s{}", s);
      fs::create_directories(folder);
      std::ofstream(folder / "f.dat") << t;
    }
  }
  std::string remote = peer.writable_remote;
  if (!remote.ends_with('/')) remote += '/';
  remote += "find";

  auto app = fresh_app();
  if (!app) {
    state.SkipWithError("the start-up failed");
    return;
  }
  core::Site site;
  site.server.host = peer.host();
  site.server.port = peer.port();
  site.server.protocol = core::kProtocolInsecureFtp;
  site.server.server_type = core::ServerType::Unix;
  site.credentials.logon_type = core::LogonType::Password;
  site.credentials.user = peer.user;
  site.credentials.password = peer.password;
  const auto start_path = *core::server_path_parse(remote, core::ServerType::Unix);
  gui::gui_connect(app->services, app->workspace, app->dialogs, site, start_path);
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!(app->active().remote_path == start_path && !app->active().busy())) {
    if (Clock::now() > deadline) {
      state.SkipWithError("could not connect");
      return;
    }
    gui::gui_handle_engine_events(*app);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const std::string script = fmt::format("open -u {},{} -p {} {}; find {}", peer.user,
                                         peer.password, peer.port(), peer.host(), remote);
  side_by_side(
      state, "search of the server, 10,000 folders on vsftpd", "lftp",
      [&] {
        gui::SearchModel model = gui::search_model_new(app->services, app->workspace);
        model.mode = gui::SearchMode::Server;
        model.server_folder_text = remote;
        model.filter.conditions.clear();
        return run_to_end(*app, model);
      },
      [&] {
        const auto [status, out] = test::run_program({lftp->string(), "-c", script});
        if (status != 0) throw std::runtime_error("lftp failed");
        return lines_of(out);
      },
      // lftp lists one folder per CWD, TYPE, PASV and LIST and takes minutes over the
      // 10,000 folders: one round each.
      1);
  fs::remove_all(top);
}
BENCHMARK(BM_ServerSearchBesideLftp)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_ResultsTable100000Rows(benchmark::State& state) {
  auto app = fresh_app();
  if (!app) {
    state.SkipWithError("the start-up failed");
    return;
  }
  gui::SearchModel model = gui::search_model_new(app->services, app->workspace);
  model.mode = gui::SearchMode::Local;
  for (int i = 0; i < 100000; ++i) {
    gui::SearchRow row;
    row.name = fmt::format("file{}.dat", i);
    row.local_folder = fs::path("/data") / fmt::format("t{}", i / 1000);
    row.size = static_cast<std::uint64_t>(i) * 37;
    row.modified = core::FileTime(std::chrono::seconds(1700000000 + i));
    row.permissions = "-rw-r--r--";
    model.local_rows.push_back(std::move(row));
  }
  model.local_selection = {5, 7, 99999};
  gui::SearchDialog dialog(std::move(model));
  gui::HeadlessFrames window;
  const auto scene = gui::ui_scene([&](gui::Ui& ui) { dialog.show(ui, *app); });
  window.run(scene, 3);  // the layout settles
  std::vector<double> frames;
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) {
      const auto start = Clock::now();
      window.run(scene);
      frames.push_back(seconds_since(start) * 1000);
    }
    state.SetIterationTime(median(frames) / 1000);
  }
  const double longest = *std::max_element(frames.begin(), frames.end());
  state.counters["median_frame_ms"] = median(frames);
  state.counters["longest_frame_ms"] = longest;
  g_lines.push_back(fmt::format(
      "results table, 100,000 rows: median frame {:.3f} ms, longest {:.3f} ms over {} frames "
      "(budget 4 ms)",
      median(frames), longest, frames.size()));
}
BENCHMARK(BM_ResultsTable100000Rows)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  int status = 0;
  try {
    benchmark::RunSpecifiedBenchmarks();
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_search: {}\n", e.what());
    status = 1;
  }
  benchmark::Shutdown();
  bench::bench_tree_remove();
  for (const auto& line : g_lines) fmt::print("{}\n", line);
  return status;
}
