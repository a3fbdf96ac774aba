#pragma once
// The window's diagnostic logger (target "quillon::gui::app") and the program-wide logger set
// up at start.
#include <memory>
#include <optional>
#include <string>

namespace spdlog {
class logger;
}

namespace quillon::gui {

inline constexpr const char* kGuiLogTarget = "quillon::gui::app";

std::shared_ptr<spdlog::logger> diag_log();

// Sets up the process's diagnostic logger once: records go to standard error, each naming its
// target; the level filter comes from `filter` (QUILLON_LOG: "debug", or "warn,quillon::gui::app
// =debug"), warn when unset; `style` (QUILLON_LOG_STYLE) is "always", "never" or anything else
// for automatic colouring.
void setup_diagnostic_logger(const std::optional<std::string>& filter,
                             const std::optional<std::string>& style);

}  // namespace quillon::gui
