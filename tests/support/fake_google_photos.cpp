/*
 * Serves the photo library calls from an in-memory State that the registered routes share with the
 * test-facing methods. Each request passes a wrapper made in the constructor, which takes the
 * state's mutex and checks the bearer token before a State method builds the reply. State methods
 * therefore never lock by themselves, while the public methods lock first and then touch the same
 * data. An upload goes in two steps: the raw bytes wait under a token, and the batch create turns
 * that token into a media item. Names and bytes are kept in the item store, the other metadata in
 * State, and albums refer to media by id only.
 */
#include "support/fake_google_photos.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

namespace quillon::test {

using nlohmann::json;

namespace {

// The textual status is the same for every HTTP code, so a client can tell errors apart only by
// the code and the message.
FakeResponse api_error(std::uint16_t status, std::string message) {
  json body = {{"error", {{"code", status}, {"message", message}, {"status", "INVALID_ARGUMENT"}}}};
  return FakeResponse::json(body.dump(), status);
}

// Formats in UTC and drops fractions of a second by rounding down, which keeps the clock part
// non-negative even for times before 1970. Midnight on 3 February 2031 gives
// "2031-02-03T00:00:00Z".
std::string google_photos_time_text(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto s = floor<seconds>(time);
  const auto day = floor<days>(s);
  const year_month_day date{day};
  const hh_mm_ss clock{s - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

// The first parameter of that name wins. A missing parameter and an empty one both come back
// empty, and the callers treat either as not given.
std::string google_photos_query_value(const RecordedRequest& request, std::string_view key) {
  for (const auto& [name, value] : parse_form(request.query)) {
    if (name == key) return value;
  }
  return {};
}

}  // namespace

// Held by a shared_ptr that the route handlers copy, so it lives as long as any handler registered
// on the OAuth server's service. Every method here expects the caller to hold the mutex.
struct FakeGooglePhotos::State {
  struct Media {
    std::string store_id;
    std::chrono::system_clock::time_point created;
    std::string mime;
    bool favorite = false;
    bool archived = false;
  };

  FakeItemStore store;
  mutable std::mutex mutex;
  // Accepted from the start, until accept_tokens replaces the whole set.
  std::set<std::string> tokens = {"old-access", "fresh-access"};
  // Upper bounds on a page; a smaller pageSize in the request wins. For albums it is also the size
  // used when the request names none.
  std::size_t album_page = 50;
  std::size_t item_page = 100;
  bool repeat_last = false;
  std::optional<std::string> content_base;
  // Set for one batch create only, which clears it when it reports the failure.
  std::optional<std::pair<std::int64_t, std::optional<std::string>>> fail_create;
  bool untitled = false;
  // Media ids in the order added, with their item (the map's nodes stay where they are).
  std::vector<std::pair<std::string, const Media*>> order;
  // Entries are only ever added. Growth moves no node, but erasing an entry would leave its
  // pointer in the order list dangling.
  std::unordered_map<std::string, Media> media;
  std::vector<Album> albums;
  // An entry leaves when a batch create succeeds, so a token works once; a refused create leaves
  // it in place for another try.
  std::map<std::string, std::pair<std::string, std::string>> pending;  // token -> name, bytes
  // One counter numbers albums, media and upload tokens alike, so no number is used twice, even
  // across kinds.
  std::uint64_t next = 1;
  std::string base_url;

  // The number is zero-padded to 60 digits, which makes every id 63 characters: "AK", the kind
  // letter and the digits.
  std::string new_id(char kind) { return fmt::format("AK{}{:060}", kind, next++); }
  // The pointer goes into a vector and holds only until an album is added, so use it under the
  // same lock and don't store it.
  Album* find_album(const std::string& id) {
    for (auto& album : albums) {
      if (album.id == id) return &album;
    }
    return nullptr;
  }

  // Throws for an id that was never added, so every id put into an album must belong to a known
  // media item.
  json item_json(const std::string& id) const {
    const Media& m = media.at(id);
    const auto stored = store.get(m.store_id);
    // The base URL comes without a size parameter. The client has to append "=d" or "=dv" itself,
    // since the content handler refuses a bare URL.
    return {{"id", id},
            {"filename", stored ? stored->name : ""},
            {"mimeType", m.mime},
            {"baseUrl", content_base.value_or(base_url + "/content") + "/" + id},
            {"mediaMetadata", {{"creationTime", google_photos_time_text(m.created)}}}};
  }

  // A page of `all` from the offset the token names, the last one of the page before repeated
  // when asked.
  template <class Item>
  json page_of(const std::vector<Item>& all, const std::string& token, std::size_t size,
               const char* member, const std::function<json(const Item&)>& to_json) const {
    // A token is "p" followed by the offset of the next item, so "p50" continues at index 50; an
    // empty token means the first page.
    std::size_t offset = token.empty() ? 0 : std::stoul(token.substr(1));
    // Only the start moves back when repeating; the end stays at offset + size. With size 2 and
    // token "p2" the page holds items 1, 2 and 3, one more than the size, and the next token is
    // still "p4".
    std::size_t from = offset > 0 && repeat_last ? offset - 1 : offset;
    json items = json::array();
    for (std::size_t i = from; i < all.size() && i < offset + size; ++i) {
      items.push_back(to_json(all[i]));
    }
    json reply = json::object();
    // An empty page leaves the member out altogether instead of sending an empty array, so clients
    // must cope with its absence.
    if (!items.empty()) reply[member] = items;
    // A token is given only when something remains: 100 items at 50 a page end with the second
    // page, because 50 + 50 is not below 100.
    if (offset + size < all.size()) reply["nextPageToken"] = "p" + std::to_string(offset + size);
    return reply;
  }

  // The two lists are disjoint: an album marked shared shows up only under sharedAlbums, any other
  // only under albums.
  FakeResponse list_albums(const RecordedRequest& request, bool shared) {
    std::size_t size = album_page;
    if (auto asked = google_photos_query_value(request, "pageSize"); !asked.empty()) {
      // Too large a size is an error and is not cut down, so a client asking for more than the API
      // allows is noticed.
      if (std::stoul(asked) > 50) return api_error(400, "pageSize is at most 50");
      size = std::min(size, static_cast<std::size_t>(std::stoul(asked)));
    }
    std::vector<Album> chosen;
    for (const auto& album : albums) {
      if (album.shared == shared) chosen.push_back(album);
    }
    // The function type is spelled out because page_of deduces its item type from it, which it
    // could not do from a bare lambda.
    const std::function<json(const Album&)> to_json = [](const Album& a) {
      return json{{"id", a.id}, {"title", a.title}, {"isWriteable", a.writeable}};
    };
    return FakeResponse::json(page_of(chosen, google_photos_query_value(request, "pageToken"), size,
                                      shared ? "sharedAlbums" : "albums", to_json)
                                  .dump());
  }

  FakeResponse create_album(const RecordedRequest& request) {
    // With exceptions turned off, bad JSON yields a discarded value that is not an object, so it
    // ends in the same 400 as a missing title.
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("album") || !body["album"].contains("title")) {
      return api_error(400, "An album needs a title");
    }
    // Albums made through the API are writeable and not shared, so they accept media and appear in
    // the plain album list.
    Album album{new_id('A'), body["album"]["title"].get<std::string>(), true, false, {}};
    albums.push_back(album);
    json reply = {{"id", album.id}, {"isWriteable", true}};
    // Only the reply lacks the title; the stored album keeps it, and later listings show it.
    if (!untitled) reply["title"] = album.title;
    return FakeResponse::json(reply.dump());
  }

  // True when at least one of the dates fits the creation day in UTC. A month or day left out fits
  // any, but one sent as 0 fits none. For an item of 3 February 2031, {year 2031, month 2} matches
  // and {year 2031, month 2, day 4} does not.
  static bool date_matches(const json& dates, std::chrono::system_clock::time_point created) {
    using namespace std::chrono;
    const year_month_day date{floor<days>(created)};
    for (const json& d : dates) {
      if (d.value("year", 0) != static_cast<int>(date.year())) continue;
      if (d.contains("month") &&
          d["month"].get<unsigned>() != static_cast<unsigned>(date.month())) {
        continue;
      }
      if (d.contains("day") && d["day"].get<unsigned>() != static_cast<unsigned>(date.day())) {
        continue;
      }
      return true;
    }
    return false;
  }

  FakeResponse search(const RecordedRequest& request) {
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object()) return api_error(400, "Invalid JSON");
    // A negative size turns into a huge unsigned number here and is refused by the next check.
    const std::size_t asked = body.value("pageSize", 25);
    if (asked > 100) return api_error(400, "pageSize is at most 100");
    const std::size_t size = std::min(asked, item_page);
    const std::string token = body.value("pageToken", "");
    const std::size_t offset = token.empty() ? 0 : std::stoul(token.substr(1));
    const std::size_t from = offset > 0 && repeat_last ? offset - 1 : offset;
    // The items of the page, from one pass that stops after the page's last match.
    json items = json::array();
    std::size_t matched = 0;
    bool more = false;
    auto take = [&](const std::string& id) {
      // The token is promised only once a further match has really been seen. With size 2 and
      // three matches, the third sets the flag and stops the pass; with exactly two, the pass ends
      // by itself and no token is sent.
      if (matched >= offset + size) {
        more = true;
        return false;
      }
      // Matches before the page are counted but not turned into JSON, which keeps the offset a
      // count of matches and not of media items.
      if (matched >= from) items.push_back(item_json(id));
      ++matched;
      return true;
    };
    // An album lists its items in album order and without any filter, so archived items are
    // included.
    if (body.contains("albumId")) {
      if (body.contains("filters")) return api_error(400, "albumId and filters cannot be combined");
      Album* album = find_album(body["albumId"].get<std::string>());
      if (!album) return api_error(404, "Album not found");
      for (const std::string& id : album->items) {
        if (!take(id)) break;
      }
    } else {
      const json filters = body.value("filters", json::object());
      // The client must state the flag either way; leaving it out is refused so that a forgotten
      // flag does not pass as a default.
      if (!filters.contains("includeArchivedMedia")) {
        return api_error(400, "The fake expects includeArchivedMedia to be said");
      }
      const bool archived = filters["includeArchivedMedia"].get<bool>();
      // Null means no date filter. The pointer leads into the local filters object, which must
      // outlive the loop below.
      const json* dates =
          filters.contains("dateFilter") ? &filters["dateFilter"]["dates"] : nullptr;
      // Only the presence of the feature filter counts; which features it names is not read.
      const bool favorites = filters.contains("featureFilter");
      for (const auto& [id, m] : order) {
        // All conditions must hold together: the archive rule, the dates and the favourite mark.
        if ((m->archived && !archived) || (dates && !date_matches(*dates, m->created)) ||
            (favorites && !m->favorite)) {
          continue;
        }
        if (!take(id)) break;
      }
    }
    json reply = json::object();
    if (!items.empty()) reply["mediaItems"] = std::move(items);
    if (more) reply["nextPageToken"] = "p" + std::to_string(offset + size);
    return FakeResponse::json(reply.dump());
  }

  // Gives the same JSON as a search result, base URL included, so a client can ask again for a
  // single item.
  FakeResponse get_item(const RecordedRequest& request) {
    const std::string id = request.path.substr(std::string_view("/v1/mediaItems/").size());
    if (!media.contains(id)) return api_error(404, "Media item not found");
    return FakeResponse::json(item_json(id).dump());
  }

  FakeResponse content(const RecordedRequest& request) {
    std::string rest = request.path.substr(std::string_view("/content/").size());
    // Made-up ids contain no "=", so the first one separates the id from the size parameter.
    const std::size_t mark = rest.find('=');
    if (mark == std::string::npos) return FakeResponse::text(400, "no size parameter");
    const std::string id = rest.substr(0, mark);
    const std::string parameter = rest.substr(mark + 1);
    auto found = media.find(id);
    if (found == media.end()) return FakeResponse::text(404, "gone");
    // The stored MIME type decides which parameter is right: "dv" for anything under video/, "d"
    // for the rest. The wrong one gets a 400, so a client mixing them up fails visibly.
    const bool video = found->second.mime.starts_with("video/");
    if (parameter != (video ? "dv" : "d")) return FakeResponse::text(400, "wrong parameter");
    return FakeResponse::text(200, store.get(found->second.store_id)->bytes, found->second.mime);
  }

  FakeResponse upload(const RecordedRequest& request) {
    if (request.header("Content-Type") != "application/octet-stream" ||
        request.header("X-Goog-Upload-Protocol") != "raw" ||
        !request.has_header("X-Goog-Upload-File-Name")) {
      return api_error(400, "Not a raw upload");
    }
    // No media item exists yet: the bytes and the name, taken exactly as the header gave it, wait
    // here for the batch create.
    const std::string token = "upload-token-" + std::to_string(next++);
    pending[token] = {*request.header("X-Goog-Upload-File-Name"), request.body};
    // The body ends with a newline that is not part of the token. The client has to trim it,
    // because the later lookup needs an exact match.
    return FakeResponse::text(200, token + "\n");
  }

  FakeResponse batch_create(const RecordedRequest& request) {
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("newMediaItems") || body["newMediaItems"].size() != 1) {
      return api_error(400, "One new media item expected");
    }
    const json& item = body["newMediaItems"][0];
    // The description must be present and empty; the "?" default makes a missing one fail the
    // comparison too.
    if (item.value("description", "?") != "" || !item.contains("simpleMediaItem")) {
      return api_error(400, "Malformed new media item");
    }
    // The failure is reported inside the result entry, with the HTTP status of a success. It comes
    // before the token is looked up, so the upload stays pending.
    if (fail_create) {
      json status = {{"code", fail_create->first}};
      if (fail_create->second) status["message"] = *fail_create->second;
      fail_create.reset();
      return FakeResponse::json(
          json{{"newMediaItemResults", json::array({{{"status", status}}})}}.dump());
    }
    const std::string token = item["simpleMediaItem"].value("uploadToken", "");
    auto upload = pending.find(token);
    if (upload == pending.end()) return api_error(400, "Unknown upload token");
    // The album is checked before anything is stored, so a refusal leaves neither a media item nor
    // a used-up token behind.
    Album* album = nullptr;
    if (body.contains("albumId")) {
      album = find_album(body["albumId"].get<std::string>());
      if (!album || !album->writeable) return api_error(400, "No permission to add media items");
    }
    const std::string id = new_id('M');
    const std::string store_id =
        store.add_file(store.root(), upload->second.first, std::move(upload->second.second));
    // Uploads all get this creation day and JPEG type, whatever was sent, so a date filter for 3
    // February 2031 finds them.
    media[id] =
        Media{store_id, std::chrono::sys_days{std::chrono::year{2031} / 2 / 3}, "image/jpeg"};
    // The map entry has to exist before its address is taken.
    order.emplace_back(id, &media[id]);
    pending.erase(upload);
    if (album) album->items.push_back(id);
    json result = {
        {"uploadToken", token},
        {"status", {{"message", "Success"}}},
        {"mediaItem",
         {{"id", id},
          {"filename", store.get(store_id)->name},
          {"mediaMetadata", {{"creationTime", google_photos_time_text(media[id].created)}}}}}};
    return FakeResponse::json(json{{"newMediaItemResults", json::array({result})}}.dump());
  }

  FakeResponse album_action(const RecordedRequest& request) {
    // The path is split from both ends: what remains between the prefix and the action suffix is
    // the album id.
    const std::string rest = request.path.substr(std::string_view("/v1/albums/").size());
    const std::string action = ":batchRemoveMediaItems";
    if (!rest.ends_with(action)) return api_error(404, "Unknown action");
    Album* album = find_album(rest.substr(0, rest.size() - action.size()));
    if (!album) return api_error(404, "Album not found");
    if (!album->writeable) return api_error(403, "No permission");
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("mediaItemIds")) return api_error(400, "No ids");
    // Each id removes one occurrence from the album, and the media item itself stays in the
    // library. An id not found ends the request with 400, while those before it stay removed.
    for (const auto& id : body["mediaItemIds"]) {
      auto at = std::find(album->items.begin(), album->items.end(), id.get<std::string>());
      if (at == album->items.end()) return api_error(400, "Not in the album");
      album->items.erase(at);
    }
    return FakeResponse::json("{}");
  }
};

FakeGooglePhotos::FakeGooglePhotos(FakeOAuthServer& oauth)
    : state_(std::make_shared<State>()), service_(oauth.service()) {
  // Set before any route is registered, so no request can see it empty and no lock is needed.
  state_->base_url = service_.base_url();
  // Wraps a handler so that the lock is held for the whole request, which keeps requests and test
  // settings from interleaving. Each handler shares ownership of the state.
  auto guarded = [state = state_](std::function<FakeResponse(State&, const RecordedRequest&)> fn) {
    return [state, fn = std::move(fn)](const RecordedRequest& request) {
      std::lock_guard lock(state->mutex);
      const auto header = request.header("Authorization");
      // "Bearer " is seven characters long, so the rest from index 7 is compared with the accepted
      // tokens.
      if (!header || !header->starts_with("Bearer ") ||
          !state->tokens.contains(header->substr(7))) {
        return api_error(401, "Request had invalid authentication credentials.");
      }
      return fn(*state, request);
    };
  };
  service_.route("GET", "/v1/albums", guarded([](State& s, const RecordedRequest& r) {
                   return s.list_albums(r, false);
                 }));
  service_.route("GET", "/v1/sharedAlbums", guarded([](State& s, const RecordedRequest& r) {
                   return s.list_albums(r, true);
                 }));
  // A pointer to a member function fits the handler type because the state is its first argument;
  // the two listings above need lambdas only for their extra flag.
  service_.route("POST", "/v1/albums", guarded(&State::create_album));
  service_.route_prefix("POST", "/v1/albums/", guarded(&State::album_action));
  service_.route("POST", "/v1/mediaItems:search", guarded(&State::search));
  service_.route("POST", "/v1/mediaItems:batchCreate", guarded(&State::batch_create));
  service_.route_prefix("GET", "/v1/mediaItems/", guarded(&State::get_item));
  service_.route("POST", "/v1/uploads", guarded(&State::upload));
  service_.route_prefix("GET", "/content/", guarded(&State::content));
}

void FakeGooglePhotos::accept_tokens(std::set<std::string> tokens) {
  std::lock_guard lock(state_->mutex);
  state_->tokens = std::move(tokens);
}

// Keep both at 1 or more: with 0, a page is empty and its token names the same offset again, so a
// client would never finish.
void FakeGooglePhotos::set_page_limits(std::size_t albums, std::size_t items) {
  std::lock_guard lock(state_->mutex);
  state_->album_page = albums;
  state_->item_page = items;
}

void FakeGooglePhotos::set_repeat_last(bool repeat) {
  std::lock_guard lock(state_->mutex);
  state_->repeat_last = repeat;
}

// Give the base without a trailing slash, since "/" and the media id are appended.
void FakeGooglePhotos::set_content_base(std::optional<std::string> base) {
  std::lock_guard lock(state_->mutex);
  state_->content_base = std::move(base);
}

// A second call before the next create replaces the first; failures do not queue up.
void FakeGooglePhotos::fail_next_create(std::int64_t code, std::optional<std::string> message) {
  std::lock_guard lock(state_->mutex);
  state_->fail_create = std::make_pair(code, std::move(message));
}

void FakeGooglePhotos::set_untitled_album_replies(bool untitled) {
  std::lock_guard lock(state_->mutex);
  state_->untitled = untitled;
}

std::string FakeGooglePhotos::add_item(const std::string& filename, std::string bytes,
                                       std::chrono::system_clock::time_point created,
                                       std::string mime, bool favorite, bool archived) {
  std::lock_guard lock(state_->mutex);
  const std::string id = state_->new_id('M');
  const std::string store_id =
      state_->store.add_file(state_->store.root(), filename, std::move(bytes));
  state_->media[id] = State::Media{store_id, created, std::move(mime), favorite, archived};
  state_->order.emplace_back(id, &state_->media[id]);
  return id;
}

// The ids are not checked here. They must come from add_item or an upload, or a search of the
// album will throw.
std::string FakeGooglePhotos::add_album(const std::string& title, bool writeable, bool shared,
                                        std::vector<std::string> items) {
  std::lock_guard lock(state_->mutex);
  Album album{state_->new_id('A'), title, writeable, shared, std::move(items)};
  state_->albums.push_back(album);
  return album.id;
}

// Ignores the writeable flag, so tests can fill albums the API would refuse, and adding an item
// twice lists it twice.
bool FakeGooglePhotos::add_to_album(const std::string& album_id, const std::string& media_id) {
  std::lock_guard lock(state_->mutex);
  Album* album = state_->find_album(album_id);
  if (album == nullptr) return false;
  album->items.push_back(media_id);
  return true;
}

// Returns a copy, which stays valid after the lock is released but does not follow later changes.
std::optional<FakeGooglePhotos::Album> FakeGooglePhotos::album(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  for (const auto& album : state_->albums) {
    if (album.id == id) return album;
  }
  return std::nullopt;
}

std::vector<FakeGooglePhotos::Album> FakeGooglePhotos::albums() const {
  std::lock_guard lock(state_->mutex);
  return state_->albums;
}

// Walks the media in the order added, so with equal names the oldest is found.
std::string FakeGooglePhotos::item_id(const std::string& filename) const {
  std::lock_guard lock(state_->mutex);
  for (const auto& [id, media] : state_->order) {
    auto stored = state_->store.get(media->store_id);
    if (stored && stored->name == filename) return id;
  }
  return {};
}

std::optional<FakeItem> FakeGooglePhotos::item(const std::string& media_id) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->media.find(media_id);
  if (found == state_->media.end()) return std::nullopt;
  return state_->store.get(found->second.store_id);
}

// Uploads still waiting for their batch create are not counted.
std::size_t FakeGooglePhotos::item_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->media.size();
}

}  // namespace quillon::test
