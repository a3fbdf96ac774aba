#pragma once
// The OpenDrive backend (protocol 23): an OpenDrive account signed in with its user name and
// password, whose session id travels in request paths ("{sid}" in the path templates, shown so
// in the log) or in the "session_id" member of JSON bodies; an expired session is renewed once
// per request. Folders and files are addressed by id: folder paths resolve through the
// toolkit's path cache, names matched without case (the exact name first). Uploads go in
// chunks through an upload session.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cloud/list_items.hpp"
#include "engine/cloud/listed_drive.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/path_cache.hpp"

namespace quillon::engine::cloud::opendrive {

// The service's API host, the site's default.
inline constexpr std::string_view kOpenDriveHost = "dev.opendrive.com";
// The longest name OpenDrive stores, in bytes of UTF-8.
inline constexpr std::size_t kMaxNameBytes = 255;

// The API base of a site's host: the service's own for no host (or its host in any case);
// else the scheme typed ("http://" or "https://", https when none), the host without trailing
// "/", ":" and the site's port unless it is 0 or the host names one, then "/api/v1".
std::string opendrive_base_url(std::string_view host, std::uint16_t port);

// A whole number of a reply, sent as a JSON number or as decimal text (trimmed, an optional
// sign); none for fractions, other values and numbers beyond 64 signed bits.
std::optional<std::int64_t> json_as_integer(const nlohmann::json* value);

// The items of a folder listing reply, read on demand: "Folders" (with "FolderID") then "Files"
// (with "FileId"), each with a text "Name"; sizes (negative as 0) and times ("DateModified",
// seconds) when they read. The reader's reason when the reply is not JSON.
std::expected<std::vector<CloudListItem>, std::string> opendrive_read_listing(std::string& text);

// The item of that name among a listing's items (of folders only when asked): the exact name,
// else the one name equal without case; "Several items are called {name}." for two of those.
std::expected<std::optional<CloudListItem>, std::string> opendrive_find_by_name(
    const std::vector<CloudListItem>& items, std::string_view name, bool folders_only = false);

class OpenDriveBackend final : public ListedDriveBackend {
 public:
  OpenDriveBackend()
      : ListedDriveBackend(cloud_service(core::kProtocolOpenDrive), CachedItem{"0", "", true}) {}

  Task<CommandResult> run_delete_files(const CommandContext& ctx, const core::ServerPath& directory,
                                       const std::vector<std::string>& names) override;
  // list_children gives folders only: what a name holds is read from the folder's listing.
  Task<CloudResult<std::optional<CachedItem>>> item_at(
      const CommandContext& ctx, const std::vector<std::string>& path) override {
    return CloudBackend::item_at(ctx, path);
  }
  // A name too long for the service is send_file's to refuse: there is nothing to look at.
  Task<CommandResult> refuse_folder_at_target(const CommandContext& ctx,
                                              const TransferRequest& request,
                                              const LocalFileMetadata& local) override {
    if (request.remote_name.size() > kMaxNameBytes) co_return CommandResult::Ok;
    co_return co_await ListedDriveBackend::refuse_folder_at_target(ctx, request, local);
  }

  const std::string& base_url() const { return base_url_; }

 protected:
  Task<CommandResult> configure(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  Task<CommandResult> prepare_download(const CommandContext& ctx, const TransferRequest& request,
                                       CloudDownload& download) override;
  Task<CommandResult> delete_item(const CommandContext& ctx, const CachedItem& item) override;
  Task<CommandResult> move(const CommandContext& ctx, const core::ServerPath& from_dir,
                           std::string_view from_name, const core::ServerPath& to_dir,
                           std::string_view to_name) override;
  std::optional<Task<CloudResult<void>>> sign_in_renewal(const CommandContext& ctx) override {
    return renew_sign_in(ctx);
  }
  Task<CloudResult<void>> renew_sign_in(const CommandContext& ctx);

 private:
  // Signs in with the user name and password; the reply, and the session id kept.
  Task<CloudResult<nlohmann::json>> open_session(const CommandContext& ctx);
  // One request with the session: "{sid}" in the path and a "session_id" member of the body
  // take the current session id at every attempt; the log shows "{sid}". A 2xx reply.
  Task<CloudResult<HttpReply>> opendrive_call(const CommandContext& ctx, std::string method,
                                              std::string path,
                                              std::optional<nlohmann::json> body = {});
  Task<CloudResult<nlohmann::json>> opendrive_call_json(const CommandContext& ctx,
                                                        std::string method, std::string path,
                                                        std::optional<nlohmann::json> body = {});
  // "{sid}" replaced by the session id, percent-encoded.
  std::string with_session(std::string_view path) const;

  Task<CloudResult<std::vector<CloudListItem>>> list_folder(const CommandContext& ctx,
                                                            std::string id);
  Task<CloudResult<std::vector<CloudListItem>>> list_entries(const CommandContext& ctx,
                                                             const core::ServerPath& folder,
                                                             const std::string& id) override;
  Task<CloudResult<std::vector<CachedItem>>> list_children(const CommandContext& ctx,
                                                           const std::vector<std::string>& folder,
                                                           const CachedItem& item) override;
  Task<CloudResult<std::string>> make_folder(const CommandContext& ctx,
                                             const std::vector<std::string>& path,
                                             const CachedItem& parent) override;
  Task<CommandResult> send_file(const CommandContext& ctx, const TransferRequest& request,
                                const LocalFileMetadata& local) override;
  // The folder's items and the one of that name (files and folders alike), if any.
  struct Found {
    std::string folder;
    std::vector<CloudListItem> items;
    std::optional<CloudListItem> item;
  };
  Task<CloudResult<Found>> find_item(const CommandContext& ctx, const core::ServerPath& folder,
                                     std::string_view name);
  Task<CommandResult> send_chunks(const CommandContext& ctx, const TransferRequest& request,
                                  const std::string& file_id, const std::string& temp_location,
                                  std::uint64_t size);

  std::string base_url_;
  std::string user_;
  std::string password_;
  std::string session_id_;
};

}  // namespace quillon::engine::cloud::opendrive
