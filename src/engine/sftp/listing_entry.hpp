#pragma once
// What a listing makes of one name entry of a READDIR reply: the permission text of a mode,
// the owner from the long name or the ids, the time, the kind of entry.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/listing.hpp"
#include "engine/sftp/packet.hpp"

namespace quillon::engine::sftp {

// The file-type field of a mode says directory.
inline bool mode_is_dir(std::uint32_t mode) { return ((mode >> 12) & 0xf) == 4; }
// The file-type field of a mode says symbolic link.
inline bool mode_is_link(std::uint32_t mode) { return ((mode >> 12) & 0xf) == 10; }

// "drwxr-xr-x (0755)": type letter, three rwx groups with set-id and sticky bits, the
// permission bits in octal.
std::string mode_text(std::uint32_t mode);

// The owner text: "owner group" from a Unix-style long name, else "uid gid" from the ids
// (gid 0 when absent), else empty. `ignore_longname` treats the long name as empty.
std::string owner_text(const NameEntry& name, bool ignore_longname);

// The listing entry of a name (links not followed yet).
DirEntry dir_entry_from_name(const NameEntry& name, bool ignore_longname);


// The octal text of a permission change ("755", "+0644", " 755 "); none when it is not one.
std::optional<std::uint32_t> parse_mode_text(std::string_view text);

}  // namespace quillon::engine::sftp
