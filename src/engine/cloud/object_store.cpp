#include "engine/cloud/object_store.hpp"

#include <fmt/format.h>

#include "engine/cloud/delete_loop.hpp"
#include "engine/cloud/folder_paths.hpp"
#include "engine/cloud/folder_removal.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/object_key.hpp"
#include "engine/cloud/rename_log.hpp"

namespace quillon::engine::cloud {

namespace {

// A line of the store's with the name of a bucket or a folder, where the store words one.
void announce(const CommandContext& ctx, std::string_view line, const std::string& name) {
  if (!line.empty()) send_log(ctx, LogKind::Status, fmt::format(fmt::runtime(line), name));
}

}  // namespace

ObjectAddress ObjectStoreBackend::address_of(const core::ServerPath& path) const {
  auto [bucket, key] = cloud_bucket_and_key(
      fixed_bucket(), path.segments, [this](const std::string& name) { return key_segment(name); });
  if (fixed_bucket().empty() && !names_bucket(bucket)) return {};
  return {std::move(bucket), std::move(key)};
}

ObjectAddress ObjectStoreBackend::object_in(const ObjectAddress& folder,
                                            std::string_view name) const {
  return {folder.bucket, join_key_prefix(folder.key, key_segment(name))};
}

ObjectAddress ObjectStoreBackend::folder_marker(const ObjectAddress& folder) const {
  return {folder.bucket, folder.key + "/"};
}

std::optional<ObjectAddress> ObjectStoreBackend::transfer_object(
    const CommandContext& ctx, const TransferRequest& request) const {
  const ObjectAddress folder = address_of(request.remote_dir);
  if (folder.bucket.empty()) {
    cloud_log_error(ctx, std::string(sentences_.no_bucket));
    return std::nullopt;
  }
  if (!takes_object_name(ctx, request.remote_name)) return std::nullopt;
  return object_in(folder, request.remote_name);
}

Task<CloudResult<std::vector<DirEntry>>> ObjectStoreBackend::list_folder(
    const CommandContext& ctx, const core::ServerPath& folder) {
  const ObjectAddress at = address_of(folder);
  if (at.bucket.empty()) co_return co_await list_bucket_entries(ctx);
  const std::string prefix = at.key.empty() ? std::string() : at.key + "/";
  co_return co_await list_keys(ctx, at.bucket, prefix);
}

Task<CloudResult<std::vector<DirEntry>>> ObjectStoreBackend::list_bucket_entries(
    const CommandContext& ctx) {
  cloud_log_error(ctx, "This service can't list folders.");
  co_return std::unexpected(CommandResult::Unsupported);
}

Task<CloudResult<std::vector<DirEntry>>> ObjectStoreBackend::list_keys(const CommandContext& ctx,
                                                                       const std::string&,
                                                                       const std::string&) {
  cloud_log_error(ctx, "This service can't list folders.");
  co_return std::unexpected(CommandResult::Unsupported);
}

Task<CommandResult> ObjectStoreBackend::download(const CommandContext& ctx,
                                                 const TransferRequest& request) {
  const auto object = transfer_object(ctx, request);
  if (!object) co_return CommandResult::Failed;
  const DownloadSteps prepare = [&](CloudDownload& download,
                                    const std::string&) -> Task<CommandResult> {
    download.report_error = [this, &ctx](HttpReply reply) {
      return read_error_reply(ctx, std::move(reply));
    };
    prepare_object_download(ctx, *object, download);
    co_return co_await describe_object_download(ctx, *object, download);
  };
  std::optional<std::string> shown;
  if (sentences_.lines == ObjectLines::Keys) {
    shown = fmt::format("{}/{}", object->bucket, object->key);
  }
  co_return co_await framed_download(ctx, request, prepare, std::move(shown));
}

Task<CommandResult> ObjectStoreBackend::describe_object_download(const CommandContext&,
                                                                 const ObjectAddress&,
                                                                 CloudDownload&) {
  co_return CommandResult::Ok;
}

Task<CommandResult> ObjectStoreBackend::upload(const CommandContext& ctx,
                                               const TransferRequest& request) {
  const auto object = transfer_object(ctx, request);
  if (!object) co_return CommandResult::Failed;
  const UploadSteps send = [&](const CommandContext& uploading,
                               const LocalFileMetadata& local) -> Task<CommandResult> {
    const ObjectUpload upload{request, *object, local.size, local.modified};
    co_return co_await send_object(uploading, upload);
  };
  co_return co_await framed_upload(ctx, request, send);
}

Task<CommandResult> ObjectStoreBackend::send_object(const CommandContext& ctx,
                                                    const ObjectUpload& upload) {
  const ObjectUploadSizes sizes = upload_sizes();
  if (upload.size >= sizes.cutoff) co_return co_await upload_in_parts(ctx, upload, sizes);
  co_return co_await put_object(ctx, upload);
}

Task<CommandResult> ObjectStoreBackend::put_object(const CommandContext& ctx, const ObjectUpload&) {
  cloud_log_error(ctx, "This service can't upload files.");
  co_return CommandResult::Unsupported;
}

Task<CloudResult<std::string>> ObjectStoreBackend::start_multipart(const CommandContext& ctx,
                                                                   const ObjectUpload&) {
  cloud_log_error(ctx, "This service can't upload files.");
  co_return std::unexpected(CommandResult::Unsupported);
}

Task<CommandResult> ObjectStoreBackend::upload_in_parts(const CommandContext& ctx,
                                                        const ObjectUpload& upload,
                                                        const ObjectUploadSizes& sizes) {
  auto upload_id = co_await start_multipart(ctx, upload);
  if (!upload_id) co_return upload_id.error();
  if (upload_id->empty()) {
    cloud_log_error(ctx, "The server didn't return an upload ID");
    co_return CommandResult::Failed;
  }
  const std::uint64_t part_size =
      sizes.largest_part > 0 ? cloud_growing_part_size(upload.size, sizes.part_size,
                                                       sizes.max_parts, sizes.largest_part)
                             : cloud_part_size(upload.size, sizes.part_size, sizes.max_parts);
  UploadSession session;
  session.report_error = [this, &ctx](HttpReply reply) {
    return read_error_reply(ctx, std::move(reply));
  };
  session.in_flight = sizes.in_flight;
  if (sizes.in_flight > 1) {
    const std::uint64_t parts =
        std::max<std::uint64_t>(1, (upload.size + part_size - 1) / part_size);
    session.progress = std::make_shared<UploadPartsProgress>(ctx, upload.size, parts);
  }
  fill_multipart(ctx, upload, *upload_id, part_size, session);
  session.abort_what = fmt::format("the unfinished upload of {}", upload.object.key);
  co_return co_await cloud_upload_parts(ctx, session, upload.size, part_size);
}

Task<CommandResult> ObjectStoreBackend::run_mkdir(const CommandContext& ctx,
                                                  const core::ServerPath& path) {
  const ObjectAddress at = address_of(path);
  if (at.bucket.empty()) {
    if (sentences_.root_made.empty()) co_return CommandResult::Ok;
    cloud_log_error(ctx, std::string(sentences_.root_made));
    co_return CommandResult::Failed;
  }
  announce(ctx, sentences_.making, core::server_path_display(path));
  if (!at.key.empty()) {
    const ObjectAddress marker = folder_marker(at);
    co_return co_await put_folder_marker(ctx, marker);
  }
  announce(ctx, sentences_.creating_bucket, at.bucket);
  co_return co_await create_bucket(ctx, at.bucket);
}

Task<CommandResult> ObjectStoreBackend::run_rmdir(const CommandContext& ctx,
                                                  const core::ServerPath& parent,
                                                  std::string_view name) {
  const auto folder = cloud_named_folder(ctx, parent, name, sentences_.unresolved);
  if (!folder) co_return folder.error();
  const ObjectAddress at = address_of(*folder);
  if (at.bucket.empty()) {
    cloud_log_error(ctx, std::string(sentences_.root_removed));
    co_return CommandResult::Failed;
  }
  const bool site_bucket = at.key.empty() && !fixed_bucket().empty();
  if (site_bucket && !sentences_.site_bucket_removed.empty()) {
    cloud_log_error(ctx, std::string(sentences_.site_bucket_removed));
    co_return CommandResult::Failed;
  }
  announce(ctx, sentences_.removing, core::server_path_display(*folder));
  if (at.key.empty()) {
    announce(ctx, sentences_.deleting_bucket, at.bucket);
    co_return co_await delete_bucket(ctx, at.bucket);
  }
  const ObjectAddress marker = folder_marker(at);
  // Keys come back in byte order, so two are enough to see anything besides the marker.
  const ObjectAddress below{at.bucket, at.key + "/"};
  auto keys = co_await keys_under(ctx, below, 2);
  if (!keys) co_return keys.error();
  for (const auto& key : *keys) {
    if (key != marker.key) {
      cloud_log_error(ctx,
                      fmt::format("Folder {} isn't empty", core::server_path_display(*folder)));
      co_return CommandResult::Failed;
    }
  }
  co_return co_await delete_folder_marker(ctx, marker, !keys->empty());
}

Task<CommandResult> ObjectStoreBackend::delete_folder_marker(const CommandContext& ctx,
                                                             const ObjectAddress& marker, bool) {
  co_return co_await delete_object(ctx, marker);
}

Task<CommandResult> ObjectStoreBackend::run_delete_files(const CommandContext& ctx,
                                                         const core::ServerPath& directory,
                                                         const std::vector<std::string>& names) {
  if (!may_change(ctx)) co_return CommandResult::Failed;
  const ObjectAddress folder = address_of(directory);
  if (folder.bucket.empty()) {
    cloud_log_error(ctx, std::string(sentences_.outside_bucket));
    co_return CommandResult::Failed;
  }
  const DeleteOne remove = [&](const std::string& name) -> Task<CommandResult> {
    if (!takes_object_name(ctx, name)) co_return CommandResult::Failed;
    const ObjectAddress object = object_in(folder, name);
    co_return co_await delete_object(ctx, object);
  };
  if (sentences_.lines == ObjectLines::Paths) {
    co_return co_await cloud_delete_in(ctx, directory, names, remove);
  }
  co_return co_await cloud_delete_each(ctx, names, remove);
}

Task<CommandResult> ObjectStoreBackend::rename_item(const CommandContext& ctx,
                                                    const core::ServerPath& from_dir,
                                                    std::string_view from_name,
                                                    const core::ServerPath& to_dir,
                                                    std::string_view to_name) {
  if (!may_change(ctx)) co_return CommandResult::Failed;
  const ObjectAddress source_folder = address_of(from_dir);
  const ObjectAddress target_folder = address_of(to_dir);
  if (source_folder.bucket.empty() || target_folder.bucket.empty()) {
    cloud_log_error(ctx, std::string(sentences_.buckets_renamed));
    co_return CommandResult::Unsupported;
  }
  if (!sentences_.across_buckets.empty() && source_folder.bucket != target_folder.bucket) {
    cloud_log_error(ctx, std::string(sentences_.across_buckets));
    co_return CommandResult::Unsupported;
  }
  if (!takes_object_name(ctx, from_name) || !takes_object_name(ctx, to_name)) {
    co_return CommandResult::Failed;
  }
  const ObjectAddress from = object_in(source_folder, from_name);
  const ObjectAddress to = object_in(target_folder, to_name);
  // A copy onto the same key followed by the delete would lose the object; it already has
  // the name.
  if (from.bucket == to.bucket && from.key == to.key) co_return CommandResult::Ok;
  const std::string source = core::server_path_format_file(from_dir, from_name);
  const std::string target = core::server_path_format_file(to_dir, to_name);
  const CommandResult ready = co_await check_rename_source(ctx, from, source);
  if (ready != CommandResult::Ok) co_return ready;
  send_log(ctx, LogKind::Status,
           fmt::format("Renaming {} to {}", object_shown(from, from_dir, from_name),
                       object_shown(to, to_dir, to_name)));
  co_return co_await move_object(ctx, from, to, source, target);
}

std::string ObjectStoreBackend::object_label(const ObjectAddress& object) const {
  if (!sentences_.across_buckets.empty()) return object.key;
  return fmt::format("{}/{}", object.bucket, object.key);
}

std::string ObjectStoreBackend::object_shown(const ObjectAddress& object,
                                             const core::ServerPath& folder,
                                             std::string_view name) const {
  if (sentences_.lines == ObjectLines::Paths) return core::server_path_format_file(folder, name);
  return object_label(object);
}

Task<CommandResult> ObjectStoreBackend::check_rename_source(const CommandContext&,
                                                            const ObjectAddress&,
                                                            const std::string&) {
  co_return CommandResult::Ok;
}

Task<CommandResult> ObjectStoreBackend::target_is_free(const CommandContext& ctx,
                                                       const ObjectAddress& to,
                                                       const std::string& target) {
  auto exists = co_await object_exists(ctx, to);
  if (!exists) co_return exists.error();
  if (!*exists) co_return CommandResult::Ok;
  co_return cloud_refuse_taken(ctx, target);
}

Task<std::optional<CommandResult>> ObjectStoreBackend::refuse_folder_rename(
    const CommandContext& ctx, const ObjectAddress& from) {
  const ObjectAddress folder{from.bucket, from.key + "/"};
  auto below = co_await keys_under(ctx, folder, 1);
  if (!below || below->empty()) co_return std::nullopt;
  co_return refuse_folder(ctx);
}

CommandResult ObjectStoreBackend::refuse_folder(const CommandContext& ctx) const {
  cloud_log_error(ctx, std::string(sentences_.folders));
  return CommandResult::Unsupported;
}

Task<CloudResult<bool>> ObjectStoreBackend::object_exists(const CommandContext& ctx,
                                                          const ObjectAddress&) {
  cloud_log_error(ctx, "This service can't look objects up.");
  co_return std::unexpected(CommandResult::FailedFinal);
}

}  // namespace quillon::engine::cloud
