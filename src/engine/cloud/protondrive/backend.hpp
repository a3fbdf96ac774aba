#pragma once
// The Proton Drive backend (protocol 34). Everything the service stores is OpenPGP data made on
// this computer: the account's keys unlock with a passphrase derived from the password, every
// file and folder is a link with its own node key, names are encrypted to the parent folder's
// key and found by their HMAC under the folder's hash key, and file content travels in encrypted,
// signed blocks of 4 MiB.
//
// Sign-in is Proton's SRP (srp/proof.hpp) with two-factor codes and mailbox passwords; the
// renewable session is saved as the site's password (session.hpp) and reused by the next
// connect. Requests carry the session's headers and renew its tokens once on a 401 (api.cpp).
// The link layer (links.hpp) opens folders along a path; listing, folder operations and
// transfers sit on it.
//
// The key with which the service signs its SRP moduli is not built into this program: it comes
// from the constructor, else from the site's "modulus_key" setting, and a password sign-in
// without one stops with a sentence that says so.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/cloud/cloud_backend.hpp"
#include "engine/cloud/protondrive/crypto/keyring.hpp"
#include "engine/cloud/protondrive/crypto/openpgp.hpp"
#include "engine/cloud/protondrive/links.hpp"
#include "engine/cloud/protondrive/session.hpp"

namespace quillon::engine {
class LocalSource;
}

namespace quillon::engine::cloud::protondrive {

// Logs the one error line of a failed reply (the service's "Code" and "Error" read first) and
// gives its kind: 2 for 401 and 403, 4 for 429 and 5xx, else 2 for a human check, else 1.
CommandResult proton_api_error(const CommandContext& ctx, std::uint16_t status,
                               const nlohmann::json& value);

// The service's own endpoints and the values a test replaces.
struct ProtonConfig {
  std::string default_api_host = "drive-api.proton.me";
  // Sent as "RedirectURI" with every token renewal.
  std::string web_address = "https://proton.me";
  // The armored public key the service signs its SRP moduli with; empty: the site's
  // "modulus_key" setting.
  std::string modulus_key{};
};

// Whether a block address the service sent may receive the session's and the block's tokens:
// the API's own scheme, host and port, or (for the service's own domain only) a host below the
// API host's last two labels on any port.
bool proton_same_site(std::string_view reference, std::string_view candidate,
                      std::string_view default_api_host);

inline constexpr std::string_view kAppVersion = "external-drive-quillon@0.2.0-stable";
inline constexpr std::size_t kBlockSize = 4u << 20;
inline constexpr std::size_t kMaxBlockBody = 8u << 20;

class ProtonDriveBackend final : public CloudBackend {
 public:
  ProtonDriveBackend();
  explicit ProtonDriveBackend(ProtonConfig config);

  Task<void> disconnect(const CommandContext& ctx) override;
  // The drive's own listing rather than the base's flow: the folder is found in the node cache,
  // each child's name is opened on the blocking pool while the next details still arrive, and
  // a failure resets the session (reset_after_failure) wherever it came from, the path's too.
  Task<ListResult> run_list(const CommandContext& ctx, const core::ServerPath& path,
                            std::string_view text, bool refresh, bool typed,
                            bool show_hidden) override;
  std::optional<core::ServerPath> home_path() const override { return home_path_; }

  // For tests: the record's state.
  const Session& session() const { return session_; }
  const std::string& base_url() const { return base_url_; }
  std::size_t cached_children() const { return children_cache_.size(); }

  // The base URL of a site's host and port (trimmed, trailing "/" dropped, "https://" added
  // unless it names a scheme, the port unless 0 or 443).
  static std::string site_base_url(std::string_view host, std::uint16_t port,
                                   std::string_view default_host);

 protected:
  Task<CommandResult> remove_folder(const CommandContext& ctx,
                                    const core::ServerPath& folder) override;
  Task<CommandResult> delete_file(const CommandContext& ctx, const core::ServerPath& directory,
                                  const std::string& name) override;
  Task<CommandResult> move(const CommandContext& ctx, const core::ServerPath& from_dir,
                           std::string_view from_name, const core::ServerPath& to_dir,
                           std::string_view to_name) override;
  Task<CloudResult<std::optional<CachedItem>>> look_up_child(const CommandContext& ctx,
                                                             const std::vector<std::string>& path,
                                                             const CachedItem& parent) override;
  Task<CloudResult<std::string>> make_folder(const CommandContext& ctx,
                                             const std::vector<std::string>& path,
                                             const CachedItem& parent) override;
  Task<CommandResult> configure(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  // The file's content comes in encrypted blocks, each opened and written to the local end in
  // turn, never as one ranged body: the download is the service's own, with no lines of the
  // base's download frame.
  Task<CommandResult> download(const CommandContext& ctx, const TransferRequest& request) override;
  Task<CommandResult> send_file(const CommandContext& ctx, const TransferRequest& request,
                                const LocalFileMetadata& local) override;
  void authorize(HttpRequest& request) const override;
  std::optional<Task<CloudResult<void>>> sign_in_renewal(const CommandContext& ctx) override {
    if (session_.refresh_token.empty()) return std::nullopt;
    return renew_sign_in(ctx);
  }
  Task<CloudResult<void>> renew_sign_in(const CommandContext& ctx);

 private:
  // --- The API client ---
  struct Reply {
    std::uint16_t status = 0;
    nlohmann::json value;
  };
  Task<CloudResult<HttpReply>> api_request(const CommandContext& ctx, const RequestBuilder& build);
  Task<CloudResult<Reply>> api_call(const CommandContext& ctx, std::string method, std::string path,
                                    const nlohmann::json* body = nullptr);
  Task<CloudResult<nlohmann::json>> api_json(const CommandContext& ctx, std::string method,
                                             std::string path,
                                             const nlohmann::json* body = nullptr);
  Task<CloudResult<nlohmann::json>> get_json(const CommandContext& ctx, std::string path);
  Task<CloudResult<nlohmann::json>> post_json(const CommandContext& ctx, std::string path,
                                              const nlohmann::json& body);
  Task<CloudResult<std::string>> ask_user(const CommandContext& ctx, std::string message,
                                          std::string label, bool visible);
  void save_session(const CommandContext& ctx);
  // Whether a block address the service sent may receive the session's tokens.
  bool same_site(std::string_view candidate) const;
  // Passes a failed operation's kind on, leaving the backend disconnected after TimedOut, or
  // after FailedFinal once the session has ended.
  CommandResult reset_after_failure(CommandResult kind);

  // --- Sign-in ---
  Task<CommandResult> password_sign_in(const CommandContext& ctx, const std::string& account,
                                       const std::string& password);
  Task<CommandResult> load_account_keys(const CommandContext& ctx,
                                        const std::optional<std::string>& key_password);
  Task<CommandResult> open_main_share(const CommandContext& ctx);
  std::string modulus_key() const;

  // --- Links ---
  std::shared_ptr<Keyring> keyring() const { return keyring_; }
  KeyList keys_for_emails(const std::vector<std::string>& emails) const;
  std::expected<KeyRef, std::string> share_signing_key() const;
  // The keys that may sign a link's node passphrase, and a file's details.
  KeyList node_signers(const nlohmann::json& item) const;
  KeyList details_signers(const nlohmann::json& item) const;
  std::expected<ProtonNode, std::string> unlock_node(const UnlockedKey& parent,
                                                     const nlohmann::json& item) const;
  std::expected<FileDetails, std::string> read_file_details(const UnlockedKey& file,
                                                            const nlohmann::json& item) const;
  Task<CloudResult<std::optional<nlohmann::json>>> find_child(const CommandContext& ctx,
                                                              const ProtonNode& folder,
                                                              std::string_view name);
  Task<CloudResult<ProtonNode>> resolve_folder(const CommandContext& ctx,
                                               const core::ServerPath& path);
  struct ResolvedFile {
    ProtonNode folder;
    nlohmann::json item;
  };
  Task<CloudResult<ResolvedFile>> resolve_file(const CommandContext& ctx,
                                               const core::ServerPath& folder,
                                               std::string_view name);
  Task<CloudResult<nlohmann::json>> fetch_link(const CommandContext& ctx, const std::string& id);
  // Told of the children fetched so far after each batch of their details arrives.
  using ChildrenArrived = std::function<Task<void>(const std::vector<nlohmann::json>&)>;
  Task<CloudResult<std::vector<nlohmann::json>>> list_children(
      const CommandContext& ctx, const std::string& link_id,
      const ChildrenArrived* arrived = nullptr);

  // --- Folders and transfers ---
  Task<CommandResult> trash_link(const CommandContext& ctx, const std::string& link_id);
  Task<CommandResult> download_file(const CommandContext& ctx, const TransferRequest& request);
  // The download's steps (download.cpp): the file's keys opened, its block list fetched and
  // checked against the revision, the blocks fetched, opened and written.
  struct OpenedFile;
  struct BlockList;
  class BlockDownload;
  Task<std::expected<OpenedFile, CommandResult>> open_download(const CommandContext& ctx,
                                                               const TransferRequest& request);
  Task<std::expected<BlockList, CommandResult>> fetch_block_list(const CommandContext& ctx,
                                                                 const OpenedFile& file);
  // Why the block list may not be downloaded; none when it may.
  std::optional<std::string> check_block_list(const OpenedFile& file, const BlockList& list) const;
  Task<CommandResult> upload_file(const CommandContext& ctx, const TransferRequest& request,
                                  const LocalFileMetadata& local);
  struct UploadDraft {
    std::string link_id;
    std::string revision_id;
    KeyRef file_key;
    SessionKey session_key;
    bool new_file = true;
  };
  Task<CloudResult<UploadDraft>> create_upload_draft(const CommandContext& ctx,
                                                     const ProtonNode& parent,
                                                     const std::string& name,
                                                     const std::string& hash,
                                                     std::optional<std::uint64_t> size);
  Task<CloudResult<bool>> remove_unfinished_upload(const CommandContext& ctx,
                                                   const nlohmann::json& details,
                                                   const std::string& name,
                                                   const std::string& path);
  // The content's steps (upload.cpp): the revision's verification data, the blocks read,
  // sealed and posted, the revision committed.
  struct UploadVerifier;
  struct RevisionContent;
  class BlockUpload;
  Task<CommandResult> upload_content(const CommandContext& ctx, LocalSource& source,
                                     const UploadDraft& draft);
  Task<std::expected<UploadVerifier, CommandResult>> fetch_upload_verifier(
      const CommandContext& ctx, const UploadDraft& draft);
  Task<CommandResult> commit_revision(const CommandContext& ctx, const UploadDraft& draft,
                                      const KeyRef& signer, core::FileTime modified,
                                      RevisionContent content);
  struct PendingBlock {
    // The encrypted block inside the room for its form, in the buffer it was read into: shared
    // with the requests that post it, which send it from there.
    std::shared_ptr<Bytes> form;
    nlohmann::json info;
    std::size_t plain_size = 0;
    // For a block whose details came before its sealing ended: waits for that end and gives
    // the form, or how the upload ends (the block didn't open, or its sealing failed).
    std::function<Task<std::expected<std::shared_ptr<Bytes>, CommandResult>>()> sealed;
  };
  // `stopped` is looked at after each block of a batch is posted: set (by the file's reader, which
  // runs meanwhile), it is how the upload ends.
  Task<CommandResult> upload_block_batch(const CommandContext& ctx, const UploadDraft& draft,
                                         std::vector<PendingBlock>& pending,
                                         TransferStatus& progress,
                                         const std::optional<CommandResult>& stopped);
  void remove_draft(const CommandContext& ctx, const boost::asio::any_io_executor& executor,
                    const UploadDraft& draft);

  ProtonConfig config_;
  // The site of the last connect and the texts around its password: the password it was given
  // and the session text saved since, which a reconnect with the same stale password uses.
  std::optional<core::Server> site_server_;
  std::string given_password_;
  std::string saved_text_;
  std::string password_;
  std::string base_url_;
  std::string account_name_;
  Session session_;
  std::string volume_id_;
  std::string share_address_id_;
  std::string share_creator_email_;
  std::optional<core::ServerPath> home_path_;
  std::optional<ProtonNode> root_node_;
  std::unordered_map<std::string, KeyList> address_keys_;
  std::unordered_map<std::string, std::string> address_ids_;
  std::map<std::string, ProtonNode> node_cache_;
  struct Children {
    std::chrono::steady_clock::time_point fetched;
    std::vector<nlohmann::json> items;
  };
  std::unordered_map<std::string, Children> children_cache_;
  bool report_original_size_ = false;
  std::shared_ptr<Keyring> keyring_;
};

}  // namespace quillon::engine::cloud::protondrive
