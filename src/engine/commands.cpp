#include "engine/commands.hpp"

#include <array>

#include "core/ascii.hpp"

namespace quillon::engine {

std::string_view engine_command_label(const EngineCommand& command) {
  static constexpr std::array<std::string_view, std::variant_size_v<EngineCommand>> kLabels = {
      "connect", "disconnect", "cancel", "list", "transfer", "mkdir", "delete",
      "rmdir",   "rename",     "chmod",  "raw",  "reply",    "cache"};
  return kLabels[command.index()];
}

bool auto_ascii_extension_listed(const core::Options& options, std::string_view extension) {
  const std::string list = core::options_get_string(options, core::OptionId::AutoAsciiFiles);
  std::string_view rest = list;
  for (;;) {
    const auto bar = rest.find('|');
    if (core::ascii_iequals(rest.substr(0, bar), extension)) return true;
    if (bar == std::string_view::npos) return false;
    rest.remove_prefix(bar + 1);
  }
}

}  // namespace quillon::engine
