// Google Cloud Storage requests of the family's folder flows: buckets made and removed at the
// root of a site without a bucket, folder markers below, objects deleted and listed by prefix,
// and files renamed by the service's rewrite followed by deleting the source.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/percent.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/gcs/backend.hpp"
#include "engine/cloud/gcs/names.hpp"
#include "engine/cloud/rename_log.hpp"
#include "engine/cloud/reply_items.hpp"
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

Task<CommandResult> GcsBackend::create_bucket(const CommandContext& ctx,
                                              const std::string& bucket) {
  if (!bucket_.empty()) co_return CommandResult::Ok;
  std::uint16_t status = 0;
  JsonCall exists = request("GET", objects_url(bucket), {{"maxResults", "1"}});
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

Task<CommandResult> GcsBackend::delete_bucket(const CommandContext& ctx,
                                              const std::string& bucket) {
  JsonCall remove = request("DELETE", fmt::format("{}/storage/v1/b/{}", endpoint_,
                                                  core::percent_encode_component(bucket)));
  auto deleted = co_await call(ctx, std::move(remove));
  co_return deleted ? CommandResult::Ok : deleted.error();
}

Task<CommandResult> GcsBackend::put_folder_marker(const CommandContext& ctx,
                                                  const ObjectAddress& marker) {
  if (!is_on(setting("directory_markers"))) {
    send_log(ctx, LogKind::Status,
             "Folder markers are off, so the folder appears once it contains a file.");
    co_return CommandResult::Ok;
  }
  json description = json::object();
  description["metadata"] =
      gcs_mtime_metadata(std::chrono::time_point_cast<std::chrono::nanoseconds>(cloud_now()));
  description["name"] = marker.key;
  const GcsMultipart parts = gcs_multipart(description, random_u64());
  JsonCall put = request(
      "POST",
      fmt::format("{}/upload/storage/v1/b/{}/o", endpoint_,
                  core::percent_encode_component(marker.bucket)),
      {{"uploadType", "multipart"}, {"predefinedAcl", acl_setting("object_acl").value_or("")}});
  put.body = parts.head + parts.tail;
  put.content_type = "multipart/related; boundary=" + parts.boundary;
  auto made = co_await call(ctx, std::move(put));
  co_return made ? CommandResult::Ok : made.error();
}

Task<CommandResult> GcsBackend::delete_object(const CommandContext& ctx,
                                              const ObjectAddress& object) {
  JsonCall remove = request("DELETE", gcs_object_url(endpoint_, object.bucket, object.key));
  auto deleted = co_await call(ctx, std::move(remove));
  co_return deleted ? CommandResult::Ok : deleted.error();
}

Task<CommandResult> GcsBackend::delete_folder_marker(const CommandContext& ctx,
                                                     const ObjectAddress& marker, bool) {
  std::uint16_t status = 0;
  JsonCall remove = request("DELETE", gcs_object_url(endpoint_, marker.bucket, marker.key));
  auto removed = co_await call(ctx, std::move(remove), &status, 404);
  if (removed || status == 404) co_return CommandResult::Ok;
  co_return removed.error();
}

Task<CloudResult<std::vector<std::string>>> GcsBackend::keys_under(const CommandContext& ctx,
                                                                   const ObjectAddress& prefix,
                                                                   std::uint32_t limit) {
  JsonCall probe = request("GET", objects_url(prefix.bucket),
                           {{"prefix", prefix.key}, {"maxResults", std::to_string(limit)}});
  auto reply = co_await call(ctx, std::move(probe));
  if (!reply) co_return std::unexpected(reply.error());
  co_return json_array_texts(*reply, "items", "name");
}

Task<CommandResult> GcsBackend::move_object(const CommandContext& ctx, const ObjectAddress& from,
                                            const ObjectAddress& to, const std::string& source,
                                            const std::string& target) {
  const std::string rewrite_url = fmt::format(
      "{}/rewriteTo/b/{}/o/{}", gcs_object_url(endpoint_, from.bucket, from.key),
      core::percent_encode_component(to.bucket), core::percent_encode_component(to.key));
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
    if (!reply && status == 412) co_return cloud_refuse_taken(ctx, target);
    if (!reply && status == 404 && !token) {
      if (auto folder = co_await refuse_folder_rename(ctx, from)) co_return *folder;
    }
    if (!reply && status == 404) {
      cloud_log_error(ctx, fmt::format("File {} not found", source));
      co_return CommandResult::Failed;
    }
    if (!reply) co_return reply.error();
    const bool done = reply->is_object() && reply->value("done", json()) == json(true);
    if (done) co_return co_await delete_object(ctx, from);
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
