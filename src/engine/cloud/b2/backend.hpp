#pragma once
// The Backblaze B2 backend (protocol 17): the native B2 API signed in with an application key
// (its ID as the user, the key as the password). Without a bucket setting, or a key restricted
// to one bucket, the root lists the account's buckets and a path's first segment names one.
// Folders are "/" inside file names, kept visible by an empty ".bzEmpty" file. Every version
// of a file is kept: deleting hides the name, or with "hard_delete" removes every version.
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
#include "engine/secret.hpp"

namespace quillon::engine::cloud::b2 {

// Logs a reply outside 2xx as "The server returned {status}: {code}: {message}" ("unknown" and
// empty when the reply names none) and gives FailedFinal (401, 403), TimedOut (408,
// 429, 5xx) or Failed.
CommandResult b2_read_error_reply(const CommandContext& ctx, std::uint16_t status,
                                  const nlohmann::json& reply);

class B2Backend final : public CloudBackend {
 public:
  B2Backend() : CloudBackend(cloud_service(core::kProtocolB2)) {}

  Task<ListResult> list(const CommandContext& ctx, const core::ServerPath& path,
                        std::string_view text, bool refresh, bool typed, bool show_hidden) override;
  Task<CommandResult> mkdir(const CommandContext& ctx, const core::ServerPath& path) override;
  Task<CommandResult> rmdir(const CommandContext& ctx, const core::ServerPath& parent,
                            std::string_view name) override;
  Task<CommandResult> rename_item(const CommandContext& ctx, const core::ServerPath& from_dir,
                                  std::string_view from_name, const core::ServerPath& to_dir,
                                  std::string_view to_name) override;
  // Connected while there is a client and an account token.
  bool is_connected() const override { return CloudBackend::is_connected() && !token_.empty(); }

  const std::string& api_url() const { return api_url_; }
  const std::string& download_url() const { return download_url_; }
  const std::string& bucket() const { return bucket_; }

 protected:
  Task<CommandResult> configure(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  Task<CommandResult> download(const CommandContext& ctx, const TransferRequest& request) override;
  Task<CommandResult> upload(const CommandContext& ctx, const TransferRequest& request) override;
  void authorize(HttpRequest& request) const override;
  Task<CloudResult<void>> renew_sign_in(const CommandContext& ctx) override;
  Task<CommandResult> delete_file(const CommandContext& ctx, const core::ServerPath& directory,
                                  const std::string& name) override;
  bool can_renew_sign_in() const override { return true; }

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
  // Whether a file of exactly that name is there (its latest version an upload).
  Task<CloudResult<std::optional<std::string>>> find_file(const CommandContext& ctx,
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
  CommandResult finish(CommandResult result) { return drop_client_when_busy(result); }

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
