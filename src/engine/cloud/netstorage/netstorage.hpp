#pragma once
// The Akamai NetStorage backend (protocol 45): the HTTP API of an upload account. The CP code
// folder named by the site's "path" setting is the root "/"; every request names its file or
// folder by path, says what to do in the action header and carries the ACS signature
// (version 5, HMAC-SHA256) made with the account's key.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cloud/path_drive.hpp"
#include "engine/secret.hpp"

namespace quillon::engine::cloud::netstorage {

// ASCII letters, digits, "-", ".", "/", "_" and "~" kept; every other byte as "%XX".
std::string netstorage_encode_path(std::string_view path);

// The ACS headers of one request.
struct NetStorageAuth {
  std::string data;       // X-Akamai-ACS-Auth-Data
  std::string signature;  // X-Akamai-ACS-Auth-Sign
};
// "5, 0.0.0.0, 0.0.0.0, {time}, {unique id}, {key name}" and the base64 HMAC-SHA256 under the
// key of that text, the encoded path, "\nx-akamai-acs-action:", the action and "\n".
NetStorageAuth netstorage_sign(std::string_view key_name, std::string_view key,
                               std::string_view encoded_path, std::string_view action,
                               std::int64_t time, std::uint32_t unique_id);

// The entries of a dir action's XML reply, in document order; the parser's reason when the
// body is no XML.
std::expected<std::vector<DirEntry>, std::string> netstorage_parse_dir(std::string_view body);

class NetStorageBackend final : public PathDriveBackend {
 public:
  NetStorageBackend() : PathDriveBackend(cloud_service(core::kProtocolNetStorage)) {}

  const std::string& base_url() const { return base_url_; }
  const std::string& cp_code_path() const { return cp_code_path_; }

  // The CP code path, then "/" and the segments and the name (when not empty); not encoded.
  std::string remote_path(const std::vector<std::string>& segments, std::string_view name) const;
  // The signed request of an action on an encoded path; TimedOut without a client.
  CloudResult<HttpRequest> signed_request(const CommandContext& ctx, std::string_view method,
                                          std::string_view encoded_path,
                                          std::string_view action) const;

 protected:
  Task<CommandResult> configure(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  Task<CloudResult<std::vector<DirEntry>>> list_folder(const CommandContext& ctx,
                                                       const core::ServerPath& folder) override;
  Task<CommandResult> prepare_download(const CommandContext& ctx, const TransferRequest& request,
                                       CloudDownload& download) override;
  Task<CommandResult> send_file(const CommandContext& ctx, const TransferRequest& request,
                                const LocalFileMetadata& local) override;
  // The family's folder operations, each one action of the HTTP API: mkdir of the whole path,
  // rmdir (the base's flow around it refuses the root; the server refuses a folder that holds
  // anything) and delete of a file, and a rename that would replace the target, so the rename
  // flow looks at it first.
  Task<CloudResult<std::string>> make_folder(const CommandContext& ctx,
                                             const std::vector<std::string>& path,
                                             const CachedItem& parent) override;
  Task<CommandResult> remove_folder(const CommandContext& ctx,
                                    const core::ServerPath& folder) override;
  Task<CommandResult> delete_file(const CommandContext& ctx, const core::ServerPath& directory,
                                  const std::string& name) override;
  Task<CommandResult> move(const CommandContext& ctx, const core::ServerPath& from_dir,
                           std::string_view from_name, const core::ServerPath& to_dir,
                           std::string_view to_name) override;

 private:
  Task<CloudResult<std::vector<DirEntry>>> dir(const CommandContext& ctx,
                                               const std::string& encoded_path);
  // One POST of the action without a body; the reply is not read.
  Task<CommandResult> action(const CommandContext& ctx, const std::string& encoded_path,
                             const std::string& action);

  std::string base_url_;
  std::string cp_code_path_;
  std::string key_name_;
  SecretString key_;
};

}  // namespace quillon::engine::cloud::netstorage
