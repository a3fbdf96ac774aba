#pragma once
// The OneDrive backend (protocol 16): one OneDrive or SharePoint drive through Microsoft Graph
// v1.0 in one of Microsoft's national clouds, signed in with OAuth 2 in the browser. The drive
// is the site's "drive_id" or the user's own; items are addressed by path (items.hpp), names
// in their stored form (names.hpp), failures read as Graph words them (errors.hpp). A 401 is
// renewed once per request, and only while a refresh token is held.
#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cloud/onedrive/clouds.hpp"
#include "engine/cloud/onedrive/items.hpp"
#include "engine/cloud/path_drive.hpp"

namespace quillon::engine::cloud::onedrive {

// Upload parts are multiples of this.
inline constexpr std::uint64_t kUploadUnit = 327'680;  // 320 KiB
inline constexpr std::uint64_t kMaxUploadPart = 60ull << 20;
// How long the session of a failed upload is given to be removed.
inline constexpr std::chrono::seconds kSessionRemovalLimit{10};
// A failed part is sent again at most this many times in a row.
inline constexpr unsigned kPartRetries = 3;

// The part size of the "chunk_size" setting (whole MiB, default 10): at most 60 MiB, rounded
// down to a multiple of 320 KiB, at least 320 KiB.
std::uint64_t onedrive_part_size(const core::Server& site);

// The offset a session reports as its first expected range ("{from}-" or "{from}-{to}");
// none when it reads otherwise.
std::optional<std::uint64_t> onedrive_expected_offset(const nlohmann::json& session);

class OneDriveBackend final : public PathDriveBackend {
 public:
  OneDriveBackend();
  // The clouds' origins and the browser sign-in's settings (tests point both at fakes).
  explicit OneDriveBackend(NationalClouds clouds, SignInSettings sign_in = {});

  const DriveAddress& drive() const { return drive_; }
  const std::string& drive_type() const { return drive_type_; }
  const RemoteFolders& remote_folders() const { return remote_; }

 protected:
  Task<CommandResult> configure(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  // Where the current operation began on the cloud clock: a transfer's closing line says how
  // long it took from its first line, which the frames say just before.
  Task<CommandResult> begin_operation(const CommandContext& ctx) override;
  // Every page of the folder's children; the shared folders among them are noted (remote_).
  Task<CloudResult<std::vector<DirEntry>>> list_folder(const CommandContext& ctx,
                                                       const core::ServerPath& folder) override;
  // One GET of the item: the folder above is not listed.
  Task<CloudResult<PathKind>> stat_path(const CommandContext& ctx,
                                        const std::vector<std::string>& path) override;
  Task<CommandResult> prepare_download(const CommandContext& ctx, const TransferRequest& request,
                                       CloudDownload& download) override;
  Task<CommandResult> send_file(const CommandContext& ctx, const TransferRequest& request,
                                const LocalFileMetadata& local) override;
  // "Transfer complete, {} bytes in {} seconds"; downloads too end with "Transfer cancelled"
  // or "Transfer failed".
  void log_transfer_end(const CommandContext& ctx, const TransferEnding& ending) const override;
  // Nothing is looked up before a folder is made: make_folder reads a taken name itself.
  Task<CloudResult<std::optional<CachedItem>>> look_up_child(const CommandContext& ctx,
                                                             const std::vector<std::string>& path,
                                                             const CachedItem& parent) override;
  Task<CloudResult<std::string>> make_folder(const CommandContext& ctx,
                                             const std::vector<std::string>& path,
                                             const CachedItem& parent) override;
  // To the recycle bin, or for good with "hard_delete".
  Task<CloudResult<void>> remove_path(const CommandContext& ctx,
                                      const std::vector<std::string>& path, PathKind kind) override;
  // One child asked for: every child counts, OneNote notebooks too, which listings leave out.
  Task<CloudResult<bool>> path_holds_entries(const CommandContext& ctx,
                                             const core::ServerPath& folder) override;
  std::optional<Task<CloudResult<void>>> sign_in_renewal(const CommandContext& ctx) override;

 private:
  Task<CommandResult> move(const CommandContext& ctx, const core::ServerPath& from_dir,
                           std::string_view from_name, const core::ServerPath& to_dir,
                           std::string_view to_name) override;
  // One Graph call: the JSON body (compact, keys in order) when given, the reply's body as a
  // JSON value (null when empty), failures as Graph words them. `status` receives the reply's
  // status when one came.
  Task<CloudResult<nlohmann::json>> graph(const CommandContext& ctx, std::string method,
                                          std::string url, const nlohmann::json* body = nullptr,
                                          std::uint16_t* status = nullptr);
  // A GET whose reply's text comes back unread (a listing's page).
  Task<CloudResult<std::string>> graph_get_text(const CommandContext& ctx, std::string url);
  // The item's URL, after looking up the first segment of a path on a personal drive once:
  // a folder shared by someone else addresses everything below it on the sharer's drive.
  Task<CloudResult<std::string>> resolve_item_url(const CommandContext& ctx,
                                                  const std::vector<std::string>& segments,
                                                  std::string_view suffix);
  std::string item_url(const std::vector<std::string>& segments, std::string_view suffix) const {
    return onedrive_item_url(drive_, remote_, segments, suffix);
  }
  Task<CommandResult> upload_parts(const CommandContext& ctx, const std::string& local_path,
                                   std::uint64_t size, const std::string& upload_url);
  bool hard_delete() const;

  NationalClouds clouds_;
  SignInSettings sign_in_settings_;
  DriveAddress drive_;
  std::string drive_type_;
  RemoteFolders remote_;
  std::chrono::system_clock::time_point began_{};
  // The bytes the last download wrote since its body last started (again).
  std::uint64_t received_ = 0;
};

}  // namespace quillon::engine::cloud::onedrive
