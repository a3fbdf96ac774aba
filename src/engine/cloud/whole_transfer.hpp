#pragma once
// The family base of the services that run each transfer in one piece (the end-to-end
// encrypted drives Filen, MEGA and Internxt find the item, seal or open its content and send it
// themselves):
//
//   download: "Downloading {path}", download_whole, then "Transfer complete" or the failure as
//             the service reads it (fail)
//   upload:   "Uploading {local path}", upload_whole, then the same
//
// `Error` is the service's failure type (a refusal the service words, or a kind);
// `cloud_whole_transfer_result` is that ending for a service's own flows.
#include <fmt/format.h>

#include <expected>

#include "core/server_path.hpp"
#include "engine/cloud/cloud_backend.hpp"
#include "engine/cloud/helpers.hpp"

namespace quillon::engine::cloud {

template <class Error, class Fail>
CommandResult cloud_whole_transfer_result(const CommandContext& ctx,
                                          const std::expected<void, Error>& done, Fail&& fail) {
  if (!done) return fail(done.error());
  send_log(ctx, core::LogKind::Status, "Transfer complete");
  return CommandResult::Ok;
}

template <class Error>
class WholeTransferBackend : public CloudBackend {
 protected:
  using CloudBackend::CloudBackend;
  using TransferDone = std::expected<void, Error>;
  using Failure = Error;

  Task<CommandResult> download(const CommandContext& ctx, const TransferRequest& request) final {
    send_log(ctx, core::LogKind::Status,
             fmt::format("Downloading {}",
                         core::server_path_format_file(request.remote_dir, request.remote_name)));
    const TransferDone done = co_await download_whole(ctx, request);
    co_return cloud_whole_transfer_result(ctx, done, [&](const Error& e) { return fail(ctx, e); });
  }
  Task<CommandResult> upload(const CommandContext& ctx, const TransferRequest& request) final {
    send_log(ctx, core::LogKind::Status, fmt::format("Uploading {}", request.local_path));
    const TransferDone done = co_await upload_whole(ctx, request);
    co_return cloud_whole_transfer_result(ctx, done, [&](const Error& e) { return fail(ctx, e); });
  }

  // The file found, its content fetched and opened into the local end.
  virtual Task<TransferDone> download_whole(const CommandContext& ctx,
                                            const TransferRequest& request) = 0;
  // The folder found or made, the local file sealed and sent, the item registered.
  virtual Task<TransferDone> upload_whole(const CommandContext& ctx,
                                          const TransferRequest& request) = 0;
  // The result of a failure (logged where the service words it; the client dropped where the
  // engine must sign in again).
  virtual CommandResult fail(const CommandContext& ctx, const Failure& failure) = 0;
};

}  // namespace quillon::engine::cloud
