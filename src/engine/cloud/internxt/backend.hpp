#pragma once
// The Internxt Drive backend (protocol 33). Internxt keeps names and the folder tree in its
// drive service, which addresses everything by uuid, and the contents in one storage bucket of
// its network, as ciphertext made here: AES-256-CTR under a key of each file's own, derived
// from the account's bucket key (itself from the account's mnemonic, which the password
// unlocks) and a random 32-byte index. Both services sit behind one base URL: "/drive" with the
// account's bearer token, "/network" with the bridge credentials. Storage addresses come from
// the network and take no credentials.
//
// The sign-in exchanges texts sealed under an application secret that the service shares with
// its client applications. It is not part of the sources: a build gets it from the CMake
// setting QUILLON_INTERNXT_APP_SECRET, and without it the sign-in says so before sending
// anything.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cloud/path_cache.hpp"
#include "engine/cloud/whole_transfer.hpp"
#include "engine/crypto/aes.hpp"

namespace quillon::engine::cloud::internxt {

// The service's public gateway, which serves both the drive and the network.
inline constexpr std::string_view kInternxtApiHost = "gateway.internxt.com";
// Files from this size on go up in parts of kInternxtPartSize.
inline constexpr std::uint64_t kInternxtMultipartFrom = 104'857'600;
inline constexpr std::uint64_t kInternxtPartSize = 31'457'280;

// How many parts an upload of `size` bytes takes: 1 below `multipart_from`, else as many parts
// of `part_size` as hold it.
std::uint64_t internxt_part_count(std::uint64_t size,
                                  std::uint64_t multipart_from = kInternxtMultipartFrom,
                                  std::uint64_t part_size = kInternxtPartSize);

// The application secret of this build (empty when it has none); tests set their own.
std::string internxt_app_secret();
void set_internxt_app_secret(std::optional<std::string> secret);

// "https://" and the gateway for an empty host or the gateway's name (any letter case), else
// "{scheme}://{host}:{port}" ("http" only when the host says "http://"), trailing "/" removed.
std::string internxt_base_url(std::string_view host, std::uint16_t port);
// RFC 3339 with milliseconds and "Z" (2024-05-01T12:34:56.789Z).
std::string internxt_time_text(core::FileTime time);
// 1 to 128 ASCII letters, digits, "-" or "_".
bool internxt_is_valid_id(std::string_view text);
// A name split at its last "." when that is not its first character: the plain name and the
// type ("a.tar.gz" gives "a.tar" and "gz", ".profile" and "README" stay whole).
std::pair<std::string, std::string> internxt_split_name(std::string_view name);

// OpenSSL's salted texts in hex (either case, white space around ignored): the UTF-8 plain
// text, or none.
std::optional<std::string> decrypt_salted_aes_text(std::string_view text,
                                                   std::string_view passphrase);
// The same form made with a random salt, in lower-case hex.
std::string encrypt_salted_aes_text(std::string_view plain, std::string_view passphrase);

// The content cipher of a file: AES-256-CTR under SHA-512(bucket key, index)[0..32), counting
// from the index's first 16 bytes as one 128-bit number, positioned at `offset`.
crypto::AesCtr internxt_file_cipher(crypto::ByteView bucket_key, crypto::ByteView index,
                                    std::uint64_t offset);
// The content hash the finish request carries: hex RIPEMD-160 over the SHA-256 digest.
std::string internxt_content_hash(crypto::ByteView sha256_digest);

// One child of a folder.
struct InternxtItem {
  std::string uuid;
  std::string name;  // plainName, with "." and the type for a file that has one
  std::string plain_name;
  std::string type;
  std::string file_id;
  std::optional<std::uint64_t> size;  // none when the listing gave none it could read
  std::optional<core::FileTime> modified;
  bool is_folder = false;
};
// A raw listing item that is live, has a usable uuid and a name; none otherwise. Whether the
// name can stand in a listing is the listing's check.
std::optional<InternxtItem> internxt_read_item(const nlohmann::json& value, bool folder);
// A "size" member, a number or a text by the rule of every size (cloud_json_or_text_size); none
// for anything else, which is no size at all.
std::optional<std::uint64_t> internxt_read_size(const nlohmann::json& item);
std::vector<DirEntry> internxt_items_to_entries(const std::vector<InternxtItem>& items);

class InternxtBackend final : public WholeTransferBackend<CommandResult> {
 public:
  InternxtBackend();
  ~InternxtBackend() override;

  Task<void> disconnect(const CommandContext& ctx) override;

  // "{base}/drive{path}" with the bearer token once there is one; the reply whatever its
  // status.
  Task<CloudResult<HttpReply>> internxt_drive_request(const CommandContext& ctx,
                                                      std::string_view method,
                                                      std::string_view path,
                                                      const nlohmann::json* body = nullptr);
  // The same, the status checked and the body read as JSON (null when empty).
  Task<CloudResult<nlohmann::json>> internxt_drive_json(const CommandContext& ctx,
                                                        std::string_view method,
                                                        std::string_view path,
                                                        const nlohmann::json* body = nullptr);
  // "{base}/network{path}" with the bridge credentials, the status checked, the body JSON.
  Task<CloudResult<nlohmann::json>> internxt_network_json(const CommandContext& ctx,
                                                          std::string_view method,
                                                          std::string_view path,
                                                          const nlohmann::json* body = nullptr);

  const std::string& api_base() const { return api_base_; }
  const std::string& api_token() const { return api_token_; }
  const std::string& network_auth() const { return network_auth_; }
  const std::string& bucket() const { return bucket_; }
  crypto::ByteView bucket_key() const { return bucket_key_; }
  const PathCache& folder_cache() const { return folder_cache_; }
  // Where uploads start to go in parts, and the parts' size (tests use small ones).
  void set_part_plan(std::uint64_t multipart_from, std::uint64_t part_size) {
    multipart_from_ = multipart_from;
    part_size_ = part_size;
  }

 protected:
  Task<CommandResult> configure(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  Task<CommandResult> delete_file(const CommandContext& ctx, const core::ServerPath& directory,
                                  const std::string& name) override;
  Task<CommandResult> remove_folder(const CommandContext& ctx,
                                    const core::ServerPath& folder) override;
  Task<CloudResult<std::optional<CachedItem>>> look_up_child(const CommandContext& ctx,
                                                             const std::vector<std::string>& path,
                                                             const CachedItem& parent) override;
  Task<CloudResult<std::string>> make_folder(const CommandContext& ctx,
                                             const std::vector<std::string>& path,
                                             const CachedItem& parent) override;
  Task<CommandResult> move(const CommandContext& ctx, const core::ServerPath& from_dir,
                           std::string_view from_name, const core::ServerPath& to_dir,
                           std::string_view to_name) override;

 private:
  // Drops the client for FailedFinal and TimedOut, so that the engine signs in again.
  CommandResult fail(CommandResult kind);
  CommandResult fail(const CommandContext&, const CommandResult& kind) override {
    return fail(kind);
  }

  // Every page of one of a folder's two listings ("folders" or "files").
  Task<CloudResult<std::vector<nlohmann::json>>> internxt_list_pages(const CommandContext& ctx,
                                                                     const std::string& uuid,
                                                                     std::string_view kind);
  // The folder's children, folders first; the first subfolder of each name goes into the
  // path cache.
  Task<CloudResult<std::vector<InternxtItem>>> internxt_list_folder(
      const CommandContext& ctx, const std::vector<std::string>& path, const std::string& uuid);
  Task<CloudResult<std::optional<std::string>>> internxt_resolve_folder_path(
      const CommandContext& ctx, const std::vector<std::string>& path);
  // The folder's uuid; "Not found: {path}" (Failed) when it does not exist.
  Task<CloudResult<std::string>> internxt_folder_id(const CommandContext& ctx,
                                                    const core::ServerPath& path);
  struct FoundItem {
    std::string folder_uuid;
    std::vector<InternxtItem> items;
    const InternxtItem* item = nullptr;  // the first of that name, folders first
    const InternxtItem* file = nullptr;  // the first file of that name
    std::size_t files_named = 0;
    std::size_t folders_named = 0;
  };
  Task<CloudResult<FoundItem>> internxt_find_item(const CommandContext& ctx,
                                                  const core::ServerPath& folder,
                                                  std::string_view name);
  Task<CloudResult<void>> internxt_set_file_name(const CommandContext& ctx, const std::string& uuid,
                                                 std::string_view name);
  Task<FolderEntries> list_whole(const CommandContext& ctx, const core::ServerPath& folder,
                                 bool refresh) override;
  Task<TransferDone> upload_whole(const CommandContext& ctx,
                                  const TransferRequest& request) override;
  Task<TransferDone> download_whole(const CommandContext& ctx,
                                    const TransferRequest& request) override;
  std::optional<std::string> internxt_parse_storage_url(const CommandContext& ctx,
                                                        std::string_view text) const;

  std::string api_base_;
  std::string email_;
  std::string app_secret_;
  std::string api_token_;
  std::string network_auth_;
  std::string bucket_;
  std::string root_folder_uuid_;
  SecretBytes bucket_key_ = SecretBytes(32, 0);
  std::uint64_t multipart_from_ = kInternxtMultipartFrom;
  std::uint64_t part_size_ = kInternxtPartSize;
  PathCache folder_cache_ = new_path_cache(CachedItem{});
};

}  // namespace quillon::engine::cloud::internxt
