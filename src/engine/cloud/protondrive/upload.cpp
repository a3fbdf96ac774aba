// Uploads: a draft first (a new file link with its own keys, or a new revision of the file the
// name holds, conflicts with this client's own unfinished drafts settled), then the content in
// blocks of 4 MiB, read by a task of its own and each encrypted, signed and proven to open with
// the verification key on the blocking pool (its plaintext read for the digests by a second job
// beside it, or, on a pool with threads to spare, in five steps taken by five jobs) while the
// blocks before it are sent (at most nine held at once), each sent from the buffer it was read
// into, in batches of 8 one after another, and the revision committed with its encrypted
// details and the signed manifest of block digests. Sealed in steps, a block gives its batch's
// request what it needs (its signature and first encrypted bytes) before its sealing ends, and
// is posted only once that sealing, with its proof, has ended well. A failed upload removes its
// draft; a cancelled one leaves it for the next upload of the name to settle.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/base64.hpp"
#include "engine/blocking.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/protondrive/backend.hpp"
#include "engine/cloud/protondrive/blocking_job.hpp"
#include "engine/cloud/protondrive/crypto/node_key.hpp"
#include "engine/cloud/request.hpp"
#include "engine/cloud/upload_session.hpp"
#include "engine/crypto/digest.hpp"
#include "engine/deadline.hpp"
#include "engine/local_transfer.hpp"
#include "engine/speed_limiter.hpp"

namespace quillon::engine::cloud::protondrive {

namespace {

constexpr std::size_t kBatch = 8;
// Blocks held at once: a batch being posted and the next being read and sealed.
constexpr std::size_t kHeld = kBatch + 1;
constexpr int kAttempts = 2;

bool upload_ok(std::uint16_t status, const json& value) {
  return status >= 200 && status <= 299 && proton_code_ok(value);
}

json size_hint(std::optional<std::uint64_t> size) {
  if (!size || *size <= 100'000) return json();
  return *size / 100'000 * 100'000;
}

std::string rfc3339_millis(core::FileTime time) {
  const auto millis = std::chrono::floor<std::chrono::milliseconds>(time);
  const auto day = std::chrono::floor<std::chrono::days>(millis);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss clock(millis - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     clock.subseconds().count());
}

// Blocks sealed at once: one for each thread of the pool but one, and no more than a batch,
// which with the batch being posted are all the blocks that may be held. Each block is two jobs
// (its sealing and the reading of its plaintext beside it), so three blocks keep four threads
// busy; a fourth at once only queues.
std::size_t sealing_at_once(const CommandContext& ctx) {
  if (!ctx.blocking) return 1;
  return std::clamp<std::size_t>(ctx.blocking->threads(), 2, kBatch + 1) - 1;
}
// Only a pool with threads to spare seals in steps: on four threads the steps' extra CPU made a
// 1 GiB upload slower (2.5 against 2.3 s), on seven and eight faster (1.7-2.1 against 2.2 s).
constexpr unsigned kThreadsToSealInSteps = 7;
bool seal_in_steps(const CommandContext& ctx) {
  return ctx.blocking && ctx.blocking->threads() >= kThreadsToSealInSteps;
}
// Jobs beside a block's sealing: the reading of its plaintext, or in steps one for each step but
// the one the sealing job keeps.
constexpr std::size_t kHelpersInSteps = 4;

// A block is posted as a multipart form around the encrypted block, under a boundary of
// "quillon" and 24 hex digits, fresh for each block.
constexpr std::size_t kBoundarySize = 7 + 24;
constexpr std::string_view kFormHeadRest =
    "\r\nContent-Disposition: form-data; name=\"Block\"; filename=\"blob\"\r\n"
    "Content-Type: application/octet-stream\r\n\r\n";
constexpr std::size_t kFormFront = 2 + kBoundarySize + kFormHeadRest.size();
constexpr std::size_t kFormBack = 4 + kBoundarySize + 4;
// A block's buffer, from its read to its post: room for the form's head, the block's own room
// in front of its plaintext, the plaintext, the room after it and room for the form's tail. The
// block is sealed inside and its form written around it, so that it is sent from where it was
// read, never copied.
constexpr BlockRoom kFormRoom{kFormFront, kFormBack};
constexpr std::size_t kPlainAt = kFormFront + kBlockFront;
constexpr std::size_t kBufferSize = kPlainAt + kBlockSize + kBlockBack + kFormBack;

// The form's head and tail written into the room around the sealed block.
void write_form(Bytes& buffer, std::string_view boundary) {
  auto at = buffer.begin();
  auto put = [&](std::string_view text) { at = std::ranges::copy(text, at).out; };
  put("--");
  put(boundary);
  put(kFormHeadRest);
  at = buffer.end() - static_cast<std::ptrdiff_t>(kFormBack);
  put("\r\n--");
  put(boundary);
  put("--\r\n");
}
ByteView encrypted_in(const Bytes& buffer) {
  return ByteView(buffer).subspan(kFormFront, buffer.size() - kFormFront - kFormBack);
}

// The SHA-1 of the whole file, fed each block's plaintext in block order before the block is
// encrypted where it stands: whoever reads a block's plaintext waits for the block before it,
// whose reading was begun first, to have been fed whole. Every block's reading feeds it to the
// end, so no one waits for ever.
struct FileDigest {
  std::mutex mutex;
  std::condition_variable fed;
  std::size_t next = 1;
  crypto::Digest sha1{crypto::DigestAlgorithm::Sha1};

  void feed(std::size_t index, ByteView piece, bool last) {
    std::unique_lock lock(mutex);
    fed.wait(lock, [&] { return next == index; });
    sha1.update(piece);
    if (!last) return;
    ++next;
    fed.notify_all();
  }
  std::string finish() {
    std::lock_guard lock(mutex);
    return sha1.finish_hex();
  }
};

// What the blocking pool makes of one block read from the file: the block's buffer, encrypted
// where the plaintext stood, inside the room for its form.
struct SealedBlock {
  Bytes buffer;
  crypto::Digest256 digest{};  // of the encrypted block, for the manifest
  std::string signature;
  std::string error;
  bool corrupted = false;
};

struct BlockOnPool;

// Blocks sealed in steps whose signature no job has begun. A batch's request waits for the
// signature of its last block, whose jobs queue on the pool behind the other steps of the blocks
// before it, which nothing waits for as long; so each job of a block first signs the oldest
// block not yet signed, and a block's signature begins as soon as a thread is free.
struct UnsignedBlocks {
  std::mutex mutex;
  std::deque<std::weak_ptr<BlockOnPool>> blocks;

  void add(const std::shared_ptr<BlockOnPool>& block) {
    std::lock_guard lock(mutex);
    blocks.push_back(block);
  }
  void sign_oldest();
};

// A block on the pool: its buffer and its sealing, shared by the job that seals it and those
// beside it. On a small pool a block is sealed by two jobs, the second reading the plaintext for
// the digests (the signature's and the file's) so that the sealing takes about half as long. On
// a pool with threads to spare it is sealed in steps by five jobs, which costs more CPU but ends
// sooner: each batch's request waits for its last block's signature, which can begin only once
// a post of the batch before frees a buffer. A job that comes late finds its part done and the
// buffer left alone.
struct BlockOnPool : std::enable_shared_from_this<BlockOnPool> {
  BlockOnPool(Bytes block, const SessionKey& content, const SessionKey& check, KeyRef by, KeyRef to,
              std::shared_ptr<FileDigest> file_digest, std::size_t index,
              std::optional<BlockSealingInSteps::Early> in_steps)
      : buffer(std::move(block)),
        session(content),
        verification(check),
        signer(std::move(by)),
        file_key(std::move(to)),
        file(std::move(file_digest)) {
    auto feed = [file = file.get(), index](ByteView piece, bool last) {
      file->feed(index, piece, last);
    };
    if (in_steps) {
      steps.emplace(session, *signer, *file_key, buffer, &verification, kFormRoom, std::move(feed),
                    std::move(*in_steps));
    } else {
      pair.emplace(session, *signer, *file_key, std::move(feed));
    }
  }

  ByteView plain() const {
    return ByteView(buffer).subspan(kPlainAt, buffer.size() - kPlainAt - kBlockBack - kFormBack);
  }
  // The job beside the sealing; its view of the plaintext is taken before the sealing begins,
  // since a job that comes after it leaves the buffer alone and the buffer may have moved on.
  // In steps it signs the oldest block not yet signed first (see UnsignedBlocks).
  std::function<void()> helper(std::shared_ptr<UnsignedBlocks> unsigned_blocks) {
    if (steps) {
      return [self = shared_from_this(), unsigned_blocks = std::move(unsigned_blocks)] {
        unsigned_blocks->sign_oldest();
        self->steps->help();
      };
    }
    return [self = shared_from_this(), view = plain()] { self->pair->read(view); };
  }
  // Encrypted where it stands, signed and proven to open with the verification key as it goes,
  // so that a block takes its one buffer from the read to the post.
  SealedBlock seal() {
    SealedBlock out;
    auto signature = steps ? steps->seal(&out.digest)
                           : pair->seal(buffer, &verification, &out.digest, kFormRoom);
    if (!signature) {
      out.corrupted = signature.error().corrupted;
      out.error = std::move(signature.error().text);
      return out;
    }
    out.signature = std::move(*signature);
    out.buffer = std::move(buffer);
    return out;
  }

  Bytes buffer;
  const SessionKey session;
  const SessionKey verification;
  const KeyRef signer;
  const KeyRef file_key;
  const std::shared_ptr<FileDigest> file;
  std::optional<BlockSealing> pair;
  std::optional<BlockSealingInSteps> steps;
};

void UnsignedBlocks::sign_oldest() {
  for (;;) {
    std::shared_ptr<BlockOnPool> block;
    {
      std::lock_guard lock(mutex);
      while (!block && !blocks.empty()) {
        block = blocks.front().lock();
        blocks.pop_front();
      }
    }
    if (!block || block->steps->sign()) return;
  }
}

// What a batch's request needs of a block, there before the block is sealed when it is sealed
// in steps: its encrypted signature and its verifier token. None when the sealing ended
// without giving them first; its result then has all.
struct BlockDetails {
  std::string signature;
  std::string token;
};
using DetailsQueue = boost::asio::experimental::concurrent_channel<void(
    boost::system::error_code, std::optional<BlockDetails>)>;

// A block read and being sealed on the pool, on its way from the reader to the poster; an
// empty entry ends them.
struct Sealing {
  std::shared_ptr<StartedJob<SealedBlock>> job;
  std::size_t length = 0;
  std::size_t index = 0;
  std::shared_ptr<DetailsQueue> details;  // for a block sealed in steps
};
using SealedQueue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                       std::optional<Sealing>)>;
// The buffers a block may be read into: one for each block that may be held.
using BufferQueue =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Bytes)>;

// A sealed block's buffer shared with the requests that post it, given back to the queue when
// the last of them lets go of it (which may be on the HTTP client's strand, after the reply).
std::shared_ptr<Bytes> lent_buffer(Bytes buffer, std::shared_ptr<BufferQueue> queue) {
  return std::shared_ptr<Bytes>(new Bytes(std::move(buffer)), [queue](Bytes* held) {
    queue->try_send(boost::system::error_code{}, std::move(*held));
    delete held;
  });
}
using SealSignal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Says that a sealing job is done however it ends, thrown out of included.
struct SealDone {
  explicit SealDone(SealSignal& to) : signal(to) {}
  SealSignal& signal;
  SealDone(const SealDone&) = delete;
  SealDone& operator=(const SealDone&) = delete;
  ~SealDone() { signal.try_send(boost::system::error_code{}); }
};

std::string verifier_token(ByteView code, ByteView block) {
  Bytes token(code.begin(), code.end());
  for (std::size_t i = 0; i < token.size() && i < block.size(); ++i) token[i] ^= block[i];
  return core::base64_encode(token);
}

// A block's details in its batch's request.
json block_info(std::size_t index, std::string signature, std::string token) {
  return {{"Index", index},
          {"EncSignature", std::move(signature)},
          {"Verifier", {{"Token", std::move(token)}}}};
}

// The early word of a block sealed in steps, passed on to the poster with the verifier token
// made from the block's first bytes.
BlockSealingInSteps::Early early_details(std::shared_ptr<DetailsQueue> queue,
                                         std::shared_ptr<const std::string> code) {
  const std::size_t bytes = code->size();
  auto tell = [queue = std::move(queue), code = std::move(code)](const std::string* signature,
                                                                 ByteView first) {
    std::optional<BlockDetails> details;
    if (signature != nullptr) {
      details = BlockDetails{*signature, verifier_token(crypto::bytes_of(*code), first)};
    }
    queue->try_send(boost::system::error_code{}, std::move(details));
  };
  return {bytes, std::move(tell)};
}

}  // namespace

Task<CommandResult> ProtonDriveBackend::send_file(const CommandContext& ctx,
                                                  const TransferRequest& request,
                                                  const LocalFileMetadata& local) {
  co_return reset_after_failure(co_await upload_file(ctx, request, local));
}

Task<CommandResult> ProtonDriveBackend::upload_file(const CommandContext& ctx,
                                                    const TransferRequest& request,
                                                    const LocalFileMetadata& local) {
  if (request.settings.make_remote_dir) {
    // The folders made are kept in the node cache, where the walk below finds them.
    auto made = co_await make_folder_chain(ctx, request.remote_dir.segments);
    if (!made) co_return made.error();
  }
  auto parent = co_await resolve_folder(ctx, request.remote_dir);
  if (!parent) co_return parent.error();
  if (!parent->hash_key) {
    cloud_log_error(
        ctx, fmt::format("{} isn't a folder", core::server_path_display(request.remote_dir)));
    co_return CommandResult::Failed;
  }
  // The file is opened once, read on a thread of its own so that its reads never queue behind
  // the sealing on the pool; the draft gets the size it was opened with. The speed limiter
  // meets each block as it is posted, not the file's reads.
  auto source = co_await cloud_open_local_source(
      ctx, local.path, {.count_traffic = false, .limited = false, .own_thread = true});
  if (!source) co_return source.error();
  children_cache_.erase(proton_link_id(parent->item));
  const std::string hash = proton_name_hash(*parent->hash_key, request.remote_name);
  auto draft =
      co_await create_upload_draft(ctx, *parent, request.remote_name, hash, source->size());
  if (!draft) co_return draft.error();
  const CommandResult result = co_await upload_content(ctx, *source, *draft);
  if (result != CommandResult::Ok && !cancel_requested(ctx)) {
    remove_draft(ctx, co_await boost::asio::this_coro::executor, *draft);
  }
  co_return result;
}

void ProtonDriveBackend::remove_draft(const CommandContext& ctx,
                                      const boost::asio::any_io_executor& executor,
                                      const UploadDraft& draft) {
  const HttpClientPtr& client = http_client();
  if (!client) return;
  HttpRequest request =
      draft.new_file
          ? client->post(
                fmt::format("{}/drive/v2/volumes/{}/delete_multiple", base_url_, volume_id_))
          : client->delete_(fmt::format("{}/drive/v2/volumes/{}/files/{}/revisions/{}", base_url_,
                                        volume_id_, draft.link_id, draft.revision_id));
  request.header("Accept", "application/vnd.protonmail.v1+json");
  if (draft.new_file) {
    request.body(json{{"LinkIDs", json::array({draft.link_id})}}.dump(), "application/json");
  }
  authorize(request);
  cloud_clean_up(ctx, executor, std::move(request),
                 draft.new_file ? "the unfinished file" : "the unfinished revision");
}

Task<CloudResult<ProtonDriveBackend::UploadDraft>> ProtonDriveBackend::create_upload_draft(
    const CommandContext& ctx, const ProtonNode& parent, const std::string& name,
    const std::string& hash, std::optional<std::uint64_t> size) {
  auto failed = [&](const std::string& text) {
    cloud_log_error(ctx, text);
    return std::unexpected(CommandResult::Failed);
  };
  const std::string files_path = fmt::format("/drive/v2/volumes/{}/files", volume_id_);
  const std::string removal_path = fmt::format("/drive/v2/volumes/{}/delete_multiple", volume_id_);
  std::optional<json> existing;
  for (int attempt = 0; !existing; ++attempt) {
    if (attempt == kAttempts) {
      co_return failed(
          fmt::format("Something named {} was created at the same time; try again", name));
    }
    auto passphrase = proton_random_key_text();
    SessionKey session{SessionKey::Form::Classic, kAes256, SecretBytes(32)};
    if (!passphrase || !crypto::random_bytes(session.key)) {
      co_return failed("The system's random generator failed");
    }
    auto signer = share_signing_key();
    if (!signer) co_return failed(signer.error());
    auto node_key = proton_generate_node_key(keyring_, crypto::bytes_of(*passphrase));
    if (!node_key) co_return failed(node_key.error());
    auto packet = proton_make_session_key_packet(*node_key->key, session);
    if (!packet) co_return failed(packet.error());
    auto packet_bytes = proton_packet_to_bytes(*packet);
    if (!packet_bytes) co_return failed(packet_bytes.error());
    auto packet_signature = proton_sign_armored(*node_key->key, session.key);
    if (!packet_signature) co_return failed(packet_signature.error());
    auto sealed_name = proton_encrypt_message(*parent.key, crypto::bytes_of(name), signer->get());
    if (!sealed_name) co_return failed(sealed_name.error());
    auto sealed_passphrase =
        proton_encrypt_message(*parent.key, crypto::bytes_of(*passphrase), nullptr);
    if (!sealed_passphrase) co_return failed(sealed_passphrase.error());
    auto passphrase_signature = proton_sign_armored(**signer, crypto::bytes_of(*passphrase));
    if (!passphrase_signature) co_return failed(passphrase_signature.error());
    const json body = {{"ParentLinkID", proton_link_id(parent.item)},
                       {"Name", *sealed_name},
                       {"Hash", hash},
                       {"MIMEType", "application/octet-stream"},
                       {"ClientUID", session_.client_uid},
                       {"IntendedUploadSize", size_hint(size)},
                       {"ContentKeyPacket", core::base64_encode(*packet_bytes)},
                       {"ContentKeyPacketSignature", *packet_signature},
                       {"NodeKey", node_key->armored},
                       {"NodePassphrase", *sealed_passphrase},
                       {"NodePassphraseSignature", *passphrase_signature},
                       {"SignatureAddress", share_creator_email_}};
    auto reply = co_await api_call(ctx, "POST", files_path, &body);
    if (!reply) co_return std::unexpected(reply.error());
    if (upload_ok(reply->status, reply->value)) {
      co_return UploadDraft{proton_json_text(reply->value, "File", "ID"),
                            proton_json_text(reply->value, "File", "RevisionID"), node_key->key,
                            std::move(session), true};
    }
    const json& details = proton_json_member(reply->value, "Details");
    const std::string conflict = proton_json_text(details, "ConflictLinkID");
    if (proton_json_int(reply->value, "Code") != 2500 || conflict.empty()) {
      co_return std::unexpected(proton_api_error(ctx, reply->status, reply->value));
    }
    auto removed = co_await remove_unfinished_upload(ctx, details, name, removal_path);
    if (!removed) co_return std::unexpected(removed.error());
    if (*removed) continue;
    auto item = co_await fetch_link(ctx, conflict);
    if (!item) co_return std::unexpected(item.error());
    const json& link = proton_json_member(*item, "Link");
    if (proton_json_int(link, "Type") != 2 || proton_json_int(link, "State") != 1) {
      co_return failed(fmt::format("Something named {} already exists", name));
    }
    existing = std::move(*item);
  }

  // A new revision of the file the name holds, under the file's own content key.
  auto file = unlock_node(*parent.key, *existing);
  if (!file) co_return failed(file.error());
  const std::string packet_text = proton_json_text(*existing, "File", "ContentKeyPacket");
  const std::string packet = core::base64_decode(packet_text).value_or(std::string());
  auto session = proton_decrypt_content_key_packet({file->key}, crypto::bytes_of(packet));
  if (!session) co_return failed(session.error());
  const std::string link_id = proton_link_id(*existing);
  const std::string revisions_path =
      fmt::format("/drive/v2/volumes/{}/files/{}/revisions", volume_id_, link_id);
  const json body = {
      {"CurrentRevisionID",
       proton_json_text(proton_json_member(proton_json_member(*existing, "File"), "ActiveRevision"),
                        "RevisionID")},
      {"ClientUID", session_.client_uid},
      {"IntendedUploadSize", size_hint(size)}};
  for (int attempt = 0;; ++attempt) {
    if (attempt == kAttempts) {
      co_return failed(fmt::format("{} was changed at the same time; try again", name));
    }
    auto reply = co_await api_call(ctx, "POST", revisions_path, &body);
    if (!reply) co_return std::unexpected(reply.error());
    if (upload_ok(reply->status, reply->value)) {
      co_return UploadDraft{link_id, proton_json_text(reply->value, "Revision", "ID"), file->key,
                            std::move(*session), false};
    }
    auto removed = co_await remove_unfinished_upload(
        ctx, proton_json_member(reply->value, "Details"), name, revisions_path);
    if (!removed) co_return std::unexpected(removed.error());
    if (!*removed) co_return std::unexpected(proton_api_error(ctx, reply->status, reply->value));
  }
}

Task<CloudResult<bool>> ProtonDriveBackend::remove_unfinished_upload(const CommandContext& ctx,
                                                                     const json& details,
                                                                     const std::string& name,
                                                                     const std::string& path) {
  const std::string revision = proton_json_text(details, "ConflictDraftRevisionID");
  if (revision.empty()) co_return false;
  if (proton_json_text(details, "ConflictDraftClientUID") != session_.client_uid) {
    cloud_log_error(ctx, fmt::format("{} is being uploaded from another device or app. Try again "
                                     "when that upload has finished.",
                                     name));
    co_return std::unexpected(CommandResult::Failed);
  }
  send_log(ctx, LogKind::Trace1,
           fmt::format("Removing an unfinished upload of {} left by Quillon", name));
  if (!path.ends_with("delete_multiple")) {
    auto removed = co_await api_json(ctx, "DELETE", path + "/" + revision);
    if (!removed) co_return std::unexpected(removed.error());
    co_return true;
  }
  const std::string link = proton_json_text(details, "ConflictLinkID");
  auto item = co_await fetch_link(ctx, link);
  if (!item) co_return std::unexpected(item.error());
  if (proton_json_int(proton_json_member(*item, "Link"), "State") != 0) co_return false;
  const json body = {{"LinkIDs", json::array({link})}};
  auto removed = co_await post_json(ctx, path, body);
  if (!removed) co_return std::unexpected(removed.error());
  co_return true;
}

struct ProtonDriveBackend::UploadVerifier {
  // The revision's verification code, which each block's first encrypted bytes turn into its
  // verifier token.
  std::shared_ptr<const std::string> code;
  // The key every sealed block is proven to open with.
  SessionKey key;
};

struct ProtonDriveBackend::RevisionContent {
  json block_sizes;
  std::uint64_t total = 0;
  std::string sha1;  // of the whole file
  Bytes manifest;    // the encrypted blocks' digests in block order
};

// The content of an upload on its way: the file is read by a task of its own beside the posts:
// it reads the blocks in order and hands each to the blocking pool to be sealed (several at
// once) while the poster sends the blocks before it, so neither the reads nor the sealing wait
// for a post. A block counts as held from its read until it has been posted: the reader takes
// one of kHeld buffers for each block it reads, and the buffer comes back once the block's post
// has let go of it, so no more than kHeld are held at once, each in one buffer of its own from
// its read to its post.
class ProtonDriveBackend::BlockUpload {
 public:
  BlockUpload(ProtonDriveBackend& backend, const CommandContext& ctx, LocalSource& source,
              const UploadDraft& draft, UploadVerifier verifier, KeyRef signer,
              TransferStatus progress, const boost::asio::any_io_executor& executor)
      : backend_(backend),
        ctx_(ctx),
        source_(source),
        draft_(draft),
        verifier_(std::move(verifier)),
        signer_(std::move(signer)),
        progress_(std::move(progress)),
        executor_(executor),
        sealed_queue_(executor, kHeld + 1),
        buffers_(std::make_shared<BufferQueue>(executor, kHeld)),
        seal_done_(std::make_shared<SealSignal>(executor, kHeld)) {
    for (std::size_t i = 0; i < kHeld; ++i) {
      buffers_->try_send(boost::system::error_code{}, Bytes());
    }
  }

  // Reads, seals and posts every block; none when all went, else how the upload ends.
  Task<std::optional<CommandResult>> send_blocks() {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [read, posted] = co_await (read_blocks() && post_blocks());
    if (posted) co_return posted;
    if (read) co_return read;
    log_times();
    co_return std::nullopt;
  }

  // What the revision's commit records of the blocks sent.
  RevisionContent content() {
    return {std::move(block_sizes_), total_, file_digest_->finish(), std::move(manifest_)};
  }

 private:
  using Clock = std::chrono::steady_clock;
  // A read block: its buffer (the plaintext behind the room for its form) and its length.
  struct ReadBlock {
    Bytes buffer;
    std::size_t length = 0;
  };

  // Reads the blocks and starts sealing them until the end of the file, a read error or the
  // poster's end; an empty entry tells the poster that the blocks before it are all. None when
  // the file was read to its end or the poster ended first, else how the upload ends.
  Task<std::optional<CommandResult>> read_blocks() {
    const std::size_t sealing = sealing_at_once(ctx_);
    const bool in_steps = seal_in_steps(ctx_);
    for (std::size_t index = 1; sealed_queue_.is_open(); ++index) {
      auto [closed, buffer] =
          co_await buffers_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (closed) co_return std::nullopt;
      auto block = co_await read_block(std::move(buffer));
      if (!block) co_return co_await end_reading(block.error());
      if (!sealed_queue_.is_open()) co_return std::nullopt;  // the poster ended
      const std::size_t length = block->length;
      if (length == 0) break;
      block_sizes_.push_back(length);
      total_ += length;
      if (!co_await wait_for_sealing_room(sealing)) co_return std::nullopt;
      auto started = co_await start_sealing(std::move(block->buffer), length, index, in_steps);
      auto [sent] =
          co_await sealed_queue_.async_send(boost::system::error_code{}, std::move(started),
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
      if (sent) co_return std::nullopt;
      if (length < kBlockSize) break;
    }
    co_return co_await end_reading(std::nullopt);
  }

  // The next block of the file read straight into `buffer`, in one trip to the read thread,
  // with room left around it; its length is 0 at the end of the file. The failure is how the
  // upload ends.
  Task<std::expected<ReadBlock, CommandResult>> read_block(Bytes buffer) {
    const auto read_from = Clock::now();
    buffer.reserve(kBufferSize);
    buffer.resize(kPlainAt);
    auto filled = co_await source_.read_onto(std::move(buffer), kBlockSize);
    if (!filled) {
      if (filled.error().step == LocalFault::Step::Cancelled) {
        co_return std::unexpected(CommandResult::Cancelled);
      }
      cloud_log_error(ctx_,
                      fmt::format("Could not read the local file: {}", filled.error().text()));
      co_return std::unexpected(CommandResult::FailedFinal);
    }
    reading_ += Clock::now() - read_from;
    ReadBlock block{std::move(*filled), 0};
    block.length = block.buffer.size() - kPlainAt;
    if (block.length > 0) block.buffer.resize(block.buffer.size() + kBlockBack + kFormBack);
    co_return block;
  }

  // Waits until fewer than `sealing` blocks are being sealed; false when the poster ended.
  Task<bool> wait_for_sealing_room(std::size_t sealing) {
    while (seal_done_->try_receive([&](boost::system::error_code) { --running_; })) {
    }
    if (running_ < sealing) co_return true;
    auto [stopped] =
        co_await seal_done_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (stopped) co_return false;
    --running_;
    co_return true;
  }

  // Hands a read block to the pool to be sealed: its helpers first, so that they are under way
  // when the sealing begins. A block sealed in steps gives the poster its details as soon as
  // they are made, so that its batch may be asked for while the block's sealing ends.
  Task<std::optional<Sealing>> start_sealing(Bytes buffer, std::size_t length, std::size_t index,
                                             bool in_steps) {
    std::shared_ptr<DetailsQueue> details;
    std::optional<BlockSealingInSteps::Early> early;
    if (in_steps) {
      details = std::make_shared<DetailsQueue>(executor_, 1);
      early = early_details(details, verifier_.code);
    }
    const auto on_pool =
        std::make_shared<BlockOnPool>(std::move(buffer), draft_.session_key, verifier_.key, signer_,
                                      draft_.file_key, file_digest_, index, std::move(early));
    if (in_steps) unsigned_blocks_->add(on_pool);
    if (ctx_.blocking) {
      for (std::size_t i = 0; i < (in_steps ? kHelpersInSteps : 1); ++i) {
        boost::asio::post(ctx_.blocking->executor(), on_pool->helper(unsigned_blocks_));
      }
    }
    auto job = [on_pool, done = seal_done_] {
      const SealDone said{*done};
      return on_pool->seal();
    };
    // Named first: g++ 12 destroys a braced temporary around a co_await twice.
    auto started = co_await start_job(ctx_, std::move(job));
    ++running_;
    co_return Sealing{std::make_shared<StartedJob<SealedBlock>>(std::move(started)), length, index,
                      std::move(details)};
  }

  // The reader's end: the poster learns that the blocks before are all, or how the upload ends.
  Task<std::optional<CommandResult>> end_reading(std::optional<CommandResult> result) {
    read_failure_ = result;
    std::optional<Sealing> last;
    co_await sealed_queue_.async_send(boost::system::error_code{}, std::move(last),
                                      boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return result;
  }

  // Takes the blocks in order as they are sealed (or their details are made) and posts them in
  // batches of kBatch, until the reader's empty entry; none when all went, else how the upload
  // ends.
  Task<std::optional<CommandResult>> post_blocks() {
    for (;;) {
      auto [closed, next] =
          co_await sealed_queue_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (closed) co_return stop_posting(CommandResult::Cancelled);
      if (!next) break;
      if (read_failure_) co_return stop_posting(read_failure_);
      if (auto failure = co_await add_to_batch(*next)) co_return stop_posting(failure);
      if (pending_.size() == kBatch) {
        if (auto failure = co_await post_batch()) co_return stop_posting(failure);
      }
    }
    if (read_failure_) co_return stop_posting(read_failure_);
    co_return stop_posting(co_await post_batch());
  }

  // The poster's end: the reader stops at its next block.
  std::optional<CommandResult> stop_posting(std::optional<CommandResult> result) {
    sealed_queue_.close();
    buffers_->close();
    return result;
  }

  // A block joins the batch being gathered as soon as its details are there: with its form
  // when its sealing has ended, else with the wait for that end, taken just before its post.
  // None when it joined, else how the upload ends.
  Task<std::optional<CommandResult>> add_to_batch(Sealing& next) {
    const auto wait_from = Clock::now();
    std::optional<BlockDetails> details;
    if (next.details) {
      auto [ended, told] =
          co_await next.details->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ended) co_return CommandResult::Cancelled;
      details = std::move(told);
    }
    if (details) {
      waiting_ += Clock::now() - wait_from;
      pending_.push_back(PendingBlock{
          nullptr, block_info(next.index, std::move(details->signature), std::move(details->token)),
          next.length, [this, job = next.job] { return finish(job); }});
      co_return std::nullopt;
    }
    auto sealed = co_await next.job->take();
    waiting_ += Clock::now() - wait_from;
    if (auto failure = refused(sealed)) co_return failure;
    json info =
        block_info(next.index, sealed->signature,
                   verifier_token(crypto::bytes_of(*verifier_.code), encrypted_in(sealed->buffer)));
    pending_.push_back(PendingBlock{accept(*sealed), std::move(info), next.length, {}});
    co_return std::nullopt;
  }

  // Posts the blocks gathered; none when they went, else how the upload ends.
  Task<std::optional<CommandResult>> post_batch() {
    const auto post_from = Clock::now();
    const CommandResult sent =
        co_await backend_.upload_block_batch(ctx_, draft_, pending_, progress_, read_failure_);
    posting_ += Clock::now() - post_from;
    if (sent != CommandResult::Ok) co_return sent;
    co_return std::nullopt;
  }

  // How a sealed block ends the upload when it didn't open with the verification key or its
  // sealing failed; none when it may be posted.
  std::optional<CommandResult> refused(const std::optional<SealedBlock>& sealed) const {
    if (!sealed) return CommandResult::Cancelled;
    if (sealed->corrupted) {
      send_log(ctx_, LogKind::Trace1, sealed->error);
      cloud_log_error(
          ctx_,
          "Part of the file appears to be corrupted after encryption; the upload was stopped");
      return CommandResult::Failed;
    }
    if (!sealed->error.empty()) {
      cloud_log_error(ctx_, sealed->error);
      return CommandResult::Failed;
    }
    return std::nullopt;
  }

  // A sealed block that may be posted, in block order: its digest goes to the manifest and its
  // buffer to the post.
  std::shared_ptr<Bytes> accept(SealedBlock& sealed) {
    manifest_.insert(manifest_.end(), sealed.digest.begin(), sealed.digest.end());
    return lent_buffer(std::move(sealed.buffer), buffers_);
  }

  // The end of the sealing of a block already in its batch, awaited just before its post.
  Task<std::expected<std::shared_ptr<Bytes>, CommandResult>> finish(
      std::shared_ptr<StartedJob<SealedBlock>> job) {
    const auto wait_from = Clock::now();
    auto sealed = co_await job->take();
    waiting_in_posts_ += Clock::now() - wait_from;
    if (auto failure = refused(sealed)) co_return std::unexpected(*failure);
    co_return accept(*sealed);
  }

  // Where the time went, for the debug log: the file's reads, the poster's waits for the block
  // next in line to be sealed, and the posts.
  void log_times() const {
    const auto ms = [](Clock::duration d) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    send_log(ctx_, LogKind::Trace1,
             fmt::format("Sent {} blocks: {} ms reading the file, {} ms waiting for blocks to be "
                         "encrypted, {} ms sending them",
                         block_sizes_.size(), ms(reading_), ms(waiting_ + waiting_in_posts_),
                         ms(posting_ - waiting_in_posts_)));
  }

  ProtonDriveBackend& backend_;
  const CommandContext& ctx_;
  LocalSource& source_;
  const UploadDraft& draft_;
  const UploadVerifier verifier_;
  const KeyRef signer_;
  TransferStatus progress_;
  const boost::asio::any_io_executor executor_;
  const std::shared_ptr<FileDigest> file_digest_ = std::make_shared<FileDigest>();
  const std::shared_ptr<UnsignedBlocks> unsigned_blocks_ = std::make_shared<UnsignedBlocks>();
  json block_sizes_ = json::array();
  std::uint64_t total_ = 0;
  Bytes manifest_;
  std::vector<PendingBlock> pending_;
  SealedQueue sealed_queue_;
  const std::shared_ptr<BufferQueue> buffers_;
  // Each sealing job says here when it is done, so that the reader knows when it may start
  // the next one.
  const std::shared_ptr<SealSignal> seal_done_;
  std::size_t running_ = 0;  // blocks being sealed
  std::optional<CommandResult> read_failure_;
  Clock::duration reading_{}, waiting_{}, posting_{};
  // Of the waits, those inside a batch's posts (for a block whose details came first).
  Clock::duration waiting_in_posts_{};
};

Task<CommandResult> ProtonDriveBackend::upload_content(const CommandContext& ctx,
                                                       LocalSource& source,
                                                       const UploadDraft& draft) {
  auto verifier = co_await fetch_upload_verifier(ctx, draft);
  if (!verifier) co_return verifier.error();
  const core::FileTime modified = source.modified();
  TransferStatus progress = start_transfer_status(ctx.events, source.size(), 0);
  auto signer = share_signing_key();
  if (!signer) {
    cloud_log_error(ctx, signer.error());
    co_return CommandResult::Failed;
  }
  BlockUpload upload(*this, ctx, source, draft, std::move(*verifier), *signer, std::move(progress),
                     co_await boost::asio::this_coro::executor);
  if (auto ended = co_await upload.send_blocks()) co_return *ended;
  co_return co_await commit_revision(ctx, draft, *signer, modified, upload.content());
}

Task<std::expected<ProtonDriveBackend::UploadVerifier, CommandResult>>
ProtonDriveBackend::fetch_upload_verifier(const CommandContext& ctx, const UploadDraft& draft) {
  auto failed = [&](const std::string& text) {
    cloud_log_error(ctx, text);
    return std::unexpected(CommandResult::Failed);
  };
  auto verification =
      co_await get_json(ctx, fmt::format("/drive/v2/volumes/{}/links/{}/revisions/{}/verification",
                                         volume_id_, draft.link_id, draft.revision_id));
  if (!verification) co_return std::unexpected(verification.error());
  auto code = std::make_shared<const std::string>(
      core::base64_decode(proton_json_text(*verification, "VerificationCode")).value_or(""));
  if (code->empty()) co_return failed("Proton didn't send the data to verify the upload with");
  auto packet = core::base64_decode(proton_json_text(*verification, "ContentKeyPacket"));
  if (!packet) co_return failed("The verification key packet isn't valid base64");
  auto key = proton_decrypt_content_key_packet({draft.file_key}, crypto::bytes_of(*packet));
  if (!key) co_return failed(key.error());
  co_return UploadVerifier{std::move(code), std::move(*key)};
}

// The revision committed with its encrypted details and the signed manifest of block digests.
Task<CommandResult> ProtonDriveBackend::commit_revision(const CommandContext& ctx,
                                                        const UploadDraft& draft,
                                                        const KeyRef& signer,
                                                        core::FileTime modified,
                                                        RevisionContent content) {
  auto failed = [&](const std::string& text) {
    cloud_log_error(ctx, text);
    return CommandResult::Failed;
  };
  const json attributes = {{"Common",
                            {{"ModificationTime", rfc3339_millis(modified)},
                             {"Size", content.total},
                             {"BlockSizes", std::move(content.block_sizes)},
                             {"Digests", {{"SHA1", std::move(content.sha1)}}}}}};
  auto manifest_signature = proton_sign_armored(*signer, content.manifest);
  if (!manifest_signature) co_return failed(manifest_signature.error());
  auto xattr =
      proton_encrypt_message(*draft.file_key, crypto::bytes_of(attributes.dump()), signer.get());
  if (!xattr) co_return failed(xattr.error());
  const json commit = {{"ManifestSignature", *manifest_signature},
                       {"SignatureAddress", share_creator_email_},
                       {"XAttr", *xattr},
                       {"ChecksumVerified", false},
                       {"Photo", nullptr}};
  auto committed = co_await api_json(ctx, "PUT",
                                     fmt::format("/drive/v2/volumes/{}/files/{}/revisions/{}",
                                                 volume_id_, draft.link_id, draft.revision_id),
                                     &commit);
  if (!committed) co_return committed.error();
  co_return CommandResult::Ok;
}

Task<CommandResult> ProtonDriveBackend::upload_block_batch(
    const CommandContext& ctx, const UploadDraft& draft, std::vector<PendingBlock>& pending,
    TransferStatus& progress, const std::optional<CommandResult>& stopped) {
  if (pending.empty()) co_return CommandResult::Ok;
  json list = json::array();
  for (const PendingBlock& block : pending) list.push_back(block.info);
  const json body = {{"AddressID", share_address_id_},
                     {"VolumeID", volume_id_},
                     {"LinkID", draft.link_id},
                     {"RevisionID", draft.revision_id},
                     {"BlockList", std::move(list)}};
  auto reply = co_await post_json(ctx, "/drive/blocks", body);
  if (!reply) co_return reply.error();
  const json& links = proton_json_member(*reply, "UploadLinks");
  if (!links.is_array() || links.size() != pending.size()) {
    cloud_log_error(ctx, "The server didn't give an upload address for every block");
    co_return CommandResult::Failed;
  }
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const std::string url = proton_json_text(links[i], "BareURL");
    const std::string token = proton_json_text(links[i], "Token");
    if (!same_site(url)) {
      cloud_log_error(ctx, "The server sent a block address on another site; it was not followed");
      co_return CommandResult::Failed;
    }
    std::array<std::uint8_t, 12> random{};
    if (!crypto::random_bytes(random)) {
      cloud_log_error(ctx, "The system's random generator failed");
      co_return CommandResult::Failed;
    }
    const std::string boundary = "quillon" + crypto::hex_lower(random);
    PendingBlock& block = pending[i];
    if (block.sealed) {
      auto form = co_await block.sealed();
      if (!form) co_return form.error();
      block.form = std::move(*form);
    }
    write_form(*block.form, boundary);
    const std::shared_ptr<const Bytes> form = block.form;
    const std::uint64_t length = encrypted_in(*form).size();
    if (!co_await speed_limit_wait(ctx, length, SpeedDirection::Outbound)) {
      co_return CommandResult::Cancelled;
    }
    const RequestBuilder build =
        [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
      HttpRequest post = client->post(url);
      post.sensitive_header("pm-storage-token", token);
      post.body(form, "multipart/form-data; boundary=" + boundary);
      co_return std::move(post);
    };
    auto sent = co_await api_request(ctx, build);
    if (sent) sent = co_await cloud_check_status(std::move(*sent), ctx);
    if (!sent) co_return sent.error();
    record_traffic(ctx.events, 0, length);
    transfer_status_add(progress, block.plain_size, ctx.events);
    // The buffer goes back for the next block once the request lets go of it.
    block.form.reset();
    if (stopped) co_return *stopped;
  }
  pending.clear();
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::protondrive
