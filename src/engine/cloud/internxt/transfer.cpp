// Internxt transfers. A download asks the network where the file's ciphertext lies, fetches it
// through the one download entry (resumed at any byte: the cipher is positioned there) and
// decrypts it as it arrives; when the network keeps the content's hash, the whole file is
// checked against it before it is kept. An upload encrypts the file as it streams out, in one
// piece or in 30 MiB parts, hashes the ciphertext on the way, and makes the file record; a file
// of the same name is put aside first and removed only once the new record exists.
#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "core/ascii.hpp"
#include "core/local_path.hpp"
#include "engine/async.hpp"
#include "engine/channel.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/header_values.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/internxt/backend.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/local_digest.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/whole_transfer.hpp"
#include "engine/crypto/digest.hpp"
#include "engine/local_transfer.hpp"

namespace quillon::engine::cloud::internxt {

namespace {

// The SHA-256 of an upload's ciphertext, taken in order on the blocking pool while the next
// pieces are encrypted and sent: hashing is the slowest step of an upload, and done in line it
// held back every piece. Each piece is copied into one of a few buffers, which come back once
// hashed, so that at most kHashAhead pieces wait for the hash. Without a pool it hashes in line.
class CipherTextHash : public std::enable_shared_from_this<CipherTextHash> {
 public:
  static constexpr std::size_t kHashAhead = 3;

  explicit CipherTextHash(BlockingPool* pool) {
    if (pool) line_.emplace(boost::asio::make_strand(pool->executor()));
    auto [tx, rx] = make_channel<Bytes>();
    back_tx_ = std::move(tx);
    back_rx_ = std::move(rx);
  }

  Task<void> add(std::span<const std::uint8_t> bytes) {
    if (!line_) {
      sha_.update(bytes);
      co_return;
    }
    Bytes buffer;
    if (auto free = back_rx_.try_receive()) {
      buffer = std::move(*free);
      --out_;
    } else if (made_ < kHashAhead) {
      ++made_;
    } else {
      auto back = co_await async_receive(back_rx_);
      if (back) buffer = std::move(*back);
      --out_;
    }
    buffer.assign(bytes.begin(), bytes.end());
    ++out_;
    boost::asio::post(*line_, [self = shared_from_this(), buffer = std::move(buffer)]() mutable {
      self->sha_.update(buffer);
      (void)self->back_tx_.send(std::move(buffer));
    });
  }

  // The digest of everything added, once every piece is hashed.
  Task<Bytes> finish() {
    while (out_ > 0) {
      (void)co_await async_receive(back_rx_);
      --out_;
    }
    co_return sha_.finish();
  }

 private:
  std::optional<boost::asio::strand<boost::asio::thread_pool::executor_type>> line_;
  crypto::Digest sha_{crypto::DigestAlgorithm::Sha256};  // touched by one hash job at a time
  Sender<Bytes> back_tx_;
  Receiver<Bytes> back_rx_;
  std::size_t made_ = 0;  // buffers made
  std::size_t out_ = 0;   // buffers on the line, not yet back
};

// The cipher and the running hash an upload shares with the bodies of its requests.
struct UploadCipher {
  crypto::AesCtr cipher;
  std::shared_ptr<CipherTextHash> hash;
  UploadCipher(crypto::AesCtr ctr, BlockingPool* pool)
      : cipher(std::move(ctr)), hash(std::make_shared<CipherTextHash>(pool)) {}
};

// A range of the local file, encrypted as it goes out; the ciphertext goes to the hash in order.
class EncryptingBody final : public RequestBodyStream {
 public:
  EncryptingBody(std::unique_ptr<RequestBodyStream> source, std::shared_ptr<UploadCipher> state)
      : source_(std::move(source)), state_(std::move(state)) {}
  boost::asio::awaitable<BodyPiece> next() override {
    auto piece = co_await source_->next();
    if (piece && *piece) {
      if (!state_->cipher.apply(**piece)) {
        co_return std::unexpected(HttpError("The file couldn't be encrypted"));
      }
      co_await state_->hash->add(**piece);
    }
    co_return piece;
  }

 private:
  std::unique_ptr<RequestBodyStream> source_;
  std::shared_ptr<UploadCipher> state_;
};

std::optional<std::string> json_text(const json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<std::string> InternxtBackend::internxt_parse_storage_url(
    const CommandContext& ctx, std::string_view text) const {
  if (cloud_link_trusted(api_base_, text)) return std::string(text);
  cloud_log_error(ctx, "Internxt sent an invalid storage address");
  return std::nullopt;
}

// --- Download -------------------------------------------------------------------------------

Task<CloudResult<void>> InternxtBackend::download_whole(const CommandContext& ctx,
                                                        const TransferRequest& request) {
  const std::string remote = core::server_path_format_file(request.remote_dir, request.remote_name);
  auto found = co_await internxt_find_item(ctx, request.remote_dir, request.remote_name);
  if (!found) co_return std::unexpected(found.error());
  if (found->file == nullptr)
    co_return std::unexpected(cloud_log_refusal(ctx, fmt::format("Not found: {}", remote)));
  const InternxtItem item = *found->file;

  CloudDownload plan = cloud_download_for(request);
  plan.size = item.size;
  plan.time = item.modified;
  if (item.size == 0) {
    // Nothing to fetch: the empty file is made without asking the network. Only a size the
    // listing stated says so; an item without one is asked for.
    const std::filesystem::path path(request.local_path);
    auto target = co_await cloud_prepare_local_target(ctx, path, request.settings.resume, 0);
    if (!target) co_return std::unexpected(target.error());
    target->file.start_progress(ctx, 0);
    const auto time = request.settings.preserve_times ? item.modified : std::nullopt;
    if (auto committed = co_await target->file.commit(time); !committed) {
      cloud_log_local_write_error(ctx, committed.error());
      co_return std::unexpected(CommandResult::FailedFinal);
    }
    co_return CloudResult<void>{};
  }
  if (!internxt_is_valid_id(item.file_id)) {
    co_return std::unexpected(cloud_log_refusal(ctx, "Internxt sent an invalid file ID"));
  }
  auto info = co_await internxt_network_json(
      ctx, "GET", fmt::format("/buckets/{}/files/{}/info", bucket_, item.file_id));
  if (!info) co_return std::unexpected(info.error());
  const auto index_text = json_text(*info, "index");
  const auto index = index_text ? crypto::hex_decode(*index_text) : std::nullopt;
  const json* shard = nullptr;
  if (info->is_object() && info->contains("shards") && (*info)["shards"].is_array() &&
      !(*info)["shards"].empty()) {
    shard = &(*info)["shards"][0];
  }
  const auto address = shard ? json_text(*shard, "url") : std::nullopt;
  // The listing's size where it gave one, else the network's; without either, the reply's
  // length, checked against the hash.
  if (!plan.size && info->is_object()) plan.size = cloud_json_size_member(*info, "size");
  if (!index || index->size() != 32 || !address) {
    co_return std::unexpected(cloud_log_refusal(ctx, "Internxt's file information is incomplete"));
  }
  const auto url = internxt_parse_storage_url(ctx, *address);
  if (!url) co_return std::unexpected(CommandResult::Failed);
  const HttpClientPtr client = http_client();
  if (!client) co_return std::unexpected(CommandResult::NotConnected);
  // The network may keep the hash of the content: then the whole ciphertext is checked.
  const std::optional<std::string> stored_hash = shard ? json_text(*shard, "hash") : std::nullopt;

  struct State {
    crypto::AesCtr cipher;
    std::uint64_t position = 0;
    crypto::Digest sha = crypto::Digest(crypto::DigestAlgorithm::Sha256);
    std::uint64_t hashed = 0;  // ciphertext bytes in the hash, from byte 0 on
    bool hash_whole = true;    // every byte so far went into the hash in order
    bool wanted = false;       // the network keeps a hash to check
  };
  auto state = std::make_shared<State>(State{internxt_file_cipher(bucket_key_, *index, 0)});
  state->wanted = stored_hash.has_value();
  const SecretBytes index_bytes(index->begin(), index->end());
  const std::string local_path = request.local_path;
  const std::optional<std::uint64_t> size = plan.size;

  plan.send = [this, client, url = *url, state, stored_hash, local_path, size, index_bytes](
                  const CommandContext& ctx, std::uint64_t from) -> Task<CloudResult<HttpReply>> {
    state->sha = crypto::Digest(crypto::DigestAlgorithm::Sha256);
    state->hashed = 0;
    state->hash_whole = true;
    if (state->wanted && from > 0) {
      // The bytes kept from before are read back and encrypted again, so that the hash covers
      // the whole file: through the toolkit's range reader, which neither limits nor counts
      // them, since they do not travel.
      crypto::AesCtr again = internxt_file_cipher(bucket_key_, index_bytes, 0);
      Bytes block;
      auto read = co_await cloud_read_local_range(ctx, local_path, 0, from, 1 << 20,
                                                  [&](std::span<const std::uint8_t> chunk) {
                                                    block.assign(chunk.begin(), chunk.end());
                                                    (void)again.apply(block);
                                                    state->sha.update(block);
                                                  });
      if (!read || *read != from) {
        cloud_log_error(ctx, read ? fmt::format("Could not read the local file {}", local_path)
                                  : fmt::format("Could not read the local file {}: {}", local_path,
                                                local_read_fault_text(read.error())));
        co_return std::unexpected(CommandResult::FailedFinal);
      }
      state->hashed = from;
    }
    HttpRequest get = client->get(url);
    if (from > 0) get.set_header("Range", fmt::format("bytes={}-", from));
    (void)size;
    co_return co_await cloud_send_request(ctx, std::move(get));
  };
  plan.decode = [state](std::uint64_t at, std::span<std::uint8_t> bytes) {
    if (at != state->position && !state->cipher.seek(at)) return false;
    // The hash covers the ciphertext as it came, so it is fed before the bytes are decrypted.
    if (state->wanted && at == state->hashed) {
      state->sha.update(bytes);
      state->hashed += bytes.size();
    } else if (state->wanted) {
      state->hash_whole = false;
    }
    state->position = at + bytes.size();
    return state->cipher.apply(bytes);
  };
  if (stored_hash) {
    plan.verify = [state, stored_hash, size, ctx](std::uint64_t) -> Task<CloudResult<void>> {
      const std::string got = state->hash_whole && state->hashed == size.value_or(state->position)
                                  ? internxt_content_hash(state->sha.finish())
                                  : std::string();
      if (got.empty() || !core::ascii_iequals(got, *stored_hash)) {
        cloud_log_error(ctx, "The downloaded file doesn't match the hash Internxt keeps for it");
        co_return std::unexpected(CommandResult::Failed);
      }
      co_return CloudResult<void>{};
    };
  }
  auto done = co_await cloud_download(ctx, std::move(plan));
  if (!done) co_return std::unexpected(done.error());
  co_return CloudResult<void>{};
}

// --- Upload ---------------------------------------------------------------------------------

Task<CloudResult<void>> InternxtBackend::upload_whole(const CommandContext& ctx,
                                                      const TransferRequest& request) {
  const std::string& name = request.remote_name;
  if (!core::is_safe_local_file_name(name)) {
    co_return std::unexpected(cloud_log_refusal(ctx, fmt::format("Invalid file name: {}", name)));
  }
  auto local = co_await cloud_local_file_metadata(ctx, request.local_path);
  if (!local) co_return std::unexpected(local.error());
  // The parts are read from the file the look opened.
  CommandContext reading = ctx;
  reading.opened_source = local->opened;
  // The chain takes each folder there as it is (from the cache, else looked up) and makes only
  // the missing ones.
  CloudResult<std::string> uuid;
  if (request.settings.make_remote_dir) {
    uuid = co_await make_folder_chain(ctx, request.remote_dir.segments);
  } else {
    uuid = co_await internxt_folder_id(ctx, request.remote_dir);
  }
  if (!uuid) co_return std::unexpected(uuid.error());
  std::string folder_uuid = std::move(*uuid);
  std::optional<InternxtItem> existing;
  if (!listing_shows_name_free(request)) {
    auto found = co_await internxt_find_item(ctx, request.remote_dir, name);
    if (!found) co_return std::unexpected(found.error());
    folder_uuid = std::move(found->folder_uuid);
    if (found->item) existing = *found->item;
  }
  if (existing && existing->is_folder) {
    co_return std::unexpected(
        cloud_log_refusal(ctx, fmt::format("A folder called {} is already there", name)));
  }
  const std::uint64_t size = local->size;
  std::optional<std::string> file_id;
  if (size > 0) {
    std::array<std::uint8_t, 32> index{};
    if (!crypto::random_bytes(index)) {
      cloud_log_error(ctx, "The system's random generator failed");
      co_return std::unexpected(CommandResult::FailedFinal);
    }
    const std::uint64_t parts = internxt_part_count(size, multipart_from_, part_size_);
    const json start = {{"uploads", json::array({{{"index", 0}, {"size", size}}})}};
    auto started = co_await internxt_network_json(
        ctx, "POST", fmt::format("/v2/buckets/{}/files/start?multiparts={}", bucket_, parts),
        &start);
    if (!started) co_return std::unexpected(started.error());
    json element = json::object();
    if (started->is_object() && started->contains("uploads") && (*started)["uploads"].is_array() &&
        !(*started)["uploads"].empty() && (*started)["uploads"][0].is_object()) {
      element = (*started)["uploads"][0];
    }
    const std::string upload_uuid = json_text(element, "uuid").value_or("");
    std::vector<std::string> addresses;
    if (parts == 1) {
      auto url = json_text(element, "url");
      if (!url)
        co_return std::unexpected(cloud_log_refusal(ctx, "Internxt sent no upload address"));
      addresses.push_back(std::move(*url));
    } else {
      if (element.contains("urls") && element["urls"].is_array()) {
        for (const auto& url : element["urls"]) {
          if (url.is_string()) addresses.push_back(url.get<std::string>());
        }
      }
      if (addresses.size() != parts) {
        co_return std::unexpected(
            cloud_log_refusal(ctx, "Internxt sent the wrong number of upload addresses"));
      }
    }
    auto state = std::make_shared<UploadCipher>(internxt_file_cipher(bucket_key_, index, 0),
                                                ctx.blocking.get());
    json part_list = json::array();
    for (std::uint64_t i = 0; i < parts; ++i) {
      const std::uint64_t from = i * part_size_;
      const std::uint64_t to = parts == 1 ? size : std::min(from + part_size_, size);
      const auto url = internxt_parse_storage_url(ctx, addresses[i]);
      if (!url) co_return std::unexpected(CommandResult::Failed);
      auto source = co_await cloud_open_upload_source(reading, request.local_path, from, to - from);
      if (!source) co_return std::unexpected(source.error());
      const HttpClientPtr client = http_client();
      if (!client) co_return std::unexpected(CommandResult::NotConnected);
      HttpRequest put = client->put(*url);
      put.header("Content-Type", "application/octet-stream");
      put.body_stream(std::make_unique<EncryptingBody>(std::move(*source), state), to - from);
      auto reply = co_await cloud_send_checked(ctx, std::move(put));
      if (!reply) co_return std::unexpected(reply.error());
      std::string etag = cloud_visible_header(*reply, "ETag");
      while (etag.starts_with('"')) etag.erase(0, 1);
      while (etag.ends_with('"')) etag.pop_back();
      part_list.push_back({{"PartNumber", i + 1}, {"ETag", etag}});
    }
    const Bytes digest = co_await state->hash->finish();
    const std::string hash = internxt_content_hash(digest);
    json shard = {{"uuid", upload_uuid}, {"hash", hash}};
    if (parts > 1) {
      shard["UploadId"] = element.contains("UploadId") ? element["UploadId"] : json();
      shard["parts"] = std::move(part_list);
    }
    const json finish = {{"index", crypto::hex_lower(index)}, {"shards", json::array({shard})}};
    auto finished = co_await internxt_network_json(
        ctx, "POST", fmt::format("/v2/buckets/{}/files/finish", bucket_), &finish);
    if (!finished) co_return std::unexpected(finished.error());
    file_id = json_text(*finished, "id");
    if (!file_id || !internxt_is_valid_id(*file_id)) {
      co_return std::unexpected(cloud_log_refusal(ctx, "Internxt didn't confirm the upload"));
    }
  }

  // An existing file goes aside under a temporary name until the new one is in place.
  std::string aside;
  if (existing) {
    std::array<std::uint8_t, 4> tag{};
    (void)crypto::random_bytes(tag);
    aside = existing->plain_name + ".quillon-old-" + crypto::hex_lower(tag);
    if (!existing->type.empty()) aside += "." + existing->type;
    if (auto moved = co_await internxt_set_file_name(ctx, existing->uuid, aside); !moved) {
      co_return std::unexpected(moved.error());
    }
  }
  const auto [plain, type] = internxt_split_name(name);
  const std::string time = internxt_time_text(local->modified.value_or(core::FileTime{}));
  json record = {{"name", plain},
                 {"bucket", bucket_},
                 {"encryptVersion", "03-aes"},
                 {"folderUuid", folder_uuid},
                 {"size", size},
                 {"plainName", plain},
                 {"type", type},
                 {"creationTime", time},
                 {"date", time},
                 {"modificationTime", time}};
  if (file_id) record["fileId"] = *file_id;
  CloudResult<void> created;
  if (const HttpClientPtr client = http_client(); !client) {
    created = std::unexpected(CommandResult::NotConnected);
  } else {
    HttpRequest post = client->post(api_base_ + "/drive/files");
    post.bearer_auth(api_token_);
    post.header("internxt-version", "v1.0.436");
    post.body(record.dump(-1, ' ', false, json::error_handler_t::replace),
              "application/json; charset=utf-8");
    auto reply = co_await cloud_send_checked(ctx, std::move(post));
    if (!reply) created = std::unexpected(reply.error());
  }
  if (!existing) co_return created;
  if (!created) {
    (void)co_await internxt_set_file_name(ctx, existing->uuid, name);
    co_return created;
  }
  auto removed =
      co_await internxt_drive_json(ctx, "DELETE", fmt::format("/files/{}", existing->uuid));
  if (!removed) {
    cloud_log_error(ctx, fmt::format("The earlier {} is still there, as {}.", name, aside));
    co_return std::unexpected(removed.error());
  }
  co_return CloudResult<void>{};
}

}  // namespace quillon::engine::cloud::internxt
