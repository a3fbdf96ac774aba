/*
 * Follows a path down from the cached root, listing a parent only when its next segment is not
 * cached.
 */
#include "engine/cloud/folder_walk.hpp"

namespace quillon::engine::cloud {

boost::asio::awaitable<CloudResult<std::optional<CachedItem>>> cloud_walk_folders(
    PathCache& cache, const std::vector<std::string>& path, const ListSubfolders& list) {
  std::vector<std::string> prefix;
  CachedItem current = cache.root();
  for (const std::string& segment : path) {
    std::vector<std::string> next = prefix;
    next.push_back(segment);
    auto known = cache.find(next);
    if (!known) {
      // The list call gets the parent's path and item, not the missing segment's. A second miss
      // after it means the segment does not exist.
      if (auto listed = co_await list(prefix, current); !listed) {
        co_return std::unexpected(listed.error());
      }
      known = cache.find(next);
      if (!known) co_return std::optional<CachedItem>{};
    }
    current = std::move(*known);
    prefix = std::move(next);
  }
  co_return current;
}

}  // namespace quillon::engine::cloud
