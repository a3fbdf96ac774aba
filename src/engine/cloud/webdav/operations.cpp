// Listing, folders, deletions and renames on a WebDAV site.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <variant>

#include "core/local_path.hpp"
#include "engine/cloud/folder_paths.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/rename_log.hpp"
#include "engine/cloud/webdav/backend.hpp"
#include "engine/cloud/webdav/urls.hpp"

namespace quillon::engine::cloud::webdav {

namespace {

using Items = std::vector<WebDavItem>;

DirEntry entry_of(const WebDavItem& item, std::string name) {
  DirEntry entry;
  entry.name = std::move(name);
  entry.is_dir = item.collection;
  if (!item.collection) entry.size = item.size;
  if (item.modified) {
    entry.mtime = item.modified;
    entry.mtime_precision = kTimePrecisionSecond;
  }
  return entry;
}

// The items of a folder's PROPFIND; Failed after "Folder {} not found" when there is none.
CloudResult<Items> found_folder(const CommandContext& ctx, const core::ServerPath& folder,
                                std::variant<Items, PropfindNotFound> found) {
  if (auto* items = std::get_if<Items>(&found)) return std::move(*items);
  cloud_log_error(ctx, fmt::format("Folder {} not found", core::server_path_display(folder)));
  return std::unexpected(CommandResult::Failed);
}

}  // namespace

// Every child of the folder, each name once (the first wins) and only names that can be saved
// locally; the listing says once how many it left out.
Task<CloudResult<std::vector<DirEntry>>> WebDavBackend::list_folder(
    const CommandContext& ctx, const core::ServerPath& folder) {
  const std::string url = cloud_folder_url(base_url_, folder.segments);
  auto found = co_await propfind(ctx, url, "1");
  if (!found) co_return std::unexpected(found.error());
  // SharePoint answers a Depth 1 PROPFIND of some libraries with not found.
  if (std::holds_alternative<PropfindNotFound>(*found) && vendor_ == "sharepoint") {
    found = co_await propfind(ctx, url, "0");
    if (!found) co_return std::unexpected(found.error());
  }
  auto items = found_folder(ctx, folder, std::move(*found));
  if (!items) co_return std::unexpected(items.error());
  const std::string own_path = webdav_decode_path(cloud_url_path(url));
  std::vector<DirEntry> entries;
  std::unordered_set<std::string> seen;
  std::size_t unusable = 0;
  std::string unusable_example;
  for (const auto& item : *items) {
    auto name = webdav_child_name(own_path, item.path);
    // A name decoded from an href may spell "..", a separator or NUL: such an entry could
    // never be saved under its own name, so it is left out, and the listing says so once.
    std::string_view below = item.path;
    if (!name && below.starts_with(own_path) && below.size() > own_path.size() &&
        (own_path.ends_with('/') || below[own_path.size()] == '/')) {
      below.remove_prefix(own_path.size());
      while (below.starts_with('/')) below.remove_prefix(1);
      while (below.ends_with('/')) below.remove_suffix(1);
      if (!below.empty() && unusable++ == 0) unusable_example = below;
    }
    if (!name || seen.contains(*name)) continue;
    if (!core::is_safe_local_file_name(*name)) {
      if (unusable++ == 0) unusable_example = *name;
      continue;
    }
    seen.insert(*name);
    entries.push_back(entry_of(item, std::move(*name)));
  }
  log_unusable_names(ctx, unusable, unusable_example);
  known_folders_.insert(core::server_path_display(folder));
  co_return entries;
}

// The base's mkdir: one MKCOL for the whole path, the missing folders above it made when the
// server answers 409 (make_collection).
Task<CloudResult<std::string>> WebDavBackend::make_folder(const CommandContext& ctx,
                                                          const std::vector<std::string>& path,
                                                          const CachedItem&) {
  core::ServerPath folder = core::server_path_root(core::ServerType::Unix);
  folder.segments = path;
  auto made = co_await make_collection(ctx, folder);
  if (!made) co_return std::unexpected(made.error());
  co_return std::string();
}

// The base's folder operations: a SharePoint sign-in renewed when its cookie is old; a DELETE
// of a file, of a folder a PROPFIND shows empty; a MOVE that never overwrites (Overwrite: F),
// the target's folders made when the server says they are missing.
Task<CommandResult> WebDavBackend::begin_operation(const CommandContext& ctx) {
  auto session = co_await check_session(ctx);
  co_return session ? CommandResult::Ok : session.error();
}

// PROPFIND (Depth 0) of the item's address.
Task<CloudResult<PathKind>> WebDavBackend::stat_path(const CommandContext& ctx,
                                                     const std::vector<std::string>& path) {
  auto item = co_await stat(ctx, cloud_item_url(base_url_, path, false));
  if (!item) co_return std::unexpected(item.error());
  if (!*item) co_return PathKind::None;
  co_return (*item)->collection ? PathKind::Folder : PathKind::File;
}

// A folder's DELETE names it with its closing "/": a server that redirects the other form would
// have the redirect remove the folder with its contents.
Task<CloudResult<void>> WebDavBackend::remove_path(const CommandContext& ctx,
                                                   const std::vector<std::string>& path,
                                                   PathKind kind) {
  HttpRequest del =
      request("DELETE", kind == PathKind::Folder ? cloud_folder_url(base_url_, path)
                                                 : cloud_item_url(base_url_, path, false));
  auto reply = co_await cloud_send_checked(ctx, std::move(del));
  if (!reply) co_return std::unexpected(reply.error());
  co_return CloudResult<void>{};
}

// Whether the folder's PROPFIND (Depth 1) names any child; Failed after "Folder {} not found".
Task<CloudResult<bool>> WebDavBackend::path_holds_entries(const CommandContext& ctx,
                                                          const core::ServerPath& folder) {
  const std::string url = cloud_folder_url(base_url_, folder.segments);
  auto found = co_await propfind(ctx, url, "1");
  if (!found) co_return std::unexpected(found.error());
  auto items = found_folder(ctx, folder, std::move(*found));
  if (!items) co_return std::unexpected(items.error());
  const std::string own_path = webdav_decode_path(cloud_url_path(url));
  co_return std::ranges::any_of(*items, [&](const WebDavItem& item) {
    return webdav_child_name(own_path, item.path).has_value();
  });
}

Task<CommandResult> WebDavBackend::move(const CommandContext& ctx, const core::ServerPath& from_dir,
                                        std::string_view from_name, const core::ServerPath& to_dir,
                                        std::string_view to_name) {
  const std::string from_text = core::server_path_format_file(from_dir, from_name);
  const std::string to_text = core::server_path_format_file(to_dir, to_name);
  auto source = co_await stat(
      ctx,
      cloud_item_url(base_url_, path_components_with_child(from_dir.segments, from_name), false));
  if (!source) co_return source.error();
  if (!*source) {
    cloud_log_error(ctx, fmt::format("{} not found", from_text));
    co_return CommandResult::Failed;
  }
  const bool collection = (*source)->collection;
  const std::string from_url = cloud_item_url(
      base_url_, path_components_with_child(from_dir.segments, from_name), collection);
  const std::string to_url =
      cloud_item_url(base_url_, path_components_with_child(to_dir.segments, to_name), collection);

  const bool keeps_mtime = vendor_ == "rclone" || vendor_ == "nextcloud" || vendor_ == "fastmail" ||
                           vendor_ == "owncloud";
  const auto move_request = [&] {
    HttpRequest move = request("MOVE", from_url);
    move.header("Destination", to_url);
    // A rename never replaces what is already there, file or folder: the server's 412 is
    // reported instead.
    move.header("Overwrite", "F");
    if (keeps_mtime && (*source)->modified) {
      const auto seconds = std::chrono::floor<std::chrono::seconds>(*(*source)->modified);
      move.header("X-OC-Mtime", std::to_string(seconds.time_since_epoch().count()));
    }
    return move;
  };
  HttpRequest first = move_request();
  auto reply = co_await cloud_send_request(ctx, std::move(first));
  if (!reply) co_return reply.error();
  if (reply->status() == 409) {
    *reply = HttpReply();
    auto made = co_await make_collection(ctx, to_dir);
    if (!made) co_return made.error();
    HttpRequest again = move_request();
    reply = co_await cloud_send_request(ctx, std::move(again));
    if (!reply) co_return reply.error();
  }
  if (reply->status() == 412) {
    co_return cloud_refuse_taken(ctx, to_text);
  }
  auto checked = co_await cloud_check_status(std::move(*reply), ctx);
  co_return checked ? CommandResult::Ok : checked.error();
}

}  // namespace quillon::engine::cloud::webdav
