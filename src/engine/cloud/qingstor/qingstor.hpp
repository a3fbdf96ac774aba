#pragma once
// The QingStor backend (protocol 43): the zone's buckets at the root of a site (or the one
// bucket the site names), object keys below them with "/" as the folder separator and
// zero-length "name/" objects as folder markers. Requests go to "{zone}.{host}" for a bucket
// (the bare host for the bucket list, for "localhost" and for IP addresses), are signed with
// the access key ("QS {key id}:{HMAC-SHA256 in base64}") and answer errors as JSON
// {"code", "message"}.
//
//   QingStorRequest put{.body = LocalFileRange{path, 0, size}, .method = "PUT",
//                       .bucket = "photos", .key = "a/b c.txt"};
//   auto reply = co_await backend.send(ctx, std::move(put));
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "engine/cloud/cloud_backend.hpp"
#include "engine/cloud/object_store.hpp"
#include "engine/cloud/object_transfer.hpp"
#include "engine/cloud/signing.hpp"
#include "engine/listing.hpp"
#include "engine/secret.hpp"

namespace quillon::engine::cloud::qingstor {

// The zone of a site that names none.
inline constexpr std::string_view kQingStorDefaultZone = "pek3a";

// Where the requests of a connection go.
struct QingStorEndpoint {
  std::string scheme;     // normally "https"
  std::string host;       // without port; an IPv6 address keeps its brackets
  std::string port_text;  // ":" and the port when one is written into URLs, else empty
  std::string zone;
};

// An ordered list of header or query pairs.
using QingStorPairs = std::vector<std::pair<std::string, std::string>>;

// The path of a request: "/{bucket}/{key}", "/{bucket}" or "/", the bucket encoded with its
// slashes, the key keeping them.
std::string qingstor_url_path(std::string_view bucket, std::string_view key);
// The whole URL: the zone in front of the host for a bucket request (unless the host is
// "localhost" or an IP address, or the zone is empty), the path, and the query in list order
// (a pair with an empty value as its bare name, a value encoded with its slashes).
std::string qingstor_url(const QingStorEndpoint& endpoint, std::string_view bucket,
                         std::string_view key, const QingStorPairs& query);
// The path, then "?" and the signed sub-resources among the query, unencoded and sorted.
std::string qingstor_canonical_resource(std::string_view path, const QingStorPairs& query);
// Method, Content-MD5, Content-Type and Date (first of each name in the list, trimmed), one per
// line; the "x-qs-" headers lower-cased, trimmed and sorted as "name:value" lines; then the
// canonical resource without a final line feed.
std::string qingstor_string_to_sign(std::string_view method, const QingStorPairs& headers,
                                    std::string_view canonical_resource);
// "QS {access key id}:{base64 of the HMAC-SHA256 of the text under the secret}".
std::string qingstor_authorization(std::string_view access_key_id,
                                   std::string_view secret_access_key,
                                   std::string_view string_to_sign);

// A body held in memory, with its content type.
struct QingStorBytes {
  std::string data;
  std::string content_type;
};
// No body, a body held in memory, or a byte range of a local file, read while the request is
// sent.
using QingStorBody = std::variant<std::monostate, QingStorBytes, LocalFileRange>;

// One HTTP exchange as an operation describes it.
struct QingStorRequest {
  QingStorBody body{};
  std::string method = "GET";
  std::string bucket{};
  std::string key{};
  QingStorPairs query{};
  QingStorPairs headers{};  // extra headers, sent first
};

// The entries of an object listing as its pages arrive: folders from the common prefixes and
// from marker objects, files from the other objects one level below the prefix. A prefix whose
// name is already listed is left out, and so is a marker of a folder already listed; the hash
// sets keep a page's cost to its own items.
struct QingStorListing {
  std::vector<DirEntry> entries;
  std::unordered_set<std::string> names;    // every entry
  std::unordered_set<std::string> folders;  // the folder entries

  // Adds the "common_prefixes" and then the "keys" of one page listed under `prefix`; gives
  // the last "key" text of the page (skipped keys included), empty when it has none.
  std::string add_page(const nlohmann::json& page, std::string_view prefix);
};

// The settings of a connection, fixed at connect.
struct QingStorSettings {
  QingStorEndpoint endpoint;
  std::string access_key_id;  // empty: anonymous access
  SecretString secret_access_key;
  std::string bucket;  // the bucket the site opens directly, or empty
  std::uint64_t chunk_size = 0;
  std::uint64_t upload_cutoff = 0;
};

class QingStorBackend final : public ObjectStoreBackend {
 public:
  QingStorBackend()
      : ObjectStoreBackend(cloud_service(core::kProtocolQingStor),
                           {.folders = "QingStor can't rename folders"}) {}

  const QingStorSettings& settings() const { return settings_; }

  // The request with its URL, Date, body and signature; NotConnected without a client, the
  // category of a file body that cannot be opened.
  Task<CloudResult<HttpRequest>> build_request(const CommandContext& ctx, QingStorRequest request);
  // build_request, sent; a reply outside 200-299 is logged from its JSON error and gives its
  // category (401: FailedFinal; 429, 5xx: TimedOut; others: Failed).
  Task<CloudResult<HttpReply>> send(const CommandContext& ctx, QingStorRequest request);
  // send with the reply dropped unread.
  Task<CommandResult> send_discard(const CommandContext& ctx, QingStorRequest request);
  // The zone's buckets as folder entries.
  Task<CloudResult<std::vector<DirEntry>>> list_buckets(const CommandContext& ctx);
  // One page of the bucket's objects under the prefix, as the service's JSON.
  Task<CloudResult<nlohmann::json>> list_objects_page(const CommandContext& ctx,
                                                      std::string_view bucket,
                                                      std::string_view prefix, std::uint32_t limit,
                                                      bool delimiter,
                                                      std::optional<std::string> marker);

 protected:
  Task<CloudResult<std::vector<DirEntry>>> list_bucket_entries(const CommandContext& ctx) override {
    return list_buckets(ctx);
  }
  Task<CloudResult<std::vector<DirEntry>>> list_keys(const CommandContext& ctx,
                                                     const std::string& bucket,
                                                     const std::string& prefix) override;
  // Transfers: uploads in parts counted from 0 and completed by their numbers. The object
  // store's requests; a rename is a copy onto a target looked at first, then the delete of the
  // source.
  Task<CommandResult> configure(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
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
  QingStorSettings settings_;
};

}  // namespace quillon::engine::cloud::qingstor
