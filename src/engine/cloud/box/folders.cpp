// Box listings (pages of 1000 with markers), the resolution of paths to ids through the path
// cache, and the folder and file operations: creation level by level, removal of empty folders,
// deletion of files, renames and moves in one request.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/percent.hpp"
#include "engine/cloud/box/backend.hpp"
#include "engine/cloud/delete_loop.hpp"
#include "engine/cloud/helpers.hpp"
#include "engine/cloud/listed_paths.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"

namespace quillon::engine::cloud::box {

using core::LogKind;
using nlohmann::json;

namespace {

constexpr std::string_view kFields =
    "type,id,name,size,modified_at,content_modified_at,item_status";

std::vector<std::string> with_child(const std::vector<std::string>& parent, std::string_view name) {
  return path_components_with_child(parent, name);
}

}  // namespace

Task<CloudResult<std::vector<BoxItem>>> BoxBackend::box_list_folder(
    const CommandContext& ctx, const std::vector<std::string>& folder, const std::string& id) {
  const std::string first = fmt::format("{}/folders/{}/items?fields={}&limit=1000&usemarker=true",
                                        api_base_, id, kFields);
  std::function<Task<CloudResult<Page<BoxItem>>>(const std::optional<std::string>&)> fetch =
      [&](const std::optional<std::string>& marker) -> Task<CloudResult<Page<BoxItem>>> {
    std::string url = first;
    if (marker) url += "&marker=" + core::percent_encode_component(*marker);
    auto reply = co_await box_call(ctx, "GET", std::move(url));
    if (!reply) co_return std::unexpected(reply.error());
    Page<BoxItem> page;
    if (const json* entries = json_member(*reply, "entries")) {
      box_collect_items(page.items, *entries);
      if (entries->is_array()) page.skipped = entries->size() - page.items.size();
    }
    if (auto next = json_text_member(*reply, "next_marker"); next && !next->empty()) {
      page.next = std::move(*next);
    }
    co_return page;
  };
  auto pages = co_await cloud_fetch_pages<BoxItem>(ctx, std::move(fetch));
  if (!pages) co_return std::unexpected(pages.error());
  std::vector<BoxItem> items = std::move(*pages);
  drop_unusable_names(ctx, items,
                      [](const BoxItem& item) -> std::string_view { return item.name; });
  refresh_cached_children(cache_, folder, cached_children(items));
  co_return items;
}

ListChildren BoxBackend::box_lister(const CommandContext& ctx) {
  return [this, &ctx](const std::vector<std::string>& folder,
                      const CachedItem& item) -> Task<CloudResult<std::vector<CachedItem>>> {
    auto items = co_await box_list_folder(ctx, folder, item.id);
    if (!items) co_return std::unexpected(items.error());
    co_return cached_children(*items);
  };
}

Task<CloudResult<std::optional<CachedItem>>> BoxBackend::box_resolve_path(
    const CommandContext& ctx, const std::vector<std::string>& path) {
  const ListChildren list = box_lister(ctx);
  co_return co_await resolve_listed_path(ctx, cache_, path, list);
}

Task<CloudResult<std::string>> BoxBackend::box_folder_id(const CommandContext& ctx,
                                                         const core::ServerPath& path) {
  const ListChildren list = box_lister(ctx);
  co_return co_await listed_folder_id(ctx, cache_, path, list);
}

Task<ListResult> BoxBackend::list(const CommandContext& ctx, const core::ServerPath& path,
                                  std::string_view text, bool /*refresh*/, bool /*typed*/,
                                  bool /*show_hidden*/) {
  if (auto started = co_await begin(ctx); started != CommandResult::Ok) {
    co_return std::unexpected(started);
  }
  auto folder = core::server_path_resolve_in_folder(path, text);
  if (!folder) {
    cloud_log_error(
        ctx, fmt::format("Invalid folder path: {} / {}", core::server_path_display(path), text));
    co_return std::unexpected(CommandResult::Failed);
  }
  const std::string shown = core::server_path_display(*folder);
  send_log(ctx, LogKind::Status, fmt::format("Listing {}\u2026", shown));
  auto id = co_await box_folder_id(ctx, *folder);
  if (!id) co_return std::unexpected(drop_client_when_busy(id.error()));
  auto items = co_await box_list_folder(ctx, folder->segments, *id);
  if (!items) co_return std::unexpected(drop_client_when_busy(items.error()));
  DirListing listing = dir_listing_new(*folder);
  listing.entries = box_items_to_entries(std::move(*items));
  send_log(ctx, LogKind::Status, fmt::format("Listed {}", shown));
  set_listed_path(*folder);
  co_return listing;
}

Task<CloudResult<std::string>> BoxBackend::box_create_folder_path(
    const CommandContext& ctx, const std::vector<std::string>& path) {
  const ListChildren list = box_lister(ctx);
  const MakeFolder make = [&](const CachedItem& parent,
                              const std::string& name) -> Task<CloudResult<std::string>> {
    const std::string body =
        json{{"name", box_encode_name(name)}, {"parent", {{"id", parent.id}}}}.dump(
            -1, ' ', false, json::error_handler_t::replace);
    const std::string url = api_base_ + "/folders?fields=id,type,name";
    const RequestBuilder build =
        [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
      co_return client->post(url).body(std::string_view(body), "application/json");
    };
    auto reply = co_await send_authorized(ctx, build);
    if (!reply) co_return std::unexpected(reply.error());
    if (reply->status() == 409) {
      // Made by someone else a moment ago: a folder of that name is the one asked for.
      auto conflict = co_await cloud_parse_json_reply(std::move(*reply), ctx);
      if (!conflict) co_return std::unexpected(conflict.error());
      auto item = box_conflict_item(*conflict);
      if (!item || item->second != "folder") {
        cloud_log_error(ctx, fmt::format("A file named {} already exists", name));
        co_return std::unexpected(CloudErrorKind::Error);
      }
      co_return item->first;
    }
    auto checked = co_await cloud_check_status(std::move(*reply), ctx);
    if (!checked) co_return std::unexpected(checked.error());
    auto made = co_await cloud_parse_json_reply(std::move(*checked), ctx);
    if (!made) co_return std::unexpected(made.error());
    auto id = json_text_member(*made, "id");
    if (!id) {
      cloud_log_error(ctx, "The server created the folder but returned no ID");
      co_return std::unexpected(CloudErrorKind::Error);
    }
    co_return std::move(*id);
  };
  co_return co_await make_listed_folders(ctx, cache_, path, list, make);
}

Task<CommandResult> BoxBackend::mkdir(const CommandContext& ctx, const core::ServerPath& path) {
  if (auto started = co_await begin(ctx); started != CommandResult::Ok) co_return started;
  send_log(ctx, LogKind::Status,
           fmt::format("Creating folder {}\u2026", core::server_path_display(path)));
  auto made = co_await box_create_folder_path(ctx, path.segments);
  co_return made ? CommandResult::Ok : drop_client_when_busy(made.error());
}

Task<CommandResult> BoxBackend::rmdir(const CommandContext& ctx, const core::ServerPath& parent,
                                      std::string_view name) {
  if (auto started = co_await begin(ctx); started != CommandResult::Ok) co_return started;
  auto target = core::server_path_resolve_in_folder(parent, name);
  if (!target) {
    cloud_log_error(ctx, fmt::format("Invalid folder path: {}", name));
    co_return CommandResult::Failed;
  }
  const std::string shown = core::server_path_display(*target);
  send_log(ctx, LogKind::Status, fmt::format("Removing folder {}", shown));
  auto item = co_await box_resolve_path(ctx, target->segments);
  if (!item) co_return drop_client_when_busy(item.error());
  if (!*item || !(*item)->is_dir || target->segments.empty()) {
    co_return cloud_log_not_found(ctx, "Folder", shown);
  }
  auto removed =
      co_await box_call(ctx, "DELETE", api_base_ + "/folders/" + (*item)->id + "?recursive=false");
  if (!removed) co_return drop_client_when_busy(removed.error());
  cache_.erase_subtree(target->segments);
  co_return CommandResult::Ok;
}

Task<CommandResult> BoxBackend::delete_files(const CommandContext& ctx,
                                             const core::ServerPath& directory,
                                             const std::vector<std::string>& names) {
  if (auto started = co_await begin(ctx); started != CommandResult::Ok) co_return started;
  const DeleteOne remove = [&](const std::string& name) -> Task<CommandResult> {
    const auto path = with_child(directory.segments, name);
    auto item = co_await box_resolve_path(ctx, path);
    if (!item) co_return item.error();
    if (!*item || (*item)->is_dir) {
      co_return cloud_log_not_found(ctx, "File", core::server_path_format_file(directory, name));
    }
    auto deleted = co_await box_call(ctx, "DELETE", api_base_ + "/files/" + (*item)->id);
    if (!deleted) co_return deleted.error();
    cache_.erase_subtree(path);
    co_return CommandResult::Ok;
  };
  co_return drop_client_when_busy(co_await cloud_delete_in(ctx, directory, names, remove));
}

Task<CommandResult> BoxBackend::rename_item(const CommandContext& ctx,
                                            const core::ServerPath& from_dir,
                                            std::string_view from_name,
                                            const core::ServerPath& to_dir,
                                            std::string_view to_name) {
  if (auto started = co_await begin(ctx); started != CommandResult::Ok) co_return started;
  const std::string from_text = core::server_path_format_file(from_dir, from_name);
  const std::string to_text = core::server_path_format_file(to_dir, to_name);
  send_log(ctx, LogKind::Status, fmt::format("Renaming {} to {}", from_text, to_text));
  if (from_dir.segments == to_dir.segments && from_name == to_name) co_return CommandResult::Ok;
  const auto source_path = with_child(from_dir.segments, from_name);
  auto source = co_await box_resolve_path(ctx, source_path);
  if (!source) co_return drop_client_when_busy(source.error());
  if (!*source) co_return cloud_log_not_found(ctx, "File", from_text);
  auto target = co_await box_folder_id(ctx, to_dir);
  if (!target) co_return drop_client_when_busy(target.error());
  const CachedItem item = **source;
  const std::string body =
      json{{"name", box_encode_name(to_name)}, {"parent", {{"id", *target}}}}.dump(
          -1, ' ', false, json::error_handler_t::replace);
  const std::string url =
      fmt::format("{}/{}/{}?fields=id", api_base_, item.is_dir ? "folders" : "files", item.id);
  const RequestBuilder build = [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
    co_return client->put(url).body(std::string_view(body), "application/json");
  };
  auto reply = co_await send_authorized(ctx, build);
  if (!reply) co_return drop_client_when_busy(reply.error());
  if (reply->status() == 409) {
    cloud_log_error(ctx, fmt::format("{} already exists.", to_text));
    co_return CommandResult::Failed;
  }
  auto checked = co_await cloud_check_status(std::move(*reply), ctx);
  if (!checked) co_return drop_client_when_busy(checked.error());
  cache_.erase_subtree(source_path);
  if (auto kept = cache_.put(ctx, with_child(to_dir.segments, to_name),
                             {item.id, std::string(to_name), item.is_dir});
      !kept)
    co_return kept.error();
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::box
