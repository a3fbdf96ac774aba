// Uloz.to transfers. A download asks for the file's link once and fetches it, with the tokens
// only when the link is on the service's own domain or the API's origin. An upload sends the
// file to an upload link the service hands out, taking its MD5 from the bytes as they are sent
// (one read of the file: the digest is hashed on the blocking pool while the next piece goes
// out), checks it against the service's, places the file in its folder and confirms the batch;
// only then is a file of that name deleted, so a failed upload never loses the old one.
#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/percent.hpp"
#include "core/server_path.hpp"
#include "engine/blocking.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request_bodies.hpp"
#include "engine/cloud/ulozto/backend.hpp"
#include "engine/crypto/digest.hpp"

namespace quillon::engine::cloud::ulozto {

namespace asio = boost::asio;

namespace {

// An MD5 fed piece after piece in order on a strand of the blocking pool (here, without one).
// One piece is hashed at a time while the next is read and the one before is sent, so the
// pieces waiting for the digest never pile up when hashing is slower than sending.
class OrderedMd5 {
 public:
  explicit OrderedMd5(const std::shared_ptr<BlockingPool>& pool) {
    if (pool) strand_.emplace(asio::make_strand(pool->executor()));
  }
  asio::awaitable<void> feed(const Bytes& piece) {
    if (!strand_) {
      state_->update(crypto::ByteView(piece.data(), piece.size()));
      co_return;
    }
    co_await drain();
    asio::post(*strand_, [state = state_, copy = piece] {
      state->update(crypto::ByteView(copy.data(), copy.size()));
    });
  }
  // The digest once every piece fed is hashed.
  asio::awaitable<std::string> finish() {
    co_await drain();
    co_return state_->finish_hex();
  }

 private:
  // Returns once the strand has run everything posted to it before.
  asio::awaitable<void> drain() {
    if (strand_) co_await asio::post(*strand_, asio::use_awaitable);
  }

  std::shared_ptr<crypto::Digest> state_ =
      std::make_shared<crypto::Digest>(crypto::DigestAlgorithm::Md5);
  std::optional<asio::strand<asio::thread_pool::executor_type>> strand_;
};

// The form's head, the file's pieces (each handed to the digest as it goes), the form's tail.
class DigestedForm final : public RequestBodyStream {
 public:
  DigestedForm(Bytes head, std::unique_ptr<RequestBodyStream> file, Bytes tail,
               std::shared_ptr<OrderedMd5> md5)
      : head_(std::move(head)),
        file_(std::move(file)),
        tail_(std::move(tail)),
        md5_(std::move(md5)) {}

  asio::awaitable<BodyPiece> next() override {
    if (stage_ == 0) {
      stage_ = 1;
      co_return std::optional<Bytes>(std::move(head_));
    }
    if (stage_ == 1) {
      auto piece = co_await file_->next();
      if (!piece) co_return piece;
      if (*piece) {
        co_await md5_->feed(**piece);
        co_return piece;
      }
      file_.reset();
      stage_ = 2;
    }
    if (stage_ == 2) {
      stage_ = 3;
      co_return std::optional<Bytes>(std::move(tail_));
    }
    co_return std::optional<Bytes>{};
  }

 private:
  Bytes head_;
  std::unique_ptr<RequestBodyStream> file_;
  Bytes tail_;
  std::shared_ptr<OrderedMd5> md5_;
  int stage_ = 0;
};

}  // namespace

Task<CommandResult> UlozToBackend::prepare_download(const CommandContext& ctx,
                                                    const TransferRequest& request,
                                                    CloudDownload& download) {
  auto file = co_await file_record(ctx, request.remote_dir, request.remote_name);
  if (!file) co_return file.error();
  if (!download.size) download.size = cloud_json_size_member(*file, "filesize");
  const std::string file_slug = json_text_member(*file, "slug").value_or("");

  // The link is asked for when the first request goes out, and serves every request after.
  auto link = std::make_shared<std::optional<std::string>>();
  download.send =
      cloud_ranged_get([this, &ctx, link, file_slug]() -> Task<CloudResult<HttpRequest>> {
        if (!*link) {
          const auto nanos =
              std::chrono::duration_cast<std::chrono::nanoseconds>(cloud_now().time_since_epoch());
          const json body = {{"device_id", std::to_string(nanos.count())},
                             {"file_slug", file_slug},
                             {"user_login", user_}};
          auto reply = co_await call(ctx, "POST", "/v5/file/download-link/vipdata", &body);
          if (!reply) co_return std::unexpected(reply.error().kind);
          auto url = usable_link(ctx, json_text_member(*reply, "link"));
          if (!url) co_return std::unexpected(CommandResult::Failed);
          if (auto hash = json_text_member(*reply, "hash"); hash && !hash->empty()) {
            *url += (url->find('?') == std::string::npos ? "?" : "&") +
                    form_urlencode({{"hash", *hash}});
          }
          *link = std::move(*url);
        }
        co_return link_get(**link, url_may_carry_service_token(**link, hosts_.domain, api_base_));
      });
  co_return CommandResult::Ok;
}

Task<CommandResult> UlozToBackend::send_file(const CommandContext& ctx,
                                             const TransferRequest& request,
                                             const LocalFileMetadata& local) {
  const std::uint64_t size = local.size;
  auto folder = co_await folder_id(ctx, request.remote_dir, true);
  if (!folder) co_return folder.error();
  auto replaced = co_await find_file_record(ctx, *folder, request.remote_name);
  if (!replaced) co_return replaced.error();

  const json ask = {{"realm", "ulozto"}, {"user_login", user_}};
  auto offered = co_await call(ctx, "POST", "/v5/upload/link", &ask);
  if (!offered) co_return offered.error().kind;
  const auto link = json_text_member(*offered, "upload_url");
  const auto batch = json_text_member(*offered, "private_slug");
  if (!link || !batch) {
    cloud_log_error(ctx, "Uloz.to didn't give an upload link.");
    co_return CommandResult::Failed;
  }
  const std::string url = *link + "&batch_file_id=1&is_porn=false";
  if (!url_origin(url)) {
    cloud_log_error(ctx, "Uloz.to gave an unusable upload link.");
    co_return CommandResult::Failed;
  }
  const HttpClientPtr client = http_client();
  if (!client) co_return CommandResult::NotConnected;

  // The upload link is the authorisation: the tokens stay with the API.
  const MultipartBody form =
      build_multipart({}, MultipartFile{"file", request.remote_name}, MultipartNames::Strip);
  auto file = co_await cloud_open_upload_source(ctx, request.local_path, 0, size);
  if (!file) co_return file.error();
  const auto md5 = std::make_shared<OrderedMd5>(ctx.blocking);
  HttpRequest post = client->post(url);
  post.header("Content-Type", form.content_type);
  post.body_stream(std::make_unique<DigestedForm>(form.head, std::move(*file),
                                                  Bytes(form.tail.begin(), form.tail.end()), md5),
                   form.head.size() + size + form.tail.size());
  auto sent = co_await cloud_send_checked(ctx, std::move(post));
  if (!sent) co_return sent.error();
  auto stored = co_await cloud_parse_json_reply(std::move(*sent), ctx);
  if (!stored) co_return stored.error();
  const std::string local_md5 = co_await md5->finish();
  if (json_text_member(*stored, "md5") != local_md5) {
    cloud_log_error(ctx, "The file Uloz.to received doesn't match the local file (MD5 differs).");
    co_return CommandResult::Failed;
  }
  const auto slug = json_text_member(*stored, "slug");
  if (!slug) {
    cloud_log_error(ctx, "Uloz.to didn't confirm the upload.");
    co_return CommandResult::Failed;
  }

  const json place = {{"description", ""},
                      {"folder_slug", *folder},
                      {"name", request.remote_name},
                      {"slugs", json::array({*slug})},
                      {"upload_tokens", {{*slug, *batch + ":1"}}}};
  auto placed = co_await call(ctx, "PATCH", "/v8/file-list/private", &place);
  if (!placed) co_return placed.error().kind;
  if (!placed->is_array() || placed->size() != 1) {
    cloud_log_error(ctx, "Uloz.to gave an unexpected answer when placing the file.");
    co_return CommandResult::Failed;
  }
  const json confirm = {{"owner_login", user_}, {"status", "confirmed"}};
  auto confirmed = co_await call(
      ctx, "PATCH", "/v8/upload-batch/private/" + core::percent_encode_component(*batch), &confirm);
  if (!confirmed) co_return confirmed.error().kind;
  if (*replaced) {
    auto gone = co_await delete_slug(ctx, json_text_member(**replaced, "slug").value_or(""));
    if (!gone) co_return gone.error();
  }
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::ulozto
