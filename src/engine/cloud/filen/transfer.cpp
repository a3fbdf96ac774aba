// Filen transfers. A download fetches the file's sealed chunks one after another, opens each
// with the file's key before a byte of it is written, and continues a partial local copy from
// the chunk that holds its end. An upload seals 1 MiB chunks under a new file key, sends them to
// the upload host, then registers the file with its encrypted name and metadata.
#include <fmt/format.h>

#include "engine/async.hpp"
#include "engine/blocking.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/filen/backend.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/whole_transfer.hpp"
#include "engine/crypto/aes.hpp"
#include "engine/crypto/digest.hpp"
#include "engine/crypto/kdf.hpp"
#include "engine/local_transfer.hpp"
#include "engine/speed_limiter.hpp"

namespace quillon::engine::cloud::filen {

namespace {

// The nonce leads each stored chunk: seal_chunk writes it there and the download splits it off
// again, so both sides depend on this size.
constexpr std::size_t kNonceSize = 12;
// Counts the first attempt as well: one send and up to two more.
constexpr std::size_t kUploadAttempts = 3;

// Logs the text and returns the kind as a failure, so that a caller can report and leave in one
// statement.
FilenFailure failed(const CommandContext& ctx, std::string text, CommandResult kind) {
  cloud_log_error(ctx, std::move(text));
  return kind;
}

// Rounds up: with chunks of 1048576 bytes, a size of 1048576 gives 1 chunk and 1048577 gives 2. A
// size of 0 gives none, which is why an empty file sends no chunk.
std::uint64_t chunk_count(std::uint64_t size) {
  return (size + kFilenChunkSize - 1) / kFilenChunkSize;
}

// The upload's own keys: auth version 3 keys are 32 random bytes written as hex, older ones 32
// random alphanumeric characters that are the key's bytes.
struct FileKey {
  // `bytes` encrypts the chunks; `text` is the form that goes into the file's metadata. For auth
  // version 3 that is 64 hex digits for 32 bytes, otherwise the two hold the same 32 characters.
  SecretBytes bytes;
  SecretString text;
};
std::optional<FileKey> new_file_key(std::uint64_t auth_version) {
  FileKey key;
  if (auth_version == 3) {
    key.bytes.resize(32);
    if (!crypto::random_bytes(key.bytes)) return std::nullopt;
    std::string hex = crypto::hex_lower(key.bytes);
    key.text = SecretString(hex);
    crypto::wipe(hex);
  } else {
    std::string text = filen_random_iv_text(32);
    key.bytes.assign(text.begin(), text.end());
    key.text = SecretString(text);
    crypto::wipe(text);
  }
  return key;
}

// Whole milliseconds since the clock's epoch; the rest is cut off, so 1.9999 seconds gives 1999.
std::int64_t millis(core::FileTime time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// A chunk as it is sent: its nonce and ciphertext, and the hex SHA-512 the upload names.
struct SealedBody {
  Bytes body;
  std::string hash;
};
using SealedChunk = std::optional<SealedBody>;

// Seals one chunk under a new nonce into `body` (the nonce, then the cipher text and its tag:
// room the session's thread took, so that the pool's threads keep no memory) and wipes the
// plain text; none when that failed.
SealedChunk seal_chunk(const SecretBytes& key, Bytes& plain, Bytes body) {
  // A view into `body`, so the random nonce lands directly in the bytes to be sent. `body` must
  // already have its full length: nonce, plain text and tag.
  const std::span<std::uint8_t> nonce(body.data(), kNonceSize);
  const bool sealed =
      crypto::random_bytes(nonce) &&
      crypto::aes_gcm_seal_into(key, nonce, {}, plain, std::span(body).subspan(kNonceSize));
  // Before the check, so the plain text is cleared even when sealing failed.
  crypto::wipe(plain);
  if (!sealed) return std::nullopt;
  SealedBody out;
  // The hash covers the nonce, the cipher text and the tag, exactly the bytes of the request, and
  // is taken before `body` is moved away.
  out.hash = crypto::hex_lower(crypto::digest(crypto::DigestAlgorithm::Sha512, body));
  out.body = std::move(body);
  return out;
}

}  // namespace

// --- Download -------------------------------------------------------------------------------

Task<FilenResult<void>> FilenBackend::download_whole(const CommandContext& ctx,
                                                     const TransferRequest& request) {
  const std::string remote = core::server_path_format_file(request.remote_dir, request.remote_name);
  auto found = co_await filen_find_item(ctx, request.remote_dir, request.remote_name);
  if (!found) co_return std::unexpected(found.error());
  if (found->file == nullptr) {
    co_return std::unexpected(
        failed(ctx, fmt::format("Not found: {}", remote), CommandResult::Failed));
  }
  const FilenFileEntry entry = *found->file;
  const auto size = static_cast<std::uint64_t>(entry.size);
  // A file with no version counts as the oldest kind. An empty file is let through whatever its
  // version, as it has no chunk to decrypt.
  if ((!entry.version || *entry.version <= 1) && size != 0) {
    co_return std::unexpected(
        failed(ctx, "This file uses Filen's oldest encryption, which Quillon can't read",
               CommandResult::Failed));
  }
  const auto key = filen_parse_file_key(entry.key);
  if (!key) {
    co_return std::unexpected(failed(ctx, "The file's key isn't valid", CommandResult::Failed));
  }
  // A region or a bucket is a part of a chunk's address, as the id is.
  if (size != 0 && !(filen_is_valid_id(entry.uuid) && filen_is_valid_id(entry.region) &&
                     filen_is_valid_id(entry.bucket))) {
    co_return std::unexpected(
        failed(ctx, "Filen sent an invalid storage location for the file", CommandResult::Failed));
  }
  // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
  const std::filesystem::path local_path(request.local_path);
  // Decides where the download starts: the sink's offset is the length of the local copy being
  // continued, or 0. From here on the sink has to be ended by a commit or an abandon.
  auto target = co_await cloud_prepare_local_target(ctx, local_path, request.settings.resume, size,
                                                    request.partial_mark);
  if (!target) co_return std::unexpected(FilenFailure(target.error()));
  LocalSink& file = target->file;
  file.start_progress(ctx, size);
  std::optional<core::FileTime> modified;
  if (request.settings.preserve_times && entry.last_modified) {
    modified = filen_time_from_number(*entry.last_modified, cloud_now());
  }
  // Failures between opening the sink and committing it leave through here, so that the sink is
  // abandoned first. A plain co_return of an error in that stretch would skip this.
  const auto give_up = [&](FilenFailure failure) -> Task<FilenResult<void>> {
    co_await file.abandon();
    co_return std::unexpected(std::move(failure));
  };
  const auto commit = [&]() -> Task<FilenResult<void>> {
    // A file that cannot be written to its end is no download.
    if (auto committed = co_await file.commit(modified); !committed) {
      cloud_log_local_write_error(ctx, committed.error());
      co_return std::unexpected(FilenFailure(CommandResult::FailedFinal));
    }
    co_return FilenResult<void>{};
  };
  const std::uint64_t offset = file.offset();
  // True for a finished local copy and also for an empty remote file, where both are 0. Either way
  // nothing is fetched, but the commit still has to run to finish the file and set its time.
  if (offset >= size) {
    if (offset > 0) send_log(ctx, LogKind::Status, "The local copy is already complete");
    co_return co_await commit();
  }
  const HttpClientPtr client = http_client();
  if (!client) co_return co_await give_up(CommandResult::NotConnected);

  // A chunk can be decrypted only as a whole, so a resumed download fetches again the chunk that
  // holds the end of the local copy and drops the part already there. With an offset of 2621440
  // (2.5 MiB) the loop starts at chunk 2 and skips its first 524288 bytes.
  std::uint64_t skip = offset % kFilenChunkSize;
  const std::uint64_t chunks = chunk_count(size);
  for (std::uint64_t n = offset / kFilenChunkSize; n < chunks; ++n) {
    HttpRequest get = client->get(fmt::format("{}/{}/{}/{}/{}", endpoints_.download, entry.region,
                                              entry.bucket, entry.uuid, n));
    get.bearer_auth(api_token_);
    auto reply = co_await cloud_send_checked(ctx, std::move(get));
    if (!reply) co_return co_await give_up(reply.error());
    Bytes sealed;
    for (;;) {
      auto piece = co_await cloud_next_piece(*reply, ctx, "The download failed");
      if (!piece) co_return co_await give_up(piece.error());
      // An empty piece marks the end of the reply's body.
      if (!*piece) break;
      const Bytes& bytes = **piece;
      // Checked before the piece is added, so an endless reply can't fill the memory.
      if (sealed.size() + bytes.size() > kFilenChunkReplyCap) {
        co_return co_await give_up(
            failed(ctx, "The server sent a chunk that is too large", CommandResult::Failed));
      }
      record_traffic(ctx.events, bytes.size(), 0);
      sealed.insert(sealed.end(), bytes.begin(), bytes.end());
    }
    std::optional<Bytes> plain;
    // Taking the nonce from fewer than 12 bytes would read past the buffer. Such a reply leaves
    // `plain` empty and is reported as a chunk that failed to decrypt.
    if (sealed.size() >= kNonceSize) {
      plain = filen_aes_gcm_decrypt(*key, ByteView(sealed).first(kNonceSize),
                                    ByteView(sealed).subspan(kNonceSize));
    }
    if (!plain) {
      co_return co_await give_up(failed(
          ctx, fmt::format("Chunk {} of the file failed to decrypt", n), CommandResult::Failed));
    }
    // Every chunk but the last holds exactly 1 MiB: a chunk of another length would shift the
    // rest of the file, so it is refused before any of it is written.
    const std::uint64_t expected = std::min(kFilenChunkSize, size - n * kFilenChunkSize);
    // Decryption proves a chunk genuine but not that it has the right length. For a file of
    // 2621440 bytes, chunks 0 and 1 must hold 1048576 bytes and chunk 2 must hold 524288.
    if (plain->size() > expected) {
      co_return co_await give_up(
          failed(ctx, "Filen sent more data than the file holds", CommandResult::Failed));
    }
    if (plain->size() < expected) {
      co_return co_await give_up(failed(ctx, "The download ended early", CommandResult::Failed));
    }
    // Only the first chunk fetched is cut; the skip is 0 for those after it. As the offset lies
    // below the size and the chunk has its expected length, at least one byte is left to write.
    const auto from = static_cast<std::size_t>(skip);
    skip = 0;
    const std::size_t length = plain->size() - from;
    if (!co_await speed_limit_wait(ctx, length, SpeedDirection::Inbound)) {
      co_return co_await give_up(CommandResult::Cancelled);
    }
    // The whole buffer is handed over with a start and a length, which spares a copy of the part
    // to write.
    auto written = co_await file.write(std::move(*plain), from, length);
    if (!written) {
      cloud_log_local_write_error(ctx, written.error());
      co_return co_await give_up(CommandResult::FailedFinal);
    }
  }
  // A last check that the file has its full length before the commit makes it final.
  if (file.position() != size) {
    co_return co_await give_up(failed(ctx, "The download ended early", CommandResult::Failed));
  }
  co_return co_await commit();
}

// --- Upload ---------------------------------------------------------------------------------

Task<FilenResult<void>> FilenBackend::upload_whole(const CommandContext& ctx,
                                                   const TransferRequest& request) {
  const std::string& name = request.remote_name;
  if (name.find('/') != std::string::npos) {
    co_return std::unexpected(failed(ctx, "File names can't contain /", CommandResult::Failed));
  }
  FilenResult<std::string> parent;
  // Either way `parent` ends up as the id of the target folder. Without make_remote_dir a missing
  // folder is an error, not something to create.
  if (request.settings.make_remote_dir) {
    auto made = co_await make_folder_chain(ctx, request.remote_dir.segments);
    if (!made) co_return std::unexpected(FilenFailure(made.error()));
    parent = std::move(*made);
  } else {
    parent = co_await filen_require_folder(ctx, request.remote_dir);
    if (!parent) co_return std::unexpected(parent.error());
  }
  auto source = co_await cloud_open_named_local_source(ctx, request.local_path);
  if (!source) co_return std::unexpected(source.error());
  // Read once: the number of chunks, the length of the last one and the size registered at the end
  // all follow from this value and must agree.
  const std::uint64_t size = source->size();
  const std::int64_t modified = millis(source->modified());
  // The id and the upload key tie the parts together: the same two values go into each chunk's
  // address and, for a file with content, into the registration.
  const std::string uuid = filen_random_uuid();
  const std::string upload_key = filen_random_iv_text(32);
  const auto file_key = new_file_key(keys_.auth_version);
  if (!file_key) {
    co_return std::unexpected(
        failed(ctx, "The system's random generator failed", CommandResult::FailedFinal));
  }
  const HttpClientPtr client = http_client();
  if (!client) co_return std::unexpected(FilenFailure(CommandResult::NotConnected));
  source->start_progress(ctx);

  // Each chunk is sealed and hashed on the blocking pool while the one before is sent.
  const std::uint64_t chunks = chunk_count(size);
  // Shared with the pool: a sealing task may still be running when this coroutine returns early,
  // so it holds the key itself and refers to nothing in this frame.
  const auto key = std::make_shared<const SecretBytes>(file_key->bytes);
  std::optional<Receiver<SealedChunk>> sealing;
  // Reads the next chunk and starts to seal it. `n` only sets the length to read, while the source
  // goes on from where it stopped, so the calls must come in order from 0 without a gap. The
  // result of the previous chunk must have been received before, because `sealing` has room for
  // one.
  auto seal_next = [&](std::uint64_t n) -> Task<FilenResult<void>> {
    const auto want =
        static_cast<std::size_t>(std::min(kFilenChunkSize, size - n * kFilenChunkSize));
    auto plain = co_await cloud_read_exactly(*source, want);
    if (!plain) {
      co_return std::unexpected(failed(
          ctx, fmt::format("Could not read the local file: {}", plain.error().text()),
          plain.error().step == LocalFault::Step::Cancelled ? CommandResult::Cancelled
                                                            : CommandResult::FailedFinal));
    }
    Bytes body(kNonceSize + plain->size() + crypto::kGcmTagSize);
    sealing.emplace(start_blocking(
        ctx.blocking.get(), [key, plain = std::move(*plain), body = std::move(body)]() mutable {
          return seal_chunk(*key, plain, std::move(body));
        }));
    co_return FilenResult<void>{};
  };
  // An empty file has nothing to seal: the loop below doesn't run either, and only the
  // registration is sent.
  if (chunks > 0) {
    if (auto started = co_await seal_next(0); !started) co_return std::unexpected(started.error());
  }
  for (std::uint64_t n = 0; n < chunks; ++n) {
    auto sealed = co_await async_receive(*sealing);
    // The outer result is missing when the task gave no answer, the inner one when the random
    // generator or the cipher failed.
    if (!sealed || !*sealed) {
      co_return std::unexpected(
          failed(ctx, "The chunk couldn't be encrypted", CommandResult::FailedFinal));
    }
    // Shared by the attempts, not copied for each.
    const auto body = std::make_shared<const Bytes>(std::move((*sealed)->body));
    const std::string hash = std::move((*sealed)->hash);
    // Started before this chunk is sent, so the next one is ready sooner; never more than one is
    // sealed ahead, which bounds the memory used.
    if (n + 1 < chunks) {
      if (auto started = co_await seal_next(n + 1); !started) {
        co_return std::unexpected(started.error());
      }
    }
    const std::string url =
        fmt::format("{}/v3/upload?uuid={}&index={}&parent={}&uploadKey={}&hash={}",
                    endpoints_.upload, uuid, n, *parent, upload_key, hash);
    // A failed attempt is sent again at once, twice at most; a refusal or a cancel ends it.
    FilenFailure last = CommandResult::Failed;
    bool sent = false;
    for (std::size_t attempt = 0; attempt < kUploadAttempts && !sent; ++attempt) {
      HttpRequest post = client->post(url);
      post.bearer_auth(api_token_);
      post.body(body);
      auto reply = co_await cloud_send_request(ctx, std::move(post));
      FilenResult<json> read = std::unexpected(FilenFailure(CommandResult::Failed));
      if (reply) {
        // A reply that arrives can still be a refusal; reading it turns that into a FilenError,
        // which ends the attempts below.
        read = co_await filen_read_reply(ctx, std::move(*reply));
      } else {
        read = std::unexpected(FilenFailure(reply.error()));
      }
      if (read) {
        sent = true;
        continue;
      }
      // Kept from the latest attempt, so that the caller learns why the upload failed once the
      // attempts are used up.
      last = read.error();
      if (std::holds_alternative<FilenError>(last) ||
          last == FilenFailure(CommandResult::Cancelled)) {
        break;
      }
    }
    if (!sent) co_return std::unexpected(last);
  }

  const std::string mime(filen_mime_type(name));
  // Both times are the local file's modification time. The file key travels in here, sealed under
  // the account's keys, and this is how a later download can open the chunks.
  const json metadata = {{"creation", modified},
                         {"key", file_key->text.view()},
                         {"lastModified", modified},
                         {"mime", mime},
                         {"name", name},
                         {"size", size}};
  const auto sealed_metadata = filen_encrypt_metadata(keys_, filen_compact_json(metadata));
  if (!sealed_metadata) {
    co_return std::unexpected(
        failed(ctx, "Filen sent no key to encrypt names with", CommandResult::Failed));
  }
  // The name, size and type are sealed a second time under a key derived from the file's own key,
  // while the metadata above uses the account's keys. filen_rename builds its name key the same
  // way, from the key's bytes and not from their hex text, so the two must stay alike.
  const FilenMasterKey item_key = filen_master_key_new(crypto::text_of(file_key->bytes));
  const auto sealed_item = [&](std::string_view text) {
    return filen_encrypt_v2(item_key.derived_key, filen_random_iv_text(), text);
  };
  json registration = {{"uuid", uuid},
                       {"name", sealed_item(name)},
                       {"nameHashed", filen_hash_name(keys_, name)},
                       {"size", sealed_item(std::to_string(size))},
                       {"parent", *parent},
                       {"mime", sealed_item(mime)},
                       {"metadata", *sealed_metadata},
                       {"version", keys_.auth_version == 3 ? 3 : 2}};
  std::string_view path = "/v3/upload/empty";
  // Only a file with content names its chunks and the upload key they were sent under. An empty
  // one is registered at its own address without them.
  if (size > 0) {
    registration["chunks"] = chunks;
    registration["rm"] = filen_random_iv_text(32);
    registration["uploadKey"] = upload_key;
    path = "/v3/upload/done";
  }
  // Comes after the last chunk was accepted: an error in the loop above returns first, so a file
  // with a missing chunk is never registered.
  auto registered = co_await filen_api_request(ctx, "POST", path, &registration);
  if (!registered) co_return std::unexpected(registered.error());
  // Only after the registration, so that the index never names a file that Filen didn't accept.
  co_await filen_search_index_add(ctx, uuid, name, "file");
  co_return FilenResult<void>{};
}

}  // namespace quillon::engine::cloud::filen
