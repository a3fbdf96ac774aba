#pragma once
// The Mail.ru Cloud backend (protocol 61): signed in with the e-mail address and an app
// password (a password grant whose token lives in memory only), listed and deleted through the
// JSON web API, folders made and items renamed through the binary meta-server protocol, and
// file contents moved to and from the servers a dispatcher names. Uploads first offer the
// service the content hash, so that content it holds already is not sent again.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/cloud/path_drive.hpp"
#include "engine/cloud/request_bodies.hpp"
#include "engine/crypto/digest.hpp"

namespace quillon::engine::cloud::mailru {

// The service's hosts; tests point them at a fake (or name one base in the site's host).
struct MailruHosts {
  std::string api = "cloud.mail.ru";
  std::string dispatcher = "dispatcher.cloud.mail.ru";
  std::string sign_in = "o2.mail.ru";
};

// --- The binary meta-server requests -----------------------------------------------------

// Unsigned LEB128: seven bits a byte, the lowest first, the high bit on all but the last.
void mailru_write_number(Bytes& out, std::uint64_t value);
// The number byte length + 1, the UTF-8 bytes, one zero byte.
void mailru_write_string(Bytes& out, std::string_view text);
Bytes mailru_create_folder_request(std::string_view path);
Bytes mailru_rename_request(std::string_view from, std::string_view to);
using ContentHash = std::array<std::uint8_t, 20>;
Bytes mailru_add_file_request(std::string_view path, std::uint64_t size, std::int64_t mtime,
                              const ContentHash& hash);
// Form pairs as the service reads them: keys as they are, values percent-encoded.
std::string mailru_form_encode(const std::vector<QueryPair>& pairs);

// --- The content hash --------------------------------------------------------------------

// The service's hash of a file's bytes fed in pieces: the bytes themselves padded with zeros up
// to 20 for at most 20 bytes, else SHA-1 of "mrCloud", the bytes and their count in decimal.
class MailruHasher {
 public:
  MailruHasher();
  void update(std::span<const std::uint8_t> bytes);
  ContentHash finish();

 private:
  crypto::Digest sha1_;
  std::uint64_t count_ = 0;
  std::vector<std::uint8_t> head_;
};
std::string mailru_hash_text(const ContentHash& hash);

// --- Names -------------------------------------------------------------------------------

// "*" (any run, also empty) and "?" (one character) against a name; nothing else is special.
// Greedy with one point to come back to, so the worst case stays linear in both lengths.
bool mailru_wildcard_match(std::u32string_view pattern, std::u32string_view name);
// Whether the name (trimmed, lower-cased) matches one of the comma-separated patterns.
bool mailru_speedup_matches(std::string_view patterns, std::string_view name);
// An item of a folder's list; none without a non-empty "name" or a known "kind".
std::optional<DirEntry> mailru_read_item(const nlohmann::json& item);

// How long a dispatcher's answer is used, by the kind of server.
std::chrono::seconds mailru_dispatcher_lifetime(char letter);

class MailruBackend final : public PathDriveBackend {
 public:
  MailruBackend() : PathDriveBackend(cloud_service(core::kProtocolMailru)) {}

  void set_hosts(MailruHosts hosts) { hosts_ = std::move(hosts); }

  // The address of a kind of server ('m' meta, 'u' upload, 'd' download), from the cache while
  // its answer is fresh.
  Task<CloudResult<std::string>> dispatcher_server(const CommandContext& ctx, char letter);
  // A web API method called for a path; the JSON reply.
  Task<CloudResult<nlohmann::json>> api_request(const CommandContext& ctx, std::string_view method,
                                                std::string_view path, std::string_view extra);
  // A binary request to the meta server; the first byte of its reply.
  Task<CloudResult<std::uint8_t>> meta_request(const CommandContext& ctx, const Bytes& request);

 protected:
  Task<CommandResult> configure(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  Task<CloudResult<std::vector<DirEntry>>> list_folder(const CommandContext& ctx,
                                                       const core::ServerPath& folder) override;
  Task<CommandResult> prepare_download(const CommandContext& ctx, const TransferRequest& request,
                                       CloudDownload& download) override;
  Task<CommandResult> send_file(const CommandContext& ctx, const TransferRequest& request,
                                const LocalFileMetadata& local) override;
  Task<CloudResult<std::string>> make_folder(const CommandContext& ctx,
                                             const std::vector<std::string>& path,
                                             const CachedItem& parent) override;
  Task<CloudResult<void>> remove_path(const CommandContext& ctx,
                                      const std::vector<std::string>& path, PathKind kind) override;
  Task<CloudResult<bool>> path_holds_entries(const CommandContext& ctx,
                                             const core::ServerPath& folder) override;
  Task<CommandResult> move(const CommandContext& ctx, const core::ServerPath& from_dir,
                           std::string_view from_name, const core::ServerPath& to_dir,
                           std::string_view to_name) override;
  std::optional<Task<CloudResult<void>>> sign_in_renewal(const CommandContext& ctx) override {
    return renew_sign_in(ctx);
  }
  Task<CloudResult<void>> renew_sign_in(const CommandContext& ctx);
  // make_folder and replace_file look at a taken name themselves (is_file), after the request
  // that finds it taken and before any that could replace what holds it: the chain asks
  // nothing before. A removal looks at the name in the folder's listing (stat_path's default).
  Task<CloudResult<std::optional<CachedItem>>> look_up_child(const CommandContext&,
                                                             const std::vector<std::string>&,
                                                             const CachedItem&) override {
    co_return std::optional<CachedItem>();
  }

 private:
  Task<CloudResult<void>> password_sign_in(const CommandContext& ctx);
  Task<CloudResult<void>> token_request(const CommandContext& ctx,
                                        const std::vector<QueryPair>& pairs);
  Task<CloudResult<std::string>> access_token(const CommandContext& ctx);
  // The items of a folder; Failed after "{path} is a file, not a folder." for a file.
  Task<CloudResult<nlohmann::json>> list_items(const CommandContext& ctx, const std::string& path,
                                               std::uint64_t limit);
  Task<CloudResult<void>> remove_item(const CommandContext& ctx, const std::string& path);
  // Whether the item at the path is a file rather than a folder (the web API's "folder" call).
  Task<CloudResult<bool>> is_file(const CommandContext& ctx, const std::string& path);
  // A file of that name is there already (add-file status 4): the new content is registered
  // under a temporary name beside it, the old file removed, and the new one given the name, so
  // that a step that fails never loses the old file.
  Task<CommandResult> replace_file(const CommandContext& ctx, const TransferRequest& request,
                                   const std::string& path, std::uint64_t size, std::int64_t mtime,
                                   const ContentHash& hash);
  // "?client_id={id}&token={token}" for the content and meta servers.
  std::string server_query(std::string_view token) const;

  MailruHosts hosts_;
  std::string api_base_;
  std::string dispatcher_base_;
  std::string token_url_;
  std::string client_id_;
  std::string user_;
  std::string password_;
  Token token_;
  std::map<char, std::pair<std::string, std::chrono::system_clock::time_point>> dispatcher_cache_;
};

}  // namespace quillon::engine::cloud::mailru
