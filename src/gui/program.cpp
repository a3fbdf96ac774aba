#include "gui/program.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/cloud/services.hpp"
#include "gui/diag_log.hpp"
#include "gui/shell/command_line.hpp"
#include "gui/shell/doc_capture/doc_capture.hpp"
#include "gui/shell/frame.hpp"
#include "gui/shell/quit.hpp"
#include "gui/shell/startup.hpp"
#include "gui/shell/window_host.hpp"
#include "gui/state/app_state.hpp"
#include "gui/widgets/gui_context.hpp"
#include "platform/core_dumps.hpp"
#include "platform/quit_signals.hpp"
#include "storage/paths.hpp"

namespace quillon::gui {

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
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
  WindowOptions window;
  const bool doc_capture = doc_capture_requested();
  const WindowSize size = window_inner_size(doc_capture, env_text("QUILLON_DOC_CAPTURE_SIZE"));
  window.width = static_cast<int>(size.width);
  window.height = static_cast<int>(size.height);
  // Documentation captures always start at their fixed size and leave no place behind; they
  // run in a settings folder of their own, so the user's sites and trust choices stay as
  // they are.
  std::optional<DocCaptureSettingsFolder> capture_settings;
  if (doc_capture) {
    auto folder = DocCaptureSettingsFolder::create();
    if (!folder) return std::unexpected(std::move(folder.error()));
    capture_settings.emplace(std::move(*folder));
  } else {
    window.geometry_file = storage::resolve_config_dir() / "window-geometry";
  }
  // Before the window's threads start, so that every thread leaves the three to it.
  platform::QuitSignals quit_signals;
  auto host = WindowHost::open(window);
  if (!host) return std::unexpected(std::move(host.error()));
  quit_signals.set_waker((*host)->waker());
  (*host)->gui().make_current();
  auto state = gui_app_new(std::move(command_line), (*host)->waker());
  if (!state) return std::unexpected(std::move(state.error()));
  AppState& app = **state;
  (*host)->run([&app](FrameContext& frame) { gui_app_update(app, frame); });
  gui_app_on_exit(app.services, app.documents, app.workspace, app.requests);
  return 0;
}

int user_main(int argc, char** argv) {
  setup_diagnostic_logger(env_text("QUILLON_LOG"), env_text("QUILLON_LOG_STYLE"));
  // Before any password is read, from the command line or anywhere else.
  if (auto kept_out = platform::keep_out_of_core_dumps(); !kept_out) {
    diag_log()->warn("{}", kept_out.error());
  }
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
  engine::cloud::register_cloud_services();
  const auto ran = run_app(args, stdout);
  if (!ran) {
    std::fprintf(stderr, "Quillon could not start: %s\n", ran.error().c_str());
    return 1;
  }
  return *ran;
}

}  // namespace quillon::gui
