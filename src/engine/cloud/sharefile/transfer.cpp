// ShareFile transfers. Downloads fetch the address the service names for the file ("Download",
// without a redirect) through the one download entry, resumed by range. Uploads ask for an
// UploadSpecification ("Upload2"): up to the cutoff the file goes in one streamed request
// ("standard"); above it, in chunks whose MD5 (and the file's, on the last) come from one read
// of the file before each chunk is streamed ("threaded"), then the finishing request. Transfer
// addresses carry their own authorisation: the bearer never goes with them.
#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "engine/cloud/download.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/new_item_id.hpp"
#include "engine/cloud/object_mtime.hpp"
#include "engine/cloud/object_transfer.hpp"
#include "engine/cloud/part_digests.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request_bodies.hpp"
#include "engine/cloud/sharefile/backend.hpp"

namespace quillon::engine::cloud::sharefile {

namespace {

constexpr std::string_view kUnusableAddress =
    "The server gave a transfer address that isn't secure or couldn't be read";

}  // namespace

CloudResult<std::string> ShareFileBackend::accept_transfer_address(const CommandContext& ctx,
                                                                   const json& reply,
                                                                   const char* member) const {
  auto address = json_text_member(reply, member);
  if (!address || !url_is_secure_or_same_origin(*address, api_base_)) {
    cloud_log_error(ctx, std::string(kUnusableAddress));
    return std::unexpected(CommandResult::Failed);
  }
  return std::move(*address);
}

CloudResult<std::string> ShareFileBackend::upload_result(const CommandContext& ctx,
                                                         const json& reply) {
  if (const json* error = json_member(reply, "error");
      error && error->is_boolean() && error->get<bool>()) {
    const json* code = json_member(reply, "errorCode");
    cloud_log_error(ctx,
                    fmt::format("ShareFile refused the upload: {} ({})",
                                json_text_member(reply, "errorMessage").value_or("no reason given"),
                                code ? code->dump() : "null"));
    return std::unexpected(CommandResult::Failed);
  }
  const json* value = json_member(reply, "value");
  const bool named = value && value->is_array() && !value->empty();
  return cloud_new_item_id(ctx, named ? json_text_member(value->front(), "id") : std::nullopt,
                           "The server's upload reply named no file");
}

Task<CommandResult> ShareFileBackend::prepare_download(const CommandContext& ctx,
                                                       const TransferRequest& request,
                                                       CloudDownload& download) {
  auto item = co_await existing_file(ctx, request.remote_dir, request.remote_name);
  if (!item) co_return item.error();
  auto reply =
      co_await sharefile_call(ctx, "GET", "/Items(" + item->id + ")/Download?redirect=false");
  if (!reply) co_return reply.error();
  auto address = accept_transfer_address(ctx, *reply, "DownloadUrl");
  if (!address) co_return address.error();
  co_return link_download(download, std::move(*address));
}

Task<CommandResult> ShareFileBackend::send_file(const CommandContext& ctx,
                                                const TransferRequest& request,
                                                const LocalFileMetadata& metadata) {
  const std::uint64_t size = metadata.size;
  const std::string date = cloud_utc_seconds_text(metadata.modified.value_or(core::FileTime{}));

  auto parent = co_await upload_parent_id(ctx, request);
  if (!parent) co_return parent.error();
  const std::string parent_id = std::move(*parent);

  const bool threaded = size > upload_cutoff_;
  json upload_body{{"method", threaded ? "threaded" : "standard"},
                   {"raw", true},
                   {"fileName", encode_restricted_chars(request.remote_name, kShareFileRestricted)},
                   {"overwrite", true},
                   {"ClientCreatedDate", date},
                   {"ClientModifiedDate", date},
                   {"tool", std::string(kCloudUserAgent)}};
  if (threaded) {
    upload_body["fileSize"] = size;
    upload_body["threadCount"] = 1;
  }
  auto upload_request =
      co_await sharefile_call(ctx, "POST", "/Items(" + parent_id + ")/Upload2", &upload_body);
  if (!upload_request) co_return upload_request.error();
  auto chunk_uri = accept_transfer_address(ctx, *upload_request, "ChunkUri");
  if (!chunk_uri) co_return chunk_uri.error();
  const HttpClientPtr client = http_client();
  if (!client) co_return CommandResult::NotConnected;

  // The data requests: no bearer, the address authorises them; a streamed body goes once.
  auto post = [&](std::string url, std::uint64_t offset, std::uint64_t length,
                  bool read_reply) -> Task<CloudResult<json>> {
    auto request = co_await cloud_file_range_request(ctx, client, "POST", std::move(url),
                                                     metadata.path, offset, length);
    if (!request) co_return std::unexpected(request.error());
    auto sent = co_await cloud_send_checked(ctx, std::move(*request));
    if (!sent) co_return std::unexpected(sent.error());
    if (!read_reply) co_return json();
    co_return co_await cloud_parse_json_reply(std::move(*sent), ctx);
  };

  json result;
  if (!threaded) {
    const std::string& uri = *chunk_uri;
    auto sent = co_await post(uri + (uri.find('?') == std::string::npos ? "?" : "&") + "fmt=json",
                              0, size, true);
    if (!sent) co_return sent.error();
    result = std::move(*sent);
  } else {
    auto finish_uri = accept_transfer_address(ctx, *upload_request, "FinishUri");
    if (!finish_uri) co_return finish_uri.error();
    // Each chunk streamed with its MD5 while the next one is hashed; the file's MD5 is complete
    // once the last chunk is hashed, before that chunk goes.
    using namespace boost::asio::experimental::awaitable_operators;
    PartDigester digester(metadata.path, size, chunk_size_, crypto::DigestAlgorithm::Md5);
    const auto layout = sharefile_chunk_layout(size, chunk_size_);
    auto digest = co_await digester.part(ctx, 0);
    if (!digest) co_return digest.error();
    for (std::size_t i = 0; i < layout.size(); ++i) {
      const auto [offset, length] = layout[i];
      std::optional<std::pair<std::uint64_t, std::string>> finish;
      if (i + 1 == layout.size()) finish = std::pair(size, crypto::hex_lower(digester.whole()));
      std::string address =
          sharefile_chunk_address(*chunk_uri, i, offset, crypto::hex_lower(*digest), finish);
      auto sending = post(std::move(address), offset, length, false);
      CloudResult<json> sent = std::unexpected(CommandResult::Failed);
      if (i + 1 < layout.size()) {
        auto hashing = digester.part(ctx, i + 1);
        auto [chunk, next] = co_await (std::move(sending) && std::move(hashing));
        if (chunk && !next) co_return next.error();
        sent = std::move(chunk);
        digest = std::move(next);
      } else {
        sent = co_await std::move(sending);
      }
      if (!sent) co_return sent.error();
    }
    HttpRequest finishing = client->post(*finish_uri);
    auto sent = co_await cloud_send_checked(ctx, std::move(finishing));
    if (!sent) co_return sent.error();
    auto finished = co_await cloud_parse_json_reply(std::move(*sent), ctx);
    if (!finished) co_return finished.error();
    result = std::move(*finished);
  }
  auto id = upload_result(ctx, result);
  if (!id) co_return id.error();
  co_return keep_uploaded_file(ctx, request, std::move(*id));
}

}  // namespace quillon::engine::cloud::sharefile
