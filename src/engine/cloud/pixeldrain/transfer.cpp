// Pixeldrain transfers: a download is a GET of the file's node, resumed by range; an upload is
// one PUT of the whole file to its node with its parents made and its time kept. The service
// puts a file in place once its body has arrived whole, so a failed upload leaves the old one.
#include "core/server_path.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/object_mtime.hpp"
#include "engine/cloud/pixeldrain/backend.hpp"
#include "engine/cloud/request_bodies.hpp"

namespace quillon::engine::cloud::pixeldrain {

Task<CommandResult> PixeldrainBackend::prepare_download(const CommandContext& ctx,
                                                        const TransferRequest& request,
                                                        CloudDownload& download) {
  auto url = node_url(ctx, request.remote_dir, request.remote_name);
  if (!url) co_return url.error();
  download.send = authorized_download(std::move(*url));
  download.report_error = [this, &ctx](HttpReply reply) -> Task<CommandResult> {
    co_return co_await report(ctx, std::move(reply));
  };
  co_return CommandResult::Ok;
}

Task<CommandResult> PixeldrainBackend::send_file(const CommandContext& ctx,
                                                 const TransferRequest& request,
                                                 const LocalFileMetadata& local) {
  auto node = node_url(ctx, request.remote_dir, request.remote_name);
  if (!node) co_return node.error();
  const std::uint64_t size = local.size;
  const std::string url =
      *node + "?" +
      form_urlencode({{"make_parents", "true"},
                      {"modified", cloud_utc_millis_text(local.modified.value_or(cloud_now()))}});
  const RequestBuilder build = [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
    auto body = co_await cloud_open_upload_source(ctx, request.local_path, 0, size);
    if (!body) co_return std::unexpected(body.error());
    HttpRequest put = client->put(url);
    put.body_stream(std::move(*body), size);
    co_return std::move(put);
  };
  auto stored = co_await send_checked(ctx, build);
  co_return stored ? CommandResult::Ok : stored.error();
}

}  // namespace quillon::engine::cloud::pixeldrain
