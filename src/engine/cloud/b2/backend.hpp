#pragma once
// The Backblaze B2 backend (protocol 17): the native B2 API signed in with an application key
// (its ID as the user, the key as the password). Without a bucket setting, or a key restricted
// to one bucket, the root lists the account's buckets and a path's first segment names one.
// Folders are "/" inside file names, kept visible by an empty ".bzEmpty" file. Every version
// of a file is kept: deleting hides the name, or with "hard_delete" removes every version.
// The folder operations and the transfers' frames are the object-store family's.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/cloud/b2/names.hpp"
#include "engine/cloud/cloud_backend.hpp"
#include "engine/cloud/object_store.hpp"
#include "engine/secret.hpp"

namespace quillon::engine::cloud::b2 {

// Logs a reply outside 2xx as "The server returned {status}: {code}: {message}" ("unknown" and
// empty when the reply names none) and gives FailedFinal (401, 403), TimedOut (408,
// 429, 5xx) or Failed.
CommandResult b2_read_error_reply(const CommandContext& ctx, std::uint16_t status,
                                  const nlohmann::json& reply);

class B2Backend final : public ObjectStoreBackend {
 public:
  B2Backend()
      : ObjectStoreBackend(
            cloud_service(core::kProtocolB2),
            {.folders = "B2 can't rename folders; move the files one by one.",
             .root_made = "The root folder always exists",
             .root_removed = "Files can only be stored inside a bucket. Open a bucket first.",
             .site_bucket_removed = "The bucket this site opens can't be removed",
             .outside_bucket = "Files can only be stored inside a bucket. Open a bucket first.",
             .creating_bucket = {},
             .deleting_bucket = {},
             .lines = ObjectLines::Paths}) {}

  // Connected while there is a client and an account token.
  bool is_connected() const override { return CloudBackend::is_connected() && !token_.empty(); }

  const std::string& api_url() const { return api_url_; }
  const std::string& download_url() const { return download_url_; }
  const std::string& bucket() const { return bucket_; }

 protected:
  // The account's buckets, and b2_list_file_names pages of the bucket under a prefix, each name
  // listed once.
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
  std::string key_segment(std::string_view name) const override { return b2_encode_name(name); }
  // "{key}/.bzEmpty".
  ObjectAddress folder_marker(const ObjectAddress& folder) const override;
  // Nothing when the bucket is there already; else, where the key may make buckets, "Creating
  // bucket {}…" and b2_create_bucket (its id kept), or "Bucket {} not found".
  Task<CommandResult> create_bucket(const CommandContext& ctx, const std::string& bucket) override;
  Task<CommandResult> delete_bucket(const CommandContext& ctx, const std::string& bucket) override;
  // The marker uploaded empty, into a bucket made first where it is missing (create_bucket).
  Task<CommandResult> put_folder_marker(const CommandContext& ctx,
                                        const ObjectAddress& marker) override;
  // Hides the file (its versions stay), or with "hard_delete" deletes every version of it.
  Task<CommandResult> delete_object(const CommandContext& ctx,
                                    const ObjectAddress& object) override;
  // A folder with no marker has nothing to remove.
  Task<CommandResult> delete_folder_marker(const CommandContext& ctx, const ObjectAddress& marker,
                                           bool listed) override;
  Task<CloudResult<std::vector<std::string>>> keys_under(const CommandContext& ctx,
                                                         const ObjectAddress& prefix,
                                                         std::uint32_t limit) override;
  // b2_copy_file of the source's id (its information kept), once the target is seen to be
  // free (the copy would replace it), then the source removed as delete_object removes it.
  Task<CommandResult> move_object(const CommandContext& ctx, const ObjectAddress& from,
                                  const ObjectAddress& to, const std::string& source,
                                  const std::string& target) override;
  void prepare_object_download(const CommandContext& ctx, const ObjectAddress& object,
                               CloudDownload& download) override;
  // In one request up to the cutoff, else as a large file in parts, each with its SHA-1.
  Task<CommandResult> send_object(const CommandContext& ctx, const ObjectUpload& upload) override;
  Task<CommandResult> read_error_reply(const CommandContext& ctx, HttpReply reply) override;

 private:
  // b2_authorize_account: the sign-in that fills the API base, the token, the download URL,
  // the account and its allowed buckets; nothing changes when it fails.
  Task<CloudResult<void>> authorize_account(const CommandContext& ctx);
  // One API call: its status and reply (null when not JSON); a 2xx reply that is not JSON
  // fails. The account token goes with it; a 401 signs in again once.
  Task<CloudResult<std::pair<std::uint16_t, nlohmann::json>>> api_call_raw(
      const CommandContext& ctx, std::string name, const nlohmann::json& body);
  // The same; a reply outside 2xx fails after "The server returned {}: {}: {}".
  Task<CloudResult<nlohmann::json>> api_call(const CommandContext& ctx, std::string name,
                                             const nlohmann::json& body);
  Task<CloudResult<std::vector<std::string>>> list_buckets(
      const CommandContext& ctx, std::optional<std::string> name = std::nullopt);
  Task<CloudResult<std::optional<std::string>>> find_bucket_id(const CommandContext& ctx,
                                                               const std::string& name);
  // The id of the bucket; Failed after its sentence when the path has none or it is unknown.
  Task<CloudResult<std::string>> require_bucket_id(const CommandContext& ctx,
                                                   const std::string& name);
  // Hides the file, or with "hard_delete" deletes every version of it.
  Task<CloudResult<void>> remove_file(const CommandContext& ctx, const std::string& bucket,
                                      const std::string& name);
  // The first file named from `name` on in the bucket (b2_list_file_names of one): its name
  // and id, none when the bucket holds nothing from there.
  struct Listed {
    std::string name;
    std::optional<std::string> id;
  };
  Task<CloudResult<std::optional<Listed>>> first_file_from(const CommandContext& ctx,
                                                           const std::string& bucket_id,
                                                           const std::string& name);
  // Uploads: a whole file in one request (`local` empty: no content), or in parts.
  Task<CloudResult<void>> upload_file(const CommandContext& ctx, const std::string& bucket_id,
                                      const std::string& name, const std::string& local,
                                      std::uint64_t size, std::uint64_t modified_ms);
  Task<CloudResult<void>> upload_large_file(const CommandContext& ctx, const std::string& bucket_id,
                                            const std::string& name, const std::string& local,
                                            std::uint64_t size, std::uint64_t modified_ms,
                                            const B2UploadPlan& plan);
  enum class Sent : std::uint8_t { Done, Retry };
  // Sends one upload request: Done, Retry (after the wait) for a busy or refused attempt 1 or
  // 2, or the failure.
  Task<CloudResult<Sent>> send_upload(const CommandContext& ctx, HttpRequest request,
                                      unsigned attempt);

  std::string key_id_;
  SecretString key_;
  std::string api_url_;
  std::string token_;
  std::string download_url_;
  std::string account_id_;
  std::vector<std::pair<std::string, std::string>> allowed_buckets_;
  std::string bucket_;
  std::unordered_map<std::string, std::string> bucket_ids_;
};

}  // namespace quillon::engine::cloud::b2
