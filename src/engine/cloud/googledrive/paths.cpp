// Folder listings, paths resolved to ids through the folder-id cache, and the list operation.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/cloud/folder_paths.hpp"
#include "engine/cloud/googledrive/backend.hpp"
#include "engine/cloud/list_items.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/new_item_id.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/reply_items.hpp"

namespace quillon::engine::cloud::googledrive {

namespace {

constexpr std::string_view kListFields =
    "nextPageToken,files(id,name,mimeType,size,modifiedTime,parents,shortcutDetails)";

// "/a/b" of the first `count` segments.
std::string path_text(const std::vector<std::string>& segments, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "/" + segments[i];
  return out;
}

}  // namespace

Task<CloudResult<std::vector<DriveItem>>> GoogleDriveBackend::drive_list_children(
    const CommandContext& ctx, std::string parent_id, std::string extra_clause) {
  std::string q =
      parent_id.empty() ? "sharedWithMe=true" : "'" + drive_quote(parent_id) + "' in parents";
  q += " and trashed=false" + extra_clause;
  using Found = std::optional<DriveItem>;
  auto pages = co_await cloud_fetch_pages<Found>(
      ctx,
      [&](const std::optional<std::string>& token) -> Task<CloudResult<Page<Found>>> {
        std::vector<QueryPair> query = {{"q", q},
                                        {"fields", std::string(kListFields)},
                                        {"pageSize", "1000"},
                                        {"supportsAllDrives", "true"},
                                        {"includeItemsFromAllDrives", "true"}};
        if (!team_drive_.empty() && !root_id_.empty()) {
          query.emplace_back("driveId", team_drive_);
          query.emplace_back("corpora", "drive");
        }
        if (token) query.emplace_back("pageToken", *token);
        auto url = drive_api_url(ctx, "files", query);
        if (!url) co_return std::unexpected(url.error());
        auto reply = co_await drive_send_json(ctx, "GET", std::move(*url));
        if (!reply) co_return std::unexpected(reply.error());
        Page<Found> page;
        if (const json* files = json_member(*reply, "files"); files && files->is_array()) {
          page.items.reserve(files->size());
          for (const json& file : *files) {
            page.items.push_back(drive_read_item(file, export_formats_, export_extensions_));
          }
        }
        if (auto next = json_text_member(*reply, "nextPageToken"); next && !next->empty()) {
          page.next = std::move(*next);
        }
        co_return page;
      },
      // Drive may send a page with no file before the pages that follow.
      {.follow_empty_pages = true});
  if (!pages) co_return std::unexpected(pages.error());
  std::vector<DriveItem> items;
  items.reserve(pages->size());
  for (auto& found : *pages) {
    if (found) items.push_back(std::move(*found));
  }
  co_return items;
}

Task<CloudResult<std::optional<DriveItem>>> GoogleDriveBackend::drive_find_child(
    const CommandContext& ctx, std::string parent_id, std::string display_name,
    DriveLookup lookup) {
  const bool folders_only = lookup == DriveLookup::Folder || lookup == DriveLookup::FolderChange;
  // Every Drive name shown so, and the documents shown so as their export: the listing's own
  // display names then decide which is meant.
  std::vector<std::string> names = drive_names_shown_as(display_name);
  if (!folders_only) {
    for (const std::string& extension : export_extensions_) {
      const std::string ending = "." + extension;
      if (display_name.size() > ending.size() && display_name.ends_with(ending)) {
        for (auto& name : drive_names_shown_as(
                 std::string_view(display_name).substr(0, display_name.size() - ending.size()))) {
          names.push_back(std::move(name));
        }
      }
    }
  }
  std::string clause = " and (";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) clause += " or ";
    clause += drive_name_clause(names[i]);
  }
  clause += ")";
  if (folders_only) {
    clause += fmt::format(" and (mimeType='{}' or mimeType='{}')", kFolderType, kShortcutType);
  }
  auto items = co_await drive_list_children(ctx, std::move(parent_id), std::move(clause));
  if (!items) co_return std::unexpected(items.error());
  auto found = drive_find_entry(*items, display_name, lookup);
  if (!found) {
    cloud_log_error(ctx, std::move(found.error()));
    co_return std::unexpected(CommandResult::Failed);
  }
  co_return std::move(*found);
}

Task<CloudResult<std::string>> GoogleDriveBackend::drive_resolve_folder_id(
    const CommandContext& ctx, const core::ServerPath& folder, bool create) {
  if (create) co_return co_await make_folder_chain(ctx, folder.segments);
  std::string id = folder_ids_.root().id;
  const std::vector<std::string>& segments = folder.segments;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::vector<std::string> prefix(segments.begin(), segments.begin() + i + 1);
    if (auto cached = folder_ids_.find(prefix)) {
      id = cached->id;
      continue;
    }
    // Named first: GCC 12 frees a temporary handed to a coroutine call wrongly.
    const CachedItem parent{id, "", true};
    auto found = co_await look_up_child(ctx, prefix, parent);
    if (!found) co_return std::unexpected(found.error());
    if (!*found) {
      cloud_log_error(ctx, fmt::format("Folder {} not found", path_text(segments, i + 1)));
      co_return std::unexpected(CommandResult::Failed);
    }
    id = (*found)->id;
    if (auto kept = folder_ids_.put(ctx, prefix, std::move(**found)); !kept) {
      co_return std::unexpected(kept.error());
    }
  }
  co_return id;
}

// A folder or a shortcut to one (its target's id) of that name in the parent: a file of the
// name is no obstacle, since Drive keeps both.
Task<CloudResult<std::optional<CachedItem>>> GoogleDriveBackend::look_up_child(
    const CommandContext& ctx, const std::vector<std::string>& path, const CachedItem& parent) {
  auto found = co_await drive_find_child(ctx, parent.id, path.back(), DriveLookup::Folder);
  if (!found) co_return std::unexpected(found.error());
  if (!*found) co_return std::optional<CachedItem>();
  co_return CachedItem{std::move((*found)->id), path.back(), true};
}

// Refused at the top level of Shared with me.
Task<CloudResult<std::string>> GoogleDriveBackend::make_folder(const CommandContext& ctx,
                                                               const std::vector<std::string>& path,
                                                               const CachedItem& parent) {
  if (parent.id.empty()) {
    cloud_log_error(ctx, std::string(kNotAtSharedTop));
    co_return std::unexpected(CommandResult::Failed);
  }
  auto url = drive_api_url(ctx, "files", {{"supportsAllDrives", "true"}, {"fields", "id"}});
  if (!url) co_return std::unexpected(url.error());
  json body = {{"name", drive_decode_name(path.back())},
               {"mimeType", kFolderType},
               {"parents", json::array({parent.id})}};
  auto made = co_await drive_send_json(ctx, "POST", std::move(*url), body.dump());
  if (!made) co_return std::unexpected(made.error());
  co_return cloud_new_item_id(ctx, json_text_member(*made, "id"),
                              fmt::format("The server didn't return the id of the folder {}.",
                                          path_text(path, path.size())));
}

Task<CloudResult<DriveItem>> GoogleDriveBackend::drive_find_file(const CommandContext& ctx,
                                                                 const core::ServerPath& folder,
                                                                 std::string display_name,
                                                                 DriveLookup lookup) {
  auto parent = co_await drive_resolve_folder_id(ctx, folder, false);
  if (!parent) co_return std::unexpected(parent.error());
  auto found = co_await drive_find_child(ctx, *parent, display_name, lookup);
  if (!found) co_return std::unexpected(found.error());
  if (!*found || (*found)->is_dir) {
    cloud_log_error(
        ctx, fmt::format("File {} not found", core::server_path_format_file(folder, display_name)));
    co_return std::unexpected(CommandResult::Failed);
  }
  co_return std::move(**found);
}

Task<CloudResult<std::vector<DirEntry>>> GoogleDriveBackend::list_folder(
    const CommandContext& ctx, const core::ServerPath& folder) {
  auto id = co_await drive_resolve_folder_id(ctx, folder, false);
  if (!id) co_return std::unexpected(id.error());
  auto items = co_await drive_list_children(ctx, std::move(*id), "");
  if (!items) co_return std::unexpected(items.error());
  drop_unusable_names(ctx, *items,
                      [](const DriveItem& item) -> std::string_view { return item.display_name; });

  std::vector<CloudListItem> entries;
  entries.reserve(items->size());
  for (DriveItem& item : *items) {
    if (item.is_dir) {
      // Every name left can be held: the unusable ones were dropped above.
      (void)folder_ids_.put(path_components_with_child(folder.segments, item.display_name),
                            CachedItem{item.id, item.display_name, true});
    }
    entries.push_back(CloudListItem{item.size, std::move(item.id), item.is_dir,
                                    std::move(item.display_name), item.modified});
  }
  co_return cloud_items_to_entries(std::move(entries));
}

}  // namespace quillon::engine::cloud::googledrive
