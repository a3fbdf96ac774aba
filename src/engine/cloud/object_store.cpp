#include "engine/cloud/object_store.hpp"

#include <fmt/format.h>

#include "engine/cloud/delete_loop.hpp"
#include "engine/cloud/folder_paths.hpp"
#include "engine/cloud/folder_removal.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/object_key.hpp"
#include "engine/cloud/rename_log.hpp"

namespace quillon::engine::cloud {

ObjectAddress ObjectStoreBackend::address_of(const core::ServerPath& path) const {
  auto [bucket, key] = cloud_bucket_and_key(fixed_bucket(), path.segments,
                                            [](const std::string& name) { return name; });
  return {std::move(bucket), std::move(key)};
}

ObjectAddress ObjectStoreBackend::object_in(const ObjectAddress& folder, std::string_view name) {
  return {folder.bucket, join_key_prefix(folder.key, name)};
}

std::optional<ObjectAddress> ObjectStoreBackend::transfer_object(
    const CommandContext& ctx, const TransferRequest& request) const {
  const ObjectAddress folder = address_of(request.remote_dir);
  if (folder.bucket.empty()) {
    cloud_log_error(ctx, "Files can only be stored inside a bucket. Open a bucket first.");
    return std::nullopt;
  }
  return object_in(folder, request.remote_name);
}

Task<CommandResult> ObjectStoreBackend::download(const CommandContext& ctx,
                                                 const TransferRequest& request) {
  const auto object = transfer_object(ctx, request);
  if (!object) co_return CommandResult::Failed;
  send_log(ctx, LogKind::Status, fmt::format("Downloading {}/{}", object->bucket, object->key));
  CloudDownload download = cloud_download_for(request);
  download.report_error = [this, &ctx](HttpReply reply) {
    return read_error_reply(ctx, std::move(reply));
  };
  prepare_object_download(ctx, *object, download);
  co_return cloud_download_result(ctx, co_await cloud_download(ctx, std::move(download)));
}

Task<CommandResult> ObjectStoreBackend::upload(const CommandContext& ctx,
                                               const TransferRequest& request) {
  auto object = transfer_object(ctx, request);
  if (!object) co_return CommandResult::Failed;
  send_log(ctx, LogKind::Status, fmt::format("Uploading {}", request.local_path));
  auto local = co_await cloud_upload_file_metadata(ctx, request.local_path);
  if (!local) co_return local.error();
  const ObjectUpload upload{request, std::move(*object), local->size, local->modified};
  const ObjectUploadSizes sizes = upload_sizes();
  const CommandResult sent = upload.size >= sizes.cutoff
                                 ? co_await upload_in_parts(ctx, upload, sizes)
                                 : co_await put_object(ctx, upload);
  if (sent != CommandResult::Ok) co_return sent;
  send_log(ctx, LogKind::Status, "Transfer complete");
  co_return CommandResult::Ok;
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

Task<CommandResult> ObjectStoreBackend::mkdir(const CommandContext& ctx,
                                              const core::ServerPath& path) {
  const ObjectAddress at = address_of(path);
  if (at.bucket.empty()) {
    cloud_log_error(ctx, "The root folder can't be created");
    co_return CommandResult::Failed;
  }
  if (!at.key.empty()) {
    const ObjectAddress marker{at.bucket, at.key + "/"};
    co_return drop_client_when_busy(co_await put_folder_marker(ctx, marker));
  }
  send_log(ctx, LogKind::Status, fmt::format("Creating bucket {}", at.bucket));
  co_return drop_client_when_busy(co_await create_bucket(ctx, at.bucket));
}

Task<CommandResult> ObjectStoreBackend::rmdir(const CommandContext& ctx,
                                              const core::ServerPath& parent,
                                              std::string_view name) {
  const auto folder = cloud_named_folder(ctx, parent, name, kPathCantBeResolved);
  if (!folder) co_return folder.error();
  const ObjectAddress at = address_of(*folder);
  if (at.bucket.empty()) {
    cloud_log_error(ctx, "The root folder can't be removed");
    co_return CommandResult::Failed;
  }
  if (at.key.empty()) {
    send_log(ctx, LogKind::Status, fmt::format("Deleting bucket {}", at.bucket));
    co_return drop_client_when_busy(co_await delete_bucket(ctx, at.bucket));
  }
  const ObjectAddress marker{at.bucket, at.key + "/"};
  // Keys come back in byte order, so two are enough to see anything besides the marker.
  auto keys = co_await keys_under(ctx, marker, 2);
  if (!keys) co_return drop_client_when_busy(keys.error());
  for (const auto& key : *keys) {
    if (key != marker.key) {
      cloud_log_error(ctx,
                      fmt::format("Folder {} isn't empty", core::server_path_display(*folder)));
      co_return CommandResult::Failed;
    }
  }
  co_return drop_client_when_busy(co_await delete_object(ctx, marker));
}

Task<CommandResult> ObjectStoreBackend::delete_files(const CommandContext& ctx,
                                                     const core::ServerPath& directory,
                                                     const std::vector<std::string>& names) {
  const ObjectAddress folder = address_of(directory);
  if (folder.bucket.empty()) {
    cloud_log_error(ctx, "Files can only live inside a bucket");
    co_return CommandResult::Failed;
  }
  const DeleteOne remove = [&](const std::string& name) -> Task<CommandResult> {
    co_return co_await delete_object(ctx, object_in(folder, name));
  };
  co_return drop_client_when_busy(co_await cloud_delete_each(ctx, names, remove));
}

Task<CommandResult> ObjectStoreBackend::rename_item(const CommandContext& ctx,
                                                    const core::ServerPath& from_dir,
                                                    std::string_view from_name,
                                                    const core::ServerPath& to_dir,
                                                    std::string_view to_name) {
  const ObjectAddress source_folder = address_of(from_dir);
  const ObjectAddress target_folder = address_of(to_dir);
  if (source_folder.bucket.empty() || target_folder.bucket.empty()) {
    cloud_log_error(ctx, "Buckets can't be renamed");
    co_return CommandResult::Unsupported;
  }
  if (!renames_.across_buckets.empty() && source_folder.bucket != target_folder.bucket) {
    cloud_log_error(ctx, std::string(renames_.across_buckets));
    co_return CommandResult::Unsupported;
  }
  const ObjectAddress from = object_in(source_folder, from_name);
  const ObjectAddress to = object_in(target_folder, to_name);
  // A copy onto the same key followed by the delete would lose the object; it already has
  // the name.
  if (from.bucket == to.bucket && from.key == to.key) co_return CommandResult::Ok;
  send_log(ctx, LogKind::Status,
           fmt::format("Renaming {} to {}", object_label(from), object_label(to)));
  const std::string target = core::server_path_format_file(to_dir, to_name);
  co_return drop_client_when_busy(co_await move_object(ctx, from, to, target));
}

std::string ObjectStoreBackend::object_label(const ObjectAddress& object) const {
  if (!renames_.across_buckets.empty()) return object.key;
  return fmt::format("{}/{}", object.bucket, object.key);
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
  cloud_log_error(ctx, std::string(renames_.folders));
  co_return CommandResult::Unsupported;
}

Task<CloudResult<bool>> ObjectStoreBackend::object_exists(const CommandContext& ctx,
                                                          const ObjectAddress&) {
  cloud_log_error(ctx, "This service can't look objects up.");
  co_return std::unexpected(CommandResult::FailedFinal);
}

}  // namespace quillon::engine::cloud
