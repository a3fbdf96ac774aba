#pragma once
// A Google Photos Library API served beside the fake OAuth service (on its FakeHttpService, so
// that a site naming that origin finds both the API under /v1 and the token endpoint at /token),
// as the service behaves for the calls the backend makes:
// - GET /v1/albums and /v1/sharedAlbums, at most 50 albums a page, with page tokens;
// - POST /v1/albums to create an album (writeable: the app made it);
// - POST /v1/mediaItems:search with an album id or filters (dates, favourites, archived media),
//   at most 100 items a page; an album id and filters together are refused as the API does;
// - GET /v1/mediaItems/{id} with a base URL on /content/{id}, served with "=d" for photos and
//   "=dv" for videos;
// - POST /v1/uploads (raw bytes, the file name in X-Goog-Upload-File-Name) giving an upload
//   token, and POST /v1/mediaItems:batchCreate turning it into a media item, into an album when
//   one is named (only one the app made);
// - POST /v1/albums/{id}:batchRemoveMediaItems.
// Media items live on the shared item store (name, bytes, creation time as its time) with ids
// as long as the service's. Every request must carry a bearer token the fake accepts (401
// otherwise).
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fake_http_service.hpp"
#include "support/fake_item_store.hpp"
#include "support/fake_oauth.hpp"

namespace quillon::test {

class FakeGooglePhotos {
 public:
  struct Album {
    std::string id;
    std::string title;
    bool writeable = false;
    bool shared = false;
    std::vector<std::string> items;  // media ids
  };

  explicit FakeGooglePhotos(FakeOAuthServer& oauth);
  FakeGooglePhotos(const FakeGooglePhotos&) = delete;
  FakeGooglePhotos& operator=(const FakeGooglePhotos&) = delete;

  FakeHttpService& service() { return service_; }

  void accept_tokens(std::set<std::string> tokens);
  // The most albums and items a page holds.
  void set_page_limits(std::size_t albums, std::size_t items);
  // Every page after the first starts with the last item (or album) of the page before.
  void set_repeat_last(bool repeat);
  // Where base URLs point (none: /content on this service).
  void set_content_base(std::optional<std::string> base);
  // The status the next batch create gives (code, message), instead of adding the item.
  void fail_next_create(std::int64_t code, std::optional<std::string> message);
  // Album creation replies without a "title".
  void set_untitled_album_replies(bool untitled);

  // A media item; its id.
  std::string add_item(const std::string& filename, std::string bytes,
                       std::chrono::system_clock::time_point created,
                       std::string mime = "image/jpeg", bool favorite = false,
                       bool archived = false);
  std::string add_album(const std::string& title, bool writeable, bool shared = false,
                        std::vector<std::string> items = {});
  // Adds a media item to an album made before; false when the album is unknown.
  bool add_to_album(const std::string& album_id, const std::string& media_id);

  std::optional<Album> album(const std::string& id) const;
  std::vector<Album> albums() const;
  // The media id of a store item's file name (the first of that name), empty when none.
  std::string item_id(const std::string& filename) const;
  std::optional<FakeItem> item(const std::string& media_id) const;
  std::size_t item_count() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  FakeHttpService& service_;
};

}  // namespace quillon::test
