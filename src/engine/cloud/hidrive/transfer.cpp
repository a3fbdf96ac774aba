// HiDrive transfers: uploads in one request up to the cut-off and in chunks above it, with
// the local time; downloads resumed by range.
#include <fmt/format.h>

#include "core/server_path.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/folder_paths.hpp"
#include "engine/cloud/hidrive/backend.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/request_bodies.hpp"

namespace quillon::engine::cloud::hidrive {

namespace {

// Whole seconds, rounded down also before the epoch: 1.9 s gives "1" and -0.5 s gives "-1". A
// missing time gives "0".
std::string mtime_text(std::optional<core::FileTime> time) {
  return std::to_string(std::chrono::floor<std::chrono::seconds>(time.value_or(core::FileTime{}))
                            .time_since_epoch()
                            .count());
}

}  // namespace

// Sets up the signed address without asking whether the file exists, so this step has no failure
// of its own to return.
Task<CommandResult> HiDriveBackend::prepare_download(const CommandContext& ctx,
                                                     const TransferRequest& request,
                                                     CloudDownload& download) {
  const std::vector<QueryPair> query = {
      {"path",
       path_of(path_components_with_child(request.remote_dir.segments, request.remote_name))}};
  download_signed(ctx, request, download, url("/file", query));
  co_return CommandResult::Ok;
}

// One request up to the cut-off, else chunks to a temporary name that replaces the target
// only once it is whole.
Task<CommandResult> HiDriveBackend::send_file(const CommandContext& ctx,
                                              const TransferRequest& request,
                                              const LocalFileMetadata& local) {
  const std::uint64_t size = local.size;
  const std::string mtime = mtime_text(local.modified);
  const std::string folder = path_of(request.remote_dir.segments);
  // With a cut-off of 96 MiB and chunks of 48 MiB, a file of 200 MiB starts with 48 MiB and is
  // chunked. If the chunk size is at least the file size, the first request holds the whole file
  // and nothing follows. An empty file is one request without content.
  const std::uint64_t first = size <= upload_cutoff_ ? size : std::min(size, chunk_size_);
  const bool chunked = first < size;

  std::string name = request.remote_name;
  // `name` is captured by reference, so the same lambda gives the temporary name once it is
  // changed below. A chunked file gets its time after the last chunk instead.
  auto first_query = [&] {
    std::vector<QueryPair> query = {{"dir", folder}, {"name", name}};
    if (!chunked) query.emplace_back("mtime", mtime);
    return query;
  };
  auto reply = co_await send_upload(ctx, "POST", first_query(), request.local_path, 0, first);
  // The folders are made only after a 404, which spares an existing folder the extra requests. The
  // upload is then tried once more.
  if (reply && reply->status() == 404 && request.settings.make_remote_dir) {
    auto made = co_await make_folders(ctx, request.remote_dir.segments);
    if (!made) co_return made.error();
    reply = co_await send_upload(ctx, "POST", first_query(), request.local_path, 0, first);
  }
  if (!reply) co_return reply.error();
  if (reply->status() == 404) {
    co_return cloud_log_not_found(ctx, "Folder", core::server_path_display(request.remote_dir));
  }
  // A whole file replaces the one there in one request. A chunked one goes to a temporary name
  // first: replacing the target with its first chunk would lose the old file if a later chunk
  // failed.
  bool replaces = false;
  if (reply->status() == 409) {
    if (chunked) {
      replaces = true;
      name = fmt::format(".{}.quillon-{}", request.remote_name, random_alnum_string(8));
      reply = co_await send_upload(ctx, "POST", first_query(), request.local_path, 0, first);
    } else {
      reply = co_await send_upload(ctx, "PUT", first_query(), request.local_path, 0, first);
    }
    if (!reply) co_return reply.error();
  }
  auto checked = co_await cloud_check_status(std::move(*reply), ctx);
  if (!checked) co_return checked.error();

  if (chunked) {
    // For the root folder "/" the base becomes empty, which gives "/name" and not "//name".
    std::string base = folder;
    while (base.ends_with('/')) base.pop_back();
    const std::string file = base + "/" + name;
    const std::string target = base + "/" + request.remote_name;
    for (std::uint64_t position = first; position < size;) {
      // The last chunk is what remains: for the 200 MiB file the chunks start at 48, 96, 144 and
      // 192 MiB, and the last holds 8 MiB.
      const std::uint64_t length = std::min(size - position, chunk_size_);
      const std::vector<QueryPair> query = {{"path", file}, {"offset", std::to_string(position)}};
      auto part = co_await send_upload(ctx, "PATCH", query, request.local_path, position, length);
      if (part) part = co_await cloud_check_status(std::move(*part), ctx);
      if (!part) {
        // `file` is either the temporary name or a name the first POST found free, so the removal
        // doesn't touch an older file.
        co_await clean_up(ctx, file);
        co_return part.error();
      }
      position += length;
    }
    const std::vector<QueryPair> time = {{"path", file}, {"mtime", mtime}};
    auto kept = co_await send(ctx, "PATCH", "/meta", time);
    if (kept) kept = co_await cloud_check_status(std::move(*kept), ctx);
    if (!kept) {
      co_await clean_up(ctx, file);
      co_return kept.error();
    }
    if (replaces) {
      // Only now, with the new content whole, does the old file go.
      const std::vector<QueryPair> old = {{"path", target}};
      auto removed = co_await send(ctx, "DELETE", "/file", old);
      // A 404 means that the old file is already gone, which is just as good for the move.
      if (removed && removed->status() != 404) {
        removed = co_await cloud_check_status(std::move(*removed), ctx);
      }
      // Stays empty when the removal failed. The check below tests `removed` first and so doesn't
      // read an empty optional.
      std::optional<CloudResult<HttpReply>> moved;
      if (removed) {
        const std::vector<QueryPair> move = {{"src", file}, {"dst", target}};
        moved = co_await send(ctx, "POST", "/file/move", move);
        if (*moved) *moved = co_await cloud_check_status(std::move(**moved), ctx);
      }
      // No clean-up here: the old file may be gone already, and the temporary file then holds the
      // only complete copy on the server.
      if (!removed || !*moved) {
        cloud_log_error(ctx, fmt::format("The new content is kept as {}; it could not replace {}.",
                                         file, target));
        co_return !removed ? removed.error() : moved->error();
      }
    }
  }
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::hidrive
