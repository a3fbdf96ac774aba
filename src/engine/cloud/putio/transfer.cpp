// put.io transfers: downloads from the link the API hands out (the link is the authorisation),
// uploads through tus in chunks of 48 MiB, a file of the same name replaced only once the new
// copy is complete.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/server_path.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/header_values.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/putio/backend.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/url_paths.hpp"

namespace quillon::engine::cloud::putio {

namespace {

// Sends a local file to put.io and fetches the link a download reads from. An upload begins with a
// creation request whose reply gives an address, then a loop sends one chunk after another to it
// and asks the server for its offset whenever a chunk isn't confirmed. send_file picks the name
// the upload goes up under and, for a name already in use, deletes the old item and renames the
// new one afterwards. prepare_download needs the item's id first, since the link is asked for by
// id.
constexpr std::string_view kTusVersion = "1.0.0";

// A tus request's reply is read by the upload itself: only a rejected token is renewed.
ReplyVerdict tus_verdict(const HttpReply& reply) {
  // A refused chunk such as a 409 or a 500 comes back as a plain reply, so putio_tus_upload can
  // count it as a failure and resume.
  return {reply.status() == 401 ? ReplyClass::Expired : ReplyClass::Pass};
}

// An offset a HEAD reply reports: decimal digits with an optional "+".
std::optional<std::uint64_t> reported_offset(const HttpReply& reply) {
  const auto value = reply.header("Upload-Offset");
  // A minus is refused wherever it stands, so "-0" is no offset either and the cast below never
  // meets a negative number.
  if (!value || value->find('-') != std::string_view::npos) return std::nullopt;
  const auto number = putio_header_number(value);
  if (!number) return std::nullopt;
  return static_cast<std::uint64_t>(*number);
}

}  // namespace

Task<CloudResult<std::int64_t>> PutIoBackend::putio_tus_upload(
    const CommandContext& ctx, const std::string& local_path, std::uint64_t size,
    const std::string& name, std::int64_t folder_id, const std::optional<std::string>& updated_at) {
  const std::string metadata = putio_upload_metadata(name, folder_id, updated_at);
  if (!http_client()) co_return std::unexpected(CommandResult::NotConnected);
  const std::string length = std::to_string(size);
  auto created = co_await send_authorized_checked(
      ctx, [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
        HttpRequest post = client->post(bases_.upload);
        post.header("Tus-Resumable", kTusVersion)
            .header("Upload-Length", length)
            .header("Upload-Metadata", metadata)
            .body(Bytes{});
        co_return std::move(post);
      });
  if (!created) co_return std::unexpected(created.error());

  std::string address;
  // Location may be relative: "/files/abc" is resolved against the creation address and keeps its
  // host. A missing or unusable header leaves the address empty, which the next check refuses.
  if (const auto location = created->header("Location");
      location && cloud_header_token(*location)) {
    address = cloud_resolve_url(bases_.upload, *location).value_or("");
  }
  // The chunks and offset requests go out authorized, so they may only reach the origin the
  // creation itself was sent to.
  const auto origin = url_origin(address);
  if (address.empty() || !origin || origin != url_origin(bases_.upload)) {
    cloud_log_error(ctx, "put.io returned an upload address Quillon doesn't trust.");
    co_return std::unexpected(CommandResult::Failed);
  }

  const auto progress = cloud_start_upload_progress(ctx, size);
  // The offset is the next byte to send and never exceeds size. The failure count covers the whole
  // upload; a chunk that succeeds doesn't reset it.
  std::uint64_t offset = 0;
  unsigned failures = 0;
  // An empty upload is whole once made: the creation's reply may name the file already, and
  // then there is no chunk to send.
  std::optional<std::int64_t> file_id = putio_header_number(created->header("Putio-File-Id"));
  if (size == 0 && file_id) co_return *file_id;
  for (;;) {
    // With 48 MiB chunks, 100 MiB goes up as 48, 48 and 4. An empty file whose id isn't known yet
    // sends one chunk of 0 bytes, and a 204 that confirms offset 0 ends the loop.
    const std::uint64_t chunk = std::min(size - offset, chunk_size_);
    auto reply = co_await send_authorized(
        ctx,
        [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
          // The range is opened inside the builder, so each request that is built reads the file
          // from the current offset with a body of its own.
          auto body = co_await cloud_open_upload_range(ctx, local_path, offset, chunk, progress);
          if (!body) co_return std::unexpected(body.error());
          HttpRequest patch = client->patch(address);
          patch.header("Tus-Resumable", kTusVersion)
              .header("Upload-Offset", std::to_string(offset))
              .header("Content-Type", "application/offset+octet-stream")
              .body_stream(std::move(*body), chunk);
          co_return std::move(patch);
        },
        tus_verdict);
    // Cancelling ends the upload here. Errors other than this one and FailedFinal fall through to
    // the resume step below.
    if (!reply && reply.error() == CommandResult::Cancelled) {
      co_return std::unexpected(CommandResult::Cancelled);
    }
    // A local file that cannot be read fails the upload at once.
    if (!reply && reply.error() == CommandResult::FailedFinal) {
      co_return std::unexpected(reply.error());
    }
    bool advanced = false;
    if (reply && reply->status() == 204) {
      // The id may come with one of the 204 replies; a later reply that carries none leaves the
      // known id in place.
      if (auto id = putio_header_number(reply->header("Putio-File-Id"))) file_id = *id;
      const auto acknowledged = putio_header_number(reply->header("Upload-Offset"));
      // Only an offset that matches the end of this chunk counts as progress. The sign is checked
      // before the cast, because a negative number would turn into a huge one.
      if (acknowledged && *acknowledged >= 0 &&
          static_cast<std::uint64_t>(*acknowledged) == offset + chunk) {
        offset += chunk;
        advanced = true;
      }
    } else if (reply) {
      // Any status but 204 lands here, and only a cancellation stops the upload; other outcomes
      // count as a failed attempt.
      auto checked = co_await cloud_check_status(std::move(*reply), ctx);
      if (!checked && checked.error() == CommandResult::Cancelled) {
        co_return std::unexpected(CommandResult::Cancelled);
      }
    }
    if (advanced) {
      if (offset >= size) break;
      continue;
    }

    // Three failures are followed by a resume; the fourth gives up.
    if (++failures > 3) {
      cloud_log_error(ctx, "The upload kept failing; giving up.");
      co_return std::unexpected(CommandResult::TimedOut);
    }
    // This request is checked, so an error reply to it ends the upload instead of counting as
    // another failure.
    auto head = co_await send_authorized_checked(
        ctx, [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
          HttpRequest request = client->head(address);
          request.header("Tus-Resumable", kTusVersion);
          co_return std::move(request);
        });
    if (!head) co_return std::unexpected(head.error());
    const auto arrived = reported_offset(*head);
    // An offset past the end must not get through: size - offset is unsigned and would wrap
    // around.
    if (!arrived || *arrived > size) {
      cloud_log_error(ctx, "put.io didn't say how much of the upload arrived.");
      co_return std::unexpected(CommandResult::Failed);
    }
    send_log(ctx, LogKind::Status, fmt::format("Resuming the upload from byte {}", *arrived));
    // The server's count replaces the local one. If a chunk starting at 48 MiB broke off after 10
    // MiB, the next one starts at 58 MiB.
    offset = *arrived;
    if (offset >= size) break;
  }
  if (!file_id) {
    cloud_log_error(ctx, "put.io didn't return the new file's ID.");
    co_return std::unexpected(CommandResult::Failed);
  }
  co_return *file_id;
}

Task<CommandResult> PutIoBackend::prepare_download(const CommandContext& ctx,
                                                   const TransferRequest& request,
                                                   CloudDownload& plan) {
  auto found = co_await putio_find_item(ctx, request.remote_dir, request.remote_name);
  if (!found) co_return found.error();
  auto file = file_to_download(ctx, request, plan, std::move(found->second));
  if (!file) co_return file.error();
  auto link = co_await putio_call(ctx, "GET", fmt::format("/files/{}/url?notunnel=0", file->id));
  if (!link) co_return link.error();
  const std::string url = json_text_member(*link, "url").value_or("");
  // A reply without a text "url" leaves an empty string, which has no accepted scheme and is
  // refused here too.
  if (!putio_link_trusted(url, bases_.api)) {
    cloud_log_error(ctx, "put.io returned a download link Quillon doesn't trust.");
    co_return CommandResult::Failed;
  }
  // The link is its own authorisation: the bearer token stays with the API.
  co_return link_download(plan, url);
}

Task<CommandResult> PutIoBackend::send_file(const CommandContext& ctx,
                                            const TransferRequest& request,
                                            const LocalFileMetadata& local) {
  std::optional<std::string> updated_at;
  if (local.modified) updated_at = putio_time_text(*local.modified);

  const bool make = request.settings.make_remote_dir;
  CloudResult<std::pair<std::int64_t, std::optional<PutIoItem>>> found;
  // A name the listing shows as free needs no search, so only the folder's id is fetched and the
  // item stays empty.
  if (listing_shows_name_free(request)) {
    auto id = co_await putio_folder_id(ctx, request.remote_dir, make);
    if (!id) co_return id.error();
    found = std::pair{*id, std::optional<PutIoItem>()};
  } else {
    found = co_await putio_find_item(ctx, request.remote_dir, request.remote_name, make);
    if (!found) co_return found.error();
  }
  // Both names refer into found, which has to stay unchanged until the end of the method.
  const auto& [folder_id, existing] = *found;
  const std::string target = core::server_path_format_file(request.remote_dir, request.remote_name);
  // A folder is never replaced by a file; this is settled before any byte is sent.
  if (existing && existing->is_dir) {
    cloud_log_error(ctx, fmt::format("{} is a folder.", target));
    co_return CommandResult::Failed;
  }
  if (!existing) {
    auto sent = co_await putio_tus_upload(ctx, request.local_path, local.size, request.remote_name,
                                          folder_id, updated_at);
    if (!sent) co_return sent.error();
    co_return CommandResult::Ok;
  }

  // The old file stays until the new copy is whole.
  const std::string temporary =
      putio_temporary_name(request.remote_name, static_cast<std::uint32_t>(random_u64()));
  auto sent = co_await putio_tus_upload(ctx, request.local_path, local.size, temporary, folder_id,
                                        updated_at);
  if (!sent) co_return sent.error();
  const auto kept = [&] {
    cloud_log_error(ctx, fmt::format("The new copy is kept as {}.",
                                     core::server_path_format_file(request.remote_dir, temporary)));
  };
  // The delete comes before the rename so that the wanted name is free. From here until the rename
  // succeeds the temporary file is the only copy, which is why a failure reports its name and
  // doesn't remove it.
  auto deleted = co_await putio_delete_item(ctx, existing->id);
  if (!deleted) {
    kept();
    co_return deleted.error();
  }
  std::vector<QueryPair> form;
  // The rename goes by the id the upload returned, so the temporary name needn't be looked up.
  form.emplace_back("file_id", std::to_string(*sent));
  form.emplace_back("name", request.remote_name);
  auto renamed = co_await putio_call(ctx, "POST", "/files/rename", std::move(form));
  if (!renamed) {
    kept();
    co_return renamed.error();
  }
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::putio
