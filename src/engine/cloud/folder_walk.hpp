#pragma once
// The walk from a path to a folder's id for services whose listings name a folder's subfolders
// all at once (and whose ids are found no other way): each segment is looked up in the path
// cache, and on a miss its parent is listed, which puts all the parent's subfolders into the
// cache, and the segment is looked up again. A folder once seen costs no request until the
// cache is cleared.
//
//   auto folder = co_await cloud_walk_folders(cache_, path.segments,
//       [&](const std::vector<std::string>& parent, const CachedItem& item) ->
//       Task<CloudResult<void>> {
//         ... list item.id, cache_.put(parent + child, ...) for each subfolder ... });
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/cloud/path_cache.hpp"
#include "engine/cloud/request.hpp"

namespace quillon::engine::cloud {

// Lists the folder at `path` (its item as cached) and puts its subfolders into the cache.
using ListSubfolders = std::function<boost::asio::awaitable<CloudResult<void>>(
    const std::vector<std::string>& path, const CachedItem& folder)>;

// The folder at the path (the cache's root for none); none when a segment is not among its
// parent's subfolders; the failure of a listing on the way.
boost::asio::awaitable<CloudResult<std::optional<CachedItem>>> cloud_walk_folders(
    PathCache& cache, const std::vector<std::string>& path, const ListSubfolders& list);

}  // namespace quillon::engine::cloud
