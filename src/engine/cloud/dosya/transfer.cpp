// dosya.dev transfers. A download asks for the file's link, which the service names in the
// "Location" of its reply (read here, never followed by the client), and fetches it without the
// key, resumed by range. An upload opens an upload session (waiting while every upload slot of
// the account is busy), sends the file whole or in the parts the service lays out, and
// completes the session; a session that fails or is cancelled is deleted in the background.
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "engine/cloud/clock.hpp"
#include "engine/cloud/dosya/backend.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/epoch_time.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/object_transfer.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/signed_download.hpp"
#include "engine/cloud/upload_session.hpp"

namespace quillon::engine::cloud::dosya {

namespace {

// While the account's upload slots are all taken, a session is asked for again this often, for
// at most this long.
constexpr auto kBusyWait = std::chrono::seconds(5);
constexpr auto kBusyLimit = std::chrono::seconds(600);

}  // namespace

// Finds the file's id now but leaves the link request to `download.send`, so each call of it, a
// resumed one included, obtains a fresh link.
Task<CommandResult> DosyaBackend::prepare_download(const CommandContext& ctx,
                                                   const TransferRequest& request,
                                                   CloudDownload& download) {
  auto entry = co_await resolve_file(ctx, request.remote_dir, request.remote_name);
  if (!entry) co_return entry.error();
  const std::string link_url =
      fmt::format("{}/api/files/{}/download", base_url_, entry->id.value_or(""));
  // A size the caller already set is kept; the listing's only fills the gap, and may itself be
  // absent.
  if (!download.size) download.size = entry->size;
  // `link_url` is captured by value because the function is called after prepare_download has
  // returned. `this` is captured too, so the backend must outlive the download.
  download.send = [this, link_url](const CommandContext& ctx,
                                   std::uint64_t from) -> Task<CloudResult<HttpReply>> {
    const HttpClientPtr client = http_client();
    if (!client) co_return std::unexpected(CommandResult::NotConnected);
    HttpRequest ask = client->get(link_url);
    ask.bearer_auth(api_key_);
    if (!workspace_id_.empty()) ask.header("X-Dosya-Workspace", workspace_id_);
    auto reply = co_await cloud_send_request(ctx, std::move(ask));
    if (!reply) co_return reply;
    // The link is looked for before the status is checked, since the expected reply is a redirect
    // and not a 2xx.
    const auto link = dosya_download_link(link_url, reply->header("Location"));
    if (!link) {
      // Without a usable link the status check goes first, so a refused request ends with its own
      // error; the sentence below is for replies that pass the check.
      auto checked = co_await cloud_check_status(std::move(*reply), ctx);
      if (!checked) co_return std::unexpected(checked.error());
      cloud_log_error(ctx, "dosya.dev didn't give a download link for this file.");
      co_return std::unexpected(CommandResult::Failed);
    }
    *reply = HttpReply();
    // The link carries its own authorisation: the key stays behind.
    co_return co_await send_link_get(ctx, *link, from);
  };
  co_return CommandResult::Ok;
}

Task<CommandResult> DosyaBackend::send_file(const CommandContext& ctx,
                                            const TransferRequest& request,
                                            const LocalFileMetadata& metadata) {
  const std::uint64_t size = metadata.size;
  // A file whose modification time is unknown is sent with the time of a default FileTime.
  const std::string mtime = cloud_epoch_seconds_text(metadata.modified.value_or(core::FileTime{}));
  auto folder = co_await make_folders(ctx, request.remote_dir.segments);
  if (!folder) co_return folder.error();
  CloudResult<std::optional<DosyaEntry>> existing;
  // The folder is listed only when the request's listing doesn't already show the name as free.
  // When it is skipped, `existing` keeps its default, a success holding no entry.
  if (!listing_shows_name_free(request)) {
    existing = co_await find_file(ctx, *folder, request.remote_name);
    if (!existing) co_return existing.error();
  }

  json init{{"workspace_id", workspace_id_},
            {"file_name", request.remote_name},
            {"file_size", size},
            {"mime_type", "application/octet-stream"},
            {"folder_id", *folder == "root" ? json(nullptr) : json(*folder)}};
  // Names the file that already has this name; find_file has checked that its id is present and
  // valid.
  if (*existing) init["file_id"] = (*existing)->id.value_or("");
  // Fixed before the first attempt, so the limit covers the whole wait and not each try.
  const auto deadline = cloud_now() + kBusyLimit;
  json opened;
  for (;;) {
    auto open = dosya_request("POST", "/api/upload/init");
    if (!open) co_return open.error();
    open->body(init.dump(), "application/json");
    auto reply = co_await dosya_send_checked(ctx, std::move(*open));
    if (reply) {
      opened = std::move(*reply);
      break;
    }
    // Only the busy answer is worth repeating. The deadline is tested before the wait, not after
    // it: a refusal at 599 seconds still waits 5 more and asks once again, and a refusal at 604
    // ends the upload.
    if (reply.error().error_code != "concurrent_upload_limit" || cloud_now() >= deadline) {
      co_return reply.error().kind;
    }
    send_log(ctx, LogKind::Status, "All upload slots on dosya.dev are busy, waiting\u2026");
    if (!co_await cloud_wait(ctx, kBusyWait)) co_return CommandResult::Cancelled;
  }
  const auto session = json_text_member(opened, "session_id");
  // The session id becomes part of every later upload URL, so it must meet the id rule. Nothing is
  // deleted on this path, as there is no usable id to delete by.
  if (!session || !dosya_id_valid(*session)) {
    cloud_log_error(ctx, "dosya.dev didn't start an upload session.");
    co_return CommandResult::Failed;
  }
  const json* resumable = json_member(opened, "resumable");
  // A missing "resumable" is treated like a null one: send_session then sends the file whole.
  const json layout = resumable ? *resumable : json(nullptr);
  const CommandResult sent = co_await send_session(ctx, request, *session, layout, size, mtime);
  if (sent != CommandResult::Ok) {
    // Reached for every result but Ok, cancellation included. The upload's own result is returned
    // whatever becomes of this request, and if it can't be built the clean-up is skipped.
    if (auto abort = dosya_request("DELETE", "/api/upload/" + *session)) {
      cloud_clean_up(ctx, co_await boost::asio::this_coro::executor, std::move(*abort),
                     fmt::format("the upload session of {}", request.remote_name));
    }
  }
  co_return sent;
}

Task<CommandResult> DosyaBackend::send_session(const CommandContext& ctx,
                                               const TransferRequest& request,
                                               const std::string& session, const json& resumable,
                                               std::uint64_t size, const std::string& mtime) {
  // A whole upload is finished by this one PUT, which carries the modification time itself; no
  // "complete" request follows.
  if (resumable.is_null()) {
    auto body = co_await cloud_open_upload_source(ctx, request.local_path, 0, size);
    if (!body) co_return body.error();
    auto put = dosya_request("PUT", "/api/upload/" + session);
    if (!put) co_return put.error();
    put->header("Content-Type", "application/octet-stream");
    put->header("x-dosya-source-mtime", mtime);
    put->body_stream(std::move(*body), size);
    auto stored = co_await dosya_call(ctx, std::move(*put));
    co_return stored ? CommandResult::Ok : stored.error();
  }
  // A missing count becomes 0, which the layout check refuses along with layouts that don't fit
  // the size. An empty file fits no layout either.
  const std::uint64_t part_size = json_count_member(resumable, "part_size").value_or(0);
  const std::uint64_t total_parts = json_count_member(resumable, "total_parts").value_or(0);
  if (!dosya_part_layout_valid(part_size, total_parts, size)) {
    cloud_log_error(ctx, fmt::format("dosya.dev asked for an impossible part layout ({} parts of "
                                     "{} bytes for {} bytes).",
                                     total_parts, part_size, size));
    co_return CommandResult::Failed;
  }
  // One progress object, started with the full size, is shared by all parts, so it counts over the
  // file and doesn't restart with each part.
  const auto progress = cloud_start_upload_progress(ctx, size);
  for (std::uint64_t number = 1; number <= total_parts; ++number) {
    // Parts are numbered from 1. For 25 bytes in 3 parts of 10, the offsets are 0, 10 and 20 and
    // the lengths 10, 10 and 5. The layout check above guarantees offset < size, so the
    // subtraction can't wrap.
    const std::uint64_t offset = (number - 1) * part_size;
    const std::uint64_t length = std::min(part_size, size - offset);
    auto body = co_await cloud_open_upload_range(ctx, request.local_path, offset, length, progress);
    if (!body) co_return body.error();
    auto put = dosya_request("PUT", fmt::format("/api/upload/{}/part/{}", session, number));
    if (!put) co_return put.error();
    put->header("Content-Type", "application/octet-stream");
    put->body_stream(std::move(*body), length);
    auto stored = co_await dosya_call(ctx, std::move(*put));
    // The parts go one after another, and the first failure stops the upload; send_file then
    // deletes the session.
    if (!stored) co_return stored.error();
  }
  // Sent only after every part has been accepted. The modification time goes with this request,
  // not with the parts.
  auto complete = dosya_request("POST", fmt::format("/api/upload/{}/complete", session));
  if (!complete) co_return complete.error();
  complete->header("x-dosya-source-mtime", mtime);
  auto completed = co_await dosya_call(ctx, std::move(*complete));
  co_return completed ? CommandResult::Ok : completed.error();
}

}  // namespace quillon::engine::cloud::dosya
