#pragma once
// Names and addresses of the Azure storage services: file names mapped to blob and Azure Files
// names and back (characters the services refuse or mangle become look-alike characters, with
// U+201B marking a look-alike that stood in the original name), container and blob addressing
// of folder paths, blob URLs, and the time texts that the services store.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/compare.hpp"

namespace quillon::engine::cloud::azure {

// --- Azure Blob Storage -------------------------------------------------------------------

std::string azureblob_encode_name(std::string_view name);
std::string azureblob_decode_name(std::string_view name);

// The container and the blob prefix of a folder: the site's container when it names one (all
// segments then form the prefix), else the folder's first segment.
std::pair<std::string, std::string> azureblob_split_path(std::string_view container_setting,
                                                         const std::vector<std::string>& segments);

// The endpoint with the container and each "/"-separated piece of the blob name as path
// segments; no query.
std::string azureblob_blob_url(std::string_view endpoint, std::string_view container,
                               std::string_view blob);

// "2024-05-01T12:34:56.123456789Z": the time stored in "x-ms-meta-mtime".
std::string azureblob_format_time(core::FileTime time);

// Whether the URL's host is localhost or an IP address, where the account is addressed in the
// path (the storage emulator's form).
bool azureblob_endpoint_is_local(std::string_view url);

// --- Azure Files --------------------------------------------------------------------------

std::string azurefiles_encode_name(std::string_view name);
std::string azurefiles_decode_name(std::string_view name);

// "2024-03-01T09:30:05.1234567Z": the time sent as "x-ms-file-last-write-time".
std::string azurefiles_format_time(core::FileTime time);

}  // namespace quillon::engine::cloud::azure
