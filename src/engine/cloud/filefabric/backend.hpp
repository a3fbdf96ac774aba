#pragma once
// The Enterprise File Fabric backend (protocol 56): every call a form POST to the fabric's
// "/api/rpc.php" ("function", "token" and "apiformat" first), every reply a JSON object with a
// "status". The permanent token the user enters as the password is swapped for a session token,
// renewed after 3300 seconds and once when the fabric calls it expired. Items are addressed by
// id: paths resolve through the toolkit's path cache without regard to case, the exact name
// first. Work the fabric finishes later is waited for, and uploads go to its uploader in one
// request between an init and a completion (or an abort).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/compare.hpp"
#include "engine/cloud/listed_drive.hpp"
#include "engine/cloud/path_cache.hpp"

namespace quillon::engine::cloud::filefabric {

// The session token's life before it is renewed.
inline constexpr std::chrono::seconds kSessionLife{3300};
// Polls of a background task before the wait gives up.
inline constexpr int kTaskPolls = 600;
// The content type that marks an empty file.
inline constexpr std::string_view kEmptyFileType = "application/vnd.rclone.empty.file";

using FabricFields = std::vector<std::pair<std::string, std::string>>;

// The body of a call: "function", "token", "apiformat" = "json", then the fields, encoded as an
// HTML form (WHATWG: a space as "+", ASCII letters, digits and "*-._" kept).
std::string filefabric_form_body(std::string_view function, std::string_view token,
                                 const FabricFields& fields);
// A time written "%Y-%m-%d %H:%M:%S" exactly, taken as UTC; none for any other text.
std::optional<core::FileTime> filefabric_parse_time(std::string_view text);
// The time as "%Y-%m-%d %H:%M:%S" in UTC.
std::string filefabric_time_text(core::FileTime time);
// The uploader's address: the base, "/cgi-bin/uploader/uploader1.cgi/", the base64 of the name
// as one path segment ("/" written "%2F") and the upload code as the query; none when it does
// not make a URL.
std::optional<std::string> filefabric_uploader_url(std::string_view base, std::string_view name,
                                                   std::string_view code);

// One element of a folder's contents.
struct FabricItem {
  std::string id;
  std::string name;
  bool is_dir = false;
  std::optional<std::uint64_t> size;
  std::optional<core::FileTime> modified;
  std::string content_type;

  friend bool operator==(const FabricItem&, const FabricItem&) = default;
};
// A reply's status envelope: "status" ("ok" when the call did what it asked) and
// "statusmessage".
struct FabricStatus {
  std::string status;
  std::string message;
};
// A page of a folder's contents ("filelist", "total"), read on demand with the envelope. The
// items are the elements with a text "fi_name" and an "fi_type" of 0 (file) or 1 (folder),
// outside the trash. The reader's reason when the reply is no JSON.
struct FabricPage {
  FabricStatus envelope;
  std::vector<FabricItem> items;
  std::size_t listed = 0;         // the elements of "filelist"
  std::size_t outside_trash = 0;  // those of them not in the trash, readable or not
  std::string fingerprint;        // every element's "fi_id" and "fi_name"
  std::optional<std::uint64_t> total;
};
std::expected<FabricPage, std::string> filefabric_read_page(std::string& text);
// The same page's envelope, total and length alone (no items), its elements stepped over.
std::expected<FabricPage, std::string> filefabric_read_page_head(std::string& text);

class FileFabricBackend final : public ListedDriveBackend {
 public:
  FileFabricBackend()
      : ListedDriveBackend(cloud_service(core::kProtocolFileFabric), CachedItem{"", "", true}) {}

  const std::string& base_url() const { return base_url_; }

 protected:
  Task<CommandResult> configure(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  Task<CommandResult> download(const CommandContext& ctx, const TransferRequest& request) override;
  Task<CloudResult<std::vector<CloudListItem>>> list_entries(const CommandContext& ctx,
                                                             const core::ServerPath& folder,
                                                             const std::string& id) override;
  Task<CloudResult<std::vector<CachedItem>>> list_children(const CommandContext& ctx,
                                                           const std::vector<std::string>& folder,
                                                           const CachedItem& item) override;
  Task<CloudResult<std::string>> make_folder(const CommandContext& ctx,
                                             const std::vector<std::string>& path,
                                             const CachedItem& parent) override;
  Task<CommandResult> delete_file(const CommandContext& ctx, const core::ServerPath& directory,
                                  const std::string& name) override;
  Task<CloudResult<bool>> folder_holds_entries(const CommandContext& ctx,
                                               const core::ServerPath& folder,
                                               const CachedItem& item) override;
  Task<CommandResult> delete_item(const CommandContext& ctx, const CachedItem& item) override;
  Task<CommandResult> move(const CommandContext& ctx, const core::ServerPath& from_dir,
                           std::string_view from_name, const core::ServerPath& to_dir,
                           std::string_view to_name) override;

 private:
  // A failed call: the reply's "status" (empty before a reply was read) and the category.
  struct CallError {
    std::string status;
    CommandResult kind = CommandResult::Failed;
  };

  // The POST of a call; NotConnected without a client.
  CloudResult<HttpRequest> filefabric_request(std::string_view function, std::string_view token,
                                              const FabricFields& fields) const;
  // Reads a reply's text into the caller's result and gives its envelope; the reader's reason
  // when the text is no JSON.
  using FabricReader = std::function<std::expected<FabricStatus, std::string>(std::string& text)>;
  // One call, sent again after 2, 4 and 8 seconds while the fabric is busy; each reply is read
  // by `read`.
  Task<std::expected<void, CallError>> filefabric_api_read(const CommandContext& ctx,
                                                           std::string function, std::string token,
                                                           FabricFields fields,
                                                           const FabricReader& read);
  // The same, the reply read as JSON.
  Task<std::expected<nlohmann::json, CallError>> filefabric_api_call(const CommandContext& ctx,
                                                                     std::string function,
                                                                     std::string token,
                                                                     FabricFields fields);
  Task<CloudResult<std::string>> filefabric_session_token(const CommandContext& ctx, bool force);
  // A call with the session token, renewed once when the fabric calls it expired.
  Task<CloudResult<void>> filefabric_call_read(const CommandContext& ctx, std::string function,
                                               FabricFields fields, const FabricReader& read);
  Task<CloudResult<nlohmann::json>> filefabric_call(const CommandContext& ctx, std::string function,
                                                    FabricFields fields);
  // Waits for the task a reply names, when it names one.
  Task<CloudResult<void>> filefabric_wait_task(const CommandContext& ctx,
                                               const nlohmann::json& reply);
  // A folder's contents, page after page: the items, and how many elements were outside the
  // trash.
  struct FabricContents {
    std::vector<FabricItem> items;
    std::size_t outside_trash = 0;
  };
  Task<CloudResult<FabricContents>> filefabric_folder_contents(const CommandContext& ctx,
                                                               const std::string& id);
  // The items of a folder; with `folder`, the cache below it refreshed by them.
  Task<CloudResult<std::vector<FabricItem>>> filefabric_folder_items(
      const CommandContext& ctx, const std::string& id,
      const std::vector<std::string>* folder = nullptr);
  // The item of exactly that name in the folder.
  Task<CloudResult<std::optional<FabricItem>>> filefabric_find_item(const CommandContext& ctx,
                                                                    const core::ServerPath& folder,
                                                                    std::string_view name);
  Task<CommandResult> send_file(const CommandContext& ctx, const TransferRequest& request,
                                const LocalFileMetadata& local) override;

  std::string base_url_;
  std::string permanent_token_;
  std::string session_token_;
  std::string root_id_;
  std::optional<std::chrono::system_clock::time_point> session_expiry_;
};

}  // namespace quillon::engine::cloud::filefabric
