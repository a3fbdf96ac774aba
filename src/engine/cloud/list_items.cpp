#include "engine/cloud/list_items.hpp"

#include <chrono>
#include <utility>

namespace quillon::engine::cloud {

std::vector<DirEntry> cloud_items_to_entries(std::vector<CloudListItem> items) {
  std::vector<DirEntry> entries;
  entries.reserve(items.size());
  for (auto& item : items) {
    DirEntry entry;
    entry.name = std::move(item.name);
    entry.is_dir = item.is_dir;
    if (!item.is_dir) entry.size = item.size;
    if (item.modified) {
      entry.mtime = std::chrono::floor<std::chrono::seconds>(*item.modified);
      entry.mtime_precision = kTimePrecisionSecond;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

DirEntry cloud_folder_entry(std::string name, std::optional<core::FileTime> modified) {
  DirEntry entry;
  entry.name = std::move(name);
  entry.is_dir = true;
  entry.mtime = modified;
  entry.mtime_precision = modified ? kTimePrecisionSecond : kTimePrecisionNone;
  return entry;
}

}  // namespace quillon::engine::cloud
