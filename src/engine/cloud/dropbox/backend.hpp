#pragma once
// The Dropbox backend (protocol 15): the service's HTTP interface version 2, RPC calls that take
// a JSON argument as their body and answer JSON ("{api}/2/{endpoint}"), and content calls that
// carry the argument in the "Dropbox-API-Arg" header ("{content}/2/{endpoint}"). Signed in with
// OAuth 2 in the browser (offline access); the token is kept as JSON in the site's password. A
// site may name a team namespace as its root ("Dropbox-API-Path-Root" on every request).
//
// Names travel in the service's encoding (dropbox_encode_name): characters a Dropbox name
// cannot hold become look-alikes and come back as they were (dropbox_decode_name).
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/cloud/path_drive.hpp"

namespace quillon::engine::cloud::dropbox {

// The service's own addresses; a site whose host names another endpoint goes there instead
// (tests point the sign-in page at a fake).
struct DropboxHosts {
  std::string api = "api.dropboxapi.com";
  std::string content = "content.dropboxapi.com";
  std::string authorize = "https://www.dropbox.com/oauth2/authorize";
};

// The failure of one Dropbox request: a category whose sentence is logged, or the error
// summary of a 409 reply exactly as received (logged as "Dropbox error: {}").
struct DropboxConflict {
  std::string summary;
  friend bool operator==(const DropboxConflict&, const DropboxConflict&) = default;
};
using DropboxError = std::variant<CommandResult, DropboxConflict>;
template <class T>
using DropboxResult = std::expected<T, DropboxError>;

// The operation's result of a failure: the category itself; for a summary FailedFinal when it
// holds "insufficient_space" (a full Dropbox is not retried), else Failed.
CommandResult dropbox_error_code(const DropboxError& error);
// Whether the failure is a 409 whose summary begins with `prefix`.
bool dropbox_conflict_starts_with(const DropboxError& error, std::string_view prefix);

// One name in the service's form: "." and ".." (and the look-alikes they become) by whole-name
// forms, NUL, "/", "\" and DEL as look-alikes, U+201B before a look-alike that was in the name
// already, a final space as U+2420. Never fails.
std::string dropbox_encode_name(std::string_view name);
// The exact inverse of dropbox_encode_name.
std::string dropbox_decode_name(std::string_view name);
// "" for the root, else "/" and each encoded segment (and the name when given) joined.
std::string dropbox_path(const std::vector<std::string>& segments,
                         std::optional<std::string_view> name = std::nullopt);
// The argument as the "Dropbox-API-Arg" header carries it: compact JSON, keys sorted, every
// character outside printable ASCII as "\u" and four lower-case hex digits of its UTF-16 code
// units.
std::string dropbox_api_arg_json(const nlohmann::json& argument);
// The error summary of a 409 body: its "error_summary" text, else the body itself.
std::string dropbox_error_summary(std::string_view body);
// The summary as the log shows it: trailing "/" removed, then trailing ".".
std::string dropbox_summary_for_log(std::string_view summary);

// A page of a listing ("entries", "has_more", "cursor"), read on demand. A metadata object
// needs ".tag" "file" or "folder" and a text "name"; a file's "size" (a whole number) and
// "client_modified" (to the second) are taken when given. The reader's reason when the reply
// is no JSON.
struct DropboxPage {
  std::vector<DirEntry> entries;
  std::size_t skipped = 0;  // the elements left out
  bool more = false;        // "has_more" true
  std::string cursor;
};
std::expected<DropboxPage, std::string> dropbox_read_page(std::string& text);

// Where a site's host sends the requests.
struct DropboxEndpoints {
  std::string api_url;
  std::string content_url;
  std::string token_url;
};
// Empty or the service's API host (any letter case): the service's endpoints. Otherwise a
// custom endpoint: "http://" (exactly) selects plain HTTP, else "https://" is dropped, every
// trailing "/" removed, and the site's port written after the host (unless it is 0); the API
// and content calls both go there, the token endpoint is "/oauth2/token" below it.
DropboxEndpoints dropbox_endpoints(std::string_view host, std::uint16_t port,
                                   const DropboxHosts& hosts);
// A password that is neither token JSON nor begins with "{" is a bare access token: the token
// JSON of it (type "bearer", nothing else); anything else stays as it is.
std::string dropbox_normalise_password(std::string_view password);

class DropboxBackend final : public PathDriveBackend {
 public:
  DropboxBackend() : PathDriveBackend(cloud_service(core::kProtocolDropbox)) {}

  // One RPC call: POST "{api}/2/{endpoint}" with the argument as compact JSON, the bearer and
  // the path root; a rejected token renewed once. The reply's JSON, or the failure (logged,
  // unless it is a conflict whose summary begins with one of `answers`: an answer the caller
  // reads, not a failure).
  Task<DropboxResult<nlohmann::json>> dropbox_api_call(
      const CommandContext& ctx, std::string_view endpoint, const nlohmann::json& argument,
      std::span<const std::string_view> answers = {});
  // The same call, the reply's text unread.
  Task<DropboxResult<std::string>> dropbox_api_text(const CommandContext& ctx,
                                                    std::string_view endpoint,
                                                    const nlohmann::json& argument,
                                                    std::span<const std::string_view> answers = {});
  // Sends one request of the backend (each attempt built by `build`, signed and given the path
  // root) and reads a failed reply by the service's rules: 409 the conflict, 507 "Your Dropbox
  // is full.", anything else outside 2xx by cloud_check_status. The 2xx reply, body unread.
  Task<DropboxResult<HttpReply>> dropbox_send(const CommandContext& ctx,
                                              const RequestBuilder& build,
                                              std::span<const std::string_view> answers = {});
  // The failure a reply outside 2xx stands for (its sentence logged, but for a conflict that
  // begins with one of `answers`).
  Task<DropboxError> dropbox_reply_error(const CommandContext& ctx, HttpReply reply,
                                         std::span<const std::string_view> answers = {});
  // An unsent POST to "{base}/2/{endpoint}" with the argument in "Dropbox-API-Arg".
  static HttpRequest dropbox_content_request(const HttpClientPtr& client, std::string_view base,
                                             std::string_view endpoint, std::string_view argument);
  // Uploads the local file (as the upload's frame read it) to the Dropbox path: one
  // "files/upload" up to the chunk size, else an upload session (start, appends streamed from
  // the file, finish).
  Task<DropboxResult<void>> dropbox_upload(const CommandContext& ctx, const std::string& path,
                                           const LocalFileMetadata& local);

  const DropboxEndpoints& endpoints() const { return endpoints_; }
  const std::optional<std::string>& path_root() const { return path_root_; }
  const Token& dropbox_token() const { return token_; }
  const core::Credentials& held_credentials() const { return credentials_; }
  // For tests: the service's own addresses and the browser sign-in's waits.
  void set_hosts(DropboxHosts hosts) { hosts_ = std::move(hosts); }
  void set_sign_in_settings(SignInSettings settings) { sign_in_settings_ = std::move(settings); }

 protected:
  Task<CommandResult> configure(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  Task<CloudResult<std::vector<DirEntry>>> list_folder(const CommandContext& ctx,
                                                       const core::ServerPath& folder) override;
  // One "files/get_metadata" of the path: the folder above is not listed.
  Task<CloudResult<PathKind>> stat_path(const CommandContext& ctx,
                                        const std::vector<std::string>& path) override;
  Task<CommandResult> prepare_download(const CommandContext& ctx, const TransferRequest& request,
                                       CloudDownload& download) override;
  Task<CommandResult> send_file(const CommandContext& ctx, const TransferRequest& request,
                                const LocalFileMetadata& local) override;
  Task<CloudResult<std::string>> make_folder(const CommandContext& ctx,
                                             const std::vector<std::string>& path,
                                             const CachedItem& parent) override;
  Task<CommandResult> delete_file(const CommandContext& ctx, const core::ServerPath& directory,
                                  const std::string& name) override;
  Task<CommandResult> remove_folder(const CommandContext& ctx,
                                    const core::ServerPath& folder) override;
  Task<CommandResult> move(const CommandContext& ctx, const core::ServerPath& from_dir,
                           std::string_view from_name, const core::ServerPath& to_dir,
                           std::string_view to_name) override;
  void authorize(HttpRequest& request) const override;
  std::optional<Task<CloudResult<void>>> sign_in_renewal(const CommandContext& ctx) override {
    if (!signed_in_) return std::nullopt;
    return renew_sign_in(ctx);
  }
  Task<CloudResult<void>> renew_sign_in(const CommandContext& ctx);
  // A name too long for the service is send_file's to refuse: there is nothing to look at.
  Task<CommandResult> refuse_folder_at_target(const CommandContext& ctx,
                                              const TransferRequest& request,
                                              const LocalFileMetadata& local) override;

 private:
  // The token: kept while valid, refreshed, or from the browser; kept in the held credentials.
  Task<CloudResult<void>> dropbox_sign_in(const CommandContext& ctx);

  DropboxHosts hosts_;
  DropboxEndpoints endpoints_;
  core::Credentials credentials_;
  Token token_;
  std::optional<std::string> path_root_;
  SignInSettings sign_in_settings_;
  bool signed_in_ = false;
};

}  // namespace quillon::engine::cloud::dropbox
