#pragma once
// The Oracle Cloud Object Storage backend (protocol 42): the namespace's buckets at the root
// of a site (or the one bucket the site names), object keys below them with "/" as the folder
// separator and zero-length "name/" objects as folder markers. Every request is signed with
// the account's RSA API key (HTTP Signatures, version 1, rsa-sha256) and every failed reply
// is read as the service's JSON error.
#include <cstdint>
#include <expected>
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

namespace quillon::engine::cloud::oracle {

// The settings and key of a connection, fixed at connect.
struct OracleSession {
  std::string base_url;  // scheme "://" host value
  std::string host;      // the host value the signature covers, with ":port" when one applies
  std::string key_id;    // tenancy OCID "/" user OCID "/" key fingerprint
  RsaPrivateKey private_key;
  std::string namespace_name;  // empty until the sign-in request answered
  std::string compartment;
  std::string bucket;  // the bucket the site is fixed to, or empty
  std::string storage_tier;
  std::uint64_t part_size = 0;
  std::uint64_t upload_cutoff = 0;
};

// A JSON body already written compactly: its length, type and SHA-256 are signed.
struct OracleJson {
  std::string text;
};
// No body, a JSON body, or a byte range of a local file, streamed: only its length is sent,
// unsigned.
using OracleBody = std::variant<std::monostate, OracleJson, LocalFileRange>;

struct OracleRequest {
  std::string method = "GET";
  std::string path;  // path and query, already percent-encoded
  // Sent unsigned; a pair with an empty value is left out.
  std::vector<std::pair<std::string, std::string>> headers{};
  OracleBody body{};
};

// The headers a signature covers, in order: (name, value) with "(request-target)" among them.
using OracleSignedList = std::vector<std::pair<std::string, std::string>>;
// "{name}: {value}" lines joined with line feeds, none after the last.
std::string oracle_signing_string(const OracleSignedList& list);
// The value of "authorization" for the list signed with the key.
std::string oracle_authorization(std::string_view key_id, const RsaPrivateKey& key,
                                 const OracleSignedList& list);

// The API signing key from the text of its PEM file: encrypted PKCS#8 with the passphrase,
// PKCS#1 ("RSA PRIVATE KEY") or PKCS#8; else the sentence that says why not.
std::expected<RsaPrivateKey, std::string> oracle_load_private_key(std::string_view pem,
                                                                  std::string_view passphrase);

// "{}.{:09}" of the seconds and nanoseconds since 1970 (zero before it).
std::string oracle_mtime_text(core::FileTime time);

// The entries of an object listing as its pages arrive: folders from the common prefixes and
// from marker objects, files from the other objects one level below the prefix. The names
// already listed are kept in hash sets, so a folder that comes as a prefix and as a marker
// (or again on a later page) is listed once, and a page costs no more than its own items.
struct OracleListing {
  std::vector<DirEntry> entries;
  std::unordered_set<std::string> names;    // every entry
  std::unordered_set<std::string> folders;  // the folder entries

  // Adds the "prefixes" and then the "objects" of one page listed under `prefix`.
  void add_page(const nlohmann::json& page, std::string_view prefix);
};

class OracleBackend final : public ObjectStoreBackend {
 public:
  OracleBackend()
      : ObjectStoreBackend(cloud_service(core::kProtocolOracle),
                           {.folders = "Folders can't be renamed in Oracle Object Storage",
                            .across_buckets = "Oracle Object Storage can only rename within a "
                                              "bucket; download and upload the file instead"}) {}

  Task<void> disconnect(const CommandContext& ctx) override;

  const std::optional<OracleSession>& session() const { return session_; }

  // "/n/{namespace}/b/{bucket}/o/{key}", each value percent-encoded ("/" as "%2F").
  std::string object_path(std::string_view bucket, std::string_view key) const;
  // The request signed for the current time; TimedOut without a client or session, the
  // category of a file body that cannot be opened.
  Task<CloudResult<HttpRequest>> sign_request(const CommandContext& ctx, OracleRequest request);
  // sign_request, sent; a reply outside 200-299 is logged by read_error_reply.
  Task<CloudResult<HttpReply>> send(const CommandContext& ctx, OracleRequest request);

 protected:
  // The compartment's buckets, and the bucket's objects under a prefix, page after page.
  Task<CloudResult<std::vector<DirEntry>>> list_bucket_entries(const CommandContext& ctx) override;
  Task<CloudResult<std::vector<DirEntry>>> list_keys(const CommandContext& ctx,
                                                     const std::string& bucket,
                                                     const std::string& prefix) override;
  // Transfers: the object's time as "opc-meta-mtime", uploads in parts committed by their
  // ETags. The object store's requests; a rename is the service's renameObject action with its
  // no-overwrite flag, within one bucket.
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
  Task<CommandResult> read_error_reply(const CommandContext& ctx, HttpReply reply) override;

 private:
  // One page of the bucket's objects under the prefix, as the service's JSON.
  Task<CloudResult<nlohmann::json>> list_objects_page(const CommandContext& ctx,
                                                      std::string_view bucket,
                                                      std::string_view prefix, std::uint32_t limit,
                                                      bool delimiter,
                                                      std::optional<std::string> start);
  // "/n/{namespace}/b/{bucket}/u", where uploads in parts begin.
  std::string multipart_path(const std::string& bucket) const;
  // The file's time as the object keeps it; empty without one.
  static std::string mtime_of(const ObjectUpload& upload);

  std::optional<OracleSession> session_;
};

}  // namespace quillon::engine::cloud::oracle
