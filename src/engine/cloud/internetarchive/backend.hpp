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
#include "engine/cloud/hooks.hpp"
#include "engine/cloud/internetarchive/items.hpp"

namespace quillon::engine::cloud::internetarchive {

class InternetArchiveBackend final : public CloudBackend {
 public:
  InternetArchiveBackend() : CloudBackend(cloud_service(core::kProtocolInternetArchive)) {}

  QUILLON_CLOUD_HOOKS(list, mkdir, delete_files, rmdir, rename_item);

  const std::string& web_base() const { return web_base_; }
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
  QUILLON_CLOUD_HOOKS(configure, build_client, sign_in, download, upload);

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
