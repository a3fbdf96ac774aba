/*
 * Words a count of whole seconds for log lines, singular only at exactly 1.
 */
#include "engine/sftp/transfer_text.hpp"

#include <fmt/format.h>

namespace quillon::engine::sftp {

std::string seconds_text(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  return fmt::format("{} second{}", seconds, seconds == 1 ? "" : "s");
}

}  // namespace quillon::engine::sftp
