// Dropbox transfers: downloads from "files/download" through the one download entry (resumed by
// range), uploads in one "files/upload" up to the chunk size, else through an upload session
// whose appends are streamed from the local file, each request reopened at its offset when a
// renewed token sends it again.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/unicode.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/dropbox/backend.hpp"
#include "engine/cloud/header_values.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/object_mtime.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/site_setting.hpp"
#include "engine/cloud/timestamps.hpp"

namespace quillon::engine::cloud::dropbox {

namespace {

constexpr std::size_t kMaxNameLength = 255;
constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kMaxChunk = 150 * kMiB;

bool name_fits(const CommandContext& ctx, std::string_view name) {
  if (core::utf8_scalar_count(name) <= kMaxNameLength) return true;
  cloud_log_error(ctx, "This file name is too long for Dropbox (255 characters at most).");
  return false;
}

// The file's time from the metadata the download reply carries.
std::optional<core::FileTime> metadata_time(const HttpReply& reply) {
  const std::string header = cloud_visible_header(reply, "Dropbox-API-Result");
  if (header.empty()) return std::nullopt;
  const json metadata = cloud_json_or_null(header);
  if (!metadata.is_object()) return std::nullopt;
  auto text = json_text_member(metadata, "client_modified");
  if (!text) return std::nullopt;
  return parse_cloud_timestamp(*text);
}

}  // namespace

Task<CommandResult> DropboxBackend::refuse_folder_at_target(const CommandContext& ctx,
                                                            const TransferRequest& request,
                                                            const LocalFileMetadata& local) {
  if (core::utf8_scalar_count(request.remote_name) > kMaxNameLength) co_return CommandResult::Ok;
  co_return co_await PathDriveBackend::refuse_folder_at_target(ctx, request, local);
}

// "files/download" with the argument in its header, the file's time from the reply's metadata.
Task<CommandResult> DropboxBackend::prepare_download(const CommandContext& ctx,
                                                     const TransferRequest& request,
                                                     CloudDownload& download) {
  if (!name_fits(ctx, request.remote_name)) co_return CommandResult::FailedFinal;
  if (!http_client()) co_return CommandResult::NotConnected;
  const std::string argument = dropbox_api_arg_json(
      json{{"path", dropbox_path(request.remote_dir.segments, request.remote_name)}});
  download.send = [this, argument](const CommandContext& ctx,
                                   std::uint64_t from) -> Task<CloudResult<HttpReply>> {
    const RequestBuilder build =
        [this, &argument, from](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
      HttpRequest get =
          dropbox_content_request(client, endpoints_.content_url, "files/download", argument);
      if (from > 0) get.set_header("Range", fmt::format("bytes={}-", from));
      co_return std::move(get);
    };
    co_return co_await send_authorized(ctx, build);
  };
  download.report_error = [this, &ctx](HttpReply reply) -> Task<CommandResult> {
    auto error = co_await dropbox_reply_error(ctx, std::move(reply));
    co_return dropbox_error_code(error);
  };
  download.modified = metadata_time;
  co_return CommandResult::Ok;
}

Task<CommandResult> DropboxBackend::send_file(const CommandContext& ctx,
                                              const TransferRequest& request,
                                              const LocalFileMetadata& local) {
  if (!name_fits(ctx, request.remote_name)) co_return CommandResult::FailedFinal;
  auto uploaded = co_await dropbox_upload(
      ctx, dropbox_path(request.remote_dir.segments, request.remote_name), local);
  co_return uploaded ? CommandResult::Ok : dropbox_error_code(uploaded.error());
}

Task<DropboxResult<void>> DropboxBackend::dropbox_upload(const CommandContext& ctx,
                                                         const std::string& path,
                                                         const LocalFileMetadata& local) {
  if (!http_client()) co_return std::unexpected(CommandResult::NotConnected);
  const std::uint64_t size = local.size;
  json commit = json::object();
  commit["path"] = path;
  commit["mode"] = json{{".tag", "overwrite"}};
  commit["autorename"] = false;
  commit["client_modified"] = cloud_utc_seconds_text(local.modified.value_or(core::FileTime{}));
  const std::uint64_t chunk = std::min(site_setting_mib(site(), "chunk_size", 48), kMaxChunk);

  // One request of the upload: built anew for each attempt, so that the file is opened again at
  // the same offset when a renewed token sends it once more.
  auto send = [&](std::string_view endpoint, std::string argument, std::uint64_t offset,
                  std::optional<std::uint64_t> length) -> Task<DropboxResult<HttpReply>> {
    const RequestBuilder build =
        [&, endpoint, argument, offset,
         length](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
      HttpRequest post =
          dropbox_content_request(client, endpoints_.content_url, endpoint, argument);
      if (!length) {
        post.body(std::string_view(), "application/octet-stream");
        co_return std::move(post);
      }
      auto source = co_await cloud_open_upload_source(ctx, local.path, offset, *length);
      if (!source) co_return std::unexpected(source.error());
      post.header("Content-Type", "application/octet-stream");
      post.body_stream(std::move(*source), *length);
      co_return std::move(post);
    };
    co_return co_await dropbox_send(ctx, build);
  };

  if (size <= chunk) {
    std::string argument = dropbox_api_arg_json(commit);
    auto sent = co_await send("files/upload", std::move(argument), 0, size);
    if (!sent) co_return std::unexpected(sent.error());
    co_return DropboxResult<void>{};
  }

  std::string start = "{}";
  auto started = co_await send("files/upload_session/start", std::move(start), 0, std::nullopt);
  if (!started) co_return std::unexpected(started.error());
  auto reply = co_await cloud_parse_json_reply(std::move(*started), ctx);
  if (!reply) co_return std::unexpected(reply.error());
  const std::string session =
      reply->is_object() ? json_text_member(*reply, "session_id").value_or("") : std::string();
  if (session.empty()) {
    cloud_log_error(ctx, "Dropbox returned no upload session ID.");
    co_return std::unexpected(CommandResult::Failed);
  }
  for (std::uint64_t offset = 0; offset < size;) {
    const std::uint64_t length = std::min(chunk, size - offset);
    json append = json::object();
    append["close"] = offset + length == size;
    append["cursor"] = json{{"offset", offset}, {"session_id", session}};
    std::string argument = dropbox_api_arg_json(append);
    auto sent =
        co_await send("files/upload_session/append_v2", std::move(argument), offset, length);
    if (!sent) co_return std::unexpected(sent.error());
    offset += length;
  }
  json finish = json::object();
  finish["commit"] = commit;
  finish["cursor"] = json{{"offset", size}, {"session_id", session}};
  std::string argument = dropbox_api_arg_json(finish);
  auto finished =
      co_await send("files/upload_session/finish", std::move(argument), 0, std::nullopt);
  if (!finished) co_return std::unexpected(finished.error());
  co_return DropboxResult<void>{};
}

}  // namespace quillon::engine::cloud::dropbox
