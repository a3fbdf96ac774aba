#pragma once
// The monotonic clock a window reads, given to it so that tests can move time themselves.
#include <chrono>
#include <functional>

namespace quillon::gui {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

inline std::chrono::steady_clock::time_point steady_now() {
  return std::chrono::steady_clock::now();
}

}  // namespace quillon::gui
