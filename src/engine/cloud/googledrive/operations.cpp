// Folder operations, removal, renames and moves, and downloads of the Google Drive backend.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/percent.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/googledrive/backend.hpp"
#include "engine/cloud/rename_log.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/signed_download.hpp"

namespace quillon::engine::cloud::googledrive {

namespace {

std::string file_resource(std::string_view id) {
  return "files/" + core::percent_encode_component(id);
}

core::ServerPath child_path(const core::ServerPath& folder, std::string_view name) {
  core::ServerPath out = folder;
  out.empty = false;
  out.segments.emplace_back(name);
  return out;
}

}  // namespace

Task<CloudResult<void>> GoogleDriveBackend::drive_remove_item(const CommandContext& ctx,
                                                              const std::string& id) {
  std::vector<QueryPair> query = {{"supportsAllDrives", "true"}};
  if (use_trash_) query.emplace_back("fields", "id");
  auto url = drive_api_url(ctx, file_resource(id), query);
  if (!url) co_return std::unexpected(url.error());
  const RequestBuilder build = use_trash_
                                   ? plain_request("PATCH", std::move(*url), R"({"trashed":true})")
                                   : plain_request("DELETE", std::move(*url));
  auto reply = co_await drive_send(ctx, build);
  if (!reply) co_return std::unexpected(reply.error());
  co_return CloudResult<void>{};
}

Task<CommandResult> GoogleDriveBackend::remove_folder(const CommandContext& ctx,
                                                      const core::ServerPath& folder) {
  core::ServerPath parent = folder;
  parent.segments.pop_back();
  const std::string& name = folder.segments.back();
  const std::string shown = core::server_path_display(folder);
  auto parent_id = co_await drive_resolve_folder_id(ctx, parent, false);
  if (!parent_id) co_return parent_id.error();
  auto found = co_await drive_find_child(ctx, *parent_id, name, DriveLookup::FolderChange);
  if (!found) co_return found.error();
  if (!*found) {
    cloud_log_error(ctx, fmt::format("Folder {} not found", shown));
    co_return CommandResult::Failed;
  }
  // A shortcut goes without a look at its target; a folder only when nothing is in it, be it
  // a document that the listing leaves out.
  if ((*found)->id == (*found)->own_id) {
    auto url =
        drive_api_url(ctx, "files",
                      {{"q", "'" + drive_quote((*found)->id) + "' in parents and trashed=false"},
                       {"fields", "files(id)"},
                       {"pageSize", "1"},
                       {"supportsAllDrives", "true"},
                       {"includeItemsFromAllDrives", "true"}});
    if (!url) co_return url.error();
    auto children = co_await drive_send_json(ctx, "GET", std::move(*url));
    if (!children) co_return children.error();
    const json* files = json_member(*children, "files");
    if (files && files->is_array() && !files->empty()) {
      co_return refuse_full_folder(ctx, folder);
    }
  }
  auto gone = co_await drive_remove_item(ctx, (*found)->own_id);
  co_return gone ? CommandResult::Ok : gone.error();
}

Task<CommandResult> GoogleDriveBackend::delete_file(const CommandContext& ctx,
                                                    const core::ServerPath& directory,
                                                    const std::string& name) {
  auto file = co_await drive_find_file(ctx, directory, name, DriveLookup::Remove);
  if (!file) co_return file.error();
  auto gone = co_await drive_remove_item(ctx, file->own_id);
  co_return gone ? CommandResult::Ok : gone.error();
}

Task<CommandResult> GoogleDriveBackend::move(const CommandContext& ctx,
                                             const core::ServerPath& from_dir,
                                             std::string_view from_name,
                                             const core::ServerPath& to_dir,
                                             std::string_view to_name) {
  const bool same_folder = from_dir.segments == to_dir.segments;
  const std::string source = core::server_path_format_file(from_dir, from_name);
  auto renamed = [&]() -> Task<CloudResult<void>> {
    auto source_id = co_await drive_resolve_folder_id(ctx, from_dir, false);
    if (!source_id) co_return std::unexpected(source_id.error());
    auto item =
        co_await drive_find_child(ctx, *source_id, std::string(from_name), DriveLookup::Change);
    if (!item) co_return std::unexpected(item.error());
    if (!*item) {
      cloud_log_error(ctx, fmt::format("{} not found", source));
      co_return std::unexpected(CommandResult::Failed);
    }
    std::string target_id = *source_id;
    if (!same_folder) {
      auto resolved = co_await drive_resolve_folder_id(ctx, to_dir, false);
      if (!resolved) co_return std::unexpected(resolved.error());
      target_id = std::move(*resolved);
    }
    if (target_id.empty()) {
      cloud_log_error(ctx, std::string(kNotAtSharedTop));
      co_return std::unexpected(CommandResult::Failed);
    }
    // Drive would keep both items under one name, and every later lookup would pick either.
    auto existing =
        co_await drive_find_child(ctx, target_id, std::string(to_name), DriveLookup::Any);
    if (!existing) co_return std::unexpected(existing.error());
    if (*existing) {
      cloud_log_taken(ctx, to_name);
      co_return std::unexpected(CommandResult::Failed);
    }

    std::string_view new_name = to_name;
    if (const auto& exported = (*item)->export_format) {
      const std::string ending = "." + exported->extension;
      if (new_name.size() > ending.size() && new_name.ends_with(ending)) {
        new_name.remove_suffix(ending.size());
      }
    }
    std::vector<QueryPair> query = {{"supportsAllDrives", "true"}, {"fields", "id"}};
    if (target_id != *source_id) {
      query.emplace_back("addParents", target_id);
      if (!source_id->empty()) query.emplace_back("removeParents", *source_id);
    }
    auto url = drive_api_url(ctx, file_resource((*item)->own_id), query);
    if (!url) co_return std::unexpected(url.error());
    json body = json::object();
    body["name"] = drive_decode_name(new_name);
    auto done = co_await drive_send_json(ctx, "PATCH", std::move(*url), body.dump());
    if (!done) co_return std::unexpected(done.error());
    folder_ids_.erase_subtree(child_path(from_dir, from_name).segments);
    co_return CloudResult<void>{};
  };
  auto result = co_await renamed();
  co_return result ? CommandResult::Ok : result.error();
}

Task<CommandResult> GoogleDriveBackend::prepare_download(const CommandContext& ctx,
                                                         const TransferRequest& request,
                                                         CloudDownload& download) {
  auto item = co_await drive_find_file(ctx, request.remote_dir, request.remote_name);
  if (!item) co_return item.error();
  const bool exported = item->export_format.has_value();
  auto url = exported ? drive_api_url(ctx, file_resource(item->id) + "/export",
                                      {{"mimeType", item->export_format->mime_type},
                                       {"supportsAllDrives", "true"}})
                      : drive_api_url(ctx, file_resource(item->id),
                                      {{"alt", "media"}, {"supportsAllDrives", "true"}});
  if (!url) co_return url.error();
  // An export is made anew for every request, so a part of an earlier one cannot be continued.
  download.resume = request.settings.resume && !exported;
  download.size = exported ? std::nullopt : item->size;
  download.time = item->modified;
  download.send = cloud_signed_ranged_get(
      [this](const CommandContext& c, const RequestBuilder& build) {
        return drive_send_reply(c, build);
      },
      std::move(*url));
  download.report_error = [this, &ctx](HttpReply reply) -> Task<CommandResult> {
    co_return co_await report_reply(ctx, std::move(reply));
  };
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::googledrive
