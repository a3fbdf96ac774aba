// Google Cloud Storage's part of the family's transfers: a download is one media request,
// resumed by range; an upload of at most one chunk (16 MiB) is one multipart request with the
// object's description, a larger one goes through a resumable session in chunks, asking the
// service how much it has after a chunk fails.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/percent.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/detail/url.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/gcs/backend.hpp"
#include "engine/cloud/gcs/names.hpp"
#include "engine/cloud/header_values.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/request_bodies.hpp"
#include "engine/cloud/server_loop.hpp"
#include "engine/cloud/signed_download.hpp"

namespace quillon::engine::cloud::gcs {

namespace {

constexpr unsigned kRecoveries = 3;

bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace

bool GcsBackend::session_gets_bearer(std::string_view url) const {
  const auto session = url_origin(url);
  return session && session == url_origin(endpoint_ + "/");
}

void GcsBackend::prepare_object_download(const CommandContext&, const ObjectAddress& object,
                                         CloudDownload& download) {
  const std::string media_url =
      request("GET", gcs_object_url(endpoint_, object.bucket, object.key), {{"alt", "media"}})
          .full_url();
  download.send = cloud_signed_ranged_get(
      [this](const CommandContext& ctx,
             const RequestBuilder& build) -> Task<CloudResult<HttpReply>> {
        auto authorized = co_await authorization(ctx);
        if (!authorized) co_return std::unexpected(authorized.error());
        co_return co_await send_authorized(ctx, build);
      },
      media_url);
}

Task<CommandResult> GcsBackend::describe_object_download(const CommandContext& ctx,
                                                         const ObjectAddress& object,
                                                         CloudDownload& download) {
  if (!download.preserve_times) co_return CommandResult::Ok;
  JsonCall resource = request("GET", gcs_object_url(endpoint_, object.bucket, object.key));
  auto about = co_await call(ctx, std::move(resource));
  if (about) {
    download.time = gcs_read_mtime(*about);
    if (auto size = gcs_object_size(*about)) download.size = size;
  } else if (about.error() == CommandResult::Cancelled ||
             about.error() == CommandResult::NotConnected) {
    co_return about.error();
  }
  co_return CommandResult::Ok;
}

Task<CommandResult> GcsBackend::read_error_reply(const CommandContext& ctx, HttpReply reply) {
  co_return co_await cloud_status_failure(std::move(reply), ctx);
}

Task<CommandResult> GcsBackend::send_object(const CommandContext& ctx, const ObjectUpload& upload) {
  json description = json::object();
  description["metadata"] = gcs_mtime_metadata(upload.modified.value_or(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(cloud_now())));
  description["name"] = upload.object.key;
  if (auto storage_class = setting("storage_class"); !storage_class.empty()) {
    description["storageClass"] = storage_class;
  }
  const std::string url = fmt::format("{}/upload/storage/v1/b/{}/o", endpoint_,
                                      core::percent_encode_component(upload.object.bucket));
  if (upload.size > kGcsChunkSize) {
    co_return co_await upload_resumable(ctx, upload, url, description);
  }
  co_return co_await upload_multipart(ctx, upload, url, description);
}

Task<CommandResult> GcsBackend::upload_multipart(const CommandContext& ctx,
                                                 const ObjectUpload& upload, const std::string& url,
                                                 const json& description) {
  const std::uint64_t size = upload.size;
  const GcsMultipart parts = gcs_multipart(description, random_u64());
  const std::string address = request("POST", url,
                                      {{"uploadType", "multipart"},
                                       {"predefinedAcl", acl_setting("object_acl").value_or("")}})
                                  .full_url();
  const std::uint64_t length = parts.head.size() + size + parts.tail.size();
  auto authorized = co_await authorization(ctx);
  if (!authorized) co_return authorized.error();
  // Each attempt opens the file again, so that a renewed sign-in sends the whole body.
  const RequestBuilder build = [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
    const std::filesystem::path path = upload.request.local_path;
    Bytes head = bytes_of(parts.head);
    Bytes tail = bytes_of(parts.tail);
    auto body =
        co_await cloud_open_upload_file(std::move(head), std::move(tail), ctx, path, 0, size);
    if (!body) co_return std::unexpected(body.error());
    HttpRequest post = client->post(address);
    post.header("Content-Type", "multipart/related; boundary=" + parts.boundary);
    post.body_stream(std::move(*body), length);
    co_return std::move(post);
  };
  auto reply = co_await send_authorized(ctx, build);
  if (!reply) co_return reply.error();
  if (!success(reply->status())) {
    auto checked = co_await cloud_check_status(std::move(*reply), ctx);
    co_return checked ? CommandResult::Failed : checked.error();
  }
  co_return CommandResult::Ok;
}

Task<CommandResult> GcsBackend::upload_resumable(const CommandContext& ctx,
                                                 const ObjectUpload& upload, const std::string& url,
                                                 const json& description) {
  const std::uint64_t size = upload.size;
  const std::string address = request("POST", url,
                                      {{"uploadType", "resumable"},
                                       {"predefinedAcl", acl_setting("object_acl").value_or("")}})
                                  .full_url();
  const std::string body = description.dump();
  auto authorized = co_await authorization(ctx);
  if (!authorized) co_return authorized.error();
  const RequestBuilder build = [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
    HttpRequest post = client->post(address);
    post.header("X-Upload-Content-Length", std::to_string(size));
    post.body(std::string_view(body), "application/json; charset=UTF-8");
    co_return std::move(post);
  };
  auto started = co_await send_authorized(ctx, build);
  if (!started) co_return started.error();
  auto checked = co_await cloud_check_status(std::move(*started), ctx);
  if (!checked) co_return checked.error();
  const auto location = checked->header("Location");
  if (!location || location->empty() || !cloud_header_token(*location) ||
      !detail::parse_http_url(*location)) {
    cloud_log_error(ctx, "The server didn't return an upload session.");
    co_return CommandResult::Failed;
  }
  const std::string session(*location);
  *checked = HttpReply();

  // The service's answer to "how much do you have?": PUT without a body.
  auto status_query = [&]() -> Task<CloudResult<HttpReply>> {
    const HttpClientPtr& client = http_client();
    if (!client) co_return std::unexpected(CommandResult::NotConnected);
    HttpRequest put = client->put(session);
    put.header("Content-Range", fmt::format("bytes */{}", size));
    co_return co_await cloud_send_request(ctx, std::move(put));
  };

  std::uint64_t offset = 0;
  unsigned recoveries = 0;
  for (;;) {
    bool recover = false;
    if (offset < size) {
      const std::uint64_t length = std::min(size - offset, kGcsChunkSize);
      const std::filesystem::path path = upload.request.local_path;
      auto chunk = co_await cloud_open_upload_source(ctx, path, offset, length);
      if (!chunk) co_return chunk.error();
      const HttpClientPtr& client = http_client();
      if (!client) co_return CommandResult::NotConnected;
      HttpRequest put = client->put(session);
      if (session_gets_bearer(session)) {
        auto fresh = co_await authorization(ctx);
        if (!fresh) co_return fresh.error();
        authorize(put);
      }
      put.header("Content-Range", fmt::format("bytes {}-{}/{}", offset, offset + length - 1, size));
      put.body_stream(std::move(*chunk), length);
      auto sent = co_await cloud_send_request(ctx, std::move(put));
      if (!sent) {
        if (sent.error() == CommandResult::Cancelled) co_return CommandResult::Cancelled;
        recover = true;
      } else if (success(sent->status())) {
        co_return CommandResult::Ok;
      } else if (sent->status() == 308) {
        const std::uint64_t next = gcs_next_upload_offset(sent->header("Range"));
        if (next <= offset) {
          recover = true;
        } else {
          offset = next;
          continue;
        }
      } else if (sent->status() == 429 || (sent->status() >= 500 && sent->status() <= 599)) {
        recover = true;
      } else {
        auto refused = co_await cloud_check_status(std::move(*sent), ctx);
        co_return refused ? CommandResult::Failed : refused.error();
      }
    }
    if (recover) {
      // Every recovery counts, whatever the queries showed in between.
      if (++recoveries > kRecoveries) co_return cloud_upload_interrupted(ctx, recoveries);
      send_log(ctx, LogKind::Status,
               "Upload chunk failed, asking the server how much it received\u2026");
    }
    // A status query after a failure, or the final one once every byte is confirmed.
    auto queried = co_await status_query();
    if (!queried) co_return queried.error();
    if (success(queried->status())) co_return CommandResult::Ok;
    if (queried->status() == 308 && recover) {
      offset = gcs_next_upload_offset(queried->header("Range"));
      continue;
    }
    auto refused = co_await cloud_check_status(std::move(*queried), ctx);
    co_return refused ? CommandResult::Failed : refused.error();
  }
}

}  // namespace quillon::engine::cloud::gcs
