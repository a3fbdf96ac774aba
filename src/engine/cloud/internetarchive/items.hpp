#pragma once
// What the Internet Archive backend knows of items: base addresses, the identifier rule, the
// item and prefix a remote folder names, the encoding of keys in addresses, and the entries of
// one folder read from an item's flat file list.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/compare.hpp"
#include "core/server_path.hpp"
#include "engine/listing.hpp"

namespace quillon::engine::cloud::internetarchive {

// The archive's web host (metadata and downloads; also the domain whose hosts its redirects
// may reach) and its S3-like upload host.
inline constexpr std::string_view kWebHost = "archive.org";
inline constexpr std::string_view kIas3Host = "s3.us.archive.org";

// A base address: trimmed, trailing "/" dropped, the default host when empty, "https://" in
// front unless it names a scheme.
std::string archive_https_url(std::string_view text, std::string_view default_host);
// 1 to 100 letters, digits, "-", "_" and ".", not starting with ".".
bool archive_is_valid_item(std::string_view item);

struct ItemPath {
  std::string item;    // empty at the root of a site without an item
  std::string prefix;  // the folder inside the item, segments joined with "/"
};
// The item and prefix of a folder: the site's item and the whole folder, or the first segment
// and the rest.
ItemPath archive_resolve_item(std::string_view site_item, const core::ServerPath& folder);
// Letters, digits and "-._~/" kept, every other byte as %XX.
std::string archive_encode_path(std::string_view text);

// A file's size: "size" as a decimal text, else as a whole JSON number.
std::optional<std::uint64_t> archive_file_size(const nlohmann::json& file);
// A file's time: the first readable "rclone-mtime" text, else "mtime" as seconds since 1970.
std::optional<core::FileTime> archive_file_time(const nlohmann::json& file);
// The entries of the folder `prefix` of an item whose "files" are given: files directly in it
// and each folder below it once, in the order their first file comes.
std::vector<DirEntry> archive_folder_entries(const nlohmann::json& files, std::string_view prefix);
// The names of at most `limit` files whose names go on past `lead` (a folder's "{prefix}/"),
// but not with another "/" at once, in the order of the list.
std::vector<std::string> archive_keys_below(const nlohmann::json& files, std::string_view lead,
                                            std::size_t limit);
// Whether any file of the item lies in the folder `prefix` or below it.
bool archive_folder_has_entries(const nlohmann::json& files, std::string_view prefix);
// Whether the item holds a file with exactly this key.
bool archive_has_file(const nlohmann::json& files, std::string_view key);

// RFC 3339 in UTC with nine fraction digits and "Z" (2024-05-01T10:00:00.500000000Z).
std::string archive_time_text(core::FileTime time);

}  // namespace quillon::engine::cloud::internetarchive
