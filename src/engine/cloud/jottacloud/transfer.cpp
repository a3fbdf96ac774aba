// Jottacloud transfers: downloads from the file-system address with "mode=bin" (resumed by a
// range), uploads addressed by the content's MD5: the allocation says whether the service has
// the content already or from which byte it still needs it.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/server_path.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/folder_paths.hpp"
#include "engine/cloud/jottacloud/backend.hpp"
#include "engine/cloud/local_digest.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/crypto/digest.hpp"

namespace quillon::engine::cloud::jottacloud {

namespace {

// The MD5 pre-pass reads this much at a time.
constexpr std::size_t kChecksumChunk = 1u << 20;

std::string utc_seconds_text(std::optional<core::FileTime> time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time.value_or(core::FileTime{}));
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", seconds);
}

// A "resume_pos" that is a whole number of zero or more, at most the size; else 0.
std::uint64_t resume_position(const json& reply, std::uint64_t size) {
  const auto position = json_count_member(reply, "resume_pos");
  return position ? std::min(*position, size) : 0;
}

}  // namespace

// The file-system address in binary mode, with the token.
Task<CommandResult> JottacloudBackend::prepare_download(const CommandContext& ctx,
                                                        const TransferRequest& request,
                                                        CloudDownload& download) {
  download_signed(
      ctx, request, download,
      fs_url(path_components_with_child(request.remote_dir.segments, request.remote_name)) +
          "?mode=bin");
  co_return CommandResult::Ok;
}

// The MD5 first, the allocation by it, then what the service still lacks.
Task<CommandResult> JottacloudBackend::send_file(const CommandContext& ctx,
                                                 const TransferRequest& request,
                                                 const LocalFileMetadata& local) {
  const std::uint64_t size = local.size;
  const std::string time = utc_seconds_text(local.modified);

  send_log(ctx, LogKind::Status, "Calculating the MD5 checksum\u2026");
  crypto::Digest md5(crypto::DigestAlgorithm::Md5);
  auto read = co_await cloud_read_local_file(
      ctx, request.local_path, kChecksumChunk,
      [&](std::span<const std::uint8_t> chunk) { md5.update(chunk); });
  if (!read) {
    const LocalReadFault fault = read.error();
    if (fault.step == LocalReadFault::Step::Cancelled) co_return CommandResult::Cancelled;
    const std::string reason = std::generic_category().message(fault.error);
    cloud_log_error(ctx, fault.step == LocalReadFault::Step::Open
                             ? fmt::format("Could not open the local file: {}", reason)
                             : fmt::format("Could not read the local file: {}", reason));
    co_return CommandResult::FailedFinal;
  }
  const std::string checksum = md5.finish_hex();

  const auto segments = encode_restricted_segments(
      path_components_with_child(request.remote_dir.segments, request.remote_name));
  JsonCall allocate{.method = "POST", .url = api_base() + "/files/v1/allocate"};
  allocate.body = jottacloud_allocation_body(
      size, time, checksum, append_slash_segments("/jfs/" + device_ + "/" + mount_, segments));
  allocate.content_type = "application/json";
  auto allocation = co_await send_json(ctx, allocate);
  if (!allocation) co_return allocation.error();
  if (json_text_member(*allocation, "state") == "COMPLETED") {
    send_log(ctx, LogKind::Status,
             "The server already had this content, so nothing needed sending");
    co_return CommandResult::Ok;
  }

  const std::string upload_url = json_text_member(*allocation, "upload_url").value_or("");
  if (!url_is_secure_or_same_origin(upload_url, api_base())) {
    cloud_log_error(ctx, "The server gave an upload address that isn't secure");
    co_return CommandResult::Failed;
  }
  // Even when the service holds every byte the upload is not complete until a data request
  // (empty then) ends it: only "COMPLETED" means the file exists.
  const std::uint64_t position = resume_position(*allocation, size);
  if (position > 0) send_log(ctx, LogKind::Status, fmt::format("Resuming from byte {}", position));

  auto source =
      co_await cloud_open_upload_source(ctx, request.local_path, position, size - position);
  if (!source) co_return source.error();
  const HttpClientPtr client = http_client();
  if (!client) co_return CommandResult::NotConnected;
  HttpRequest data = client->post(upload_url);
  data.header("Content-Type", "application/octet-stream");
  if (jottacloud_upload_token_allowed(api_base(), upload_url, hosts_.domain)) {
    data.bearer_auth(access_token());
  }
  if (position > 0) data.header("Range", fmt::format("bytes={}-{}", position, size - 1));
  data.body_stream(std::move(*source), size - position);
  auto sent = co_await cloud_send_checked(ctx, std::move(data));
  if (!sent) co_return sent.error();
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::jottacloud
