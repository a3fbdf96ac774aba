#pragma once
// Paths on the user's own computer: expanding typed paths, the home folder, and names that
// a server sent turned into local file names.
#include <filesystem>
#include <optional>
#include <string_view>

namespace quillon::core {

// Expands a leading "~" (alone, or followed by "/" or "\") to the home folder, then "$NAME"
// environment variables ("$$" gives "$"; unset variables give nothing). Never fails.
std::filesystem::path expand_local_path(std::string_view text);
// The same with a given home folder in place of local_home_dir().
std::filesystem::path expand_local_path(std::string_view text, const std::filesystem::path& home);

// The user's profile folder, or "/" when the platform cannot give it.
std::filesystem::path local_home_dir();

// True when the name can be used as one file name inside a local folder without leaving it:
// not empty, not "." or "..", and holding no control character (NUL included), "/" or "\".
// ":" passes: it is an ordinary character of a file name on this platform.
bool is_safe_local_file_name(std::string_view name);

// The one way to build a local path from a name a server sent: `folder` joined with `name`,
// or none when the name is not a safe local file name. The result always lies directly
// inside `folder`. Bytes kept from a server's name (core/kept_bytes.hpp) become U+FFFD.
std::optional<std::filesystem::path> local_child_path(const std::filesystem::path& folder,
                                                      std::string_view name);

}  // namespace quillon::core
