#include "engine/cloud/listed_drive.hpp"

#include <fmt/format.h>

#include "engine/cloud/delete_loop.hpp"
#include "engine/cloud/folder_paths.hpp"
#include "engine/cloud/folder_removal.hpp"
#include "engine/cloud/listed_moves.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/sentences.hpp"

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

Task<CloudResult<std::vector<DirEntry>>> ListedDriveBackend::list_folder(
    const CommandContext& ctx, const core::ServerPath& folder) {
  auto listed = co_await folder_entries(ctx, folder);
  if (!listed) co_return std::unexpected(listed.error());
  co_return cloud_items_to_entries(std::move(listed->items));
}

Task<CloudResult<ListedDriveBackend::FolderEntries>> ListedDriveBackend::folder_entries(
    const CommandContext& ctx, const core::ServerPath& folder) {
  auto id = co_await folder_id(ctx, folder);
  if (!id) co_return std::unexpected(id.error());
  auto items = co_await list_entries(ctx, folder, *id);
  if (!items) co_return std::unexpected(items.error());
  co_return FolderEntries{std::move(*id), std::move(*items)};
}

Task<CloudResult<std::vector<CloudListItem>>> ListedDriveBackend::list_entries(
    const CommandContext& ctx, const core::ServerPath& folder, const std::string& id) {
  auto items = co_await list_items(ctx, id);
  if (!items) co_return std::unexpected(items.error());
  remember_listing(folder.segments, *items);
  co_return std::move(*items);
}

Task<CloudResult<std::vector<CachedItem>>> ListedDriveBackend::list_children(
    const CommandContext& ctx, const std::vector<std::string>&, const CachedItem& item) {
  auto items = co_await list_items(ctx, item.id);
  if (!items) co_return std::unexpected(items.error());
  std::erase_if(*items, [](const CloudListItem& i) { return !listing_name_usable(i.name); });
  co_return cached_children(*items);
}

Task<CloudResult<std::vector<CloudListItem>>> ListedDriveBackend::list_items(
    const CommandContext& ctx, const std::string&) {
  send_log(ctx, core::LogKind::Error, "This service can't list folders.");
  co_return std::unexpected(CommandResult::Unsupported);
}

Task<CloudResult<std::optional<CachedItem>>> ListedDriveBackend::resolve_path(
    const CommandContext& ctx, const std::vector<std::string>& path) {
  const ListChildren list = lister(ctx);
  co_return co_await resolve_listed_path(ctx, cache_, path, list);
}

Task<CloudResult<std::string>> ListedDriveBackend::folder_id(const CommandContext& ctx,
                                                             const core::ServerPath& path) {
  auto folder = co_await existing_folder(ctx, path);
  if (!folder) co_return std::unexpected(folder.error());
  co_return std::move(folder->id);
}

Task<CloudResult<CachedItem>> ListedDriveBackend::existing_folder(const CommandContext& ctx,
                                                                  const core::ServerPath& folder) {
  co_return co_await existing(ctx, MissingItem::Folder, folder, "");
}

Task<CloudResult<CachedItem>> ListedDriveBackend::existing_file(const CommandContext& ctx,
                                                                const core::ServerPath& directory,
                                                                std::string_view name) {
  co_return co_await existing(ctx, MissingItem::File, directory, name);
}

Task<CloudResult<CachedItem>> ListedDriveBackend::existing_item(const CommandContext& ctx,
                                                                const core::ServerPath& directory,
                                                                std::string_view name) {
  co_return co_await existing(ctx, MissingItem::Item, directory, name);
}

Task<CloudResult<CachedItem>> ListedDriveBackend::existing(const CommandContext& ctx,
                                                           MissingItem what,
                                                           const core::ServerPath& directory,
                                                           std::string_view name) {
  const bool folder = what == MissingItem::Folder;
  const std::vector<std::string> path =
      folder ? directory.segments : path_components_with_child(directory.segments, name);
  auto item = co_await resolve_path(ctx, path);
  if (!item) co_return std::unexpected(item.error());
  if (!*item || (what != MissingItem::Item && (*item)->is_dir != folder)) {
    co_return std::unexpected(report_missing(ctx, what, directory, name));
  }
  co_return std::move(**item);
}

CommandResult ListedDriveBackend::report_missing(const CommandContext& ctx, MissingItem what,
                                                 const core::ServerPath& directory,
                                                 std::string_view name) const {
  const bool folder = what == MissingItem::Folder;
  const core::ServerPath missing = folder ? first_missing_folder(directory) : directory;
  const Shown shown{.path = folder ? core::server_path_display(directory)
                                   : core::server_path_format_file(directory, name),
                    .name = std::string(name),
                    .first_missing = core::server_path_display(missing)};
  const core::Protocol protocol = service().protocol;
  std::string sentence;
  // What the cache holds where the walk stopped is a file.
  if (folder && cache_.find(missing.segments)) {
    sentence = cloud_sentence(protocol, Sentence::FileForFolder, shown);
  }
  if (sentence.empty()) {
    const Sentence meaning = folder                      ? Sentence::FolderMissing
                             : what == MissingItem::File ? Sentence::FileMissing
                                                         : Sentence::ItemMissing;
    sentence = cloud_sentence(protocol, meaning, shown);
  }
  cloud_log_error(ctx, std::move(sentence));
  return CommandResult::Failed;
}

Task<CommandResult> ListedDriveBackend::delete_file(const CommandContext& ctx,
                                                    const core::ServerPath& directory,
                                                    const std::string& name) {
  auto item = co_await existing_file(ctx, directory, name);
  if (!item) co_return item.error();
  co_return co_await delete_item(ctx, *item);
}

Task<CommandResult> ListedDriveBackend::remove_folder(const CommandContext& ctx,
                                                      const core::ServerPath& folder) {
  auto item = co_await existing_folder(ctx, folder);
  if (!item) co_return item.error();
  co_return co_await remove_folder_item(ctx, folder, *item);
}

Task<CommandResult> ListedDriveBackend::remove_folder_item(const CommandContext& ctx,
                                                           const core::ServerPath& folder,
                                                           const CachedItem& item) {
  auto holds = co_await folder_holds_entries(ctx, folder, item);
  if (!holds) co_return holds.error();
  if (*holds) {
    co_return refuse_full_folder(ctx, folder);
  }
  co_return co_await delete_item(ctx, item);
}

Task<CloudResult<bool>> ListedDriveBackend::folder_holds_entries(const CommandContext& ctx,
                                                                 const core::ServerPath& folder,
                                                                 const CachedItem& item) {
  co_return co_await cloud_folder_holds_anything(
      ctx, [&](const CommandContext& c) -> Task<CloudResult<std::size_t>> {
        auto entries = co_await list_entries(c, folder, item.id);
        if (!entries) co_return std::unexpected(entries.error());
        co_return entries->size();
      });
}

Task<CommandResult> ListedDriveBackend::delete_in_one_listing(const CommandContext& ctx,
                                                              const core::ServerPath& directory,
                                                              const std::vector<std::string>& names,
                                                              const PickFile& pick) {
  std::optional<std::vector<CloudListItem>> items;
  const DeleteOne remove = [&](const std::string& name) -> Task<CommandResult> {
    if (!items) {
      auto listed = co_await folder_entries(ctx, directory);
      if (!listed) co_return listed.error();
      items = std::move(listed->items);
    }
    auto file = pick(*items, name);
    if (!file) co_return file.error();
    std::erase_if(*items, [&](const CloudListItem& i) { return i.id == file->id; });
    co_return co_await delete_item(ctx, *file);
  };
  co_return co_await cloud_delete_in(ctx, directory, names, remove);
}

core::ServerPath ListedDriveBackend::first_missing_folder(const core::ServerPath& path) const {
  core::ServerPath missing = path;
  missing.segments.clear();
  for (const auto& segment : path.segments) {
    missing.segments.push_back(segment);
    const auto cached = cache_.find(missing.segments);
    if (!cached || !cached->is_dir) break;
  }
  return missing;
}

Task<CommandResult> ListedDriveBackend::move(const CommandContext& ctx,
                                             const core::ServerPath& from_dir,
                                             std::string_view from_name,
                                             const core::ServerPath& to_dir,
                                             std::string_view to_name) {
  auto source = co_await existing_item(ctx, from_dir, from_name);
  if (!source) co_return source.error();
  auto from_parent = co_await folder_id(ctx, from_dir);
  if (!from_parent) co_return from_parent.error();
  auto to_parent = co_await folder_id(ctx, to_dir);
  if (!to_parent) co_return to_parent.error();
  const ItemMove moving{.item = std::move(*source),
                        .from_parent = std::move(*from_parent),
                        .to_parent = std::move(*to_parent),
                        .from_dir = from_dir,
                        .from_name = std::string(from_name),
                        .to_dir = to_dir,
                        .to_name = std::string(to_name)};
  co_return co_await move_item(ctx, moving);
}

Task<CommandResult> ListedDriveBackend::delete_item(const CommandContext& ctx, const CachedItem&) {
  send_log(ctx, core::LogKind::Error, "This service can't delete files.");
  co_return CommandResult::Unsupported;
}

Task<CommandResult> ListedDriveBackend::move_item(const CommandContext& ctx, const ItemMove&) {
  send_log(ctx, core::LogKind::Error, "This service can't rename or move items.");
  co_return CommandResult::Unsupported;
}

Task<CloudResult<std::string>> ListedDriveBackend::upload_folder_id(const CommandContext& ctx,
                                                                    const core::ServerPath& folder,
                                                                    bool make_missing) {
  auto item = co_await resolve_path(ctx, folder.segments);
  if (!item) co_return std::unexpected(item.error());
  if (*item && (*item)->is_dir) co_return (*item)->id;
  if (!*item && make_missing) co_return co_await make_folder_chain(ctx, folder.segments);
  co_return std::unexpected(report_missing(ctx, MissingItem::Folder, folder, ""));
}

Task<CommandResult> ListedDriveBackend::prepare_signed_download(const CommandContext& ctx,
                                                                const TransferRequest& request,
                                                                CloudDownload& download,
                                                                const FileAddress& address,
                                                                SignedSender send) {
  auto file = co_await existing_file(ctx, request.remote_dir, request.remote_name);
  if (!file) co_return file.error();
  download.send = send ? cloud_signed_ranged_get(std::move(send), address(*file))
                       : authorized_download(address(*file));
  co_return CommandResult::Ok;
}

Task<CloudResult<std::string>> ListedDriveBackend::upload_parent_id(
    const CommandContext& ctx, const TransferRequest& request) {
  auto parent =
      co_await upload_folder_id(ctx, request.remote_dir, request.settings.make_remote_dir);
  if (!parent) co_return parent;
  const auto file_path =
      path_components_with_child(request.remote_dir.segments, request.remote_name);
  if (auto cached = cache_.find(file_path); cached && cached->is_dir) {
    cloud_log_error(ctx, fmt::format("A folder named {} already exists", request.remote_name));
    co_return std::unexpected(CommandResult::Failed);
  }
  co_return parent;
}

CommandResult ListedDriveBackend::keep_uploaded_file(const CommandContext& ctx,
                                                     const TransferRequest& request,
                                                     std::string id) {
  const auto file_path =
      path_components_with_child(request.remote_dir.segments, request.remote_name);
  if (auto kept = cache_.put(ctx, file_path, {std::move(id), request.remote_name, false}); !kept) {
    return kept.error();
  }
  return CommandResult::Ok;
}

// The listing of the mkdir chain: a child from the cache under its exact name, else from a
// listing of the parent.
Task<CloudResult<std::optional<CachedItem>>> ListedDriveBackend::look_up_child(
    const CommandContext& ctx, const std::vector<std::string>& path, const CachedItem& parent) {
  const ListChildren list = lister(ctx);
  co_return co_await listed_child(ctx, cache_, path, parent, list);
}

CloudResult<void> ListedDriveBackend::remember_move(const CommandContext& ctx,
                                                    const ItemMove& move) {
  return cloud_cache_moved(ctx, cache_, move);
}

Task<CommandResult> ListedDriveBackend::move_in_steps(const CommandContext& ctx,
                                                      const ItemMove& move, std::string temporary,
                                                      RenameNameStep set_name,
                                                      RenameMoveStep move_to) {
  co_return co_await cloud_listed_move_in_steps(ctx, cache_, move, std::move(temporary),
                                                std::move(set_name), std::move(move_to));
}

}  // namespace quillon::engine::cloud
