// OpenDrive folders: a folder's items read by its id, folder paths resolved through the path
// cache (made when asked), items found by name, and the listing and the folder and file
// operations on them.
#include <fmt/format.h>

#include "core/percent.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/new_item_id.hpp"
#include "engine/cloud/opendrive/backend.hpp"
#include "engine/cloud/rename_log.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"

namespace quillon::engine::cloud::opendrive {

namespace {

// Works on folders and files by first turning names into service ids through listings. list_folder
// fetches and reads one folder; list_children and list_entries build on it, and both reduce its
// items to folders for path lookups. find_item matches a name among a folder's entries, and move
// uses it for both ends before choosing its request. Bodies carry an empty "session_id" that
// opendrive_call fills in, and a name that isn't found is logged and answered with Failed.
CommandResult missing(const CommandContext& ctx, std::string shown) {
  cloud_log_error(ctx, fmt::format("{} doesn't exist.", shown));
  return CommandResult::Failed;
}

}  // namespace

// The id is taken by value so that the coroutine owns it across its suspensions. A failed request,
// an unreadable body and a reply that isn't a listing each come back as an error, never as an
// empty folder.
Task<CloudResult<std::vector<CloudListItem>>> OpenDriveBackend::list_folder(
    const CommandContext& ctx, std::string id) {
  auto reply = co_await opendrive_call(
      ctx, "GET", "/folder/list.json/{sid}/" + core::percent_encode_component(id));
  if (!reply) co_return std::unexpected(reply.error());
  auto text = co_await cloud_read_body(std::move(*reply), ctx);
  if (!text) co_return std::unexpected(text.error());
  co_return with_usable_names(ctx, cloud_json_read_result(ctx, opendrive_read_listing(*text)));
}

// The folders of a folder: a path is walked through folders only, a file of the same name
// stands aside.
Task<CloudResult<std::vector<CachedItem>>> OpenDriveBackend::list_children(
    const CommandContext& ctx, const std::vector<std::string>&, const CachedItem& item) {
  // The path argument stays unnamed because the id alone addresses the folder.
  auto items = co_await list_folder(ctx, item.id);
  if (!items) co_return std::unexpected(items.error());
  std::erase_if(*items, [](const CloudListItem& i) { return !i.is_dir; });
  co_return cached_children(*items);
}

// Makes only the last segment of path, so path must not be empty and parent must already have an
// id. The result is the new folder's own id.
Task<CloudResult<std::string>> OpenDriveBackend::make_folder(const CommandContext& ctx,
                                                             const std::vector<std::string>& path,
                                                             const CachedItem& parent) {
  const json body{
      {"folder_is_public", 0},  {"folder_name", path.back()}, {"folder_public_display", 0},
      {"folder_public_dnl", 0}, {"folder_public_upl", 0},     {"folder_sub_parent", parent.id},
      {"session_id", ""}};
  auto made = co_await opendrive_call_json(ctx, "POST", "/folder.json", body);
  if (!made) co_return std::unexpected(made.error());
  co_return cloud_new_item_id(ctx, json_text_member(*made, "FolderID"),
                              "OpenDrive returned no ID for the new folder.");
}

// Separates three outcomes: an error when the listing fails or the name is ambiguous, a Found
// without an item when nothing has the name, and a Found with the item. Callers must therefore
// test both the result and its item.
Task<CloudResult<OpenDriveBackend::Found>> OpenDriveBackend::find_item(
    const CommandContext& ctx, const core::ServerPath& folder, std::string_view name) {
  auto listed = co_await folder_entries(ctx, folder);
  if (!listed) co_return std::unexpected(listed.error());
  auto picked = opendrive_find_by_name(listed->items, name);
  if (!picked) {
    cloud_log_error(ctx, std::move(picked.error()));
    co_return std::unexpected(CommandResult::Failed);
  }
  // picked holds its own copy of the item, so moving the list it was found in doesn't affect it.
  co_return Found{std::move(listed->id), std::move(listed->items), std::move(*picked)};
}

// Answers with files and folders, and passes the folders on to remember_children along the way, so
// that a listing also serves later path lookups.
Task<CloudResult<std::vector<CloudListItem>>> OpenDriveBackend::list_entries(
    const CommandContext& ctx, const core::ServerPath& folder, const std::string& id) {
  auto items = co_await list_folder(ctx, id);
  if (!items) co_return std::unexpected(items.error());
  // The filter works on a copy because the full list is still to be returned. From a folder "a"
  // and a file "b.txt", only "a" is remembered while both are returned.
  std::vector<CloudListItem> folders = *items;
  std::erase_if(folders, [](const CloudListItem& i) { return !i.is_dir; });
  remember_children(folder.segments, cached_children(folders));
  co_return items;
}

// Folders and files have separate endpoints, so item.is_dir has to be right for the id. A folder's
// id travels in a JSON body, a file's in the path, where it must be percent-encoded.
Task<CommandResult> OpenDriveBackend::delete_item(const CommandContext& ctx,
                                                  const CachedItem& item) {
  if (item.is_dir) {
    const json body{{"folder_id", item.id}, {"session_id", ""}};
    auto removed = co_await opendrive_call(ctx, "POST", "/folder/remove.json", body);
    co_return removed ? CommandResult::Ok : removed.error();
  }
  auto deleted = co_await opendrive_call(
      ctx, "DELETE", "/file.json/{sid}/" + core::percent_encode_component(item.id));
  co_return deleted ? CommandResult::Ok : deleted.error();
}

Task<CommandResult> OpenDriveBackend::run_delete_files(const CommandContext& ctx,
                                                       const core::ServerPath& directory,
                                                       const std::vector<std::string>& names) {
  // Decides for one name which item is deleted. It gets the items as an argument, so one listing
  // can serve all the names.
  const PickFile pick = [&](const std::vector<CloudListItem>& items,
                            const std::string& name) -> CloudResult<CachedItem> {
    auto picked = opendrive_find_by_name(items, name);
    if (!picked) {
      cloud_log_error(ctx, std::move(picked.error()));
      return std::unexpected(CommandResult::Failed);
    }
    // A folder found under the name counts as missing here, which keeps a file deletion from
    // removing a folder.
    if (!*picked || (*picked)->is_dir) {
      return std::unexpected(missing(ctx, core::server_path_format_file(directory, name)));
    }
    // The false marks a file, which is what sends delete_item to its file request.
    return CachedItem{(*picked)->id, (*picked)->name, false};
  };
  co_return co_await delete_in_one_listing(ctx, directory, names, pick);
}

Task<CommandResult> OpenDriveBackend::move(const CommandContext& ctx,
                                           const core::ServerPath& from_dir,
                                           std::string_view from_name,
                                           const core::ServerPath& to_dir,
                                           std::string_view to_name) {
  // size() counts bytes, not letters: 128 letters of two bytes each make 256 and are refused. The
  // test stands before the lookups, so a name that is too long costs no request.
  if (to_name.size() > kMaxNameBytes) {
    cloud_log_error(ctx, "This name is too long for OpenDrive (255 bytes at most).");
    co_return CommandResult::Failed;
  }
  // The source is looked up before the target, so a missing source is reported even when the new
  // name is taken as well.
  auto source = co_await find_item(ctx, from_dir, from_name);
  if (!source) co_return source.error();
  if (!source->item) co_return missing(ctx, core::server_path_format_file(from_dir, from_name));
  const CloudListItem item = *source->item;
  auto target = co_await find_item(ctx, to_dir, to_name);
  if (!target) co_return target.error();
  // Nothing is replaced: only the item itself may hold the name (a change of case).
  if (target->item && target->item->id != item.id) {
    co_return cloud_refuse_taken(ctx, to_dir, to_name);
  }
  // Folder ids are compared rather than paths, so two spellings of one folder still count as a
  // rename in place.
  const bool stays = source->folder == target->folder;
  const std::string name(to_name);
  std::string path;
  json body;
  // Kind and destination give four cases, each with its own endpoint and member names. A file
  // going from folder 7 to folder 9 takes the last one, with "dst_folder_id" 9 and its new name in
  // the same request, so moving and renaming are one step.
  if (item.is_dir && stays) {
    path = "/folder/rename.json";
    body = {{"folder_id", item.id}, {"folder_name", name}, {"session_id", ""}, {"sharing_id", ""}};
  } else if (item.is_dir) {
    path = "/folder/move_copy.json";
    body = {{"dst_folder_id", target->folder},
            {"folder_id", item.id},
            {"move", "true"},
            {"new_folder_name", name},
            {"session_id", ""}};
  } else if (stays) {
    path = "/file/rename.json";
    body = {{"access_folder_id", ""},
            {"file_id", item.id},
            {"new_file_name", name},
            {"session_id", ""},
            {"sharing_id", ""}};
  } else {
    path = "/file/move_copy.json";
    // The lookup above and this request are separate steps. Asking for no overwrite also covers a
    // file that takes the name in between.
    body = {{"dst_folder_id", target->folder}, {"move", "true"},   {"new_file_name", name},
            {"overwrite_if_exists", "false"},  {"session_id", ""}, {"src_file_id", item.id}};
  }
  auto sent = co_await opendrive_call(ctx, "POST", std::move(path), std::move(body));
  co_return sent ? CommandResult::Ok : sent.error();
}

}  // namespace quillon::engine::cloud::opendrive
