/*
 * Carries out a move as separate requests and then brings the path cache in line with the outcome.
 * cloud_listed_move_in_steps hands the steps to cloud_rename_in_steps; success goes on to
 * cloud_cache_moved, while failure makes both paths be looked up afresh later.
 */
#include "engine/cloud/listed_moves.hpp"

#include <utility>

#include "engine/cloud/folder_paths.hpp"

namespace quillon::engine::cloud {

CloudResult<void> cloud_cache_moved(const CommandContext& ctx, PathCache& cache,
                                    const ItemMove& move) {
  // Entries below the source are dropped, not carried over: moving a/b to c/d erases a/b and
  // a/b/x, and only c/d is put back.
  cache.erase_subtree(path_components_with_child(move.from_dir.segments, move.from_name));
  return cache.put(ctx, path_components_with_child(move.to_dir.segments, move.to_name),
                   {move.item.id, move.to_name, move.item.is_dir});
}

boost::asio::awaitable<CommandResult> cloud_listed_move_in_steps(
    const CommandContext& ctx, PathCache& cache, const ItemMove& move, std::string temporary,
    RenameNameStep set_name, RenameMoveStep move_to) {
  const RenameSteps steps{.from_dir = move.from_dir,
                          .from_name = move.from_name,
                          .to_dir = move.to_dir,
                          .to_name = move.to_name,
                          .parent_changed = move.changes_folder(),
                          .temporary = std::move(temporary),
                          .set_name = std::move(set_name),
                          .move = std::move(move_to)};
  auto renamed = co_await cloud_rename_in_steps(ctx, steps);
  if (!renamed) {
    cache.erase_subtree(path_components_with_child(move.from_dir.segments, move.from_name));
    cache.erase_subtree(path_components_with_child(move.to_dir.segments, move.to_name));
    co_return renamed.error();
  }
  // A failed cache write becomes the command's result, even though the steps themselves went
  // through.
  auto kept = cloud_cache_moved(ctx, cache, move);
  co_return kept ? CommandResult::Ok : kept.error();
}

}  // namespace quillon::engine::cloud
