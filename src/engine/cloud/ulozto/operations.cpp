// Uloz.to listings and changes: a folder's subfolders (kept in the path cache) and files,
// folders made level by level and removed only when empty, files deleted (to the trash, or for
// good), and renames and moves that never land on a name the target folder already holds.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/percent.hpp"
#include "core/server_path.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/timestamps.hpp"
#include "engine/cloud/ulozto/backend.hpp"

namespace quillon::engine::cloud::ulozto {

DirEntry ulozto_entry(std::string name, const json& item, bool folder) {
  DirEntry entry;
  entry.name = std::move(name);
  entry.is_dir = folder;
  if (!folder) entry.size = cloud_json_size_member(item, "filesize");
  if (auto modified = json_text_member(item, "last_user_modified")) {
    if (auto time = parse_cloud_timestamp(*modified)) {
      entry.mtime = std::chrono::floor<std::chrono::seconds>(*time);
      entry.mtime_precision = kTimePrecisionSecond;
    }
  }
  return entry;
}

Task<CloudResult<std::vector<DirEntry>>> UlozToBackend::list_folder(
    const CommandContext& ctx, const core::ServerPath& folder) {
  auto slug = co_await folder_id(ctx, folder, false);
  if (!slug) co_return std::unexpected(slug.error());
  std::vector<DirEntry> entries;

  auto folders = co_await list_items(ctx, *slug, "folder-list", std::nullopt);
  if (!folders) co_return std::unexpected(folders.error());
  std::vector<std::string> child = folder.segments;
  child.emplace_back();
  for (const auto& item : *folders) {
    auto name = json_text_member(item, "name");
    auto child_slug = json_text_member(item, "slug");
    if (!name || !child_slug) continue;
    // A name no path may hold is left out of the listing below, and out of the cache too.
    if (listing_name_usable(*name)) {
      child.back() = *name;
      remember_item(child, CachedItem{std::move(*child_slug), *name, true});
    }
    entries.push_back(ulozto_entry(std::move(*name), item, true));
  }
  auto files = co_await list_items(ctx, *slug, "file-list", std::nullopt);
  if (!files) co_return std::unexpected(files.error());
  for (const auto& item : *files) {
    if (auto name = json_text_member(item, "name")) {
      entries.push_back(ulozto_entry(std::move(*name), item, false));
    }
  }
  co_return entries;
}

Task<CommandResult> UlozToBackend::remove_folder(const CommandContext& ctx,
                                                 const core::ServerPath& folder) {
  auto slug = co_await folder_id(ctx, folder, false);
  if (!slug) co_return slug.error();
  static constexpr std::string_view kKinds[] = {"folder-list", "file-list"};
  for (const std::string_view kind : kKinds) {
    auto items = co_await list_items(ctx, *slug, kind, std::nullopt);
    if (!items) co_return items.error();
    if (!items->empty()) {
      co_return refuse_full_folder(ctx, folder);
    }
  }
  const json body = {{"slugs", json::array({*slug})}};
  auto gone = co_await call(ctx, "DELETE", "/v5/user/" + login_segment() + "/folder-list", &body);
  co_return gone ? CommandResult::Ok : gone.error().kind;
}

Task<CloudResult<void>> UlozToBackend::delete_file_record(const CommandContext& ctx,
                                                          const json& file) {
  co_return co_await delete_slug(ctx, json_text_member(file, "slug").value_or(""));
}

Task<CommandResult> UlozToBackend::move(const CommandContext& ctx, const core::ServerPath& from_dir,
                                        std::string_view from_name, const core::ServerPath& to_dir,
                                        std::string_view to_name) {
  const auto source = core::server_path_child(from_dir, from_name);
  auto from_slug = co_await folder_id(ctx, from_dir, false);
  if (!from_slug) co_return from_slug.error();
  auto to_slug = co_await folder_id(ctx, to_dir, false);
  if (!to_slug) co_return to_slug.error();
  auto file = co_await find_in_folder(ctx, *from_slug, "file-list", from_name);
  if (!file) co_return file.error();
  if (*file) {
    json body = json::object();
    if (*from_slug != *to_slug) body["folder_slug"] = *to_slug;
    if (from_name != to_name) body["name"] = std::string(to_name);
    const std::string slug = json_text_member(**file, "slug").value_or("");
    auto changed = co_await call(
        ctx, "PATCH", "/v8/file/" + core::percent_encode_component(slug) + "/private", &body);
    co_return changed ? CommandResult::Ok : changed.error().kind;
  }
  if (!source) co_return CommandResult::Failed;
  auto folder_slug = co_await folder_id(ctx, *source, false);
  if (!folder_slug) co_return folder_slug.error();
  if (*from_slug != *to_slug) {
    const json body = {{"parent_folder_slug", *to_slug}, {"slugs", json::array({*folder_slug})}};
    auto moved = co_await call(ctx, "PATCH",
                               "/v6/user/" + login_segment() + "/folder-list/parent-folder", &body);
    if (!moved) co_return moved.error().kind;
  }
  if (from_name != to_name) {
    const json body = {{"name", std::string(to_name)}};
    auto renamed = co_await call(
        ctx, "PATCH",
        "/v7/user/" + login_segment() + "/folder/" + core::percent_encode_component(*folder_slug),
        &body);
    if (!renamed) co_return renamed.error().kind;
  }
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::ulozto
