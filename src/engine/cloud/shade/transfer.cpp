// Shade transfers. A download asks "fs/download" for the file: a 307 names a link in its body,
// fetched without the token (resumed by range); any other success is the content itself. An
// upload is a multipart upload: started with its part size, each part put to the storage link
// the service names for it (with the headers it names), then completed with the parts' ETags;
// a failed or cancelled upload is aborted in the background.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/percent.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/object_transfer.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/shade/backend.hpp"
#include "engine/cloud/signed_download.hpp"
#include "engine/cloud/site_setting.hpp"
#include "engine/cloud/upload_session.hpp"

namespace quillon::engine::cloud::shade {

using core::percent_encode_component;

// Only sets up the download: no request goes out here. The file is asked for when download.send is
// called, and each call asks the service again, so a resumed download gets a fresh link rather
// than reusing an old one.
Task<CommandResult> ShadeBackend::prepare_download(const CommandContext& ctx,
                                                   const TransferRequest& request,
                                                   CloudDownload& download) {
  const std::string shown = core::server_path_format_file(request.remote_dir, request.remote_name);
  const std::string path =
      "fs/download?path=" +
      percent_encode_component(shade_path_text(request.remote_dir.segments, request.remote_name));
  download.report_error = cloud_report_missing_file(ctx, shown);
  // The path is captured by value because this closure is kept in the download after
  // prepare_download has returned. The context is taken as a parameter, so each call uses its own.
  download.send = [this, path](const CommandContext& ctx,
                               std::uint64_t from) -> Task<CloudResult<HttpReply>> {
    // The unchecked request is used because a 307 is an expected answer here, not a failure.
    // Replies with another status, error statuses included, are handed back untouched for the
    // caller to judge.
    auto reply = co_await shade_request(ctx, "GET", path);
    if (!reply || reply->status() != 307) co_return reply;
    auto body = co_await cloud_read_body(std::move(*reply), ctx);
    if (!body) co_return std::unexpected(body.error());
    // Whitespace around the link in the body, such as a final newline, would otherwise become part
    // of the address.
    const std::string link(core::trim_unicode_whitespace(*body));
    if (!cloud_link_trusted(base_urls().fs, link)) {
      cloud_log_error(ctx, "Shade sent a download link that isn't secure, so it wasn't used.");
      co_return std::unexpected(CommandResult::Failed);
    }
    // The link carries its own authorisation: the token stays behind.
    co_return co_await send_link_get(ctx, link, from);
  };
  co_return CommandResult::Ok;
}

// The order is fixed by the token: the start request returns it, and the part, complete and abort
// requests all name the upload by it. The session only holds callbacks; nothing after the start
// request is sent until cloud_upload_parts runs them.
Task<CommandResult> ShadeBackend::send_file(const CommandContext& ctx,
                                            const TransferRequest& request,
                                            const LocalFileMetadata& metadata) {
  // With the default of 64 MiB, 10000 parts cover 625 GiB; a larger file gets larger parts.
  const std::uint64_t part_size =
      shade_part_size(site_setting_mib(site(), "chunk_size", 64), metadata.size);
  const std::string path = shade_path_text(request.remote_dir.segments, request.remote_name);

  const json start{{"partSize", part_size}, {"path", path}};
  auto started = co_await shade_request_checked(ctx, "POST", "upload/multipart", &start);
  if (!started) co_return started.error();
  auto reply = co_await cloud_parse_json_reply(std::move(*started), ctx);
  if (!reply) co_return reply.error();
  const auto token = json_text_member(*reply, "token");
  if (!token || token->empty()) {
    cloud_log_error(ctx, "Shade didn't start the upload.");
    co_return CommandResult::Failed;
  }
  // This token names the upload and is separate from the account's sign-in token. It is encoded
  // once here because it goes into the query of three different addresses.
  const std::string upload_token = percent_encode_component(*token);

  const auto progress = cloud_start_upload_progress(ctx, metadata.size);
  UploadSession session;
  session.receipt_may_be_empty = true;
  session.empty_file_has_part = false;
  // Capturing by reference works because these locals live in this coroutine's frame, which stays
  // suspended at the final co_await while the parts are sent. The link is asked for and checked
  // before the file range is opened, so a refused link costs no file access.
  session.part = [&](std::uint64_t number, std::uint64_t offset,
                     std::uint64_t length) -> Task<CloudResult<HttpRequest>> {
    auto asked = co_await shade_request_checked(
        ctx, "POST", fmt::format("upload/multipart/part/{}?token={}", number, upload_token));
    if (!asked) co_return std::unexpected(asked.error());
    auto link = co_await cloud_parse_json_reply(std::move(*asked), ctx);
    if (!link) co_return std::unexpected(link.error());
    const auto url = json_text_member(*link, "url");
    if (!url || !cloud_link_trusted(base_urls().fs, *url)) {
      cloud_log_error(ctx, "Shade sent an upload link that isn't secure, so it wasn't used.");
      co_return std::unexpected(CommandResult::Failed);
    }
    const HttpClientPtr client = http_client();
    if (!client) co_return std::unexpected(CommandResult::NotConnected);
    // authorize is not called on this request, so the sign-in token doesn't go to the storage
    // host.
    HttpRequest put = client->put(*url);
    if (const json* headers = json_member(*link, "headers")) {
      for (const auto& [name, value] : shade_part_headers(*headers)) put.header(name, value);
    }
    auto body = co_await cloud_open_upload_range(ctx, metadata.path, offset, length, progress);
    if (!body) co_return std::unexpected(body.error());
    // The stream covers just this part's range, so the length given is the part's and not the
    // file's.
    put.body_stream(std::move(*body), length);
    co_return std::move(put);
  };
  session.finish = [&](const std::vector<std::string>& etags) -> Task<CloudResult<void>> {
    const json body{{"parts", cloud_part_receipts(etags)}};
    auto done = co_await shade_request_checked(
        ctx, "POST", "upload/multipart/complete?token=" + upload_token, &body);
    if (!done) co_return std::unexpected(done.error());
    co_return CloudResult<void>{};
  };
  session.abort = [&]() -> Task<CloudResult<HttpRequest>> {
    const HttpClientPtr client = http_client();
    if (!client) co_return std::unexpected(CommandResult::NotConnected);
    // This request is built by hand rather than sent through shade_request, so it needs its own
    // authorize call. Its path puts "abort" before "multipart", unlike the part and complete
    // paths.
    HttpRequest abort = client->post(fs_url("upload/abort/multipart?token=" + upload_token));
    authorize(abort);
    co_return std::move(abort);
  };
  session.abort_what = fmt::format("the unfinished upload of {}", request.remote_name);
  co_return co_await cloud_upload_parts(ctx, session, metadata.size, part_size);
}

}  // namespace quillon::engine::cloud::shade
