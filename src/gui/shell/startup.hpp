#pragma once
// The start-up: builds the application state once, before the first frame, and runs the
// start-up action asked for by the command line or the options.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "gui/shell/command_line.hpp"
#include "gui/state/app_state.hpp"
#include "gui/state/window_parts.hpp"

namespace quillon::gui {

inline constexpr std::string_view kSettingsNoticeTitle = "Couldn't load a settings file";
inline constexpr std::string_view kQueueNoticeTitle = "Error loading queue";

// Loads every settings file, starts the runtime, the bridge, the queue and the first tab, turns
// load failures into notices and runs the start-up action. `wake` asks the window for a new
// frame (the bridge calls it after forwarding engine events). Fails only when the engine
// runtime cannot start.
std::expected<std::unique_ptr<AppState>, std::string> gui_app_new(CommandLine command_line,
                                                                  std::function<void()> wake);

// The folder of the first tab: --local when it names an existing folder (links followed), else
// the home folder; without --local, option "Last local directory" when it names one.
std::filesystem::path startup_local_folder(const std::optional<std::string>& local,
                                           const std::string& last_local_directory);

// Connects the sites listed in option "Tab data", the first in the active tab and each later
// one in a new tab.
void gui_restore_tabs(AppServices& services, SessionRegistry& sessions,
                      const UserDocuments& documents, Workspace& workspace, DialogStack& dialogs);

}  // namespace quillon::gui
