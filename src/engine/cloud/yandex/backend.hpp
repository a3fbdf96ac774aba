#pragma once
// The Yandex Disk backend (protocol 21): the disk REST interface, signed in through the browser
// with the user's own app, every request authorised as "OAuth {token}". Items are addressed by
// their disk path ("disk:/..." or, for an app that sees only its own folder, "app:/...");
// content moves to and from transfer links on other hosts of the service, and deletes and
// moves may finish later, behind an operation link that is polled.
#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/compare.hpp"
#include "engine/cloud/path_drive.hpp"
#include "engine/cloud/request_bodies.hpp"

namespace quillon::engine::cloud::yandex {

// The service's hosts; tests point them at a fake.
struct YandexHosts {
  std::string api = "cloud-api.yandex.net";
  std::string oauth = "oauth.yandex.com";
};

// Where a site's requests go.
struct YandexEndpoints {
  std::string api_base;   // ... "/v1/disk"
  std::string token_url;  // ... "/token"
  friend bool operator==(const YandexEndpoints&, const YandexEndpoints&) = default;
};
// The built-in endpoints for an empty host or the API's own (any case); else the site's origin
// (https unless "http://", its port when it has one).
YandexEndpoints yandex_endpoints(std::string_view site_host, std::uint16_t port,
                                 const YandexHosts& hosts);

// base + path + "?" + the pairs, both sides of each percent-encoded.
std::string yandex_api_url(std::string_view base, std::string_view path,
                           const std::vector<QueryPair>& pairs);
// root + "/" + the segments joined with "/", then "/" + name when given.
std::string yandex_disk_path(std::string_view root, const std::vector<std::string>& segments,
                             std::optional<std::string_view> name = std::nullopt);
// Scheme, host and a port other than the scheme's default, normalised; none when the text is
// no URL with a host.
std::optional<std::string> yandex_origin_url(std::string_view text);
// Whether a transfer link may be used: https, or http when the API itself is plain http.
bool yandex_link_trusted(std::string_view api_base, std::string_view link);

// One resource of a listing; none without a text "name" or a "type" of "dir" or "file".
std::optional<DirEntry> yandex_read_resource(const nlohmann::json& item);
// The time stored with an upload: RFC 3339 in UTC with nine fraction digits and "Z".
std::string yandex_time_text(core::FileTime time);

// How many status requests an operation gets, one second apart.
inline constexpr int kOperationPolls = 600;
inline constexpr std::uint64_t kListingPageSize = 1000;

class YandexBackend final : public PathDriveBackend {
 public:
  YandexBackend() : PathDriveBackend(cloud_service(core::kProtocolYandex)) {}

  void set_hosts(YandexHosts hosts) { hosts_ = std::move(hosts); }
  void set_sign_in_settings(SignInSettings settings) { sign_in_settings_ = std::move(settings); }
  const YandexEndpoints& endpoints() const { return endpoints_; }
  const std::string& path_root() const { return path_root_; }

 protected:
  Task<CommandResult> configure(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  Task<CloudResult<std::vector<DirEntry>>> list_folder(const CommandContext& ctx,
                                                       const core::ServerPath& folder) override;
  // One resource request of the path: the folder above is not listed.
  Task<CloudResult<PathKind>> stat_path(const CommandContext& ctx,
                                        const std::vector<std::string>& path) override;
  Task<CommandResult> prepare_download(const CommandContext& ctx, const TransferRequest& request,
                                       CloudDownload& download) override;
  Task<CommandResult> send_file(const CommandContext& ctx, const TransferRequest& request,
                                const LocalFileMetadata& local) override;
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
  // The link of a transfer request and the whole reply; Failed when the link is not trusted.
  Task<CloudResult<std::pair<std::string, nlohmann::json>>> transfer_link(
      const CommandContext& ctx, std::string_view path, const std::vector<QueryPair>& pairs);
  // transfer_link's reading of its reply, its status checked.
  Task<CloudResult<std::pair<std::string, nlohmann::json>>> read_transfer_link(
      const CommandContext& ctx, HttpReply reply);
  // Success at once, or after the operation a 202 reply names has finished.
  Task<CloudResult<void>> finish_operation(const CommandContext& ctx, HttpReply reply);
  Task<CloudResult<void>> wait_operation(const CommandContext& ctx, const std::string& link);
  std::string disk_path(const std::vector<std::string>& segments,
                        std::optional<std::string_view> name = std::nullopt) const {
    return yandex_disk_path(path_root_, segments, name);
  }

  YandexHosts hosts_;
  SignInSettings sign_in_settings_;
  YandexEndpoints endpoints_;
  std::string path_root_ = "disk:";
};

}  // namespace quillon::engine::cloud::yandex
