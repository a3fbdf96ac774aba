#pragma once
// The family base of the signed object stores (S3 and Storj on it, Oracle Object Storage,
// QingStor, Backblaze B2): the buckets are the folders at the root of a site (or the site names
// one bucket and its keys are the whole tree), object keys below them use "/" as the folder
// separator, and a folder is a key prefix shown by a marker object (by default a zero-length
// "name/"). The base owns the folder operations as fixed flows with the stores' own lines
// (ObjectStoreSentences); a store writes the requests:
//
//   list_bucket_entries / list_keys     a listing (the base's flow): the buckets at the root, or
//                                       the keys under the folder's prefix, page after page
//                                       from a marker, its subfolders the prefixes below it
//   create_bucket / delete_bucket       mkdir and rmdir of a bucket ("Creating bucket {}",
//                                       "Deleting bucket {}" announced by the flow)
//   put_folder_marker / delete_object   mkdir of a folder, rmdir of an empty folder, each file
//                                       of delete_files ("Deleting {name}"); key_segment and
//                                       folder_marker where a store encodes names or marks
//                                       folders its own way
//   keys_under                          the first keys below a prefix: an rmdir refuses a folder
//                                       holding more than its marker, a failed rename asks
//                                       whether the source is a folder
//   move_object                         a rename whose source and target objects differ, both in
//                                       buckets; `target_is_free` and `refuse_folder_rename`
//                                       are the steps a store's move calls where it needs them;
//                                       check_rename_source what it looks at before the
//                                       rename is announced
//   prepare_object_download             a download's sender and readers ("Downloading
//                                       {bucket}/{key}" announced, the resume rules the toolkit's)
//   describe_object_download            what a store asks about the object before its download
//                                       (none by default)
//   put_object / start_multipart /      an upload (send_object, inside the base's upload frame):
//   fill_multipart, upload_sizes        one request below the cutoff, else the parts sender
//                                       (upload_session.hpp) with the store's requests
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cloud/cloud_backend.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/folder_removal.hpp"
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

// How a store's lines name an object: by its key ("Deleting {name}", "Renaming {bucket}/{key}
// to {bucket}/{key}", "Downloading {bucket}/{key}"), or by the path the user named ("Deleting
// {path}", "Renaming {path} to {path}", "Downloading {path}").
enum class ObjectLines : std::uint8_t { Keys, Paths };

// The sentences of a store's folder flows, each the family's unless the store words its own.
struct ObjectStoreSentences {
  // "{service} can't rename folders".
  std::string_view folders;
  // A rename between two buckets, refused before anything is logged where the store renames
  // only within a bucket (its rename line then names keys alone); empty where it moves objects
  // between buckets.
  std::string_view across_buckets{};
  // A rename whose source or target is a bucket.
  std::string_view buckets_renamed = "Buckets can't be renamed";
  // An mkdir of the root of a site whose root lists the buckets; empty: the root needs
  // nothing (Ok, nothing sent or logged).
  std::string_view root_made = "The root folder can't be created";
  // An rmdir of that root.
  std::string_view root_removed = "The root folder can't be removed";
  // An rmdir whose name names no folder, "{}" standing for the name.
  std::string_view unresolved = kPathCantBeResolved;
  // An rmdir of the bucket the site opens; empty: it is deleted as any other bucket.
  std::string_view site_bucket_removed{};
  // A delete in that root, where only buckets live.
  std::string_view outside_bucket = "Files can only live inside a bucket";
  // A transfer there.
  std::string_view no_bucket = "Files can only be stored inside a bucket. Open a bucket first.";
  // The line before create_bucket and delete_bucket, with the bucket's name; empty where the
  // hook says what it does itself.
  std::string_view creating_bucket = "Creating bucket {}";
  std::string_view deleting_bucket = "Deleting bucket {}";
  // The line of every mkdir and rmdir below the root, with the folder's path, before anything is
  // sent (Swift's "Creating folder {}…" and "Removing folder {}…"); empty: none.
  std::string_view making{};
  std::string_view removing{};
  ObjectLines lines = ObjectLines::Keys;
};

class ObjectStoreBackend : public CloudBackend {
 public:
  // The root refused (root_made), a bucket made (after creating_bucket's line), else the
  // folder's marker object put.
  Task<CommandResult> run_mkdir(const CommandContext& ctx, const core::ServerPath& path) override;
  // The root refused (root_removed), and the site's own bucket where site_bucket_removed says
  // so; a bucket deleted after deleting_bucket's line (not emptied first: the store refuses
  // one that holds objects), else the folder's marker deleted once no other key lies below
  // it ("Folder {path} isn't empty") through delete_folder_marker.
  Task<CommandResult> run_rmdir(const CommandContext& ctx, const core::ServerPath& parent,
                                std::string_view name) override;
  // Outside a bucket refused (outside_bucket); each object deleted through the delete loop,
  // announced by its name or its path (lines).
  Task<CommandResult> run_delete_files(const CommandContext& ctx, const core::ServerPath& directory,
                                       const std::vector<std::string>& names) override;

 protected:
  ObjectStoreBackend(const CloudService& service, ObjectStoreSentences sentences)
      : CloudBackend(service), sentences_(sentences) {}

  // The listing flow's part: the buckets (list_bucket_entries) where the folder names none, else
  // list_keys of the folder's prefix ("" for a bucket's top, else the folder's key and "/").
  Task<CloudResult<std::vector<DirEntry>>> list_folder(const CommandContext& ctx,
                                                       const core::ServerPath& folder) final;
  // One folder entry for each bucket of the site; a failure is logged. The default refuses.
  virtual Task<CloudResult<std::vector<DirEntry>>> list_bucket_entries(const CommandContext& ctx);
  // The objects under `prefix` in the bucket and, as folders, the prefixes one level below it,
  // every page the store gives from the first marker on (the walk's bounds the toolkit's); a
  // failure is logged. The default refuses.
  virtual Task<CloudResult<std::vector<DirEntry>>> list_keys(const CommandContext& ctx,
                                                             const std::string& bucket,
                                                             const std::string& prefix);
  // The transfer's object, then the base's download frame: "Downloading {bucket}/{key}" (the
  // path where lines name paths), prepare_object_download, the download.
  Task<CommandResult> download(const CommandContext& ctx, const TransferRequest& request) override;
  // The transfer's object, then the base's upload frame ("Uploading {local path}", the local
  // file's size and time, the closing line) around send_object.
  Task<CommandResult> upload(const CommandContext& ctx, const TransferRequest& request) override;
  // The object's bytes sent: put_object below the cutoff, else the parts: start_multipart
  // ("The server didn't return an upload ID" when it names none), fill_multipart, the parts
  // sent (cloud_upload_parts), the unfinished upload abandoned after a failure. A store whose
  // uploads have another shape (B2's parts, each with its SHA-1 on an upload URL of its own)
  // writes send_object and none of the four upload hooks below.
  virtual Task<CommandResult> send_object(const CommandContext& ctx, const ObjectUpload& upload);

  // Buckets refused (buckets_renamed), an object onto itself done with no request, then
  // check_rename_source, "Renaming {from} to {to}" ("{bucket}/{key}" of each, the keys alone
  // for a store that renames within a bucket only, the paths where lines name paths) and
  // move_object.
  Task<CommandResult> rename_item(const CommandContext& ctx, const core::ServerPath& from_dir,
                                  std::string_view from_name, const core::ServerPath& to_dir,
                                  std::string_view to_name) override;

  // The bucket and key of a path: the site's fixed bucket and every segment, else the first
  // segment and the rest, each segment of the key through key_segment.
  ObjectAddress address_of(const core::ServerPath& path) const;
  // The object `name` in the folder `folder`.
  ObjectAddress object_in(const ObjectAddress& folder, std::string_view name) const;
  // A name as a segment of a key: unchanged by default.
  virtual std::string key_segment(std::string_view name) const { return std::string(name); }
  // Whether a path's first segment can name a bucket; a path whose first segment can't lies in
  // no bucket (address_of gives an empty one), so every flow refuses it as it refuses the
  // root. Any can by default.
  virtual bool names_bucket(std::string_view) const { return true; }
  // Whether `name` may end the key of an object a transfer, a delete or a rename names, before
  // anything is sent; a refusal is logged. Any may by default.
  virtual bool takes_object_name(const CommandContext&, std::string_view) const { return true; }
  // Whether the site may change what the store holds, asked first by delete and rename; a
  // refusal is logged. It may by default.
  virtual bool may_change(const CommandContext&) const { return true; }
  // The marker object of the folder at `folder` (a key that is not empty): "{key}/" by default.
  virtual ObjectAddress folder_marker(const ObjectAddress& folder) const;
  // The object a transfer names; none after the no_bucket sentence when its folder names no
  // bucket.
  std::optional<ObjectAddress> transfer_object(const CommandContext& ctx,
                                               const TransferRequest& request) const;

  // The bucket every path of the site lies in; empty when the site's root lists the buckets.
  virtual std::string_view fixed_bucket() const = 0;
  virtual Task<CommandResult> create_bucket(const CommandContext& ctx,
                                            const std::string& bucket) = 0;
  virtual Task<CommandResult> delete_bucket(const CommandContext& ctx,
                                            const std::string& bucket) = 0;
  // Puts the zero-length object `marker` (folder_marker of the new folder).
  virtual Task<CommandResult> put_folder_marker(const CommandContext& ctx,
                                                const ObjectAddress& marker) = 0;
  virtual Task<CommandResult> delete_object(const CommandContext& ctx,
                                            const ObjectAddress& object) = 0;
  // Deletes the marker of a folder rmdir found empty (`listed`: whether the marker was among
  // the keys below it): delete_object by default, whether or not it was listed.
  virtual Task<CommandResult> delete_folder_marker(const CommandContext& ctx,
                                                   const ObjectAddress& marker, bool listed);
  // At most `limit` keys starting with the prefix, in the store's (byte) order, without a
  // delimiter; a listed item without a key counts as an empty key. A failure is logged.
  virtual Task<CloudResult<std::vector<std::string>>> keys_under(const CommandContext& ctx,
                                                                 const ObjectAddress& prefix,
                                                                 std::uint32_t limit) = 0;
  // Moves the object; the target is refused with "{path} already exists." when it exists
  // (`target` is its path as the user named it, `source` the source's), never replaced.
  virtual Task<CommandResult> move_object(const CommandContext& ctx, const ObjectAddress& from,
                                          const ObjectAddress& to, const std::string& source,
                                          const std::string& target) = 0;

  // Fills in the object's download (cloud_download_for of the request, with read_error_reply
  // as its reader of failed replies): its sender and the reader of the object's time.
  virtual void prepare_object_download(const CommandContext& ctx, const ObjectAddress& object,
                                       CloudDownload& download) = 0;
  // What a store learns of the object by a request of its own before the download starts (its
  // time and size, where the download's reply names neither): nothing by default. A result
  // other than Ok ends the download.
  virtual Task<CommandResult> describe_object_download(const CommandContext& ctx,
                                                       const ObjectAddress& object,
                                                       CloudDownload& download);
  // The upload hooks of the default send_object; a store that writes send_object leaves them
  // to the base, which refuses.
  virtual ObjectUploadSizes upload_sizes() const { return {}; }
  // Sends the whole file in one request.
  virtual Task<CommandResult> put_object(const CommandContext& ctx, const ObjectUpload& upload);
  // Starts an upload in parts: its id (empty when the store named none).
  virtual Task<CloudResult<std::string>> start_multipart(const CommandContext& ctx,
                                                         const ObjectUpload& upload);
  // The store's requests of the upload `upload_id` in parts of `part_size` bytes: part,
  // finish, abort (and where the store's parts differ, the receipt rules); failed parts are read
  // by read_error_reply. The functions may hold references to `upload` and `upload_id`, which
  // outlive the session.
  virtual void fill_multipart(const CommandContext&, const ObjectUpload&, const std::string&,
                              std::uint64_t, UploadSession&) {}

  // What the store makes sure of before a rename is announced, with the source's path as the
  // user named it: Ok to go on, else the refusal it logged. Ok by default.
  virtual Task<CommandResult> check_rename_source(const CommandContext& ctx,
                                                  const ObjectAddress& from,
                                                  const std::string& source);
  // Ok while the target object does not exist; a target that exists is refused with "{target}
  // already exists." (Failed); a failed look is logged by `exists`. For stores whose copy
  // replaces the target.
  Task<CommandResult> target_is_free(const CommandContext& ctx, const ObjectAddress& to,
                                     const std::string& target);
  // Whether the object of a failed move is a folder (keys lie below "{key}/"): then the
  // store's folder sentence is logged and the result is Unsupported (refuse_folder); else none,
  // the move's own failure stands.
  Task<std::optional<CommandResult>> refuse_folder_rename(const CommandContext& ctx,
                                                          const ObjectAddress& from);
  // Unsupported after the store's folder sentence, for a move that sees a folder itself.
  CommandResult refuse_folder(const CommandContext& ctx) const;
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
  // The line's text of an object of the folder `folder`: object_label, or the path.
  std::string object_shown(const ObjectAddress& object, const core::ServerPath& folder,
                           std::string_view name) const;

  ObjectStoreSentences sentences_;
};

}  // namespace quillon::engine::cloud
