#pragma once
// The Google Photos backend (protocol 36): the Photos Library API shown as a tree of virtual
// folders (media by date, own and shared albums, favourites, and upload/ for what this
// connection uploaded). The service lets an app see and change only what the app uploaded
// itself, so most of the tree is read-only and every refusal says why. Media items are found
// again by the names their folder's last listing gave them; album lists are read once per
// connection.
//
// Requests carry the held token as it is; a 401 renews it once ("Access token rejected, getting
// a new one…"). An operation that ends with the server busy drops the connection.
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/cloud/cloud_backend.hpp"
#include "engine/cloud/googlephotos/endpoints.hpp"
#include "engine/cloud/googlephotos/tree.hpp"

namespace quillon::engine::cloud::googlephotos {

// A media item a name of a folder stands for.
struct PhotosItemRef {
  std::string id;
  std::optional<core::FileTime> created;
  friend bool operator==(const PhotosItemRef&, const PhotosItemRef&) = default;
};

class GooglePhotosBackend final : public CloudBackend {
 public:
  explicit GooglePhotosBackend(PhotosEndpoints endpoints = {});

  Task<CommandResult> run_mkdir(const CommandContext& ctx, const core::ServerPath& path) override;
  Task<CommandResult> run_delete_files(const CommandContext& ctx, const core::ServerPath& directory,
                                       const std::vector<std::string>& names) override;
  Task<CommandResult> run_rmdir(const CommandContext& ctx, const core::ServerPath& parent,
                                std::string_view name) override;
  Task<CommandResult> rename_item(const CommandContext& ctx, const core::ServerPath& from_dir,
                                  std::string_view from_name, const core::ServerPath& to_dir,
                                  std::string_view to_name) override;

  void set_sign_in_settings(SignInSettings settings) { sign_in_settings_ = std::move(settings); }
  // The OAuth client of a sign-in to the site: Google's pages, the connection's token endpoint,
  // the Photos scopes (three read-only ones with "read_only", five otherwise), the trimmed
  // client id and secret, offline access with the consent prompt.
  OAuthClient oauth_client() const;

  // An authorized GET, or POST of a JSON body, of a complete URL; the reply parsed.
  Task<CloudResult<nlohmann::json>> photos_get_json(const CommandContext& ctx, std::string url);
  Task<CloudResult<nlohmann::json>> photos_post_json(const CommandContext& ctx, std::string url,
                                                     std::string body);
  // The own or shared albums, read once per connection.
  Task<CloudResult<const PhotosAlbumIndex*>> photos_load_albums(const CommandContext& ctx,
                                                                bool shared);
  Task<CloudResult<PhotosAlbum>> photos_create_album(const CommandContext& ctx, std::string title);
  // The entries of a search, every name remembered under the folder key.
  Task<CloudResult<std::vector<DirEntry>>> photos_search_media(const CommandContext& ctx,
                                                               std::string key,
                                                               nlohmann::json body);
  Task<CloudResult<std::vector<DirEntry>>> photos_list(const CommandContext& ctx,
                                                       const core::ServerPath& folder);
  Task<CloudResult<PhotosItemRef>> photos_resolve_item(const CommandContext& ctx,
                                                       const core::ServerPath& folder,
                                                       std::string name);

  const std::string& api_base() const { return api_base_; }
  const std::string& token_url() const { return token_url_; }
  bool plain_http() const { return plain_http_; }

 protected:
  // The folder's entries (photos_list).
  Task<CloudResult<std::vector<DirEntry>>> list_folder(const CommandContext& ctx,
                                                       const core::ServerPath& folder) override {
    return photos_list(ctx, folder);
  }
  Task<CommandResult> configure(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  Task<CommandResult> prepare_download(const CommandContext& ctx, const TransferRequest& request,
                                       CloudDownload& download) override;
  Task<CommandResult> send_file(const CommandContext& ctx, const TransferRequest& request,
                                const LocalFileMetadata& local) override;

 private:
  // The album a transfer or deletion goes into: the own album of the path (made when `create`
  // is set and there is none).
  Task<CloudResult<PhotosAlbum>> own_album(const CommandContext& ctx, const std::string& path,
                                           bool create);

  PhotosEndpoints endpoints_;
  SignInSettings sign_in_settings_;
  std::string api_base_;
  std::string token_url_;
  bool plain_http_ = false;
  std::optional<PhotosAlbumIndex> albums_;
  std::optional<PhotosAlbumIndex> shared_albums_;
  // Folder keys made below upload/ and the files uploaded into each, for the backend's life.
  std::set<std::string> upload_folders_;
  std::unordered_map<std::string, std::vector<DirEntry>> uploads_;
  // Folder key -> entry name -> media item; emptied by every connect.
  std::unordered_map<std::string, std::unordered_map<std::string, PhotosItemRef>> folder_items_;
};

}  // namespace quillon::engine::cloud::googlephotos
