// Internxt folders created, emptied folders removed, files deleted, and items renamed in place
// or moved.
#include <fmt/format.h>

#include "core/local_path.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/folder_removal.hpp"
#include "engine/cloud/internxt/backend.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/sole_item.hpp"

namespace quillon::engine::cloud::internxt {

// The folder at the path (internxt_resolve_folder_path); files do not count.
Task<CloudResult<std::optional<CachedItem>>> InternxtBackend::look_up_child(
    const CommandContext& ctx, const std::vector<std::string>& path, const CachedItem&) {
  // The path must not be empty, because its last segment becomes the item's name below. The parent
  // argument goes unused: the walk starts from the whole path and takes known folders from the
  // path cache.
  auto existing = co_await internxt_resolve_folder_path(ctx, path);
  if (!existing) co_return std::unexpected(fail(existing.error()));
  // Absence is a successful answer holding an empty optional, kept apart from a failed lookup, so
  // a caller can tell "not there yet" from "could not find out".
  if (!*existing) co_return std::optional<CachedItem>();
  co_return CachedItem{std::move(**existing), path.back(), true};
}

// The new folder's UUID, which the reply must confirm.
Task<CloudResult<std::string>> InternxtBackend::make_folder(const CommandContext& ctx,
                                                            const std::vector<std::string>& path,
                                                            const CachedItem& parent) {
  // The clock is read once, so that the creation and modification times of a new folder are
  // identical.
  const std::string now = internxt_time_text(cloud_now());
  const json body = {{"plainName", path.back()},
                     {"parentFolderUuid", parent.id},
                     {"creationTime", now},
                     {"modificationTime", now}};
  auto created = co_await internxt_drive_json(ctx, "POST", "/folders", &body);
  if (!created) co_return std::unexpected(fail(created.error()));
  const auto uuid = created->is_object() ? created->find("uuid") : created->end();
  // The type test has to come before get_ref, which throws when the value isn't a string. The ID's
  // characters are checked because it is later put unescaped into request paths such as
  // /folders/{uuid}.
  if (!created->is_object() || uuid == created->end() || !uuid->is_string() ||
      !internxt_is_valid_id(uuid->get_ref<const std::string&>())) {
    co_return std::unexpected(cloud_log_refusal(ctx, "Internxt didn't confirm the new folder"));
  }
  co_return uuid->get<std::string>();
}

// Works on files only: a folder of the same name is passed over, since found->file and
// found->files_named count files alone. The path cache is left as it is, because it holds folders.
Task<CommandResult> InternxtBackend::delete_file(const CommandContext& ctx,
                                                 const core::ServerPath& directory,
                                                 const std::string& name) {
  auto found = co_await internxt_find_item(ctx, directory, name);
  if (!found) co_return fail(found.error());
  // The count goes along with the pointer: two files named a.txt give the first of them and 2. The
  // pointer leads into found->items, so found must stay alive until the UUID has been used.
  auto sole = cloud_sole_item(ctx, found->file, found->files_named,
                              core::server_path_format_file(directory, name), name);
  if (!sole) co_return sole.error();
  auto removed =
      co_await internxt_drive_json(ctx, "DELETE", fmt::format("/files/{}", (*sole)->uuid));
  if (!removed) co_return fail(removed.error());
  co_return CommandResult::Ok;
}

// Finds the folder in its parent's listing, makes sure that it is empty, and only then sends the
// DELETE. A folder with content is refused and stays untouched.
Task<CommandResult> InternxtBackend::remove_folder(const CommandContext& ctx,
                                                   const core::ServerPath& folder) {
  // The folder needs at least one segment, as the last one is split off here: a/b/c becomes the
  // parent a/b and the leaf c. The root therefore can't be passed in.
  core::ServerPath above = folder;
  above.segments.pop_back();
  const std::string& leaf = folder.segments.back();
  auto found = co_await internxt_find_item(ctx, above, leaf);
  if (!found) co_return fail(found.error());
  // The first item of the name is a folder when there is one: folders come first.
  const InternxtItem* first = found->item && found->item->is_folder ? found->item : nullptr;
  auto sole =
      cloud_sole_item(ctx, first, found->folders_named, core::server_path_display(folder), leaf);
  if (!sole) co_return sole.error();
  const std::string uuid = (*sole)->uuid;
  // The listing has to run under the context handed in as c, not under ctx: internxt_list_folder
  // adds the unsafe names it drops to that context's dropped_names, and those items are missing
  // from content->size().
  auto holds = co_await cloud_folder_holds_anything(
      ctx, [&](const CommandContext& c) -> Task<CloudResult<std::size_t>> {
        auto content = co_await internxt_list_folder(c, folder.segments, uuid);
        if (!content) co_return std::unexpected(content.error());
        co_return content->size();
      });
  if (!holds) co_return fail(holds.error());
  if (*holds) co_return refuse_full_folder(ctx, folder);
  auto removed = co_await internxt_drive_json(ctx, "DELETE", fmt::format("/folders/{}", uuid));
  if (!removed) co_return fail(removed.error());
  // Paths below the removed folder may be cached too, so the whole cache goes. A stale entry would
  // keep resolving to a UUID that no longer exists.
  folder_cache_.clear();
  co_return CommandResult::Ok;
}

// Errors are returned without passing through fail(), because move() does that itself for all its
// requests. The type is sent even when it is empty, so renaming a.txt to a also clears the old
// extension.
Task<CloudResult<void>> InternxtBackend::internxt_set_file_name(const CommandContext& ctx,
                                                                const std::string& uuid,
                                                                std::string_view name) {
  const auto [plain, type] = internxt_split_name(name);
  const json body = {{"plainName", plain}, {"type", type}};
  auto renamed =
      co_await internxt_drive_json(ctx, "PUT", fmt::format("/files/{}/meta", uuid), &body);
  if (!renamed) co_return std::unexpected(renamed.error());
  co_return CloudResult<void>{};
}

// Looks up both ends before changing anything, then sends a single request: a PATCH when the
// parent folder changes, with the new name in the same body, or a PUT to the meta address for a
// rename in place.
Task<CommandResult> InternxtBackend::move(const CommandContext& ctx,
                                          const core::ServerPath& from_dir,
                                          std::string_view from_name,
                                          const core::ServerPath& to_dir,
                                          std::string_view to_name) {
  const std::string from_text = core::server_path_format_file(from_dir, from_name);
  if (!core::is_safe_local_file_name(to_name)) {
    co_return cloud_log_refusal(ctx, fmt::format("Invalid file name: {}", to_name));
  }
  auto source = co_await internxt_find_item(ctx, from_dir, from_name);
  if (!source) co_return fail(source.error());
  if (source->item == nullptr)
    co_return cloud_log_refusal(ctx, fmt::format("Not found: {}", from_text));
  // With a folder and a file of the same name, this is the folder, since listings put folders
  // first.
  const InternxtItem item = *source->item;
  // This also resolves the destination folder: folder_uuid is filled in even when nothing there
  // has the new name, while a missing destination folder ends the move here.
  auto target = co_await internxt_find_item(ctx, to_dir, to_name);
  if (!target) co_return fail(target.error());
  // Folders are compared by UUID rather than by path text, so the choice of request follows what
  // the service sees.
  const bool moves = target->folder_uuid != source->folder_uuid;
  const bool new_name = to_name != from_name;
  if (!moves && !new_name) co_return CommandResult::Ok;
  // A file or a folder under the new name blocks the move; nothing is overwritten.
  if (target->item && target->item->uuid != item.uuid) {
    co_return cloud_log_refusal(ctx, fmt::format("{} already exists.", to_name));
  }
  CloudResult<void> done;
  if (moves) {
    json body = {{"destinationFolder", target->folder_uuid}};
    if (new_name && item.is_folder) body["name"] = std::string(to_name);
    // A file's name travels in two fields: report.pdf becomes name "report" and type "pdf". A
    // folder keeps its dots in one name, and an unchanged name is not sent at all.
    if (new_name && !item.is_folder) {
      const auto [plain, type] = internxt_split_name(to_name);
      body["name"] = plain;
      body["type"] = type;
    }
    auto moved = co_await internxt_drive_json(
        ctx, "PATCH", fmt::format("/{}/{}", item.is_folder ? "folders" : "files", item.uuid),
        &body);
    if (!moved) done = std::unexpected(moved.error());
  } else if (item.is_folder) {
    const json body = {{"plainName", std::string(to_name)}};
    auto renamed =
        co_await internxt_drive_json(ctx, "PUT", fmt::format("/folders/{}/meta", item.uuid), &body);
    if (!renamed) done = std::unexpected(renamed.error());
  } else {
    done = co_await internxt_set_file_name(ctx, item.uuid, to_name);
  }
  if (!done) co_return fail(done.error());
  // A moved or renamed folder changes the path of everything beneath it, so no cached path can be
  // kept.
  folder_cache_.clear();
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::internxt
