#include "engine/sftp/transfer_text.hpp"

#include <fmt/format.h>

namespace quillon::engine::sftp {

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
