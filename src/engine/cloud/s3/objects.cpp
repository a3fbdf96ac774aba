// S3 folder and object operations: folders are key prefixes shown by zero-byte marker objects,
// and at the root of a site without a bucket the folders are the buckets. The flows around
// these requests are the object stores' (engine/cloud/object_store.hpp).
#include <fmt/format.h>

#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/request_bodies.hpp"
#include "engine/cloud/s3/s3.hpp"

namespace quillon::engine::cloud::s3 {

namespace {

// For requests whose success needs nothing from the reply but the fact that it came.
CommandResult sent(const CloudResult<HttpReply>& reply) {
  return reply ? CommandResult::Ok : reply.error();
}

}  // namespace

// Creates the zero-byte object that makes a folder show up even when nothing lies under it. The
// current time is stored with it as its modification time.
Task<CommandResult> S3Backend::put_folder_marker(const CommandContext& ctx,
                                                 const ObjectAddress& marker) {
  S3Request put;
  put.method = "PUT";
  put.bucket = marker.bucket;
  put.key = marker.key;
  put = s3_add_object_headers(
      std::move(put), config_,
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  put.body = std::string();
  co_return sent(co_await s3_send_checked(ctx, put));
}

Task<CommandResult> S3Backend::create_bucket(const CommandContext& ctx, const std::string& bucket) {
  std::string constraint = config_.location_constraint;
  // AWS wants the region named when a bucket is created outside us-east-1, so it is derived for
  // the AWS provider when no constraint is set.
  if (constraint.empty() && config_.provider == "AWS") {
    constraint = s3_region_for_bucket(bucket);
    // AWS expresses us-east-1 by the absence of a constraint and refuses the name itself. A
    // constraint set in the site is sent as written.
    if (constraint == "us-east-1") constraint.clear();
  }
  S3Request create;
  create.method = "PUT";
  create.bucket = bucket;
  if (!config_.acl.empty()) create.headers.emplace_back("x-amz-acl", config_.acl);
  if (!constraint.empty()) {
    create.body = fmt::format(
        "<CreateBucketConfiguration xmlns=\"{}\"><LocationConstraint>{}</LocationConstraint>"
        "</CreateBucketConfiguration>",
        kS3XmlNamespace, cloud_xml_escape(constraint, XmlApostrophe::Kept));
  }
  // Sent without the status check of s3_send_checked, because the text of a refusal has to be
  // looked at before it is reported.
  auto reply = co_await s3_send_request(ctx, create);
  if (!reply) co_return reply.error();
  const std::uint16_t status = reply->status();
  if (status >= 200 && status <= 299) co_return CommandResult::Ok;
  auto body = co_await cloud_read_body(std::move(*reply), ctx);
  const std::string text = body ? std::move(*body) : std::string();
  // The bucket exists and belongs to this account, so the wanted state is reached and the call
  // succeeds.
  if (text.find("BucketAlreadyOwnedByYou") != std::string::npos) co_return CommandResult::Ok;
  co_return s3_report_error(ctx, status, text);
}

// S3 refuses to remove a bucket that still holds objects; the refusal comes back as this call's
// error.
Task<CommandResult> S3Backend::delete_bucket(const CommandContext& ctx, const std::string& bucket) {
  S3Request remove;
  remove.method = "DELETE";
  remove.bucket = bucket;
  co_return sent(co_await s3_send_checked(ctx, remove));
}

// S3 also reports success for a key that doesn't exist, so Ok doesn't prove that there was an
// object.
Task<CommandResult> S3Backend::delete_object(const CommandContext& ctx,
                                             const ObjectAddress& object) {
  S3Request remove;
  remove.method = "DELETE";
  remove.bucket = object.bucket;
  remove.key = object.key;
  co_return sent(co_await s3_send_checked(ctx, remove));
}

// Returns the keys of a single page, at most `limit`, from all levels below the prefix and
// including the folder's own marker. The page's `next` is dropped, so a full result may mean that
// more keys remain.
Task<CloudResult<std::vector<std::string>>> S3Backend::keys_under(const CommandContext& ctx,
                                                                  const ObjectAddress& prefix,
                                                                  std::uint32_t limit) {
  auto page = co_await s3_list_page(ctx, prefix.bucket, prefix.key, limit, false, std::nullopt);
  if (!page) co_return std::unexpected(page.error());
  std::vector<std::string> keys;
  for (auto& object : page->objects) keys.push_back(std::move(object.key));
  co_return keys;
}

// Only a 404 means absent. Any other failing status, such as 403, is returned as an error, so that
// a denied look isn't mistaken for a free name.
Task<CloudResult<bool>> S3Backend::object_exists(const CommandContext& ctx,
                                                 const ObjectAddress& object) {
  S3Request look;
  look.method = "HEAD";
  look.bucket = object.bucket;
  look.key = object.key;
  auto looked = co_await s3_send_request(ctx, look);
  if (!looked) co_return std::unexpected(looked.error());
  const std::uint16_t found = looked->status();
  if (found >= 200 && found <= 299) co_return true;
  if (found == 404) co_return false;
  co_return std::unexpected(co_await read_error_reply(ctx, std::move(*looked)));
}

// S3 has no rename: the object is copied and the source deleted afterwards. The two steps are not
// atomic. If the delete fails, both objects exist and the error is returned.
Task<CommandResult> S3Backend::move_object(const CommandContext& ctx, const ObjectAddress& from,
                                           const ObjectAddress& to, const std::string& /*source*/,
                                           const std::string& target) {
  // A copy replaces whatever the target key holds: the target is looked at first.
  const CommandResult free = co_await target_is_free(ctx, to, target);
  if (free != CommandResult::Ok) co_return free;
  S3Request copy;
  copy.method = "PUT";
  copy.bucket = to.bucket;
  copy.key = to.key;
  copy.headers.emplace_back(
      "x-amz-copy-source",
      fmt::format("/{}/{}", s3_uri_encode(from.bucket, false), s3_uri_encode(from.key, true)));
  // COPY carries the source's metadata over, including its stored modification time; for the same
  // reason no new time is passed to s3_add_object_headers below.
  copy.headers.emplace_back("x-amz-metadata-directive", "COPY");
  copy = s3_add_object_headers(std::move(copy), config_, std::nullopt);
  auto reply = co_await s3_send_request(ctx, copy);
  if (!reply) co_return reply.error();
  const std::uint16_t status = reply->status();
  // The body is read even after a success status, since S3 can send 200 first and report a failed
  // copy in the body. An unreadable body ends the move with the source still in place.
  auto body = co_await cloud_read_body(std::move(*reply), ctx);
  if (!body) co_return body.error();
  // A folder without a marker has no object under its own key, so a missing source may really be a
  // folder. If it is one, its refusal is returned in place of the plain "not found".
  if (status == 404 && body->find("NoSuchKey") != std::string::npos) {
    if (auto folder = co_await refuse_folder_rename(ctx, from)) co_return *folder;
  }
  if (status < 200 || status > 299) co_return s3_report_error(ctx, status, *body);
  // The status said success, so 500 is passed to have the error in the body reported as a server
  // failure.
  if (body->find("<Error>") != std::string::npos) {
    co_return s3_report_error(ctx, 500, *body);
  }
  // Reached only after a success status and a body without an error, so the source isn't deleted
  // before the copy is confirmed.
  co_return co_await delete_object(ctx, from);
}

}  // namespace quillon::engine::cloud::s3
