// Seafile renames and moves: Seafile has separate calls for files and folders and for renames
// and moves, and a move keeps the item's name, so one rename is put together from them.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/server_path.hpp"
#include "engine/cloud/rename_log.hpp"
#include "engine/cloud/seafile/backend.hpp"

namespace quillon::engine::cloud::seafile {

namespace {

// Body for seafile_file_operation; the file is named by the request's path, so only the new name
// is needed here.
json rename_body(const std::string& new_name) {
  json body = json::object();
  body["operation"] = "rename";
  body["newname"] = new_name;
  return body;
}

// Names a library and a folder but no new file name, which is why move may need a rename
// afterwards.
json move_body(const std::string& target_id, const std::string& target_parent) {
  json body = json::object();
  body["operation"] = "move";
  body["dst_repo"] = target_id;
  body["dst_dir"] = target_parent;
  return body;
}

std::string batch_move_body(const std::string& source_id, const std::string& source_parent,
                            const std::string& name, const std::string& target_id,
                            const std::string& target_parent) {
  // ordered_json writes keys in the order they are added; plain json would sort them and put the
  // "dst_" keys first. Being a different type, it is returned as text.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["src_repo_id"] = source_id;
  body["src_parent_dir"] = source_parent;
  body["src_dirents"] = nlohmann::ordered_json::array();
  body["src_dirents"].push_back(name);
  body["dst_repo_id"] = target_id;
  body["dst_parent_dir"] = target_parent;
  return body.dump();
}

// "{parent}/{name}" with the parent's trailing "/" characters removed.
std::string child_path(std::string_view parent, std::string_view name) {
  while (parent.ends_with('/')) parent.remove_suffix(1);
  // Stripping the slashes makes the root work like any other parent: "/" and "a" give "/a", and
  // "/docs/" and "a" give "/docs/a".
  return fmt::format("{}/{}", parent, name);
}

// The full remote path of an item inside a library.
std::string full_path(std::string_view library, std::string_view inner) {
  // For messages only. In the library "Work", "/" gives "/Work" and "/docs" gives "/Work/docs".
  return inner == "/" ? fmt::format("/{}", library) : fmt::format("/{}{}", library, inner);
}

// The random number is padded to 16 hex digits, so the name has a fixed length of 30 characters.
std::string temporary_name() { return fmt::format(".quillon-move-{:016x}", random_u64()); }

}  // namespace

// Checks come before changes: both libraries are opened, the source is found and the target name
// is seen to be free before anything is created or renamed. The item's kind and whether its parent
// stays the same then choose the calls.
Task<CommandResult> SeafileBackend::move(const CommandContext& ctx,
                                         const core::ServerPath& from_dir,
                                         std::string_view from_name, const core::ServerPath& to_dir,
                                         std::string_view to_name) {
  const std::string source_display = core::server_path_format_file(from_dir, from_name);
  const std::string target_display = core::server_path_format_file(to_dir, to_name);
  const SeafilePath source = seafile_path(from_dir.segments, from_name);
  const SeafilePath target = seafile_path(to_dir.segments, to_name);
  if (source.inner == "/" || target.inner == "/") {
    cloud_log_error(ctx, "Libraries can't be renamed or moved here.");
    co_return CommandResult::Failed;
  }
  auto source_id = co_await seafile_open_library(ctx, source.library);
  if (!source_id) co_return source_id.error().kind;
  auto target_id = co_await seafile_open_library(ctx, target.library);
  if (!target_id) co_return target_id.error().kind;
  const auto [source_parent, source_name] = seafile_split_parent(source.inner);
  const auto [target_parent, target_name] = seafile_split_parent(target.inner);

  // One listing of the source folder serves three purposes: it proves the item exists, tells its
  // kind and, for a rename in place, shows whether the new name is taken.
  auto listing = co_await seafile_list_folder(ctx, *source_id, source_parent);
  if (!listing) co_return listing.error().kind;
  if (!listing->found) {
    cloud_log_error(ctx, fmt::format("Folder not found: {}", core::server_path_display(from_dir)));
    co_return CommandResult::Failed;
  }
  const auto entry = seafile_listing_find_name(listing->entries, source_name);
  if (!entry) {
    cloud_log_error(ctx, fmt::format("Not found: {}", source_display));
    co_return CommandResult::Failed;
  }
  const auto type = entry->find("type");
  // An entry without a string type is handled as a file.
  const bool is_folder = type != entry->end() && type->is_string() && *type == "dir";
  // Both the library and the parent must match; equal paths in two libraries are a real move.
  const bool same_place = *source_id == *target_id && source_parent == target_parent;
  // A rename in place never replaces what the folder holds either.
  if (same_place && seafile_listing_has_name(listing->entries, target_name)) {
    co_return cloud_refuse_taken(ctx, target_display);
  }

  if (is_folder && same_place) {
    auto renamed = co_await seafile_rename_folder(ctx, *source_id, source.inner, target_name);
    co_return renamed ? CommandResult::Ok : renamed.error().kind;
  }
  // Placed after the in-place branch, so version 6 can still rename folders, and before the target
  // folders are made, so a refusal leaves nothing behind.
  if (is_folder && is_version_6_) {
    cloud_log_error(ctx,
                    "This Seafile server (version 6) can't move folders. Rename it in place "
                    "instead.");
    co_return CommandResult::Failed;
  }
  if (!same_place) {
    // A move never replaces what the target folder holds.
    auto present = co_await seafile_list_folder(ctx, *target_id, target_parent);
    if (!present) co_return present.error().kind;
    // A target folder that does not exist yet has an empty listing, so this check passes and the
    // folder is made next.
    if (seafile_listing_has_name(present->entries, target_name)) {
      co_return cloud_refuse_taken(ctx, target_display);
    }
    auto made = co_await seafile_make_folders(ctx, *target_id, target_parent);
    if (!made) co_return made.error().kind;
  }
  if (is_folder) {
    const CommandResult result =
        co_await move_folder(ctx, *source_id, source.library, source_parent, source_name,
                             *target_id, target.library, target_parent, target_name);
    co_return result;
  }
  if (same_place) {
    const json body = rename_body(target_name);
    auto renamed = co_await seafile_file_operation(ctx, *source_id, source.inner, body);
    co_return renamed ? CommandResult::Ok : renamed.error().kind;
  }
  // Only files going to another folder or library get here. Moving "/a/x.txt" to "/b/y.txt" first
  // brings it to "/b/x.txt", and the rename below makes it "y.txt".
  const json body = move_body(*target_id, target_parent);
  auto moved = co_await seafile_file_operation(ctx, *source_id, source.inner, body);
  if (!moved) co_return moved.error().kind;
  // Without a string "obj_name" in the reply, the file is assumed to have kept its name.
  std::string moved_name = source_name;
  if (moved->is_object()) {
    if (const auto name = moved->find("obj_name"); name != moved->end() && name->is_string()) {
      moved_name = name->get<std::string>();
    }
  }
  if (moved_name == target_name) co_return CommandResult::Ok;
  // The server gave the moved file another name; the target name was free before the move.
  const std::string moved_path = child_path(target_parent, moved_name);
  const json second = rename_body(target_name);
  // Addressed to the target library, where the file now is. If this fails, the file stays in the
  // target folder under `moved_name`.
  auto renamed = co_await seafile_file_operation(ctx, *target_id, moved_path, second);
  co_return renamed ? CommandResult::Ok : renamed.error().kind;
}

// Three requests: rename to the temporary name, move, rename to the final name. Taking "Photos"
// from "/a" to "/b" as "Pics" passes through "/a/.quillon-move-…" and "/b/.quillon-move-…". If the
// move fails, the last rename restores "Photos" in "/a" instead.
Task<CommandResult> SeafileBackend::move_folder(
    const CommandContext& ctx, const std::string& source_id, const std::string& source_library,
    const std::string& source_parent, const std::string& source_name, const std::string& target_id,
    const std::string& target_library, const std::string& target_parent,
    const std::string& target_name) {
  // The folder travels under a name nobody uses, so that it cannot meet one of the same name
  // on the way.
  const std::string temporary = temporary_name();
  const std::string source_path = child_path(source_parent, source_name);
  auto hidden = co_await seafile_rename_folder(ctx, source_id, source_path, temporary);
  if (!hidden) co_return hidden.error().kind;
  auto moved = co_await seafile_send_checked(
      ctx,
      seafile_call("POST", "api/v2.1/repos/sync-batch-move-item/", {},
                   batch_move_body(source_id, source_parent, temporary, target_id, target_parent),
                   "application/json"));
  // Where the folder stands now, and the name it must end with.
  const bool arrived = moved.has_value();
  // These four must switch together: a target path used with the source library's id would address
  // the wrong folder.
  const std::string& library = arrived ? target_library : source_library;
  const std::string& parent = arrived ? target_parent : source_parent;
  const std::string& final_name = arrived ? target_name : source_name;
  const std::string& library_id = arrived ? target_id : source_id;
  const std::string held_path = child_path(parent, temporary);
  auto named = co_await seafile_rename_folder(ctx, library_id, held_path, final_name);
  // A failed last rename leaves the folder under its temporary name, so the message gives its full
  // path and the name to restore.
  if (!named) {
    cloud_log_error(ctx, fmt::format("The folder is left as {}. Rename it to {}.",
                                     full_path(library, held_path), final_name));
    // After a successful move this failure is the result. After a failed one, the move's own error
    // is returned below, as that was the first cause.
    if (arrived) co_return named.error().kind;
  }
  co_return arrived ? CommandResult::Ok : moved.error().kind;
}

}  // namespace quillon::engine::cloud::seafile
