// Internxt listings: a folder's subfolders and files, each in cursor-paged listings of their
// own, read into items; the first subfolder of each name kept in the path cache.
#include <fmt/format.h>

#include "core/local_path.hpp"
#include "core/percent.hpp"
#include "engine/cloud/folder_walk.hpp"
#include "engine/cloud/internxt/backend.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/request.hpp"
#include "engine/cloud/sole_item.hpp"

namespace quillon::engine::cloud::internxt {

// Collects the raw records of one kind from all pages. The kind, "folders" or "files", serves both
// as the last path segment of the address and as the name of the array in the reply.
Task<CloudResult<std::vector<json>>> InternxtBackend::internxt_list_pages(const CommandContext& ctx,
                                                                          const std::string& uuid,
                                                                          std::string_view kind) {
  const std::string member(kind);
  // The lambda is a coroutine that captures by reference, so it and the locals it uses must
  // outlive every page request. They do, since the paging is awaited within this function.
  std::function<Task<CloudResult<Page<json>>>(const std::optional<std::string>&)> fetch =
      [&](const std::optional<std::string>& cursor) -> Task<CloudResult<Page<json>>> {
    std::string path = fmt::format("/folders/v2/content/{}/{}?limit=1000&order=ASC", uuid, kind);
    // The cursor is the service's own text and may hold characters such as & or +, which would
    // change the query if they weren't escaped.
    if (cursor) path += "&cursor=" + core::percent_encode_component(*cursor);
    auto reply = co_await internxt_drive_json(ctx, "GET", path);
    if (!reply) co_return std::unexpected(reply.error());
    // A reply without the array is an error rather than an empty page: remove_folder would
    // otherwise take a full folder for an empty one.
    if (!reply->is_object() || !reply->contains(member) || !(*reply)[member].is_array()) {
      cloud_log_error(ctx, "Internxt's listing reply is incomplete");
      co_return std::unexpected(CommandResult::Failed);
    }
    Page<json> page;
    for (auto& item : (*reply)[member]) page.items.push_back(std::move(item));
    // A missing, null or empty cursor leaves page.next unset, which marks the last page.
    if (auto next = reply->find("nextCursor");
        next != reply->end() && next->is_string() && !next->get_ref<const std::string&>().empty()) {
      page.next = next->get<std::string>();
    }
    co_return page;
  };
  auto pages = co_await cloud_fetch_pages<json>(ctx, fetch);
  if (!pages) co_return std::unexpected(pages.error());
  co_return std::move(*pages);
}

// The UUID decides what is fetched, while the path only says where the subfolders belong in the
// cache; both must mean the same folder. Folders come before files in the result, and
// internxt_find_item and its callers rely on that order. If either listing fails, no partial
// result is returned.
Task<CloudResult<std::vector<InternxtItem>>> InternxtBackend::internxt_list_folder(
    const CommandContext& ctx, const std::vector<std::string>& path, const std::string& uuid) {
  std::vector<InternxtItem> lists[2];  // folders, then files
  for (const bool folders : {true, false}) {
    auto raw = co_await internxt_list_pages(ctx, uuid, folders ? "folders" : "files");
    if (!raw) co_return std::unexpected(raw.error());
    auto& items = lists[folders ? 0 : 1];
    for (const json& value : *raw) {
      // Records that internxt_read_item turns down, such as deleted ones, leave no trace in
      // dropped_names.
      if (auto item = internxt_read_item(value, folders)) items.push_back(std::move(*item));
    }
    drop_unusable_names(ctx, items);
    const std::size_t unsafe = std::erase_if(
        items, [](const InternxtItem& item) { return !core::is_safe_local_file_name(item.name); });
    // Adds to the caller's count instead of setting it, so the folder and file passes sum up: 2
    // unsafe folder names and 1 unsafe file name add 3.
    if (ctx.dropped_names) *ctx.dropped_names += unsafe;
    // Caching comes after the filtering, so a folder whose name was dropped can't be reached
    // through the cache.
    if (folders) cloud_cache_first_folders(folder_cache_, path, items);
  }
  std::vector<InternxtItem> out = std::move(lists[0]);
  std::move(lists[1].begin(), lists[1].end(), std::back_inserter(out));
  co_return out;
}

Task<CloudResult<std::optional<std::string>>> InternxtBackend::internxt_resolve_folder_path(
    const CommandContext& ctx, const std::vector<std::string>& path) {
  // The callback hands no items back to the walk: what it lists reaches the walk through
  // folder_cache_, which internxt_list_folder fills.
  ListSubfolders list = [&](const std::vector<std::string>& parent,
                            const CachedItem& folder) -> Task<CloudResult<void>> {
    auto listed = co_await internxt_list_folder(ctx, parent, folder.id);
    if (!listed) co_return std::unexpected(listed.error());
    co_return CloudResult<void>{};
  };
  auto found = co_await cloud_walk_folders(folder_cache_, path, list);
  if (!found) co_return std::unexpected(found.error());
  // Three outcomes are kept apart: an error, an empty optional for a folder that isn't there, and
  // the UUID.
  if (!*found) co_return std::optional<std::string>{};
  co_return (*found)->id;
}

// For callers that need the folder to exist: absence is logged and becomes Failed. look_up_child
// uses the resolver directly, since a missing folder is no error there.
Task<CloudResult<std::string>> InternxtBackend::internxt_folder_id(const CommandContext& ctx,
                                                                   const core::ServerPath& path) {
  co_return cloud_found_or(co_await internxt_resolve_folder_path(ctx, path.segments), [&] {
    cloud_log_error(ctx, fmt::format("Not found: {}", core::server_path_display(path)));
    return CommandResult::Failed;
  });
}

// Lists the folder anew for each call, so the counts and items are current; only the way to the
// folder may come from the cache.
Task<CloudResult<InternxtBackend::FoundItem>> InternxtBackend::internxt_find_item(
    const CommandContext& ctx, const core::ServerPath& folder, std::string_view name) {
  auto uuid = co_await internxt_folder_id(ctx, folder);
  if (!uuid) co_return std::unexpected(uuid.error());
  auto items = co_await internxt_list_folder(ctx, folder.segments, *uuid);
  if (!items) co_return std::unexpected(items.error());
  FoundItem found;
  found.folder_uuid = std::move(*uuid);
  // The items must be in place before the loop takes pointers into them. Moving a FoundItem keeps
  // those pointers good, but a copy's would still lead to the original's items.
  found.items = std::move(*items);
  // The loop runs to the end to count duplicates. For a folder and two files all named a, item is
  // the folder, file is the first file, files_named is 2 and folders_named is 1. Names must match
  // exactly, including case.
  for (const auto& item : found.items) {
    if (item.name != name) continue;
    if (found.item == nullptr) found.item = &item;
    // The folder test comes first, so the counter in the condition goes up for files alone.
    if (!item.is_folder && found.files_named++ == 0) found.file = &item;
    if (item.is_folder) ++found.folders_named;
  }
  co_return found;
}

// The unnamed flag has no effect here: the folder is listed in full either way, which also caches
// its subfolders for later lookups.
Task<InternxtBackend::FolderEntries> InternxtBackend::list_whole(const CommandContext& ctx,
                                                                 const core::ServerPath& folder,
                                                                 bool) {
  auto uuid = co_await internxt_folder_id(ctx, folder);
  if (!uuid) co_return std::unexpected(uuid.error());
  auto items = co_await internxt_list_folder(ctx, folder.segments, *uuid);
  if (!items) co_return std::unexpected(items.error());
  co_return internxt_items_to_entries(*items);
}

}  // namespace quillon::engine::cloud::internxt
