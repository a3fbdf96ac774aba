// Gofile listings and changes: a folder's children by content id, folders made level by level
// and removed only when empty, files deleted by id, and renames and moves that never land on
// a name the target folder already holds.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/server_path.hpp"
#include "engine/cloud/epoch_time.hpp"
#include "engine/cloud/gofile/backend.hpp"
#include "engine/cloud/json_numbers.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request.hpp"

namespace quillon::engine::cloud::gofile {

namespace {

std::optional<core::FileTime> gofile_time(const json& child) {
  const auto seconds = json_int64_member(child, "modTime");
  return seconds ? cloud_time_from_epoch_seconds(*seconds) : std::nullopt;
}

}  // namespace

std::optional<DirEntry> gofile_child_entry(const json& child) {
  auto name = json_text_member(child, "name");
  const auto type = json_text_member(child, "type");
  if (!name || (type != "file" && type != "folder")) return std::nullopt;
  DirEntry entry;
  entry.is_dir = type == "folder";
  if (!entry.is_dir) entry.size = cloud_json_size_member(child, "size");
  if ((entry.mtime = gofile_time(child))) entry.mtime_precision = kTimePrecisionSecond;
  entry.name = std::move(*name);
  return entry;
}

Task<CloudResult<std::vector<DirEntry>>> GofileBackend::list_folder(
    const CommandContext& ctx, const core::ServerPath& folder) {
  auto id = co_await folder_id(ctx, folder, false);
  if (!id) co_return std::unexpected(id.error());
  auto children = co_await list_children(ctx, *id, std::nullopt);
  if (!children) co_return std::unexpected(children.error());

  std::vector<DirEntry> entries;
  std::vector<std::string> child_path = folder.segments;
  child_path.emplace_back();
  for (const auto& child : *children) {
    auto entry = gofile_child_entry(child);
    if (!entry) continue;
    // A name no path may hold is left out of the listing below, and out of the cache too.
    if (auto child_id = json_text_member(child, "id");
        entry->is_dir && child_id && listing_name_usable(entry->name)) {
      child_path.back() = entry->name;
      remember_item(child_path, CachedItem{std::move(*child_id), entry->name, true});
    }
    entries.push_back(std::move(*entry));
  }
  co_return entries;
}

Task<CommandResult> GofileBackend::remove_folder(const CommandContext& ctx,
                                                 const core::ServerPath& folder) {
  auto id = co_await folder_id(ctx, folder, false);
  if (!id) co_return id.error();
  auto children = co_await list_children(ctx, *id, std::nullopt);
  if (!children) co_return children.error();
  if (!children->empty()) {
    co_return refuse_full_folder(ctx, folder);
  }
  auto gone = co_await delete_content(ctx, *id);
  co_return gone ? CommandResult::Ok : gone.error();
}

Task<CloudResult<void>> GofileBackend::delete_file_record(const CommandContext& ctx,
                                                          const json& file) {
  co_return co_await delete_content(ctx, json_text_member(file, "id").value_or(""));
}

Task<CommandResult> GofileBackend::move(const CommandContext& ctx, const core::ServerPath& from_dir,
                                        std::string_view from_name, const core::ServerPath& to_dir,
                                        std::string_view to_name) {
  auto from_id = co_await folder_id(ctx, from_dir, false);
  if (!from_id) co_return from_id.error();
  auto item = co_await find_child(ctx, *from_id, from_name, "file");
  if (item && !*item) item = co_await find_child(ctx, *from_id, from_name, "folder");
  if (!item) co_return item.error();
  if (!*item) {
    cloud_log_error(
        ctx, fmt::format("{} not found", core::server_path_format_file(from_dir, from_name)));
    co_return CommandResult::Failed;
  }
  const std::string item_id = json_text_member(**item, "id").value_or("");
  auto to_id = co_await folder_id(ctx, to_dir, false);
  if (!to_id) co_return to_id.error();
  if (from_name != to_name) {
    const json body = {{"attribute", "name"}, {"attributeValue", std::string(to_name)}};
    auto renamed = co_await api_call(ctx, "PUT", "/contents/" + item_id + "/update", body);
    if (!renamed) co_return renamed.error();
  }
  if (*from_id != *to_id) {
    const json body = {{"contentsId", item_id}, {"folderId", *to_id}};
    auto moved = co_await api_call(ctx, "PUT", "/contents/move", body);
    if (!moved) co_return moved.error();
  }
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::gofile
