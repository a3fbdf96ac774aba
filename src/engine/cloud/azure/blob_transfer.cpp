// Downloads of blobs (resumed with a range) and uploads in one request or in numbered blocks
// joined by a block list.
#include <fmt/format.h>
#include <sodium.h>

#include <chrono>

#include "engine/cloud/azure/blob_backend.hpp"
#include "engine/cloud/azure/common.hpp"
#include "engine/cloud/azure/names.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/object_transfer.hpp"
#include "engine/cloud/retry.hpp"
#include "engine/cloud/upload_session.hpp"
#include "engine/deadline.hpp"

namespace quillon::engine::cloud::azure {

namespace {

// The order of ids is the order of the blob's content. "Latest" makes the service take the newest
// upload of each block, and base64 ids need no XML escaping.
std::string block_list_document(const std::vector<std::string>& ids) {
  std::string out = R"(<?xml version="1.0" encoding="utf-8"?><BlockList>)";
  for (const auto& id : ids) out += "<Latest>" + id + "</Latest>";
  return out + "</BlockList>";
}

}  // namespace

void AzureBlobBackend::prepare_object_download(const CommandContext&, const ObjectAddress& object,
                                               CloudDownload& download) {
  // The range is part of what Shared Key signs: it goes in before the signature.
  download.send = [this, url = blob_url(object)](
                      const CommandContext& ctx,
                      std::uint64_t from) -> Task<CloudResult<HttpReply>> {
    // Each call builds a new request, so the download can call again with a later offset. The URL
    // is captured by value because the lambda outlives this method; the backend is captured by
    // pointer and must outlive the download.
    auto get = new_request(ctx, "GET", url);
    if (!get) co_return std::unexpected(get.error());
    // From the start no range is sent and the whole blob is asked for; after 1048576 bytes the
    // header reads "bytes=1048576-".
    if (from > 0) get->header("range", fmt::format("bytes={}-", from));
    // The status is left unchecked for the download code to judge.
    co_return co_await send(ctx, std::move(*get));
  };
}

Task<CommandResult> AzureBlobBackend::send_object(const CommandContext& ctx,
                                                  const ObjectUpload& upload) {
  const TransferRequest& request = upload.request;
  const std::string url = blob_url(upload.object);
  const std::string mtime = azureblob_format_time(upload.modified.value_or(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())));
  const std::uint64_t size = upload.size;

  // A file of exactly the chunk size, or an empty one, still goes in one request, so the block
  // path below always has more than one chunk's worth of bytes.
  if (size <= chunk_size_) {
    auto put = new_request(ctx, "PUT", url);
    if (!put) co_return put.error();
    put->header("x-ms-blob-type", "BlockBlob")
        .header("content-length", std::to_string(size))
        .header("x-ms-meta-mtime", mtime);
    if (!access_tier_.empty()) put->header("x-ms-access-tier", access_tier_);
    auto source = co_await cloud_open_upload_source(ctx, request.local_path, 0, size);
    if (!source) co_return source.error();
    put->body_stream(std::move(*source), size);
    auto reply = co_await send_checked(ctx, std::move(*put));
    co_return reply ? CommandResult::Ok : reply.error();
  }

  const auto block_size = azureblob_block_size(size, chunk_size_);
  // With 4 MiB chunks, 50000 blocks hold 200000 MiB; a file of 300000 MiB gets 6 MiB blocks. No
  // value means that even the largest block is too small, so the failure is final.
  if (!block_size) {
    cloud_log_error(ctx, "This file is too large for an Azure Blob Storage block upload.");
    co_return CommandResult::FailedFinal;
  }
  std::uint64_t nonce = 0;
  // One random number for the whole upload keeps its block ids apart from those another upload may
  // have left uncommitted on the same blob.
  randombytes_buf(&nonce, sizeof nonce);
  // Rounds up: 10 MiB in 4 MiB blocks makes 2 full blocks and a last one of 2 MiB, 3 in all.
  const std::uint64_t count = size / *block_size + (size % *block_size != 0 ? 1 : 0);
  send_log(ctx, LogKind::Status,
           fmt::format("Uploading in {} blocks of {} MiB", count, *block_size / 1048576));

  // The blocks go side by side, each counted in one record; the block list names them in
  // block order whatever order they were accepted in, and only once every one was.
  const auto progress = std::make_shared<UploadPartsProgress>(ctx, size, count);
  // Sized beforehand so that each block writes only its own slot, whatever order they finish in.
  std::vector<std::string> ids(count);
  // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
  const std::function<Task<CloudResult<void>>(const CommandContext&, std::uint64_t)> send_block =
      [&](const CommandContext& blocks, std::uint64_t index) -> Task<CloudResult<void>> {
    // Made outside the retry loop, so a repeated attempt replaces the same block instead of adding
    // another.
    const std::string id = azureblob_block_id(index, nonce);
    const std::uint64_t offset = index * *block_size;
    const std::uint64_t length = std::min(*block_size, size - offset);
    for (int retries = 0;;) {
      // The request and the file source are built again for each attempt, because sending has
      // moved and used up the earlier ones.
      auto put = new_request(blocks, "PUT", url);
      if (!put) co_return std::unexpected(put.error());
      put->query("comp", "block").query("blockid", id);
      put->header("content-length", std::to_string(length));
      auto source = co_await cloud_open_upload_part(blocks, request.local_path, offset, length,
                                                    progress, index);
      if (!source) co_return std::unexpected(source.error());
      // The stream's length is the signed Content-Length, so the block never goes chunked.
      put->body_stream(std::move(*source), length);
      auto reply = co_await send_checked(blocks, std::move(*put));
      if (reply) break;
      // Only a timeout is tried again, at most 3 times, so a block gets four attempts in all.
      if (reply.error() != CommandResult::TimedOut || retries == 3) {
        co_return std::unexpected(reply.error());
      }
      ++retries;
      send_log(ctx, LogKind::Status, fmt::format("Retrying block {}…", index));
      // The counter has already gone up, so the waits are 2, 4 and 8 seconds. A wait that is cut
      // short ends the block as cancelled.
      if (!co_await cloud_wait(blocks, std::chrono::seconds(1 << retries))) {
        co_return std::unexpected(CommandResult::Cancelled);
      }
    }
    ids[index] = id;
    co_return CloudResult<void>{};
  };
  auto sent = co_await cloud_send_side_by_side(ctx, count, kMostPartsInFlight, send_block);
  if (!sent) {
    // A cancellation is reported as such, whichever error the interrupted blocks gave.
    co_return cancel_requested(ctx) ? CommandResult::Cancelled : sent.error();
  }

  // The blocks change nothing in the visible blob until this request joins them, so a failure
  // before it leaves a blob already at this name as it was. Time and tier go here because they
  // belong to the blob, not to its blocks.
  auto commit = new_request(ctx, "PUT", url);
  if (!commit) co_return commit.error();
  commit->query("comp", "blocklist");
  commit->header("x-ms-meta-mtime", mtime);
  if (!access_tier_.empty()) commit->header("x-ms-access-tier", access_tier_);
  commit->body(block_list_document(ids), "application/xml");
  auto reply = co_await send_checked(ctx, std::move(*commit));
  co_return reply ? CommandResult::Ok : reply.error();
}

}  // namespace quillon::engine::cloud::azure
