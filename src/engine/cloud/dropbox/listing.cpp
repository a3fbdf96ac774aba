// Dropbox listings ("files/list_folder", then "files/list_folder/continue" with the cursor) and
// the folder and file operations, each one or two RPC calls.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/cloud/dropbox/backend.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/rename_log.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/timestamps.hpp"

namespace quillon::engine::cloud::dropbox {

std::expected<DropboxPage, std::string> dropbox_read_page(std::string& text) {
  enum Field { kTag, kName, kSize, kModified };
  static constexpr std::string_view kFields[] = {".tag", "name", "size", "client_modified"};
  static constexpr std::string_view kTop[] = {"has_more", "cursor"};
  auto read = cloud_read_json_records(text, "entries", kFields, kTop);
  if (!read) return std::unexpected(std::move(read.error()));
  DropboxPage page;
  page.skipped = cloud_take_records(*read, page.entries, [](auto f) -> std::optional<DirEntry> {
    const auto tag = f[kTag].as_text();
    const auto name = f[kName].as_text();
    if (!tag || !name || (*tag != "file" && *tag != "folder")) return std::nullopt;
    DirEntry entry;
    entry.name = dropbox_decode_name(*name);
    entry.is_dir = *tag == "folder";
    if (!entry.is_dir) {
      entry.size = cloud_json_size(f[kSize]);
      if (const auto modified = f[kModified].as_text()) {
        entry.mtime = parse_cloud_timestamp(*modified);
        if (entry.mtime) {
          entry.mtime = std::chrono::floor<std::chrono::seconds>(*entry.mtime);
          entry.mtime_precision = kTimePrecisionSecond;
        }
      }
    }
    return entry;
  });
  page.more = read->top()[0].is_true();
  page.cursor = std::string(read->top()[1].as_text().value_or(""));
  return page;
}

namespace {

// Whether a page says more follow, and its cursor: read before its entries, so that the next
// page is asked for while they are read.
struct DropboxPageHead {
  bool more = false;
  std::string cursor;
};

std::expected<DropboxPageHead, std::string> dropbox_read_page_head(std::string& text) {
  static constexpr std::string_view kTop[] = {"has_more", "cursor"};
  auto read = cloud_read_json_records(text, {}, {}, kTop);
  if (!read) return std::unexpected(std::move(read.error()));
  return DropboxPageHead{read->top()[0].is_true(),
                         std::string(read->top()[1].as_text().value_or(""))};
}

}  // namespace

Task<CloudResult<std::vector<DirEntry>>> DropboxBackend::list_folder(
    const CommandContext& ctx, const core::ServerPath& folder) {
  const std::string where = dropbox_path(folder.segments);

  std::optional<DropboxError> failed;
  std::function<Task<CloudResult<Page<DirEntry>>>(const std::optional<std::string>&)> fetch =
      [&](const std::optional<std::string>& cursor) -> Task<CloudResult<Page<DirEntry>>> {
    json argument;
    std::string endpoint = "files/list_folder";
    if (cursor) {
      endpoint = "files/list_folder/continue";
      argument = json{{"cursor", *cursor}};
    } else {
      argument = json{{"path", where}, {"recursive", false}, {"limit", 1000}};
    }
    auto reply = co_await dropbox_api_text(ctx, endpoint, argument);
    if (!reply) {
      failed = reply.error();
      co_return std::unexpected(dropbox_error_code(reply.error()));
    }
    auto head = cloud_json_read_result(ctx, dropbox_read_page_head(*reply));
    if (!head) co_return std::unexpected(head.error());
    std::optional<std::string> next;
    if (head->more) {
      if (head->cursor.empty()) co_return std::unexpected(cloud_listing_without_marker(ctx));
      next = std::move(head->cursor);
    }
    co_return cloud_page_read_later<DirEntry>(ctx, std::move(*reply), std::move(next),
                                              dropbox_read_page);
  };
  auto pages = co_await cloud_fetch_pages<DirEntry>(ctx, std::move(fetch));
  if (!pages) co_return std::unexpected(failed ? dropbox_error_code(*failed) : pages.error());
  co_return std::move(*pages);
}

Task<CloudResult<PathKind>> DropboxBackend::stat_path(const CommandContext& ctx,
                                                      const std::vector<std::string>& path) {
  if (path.empty()) co_return PathKind::Folder;  // the call does not take the root
  // Nothing at the path, or a file above it where a folder would have to be: nothing stands
  // there.
  static constexpr std::string_view kAbsent[] = {"path/not_found", "path/not_folder"};
  const json argument{{"path", dropbox_path(path)}};
  auto found = co_await dropbox_api_call(ctx, "files/get_metadata", argument, kAbsent);
  if (!found) {
    for (const auto absent : kAbsent) {
      if (dropbox_conflict_starts_with(found.error(), absent)) co_return PathKind::None;
    }
    co_return std::unexpected(dropbox_error_code(found.error()));
  }
  co_return json_text_member(*found, ".tag") == "folder" ? PathKind::Folder : PathKind::File;
}

Task<CloudResult<std::string>> DropboxBackend::make_folder(const CommandContext& ctx,
                                                           const std::vector<std::string>& path,
                                                           const CachedItem&) {
  const json argument{{"path", dropbox_path(path)}, {"autorename", false}};
  auto made = co_await dropbox_api_call(ctx, "files/create_folder_v2", argument);
  if (made || dropbox_conflict_starts_with(made.error(), "path/conflict/folder")) {
    co_return std::string();
  }
  co_return std::unexpected(dropbox_error_code(made.error()));
}

Task<CommandResult> DropboxBackend::delete_file(const CommandContext& ctx,
                                                const core::ServerPath& directory,
                                                const std::string& name) {
  const json argument{{"path", dropbox_path(directory.segments, name)}};
  auto deleted = co_await dropbox_api_call(ctx, "files/delete_v2", argument);
  co_return deleted ? CommandResult::Ok : dropbox_error_code(deleted.error());
}

Task<CommandResult> DropboxBackend::remove_folder(const CommandContext& ctx,
                                                  const core::ServerPath& folder) {
  const std::string where = dropbox_path(folder.segments);
  const json probe{{"path", where}, {"recursive", false}, {"limit", 1}};
  auto listed = co_await dropbox_api_call(ctx, "files/list_folder", probe);
  if (!listed) co_return dropbox_error_code(listed.error());
  bool empty = true;
  if (listed->is_object()) {
    const auto more = listed->find("has_more");
    const auto entries = listed->find("entries");
    if (more != listed->end() && more->is_boolean() && more->get<bool>()) empty = false;
    if (entries != listed->end() && entries->is_array() && !entries->empty()) empty = false;
  }
  if (!empty) {
    co_return refuse_full_folder(ctx, folder);
  }
  // The service removes a folder with everything in it: the check above keeps the contents.
  const json argument{{"path", where}};
  auto deleted = co_await dropbox_api_call(ctx, "files/delete_v2", argument);
  co_return deleted ? CommandResult::Ok : dropbox_error_code(deleted.error());
}

Task<CommandResult> DropboxBackend::move(const CommandContext& ctx,
                                         const core::ServerPath& from_dir,
                                         std::string_view from_name, const core::ServerPath& to_dir,
                                         std::string_view to_name) {
  const std::string to_text = core::server_path_format_file(to_dir, to_name);
  const std::string from = dropbox_path(from_dir.segments, from_name);
  const std::string to = dropbox_path(to_dir.segments, to_name);
  const json argument{{"from_path", from}, {"to_path", to}, {"autorename", false}};
  auto moved = co_await dropbox_api_call(ctx, "files/move_v2", argument);
  if (moved) co_return CommandResult::Ok;
  if (dropbox_conflict_starts_with(moved.error(), "to/conflict")) {
    cloud_log_taken(ctx, to_text);
  }
  co_return dropbox_error_code(moved.error());
}

}  // namespace quillon::engine::cloud::dropbox
