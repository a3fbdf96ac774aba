#pragma once
// The family base of the drives that address every item by its path (Koofr, Yandex Disk,
// pCloud, HiDrive, Mail.ru, Files.com, Jottacloud, Dropbox): an operation is one request naming
// a path, so there is no path cache and a leaf writes only its requests.
//
//   list:     the base's flow around list_folder (every entry of every page)
//   download, upload: the base's frames around prepare_download and send_file
//   mkdir:    the base's chain; with stat_path each level is looked at first, so a file on the
//             way is refused with the base's sentence and only missing folders are made
//   rename:   with stat_path and move_refuses_existing_target false, the base's flow refuses an
//             item at the target before move
// `send` and `send_checked` are the signed request of a method, an address and a JSON body
// that these services share.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cloud/cloud_backend.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/helpers.hpp"

namespace quillon::engine::cloud {

// What a path names on the server.
enum class PathKind : std::uint8_t { None, File, Folder };

class PathDriveBackend : public CloudBackend {
 public:
  using CloudBackend::CloudBackend;

 protected:
  // What stands at the path, by one request; the default asks nothing and answers None, so the
  // mkdir chain hands every folder to make_folder, which answers for one that is there already.
  virtual Task<CloudResult<PathKind>> stat_path(const CommandContext& ctx,
                                                const std::vector<std::string>& path);

  // stat_path as the base's hooks want it: the item named by its path.
  Task<CloudResult<std::optional<CachedItem>>> look_up_child(const CommandContext& ctx,
                                                             const std::vector<std::string>& path,
                                                             const CachedItem& parent) override;
  Task<CloudResult<std::optional<CachedItem>>> item_at(
      const CommandContext& ctx, const std::vector<std::string>& path) override;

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
