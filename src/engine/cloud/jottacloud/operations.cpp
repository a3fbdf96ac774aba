// Jottacloud listings and changes: folders are XML documents at their file-system address,
// and every change is a POST to the item's address with one query parameter naming it.
#include <fmt/format.h>

#include <pugixml.hpp>

#include "core/server_path.hpp"
#include "engine/cloud/folder_paths.hpp"
#include "engine/cloud/jottacloud/backend.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/slash_path.hpp"

namespace quillon::engine::cloud::jottacloud {

namespace {

bool is_live_folder(const pugi::xml_node& root) {
  return std::string_view(root.name()) == "folder" &&
         std::string_view(root.attribute("deleted").value()) != "true";
}

std::vector<std::string> with_child(const core::ServerPath& folder, std::string_view name) {
  return path_components_with_child(folder.segments, name);
}

}  // namespace

Task<CloudResult<std::vector<DirEntry>>> JottacloudBackend::list_folder(
    const CommandContext& ctx, const core::ServerPath& folder) {
  auto document = co_await fetch_xml(ctx, folder.segments);
  if (!document) co_return std::unexpected(document.error());
  if (!*document || !is_live_folder((*document)->root())) {
    co_return std::unexpected(
        cloud_log_not_found(ctx, "Folder", core::server_path_display(folder)));
  }
  co_return jottacloud_parse_listing((*document)->root());
}

Task<CloudResult<std::string>> JottacloudBackend::make_folder(const CommandContext& ctx,
                                                              const std::vector<std::string>& path,
                                                              const CachedItem&) {
  const std::vector<QueryPair> query = {{"mkDir", "true"}};
  auto made = co_await fs_request(ctx, "POST", path, query, false);
  if (!made) co_return std::unexpected(made.error());
  if (!*made) co_return std::unexpected(cloud_log_not_found(ctx, "Folder", cloud_slash_path(path)));
  co_return std::string();
}

Task<CommandResult> JottacloudBackend::begin_operation(const CommandContext& ctx) {
  co_return co_await ensure_token(ctx, false);
}

Task<CommandResult> JottacloudBackend::remove_folder(const CommandContext& ctx,
                                                     const core::ServerPath& folder) {
  auto document = co_await fetch_xml(ctx, folder.segments);
  if (!document) co_return document.error();
  if (!*document || std::string_view((*document)->root().name()) != "folder") {
    co_return cloud_log_not_found(ctx, "Folder", core::server_path_display(folder));
  }
  if (!jottacloud_parse_listing((*document)->root()).empty()) {
    co_return refuse_full_folder(ctx, folder);
  }
  const std::string key = setting("hard_delete") == "1" ? "rmDir" : "dlDir";
  const std::vector<QueryPair> query = {{key, "true"}};
  auto removed = co_await fs_request(ctx, "POST", folder.segments, query, false);
  co_return removed ? CommandResult::Ok : removed.error();
}

Task<CommandResult> JottacloudBackend::delete_file(const CommandContext& ctx,
                                                   const core::ServerPath& directory,
                                                   const std::string& name) {
  const std::vector<QueryPair> query = {{setting("hard_delete") == "1" ? "rm" : "dl", "true"}};
  auto deleted = co_await fs_request(ctx, "POST", with_child(directory, name), query, false);
  if (!deleted) co_return deleted.error();
  if (!*deleted) {
    co_return cloud_log_not_found(ctx, "File", core::server_path_format_file(directory, name));
  }
  co_return CommandResult::Ok;
}

Task<CommandResult> JottacloudBackend::move(const CommandContext& ctx,
                                            const core::ServerPath& from_dir,
                                            std::string_view from_name,
                                            const core::ServerPath& to_dir,
                                            std::string_view to_name) {
  const std::string source_text = core::server_path_format_file(from_dir, from_name);
  const auto source = with_child(from_dir, from_name);
  const auto target = with_child(to_dir, to_name);

  auto document = co_await fetch_xml(ctx, source);
  if (!document) co_return document.error();
  if (!*document) co_return cloud_log_not_found(ctx, "File", source_text);
  const bool folder = std::string_view((*document)->root().name()) == "folder";

  const std::string target_path =
      append_slash_segments(mount_path(), encode_restricted_segments(target));
  const std::vector<QueryPair> query = {{folder ? "mvDir" : "mv", target_path}};
  auto moved = co_await fs_request(ctx, "POST", source, query, folder);
  if (!moved) co_return moved.error();
  if (!*moved) co_return cloud_log_not_found(ctx, "File", source_text);
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::jottacloud
