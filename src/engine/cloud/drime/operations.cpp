// Drime's folder and entry operations: folders made level by level, removed only when empty,
// entries deleted (to the trash, or for good when the site says so), renamed and moved with
// the target checked first so that nothing is replaced.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/cloud/drime/backend.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request_bodies.hpp"

namespace quillon::engine::cloud::drime {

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
    co_return std::unexpected(CommandResult::Failed);
  }
  co_return id;
}

// Every entry counts, one the listing could not read too.
Task<CloudResult<bool>> DrimeBackend::folder_holds_entries(const CommandContext& ctx,
                                                           const core::ServerPath&,
                                                           const CachedItem& folder) {
  auto listed = co_await list_folder(ctx, folder.id);
  if (!listed) co_return std::unexpected(listed.error());
  co_return !listed->empty();
}

Task<CommandResult> DrimeBackend::delete_item(const CommandContext& ctx, const CachedItem& item) {
  co_return co_await delete_entry(ctx, item.id);
}

Task<CommandResult> DrimeBackend::move_item(const CommandContext& ctx, const ItemMove& move) {
  const std::string& id = move.item.id;
  // Moving and renaming at once, the entry travels under a temporary name, so that it cannot
  // meet an entry of its old name in the target folder.
  std::string temporary;
  CommandResult result = CommandResult::Ok;
  if (move.changes_folder() && move.changes_name()) {
    temporary = fmt::format("{}.{:08x}", move.to_name, static_cast<std::uint32_t>(random_u64()));
    result = co_await rename_entry(ctx, id, temporary);
    if (result != CommandResult::Ok) temporary.clear();
  }
  const auto left_as = [&](const core::ServerPath& where, CommandResult failure) {
    if (!temporary.empty()) {
      cloud_log_error(ctx, fmt::format("{} is left as {}.",
                                       core::server_path_format_file(move.from_dir, move.from_name),
                                       core::server_path_format_file(where, temporary)));
    }
    return failure;
  };
  if (result == CommandResult::Ok && move.changes_folder()) {
    const json body{{"entryIds", json::array({id})}, {"destinationId", move.to_parent}};
    auto moved = co_await drime_post_json(ctx, "/file-entries/move", body);
    if (!moved) result = left_as(move.from_dir, moved.error());
  }
  if (result == CommandResult::Ok && move.changes_name()) {
    result = co_await rename_entry(ctx, id, move.to_name);
    if (result != CommandResult::Ok) result = left_as(move.to_dir, result);
  }
  // The old path and everything below it are looked up afresh next time.
  forget_below(path_components_with_child(move.from_dir.segments, move.from_name));
  co_return result;
}

}  // namespace quillon::engine::cloud::drime
