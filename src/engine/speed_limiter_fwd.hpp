#pragma once
// The speed limiter's name alone, for headers that hold one without using it (keeps Asio out).
#include <memory>

namespace quillon::engine {

class SpeedLimiter;
using SpeedLimiterPtr = std::shared_ptr<SpeedLimiter>;

}  // namespace quillon::engine
