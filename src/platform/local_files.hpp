#pragma once
// Changes to local files that must never touch more than they name: a rename or move that
// never replaces an existing file, and a delete that removes a link itself, never what it
// points to.
#include <expected>
#include <filesystem>
#include <string>

namespace quillon::platform {

// Renames or moves `from` to `to`; fails (with the system's text for "File exists") when
// anything already stands at `to`, which is left as it was.
std::expected<void, std::string> rename_no_replace(const std::filesystem::path& from,
                                                   const std::filesystem::path& to);

// Deletes a file, a link or a folder with everything in it. A link, also one to a folder, is
// removed itself; links met inside a folder are removed without being followed.
std::expected<void, std::string> delete_local_path(const std::filesystem::path& path);

}  // namespace quillon::platform
