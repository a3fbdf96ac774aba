// Drime's folder and entry operations: folders made level by level, removed only when empty,
// entries deleted (to the trash, or for good when the site says so), renamed and moved with
// the target checked first so that nothing is replaced.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/cloud/drime/backend.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request_bodies.hpp"

namespace quillon::engine::cloud::drime {

using core::LogKind;
using nlohmann::json;

Task<CommandResult> DrimeBackend::delete_entry(const CommandContext& ctx, std::string id) {
  // A permanent deletion moves the entry to the trash first, then empties it from there.
  const std::vector<bool> flags =
      setting("hard_delete") == "1" ? std::vector<bool>{false, true} : std::vector<bool>{false};
  for (const bool flag : flags) {
    const json body{{"entryIds", json::array({id})}, {"deleteForever", flag}};
    auto reply = co_await drime_post_json(ctx, "/file-entries/delete", body);
    if (!reply) co_return reply.error();
    if (const json* errors = json_member(*reply, "errors");
        errors && errors->is_object() && !errors->empty()) {
      const auto first = errors->begin();
      cloud_log_error(ctx, fmt::format("Drime couldn't delete {}: {}", first.key(),
                                       first->is_string() ? first->get<std::string>() : ""));
      co_return CommandResult::Failed;
    }
  }
  co_return CommandResult::Ok;
}

Task<CommandResult> DrimeBackend::rename_entry(const CommandContext& ctx, std::string id,
                                               std::string name) {
  json body = json::object();
  body["name"] = std::move(name);
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("X-HTTP-Method-Override", "PUT");
  auto reply =
      co_await drime_send(ctx, "POST", "/file-entries/" + id, {}, &body, std::move(headers));
  co_return reply ? CommandResult::Ok : reply.error();
}

Task<CloudResult<std::string>> DrimeBackend::make_folder(const CommandContext& ctx,
                                                         const std::vector<std::string>& path,
                                                         const CachedItem& parent) {
  json body{{"name", path.back()}};
  if (!parent.id.empty()) body["parentId"] = parent.id;
  auto made = co_await drime_post_json(ctx, "/folders", body);
  if (!made) co_return std::unexpected(made.error());
  const json* folder = json_member(*made, "folder");
  std::string id = folder ? drime_id_text(*folder) : std::string();
  if (id.empty()) {
    cloud_log_error(ctx, "Drime didn't return the new folder.");
    co_return std::unexpected(CloudErrorKind::Error);
  }
  co_return id;
}

Task<CommandResult> DrimeBackend::remove_folder(const CommandContext& ctx,
                                                const core::ServerPath& folder) {
  auto id = co_await drime_folder_id(ctx, folder);
  if (!id) co_return id.error();
  auto listed = co_await list_folder(ctx, *id);
  if (!listed) co_return listed.error();
  if (!listed->empty()) {
    cloud_log_error(ctx, "The folder isn't empty.");
    co_return CommandResult::Failed;
  }
  co_return co_await delete_entry(ctx, *id);
}

Task<CommandResult> DrimeBackend::delete_file(const CommandContext& ctx,
                                              const core::ServerPath& directory,
                                              const std::string& name) {
  auto entry = co_await find_entry(ctx, directory, name);
  if (!entry) co_return entry.error();
  if (!*entry || json_text_member(**entry, "type") == "folder") {
    cloud_log_error(
        ctx, fmt::format("File not found: {}", core::server_path_format_file(directory, name)));
    co_return CommandResult::Failed;
  }
  co_return co_await delete_entry(ctx, drime_id_text(**entry));
}

Task<CommandResult> DrimeBackend::move_entry(const CommandContext& ctx,
                                             const core::ServerPath& from_dir,
                                             std::string_view from_name,
                                             const core::ServerPath& to_dir,
                                             std::string_view to_name) {
  const std::string from_text = core::server_path_format_file(from_dir, from_name);
  const std::string to_text = core::server_path_format_file(to_dir, to_name);
  auto entry = co_await find_entry(ctx, from_dir, from_name);
  if (!entry) co_return entry.error();
  if (!*entry) {
    cloud_log_error(ctx, fmt::format("Not found: {}", from_text));
    co_return CommandResult::Failed;
  }
  const std::string id = drime_id_text(**entry);
  auto from_parent = co_await drime_folder_id(ctx, from_dir);
  if (!from_parent) co_return from_parent.error();
  // Neither the move nor the new name may replace an entry: the target is looked for first.
  auto taken = co_await find_entry(ctx, to_dir, to_name);
  if (!taken) co_return taken.error();
  if (*taken) {
    cloud_log_error(ctx, fmt::format("{} already exists.", to_text));
    co_return CommandResult::Failed;
  }
  auto to_parent = co_await drime_folder_id(ctx, to_dir);
  if (!to_parent) co_return to_parent.error();
  const bool moving = *from_parent != *to_parent;
  const bool renaming = from_name != to_name;

  // Moving and renaming at once, the entry travels under a temporary name, so that it cannot
  // meet an entry of its old name in the target folder.
  std::string temporary;
  if (moving && renaming) {
    temporary = fmt::format("{}.{:08x}", to_name, static_cast<std::uint32_t>(random_u64()));
    if (auto named = co_await rename_entry(ctx, id, temporary); named != CommandResult::Ok) {
      co_return named;
    }
  }
  const auto left_as = [&](const core::ServerPath& where, CommandResult failure) {
    if (!temporary.empty()) {
      cloud_log_error(ctx, fmt::format("{} is left as {}.", from_text,
                                       core::server_path_format_file(where, temporary)));
    }
    return failure;
  };
  if (moving) {
    const json body{{"entryIds", json::array({id})}, {"destinationId", *to_parent}};
    auto moved = co_await drime_post_json(ctx, "/file-entries/move", body);
    if (!moved) co_return left_as(from_dir, moved.error());
  }
  if (renaming) {
    if (auto named = co_await rename_entry(ctx, id, std::string(to_name));
        named != CommandResult::Ok) {
      co_return left_as(to_dir, named);
    }
  }
  co_return CommandResult::Ok;
}

Task<CommandResult> DrimeBackend::move(const CommandContext& ctx, const core::ServerPath& from_dir,
                                       std::string_view from_name, const core::ServerPath& to_dir,
                                       std::string_view to_name) {
  const CommandResult result = co_await move_entry(ctx, from_dir, from_name, to_dir, to_name);
  // The old path and everything below it are looked up afresh next time.
  cache_.erase_subtree(path_components_with_child(from_dir.segments, from_name));
  co_return result;
}

}  // namespace quillon::engine::cloud::drime
