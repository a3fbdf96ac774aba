#pragma once
// What a listed drive's move (ListedDriveBackend::move_item) leaves in the path cache, and the
// moves such a drive sends as separate requests (a new name, a new parent, or both, through
// cloud_rename_in_steps).
//
//   auto moved = co_await cloud_listed_move_in_steps(ctx, cache, move, temporary, set_name, go);
#include <boost/asio/awaitable.hpp>
#include <string>

#include "engine/cloud/listed_drive.hpp"
#include "engine/cloud/path_cache.hpp"
#include "engine/cloud/rename_steps.hpp"

namespace quillon::engine::cloud {

// After the item has moved: what the cache held at the source and below it is dropped, and the
// item is kept under its new name at the target.
CloudResult<void> cloud_cache_moved(const CommandContext& ctx, PathCache& cache,
                                    const ItemMove& move);

// The move in steps (cloud_rename_in_steps: `temporary` is the name the item carries on its way
// when both the name and the folder change; `set_name` names it, `move_to` moves it into
// move.to_parent), then cloud_cache_moved. When a step fails, the cache forgets both the source
// and the target, whose items the steps may have changed.
boost::asio::awaitable<CommandResult> cloud_listed_move_in_steps(
    const CommandContext& ctx, PathCache& cache, const ItemMove& move, std::string temporary,
    RenameNameStep set_name, RenameMoveStep move_to);

}  // namespace quillon::engine::cloud
