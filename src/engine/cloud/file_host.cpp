#include "engine/cloud/file_host.hpp"

#include <fmt/format.h>

#include "core/server_path.hpp"
#include "engine/cloud/folder_chain.hpp"
#include "engine/cloud/http_address.hpp"

namespace quillon::engine::cloud {

using core::LogKind;

Task<CommandResult> FileHostBackend::download(const CommandContext& ctx,
                                              const TransferRequest& request) {
  send_log(ctx, LogKind::Status,
           fmt::format("Downloading {}",
                       core::server_path_format_file(request.remote_dir, request.remote_name)));
  CloudDownload download = cloud_download_for(request);
  const CommandResult prepared = co_await prepare_download(ctx, request, download);
  if (prepared != CommandResult::Ok) co_return drop_client_when_busy(prepared);
  auto done = co_await cloud_download(ctx, std::move(download));
  if (!done) co_return drop_client_when_busy(done.error());
  if (*done == DownloadOutcome::AlreadyComplete) {
    send_log(ctx, LogKind::Status, "Transfer complete");
  }
  co_return cloud_download_result(ctx, done);
}

Task<CommandResult> FileHostBackend::upload(const CommandContext& ctx,
                                            const TransferRequest& request) {
  send_log(ctx, LogKind::Status, fmt::format("Uploading {}", request.local_path));
  auto local = co_await cloud_local_file_metadata(ctx, request.local_path);
  if (!local) co_return local.error();
  const CommandResult sent = co_await send_file(ctx, request, *local);
  if (sent != CommandResult::Ok) co_return drop_client_when_busy(sent);
  send_log(ctx, LogKind::Status, "Transfer complete");
  co_return CommandResult::Ok;
}

std::optional<std::string> FileHostBackend::usable_link(const CommandContext& ctx,
                                                        const std::optional<std::string>& link,
                                                        bool https_only) const {
  const auto origin = link ? url_origin(*link) : std::nullopt;
  const bool usable =
      origin && (origin->scheme == "https" || (!https_only && origin->scheme == "http"));
  if (usable) return *link;
  cloud_log_error(ctx, fmt::format("{} didn't give a download link for this file.", host_name()));
  return std::nullopt;
}

CloudResult<HttpRequest> FileHostBackend::link_get(const std::string& url,
                                                   bool with_sign_in) const {
  const HttpClientPtr& client = http_client();
  if (!client) return std::unexpected(CloudErrorKind::NotConnected);
  HttpRequest get = client->get(url);
  if (with_sign_in) authorize(get);
  return get;
}

Task<CloudResult<std::optional<CachedItem>>> FileHostBackend::find_folder(const CommandContext&,
                                                                          const CachedItem&,
                                                                          std::string_view) {
  co_return std::optional<CachedItem>();
}

Task<CloudResult<std::string>> FileHostBackend::folder_id(const CommandContext& ctx,
                                                          PathCache& cache,
                                                          const core::ServerPath& folder,
                                                          bool make_missing) {
  if (make_missing) co_return co_await make_folder_chain(ctx, folder.segments);
  const PathCache::FindChild find = [&](const CachedItem& parent, std::string_view name) {
    return find_folder(ctx, parent, name);
  };
  co_return co_await cloud_folder_chain_id(ctx, cache, folder, find);
}

Task<CloudResult<std::optional<CachedItem>>> FileHostBackend::look_up_child(
    const CommandContext& ctx, const std::vector<std::string>& path, const CachedItem& parent) {
  co_return co_await find_folder(ctx, parent, path.back());
}

}  // namespace quillon::engine::cloud
