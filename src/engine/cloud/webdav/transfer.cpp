// Downloads by GET (resumed with a byte range) and uploads by PUT, or in chunks on Nextcloud.
#include <fmt/format.h>

#include "core/unicode.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/folder_paths.hpp"
#include "engine/cloud/header_values.hpp"
#include "engine/cloud/local_digest.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/timestamps.hpp"
#include "engine/cloud/webdav/backend.hpp"
#include "engine/cloud/webdav/urls.hpp"
#include "engine/crypto/digest.hpp"

namespace quillon::engine::cloud::webdav {

Task<CommandResult> WebDavBackend::download(const CommandContext& ctx,
                                            const TransferRequest& request) {
  std::string line = fmt::format(
      "Downloading {}", core::server_path_format_file(request.remote_dir, request.remote_name));
  co_return co_await transfer_file(ctx, request, std::move(line), &WebDavBackend::download_file);
}

Task<CommandResult> WebDavBackend::upload(const CommandContext& ctx,
                                          const TransferRequest& request) {
  std::string line = fmt::format("Uploading {}", core::utf8_repair(request.local_path));
  co_return co_await transfer_file(ctx, request, std::move(line), &WebDavBackend::upload_file);
}

std::string WebDavBackend::file_url(const TransferRequest& request) const {
  return cloud_item_url(
      base_url_, path_components_with_child(request.remote_dir.segments, request.remote_name),
      false);
}

Task<CommandResult> WebDavBackend::transfer_file(const CommandContext& ctx,
                                                 const TransferRequest& request, std::string line,
                                                 TransferStep step) {
  auto session = co_await check_session(ctx);
  if (!session) co_return finish(std::move(session));
  const std::string url = file_url(request);
  const auto started = std::chrono::steady_clock::now();
  send_log(ctx, LogKind::Status, line);
  auto outcome = co_await (this->*step)(ctx, url, request);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
          .count();
  if (outcome) {
    send_log(ctx, LogKind::Status,
             fmt::format("Transfer complete in {} second{}", seconds, seconds == 1 ? "" : "s"));
  } else if (outcome.error() == CommandResult::Cancelled) {
    cloud_log_error(ctx, "Transfer cancelled");
  } else {
    cloud_log_error(ctx, "Transfer failed");
  }
  co_return finish(std::move(outcome));
}

Task<CloudResult<void>> WebDavBackend::download_file(const CommandContext& ctx,
                                                     const std::string& url,
                                                     const TransferRequest& request) {
  CloudDownload download = cloud_download_for(request);
  download.first_request = [this, url] { return this->request("GET", url); };
  download.next_first_request = [this](const TransferRequest& next) {
    return this->request("GET", file_url(next));
  };
  download.send = cloud_ranged_get(
      [get = download.first_request]() -> Task<CloudResult<HttpRequest>> { co_return get(); });
  download.modified = [](const HttpReply& reply) {
    return parse_cloud_timestamp(cloud_visible_header(reply, "Last-Modified"));
  };
  // Apache's 416 does not name the file's size: the server's listing of the file does.
  download.remote_size = [this, &ctx, url]() -> Task<std::optional<std::uint64_t>> {
    auto item = co_await stat(ctx, url);
    if (item && *item && !(*item)->collection) co_return (*item)->size;
    co_return std::nullopt;
  };
  download.ignored_resume_note = "The server can't resume, so the download is starting again";
  auto done = co_await cloud_download(ctx, std::move(download));
  if (!done) co_return std::unexpected(done.error());
  co_return CloudResult<void>{};
}

Task<CloudResult<void>> WebDavBackend::upload_file(const CommandContext& ctx,
                                                   const std::string& url,
                                                   const TransferRequest& request) {
  const std::filesystem::path local_file = request.local_path;
  auto meta = co_await cloud_upload_file_metadata(ctx, local_file);
  if (!meta) co_return std::unexpected(meta.error());
  if (const CommandResult free = co_await refuse_folder_at_target(ctx, request);
      free != CommandResult::Ok) {
    co_return std::unexpected(free);
  }
  const std::uint64_t size = meta->size;
  std::vector<HeaderPair> headers;
  if ((vendor_ == "rclone" || vendor_ == "nextcloud" || vendor_ == "fastmail" ||
       vendor_ == "owncloud") &&
      meta->modified) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(*meta->modified);
    headers.emplace_back("X-OC-Mtime", std::to_string(seconds.time_since_epoch().count()));
  }
  if (vendor_ == "nextcloud" || vendor_ == "owncloud") {
    send_log(ctx, LogKind::Status, "Calculating the SHA-1 checksum\u2026");
    auto digest = co_await cloud_local_digest(ctx, request.local_path, 0, size,
                                              crypto::DigestAlgorithm::Sha1);
    if (!digest) co_return std::unexpected(digest.error());
    headers.emplace_back("OC-Checksum", "SHA1:" + *digest);
  }
  if (vendor_ == "nextcloud" && nextcloud_chunk_size_ > 0 && nextcloud_chunk_size_ < size) {
    if (auto uploads = webdav_uploads_url(base_url_)) {
      co_return co_await chunked_upload(ctx, url, request.local_path, size, headers, *uploads);
    }
    send_log(ctx, LogKind::Trace1,
             "Chunked upload needs a /dav/files/USER path, using a single upload");
  }
  // The folder is made first: a PUT into a missing one is refused only once its whole body has
  // gone (Apache's 409), or with no word of why (nginx's 500).
  if (request.settings.make_remote_dir) {
    auto made = co_await make_collection_once(ctx, request.remote_dir);
    if (!made) co_return made;
  }
  bool folder_made = false;
  for (;;) {
    auto source = co_await cloud_open_upload_source(ctx, request.local_path, 0, size);
    if (!source) co_return std::unexpected(source.error());
    HttpRequest put = this->request("PUT", url);
    put.header("Content-Type", "application/octet-stream");
    put.body_stream(std::move(*source), size);
    for (const auto& [name, value] : headers) put.header(name, value);
    auto reply = co_await cloud_send_request(ctx, std::move(put));
    if (!reply) co_return std::unexpected(reply.error());
    if ((reply->status() == 404 || reply->status() == 409) && !folder_made) {
      *reply = HttpReply();
      folder_made = true;
      auto made = co_await make_collection(ctx, request.remote_dir);
      if (!made) co_return made;
      continue;
    }
    auto checked = co_await cloud_check_status(std::move(*reply), ctx);
    if (!checked) co_return std::unexpected(checked.error());
    co_return CloudResult<void>{};
  }
}

}  // namespace quillon::engine::cloud::webdav
