#pragma once
// The family base of the signed object stores (S3 and Storj on it, Oracle Object Storage,
// QingStor): the buckets are the folders at the root of a site (or the site names one bucket and
// its keys are the whole tree), object keys below them use "/" as the folder separator, and a
// folder is a key prefix shown by a zero-length "name/" marker object. The base owns the folder
// operations as fixed flows with the stores' own lines; a store writes the requests:
//
//   create_bucket / delete_bucket       mkdir and rmdir of a bucket ("Creating bucket {}",
//                                       "Deleting bucket {}" announced by the flow)
//   put_folder_marker / delete_object   mkdir of a folder, rmdir of an empty folder, each file
//                                       of delete_files ("Deleting {name}")
//   keys_under                          the first keys below a prefix: an rmdir refuses a folder
//                                       holding more than its marker, a failed rename asks
//                                       whether the source is a folder
//   move_object                         a rename whose source and target objects differ, both in
//                                       buckets; `target_is_free` and `refuse_folder_rename`
//                                       are the steps a store's move calls where it needs them
//   prepare_object_download             a download's sender and readers ("Downloading
//                                       {bucket}/{key}" announced, the resume rules the toolkit's)
//   put_object / start_multipart /      an upload ("Uploading {local path}"): one request below
//   fill_multipart, upload_sizes        the cutoff, else the parts sender (upload_session.hpp)
//                                       with the store's requests, then "Transfer complete"
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cloud/cloud_backend.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/upload_session.hpp"

namespace quillon::engine::cloud {

// A bucket and a key in it; an empty bucket is the root of a site without a fixed bucket, an
// empty key the bucket itself.
struct ObjectAddress {
  std::string bucket;
  std::string key;
};

// An upload to an object: the request, the object, and the local file's size and time.
struct ObjectUpload {
  const TransferRequest& request;
  ObjectAddress object;
  std::uint64_t size = 0;
  std::optional<core::FileTime> modified;
};

// Where an upload goes in parts: from `cutoff` bytes on, in parts of at least `part_size`, at
// most `max_parts` of them. With `largest_part`, the parts grow with the file up to that size
// (cloud_growing_part_size); without, they stay at `part_size` unless `max_parts` needs more.
// `in_flight` parts go side by side.
struct ObjectUploadSizes {
  std::uint64_t cutoff = 0;
  std::uint64_t part_size = 0;
  std::uint64_t max_parts = 10000;
  std::uint64_t largest_part = 0;
  std::size_t in_flight = 1;
};

// What a store cannot rename, in its own sentences.
struct ObjectStoreRenames {
  // "{service} can't rename folders".
  std::string_view folders;
  // A rename between two buckets, refused before anything is logged where the store renames
  // only within a bucket (its rename line then names keys alone); empty where it moves objects
  // between buckets.
  std::string_view across_buckets{};
};

class ObjectStoreBackend : public CloudBackend {
 public:
  // The root refused ("The root folder can't be created"), a bucket made, else the folder's
  // marker object put.
  Task<CommandResult> mkdir(const CommandContext& ctx, const core::ServerPath& path) override;
  // The root refused ("The root folder can't be removed"), a bucket deleted (not emptied
  // first: the store refuses one that holds objects), else the folder's marker deleted once
  // no other key lies below it ("Folder {path} isn't empty").
  Task<CommandResult> rmdir(const CommandContext& ctx, const core::ServerPath& parent,
                            std::string_view name) override;
  // Outside a bucket refused ("Files can only live inside a bucket"); each object deleted
  // through the delete loop, announced by its name.
  Task<CommandResult> delete_files(const CommandContext& ctx, const core::ServerPath& directory,
                                   const std::vector<std::string>& names) override;

 protected:
  ObjectStoreBackend(const CloudService& service, ObjectStoreRenames renames)
      : CloudBackend(service), renames_(renames) {}

  // The transfer's object, "Downloading {bucket}/{key}", prepare_object_download, the download.
  Task<CommandResult> download(const CommandContext& ctx, const TransferRequest& request) override;
  // The transfer's object, "Uploading {local path}", the local file's size and time, then
  // put_object below the cutoff, else the parts: start_multipart ("The server didn't return an
  // upload ID" when it names none), fill_multipart, the parts sent (cloud_upload_parts), the
  // unfinished upload abandoned after a failure; "Transfer complete".
  Task<CommandResult> upload(const CommandContext& ctx, const TransferRequest& request) override;

  // Buckets refused ("Buckets can't be renamed"), an object onto itself done with no request,
  // then "Renaming {from} to {to}" ("{bucket}/{key}" of each, the keys alone for a store that
  // renames within a bucket only) and move_object.
  Task<CommandResult> rename_item(const CommandContext& ctx, const core::ServerPath& from_dir,
                                  std::string_view from_name, const core::ServerPath& to_dir,
                                  std::string_view to_name) override;

  // The bucket and key of a path: the site's fixed bucket and every segment, else the first
  // segment and the rest.
  ObjectAddress address_of(const core::ServerPath& path) const;
  // The object `name` in the folder `folder`.
  static ObjectAddress object_in(const ObjectAddress& folder, std::string_view name);
  // The object a transfer names; none after "Files can only be stored inside a bucket. Open a
  // bucket first." when its folder names no bucket.
  std::optional<ObjectAddress> transfer_object(const CommandContext& ctx,
                                               const TransferRequest& request) const;

  // The bucket every path of the site lies in; empty when the site's root lists the buckets.
  virtual std::string_view fixed_bucket() const = 0;
  virtual Task<CommandResult> create_bucket(const CommandContext& ctx,
                                            const std::string& bucket) = 0;
  virtual Task<CommandResult> delete_bucket(const CommandContext& ctx,
                                            const std::string& bucket) = 0;
  // Puts the zero-length object `marker` (a key ending in "/").
  virtual Task<CommandResult> put_folder_marker(const CommandContext& ctx,
                                                const ObjectAddress& marker) = 0;
  virtual Task<CommandResult> delete_object(const CommandContext& ctx,
                                            const ObjectAddress& object) = 0;
  // At most `limit` keys starting with the prefix, in the store's (byte) order, without a
  // delimiter; a listed item without a key counts as an empty key. A failure is logged.
  virtual Task<CloudResult<std::vector<std::string>>> keys_under(const CommandContext& ctx,
                                                                 const ObjectAddress& prefix,
                                                                 std::uint32_t limit) = 0;
  // Moves the object; the target is refused with "{path} already exists." when it exists
  // (`target` is its path as the user named it), never replaced.
  virtual Task<CommandResult> move_object(const CommandContext& ctx, const ObjectAddress& from,
                                          const ObjectAddress& to, const std::string& target) = 0;

  // Fills in the object's download (cloud_download_for of the request, with read_error_reply
  // as its reader of failed replies): its sender and the reader of the object's time.
  virtual void prepare_object_download(const CommandContext& ctx, const ObjectAddress& object,
                                       CloudDownload& download) = 0;
  virtual ObjectUploadSizes upload_sizes() const = 0;
  // Sends the whole file in one request.
  virtual Task<CommandResult> put_object(const CommandContext& ctx, const ObjectUpload& upload) = 0;
  // Starts an upload in parts: its id (empty when the store named none).
  virtual Task<CloudResult<std::string>> start_multipart(const CommandContext& ctx,
                                                         const ObjectUpload& upload) = 0;
  // The store's requests of the upload `upload_id` in parts of `part_size` bytes: part,
  // finish, abort (and where the store's parts differ, the receipt rules); failed parts are read
  // by read_error_reply. The functions may hold references to `upload` and `upload_id`, which
  // outlive the session.
  virtual void fill_multipart(const CommandContext& ctx, const ObjectUpload& upload,
                              const std::string& upload_id, std::uint64_t part_size,
                              UploadSession& session) = 0;

  // Ok while the target object does not exist; a target that exists is refused with "{target}
  // already exists." (Failed); a failed look is logged by `exists`. For stores whose copy
  // replaces the target.
  Task<CommandResult> target_is_free(const CommandContext& ctx, const ObjectAddress& to,
                                     const std::string& target);
  // Whether the object of a failed move is a folder (keys lie below "{key}/"): then the
  // store's folder sentence is logged and the result is Unsupported; else none, the move's own
  // failure stands.
  Task<std::optional<CommandResult>> refuse_folder_rename(const CommandContext& ctx,
                                                          const ObjectAddress& from);
  // Logs a reply outside 200-299 in the store's words and gives its category: the reader of
  // failed downloads and parts alike.
  virtual Task<CommandResult> read_error_reply(const CommandContext& ctx, HttpReply reply) = 0;
  // Whether the object exists: true for a 2xx reply, false for a 404, else the failure logged.
  virtual Task<CloudResult<bool>> object_exists(const CommandContext& ctx,
                                                const ObjectAddress& object);

 private:
  Task<CommandResult> upload_in_parts(const CommandContext& ctx, const ObjectUpload& upload,
                                      const ObjectUploadSizes& sizes);
  std::string object_label(const ObjectAddress& object) const;

  ObjectStoreRenames renames_;
};

}  // namespace quillon::engine::cloud
