#include "engine/cloud/listed_drive.hpp"

#include "engine/cloud/helpers.hpp"

namespace quillon::engine::cloud {

ListChildren ListedDriveBackend::lister(const CommandContext& ctx) {
  return [this, &ctx](const std::vector<std::string>& folder,
                      const CachedItem& item) -> Task<CloudResult<std::vector<CachedItem>>> {
    auto children = co_await list_children(ctx, folder, item);
    if (!children) co_return std::unexpected(children.error());
    refresh_cached_children(cache_, folder, *children);
    co_return std::move(*children);
  };
}

Task<CloudResult<std::optional<CachedItem>>> ListedDriveBackend::resolve_path(
    const CommandContext& ctx, const std::vector<std::string>& path) {
  const ListChildren list = lister(ctx);
  co_return co_await resolve_listed_path(ctx, cache_, path, list);
}

Task<CloudResult<std::string>> ListedDriveBackend::folder_id(const CommandContext& ctx,
                                                             const core::ServerPath& path) {
  const ListChildren list = lister(ctx);
  co_return co_await listed_folder_id(ctx, cache_, path, list);
}

Task<CloudResult<CachedItem>> ListedDriveBackend::existing_folder(const CommandContext& ctx,
                                                                  const core::ServerPath& folder) {
  auto item = co_await resolve_path(ctx, folder.segments);
  if (!item) co_return std::unexpected(item.error());
  if (!*item || !(*item)->is_dir) {
    co_return std::unexpected(
        cloud_log_not_found(ctx, "Folder", core::server_path_display(folder)));
  }
  co_return std::move(**item);
}

Task<CloudResult<CachedItem>> ListedDriveBackend::existing_file(const CommandContext& ctx,
                                                                const core::ServerPath& directory,
                                                                std::string_view name) {
  auto item = co_await existing_item(ctx, directory, name);
  if (item && item->is_dir) {
    co_return std::unexpected(
        cloud_log_not_found(ctx, "File", core::server_path_format_file(directory, name)));
  }
  co_return item;
}

Task<CloudResult<CachedItem>> ListedDriveBackend::existing_item(const CommandContext& ctx,
                                                                const core::ServerPath& directory,
                                                                std::string_view name) {
  auto item = co_await resolve_path(ctx, path_components_with_child(directory.segments, name));
  if (!item) co_return std::unexpected(item.error());
  if (!*item) {
    co_return std::unexpected(
        cloud_log_not_found(ctx, "File", core::server_path_format_file(directory, name)));
  }
  co_return std::move(**item);
}

Task<CloudResult<std::string>> ListedDriveBackend::upload_folder_id(const CommandContext& ctx,
                                                                    const core::ServerPath& folder,
                                                                    bool make_missing) {
  auto item = co_await resolve_path(ctx, folder.segments);
  if (!item) co_return std::unexpected(item.error());
  if (*item && (*item)->is_dir) co_return (*item)->id;
  if (!*item && make_missing) co_return co_await make_folder_chain(ctx, folder.segments);
  co_return std::unexpected(cloud_log_not_found(ctx, "Folder", core::server_path_display(folder)));
}

Task<CloudResult<std::optional<CachedItem>>> ListedDriveBackend::look_up_child(
    const CommandContext& ctx, const std::vector<std::string>& path, const CachedItem& parent) {
  const ListChildren list = lister(ctx);
  co_return co_await listed_child(ctx, cache_, path, parent, list);
}

}  // namespace quillon::engine::cloud
