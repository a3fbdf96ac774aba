// Linkbox transfers: downloads from the link a listing names (with a browser's user agent, on
// the client that speaks HTTP/1.1), uploads proved by the MD5 of their first 10 MiB, sent in one
// PUT to the signed address (its redirect followed by hand), registered in their folder and
// awaited there. A file of the same name is removed only once the new one is listed.
#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include "core/server_path.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/header_values.hpp"
#include "engine/cloud/json_numbers.hpp"
#include "engine/cloud/linkbox/backend.hpp"
#include "engine/cloud/local_digest.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/url_paths.hpp"

namespace quillon::engine::cloud::linkbox {

namespace {

bool web_url(std::string_view text) {
  const auto url = boost::urls::parse_absolute_uri(text);
  return url && (url->scheme() == "http" || url->scheme() == "https") && url->has_authority();
}

}  // namespace

Task<CommandResult> LinkboxBackend::prepare_download(const CommandContext& ctx,
                                                     const TransferRequest& request,
                                                     CloudDownload& plan) {
  const std::string shown = core::server_path_format_file(request.remote_dir, request.remote_name);
  auto id = co_await linkbox_folder_id(ctx, request.remote_dir, false);
  if (!id) co_return id.error();
  // The lookup lists the folder again, so the link comes from a current listing and not from the
  // cache.
  auto file =
      co_await linkbox_find_file(ctx, request.remote_dir.segments, *id, request.remote_name);
  if (!file) co_return file.error();
  if (!*file) co_return cloud_log_not_found(ctx, "File", shown);
  // A listing without a "url" gives an empty text, which ends here as well.
  if (!web_url((*file)->url)) {
    cloud_log_error(ctx, "Linkbox didn't give a download link for this file.");
    co_return CommandResult::Failed;
  }
  if (!http_client() || !download_client_) co_return CommandResult::NotConnected;
  // A size the plan already has is kept. The listed size fills a gap and may itself be empty.
  if (!plan.size) plan.size = (*file)->size;
  // The client and the link are captured by value because the plan is carried out after this
  // coroutine and its file have gone. Each call builds a new request from the same link.
  plan.send = cloud_ranged_get(
      [client = download_client_, url = (*file)->url]() -> Task<CloudResult<HttpRequest>> {
        HttpRequest get = client->get(url);
        get.header("User-Agent", kLinkboxDownloadAgent);
        co_return std::move(get);
      });
  co_return CommandResult::Ok;
}

Task<CloudResult<void>> LinkboxBackend::wait_for_upload(const CommandContext& ctx,
                                                        const std::vector<std::string>& folder,
                                                        std::int64_t id, const std::string& name,
                                                        const std::optional<std::string>& old) {
  // Names are compared in lower case, so a listed "Report.PDF" ends the wait for "report.pdf".
  const std::string wanted = core::utf8_to_lower(name);
  // The pause doubles from 100 ms up to 25600 ms. Ten listings with nine pauses between them wait
  // 51.1 seconds at most, besides the time of the requests.
  std::chrono::milliseconds delay(100);
  for (int check = 0; check < 10; ++check) {
    auto items = co_await linkbox_list_folder(ctx, folder, id);
    // A failed listing ends the wait at once instead of counting as one more check.
    if (!items) co_return std::unexpected(items.error());
    for (const auto& item : *items) {
      // Without an old copy, old is empty and differs from each item_id, so a file of that name is
      // enough. With one, the old file is still listed and must not be taken for the new one.
      if (!item.is_dir && core::utf8_to_lower(item.name) == wanted && item.item_id != old) {
        co_return CloudResult<void>();
      }
    }
    // After the last check no listing would follow, so there is nothing to pause for.
    if (check == 9) break;
    if (!co_await cloud_wait(ctx, delay)) co_return std::unexpected(CommandResult::Cancelled);
    delay *= 2;
  }
  cloud_log_error(ctx,
                  "Linkbox accepted the upload but the file hasn't appeared in the folder yet.");
  co_return std::unexpected(CommandResult::Failed);
}

Task<CommandResult> LinkboxBackend::send_file(const CommandContext& ctx,
                                              const TransferRequest& request,
                                              const LocalFileMetadata& local) {
  const std::uint64_t size = local.size;
  // A file of 3 MiB is hashed whole, one of 50 MiB only over its first 10485760 bytes. This comes
  // before the folder is created, so an unreadable local file leaves nothing behind on Linkbox.
  auto digest =
      co_await cloud_local_digest(ctx, request.local_path, 0, std::min(size, kLinkboxDigestLength),
                                  crypto::DigestAlgorithm::Md5, 256u << 10);
  if (!digest) co_return digest.error();
  const std::string size_text = std::to_string(size);
  const auto& folder = request.remote_dir.segments;

  auto id = co_await linkbox_folder_id(ctx, request.remote_dir, true);
  if (!id) co_return id.error();
  // The old file stays until the new one is listed.
  CloudResult<std::optional<LinkboxItem>> existing;
  // When the name is known to be free, the lookup is skipped and existing keeps its default, a
  // success holding no file. That is why it can be read below in both cases.
  if (!listing_shows_name_free(request)) {
    existing = co_await linkbox_find_file(ctx, folder, *id, request.remote_name);
    if (!existing) co_return existing.error();
  }
  std::optional<std::string> old;
  if (*existing) old = (*existing)->item_id;

  std::vector<QueryPair> ask = {{"fileMd5ofPre10m", *digest}, {"fileSize", size_text}};
  std::vector<std::int64_t> known_content;
  // Passing 600 as accepted brings that reply back to the check below instead of having it logged
  // as an error.
  known_content.push_back(600);
  auto offer =
      co_await linkbox_open_api(ctx, "get_upload_url", std::move(ask), std::move(known_content));
  if (!offer) co_return offer.error();
  // Only the sending is skipped. The registration below still runs, since it is what puts the
  // content into this folder under its name.
  if (json_int64_member(*offer, "status") == 600) {
    send_log(ctx, LogKind::Status, "Linkbox already has this content, so nothing needs to be sent");
  } else {
    const json* data = json_member(*offer, "data");
    // A missing "data" or "signUrl" becomes an empty text, which fails the parse below and is
    // reported as no upload URL.
    const std::string signed_url =
        data ? json_text_member(*data, "signUrl").value_or("") : std::string();
    if (!boost::urls::parse_absolute_uri(signed_url)) {
      cloud_log_error(ctx, "Linkbox didn't give an upload URL.");
      co_return CommandResult::Failed;
    }
    // Nothing is asked of an address that is not a web address.
    if (!web_url(signed_url)) {
      cloud_log_error(ctx, "Linkbox gave an unusable upload URL.");
      co_return CommandResult::Failed;
    }
    if (!http_client() || !upload_client_) co_return CommandResult::NotConnected;
    // The HEAD finds the redirect target before any of the file is sent. Only its Location header
    // is used, and the reply's status is not examined here.
    auto probe = co_await cloud_send_request(ctx, upload_client_->head(signed_url));
    if (!probe) co_return probe.error();
    std::string address = signed_url;
    // Without a Location that can be used and resolved, the PUT goes to the signed address itself.
    if (const auto location = probe->header("Location");
        location && cloud_header_token(*location)) {
      if (auto resolved = cloud_resolve_url(signed_url, *location)) address = std::move(*resolved);
    }
    // The redirect can name a different kind of address than the signed one, so the result is
    // checked again before the file is sent.
    if (!web_url(address)) {
      cloud_log_error(ctx, "Linkbox gave an unusable upload URL.");
      co_return CommandResult::Failed;
    }
    auto body = co_await cloud_open_upload_source(ctx, request.local_path, 0, size);
    if (!body) co_return body.error();
    HttpRequest put = upload_client_->put(address);
    // The length is the size read at the start, the same one given when asking for the address and
    // when registering, so all three agree.
    put.body_stream(std::move(*body), size);
    auto sent = co_await cloud_send_checked(ctx, std::move(put));
    if (!sent) co_return sent.error();
  }

  // The digest and size repeat those of the first request and identify the content; the folder's
  // id and the name say where it goes.
  std::vector<QueryPair> registration = {{"fileMd5ofPre10m", *digest},
                                         {"fileSize", size_text},
                                         {"pid", std::to_string(*id)},
                                         {"diyName", request.remote_name}};
  auto registered = co_await linkbox_open_api(ctx, "folder_upload_file", std::move(registration));
  if (!registered) co_return registered.error();
  auto listed = co_await wait_for_upload(ctx, folder, *id, request.remote_name, old);
  if (!listed) co_return listed.error();
  // Reached only after the new file was seen in the listing, so a failure in an earlier step
  // leaves the old copy untouched. The message uses the old file's listed name, which can differ
  // in case from the requested one.
  if (old) {
    auto removed = co_await linkbox_delete_item(ctx, *old);
    if (!removed) {
      cloud_log_error(
          ctx, fmt::format("The old copy of {} is still there beside the new one.",
                           core::server_path_format_file(request.remote_dir, (*existing)->name)));
      co_return removed.error();
    }
  }
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::linkbox
