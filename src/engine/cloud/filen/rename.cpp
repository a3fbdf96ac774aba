// Renames and moves: a new name means new metadata, encrypted here, with the new name's hash;
// a move only changes the parent folder.
#include <fmt/format.h>

#include "engine/cloud/filen/backend.hpp"
#include "engine/cloud/rename_log.hpp"

namespace quillon::engine::cloud::filen {

Task<CommandResult> FilenBackend::move(const CommandContext& ctx, const core::ServerPath& from_dir,
                                       std::string_view from_name, const core::ServerPath& to_dir,
                                       std::string_view to_name) {
  auto renamed = co_await filen_rename(ctx, from_dir, from_name, to_dir, to_name);
  if (!renamed) co_return fail(ctx, renamed.error());
  co_return CommandResult::Ok;
}

Task<FilenResult<void>> FilenBackend::filen_rename(const CommandContext& ctx,
                                                   const core::ServerPath& from_dir,
                                                   std::string_view from_name,
                                                   const core::ServerPath& to_dir,
                                                   std::string_view to_name) {
  const std::string from_text = core::server_path_format_file(from_dir, from_name);
  auto source = co_await filen_find_item(ctx, from_dir, from_name);
  if (!source) co_return std::unexpected(source.error());
  if (source->file == nullptr && source->folder == nullptr) {
    cloud_log_error(ctx, fmt::format("Not found: {}", from_text));
    co_return std::unexpected(FilenFailure(CommandResult::Failed));
  }
  const bool is_file = source->file != nullptr;
  const std::string uuid = is_file ? source->file->uuid : source->folder->uuid;
  auto target = co_await filen_find_item(ctx, to_dir, to_name);
  if (!target) co_return std::unexpected(target.error());
  const bool moves = target->parent_uuid != source->parent_uuid;
  const bool new_name = to_name != from_name;
  if (!moves && !new_name) {
    folder_cache_.clear();
    co_return FilenResult<void>{};
  }
  // Filen would keep two items of one name side by side: a rename never lands on another.
  const bool taken = (target->file && target->file->uuid != uuid) ||
                     (target->folder && target->folder->uuid != uuid);
  if (taken) {
    cloud_log_taken(ctx, to_name);
    co_return std::unexpected(FilenFailure(CommandResult::Failed));
  }

  // The item's name as Filen holds it: its metadata sealed again with the name, and the name's
  // hash beside it.
  const auto write_name = [&](std::string_view name) -> Task<FilenResult<void>> {
    json metadata = is_file ? source->file->metadata : source->folder->metadata;
    metadata["name"] = std::string(name);
    const auto sealed = filen_encrypt_metadata(keys_, filen_compact_json(metadata));
    if (!sealed) {
      cloud_log_error(ctx, "Filen sent no key to encrypt names with");
      co_return std::unexpected(FilenFailure(CommandResult::Failed));
    }
    const std::string hashed = filen_hash_name(keys_, name);
    json body;
    const char* path = "/v3/dir/metadata";
    if (is_file) {
      const auto file_key = filen_parse_file_key(source->file->key);
      if (!file_key) {
        cloud_log_error(ctx, "The file's key isn't valid");
        co_return std::unexpected(FilenFailure(CommandResult::Failed));
      }
      const FilenMasterKey name_key = filen_master_key_new(crypto::text_of(*file_key));
      body = {{"uuid", uuid},
              {"name", filen_encrypt_v2(name_key.derived_key, filen_random_iv_text(), name)},
              {"nameHashed", hashed},
              {"metadata", *sealed}};
      path = "/v3/file/metadata";
    } else {
      body = {{"uuid", uuid}, {"nameHashed", hashed}, {"name", *sealed}};
    }
    auto written = co_await filen_api_request(ctx, "POST", path, &body);
    if (!written) co_return std::unexpected(written.error());
    co_return FilenResult<void>{};
  };

  if (new_name) {
    auto written = co_await write_name(to_name);
    if (!written) co_return std::unexpected(written.error());
  }
  if (moves) {
    const json body = {{"uuid", uuid}, {"to", target->parent_uuid}};
    auto moved = co_await filen_api_request(
        ctx, "POST", fmt::format("/v3/{}/move", is_file ? "file" : "dir"), &body);
    if (!moved) {
      // A refused move leaves nothing changed: the item takes its old name back.
      if (new_name) {
        // g++ 12 can lose a co_await that is an operand of && or ||: awaited on its own.
        const auto restored = co_await write_name(from_name);
        if (!restored)
          cloud_log_error(ctx, fmt::format("{} is now called {}.", from_text, to_name));
      }
      folder_cache_.clear();
      co_return std::unexpected(moved.error());
    }
  }
  if (new_name) co_await filen_search_index_add(ctx, uuid, to_name, is_file ? "file" : "directory");
  folder_cache_.clear();
  co_return FilenResult<void>{};
}

}  // namespace quillon::engine::cloud::filen
