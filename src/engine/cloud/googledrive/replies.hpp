#pragma once
// Readers of what the Drive API sends back: listed files as DriveItems (shortcuts followed to
// their targets, Google documents given their export format or left out), error bodies, the
// confirmed range of a resumable upload; and the waits and texts the requests are sent with.
#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/compare.hpp"
#include "engine/cloud/googledrive/names.hpp"

namespace quillon::engine::cloud::googledrive {

// One listed Drive item.
struct DriveItem {
  std::optional<std::uint64_t> size;
  std::string id;      // what operations act on: a shortcut's target
  std::string own_id;  // the item's own id
  std::string display_name;
  std::optional<DriveExport> export_format;  // Google documents only
  std::optional<core::FileTime> modified;
  bool is_dir = false;

  friend bool operator==(const DriveItem&, const DriveItem&) = default;
};

// One element of a listing's "files"; none for an element without an effective id and for a
// Google document that has no preferred export format.
std::optional<DriveItem> drive_read_item(const nlohmann::json& file,
                                         const DriveExportFormats& formats,
                                         const std::vector<std::string>& preferred);

// What a lookup by a shown name is for. An item named exactly so comes before a Google document
// shown under that name as its export, and a name several items are shown under is refused for
// what would change one of them ("Several items are called {name}.").
enum class DriveLookup : std::uint8_t {
  Folder,        // a folder or a shortcut to one: the first
  FolderChange,  // the same, to remove
  Any,           // any item: the first
  Change,        // any item, to rename or move
  Replace,       // the plain file an upload writes over; never a document or a shortcut
  Remove,        // the plain file a delete removes; a document shown under the name is refused
};

// The item of that shown name (byte for byte) among those listed, for that purpose; none; or
// the refusal's sentence.
std::expected<std::optional<DriveItem>, std::string> drive_find_entry(
    const std::vector<DriveItem>& items, std::string_view display_name, DriveLookup lookup);

// The reason and message of a Drive error body: "error"."errors"[0]."reason", else
// "error"."status"; "error"."message", else the first 300 characters of the body.
struct DriveErrorReply {
  std::string reason;
  std::string message;
};
DriveErrorReply drive_error_reply(std::string_view body);
bool drive_is_rate_limit_reason(std::string_view reason);

// The wait before the n-th (from 0) repeat of a rate-limited request: 1000 << n milliseconds
// and `random` modulo 1000 more.
std::chrono::milliseconds drive_rate_limit_wait(unsigned n, std::uint64_t random);

// The offset a resumable session confirms with a 308's Range header: the number after its last
// "-" (trimmed, an optional "+") plus one; 0 without a header or with one that cannot be read.
std::uint64_t drive_confirmed_offset(std::optional<std::string_view> range);

// A time as Drive's "modifiedTime": UTC with nine fraction digits and "Z".
std::string drive_time_text(core::FileTime time);

}  // namespace quillon::engine::cloud::googledrive
