// The Nextcloud chunked upload: the pieces go into a private folder of the user's uploads
// collection, and a MOVE of that folder's ".file" asks the server to assemble them at the
// target. Assembling a large file takes the server a while, during which it answers 423.
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "engine/cloud/clock.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/retry_notice.hpp"
#include "engine/cloud/upload_session.hpp"
#include "engine/cloud/webdav/backend.hpp"
#include "engine/cloud/webdav/urls.hpp"
#include "engine/deadline.hpp"

namespace quillon::engine::cloud::webdav {

namespace {

constexpr int kChunkRepeats = 3;
constexpr int kAssemblyAttempts = 10;
constexpr std::chrono::seconds kFirstAssemblyWait{5};
constexpr std::chrono::seconds kLongestAssemblyWait{60};

// Waits on the cloud clock; false when the session's cancel signal ended it.
Task<bool> pause(const CommandContext& ctx, std::chrono::seconds wait) {
  co_return co_await cloud_wait(ctx, wait);
}

// The folder is this upload's own: after a failure or a cancel nobody else will finish it.
Task<CloudResult<void>> give_up(const WebDavBackend& backend, const CommandContext& ctx,
                                std::string folder_url, CommandResult kind) {
  HttpRequest cleanup = backend.request("DELETE", folder_url);
  cloud_clean_up(ctx, co_await boost::asio::this_coro::executor, std::move(cleanup),
                 fmt::format("the upload folder {}", cloud_loggable_url(folder_url)));
  co_return std::unexpected(kind);
}

}  // namespace

Task<CloudResult<void>> WebDavBackend::chunked_upload(
    const CommandContext& ctx, const std::string& file_url, const std::string& local_path,
    std::uint64_t size, const std::vector<HeaderPair>& headers, const std::string& uploads_url) {
  const std::string relative =
      file_url.starts_with(base_url_) ? file_url.substr(base_url_.size()) : file_url;
  const auto folder_url = cloud_resolve_url(uploads_url, webdav_upload_folder_name(relative));
  if (!folder_url) co_return std::unexpected(CommandResult::Failed);
  HttpRequest mkcol = request("MKCOL", *folder_url);
  auto made = co_await cloud_send_checked(ctx, std::move(mkcol));
  if (!made) co_return std::unexpected(made.error());
  *made = HttpReply();

  for (std::uint64_t offset = 0; offset < size;) {
    const std::uint64_t length = std::min(nextcloud_chunk_size_, size - offset);
    const auto chunk_url =
        cloud_resolve_url(*folder_url, webdav_chunk_name(offset, offset + length - 1));
    if (!chunk_url) co_return co_await give_up(*this, ctx, *folder_url, CommandResult::Failed);
    for (int repeat = 0;; ++repeat) {
      auto source = co_await cloud_open_upload_source(ctx, local_path, offset, length);
      if (!source) co_return co_await give_up(*this, ctx, *folder_url, source.error());
      HttpRequest put = request("PUT", *chunk_url);
      put.header("Content-Type", "application/x-www-form-urlencoded");
      put.body_stream(std::move(*source), length);
      auto sent = co_await cloud_send_checked(ctx, std::move(put));
      if (sent) break;
      if (sent.error() != CommandResult::TimedOut || repeat >= kChunkRepeats) {
        co_return co_await give_up(*this, ctx, *folder_url, sent.error());
      }
      // A busy server gets more room before each repeat.
      const auto wait = std::chrono::seconds(1 << repeat);
      send_log(ctx, LogKind::Status, cloud_retry_notice(wait));
      if (!co_await pause(ctx, wait)) {
        co_return co_await give_up(*this, ctx, *folder_url, CommandResult::Cancelled);
      }
    }
    offset += length;
  }

  const auto assembly_source = cloud_resolve_url(*folder_url, ".file");
  if (!assembly_source) co_return co_await give_up(*this, ctx, *folder_url, CommandResult::Failed);
  auto wait = kFirstAssemblyWait;
  bool locked_seen = false;
  for (int attempt = 0;; ++attempt) {
    if (attempt == kAssemblyAttempts) {
      cloud_log_error(ctx, "The server could not assemble the uploaded chunks");
      co_return co_await give_up(*this, ctx, *folder_url, CommandResult::Failed);
    }
    HttpRequest move = request("MOVE", *assembly_source);
    move.header("Destination", file_url);
    for (const auto& [name, value] : headers) move.header(name, value);
    auto reply = co_await cloud_send_request(ctx, std::move(move));
    if (!reply) co_return co_await give_up(*this, ctx, *folder_url, reply.error());
    const std::uint16_t status = reply->status();
    if (status == 404 && locked_seen) {
      // The source is gone once the server has assembled the file, and also when the
      // assembly failed: only the target's size tells the two apart.
      *reply = HttpReply();
      auto target = co_await stat(ctx, file_url);
      if (!target) co_return std::unexpected(target.error());
      if (*target && !(*target)->collection && (*target)->size == size) {
        co_return CloudResult<void>{};
      }
      cloud_log_error(ctx, "The server could not assemble the uploaded chunks");
      co_return std::unexpected(CommandResult::Failed);
    }
    if (status == 423 || status == 404) {
      *reply = HttpReply();
      if (status == 423) {
        locked_seen = true;
        send_log(ctx, LogKind::Status,
                 fmt::format("Waiting {} seconds for the server to assemble the chunks\u2026",
                             wait.count()));
      }
      if (!co_await pause(ctx, wait)) {
        co_return co_await give_up(*this, ctx, *folder_url, CommandResult::Cancelled);
      }
      // Only a server still assembling (423) earns a longer wait; a 404 before any 423 waits
      // the same again.
      if (status == 423) wait = std::min(wait * 2, kLongestAssemblyWait);
      continue;
    }
    auto checked = co_await cloud_check_status(std::move(*reply), ctx);
    if (!checked) co_return co_await give_up(*this, ctx, *folder_url, checked.error());
    co_return CloudResult<void>{};
  }
}

}  // namespace quillon::engine::cloud::webdav
