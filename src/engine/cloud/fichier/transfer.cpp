// 1Fichier transfers. A download asks for a one-time link to the file for each request and
// fetches it without the API key, resuming where the local copy ends. An upload asks for an
// upload server, which must be one of the service's own before the key goes to it, posts the
// file as a form, confirms it, and only then removes the copies of that name that were there
// before, so a failed upload never loses the file it was to replace.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/server_path.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/fichier/backend.hpp"
#include "engine/cloud/form_upload.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request_bodies.hpp"

namespace quillon::engine::cloud::fichier {

namespace {

// The service takes files of 300 GB at most (powers of ten).
constexpr std::uint64_t kMaxUpload = 300'000'000'000ull;

bool upload_id_valid(std::string_view id) {
  if (id.empty() || id.size() > 10) return false;
  for (const char c : id) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

}  // namespace

Task<CloudResult<std::string>> FichierBackend::download_link(const CommandContext& ctx,
                                                             const std::string& url) {
  json body = {{"url", url}, {"single", 1}};
  if (use_cdn_) body["cdn"] = 1;
  auto reply = co_await api_call(ctx, "/download/get_token.cgi", body);
  if (!reply) co_return std::unexpected(reply.error());
  auto link = usable_link(ctx, json_text_member(*reply, "url"), !custom_origin_);
  if (!link) co_return std::unexpected(CommandResult::Failed);
  co_return std::move(*link);
}

Task<CommandResult> FichierBackend::prepare_download(const CommandContext& ctx,
                                                     const TransferRequest& request,
                                                     CloudDownload& download) {
  auto file = co_await find_file(ctx, request.remote_dir, request.remote_name);
  if (!file) co_return file.error();
  if (!download.size) download.size = file->size;
  // A link serves one request: each request of the download asks for its own. The link is
  // the authorisation, so the key stays with the API.
  download.send =
      cloud_ranged_get([this, &ctx, url = file->url]() -> Task<CloudResult<HttpRequest>> {
        auto link = co_await download_link(ctx, url);
        if (!link) co_return std::unexpected(link.error());
        co_return link_get(*link, false);
      });
  co_return CommandResult::Ok;
}

Task<CommandResult> FichierBackend::send_file(const CommandContext& ctx,
                                              const TransferRequest& request,
                                              const LocalFileMetadata& local) {
  const std::uint64_t size = local.size;
  if (size > kMaxUpload) {
    cloud_log_error(ctx, "This file is too big for 1Fichier (300 GB at most).");
    co_return CommandResult::FailedFinal;
  }
  auto folder = co_await resolve_folder(ctx, request.remote_dir, true);
  if (!folder) co_return folder.error();
  // The copies already there, listed before the new file exists: removed once it is stored.
  CloudResult<std::vector<FichierFile>> old_copies;
  if (!listing_shows_name_free(request)) {
    old_copies = co_await find_files_named(ctx, request.remote_dir, request.remote_name);
    if (!old_copies) co_return old_copies.error();
  }

  const std::string server_url = api_url_ + "/upload/get_upload_server.cgi";
  const RequestBuilder ask = [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
    co_return client->get(server_url).header("Content-Type", "application/json");
  };
  auto server = co_await send(ctx, ask);
  if (!server) co_return server.error();
  const auto id = json_text_member(*server, "id");
  const auto host = json_text_member(*server, "url");
  if (!id || !host) {
    cloud_log_error(ctx, "1Fichier didn't offer an upload server.");
    co_return CommandResult::Failed;
  }
  std::string base;
  if (custom_origin_) {
    base = *custom_origin_;
  } else if (fichier_is_own_host(*host, hosts_.web)) {
    base = "https://" + *host;
    if (hosts_.upload_port != 0) base += fmt::format(":{}", hosts_.upload_port);
  } else {
    cloud_log_error(ctx,
                    "1Fichier offered an unexpected upload server, so the upload was stopped.");
    co_return CommandResult::Failed;
  }
  if (!upload_id_valid(*id)) {
    cloud_log_error(ctx, "1Fichier returned an invalid upload ID.");
    co_return CommandResult::Failed;
  }

  const MultipartBody form =
      build_multipart({{"did", std::to_string(*folder)}},
                      MultipartFile{"file[]", request.remote_name}, MultipartNames::Strip);
  const RequestBuilder post =
      cloud_form_upload(ctx, base + "/upload.cgi?id=" + *id, form, request.local_path, size);
  auto posted = co_await send_authorized_checked(ctx, post);
  if (!posted) co_return posted.error();
  *posted = HttpReply();

  const std::string end_url = base + "/end.pl?xid=" + *id;
  const RequestBuilder confirm =
      [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
    co_return client->get(end_url).header("JSON", "1");
  };
  auto confirmed = co_await send(ctx, confirm);
  if (!confirmed) co_return confirmed.error();
  const json* links = json_member(*confirmed, "links");
  if (!links || !links->is_array() || links->empty()) {
    cloud_log_error(ctx, "1Fichier didn't confirm the upload.");
    co_return CommandResult::Failed;
  }
  for (const auto& old : *old_copies) {
    auto removed = co_await remove_file(ctx, old.url);
    if (!removed) co_return removed.error();
  }
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::fichier
