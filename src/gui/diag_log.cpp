#include "gui/diag_log.hpp"

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "storage/detail/log.hpp"

namespace quillon::gui {

std::shared_ptr<spdlog::logger> diag_log() {
  return storage::detail::diagnostic_logger(kGuiLogTarget);
}

void setup_diagnostic_logger(const std::optional<std::string>& filter,
                             const std::optional<std::string>& style) {
  auto mode = spdlog::color_mode::automatic;
  if (style == "always") mode = spdlog::color_mode::always;
  if (style == "never") mode = spdlog::color_mode::never;
  auto logger = std::make_shared<spdlog::logger>(
      "quillon", std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode));
  spdlog::set_default_logger(logger);
  // Set on the registry as well, so loggers made later by target name share it.
  spdlog::set_pattern("[%Y-%m-%dT%H:%M:%S%z %^%l%$ %n] %v");
  spdlog::set_level(spdlog::level::warn);
  // Always loaded, so the levels of an earlier setup never linger.
  spdlog::cfg::helpers::load_levels(filter && !filter->empty() ? *filter : std::string("warn"));
}

}  // namespace quillon::gui
