#pragma once
// The Zoho WorkDrive backend (protocol 28): the WorkDrive JSON:API of the region the site names
// (or of the server its host names), signed in through the browser with the user's own app and
// sent with "Zoho-oauthtoken" authorization. Items are addressed by id: paths resolve through
// the toolkit's path cache under their exact names, folders listed whole in cursor pages. Small
// files go up as a form to the API server, larger ones are streamed to the upload server; both
// replace a file of the same name. Nothing is deleted for good: items go to the WorkDrive trash.
#include <array>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cloud/list_items.hpp"
#include "engine/cloud/listed_drive.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/oauth_operations.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/path_cache.hpp"

namespace quillon::engine::cloud::zoho {

// The four servers of a connection.
struct ZohoEndpoints {
  std::string api_base;       // the API; paths such as "/users/me" follow it
  std::string download_base;  // "/download/{id}" follows it
  std::string upload_base;    // "/stream/upload" follows it
  std::string accounts_base;  // the OAuth paths follow it

  friend bool operator==(const ZohoEndpoints&, const ZohoEndpoints&) = default;
};

// The servers of the site: all four below its host when it names a server other than the
// WorkDrive API host of region "com", else the region's own hosts ("com" when blank). A region
// that is not one of Zoho's is refused with its sentence.
std::expected<ZohoEndpoints, std::string> zoho_endpoints(const core::Server& site);

// percent_encode_component with every "%20" then written "+".
std::string zoho_form_encode(std::string_view text);

// Where an upload names its file.
enum class ZohoNameUse : std::uint8_t {
  FormQuery,     // the "filename" query value of a form upload
  StreamHeader,  // the "x-filename" header of a streamed upload
};
// The name as it travels for that use.
std::string zoho_upload_name(std::string_view name, ZohoNameUse use);

// The "upload-id" of a streamed upload from 16 random bytes: 32 hex digits in the layout of a
// version-4 UUID, "4" at the 15th and "a" at the 20th place (the 13th and 17th digit dropped).
std::string zoho_upload_id(const std::array<std::uint8_t, 16>& bytes);

// What a 401 reply's body says.
enum class ZohoRejection : std::uint8_t {
  MissingItem,   // "R008": the item is gone or out of reach
  MissingScope,  // "INVALID_OAUTHSCOPE": the sign-in lacks a permission
  Expired,       // anything else: the access token is renewed once
};
ZohoRejection zoho_read_rejection(std::string_view body);

// A listing page ("data"), read on demand. An item needs "id" and "attributes"."name"; the
// folder flag, the size in bytes and the time in milliseconds (a number or a text of digits)
// are optional. The next page's cursor is "page[next]" of the URL in "links"."cursor"."next"
// while "has_next" is true. The reader's reason when the reply is no JSON.
std::expected<Page<CloudListItem>, std::string> zoho_read_page(std::string& text);
// Where the page after this one starts (its cursor), its items stepped over; none on the last.
std::expected<std::optional<std::string>, std::string> zoho_read_page_next(std::string& text);

class ZohoBackend final : public OAuthOperations<ListedDriveBackend> {
 public:
  ZohoBackend() : OAuthOperations(cloud_service(core::kProtocolZoho), CachedItem{"", "", true}) {}

  const ZohoEndpoints& endpoints() const { return endpoints_; }
  const std::string& root_id() const { return root_id_; }
  std::uint64_t upload_cutoff() const { return upload_cutoff_; }

 protected:
  Task<CommandResult> configure(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  Task<CommandResult> prepare_download(const CommandContext& ctx, const TransferRequest& request,
                                       CloudDownload& download) override;
  Task<CommandResult> send_file(const CommandContext& ctx, const TransferRequest& request,
                                const LocalFileMetadata& local) override;
  Task<CloudResult<std::vector<CloudListItem>>> list_items(const CommandContext& ctx,
                                                           const std::string& id) override;
  Task<CloudResult<std::string>> make_folder(const CommandContext& ctx,
                                             const std::vector<std::string>& path,
                                             const CachedItem& parent) override;
  Task<CommandResult> delete_item(const CommandContext& ctx, const CachedItem& item) override;
  Task<CommandResult> move_item(const CommandContext& ctx, const ItemMove& move) override;
  void authorize(HttpRequest& request) const override;

 private:
  OAuthClient oauth_client() const override;
  // Sends the request `build` makes; a first 401 is read: a missing item or permission is
  // refused with its sentence, anything else renews the token and sends once more when `renew`.
  Task<CloudResult<HttpReply>> zoho_send(const CommandContext& ctx, const RequestBuilder& build,
                                         bool renew = true);
  // An API GET below the API base: the reply's text, unread.
  Task<CloudResult<std::string>> zoho_get_text(const CommandContext& ctx, std::string path);
  // An API call below the API base: the reply's JSON.
  Task<CloudResult<nlohmann::json>> zoho_call(const CommandContext& ctx, std::string method,
                                              std::string path,
                                              const nlohmann::json* body = nullptr);
  Task<CommandResult> find_root(const CommandContext& ctx, const nlohmann::json& me);
  Task<CloudResult<void>> zoho_rename_item(const CommandContext& ctx, const std::string& id,
                                           std::string_view name);
  Task<CloudResult<void>> zoho_move_item(const CommandContext& ctx, const std::string& id,
                                         const std::string& parent);
  Task<CloudResult<void>> zoho_trash_item(const CommandContext& ctx, const std::string& id);

  ZohoEndpoints endpoints_;
  std::string root_id_;
  std::uint64_t upload_cutoff_ = 0;
};

}  // namespace quillon::engine::cloud::zoho
