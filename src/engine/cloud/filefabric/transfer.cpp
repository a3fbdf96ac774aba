// File Fabric transfers. A download finds the file in its folder's contents and fetches it with
// "getFile" through the one download entry, resumed by range; a reply in JSON where a file was
// asked for is the fabric's error, and an empty file (its content type says so) needs no
// request. An upload registers itself ("doInitUpload"), sends the file in one PUT to the
// fabric's uploader and completes ("doCompleteUpload"); once the fabric has handed out an
// upload code, a failure or a cancel withdraws the upload ("doAbortUpload") outside the cancel.
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "engine/cloud/download.hpp"
#include "engine/cloud/filefabric/backend.hpp"
#include "engine/cloud/folder_paths.hpp"
#include "engine/cloud/header_values.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/upload_session.hpp"

namespace quillon::engine::cloud::filefabric {

namespace {

// A reply whose type says JSON: visible ASCII (and tabs), starting "application/json".
bool json_reply(const HttpReply& reply) {
  const auto type = reply.header("Content-Type");
  return type && type->size() >= 16 && type->starts_with("application/json") &&
         cloud_header_token(*type);
}

}  // namespace

Task<CommandResult> FileFabricBackend::download(const CommandContext& ctx,
                                                const TransferRequest& request) {
  const std::string shown = core::server_path_format_file(request.remote_dir, request.remote_name);
  send_log(ctx, LogKind::Status, fmt::format("Downloading {}", shown));
  auto found = co_await filefabric_find_item(ctx, request.remote_dir, request.remote_name);
  if (!found) co_return found.error();
  if (!*found || (*found)->is_dir) {
    cloud_log_error(ctx, fmt::format("File not found: {}", shown));
    co_return CommandResult::Failed;
  }
  const FabricItem item = **found;
  if (item.content_type == kEmptyFileType) {
    const std::filesystem::path local(request.local_path);
    const std::optional<std::uint64_t> none = 0;
    auto target = co_await cloud_prepare_local_target(ctx, local, request.settings.resume, none);
    if (!target) co_return target.error();
    if (auto committed = co_await target->file.commit(); !committed) {
      cloud_log_local_write_error(ctx, committed.error());
      co_return CommandResult::FailedFinal;
    }
    send_log(ctx, LogKind::Status, "Transfer complete");
    co_return CommandResult::Ok;
  }
  CloudDownload download = cloud_download_for(request);
  download.size = item.size;
  const bool stored_as_json = item.content_type == "application/json";
  download.send = [this, id = item.id, stored_as_json](
                      const CommandContext& c, std::uint64_t from) -> Task<CloudResult<HttpReply>> {
    auto token = co_await filefabric_session_token(c, false);
    if (!token) co_return std::unexpected(token.error());
    const FabricFields fields = {{"fi_id", id}};
    auto request = filefabric_request("getFile", *token, fields);
    if (!request) co_return std::unexpected(request.error());
    if (from > 0) request->header("Range", fmt::format("bytes={}-", from));
    auto reply = co_await cloud_send_request(c, std::move(*request));
    if (!reply) co_return reply;
    const std::uint16_t status = reply->status();
    if (status < 200 || status > 299 || stored_as_json || !json_reply(*reply)) co_return reply;
    // The fabric answers in JSON where it could not give the file.
    auto error = co_await cloud_parse_json_reply(std::move(*reply), c);
    if (!error) co_return std::unexpected(error.error());
    cloud_log_error(c, fmt::format("The Fabric reported an error: {}",
                                   json_text_member(*error, "statusmessage").value_or("")));
    co_return std::unexpected(CommandResult::Failed);
  };
  auto done = co_await cloud_download(ctx, std::move(download));
  co_return cloud_download_result(ctx, done);
}

Task<CommandResult> FileFabricBackend::send_file(const CommandContext& ctx,
                                                 const TransferRequest& request,
                                                 const LocalFileMetadata& metadata) {
  const std::uint64_t size = metadata.size;
  const std::string stamp = filefabric_time_text(metadata.modified.value_or(core::FileTime{}));
  auto folder =
      co_await upload_folder_id(ctx, request.remote_dir, request.settings.make_remote_dir);
  if (!folder) co_return folder.error();
  const std::string size_text = std::to_string(size);
  const std::string type = size == 0 ? std::string(kEmptyFileType) : "application/octet-stream";
  const FabricFields init = {{"fi_name", request.remote_name},
                             {"fi_pid", *folder},
                             {"fi_filename", request.remote_name},
                             {"fi_localtime", stamp},
                             {"fi_modified", stamp},
                             {"fi_contenttype", type},
                             {"fi_size", size_text},
                             {"responsetype", "json"},
                             {"directuploadsupport", "n"}};
  auto begun = co_await filefabric_call(ctx, "doInitUpload", init);
  if (!begun) co_return begun.error();
  const auto code = json_text_member(*begun, "uploadcode");
  if (!code || code->empty()) {
    cloud_log_error(ctx, "The Fabric didn't start the upload.");
    co_return CommandResult::Failed;
  }

  // From here on the upload is withdrawn when it does not complete, whatever stopped it.
  const auto executor = co_await boost::asio::this_coro::executor;
  auto fail = [&](CommandResult kind) -> CommandResult {
    if (cancel_requested(ctx)) kind = CommandResult::Cancelled;
    const FabricFields fields = {{"uploadcode", *code}};
    if (auto abort = filefabric_request("doAbortUpload", session_token_, fields)) {
      cloud_clean_up(ctx, executor, std::move(*abort),
                     fmt::format("the unfinished upload {}", request.remote_name));
    }
    return kind;
  };
  const auto address = filefabric_uploader_url(base_url_, request.remote_name, *code);
  if (!address) {
    cloud_log_error(ctx, "The Fabric's uploader address can't be used.");
    co_return fail(CommandResult::Failed);
  }
  auto body = co_await cloud_open_upload_source(ctx, metadata.path, 0, size);
  if (!body) co_return fail(body.error());
  const HttpClientPtr client = http_client();
  if (!client) co_return fail(CommandResult::NotConnected);
  HttpRequest put = client->request("PUT", *address);
  put.header("Content-Type", type);
  put.body_stream(std::move(*body), size);
  auto sent = co_await cloud_send_checked(ctx, std::move(put));
  if (!sent) co_return fail(sent.error());
  auto reply = co_await cloud_parse_json_reply(std::move(*sent), ctx);
  if (!reply) co_return fail(reply.error());
  if (json_text_member(*reply, "success") != "y") {
    cloud_log_error(ctx, "The Fabric rejected the upload.");
    co_return fail(CommandResult::Failed);
  }
  const json* filesize = json_member(*reply, "filesize");
  const std::uint64_t arrived = filesize ? cloud_json_or_text_size(*filesize).value_or(0) : 0;
  if (size != 0 && arrived != size) {
    cloud_log_error(
        ctx, fmt::format("The upload is incomplete: {} of {} bytes arrived.", arrived, size));
    co_return fail(CommandResult::Failed);
  }
  const FabricFields complete = {
      {"uploadcode", *code}, {"remotetime", stamp}, {"fi_size", std::to_string(arrived)}};
  auto completed = co_await filefabric_call(ctx, "doCompleteUpload", complete);
  if (!completed) co_return fail(completed.error());
  forget_below(path_components_with_child(request.remote_dir.segments, request.remote_name));
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::filefabric
