// Uploads: one multipart request below the site's cutoff, a resumable session in chunks above
// it. A plain file of the same name is replaced in place, as a new revision of the same item.
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/percent.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/googledrive/backend.hpp"
#include "engine/cloud/header_values.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/site_setting.hpp"

namespace quillon::engine::cloud::googledrive {

namespace {

constexpr std::uint64_t kDefaultCutoffMiB = 8;
// Drive takes chunks in multiples of 256 KiB, apart from the last one; 8 MiB is 32 of them.
constexpr std::uint64_t kDefaultChunkMiB = 8;

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The url must not have a query yet, since the "?" is added unconditionally.
std::string with_query(const std::string& url, const std::vector<QueryPair>& query) {
  return url + "?" + form_urlencode(query);
}

}  // namespace

// Resolves the target folder, looks for a plain file to replace, and from that picks the method,
// URL and metadata that both upload ways share. Only the file's size decides between the two.
Task<CommandResult> GoogleDriveBackend::send_file(const CommandContext& ctx,
                                                  const TransferRequest& request,
                                                  const LocalFileMetadata& local) {
  auto parent =
      co_await drive_resolve_folder_id(ctx, request.remote_dir, request.settings.make_remote_dir);
  if (!parent) co_return parent.error();
  if (parent->empty()) {
    cloud_log_error(ctx, std::string(kNotAtSharedTop));
    co_return CommandResult::Failed;
  }
  // Only a plain file is overwritten; a document, a shortcut or a folder of the name stays, and
  // the new file goes beside it.
  auto existing =
      co_await drive_find_child(ctx, *parent, request.remote_name, DriveLookup::Replace);
  // Two layers: an error here is a failed or refused lookup, while a success may still hold no
  // item, which means a new file.
  if (!existing) co_return existing.error();

  json metadata = json::object();
  std::string method = "POST";
  std::string url = base_url_ + "/upload/drive/v3/files";
  if (*existing) {
    // A replacement sends neither name nor parents, so the item keeps its id, its name and its
    // place.
    method = "PATCH";
    url += "/" + core::percent_encode_component((*existing)->id);
  } else {
    metadata["name"] = drive_decode_name(request.remote_name);
    metadata["parents"] = json::array({*parent});
  }
  if (local.modified) metadata["modifiedTime"] = drive_time_text(*local.modified);
  const std::string content_type = drive_content_type(request.remote_name);

  const std::uint64_t cutoff = site_setting_mib(site(), "upload_cutoff", kDefaultCutoffMiB);
  // The comparison is strict: with a cutoff of 8388608, a file of 8388607 bytes goes in one
  // request and one of 8388608 through a session.
  if (local.size < cutoff) {
    co_return co_await upload_multipart(ctx, request.local_path, local.size, method, url, metadata,
                                        content_type);
  }
  co_return co_await upload_resumable(ctx, request.local_path, local.size, method, url, metadata,
                                      content_type);
}

// Sends the metadata and the file as two parts of one body: head, file bytes, tail. The builder
// refers to this coroutine's locals, which stay alive because drive_send is awaited here.
Task<CommandResult> GoogleDriveBackend::upload_multipart(
    const CommandContext& ctx, const std::string& local_path, std::uint64_t size,
    const std::string& method, const std::string& url, const json& metadata,
    const std::string& content_type) {
  // The file is not searched for the boundary; 64 random bits make a match in its bytes
  // improbable.
  const std::string boundary = fmt::format("quillon{:016x}", random_u64());
  const std::string head = fmt::format(
      "--{0}\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n{1}\r\n--{0}\r\n"
      "Content-Type: {2}\r\n\r\n",
      boundary, metadata.dump(), content_type);
  // The leading line break belongs to the delimiter, not to the file, and the closing "--" ends
  // the last part. With the 23-character boundary the tail is 31 bytes.
  const std::string tail = fmt::format("\r\n--{}--\r\n", boundary);
  const std::string target = with_query(
      url, {{"uploadType", "multipart"}, {"supportsAllDrives", "true"}, {"fields", "id"}});
  // The file is read again for every attempt the sender makes.
  const RequestBuilder build = [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
    auto body = co_await cloud_open_upload_file(to_bytes(head), to_bytes(tail), ctx,
                                                std::filesystem::path(local_path), 0, size);
    if (!body) co_return std::unexpected(body.error());
    co_return client->request(method, target)
        .header("Content-Type", "multipart/related; boundary=" + boundary)
        .body_stream(std::move(*body), head.size() + size + tail.size());
  };
  auto reply = co_await drive_send(ctx, build);
  co_return reply ? CommandResult::Ok : reply.error();
}

// Opens a session, then loops with one PUT per pass: a chunk from offset, or, once offset equals
// size, an empty request asking how far the session got. Each 308 moves offset to what the server
// confirms.
Task<CommandResult> GoogleDriveBackend::upload_resumable(
    const CommandContext& ctx, const std::string& local_path, std::uint64_t size,
    const std::string& method, const std::string& url, const json& metadata,
    const std::string& content_type) {
  const std::string start = with_query(
      url, {{"uploadType", "resumable"}, {"supportsAllDrives", "true"}, {"fields", "id"}});
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("X-Upload-Content-Type", content_type);
  headers.emplace_back("X-Upload-Content-Length", std::to_string(size));
  const RequestBuilder open_session = plain_request(
      method, start, metadata.dump(), "application/json; charset=UTF-8", std::move(headers));
  auto started = co_await drive_send(ctx, open_session);
  if (!started) co_return started.error();
  const auto location = started->header("Location");
  if (!location || !cloud_header_token(*location)) {
    cloud_log_error(ctx, "The server didn't return an upload session.");
    co_return CommandResult::Failed;
  }
  // Copied out before the reply it came from is emptied.
  const std::string session(*location);
  started = HttpReply();
  // The token goes only to the API itself.
  if (!session_url_usable(session)) {
    cloud_log_error(ctx, fmt::format("The server named an upload session at {}, which is not the "
                                     "API's own address; the upload stops.",
                                     cloud_loggable_url(session)));
    co_return CommandResult::FailedFinal;
  }

  const std::uint64_t chunk = site_setting_mib(site(), "chunk_size", kDefaultChunkMiB);
  std::uint64_t offset = 0;
  // Counted over the whole upload; progress in between does not reset it.
  unsigned interruptions = 0;
  bool renewed = false;
  for (;;) {
    // What an interruption does: a wait, then the session asked how far it got.
    auto interrupted = [&]() -> Task<std::optional<CommandResult>> {
      if (++interruptions > kUploadInterruptions) {
        cloud_log_error(
            ctx, fmt::format("The upload was interrupted {} times and stops.", interruptions));
        co_return CommandResult::TimedOut;
      }
      // The count has already been raised, so the waits are 2, 4, 8 seconds and so on.
      const unsigned seconds = 1u << interruptions;
      send_log(ctx, LogKind::Status,
               fmt::format("Upload interrupted, resuming in {} seconds\u2026", seconds));
      if (!co_await cloud_wait(ctx, std::chrono::seconds(seconds))) {
        co_return CommandResult::Cancelled;
      }
      // Makes the next pass ask for the confirmed range instead of sending a chunk; how much of
      // the interrupted chunk arrived is unknown until then.
      offset = size;
      // No value means carry on; a value ends the upload with that result.
      co_return std::nullopt;
    };

    // Checked on each pass, because a long upload can outlive its access token.
    if (auto ready = co_await drive_ensure_signed_in(ctx, false); !ready) {
      co_return ready.error();
    }
    auto client = connected_client(ctx);
    if (!client) co_return client.error();
    HttpRequest put = (*client)->put(session);
    const std::uint64_t sent_from = offset;
    if (offset < size) {
      // For 20 bytes in chunks of 8 the ranges are "bytes 0-7/20", "bytes 8-15/20" and "bytes
      // 16-19/20"; the end is inclusive, hence the minus one.
      const std::uint64_t length = std::min(size - offset, chunk);
      auto body =
          co_await cloud_open_upload_source(ctx, std::filesystem::path(local_path), offset, length);
      if (!body) co_return body.error();
      put.header("Content-Range", fmt::format("bytes {}-{}/{}", offset, offset + length - 1, size))
          .body_stream(std::move(*body), length);
    } else {
      // An empty file comes here on its first pass, as offset and size are both 0.
      put.header("Content-Range", fmt::format("bytes */{}", size)).body(Bytes{});
    }
    put.bearer_auth(token().access_token);
    auto reply = co_await cloud_send_request(ctx, std::move(put));
    if (!reply) {
      if (reply.error() == CommandResult::Cancelled) co_return CommandResult::Cancelled;
      if (auto end = co_await interrupted()) co_return *end;
      continue;
    }
    const std::uint16_t status = reply->status();
    if (status >= 200 && status <= 299) co_return CommandResult::Ok;
    if (status == 401 && !renewed) {
      // The token ran out between the chunks: renewed once, the pass made again.
      renewed = true;
      *reply = HttpReply();
      if (auto renewal = co_await drive_ensure_signed_in(ctx, true); !renewal) {
        co_return renewal.error();
      }
      // offset is unchanged, so the same chunk or question is sent with the new token.
      continue;
    }
    // Lets a later expiry have its own renewal. A second 401 in a row also gets here and is then
    // reported like other errors.
    renewed = false;
    if (status == 308) {
      // The server may keep less than was sent: "bytes=0-99" gives 100, and sending goes on from
      // there. Without the header nothing is stored and the offset is 0.
      const std::uint64_t confirmed = drive_confirmed_offset(reply->header("Range"));
      *reply = HttpReply();
      // A session that confirms every byte and still does not finish, or more bytes than the
      // file has, made no progress either: both are waited out as interruptions, so a session
      // that keeps answering so cannot hold the upload for ever.
      const bool progress =
          confirmed <= size && (sent_from < size ? confirmed > sent_from : confirmed < size);
      if (progress) {
        offset = confirmed;
        continue;
      }
      if (auto end = co_await interrupted()) co_return *end;
      continue;
    }
    const CommandResult kind = co_await report_reply(ctx, std::move(*reply));
    if (kind == CommandResult::Cancelled) co_return CommandResult::Cancelled;
    // 404 and 410 mean the session itself is gone, so asking it again would be pointless.
    if (kind == CommandResult::TimedOut && status != 404 && status != 410) {
      if (auto end = co_await interrupted()) co_return *end;
      continue;
    }
    // The queue tries the whole upload again with a new session.
    co_return kind == CommandResult::Failed ? CommandResult::TimedOut : kind;
  }
}

}  // namespace quillon::engine::cloud::googledrive
