// S3 folder and object operations: folders are key prefixes shown by zero-byte marker objects,
// and at the root of a site without a bucket the folders are the buckets.
#include <fmt/format.h>

#include "engine/cloud/delete_loop.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/s3/s3.hpp"

namespace quillon::engine::cloud::s3 {

using core::LogKind;

Task<CommandResult> S3Backend::mkdir(const CommandContext& ctx, const core::ServerPath& path) {
  const Address at = address_of(path);
  if (at.bucket.empty()) {
    cloud_log_error(ctx, "The root folder can't be created");
    co_return CommandResult::Failed;
  }
  if (!at.key_path.empty()) {
    S3Request marker;
    marker.method = "PUT";
    marker.bucket = at.bucket;
    marker.key = at.key_path + "/";
    marker = s3_add_object_headers(
        std::move(marker), config_,
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
    marker.body = std::string();
    auto reply = co_await s3_send_checked(ctx, marker);
    co_return reply ? CommandResult::Ok : to_command_result(reply.error());
  }

  send_log(ctx, LogKind::Status, fmt::format("Creating bucket {}", at.bucket));
  std::string constraint = config_.location_constraint;
  if (constraint.empty() && config_.provider == "AWS") {
    constraint = s3_region_for_bucket(at.bucket);
    if (constraint == "us-east-1") constraint.clear();
  }
  S3Request create;
  create.method = "PUT";
  create.bucket = at.bucket;
  if (!config_.acl.empty()) create.headers.emplace_back("x-amz-acl", config_.acl);
  if (!constraint.empty()) {
    create.body = fmt::format(
        "<CreateBucketConfiguration xmlns=\"{}\"><LocationConstraint>{}</LocationConstraint>"
        "</CreateBucketConfiguration>",
        kS3XmlNamespace, s3_xml_escape(constraint));
  }
  auto reply = co_await s3_send_request(ctx, create);
  if (!reply) co_return to_command_result(reply.error());
  const std::uint16_t status = reply->status();
  if (status >= 200 && status <= 299) co_return CommandResult::Ok;
  auto body = co_await cloud_read_body(std::move(*reply), ctx);
  const std::string text = body ? std::move(*body) : std::string();
  if (text.find("BucketAlreadyOwnedByYou") != std::string::npos) co_return CommandResult::Ok;
  co_return to_command_result(s3_report_error(ctx, status, text));
}

Task<CommandResult> S3Backend::rmdir(const CommandContext& ctx, const core::ServerPath& parent,
                                     std::string_view name) {
  auto folder = core::server_path_change(parent, name);
  if (!folder) {
    cloud_log_error(ctx, fmt::format("The path {} can't be resolved", name));
    co_return CommandResult::Failed;
  }
  const Address at = address_of(*folder);
  if (at.bucket.empty()) {
    cloud_log_error(ctx, "The root folder can't be removed");
    co_return CommandResult::Failed;
  }
  S3Request remove;
  remove.method = "DELETE";
  remove.bucket = at.bucket;
  if (!at.key_path.empty()) {
    const std::string marker = at.key_path + "/";
    // Keys come back in byte order, so two are enough to see anything besides the marker.
    auto page = co_await s3_list_page(ctx, at.bucket, marker, 2, false, std::nullopt);
    if (!page) co_return to_command_result(page.error());
    for (const auto& object : page->objects) {
      if (object.key != marker) {
        cloud_log_error(ctx,
                        fmt::format("Folder {} isn't empty", core::server_path_display(*folder)));
        co_return CommandResult::Failed;
      }
    }
    remove.key = marker;
  } else {
    send_log(ctx, LogKind::Status, fmt::format("Deleting bucket {}", at.bucket));
  }
  auto reply = co_await s3_send_checked(ctx, remove);
  co_return reply ? CommandResult::Ok : to_command_result(reply.error());
}

Task<CommandResult> S3Backend::delete_files(const CommandContext& ctx,
                                            const core::ServerPath& directory,
                                            const std::vector<std::string>& names) {
  const Address at = address_of(directory);
  if (at.bucket.empty()) {
    cloud_log_error(ctx, "Files can only live inside a bucket");
    co_return CommandResult::Failed;
  }
  const DeleteOne remove_one = [&](const std::string& name) -> Task<CommandResult> {
    S3Request remove;
    remove.method = "DELETE";
    remove.bucket = at.bucket;
    remove.key = key_in(at, name);
    auto reply = co_await s3_send_checked(ctx, remove);
    co_return reply ? CommandResult::Ok : to_command_result(reply.error());
  };
  co_return co_await cloud_delete_each(ctx, names, remove_one);
}

Task<CommandResult> S3Backend::rename_item(const CommandContext& ctx,
                                           const core::ServerPath& from_dir,
                                           std::string_view from_name,
                                           const core::ServerPath& to_dir,
                                           std::string_view to_name) {
  const Address from = address_of(from_dir);
  const Address to = address_of(to_dir);
  if (from.bucket.empty() || to.bucket.empty()) {
    cloud_log_error(ctx, "Buckets can't be renamed");
    co_return CommandResult::Unsupported;
  }
  const std::string from_key = key_in(from, from_name);
  const std::string to_key = key_in(to, to_name);
  // A copy onto the same key followed by the delete would lose the object.
  // The object already has the name.
  if (from.bucket == to.bucket && from_key == to_key) co_return CommandResult::Ok;
  send_log(ctx, LogKind::Status,
           fmt::format("Renaming {}/{} to {}/{}", from.bucket, from_key, to.bucket, to_key));
  // A copy replaces whatever the target key holds: the target is looked at first.
  S3Request look;
  look.method = "HEAD";
  look.bucket = to.bucket;
  look.key = to_key;
  auto looked = co_await s3_send_request(ctx, look);
  if (!looked) co_return to_command_result(looked.error());
  const std::uint16_t found = looked->status();
  if (found >= 200 && found <= 299) {
    cloud_log_error(
        ctx, fmt::format("{} already exists.", core::server_path_format_file(to_dir, to_name)));
    co_return CommandResult::Failed;
  }
  if (found != 404) {
    auto page = co_await cloud_read_body(std::move(*looked), ctx);
    co_return to_command_result(s3_report_error(ctx, found, page ? *page : std::string()));
  }
  S3Request copy;
  copy.method = "PUT";
  copy.bucket = to.bucket;
  copy.key = to_key;
  copy.headers.emplace_back(
      "x-amz-copy-source",
      fmt::format("/{}/{}", s3_uri_encode(from.bucket, false), s3_uri_encode(from_key, true)));
  copy.headers.emplace_back("x-amz-metadata-directive", "COPY");
  copy = s3_add_object_headers(std::move(copy), config_, std::nullopt);
  auto reply = co_await s3_send_request(ctx, copy);
  if (!reply) co_return to_command_result(reply.error());
  const std::uint16_t status = reply->status();
  auto body = co_await cloud_read_body(std::move(*reply), ctx);
  if (!body) co_return to_command_result(body.error());
  if (status == 404 && body->find("NoSuchKey") != std::string::npos) {
    auto below = co_await s3_list_page(ctx, from.bucket, from_key + "/", 1, false, std::nullopt);
    if (below && !below->objects.empty()) {
      cloud_log_error(ctx, "S3 can't rename folders");
      co_return CommandResult::Unsupported;
    }
  }
  if (status < 200 || status > 299)
    co_return to_command_result(s3_report_error(ctx, status, *body));
  if (body->find("<Error>") != std::string::npos) {
    co_return to_command_result(s3_report_error(ctx, 500, *body));
  }
  S3Request remove;
  remove.method = "DELETE";
  remove.bucket = from.bucket;
  remove.key = from_key;
  auto removed = co_await s3_send_checked(ctx, remove);
  co_return removed ? CommandResult::Ok : to_command_result(removed.error());
}

}  // namespace quillon::engine::cloud::s3
