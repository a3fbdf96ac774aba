#pragma once
// The 1Fichier backend (protocol 48): an account reached through its JSON API with the user's
// API key as bearer token. Folders are numeric ids (the root is 0) found by listing each
// folder's sub-folders and kept in the path cache; files are named by their download links
// and several may share a name. Uploads go to an upload server the API names, which must be
// one of the service's own; downloads fetch a one-time link without the key.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/compare.hpp"
#include "engine/cloud/cloud_backend.hpp"
#include "engine/cloud/file_host.hpp"
#include "engine/cloud/path_cache.hpp"

namespace quillon::engine::cloud::fichier {

// The service's hosts; tests point them at a fake.
struct FichierHosts {
  std::string api = "api.1fichier.com";
  std::string web = "1fichier.com";  // the web domain: named in messages, holds the upload servers
  std::uint16_t upload_port = 0;     // the upload servers' port; 0: https's own
};

// Whether an upload server's name is one of the service's: ASCII letters, digits, "-" and "."
// only, ending in "." and the web domain (so no port, scheme or path, and not the bare domain).
bool fichier_is_own_host(std::string_view host, std::string_view domain);

// The service's error number in a failure's reason: up to three digits right after its first
// "#"; none when there is no "#" or no digit follows the first one.
std::optional<int> fichier_error_number(std::string_view reason);

// A file as the backend needs it: its link (its identity in later requests) and its size.
struct FichierFile {
  std::string url;
  std::optional<std::uint64_t> size;

  friend bool operator==(const FichierFile&, const FichierFile&) = default;
};
// A file object: none without a text "url"; "size" only when it is a non-negative integer.
std::optional<FichierFile> fichier_json_size(const nlohmann::json& item);
// The files of an "items" array whose "filename" is exactly `name`, in the array's order.
std::vector<FichierFile> fichier_records_by_name(const nlohmann::json& items,
                                                 std::string_view name);
// A listing time ("%Y-%m-%d %H:%M:%S", UTC, surrounding blanks allowed); none otherwise.
std::optional<core::FileTime> fichier_time(const nlohmann::json& value);

class FichierBackend final : public FileHostBackend {
 public:
  FichierBackend();

  Task<CommandResult> run_delete_files(const CommandContext& ctx, const core::ServerPath& directory,
                                       const std::vector<std::string>& names) override;

  void set_hosts(FichierHosts hosts) { hosts_ = std::move(hosts); }
  const std::string& api_url() const { return api_url_; }
  const std::optional<std::string>& custom_origin() const { return custom_origin_; }

 protected:
  Task<CommandResult> configure(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  Task<CloudResult<std::vector<DirEntry>>> list_folder(const CommandContext& ctx,
                                                       const core::ServerPath& folder) override;
  Task<CommandResult> prepare_download(const CommandContext& ctx, const TransferRequest& request,
                                       CloudDownload& download) override;
  Task<CommandResult> send_file(const CommandContext& ctx, const TransferRequest& request,
                                const LocalFileMetadata& local) override;
  Task<CommandResult> remove_folder(const CommandContext& ctx,
                                    const core::ServerPath& folder) override;
  Task<CommandResult> move(const CommandContext& ctx, const core::ServerPath& from_dir,
                           std::string_view from_name, const core::ServerPath& to_dir,
                           std::string_view to_name) override;
  void authorize(HttpRequest& request) const override;
  Task<CloudResult<std::optional<CachedItem>>> find_folder(const CommandContext& ctx,
                                                           const CachedItem& parent,
                                                           std::string_view name) override;
  Task<CloudResult<std::string>> make_folder(const CommandContext& ctx,
                                             const std::vector<std::string>& path,
                                             const CachedItem& parent) override;

 private:
  // Sends the request `build` makes and judges the reply: its JSON value (null for an empty
  // body), or the failure in 1Fichier's words. Flood protection is waited out.
  Task<CloudResult<nlohmann::json>> send(const CommandContext& ctx, const RequestBuilder& build);
  // A POST of a JSON body to an API path.
  Task<CloudResult<nlohmann::json>> api_call(const CommandContext& ctx, std::string_view path,
                                             const nlohmann::json& body);
  // The "sub_folders" or "items" of a folder; empty when the reply has none.
  Task<CloudResult<nlohmann::json>> list_subfolders(const CommandContext& ctx, std::int64_t id);
  Task<CloudResult<nlohmann::json>> list_files(const CommandContext& ctx, std::int64_t id);
  // The folder's id, missing folders made when `create` is set.
  Task<CloudResult<std::int64_t>> resolve_folder(const CommandContext& ctx,
                                                 const core::ServerPath& folder, bool create);
  // The files of that name in the folder; the first of them, else Failed after "File {} not
  // found".
  Task<CloudResult<std::vector<FichierFile>>> find_files_named(const CommandContext& ctx,
                                                               const core::ServerPath& folder,
                                                               std::string_view name);
  Task<CloudResult<FichierFile>> find_file(const CommandContext& ctx,
                                           const core::ServerPath& folder, std::string_view name);
  Task<CloudResult<void>> remove_file(const CommandContext& ctx, const std::string& url);
  // A one-time link to the file's content.
  Task<CloudResult<std::string>> download_link(const CommandContext& ctx, const std::string& url);

  FichierHosts hosts_;
  std::string api_url_;
  std::string api_key_;
  std::optional<std::string> custom_origin_;
  bool use_cdn_ = false;
};

}  // namespace quillon::engine::cloud::fichier
