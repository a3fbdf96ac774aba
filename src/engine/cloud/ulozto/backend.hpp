#pragma once
// The Uloz.to backend (protocol 52): a user's account reached through the service's JSON user
// API. Every API request carries the application token (X-Auth-Token) and, once signed in with
// the user name and password, the session token (X-User-Token); an expired session is signed
// in again once. Files and folders are slugs; folder paths are resolved by searching each
// parent and kept in the path cache. Uploads go to a link the service hands out, are checked
// by their MD5 (taken from the same read that sends the file), placed in their folder and
// confirmed before a file they replace is deleted.
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cloud/cloud_backend.hpp"
#include "engine/cloud/file_host.hpp"
#include "engine/cloud/path_cache.hpp"

namespace quillon::engine::cloud::ulozto {

// The service's hosts; tests point them at a fake.
struct UlozToHosts {
  std::string api = "apis.uloz.to";
  std::string domain = "uloz.to";  // download links below it may carry the tokens
};

// Listings come 500 items a page; a listing stops after this many pages (a million items),
// saying so.
inline constexpr std::size_t kUlozToMaxPages = 2000;

// The error number that says the session ran out, and the one of a folder that is gone.
inline constexpr std::int64_t kSessionExpired = 70001;
inline constexpr std::int64_t kFolderMissing = 30001;

// The listing entry of a folder or file item of a listing reply, under the name given.
DirEntry ulozto_entry(std::string name, const nlohmann::json& item, bool folder);

// A failed API request: its category and the service's error number (0 when it named none).
struct UlozToError {
  CommandResult kind = CommandResult::Failed;
  std::int64_t code = 0;
};
template <class T>
using UlozToResult = std::expected<T, UlozToError>;

class UlozToBackend final : public FileHostBackend {
 public:
  UlozToBackend();

  void set_hosts(UlozToHosts hosts) { hosts_ = std::move(hosts); }
  const std::string& api_base() const { return api_base_; }
  bool hard_delete() const { return hard_delete_; }

  // One API request: the parsed reply of a 2xx (null for an empty or non-JSON body), or the
  // failure with the service's error number, its sentence logged.
  Task<UlozToResult<nlohmann::json>> call(const CommandContext& ctx, std::string_view method,
                                          std::string path, const nlohmann::json* body = nullptr);

 protected:
  Task<CommandResult> configure(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  Task<CloudResult<std::vector<DirEntry>>> list_folder(const CommandContext& ctx,
                                                       const core::ServerPath& folder) override;
  Task<CommandResult> prepare_download(const CommandContext& ctx, const TransferRequest& request,
                                       CloudDownload& download) override;
  Task<CommandResult> send_file(const CommandContext& ctx, const TransferRequest& request,
                                const LocalFileMetadata& local) override;
  Task<CloudResult<void>> delete_file_record(const CommandContext& ctx,
                                             const nlohmann::json& file) override;
  Task<CommandResult> remove_folder(const CommandContext& ctx,
                                    const core::ServerPath& folder) override;
  Task<CommandResult> move(const CommandContext& ctx, const core::ServerPath& from_dir,
                           std::string_view from_name, const core::ServerPath& to_dir,
                           std::string_view to_name) override;
  void authorize(HttpRequest& request) const override;
  Task<CloudResult<std::optional<CachedItem>>> find_folder(const CommandContext& ctx,
                                                           const CachedItem& parent,
                                                           std::string_view name) override;
  Task<CloudResult<std::optional<nlohmann::json>>> find_file_record(const CommandContext& ctx,
                                                                    const std::string& folder_id,
                                                                    std::string_view name) override;
  Task<CloudResult<std::string>> make_folder(const CommandContext& ctx,
                                             const std::vector<std::string>& path,
                                             const CachedItem& parent) override;

 private:
  // Signs in with the user name and password: the whole reply.
  Task<CloudResult<nlohmann::json>> sign_in_session(const CommandContext& ctx);
  // The items of a folder's "folder-list" or "file-list", all pages joined.
  Task<CloudResult<std::vector<nlohmann::json>>> list_items(const CommandContext& ctx,
                                                            const std::string& slug,
                                                            std::string_view kind,
                                                            std::optional<std::string_view> search);
  // The first item of that exact name with a text slug among the items found by searching for
  // it in the folder's list of that kind.
  Task<CloudResult<std::optional<nlohmann::json>>> find_in_folder(const CommandContext& ctx,
                                                                  const std::string& slug,
                                                                  std::string_view kind,
                                                                  std::string_view name);
  Task<CloudResult<void>> delete_slug(const CommandContext& ctx, const std::string& slug);
  // The user's login as it goes into a path.
  std::string login_segment() const;

  UlozToHosts hosts_;
  std::string api_base_;
  std::string app_token_;
  std::string user_;
  std::string password_;
  std::string user_token_;
  bool hard_delete_ = false;
};

}  // namespace quillon::engine::cloud::ulozto
