#pragma once
// Listing items of the services whose items turn directly into directory entries.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/server.hpp"
#include "engine/listing.hpp"

namespace quillon::engine::cloud {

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
// One entry per item: the size of files only, the time to the second, no link, no
// permissions or owner.
std::vector<DirEntry> cloud_items_to_entries(std::vector<CloudListItem> items);

}  // namespace quillon::engine::cloud
