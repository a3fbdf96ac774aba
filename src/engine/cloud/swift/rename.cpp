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

Task<CloudResult<void>> SwiftBackend::copy_then_delete(const CommandContext& ctx,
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
  co_return co_await delete_key(ctx, from_container, from_key);
}

Task<CommandResult> SwiftBackend::move_object(const CommandContext& ctx, const ObjectAddress& from,
                                              const ObjectAddress& to, const std::string& source,
                                              const std::string& target) {
  const std::string& from_container = from.bucket;
  const std::string& to_container = to.bucket;
  const auto taken = [&] { return cloud_refuse_taken(ctx, target); };

  auto found = co_await head(ctx, from_container, from.key);
  if (!found) co_return found.error();
  if (found->found == Found::Yes) {
    found->reply = HttpReply();
    // COPY replaces what the destination holds without a word.
    auto existing = co_await head(ctx, to_container, to.key);
    if (!existing) co_return existing.error();
    if (existing->found == Found::Yes) co_return taken();
    auto moved = co_await copy_then_delete(ctx, from_container, from.key, to_container, to.key);
    co_return moved ? CommandResult::Ok : moved.error();
  }

  // A folder: every object below it, listed whole before the first move, so that objects
  // arriving under the new name (a folder moved into itself) are not moved twice.
  const std::string from_prefix = from.key + "/";
  const std::string to_prefix = to.key + "/";
  auto listed = co_await list_objects(ctx, from_container, from_prefix, false, std::nullopt);
  if (!listed) co_return listed.error();
  if (listed->empty()) {
    cloud_log_error(ctx, fmt::format("{} not found", source));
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
    const std::string moved_to = to_prefix + name->substr(from_prefix.size());
    auto moved = co_await copy_then_delete(ctx, from_container, *name, to_container, moved_to);
    if (!moved) co_return moved.error();
  }
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::swift
