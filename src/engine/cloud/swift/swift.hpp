#pragma once
// OpenStack Swift: an object-storage account shown as a tree whose root holds the containers
// (or, when the site names a container, that container as the root) and whose deeper folders
// are the "/"-separated parts of object names. The site's host is the auth URL of an identity
// service: version 1 (user and key in headers), Keystone 2 or Keystone 3 (JSON token requests
// whose reply carries a service catalog naming the object store). Every storage request carries
// the token; a rejected token signs in again once. Files larger than the segment size go up as
// dynamic large objects: numbered segments and a manifest at the file's own name. The folder
// operations and the transfers' frames are the object-store family's.
#include <array>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/compare.hpp"
#include "core/server.hpp"
#include "engine/backend.hpp"
#include "engine/cloud/cloud_backend.hpp"
#include "engine/cloud/http_client.hpp"
#include "engine/cloud/object_store.hpp"
#include "engine/cloud/request.hpp"
#include "engine/secret.hpp"

namespace quillon::engine::cloud::swift {

// --- Sign-in -----------------------------------------------------------------------------

// The site's host trimmed of white space and trailing "/": as typed when it holds "://", else
// "https://", the host part, ":" and the port unless it is 0 or 443, and the path.
std::string swift_auth_url(const core::Server& site);
// The auth version the "auth_version" setting forces ("1", "2" or "3", trimmed), else the
// first of "v3", "v2", "v1" found anywhere in the auth URL; none when neither says.
std::optional<int> swift_auth_version(std::string_view setting, std::string_view auth_url);
// The Keystone 2 token request: the password form, or the API-key form of Rackspace.
nlohmann::json swift_v2_auth_body(std::string_view user, std::string_view password,
                                  std::string_view tenant, std::string_view tenant_id,
                                  bool api_key);
// The Keystone 3 token request; scoped to the project (its id before its name) when one is set.
nlohmann::json swift_v3_auth_body(std::string_view user, std::string_view password,
                                  std::string_view domain, std::string_view tenant,
                                  std::string_view tenant_id, std::string_view tenant_domain);
// The URL of one catalog endpoint when it fits: a JSON object in the wanted region ("region",
// else "region_id"; any region when it is empty), with Keystone 3 the wanted "interface" and
// its "url", with Keystone 2 the member `v2_member` ("publicURL" and the like); a text.
std::optional<std::string> swift_read_endpoint(const nlohmann::json& endpoint,
                                               std::string_view region, bool v3,
                                               std::string_view interface,
                                               std::string_view v2_member);
// The first fitting endpoint of the catalog's "object-store" services, in order.
std::optional<std::string> swift_find_storage_url(const nlohmann::json& catalog,
                                                  std::string_view region,
                                                  std::string_view endpoint_type, bool v3);
// The first value of a reply header; none when it is missing, empty or not visible ASCII.
std::optional<std::string> swift_reply_header(const HttpReply& reply, std::string_view name);
// Whether the token may travel to the storage URL a sign-in reply named: over https, to a
// loopback host, or in plain http when the sign-in itself went over plain http.
bool swift_storage_url_allowed(std::string_view storage_url, std::string_view auth_url);

// --- Containers, keys and paths ------------------------------------------------------------

// (container, key) of a path: the site's container and every segment, or the first segment
// and the rest joined with "/".
std::pair<std::string, std::string> swift_split_path(std::string_view site_container,
                                                     const std::vector<std::string>& segments);
// The key with each "/"-separated piece percent-encoded; the slashes, empty pieces included,
// kept.
std::string swift_encode_key(std::string_view key);
// "/" and the encoded container, then "/" and the encoded key when there is one.
std::string swift_object_path(std::string_view container, std::string_view key);
// The folder key and a name joined by "/" (the name alone at the top of a container).
std::string swift_object_key(std::string_view folder_key, std::string_view name);

// --- Times ---------------------------------------------------------------------------------

// A listing's "last_modified": RFC 3339 or an HTTP date, else "YYYY-MM-DDTHH:MM:SS" with an
// optional fraction, read as UTC; none otherwise.
std::optional<core::FileTime> swift_listing_time(std::string_view text);
// An "X-Object-Meta-Mtime" value: whole seconds (an optional "+", digits), optionally "." and
// the fraction (its first nine digits); none when either part does not read.
std::optional<core::FileTime> swift_parse_mtime(std::string_view text);

// --- Segmented large objects ---------------------------------------------------------------

// Hosted services whose accounts keep an object's segments in its own container: none is known
// to this program, so every site keeps them in "<container>_segments".
inline constexpr std::span<const std::string_view> kSingleContainerHostSuffixes{};
// Whether the auth URL's host ends with one of the suffixes (each beginning with ".").
bool swift_single_container_host(std::string_view auth_url,
                                 std::span<const std::string_view> suffixes);
// Where segments go: "<container>_segments", or the container itself.
std::string swift_segment_container(std::string_view container, bool single_container);
// "{base}/{YYYY-MM-DD-HHMMSS}-{22 characters of base64url}", the base being the key, or
// ".file-segments/" and the key.
std::string swift_segment_prefix(std::string_view key, bool single_container, core::FileTime now,
                                 const std::array<std::uint8_t, 16>& random);
// The prefix, "/" and the number in eight digits.
std::string swift_segment_name(std::string_view prefix, std::uint64_t number);
// The "X-Object-Manifest" value of segments under the prefix.
std::string swift_manifest_value(std::string_view segment_container, std::string_view prefix);

// Where a manifest's segments lie, read from its "X-Object-Manifest" value.
struct SwiftSegments {
  std::string container;
  std::string prefix;
  friend bool operator==(const SwiftSegments&, const SwiftSegments&) = default;
};
// The value percent-decoded and split at its first "/"; none without a "/".
std::optional<SwiftSegments> swift_parse_manifest(std::string_view value);
// Whether the segments are laid out as this program writes them for the object: in
// "<container>_segments" under "<key>/...", or in the container itself under
// ".file-segments/<key>/...". Segments anywhere else belong to someone else's layout, and a
// prefix there may name other objects too.
bool swift_owns_segments(const SwiftSegments& segments, std::string_view container,
                         std::string_view key);

// One element of a listing page: an object, or (listed with a delimiter) a pseudo-folder by its
// "subdir"; the members the program reads, each none when absent or of another kind.
struct SwiftListed {
  std::optional<std::string> name;
  std::optional<std::string> subdir;
  std::optional<std::string> content_type;
  std::optional<std::uint64_t> bytes;
  std::optional<std::string> last_modified;
  std::optional<std::string> hash;
};
// The elements of one listing page; the reader's reason when the text is no JSON, or not a list.
std::expected<std::vector<SwiftListed>, std::string> swift_read_listing_page(std::string& text);
// The entries of one level of a container from its listing's elements under `prefix` (empty, or
// a key ending in "/"): a folder for each pseudo-folder and folder marker directly under it, a
// file for each other object directly under it (its size, its time to the second, its hash as
// the content tag); directory objects and deeper names are left out.
std::vector<DirEntry> swift_folder_entries(std::string_view prefix,
                                           const std::vector<SwiftListed>& items);

// --- The backend ---------------------------------------------------------------------------

class SwiftBackend final : public ObjectStoreBackend {
 public:
  SwiftBackend()
      : ObjectStoreBackend(
            cloud_service(core::kProtocolSwift),
            {.folders = {},
             .buckets_renamed = "Containers can't be renamed",
             .outside_bucket = "The root holds only containers, not files",
             .no_bucket =
                 "Files can only be stored inside a container. Open or create a container first.",
             .creating_bucket = {},
             .deleting_bucket = {},
             .making = "Creating folder {}\u2026",
             .removing = "Removing folder {}\u2026",
             .lines = ObjectLines::Paths}) {}

  Task<void> disconnect(const CommandContext& ctx) override;

  // From the last successful sign-in; empty before.
  const std::string& storage_url() const { return storage_url_; }
  const std::string& auth_token() const { return auth_token_; }
  std::uint64_t segment_size() const { return segment_size_; }

 protected:
  // The account's containers, and the container's objects under a prefix: a large object's
  // size asked for by its own HEAD (its listing gives its manifest's), once the names are
  // checked, so that no request names an item the listing drops.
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

  std::string_view fixed_bucket() const override { return container_; }
  // ensure_container: "Creating container {}" only where it is missing.
  Task<CommandResult> create_bucket(const CommandContext& ctx,
                                    const std::string& container) override;
  // "Container {} isn't empty" for the service's 409.
  Task<CommandResult> delete_bucket(const CommandContext& ctx,
                                    const std::string& container) override;
  // A directory object, in a container made first where it is missing.
  Task<CommandResult> put_folder_marker(const CommandContext& ctx,
                                        const ObjectAddress& marker) override;
  // The object, then the segments of its own layout a manifest there joined.
  Task<CommandResult> delete_object(const CommandContext& ctx,
                                    const ObjectAddress& object) override;
  Task<CommandResult> delete_folder_marker(const CommandContext& ctx, const ObjectAddress& marker,
                                           bool listed) override;
  Task<CloudResult<std::vector<std::string>>> keys_under(const CommandContext& ctx,
                                                         const ObjectAddress& prefix,
                                                         std::uint32_t limit) override;
  // A COPY and DELETE of the object, or of every object below a folder, once the target is
  // seen to be free (COPY would replace it).
  Task<CommandResult> move_object(const CommandContext& ctx, const ObjectAddress& from,
                                  const ObjectAddress& to, const std::string& source,
                                  const std::string& target) override;
  void prepare_object_download(const CommandContext& ctx, const ObjectAddress& object,
                               CloudDownload& download) override;
  // One PUT up to the segment size, else numbered segments and the manifest.
  Task<CommandResult> send_object(const CommandContext& ctx, const ObjectUpload& upload) override;
  Task<CommandResult> read_error_reply(const CommandContext& ctx, HttpReply reply) override;

 private:
  // A request to the storage URL, built afresh for every attempt.
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Request {
    std::string method{};
    std::string path{};   // swift_object_path, or empty for the account
    std::string query{};  // "?..." or empty
    Headers headers{};
    // An upload body: `length` bytes of the local file from `offset`, opened again for each
    // attempt and counted in `progress`.
    struct FileBody {
      std::string local_path{};
      std::uint64_t offset = 0;
      std::uint64_t length = 0;
      std::shared_ptr<TransferStatus> progress{};
    };
    std::optional<FileBody> body{};
  };
  enum class Found : std::uint8_t { Yes, No };
  struct Head {
    Found found = Found::No;
    HttpReply reply{};  // when found
  };

  // Signs in with the held site, user and password; on success the new token and storage
  // URL replace the old ones.
  Task<CloudResult<void>> swift_sign_in(const CommandContext& ctx);
  // A sign-in reply outside 2xx is logged; one from 400 to 499 is a refused sign-in.
  Task<CloudResult<HttpReply>> check_sign_in_reply(const CommandContext& ctx, HttpReply reply);
  // Sends through the request layer: the token added, one new sign-in after a 401, busy
  // replies waited out. The reply whatever its status.
  Task<CloudResult<HttpReply>> send(const CommandContext& ctx, const Request& request);
  Task<CloudResult<HttpReply>> send_checked(const CommandContext& ctx, const Request& request);

  Task<CloudResult<Head>> head(const CommandContext& ctx, const std::string& container,
                               const std::string& key);
  Task<CloudResult<void>> delete_key(const CommandContext& ctx, const std::string& container,
                                     const std::string& key);
  // The segments a manifest at the key points to that this program may delete with it: those
  // of its own layout (a foreign layout is left in place, with a note). Empty for an object
  // that is no manifest or is gone.
  Task<CloudResult<std::vector<std::pair<std::string, std::string>>>> manifest_segments(
      const CommandContext& ctx, const std::string& container, const std::string& key);
  // The items of the listing pages, at least `max` of them when there are (all without).
  Task<CloudResult<std::vector<SwiftListed>>> list_objects(const CommandContext& ctx,
                                                           const std::string& container,
                                                           const std::string& prefix,
                                                           bool delimiter,
                                                           std::optional<std::size_t> max);
  // Makes sure the container exists, creating it (with the site's storage policy, else the
  // policy of `policy_source` when that names a container) when it does not.
  Task<CloudResult<void>> ensure_container(const CommandContext& ctx, const std::string& container,
                                           const std::string& policy_source);
  Task<CloudResult<void>> put_body(const CommandContext& ctx, const std::string& container,
                                   const std::string& key, Request::FileBody body,
                                   const std::string& mtime);
  Task<CloudResult<void>> copy_then_delete(const CommandContext& ctx,
                                           const std::string& from_container,
                                           const std::string& from_key,
                                           const std::string& to_container,
                                           const std::string& to_key);
  std::pair<std::string, std::string> split(const core::ServerPath& path) const {
    return swift_split_path(container_, path.segments);
  }

  std::string user_;
  SecretString password_;
  std::string container_;
  std::uint64_t segment_size_ = 5120ull << 20;
  bool single_container_ = false;
  std::string storage_url_;
  std::string auth_token_;
  std::set<std::string> known_containers_;
};

}  // namespace quillon::engine::cloud::swift
