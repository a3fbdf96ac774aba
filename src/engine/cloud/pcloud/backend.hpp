#pragma once
// The pCloud backend (protocol 20): a pCloud account in one of the service's two regions,
// signed in through the browser with the user's own app, reached through the JSON method
// interface by path. Every reply carries a "result" number that is 0 on success; downloads
// come from the content host a link request names.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/compare.hpp"
#include "engine/cloud/path_drive.hpp"
#include "engine/cloud/request_bodies.hpp"

namespace quillon::engine::cloud::pcloud {

// The service's hosts; tests point them at a fake.
struct PCloudHosts {
  std::string us_api = "api.pcloud.com";
  std::string eu_api = "eapi.pcloud.com";
  std::string web = "my.pcloud.com";  // where the browser signs in
  std::string domain = "pcloud.com";  // of the API and content hosts
};

// A name below the domain made of labels of ASCII letters, digits and inner "-"; any case.
bool is_pcloud_host(std::string_view text, std::string_view domain);

// The API base of a site: the region's host over https when the host is empty or one of the
// service's own, else the site's host with its scheme (https unless "http://") and port.
std::string pcloud_api_base(std::string_view site_host, std::uint16_t port, std::string_view region,
                            const PCloudHosts& hosts);

// "/" and each segment, then "/" and the name when given; "/" for the root.
std::string pcloud_path_text(const std::vector<std::string>& segments,
                             std::optional<std::string_view> name = std::nullopt);

// A reply's non-zero "result" (an integer of 64 bits); none for 0, no number or no object.
std::optional<std::int64_t> pcloud_result_code(const nlohmann::json& reply);
// A reply's non-zero "result", after "pCloud error {result}: {error}" (and for 2008 "Your pCloud
// storage is full.") is logged; none when the reply is no failure.
std::optional<std::int64_t> pcloud_check_reply(const CommandContext& ctx,
                                               const nlohmann::json& reply);
// What an API error number means to the engine.
CommandResult pcloud_api_error_kind(std::int64_t result);

// One item of a folder's "contents"; none without a text "name".
std::optional<DirEntry> pcloud_parse_item(const nlohmann::json& item);
// Appends the entries of a "contents" array (none: nothing).
void pcloud_append_items(std::vector<DirEntry>& entries, const nlohmann::json* contents);

// The address of a download link's host and path: none when the host is neither one of the
// service's nor the API's own. Hosts trusted through the domain are always fetched over https;
// the API's own host keeps the API's scheme.
std::optional<std::string> pcloud_download_url(std::string_view api_base, std::string_view host,
                                               std::string_view path, std::string_view domain);

// The query of an upload: path, filename, nopartial and mtime (left out before 1970).
std::vector<QueryPair> pcloud_upload_query(const std::vector<std::string>& folder,
                                           std::string_view name,
                                           std::optional<core::FileTime> modified);

// A failed call: the API's error number, or none for a failure of the request itself.
struct PCloudError {
  std::optional<std::int64_t> result;
  CommandResult kind = CommandResult::Failed;
};
template <class T>
using PCloudResult = std::expected<T, PCloudError>;

class PCloudBackend final : public PathDriveBackend {
 public:
  PCloudBackend() : PathDriveBackend(cloud_service(core::kProtocolPCloud)) {}

  void set_hosts(PCloudHosts hosts) { hosts_ = std::move(hosts); }
  // Browser sign-in settings (tests bring their own browser).
  void set_sign_in_settings(SignInSettings settings) { sign_in_settings_ = std::move(settings); }
  const std::string& api_base() const { return api_base_; }

  // One API method called with its pairs as the query; the reply checked for its "result".
  Task<PCloudResult<nlohmann::json>> api_call(const CommandContext& ctx, std::string_view method,
                                              std::string_view name,
                                              const std::vector<QueryPair>& pairs);

 protected:
  Task<CommandResult> configure(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  Task<CloudResult<std::vector<DirEntry>>> list_folder(const CommandContext& ctx,
                                                       const core::ServerPath& folder) override;
  Task<CommandResult> prepare_download(const CommandContext& ctx, const TransferRequest& request,
                                       CloudDownload& download) override;
  Task<CommandResult> send_file(const CommandContext& ctx, const TransferRequest& request,
                                const LocalFileMetadata& local) override;
  Task<CloudResult<std::string>> make_folder(const CommandContext& ctx,
                                             const std::vector<std::string>& path,
                                             const CachedItem& parent) override;
  Task<CommandResult> delete_file(const CommandContext& ctx, const core::ServerPath& directory,
                                  const std::string& name) override;
  Task<CommandResult> remove_folder(const CommandContext& ctx,
                                    const core::ServerPath& folder) override;
  Task<CommandResult> move(const CommandContext& ctx, const core::ServerPath& from_dir,
                           std::string_view from_name, const core::ServerPath& to_dir,
                           std::string_view to_name) override;

 private:
  // The failure's kind.
  static CommandResult fail(const PCloudError& error);

  PCloudHosts hosts_;
  SignInSettings sign_in_settings_;
  std::string api_base_;
  bool regional_ = false;
};

}  // namespace quillon::engine::cloud::pcloud
