#pragma once

#include <chrono>
#include <string>

namespace quillon::engine::cloud {

// The status line before a request is sent again: the wait in whole seconds.
inline std::string cloud_retry_notice(std::chrono::nanoseconds wait) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  return "Retrying in " + std::to_string(seconds) +
         (seconds == 1 ? " second\u2026" : " seconds\u2026");
}

}  // namespace quillon::engine::cloud
