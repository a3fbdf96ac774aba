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
#include "engine/cloud/reply_body.hpp"
#include "engine/crypto/digest.hpp"
#include "engine/deadline.hpp"
#include "engine/speed_limiter.hpp"

namespace quillon::engine::cloud::protondrive {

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

// The file's keys opened and its details read: the content key packet decrypted with the node
// key and, when signed, checked against the link's author or the node key.
struct ProtonDriveBackend::OpenedFile {
  nlohmann::json item;
  KeyRef file_key;
  SessionKey session;
  std::string link_email;  // the link's author
  FileDetails details;
};

// The revision's blocks in index order, each once, and the revision's own fields.
struct ProtonDriveBackend::BlockList {
  std::vector<json> blocks;
  json revision;
};

// The blocks of one download fetched, opened on the pool and written in order: the fetch goes
// on while the writer waits for a block to be opened or for the local file, and the pool opens
// the queued blocks meanwhile. The queue bounds the blocks held: those queued, the one arriving
// or waiting for room, the one being written and the one the local end is still writing before
// it.
class ProtonDriveBackend::BlockDownload {
 public:
  BlockDownload(ProtonDriveBackend& backend, const CommandContext& ctx, const OpenedFile& file,
                const std::vector<json>& blocks, LocalSink& sink, std::uint64_t offset)
      : backend_(backend),
        ctx_(ctx),
        file_(file),
        blocks_(blocks),
        sink_(sink),
        offset_(offset),
        signers_(backend.keys_for_emails({file.link_email})) {}

  // Every block written from the offset on; none when all went, else how the download ends.
  Task<std::optional<CommandResult>> run() {
    using namespace boost::asio::experimental::awaitable_operators;
    for (int pass = 0; pass < 2; ++pass) {
      const std::size_t first = first_needed();
      BlockQueue queue(co_await boost::asio::this_coro::executor, kQueued);
      auto [fetched, wrote] = co_await (fetch_blocks(queue, first) && write_blocks(queue));
      if (wrote) co_return wrote;
      if (fetched) co_return fetched;
      // A local copy longer than the file: what is there cannot be continued, so the file is
      // fetched again from its start.
      if (position_ >= offset_ || offset_ == 0) break;
      sink_.restart();
      offset_ = 0;
    }
    co_return std::nullopt;
  }

 private:
  // The first block not held whole by a resumed download (with `position_` at its start):
  // those before it are not fetched again.
  std::size_t first_needed() {
    const std::vector<std::uint64_t>& sizes = file_.details.block_sizes;
    std::size_t first = 0;
    position_ = 0;
    while (!sizes.empty() && first < blocks_.size() && position_ + sizes[first] <= offset_) {
      position_ += sizes[first++];
    }
    return first;
  }

  // The pool's job for a fetched block: its checksum, decryption and signature checked, by the
  // link's author, the block's own signer or the node key.
  auto opening_job(const json& entry, Bytes body) const {
    KeyList block_signers = signers_;
    for (const KeyRef& key :
         backend_.keys_for_emails({proton_json_text(entry, "SignatureEmail")})) {
      block_signers.push_back(key);
    }
    block_signers.push_back(file_.file_key);
    return [body = std::move(body), hash = proton_json_text(entry, "Hash"), session = file_.session,
            file_key = file_.file_key, block_signers = std::move(block_signers),
            signature = proton_json_text(entry, "EncSignature")]() mutable {
      return open_block(std::move(body), hash, session, file_key, block_signers, signature);
    };
  }

  // Fetches the blocks from `first` on, each handed to the pool as it arrives and queued for
  // the writer; at the end (or at a block that could not be fetched) an empty entry tells the
  // writer that the blocks before it are all. None when every block was fetched or the writer
  // ended first, else how the download ends.
  Task<std::optional<CommandResult>> fetch_blocks(BlockQueue& queue, std::size_t first) {
    for (std::size_t i = first; i < blocks_.size() && queue.is_open(); ++i) {
      const json& entry = blocks_[i];
      auto body = co_await fetch_block(entry);
      if (!body) co_return co_await end_fetching(queue, body.error());
      auto started = co_await start_job(ctx_, opening_job(entry, std::move(*body)));
      auto [closed] = co_await queue.async_send(boost::system::error_code{}, std::move(started),
                                                boost::asio::as_tuple(boost::asio::use_awaitable));
      if (closed)
        co_return cancel_requested(ctx_) ? std::optional(CommandResult::Cancelled) : std::nullopt;
    }
    if (!queue.is_open()) co_return std::nullopt;  // the writer ended first
    co_return co_await end_fetching(queue, std::nullopt);
  }

  // The fetch's end: a cancelled download's queue is closed (what is queued is not written),
  // else the writer learns that the blocks before are all.
  static Task<std::optional<CommandResult>> end_fetching(BlockQueue& queue,
                                                         std::optional<CommandResult> result) {
    if (result == CommandResult::Cancelled) {
      queue.close();
    } else {
      co_await queue.async_send(boost::system::error_code{}, std::nullopt,
                                boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    co_return result;
  }

  // One block's encrypted bytes from its storage address, on the service's own site only; the
  // failure is how the download ends.
  Task<std::expected<Bytes, CommandResult>> fetch_block(const json& entry) {
    const std::string url = proton_json_text(entry, "BareURL");
    const std::string token = proton_json_text(entry, "Token");
    if (!backend_.same_site(url)) {
      cloud_log_error(ctx_, "The server sent a block address on another site; it was not followed");
      co_return std::unexpected(CommandResult::Failed);
    }
    const RequestBuilder build =
        [&url, &token](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
      HttpRequest get = client->get(url);
      get.sensitive_header("pm-storage-token", token);
      co_return std::move(get);
    };
    auto reply = co_await backend_.api_request(ctx_, build);
    if (reply) reply = co_await cloud_check_status(std::move(*reply), ctx_);
    if (!reply) co_return std::unexpected(reply.error());
    Bytes body;
    body.reserve(std::min<std::uint64_t>(reply->content_length().value_or(0), kMaxBlockBody));
    for (;;) {
      auto piece = co_await cloud_next_piece(*reply, ctx_);
      if (!piece) {
        co_return std::unexpected(piece.error() == CommandResult::Cancelled
                                      ? CommandResult::Cancelled
                                      : CommandResult::TimedOut);
      }
      if (!*piece) break;
      Bytes& chunk = **piece;
      if (body.size() + chunk.size() > kMaxBlockBody) {
        cloud_log_error(ctx_, "The server's reply is too large");
        co_return std::unexpected(CommandResult::Failed);
      }
      record_traffic(ctx_.events, chunk.size(), 0);
      body.insert(body.end(), chunk.begin(), chunk.end());
      // The next bytes arrive in this buffer rather than one allocated anew.
      reply->recycle(std::move(chunk));
    }
    co_return body;
  }

  // Takes the queued blocks in order as they are opened and writes them (the part a resumed
  // download already holds left out), until the empty entry; none when all went, else how the
  // download ends.
  Task<std::optional<CommandResult>> write_blocks(BlockQueue& queue) {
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
        cloud_log_error(ctx_, opened->error);
        co_return stop(CommandResult::Failed);
      }
      if (auto failure = co_await write_block(std::move(opened->plain))) co_return stop(*failure);
    }
  }

  // One opened block written past what the local file already holds; none when it went, else
  // how the download ends.
  Task<std::optional<CommandResult>> write_block(Bytes plain) {
    const std::uint64_t skip =
        std::min<std::uint64_t>(plain.size(), offset_ > position_ ? offset_ - position_ : 0);
    position_ += plain.size();
    if (skip == plain.size()) co_return std::nullopt;
    if (!co_await speed_limit_wait(ctx_, plain.size() - skip, SpeedDirection::Inbound)) {
      co_return CommandResult::Cancelled;
    }
    if (skip > 0) plain.erase(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(skip));
    if (auto written = co_await sink_.write(std::move(plain)); !written) {
      cloud_log_local_write_error(ctx_, written.error());
      co_return CommandResult::FailedFinal;
    }
    co_return std::nullopt;
  }

  ProtonDriveBackend& backend_;
  const CommandContext& ctx_;
  const OpenedFile& file_;
  const std::vector<json>& blocks_;
  LocalSink& sink_;
  std::uint64_t offset_;
  std::uint64_t position_ = 0;  // where the next block to be written starts
  const KeyList signers_;
};

Task<CommandResult> ProtonDriveBackend::download(const CommandContext& ctx,
                                                 const TransferRequest& request) {
  co_return reset_after_failure(co_await download_file(ctx, request));
}

Task<CommandResult> ProtonDriveBackend::download_file(const CommandContext& ctx,
                                                      const TransferRequest& request) {
  auto file = co_await open_download(ctx, request);
  if (!file) co_return file.error();
  auto listed = co_await fetch_block_list(ctx, *file);
  if (!listed) co_return listed.error();
  if (auto refused = check_block_list(*file, *listed)) {
    cloud_log_error(ctx, *refused);
    co_return CommandResult::Failed;
  }
  const FileDetails& details = file->details;
  auto target = co_await cloud_prepare_local_target(
      ctx, request.local_path, request.settings.resume, details.size, request.partial_mark);
  if (!target) co_return target.error();
  LocalSink& sink = target->file;
  std::optional<std::uint64_t> total = details.size;
  if (!total) {
    const json& fields = proton_json_member(file->item, "File");
    if (auto size = proton_json_int(fields, "TotalEncryptedSize"); size && *size >= 0) {
      total = static_cast<std::uint64_t>(*size);
    }
  }
  sink.start_progress(ctx, total);
  BlockDownload blocks(*this, ctx, *file, listed->blocks, sink, target->offset);
  if (auto ended = co_await blocks.run()) {
    co_await sink.abandon();
    co_return *ended;
  }
  if (details.size && sink.position() != *details.size) {
    cloud_log_error(ctx, fmt::format("The download has {} bytes where the file's details name {}",
                                     sink.position(), *details.size));
    co_await sink.abandon();
    co_return CommandResult::Failed;
  }
  std::optional<core::FileTime> time;
  if (request.settings.preserve_times) time = details.modified;
  if (auto committed = co_await sink.commit(time); !committed) {
    cloud_log_local_write_error(ctx, committed.error());
    co_return CommandResult::FailedFinal;
  }
  co_return CommandResult::Ok;
}

Task<std::expected<ProtonDriveBackend::OpenedFile, CommandResult>>
ProtonDriveBackend::open_download(const CommandContext& ctx, const TransferRequest& request) {
  auto failed = [&](const std::string& text) {
    cloud_log_error(ctx, text);
    return std::unexpected(CommandResult::Failed);
  };
  auto resolved = co_await resolve_file(ctx, request.remote_dir, request.remote_name);
  if (!resolved) co_return std::unexpected(resolved.error());
  const json& item = resolved->item;
  auto node = unlock_node(*resolved->folder.key, item);
  if (!node) co_return failed(node.error());
  const KeyRef file_key = node->key;
  const json& file = proton_json_member(item, "File");
  auto packet = core::base64_decode(proton_json_text(file, "ContentKeyPacket"));
  if (!packet) co_return failed("The content key packet isn't valid base64");
  auto session = proton_decrypt_content_key_packet({file_key}, crypto::bytes_of(*packet));
  if (!session) co_return failed(session.error());
  std::string link_email = proton_json_text(item, "Link", "SignatureEmail");
  if (const std::string signature = proton_json_text(file, "ContentKeyPacketSignature");
      !signature.empty()) {
    KeyList keys = keys_for_emails({link_email});
    keys.push_back(file_key);
    if (auto checked = proton_verify_detached(keys, session->key, crypto::bytes_of(signature));
        !checked) {
      co_return failed(checked.error());
    }
  }
  FileDetails details = read_file_details(*file_key, item).value_or(FileDetails{});
  co_return OpenedFile{std::move(resolved->item), file_key, std::move(*session),
                       std::move(link_email), std::move(details)};
}

Task<std::expected<ProtonDriveBackend::BlockList, CommandResult>>
ProtonDriveBackend::fetch_block_list(const CommandContext& ctx, const OpenedFile& file) {
  // Page by page until a short page; a block named twice is taken once.
  const json& fields = proton_json_member(file.item, "File");
  const std::string revision_id =
      proton_json_text(proton_json_member(fields, "ActiveRevision"), "RevisionID");
  const std::string link_id = proton_link_id(file.item);
  BlockList out;
  std::function<Task<CloudResult<OffsetPage<json>>>(std::uint64_t)> fetch =
      [&](std::uint64_t offset) -> Task<CloudResult<OffsetPage<json>>> {
    auto reply = co_await get_json(
        ctx, fmt::format("/drive/v2/volumes/{}/files/{}/revisions/{}?FromBlockIndex={}&PageSize={}",
                         volume_id_, link_id, revision_id, offset + 1, kPageSize));
    if (!reply) co_return std::unexpected(reply.error());
    json& page_revision = (*reply)["Revision"];
    if (out.revision.is_null() && page_revision.is_object()) {
      out.revision = page_revision;
      out.revision.erase("Blocks");
    }
    OffsetPage<json> page_out;
    const json& page = proton_json_member(page_revision, "Blocks");
    if (page.is_array()) {
      page_out.items.assign(page.begin(), page.end());
      page_out.count = page.size();
      for (const json& entry : page)
        page_out.fingerprint += proton_json_member(entry, "Index").dump() + ",";
    }
    page_out.more = page_out.count >= static_cast<std::size_t>(kPageSize);
    co_return page_out;
  };
  auto listed = co_await cloud_fetch_offset_pages<json>(ctx, fetch);
  if (!listed) co_return std::unexpected(listed.error());
  std::set<std::string> indexes;
  for (json& entry : *listed) {
    if (indexes.insert(proton_json_member(entry, "Index").dump()).second) {
      out.blocks.push_back(std::move(entry));
    }
  }
  std::stable_sort(out.blocks.begin(), out.blocks.end(),
                   [](const json& a, const json& b) { return block_index(a) < block_index(b); });
  co_return out;
}

std::optional<std::string> ProtonDriveBackend::check_block_list(const OpenedFile& file,
                                                                const BlockList& list) const {
  // The revision's manifest: the digests of the stored blocks, signed by its author.
  if (const std::string manifest_signature = proton_json_text(list.revision, "ManifestSignature");
      !manifest_signature.empty()) {
    Bytes manifest;
    for (const json& entry : list.blocks) {
      auto digest = core::base64_decode(proton_json_text(entry, "Hash"));
      if (!digest) return "A downloaded block doesn't match its checksum";
      manifest.insert(manifest.end(), digest->begin(), digest->end());
    }
    KeyList keys =
        keys_for_emails({proton_json_text(list.revision, "SignatureEmail"), file.link_email});
    if (auto checked = proton_verify_detached(keys, manifest, crypto::bytes_of(manifest_signature));
        !checked) {
      return checked.error();
    }
  }
  const std::vector<std::uint64_t>& sizes = file.details.block_sizes;
  if (!sizes.empty() && sizes.size() != list.blocks.size()) {
    return fmt::format(
        "The file's details name {} blocks but the server listed {}; it was not downloaded",
        sizes.size(), list.blocks.size());
  }
  return std::nullopt;
}

}  // namespace quillon::engine::cloud::protondrive
