#pragma once
// The Koofr backend (protocol 22): one mount of an account on Koofr, Digi Storage or another
// service with the same interface, signed in with the e-mail address and an app password sent
// as Basic authentication on every request. Items are named by path within the mount; file
// contents go through the content interface ("/content/api/v2/...").
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cloud/path_drive.hpp"
#include "engine/cloud/request_bodies.hpp"

namespace quillon::engine::cloud::koofr {

// The services' hosts; tests point them at a fake.
struct KoofrHosts {
  std::string koofr = "app.koofr.net";
  std::string digistorage = "storage.rcs-rds.ro";
};

// The base address: the provider's host for an empty site host, else the site's host with its
// scheme (https unless "http://") and a port that is not the scheme's default.
std::string koofr_base_url(std::string_view site_host, std::uint16_t port,
                           std::string_view provider, const KoofrHosts& hosts);
// The address of an operation of the file ("list", "info", "folder", "remove", "move") or the
// content ("get", "put") interface. A pair named "overwriteIgnoreNonexisting" with an empty
// value is written as the bare key.
std::string koofr_api_url(std::string_view base, std::string_view mount_id, bool content,
                          std::string_view operation, const std::vector<QueryPair>& pairs);
// An item of a listing's "files"; none without a text "name".
std::optional<DirEntry> koofr_read_item(const nlohmann::json& item);
// The mount a site opens: the one with that id, else (no id) the primary one; none without.
std::optional<nlohmann::json> koofr_pick_mount(const nlohmann::json& reply, std::string_view id);

class KoofrBackend final : public PathDriveBackend {
 public:
  KoofrBackend() : PathDriveBackend(cloud_service(core::kProtocolKoofr)) {}

  void set_hosts(KoofrHosts hosts) { hosts_ = std::move(hosts); }
  const std::string& base_url() const { return base_url_; }
  const std::string& mount_id() const { return mount_id_; }

 protected:
  Task<CommandResult> configure(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  Task<CloudResult<std::vector<DirEntry>>> list_folder(const CommandContext& ctx,
                                                       const core::ServerPath& folder) override;
  Task<CommandResult> prepare_download(const CommandContext& ctx, const TransferRequest& request,
                                       CloudDownload& download) override;
  Task<CommandResult> send_file(const CommandContext& ctx, const TransferRequest& request,
                                const LocalFileMetadata& local) override;
  Task<CloudResult<PathKind>> stat_path(const CommandContext& ctx,
                                        const std::vector<std::string>& path) override;
  Task<CloudResult<std::string>> make_folder(const CommandContext& ctx,
                                             const std::vector<std::string>& path,
                                             const CachedItem& parent) override;
  Task<CloudResult<void>> remove_path(const CommandContext& ctx,
                                      const std::vector<std::string>& path, PathKind kind) override;
  Task<CloudResult<bool>> path_holds_entries(const CommandContext& ctx,
                                             const core::ServerPath& folder) override;
  Task<CommandResult> move(const CommandContext& ctx, const core::ServerPath& from_dir,
                           std::string_view from_name, const core::ServerPath& to_dir,
                           std::string_view to_name) override;
  void authorize(HttpRequest& request) const override;

 private:
  std::string url(bool content, std::string_view operation,
                  const std::vector<QueryPair>& pairs) const {
    return koofr_api_url(base_url_, mount_id_, content, operation, pairs);
  }

  KoofrHosts hosts_;
  std::string base_url_;
  std::string user_;
  std::string password_;
  std::string mount_id_;
};

}  // namespace quillon::engine::cloud::koofr
