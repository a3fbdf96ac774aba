#pragma once
// The Pixeldrain backend (protocol 50): one Pixeldrain filesystem reached by path through the
// service's JSON interface, either the user's own ("me", which needs an API key) or a folder
// someone shared (its id; no key needed). Every request carries Basic authorization with an
// empty user and the key as password; a node's address is its path, each piece encoded.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cloud/cloud_backend.hpp"
#include "engine/cloud/file_host.hpp"

namespace quillon::engine::cloud::pixeldrain {

// The service's hosts; tests point them at a fake.
struct PixeldrainHosts {
  std::string api = "pixeldrain.com";
  std::string web = "https://pixeldrain.com";  // named where the API key is refused
};

// Whether a name can stand in a node's path: not "", "." or "..", without "/" or NUL.
bool pixeldrain_name_usable(std::string_view name);
// "/", the root id, "/" and each segment, then "/" and the name when one is given.
std::string pixeldrain_path_text(std::string_view root, const std::vector<std::string>& segments,
                                 std::optional<std::string_view> name = std::nullopt);
// The API base, "/filesystem", then the path text with each piece between "/" percent-encoded.
std::string pixeldrain_filesystem_url(std::string_view api_base, std::string_view path_text);
// One element of a "children" array: a "file" or "dir" with a text "name"; none otherwise.
std::optional<DirEntry> pixeldrain_read_file(const nlohmann::json& element);

class PixeldrainBackend final : public FileHostBackend {
 public:
  PixeldrainBackend();

  void set_hosts(PixeldrainHosts hosts) { hosts_ = std::move(hosts); }
  const std::string& api_base() const { return api_base_; }
  const std::string& root_id() const { return root_; }

 protected:
  Task<CommandResult> configure(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  Task<CloudResult<std::vector<DirEntry>>> list_folder(const CommandContext& ctx,
                                                       const core::ServerPath& folder) override;
  Task<CommandResult> prepare_download(const CommandContext& ctx, const TransferRequest& request,
                                       CloudDownload& download) override;
  Task<CommandResult> send_file(const CommandContext& ctx, const TransferRequest& request,
                                const LocalFileMetadata& local) override;
  Task<CommandResult> delete_file(const CommandContext& ctx, const core::ServerPath& directory,
                                  const std::string& name) override;
  Task<CommandResult> remove_folder(const CommandContext& ctx,
                                    const core::ServerPath& folder) override;
  Task<CommandResult> move(const CommandContext& ctx, const core::ServerPath& from_dir,
                           std::string_view from_name, const core::ServerPath& to_dir,
                           std::string_view to_name) override;
  void authorize(HttpRequest& request) const override;
  Task<CloudResult<std::string>> make_folder(const CommandContext& ctx,
                                             const std::vector<std::string>& path,
                                             const CachedItem& parent) override;

 private:
  // Logs a reply outside 200-299 in Pixeldrain's words and gives its category; a refusal of a
  // `target` that exists says "{target} already exists.".
  Task<CommandResult> report(const CommandContext& ctx, HttpReply reply,
                             std::string_view target = {});
  // Sends the request `build` makes: the reply when it is 2xx (its body unread), else the
  // failure report gave.
  Task<CloudResult<HttpReply>> send_checked(const CommandContext& ctx, const RequestBuilder& build,
                                            std::string_view target = {});
  // A POST of text fields as a multipart form, or a DELETE, to a node; the reply is dropped.
  Task<CommandResult> post_form(const CommandContext& ctx, std::string url,
                                std::vector<std::pair<std::string, std::string>> fields,
                                std::string_view target = {});
  Task<CommandResult> delete_node(const CommandContext& ctx, std::string url);
  // The address of the node at the folder (and name), or Failed after the refusal of a name no
  // path may hold.
  CloudResult<std::string> node_url(const CommandContext& ctx, const core::ServerPath& folder,
                                    std::optional<std::string_view> name = std::nullopt) const;

  PixeldrainHosts hosts_;
  std::string api_base_;
  std::string api_key_;
  std::string root_;
};

}  // namespace quillon::engine::cloud::pixeldrain
