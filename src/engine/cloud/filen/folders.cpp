// Filen folders created (each missing folder of a path, its name encrypted and hashed), removed
// to the trash or for ever when empty, and files deleted.
#include <fmt/format.h>

#include "engine/cloud/clock.hpp"
#include "engine/cloud/delete_loop.hpp"
#include "engine/cloud/filen/backend.hpp"
#include "engine/cloud/helpers.hpp"

namespace quillon::engine::cloud::filen {

using core::LogKind;
using nlohmann::json;

namespace {

FilenFailure ambiguous(const CommandContext& ctx, std::string_view name) {
  cloud_log_error(ctx, fmt::format("Several items are called {}.", name));
  return CloudErrorKind::Error;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(cloud_now().time_since_epoch())
      .count();
}

}  // namespace

Task<CommandResult> FilenBackend::mkdir(const CommandContext& ctx, const core::ServerPath& path) {
  core::ServerPath prefix = core::server_path_root(core::ServerType::Unix);
  std::string parent_uuid = root_folder_uuid_;
  for (const std::string& segment : path.segments) {
    auto extended = core::server_path_change(prefix, segment);
    if (!extended || extended->segments.size() != prefix.segments.size() + 1) {
      co_return CommandResult::Error;
    }
    prefix = std::move(*extended);
    auto existing = co_await filen_resolve_folder(ctx, prefix.segments);
    if (!existing) co_return fail(ctx, existing.error());
    if (*existing) {
      parent_uuid = std::move(**existing);
      continue;
    }
    send_log(ctx, LogKind::Status,
             fmt::format("Creating folder {}", core::server_path_display(prefix)));
    std::string uuid = filen_random_uuid();
    const json metadata = {{"creation", now_ms()}, {"name", segment}};
    const auto sealed = filen_encrypt_metadata(keys_, filen_compact_json(metadata));
    if (!sealed) {
      cloud_log_error(ctx, "Filen sent no key to encrypt names with");
      co_return CommandResult::Error;
    }
    const json body = {{"name", *sealed},
                       {"nameHashed", filen_hash_name(keys_, segment)},
                       {"parent", parent_uuid},
                       {"uuid", uuid}};
    auto created = co_await filen_api_request(ctx, "POST", "/v3/dir/create", &body);
    if (!created) co_return fail(ctx, created.error());
    if (created->is_object()) {
      const auto confirmed = created->find("uuid");
      if (confirmed != created->end() && confirmed->is_string() &&
          filen_is_valid_id(confirmed->get_ref<const std::string&>())) {
        uuid = confirmed->get<std::string>();
      }
    }
    if (auto kept = folder_cache_.put(ctx, prefix.segments, CachedItem{uuid, segment, true});
        !kept) {
      co_return kept.error();
    }
    co_await filen_search_index_add(ctx, uuid, segment, "directory");
    parent_uuid = std::move(uuid);
  }
  co_return CommandResult::Ok;
}

Task<CommandResult> FilenBackend::rmdir(const CommandContext& ctx, const core::ServerPath& parent,
                                        std::string_view name) {
  const auto path = core::server_path_change(parent, name);
  if (!path || path->segments.empty()) {
    cloud_log_error(ctx, "The root folder can't be removed.");
    co_return CommandResult::Error;
  }
  send_log(ctx, LogKind::Status,
           fmt::format("Removing folder {}", core::server_path_display(*path)));
  core::ServerPath above = *path;
  above.segments.pop_back();
  const std::string& leaf = path->segments.back();
  auto found = co_await filen_find_item(ctx, above, leaf);
  if (!found) co_return fail(ctx, found.error());
  if (found->folder == nullptr) {
    cloud_log_error(ctx, fmt::format("Not found: {}", core::server_path_display(*path)));
    co_return CommandResult::Error;
  }
  if (found->folders_named > 1) co_return fail(ctx, ambiguous(ctx, leaf));
  const std::string uuid = found->folder->uuid;
  auto content = co_await filen_list_folder(ctx, uuid, path->segments);
  if (!content) co_return fail(ctx, content.error());
  if (content->item_count > 0) {
    cloud_log_error(ctx, "The folder isn't empty.");
    co_return CommandResult::Error;
  }
  const json body = {{"uuid", uuid}};
  const char* target = hard_delete_setting() == "1" ? "/v3/dir/delete/permanent" : "/v3/dir/trash";
  auto removed = co_await filen_api_request(ctx, "POST", target, &body);
  if (!removed) co_return fail(ctx, removed.error());
  folder_cache_.clear();
  co_return CommandResult::Ok;
}

Task<CommandResult> FilenBackend::delete_files(const CommandContext& ctx,
                                               const core::ServerPath& directory,
                                               const std::vector<std::string>& names) {
  const std::string target =
      hard_delete_setting() == "1" ? "/v3/file/delete/permanent" : "/v3/file/trash";
  const CommandResult result = co_await cloud_delete_in(
      ctx, directory, names, [&](const std::string& name) -> Task<CommandResult> {
        auto found = co_await filen_find_item(ctx, directory, name);
        if (!found) co_return fail(ctx, found.error());
        if (found->file == nullptr) {
          cloud_log_error(
              ctx, fmt::format("Not found: {}", core::server_path_format_file(directory, name)));
          co_return CommandResult::Error;
        }
        // Which of two files of one name would go cannot be told: neither does.
        if (found->files_named > 1) co_return fail(ctx, ambiguous(ctx, name));
        const json body = {{"uuid", found->file->uuid}};
        auto removed = co_await filen_api_request(ctx, "POST", target, &body);
        if (!removed) co_return fail(ctx, removed.error());
        co_return CommandResult::Ok;
      });
  co_return result;
}

}  // namespace quillon::engine::cloud::filen
