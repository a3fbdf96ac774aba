#pragma once
// Folder paths of id-addressed services that look one child up by name (a listing filtered by
// the name, a search): each segment comes from the path cache when it holds that exact name,
// else from the service's lookup, and each answer is kept; a caller that asks for it has the
// missing folders made in turn (below a folder made, nothing is looked up). Names match byte
// for byte, as these services match them.
//
//   auto id = co_await cloud_folder_chain_id(ctx, cache_, folder, find_folder, &make_folder);
#include <boost/asio/awaitable.hpp>
#include <string>

#include "core/server_path.hpp"
#include "engine/cloud/listed_paths.hpp"
#include "engine/cloud/path_cache.hpp"
#include "engine/cloud/request.hpp"
#include "engine/context.hpp"

namespace quillon::engine::cloud {

// The id of the folder at the path (the cache's root for a path without segments). A segment
// the lookup does not find as a folder is made by `make` when one is given; without one the
// resolution fails with Failed after "Folder {path} not found". Failures of the lookup and of
// `make` are passed on; what was learned before a failure stays in the cache.
boost::asio::awaitable<CloudResult<std::string>> cloud_folder_chain_id(
    const CommandContext& ctx, PathCache& cache, const core::ServerPath& path,
    const PathCache::FindChild& find_folder, const MakeFolder* make = nullptr);

}  // namespace quillon::engine::cloud
