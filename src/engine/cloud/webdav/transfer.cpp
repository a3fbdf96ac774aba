// Downloads by GET (resumed with a byte range) and uploads by PUT, or in chunks on Nextcloud.
#include <fmt/format.h>

#include "core/unicode.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/folder_paths.hpp"
#include "engine/cloud/header_values.hpp"
#include "engine/cloud/local_digest.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/object_transfer.hpp"
#include "engine/cloud/timestamps.hpp"
#include "engine/cloud/webdav/backend.hpp"
#include "engine/cloud/webdav/urls.hpp"
#include "engine/crypto/digest.hpp"

namespace quillon::engine::cloud::webdav {

std::string WebDavBackend::file_url(const TransferRequest& request) const {
  return cloud_item_url(
      base_url_, path_components_with_child(request.remote_dir.segments, request.remote_name),
      false);
}

// Every transfer ends with its time in whole seconds, or with how it failed.
void WebDavBackend::log_transfer_end(const CommandContext& ctx,
                                     const TransferEnding& ending) const {
  if (ending.result == CommandResult::Ok) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(ending.took).count();
    send_log(ctx, LogKind::Status,
             fmt::format("Transfer complete in {} second{}", seconds, seconds == 1 ? "" : "s"));
  } else {
    cloud_transfer_closing_line(ctx, ending.result);
  }
}

// A GET of the file, sent while the local target is looked at (and, for the next fresh download,
// as this one's bytes have all arrived).
Task<CommandResult> WebDavBackend::prepare_download(const CommandContext& ctx,
                                                    const TransferRequest& request,
                                                    CloudDownload& download) {
  const std::string url = file_url(request);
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
  co_return CommandResult::Ok;
}

// A PUT of the whole file (the time and checksum where the server keeps them), or Nextcloud's
// chunks for a file larger than one.
Task<CommandResult> WebDavBackend::send_file(const CommandContext& ctx,
                                             const TransferRequest& request,
                                             const LocalFileMetadata& local) {
  const std::string url = file_url(request);
  const std::uint64_t size = local.size;
  std::vector<HeaderPair> headers;
  if ((vendor_ == "rclone" || vendor_ == "nextcloud" || vendor_ == "fastmail" ||
       vendor_ == "owncloud") &&
      local.modified) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(*local.modified);
    headers.emplace_back("X-OC-Mtime", std::to_string(seconds.time_since_epoch().count()));
  }
  if (vendor_ == "nextcloud" || vendor_ == "owncloud") {
    send_log(ctx, LogKind::Status, "Calculating the SHA-1 checksum\u2026");
    auto digest = co_await cloud_local_digest(ctx, local.path.string(), 0, size,
                                              crypto::DigestAlgorithm::Sha1);
    if (!digest) co_return digest.error();
    headers.emplace_back("OC-Checksum", "SHA1:" + *digest);
  }
  if (vendor_ == "nextcloud" && nextcloud_chunk_size_ > 0 && nextcloud_chunk_size_ < size) {
    if (auto uploads = webdav_uploads_url(base_url_)) {
      auto sent = co_await chunked_upload(ctx, url, local.path.string(), size, headers, *uploads);
      co_return sent ? CommandResult::Ok : sent.error();
    }
    send_log(ctx, LogKind::Trace1,
             "Chunked upload needs a /dav/files/USER path, using a single upload");
  }
  // The folder is made first: a PUT into a missing one is refused only once its whole body has
  // gone (Apache's 409), or with no word of why (nginx's 500).
  if (request.settings.make_remote_dir) {
    auto made = co_await make_collection_once(ctx, request.remote_dir);
    if (!made) co_return made.error();
  }
  bool folder_made = false;
  for (;;) {
    auto source = co_await cloud_open_upload_source(ctx, local.path.string(), 0, size);
    if (!source) co_return source.error();
    HttpRequest put = this->request("PUT", url);
    put.header("Content-Type", "application/octet-stream");
    put.body_stream(std::move(*source), size);
    for (const auto& [name, value] : headers) put.header(name, value);
    auto reply = co_await cloud_send_request(ctx, std::move(put));
    if (!reply) co_return reply.error();
    if ((reply->status() == 404 || reply->status() == 409) && !folder_made) {
      *reply = HttpReply();
      folder_made = true;
      auto made = co_await make_collection(ctx, request.remote_dir);
      if (!made) co_return made.error();
      continue;
    }
    auto checked = co_await cloud_check_status(std::move(*reply), ctx);
    co_return checked ? CommandResult::Ok : checked.error();
  }
}

}  // namespace quillon::engine::cloud::webdav
