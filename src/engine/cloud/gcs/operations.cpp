// Google Cloud Storage operations that change the tree without moving file contents: buckets
// made and removed at the root of a site without a bucket, folder markers below, objects
// deleted, and files renamed by the service's rewrite followed by deleting the source.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/percent.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/folder_removal.hpp"
#include "engine/cloud/gcs/backend.hpp"
#include "engine/cloud/gcs/names.hpp"
#include "engine/cloud/rename_log.hpp"
#include "engine/cloud/request_bodies.hpp"
#include "engine/cloud/server_loop.hpp"

namespace quillon::engine::cloud::gcs {

namespace {

// Rounds and hours enough to copy the largest object across regions.
constexpr RoundBounds kRewriteBounds{.rounds = 10'000, .limit = std::chrono::hours(12)};

bool is_on(std::string_view value) { return value == "1" || value == "true"; }

void set_json_body(JsonCall& call, const json& value) {
  call.body = value.dump();
  call.content_type = "application/json; charset=UTF-8";
}

}  // namespace

Task<CommandResult> GcsBackend::run_mkdir(const CommandContext& ctx, const core::ServerPath& path) {
  const auto [bucket, key] = split(path.segments);
  if (bucket.empty()) {
    cloud_log_error(ctx, "A folder can't be created here.");
    co_return CommandResult::Failed;
  }
  if (key.empty()) {
    if (!setting("bucket").empty()) co_return CommandResult::Ok;
    const std::string bucket_url =
        fmt::format("{}/storage/v1/b/{}/o", endpoint_, core::percent_encode_component(bucket));
    std::uint16_t status = 0;
    JsonCall exists = request("GET", bucket_url, {{"maxResults", "1"}});
    auto probe = co_await call(ctx, std::move(exists), &status, 404);
    if (probe) {
      send_log(ctx, LogKind::Status, fmt::format("Bucket {} already exists", bucket));
      co_return CommandResult::Ok;
    }
    if (status != 404) co_return probe.error();
    const std::string project = setting("project_number");
    if (project.empty()) {
      cloud_log_error(ctx,
                      "Creating buckets needs the project number. Enter it in the site's "
                      "settings.");
      co_return CommandResult::Failed;
    }
    json description = json::object();
    description["name"] = bucket;
    if (auto location = setting("location"); !location.empty()) description["location"] = location;
    if (auto storage_class = setting("storage_class"); !storage_class.empty()) {
      description["storageClass"] = storage_class;
    }
    if (is_on(setting("bucket_policy_only"))) {
      description["iamConfiguration"] = {{"uniformBucketLevelAccess", {{"enabled", true}}}};
    }
    JsonCall create =
        request("POST", endpoint_ + "/storage/v1/b",
                {{"project", project}, {"predefinedAcl", acl_setting("bucket_acl").value_or("")}});
    set_json_body(create, description);
    auto created = co_await call(ctx, std::move(create));
    co_return created ? CommandResult::Ok : created.error();
  }
  if (!is_on(setting("directory_markers"))) {
    send_log(ctx, LogKind::Status,
             "Folder markers are off, so the folder appears once it contains a file.");
    co_return CommandResult::Ok;
  }
  json description = json::object();
  description["metadata"] =
      gcs_mtime_metadata(std::chrono::time_point_cast<std::chrono::nanoseconds>(cloud_now()));
  description["name"] = key + "/";
  const GcsMultipart parts = gcs_multipart(description, random_u64());
  JsonCall marker = request(
      "POST",
      fmt::format("{}/upload/storage/v1/b/{}/o", endpoint_, core::percent_encode_component(bucket)),
      {{"uploadType", "multipart"}, {"predefinedAcl", acl_setting("object_acl").value_or("")}});
  marker.body = parts.head + parts.tail;
  marker.content_type = "multipart/related; boundary=" + parts.boundary;
  auto made = co_await call(ctx, std::move(marker));
  co_return made ? CommandResult::Ok : made.error();
}

Task<CommandResult> GcsBackend::run_rmdir(const CommandContext& ctx, const core::ServerPath& parent,
                                          std::string_view name) {
  const auto folder = cloud_named_folder(ctx, parent, name, kInvalidFolderPath);
  if (!folder) co_return folder.error();
  const auto [bucket, key] = split(folder->segments);
  if (bucket.empty() || (key.empty() && !setting("bucket").empty())) {
    cloud_log_error(ctx, "This folder can't be removed.");
    co_return CommandResult::Failed;
  }
  if (key.empty()) {
    send_log(ctx, LogKind::Status, fmt::format("Deleting bucket {}", bucket));
    JsonCall remove = request("DELETE", fmt::format("{}/storage/v1/b/{}", endpoint_,
                                                    core::percent_encode_component(bucket)));
    auto deleted = co_await call(ctx, std::move(remove));
    co_return deleted ? CommandResult::Ok : deleted.error();
  }
  auto holds = co_await folder_has_entries(ctx, bucket, key);
  if (!holds) co_return holds.error();
  if (*holds) {
    cloud_log_error(ctx, fmt::format("Folder {} isn't empty", core::server_path_display(*folder)));
    co_return CommandResult::Failed;
  }
  std::uint16_t status = 0;
  JsonCall remove = request("DELETE", gcs_object_url(endpoint_, bucket, key + "/"));
  auto removed = co_await call(ctx, std::move(remove), &status, 404);
  if (removed || status == 404) co_return CommandResult::Ok;
  co_return removed.error();
}

Task<CommandResult> GcsBackend::run_delete_files(const CommandContext& ctx,
                                                 const core::ServerPath& directory,
                                                 const std::vector<std::string>& names) {
  CommandResult result = CommandResult::Ok;
  for (const auto& name : names) {
    auto at = locate(ctx, directory, name);
    if (!at) co_return at.error();
    send_log(ctx, LogKind::Status,
             fmt::format("Deleting {}", core::server_path_format_file(directory, name)));
    JsonCall remove = request("DELETE", gcs_object_url(endpoint_, at->bucket, at->object));
    auto deleted = co_await call(ctx, std::move(remove));
    if (deleted) continue;
    const CommandResult kind = deleted.error();
    if (kind == CommandResult::Cancelled || kind == CommandResult::TimedOut) co_return kind;
    result = kind;
  }
  co_return result;
}

Task<CommandResult> GcsBackend::rename_item(const CommandContext& ctx,
                                            const core::ServerPath& from_dir,
                                            std::string_view from_name,
                                            const core::ServerPath& to_dir,
                                            std::string_view to_name) {
  if ((from_dir.segments.empty() || to_dir.segments.empty()) && setting("bucket").empty()) {
    cloud_log_error(ctx, "Buckets can't be renamed.");
    co_return CommandResult::Unsupported;
  }
  auto from = locate(ctx, from_dir, from_name);
  if (!from) co_return from.error();
  auto to = locate(ctx, to_dir, to_name);
  if (!to) co_return to.error();
  const std::string from_text = core::server_path_format_file(from_dir, from_name);
  const std::string to_text = core::server_path_format_file(to_dir, to_name);
  // The copy and then the deletion of the source would remove the object itself: the object
  // already has the name.
  if (from->bucket == to->bucket && from->object == to->object) co_return CommandResult::Ok;
  send_log(ctx, LogKind::Status, fmt::format("Renaming {} to {}", from_text, to_text));
  const std::string rewrite_url = fmt::format(
      "{}/rewriteTo/b/{}/o/{}", gcs_object_url(endpoint_, from->bucket, from->object),
      core::percent_encode_component(to->bucket), core::percent_encode_component(to->object));
  json body = json::object();
  if (auto storage_class = setting("storage_class"); !storage_class.empty()) {
    body["storageClass"] = storage_class;
  }
  const std::string acl = acl_setting("object_acl").value_or("");
  std::optional<std::string> token;
  // A copy the server keeps asking to go on with, with tokens old or new, ends.
  ServerRounds rounds("The copy", kRewriteBounds);
  for (;;) {
    // ifGenerationMatch=0: the copy is refused when the target exists, so nothing is replaced.
    JsonCall rewrite = request("POST", rewrite_url,
                               {{"destinationPredefinedAcl", acl},
                                {"ifGenerationMatch", "0"},
                                {"rewriteToken", token.value_or("")}});
    set_json_body(rewrite, body);
    std::uint16_t status = 0;
    auto reply = co_await call(ctx, std::move(rewrite), &status, 404, 412);
    if (!reply && status == 412) {
      co_return cloud_refuse_taken(ctx, to_text);
    }
    if (!reply && status == 404 && !token) {
      auto folder = co_await folder_has_entries(ctx, from->bucket, from->object);
      if (folder && *folder) {
        cloud_log_error(ctx, "Google Cloud Storage can't rename folders, only files.");
        co_return CommandResult::Unsupported;
      }
    }
    if (!reply && status == 404) {
      cloud_log_error(ctx, fmt::format("File {} not found", from_text));
      co_return CommandResult::Failed;
    }
    if (!reply) co_return reply.error();
    const bool done = reply->is_object() && reply->value("done", json()) == json(true);
    if (done) {
      JsonCall remove = request("DELETE", gcs_object_url(endpoint_, from->bucket, from->object));
      auto deleted = co_await call(ctx, std::move(remove));
      co_return deleted ? CommandResult::Ok : deleted.error();
    }
    const auto next = reply->is_object() ? reply->find("rewriteToken") : reply->end();
    if (!reply->is_object() || next == reply->end() || !next->is_string()) {
      cloud_log_error(ctx, "The copy didn't finish and the server gave no way to continue it.");
      co_return CommandResult::Failed;
    }
    token = next->get<std::string>();
    if (!rounds.next(ctx, *token)) co_return CommandResult::Failed;
  }
}

}  // namespace quillon::engine::cloud::gcs
