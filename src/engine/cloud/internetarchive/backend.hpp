#pragma once
// The Internet Archive: items read through their metadata documents and downloaded from the
// web host, changed through the S3-like IAS3 endpoint with the account's keys. Folders exist
// only as parts of file names; a site names one item or opens /identifier.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cloud/cloud_backend.hpp"
#include "engine/cloud/internetarchive/items.hpp"

namespace quillon::engine::cloud::internetarchive {

class InternetArchiveBackend final : public CloudBackend {
 public:
  InternetArchiveBackend() : CloudBackend(cloud_service(core::kProtocolInternetArchive)) {}

  Task<ListResult> run_list(const CommandContext& ctx, const core::ServerPath& path,
                            std::string_view text, bool refresh, bool typed,
                            bool show_hidden) override;
  Task<CommandResult> run_mkdir(const CommandContext& ctx, const core::ServerPath& path) override;
  Task<CommandResult> run_delete_files(const CommandContext& ctx, const core::ServerPath& directory,
                                       const std::vector<std::string>& names) override;
  Task<CommandResult> run_rmdir(const CommandContext& ctx, const core::ServerPath& parent,
                                std::string_view name) override;
  Task<CommandResult> rename_item(const CommandContext& ctx, const core::ServerPath& from_dir,
                                  std::string_view from_name, const core::ServerPath& to_dir,
                                  std::string_view to_name) override;

  const std::string& endpoint() const { return endpoint_; }
  const std::string& item() const { return item_; }
  bool derive() const { return derive_; }
  bool has_keys() const { return authorization_.has_value(); }

  // The "files" of an item's metadata; every failure logged ("Item {} doesn't exist" for a
  // reply without them, unless a missing item counts as one without files).
  Task<CloudResult<nlohmann::json>> fetch_item_files(const CommandContext& ctx,
                                                     std::string_view item,
                                                     bool missing_is_empty = false);

 protected:
  Task<CommandResult> configure(const CommandContext& ctx) override;
  std::expected<HttpClientPtr, std::string> build_client(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  Task<CommandResult> download(const CommandContext& ctx, const TransferRequest& request) override;
  Task<CommandResult> upload(const CommandContext& ctx, const TransferRequest& request) override;

 private:
  // A request with the keys when the site has them; none without a client.
  std::optional<HttpRequest> request(std::string method, std::string url) const;
  // "{endpoint}/{item}/{key}".
  std::string object_url(std::string_view item, std::string_view key) const;
  Task<CommandResult> delete_file(const CommandContext& ctx, std::string_view item,
                                  std::string_view key);
  // Logs the keys sentence and gives false when the site has none.
  bool require_keys(const CommandContext& ctx) const;

  std::string web_base_;
  std::string endpoint_;
  std::string item_;
  std::optional<std::string> authorization_;
  bool derive_ = true;
};

}  // namespace quillon::engine::cloud::internetarchive
