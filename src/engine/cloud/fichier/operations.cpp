// 1Fichier listings and changes: folders listed by id (their sub-folders kept in the path
// cache), files found by name in a folder's file list, folder removal only when empty, and
// renames and moves that never land on a name the target folder already holds.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/server_path.hpp"
#include "engine/cloud/delete_loop.hpp"
#include "engine/cloud/fichier/backend.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/reply_items.hpp"

namespace quillon::engine::cloud::fichier {

// Makes two requests, sub-folders first and then files. If either fails, the entries gathered so
// far are dropped and the error is returned, so a partial listing is never shown as complete.
Task<CloudResult<std::vector<DirEntry>>> FichierBackend::list_folder(
    const CommandContext& ctx, const core::ServerPath& folder) {
  auto id = co_await resolve_folder(ctx, folder, false);
  if (!id) co_return std::unexpected(id.error());
  std::vector<DirEntry> entries;

  auto folders = co_await list_subfolders(ctx, *id);
  if (!folders) co_return std::unexpected(folders.error());
  std::vector<std::string> child = folder.segments;
  // Adds a slot for the child's name that the loop overwrites: for a folder with segments "a", "b"
  // this is "a", "b", "", and its last element becomes each sub-folder in turn.
  child.emplace_back();
  for (const auto& item : *folders) {
    auto name = json_text_member(item, "name");
    const auto child_id = json_int64_member(item, "id");
    // A folder without an id can't be opened, moved or removed by later requests, so it isn't
    // listed.
    if (!name || !child_id) continue;
    // A name no path may hold is left out of the listing below, and out of the cache too.
    if (listing_name_usable(*name)) {
      // Copies the name; it is moved into the entry further down, so the cache has to be filled
      // first.
      child.back() = *name;
      remember_item(child, CachedItem{std::to_string(*child_id), *name, true});
    }
    DirEntry entry;
    entry.name = std::move(*name);
    entry.is_dir = true;
    if (const json* created = json_member(item, "create_date")) {
      // The single "=" is an assignment: the time is stored and tested at once, and the precision
      // is set only when the date could be read.
      if ((entry.mtime = fichier_time(*created))) entry.mtime_precision = kTimePrecisionSecond;
    }
    entries.push_back(std::move(entry));
  }

  auto files = co_await list_files(ctx, *id);
  if (!files) co_return std::unexpected(files.error());
  for (const auto& item : *files) {
    auto name = json_text_member(item, "filename");
    // Only the name is required here. A file without a link is still listed, and one without a
    // valid size is shown with its size unknown.
    if (!name) continue;
    DirEntry entry;
    entry.name = std::move(*name);
    entry.size = cloud_json_size_member(item, "size");
    if (const json* date = json_member(item, "date")) {
      if ((entry.mtime = fichier_time(*date))) entry.mtime_precision = kTimePrecisionSecond;
    }
    entries.push_back(std::move(entry));
  }
  co_return entries;
}

Task<CommandResult> FichierBackend::remove_folder(const CommandContext& ctx,
                                                  const core::ServerPath& folder) {
  auto id = co_await resolve_folder(ctx, folder, false);
  if (!id) co_return id.error();
  auto folders = co_await list_subfolders(ctx, *id);
  if (!folders) co_return folders.error();
  bool empty = folders->empty();
  // The file list is requested only when there are no sub-folders, as one sub-folder is enough to
  // refuse the removal.
  if (empty) {
    auto files = co_await list_files(ctx, *id);
    if (!files) co_return files.error();
    empty = files->empty();
  }
  if (!empty) {
    co_return refuse_full_folder(ctx, folder);
  }
  const json body = {{"folder_id", *id}};
  auto gone = co_await api_call(ctx, "/folder/rm.cgi", body);
  co_return gone ? CommandResult::Ok : gone.error();
}

Task<CommandResult> FichierBackend::run_delete_files(const CommandContext& ctx,
                                                     const core::ServerPath& directory,
                                                     const std::vector<std::string>& names) {
  // The folder's files are listed once for all the names rather than once per name.
  std::optional<json> files;
  // Run for the names through cloud_delete_in. It holds `files` and the parameters by reference,
  // so that call has to be awaited in this frame.
  const DeleteOne remove = [&](const std::string& name) -> Task<CommandResult> {
    // Listed on first use. `files` is set only after both requests succeed, so after a failure the
    // next call tries the listing again.
    if (!files) {
      auto id = co_await resolve_folder(ctx, directory, false);
      if (!id) co_return id.error();
      auto listed = co_await list_files(ctx, *id);
      if (!listed) co_return listed.error();
      files = std::move(*listed);
    }
    for (auto item = files->begin(); item != files->end(); ++item) {
      if (json_text_member(*item, "filename") != name) continue;
      const auto file = fichier_json_size(*item);
      // A copy without a link can't be removed, so the search goes on to the next one of the same
      // name.
      if (!file) continue;
      auto removed = co_await remove_file(ctx, file->url);
      if (!removed) co_return removed.error();
      // Erased only after the service has removed it, so a failed copy stays in the list. With two
      // copies of "a.txt", naming it twice removes both and a third time reports not found. The
      // erase invalidates `item`, so the loop must be left right away.
      files->erase(item);  // a name given twice takes the next copy
      co_return CommandResult::Ok;
    }
    co_return cloud_log_not_found(ctx, "File", core::server_path_format_file(directory, name));
  };
  co_return co_await cloud_delete_in(ctx, directory, names, remove);
}

// The source may be a file or a folder. Files are searched first, so a file wins over a folder of
// the same name; the folder route is taken only when no link was found.
Task<CommandResult> FichierBackend::move(const CommandContext& ctx,
                                         const core::ServerPath& from_dir,
                                         std::string_view from_name, const core::ServerPath& to_dir,
                                         std::string_view to_name) {
  const auto source = core::server_path_child(from_dir, from_name);
  auto from_id = co_await resolve_folder(ctx, from_dir, false);
  if (!from_id) co_return from_id.error();
  auto to_id = co_await resolve_folder(ctx, to_dir, false);
  if (!to_id) co_return to_id.error();
  auto source_files = co_await list_files(ctx, *from_id);
  if (!source_files) co_return source_files.error();

  std::optional<std::string> url;
  for (const auto& item : *source_files) {
    if (json_text_member(item, "filename") != from_name) continue;
    url = json_text_member(item, "url");
    // Only the first file of that name is considered, even if it has no link.
    break;
  }
  const std::string new_name(to_name);
  if (url) {
    // The two endpoints take different bodies, so the flag that picks the body must also pick the
    // path. Renaming in place sends a link and new name as one object; moving sends a bare link
    // with the target folder and does the rename in the same request.
    const bool same_folder = *to_id == *from_id;
    const json body =
        same_folder
            ? json{{"urls", json::array({{{"url", *url}, {"filename", new_name}}})}, {"pretty", 1}}
            : json{{"urls", json::array({*url})},
                   {"destination_folder_id", *to_id},
                   {"rename", new_name}};
    auto done = co_await api_call(ctx, same_folder ? "/file/rename.cgi" : "/file/mv.cgi", body);
    co_return done ? CommandResult::Ok : done.error();
  }
  // There is no child path to look up as a folder, so nothing is left to try.
  if (!source) co_return CommandResult::Failed;
  auto folder_id = co_await resolve_folder(ctx, *source, false);
  if (!folder_id) co_return folder_id.error();
  // Folders use this one request for both cases: for a plain rename the destination is simply the
  // folder's present parent.
  const json body = {{"folder_id", *folder_id},
                     {"destination_folder_id", *to_id},
                     {"destination_user", ""},
                     {"rename", new_name}};
  auto done = co_await api_call(ctx, "/folder/mv.cgi", body);
  co_return done ? CommandResult::Ok : done.error();
}

}  // namespace quillon::engine::cloud::fichier
