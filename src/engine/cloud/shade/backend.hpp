#pragma once
// The Shade backend (protocol 60): one drive of a Shade account, named by its drive ID, reached
// through the service's file-system interface by path. The account's API key is exchanged at
// the account interface for a short-lived sign-in token (a JWT whose "exp" says when it ends),
// renewed two minutes before that and after a 401. File data moves through links the service
// hands out (a download link in the body of a 307, a storage link per upload part), which are
// fetched without the token.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/cloud/list_items.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/path_drive.hpp"

namespace quillon::engine::cloud::shade {

// The service's hosts; tests point them at a fake.
struct ShadeHosts {
  std::string fs = "fs.shade.inc";    // the file-system interface, the site's default host
  std::string api = "api.shade.inc";  // the account interface that issues sign-in tokens
};

struct ShadeBaseUrls {
  std::string fs;
  std::string api;
};
// The two base URLs of a site's host (every trailing "/" removed): a host with "://" is both,
// as typed; another host but the file-system host (in any case) is both over https, with the
// port unless it is 0 or 443; no host, or the file-system host, gives the service's pair.
ShadeBaseUrls shade_base_urls(std::string_view host, std::uint16_t port, const ShadeHosts& hosts);

// The "exp" of a sign-in token: its second dot-separated part, trailing "=" dropped, read as
// strict unpadded base64url of a JSON object whose "exp" is a number (a fraction cut toward
// zero, saturating at the 64-bit limits); none when anything of that is missing.
std::optional<std::int64_t> shade_token_expiry(std::string_view token);

// The part size of an upload: the setting held between 5 MiB and 5 GiB, raised so that the file
// needs at most 10000 parts.
std::uint64_t shade_part_size(std::uint64_t setting, std::uint64_t file_size);

// A path as the service names it: the segments (and the name) joined by "/", no leading "/";
// the root is the empty text.
std::string shade_path_text(const std::vector<std::string>& segments,
                            std::optional<std::string_view> name = std::nullopt);

// The listing of `folder` (a path text), a JSON array read on demand: how many elements it
// holds, and the items of those that are objects with a text "path" (its name what follows the
// folder's path, trailing and leading "/" aside; the part after the last "/" for a path outside
// the folder), "type" "tree" (a folder) or "file" (with "size" when it is a whole number from
// 0), "mtime" in milliseconds; none for a draft or anything else. `array` is false (nothing
// read) when the reply is no array. The reader's reason when the reply is no JSON.
struct ShadeListing {
  bool array = false;
  std::size_t elements = 0;
  std::vector<CloudListItem> items;
};
std::expected<ShadeListing, std::string> shade_read_listing(std::string& text,
                                                            std::string_view folder);

// The headers a part link names that the part's request may carry: text values only, never
// Content-Length, Host or Transfer-Encoding (the request sets those itself), in key order.
std::vector<std::pair<std::string, std::string>> shade_part_headers(const nlohmann::json& headers);

class ShadeBackend final : public PathDriveBackend {
 public:
  ShadeBackend() : PathDriveBackend(cloud_service(core::kProtocolShade)) {}

  void set_hosts(ShadeHosts hosts) { hosts_ = std::move(hosts); }
  const ShadeBaseUrls& base_urls() const { return urls_; }
  std::int64_t token_expiry() const { return token_expiry_; }

 protected:
  Task<CommandResult> configure(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  Task<CloudResult<std::vector<DirEntry>>> list_folder(const CommandContext& ctx,
                                                       const core::ServerPath& folder) override;
  Task<CommandResult> prepare_download(const CommandContext& ctx, const TransferRequest& request,
                                       CloudDownload& download) override;
  // No level of a mkdir is looked at first: that would cost a listing of the folder above per
  // level, where make_folder answers for a folder there already.
  Task<CloudResult<std::optional<CachedItem>>> look_up_child(const CommandContext& ctx,
                                                             const std::vector<std::string>& path,
                                                             const CachedItem& parent) override {
    return CloudBackend::look_up_child(ctx, path, parent);
  }
  Task<CloudResult<std::string>> make_folder(const CommandContext& ctx,
                                             const std::vector<std::string>& path,
                                             const CachedItem& parent) override;
  // One request removes a file or an empty folder.
  Task<CloudResult<void>> remove_path(const CommandContext& ctx,
                                      const std::vector<std::string>& path, PathKind kind) override;
  // Whether the listing holds any element at all: a draft keeps the folder too.
  Task<CloudResult<bool>> path_holds_entries(const CommandContext& ctx,
                                             const core::ServerPath& folder) override;
  Task<CommandResult> move(const CommandContext& ctx, const core::ServerPath& from_dir,
                           std::string_view from_name, const core::ServerPath& to_dir,
                           std::string_view to_name) override;
  void authorize(HttpRequest& request) const override;
  std::optional<Task<CloudResult<void>>> sign_in_renewal(const CommandContext& ctx) override {
    return renew_sign_in(ctx);
  }
  Task<CloudResult<void>> renew_sign_in(const CommandContext& ctx);

 private:
  // A token that is good for two more minutes, else a new one (always with `force`).
  Task<CloudResult<void>> ensure_token(const CommandContext& ctx, bool force);
  // The file-system URL of an api path ("fs/listdir?path=...").
  std::string fs_url(std::string_view api_path) const;
  // One file-system request with the token, whatever its status; a JSON body when given.
  Task<CloudResult<HttpReply>> shade_request(const CommandContext& ctx, std::string method,
                                             std::string api_path,
                                             const nlohmann::json* body = nullptr);
  // shade_request, then the status check.
  Task<CloudResult<HttpReply>> shade_request_checked(const CommandContext& ctx, std::string method,
                                                     std::string api_path,
                                                     const nlohmann::json* body = nullptr);
  // The folder's listing as the service sends it (a JSON array).
  Task<CloudResult<ShadeListing>> list_folder(const CommandContext& ctx, std::string path);
  Task<CommandResult> send_file(const CommandContext& ctx, const TransferRequest& request,
                                const LocalFileMetadata& local) override;

  ShadeHosts hosts_;
  ShadeBaseUrls urls_;
  std::string drive_id_;
  std::string api_key_;
  std::string token_;
  std::int64_t token_expiry_ = 0;
};

}  // namespace quillon::engine::cloud::shade
