#pragma once
// The backend of a Hadoop file system through the WebHDFS interface of its name node: every
// call is "webhdfs/v1/" and the file's path below the site's address with the operation in
// the query ("op") and the Hadoop user as "user.name"; a password adds Basic authorization
// for a gateway in front of the cluster. File data goes to and from the data node the name
// node redirects to, which never sees the sign-in.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/server.hpp"
#include "core/server_path.hpp"
#include "engine/backend.hpp"
#include "engine/cloud/http_client.hpp"
#include "engine/cloud/path_drive.hpp"
#include "engine/cloud/request.hpp"

namespace quillon::engine::cloud::hdfs {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

class HdfsBackend final : public PathDriveBackend {
 public:
  HdfsBackend() : PathDriveBackend(cloud_service(core::kProtocolHdfs)) {}

  Task<CommandResult> run_chmod(const CommandContext& ctx, const core::ServerPath& directory,
                                std::string_view name, std::string_view permissions) override;

  // A name-node request for the path; none without a client.
  std::optional<HttpRequest> request(std::string_view method, std::string_view path,
                                     std::string_view op, const QueryPairs& extra = {}) const;

  // Where the data of an OPEN or CREATE goes: the data node's URL, or the name node's (or a
  // gateway's) own reply to use as it is.
  using DataNode = std::variant<std::string, HttpReply>;
  Task<CloudResult<DataNode>> resolve_data_node(const CommandContext& ctx, HttpReply reply) const;
  // Whether data may go to this data node: https, or http under an http name node.
  bool data_node_usable(const std::string& url) const;

 protected:
  Task<CommandResult> configure(const CommandContext& ctx) override;
  Task<CommandResult> sign_in(const CommandContext& ctx) override;
  Task<CloudResult<std::vector<DirEntry>>> list_folder(const CommandContext& ctx,
                                                       const core::ServerPath& folder) override;
  Task<CommandResult> prepare_download(const CommandContext& ctx, const TransferRequest& request,
                                       CloudDownload& download) override;
  Task<CommandResult> send_file(const CommandContext& ctx, const TransferRequest& request,
                                const LocalFileMetadata& local) override;
  Task<CloudResult<PathKind>> stat_path(const CommandContext& ctx,
                                        const std::vector<std::string>& path) override;
  // The name node refuses to remove a folder that holds anything (recursive=false).
  Task<CommandResult> delete_file(const CommandContext& ctx, const core::ServerPath& directory,
                                  const std::string& name) override;
  Task<CommandResult> remove_folder(const CommandContext& ctx,
                                    const core::ServerPath& folder) override;
  Task<CommandResult> move(const CommandContext& ctx, const core::ServerPath& from_dir,
                           std::string_view from_name, const core::ServerPath& to_dir,
                           std::string_view to_name) override;
  Task<CloudResult<std::string>> make_folder(const CommandContext& ctx,
                                             const std::vector<std::string>& path,
                                             const CachedItem& parent) override;

 private:
  // The data reply of a read from `offset`, through the data node.
  Task<CloudResult<HttpReply>> open_at(const CommandContext& ctx, const std::string& path,
                                       std::uint64_t offset);
  Task<CommandResult> bool_request(const CommandContext& ctx, std::string_view method,
                                   const std::string& path, std::string_view op,
                                   const QueryPairs& extra, std::string failure);

  std::string user_;
  std::string password_;
  std::optional<std::string> base_url_;
  bool batch_unsupported_ = false;
};

// "/" and the segments joined with "/", then "/" and the name when given; "/" for the root.
std::string hdfs_path_text(const std::vector<std::string>& segments,
                           std::optional<std::string_view> name = std::nullopt);
// The entry of one WebHDFS FileStatus object; none without a "pathSuffix".
std::optional<DirEntry> hdfs_parse_file_status(const nlohmann::json& status);
// The pairs as application/x-www-form-urlencoded text (a space becomes "+").
std::string hdfs_form_encode(const QueryPairs& pairs);

}  // namespace quillon::engine::cloud::hdfs
