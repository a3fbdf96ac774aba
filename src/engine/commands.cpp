#include "engine/commands.hpp"

#include <array>

namespace quillon::engine {

std::string_view engine_command_label(const EngineCommand& command) {
  static constexpr std::array<std::string_view, std::variant_size_v<EngineCommand>> kLabels = {
      "connect", "disconnect", "cancel", "list", "transfer", "mkdir", "delete",
      "rmdir",   "rename",     "chmod",  "raw",  "reply",    "cache"};
  return kLabels[command.index()];
}

}  // namespace quillon::engine
