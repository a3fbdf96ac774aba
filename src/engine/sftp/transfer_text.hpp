#pragma once
// The time text of a transfer's summary line.
#include <cstdint>
#include <string>

namespace quillon::engine::sftp {

// "1 second", "0 seconds", "5 seconds" (a negative count counts as 0).
std::string seconds_text(std::int64_t seconds);

}  // namespace quillon::engine::sftp
