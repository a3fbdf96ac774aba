/*
 * Settles which folder a removal is about and whether that folder is empty. Both name lookups log
 * their own error before failing, so a caller only passes the result on.
 */
#include "engine/cloud/folder_removal.hpp"

#include <fmt/format.h>

namespace quillon::engine::cloud {

CloudResult<core::ServerPath> cloud_folder_to_remove(const CommandContext& ctx,
                                                     const core::ServerPath& parent,
                                                     std::string_view name,
                                                     std::string_view root_refusal) {
  auto target = core::server_path_resolve_in_folder(parent, name);
  // A name can resolve and still mean the root, which has no segments, so both cases get the same
  // refusal.
  if (!target || target->segments.empty()) {
    cloud_log_error(ctx, std::string(root_refusal));
    return std::unexpected(CommandResult::Failed);
  }
  send_log(ctx, core::LogKind::Status,
           fmt::format("Removing folder {}", core::server_path_display(*target)));
  return std::move(*target);
}

CloudResult<core::ServerPath> cloud_named_folder(const CommandContext& ctx,
                                                 const core::ServerPath& parent,
                                                 std::string_view name,
                                                 std::string_view unresolved) {
  auto folder = core::server_path_change(parent, name);
  if (folder) return std::move(*folder);
  // The wording is parsed at run time, so it must be a valid format string with at most one "{}";
  // fmt throws on others.
  cloud_log_error(ctx, fmt::format(fmt::runtime(unresolved), name));
  return std::unexpected(CommandResult::Failed);
}

Task<CloudResult<bool>> cloud_folder_holds_anything(const CommandContext& ctx,
                                                    const FolderCount& list) {
  // The copy gets a fresh counter, so names dropped here do not add to the caller's count.
  CommandContext counting = ctx;
  counting.dropped_names = std::make_shared<std::size_t>(0);
  auto kept = co_await list(counting);
  if (!kept) co_return std::unexpected(kept.error());
  // With 0 entries kept and 1 dropped the answer is true.
  co_return *kept > 0 || *counting.dropped_names > 0;
}

}  // namespace quillon::engine::cloud
