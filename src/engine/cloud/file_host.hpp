#pragma once
// The family base of the file hosts that take uploads as forms (1Fichier, Gofile, Uloz.to,
// FileLu, Pixeldrain): the transfers are fixed flows around two hooks, so a host writes only
// how it names a file's download and how it sends a file.
//
//   download: "Downloading {path}", prepare_download (the file found, the download's size,
//             sender and error reader filled in), the download with its resume rules, "Transfer
//             complete" also for a local copy that was complete already
//   upload:   "Uploading {local path}", the local file's size and time, send_file (the folder,
//             the host's upload server and form, its confirmation, then any earlier file of the
//             name removed), "Transfer complete"
// Both drop the client on kind 4. `usable_link` and `link_get` are the steps the hosts' links
// share: a download link refused with the host's sentence unless it is http or https, and the
// GET of a link with the sign-in only where the host lets its token go. Hosts that keep folder
// ids in a path cache (1Fichier, Gofile, Uloz.to) write find_folder and make_folder: the base's
// mkdir chain looks each folder up and makes the missing ones, and `folder_id` is the id of a
// folder an operation names.
#include <optional>
#include <string>
#include <string_view>

#include "engine/cloud/cloud_backend.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/helpers.hpp"
#include "engine/cloud/path_cache.hpp"

namespace quillon::engine::cloud {

class FileHostBackend : public CloudBackend {
 protected:
  using CloudBackend::CloudBackend;

  Task<CommandResult> download(const CommandContext& ctx, const TransferRequest& request) override;
  Task<CommandResult> upload(const CommandContext& ctx, const TransferRequest& request) override;

  // Finds the file and fills in the download (cloud_download_for of the request): its size
  // where the request knows none and the host names it, its sender and, where the host reads
  // failed replies itself, its error reader. A failure is logged.
  virtual Task<CommandResult> prepare_download(const CommandContext& ctx,
                                               const TransferRequest& request,
                                               CloudDownload& download) = 0;
  // Sends the local file (its size and time in `local`) to the request's folder; a file of the
  // name there before goes only once the new one is confirmed. A failure is logged.
  virtual Task<CommandResult> send_file(const CommandContext& ctx, const TransferRequest& request,
                                        const LocalFileMetadata& local) = 0;
  // The host's name in its sentences ("Gofile").
  virtual std::string_view host_name() const = 0;

  // The download link a reply names, when it is an http or https address (https alone with
  // `https_only`); none after "{host} didn't give a download link for this file.".
  std::optional<std::string> usable_link(const CommandContext& ctx,
                                         const std::optional<std::string>& link,
                                         bool https_only = false) const;
  // A GET of the link on the connection's client, with the sign-in (authorize) when
  // `with_sign_in`; NotConnected without a client.
  CloudResult<HttpRequest> link_get(const std::string& url, bool with_sign_in) const;

  // The folder `name` in `parent`, as the host lists it; none when it shows none. The default
  // knows of none.
  virtual Task<CloudResult<std::optional<CachedItem>>> find_folder(const CommandContext& ctx,
                                                                   const CachedItem& parent,
                                                                   std::string_view name);
  // The id of the folder at the path, each folder not in `cache` looked up through
  // find_folder; a missing one is made through the mkdir chain with `make_missing`, else the
  // result is Error after "Folder {path} not found".
  Task<CloudResult<std::string>> folder_id(const CommandContext& ctx, PathCache& cache,
                                           const core::ServerPath& folder, bool make_missing);

  // The mkdir chain's lookup is find_folder; below a folder made just now it asks nothing.
  Task<CloudResult<std::optional<CachedItem>>> look_up_child(const CommandContext& ctx,
                                                             const std::vector<std::string>& path,
                                                             const CachedItem& parent) override;
  bool skips_lookups_below_made() const override { return true; }
};

}  // namespace quillon::engine::cloud
