#pragma once
// What a WebDAV site's record and settings turn into before a connect talks to the server:
// the root URL, the extra headers, the Nextcloud chunk size. Pure functions: they log nothing.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/server.hpp"

namespace quillon::engine::cloud::webdav {

using HeaderPair = std::pair<std::string, std::string>;

// The site's WebDAV root: scheme (https, or http for plain WebDAV unless the address itself
// begins with "https://"), the host part of the address (any port typed there wins over the
// site's port), and the path made of the address's own path and the "path" setting, always
// ending with "/". Or "Invalid server address {}: {}".
std::expected<std::string, std::string> webdav_base_url(const core::Server& site);

// One name,value pair of the "headers" setting as an HTTP header, or "Invalid header name {}"
// or "Invalid value for the header {}".
std::expected<HeaderPair, std::string> webdav_header_pair(std::string_view name,
                                                          std::string_view value);
// The "headers" setting split at "," into trimmed name,value pairs, in order; "Extra HTTP
// headers must come in name,value pairs" for an odd count, or the first pair's refusal.
std::expected<std::vector<HeaderPair>, std::string> webdav_extra_headers(std::string_view setting);

// The largest Nextcloud chunk: the server takes chunks of at most 5 GiB.
inline constexpr std::uint64_t kMaxNextcloudChunkMiB = 5120;
// The "nextcloud_chunk_size" setting (MiB, "0" turns chunking off) in bytes: an optional "+"
// and digits, at most kMaxNextcloudChunkMiB; 10 MiB for anything unreadable.
std::uint64_t webdav_chunk_size(std::string_view setting);

}  // namespace quillon::engine::cloud::webdav
