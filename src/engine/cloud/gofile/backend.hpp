#pragma once
// The Gofile backend (protocol 49): a premium account reached through its JSON API with the
// user's API token as bearer token. Every file and folder is a content id; folder paths are
// resolved by looking each name up in its parent (a listing filtered by the name) and kept in
// the path cache. Uploads go to the service's upload address as a form; downloads fetch each
// file's link, with the token only when the link is on the service's own domain.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cloud/cloud_backend.hpp"
#include "engine/cloud/file_host.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/path_cache.hpp"

namespace quillon::engine::cloud::gofile {

// The service's hosts; tests point them at a fake.
struct GofileHosts {
  std::string api = "api.gofile.io";
  std::string upload = "upload.gofile.io";
  std::string domain = "gofile.io";  // download links below it may carry the token
};

// Pages of a listing are 1000 children; a listing stops after this many pages (a million
// children), saying so.
inline constexpr std::size_t kGofileMaxPages = 1000;

// One page of a folder's children ("data"."children", an object keyed by content id): what the
// walk counts of it, and the children kept appended to `children` (with `name`, only those of
// exactly that name); none when the content is no folder ("data"."type" names another).
std::optional<NumberedPage> gofile_read_listing(const nlohmann::json& reply,
                                                std::optional<std::string_view> name,
                                                std::vector<nlohmann::json>& children);
// A child's entry: its name, whether a folder, a file's size, its time; none without a name or
// of a type neither "file" nor "folder".
std::optional<DirEntry> gofile_child_entry(const nlohmann::json& child);

class GofileBackend final : public FileHostBackend {
 public:
  GofileBackend();

  void set_hosts(GofileHosts hosts) { hosts_ = std::move(hosts); }
  const std::string& api_base() const { return api_base_; }
  const std::string& upload_url() const { return upload_url_; }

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
  // Sends the request `build` makes and judges the reply by its "status": the whole reply, or
  // the failure in Gofile's words.
  Task<CloudResult<nlohmann::json>> send_reply(const CommandContext& ctx,
                                               const RequestBuilder& build);
  // send_reply's "data" (null when the reply has none).
  Task<CloudResult<nlohmann::json>> send(const CommandContext& ctx, const RequestBuilder& build);
  // A request with a JSON body to an API path.
  Task<CloudResult<nlohmann::json>> api_call(const CommandContext& ctx, std::string_view method,
                                             std::string_view path, const nlohmann::json& body);
  // The children of a folder in order of their ids, page after page; with a name, only the
  // children of exactly that name.
  Task<CloudResult<std::vector<nlohmann::json>>> list_children(
      const CommandContext& ctx, const std::string& id, std::optional<std::string_view> name);
  // The first child of that name and type ("file" or "folder") with a text id.
  Task<CloudResult<std::optional<nlohmann::json>>> find_child(const CommandContext& ctx,
                                                              const std::string& folder_id,
                                                              std::string_view name,
                                                              std::string_view type);
  Task<CloudResult<void>> delete_content(const CommandContext& ctx, const std::string& id);

  GofileHosts hosts_;
  std::string api_base_;
  std::string upload_url_;
  std::string token_;
};

}  // namespace quillon::engine::cloud::gofile
