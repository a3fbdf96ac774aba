// OneDrive's parts of the base's transfer frames: downloads by the item's "/content" (OneDrive
// answers with a redirect to the file's own address, which gets no token), resumed by range
// through the shared download; uploads of an empty file in one request, of any other through an
// upload session whose URL is pre-authorised, in parts of a multiple of 320 KiB, resumed from
// what the session says it holds after a failed part.
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <span>

#include "engine/cloud/clock.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/object_transfer.hpp"
#include "engine/cloud/onedrive/backend.hpp"
#include "engine/cloud/onedrive/errors.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/retry.hpp"
#include "engine/cloud/retry_notice.hpp"
#include "engine/cloud/server_loop.hpp"
#include "engine/cloud/upload_session.hpp"

namespace quillon::engine::cloud::onedrive {

namespace {

bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

// The body of a reply that must be JSON (a session's status); null when empty.
Task<CloudResult<json>> read_json(const CommandContext& ctx, HttpReply reply) {
  auto text = co_await cloud_read_body(std::move(reply), ctx);
  if (!text) co_return std::unexpected(text.error());
  if (core::trim_unicode_whitespace(*text).empty()) co_return json();
  auto parsed = cloud_parse_json_text(*text);
  if (!parsed) {
    cloud_log_error(ctx, fmt::format("The server's reply isn't valid JSON: {}", parsed.error()));
    co_return std::unexpected(CommandResult::Failed);
  }
  co_return std::move(*parsed);
}

// The times Graph keeps of a file, and the bodies that carry them, made outside the coroutines:
// g++ 12 cannot keep a braced list's array in a coroutine frame.
json times_of(core::FileTime modified) {
  // This system keeps no creation time of its own: the file's last write stands for both.
  const std::string time = onedrive_time_text(modified);
  return json{{"createdDateTime", time}, {"lastModifiedDateTime", time}};
}
json dates_body(const json& times) { return json{{"fileSystemInfo", times}}; }
json session_body(const json& times) {
  return json{
      {"item", {{"@microsoft.graph.conflictBehavior", "replace"}, {"fileSystemInfo", times}}}};
}

}  // namespace

void OneDriveBackend::log_transfer_end(const CommandContext& ctx,
                                       const TransferEnding& ending) const {
  if (ending.result != CommandResult::Ok) {
    cloud_transfer_closing_line(ctx, ending.result);
    return;
  }
  const std::uint64_t bytes = ending.upload              ? ending.size
                              : ending.copy_was_complete ? 0
                                                         : received_;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(cloud_now() - began_);
  const long long seconds = std::max<long long>(elapsed.count(), 0);
  send_log(ctx, LogKind::Status,
           fmt::format("Transfer complete, {} bytes in {} second{}", bytes, seconds,
                       seconds == 1 ? "" : "s"));
}

Task<CommandResult> OneDriveBackend::prepare_download(const CommandContext& ctx,
                                                      const TransferRequest& request,
                                                      CloudDownload& download) {
  const std::vector<std::string> segments =
      onedrive_child_segments(request.remote_dir, request.remote_name);
  auto url = co_await resolve_item_url(ctx, segments, "/content");
  if (!url) co_return url.error();

  download.ignored_resume_note = "The server can't resume, so the download is starting again";
  download.report_error = [&ctx](HttpReply reply) {
    return onedrive_report_reply(ctx, std::move(reply));
  };
  if (request.settings.preserve_times) {
    // Without the item's time the file keeps the time it was written at.
    if (auto item = co_await graph(ctx, "GET", item_url(segments, ""))) {
      if (auto read = onedrive_read_item(*item)) download.time = read->item.modified;
    }
  }
  download.send = authorized_download(std::move(*url));
  // The bytes are written as they come; they are only counted, from where the body last
  // started (a body sent again from further back counts afresh).
  received_ = 0;
  download.decode = [this, end = std::uint64_t{0}](std::uint64_t at,
                                                   std::span<std::uint8_t> bytes) mutable {
    if (at < end) received_ = 0;
    received_ += bytes.size();
    end = at + bytes.size();
    return true;
  };
  co_return CommandResult::Ok;
}

Task<CommandResult> OneDriveBackend::send_file(const CommandContext& ctx,
                                               const TransferRequest& request,
                                               const LocalFileMetadata& local) {
  if (request.settings.resume) {
    send_log(ctx, LogKind::Status,
             "This server type can't resume uploads, so the whole file is being uploaded");
  }
  if (auto made = co_await make_upload_folder(ctx, request); made != CommandResult::Ok) {
    co_return made;
  }
  const json times = times_of(local.modified.value_or(cloud_now()));
  const std::vector<std::string> segments =
      onedrive_child_segments(request.remote_dir, request.remote_name);

  if (local.size == 0) {
    auto url = co_await resolve_item_url(ctx, segments, "/content");
    if (!url) co_return url.error();
    JsonCall put{
        .method = "PUT",
        .url = onedrive_add_query(std::move(*url), "@microsoft.graph.conflictBehavior=replace")};
    put.body = std::string();
    put.map_error = onedrive_map_error;
    auto written = co_await send_json(ctx, put);
    if (!written) co_return written.error();
    const json dates = dates_body(times);
    auto dated = co_await graph(ctx, "PATCH", item_url(segments, ""), &dates);
    co_return dated ? CommandResult::Ok : dated.error();
  }

  auto url = co_await resolve_item_url(ctx, segments, "/createUploadSession");
  if (!url) co_return url.error();
  const json item = session_body(times);
  auto session = co_await graph(ctx, "POST", std::move(*url), &item);
  if (!session) co_return session.error();
  auto upload_url = json_text_member(*session, "uploadUrl");
  if (!upload_url) {
    cloud_log_error(ctx, "The upload session has no upload URL.");
    co_return CommandResult::Failed;
  }
  co_return co_await upload_parts(ctx, local.path.string(), local.size, *upload_url);
}

Task<CommandResult> OneDriveBackend::upload_parts(const CommandContext& ctx,
                                                  const std::string& local_path, std::uint64_t size,
                                                  const std::string& upload_url) {
  const HttpClientPtr client = http_client();
  if (!client) co_return CommandResult::NotConnected;
  const std::uint64_t part = onedrive_part_size(site());
  const auto executor = co_await boost::asio::this_coro::executor;
  auto session_request = [&](std::string method) {
    HttpRequest request = client->request(std::move(method), upload_url);
    // The address itself grants the upload: it goes where a credential may go.
    request.hide_path_in_log().mark_secret();
    return request;
  };
  // The session is this upload's own: after a failure nobody will finish it.
  auto give_up = [&](CommandResult result) {
    cloud_clean_up(ctx, executor, session_request("DELETE"), "the upload session",
                   kSessionRemovalLimit);
    return result;
  };

  std::uint64_t offset = 0;
  unsigned retries = 0;
  // Accepted parts followed by a failure and a rewind before them count as failures too: a
  // session that accepts, fails and rewinds round and round is given up.
  UploadResends resends(kPartRetries);
  for (;;) {
    const std::uint64_t length = std::min(part, size - offset);
    auto source = co_await cloud_open_upload_source(ctx, local_path, offset, length);
    if (!source) co_return give_up(source.error());
    HttpRequest put = session_request("PUT");
    put.header("Content-Range", fmt::format("bytes {}-{}/{}", offset, offset + length - 1, size));
    put.body_stream(std::move(*source), length);
    auto reply = co_await cloud_send_request(ctx, std::move(put));

    std::optional<std::uint64_t> retry_after;
    if (!reply) {
      if (reply.error() != CommandResult::TimedOut) co_return give_up(reply.error());
    } else {
      const std::uint16_t status = reply->status();
      if (status == 200 || status == 201) co_return CommandResult::Ok;
      if (status == 202) {
        auto drained = co_await cloud_read_body(std::move(*reply), ctx);
        if (!drained) co_return give_up(drained.error());
        offset += length;
        retries = 0;
        resends.accepted(offset);
        if (offset < size) continue;
        cloud_log_error(ctx, "The server didn't complete the upload.");
        co_return give_up(CommandResult::Failed);
      }
      if (status == 404) {
        cloud_log_error(ctx, "The upload session expired.");
        co_return give_up(CommandResult::TimedOut);
      }
      if (status != 416 && status != 429 && (status < 500 || status > 599)) {
        co_return give_up(co_await onedrive_report_reply(ctx, std::move(*reply)));
      }
      if (auto value = reply->header("Retry-After")) retry_after = parse_retry_after(*value);
      co_await onedrive_report_reply(ctx, std::move(*reply));
    }

    if (auto again = resends.failed(ctx); !again) co_return give_up(again.error());
    ++retries;
    const std::uint64_t wait = std::min<std::uint64_t>(retry_after.value_or(1ull << retries), 60);
    send_log(ctx, LogKind::Status, cloud_retry_notice(std::chrono::seconds(wait)));
    if (!co_await cloud_wait(ctx, std::chrono::seconds(wait))) {
      co_return give_up(CommandResult::Cancelled);
    }
    auto asked = co_await cloud_send_request(ctx, session_request("GET"));
    if (!asked) co_return give_up(asked.error());
    if (!success(asked->status())) {
      co_return give_up(co_await onedrive_report_reply(ctx, std::move(*asked)));
    }
    auto held = co_await read_json(ctx, std::move(*asked));
    if (!held) co_return give_up(held.error());
    const auto from = onedrive_expected_offset(*held);
    if (!from) {
      cloud_log_error(ctx, "Could not find out how much the server has received.");
      co_return give_up(CommandResult::Failed);
    }
    if (*from >= size) {
      cloud_log_error(ctx, fmt::format("The server says it expects byte {} of a file of {} bytes.",
                                       *from, size));
      co_return give_up(CommandResult::Failed);
    }
    if (auto kept = resends.resume_from(ctx, *from); !kept) co_return give_up(kept.error());
    offset = *from;
    send_log(ctx, LogKind::Status, fmt::format("Resuming the upload from byte {}", offset));
  }
}

}  // namespace quillon::engine::cloud::onedrive
