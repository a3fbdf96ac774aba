#pragma once
// The family base of the drives and servers that address every item by its path (Koofr, Yandex
// Disk, pCloud, HiDrive, Mail.ru, Files.com, Jottacloud, Dropbox, OneDrive, Shade, WebDAV, HDFS,
// Azure Files, NetStorage, Sia, Seafile): an operation is one request naming a path, so there is no
// path cache and a leaf writes only its requests.
//
//   list:     the base's flow around list_folder (every entry of every page)
//   download, upload: the base's frames around prepare_download and send_file; an upload
//             whose folder may be missing makes it first (make_upload_folder)
//   mkdir:    the base's chain; each level is looked at first (stat_path), so a file on the
//             way is refused with the base's sentence and only missing folders are made
//   rename:   with stat_path and rename_looks_at_target set, the base's flow refuses an
//             item at the target before move
//   delete, rmdir: the family's delete_file and remove_folder over remove_path, which is told
//             whether a file or a folder goes; an rmdir first asks path_holds_entries and
//             refuses a folder that holds anything (refuse_full_folder, in the service's
//             sentence of sentences.hpp). A
//             service whose server itself refuses to remove a folder that holds anything
//             writes the two removals (delete_file, remove_folder) as its requests instead.
// `send` and `send_checked` are the signed request of a method, an address and a JSON body
// that these services share.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cloud/cloud_backend.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/request.hpp"

namespace quillon::engine::cloud {

// What a path names on the server.
enum class PathKind : std::uint8_t { None, File, Folder };

class PathDriveBackend : public CloudBackend {
 public:
  using CloudBackend::CloudBackend;

 protected:
  // What stands at the path, by one request; the default reads the listing of the folder above
  // (CloudBackend::item_at).
  virtual Task<CloudResult<PathKind>> stat_path(const CommandContext& ctx,
                                                const std::vector<std::string>& path);

  // The family's removals: delete_file is remove_path of the file's path; remove_folder refuses
  // a folder path_holds_entries finds anything in (refuse_full_folder: Failed after the
  // service's sentence),
  // else it is remove_path of the folder's path. A service whose removals are of another shape
  // overrides them.
  Task<CommandResult> delete_file(const CommandContext& ctx, const core::ServerPath& directory,
                                  const std::string& name) override;
  Task<CommandResult> remove_folder(const CommandContext& ctx,
                                    const core::ServerPath& folder) override;
  // Removes the item at the path, a file or an empty folder as `kind` says (its failure
  // logged). The default refuses as the base's delete_file does.
  virtual Task<CloudResult<void>> remove_path(const CommandContext& ctx,
                                              const std::vector<std::string>& path, PathKind kind);
  // Whether the folder holds anything. The default lists it whole (list_folder).
  virtual Task<CloudResult<bool>> path_holds_entries(const CommandContext& ctx,
                                                     const core::ServerPath& folder);

  // stat_path as the base's hooks want it: the item named by its path.
  Task<CloudResult<std::optional<CachedItem>>> look_up_child(const CommandContext& ctx,
                                                             const std::vector<std::string>& path,
                                                             const CachedItem& parent) override;
  Task<CloudResult<std::optional<CachedItem>>> item_at(
      const CommandContext& ctx, const std::vector<std::string>& path) override;

  // Makes the folder an upload goes into, with every folder missing above it
  // (make_folder_chain), where the request asks for its folders and neither the session's
  // listing of the folder (one not of a folder found absent) nor this backend's last such
  // upload (upload_folder_seen_, seen_fresh_enough for the request) shows it there: before the
  // upload's first request, since one that carries the file's bytes is refused for a missing
  // folder only once they have all gone.
  Task<CommandResult> make_upload_folder(const CommandContext& ctx, const TransferRequest& request);

  // A request of the signed-in service (send_authorized): `method` to `url`, with a JSON body
  // when one is given.
  Task<CloudResult<HttpReply>> send(const CommandContext& ctx, std::string_view method,
                                    std::string url, std::optional<std::string> json_body = {});
  // send, then cloud_check_status.
  Task<CloudResult<HttpReply>> send_checked(const CommandContext& ctx, std::string_view method,
                                            std::string url,
                                            std::optional<std::string> json_body = {});
};

}  // namespace quillon::engine::cloud
