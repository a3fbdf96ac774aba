/*
 * Awaits up to three requests in a fixed order: temporary name, move, final name. A step starts
 * once the one before it has succeeded. The callbacks log their own failures, so the code here
 * logs just what became of the item's name. The result carries the failure of the move or final
 * name, even when putting the name back fails too.
 */
#include "engine/cloud/rename_steps.hpp"

#include <fmt/format.h>

namespace quillon::engine::cloud {

boost::asio::awaitable<CloudResult<void>> cloud_rename_in_steps(const CommandContext& ctx,
                                                                const RenameSteps& steps) {
  const bool name_changed = steps.from_name != steps.to_name;
  const bool temporary = name_changed && steps.parent_changed;
  if (temporary) {
    auto renamed = co_await steps.set_name(steps.temporary, RenameStep::Temporary);
    if (!renamed) co_return renamed;
  }
  // Captures by reference, which holds because both calls are awaited before the outer coroutine
  // returns.
  auto put_back = [&](const core::ServerPath& where,
                      CommandResult failure) -> boost::asio::awaitable<CloudResult<void>> {
    const std::string from_text = core::server_path_format_file(steps.from_dir, steps.from_name);
    const std::string to_text = core::server_path_format_file(steps.to_dir, steps.to_name);
    auto restored = co_await steps.set_name(steps.from_name, RenameStep::Restore);
    if (restored) {
      cloud_log_error(ctx, fmt::format("{} could not be moved to {}; its temporary name {} was "
                                       "changed back to {}.",
                                       from_text, to_text, steps.temporary, steps.from_name));
    } else {
      cloud_log_error(
          ctx, fmt::format("{} could not be moved to {}; it is left as {}.", from_text, to_text,
                           core::server_path_format_file(where, steps.temporary)));
    }
    co_return std::unexpected(failure);
  };
  if (steps.parent_changed) {
    auto moved = co_await steps.move();
    if (!moved) {
      // The move failed, so the item is still in its old folder.
      if (temporary) co_return co_await put_back(steps.from_dir, moved.error());
      co_return moved;
    }
  }
  if (name_changed) {
    auto renamed = co_await steps.set_name(steps.to_name, RenameStep::Final);
    if (!renamed) {
      // A temporary name implies a changed parent, so the move is done and the item is in the
      // target folder.
      if (temporary) co_return co_await put_back(steps.to_dir, renamed.error());
      co_return renamed;
    }
  }
  co_return CloudResult<void>{};
}

}  // namespace quillon::engine::cloud
