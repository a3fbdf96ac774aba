// pCloud listings and changes: every one a method call naming its items by path.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/server_path.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/pcloud/backend.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request.hpp"

namespace quillon::engine::cloud::pcloud {

namespace {

// The kind of a failed call for the delete loop and the other operations.
CommandResult kind_of(const PCloudError& error) {
  return error.result ? pcloud_api_error_kind(*error.result) : error.kind;
}

}  // namespace

Task<CloudResult<std::vector<DirEntry>>> PCloudBackend::list_folder(
    const CommandContext& ctx, const core::ServerPath& folder) {
  const std::vector<QueryPair> query = {{"path", pcloud_path_text(folder.segments)}};
  auto reply = co_await api_call(ctx, "GET", "listfolder", query);
  if (!reply) co_return std::unexpected(kind_of(reply.error()));
  std::vector<DirEntry> entries;
  if (const json* metadata = json_member(*reply, "metadata")) {
    pcloud_append_items(entries, json_member(*metadata, "contents"));
  }
  co_return entries;
}

// Each folder of the path is asked for in turn; one there already is no failure.
Task<CloudResult<std::string>> PCloudBackend::make_folder(const CommandContext& ctx,
                                                          const std::vector<std::string>& path,
                                                          const CachedItem&) {
  const std::vector<QueryPair> query = {{"path", pcloud_path_text(path)}};
  auto made = co_await api_call(ctx, "POST", "createfolderifnotexists", query);
  if (!made) {
    const PCloudError& error = made.error();
    co_return std::unexpected(error.result ? pcloud_api_error_kind(*error.result) : error.kind);
  }
  co_return std::string();
}

Task<CommandResult> PCloudBackend::remove_folder(const CommandContext& ctx,
                                                 const core::ServerPath& folder) {
  const std::vector<QueryPair> query = {{"path", pcloud_path_text(folder.segments)}};
  auto removed = co_await api_call(ctx, "POST", "deletefolder", query);
  co_return removed ? CommandResult::Ok : kind_of(removed.error());
}

Task<CommandResult> PCloudBackend::delete_file(const CommandContext& ctx,
                                               const core::ServerPath& directory,
                                               const std::string& name) {
  const std::vector<QueryPair> query = {{"path", pcloud_path_text(directory.segments, name)}};
  auto deleted = co_await api_call(ctx, "POST", "deletefile", query);
  co_return deleted ? CommandResult::Ok : kind_of(deleted.error());
}

Task<CommandResult> PCloudBackend::move(const CommandContext& ctx, const core::ServerPath& from_dir,
                                        std::string_view from_name, const core::ServerPath& to_dir,
                                        std::string_view to_name) {
  const std::vector<QueryPair> query = {{"path", pcloud_path_text(from_dir.segments, from_name)},
                                        {"topath", pcloud_path_text(to_dir.segments, to_name)}};
  auto moved = co_await api_call(ctx, "POST", "renamefile", query);
  if (!moved && moved.error().result == 2009) {
    moved = co_await api_call(ctx, "POST", "renamefolder", query);
  }
  if (!moved) co_return fail(moved.error());
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::pcloud
