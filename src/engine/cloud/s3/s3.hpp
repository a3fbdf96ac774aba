#pragma once
// The S3 backend (protocol 7, Amazon S3 and the services that speak its interface) and what
// its operations share: the connection settings worked out from a site, one request described
// as S3Request and sent signed through s3_send_request (with bucket-region discovery), the
// object headers, the error report of a failed reply and the listing reader.
//
// The Storj backend (engine/cloud/storj) is an S3Backend whose configure first trades the
// site's access grant for S3 keys and the address of Storj's gateway.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "engine/backend.hpp"
#include "engine/cloud/cloud_backend.hpp"
#include "engine/cloud/http_client.hpp"
#include "engine/cloud/object_mtime.hpp"
#include "engine/cloud/object_store.hpp"
#include "engine/cloud/object_transfer.hpp"
#include "engine/cloud/request.hpp"
#include "engine/cloud/signing.hpp"

namespace quillon::engine::cloud::s3 {

// Amazon's S3 host names: the global endpoint and the domain of the regional hosts
// ("s3.{region}.amazonaws.com").
inline constexpr std::string_view kAwsGlobalHost = "s3.amazonaws.com";
inline constexpr std::string_view kAwsDomain = "amazonaws.com";
// The document namespace of the S3 API, version 2006-03-01.
inline constexpr std::string_view kS3XmlNamespace = "http://s3.amazonaws.com/doc/2006-03-01/";

inline constexpr std::uint64_t kMiB = 1048576;

// The defaults a provider name selects.
struct S3ProviderQuirks {
  bool path_style = false;
  bool list_objects_v1 = false;
  bool url_encoded_listing = true;
  bool hash_file_payloads = false;
  std::uint64_t min_part_size = 5 * kMiB;
  std::uint64_t max_parts = 10000;
  bool multipart = true;
};
S3ProviderQuirks s3_provider_quirks(std::string_view provider);

// The connection settings of a site, worked out by connect.
struct S3Config {
  std::string scheme = "https";
  std::string host;  // endpoint host, with ":port" when a port applies
  std::string region = "us-east-1";
  std::string provider = "AWS";
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
  std::string bucket;
  std::string storage_class;
  std::string acl;
  std::string server_side_encryption;
  std::string sse_kms_key_id;
  std::string location_constraint;
  std::uint64_t chunk_size = 5 * kMiB;
  std::uint64_t upload_cutoff = 200 * kMiB;
  std::uint64_t max_parts = 10000;
  bool aws_host = false;
  bool anonymous = false;
  bool force_path_style = false;
  bool list_objects_v1 = false;
  bool url_encoded_listing = true;
  bool hash_file_payloads = false;
  bool use_server_modtime = false;
};

// The settings of connect's steps 1 to 11 (endpoint, region, provider defaults, sizes and the
// settings read as text); credentials are not read here. The error line and result byte
// when the endpoint is refused.
struct S3ConfigError {
  std::string message;
  CommandResult kind = CommandResult::FailedFinal;
};
std::expected<S3Config, S3ConfigError> s3_config_from_site(const core::Server& site);

// No body, bytes held in memory, or a range of a local file.
using S3Body = std::variant<std::monostate, std::string, LocalFileRange>;

struct S3Request {
  std::string method = "GET";
  std::string bucket;  // empty: the service root
  std::string key;     // may be empty (the bucket itself) and may hold "/"
  std::vector<QueryParam> query;
  std::vector<std::pair<std::string, std::string>> headers;
  S3Body body;
};

// The HTTP client of an S3 connection: it follows no redirect, so that a 301 or 307 reaches
// region discovery and a streamed body is never sent twice.
std::expected<HttpClientPtr, std::string> s3_build_http_client(const core::Options& options,
                                                               const core::Server& site);

void s3_push_query(S3Request& request, std::string_view name, std::string_view value);
S3Request s3_request_with_body(S3Request request, S3Body body);

// The request as it goes on the wire: the URL (host, encoded path, canonical query) and the
// headers in the order sent, "Authorization" last unless anonymous.
struct S3WireRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
};
S3WireRequest s3_wire_request(const S3Config& config, std::string_view region,
                              const S3Request& request, std::string_view payload_hash,
                              std::chrono::system_clock::time_point now);

// Storage class, ACL, encryption (and the KMS key with "aws:kms") and, when given, the time.
S3Request s3_add_object_headers(S3Request request, const S3Config& config,
                                std::optional<core::FileTime> modified);
// The raw text between the first "<tag>" and the next "</tag>"; none when either is missing.
std::optional<std::string> xml_tag_text(std::string_view body, std::string_view tag);
// Logs "The server returned {status}{: Code - Message}" and gives the category of the code,
// else of the status.
CommandResult s3_report_error(const CommandContext& ctx, std::uint16_t status,
                              std::string_view body);
// With `url_encoded`: "%XX" decoded, "+" a space, the result read as UTF-8 (lossy).
std::string s3_decode_listing_name(bool url_encoded, std::string_view text);

// One page of a ListObjects reply.
struct S3ListPage {
  struct Object {
    std::string key;
    std::uint64_t size = 0;
    std::optional<core::FileTime> modified;
    std::string etag;
  };
  std::vector<Object> objects;
  std::vector<std::string> prefixes;
  std::optional<std::string> next;
};
// Reads a ListObjects (version 1 or 2) reply; the reason when it cannot be read.
std::expected<S3ListPage, std::string> s3_parse_list_page(std::string_view body, bool url_encoded);

// The entries of a listing as its pages arrive. Folder names are kept in a hash set, so a
// folder marker or a repeated prefix never lists a folder twice; files remember their full
// keys for the time look-ups. Names that cannot be listed are logged with the odd-name line.
struct S3ListingEntries {
  std::vector<DirEntry> entries;
  std::unordered_set<std::string> folders;
  std::vector<std::pair<std::string, std::size_t>> file_keys;  // full key, entry index

  void add_page(const CommandContext& ctx, const S3ListPage& page, std::string_view prefix);
};

// Whether a header value is visible ASCII (bytes 32 to 126) only.
bool s3_visible_ascii(std::string_view text);

class S3Backend : public ObjectStoreBackend {
 public:
  S3Backend() : S3Backend(cloud_service(core::kProtocolS3)) {}

  // The family's listing, marked as one of upload times (DirListing::upload_times) where it
  // was taken for a transfer without the stored times (uses_upload_times): what the listing
  // carries beyond its entries, which list_keys cannot give.
  Task<ListResult> run_list(const CommandContext& ctx, const core::ServerPath& path,
                            std::string_view text, bool refresh, bool typed,
                            bool show_hidden) override;

  const S3Config& config() const { return config_; }

  // The region remembered for the bucket, else the site's.
  std::string s3_region_for_bucket(std::string_view bucket) const;
  void remember_region(std::string_view bucket, std::string_view region);

  // The HTTP request of an S3Request, signed for the bucket's region at `at` (by default the
  // current time); Disconnected without a client, Error when the URL does not parse. The body
  // is attached by the caller.
  std::expected<HttpRequest, CommandResult> s3_build_request(
      const S3Request& request, std::string_view payload_hash,
      std::optional<std::chrono::system_clock::time_point> at = std::nullopt) const;
  // Sends the request signed, with the body attached, following a bucket into the region a
  // server names (at most three requests); the reply whatever its status.
  Task<CloudResult<HttpReply>> s3_send_request(const CommandContext& ctx, const S3Request& request);
  // The signed request with its body (a file range opened at its offset), ready to send.
  Task<CloudResult<HttpRequest>> s3_prepare_request(const CommandContext& ctx,
                                                    const S3Request& request);
  // s3_send_request; a status outside 200-299 is reported with s3_report_error.
  Task<CloudResult<HttpReply>> s3_send_checked(const CommandContext& ctx, const S3Request& request);
  // One ListObjects page of the bucket under the prefix.
  Task<CloudResult<S3ListPage>> s3_list_page(const CommandContext& ctx, std::string_view bucket,
                                             std::string_view prefix, std::uint32_t max_keys,
                                             bool delimiter, std::optional<std::string> token);

 protected:
  explicit S3Backend(const CloudService& service)
      : ObjectStoreBackend(service, {.folders = "S3 can't rename folders"}) {}

  Task<CommandResult> configure(const CommandContext& ctx) override;
  std::expected<HttpClientPtr, std::string> build_client(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  // The settings and keys of an S3 site: the held site's, or another's for a service that
  // reaches its files through an S3 gateway. The client is then built for that site.
  Task<CommandResult> configure_s3(const CommandContext& ctx, const core::Server& site,
                                   const core::Credentials& credentials);

  // The listing's requests: the bucket list, and ListObjects pages of the folder's prefix with
  // each object's stored time asked for (HEAD, a few at a time) unless the site uses the
  // server's times or the listing is for a transfer.
  Task<CloudResult<std::vector<DirEntry>>> list_bucket_entries(const CommandContext& ctx) override;
  Task<CloudResult<std::vector<DirEntry>>> list_keys(const CommandContext& ctx,
                                                     const std::string& bucket,
                                                     const std::string& prefix) override;
  // The object store's requests: buckets made with the site's ACL and location constraint,
  // folder markers and objects carrying the object headers, renames as a copy onto a target that
  // was looked at first, then the delete of the source; downloads that ask for the object's size
  // when a 416 names none.
  void prepare_object_download(const CommandContext& ctx, const ObjectAddress& object,
                               CloudDownload& download) override;
  ObjectUploadSizes upload_sizes() const override;
  Task<CommandResult> put_object(const CommandContext& ctx, const ObjectUpload& upload) override;
  Task<CloudResult<std::string>> start_multipart(const CommandContext& ctx,
                                                 const ObjectUpload& upload) override;
  void fill_multipart(const CommandContext& ctx, const ObjectUpload& upload,
                      const std::string& upload_id, std::uint64_t part_size,
                      UploadSession& session) override;
  std::string_view fixed_bucket() const override;
  Task<CommandResult> create_bucket(const CommandContext& ctx, const std::string& bucket) override;
  Task<CommandResult> delete_bucket(const CommandContext& ctx, const std::string& bucket) override;
  Task<CommandResult> put_folder_marker(const CommandContext& ctx,
                                        const ObjectAddress& marker) override;
  Task<CommandResult> delete_object(const CommandContext& ctx,
                                    const ObjectAddress& object) override;
  Task<CloudResult<std::vector<std::string>>> keys_under(const CommandContext& ctx,
                                                         const ObjectAddress& prefix,
                                                         std::uint32_t limit) override;
  Task<CommandResult> move_object(const CommandContext& ctx, const ObjectAddress& from,
                                  const ObjectAddress& to, const std::string& source,
                                  const std::string& target) override;
  Task<CloudResult<bool>> object_exists(const CommandContext& ctx,
                                        const ObjectAddress& object) override;
  Task<CommandResult> read_error_reply(const CommandContext& ctx, HttpReply reply) override;

 private:
  // Whether the listing of `folder` carries upload times rather than the stored ones.
  bool uses_upload_times(const CommandContext& ctx, const core::ServerPath& folder) const;
  // "S3 can't append to objects, so the whole file is being uploaded" for a resumed upload.
  static void note_whole_upload(const CommandContext& ctx, const TransferRequest& request);
  Task<CloudResult<std::string>> payload_hash(const CommandContext& ctx, const S3Body& body);
  Task<void> read_object_times(const CommandContext& ctx, const std::string& bucket,
                               S3ListingEntries& listing);
  // Follows a reply to a request to the bucket that names another region for it: the region
  // remembered (true), for the request to be sent again; false for a reply that names none,
  // which is the answer. A 400 that is no such reply is reported.
  Task<CloudResult<bool>> switch_region(const CommandContext& ctx, std::string_view bucket,
                                        HttpReply& reply);
  // The GET of a whole object signed at `at`. A download sends it ahead (its own while its
  // local file opens, the next one's while this one's is committed); the time the next one's
  // was signed at is kept in `ahead_signed_`, so that the same object's GET built when its
  // turn comes goes out as the very request that was sent.
  std::optional<HttpRequest> object_get(const ObjectAddress& object,
                                        std::chrono::system_clock::time_point at) const;

  S3Config config_;
  core::Server s3_site_;  // the site the settings and the client are for
  mutable std::mutex regions_mutex_;
  std::unordered_map<std::string, std::string> bucket_regions_;
  // The object whose GET went ahead of its download, and the time it was signed at.
  std::optional<std::pair<ObjectAddress, std::chrono::system_clock::time_point>> ahead_signed_;
};

}  // namespace quillon::engine::cloud::s3
