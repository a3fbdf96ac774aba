/*
 * Turns a command kind into its fixed label through a table that must keep the order of
 * EngineCommand's alternatives.
 */
#include "engine/commands.hpp"

#include <array>

namespace quillon::engine {

std::string_view command_kind_label(CommandKind kind) {
  static constexpr std::array<std::string_view, std::variant_size_v<EngineCommand>> kLabels = {
      "connect", "disconnect", "cancel", "list", "transfer", "mkdir", "delete",
      "rmdir",   "rename",     "chmod",  "raw",  "reply",    "cache"};
  return kLabels[static_cast<std::size_t>(kind)];
}

}  // namespace quillon::engine
