#pragma once
// Machine-readable listings (MLSD/MLST fact lines) and Unix permission texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/listing.hpp"

namespace quillon::engine::ftp {

// One "fact=value;fact=value; name" line of an MLSD reply. Nothing for a line without a
// space, with an empty name, or of type "cdir" or "pdir". Times are UTC as sent.
std::optional<DirEntry> parse_mlsd_line(std::string_view line);

// The ten-character text of a numeric mode ("-rwsr-xr-x", "drwxrwxrwt").
std::string format_unix_permissions(std::uint32_t mode, bool is_dir);
// A ten-character permission text followed by the mode: "-rw-r--r-- (0644)".
std::string permissions_with_mode(std::string_view text, std::uint32_t mode);
// The mode is read back out of such a text by permission_mode_from_text (engine/listing.hpp).

}  // namespace quillon::engine::ftp
