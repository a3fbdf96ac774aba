#pragma once
// The Internet Archive: items read through their metadata documents and downloaded from the
// web host, changed through the S3-like IAS3 endpoint with the account's keys. Items are the
// object-store family's buckets and folders exist only as parts of file names; a site names
// one item or opens /identifier.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cloud/internetarchive/items.hpp"
#include "engine/cloud/object_store.hpp"

namespace quillon::engine::cloud::internetarchive {

class InternetArchiveBackend final : public ObjectStoreBackend {
 public:
  InternetArchiveBackend();

  // The item's files read from its metadata document; the root of a site without an item
  // lists nothing, with a line on how to open one. The archive's own listing rather than the
  // family's: an item is read whole, not by prefix and marker, and the root says how to open
  // an item where the flow would announce a listing.
  Task<ListResult> run_list(const CommandContext& ctx, const core::ServerPath& path,
                            std::string_view text, bool refresh, bool typed,
                            bool show_hidden) override;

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

  // Items are the buckets: the site's item, else the first segment where it is a valid
  // identifier.
  std::string_view fixed_bucket() const override { return item_; }
  bool names_bucket(std::string_view item) const override { return archive_is_valid_item(item); }
  // "Invalid file name: {name}" for a name that isn't one file's.
  bool takes_object_name(const CommandContext& ctx, std::string_view name) const override;
  // Only with the account's keys.
  bool may_change(const CommandContext& ctx) const override;
  // Folders exist only as parts of file names, and an item is made by its first upload:
  // nothing is sent, the line says when the folder appears.
  Task<CommandResult> create_bucket(const CommandContext& ctx, const std::string& item) override;
  Task<CommandResult> put_folder_marker(const CommandContext& ctx,
                                        const ObjectAddress& marker) override;
  // Items are removed by the archive only: refused.
  Task<CommandResult> delete_bucket(const CommandContext& ctx, const std::string& item) override;
  Task<CommandResult> delete_object(const CommandContext& ctx,
                                    const ObjectAddress& object) override;
  // A folder without files is gone already: nothing to delete.
  Task<CommandResult> delete_folder_marker(const CommandContext& ctx, const ObjectAddress& marker,
                                           bool listed) override;
  // The item's files below the prefix, from its metadata document.
  Task<CloudResult<std::vector<std::string>>> keys_under(const CommandContext& ctx,
                                                         const ObjectAddress& prefix,
                                                         std::uint32_t limit) override;
  // A copy and a delete of a file, once the metadata shows the source is no folder and the
  // target's name is free ("{name} already exists."): the copy would replace it.
  Task<CommandResult> move_object(const CommandContext& ctx, const ObjectAddress& from,
                                  const ObjectAddress& to, const std::string& source,
                                  const std::string& target) override;
  // From the web host, with the keys where the site has them.
  void prepare_object_download(const CommandContext& ctx, const ObjectAddress& object,
                               CloudDownload& download) override;
  // The keys made sure of, then one PUT with the archive's headers, whatever the size.
  Task<CommandResult> send_object(const CommandContext& ctx, const ObjectUpload& upload) override;
  Task<CommandResult> read_error_reply(const CommandContext& ctx, HttpReply reply) override;

 private:
  // A request with the keys when the site has them; none without a client.
  std::optional<HttpRequest> request(std::string method, std::string url) const;
  // The same, or "Not connected." logged without a client.
  CloudResult<HttpRequest> connected_request(const CommandContext& ctx, std::string method,
                                             std::string url) const;
  // "{endpoint}/{item}/{key}".
  std::string object_url(std::string_view item, std::string_view key) const;

  std::string web_base_;
  std::string endpoint_;
  std::string item_;
  std::optional<std::string> authorization_;
  bool derive_ = true;
};

}  // namespace quillon::engine::cloud::internetarchive
