#pragma once
// OneDrive items: a Graph driveItem read as a listing item, the folders of the drive whose
// content lives on another drive (shared folders added to the user's drive), and the Graph URL
// of an item given by its path.
//
// Items are addressed by path below the drive root, or below the item id of a shared folder
// for paths inside one:
//   {api}/drives/{drive}/root:/Documents/a.txt:/content
//   {api}/drives/{sharer's drive}/items/{folder id}:/report.txt
// and, in the cloud operated in China, with the path as a parameter:
//   {api}/drives/{drive}/root/children('@a1')/content?@a1='Documents%2Fa.txt'
#include <algorithm>
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/server_path.hpp"
#include "engine/cloud/list_items.hpp"
#include "engine/cloud/pager.hpp"

namespace quillon::engine::cloud::onedrive {

// A folder that lives on another drive.
struct RemoteRef {
  std::string drive_id;
  std::string item_id;
  friend bool operator==(const RemoteRef&, const RemoteRef&) = default;
};

struct OneDriveItem {
  CloudListItem item;               // the name as shown (decoded); the size of files only
  std::optional<RemoteRef> remote;  // for a folder whose content is on another drive
};

// One driveItem; none for a deleted item, a OneNote notebook ("package" "oneNote", also under
// "remoteItem") and an item without a name. Folder flag, size and time come from "remoteItem"
// where it has them; the time is "fileSystemInfo"."lastModifiedDateTime", else
// "lastModifiedDateTime".
std::optional<OneDriveItem> onedrive_read_item(const nlohmann::json& value);
// A page of a listing ("value", "@odata.nextLink" when it is not empty), read on demand with
// the same rules. The reader's reason when the reply is no JSON.
std::expected<Page<OneDriveItem>, std::string> onedrive_read_page(std::string& text);

// The folders known to live on another drive, keyed by their path (the stored form of each
// segment). An entry without a reference records a first-level folder that was looked up and
// is not remote. Kept in order, so that a folder and everything below it go in one range.
class RemoteFolders {
 public:
  // The entry of exactly this path; none when there is none.
  const std::optional<RemoteRef>* find(const std::vector<std::string>& segments,
                                       std::size_t count) const;
  // The same for a path whose segments are in their stored form already.
  const std::optional<RemoteRef>* find_stored(std::span<const std::string> stored) const;
  void put(const std::vector<std::string>& segments, std::optional<RemoteRef> ref);
  // Drops the path and every path below it.
  void erase_subtree(const std::vector<std::string>& segments);
  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }

 private:
  using Key = std::vector<std::string>;
  // Orders paths segment by segment; a key is looked up by any run of segments.
  struct Before {
    using is_transparent = void;
    bool operator()(std::span<const std::string> a, std::span<const std::string> b) const {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
  };
  static Key key(const std::vector<std::string>& segments, std::size_t count);
  std::map<Key, std::optional<RemoteRef>, Before> entries_;
};

// Where a drive's items are addressed.
struct DriveAddress {
  std::string api_base;  // "{origin}/v1.0"
  std::string drive_id;
  bool china = false;  // the parameter form of item paths
};

// The item's URL followed by the suffix ("", "/children", "/content", ...). The base is the
// longest prefix of the path recorded as a remote folder, else the drive root; the rest of
// the path, each name in its stored form, follows in the path or the parameter form.
std::string onedrive_item_url(const DriveAddress& drive, const RemoteFolders& remote,
                              const std::vector<std::string>& segments, std::string_view suffix);

// The folder's segments followed by the name (none added for an empty name).
std::vector<std::string> onedrive_child_segments(const core::ServerPath& folder,
                                                 std::string_view name);

// The URL with one more query pair: after "?", or "&" when it has a query already.
std::string onedrive_add_query(std::string url, std::string_view pair);

// A time as Graph's fileSystemInfo takes it: RFC 3339 in UTC with three fraction digits and
// "Z" (2024-05-01T08:30:00.000Z).
std::string onedrive_time_text(core::FileTime time);

}  // namespace quillon::engine::cloud::onedrive
