#pragma once
// The Quatrix backend (protocol 58): the JSON API below "/api/1.0/" of the customer's account
// host, authorised by an API key entered as the password. Items are addressed by id, found from
// their paths by the service ("file/id"); folders are listed whole in one reply. Uploads go in
// chunks to the upload session a link opens, then are finalised with the file's time; a file
// that exists is replaced only once the new one is complete, by moving it over the old one.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/compare.hpp"
#include "engine/cloud/cloud_backend.hpp"
#include "engine/cloud/listed_paths.hpp"
#include "engine/cloud/local_files.hpp"

namespace quillon::engine::cloud::quatrix {

// An example account host for the message of a site without one.
inline constexpr std::string_view kExampleHost = "company.quatrix.it";

// A listing time: seconds since 1970 (a whole or a fractional number) times 10^6, rounded half
// away from zero, as microseconds; none for anything else or a time out of range.
std::optional<core::FileTime> quatrix_time(const nlohmann::json& value);
// A listing element: "name" a text, "type" "D", "S" or "T" a folder ("S" left out when project
// folders are skipped), "F" a file with its "size"; folders take "modified", files "modified_ms"
// else "modified".
std::optional<DirEntry> quatrix_read_entry(const nlohmann::json& value, bool skip_project_folders);
// "bytes {first}-{last}/{size}".
std::string quatrix_content_range(std::uint64_t offset, std::uint64_t length, std::uint64_t size);
// Unix seconds, "." and six digits of microseconds, cut not rounded; "0.000000" before 1970.
std::string quatrix_mtime_text(core::FileTime time);
// Whether an id the service names may go into a path: not empty, no "#", "/" or "?".
bool quatrix_usable_key(std::string_view text);

// An item found from its path: its id and type ("F" a file, anything else a folder).
struct QuatrixItem {
  std::string id;
  std::string type;

  bool is_file() const { return type == "F"; }
};

class QuatrixBackend final : public CloudBackend {
 public:
  QuatrixBackend() : CloudBackend(cloud_service(core::kProtocolQuatrix)) {}

  const std::string& base_url() const { return base_url_; }
  std::uint64_t chunk_size() const { return chunk_size_; }
  bool hard_delete() const { return hard_delete_; }
  bool skip_project_folders() const { return skip_project_folders_; }

 protected:
  Task<CommandResult> configure(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  Task<CloudResult<std::vector<DirEntry>>> list_folder(const CommandContext& ctx,
                                                       const core::ServerPath& folder) override;
  Task<CommandResult> prepare_download(const CommandContext& ctx, const TransferRequest& request,
                                       CloudDownload& download) override;
  Task<CommandResult> delete_file(const CommandContext& ctx, const core::ServerPath& directory,
                                  const std::string& name) override;
  Task<CommandResult> remove_folder(const CommandContext& ctx,
                                    const core::ServerPath& folder) override;
  Task<CommandResult> move(const CommandContext& ctx, const core::ServerPath& from_dir,
                           std::string_view from_name, const core::ServerPath& to_dir,
                           std::string_view to_name) override;
  Task<CloudResult<std::optional<CachedItem>>> item_at(
      const CommandContext& ctx, const std::vector<std::string>& path) override;
  void authorize(HttpRequest& request) const override;
  Task<CloudResult<std::optional<CachedItem>>> look_up_child(const CommandContext& ctx,
                                                             const std::vector<std::string>& path,
                                                             const CachedItem& parent) override;
  Task<CloudResult<std::string>> make_folder(const CommandContext& ctx,
                                             const std::vector<std::string>& path,
                                             const CachedItem& parent) override;

 private:
  struct NotFound {};
  using Outcome = std::variant<nlohmann::json, NotFound, CommandResult>;

  std::string api_url(std::string_view endpoint) const;
  // Sends the request `build` makes and judges the reply: its JSON, not found (a 404, unread),
  // or the failure, logged.
  Task<Outcome> quatrix_send_request(const CommandContext& ctx, const RequestBuilder& build);
  // quatrix_send_request, a 404 logged as "Quatrix couldn't find the file or folder.".
  Task<CloudResult<nlohmann::json>> quatrix_send_expect_item(const CommandContext& ctx,
                                                             const RequestBuilder& build);
  Task<CloudResult<nlohmann::json>> quatrix_get(const CommandContext& ctx, std::string endpoint);
  Task<CloudResult<nlohmann::json>> quatrix_post_json(const CommandContext& ctx,
                                                      std::string endpoint,
                                                      const nlohmann::json& body);
  Task<CloudResult<std::optional<QuatrixItem>>> quatrix_lookup_id(
      const CommandContext& ctx, std::string path,
      const std::optional<std::string>& parent = std::nullopt);
  // The id of the folder at the path ("Folder not found: {}" where none is, or a file), made
  // with every folder missing above it (make_folder_chain) when `make_missing` allows.
  Task<CloudResult<std::string>> quatrix_folder_id(const CommandContext& ctx,
                                                   const core::ServerPath& folder,
                                                   bool make_missing = false);
  // The parent's id; an item without id stands for the root, whose id is looked up once a
  // connection.
  Task<CloudResult<std::string>> parent_id(const CommandContext& ctx, const CachedItem& parent);
  Task<CloudResult<nlohmann::json>> quatrix_item_metadata(const CommandContext& ctx,
                                                          const std::string& id, bool children);
  Task<CloudResult<void>> quatrix_delete_item(const CommandContext& ctx, const std::string& id);
  // Moves (and renames) an item to the folder under the name, keeping its time; `overwrite`
  // lets it take the place of a file of that name.
  Task<CloudResult<void>> quatrix_move_one(const CommandContext& ctx, const QuatrixItem& item,
                                           const std::string& target, std::string_view name,
                                           bool overwrite);
  // Sends the local file as a new file of that name into the folder: its id (empty when the
  // service named none).
  Task<CloudResult<std::string>> quatrix_send_file(const CommandContext& ctx,
                                                   const LocalFileMetadata& metadata,
                                                   const std::string& folder_id,
                                                   const std::string& name);
  Task<CommandResult> send_file(const CommandContext& ctx, const TransferRequest& request,
                                const LocalFileMetadata& local) override;

  // The id of the folder the session's fresh listing of `folder` was made from (that listing
  // told what the folder holds, so its id is as current); none where this connection has not
  // listed it.
  std::optional<std::string> listed_folder_id(const core::ServerPath& folder) const;

  std::string base_url_;
  std::string api_key_;
  std::string root_id_;
  // The folders below the root this connection has listed, by path; a folder removed or moved
  // is dropped with everything below it.
  PathCache listed_folders_ = new_path_cache(CachedItem{"", "", true});
  std::uint64_t chunk_size_ = 0;
  bool hard_delete_ = false;
  bool skip_project_folders_ = false;
};

}  // namespace quillon::engine::cloud::quatrix
