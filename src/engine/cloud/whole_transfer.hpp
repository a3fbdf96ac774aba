#pragma once
// The family base of the services that run each transfer in one piece (the end-to-end
// encrypted drives Filen, MEGA and Internxt find the item, seal or open its content and send it
// themselves):
//
//   download: "Downloading {path}", download_whole, then "Transfer complete" or the failure as
//             the service reads it (fail): the content is opened as a whole into the local end,
//             never a ranged body the base's download frame could resume
//   upload:   the base's frame (framed_upload) around upload_whole, the failure as the service
//             reads it
//   list:     the base's listing flow (open_listing, "Listing {path}…"; finish_listing, the
//             names checked and "Listed {path}") around list_whole; a failure as the service
//             reads it
//
// `Error` is the service's failure type (a refusal the service words, or a kind);
// `cloud_whole_transfer_result` is that ending for a service's own flows.
#include <fmt/format.h>

#include <expected>

#include "core/server_path.hpp"
#include "engine/cloud/cloud_backend.hpp"
#include "engine/cloud/folder_paths.hpp"
#include "engine/cloud/listing_names.hpp"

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
 public:
  // The base's listing flow around list_whole, which takes the listing's refresh (the drive's
  // tree is read anew) and whose failure the service reads: list_folder has neither.
  Task<ListResult> run_list(const CommandContext& ctx, const core::ServerPath& path,
                            std::string_view text, bool refresh, bool, bool) final {
    const CommandResult ready = co_await begin_operation(ctx);
    if (ready != CommandResult::Ok) co_return std::unexpected(ready);
    auto folder = open_listing(ctx, path, text);
    if (!folder) co_return std::unexpected(folder.error());
    auto entries = co_await list_whole(ctx, *folder, refresh);
    if (!entries) {
      co_return finish_listing(ctx, *folder, std::unexpected(fail(ctx, entries.error())));
    }
    co_return finish_listing(ctx, *folder, std::move(*entries));
  }

 protected:
  using CloudBackend::CloudBackend;
  using TransferDone = std::expected<void, Error>;
  using Failure = Error;
  using FolderEntries = std::expected<std::vector<DirEntry>, Error>;

  Task<CommandResult> download(const CommandContext& ctx, const TransferRequest& request) final {
    send_log(ctx, core::LogKind::Status,
             fmt::format("Downloading {}",
                         core::server_path_format_file(request.remote_dir, request.remote_name)));
    const TransferDone done = co_await download_whole(ctx, request);
    co_return cloud_whole_transfer_result(ctx, done, [&](const Error& e) { return fail(ctx, e); });
  }
  Task<CommandResult> send_file(const CommandContext& ctx, const TransferRequest& request,
                                const LocalFileMetadata&) final {
    const TransferDone done = co_await upload_whole(ctx, request);
    co_return done ? CommandResult::Ok : fail(ctx, done.error());
  }

  // The folder's entries (`refresh`: the listing was asked for afresh).
  virtual Task<FolderEntries> list_whole(const CommandContext& ctx, const core::ServerPath& folder,
                                         bool refresh) = 0;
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
