// Renames and moves by server-side copies: a file is copied to its new name and then deleted,
// a folder (only a common prefix of names) by moving every object under it. A large object is
// moved as its manifest, which keeps pointing at the same segments. Nothing already at the new
// name is ever replaced.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/cloud/rename_log.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/swift/swift.hpp"

namespace quillon::engine::cloud::swift {

Task<CloudResult<void>> SwiftBackend::move_object(const CommandContext& ctx,
                                                  const std::string& from_container,
                                                  const std::string& from_key,
                                                  const std::string& to_container,
                                                  const std::string& to_key) {
  auto source = co_await head(ctx, from_container, from_key);
  if (!source) co_return std::unexpected(source.error());
  if (source->found == Found::No) {
    cloud_log_error(ctx, fmt::format("{} not found", from_key));
    co_return std::unexpected(CommandResult::Failed);
  }
  // A manifest is copied as itself, not as the content its segments join into.
  const bool manifest = swift_reply_header(source->reply, "X-Object-Manifest").has_value();
  source->reply = HttpReply();
  const std::string no_policy_source;
  auto ensured = co_await ensure_container(ctx, to_container, no_policy_source);
  if (!ensured) co_return std::unexpected(ensured.error());
  const Request copy{.method = "COPY",
                     .path = swift_object_path(from_container, from_key),
                     .query = manifest ? "?multipart-manifest=get" : "",
                     .headers = Headers{{"Destination", swift_object_path(to_container, to_key)}}};
  auto copied = co_await send_checked(ctx, copy);
  if (!copied) co_return std::unexpected(copied.error());
  co_return co_await delete_object(ctx, from_container, from_key);
}

// The base's rename: a COPY and DELETE of the object, or of every object below a folder,
// once the target is seen to be free (COPY would replace it).
Task<CommandResult> SwiftBackend::move(const CommandContext& ctx, const core::ServerPath& from_dir,
                                       std::string_view from_name, const core::ServerPath& to_dir,
                                       std::string_view to_name) {
  const auto [from_container, from_folder] = split(from_dir);
  const auto [to_container, to_folder] = split(to_dir);
  if (from_container.empty() || to_container.empty()) {
    cloud_log_error(ctx, "Containers can't be renamed");
    co_return CommandResult::Unsupported;
  }
  const std::string from_key = swift_object_key(from_folder, from_name);
  const std::string to_key = swift_object_key(to_folder, to_name);
  if (from_container == to_container && from_key == to_key) co_return CommandResult::Ok;
  const std::string target = core::server_path_format_file(to_dir, to_name);
  const auto taken = [&] { return cloud_refuse_taken(ctx, target); };

  auto source = co_await head(ctx, from_container, from_key);
  if (!source) co_return source.error();
  if (source->found == Found::Yes) {
    source->reply = HttpReply();
    // COPY replaces what the destination holds without a word.
    auto existing = co_await head(ctx, to_container, to_key);
    if (!existing) co_return existing.error();
    if (existing->found == Found::Yes) co_return taken();
    auto moved = co_await move_object(ctx, from_container, from_key, to_container, to_key);
    co_return moved ? CommandResult::Ok : moved.error();
  }

  // A folder: every object below it, listed whole before the first move, so that objects
  // arriving under the new name (a folder moved into itself) are not moved twice.
  const std::string from_prefix = from_key + "/";
  const std::string to_prefix = to_key + "/";
  auto listed = co_await list_objects(ctx, from_container, from_prefix, false, std::nullopt);
  if (!listed) co_return listed.error();
  if (listed->empty()) {
    cloud_log_error(
        ctx, fmt::format("{} not found", core::server_path_format_file(from_dir, from_name)));
    co_return CommandResult::Failed;
  }
  const std::string no_policy_source;
  auto ensured = co_await ensure_container(ctx, to_container, no_policy_source);
  if (!ensured) co_return ensured.error();
  const std::optional<std::size_t> one = 1;
  auto occupied = co_await list_objects(ctx, to_container, to_prefix, false, one);
  if (!occupied) co_return occupied.error();
  if (!occupied->empty()) co_return taken();
  for (const auto& item : *listed) {
    const auto& name = item.name;
    if (!name || !name->starts_with(from_prefix)) continue;
    const std::string to = to_prefix + name->substr(from_prefix.size());
    auto moved = co_await move_object(ctx, from_container, *name, to_container, to);
    if (!moved) co_return moved.error();
  }
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::swift
