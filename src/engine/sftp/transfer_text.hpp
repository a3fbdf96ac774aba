#pragma once
// The small conversions of a transfer: line endings in both directions, and the time text of
// the summary line.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/options.hpp"

namespace quillon::engine::sftp {

// Download: a line feed that does not follow a carriage return gets one before it.
// `last_was_cr` carries over from block to block.
void ascii_to_local(std::span<const std::uint8_t> in, bool& last_was_cr,
                    std::vector<std::uint8_t>& out);
// Upload: a carriage return is held back and dropped when a line feed follows it.
// `held_cr` carries over from block to block (a held one at the very end is sent alone).
void ascii_to_remote(std::span<const std::uint8_t> in, bool& held_cr,
                     std::vector<std::uint8_t>& out);

// "1 second", "0 seconds", "5 seconds" (a negative count counts as 0).
std::string seconds_text(std::int64_t seconds);

}  // namespace quillon::engine::sftp
