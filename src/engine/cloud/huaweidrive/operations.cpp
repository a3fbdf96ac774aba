// Huawei Drive folders: a folder's items read by a query on its id, folder paths resolved
// through the path cache, items found by name, and the listing and the folder and file
// operations on them.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/percent.hpp"
#include "engine/cloud/folder_removal.hpp"
#include "engine/cloud/huaweidrive/backend.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/listed_paths.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/new_item_id.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/reply_items.hpp"

namespace quillon::engine::cloud::huaweidrive {

Task<CloudResult<std::vector<CloudListItem>>> HuaweiDriveBackend::list_folder(
    const CommandContext& ctx, const std::string& id, bool first_page_only) {
  // Two layers of quoting, in this order: the id is escaped for the query language first, then the
  // whole query is percent-encoded for the URL. The text is the same for each page, so it is built
  // once.
  const std::string query =
      core::percent_encode_component("'" + huawei_query_escape(id) + "' in parentFolder");
  std::vector<CloudListItem> items;
  // Asks for one page and tells the walker what follows it. It captures locals by reference, which
  // holds because the walk is awaited below before they go out of scope.
  auto step = [&](const std::optional<std::string>& next) -> Task<CloudResult<PageStep>> {
    std::string path = "/files?fields=*&containers=drive&pageSize=1000&queryParam=" + query;
    if (next) path += "&pageToken=" + core::percent_encode_component(*next);
    auto text = co_await get_text(ctx, std::move(path));
    if (!text) co_return std::unexpected(text.error());
    if (!first_page_only) {
      // The token first, so that the next page is asked for while the items are read.
      auto token = cloud_json_read_result(ctx, cloud_read_next_pointer(*text, "nextPageToken"));
      if (!token) co_return std::unexpected(token.error());
      PageStep out;
      out.next = std::move(*token);
      // The closure owns the page's text, since `text` above is gone by the time it may run; it is
      // mutable because huawei_read_page takes a non-const reference. The token has to be read
      // before this move empties the text.
      out.take = [&ctx, &items, text = std::move(*text)]() mutable -> CloudResult<PageTaken> {
        auto page = cloud_json_read_result(ctx, huawei_read_page(text));
        if (!page) return std::unexpected(page.error());
        // Counts the elements the service listed, not those kept, so a page of recycled items
        // isn't taken for an empty one.
        PageTaken taken{page->listed};
        for (auto& item : page->items) {
          // Measured before the move, which would leave the item's texts empty.
          taken.bytes += cloud_held_bytes(item);
          items.push_back(std::move(item));
        }
        return taken;
      };
      co_return out;
    }
    // Here the items are read at once, because whether to go on depends on how many the page
    // listed. With 5 listed the walk ends even if there is a token; with 0 and a token it goes on.
    auto page = cloud_json_read_result(ctx, huawei_read_page(*text));
    if (!page) co_return std::unexpected(page.error());
    PageStep out;
    out.items = page->listed;
    for (auto& item : page->items) {
      out.bytes += cloud_held_bytes(item);
      items.push_back(std::move(item));
    }
    // A first page that holds entries is enough for those who ask for one; an empty one that
    // points to another is followed, so that it is refused as any empty page with a next.
    if (page->next && !page->next->empty() && !(first_page_only && out.items > 0)) {
      out.next = std::move(page->next);
    }
    co_return out;
  };
  auto walked = co_await cloud_walk_pages(ctx, step);
  if (!walked) co_return std::unexpected(walked.error());
  // Runs once over the items of all pages together, after the walk has succeeded. A page that
  // fails gives its error and no partial list.
  drop_unusable_names(ctx, items);
  co_return items;
}

void HuaweiDriveBackend::cache_folders(const std::vector<std::string>& folder,
                                       const std::vector<CloudListItem>& items) {
  // Works on a copy, since list_entries still returns the full list after this call. Files are
  // left out, and so are folders without an id, which later calls couldn't address.
  std::vector<CloudListItem> folders = items;
  std::erase_if(folders, [](const CloudListItem& i) { return !i.is_dir || i.id.empty(); });
  remember_children(folder, cached_children(folders));
}

Task<CloudResult<std::vector<CachedItem>>> HuaweiDriveBackend::list_children(
    const CommandContext& ctx, const std::vector<std::string>&, const CachedItem& item) {
  auto items = co_await list_folder(ctx, item.id);
  if (!items) co_return std::unexpected(items.error());
  // Unlike cache_folders this keeps files, even those without an id; just the folders that
  // couldn't be opened are dropped.
  std::erase_if(*items, [](const CloudListItem& i) { return i.is_dir && i.id.empty(); });
  co_return cached_children(*items);
}

Task<CloudResult<HuaweiDriveBackend::Found>> HuaweiDriveBackend::find_child(
    const CommandContext& ctx, const core::ServerPath& folder, std::string_view name) {
  auto listed = co_await folder_entries(ctx, folder);
  if (!listed) co_return std::unexpected(listed.error());
  // The folder's id is filled in even when no item matches, so a caller can tell "no such name"
  // from a failure and still knows the folder. With duplicate names the first one listed is taken.
  Found out{std::move(listed->id), std::nullopt};
  for (auto& item : listed->items) {
    if (item.name == name) {
      out.item = std::move(item);
      break;
    }
  }
  co_return out;
}

Task<CloudResult<std::vector<CloudListItem>>> HuaweiDriveBackend::list_entries(
    const CommandContext& ctx, const core::ServerPath& folder, const std::string& id) {
  auto items = co_await list_folder(ctx, id);
  if (!items) co_return std::unexpected(items.error());
  // Remembers the subfolders under this folder's path, so a listing also supplies the ids that
  // later path lookups need.
  cache_folders(folder.segments, *items);
  co_return items;
}

Task<CloudResult<std::string>> HuaweiDriveBackend::make_folder(const CommandContext& ctx,
                                                               const std::vector<std::string>& path,
                                                               const CachedItem& parent) {
  // `path` must not be empty: its last part is the new folder's name. The parent is given by id,
  // in an array even though there is just one.
  const json body{{"description", "folder"},
                  {"fileName", path.back()},
                  {"mimeType", kFolderType},
                  {"parentFolder", json::array({parent.id})}};
  auto made = co_await call(ctx, "POST", "/files?fields=*", body);
  if (!made) co_return std::unexpected(made.error());
  // The id must come from the reply, as it is the result the caller gets; a reply without one is
  // reported with the message given here.
  co_return cloud_new_item_id(ctx, json_text_member(*made, "id"),
                              "Huawei Drive didn't return the new folder's ID.");
}

// The first page tells.
Task<CloudResult<bool>> HuaweiDriveBackend::folder_holds_entries(const CommandContext& ctx,
                                                                 const core::ServerPath&,
                                                                 const CachedItem& folder) {
  co_return co_await cloud_folder_holds_anything(
      ctx, [&](const CommandContext& c) -> Task<CloudResult<std::size_t>> {
        // Uses the context handed to the callback, not the outer one. `true` asks for the first
        // page that lists entries, so a large folder isn't read to its end.
        auto items = co_await list_folder(c, folder.id, true);
        if (!items) co_return std::unexpected(items.error());
        co_return items->size();
      });
}

Task<CommandResult> HuaweiDriveBackend::delete_item(const CommandContext& ctx,
                                                    const CachedItem& item) {
  // Works by id alone and leaves the path cache untouched.
  auto removed = co_await delete_id(ctx, item.id);
  co_return removed ? CommandResult::Ok : removed.error();
}

Task<CommandResult> HuaweiDriveBackend::run_delete_files(const CommandContext& ctx,
                                                         const core::ServerPath& directory,
                                                         const std::vector<std::string>& names) {
  // Chooses the item for one name from the folder's listing, matching the name exactly. An unknown
  // name or a folder is logged and gives Failed, so no id is handed on for deletion.
  const PickFile pick = [&](const std::vector<CloudListItem>& items,
                            const std::string& name) -> CloudResult<CachedItem> {
    // Names need not be unique in a folder; the first match is taken, so one call with one name
    // picks one item.
    const auto found = std::find_if(items.begin(), items.end(),
                                    [&](const CloudListItem& i) { return i.name == name; });
    if (found == items.end()) {
      cloud_log_error(ctx, fmt::format("{} doesn't exist.", name));
      return std::unexpected(CommandResult::Failed);
    }
    // A delete of an id takes a folder with everything in it: folders go through rmdir.
    if (found->is_dir) {
      cloud_log_error(ctx, fmt::format("{} is a folder; remove it as a folder.",
                                       core::server_path_format_file(directory, name)));
      return std::unexpected(CommandResult::Failed);
    }
    return CachedItem{found->id, found->name, false};
  };
  co_return co_await delete_in_one_listing(ctx, directory, names, pick);
}

Task<CommandResult> HuaweiDriveBackend::move_item(const CommandContext& ctx, const ItemMove& move) {
  std::string path = "/files/" + core::percent_encode_component(move.item.id) + "?fields=*";
  // A plain rename sends no parent parameters. A move names both the folder to add and the one to
  // remove.
  if (move.changes_folder()) {
    path += "&addParentFolder=" + core::percent_encode_component(move.to_parent) +
            "&removeParentFolder=" + core::percent_encode_component(move.from_parent);
  }
  json body = json::object();
  // The name is sent in each case, so a move and a rename can be done in the same request.
  body["fileName"] = move.to_name;
  auto changed = co_await call(ctx, "PATCH", std::move(path), std::move(body));
  // Done before the result is checked: a request that failed on the way back, such as by a
  // timeout, may still have moved the item, and old cached paths would then point to the wrong
  // place.
  forget_below(path_components_with_child(move.from_dir.segments, move.from_name));
  if (!changed) co_return changed.error();
  if (move.changes_folder()) {
    bool shown = false;
    // A success status isn't taken as proof of a move: the target's id must appear in the returned
    // "parentFolder". A reply without that array counts as not moved.
    if (const json* parents = json_member(*changed, "parentFolder");
        parents && parents->is_array()) {
      for (const auto& parent : *parents) shown = shown || parent == move.to_parent;
    }
    if (!shown) {
      cloud_log_error(ctx, "Huawei Drive didn't move the item.");
      co_return CommandResult::Failed;
    }
  }
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::huaweidrive
