// HiDrive listings, page by page, and the folder and file changes.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/server_path.hpp"
#include "engine/cloud/folder_paths.hpp"
#include "engine/cloud/hidrive/backend.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/offset_pager.hpp"
#include "engine/cloud/rename_log.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"

namespace quillon::engine::cloud::hidrive {

namespace {

// "nmembers" is the total that the paging in list_folder compares with. "name" and "type" have to
// stay in the list, because hidrive_read_item drops a member that lacks either.
constexpr std::string_view kListingFields =
    "nmembers,members.name,members.type,members.id,members.size,members.mtime";

}  // namespace

// The callback fetches one page for a given offset and the pager joins the pages. A missing folder
// travels through the `missing` flag, so that it is reported once, after the paging, with the
// folder's displayed path.
Task<CloudResult<std::vector<DirEntry>>> HiDriveBackend::list_folder(
    const CommandContext& ctx, const core::ServerPath& folder) {
  const std::string where = path_of(folder.segments);
  bool missing = false;
  auto pages = co_await cloud_fetch_offset_pages<DirEntry>(
      ctx, [&](std::uint64_t offset) -> Task<CloudResult<OffsetPage<DirEntry>>> {
        // "limit" holds the offset and the page size together: "0,5000" for the first page,
        // "5000,5000" for an offset of 5000.
        const std::vector<QueryPair> query = {
            {"path", where},
            {"members", "all"},
            {"fields", std::string(kListingFields)},
            {"limit", fmt::format("{},{}", offset, kListingPageSize)}};
        auto reply = co_await send(ctx, "GET", "/dir", query);
        if (!reply) co_return std::unexpected(reply.error());
        OffsetPage<DirEntry> page;
        if (reply->status() == 404) {
          missing = true;
          co_return page;
        }
        auto value = co_await cloud_parse_checked_json(std::move(*reply), ctx);
        if (!value) co_return std::unexpected(value.error());
        if (const json* members = json_member(*value, "members"); members && members->is_array()) {
          // Counts the members as the server sent them, including those dropped below. Counting
          // only the kept entries would make a full page look short and end the listing early.
          page.count = members->size();
          for (const auto& member : *members) {
            if (auto entry = hidrive_read_item(member)) page.items.push_back(std::move(*entry));
            // Built from the raw names in their order, again with the dropped members. The "/"
            // keeps "ab", "c" apart from "a", "bc".
            page.fingerprint += json_text_member(member, "name").value_or("") + '/';
          }
        }
        const auto total = json_count_member(*value, "nmembers");
        // With 12000 members, offset 0 gives 12000 > 5000 and goes on, while offset 10000 brings
        // 2000 members, a short page, and stops. A folder of exactly 5000 stops after one page, as
        // does a reply without a total.
        page.more = page.count >= kListingPageSize && total && *total > offset + page.count;
        co_return page;
      });
  if (!pages) co_return std::unexpected(pages.error());
  if (missing) {
    co_return std::unexpected(
        cloud_log_not_found(ctx, "Folder", core::server_path_display(folder)));
  }
  co_return std::move(*pages);
}

Task<CloudResult<PathKind>> HiDriveBackend::stat_path(const CommandContext& ctx,
                                                      const std::vector<std::string>& path) {
  co_return co_await stat(ctx, path_of(path));
}

// The result is an empty string because items are addressed by path here and there is no ID to
// hand back. The parent isn't needed for the same reason.
Task<CloudResult<std::string>> HiDriveBackend::make_folder(const CommandContext& ctx,
                                                           const std::vector<std::string>& path,
                                                           const CachedItem&) {
  auto made = co_await make_folders(ctx, path);
  if (!made) co_return std::unexpected(made.error());
  co_return std::string();
}

// "recursive" is "false" so that the server refuses a folder that still has content. That refusal
// arrives as a 409 and is reported as a full folder.
Task<CommandResult> HiDriveBackend::remove_folder(const CommandContext& ctx,
                                                  const core::ServerPath& folder) {
  const std::vector<QueryPair> query = {{"path", path_of(folder.segments)}, {"recursive", "false"}};
  auto reply = co_await send(ctx, "DELETE", "/dir", query);
  if (!reply) co_return reply.error();
  if (reply->status() == 409) {
    co_return refuse_full_folder(ctx, folder);
  }
  auto checked = co_await cloud_check_status(std::move(*reply), ctx);
  co_return checked ? CommandResult::Ok : checked.error();
}

Task<CommandResult> HiDriveBackend::delete_file(const CommandContext& ctx,
                                                const core::ServerPath& directory,
                                                const std::string& name) {
  const std::vector<QueryPair> query = {
      {"path", path_of(path_components_with_child(directory.segments, name))}};
  auto reply = co_await send(ctx, "DELETE", "/file", query);
  if (!reply) co_return reply.error();
  auto checked = co_await cloud_check_status(std::move(*reply), ctx);
  co_return checked ? CommandResult::Ok : checked.error();
}

// Folders and files are moved through different API paths, so the kind of the source has to be
// known first. This costs one extra request per move, and also reports a missing source before
// anything is changed.
Task<CommandResult> HiDriveBackend::move(const CommandContext& ctx,
                                         const core::ServerPath& from_dir,
                                         std::string_view from_name, const core::ServerPath& to_dir,
                                         std::string_view to_name) {
  const std::string source = path_of(path_components_with_child(from_dir.segments, from_name));
  const std::string target = path_of(path_components_with_child(to_dir.segments, to_name));
  auto kind = co_await stat(ctx, source);
  if (!kind) co_return kind.error();
  if (*kind == PathKind::None) {
    co_return cloud_log_not_found(ctx, "File", core::server_path_format_file(from_dir, from_name));
  }
  const std::vector<QueryPair> query = {{"src", source}, {"dst", target}};
  const std::string_view move = *kind == PathKind::Folder ? "/dir/move" : "/file/move";
  auto reply = co_await send(ctx, "POST", move, query);
  if (!reply) co_return reply.error();
  // A 409 is reported as the target name being taken; the existing item isn't replaced.
  if (reply->status() == 409) {
    co_return cloud_refuse_taken(ctx, to_dir, to_name);
  }
  auto checked = co_await cloud_check_status(std::move(*reply), ctx);
  co_return checked ? CommandResult::Ok : checked.error();
}

}  // namespace quillon::engine::cloud::hidrive
