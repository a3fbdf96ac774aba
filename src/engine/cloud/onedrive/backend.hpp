#pragma once
// The OneDrive backend (protocol 16): one OneDrive or SharePoint drive through Microsoft Graph
// v1.0 in one of Microsoft's national clouds, signed in with OAuth 2 in the browser. The drive
// is the site's "drive_id" or the user's own; items are addressed by path (items.hpp), names
// in their stored form (names.hpp), failures read as Graph words them (errors.hpp). A 401 is
// renewed once per request, and only while a refresh token is held.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cloud/cloud_backend.hpp"
#include "engine/cloud/onedrive/clouds.hpp"
#include "engine/cloud/onedrive/items.hpp"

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

class OneDriveBackend final : public CloudBackend {
 public:
  OneDriveBackend();
  // The clouds' origins and the browser sign-in's settings (tests point both at fakes).
  explicit OneDriveBackend(NationalClouds clouds, SignInSettings sign_in = {});

  Task<ListResult> run_list(const CommandContext& ctx, const core::ServerPath& path,
                            std::string_view text, bool refresh, bool typed,
                            bool show_hidden) override;
  // An upload onto a folder's name would replace the folder or stand a file beside it.
  bool looks_at_upload_target() const override { return true; }

  const DriveAddress& drive() const { return drive_; }
  const std::string& drive_type() const { return drive_type_; }
  const RemoteFolders& remote_folders() const { return remote_; }

 protected:
  Task<CommandResult> configure(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  Task<CommandResult> download(const CommandContext& ctx, const TransferRequest& request) override;
  Task<CommandResult> upload(const CommandContext& ctx, const TransferRequest& request) override;
  Task<CommandResult> delete_file(const CommandContext& ctx, const core::ServerPath& directory,
                                  const std::string& name) override;
  Task<CommandResult> remove_folder(const CommandContext& ctx,
                                    const core::ServerPath& folder) override;
  Task<CloudResult<std::string>> make_folder(const CommandContext& ctx,
                                             const std::vector<std::string>& path,
                                             const CachedItem& parent) override;
  bool can_renew_sign_in() const override;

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
  Task<CommandResult> delete_item(const CommandContext& ctx,
                                  const std::vector<std::string>& segments, bool permanent);
  Task<CommandResult> download_file(const CommandContext& ctx, const TransferRequest& request,
                                    std::uint64_t& bytes);
  Task<CommandResult> upload_file(const CommandContext& ctx, const TransferRequest& request,
                                  std::uint64_t& bytes);
  Task<CommandResult> upload_parts(const CommandContext& ctx, const std::string& local_path,
                                   std::uint64_t size, const std::string& upload_url);
  // "Transfer complete, {} bytes in {} seconds", "Transfer cancelled" or "Transfer failed".
  CommandResult finish_transfer(const CommandContext& ctx, CommandResult result,
                                std::uint64_t bytes, std::chrono::system_clock::time_point start);
  bool hard_delete() const;

  NationalClouds clouds_;
  SignInSettings sign_in_settings_;
  DriveAddress drive_;
  std::string drive_type_;
  RemoteFolders remote_;
};

}  // namespace quillon::engine::cloud::onedrive
