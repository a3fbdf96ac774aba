// FileLu transfers. A download fetches the direct link the service names, resuming where the
// local copy ends; the link goes out without the key. An upload makes the folder, then sends the
// file as one form up to the cutoff, or in numbered parts above it, to an upload server that is
// https or the API's own origin. A file of that name already there is removed only once the new
// one is confirmed ("OK" for a form, 202 for parts) and stands beside it, so a failed upload
// never loses it.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/server_path.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/filelu/backend.hpp"
#include "engine/cloud/form_upload.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/object_transfer.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request.hpp"

namespace quillon::engine::cloud::filelu {

Task<CommandResult> FileLuBackend::prepare_download(const CommandContext& ctx,
                                                    const TransferRequest& request,
                                                    CloudDownload& download) {
  auto reply = co_await call(
      ctx, "/file/direct_link",
      one_pair("file_path", filelu_file_path(request.remote_dir, request.remote_name)));
  if (!reply) co_return reply.error();
  const json* result = json_member(*reply, "result");
  if (!download.size && result) download.size = cloud_json_size_member(*result, "size");
  auto link = usable_link(ctx, result ? json_text_member(*result, "url") : std::nullopt);
  if (!link) co_return CommandResult::Failed;
  download.send =
      cloud_ranged_get([this, url = std::move(*link)]() -> Task<CloudResult<HttpRequest>> {
        co_return link_get(url, false);
      });
  co_return CommandResult::Ok;
}

Task<CommandResult> FileLuBackend::send_file(const CommandContext& ctx,
                                             const TransferRequest& request,
                                             const LocalFileMetadata& local) {
  const std::uint64_t size = local.size;
  const std::string folder_path = filelu_folder_path(request.remote_dir);
  if (!folder_path.empty()) {
    auto made = co_await call(ctx, "/folder/create", one_pair("folder_path", folder_path));
    if (!made) co_return made.error();
  }
  // The copies of that name there before the upload; one of them goes once the new file is
  // confirmed and stands beside them.
  CloudResult<std::vector<std::optional<std::uint64_t>>> before;
  if (!listing_shows_name_free(request)) {
    before = co_await file_sizes(ctx, request.remote_dir, request.remote_name);
    if (!before) co_return before.error();
  }
  CommandResult sent;
  if (size > upload_cutoff_) {
    sent = co_await upload_in_parts(ctx, request, size);
  } else {
    sent = co_await upload_whole(ctx, request, size);
  }
  if (sent != CommandResult::Ok || before->empty()) co_return sent;
  auto after = co_await file_sizes(ctx, request.remote_dir, request.remote_name);
  if (!after) co_return after.error();
  // The service replaced the file itself when the count did not grow: nothing is removed then,
  // so the new file can't be the one that goes.
  if (after->size() <= before->size()) co_return CommandResult::Ok;
  auto removed = co_await remove_file(ctx, request.remote_dir, request.remote_name);
  if (!removed) co_return removed.error();
  // The service removes "the file at this path", which now names two: only the sizes left
  // say which one went.
  auto left = co_await file_sizes(ctx, request.remote_dir, request.remote_name);
  if (!left) co_return left.error();
  const auto holds = [size](const std::vector<std::optional<std::uint64_t>>& sizes) {
    return std::ranges::find(sizes, std::optional(size)) != sizes.end();
  };
  const std::string shown = core::server_path_format_file(request.remote_dir, request.remote_name);
  if (holds(*before)) {
    cloud_log_error(ctx, fmt::format("FileLu removed one of the files called {}; the one that "
                                     "remains may be the earlier one, of the same size.",
                                     shown));
    co_return CommandResult::Failed;
  }
  if (!holds(*left)) {
    cloud_log_error(ctx,
                    fmt::format("FileLu removed the new {} instead of the earlier one.", shown));
    co_return CommandResult::Failed;
  }
  co_return CommandResult::Ok;
}

Task<CommandResult> FileLuBackend::upload_whole(const CommandContext& ctx,
                                                const TransferRequest& request,
                                                std::uint64_t size) {
  auto offered = co_await call(ctx, "/upload/server", std::vector<QueryPair>());
  if (!offered) co_return offered.error();
  const auto server = json_text_member(*offered, "result");
  const auto session = json_text_member(*offered, "sess_id");
  const auto url = server ? filelu_upload_server_url(*server, api_base_) : std::nullopt;
  if (!url || !session) {
    cloud_log_error(ctx, "FileLu didn't offer a usable upload server.");
    co_return CommandResult::Failed;
  }
  const MultipartBody form =
      build_multipart({{"sess_id", *session},
                       {"utype", "prem"},
                       {"fld_path", filelu_folder_path(request.remote_dir)}},
                      MultipartFile{"file_0", request.remote_name}, MultipartNames::Strip);
  const RequestBuilder post = cloud_form_upload(ctx, *url, form, request.local_path, size);
  auto posted = co_await send_authorized_checked(ctx, post);
  if (!posted) co_return posted.error();
  auto reply = co_await cloud_parse_json_reply(std::move(*posted), ctx);
  if (!reply) co_return reply.error();
  std::string verdict = "no answer";
  if (reply->is_array() && !reply->empty()) {
    verdict = json_text_member(reply->front(), "file_status").value_or(verdict);
  }
  if (verdict != "OK") {
    cloud_log_error(ctx, "FileLu didn't accept the upload: " + verdict);
    co_return CommandResult::Failed;
  }
  co_return CommandResult::Ok;
}

Task<CommandResult> FileLuBackend::upload_in_parts(const CommandContext& ctx,
                                                   const TransferRequest& request,
                                                   std::uint64_t size) {
  std::vector<QueryPair> names = one_pair("filename", request.remote_name);
  names.emplace_back("folder_path", filelu_folder_path(request.remote_dir));
  auto started = co_await call(ctx, "/multipart/init", std::move(names));
  if (!started) co_return started.error();
  const json* result = json_member(*started, "result");
  const auto text = [&](const char* name) {
    return result ? json_text_member(*result, name) : std::nullopt;
  };
  const auto server = text("server");
  const auto upload_id = text("upload_id");
  const auto session_id = text("sess_id");
  const auto object_path = text("object_path");
  const auto url = server ? filelu_upload_server_url(*server, api_base_) : std::nullopt;
  if (!url || !upload_id || !session_id || !object_path) {
    cloud_log_error(ctx, "FileLu didn't start the multipart upload.");
    co_return CommandResult::Failed;
  }
  const HttpClientPtr client = http_client();
  if (!client) co_return CommandResult::NotConnected;
  const auto session_headers = [&](HttpRequest& sent) {
    sent.sensitive_header("X-RC-Upload-Id", *upload_id);
  };
  const auto progress = cloud_start_upload_progress(ctx, size);

  const auto part = [&](std::uint64_t number, std::uint64_t offset,
                        std::uint64_t length) -> Task<CloudResult<HttpRequest>> {
    const HttpClientPtr now = http_client();
    if (!now) co_return std::unexpected(CommandResult::NotConnected);
    auto body = co_await cloud_open_upload_range(ctx, request.local_path, offset, length, progress);
    if (!body) co_return std::unexpected(body.error());
    const std::string address =
        *url + (url->find('?') == std::string::npos ? "?" : "&") +
        form_urlencode({{"partNumber", std::to_string(number)}, {"uploadId", *upload_id}});
    HttpRequest put = now->put(address);
    session_headers(put);
    put.header("X-RC-Part-No", std::to_string(number));
    put.sensitive_header("X-Sess-ID", *session_id);
    put.header("X-Object-Path", *object_path);
    put.body_stream(std::move(*body), length);
    co_return std::move(put);
  };
  const std::function<Task<CommandResult>(HttpReply)> report =
      [&ctx](HttpReply reply) -> Task<CommandResult> {
    auto checked = co_await cloud_check_status(std::move(reply), ctx);
    co_return checked ? CommandResult::Failed : checked.error();
  };
  // The service takes no request that abandons the parts sent: a failed upload leaves them.
  send_log(ctx, LogKind::Status,
           fmt::format("Uploading in parts of {} MiB", chunk_size_ / (1024 * 1024)));
  std::uint64_t offset = 0;
  for (std::uint64_t number = 1; offset < size; ++number) {
    const std::uint64_t length = std::min(size - offset, chunk_size_);
    const std::function<Task<CloudResult<HttpRequest>>()> build = [&part, number, offset, length] {
      return part(number, offset, length);
    };
    auto sent = co_await cloud_send_part(ctx, number, build, report);
    if (!sent) co_return cancel_requested(ctx) ? CommandResult::Cancelled : sent.error();
    offset += length;
  }

  const HttpClientPtr now = http_client();
  if (!now) co_return CommandResult::NotConnected;
  HttpRequest done = now->post(*url);
  session_headers(done);
  done.sensitive_header("X-Sess-ID", *session_id);
  done.header("X-Object-Path", *object_path);
  auto reply = co_await cloud_send_request(ctx, std::move(done));
  if (!reply) co_return reply.error();
  if (reply->status() == 202) co_return CommandResult::Ok;
  auto checked = co_await cloud_check_status(std::move(*reply), ctx);
  if (!checked) co_return checked.error();
  cloud_log_error(ctx, "FileLu didn't confirm the multipart upload.");
  co_return CommandResult::Failed;
}

}  // namespace quillon::engine::cloud::filelu
