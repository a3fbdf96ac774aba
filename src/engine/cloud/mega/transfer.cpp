// MEGA transfers. A download asks for the file's address, fetches the ciphertext through the one
// download entry, decrypts it with AES-128-CTR as it arrives and feeds the plaintext to the
// file's MAC; the file is kept only when the MAC matches the one in the node's key, so a
// damaged or altered file never replaces what was there. An upload encrypts the file under a
// new key and nonce, posts it in pieces of whole MAC chunks, makes the node with the packed key,
// and only then moves older files of the same name away.
#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <charconv>

#include "core/unicode.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/heavy_work.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/mega/backend.hpp"
#include "engine/cloud/mega/download_mac.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/whole_transfer.hpp"
#include "engine/crypto/bytes.hpp"
#include "engine/local_transfer.hpp"
#include "engine/speed_limiter.hpp"

namespace quillon::engine::cloud::mega {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr unsigned kUploadAttempts = 3;

MegaError failed(const CommandContext& ctx, std::string text,
                 CommandResult kind = CommandResult::Failed) {
  cloud_log_error(ctx, std::move(text));
  return kind;
}

bool web_address(const json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.starts_with("https://") || text.starts_with("http://");
}

const json* member_of(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The encrypted body of one upload piece, handed to the HTTP client in blocks of at most
// 64 KiB, each through the outbound speed limit (whose wait a cancel ends) and counted as sent
// traffic.
class MegaUploadPieceStream final : public RequestBodyStream {
 public:
  MegaUploadPieceStream(std::shared_ptr<const Bytes> body, const CommandContext& ctx)
      : body_(std::move(body)), ctx_(ctx) {}

  boost::asio::awaitable<BodyPiece> next() override {
    if (position_ >= body_->size()) co_return std::optional<Bytes>();
    const std::size_t length = std::min(kMegaBodyBlock, body_->size() - position_);
    if (!co_await speed_limit_wait(ctx_, length, SpeedDirection::Outbound)) {
      co_return std::unexpected(HttpError("the upload was cancelled"));
    }
    record_traffic(ctx_.events, 0, length);
    const auto from = body_->begin() + static_cast<std::ptrdiff_t>(position_);
    position_ += length;
    co_return std::optional<Bytes>(Bytes(from, from + static_cast<std::ptrdiff_t>(length)));
  }

 private:
  std::shared_ptr<const Bytes> body_;
  std::size_t position_ = 0;
  CommandContext ctx_;  // a copy: the HTTP client holds the stream, past its caller's return
};

std::unique_ptr<RequestBodyStream> piece_stream(std::shared_ptr<const Bytes> body,
                                                const CommandContext& ctx) {
  return std::make_unique<MegaUploadPieceStream>(std::move(body), ctx);
}

// One piece read from the file, fed to the file's MAC and encrypted, on the blocking pool.
Task<MegaResult<std::shared_ptr<const Bytes>>> prepare_piece(
    const CommandContext& ctx, LocalSource& source, std::shared_ptr<MegaFileCipher> cipher,
    std::pair<std::uint64_t, std::uint64_t> piece) {
  auto plain = co_await cloud_read_exactly(source, static_cast<std::size_t>(piece.second));
  if (!plain) {
    const bool cancelled = plain.error().step == LocalFault::Step::Cancelled;
    co_return std::unexpected(
        failed(ctx, fmt::format("Could not read the local file: {}", plain.error().text()),
               cancelled ? CommandResult::Cancelled : CommandResult::FailedFinal));
  }
  auto bytes = std::make_shared<Bytes>(std::move(*plain));
  auto seal = [cipher, bytes, offset = piece.first] {
    cipher->mac.update(*bytes);
    return cipher->apply(offset, *bytes);
  };
  auto sealed = co_await cloud_run_heavy(ctx, std::move(seal));
  if (!sealed) co_return std::unexpected(MegaError(sealed.error()));
  if (!*sealed) {
    co_return std::unexpected(
        failed(ctx, "The file couldn't be encrypted", CommandResult::FailedFinal));
  }
  co_return std::shared_ptr<const Bytes>(std::move(bytes));
}

// One piece posted at its offset, three attempts at most; the reply's text (a token, or empty),
// or the error number it holds.
Task<MegaResult<std::string>> send_piece(const CommandContext& ctx, HttpClientPtr client,
                                         std::string url, std::shared_ptr<const Bytes> body,
                                         std::uint64_t offset) {
  const std::string target = fmt::format("{}/{}", url, offset);
  std::optional<HttpReply> accepted;
  CommandResult last = CommandResult::Failed;
  for (unsigned attempt = 0; attempt < kUploadAttempts && !accepted; ++attempt) {
    if (attempt > 0) send_log(ctx, LogKind::Status, "Retrying the upload request\u2026");
    HttpRequest post = client->post(target);
    // A transfer address grants access to the file by itself: no log line shows its path.
    post.hide_path_in_log().body_stream(piece_stream(body, ctx), body->size());
    auto reply = co_await cloud_send_request(ctx, std::move(post));
    if (!reply) {
      if (reply.error() == CommandResult::Cancelled) {
        co_return std::unexpected(MegaError(CommandResult::Cancelled));
      }
      last = reply.error();
      continue;
    }
    auto checked = co_await cloud_check_status(std::move(*reply), ctx);
    if (!checked) {
      if (checked.error() == CommandResult::Cancelled) {
        co_return std::unexpected(MegaError(CommandResult::Cancelled));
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
  co_return std::string(text);
}

}  // namespace

std::unique_ptr<RequestBodyStream> mega_upload_piece_stream(std::shared_ptr<const Bytes> body,
                                                            const CommandContext& ctx) {
  return piece_stream(std::move(body), ctx);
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

Task<MegaResult<void>> MegaBackend::download_whole(const CommandContext& ctx,
                                                   const TransferRequest& request) {
  const std::string remote = core::server_path_format_file(request.remote_dir, request.remote_name);
  const auto folder = nodes_.resolve_path(root_handle_, request.remote_dir.segments);
  const auto handle =
      folder ? nodes_.find_child(*folder, request.remote_name, MegaKind::File) : std::nullopt;
  if (!handle) co_return std::unexpected(failed(ctx, fmt::format("Not found: {}", remote)));
  const MegaNode node = *nodes_.get(*handle);

  const json command = json{{"a", "g"}, {"g", 1}, {"n", node.handle}, {"ssl", 2}};
  auto reply = co_await mega_api_request(ctx, command);
  if (!reply) co_return std::unexpected(reply.error());
  if (const json* e = member_of(*reply, "e");
      e && e->is_number_integer() && e->get<std::int64_t>() < 0) {
    co_return std::unexpected(MegaError(MegaCode{e->get<std::int64_t>()}));
  }
  // The download's own size first, then the node's; without either the file is still fetched,
  // its length what arrives and its content held to the MAC.
  std::optional<std::uint64_t> size = node.size;
  if (const json* s = member_of(*reply, "s")) {
    if (const auto stated = cloud_json_size(*s)) size = stated;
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
      co_return std::unexpected(MegaError(CommandResult::FailedFinal));
    }
    co_return MegaResult<void>{};
  }
  const json* address = member_of(*reply, "g");
  if (address == nullptr || !web_address(*address)) {
    co_return std::unexpected(failed(ctx, "MEGA sent no download address"));
  }
  const HttpClientPtr client = http_client();
  if (!client) co_return std::unexpected(MegaError(CommandResult::NotConnected));

  // The MAC's chunks run on the blocking pool while the next bytes arrive.
  struct State {
    State(const SecretBytes& key, std::shared_ptr<BlockingPool> pool)
        : cipher(mega_fold_key(key), mega_file_nonce(key)),
          mac(mega_fold_key(key), mega_file_nonce(key), std::move(pool)),
          expected(mega_file_mac(key)) {}
    MegaFileCipher cipher;
    MegaDownloadMac mac;
    MegaCondensedMac expected;
  };
  auto state = std::make_shared<State>(node.key, ctx.blocking);
  CloudDownload plan = cloud_download_for(request);
  plan.resume = false;
  plan.size = size;
  plan.preserve_times = false;
  plan.send = [client, url = address->get<std::string>()](
                  const CommandContext& ctx, std::uint64_t) -> Task<CloudResult<HttpReply>> {
    HttpRequest get = client->get(url);
    // A transfer address grants access to the file by itself: no log line shows its path.
    get.hide_path_in_log();
    co_return co_await cloud_send_request(ctx, std::move(get));
  };
  plan.decode = [state, size, ctx](std::uint64_t at, std::span<std::uint8_t> bytes) {
    if (size && at + bytes.size() > *size) {
      cloud_log_error(ctx, "MEGA sent more data than the file holds");
      return false;
    }
    // The MAC runs over the file from its start, in order.
    if (at != state->mac.position() || !state->cipher.apply(at, bytes)) {
      cloud_log_error(ctx, "The download couldn't be decrypted");
      return false;
    }
    state->mac.update(bytes);
    return true;
  };
  plan.verify = [state, size, ctx](std::uint64_t) -> Task<CloudResult<void>> {
    if (size && state->mac.position() != *size) {
      cloud_log_error(ctx, "The download ended early");
      co_return std::unexpected(CommandResult::TimedOut);
    }
    const MegaCondensedMac got = state->mac.finish();
    if (!crypto::constant_time_equal(got, state->expected)) {
      cloud_log_error(ctx, "The downloaded file failed MEGA's integrity check, so it was deleted");
      co_return std::unexpected(CommandResult::Failed);
    }
    co_return CloudResult<void>{};
  };
  auto done = co_await cloud_download(ctx, std::move(plan));
  if (!done) co_return std::unexpected(MegaError(done.error()));
  co_return MegaResult<void>{};
}

// --- Upload ---------------------------------------------------------------------------------

Task<MegaResult<void>> MegaBackend::upload_whole(const CommandContext& ctx,
                                                 const TransferRequest& request) {
  auto folder = nodes_.resolve_path(root_handle_, request.remote_dir.segments);
  if (!folder && request.settings.make_remote_dir) {
    auto made = co_await make_folder_chain(ctx, request.remote_dir.segments);
    if (!made) co_return std::unexpected(made.error());
    folder = std::move(*made);
  }
  if (!folder) {
    co_return std::unexpected(
        failed(ctx, fmt::format("Not found: {}", core::server_path_display(request.remote_dir))));
  }
  // The body stream does the speed limit and the traffic count as the bytes go out.
  auto source = co_await cloud_open_named_local_source(ctx, request.local_path,
                                                       {.count_traffic = false, .limited = false});
  if (!source) co_return std::unexpected(source.error());
  const std::uint64_t size = source->size();
  const json ask = {{"a", "u"}, {"s", size}, {"ssl", 2}};
  auto started = co_await mega_api_request(ctx, ask);
  if (!started) co_return std::unexpected(started.error());
  const json* address = member_of(*started, "p");
  if (address == nullptr || !web_address(*address)) {
    co_return std::unexpected(failed(ctx, "MEGA sent no upload address"));
  }
  const std::string url = address->get<std::string>();

  std::array<std::uint8_t, 24> fresh{};
  if (!crypto::random_bytes(fresh)) {
    co_return std::unexpected(
        failed(ctx, "The system's random generator failed", CommandResult::FailedFinal));
  }
  MegaKey key{};
  MegaNonce nonce{};
  std::copy_n(fresh.begin(), 16, key.begin());
  std::copy_n(fresh.begin() + 16, 8, nonce.begin());
  crypto::wipe(fresh);
  TransferStatus progress = start_transfer_status(ctx.events, size, 0);
  std::string token;

  const HttpClientPtr client = http_client();
  if (!client) co_return std::unexpected(MegaError(CommandResult::NotConnected));
  // The next piece is read and encrypted while the current one is sent.
  const auto pieces = mega_upload_pieces(size);
  auto cipher = std::make_shared<MegaFileCipher>(key, nonce);
  auto next = co_await prepare_piece(ctx, *source, cipher, pieces[0]);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (!next) co_return std::unexpected(next.error());
    const std::shared_ptr<const Bytes> body = std::move(*next);
    const auto [offset, length] = pieces[i];
    MegaResult<std::string> sent;
    if (i + 1 < pieces.size()) {
      // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
      auto sending = send_piece(ctx, client, url, body, offset);
      auto preparing = prepare_piece(ctx, *source, cipher, pieces[i + 1]);
      std::tie(sent, next) = co_await (std::move(sending) && std::move(preparing));
    } else {
      sent = co_await send_piece(ctx, client, url, body, offset);
    }
    if (!sent) co_return std::unexpected(sent.error());
    if (!sent->empty()) token = std::move(*sent);
    transfer_status_add(progress, length, ctx.events);
  }
  if (!mega_completion_token_valid(token)) {
    co_return std::unexpected(failed(ctx, "MEGA didn't confirm the upload"));
  }

  const MegaCondensedMac mac = cipher->mac.finish();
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
  for (const MegaNode* other : nodes_.children(*folder)) {
    if (other->is_file() && other->name == request.remote_name && other->handle != created) {
      older.push_back(other->handle);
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
