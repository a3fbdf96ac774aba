// What the Google Photos backend lets a user change: folders under upload/ (kept in memory)
// and albums under album/, removal from the app's own albums, uploads into upload/ and own
// albums; and the downloads of every folder that lists media.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/percent.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/googlephotos/backend.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"

namespace quillon::engine::cloud::googlephotos {

using Kind = PhotosLocation::Kind;

namespace {

// A true result also proves that `location` holds a value, so callers dereference it without a
// further check. The bare "album" folder gives an empty album_path and doesn't count: {"album",
// "Trips"} passes, {"album"} doesn't.
bool is_own_album(const std::optional<PhotosLocation>& location) {
  return location && location->kind == Kind::Album && !location->shared &&
         !location->album_path.empty();
}

// A byte below 32 other than TAB, or DEL: what the upload's name header cannot carry.
bool has_control_character(std::string_view name) {
  // The cast matters where char is signed: the bytes of a UTF-8 "é" would be negative there,
  // compare below 32 and get an ordinary name refused.
  return std::any_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 32 && byte != '\t') || byte == 127;
  });
}

}  // namespace

// Decides from the parsed path alone, and contacts the service just for a path below album/. A
// folder that exists already counts as success, so a caller may create the same path repeatedly.
Task<CommandResult> GooglePhotosBackend::run_mkdir(const CommandContext& ctx,
                                                   const core::ServerPath& path) {
  const auto location = photos_location(path.segments);
  if (!location) {
    cloud_log_error(ctx, "New folders can only be made under album/ (as albums) or upload/.");
    co_return CommandResult::Failed;
  }
  if (location->kind == Kind::Upload) {
    std::string key = "upload";
    // Segment 0 is "upload" itself, so the walk starts at 1 and records every level on the way:
    // upload/a/b inserts "upload/a" and then "upload/a/b". Missing parents are thus made too, and
    // inserting a key the set already holds changes nothing.
    for (std::size_t i = 1; i < path.segments.size(); ++i) {
      key += "/" + path.segments[i];
      upload_folders_.insert(key);
    }
    co_return CommandResult::Ok;
  }
  // The fixed, search and calendar folders and the two album roots are part of the tree, so there
  // is nothing to make. The shared check below therefore sees just paths inside shared-album/.
  if (location->kind != Kind::Album || location->album_path.empty()) co_return CommandResult::Ok;
  if (location->shared) {
    cloud_log_error(ctx, "Shared albums can't be created here.");
    co_return CommandResult::Failed;
  }
  send_log(ctx, LogKind::Status, fmt::format("Creating album {}\u2026", location->album_path));
  auto own = co_await photos_load_albums(ctx, false);
  if (!own) co_return own.error();
  // by_path knows the albums and `children` the folders their titles imply. With an album
  // "Trips/2023", the path "Trips" is a key of `children` alone; without that second test a real
  // album "Trips" would be created for a folder already shown.
  if ((*own)->by_path.contains(location->album_path) ||
      (*own)->children.contains(location->album_path)) {
    co_return CommandResult::Ok;
  }
  auto made = co_await photos_create_album(ctx, location->album_path);
  co_return made ? CommandResult::Ok : made.error();
}

// Removes just folders that run_mkdir put in upload_folders_, and those only when empty. An own
// album gets its own message first; whatever matches neither case falls through to the general
// refusal, including "upload" itself, which run_mkdir doesn't insert.
Task<CommandResult> GooglePhotosBackend::run_rmdir(const CommandContext& ctx,
                                                   const core::ServerPath& parent,
                                                   std::string_view name) {
  std::vector<std::string> segments = parent.segments;
  segments.emplace_back(name);
  const auto location = photos_location(segments);
  if (is_own_album(location)) {
    cloud_log_error(
        ctx, "Google Photos doesn't let apps delete albums. Delete it in Google Photos instead.");
    co_return CommandResult::Failed;
  }
  const std::string key = photos_folder_key(segments);
  if (location && location->kind == Kind::Upload && upload_folders_.contains(key)) {
    const auto files = uploads_.find(key);
    // An entry of uploads_ can exist with an empty list, so finding the key isn't enough to call
    // the folder full.
    const bool has_files = files != uploads_.end() && !files->second.empty();
    // The set is sorted, so one lookup finds a subfolder if there is one. The slash keeps siblings
    // out: for "upload/a" the search starts at "upload/a/", past "upload/a-b", and a later key
    // such as "upload/ab" fails the prefix test.
    const auto below = upload_folders_.lower_bound(key + "/");
    const bool has_folders = below != upload_folders_.end() && below->starts_with(key + "/");
    if (has_files || has_folders) {
      core::ServerPath folder = parent;
      folder.segments = segments;
      co_return refuse_full_folder(ctx, folder);
    }
    upload_folders_.erase(key);
    co_return CommandResult::Ok;
  }
  cloud_log_error(ctx, "This folder can't be removed.");
  co_return CommandResult::Failed;
}

// Takes the items out of the album with one request per name, so that a failure belongs to one
// name and the others still get their turn. The photos themselves stay in the library.
Task<CommandResult> GooglePhotosBackend::run_delete_files(const CommandContext& ctx,
                                                          const core::ServerPath& directory,
                                                          const std::vector<std::string>& names) {
  const auto location = photos_location(directory.segments);
  if (!is_own_album(location)) {
    cloud_log_error(ctx,
                    "Google Photos only lets apps remove files from albums. The photos stay in "
                    "your library.");
    co_return CommandResult::Failed;
  }
  // `create` is false here: a deletion aimed at an album that doesn't exist must not make one.
  auto album = co_await own_album(ctx, location->album_path, false);
  if (!album) co_return album.error();
  const std::string url =
      api_base_ + "/albums/" + core::percent_encode_component(album->id) + ":batchRemoveMediaItems";
  CommandResult result = CommandResult::Ok;
  for (const std::string& name : names) {
    send_log(
        ctx, LogKind::Status,
        fmt::format("Removing {} from the album", core::server_path_format_file(directory, name)));
    CommandResult failure = CommandResult::Ok;
    // The API removes by media item id, so the listed name has to be turned into its id first. A
    // name that can't be resolved counts as this file's failure and sends no removal.
    auto item = co_await photos_resolve_item(ctx, directory, name);
    if (!item) {
      failure = item.error();
    } else {
      json body = json::object();
      body["mediaItemIds"] = json::array({item->id});
      auto removed = co_await photos_post_json(ctx, url, body.dump());
      if (!removed) failure = removed.error();
    }
    if (failure == CommandResult::Ok) continue;
    // A later success doesn't reset this, so the caller gets the last failure: Ok, Failed, Ok ends
    // as Failed.
    result = failure;
    // These four results end the loop, leaving the remaining names untouched; after another
    // failure the next name is tried. Breaking instead of returning matters, because items removed
    // so far must still lead to the cached names being dropped below.
    if (failure == CommandResult::FailedFinal || failure == CommandResult::Cancelled ||
        failure == CommandResult::TimedOut || failure == CommandResult::NotConnected) {
      break;
    }
  }
  // The album's names are read anew the next time.
  folder_items_.erase(photos_folder_key(directory.segments));
  co_return result;
}

Task<CommandResult> GooglePhotosBackend::rename_item(const CommandContext& ctx,
                                                     const core::ServerPath&, std::string_view,
                                                     const core::ServerPath&, std::string_view) {
  cloud_log_error(ctx, "Google Photos can't rename or move files.");
  co_return CommandResult::Unsupported;
}

// Resolves the name to an item id, then asks for that item again to get its current base URL. No
// file content is fetched here: `download` is filled in, and its `send` makes the transfer request
// later.
Task<CommandResult> GooglePhotosBackend::prepare_download(const CommandContext& ctx,
                                                          const TransferRequest& request,
                                                          CloudDownload& download) {
  auto item = co_await photos_resolve_item(ctx, request.remote_dir, request.remote_name);
  if (!item) co_return item.error();
  auto media = co_await photos_get_json(
      ctx, api_base_ + "/mediaItems/" + core::percent_encode_component(item->id));
  if (!media) co_return media.error();
  auto address =
      photos_download_url(json_text_member(*media, "baseUrl").value_or(""),
                          json_text_member(*media, "mimeType").value_or(""), plain_http_);
  if (!address) {
    cloud_log_error(ctx, "Google Photos returned no usable download address.");
    co_return CommandResult::Failed;
  }

  // `send` ignores the offset it is given and requests the file from the start, so resuming has to
  // stay off. The size is left open because nothing read from the item's reply here supplies one.
  download.resume = false;
  download.size = std::nullopt;
  // The time remembered from the listing is the fallback; the fresh reply replaces it when its
  // creation time can be parsed.
  download.time = item->created;
  if (auto created = photos_creation_time(*media)) download.time = created;
  // The closure owns the URL, while `build` and the running coroutine reach it by reference
  // through the closure. Both `download.send` and this backend must therefore outlive the task
  // that a call returns.
  download.send = [this, url = std::move(*address)](const CommandContext& ctx,
                                                    std::uint64_t) -> Task<CloudResult<HttpReply>> {
    const RequestBuilder build =
        [&url](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
      co_return client->get(url);
    };
    // A base URL elsewhere than Google's content host or the API is fetched without the bearer.
    if (url_may_carry_service_token(url, endpoints_.content_domain, api_base_)) {
      co_return co_await send_authorized(ctx, build);
    }
    auto client = connected_client(ctx);
    if (!client) co_return std::unexpected(client.error());
    auto get = co_await build(*client);
    co_return co_await cloud_send_request(ctx, std::move(*get));
  };
  co_return CommandResult::Ok;
}

// Uploads in two steps: the bytes go to /uploads, which answers with a token, and batchCreate
// turns that token into a media item. Target and name are checked before any content is sent, and
// the remembered listings change just at the end, so a failed upload leaves them as they were.
Task<CommandResult> GooglePhotosBackend::send_file(const CommandContext& ctx,
                                                   const TransferRequest& request,
                                                   const LocalFileMetadata& local) {
  const std::string key = photos_folder_key(request.remote_dir.segments);
  const auto location = photos_location(request.remote_dir.segments);
  std::optional<PhotosAlbum> album;
  if (is_own_album(location)) {
    // `create` is true, unlike in run_delete_files: uploading to album/New makes the album "New"
    // if there is none.
    auto found = co_await own_album(ctx, location->album_path, true);
    if (!found) co_return found.error();
    if (!found->writable) {
      cloud_log_error(ctx, "Google Photos only lets Quillon add files to albums it created.");
      co_return CommandResult::Failed;
    }
    // From here on a set `album` also means "not an upload/ folder": it adds the albumId to the
    // request and keeps the file out of uploads_.
    album = std::move(*found);
  } else if (!location || location->kind != Kind::Upload ||
             (key != "upload" && !upload_folders_.contains(key))) {
    cloud_log_error(ctx, "Files can only be uploaded to upload/ or to an album under album/.");
    co_return CommandResult::Failed;
  }
  if (has_control_character(request.remote_name)) {
    cloud_log_error(ctx, "This file name can't be sent to Google Photos.");
    co_return CommandResult::Failed;
  }

  // The file is read anew for every attempt the sender makes.
  const std::uint64_t size = local.size;
  const std::string uploads_url = api_base_ + "/uploads";
  // The captures are references to this coroutine's locals, which works because the send is
  // awaited right here. Each call opens the source from offset 0, as a stream consumed by one
  // attempt can't be sent again.
  const RequestBuilder build = [&](const HttpClientPtr& client) -> Task<CloudResult<HttpRequest>> {
    auto body = co_await cloud_open_upload_source(ctx, local.path, 0, size);
    if (!body) co_return std::unexpected(body.error());
    co_return client->post(uploads_url)
        .header("Content-Type", "application/octet-stream")
        .header("X-Goog-Upload-File-Name", request.remote_name)
        .header("X-Goog-Upload-Protocol", "raw")
        .body_stream(std::move(*body), size);
  };
  auto reply = co_await send_authorized_checked(ctx, build);
  if (!reply) co_return reply.error();
  auto text = co_await cloud_read_body(std::move(*reply), ctx);
  if (!text) co_return text.error();
  // The reply to the upload is the bare token, not JSON. Surrounding whitespace, such as a final
  // line break, would otherwise become part of the token in the next request.
  const std::string upload_token(core::trim_unicode_whitespace(*text));
  if (upload_token.empty()) {
    cloud_log_error(ctx, "Google Photos returned no upload token.");
    co_return CommandResult::Failed;
  }

  json item = json::object();
  item["description"] = "";
  item["simpleMediaItem"] = json::object();
  item["simpleMediaItem"]["uploadToken"] = upload_token;
  json body = json::object();
  body["newMediaItems"] = json::array({item});
  if (album) body["albumId"] = album->id;
  auto created = co_await photos_post_json(ctx, api_base_ + "/mediaItems:batchCreate", body.dump());
  if (!created) co_return created.error();

  // One item was sent, so the first result is the one that counts. It has a status of its own
  // because the request as a whole can succeed while the item in it is refused; a missing status
  // or code is taken as 0, meaning success.
  const json* results = json_member(*created, "newMediaItemResults");
  const json* result =
      results && results->is_array() && !results->empty() ? &results->front() : nullptr;
  if (result) {
    const json* status = json_member(*result, "status");
    std::int64_t code = 0;
    if (const json* value = status ? json_member(*status, "code") : nullptr;
        value && value->is_number_integer()) {
      code = value->get<std::int64_t>();
    }
    if (code != 0) {
      const auto message = status ? json_text_member(*status, "message") : std::nullopt;
      cloud_log_error(ctx, fmt::format("Google Photos didn't add the file: {} ({})",
                                       message.value_or("no reply"), code));
      co_return CommandResult::Failed;
    }
  }
  const json* media = result ? json_member(*result, "mediaItem") : nullptr;
  if (media && media->is_object() && !album) {
    const auto time = photos_creation_time(*media);
    auto& listed = uploads_[key];
    // Uploading a name again replaces its entry, so the folder shows it once, with the size and
    // time of the latest upload.
    std::erase_if(listed, [&](const DirEntry& entry) { return entry.name == request.remote_name; });
    DirEntry entry;
    entry.name = request.remote_name;
    entry.size = size;
    if (time) {
      // Rounded down to whole seconds to agree with the precision recorded beside it: 12:00:05.900
      // becomes 12:00:05.
      entry.mtime = std::chrono::floor<std::chrono::seconds>(*time);
      entry.mtime_precision = kTimePrecisionSecond;
    }
    listed.push_back(std::move(entry));
    if (auto id = json_text_member(*media, "id")) {
      // Overwrites an earlier id under this name, so that the name leads to the item just
      // uploaded, in step with the entry replaced above.
      folder_items_[key].insert_or_assign(request.remote_name, PhotosItemRef{*id, time});
    }
  } else {
    // The album's names, or a folder whose upload gave no media item, are read anew next time.
    folder_items_.erase(key);
  }
  co_return CommandResult::Ok;
}

}  // namespace quillon::engine::cloud::googlephotos
