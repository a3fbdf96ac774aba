#include "engine/sftp/transfer_text.hpp"

#include <fmt/format.h>

#include "engine/transfer_request.hpp"

namespace quillon::engine::sftp {

namespace {

bool ascii_by_name(const core::Options& options, std::string_view name) {
  if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  const auto dot = name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot + 1 != name.size() && dot != 0;
  if (!has_extension) {
    const auto option = !name.empty() && name.front() == '.' ? core::OptionId::AutoAsciiDotfiles
                                                             : core::OptionId::AutoAsciiNoExtension;
    return core::options_get_int(options, option) != 0;
  }
  return auto_ascii_extension_listed(options, name.substr(dot + 1));
}

}  // namespace

bool transfer_is_ascii(const core::Options& options, std::int32_t transfer_type,
                       std::string_view remote_name) {
  if (transfer_type == 1) return true;
  if (transfer_type == 2) return false;
  switch (core::options_get_int(options, core::OptionId::AsciiBinaryMode)) {
    case 1:
      return true;
    case 2:
      return false;
    default:
      return ascii_by_name(options, remote_name);
  }
}

void ascii_to_local(std::span<const std::uint8_t> in, bool& last_was_cr,
                    std::vector<std::uint8_t>& out) {
  for (const auto b : in) {
    if (b == '\n' && !last_was_cr) out.push_back('\r');
    out.push_back(b);
    last_was_cr = b == '\r';
  }
}

void ascii_to_remote(std::span<const std::uint8_t> in, bool& held_cr,
                     std::vector<std::uint8_t>& out) {
  for (const auto b : in) {
    if (held_cr) {
      held_cr = false;
      if (b != '\n') out.push_back('\r');
    }
    if (b == '\r') {
      held_cr = true;
      continue;
    }
    out.push_back(b);
  }
}

std::string seconds_text(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  return fmt::format("{} second{}", seconds, seconds == 1 ? "" : "s");
}

}  // namespace quillon::engine::sftp
