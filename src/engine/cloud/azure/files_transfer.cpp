// Azure Files transfers (downloads resumed with a range; uploads that create the file at its
// size, write it in ranges and set its properties, deleting it again after a failure) and the
// folder and file operations.
#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "engine/cloud/azure/common.hpp"
#include "engine/cloud/azure/files_backend.hpp"
#include "engine/cloud/azure/names.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/folder_making.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/object_transfer.hpp"
#include "engine/cloud/rename_log.hpp"
#include "engine/cloud/timestamps.hpp"

namespace quillon::engine::cloud::azure {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// How long the clean-up of an unfinished upload may take; it runs after a cancel too.
constexpr std::chrono::seconds kCleanupBound{30};

// Sends the request under a cancel signal of its own (the session's may already be raised)
// and gives up after kCleanupBound; the outcome does not matter to the caller.
Task<void> send_outside_cancel(const CommandContext& ctx, HttpRequest request) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Only the copy gets the new cancel signal; the caller's context keeps its own state.
  CommandContext own = ctx;
  own.cancel = std::make_shared<CancelSignal>();
  // The mark goes back to zero together with the new signal, since the copied one belonged to the
  // session's.
  own.cancel_mark = 0;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kCleanupBound);
  auto send = cloud_send_request(own, std::move(request));
  auto bound = timer.async_wait(boost::asio::use_awaitable);
  // Whichever finishes first cancels the other, so a stalled server holds the caller for 30
  // seconds at most and a quick reply doesn't wait for the timer. The copied context and the timer
  // live in this frame until both have ended.
  co_await (std::move(send) || std::move(bound));
}

}  // namespace

// The range goes in the signed headers; the file's time is its last-write time.
Task<CommandResult> AzureFilesBackend::prepare_download(const CommandContext&,
                                                        const TransferRequest& request,
                                                        CloudDownload& download) {
  // The lambda runs after this method has returned, so it owns the encoded path instead of
  // referring to the request; the backend itself must outlive the download.
  download.send =
      [this, segments = azurefiles_encode_path(request.remote_dir, request.remote_name)](
          const CommandContext& ctx, std::uint64_t from) -> Task<CloudResult<HttpReply>> {
    Pairs headers;
    // A start of 0 sends no range and asks for the whole file. A resume after 1048576 bytes sends
    // "bytes=1048576-", which is open-ended and runs to the file's end.
    if (from > 0) headers.emplace_back("x-ms-range", fmt::format("bytes={}-", from));
    HttpRequest get = this->request("GET", segments, {}, headers, {});
    co_return co_await cloud_send_request(ctx, std::move(get));
  };
  // A missing or unreadable header gives no time rather than an error.
  download.modified = [](const HttpReply& reply) -> std::optional<core::FileTime> {
    auto value = reply.header("x-ms-file-last-write-time");
    return value ? parse_cloud_timestamp(*value) : std::nullopt;
  };
  co_return CommandResult::Ok;
}

Task<CommandResult> AzureFilesBackend::send_file(const CommandContext& ctx,
                                                 const TransferRequest& request,
                                                 const LocalFileMetadata& local) {
  // The look-up of the target before it may have found the server busy and ended the
  // connection.
  if (!check_connected(ctx)) co_return CommandResult::NotConnected;
  const auto segments = azurefiles_encode_path(request.remote_dir, request.remote_name);
  const std::uint64_t size = local.size;
  // Checked before the first request, so a file that is too large leaves nothing on the share. A
  // file of exactly 4 TiB passes.
  if (size > kFilesMaxSize) {
    cloud_log_error(ctx, "This file is over the 4 TiB Azure Files limit.");
    co_return CommandResult::FailedFinal;
  }
  // The file's size travels in a header of its own; the request has no body, hence the content
  // length of 0 when it is signed.
  const Pairs create_headers = {{"x-ms-type", "file"},
                                {"x-ms-content-length", std::to_string(size)}};
  HttpRequest create = this->request("PUT", segments, {}, create_headers, 0);
  auto created = co_await cloud_send_request(ctx, std::move(create));
  if (!created) co_return created.error();
  // The parent folders are made only when the service reports one missing, which spares the usual
  // upload extra requests. The create is then repeated once; a second failure goes through the
  // status check below.
  if (created->status() == 404 && azurefiles_error_code(*created) == "ParentNotFound") {
    const CommandResult folder = co_await create_folder(ctx, request.remote_dir);
    if (folder != CommandResult::Ok) co_return folder;
    // The first request was moved into the send, so the repeat needs a new one.
    HttpRequest create_again = this->request("PUT", segments, {}, create_headers, 0);
    created = co_await cloud_send_request(ctx, std::move(create_again));
    if (!created) co_return created.error();
  }
  // The returns up to here skip the clean-up, because no reply has yet confirmed that this upload
  // created the file.
  auto checked = co_await cloud_check_status(std::move(*created), ctx);
  if (!checked) co_return checked.error();

  // From here on a failure leaves an incomplete file behind, which is deleted again.
  CommandResult result = CommandResult::Ok;
  // An empty file skips the loop and goes straight to its properties. With 10000000 bytes and
  // chunks of 4194304 the ranges are 0-4194303, 4194304-8388607 and 8388608-9999999.
  for (std::uint64_t written = 0; written < size;) {
    const std::uint64_t length = std::min(chunk_size_, size - written);
    // The local file is opened anew for each range, at its offset and limited to its length, so
    // each request body has a source of its own.
    auto source = co_await cloud_open_upload_source(ctx, local.path.string(), written, length);
    if (!source) {
      result = source.error();
      break;
    }
    // The range's end is inclusive, hence the minus 1; length is at least 1 here because the loop
    // runs only while bytes remain.
    const Pairs headers = {
        {"x-ms-write", "update"},
        {"x-ms-range", fmt::format("bytes={}-{}", written, written + length - 1)}};
    auto put = this->request("PUT", segments, {{"comp", "range"}}, headers, length);
    put.body_stream(std::move(*source), length);
    auto reply = co_await cloud_send_checked(ctx, std::move(put));
    if (!reply) {
      result = reply.error();
      break;
    }
    // Moves on only after the service has accepted the range; a failed range ends the loop rather
    // than leaving a gap.
    written += length;
  }
  if (result == CommandResult::Ok) {
    // When the local time is unknown, the time of the upload is used.
    const auto modified = local.modified.value_or(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
    // The size is the one the file was created with, so this request doesn't resize it. "preserve"
    // keeps the creation time, attributes and permission that the file has on the share.
    const Pairs headers = {{"x-ms-content-length", std::to_string(size)},
                           {"x-ms-file-last-write-time", azurefiles_format_time(modified)},
                           {"x-ms-file-creation-time", "preserve"},
                           {"x-ms-file-attributes", "preserve"},
                           {"x-ms-file-permission", "preserve"}};
    HttpRequest properties = this->request("PUT", segments, {{"comp", "properties"}}, headers, 0);
    auto reply = co_await cloud_send_checked(ctx, std::move(properties));
    // The only successful way out once the file exists; a failure to set the time counts as a
    // failed upload and falls through to the deletion.
    if (reply) co_return CommandResult::Ok;
    result = reply.error();
  }
  send_log(ctx, LogKind::Status, "Deleting the incomplete remote file");
  // Reached after a cancel too, when the caller's signal could stop an ordinary send before the
  // file is deleted.
  HttpRequest cleanup = this->request("DELETE", segments, {}, {}, {});
  co_await send_outside_cancel(ctx, std::move(cleanup));
  // The caller gets the failure that stopped the upload, whatever became of the deletion.
  co_return result;
}

// Tries the folder itself first and climbs only when its parent is missing. With only /a present,
// making /a/b/c fails once, /a/b is made, and /a/b/c is tried again with attempt 1. That second
// try doesn't climb, so a parent that keeps being reported missing ends in an error instead of
// endless recursion.
Task<CommandResult> AzureFilesBackend::create_folder(const CommandContext& ctx,
                                                     const core::ServerPath& folder, int attempt) {
  // The share's root needs no creating, which also gives the climb its end.
  if (folder.segments.empty()) co_return CommandResult::Ok;
  // The look-ups before it may have found the server busy and ended the connection.
  if (!check_connected(ctx)) co_return CommandResult::NotConnected;
  const auto segments = azurefiles_encode_path(folder, std::nullopt);
  HttpRequest create = request("PUT", segments, {{"restype", "directory"}}, {}, 0);
  auto reply = co_await cloud_send_request(ctx, std::move(create));
  if (!reply) co_return reply.error();
  // Read now because the status check further down takes the reply over.
  const std::string code = azurefiles_error_code(*reply);
  if (reply->status() == 404 && code == "ParentNotFound" && attempt == 0) {
    if (auto parent = core::server_path_parent(folder)) {
      // The parent starts at attempt 0 so that it can climb in turn to its own parent.
      const CommandResult made = co_await create_folder(ctx, *parent, 0);
      if (made != CommandResult::Ok) co_return made;
      co_return co_await create_folder(ctx, folder, 1);
    }
  }
  // A folder that exists already, perhaps made meanwhile by another client, is a success, but
  // without the "Created folder" line since nothing was made.
  if (reply->status() == 409 && code == "ResourceAlreadyExists") co_return CommandResult::Ok;
  FolderMaking making(ctx, folder);
  auto checked = co_await cloud_check_status(std::move(*reply), making.context());
  // Told the outcome before either return, so that a failure ends the making as well.
  making.end(checked ? CommandResult::Ok : checked.error());
  if (!checked) co_return checked.error();
  send_log(ctx, LogKind::Status,
           fmt::format("Created folder {}", core::server_path_display(folder)));
  co_return CommandResult::Ok;
}

Task<CommandResult> AzureFilesBackend::run_mkdir(const CommandContext& ctx,
                                                 const core::ServerPath& path) {
  if (!check_connected(ctx)) co_return CommandResult::NotConnected;
  // Runs before create_folder, so a refusal here leaves none of the missing parents behind.
  const CommandResult free = co_await refuse_file_on_path(ctx, path.segments);
  if (free != CommandResult::Ok) co_return free;
  co_return co_await create_folder(ctx, path);
}

Task<CommandResult> AzureFilesBackend::delete_file(const CommandContext& ctx,
                                                   const core::ServerPath& directory,
                                                   const std::string& name) {
  // Without "restype" the path addresses a file; remove_folder adds "restype=directory" for a
  // folder.
  HttpRequest remove = request("DELETE", azurefiles_encode_path(directory, name), {}, {}, {});
  auto reply = co_await cloud_send_checked(ctx, std::move(remove));
  co_return reply ? CommandResult::Ok : reply.error();
}

Task<CommandResult> AzureFilesBackend::begin_operation(const CommandContext& ctx) {
  co_return check_connected(ctx) ? CommandResult::Ok : CommandResult::NotConnected;
}

Task<CommandResult> AzureFilesBackend::remove_folder(const CommandContext& ctx,
                                                     const core::ServerPath& folder) {
  HttpRequest remove = request("DELETE", azurefiles_encode_path(folder, std::nullopt),
                               {{"restype", "directory"}}, {}, {});
  auto reply = co_await cloud_send_checked(ctx, std::move(remove));
  co_return reply ? CommandResult::Ok : reply.error();
}

// The share's rename, which never replaces an existing target.
Task<CommandResult> AzureFilesBackend::move(const CommandContext& ctx,
                                            const core::ServerPath& from_dir,
                                            std::string_view from_name,
                                            const core::ServerPath& to_dir,
                                            std::string_view to_name) {
  const auto source = azurefiles_encode_path(from_dir, from_name);
  const auto destination = azurefiles_encode_path(to_dir, to_name);
  // The rename of a folder needs a different query from that of a file, and the caller doesn't say
  // which it is, so the service is asked first.
  HttpRequest probe_request = request("HEAD", source, {{"restype", "directory"}}, {}, {});
  auto probe = co_await cloud_send_request(ctx, std::move(probe_request));
  if (!probe) co_return probe.error();
  // A status outside 200 to 299 is taken to mean a file, not an error. If the source doesn't exist
  // at all, the rename request below reports that.
  const bool folder = probe->status() >= 200 && probe->status() < 300;
  // The source goes in a header as a full URL, built from the same connection and sign-in as the
  // request itself.
  const std::string source_url =
      azurefiles_build_url(connection_->base_url, connection_->auth, source, {});
  // Neither form replaces an existing target or overrides a read-only one.
  Pairs query = {{"comp", "rename"}};
  if (folder) query.insert(query.begin(), {"restype", "directory"});
  Pairs headers = {{"x-ms-file-rename-source", source_url},
                   {"x-ms-file-rename-replace-if-exists", "false"}};
  // The read-only header is sent for files only.
  if (!folder) headers.emplace_back("x-ms-file-rename-ignore-readonly", "false");
  HttpRequest rename_request = request("PUT", destination, query, headers, 0);
  auto reply = co_await cloud_send_request(ctx, std::move(rename_request));
  if (!reply) co_return reply.error();
  // This conflict means that the target name is taken and gets its own refusal; another 409 goes
  // on to the general status check. A reply without the header compares unequal.
  if (reply->status() == 409 && reply->header("x-ms-error-code") == "ResourceAlreadyExists") {
    co_return cloud_refuse_taken(ctx, to_dir, to_name);
  }
  auto checked = co_await cloud_check_status(std::move(*reply), ctx);
  co_return checked ? CommandResult::Ok : checked.error();
}

}  // namespace quillon::engine::cloud::azure
