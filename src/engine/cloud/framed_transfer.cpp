/*
 * Runs downloads and uploads as fixed sequences that call a service's hooks at set points. A
 * download goes through sign-in, preparation, transfer and result, and stops at the first step
 * that is not Ok. Each of its exits passes the result through drop_client_when_busy.
 */
#include "engine/cloud/framed_transfer.hpp"

#include <fmt/format.h>

#include "core/server_path.hpp"

namespace quillon::engine::cloud {

using core::LogKind;

Task<CommandResult> FramedTransferBackend::download(const CommandContext& ctx,
                                                    const TransferRequest& request) {
  const CommandResult ready = co_await begin_operation(ctx);
  if (ready != CommandResult::Ok) co_return drop_client_when_busy(ready);
  send_log(ctx, LogKind::Status,
           fmt::format("Downloading {}",
                       core::server_path_format_file(request.remote_dir, request.remote_name)));
  CloudDownload download = cloud_download_for(request);
  const CommandResult prepared = co_await prepare_download(ctx, request, download);
  if (prepared != CommandResult::Ok) co_return drop_client_when_busy(prepared);
  auto done = co_await cloud_download(ctx, std::move(download));
  // A failed download has no outcome to read, so done is tested first.
  if (done && *done == DownloadOutcome::AlreadyComplete && announces_complete_copy()) {
    send_log(ctx, LogKind::Status, "Transfer complete");
  }
  co_return drop_client_when_busy(cloud_download_result(ctx, done));
}

Task<CommandResult> FramedTransferBackend::upload(const CommandContext& ctx,
                                                  const TransferRequest& request) {
  // The lambda holds references, and co_await keeps this frame alive while framed_upload uses
  // them.
  co_return co_await framed_upload(
      ctx, request, [&](const LocalFileMetadata& local) { return send_file(ctx, request, local); });
}

}  // namespace quillon::engine::cloud
