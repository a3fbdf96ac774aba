/*
 * Puts the wording of shared log lines in one place; the two refusal helpers pass their text to
 * cloud_log_error as an error and give Failed, so a command can return their result directly.
 */
#include "engine/cloud/log_lines.hpp"

#include <fmt/format.h>

namespace quillon::engine::cloud {

void cloud_log_opening(const CommandContext& ctx, std::string_view shown) {
  send_log(ctx, core::LogKind::Status, fmt::format("Opening a connection to {}\u2026", shown));
}

CommandResult cloud_log_refusal(const CommandContext& ctx, std::string text) {
  cloud_log_error(ctx, std::move(text));
  return CommandResult::Failed;
}

CommandResult cloud_log_not_found(const CommandContext& ctx, std::string_view kind,
                                  std::string_view name) {
  cloud_log_error(ctx, fmt::format("{} {} not found", kind, name));
  return CommandResult::Failed;
}

}  // namespace quillon::engine::cloud
