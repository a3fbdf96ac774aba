// Downloads: the file's content key opened once, the block list fetched page by page, each block
// fetched from its storage address, its checksum, decryption and signature checked on the
// blocking pool while the next blocks arrive (a few side by side), the plaintext written in
// order through the local end by a task of its own, so that the fetch never waits for the local
// file. The end result is checked too: the bytes written against the size in the file's
// details, the block count against their block sizes, the block list against the revision's
// manifest signature.
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <set>

#include "core/base64.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/offset_pager.hpp"
#include "engine/cloud/protondrive/backend.hpp"
#include "engine/cloud/protondrive/blocking_job.hpp"
#include "engine/crypto/digest.hpp"
#include "engine/deadline.hpp"
#include "engine/speed_limiter.hpp"

namespace quillon::engine::cloud::protondrive {

using nlohmann::json;

namespace {

constexpr int kPageSize = 150;
// Blocks queued for the writer, each already handed to the pool when queued. With the one that
// waits for room (on the pool too), the pool's four threads always have a block to open while the
// next one arrives; with the one being written and the one the local end writes before it, a
// download holds at most seven blocks.
constexpr std::size_t kQueued = 4;

std::uint64_t block_index(const json& entry) {
  const auto index = proton_json_int(entry, "Index");
  return index && *index >= 0 ? static_cast<std::uint64_t>(*index) : 0;
}

// What the blocking pool makes of one fetched block.
struct OpenedBlock {
  Bytes plain;
  std::string error;
};

OpenedBlock open_block(Bytes body, const std::string& hash, const SessionKey& session,
                       const KeyRef& file_key, const KeyList& signers,
                       const std::string& enc_signature) {
  OpenedBlock out;
  if (core::base64_encode(crypto::sha256(body)) != hash) {
    out.error = "A downloaded block doesn't match its checksum";
    return out;
  }
  auto plain = proton_decrypt_block(session, std::move(body));
  if (!plain) {
    out.error = plain.error();
    return out;
  }
  auto signature = proton_decrypt_message({file_key}, enc_signature, SignatureCheck::none());
  if (!signature) {
    out.error = signature.error();
    return out;
  }
  if (auto checked = proton_verify_detached(signers, *plain, *signature); !checked) {
    out.error = checked.error();
    return out;
  }
  out.plain = std::move(*plain);
  return out;
}

// Blocks being opened on the pool, in the file's order, from the fetch to the writer; an empty
// entry ends them.
using BlockQueue = boost::asio::experimental::concurrent_channel<void(
    boost::system::error_code, std::optional<StartedJob<OpenedBlock>>)>;

}  // namespace

Task<CommandResult> ProtonDriveBackend::download(const CommandContext& ctx,
                                                 const TransferRequest& request) {
  co_return reset_after_failure(co_await download_file(ctx, request));
}

Task<CommandResult> ProtonDriveBackend::download_file(const CommandContext& ctx,
                                                      const TransferRequest& request) {
  auto failed = [&](const std::string& text) {
    cloud_log_error(ctx, text);
    return CommandResult::Failed;
  };
  auto resolved = co_await resolve_file(ctx, request.remote_dir, request.remote_name);
  if (!resolved) co_return to_command_result(resolved.error());
  const json& item = resolved->item;
  auto node = unlock_node(*resolved->folder.key, item);
  if (!node) co_return failed(node.error());
  const KeyRef file_key = node->key;
  const json& file = proton_json_member(item, "File");
  auto packet = core::base64_decode(proton_json_text(file, "ContentKeyPacket"));
  if (!packet) co_return failed("The content key packet isn't valid base64");
  auto session = proton_decrypt_content_key_packet({file_key}, crypto::bytes_of(*packet));
  if (!session) co_return failed(session.error());
  const std::string link_email = proton_json_text(item, "Link", "SignatureEmail");
  if (const std::string signature = proton_json_text(file, "ContentKeyPacketSignature");
      !signature.empty()) {
    KeyList keys = keys_for_emails({link_email});
    keys.push_back(file_key);
    if (auto checked = proton_verify_detached(keys, session->key, crypto::bytes_of(signature));
        !checked) {
      co_return failed(checked.error());
    }
  }
  const FileDetails details = read_file_details(*file_key, item).value_or(FileDetails{});

  // The block list, page by page until a short page; a block named twice is taken once.
  const std::string revision_id =
      proton_json_text(proton_json_member(file, "ActiveRevision"), "RevisionID");
  json revision;
  std::function<Task<CloudResult<OffsetPage<json>>>(std::uint64_t)> fetch =
      [&](std::uint64_t offset) -> Task<CloudResult<OffsetPage<json>>> {
    auto reply = co_await get_json(
        ctx, fmt::format("/drive/v2/volumes/{}/files/{}/revisions/{}?FromBlockIndex={}&PageSize={}",
                         volume_id_, proton_link_id(item), revision_id, offset + 1, kPageSize));
    if (!reply) co_return std::unexpected(reply.error());
    json& page_revision = (*reply)["Revision"];
    if (revision.is_null() && page_revision.is_object()) {
      revision = page_revision;
      revision.erase("Blocks");
    }
    OffsetPage<json> out;
    const json& page = proton_json_member(page_revision, "Blocks");
    if (page.is_array()) {
      out.items.assign(page.begin(), page.end());
      out.count = page.size();
      for (const json& entry : page)
        out.fingerprint += proton_json_member(entry, "Index").dump() + ",";
    }
    out.more = out.count >= static_cast<std::size_t>(kPageSize);
    co_return out;
  };
  auto listed = co_await cloud_fetch_offset_pages<json>(ctx, fetch);
  if (!listed) co_return to_command_result(listed.error());
  std::vector<json> blocks;
  std::set<std::string> indexes;
  for (json& entry : *listed) {
    if (indexes.insert(proton_json_member(entry, "Index").dump()).second) {
      blocks.push_back(std::move(entry));
    }
  }
  std::stable_sort(blocks.begin(), blocks.end(),
                   [](const json& a, const json& b) { return block_index(a) < block_index(b); });

  // The revision's manifest: the digests of the stored blocks, signed by its author.
  if (const std::string manifest_signature = proton_json_text(revision, "ManifestSignature");
      !manifest_signature.empty()) {
    Bytes manifest;
    for (const json& entry : blocks) {
      auto digest = core::base64_decode(proton_json_text(entry, "Hash"));
      if (!digest) co_return failed("A downloaded block doesn't match its checksum");
      manifest.insert(manifest.end(), digest->begin(), digest->end());
    }
    KeyList keys = keys_for_emails({proton_json_text(revision, "SignatureEmail"), link_email});
    if (auto checked = proton_verify_detached(keys, manifest, crypto::bytes_of(manifest_signature));
        !checked) {
      co_return failed(checked.error());
    }
  }
  if (!details.block_sizes.empty() && details.block_sizes.size() != blocks.size()) {
    co_return failed(fmt::format(
        "The file's details name {} blocks but the server listed {}; it was not downloaded",
        details.block_sizes.size(), blocks.size()));
  }

  auto target = co_await cloud_prepare_local_target(
      ctx, request.local_path, request.settings.resume, details.size, request.partial_mark);
  if (!target) co_return to_command_result(target.error());
  LocalSink& sink = target->file;
  std::optional<std::uint64_t> total = details.size;
  if (!total) {
    if (auto size = proton_json_int(file, "TotalEncryptedSize"); size && *size >= 0) {
      total = static_cast<std::uint64_t>(*size);
    }
  }
  sink.start_progress(ctx, total);
  const bool sizes_known = !details.block_sizes.empty();
  KeyList signers = keys_for_emails({link_email});

  auto fail_with = [&](CommandResult result) -> Task<CommandResult> {
    co_await sink.abandon();
    co_return result;
  };
  std::uint64_t offset = target->offset;
  std::uint64_t position = 0;  // where the next block to be written starts
  // Fetches the blocks from `first` on, each handed to the pool as it arrives and queued for
  // the writer; at the end (or at a block that could not be fetched) an empty entry tells the
  // writer that the blocks before it are all. None when every block was fetched or the writer
  // ended first, else how the download ends.
  auto fetch_blocks = [&](BlockQueue& queue,
                          std::size_t first) -> Task<std::optional<CommandResult>> {
    auto end = [&](std::optional<CommandResult> result) -> Task<std::optional<CommandResult>> {
      if (result == CommandResult::Cancelled) {
        queue.close();  // what is queued is not written
      } else {
        co_await queue.async_send(boost::system::error_code{}, std::nullopt,
                                  boost::asio::as_tuple(boost::asio::use_awaitable));
      }
      co_return result;
    };
    for (std::size_t i = first; i < blocks.size() && queue.is_open(); ++i) {
      const json& entry = blocks[i];
      const std::string url = proton_json_text(entry, "BareURL");
      const std::string token = proton_json_text(entry, "Token");
      if (!same_site(url)) {
        cloud_log_error(ctx,
                        "The server sent a block address on another site; it was not followed");
        co_return co_await end(CommandResult::Failed);
      }
      const RequestBuilder build =
          [&url, &token](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
        HttpRequest get = client->get(url);
        get.sensitive_header("pm-storage-token", token);
        co_return std::move(get);
      };
      auto reply = co_await api_request(ctx, build);
      if (reply) reply = co_await cloud_check_status(std::move(*reply), ctx);
      if (!reply) co_return co_await end(to_command_result(reply.error()));
      Bytes body;
      body.reserve(std::min<std::uint64_t>(reply->content_length().value_or(0), kMaxBlockBody));
      for (;;) {
        auto piece = co_await run_with_idle_timeout(ctx, reply->next_chunk());
        if (!piece) {
          co_return co_await end(cancel_requested(ctx) ? CommandResult::Cancelled
                                                       : CommandResult::TimedOut);
        }
        if (!*piece) {
          cloud_log_error(ctx, fmt::format("Could not read the server's reply: {}",
                                           error_chain_text(piece->error())));
          co_return co_await end(CommandResult::TimedOut);
        }
        if (!**piece) break;
        Bytes& chunk = ***piece;
        if (body.size() + chunk.size() > kMaxBlockBody) {
          cloud_log_error(ctx, "The server's reply is too large");
          co_return co_await end(CommandResult::Failed);
        }
        record_traffic(ctx.events, chunk.size(), 0);
        body.insert(body.end(), chunk.begin(), chunk.end());
        // The next bytes arrive in this buffer rather than one allocated anew.
        reply->recycle(std::move(chunk));
      }
      KeyList block_signers = signers;
      for (const KeyRef& key : keys_for_emails({proton_json_text(entry, "SignatureEmail")})) {
        block_signers.push_back(key);
      }
      block_signers.push_back(file_key);
      auto job = [body = std::move(body), hash = proton_json_text(entry, "Hash"),
                  session = *session, file_key, block_signers = std::move(block_signers),
                  signature = proton_json_text(entry, "EncSignature")]() mutable {
        return open_block(std::move(body), hash, session, file_key, block_signers, signature);
      };
      auto started = co_await start_job(ctx, std::move(job));
      auto [closed] = co_await queue.async_send(boost::system::error_code{}, std::move(started),
                                                boost::asio::as_tuple(boost::asio::use_awaitable));
      if (closed)
        co_return cancel_requested(ctx) ? std::optional(CommandResult::Cancelled) : std::nullopt;
    }
    if (!queue.is_open()) co_return std::nullopt;  // the writer ended first
    co_return co_await end(std::nullopt);
  };
  // Takes the queued blocks in order as they are opened and writes them (the part a resumed
  // download already holds left out), until the empty entry; none when all went, else how the
  // download ends.
  auto write_blocks = [&](BlockQueue& queue) -> Task<std::optional<CommandResult>> {
    auto stop = [&](CommandResult result) {
      queue.close();  // the fetch stops at its next block
      return result;
    };
    for (;;) {
      auto [closed, next] =
          co_await queue.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (closed) co_return stop(CommandResult::Cancelled);
      if (!next) co_return std::nullopt;
      auto opened = co_await next->take();
      if (!opened) co_return stop(CommandResult::Cancelled);
      if (!opened->error.empty()) {
        cloud_log_error(ctx, opened->error);
        co_return stop(CommandResult::Failed);
      }
      Bytes& plain = opened->plain;
      const std::uint64_t skip =
          std::min<std::uint64_t>(plain.size(), offset > position ? offset - position : 0);
      position += plain.size();
      if (skip == plain.size()) continue;
      if (ctx.speed_limiter) {
        co_await speed_limit_wait(*ctx.speed_limiter, plain.size() - skip, SpeedDirection::Inbound);
      }
      if (skip > 0) plain.erase(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(skip));
      if (auto written = co_await sink.write(std::move(plain)); !written) {
        cloud_log_local_write_error(ctx, written.error());
        co_return stop(CommandResult::CriticalError);
      }
    }
  };
  using namespace boost::asio::experimental::awaitable_operators;
  for (int pass = 0; pass < 2; ++pass) {
    // The blocks a resumed download already holds whole are not fetched again.
    std::size_t first = 0;
    position = 0;
    while (sizes_known && first < blocks.size() &&
           position + details.block_sizes[first] <= offset) {
      position += details.block_sizes[first++];
    }
    // The fetch goes on while the writer waits for a block to be opened or for the local file,
    // and the pool opens the queued blocks meanwhile. The queue bounds the blocks held: those
    // queued, the one arriving or waiting for room, the one being written and the one the
    // local end is still writing before it.
    BlockQueue queue(co_await boost::asio::this_coro::executor, kQueued);
    auto [fetched, wrote] = co_await (fetch_blocks(queue, first) && write_blocks(queue));
    if (wrote) co_return co_await fail_with(*wrote);
    if (fetched) co_return co_await fail_with(*fetched);
    // A local copy longer than the file: what is there cannot be continued, so the file is
    // fetched again from its start.
    if (position >= offset || offset == 0) break;
    sink.restart();
    offset = 0;
  }
  if (details.size && sink.position() != *details.size) {
    cloud_log_error(ctx, fmt::format("The download has {} bytes where the file's details name {}",
                                     sink.position(), *details.size));
    co_return co_await fail_with(CommandResult::Failed);
  }
  std::optional<core::FileTime> time;
  if (request.settings.preserve_times) time = details.modified;
  if (auto committed = co_await sink.commit(time); !committed) {
    cloud_log_local_write_error(ctx, committed.error());
    co_return CommandResult::CriticalError;
  }
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::protondrive
