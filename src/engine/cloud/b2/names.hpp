#pragma once
// Backblaze B2 names and the replies the backend reads, as pure functions: paths split into a
// bucket and a file name, names in the form B2 keeps them and back, file names in URLs and
// headers, the sign-in base URL, buckets, file records and version pages of replies, the
// times of files, and the plan of an upload.
//
// Names are stored with control characters as their Unicode pictures (U+2400 to U+241F,
// U+2421), the backslash as U+FF3C, and "." and ".." as full-width stops.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/compare.hpp"
#include "engine/listing.hpp"

namespace quillon::engine::cloud::b2 {

// The service's sign-in host when the site names none.
inline constexpr std::string_view kB2DefaultHost = "api.backblazeb2.com";
// Settings' bounds: the least part size, and the largest file one request may send.
inline constexpr std::uint64_t kB2MinPartSize = 5ull << 20;
inline constexpr std::uint64_t kB2MaxSimpleUpload = 4999610368ull;
inline constexpr std::uint64_t kB2MaxParts = 10000;
// The placeholder that keeps an empty folder.
inline constexpr std::string_view kB2FolderMarker = ".bzEmpty";

std::string b2_encode_name(std::string_view name);
std::string b2_decode_name(std::string_view stored);
// (bucket, file name): the connection's bucket and every segment, or the first segment and the
// rest, each segment encoded, joined with "/".
std::pair<std::string, std::string> b2_split_path(std::string_view bucket,
                                                  const std::vector<std::string>& segments,
                                                  std::optional<std::string_view> name = {});
// A file name as a download URL's path and the X-Bz-File-Name header write it: ASCII letters,
// digits and ! $ ' ( ) * - . / : ; = @ _ ~ kept, every other byte (+ and , too) as %XX.
std::string b2_encode_file_name(std::string_view name);
// The sign-in base: the host (trimmed, trailing "/" removed; the service's host when empty) as
// it is when it holds "://", else "https://" and the host with the port unless 0 or 443.
std::string b2_base_url(std::string_view host, std::uint16_t port);

// The valid (id, name) pairs of a "buckets" array, in order.
std::vector<std::pair<std::string, std::string>> b2_read_buckets(const nlohmann::json& buckets);
// The "downloadUrl" text of the sign-in reply's storage API, empty when missing.
std::string b2_reply_download_url(const nlohmann::json& storage_api);
// The entry one file record of a listing gives within the folder of `prefix`; none for records
// outside it, deeper down, the folder marker, or files not uploaded ("hide", "start").
std::optional<DirEntry> b2_read_file_info(const nlohmann::json& file, std::string_view prefix);
// A reply header holding milliseconds since 1970: visible ASCII, trimmed, an optional "+" and
// digits; none otherwise.
std::optional<core::FileTime> b2_header_time(std::optional<std::string_view> value);

// One page of b2_list_file_versions for one name: the ids of that exact name's versions in
// order, and where the next page starts when it continues with the same name.
struct B2VersionPage {
  std::vector<std::string> ids;
  std::optional<std::pair<std::string, std::string>> next;  // (startFileName, startFileId)
};
B2VersionPage b2_read_versions(const nlohmann::json& reply, std::string_view name);

// How a file of `size` bytes goes up: in one request, or in parts of `part_size`.
struct B2UploadPlan {
  bool large = false;
  std::uint64_t part_size = 0;
  std::uint64_t parts = 0;
};
B2UploadPlan b2_upload_plan(std::uint64_t size, std::uint64_t chunk_size,
                            std::uint64_t upload_cutoff);

}  // namespace quillon::engine::cloud::b2
