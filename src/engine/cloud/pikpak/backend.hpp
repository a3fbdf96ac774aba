#pragma once
// The PikPak backend (protocol 62): an account host for sign-in, token renewal and the request
// check, and a drive API that addresses files by opaque ids. Every request names itself to the
// service with a fixed client identity; every drive request also carries a short-lived captcha
// token that the service hands out against a signed description of the request. The signature
// mixes 15 salts that only the service's own clients hold: they are a site setting here, empty
// until the user supplies them. File contents go to an S3-compatible bucket the create reply
// names, signed with Signature Version 4.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cloud/list_items.hpp"
#include "engine/cloud/listed_drive.hpp"
#include "engine/cloud/oauth.hpp"
#include "engine/crypto/digest.hpp"

namespace quillon::engine::cloud::pikpak {

// The service's addresses; tests point them at a fake.
struct PikPakHosts {
  std::string auth = "https://user.mypikpak.com";
  std::string api = "https://api-drive.mypikpak.com";
  std::string web = "mypikpak.com";  // the Referer's host and the request check's package
  // The domain after the bucket's name when the upload details name none.
  std::string storage = "oss-accelerate.aliyuncs.com";
};

inline constexpr std::string_view kClientId = "Qh3TrWz7KcVd2LsE";
inline constexpr std::string_view kClientVersion = "2.0.0";
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:129.0) Gecko/20100101 Firefox/129.0";
inline constexpr std::size_t kSaltCount = 15;
inline constexpr std::string_view kSaltsSetting = "signing_salts";
inline constexpr std::string_view kFolderKind = "drive#folder";

// The 15 salts from the setting's text, a JSON array of texts; none when it is anything else.
std::optional<std::vector<std::string>> pikpak_read_salts(std::string_view text);
// The setting when it has 32 characters (in lower case), else the MD5 of the lower-cased user.
std::string pikpak_device_id(std::string_view setting, std::string_view user);
// "1." and the MD5 chain over the salts of the client id, version, package, device and time.
std::string pikpak_captcha_sign(std::string_view package, std::string_view device_id,
                                std::string_view timestamp, const std::vector<std::string>& salts);
// The query split at "&" in the caller's order, empty pieces dropped, "=" added where missing.
std::vector<std::string> pikpak_canonical_query_pieces(std::string_view query);
// An https link, or a plain http one from a plain http service.
bool is_trusted_link(std::string_view service, std::string_view link);
// A size from a whole number from 0 up or a text of digits with an optional "+".
std::optional<std::uint64_t> pikpak_size(const nlohmann::json* value);
// The item as a listing entry; none without a non-empty "name".
std::optional<CloudListItem> pikpak_parse_item(const nlohmann::json& item);
bool pikpak_is_folder(const nlohmann::json& item);

// The content hash: SHA-1 over the SHA-1s of the file's blocks, whose size follows the file's.
class PikPakHasher {
 public:
  explicit PikPakHasher(std::uint64_t size);
  static std::uint64_t block_size(std::uint64_t size);
  void update(std::span<const std::uint8_t> bytes);
  std::string finish();  // 40 lower-case hexadecimal digits

 private:
  std::uint64_t block_;
  std::uint64_t filled_ = 0;
  crypto::Digest block_digest_{crypto::DigestAlgorithm::Sha1};
  crypto::Digest outer_{crypto::DigestAlgorithm::Sha1};
};

// Where one bucket request goes.
struct BucketAddress {
  std::string url;   // with the query
  std::string host;  // "host" as signed: with the port when the URL names one
  std::string path;  // encoded, as signed
};
// None when the details are unusable (bucket or key empty, a byte outside letters, digits, "-"
// and "." in the bucket or endpoint).
std::optional<BucketAddress> pikpak_bucket_address(const nlohmann::json& details,
                                                   std::string_view api_host,
                                                   std::string_view storage,
                                                   std::string_view query);
// The signed headers of a bucket request at `amz_date`, "Authorization" last.
std::vector<std::pair<std::string, std::string>> pikpak_bucket_headers(
    const nlohmann::json& details, std::string_view method, const BucketAddress& address,
    std::string_view query, std::string_view amz_date);
// The UploadId of an initiate reply; none when it names none.
std::optional<std::string> pikpak_upload_id(std::string_view xml);
// The completion body of the parts' ETags, in order, each escaped for XML.
std::string pikpak_completion_body(const std::vector<std::string>& etags);

// What a refused drive request says.
struct PikPakErrorReply {
  std::string code;
  std::uint16_t status = 0;
  std::string message;
};
// The failure of a drive request: a category, or the service's own code.
struct PikPakError {
  CommandResult kind = CommandResult::Failed;
  std::string code;  // not empty: the service's code
};
template <class T>
using PikPakResult = std::expected<T, PikPakError>;
CommandResult pikpak_failure_result(const PikPakError& error);
// Reads a refused reply: its "error" code and the sentence for the user.
Task<PikPakErrorReply> pikpak_read_error(const CommandContext& ctx, HttpReply reply);

class PikPakBackend final : public ListedDriveBackend {
 public:
  // The root's id is the site's setting, known at configure.
  PikPakBackend()
      : ListedDriveBackend(cloud_service(core::kProtocolPikPak), CachedItem{"", "", true}) {}

  Task<CloudResult<std::string>> pikpak_captcha_token(const CommandContext& ctx,
                                                      const std::string& action);
  Task<CloudResult<void>> pikpak_sign_in(const CommandContext& ctx);
  Task<CloudResult<void>> pikpak_ensure_token(const CommandContext& ctx, bool force);
  // A drive request below the API host; the reply's JSON (null for an empty or non-JSON body).
  Task<PikPakResult<nlohmann::json>> pikpak_api_request(const CommandContext& ctx,
                                                        std::string method, std::string path,
                                                        std::optional<nlohmann::json> body = {});
  // The items of the folder `parent` (an id), every page of them, in the order received; with
  // `first_page_only` the first page that holds any (a folder with none fails as any listing
  // whose empty page points to another).
  Task<PikPakResult<std::vector<nlohmann::json>>> pikpak_list_files(const CommandContext& ctx,
                                                                    const std::string& parent,
                                                                    bool first_page_only);
  Task<PikPakResult<std::string>> pikpak_resolve_folder(const CommandContext& ctx,
                                                        const std::vector<std::string>& folder);
  struct Entry {
    std::string folder_id;
    std::optional<nlohmann::json> item;
  };
  Task<PikPakResult<Entry>> pikpak_find_entry(const CommandContext& ctx,
                                              const std::vector<std::string>& folder,
                                              std::string_view name);
  Task<PikPakResult<void>> pikpak_request_with_task(const CommandContext& ctx,
                                                    std::string_view action, nlohmann::json body);
  Task<PikPakResult<void>> pikpak_wait_task(const CommandContext& ctx, const nlohmann::json& reply);
  Task<PikPakResult<void>> pikpak_remove_items(const CommandContext& ctx,
                                               std::vector<std::string> ids);
  // Sends the file's bytes to the bucket the details name.
  Task<CloudResult<void>> pikpak_bucket_upload(const CommandContext& ctx,
                                               const nlohmann::json& details,
                                               const std::string& local_path, std::uint64_t size);

  void set_hosts(PikPakHosts hosts) { hosts_ = std::move(hosts); }
  const std::string& device_id() const { return device_id_; }
  const std::string& user_id() const { return user_id_; }
  const std::string& captcha_token() const { return captcha_token_; }
  std::int64_t captcha_expiry() const { return captcha_expiry_; }
  const Token& pikpak_token() const { return token_; }
  // Takes a sign-in or renewal reply; Ok when it holds an access token.
  CommandResult pikpak_store_token(const nlohmann::json& reply);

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
  Task<CloudResult<std::vector<CachedItem>>> list_children(const CommandContext& ctx,
                                                           const std::vector<std::string>& folder,
                                                           const CachedItem& item) override;
  Task<CloudResult<std::string>> make_folder(const CommandContext& ctx,
                                             const std::vector<std::string>& path,
                                             const CachedItem& parent) override;

 private:
  void client_headers(HttpRequest& request) const;
  // The usable items of the folder whose id is `id`.
  Task<PikPakResult<std::vector<nlohmann::json>>> usable_items(const CommandContext& ctx,
                                                               const std::string& id);
  // The usable items of the folder at `folder` (its id `id`), its child folders cached.
  Task<PikPakResult<std::vector<nlohmann::json>>> list_folder(
      const CommandContext& ctx, const std::vector<std::string>& folder, const std::string& id);
  // The id of the item of that name; when `folder_refusal` is not empty, a folder of that name
  // is refused with it (the sentence of the operation a folder cannot go through).
  Task<PikPakResult<std::string>> find_path(const CommandContext& ctx,
                                            const std::vector<std::string>& folder,
                                            std::string_view name,
                                            const std::string& folder_refusal);
  Task<PikPakResult<std::string>> create_file(const CommandContext& ctx,
                                              const std::string& local_path,
                                              const std::string& folder_id, const std::string& name,
                                              std::uint64_t size, const std::string& hash);
  Task<CloudResult<HttpReply>> bucket_request(const CommandContext& ctx,
                                              const nlohmann::json& details,
                                              std::string_view method, std::string_view query,
                                              std::optional<std::string> text);
  Task<CloudResult<HttpRequest>> bucket_builder(const CommandContext& ctx,
                                                const nlohmann::json& details,
                                                std::string_view method, std::string_view query);

  PikPakHosts hosts_;
  std::vector<std::string> salts_;
  std::string user_;
  std::string auth_host_;
  std::string api_host_;
  std::string device_id_;
  std::string user_id_;
  Token token_;
  std::string captcha_token_;
  std::int64_t captcha_expiry_ = 0;
  std::string root_folder_id_;
};

}  // namespace quillon::engine::cloud::pikpak
