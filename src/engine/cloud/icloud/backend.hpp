#pragma once
// The iCloud Drive backend (protocol 35): the iCloud Drive of one Apple ID through the web
// services the iCloud web client uses. Connect signs the Apple ID in with SRP-6a (srp_proof.hpp),
// asks for a two-factor code through the sign-in prompt when Apple wants one, waits for an
// Advanced Data Protection approval when the account needs it, and saves the trusted session as
// the site's password (saved.hpp) so that later connects reuse it. Items are addressed by id:
// paths are walked through folder listings with the path cache (items.hpp). Drive requests carry
// the web client's headers and the session's cookies (cookies.hpp, each sent only where its
// scope allows) and sign in again once when the service says the session expired.
//
// Hosts: a site with an empty host (or the iCloud web origin's) talks to Apple's services
// (constants.hpp); any other host text is the base of both the sign-in and the setup service,
// and the drive addresses come from the account reply, which is how tests reach their fake.
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cloud/cloud_backend.hpp"
#include "engine/cloud/icloud/account.hpp"
#include "engine/cloud/icloud/auth_state.hpp"
#include "engine/cloud/icloud/constants.hpp"
#include "engine/cloud/icloud/items.hpp"

namespace quillon::engine::cloud::icloud {

// The two service addresses a site's host text and port name.
struct ServiceAddresses {
  std::string sign_in;  // ".../appleauth/auth"
  std::string setup;    // ".../setup/ws/1"
  bool allow_plain_http = false;
  friend bool operator==(const ServiceAddresses&, const ServiceAddresses&) = default;
};
ServiceAddresses icloud_service_addresses(std::string_view host, std::uint16_t port);
// What "Opening a connection to {}…" names: the authority of the setup address.
std::string icloud_connection_host(std::string_view setup_address);

// What every drive request starts from: the cookies, the two drive addresses and the client,
// copied when the request is made, so that a request made again after a renewal reads the new
// session.
struct ICloudWebContext {
  CookieJar cookies;
  std::string drivews;
  std::string docws;
  HttpClientPtr client;
};

inline bool icloud_success(std::uint16_t status) { return status >= 200 && status <= 299; }
// A JSON value as the services take it: compact, the members of objects in key order.
std::string icloud_json_text(const nlohmann::json& value);

// Content-Type, Origin, Referer and User-Agent of the iCloud web client, and the cookies the
// jar holds for the request's address.
void icloud_web_headers(HttpRequest& request, const CookieJar& cookies);
// A POST of the value as compact JSON (keys in order) with the web headers.
HttpRequest icloud_post_json(const ICloudWebContext& context, std::string url,
                             const nlohmann::json& body);

// Makes the request of one attempt from a fresh snapshot.
using RequestMaker = std::function<HttpRequest(const ICloudWebContext&)>;

class ICloudDriveBackend final : public CloudBackend {
 public:
  ICloudDriveBackend();

  // What a connect learned, for the tests.
  const std::string& apple_id() const { return apple_id_; }
  const ServiceAddresses& addresses() const { return addresses_; }
  const ICloudAuthState& auth() const { return auth_; }
  const std::string& drivews() const { return drivews_; }
  const std::string& docws() const { return docws_; }
  bool pcs_required() const { return pcs_required_; }
  const PathCache& items() const { return items_; }
  // The password text the site holds now: its own, or the session record last saved.
  const std::string& stored_password() const { return stored_password_; }

  // The sign-in and session steps (also run alone by the tests).
  Task<CloudResult<void>> ensure_session(const CommandContext& ctx);
  Task<CloudResult<void>> srp_sign_in(const CommandContext& ctx);
  Task<CloudResult<void>> verify_two_factor(const CommandContext& ctx);
  Task<CloudResult<void>> wait_for_adp_approval(const CommandContext& ctx);
  // One drive request: made from a fresh snapshot for every attempt, its reply's cookies and
  // session headers kept, the session renewed once on 401, 421 or 423, the status checked and
  // the body parsed as JSON. NotConnected, unlogged, without a client.
  Task<CloudResult<nlohmann::json>> drive_request(const CommandContext& ctx,
                                                  const RequestMaker& make);

 protected:
  Task<CommandResult> configure(const CommandContext& ctx) override;
  std::expected<HttpClientPtr, std::string> build_client(const CommandContext& ctx) override;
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
  std::optional<Task<CloudResult<void>>> sign_in_renewal(const CommandContext& ctx) override {
    return renew_sign_in(ctx);
  }
  Task<CloudResult<void>> renew_sign_in(const CommandContext& ctx);

 private:
  // Session.
  Task<CloudResult<HttpReply>> send_sign_in_request(const CommandContext& ctx, HttpRequest request);
  Task<CloudResult<nlohmann::json>> account_login(const CommandContext& ctx);
  Task<CloudResult<void>> request_trust(const CommandContext& ctx);
  CloudResult<void> read_service_addresses(const CommandContext& ctx,
                                           const nlohmann::json& account);
  void save_session(const CommandContext& ctx);
  CloudResult<ICloudWebContext> web_context() const;
  Task<CloudResult<TwoFactorOptions>> fetch_two_factor_options(const CommandContext& ctx);
  Task<CloudResult<void>> text_message_route(const CommandContext& ctx,
                                             std::vector<TrustedPhone> phones);
  Task<CloudResult<void>> judge_code(const CommandContext& ctx, CloudResult<HttpReply> reply);

  // Items.
  Task<CloudResult<std::vector<ICloudItem>>> list_folder(const CommandContext& ctx,
                                                         const ICloudItem& folder);
  Task<CloudResult<ICloudItem>> resolve_folder(const CommandContext& ctx,
                                               const core::ServerPath& path);
  Task<CloudResult<std::optional<CachedItem>>> look_up_child(const CommandContext& ctx,
                                                             const std::vector<std::string>& path,
                                                             const CachedItem& parent) override;
  Task<CloudResult<std::string>> make_folder(const CommandContext& ctx,
                                             const std::vector<std::string>& path,
                                             const CachedItem& parent) override;
  struct Child {
    ICloudItem parent;
    std::optional<ICloudItem> child;
  };
  Task<CloudResult<Child>> find_child(const CommandContext& ctx, const core::ServerPath& parent,
                                      std::string_view name);
  Task<CloudResult<ICloudItem>> item_at_path(const CommandContext& ctx,
                                             const core::ServerPath& parent, std::string_view name);
  // Keeps each item listed in the folder (a name no path can hold is not kept).
  void remember(const core::ServerPath& folder, const std::vector<ICloudItem>& items);
  // Drops the item of that name in the folder and everything below it.
  void forget(const core::ServerPath& folder, std::string_view name);

  // Changes.
  Task<CloudResult<nlohmann::json>> change_items(const CommandContext& ctx,
                                                 std::string_view endpoint,
                                                 const nlohmann::json& top,
                                                 const nlohmann::json& entry, std::string etag);
  Task<CloudResult<void>> move_to_trash(const CommandContext& ctx, const ICloudItem& item);
  Task<CloudResult<void>> move_and_rename(const CommandContext& ctx,
                                          const core::ServerPath& from_dir,
                                          std::string_view from_name,
                                          const core::ServerPath& to_dir, std::string_view to_name);

  // Transfers.
  Task<CloudResult<void>> upload_file(const CommandContext& ctx, const TransferRequest& request,
                                      const LocalFileMetadata& local);

  ServiceAddresses addresses_;
  std::string apple_id_;
  std::string password_;
  ICloudAuthState auth_;
  std::string drivews_;
  std::string docws_;
  PathCache items_ = new_path_cache(CachedItem{std::string(kRootId), "", true});
  bool pcs_required_ = false;
  std::string stored_password_;
  // The site and password text the last connect was given: a reconnect with the same ones
  // goes on with the session saved since, which the engine's copy does not hold yet.
  std::optional<core::Server> given_site_;
  std::string given_password_;
};

}  // namespace quillon::engine::cloud::icloud
