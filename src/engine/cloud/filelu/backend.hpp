#pragma once
// The FileLu backend (protocol 53): a user's account reached through the service's key
// interface under "/rclone" of its web host. Every call is a GET whose query carries the API
// key first and whose JSON reply must say "status" 200 as a number. Folders and files are named
// by their path, so nothing is cached. Files up to the cutoff go up as one form; larger ones in
// numbered parts. A file that is replaced is removed only once the new one is confirmed.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cloud/cloud_backend.hpp"
#include "engine/cloud/file_host.hpp"
#include "engine/cloud/request_bodies.hpp"

namespace quillon::engine::cloud::filelu {

// The service's hosts; tests point them at a fake.
struct FileLuHosts {
  std::string api = "filelu.com";  // the interface lives under "/rclone" of it
  std::string web = "filelu.com";  // named in the messages
};

// The parameters of a call that takes one (built outside the coroutines that send them).
inline std::vector<QueryPair> one_pair(std::string name, std::string value) {
  return {QueryPair{std::move(name), std::move(value)}};
}

// A folder's path text: "/" before each segment, nothing for the root.
std::string filelu_folder_path(const core::ServerPath& folder);
// A file's path text: its folder's path text, "/" and the name.
std::string filelu_file_path(const core::ServerPath& folder, std::string_view name);

// The upload server a reply names, when the upload may go there: https anywhere, or the
// origin of the API's address.
std::optional<std::string> filelu_upload_server_url(std::string_view server,
                                                    std::string_view api_base);

// The names of a folder's listing that are its direct children: the "folders" of the reply's
// result whose path lies right below `parent` (segments joined by "/", empty for the root).
std::vector<std::string> filelu_child_folders(const nlohmann::json& result,
                                              std::string_view parent);

class FileLuBackend final : public FileHostBackend {
 public:
  FileLuBackend();

  Task<CommandResult> rename_item(const CommandContext& ctx, const core::ServerPath& from_dir,
                                  std::string_view from_name, const core::ServerPath& to_dir,
                                  std::string_view to_name) override;

  void set_hosts(FileLuHosts hosts) { hosts_ = std::move(hosts); }
  const std::string& api_base() const { return api_base_; }
  std::uint64_t upload_cutoff() const { return upload_cutoff_; }
  std::uint64_t chunk_size() const { return chunk_size_; }

 protected:
  Task<CommandResult> configure(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  Task<CloudResult<std::vector<DirEntry>>> list_folder(const CommandContext& ctx,
                                                       const core::ServerPath& folder) override;
  Task<CommandResult> prepare_download(const CommandContext& ctx, const TransferRequest& request,
                                       CloudDownload& download) override;
  Task<CommandResult> send_file(const CommandContext& ctx, const TransferRequest& request,
                                const LocalFileMetadata& local) override;
  Task<CommandResult> delete_file(const CommandContext& ctx, const core::ServerPath& directory,
                                  const std::string& name) override;
  Task<CommandResult> remove_folder(const CommandContext& ctx,
                                    const core::ServerPath& folder) override;
  Task<CloudResult<std::string>> make_folder(const CommandContext& ctx,
                                             const std::vector<std::string>& path,
                                             const CachedItem& parent) override;

 private:
  // One call: the whole reply of a "status" 200, or the failure after its sentence.
  Task<CloudResult<nlohmann::json>> call(const CommandContext& ctx, std::string_view path,
                                         std::vector<QueryPair> pairs);
  // The "result" of the folder's listing (null when there is none).
  Task<CloudResult<nlohmann::json>> folder_listing(const CommandContext& ctx,
                                                   const core::ServerPath& folder);
  // The sizes of the files of that name the folder holds (none for one listed without a size).
  Task<CloudResult<std::vector<std::optional<std::uint64_t>>>> file_sizes(
      const CommandContext& ctx, const core::ServerPath& folder, std::string_view name);
  Task<CloudResult<void>> remove_file(const CommandContext& ctx, const core::ServerPath& folder,
                                      std::string_view name);
  Task<CommandResult> upload_whole(const CommandContext& ctx, const TransferRequest& request,
                                   std::uint64_t size);
  Task<CommandResult> upload_in_parts(const CommandContext& ctx, const TransferRequest& request,
                                      std::uint64_t size);

  FileLuHosts hosts_;
  std::string api_base_;
  std::string api_key_;
  std::uint64_t upload_cutoff_ = 0;
  std::uint64_t chunk_size_ = 0;
};

}  // namespace quillon::engine::cloud::filelu
