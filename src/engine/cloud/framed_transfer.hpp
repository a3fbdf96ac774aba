#pragma once
// The middle class of the services whose transfers are the shared frames around two hooks: the
// drives that address items by path (path_drive.hpp) and the file hosts that take uploads as
// forms (file_host.hpp). A service writes how it names a file's download and how it sends a
// file; the flows are these:
//
//   download: begin_operation, "Downloading {path}", prepare_download (the download's sender,
//             and where the service names them its size, time reader and reader of failed
//             replies), the download with its resume rules ("Transfer complete" once the bytes
//             are in; also for a local copy complete already where announces_complete_copy)
//   upload:   the base's framed_upload around send_file ("Uploading {local path}",
//             begin_operation, the local file's size and time, send_file, the closing line)
// Both drop the client on kind 4.
#include <string_view>

#include "engine/cloud/cloud_backend.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/helpers.hpp"

namespace quillon::engine::cloud {

class FramedTransferBackend : public CloudBackend {
 protected:
  using CloudBackend::CloudBackend;

  Task<CommandResult> download(const CommandContext& ctx, const TransferRequest& request) final;
  Task<CommandResult> upload(const CommandContext& ctx, const TransferRequest& request) final;

  // Fills in the download (cloud_download_for of the request): its sender, and where the
  // service names them its size, its time reader and its reader of failed replies. A failure is
  // logged.
  virtual Task<CommandResult> prepare_download(const CommandContext& ctx,
                                               const TransferRequest& request,
                                               CloudDownload& download) = 0;
  // Sends the local file (its size and time in `local`) to the request's path; a file of the
  // name there before goes only once the new one is whole. A failure is logged.
  virtual Task<CommandResult> send_file(const CommandContext& ctx, const TransferRequest& request,
                                        const LocalFileMetadata& local) = 0;
  // Whether a download whose local copy was complete already says "Transfer complete" too.
  virtual bool announces_complete_copy() const { return false; }
};

}  // namespace quillon::engine::cloud
