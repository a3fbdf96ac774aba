#pragma once
// The Google Cloud Storage backend (protocol 13): the service's JSON API, signed in either
// with a service account's key file (a JWT signed with RS256 exchanged for an access token) or
// through the browser with the user's own OAuth client. Without a bucket setting the root
// lists the project's buckets and a path's first segment names a bucket; with one, the root is
// that bucket. Folders are "/"-separated prefixes of object names, kept visible by empty
// "name/" marker objects. The folder operations and the transfers' frames are the object-store
// family's.
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/cloud/gcs/names.hpp"
#include "engine/cloud/object_store.hpp"
#include "engine/secret.hpp"

namespace quillon::engine::cloud::gcs {

// The service's addresses, used where the site names none; tests point them at a fake.
struct GcsHosts {
  std::string storage_host = "storage.googleapis.com";
  std::string auth_url = "https://accounts.google.com/o/oauth2/auth";
  std::string token_url = "https://oauth2.googleapis.com/token";
};
GcsHosts gcs_hosts();
void set_gcs_hosts(GcsHosts hosts);

inline constexpr std::string_view kGcsScope =
    "https://www.googleapis.com/auth/devstorage.read_write";
inline constexpr std::uint64_t kGcsChunkSize = 16ull << 20;

// A service account's key file.
struct ServiceAccount {
  std::string type;
  std::string client_email;
  SecretString private_key;  // PEM: PKCS#8 "PRIVATE KEY" or PKCS#1 "RSA PRIVATE KEY"
  std::string private_key_id;
  std::string token_uri;
};
// The key file's JSON; the reason when it is not one object with string "client_email" and
// "private_key" (and optional "type", "private_key_id", "token_uri"), or repeats a member.
std::expected<ServiceAccount, std::string> gcs_read_service_account(std::string_view text);
// The JWT header and claims of a token request, compact with sorted members.
std::string gcs_jwt_header(std::string_view key_id);
std::string gcs_jwt_claims(std::string_view audience, std::int64_t issued_at,
                           std::string_view issuer);
// The signed assertion; the reason when the key cannot be read or signing fails.
std::expected<std::string, std::string> gcs_service_account_assertion(const ServiceAccount& account,
                                                                      std::string_view token_url,
                                                                      std::int64_t issued_at);

// The API's base URL: the endpoint setting (with "https://" put in front when it names no
// scheme), else "https://" and the site's host or the service's host, with the port unless it
// is 0 or 443; never a trailing "/".
std::string gcs_endpoint(std::string_view endpoint_setting, std::string_view host,
                         std::uint16_t port);
// (bucket, key) of a path: the site's bucket and every segment, or the first segment and the
// rest, the key's segments encoded and joined with "/".
std::pair<std::string, std::string> gcs_split_path(std::string_view site_bucket,
                                                   const std::vector<std::string>& segments);
// "{endpoint}/storage/v1/b/{bucket}/o/{object}", both percent-encoded as one segment.
std::string gcs_object_url(std::string_view endpoint, std::string_view bucket,
                           std::string_view object);
// The multipart/related body around an object's bytes: its description, then the bytes.
struct GcsMultipart {
  std::string boundary;
  std::string head;
  std::string tail;
};
GcsMultipart gcs_multipart(const nlohmann::json& description, std::uint64_t random);

class GcsBackend final : public ObjectStoreBackend {
 public:
  GcsBackend()
      : ObjectStoreBackend(
            cloud_service(core::kProtocolGcs),
            {.folders = "Google Cloud Storage can't rename folders, only files.",
             .buckets_renamed = "Buckets can't be renamed.",
             .root_made = "A folder can't be created here.",
             .root_removed = "This folder can't be removed.",
             .unresolved = kInvalidFolderPath,
             .site_bucket_removed = "This folder can't be removed.",
             .outside_bucket = "Files can only be stored inside a bucket. Open a bucket first.",
             .creating_bucket = {},
             .lines = ObjectLines::Paths}) {}

  const std::string& endpoint() const { return endpoint_; }
  // The waits and browser of the browser sign-in (tests bring their own).
  void set_sign_in_settings(SignInSettings settings) { sign_in_settings_ = std::move(settings); }

 protected:
  // The project's buckets ("Listing buckets needs the project number…" without one), and the
  // bucket's objects under a prefix, page after page.
  Task<CloudResult<std::vector<DirEntry>>> list_bucket_entries(const CommandContext& ctx) override;
  Task<CloudResult<std::vector<DirEntry>>> list_keys(const CommandContext& ctx,
                                                     const std::string& bucket,
                                                     const std::string& prefix) override;
  Task<CommandResult> configure(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  void authorize(HttpRequest& request) const override;
  std::optional<Task<CloudResult<void>>> sign_in_renewal(const CommandContext& ctx) override {
    return renew_sign_in(ctx);
  }
  Task<CloudResult<void>> renew_sign_in(const CommandContext& ctx);

  std::string_view fixed_bucket() const override { return bucket_; }
  std::string key_segment(std::string_view name) const override { return gcs_encode_name(name); }
  // Nothing for the site's own bucket; else "Bucket {} already exists" where it does, or the
  // bucket made in the project with the site's location, class and access settings.
  Task<CommandResult> create_bucket(const CommandContext& ctx, const std::string& bucket) override;
  Task<CommandResult> delete_bucket(const CommandContext& ctx, const std::string& bucket) override;
  // The marker object with the folder's time, or only a line saying so where the site's
  // directory_markers setting is off.
  Task<CommandResult> put_folder_marker(const CommandContext& ctx,
                                        const ObjectAddress& marker) override;
  Task<CommandResult> delete_object(const CommandContext& ctx,
                                    const ObjectAddress& object) override;
  // A marker already gone (404) is no failure: the folder is gone with it.
  Task<CommandResult> delete_folder_marker(const CommandContext& ctx, const ObjectAddress& marker,
                                           bool listed) override;
  Task<CloudResult<std::vector<std::string>>> keys_under(const CommandContext& ctx,
                                                         const ObjectAddress& prefix,
                                                         std::uint32_t limit) override;
  // The service's rewrite, in as many rounds as it asks for, refused where the target exists
  // (ifGenerationMatch=0), then the source deleted.
  Task<CommandResult> move_object(const CommandContext& ctx, const ObjectAddress& from,
                                  const ObjectAddress& to, const std::string& source,
                                  const std::string& target) override;
  // The media request, signed with a fresh token on every attempt.
  void prepare_object_download(const CommandContext& ctx, const ObjectAddress& object,
                               CloudDownload& download) override;
  // Where times are kept, the object's resource: its time and its size (which the resume
  // decision trusts over a listing's); a failed request leaves the file's time as it is written.
  Task<CommandResult> describe_object_download(const CommandContext& ctx,
                                               const ObjectAddress& object,
                                               CloudDownload& download) override;
  // Up to one chunk one multipart request with the object's description, else a resumable
  // session in chunks.
  Task<CommandResult> send_object(const CommandContext& ctx, const ObjectUpload& upload) override;
  Task<CommandResult> read_error_reply(const CommandContext& ctx, HttpReply reply) override;

 private:
  // The access token for the next request: the held one while it is valid, else a new one.
  Task<CloudResult<void>> authorization(const CommandContext& ctx);
  Task<CloudResult<Token>> service_account_token(const CommandContext& ctx);
  // A JSON API call with the access token: the reply's JSON (null when empty) for 2xx, else
  // the failure after its sentence. With `status`, the reply's status is kept there and the
  // statuses `quiet` and `also_quiet` fail without a line, for the caller to read.
  Task<CloudResult<nlohmann::json>> call(const CommandContext& ctx, JsonCall call,
                                         std::uint16_t* status = nullptr, std::uint16_t quiet = 0,
                                         std::uint16_t also_quiet = 0);
  JsonCall request(std::string method, std::string url,
                   std::vector<std::pair<std::string, std::string>> query = {}) const;
  std::optional<std::string> acl_setting(std::string_view key) const;
  // "{endpoint}/storage/v1/b/{bucket}/o": the bucket's objects.
  std::string objects_url(std::string_view bucket) const;
  Task<CommandResult> upload_multipart(const CommandContext& ctx, const ObjectUpload& upload,
                                       const std::string& url, const nlohmann::json& description);
  Task<CommandResult> upload_resumable(const CommandContext& ctx, const ObjectUpload& upload,
                                       const std::string& url, const nlohmann::json& description);
  // Whether the bearer may go with a request to a resumable session at `url`.
  bool session_gets_bearer(std::string_view url) const;

  std::string endpoint_;
  std::string bucket_;
  std::optional<OAuthClient> oauth_;
  std::optional<ServiceAccount> service_account_;
  std::optional<Token> token_;
  bool oauth_started_ = false;
  SignInSettings sign_in_settings_;
};

}  // namespace quillon::engine::cloud::gcs
