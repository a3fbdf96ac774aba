#pragma once
// The URLs of a WebDAV site: the names of a folder's children in a PROPFIND reply and the
// places of a Nextcloud chunked upload. Folder and item URLs come from the toolkit
// (engine/cloud/url_paths.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cloud/url_paths.hpp"

namespace quillon::engine::cloud::webdav {

// The name of a direct child of the folder, from the decoded path of an href; none for the
// folder itself, for anything deeper and for anything outside it.
std::optional<std::string> webdav_child_name(std::string_view folder_path, std::string_view href);

// "%XX" escapes decoded, every other byte kept; invalid UTF-8 becomes U+FFFD.
std::string webdav_decode_path(std::string_view path);

// The host of a URL without its port; empty when it has none or does not parse.
std::string webdav_url_host(std::string_view url);
// Scheme, "://" and the authority (host and any explicit port) of an absolute URL; empty when
// it does not parse.
std::string webdav_url_origin(std::string_view url);

// The collection of Nextcloud chunked uploads beside ".../dav/files/USER/": the same scheme,
// host and port with the path ".../dav/uploads/USER/"; none without a user segment.
std::optional<std::string> webdav_uploads_url(std::string_view url);

// The private folder of one chunked upload inside the uploads collection: a fixed prefix, the
// MD5 of the target's path below the root, and a random part, so that two uploads to the
// same target never share a folder. Ends with "/".
std::string webdav_upload_folder_name(std::string_view relative_target);
// The name of the chunk holding bytes `first` to `last` (inclusive): both 15 digits wide.
std::string webdav_chunk_name(std::uint64_t first, std::uint64_t last);
}  // namespace quillon::engine::cloud::webdav
