#include "gui/program.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "gui/app_state.hpp"
#include "gui/command_line.hpp"
#include "gui/diag_log.hpp"
#include "gui/frame_headless.hpp"
#include "gui/message_box.hpp"
#include "gui/quit.hpp"
#include "gui/startup.hpp"

namespace quillon::gui {

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// The self-pipe that wakes the headless loop: written by the bridge after engine events and by
// the signal handler.
int g_wake_pipe[2] = {-1, -1};
std::atomic<int> g_signals{0};

void wake_loop() {
  if (g_wake_pipe[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(g_wake_pipe[1], &byte, 1);
  }
}

extern "C" void on_quit_signal(int) {
  g_signals.fetch_add(1);
  wake_loop();
}

bool open_wake_pipe() {
  if (g_wake_pipe[0] >= 0) return true;
  return ::pipe2(g_wake_pipe, O_CLOEXEC | O_NONBLOCK) == 0;
}

void wait_for_wake(int timeout_ms) {
  pollfd fd{g_wake_pipe[0], POLLIN, 0};
  if (::poll(&fd, 1, timeout_ms) > 0) {
    char buffer[64];
    while (::read(g_wake_pipe[0], buffer, sizeof(buffer)) > 0) {
    }
  }
}

// Writes every dialog that has appeared since the last call to standard error, so that the
// notices and questions of a headless run are seen.
void report_new_dialogs(const AppState& state, std::set<const AppDialog*>& seen) {
  std::set<const AppDialog*> now;
  for (const AppDialogPtr& dialog : state.dialogs) {
    now.insert(dialog.get());
    if (seen.contains(dialog.get())) continue;
    if (const auto* box = dynamic_cast<const MessageBox*>(dialog.get())) {
      std::fprintf(stderr, "%s: %s\n", box->title().c_str(), box->message().c_str());
    } else {
      std::fprintf(stderr, "%s\n", dialog->title().c_str());
    }
  }
  seen = std::move(now);
}

bool session_activity(const AppState& state) {
  for (const ConnectionTab& tab : state.tabs) {
    if (tab.busy_or_connecting()) return true;
  }
  return state.queue.processing || !state.dialogs.empty();
}

void run_headless(AppState& state) {
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  std::set<const AppDialog*> seen;
  int handled_signals = 0;
  for (;;) {
    const int signals = g_signals.load();
    const bool close_request = signals > handled_signals;
    // A second signal while the first one's question is open ends the run.
    if (close_request && handled_signals > 0) break;
    handled_signals = signals;
    FrameInput input;
    gui_app_update_headless(state, input, close_request);
    report_new_dialogs(state, seen);
    if (state.close_requested) break;
    wait_for_wake(session_activity(state) ? 100 : 1000);
  }
  gui_app_on_exit(state);
}

}  // namespace

std::expected<int, std::string> run_app(std::span<const std::string> args, std::FILE* out) {
  CommandLineOutcome outcome = parse_command_line(args);
  if (const auto* answer = std::get_if<CommandLineAnswer>(&outcome)) {
    std::fprintf(out, "%s\n", answer->text.c_str());
    std::fflush(out);
    return answer->exit_status;
  }
  CommandLine command_line = std::get<CommandLine>(std::move(outcome));
  apply_command_line_config(command_line);
  if (!open_wake_pipe()) return std::unexpected(std::string(std::strerror(errno)));
  auto state = gui_app_new(std::move(command_line), wake_loop);
  if (!state) return std::unexpected(std::move(state.error()));
  run_headless(**state);
  return 0;
}

int user_main(int argc, char** argv) {
  setup_diagnostic_logger(env_text("QUILLON_LOG"), env_text("QUILLON_LOG_STYLE"));
  std::vector<std::string> args(argv + 1, argv + argc);
  // Once read, a password inside a URL argument no longer shows in the process list.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-s" || arg == "--site" || arg == "-l" || arg == "--logontype" || arg == "-a" ||
        arg == "--local" || arg == "-c" || arg == "--config") {
      ++i;
      continue;
    }
    if (arg.starts_with('-')) continue;
    if (const auto span = address_password_span(arg)) {
      std::memset(argv[i] + span->offset, '*', span->length);
    }
  }
  const auto ran = run_app(args, stdout);
  if (!ran) {
    std::fprintf(stderr, "Quillon could not start: %s\n", ran.error().c_str());
    return 1;
  }
  return *ran;
}

}  // namespace quillon::gui
