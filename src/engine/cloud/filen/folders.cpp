// Filen folders created (each missing folder of a path, its name encrypted and hashed), removed
// to the trash or for ever when empty, and files deleted.
#include <fmt/format.h>

#include "engine/cloud/clock.hpp"
#include "engine/cloud/filen/backend.hpp"
#include "engine/cloud/request.hpp"
#include "engine/cloud/sole_item.hpp"

namespace quillon::engine::cloud::filen {

namespace {

// Milliseconds since the epoch go into a new folder's "creation" field. filen_read_folder_entry
// later reads that field back, and filen_time_from_number works out the unit from its size.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(cloud_now().time_since_epoch())
      .count();
}

}  // namespace

// The folder at the path (filen_resolve_folder): Filen keeps a file and a folder of one name
// apart, so only folders count.
Task<CloudResult<std::optional<CachedItem>>> FilenBackend::look_up_child(
    const CommandContext& ctx, const std::vector<std::string>& path, const CachedItem&) {
  // Two layers come back: the outer result fails when a listing was refused, the inner optional is
  // empty when the path simply doesn't exist. An absent folder is therefore a successful empty
  // answer, not an error. The path must have at least one segment, since its last one becomes the
  // item's name.
  auto existing = co_await filen_resolve_folder(ctx, path);
  if (!existing) co_return std::unexpected(fail(ctx, existing.error()));
  if (!*existing) co_return std::optional<CachedItem>();
  co_return CachedItem{std::move(**existing), path.back(), true};
}

// The folder's name sealed and hashed, a new UUID (or the one the reply confirms), and the
// name added to the search index.
Task<CloudResult<std::string>> FilenBackend::make_folder(const CommandContext& ctx,
                                                         const std::vector<std::string>& path,
                                                         const CachedItem& parent) {
  const std::string& name = path.back();
  // The uuid is picked on this side before the request, so there is an id to return even if the
  // reply names none.
  std::string uuid = filen_random_uuid();
  const json metadata = {{"creation", now_ms()}, {"name", name}};
  // The keyring decides the form of the sealed text: under the DEK if there is one, else under the
  // first master key. With neither, nothing is sent, so a folder is never created with a readable
  // name.
  const auto sealed = filen_encrypt_metadata(keys_, filen_compact_json(metadata));
  if (!sealed) {
    cloud_log_error(ctx, "Filen sent no key to encrypt names with");
    co_return std::unexpected(CommandResult::Failed);
  }
  // The hash is taken from the plain name, because the sealed text differs on each call and
  // couldn't be compared. It ignores case: "Photos" and "photos" hash alike, while the sealed
  // metadata keeps the spelling.
  const json body = {{"name", *sealed},
                     {"nameHashed", filen_hash_name(keys_, name)},
                     {"parent", parent.id},
                     {"uuid", uuid}};
  auto created = co_await filen_api_request(ctx, "POST", "/v3/dir/create", &body);
  if (!created) co_return std::unexpected(fail(ctx, created.error()));
  // The reply's uuid replaces ours only if it is a string that passes filen_is_valid_id; a missing
  // or malformed one leaves ours in place.
  if (created->is_object()) {
    const auto confirmed = created->find("uuid");
    if (confirmed != created->end() && confirmed->is_string() &&
        filen_is_valid_id(confirmed->get_ref<const std::string&>())) {
      uuid = confirmed->get<std::string>();
    }
  }
  co_await filen_search_index_add(ctx, uuid, name, "directory");
  co_return uuid;
}

// Finds the folder by name in its parent, checks that it is empty, then removes it by uuid. The
// path needs at least one segment, because the last is split off as the name to look for.
Task<CommandResult> FilenBackend::remove_folder(const CommandContext& ctx,
                                                const core::ServerPath& folder) {
  core::ServerPath above = folder;
  above.segments.pop_back();
  const std::string& leaf = folder.segments.back();
  auto found = co_await filen_find_item(ctx, above, leaf);
  if (!found) co_return fail(ctx, found.error());
  // Only the folder matches are handed over, so a file of the same name neither blocks the removal
  // nor gets picked.
  auto sole = cloud_sole_item(ctx, found->folder, found->folders_named,
                              core::server_path_display(folder), leaf);
  if (!sole) co_return sole.error();
  const std::string uuid = (*sole)->uuid;
  auto content = co_await filen_list_folder(ctx, uuid, folder.segments);
  if (!content) co_return fail(ctx, content.error());
  // item_count includes items that couldn't be decrypted or whose names were dropped, so a folder
  // whose visible listing is empty can still be refused as full.
  if (content->item_count > 0) {
    co_return refuse_full_folder(ctx, folder);
  }
  const json body = {{"uuid", uuid}};
  const char* target = hard_delete_setting() == "1" ? "/v3/dir/delete/permanent" : "/v3/dir/trash";
  auto removed = co_await filen_api_request(ctx, "POST", target, &body);
  if (!removed) co_return fail(ctx, removed.error());
  // The cache maps paths to uuids and would go on resolving this path to the removed folder, so it
  // is emptied as a whole.
  folder_cache_.clear();
  co_return CommandResult::Ok;
}

// Works like remove_folder, but on the file matches and with no check of content. The path cache
// stays as it is because listings put only folders into it.
Task<CommandResult> FilenBackend::delete_file(const CommandContext& ctx,
                                              const core::ServerPath& directory,
                                              const std::string& name) {
  auto found = co_await filen_find_item(ctx, directory, name);
  if (!found) co_return fail(ctx, found.error());
  auto sole = cloud_sole_item(ctx, found->file, found->files_named,
                              core::server_path_format_file(directory, name), name);
  if (!sole) co_return sole.error();
  const json body = {{"uuid", (*sole)->uuid}};
  // Only the exact setting "1" deletes for ever; every other value, an empty one included, moves
  // the file to the trash.
  const char* target =
      hard_delete_setting() == "1" ? "/v3/file/delete/permanent" : "/v3/file/trash";
  auto removed = co_await filen_api_request(ctx, "POST", target, &body);
  if (!removed) co_return fail(ctx, removed.error());
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::filen
