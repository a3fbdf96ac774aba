#pragma once
// The Files.com backend (protocol 57): the REST interface below "/api/rest/v1" of the account's
// host, signed in with an API key ("X-FilesAPI-Key") or with a session that the user name and
// password open ("X-FilesAPI-Auth"). Items are addressed by their path; listings come in cursor
// pages; moves the service finishes later are polled; uploads go in parts straight to the links
// the service hands out, then are finished with the parts' ETags.
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/cloud/http_client.hpp"
#include "engine/cloud/path_drive.hpp"

namespace quillon::engine::cloud::filescom {

// The host when the site names none, and the domain that follows an account name.
inline constexpr std::string_view kDefaultHost = "app.files.com";
inline constexpr std::string_view kAccountDomain = "files.com";

// The API base of a site's host and port: "{scheme}://{host}[:{port}]/api/rest/v1".
std::string filescom_base_url(std::string_view host, std::uint16_t port);

// The relative API path of the item at the segments and the optional name: each percent-encoded
// as one path segment (printable ASCII kept but for space, "\"", "#", "%", "/", "<", ">", "?",
// "\\", "`", "{" and "}"), joined by "/". The refusal's sentence for a "." or ".." and for a name
// holding a tab, line feed or carriage return, which the service cannot name as they are.
std::expected<std::string, std::string> filescom_api_url(const std::vector<std::string>& segments,
                                                         const std::optional<std::string>& name);

// The next cursor of a listing reply: "x-files-cursor-next", else "x-files-cursor"; none when
// missing, empty or holding other than visible ASCII and tabs.
std::optional<std::string> filescom_next_cursor(const HttpHeaders& headers);

// A listing page (an array of items), read on demand: an item needs a text "display_name".
// The reader's reason when the reply is no JSON.
struct FilesComPage {
  std::vector<DirEntry> entries;
  std::size_t skipped = 0;  // the elements left out
};
std::expected<FilesComPage, std::string> filescom_read_page(std::string& text);

// One part of an upload as the service describes it, read before anything is sent.
struct FilesComPart {
  std::optional<std::string> ref;
  std::string upload_uri;
  std::string method = "PUT";
  std::optional<std::uint64_t> part_size;
  std::optional<std::uint64_t> part_number;
  // The text headers to send, by name in ascending order; names that are no token, values that
  // are not visible ASCII, and the headers the request itself sets (Host, Content-Length and the
  // connection's own) left out.
  std::vector<std::pair<std::string, std::string>> headers;

  friend bool operator==(const FilesComPart&, const FilesComPart&) = default;
};
// The descriptors of a reply: an array's objects in order, or the one object; others skipped.
std::vector<FilesComPart> filescom_read_parts(const nlohmann::json& reply);

// An ETag record: the header value without its surrounding double quotes, and the part number
// as a text.
nlohmann::json filescom_etag_record(std::string_view etag, std::uint64_t part);

// How a refused request was answered: the service's error type ("processing-failure/...") and
// the category.
struct FilesComError {
  std::string type;
  CommandResult kind = CommandResult::Failed;
};

class FilesComBackend final : public PathDriveBackend {
 public:
  FilesComBackend() : PathDriveBackend(cloud_service(core::kProtocolFilesCom)) {}

  const std::string& base() const { return base_; }
  const std::string& sign_in_header() const { return header_name_; }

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
  Task<CommandResult> delete_file(const CommandContext& ctx, const core::ServerPath& directory,
                                  const std::string& name) override;
  Task<CommandResult> remove_folder(const CommandContext& ctx,
                                    const core::ServerPath& folder) override;
  Task<CommandResult> move(const CommandContext& ctx, const core::ServerPath& from_dir,
                           std::string_view from_name, const core::ServerPath& to_dir,
                           std::string_view to_name) override;
  void authorize(HttpRequest& request) const override;

 private:
  // A request on the relative API path (its query included) with "Accept: application/json" and
  // the sign-in header: the reply of a 2xx status, else how it was refused (logged, but for a
  // destination that exists).
  Task<std::expected<HttpReply, FilesComError>> filescom_send(const CommandContext& ctx,
                                                              std::string method, std::string path,
                                                              const nlohmann::json* body = nullptr);
  // filescom_send, then the reply's JSON.
  Task<CloudResult<nlohmann::json>> filescom_send_json(const CommandContext& ctx,
                                                       std::string method, std::string path,
                                                       const nlohmann::json* body = nullptr);
  // DELETE "files/{path}", tried again after 500 ms, 1 s and 2 s while the folder is not empty.
  Task<CloudResult<void>> filescom_delete_path(const CommandContext& ctx, const std::string& path);
  // Polls a move the service finishes later.
  Task<CloudResult<void>> filescom_wait_migration(const CommandContext& ctx, std::uint64_t id);
  // The API path, or the refusal logged.
  CloudResult<std::string> api_path(const CommandContext& ctx,
                                    const std::vector<std::string>& segments,
                                    const std::optional<std::string>& name = std::nullopt) const;

  std::string base_;
  std::string header_name_;
  std::string header_value_;
};

}  // namespace quillon::engine::cloud::filescom
