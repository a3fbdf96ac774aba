/*
 * Shows a Google Photos library as folders: fixed and date folders computed locally, media
 * searches, albums, and the folders of this session's uploads. A path is turned into a location
 * whose kind decides which of these answers a listing. Album lists are fetched once and kept until
 * the next configure. Media listings also remember which item each shown name stands for, and
 * resolving a name draws on that memory, listing the folder when it has to. Service calls go
 * through two small JSON helpers and are paged where the reply can be long.
 */
#include "engine/cloud/googlephotos/backend.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/percent.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/folder_paths.hpp"
#include "engine/cloud/list_items.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/reply_items.hpp"

namespace quillon::engine::cloud::googlephotos {

using Kind = PhotosLocation::Kind;

namespace {

constexpr std::string_view kRejected =
    "Google Photos didn't accept the sign-in. Check that the Photos Library API is enabled for "
    "your client ID.";

// Logs and returns the error in one step. Callers whose result has another value type take
// .error() from it and wrap that again.
CloudResult<void> not_found(const CommandContext& ctx, const core::ServerPath& folder) {
  cloud_log_error(ctx, fmt::format("Folder not found: {}", core::server_path_display(folder)));
  return std::unexpected(CommandResult::Failed);
}

std::vector<DirEntry> folder_entries(const std::vector<std::string>& names) {
  std::vector<DirEntry> out;
  out.reserve(names.size());
  for (const std::string& name : names) out.push_back(cloud_folder_entry(name, std::nullopt));
  return out;
}

}  // namespace

GooglePhotosBackend::GooglePhotosBackend(PhotosEndpoints endpoints)
    : CloudBackend(cloud_service(core::kProtocolGooglePhotos)), endpoints_(std::move(endpoints)) {}

// --- Connecting and requests ---------------------------------------------------------------

Task<CommandResult> GooglePhotosBackend::configure(const CommandContext& ctx) {
  // Albums and remembered item ids hold for one account only, so they are dropped before a site is
  // set up.
  albums_.reset();
  shared_albums_.reset();
  folder_items_.clear();
  // The site's host and port settle both the API base and the token address, which is why
  // oauth_client uses token_url_ and not the endpoint's own.
  const PhotosOrigin origin =
      photos_origin(site().host, site().port, endpoints_.api_host, endpoints_.token_url);
  api_base_ = origin.api_base;
  token_url_ = origin.token_url;
  plain_http_ = origin.plain_http;
  cloud_log_opening(ctx, origin.authority);
  co_return CommandResult::Ok;
}

OAuthClient GooglePhotosBackend::oauth_client() const {
  std::vector<std::string> scopes = {
      "openid", "profile", endpoints_.scope_prefix + "photoslibrary.readonly.appcreateddata"};
  // Only the exact value "1" leaves out the scopes for adding and editing.
  if (setting("read_only") != "1") {
    scopes.push_back(endpoints_.scope_prefix + "photoslibrary.appendonly");
    scopes.push_back(endpoints_.scope_prefix + "photoslibrary.edit.appcreateddata");
  }
  return OAuthClient{
      .auth_url = endpoints_.auth_url,
      .token_url = token_url_,
      .scopes = std::move(scopes),
      .client_id = setting("client_id"),
      .client_secret = setting("client_secret"),
      .extra_params = {{"access_type", "offline"}, {"prompt", "consent"}},
      .announce_renewal = true,
  };
}

// Having a token does not prove that the library can be read, so one small album request tests it
// before the sign-in is reported. The reply's content is not used.
Task<CommandResult> GooglePhotosBackend::sign_in(const CommandContext& ctx) {
  auto token = co_await oauth_token(ctx, oauth_client(), sign_in_settings_);
  if (!token) co_return token.error();
  auto checked = co_await photos_get_json(ctx, api_base_ + "/albums?pageSize=1");
  if (!checked) {
    // The hint about the client ID is given for a final refusal only; other errors, such as a
    // cancelled request, pass through without it.
    if (checked.error() == CommandResult::FailedFinal) cloud_log_error(ctx, std::string(kRejected));
    co_return checked.error();
  }
  send_log(ctx, LogKind::Status, "Signed in to Google Photos");
  co_return CommandResult::Ok;
}

Task<CloudResult<json>> GooglePhotosBackend::photos_get_json(const CommandContext& ctx,
                                                             std::string url) {
  JsonCall call{.method = "GET", .url = std::move(url)};
  co_return co_await send_json(ctx, call);
}

Task<CloudResult<json>> GooglePhotosBackend::photos_post_json(const CommandContext& ctx,
                                                              std::string url, std::string body) {
  JsonCall call{.method = "POST", .url = std::move(url)};
  call.body = std::move(body);
  call.content_type = "application/json";
  co_return co_await send_json(ctx, call);
}

// --- Albums ----------------------------------------------------------------------------------

Task<CloudResult<const PhotosAlbumIndex*>> GooglePhotosBackend::photos_load_albums(
    const CommandContext& ctx, bool shared) {
  // A reference to the member, so the assignment at the end fills the cache. The returned pointer
  // leads into it and holds until configure resets it; photos_create_album changes the same object
  // in place.
  std::optional<PhotosAlbumIndex>& slot = shared ? shared_albums_ : albums_;
  if (slot) co_return &*slot;
  // Serves both as the URL's last segment and as the name of the array in the reply.
  const std::string collection = shared ? "sharedAlbums" : "albums";
  // Kept outside the page function because the comparison spans two pages.
  std::optional<std::string> last_id;
  using Found = std::optional<PhotosAlbum>;
  auto pages = co_await cloud_fetch_pages<Found>(
      ctx, [&](const std::optional<std::string>& token) -> Task<CloudResult<Page<Found>>> {
        std::string url = fmt::format("{}/{}?pageSize=50", api_base_, collection);
        if (token) url += "&pageToken=" + core::percent_encode_component(*token);
        auto reply = co_await photos_get_json(ctx, std::move(url));
        if (!reply) co_return std::unexpected(reply.error());
        Page<Found> page;
        if (const json* albums = json_member(*reply, collection.c_str());
            albums && albums->is_array()) {
          bool first = true;
          for (const json& value : *albums) {
            Found album = photos_read_album(value);
            // A page may begin with the album the last one ended with.
            if (album && first) {
              first = false;
              // If one page ends with A, B and the next starts with B, C, the second B becomes an
              // empty entry and last_id stays B.
              if (album->id == last_id) album.reset();
            }
            if (album) last_id = album->id;
            // Skipped and unreadable albums are pushed as empty entries, so the page is as long as
            // the reply's array; they are removed once all pages are in.
            page.items.push_back(std::move(album));
          }
        }
        // An empty token counts as no token and ends the paging.
        if (auto next = json_text_member(*reply, "nextPageToken"); next && !next->empty()) {
          page.next = std::move(*next);
        }
        co_return page;
      });
  if (!pages) co_return std::unexpected(pages.error());
  PhotosAlbumIndex index;
  for (auto& album : *pages) {
    if (album) index.albums.push_back(std::move(*album));
  }
  photos_build_album_index(index);
  // Stored only when every page has arrived and the index is built; after an error the slot stays
  // empty and the next call fetches again.
  slot = std::move(index);
  co_return &*slot;
}

Task<CloudResult<PhotosAlbum>> GooglePhotosBackend::photos_create_album(const CommandContext& ctx,
                                                                        std::string title) {
  // The title is the album's whole path as own_album passes it, such as "Trips/Rome"; the levels
  // exist only in the title.
  json body = json::object();
  body["album"] = json::object();
  body["album"]["title"] = title;
  auto reply = co_await photos_post_json(ctx, api_base_ + "/albums", body.dump());
  if (!reply) co_return std::unexpected(reply.error());
  auto id = json_text_member(*reply, "id");
  if (!id) {
    cloud_log_error(ctx, "Google Photos didn't return the new album.");
    co_return std::unexpected(CommandResult::Failed);
  }
  PhotosAlbum album{std::move(*id), json_text_member(*reply, "title").value_or(title), true};
  // Makes sure albums_ holds a value before it is dereferenced below; the pointer returned is
  // const, so the change goes through the member.
  auto own = co_await photos_load_albums(ctx, false);
  if (!own) co_return std::unexpected(own.error());
  albums_->albums.push_back(album);
  // by_path and children are derived from the album list and have to be rebuilt after it changes,
  // or the new album would not be found by its path.
  photos_build_album_index(*albums_);
  co_return album;
}

Task<CloudResult<PhotosAlbum>> GooglePhotosBackend::own_album(const CommandContext& ctx,
                                                              const std::string& path,
                                                              bool create) {
  // Looks among the account's own albums only, not the shared ones. The album is returned as a
  // copy, so a later rebuild of the index does not affect it.
  auto own = co_await photos_load_albums(ctx, false);
  if (!own) co_return std::unexpected(own.error());
  if (auto found = (*own)->by_path.find(path); found != (*own)->by_path.end()) {
    co_return found->second;
  }
  if (!create) {
    cloud_log_error(ctx, fmt::format("Album not found: {}", path));
    co_return std::unexpected(CommandResult::Failed);
  }
  co_return co_await photos_create_album(ctx, path);
}

// --- Media and listings ----------------------------------------------------------------------

Task<CloudResult<std::vector<DirEntry>>> GooglePhotosBackend::photos_search_media(
    const CommandContext& ctx, std::string key, json body) {
  // Runs the search page by page, gives the items distinct roles as entries and remembered
  // references, and files the references under key. The body is this coroutine's own copy and is
  // extended in place.
  body["pageSize"] = 100;
  // The API does not accept filters together with an album id, so the archive setting has no
  // effect inside albums.
  if (!body.contains("albumId")) {
    body["filters"]["includeArchivedMedia"] = setting("include_archived") == "1";
  }
  std::optional<std::string> last_id;
  using Found = std::optional<PhotosMediaItem>;
  auto pages = co_await cloud_fetch_pages<Found>(
      ctx,
      [&](const std::optional<std::string>& token) -> Task<CloudResult<Page<Found>>> {
        // Overwrites the token of the page before, while the rest of the body stays the same, as
        // paging requires.
        if (token) body["pageToken"] = *token;
        auto reply = co_await photos_post_json(ctx, api_base_ + "/mediaItems:search", body.dump());
        if (!reply) co_return std::unexpected(reply.error());
        Page<Found> page;
        if (const json* items = json_member(*reply, "mediaItems"); items && items->is_array()) {
          page.items.reserve(items->size());
          for (std::size_t i = 0; i < items->size(); ++i) {
            const json& item = (*items)[i];
            auto id = json_text_member(item, "id");
            // A page may repeat the item the last one ended with.
            if (!id || (i == 0 && id == last_id)) {
              page.items.emplace_back();
              continue;
            }
            std::string name = json_text_member(item, "filename").value_or("");
            for (std::size_t at = name.find('/'); at != std::string::npos;
                 at = name.find('/', at)) {
              // A "/" in a file name would split the path. The full-width slash put in its place
              // has no "/" byte in UTF-8, so the search can go on from the same position without
              // finding it again.
              name.replace(at, 1, "\xEF\xBC\x8F");
            }
            page.items.push_back(PhotosMediaItem{*id, std::move(name), photos_creation_time(item)});
          }
          if (!items->empty()) {
            // Taken from the last raw element, even when that one was skipped; if it has no id,
            // the earlier value stays.
            if (auto id = json_text_member(items->back(), "id")) last_id = std::move(*id);
          }
        }
        if (auto next = json_text_member(*reply, "nextPageToken"); next && !next->empty()) {
          page.next = std::move(*next);
        }
        co_return page;
      },
      // A search may send a page with no item before the pages that follow.
      {.follow_empty_pages = true});
  if (!pages) co_return std::unexpected(pages.error());
  std::vector<PhotosMediaItem> items;
  items.reserve(pages->size());
  for (auto& item : *pages) {
    if (item) items.push_back(std::move(*item));
  }
  // names runs parallel to items. Unusable names are therefore dropped from a list of indexes,
  // which keeps both vectors aligned.
  const std::vector<std::string> names = photos_entry_names(items);
  std::vector<std::size_t> usable(items.size());
  for (std::size_t i = 0; i < usable.size(); ++i) usable[i] = i;
  drop_unusable_names(ctx, usable, [&](std::size_t i) -> std::string_view { return names[i]; });

  std::vector<DirEntry> entries;
  entries.reserve(usable.size());
  std::unordered_map<std::string, PhotosItemRef> refs;
  refs.reserve(usable.size());
  for (std::size_t i : usable) {
    DirEntry entry;
    entry.name = names[i];
    if (items[i].created) {
      // The entry shows whole seconds, rounded down; the remembered reference keeps the creation
      // time as it was read.
      entry.mtime = std::chrono::floor<std::chrono::seconds>(*items[i].created);
      entry.mtime_precision = kTimePrecisionSecond;
    }
    entries.push_back(std::move(entry));
    // Moves the id out of items, which is not read for it again.
    refs.insert_or_assign(names[i], PhotosItemRef{std::move(items[i].id), items[i].created});
  }
  // Replaces the folder's whole map, so names that are gone from the service are forgotten. A
  // failed search returns earlier and leaves the old map in place.
  folder_items_.insert_or_assign(std::move(key), std::move(refs));
  co_return entries;
}

Task<CloudResult<std::vector<DirEntry>>> GooglePhotosBackend::photos_list(
    const CommandContext& ctx, const core::ServerPath& folder) {
  // The same key function serves photos_resolve_item, which is how it finds what a listing
  // remembered.
  const std::string key = photos_folder_key(folder.segments);
  const auto location = photos_location(folder.segments);
  if (!location) co_return std::unexpected(not_found(ctx, folder).error());
  // Worked out on each listing, so a session left open over New Year picks up the new year.
  const int current = static_cast<int>(
      std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(cloud_now())}.year());
  switch (location->kind) {
    case Kind::Fixed:
      co_return folder_entries(location->children);
    case Kind::Years:
      co_return folder_entries(
          photos_year_folders(photos_start_year(setting("start_year")), current));
    case Kind::Months:
      co_return folder_entries(photos_month_folders(location->year));
    case Kind::Days:
      co_return folder_entries(photos_day_folders(location->year));
    case Kind::Search:
      co_return co_await photos_search_media(ctx, key, location->body);
    case Kind::Upload: {
      // The top upload folder always exists; a folder below it exists only while upload_folders_
      // holds it. The service is not asked.
      if (key != "upload" && !upload_folders_.contains(key)) {
        co_return std::unexpected(not_found(ctx, folder).error());
      }
      std::vector<std::string> subfolders;
      for (const std::string& made : upload_folders_) {
        if (auto name = photos_child_name(key + "/", made)) subfolders.push_back(std::move(*name));
      }
      std::vector<DirEntry> entries = folder_entries(subfolders);
      if (auto files = uploads_.find(key); files != uploads_.end()) {
        entries.insert(entries.end(), files->second.begin(), files->second.end());
      }
      co_return entries;
    }
    case Kind::Album: {
      auto index = co_await photos_load_albums(ctx, location->shared);
      if (!index) co_return std::unexpected(index.error());
      std::vector<DirEntry> entries;
      // A path can be an album and a parent at once: with albums "Trips" and "Trips/Rome", listing
      // "Trips" gives the folder "Rome" first and then the media of "Trips".
      const auto children = (*index)->children.find(location->album_path);
      if (children != (*index)->children.end()) {
        entries = folder_entries(children->second);
        // Album titles are the service's: a title no path can hold is not shown.
        drop_unusable_entries(ctx, entries);
      }
      const auto album = (*index)->by_path.find(location->album_path);
      if (album == (*index)->by_path.end()) {
        // Without an album of its own the path is still a folder if it has children. The empty
        // path is the top of the album tree and is shown even when there are no albums.
        if (children == (*index)->children.end() && !location->album_path.empty()) {
          co_return std::unexpected(not_found(ctx, folder).error());
        }
        co_return entries;
      }
      json body = json::object();
      body["albumId"] = album->second.id;
      auto media = co_await photos_search_media(ctx, key, std::move(body));
      if (!media) co_return std::unexpected(media.error());
      entries.insert(entries.end(), std::make_move_iterator(media->begin()),
                     std::make_move_iterator(media->end()));
      co_return entries;
    }
  }
  co_return std::vector<DirEntry>{};
}

Task<CloudResult<PhotosItemRef>> GooglePhotosBackend::photos_resolve_item(
    const CommandContext& ctx, const core::ServerPath& folder, std::string name) {
  // Tries the cheap ways first: the remembered listing, then an id carried in the name itself.
  // Only then is the folder listed and the memory asked once more.
  const std::string key = photos_folder_key(folder.segments);
  auto remembered = [&]() -> std::optional<PhotosItemRef> {
    const auto names = folder_items_.find(key);
    if (names == folder_items_.end()) return std::nullopt;
    const auto found = names->second.find(name);
    if (found == names->second.end()) return std::nullopt;
    return found->second;
  };
  if (auto ref = remembered()) co_return *ref;
  // The name carries no creation time, so the reference goes without one.
  if (auto id = photos_id_in_name(name)) co_return PhotosItemRef{std::move(*id), std::nullopt};
  const auto location = photos_location(folder.segments);
  // Listing an upload folder remembers no items, so the listing below could not help; the user is
  // pointed to media/ instead.
  if (location && location->kind == Kind::Upload) {
    cloud_log_error(ctx,
                    "Files in upload/ can only be downloaded in the session that uploaded them. "
                    "Find them under media/ instead.");
    co_return std::unexpected(CommandResult::Failed);
  }
  // Wanted for its side effect: a media listing fills folder_items_ for this key. Folders made up
  // only of subfolders remember nothing, so a name in them ends as not found.
  auto listed = co_await photos_list(ctx, folder);
  if (!listed) co_return std::unexpected(listed.error());
  if (auto ref = remembered()) co_return *ref;
  cloud_log_error(ctx, fmt::format("Not found: {}", core::server_path_format_file(folder, name)));
  co_return std::unexpected(CommandResult::Failed);
}

}  // namespace quillon::engine::cloud::googlephotos
