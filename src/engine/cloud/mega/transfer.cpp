// MEGA transfers. A download asks for the file's address, fetches the ciphertext through the one
// download entry, decrypts it with AES-128-CTR as it arrives and feeds the plaintext to the
// file's MAC; the file is kept only when the MAC matches the one in the node's key, so a
// damaged or altered file never replaces what was there. An upload encrypts the file under a
// new key and nonce, posts it in pieces of whole MAC chunks, makes the node with the packed key,
// and only then moves older files of the same name away.
#include <fmt/format.h>

#include <charconv>

#include "core/unicode.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/mega/backend.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/crypto/bytes.hpp"
#include "engine/local_transfer.hpp"
#include "engine/speed_limiter.hpp"

namespace quillon::engine::cloud::mega {

using core::LogKind;
using nlohmann::json;

namespace {

constexpr unsigned kUploadAttempts = 3;

MegaError failed(const CommandContext& ctx, std::string text,
                 CloudErrorKind kind = CloudErrorKind::Error) {
  cloud_log_error(ctx, std::move(text));
  return kind;
}

bool web_address(const json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.starts_with("https://") || text.starts_with("http://");
}

const json* member(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The encrypted body of one upload piece, handed to the HTTP client in blocks of at most
// 64 KiB, each through the outbound speed limit and counted as sent traffic.
class MegaUploadPieceStream final : public RequestBodyStream {
 public:
  MegaUploadPieceStream(std::shared_ptr<const Bytes> body, const CommandContext& ctx)
      : body_(std::move(body)), limiter_(ctx.speed_limiter), events_(ctx.events) {}

  boost::asio::awaitable<BodyPiece> next() override {
    if (position_ >= body_->size()) co_return std::optional<Bytes>();
    const std::size_t length = std::min(kMegaBodyBlock, body_->size() - position_);
    if (limiter_) co_await speed_limit_wait(*limiter_, length, SpeedDirection::Outbound);
    record_traffic(events_, 0, length);
    const auto from = body_->begin() + static_cast<std::ptrdiff_t>(position_);
    position_ += length;
    co_return std::optional<Bytes>(Bytes(from, from + static_cast<std::ptrdiff_t>(length)));
  }

 private:
  std::shared_ptr<const Bytes> body_;
  std::size_t position_ = 0;
  SpeedLimiterPtr limiter_;
  EventSender events_;
};

}  // namespace

std::unique_ptr<RequestBodyStream> mega_upload_piece_stream(std::shared_ptr<const Bytes> body,
                                                            const CommandContext& ctx) {
  return std::make_unique<MegaUploadPieceStream>(std::move(body), ctx);
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> mega_upload_pieces(std::uint64_t size) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;
  std::uint64_t start = 0;
  std::uint64_t at = 0;
  for (std::uint64_t n = 1; at < size; ++n) {
    at = std::min(size, at + mega_chunk_size(n));
    if (at - start >= kMegaPieceSize || at == size) {
      pieces.emplace_back(start, at - start);
      start = at;
    }
  }
  if (pieces.empty()) pieces.emplace_back(0, 0);
  return pieces;
}

bool mega_completion_token_valid(std::string_view token) {
  if (token.empty() || token.size() > 64) return false;
  for (const char c : token) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// --- Download -------------------------------------------------------------------------------

Task<CommandResult> MegaBackend::download(const CommandContext& ctx,
                                          const TransferRequest& request) {
  auto done = co_await mega_download(ctx, request);
  if (!done) co_return fail(ctx, done.error());
  send_log(ctx, LogKind::Status, "Transfer complete");
  co_return CommandResult::Ok;
}

Task<MegaResult<void>> MegaBackend::mega_download(const CommandContext& ctx,
                                                  const TransferRequest& request) {
  const std::string remote = core::server_path_format_file(request.remote_dir, request.remote_name);
  send_log(ctx, LogKind::Status, fmt::format("Downloading {}", remote));
  const auto folder = nodes_.resolve_path(root_handle_, request.remote_dir.segments);
  const auto handle =
      folder ? nodes_.find_child(*folder, request.remote_name, MegaKind::File) : std::nullopt;
  if (!handle) co_return std::unexpected(failed(ctx, fmt::format("Not found: {}", remote)));
  const MegaNode node = *nodes_.get(*handle);

  const json command = json{{"a", "g"}, {"g", 1}, {"n", node.handle}, {"ssl", 2}};
  auto reply = co_await mega_api_request(ctx, command);
  if (!reply) co_return std::unexpected(reply.error());
  if (const json* e = member(*reply, "e");
      e && e->is_number_integer() && e->get<std::int64_t>() < 0) {
    co_return std::unexpected(MegaError(MegaCode{e->get<std::int64_t>()}));
  }
  std::uint64_t size = node.size;
  if (const json* s = member(*reply, "s");
      s && s->is_number_integer() && s->get<std::int64_t>() >= 0) {
    size = s->get<std::uint64_t>();
  }
  if (node.key.size() < 32) {
    co_return std::unexpected(failed(ctx, "MEGA sent no usable key for this file"));
  }
  if (size == 0) {
    // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
    const std::filesystem::path local_path(request.local_path);
    auto target = co_await cloud_prepare_local_target(ctx, local_path, false, 0);
    if (!target) co_return std::unexpected(MegaError(target.error()));
    target->file.start_progress(ctx, 0);
    if (auto committed = co_await target->file.commit(); !committed) {
      cloud_log_local_write_error(ctx, committed.error());
      co_return std::unexpected(MegaError(CloudErrorKind::CriticalError));
    }
    co_return MegaResult<void>{};
  }
  const json* address = member(*reply, "g");
  if (address == nullptr || !web_address(*address)) {
    co_return std::unexpected(failed(ctx, "MEGA sent no download address"));
  }
  const HttpClientPtr client = http_client();
  if (!client) co_return std::unexpected(MegaError(CloudErrorKind::NotConnected));

  struct State {
    MegaFileCipher cipher;
    MegaCondensedMac expected;
  };
  auto state = std::make_shared<State>(State{
      MegaFileCipher(mega_fold_key(node.key), mega_file_nonce(node.key)), mega_file_mac(node.key)});
  CloudDownload plan = cloud_download_for(request);
  plan.resume = false;
  plan.size = size;
  plan.preserve_times = false;
  plan.send = [client, url = address->get<std::string>()](
                  const CommandContext& ctx, std::uint64_t) -> Task<CloudResult<HttpReply>> {
    HttpRequest get = client->get(url);
    co_return co_await cloud_send_request(ctx, std::move(get));
  };
  plan.decode = [state, size, ctx](std::uint64_t at, std::span<std::uint8_t> bytes) {
    if (at + bytes.size() > size) {
      cloud_log_error(ctx, "MEGA sent more data than the file holds");
      return false;
    }
    // The MAC runs over the file from its start, in order.
    if (at != state->cipher.mac.position() || !state->cipher.apply(at, bytes)) {
      cloud_log_error(ctx, "The download couldn't be decrypted");
      return false;
    }
    state->cipher.mac.update(bytes);
    return true;
  };
  plan.verify = [state, size, ctx](std::uint64_t) -> Task<CloudResult<void>> {
    if (state->cipher.mac.position() != size) {
      cloud_log_error(ctx, "The download ended early");
      co_return std::unexpected(CloudErrorKind::Disconnected);
    }
    const MegaCondensedMac got = state->cipher.mac.finish();
    if (!crypto::constant_time_equal(got, state->expected)) {
      cloud_log_error(ctx, "The downloaded file failed MEGA's integrity check, so it was deleted");
      co_return std::unexpected(CloudErrorKind::Error);
    }
    co_return CloudResult<void>{};
  };
  auto done = co_await cloud_download(ctx, std::move(plan));
  if (!done) co_return std::unexpected(MegaError(done.error()));
  co_return MegaResult<void>{};
}

// --- Upload ---------------------------------------------------------------------------------

Task<CommandResult> MegaBackend::upload(const CommandContext& ctx, const TransferRequest& request) {
  send_log(ctx, LogKind::Status, fmt::format("Uploading {}", request.local_path));
  auto done = co_await mega_upload(ctx, request);
  if (!done) co_return fail(ctx, done.error());
  send_log(ctx, LogKind::Status, "Transfer complete");
  co_return CommandResult::Ok;
}

Task<MegaResult<void>> MegaBackend::mega_upload(const CommandContext& ctx,
                                                const TransferRequest& request) {
  const auto folder = nodes_.resolve_path(root_handle_, request.remote_dir.segments);
  if (!folder) {
    co_return std::unexpected(
        failed(ctx, fmt::format("Not found: {}", core::server_path_display(request.remote_dir))));
  }
  // The body stream does the speed limit and the traffic count as the bytes go out.
  CommandContext quiet = ctx;
  quiet.speed_limiter = nullptr;
  auto source = co_await LocalSource::open(quiet, request.local_path, false);
  if (!source) {
    co_return std::unexpected(failed(ctx,
                                     fmt::format("Could not open the local file {}: {}",
                                                 request.local_path, source.error().text()),
                                     CloudErrorKind::CriticalError));
  }
  const std::uint64_t size = source->size();
  const json ask = {{"a", "u"}, {"s", size}, {"ssl", 2}};
  auto started = co_await mega_api_request(ctx, ask);
  if (!started) co_return std::unexpected(started.error());
  const json* address = member(*started, "p");
  if (address == nullptr || !web_address(*address)) {
    co_return std::unexpected(failed(ctx, "MEGA sent no upload address"));
  }
  const std::string url = address->get<std::string>();

  std::array<std::uint8_t, 24> fresh{};
  if (!crypto::random_bytes(fresh)) {
    co_return std::unexpected(
        failed(ctx, "The system's random generator failed", CloudErrorKind::CriticalError));
  }
  MegaKey key{};
  MegaNonce nonce{};
  std::copy_n(fresh.begin(), 16, key.begin());
  std::copy_n(fresh.begin() + 16, 8, nonce.begin());
  crypto::wipe(fresh);
  MegaFileCipher cipher(key, nonce);
  TransferStatus progress = start_transfer_status(ctx.events, size, 0);
  std::string token;

  for (const auto& [offset, length] : mega_upload_pieces(size)) {
    auto plain = co_await cloud_read_exactly(*source, static_cast<std::size_t>(length));
    if (!plain) {
      const bool cancelled = plain.error().step == LocalFault::Step::Cancelled;
      co_return std::unexpected(
          failed(ctx, fmt::format("Could not read the local file: {}", plain.error().text()),
                 cancelled ? CloudErrorKind::Cancelled : CloudErrorKind::CriticalError));
    }
    cipher.mac.update(*plain);
    if (!cipher.apply(offset, *plain)) {
      co_return std::unexpected(
          failed(ctx, "The file couldn't be encrypted", CloudErrorKind::CriticalError));
    }
    const auto body = std::make_shared<const Bytes>(std::move(*plain));
    const std::string target = fmt::format("{}/{}", url, offset);
    std::optional<HttpReply> accepted;
    CloudErrorKind last = CloudErrorKind::Error;
    for (unsigned attempt = 0; attempt < kUploadAttempts && !accepted; ++attempt) {
      if (attempt > 0) send_log(ctx, LogKind::Status, "Retrying the upload request\u2026");
      const HttpClientPtr client = http_client();
      if (!client) co_return std::unexpected(MegaError(CloudErrorKind::NotConnected));
      HttpRequest post = client->post(target);
      post.body_stream(mega_upload_piece_stream(body, ctx), body->size());
      auto reply = co_await cloud_send_request(ctx, std::move(post));
      if (!reply) {
        if (reply.error() == CloudErrorKind::Cancelled) {
          co_return std::unexpected(MegaError(CloudErrorKind::Cancelled));
        }
        last = reply.error();
        continue;
      }
      auto checked = co_await cloud_check_status(std::move(*reply), ctx);
      if (!checked) {
        if (checked.error() == CloudErrorKind::Cancelled) {
          co_return std::unexpected(MegaError(CloudErrorKind::Cancelled));
        }
        last = checked.error();
        continue;
      }
      accepted = std::move(*checked);
    }
    if (!accepted) co_return std::unexpected(MegaError(last));
    auto answer = co_await cloud_read_body(std::move(*accepted), ctx);
    if (!answer) co_return std::unexpected(MegaError(answer.error()));
    const std::string_view text = core::trim_unicode_whitespace(*answer);
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (!text.empty() && error == std::errc() && end == text.data() + text.size() && number < 0) {
      co_return std::unexpected(MegaError(MegaCode{number}));
    }
    if (!text.empty()) token = std::string(text);
    transfer_status_add(progress, length, ctx.events);
  }
  if (!mega_completion_token_valid(token)) {
    co_return std::unexpected(failed(ctx, "MEGA didn't confirm the upload"));
  }

  const MegaCondensedMac mac = cipher.mac.finish();
  auto packed = mega_pack_file_key(key, nonce, mac);
  (void)mega_aes_ecb_encrypt(master_key_, packed);
  const std::string attributes = mega_encrypt_attributes(key, json{{"n", request.remote_name}});
  crypto::wipe(key);
  const json node = {{"h", token}, {"t", 0}, {"a", attributes}, {"k", mega_base64_encode(packed)}};
  const json make = {{"a", "p"}, {"t", *folder}, {"n", json::array({node})}};
  auto made = co_await mega_api_request(ctx, make);
  if (!made) co_return std::unexpected(made.error());
  const auto created = mega_load_nodes(*made);

  // The older files of that name go once the new one is in place.
  std::vector<std::string> older;
  for (const std::string& sibling : nodes_.children(*folder)) {
    const MegaNode& other = *nodes_.get(sibling);
    if (other.is_file() && other.name == request.remote_name && sibling != created) {
      older.push_back(sibling);
    }
  }
  for (const std::string& handle : older) {
    if (auto removed = co_await mega_remove_node(ctx, handle); !removed) {
      co_return std::unexpected(removed.error());
    }
  }
  co_return MegaResult<void>{};
}

}  // namespace quillon::engine::cloud::mega
