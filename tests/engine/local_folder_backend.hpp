#pragma once
// A backend over a folder of the local disk, standing in for a server in tests of layers that
// wrap a backend. It records every call with the paths and names it received.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/backend.hpp"
#include "engine/blocking.hpp"

namespace quillon::test {

class LocalFolderBackend final : public engine::Backend {
 public:
  explicit LocalFolderBackend(std::filesystem::path root) : root_(std::move(root)) {}

  engine::Task<engine::CommandResult> connect(const engine::CommandContext& ctx,
                                              const core::Server& server,
                                              const core::Credentials& credentials) override;
  engine::Task<void> disconnect(const engine::CommandContext& ctx) override;
  engine::Task<engine::ListResult> list(const engine::CommandContext& ctx,
                                        const core::ServerPath& path, std::string_view text,
                                        bool refresh, bool typed, bool show_hidden) override;
  engine::Task<engine::CommandResult> transfer(const engine::CommandContext& ctx,
                                               const engine::TransferRequest& request) override;
  engine::Task<engine::CommandResult> mkdir(const engine::CommandContext& ctx,
                                            const core::ServerPath& path) override;
  engine::Task<engine::CommandResult> delete_files(const engine::CommandContext& ctx,
                                                   const core::ServerPath& directory,
                                                   const std::vector<std::string>& names) override;
  engine::Task<engine::CommandResult> rmdir(const engine::CommandContext& ctx,
                                            const core::ServerPath& parent,
                                            std::string_view name) override;
  engine::Task<engine::CommandResult> rename(const engine::CommandContext& ctx,
                                             const core::ServerPath& from_dir,
                                             std::string_view from_name,
                                             const core::ServerPath& to_dir,
                                             std::string_view to_name) override;
  engine::Task<engine::CommandResult> chmod(const engine::CommandContext& ctx,
                                            const core::ServerPath& directory,
                                            std::string_view name,
                                            std::string_view permissions) override;
  engine::Task<engine::CommandResult> raw_command(const engine::CommandContext& ctx,
                                                  std::string_view text) override;
  std::optional<core::ServerPath> home_path() const override;
  bool is_connected() const override { return connected_; }

  // The local folder of a server path.
  std::filesystem::path folder_of(const core::ServerPath& path) const;

  // Every call, one line each: the operation, then its paths and names.
  std::vector<std::string> calls;
  // The last transfer request received.
  std::optional<engine::TransferRequest> last_transfer;
  // When set, downloads stop after this many bytes and still report success.
  std::optional<std::uintmax_t> short_downloads;
  // When set, transfers end with this result without touching any file.
  std::optional<engine::CommandResult> transfer_result;
  // When set, an upload that asks for its folders says its folder refused and fails, as one
  // into a folder the server will not make does.
  bool refuses_upload_folders = false;

 private:
  std::filesystem::path root_;
  bool connected_ = false;
};

// Runs a task to its end on the context.
template <class T>
T run_task(boost::asio::io_context& io, engine::Task<T> task) {
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    out.emplace(std::move(value));
  });
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

void run_task(boost::asio::io_context& io, engine::Task<void> task);

}  // namespace quillon::test
