// Drime transfers. A download fetches the entry's link (relative to the API's host, with the
// token), resumed by range. An upload up to the cut-off is one multipart/form-data request;
// above it, a multipart upload whose parts are signed one by one and put straight to storage
// without the token, completed and then registered as an entry. A file that is replaced goes
// only once the new one is in place.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/drime/backend.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/object_transfer.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request_bodies.hpp"
#include "engine/cloud/site_setting.hpp"
#include "engine/cloud/upload_session.hpp"

namespace quillon::engine::cloud::drime {

// Looks the file up by name in its remote folder and hands the entry's link to download_signed. A
// missing name and a name that belongs to a folder are reported alike, as a missing file.
Task<CommandResult> DrimeBackend::prepare_download(const CommandContext& ctx,
                                                   const TransferRequest& request,
                                                   CloudDownload& download) {
  auto entry = co_await find_entry(ctx, request.remote_dir, request.remote_name);
  if (!entry) co_return entry.error();
  if (!*entry || (*entry)->is_folder()) {
    co_return report_missing(ctx, MissingItem::File, request.remote_dir, request.remote_name);
  }
  // Only links below the API's own host are followed: they get the token.
  std::string_view link;
  // An entry without a link leaves the view empty, which the next test refuses together with
  // absolute links. A link starting with "//" names a host of its own although it has no scheme,
  // so it is refused as well.
  if ((*entry)->url) link = *(*entry)->url;
  if (link.empty() || cloud_names_scheme(link) || link.starts_with("//")) {
    cloud_log_error(ctx, "Drime returned no usable download link for this file.");
    co_return CommandResult::Failed;
  }
  while (link.starts_with('/')) link.remove_prefix(1);
  // A size the caller already set wins over the listed one. When the listing gave none either, the
  // size stays unknown.
  if (!download.size) download.size = (*entry)->file_size;
  // The base address ends in "/", which is why the link's leading slashes were removed: "/api/x"
  // is joined as "api/x" and gives one slash, not two.
  download_signed(ctx, request, download, base_url_ + std::string(link));
  co_return CommandResult::Ok;
}

// Settles the parent folder and any entry of the same name before a byte is sent, then uploads by
// one of two ways and deletes the replaced entry last. An upload that fails returns early, so the
// old file is still there. When something is replaced, the result is that of the deletion.
Task<CommandResult> DrimeBackend::send_file(const CommandContext& ctx,
                                            const TransferRequest& request,
                                            const LocalFileMetadata& metadata) {
  const std::uint64_t size = metadata.size;
  auto parent =
      co_await upload_folder_id(ctx, request.remote_dir, request.settings.make_remote_dir);
  if (!parent) co_return parent.error();
  // Default-constructed, this is a success holding no entry. The code below can therefore read it
  // without a further check when the lookup is skipped because the listing already shows the name
  // as free.
  CloudResult<std::optional<DrimeEntry>> existing;
  if (!listing_shows_name_free(request)) {
    existing = co_await find_entry(ctx, request.remote_dir, request.remote_name);
    if (!existing) co_return existing.error();
  }
  std::string replaced;
  // The first dereference opens the result, and the test then asks whether an entry was found. A
  // folder of that name ends the upload, since only a file may be replaced.
  if (*existing) {
    if ((*existing)->is_folder()) {
      cloud_log_error(ctx,
                      fmt::format("A folder called {} already exists here.", request.remote_name));
      co_return CommandResult::Failed;
    }
    replaced = (*existing)->id;
  }

  // A file of exactly the cut-off size still goes up as one form; one byte more makes it a
  // multipart upload.
  if (size > site_setting_mib(site(), "upload_cutoff", 5)) {
    const CommandResult sent = co_await multipart_upload(ctx, request, *parent, size);
    if (sent != CommandResult::Ok) co_return sent;
  } else {
    const MultipartBody form = build_multipart(
        {{"parentId", *parent}, {"relativePath", request.remote_name}, {"workspaceId", workspace_}},
        MultipartFile{"file", request.remote_name}, MultipartNames::Escape, "quillon-");
    // The declared length has to cover the form text around the file as well as its bytes: a head
    // of 300, a file of 1000 and a tail of 50 make 1350.
    const std::uint64_t length = form.head.size() + size + form.tail.size();
    // The body is a stream that sending uses up, so the builder opens the file from offset 0 on
    // each call. It refers to the form and the length in this frame, which stay alive because
    // send_authorized is awaited here.
    const RequestBuilder build =
        [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
      auto body = co_await cloud_open_upload_file(
          form.head, Bytes(form.tail.begin(), form.tail.end()), ctx, request.local_path, 0, size);
      if (!body) co_return std::unexpected(body.error());
      // This request does not pass through drime_send, so the "api/v1" path and the workspace
      // query are put together here.
      std::string url = base_url_ + "api/v1/uploads";
      if (!workspace_.empty()) url += "?" + join_query_pairs({{"workspaceId", workspace_}});
      HttpRequest post = client->post(std::move(url));
      post.header("Accept", "application/json");
      post.header("Content-Type", form.content_type);
      post.body_stream(std::move(*body), length);
      co_return std::move(post);
    };
    auto reply = co_await send_authorized(ctx, build);
    if (!reply) co_return reply.error();
    auto checked = co_await cloud_check_status(std::move(*reply), ctx);
    if (!checked) co_return checked.error();
  }
  // The old file goes only now that the new one is stored.
  if (!replaced.empty()) co_return co_await delete_entry(ctx, replaced);
  co_return CommandResult::Ok;
}

// Runs the upload in a fixed order: create, sign and put each part, complete, then register the
// entry. Ok is returned only after the registration, and send_file relies on that before it
// deletes the file being replaced.
Task<CommandResult> DrimeBackend::multipart_upload(const CommandContext& ctx,
                                                   const TransferRequest& request,
                                                   const std::string& parent, std::uint64_t size) {
  const std::string& name = request.remote_name;
  // For 100 GiB and a setting of 5 MiB there would be 20480 parts, over the limit of 10000, so the
  // part size rises to at least 10737419 bytes.
  const std::uint64_t part_size = drime_part_size(site_setting_mib(site(), "chunk_size", 5), size);
  const std::string extension = drime_extension(name);
  json create{{"filename", name},   {"mime", "application/octet-stream"},
              {"size", size},       {"extension", extension},
              {"parentId", parent}, {"relativePath", name}};
  if (!workspace_.empty()) create["workspaceId"] = workspace_;
  auto created = co_await drime_post_json(ctx, "/s3/multipart/create", create);
  if (!created) co_return created.error();
  const auto upload_id = json_text_member(*created, "uploadId");
  const auto key = json_text_member(*created, "key");
  // The sign, complete and abort calls all name the upload by this pair. Without both there is
  // nothing to continue or to abort, so the method ends before a session exists.
  if (!upload_id || !key) {
    cloud_log_error(ctx, "Drime didn't start the upload.");
    co_return CommandResult::Failed;
  }

  const auto progress = cloud_start_upload_progress(ctx, size);
  UploadSession session;
  session.receipt_may_be_empty = true;
  // Signs one part and returns its unsent put request. The session's functions hold references to
  // locals of this method, which is sound because cloud_upload_parts is awaited before they go out
  // of scope.
  session.part = [&](std::uint64_t number, std::uint64_t offset,
                     std::uint64_t length) -> Task<CloudResult<HttpRequest>> {
    const json sign{
        {"uploadId", *upload_id}, {"key", *key}, {"partNumbers", json::array({number})}};
    auto signed_urls = co_await drime_post_json(ctx, "/s3/multipart/batch-sign-part-urls", sign);
    if (!signed_urls) co_return std::unexpected(signed_urls.error());
    const json* urls = json_member(*signed_urls, "urls");
    std::optional<std::string> url;
    // One part number was asked for, so exactly one link is expected; an empty or longer list
    // counts as no link.
    if (urls && urls->is_array() && urls->size() == 1) url = json_text_member(urls->front(), "url");
    // The link comes from the reply and will receive the file's bytes, so it is checked against
    // the API's base address before the file is opened.
    if (!url || !cloud_link_trusted(base_url_, *url)) {
      cloud_log_error(ctx, "Drime returned no usable upload link.");
      co_return std::unexpected(CommandResult::Failed);
    }
    const HttpClientPtr client = http_client();
    if (!client) co_return std::unexpected(CommandResult::NotConnected);
    auto body = co_await cloud_open_upload_range(ctx, request.local_path, offset, length, progress);
    if (!body) co_return std::unexpected(body.error());
    HttpRequest put = client->put(*url);
    put.header("Content-Type", "application/octet-stream");
    // The length is that of this part's range, not of the whole file.
    put.body_stream(std::move(*body), length);
    co_return std::move(put);
  };
  session.finish = [&](const std::vector<std::string>& etags) -> Task<CloudResult<void>> {
    const json complete{
        {"uploadId", *upload_id}, {"key", *key}, {"parts", cloud_part_receipts(etags)}};
    auto done = co_await drime_post_json(ctx, "/s3/multipart/complete", complete);
    if (!done) co_return std::unexpected(done.error());
    co_return CloudResult<void>{};
  };
  // Only builds the request and leaves the sending to the caller, so the clean-up does not depend
  // on the command's context.
  session.abort = [&]() -> Task<CloudResult<HttpRequest>> {
    auto abort = drime_request("POST", "/s3/multipart/abort");
    if (!abort) co_return std::unexpected(abort.error());
    abort->body(json{{"uploadId", *upload_id}, {"key", *key}}.dump(), "application/json");
    co_return std::move(*abort);
  };
  session.abort_what = fmt::format("the unfinished upload of {}", name);
  const CommandResult sent = co_await cloud_upload_parts(ctx, session, size, part_size);
  if (sent != CommandResult::Ok) co_return sent;

  // The stored object becomes an entry of the folder.
  const auto slash = key->rfind('/');
  // The entry's "filename" is the last piece of the storage key, so "a/b/c1" gives "c1" and a key
  // without a slash is used whole. "clientName" keeps the name the user sees. A name with no
  // extension, such as "README" or ".profile", is registered as "bin", while the create call sent
  // the empty text.
  json entry{{"clientMime", "application/octet-stream"},
             {"clientName", name},
             {"filename", slash == std::string::npos ? *key : key->substr(slash + 1)},
             {"size", size},
             {"clientExtension", extension.empty() ? std::string("bin") : extension},
             {"parentId", parent},
             {"relativePath", name}};
  if (!workspace_.empty()) entry["workspaceId"] = workspace_;
  auto registered = co_await drime_post_json(ctx, "/s3/entries", entry);
  co_return registered ? CommandResult::Ok : registered.error();
}

}  // namespace quillon::engine::cloud::drime
