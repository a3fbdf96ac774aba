/*
 * Maps server paths onto a directory tree under one local root and carries out backend commands
 * there with std::filesystem. An operation adds its line to calls, resolves its paths through
 * folder_of, and turns the file system's error code into a CommandResult. The public fields
 * last_transfer, short_downloads, transfer_result and refuses_upload_folders let a test inspect or
 * steer transfers. Nothing but home_path consults the connected state here, so the file operations
 * also work before connect.
 */
#include "local_folder_backend.hpp"

#include <fmt/format.h>

#include <fstream>

namespace quillon::test {

namespace fs = std::filesystem;
using engine::CommandResult;

namespace {

std::string text_of(const core::ServerPath& path) { return core::server_path_display(path); }

// Folds any file system error into Failed; which error it was is not passed on.
CommandResult outcome(const std::error_code& ec) {
  return ec ? CommandResult::Failed : CommandResult::Ok;
}

// Copies at most limit bytes, or the whole file when there is no limit, replacing what the target
// held. A 70,000-byte file takes two rounds: 65,536 bytes, then a short read of 4,464 that sets
// the end-of-file state and stops the loop.
void copy_bytes(const fs::path& from, const fs::path& to, std::optional<std::uintmax_t> limit) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  std::vector<char> buffer(1 << 16);
  std::uintmax_t left = limit.value_or(UINTMAX_MAX);
  while (left > 0 && in) {
    in.read(buffer.data(),
            static_cast<std::streamsize>(std::min<std::uintmax_t>(buffer.size(), left)));
    // gcount, not the requested size, is what arrived, so the last short read is still written in
    // full and nothing stale from the buffer follows it.
    out.write(buffer.data(), in.gcount());
    left -= static_cast<std::uintmax_t>(in.gcount());
  }
}

}  // namespace

// A path without segments yields the root folder itself.
fs::path LocalFolderBackend::folder_of(const core::ServerPath& path) const {
  fs::path out = root_;
  for (const auto& segment : path.segments) out /= segment;
  return out;
}

engine::Task<CommandResult> LocalFolderBackend::connect(const engine::CommandContext&,
                                                        const core::Server&,
                                                        const core::Credentials&) {
  calls.push_back("connect");
  connected_ = true;
  co_return CommandResult::Ok;
}

engine::Task<void> LocalFolderBackend::disconnect(const engine::CommandContext&) {
  calls.push_back("disconnect");
  connected_ = false;
  co_return;
}

engine::Task<engine::ListResult> LocalFolderBackend::list(const engine::CommandContext& ctx,
                                                          const core::ServerPath& path,
                                                          std::string_view text, bool, bool, bool) {
  core::ServerPath listed = path;
  // A text that cannot be resolved against the path falls back to the path itself, so the call
  // still lists something.
  if (!text.empty()) listed = core::server_path_change(path, text).value_or(path);
  // Holds the resolved path and, in brackets, the text as it was given, so a test can tell the two
  // apart; the brackets are empty when no text came.
  calls.push_back(fmt::format("list {} [{}]", text_of(listed), text));
  const fs::path folder = folder_of(listed);
  std::error_code ec;
  // The error_code overload makes a missing or unreadable folder a Failed result instead of an
  // exception out of the coroutine.
  fs::directory_iterator it(folder, ec);
  if (ec) {
    engine::send_log(ctx, core::LogKind::Error, "Failed to list " + text_of(listed));
    co_return std::unexpected(CommandResult::Failed);
  }
  engine::DirListing listing = engine::dir_listing_new(listed);
  for (const auto& item : it) {
    engine::DirEntry entry;
    entry.name = item.path().filename().string();
    entry.is_dir = item.is_directory();
    if (!entry.is_dir) entry.size = item.file_size();
    listing.entries.push_back(std::move(entry));
  }
  // Directory iteration has no specified order; sorting by name lets tests compare listings
  // directly.
  std::sort(listing.entries.begin(), listing.entries.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  co_return listing;
}

engine::Task<CommandResult> LocalFolderBackend::transfer(const engine::CommandContext& ctx,
                                                         const engine::TransferRequest& request) {
  calls.push_back(fmt::format("{} {} {}", request.settings.upload ? "upload" : "download",
                              text_of(request.remote_dir), request.remote_name));
  // Recorded before the early returns below, so a transfer that is refused or given a preset
  // result can still be inspected.
  last_transfer = request;
  // The preset result comes first and therefore wins over refuses_upload_folders.
  if (transfer_result) co_return *transfer_result;
  if (refuses_upload_folders && request.settings.upload && request.settings.make_remote_dir) {
    engine::report_folder_refused(ctx, request.remote_dir);
    co_return CommandResult::Failed;
  }
  const fs::path remote = folder_of(request.remote_dir) / request.remote_name;
  std::error_code ec;
  if (request.settings.upload) {
    // No folders are made here: an upload into a missing one fails even when the request has
    // make_remote_dir set.
    if (!fs::is_directory(remote.parent_path())) co_return CommandResult::Failed;
    copy_bytes(request.local_path, remote, std::nullopt);
  } else {
    // Checked before copying because copy_bytes creates or truncates its target, which would leave
    // an empty local file for a missing remote one.
    if (!fs::is_regular_file(remote, ec)) co_return CommandResult::Failed;
    copy_bytes(remote, request.local_path, short_downloads);
  }
  co_return CommandResult::Ok;
}

engine::Task<CommandResult> LocalFolderBackend::mkdir(const engine::CommandContext&,
                                                      const core::ServerPath& path) {
  calls.push_back("mkdir " + text_of(path));
  std::error_code ec;
  // A folder that already exists sets no error, so making it again reports Ok.
  fs::create_directory(folder_of(path), ec);
  co_return outcome(ec);
}

engine::Task<CommandResult> LocalFolderBackend::delete_files(
    const engine::CommandContext&, const core::ServerPath& directory,
    const std::vector<std::string>& names) {
  std::string line = "delete " + text_of(directory);
  std::error_code ec;
  for (const auto& name : names) {
    // The whole batch becomes one line: names a and b end up as a single "delete" entry with the
    // folder, then a and b.
    line += " " + name;
    if (!fs::remove(folder_of(directory) / name, ec))
      ec = std::make_error_code(std::errc::io_error);
  }
  calls.push_back(line);
  co_return outcome(ec);
}

engine::Task<CommandResult> LocalFolderBackend::rmdir(const engine::CommandContext&,
                                                      const core::ServerPath& parent,
                                                      std::string_view name) {
  calls.push_back(fmt::format("rmdir {} {}", text_of(parent), name));
  std::error_code ec;
  fs::remove(folder_of(parent) / name, ec);
  co_return outcome(ec);
}

engine::Task<CommandResult> LocalFolderBackend::rename(const engine::CommandContext&,
                                                       const core::ServerPath& from_dir,
                                                       std::string_view from_name,
                                                       const core::ServerPath& to_dir,
                                                       std::string_view to_name) {
  calls.push_back(
      fmt::format("rename {} {} {} {}", text_of(from_dir), from_name, text_of(to_dir), to_name));
  std::error_code ec;
  fs::rename(folder_of(from_dir) / from_name, folder_of(to_dir) / to_name, ec);
  co_return outcome(ec);
}

engine::Task<CommandResult> LocalFolderBackend::chmod(const engine::CommandContext&,
                                                      const core::ServerPath& directory,
                                                      std::string_view name,
                                                      std::string_view permissions) {
  // Only recorded: the local file's permissions stay as they are.
  calls.push_back(fmt::format("chmod {} {} {}", text_of(directory), name, permissions));
  co_return CommandResult::Ok;
}

engine::Task<CommandResult> LocalFolderBackend::raw_command(const engine::CommandContext&,
                                                            std::string_view text) {
  calls.push_back(fmt::format("raw {}", text));
  co_return CommandResult::Ok;
}

// The home is the server root, known only between connect and disconnect.
std::optional<core::ServerPath> LocalFolderBackend::home_path() const {
  if (!connected_) return std::nullopt;
  return core::server_path_root(core::ServerType::Unix);
}

void run_task(boost::asio::io_context& io, engine::Task<void> task) {
  std::exception_ptr error;
  // The exception is kept and rethrown after run returns, so it reaches the caller from here
  // rather than from inside a handler.
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { error = e; });
  // A context that has run out of work stays stopped; without the restart, a second task on the
  // same context would never run.
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
}

}  // namespace quillon::test
