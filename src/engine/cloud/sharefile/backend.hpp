#pragma once
// The ShareFile backend (protocol 30): the REST interface of one ShareFile account (OData items
// under "{account}/sf/v3"), signed in with OAuth 2 in the browser at the account's own address.
// Items are addressed by id: paths resolve through the toolkit's path cache (exact names
// first, folders listed whole). File data moves through addresses the service hands out per
// transfer, which are used only when they are https or on the account's own origin, and are
// called without the bearer token.
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/cloud/list_items.hpp"
#include "engine/cloud/listed_drive.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/oauth_operations.hpp"
#include "engine/cloud/path_cache.hpp"

namespace quillon::engine::cloud::sharefile {

// The fields every item request asks for.
inline constexpr std::string_view kSelectFields =
    "odata.count,FileCount,Name,FileName,CreationDate,IsHidden,FileSizeBytes,odata.type,Id,Hash,"
    "ClientModifiedDate";

// The account address of a site's host: trimmed, every trailing "/" removed, "https://" put in
// front unless it names a scheme, ":" and the port appended unless it is 0 or 443; empty when
// nothing is left.
std::string sharefile_account_url(std::string_view host, std::uint16_t port);
// The chunk size of threaded uploads: at least 256 KiB, at most 2 GiB, rounded down to a power
// of two.
std::uint64_t sharefile_chunk_size(std::uint64_t bytes);
// Where each chunk of a threaded upload starts and how long it is.
std::vector<std::pair<std::uint64_t, std::uint64_t>> sharefile_chunk_layout(std::uint64_t size,
                                                                            std::uint64_t chunk);
// The address of one chunk: the chunk address with its index, offset and MD5 and "fmt=json";
// the last one also with "finish=true", the file's size and its MD5.
std::string sharefile_chunk_address(std::string_view chunk_uri, std::uint64_t index,
                                    std::uint64_t offset, std::string_view hash,
                                    std::optional<std::pair<std::uint64_t, std::string>> finish);
// The items of a listing reply ("value"), read on demand; the reader's reason when the reply is
// not JSON. An item has "odata.type" a ShareFile file or folder, text "Id", "Name" (else
// "FileName") with the restricted characters decoded; "FileSizeBytes" a whole non-negative
// number; the time from "ClientModifiedDate", else "CreationDate". Other elements are left out.
std::expected<std::vector<CloudListItem>, std::string> sharefile_read_items(std::string& text);
// The body that names an item: "Name" and "FileName", both encoded.
nlohmann::json sharefile_name_body(std::string_view name);

class ShareFileBackend final : public OAuthOperations<ListedDriveBackend> {
 public:
  ShareFileBackend()
      : OAuthOperations(cloud_service(core::kProtocolShareFile), CachedItem{"", "", true}) {}

  const std::string& account_url() const { return account_url_; }
  const std::string& api_base() const { return api_base_; }
  const std::string& root_id() const { return root_id_; }
  std::uint64_t upload_cutoff() const { return upload_cutoff_; }
  std::uint64_t chunk_size() const { return chunk_size_; }

 protected:
  Task<CommandResult> configure(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  Task<CommandResult> prepare_download(const CommandContext& ctx, const TransferRequest& request,
                                       CloudDownload& download) override;
  Task<CommandResult> send_file(const CommandContext& ctx, const TransferRequest& request,
                                const LocalFileMetadata& local) override;
  Task<CloudResult<std::vector<CachedItem>>> list_children(const CommandContext& ctx,
                                                           const std::vector<std::string>& folder,
                                                           const CachedItem& item) override;
  Task<CloudResult<std::vector<CloudListItem>>> list_items(const CommandContext& ctx,
                                                           const std::string& id) override;
  Task<CloudResult<std::string>> make_folder(const CommandContext& ctx,
                                             const std::vector<std::string>& path,
                                             const CachedItem& parent) override;
  Task<CommandResult> delete_item(const CommandContext& ctx, const CachedItem& item) override;
  Task<CommandResult> move_item(const CommandContext& ctx, const ItemMove& move) override;

 private:
  OAuthClient oauth_client() const override;
  // One API call below the API base ("/Items(...)..."), the reply's JSON; a 409 is logged as
  // `conflict` when given.
  Task<CloudResult<nlohmann::json>> sharefile_call(const CommandContext& ctx, std::string method,
                                                   std::string path,
                                                   const nlohmann::json* body = nullptr,
                                                   std::optional<std::string> conflict = {});
  Task<CloudResult<void>> sharefile_patch_item(const CommandContext& ctx, const std::string& id,
                                               const nlohmann::json& body,
                                               std::optional<std::string> conflict = {});
  // A transfer address the service named, when it may be used; else the refusal, logged.
  CloudResult<std::string> accept_transfer_address(const CommandContext& ctx,
                                                   const nlohmann::json& reply,
                                                   const char* member) const;
  // Reads the result of an upload: the new file's id, or a logged refusal.
  CloudResult<std::string> upload_result(const CommandContext& ctx, const nlohmann::json& reply);

  std::string account_url_;
  std::string api_base_;
  std::string root_id_;
  std::uint64_t upload_cutoff_ = 0;
  std::uint64_t chunk_size_ = 0;
};

}  // namespace quillon::engine::cloud::sharefile
