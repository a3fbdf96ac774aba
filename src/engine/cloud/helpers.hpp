#pragma once
// Small pieces that the storage-service backends share: numbers and addresses from a site's
// extra settings, the times services send, remote paths and object keys, names encoded for
// services that refuse some characters, finding an item of a listing by name, listing items
// turned into directory entries, and the log lines many backends write alike.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/compare.hpp"
#include "core/server.hpp"
#include "core/server_path.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/delete_loop.hpp"
#include "engine/cloud/names.hpp"
#include "engine/cloud/request.hpp"
#include "engine/listing.hpp"

namespace pugi {
class xml_node;
}

namespace quillon::engine::cloud {

// --- Site settings -----------------------------------------------------------------------

// The setting, trimmed, when not empty; else the default.
std::string site_setting_or_default(const core::Server& site, std::string_view key,
                                    std::string_view fallback);
// The setting as a whole number of MiB (an optional "+", digits only, not 0, fitting 64 bits)
// in bytes; otherwise the default MiB in bytes. Sizes beyond 64 bits of bytes are capped.
std::uint64_t site_setting_mib(const core::Server& site, std::string_view key,
                               std::uint64_t default_mib);
// The API base the site's host asks for ("https://" added when it has no scheme, the port
// when it is neither 0 nor 443); none when the host is empty or the service's default host.
std::optional<std::string> cloud_https_base_url(const core::Server& site,
                                                std::string_view default_host);

// The API endpoint a site's host field names.
struct CloudEndpoint {
  std::string scheme;                 // as the URL names it, "https" when it names none
  std::string host;                   // as written in the URL; an IPv6 address in brackets
  std::optional<std::uint16_t> port;  // the port that applies (see cloud_parse_endpoint)

  // The host and, when a port applies, ":" and the port.
  std::string authority() const;
  // "{scheme}://{authority}".
  std::string base_url() const;
};
// The host field trimmed of white space and of every trailing "/".
std::string cloud_endpoint_text(const core::Server& site);
// The endpoint text as a URL ("https://" put in front when it has no "://"): its scheme and
// host, and as port the URL's own when it differs from the scheme's default, else the site's
// port unless that is 0, 80 or 443. Path, query and user part are dropped. None when it does
// not parse or names no host.
std::optional<CloudEndpoint> cloud_parse_endpoint(std::string_view text, std::uint16_t site_port);

// --- Times -------------------------------------------------------------------------------

// An RFC 3339 date-time ("T", "t" or a space between date and time; "Z" or a numeric offset
// with a colon), in UTC; none for anything else.
std::optional<core::FileTime> parse_rfc3339(std::string_view text);
// The same, with the offset also written as ISO 8601's basic forms allow: "+hhmm" or "+hh".
std::optional<core::FileTime> parse_iso8601_time(std::string_view text);
// An RFC 3339 date-time, else an RFC 2822 one (HTTP dates), after trimming; none otherwise.
std::optional<core::FileTime> parse_cloud_timestamp(std::string_view text);

// --- Paths and keys ----------------------------------------------------------------------

// The first segment, and the others joined with "/".
std::pair<std::string, std::string> split_bucket_and_key(const std::vector<std::string>& segments);
// "prefix/name", or the name alone when the prefix is empty.
std::string join_key_prefix(std::string_view prefix, std::string_view name);
// "path/segment", whatever the path ends with.
std::string append_path_segment(std::string_view path, std::string_view segment);
// The parent's segments with the child appended.
std::vector<std::string> path_components_with_child(const std::vector<std::string>& parent,
                                                    std::string_view child);
// The text resolved against the current path (the Unix root when it is empty); Failed after
// "Invalid folder path: {}" when it cannot be resolved.
CloudResult<core::ServerPath> cloud_resolve_folder_path(const CommandContext& ctx,
                                                        const core::ServerPath& current,
                                                        std::string_view text);
// The parts between "/" of a path a server names, without empty ones and "."; none when a part
// holds a backslash or no part is left. A part that can be no name (".." or one holding NUL)
// stays, so that the listing's name check drops it and says so.
std::optional<std::vector<std::string>> key_path_segments(std::string_view text);

// --- Names -------------------------------------------------------------------------------

// UTF-8 text as code points (ill-formed bytes as U+FFFD), and one code point appended as UTF-8.
std::u32string utf8_code_points(std::string_view text);
using core::append_utf8;

// Characters that some services refuse in names.
inline constexpr std::u32string_view kShareFileRestricted = U":?\"*<>|\\";

// Restricted characters as their full-width forms (U+FF01..), with U+201B escaping the
// characters that would otherwise read back wrong; decode reverses it.
std::string encode_restricted_chars(std::string_view name, std::u32string_view restricted);
std::string decode_restricted_chars(std::string_view name, std::u32string_view restricted);

// --- Other shared pieces -----------------------------------------------------------------

// The metadata of a local file, read on the blocking pool, with the path it was read at (what
// an upload then opens); FailedFinal after "Could not read the local file {}: {}", Cancelled
// on a cancel, TimedOut when the read outlasts the inactivity limit.
struct LocalFileMetadata {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::optional<core::FileTime> modified;
  bool is_dir = false;
};
boost::asio::awaitable<CloudResult<LocalFileMetadata>> cloud_local_file_metadata(
    const CommandContext& ctx, std::filesystem::path path);
// The same for the local file an upload sends, with "Could not open the local file {}: {}".
boost::asio::awaitable<CloudResult<LocalFileMetadata>> cloud_upload_file_metadata(
    const CommandContext& ctx, std::filesystem::path path);

// Logs "Opening a connection to {address}…", the address's scheme ("https://") left off.
void cloud_log_opening(const CommandContext& ctx, std::string_view address);
// Logs the text as an error line and gives Failed: a refusal the service words itself.
CommandResult cloud_log_refusal(const CommandContext& ctx, std::string text);
// Logs "{kind} {name} not found" and gives Failed.
CommandResult cloud_log_not_found(const CommandContext& ctx, std::string_view kind,
                                   std::string_view name);

// A listing item of the services whose items turn directly into entries.
struct CloudListItem {
  std::optional<std::uint64_t> size;
  std::string id;
  bool is_dir = false;
  std::string name;
  std::optional<core::FileTime> modified;

  friend bool operator==(const CloudListItem&, const CloudListItem&) = default;
};
// A folder entry: the name, the time to the second when given, nothing else.
DirEntry cloud_folder_entry(std::string name, std::optional<core::FileTime> modified);
// Whether a header value is made of visible ASCII characters and tabs only.
bool cloud_header_token(std::string_view value);

// One entry per item: the size of files only, the time to the second, no link, no
// permissions or owner.
std::vector<DirEntry> cloud_items_to_entries(std::vector<CloudListItem> items);

// Reads a failed reply of a service that answers with a JSON error ({"code", "message"}) and
// logs "The server returned {status} {reason}" followed by ": {code} - {message}", ": {code}"
// or ": {message}" (the message trimmed; without a JSON "message", the first 300 characters of
// the body). 401 gives FailedFinal; 429 and 500-599 TimedOut; any other status Failed.
boost::asio::awaitable<CommandResult> cloud_report_json_error(const CommandContext& ctx,
                                                               HttpReply reply);

// The text of the first child element of that name; empty when it is missing or has none.
std::string xml_child_text(const pugi::xml_node& element, std::string_view name);

}  // namespace quillon::engine::cloud
