#pragma once
// The virtual folder tree of a Google Photos library and the names in it: what a path denotes
// (photos_location), the search bodies of the date and favourite folders, the folder paths album
// titles become (with duplicate titles told apart by the album id), the names media items are
// listed under (duplicates told apart the same way, in one pass over a hash map), and the id a
// name may carry. All pure.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/compare.hpp"

namespace quillon::engine::cloud::googlephotos {

// A folder's key: its segments joined with "/", no leading "/" ("" for the root).
std::string photos_folder_key(const std::vector<std::string>& segments);

// What a path of the tree denotes.
struct PhotosLocation {
  enum class Kind : std::uint8_t { Fixed, Upload, Search, Album, Years, Months, Days };
  Kind kind = Kind::Fixed;
  std::vector<std::string> children{};  // Fixed: the folders it holds
  std::string key{};                    // Upload: the path key
  nlohmann::json body{};                // Search: the body of mediaItems:search
  std::string album_path{};             // Album: the path below album/ or shared-album/
  bool shared = false;                  // Album: of the albums shared with the account
  int year = 0;                         // Months, Days

  friend bool operator==(const PhotosLocation&, const PhotosLocation&) = default;
};

// The location of a path's segments; none for a path that is no folder of the tree.
std::optional<PhotosLocation> photos_location(const std::vector<std::string>& segments);

// {"filters":{"dateFilter":{"dates":[{"year":Y,"month":M,"day":D}]}}} of four year digits and
// optional two-digit month and day; none outside 1000-3000, 1-12 and 1-31.
std::optional<nlohmann::json> photos_date_filter(std::string_view year,
                                                 std::optional<std::string_view> month = {},
                                                 std::optional<std::string_view> day = {});

// The folder path of an album title: split at "/", empty parts and "." dropped, ".." taking
// back the part before it.
std::string photos_clean_title(std::string_view title);

struct PhotosAlbum {
  std::string id;
  std::string title;
  bool writable = false;
  friend bool operator==(const PhotosAlbum&, const PhotosAlbum&) = default;
};
// One element of an album list: "id" a text (required), "title" and "isWriteable".
std::optional<PhotosAlbum> photos_read_album(const nlohmann::json& value);

struct PhotosAlbumIndex {
  std::vector<PhotosAlbum> albums;
  std::unordered_map<std::string, PhotosAlbum> by_path;
  // Folder path ("" for the top) -> the names directly inside it, each once, in order met.
  std::unordered_map<std::string, std::vector<std::string>> children;
};
// Fills by_path and children from the albums: each album at its cleaned title, several albums
// of one title each at "{title} {id}", an album without a title at "{id}".
void photos_build_album_index(PhotosAlbumIndex& index);

// The rest of `path` after `prefix` when it holds no "/"; none otherwise.
std::optional<std::string> photos_child_name(std::string_view prefix, std::string_view path);

// A media item as a search lists it.
struct PhotosMediaItem {
  std::string id;
  std::string name;  // the file name with every "/" shown as U+FF0F
  std::optional<core::FileTime> created;
};
// A media item's "mediaMetadata"."creationTime"; none when it has none that reads as a time.
std::optional<core::FileTime> photos_creation_time(const nlohmann::json& item);

// The entry names of a folder's items, in order, no two alike: a name met once stays; a name
// met several times gets " {id}" before its last "." (or "{id}" and the extension for a name
// that is only an extension, at the end for one without a dot); so does a name met once that
// such a made-up name took.
std::vector<std::string> photos_entry_names(const std::vector<PhotosMediaItem>& items);

// The id written into a name: the last text in braces of 55 or more ASCII letters, digits,
// "-" and "_" (those before a "{" that is not closed); none when there is none.
std::optional<std::string> photos_id_in_name(std::string_view name);

// The address a media item's content is fetched from: its base URL and "=d" ("=dv" for a
// video). Only an https base URL is used, or an http one while the API itself is plain HTTP.
std::optional<std::string> photos_download_url(std::string_view base_url,
                                               std::string_view mime_type, bool plain_http);

// The API base, token endpoint and scheme a site's host names: the service's own for an empty
// host or the API host (any letter case); else the host's origin (http:// or https://, https
// when it names none) with the site's port, "/v1" and "/token" appended.
struct PhotosOrigin {
  std::string api_base;
  std::string token_url;
  bool plain_http = false;
  std::string authority;  // what lies between "://" and the path
  friend bool operator==(const PhotosOrigin&, const PhotosOrigin&) = default;
};
PhotosOrigin photos_origin(std::string_view host, std::uint16_t port, std::string_view api_host,
                           std::string_view token_url);

// "start_year" trimmed as a signed 32-bit number; 2000 when it is not one.
int photos_start_year(std::string_view setting);
// The folder names of Years (start, but not before 1000, to current; none when start is later),
// Months and Days.
std::vector<std::string> photos_year_folders(int start, int current);
std::vector<std::string> photos_month_folders(int year);
std::vector<std::string> photos_day_folders(int year);

}  // namespace quillon::engine::cloud::googlephotos
