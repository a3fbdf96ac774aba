// Zoho WorkDrive transfers. Downloads fetch the file from the download server through the one
// download entry, resumed by range, each request read for a rejected token as the API's are.
// Uploads below the cut-off go to the API server as a form, larger ones are streamed to the
// upload server with their exact length; both ask the service to replace a file of the same
// name, which it does once the new bytes are in, and are sent without a token renewal.
#include <fmt/format.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include "core/percent.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/new_item_id.hpp"
#include "engine/cloud/object_transfer.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request_bodies.hpp"
#include "engine/cloud/signed_download.hpp"
#include "engine/cloud/zoho/backend.hpp"

namespace quillon::engine::cloud::zoho {

namespace {

// Fills the 16 bytes that zoho_upload_id lays out as text. When RAND_bytes reports a failure the
// bytes come from random_u64 instead, so an id is produced either way and the upload needs no
// error path for it.
std::string new_upload_id() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // One random number is drawn per byte and the cast keeps its low 8 bits: 0x1234 would give
    // 0x34.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random_u64());
  }
  return zoho_upload_id(bytes);
}

}  // namespace

// Supplies the two parts that are particular to this service, the address of a file and the way to
// send, and leaves the rest to prepare_signed_download. Both lambdas hold `this` and are built
// from the backend's current endpoints each time they run.
Task<CommandResult> ZohoBackend::prepare_download(const CommandContext& ctx,
                                                  const TransferRequest& request,
                                                  CloudDownload& download) {
  const FileAddress content = [this](const CachedItem& file) {
    return endpoints_.download_base + "/download/" + core::percent_encode_component(file.id);
  };
  // Leaves `renew` at its default of true, so a download request whose token has expired is built
  // again and sent once more. The upload below passes false.
  const SignedSender send = [this](const CommandContext& c, const RequestBuilder& build) {
    return zoho_send(c, build);
  };
  co_return co_await prepare_signed_download(ctx, request, download, content, send);
}

// Finds the parent folder's id first, because both request forms must carry it, then picks a
// request builder by size. One path after that sends it, checks the status and reads the new
// item's id from the reply.
Task<CommandResult> ZohoBackend::send_file(const CommandContext& ctx,
                                           const TransferRequest& request,
                                           const LocalFileMetadata& metadata) {
  const std::uint64_t size = metadata.size;

  auto parent = co_await upload_parent_id(ctx, request);
  if (!parent) co_return parent.error();
  const std::string parent_id = std::move(*parent);

  RequestBuilder build;
  // The comparison is strict: with a cut-off of 1000 bytes, a file of 999 goes as a form and one
  // of exactly 1000 is streamed.
  if (size < upload_cutoff_) {
    const std::string url = fmt::format(
        "{}/upload?filename={}&parent_id={}&override-name-exist=true", endpoints_.api_base,
        zoho_upload_name(request.remote_name, ZohoNameUse::FormQuery),
        core::percent_encode_component(parent_id));
    const MultipartBody form =
        build_multipart({}, MultipartFile{"content", request.remote_name}, MultipartNames::Escape);
    // `ctx` and `metadata` are held by reference, which holds because this coroutine awaits the
    // send before it returns. The url and form are locals of this branch and would be gone by
    // then, so they are copied.
    build = [&ctx, &metadata, url, form,
             size](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
      const Bytes tail(form.tail.begin(), form.tail.end());
      auto body = co_await cloud_open_upload_file(form.head, tail, ctx, metadata.path, 0, size);
      if (!body) co_return std::unexpected(body.error());
      HttpRequest post = client->post(url);
      post.header("Content-Type", form.content_type);
      // The declared length must cover the multipart framing as well as the file: a 1000-byte file
      // with a 200-byte head and a 50-byte tail is announced as 1250.
      post.body_stream(std::move(*body), size + form.head.size() + form.tail.size());
      co_return std::move(post);
    };
  } else {
    const std::string url = endpoints_.upload_base + "/stream/upload";
    const std::string name = zoho_upload_name(request.remote_name, ZohoNameUse::StreamHeader);
    build = [&ctx, &metadata, url, name, parent_id,
             size](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
      // Offset 0 with a length of `size` makes the range the whole file.
      auto post =
          co_await cloud_file_range_request(ctx, client, "POST", url, metadata.path, 0, size);
      if (!post) co_return std::unexpected(post.error());
      post->header("x-filename", name);
      post->header("x-parent_id", parent_id);
      post->header("x-override-name-exist", "true");
      // Made inside the builder, so each request that is built carries an id of its own.
      post->header("upload-id", new_upload_id());
      post->header("x-streammode", "1");
      co_return std::move(post);
    };
  }
  auto sent = co_await zoho_send(ctx, build, false);
  if (!sent) co_return sent.error();
  auto checked = co_await cloud_check_status(std::move(*sent), ctx);
  if (!checked) co_return checked.error();
  auto reply = co_await cloud_parse_json_reply(std::move(*checked), ctx);
  if (!reply) co_return reply.error();
  std::optional<std::string> id;
  // Each level is checked before it is read, and front() needs a non-empty array. A reply of
  // another shape leaves `id` empty, which the next call receives together with the sentence for
  // that case.
  if (const json* data = json_member(*reply, "data"); data && data->is_array() && !data->empty()) {
    if (const json* attributes = json_member(data->front(), "attributes")) {
      id = json_text_member(*attributes, "resource_id");
    }
  }
  auto uploaded = cloud_new_item_id(ctx, std::move(id), "The server's upload reply named no file");
  if (!uploaded) co_return uploaded.error();
  co_return keep_uploaded_file(ctx, request, std::move(*uploaded));
}

}  // namespace quillon::engine::cloud::zoho
