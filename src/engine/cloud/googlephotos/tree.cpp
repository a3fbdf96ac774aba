/*
 * Translates between folder paths and the Photos API in both directions, using free functions that
 * keep no state. Going in, photos_location turns path segments into a kind of folder, with a ready
 * search body where the folder lists media. Coming back, album titles and file names become unique
 * paths and names, with the item's id in braces where a title or name alone won't do, and
 * photos_id_in_name can recover such an id. The month and day folder names produced at the end
 * have the exact shape that media_location parses.
 */
#include "engine/cloud/googlephotos/tree.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <unordered_set>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/timestamps.hpp"

namespace quillon::engine::cloud::googlephotos {

using Kind = PhotosLocation::Kind;

namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_year(std::string_view text) { return text.size() == 4 && all_digits(text); }

// Stops at the first non-digit, so "12ab" gives 12, and leaves 0 when there are no digits or the
// number overflows. Callers must check the text with all_digits or is_year as well.
int number_of(std::string_view digits) {
  int value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return value;
}

PhotosLocation fixed(std::vector<std::string> children) {
  PhotosLocation out;
  out.kind = Kind::Fixed;
  out.children = std::move(children);
  return out;
}

// Passes a missing body on as a missing location, so a path with an impossible date, such as month
// 13, ends up as no folder at all.
std::optional<PhotosLocation> search(std::optional<json> body) {
  if (!body) return std::nullopt;
  PhotosLocation out;
  out.kind = Kind::Search;
  out.body = std::move(*body);
  return out;
}

// A start at or past the end gives an empty string; that is how the bare "album" folder gets its
// empty album_path.
std::string join(const std::vector<std::string>& segments, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < segments.size(); ++i) {
    if (i > from) out += '/';
    out += segments[i];
  }
  return out;
}

// Expects s[0] to be "media" and goes by depth: the groupings, then "all" or a choice of years,
// then a whole year's search or its months or days, then one month or day. The length tests come
// before the elements they protect, so s[2] and s[3] are read just when present.
std::optional<PhotosLocation> media_location(const std::vector<std::string>& s) {
  const std::size_t n = s.size();
  if (n == 1) return fixed({"all", "by-year", "by-month", "by-day"});
  const bool dated = s[1] == "by-year" || s[1] == "by-month" || s[1] == "by-day";
  if (n == 2) {
    if (s[1] == "all") return search(json::object());
    if (!dated) return std::nullopt;
    PhotosLocation out;
    out.kind = Kind::Years;
    return out;
  }
  if (n > 4 || !dated || !is_year(s[2])) return std::nullopt;
  if (n == 3) {
    // A year is already a search here, whereas by-month and by-day need one more level. A fourth
    // segment under by-year therefore matches neither pattern below and yields nothing.
    if (s[1] == "by-year") return search(photos_date_filter(s[2]));
    PhotosLocation out;
    out.kind = s[1] == "by-month" ? Kind::Months : Kind::Days;
    out.year = number_of(s[2]);
    return out;
  }
  const std::string_view date = s[3];
  // The size is tested first because the fixed positions after it rely on it. "2024-05" splits
  // into year "2024", a dash at index 4 and month "05"; the ranges are left to photos_date_filter.
  if (s[1] == "by-month" && date.size() == 7 && is_year(date.substr(0, 4)) && date[4] == '-' &&
      all_digits(date.substr(5, 2))) {
    return search(photos_date_filter(date.substr(0, 4), date.substr(5, 2)));
  }
  if (s[1] == "by-day" && date.size() == 10 && is_year(date.substr(0, 4)) && date[4] == '-' &&
      all_digits(date.substr(5, 2)) && date[7] == '-' && all_digits(date.substr(8, 2))) {
    return search(photos_date_filter(date.substr(0, 4), date.substr(5, 2), date.substr(8, 2)));
  }
  return std::nullopt;
}

}  // namespace

// The result is the key of the backend's maps and sets, so {"upload", "a"} must give the same
// "upload/a" that run_mkdir builds by hand.
std::string photos_folder_key(const std::vector<std::string>& segments) {
  return join(segments, 0);
}

// Judges the shape of a path, not whether the folder exists: any path below album/, shared-album/
// or upload/ is accepted, and callers look it up in the album index or in upload_folders_. No
// value means the tree has no such place.
std::optional<PhotosLocation> photos_location(const std::vector<std::string>& s) {
  if (s.empty()) return fixed({"media", "album", "shared-album", "upload", "feature"});
  if (s[0] == "upload") {
    PhotosLocation out;
    out.kind = Kind::Upload;
    out.key = join(s, 0);
    return out;
  }
  if (s[0] == "album" || s[0] == "shared-album") {
    PhotosLocation out;
    out.kind = Kind::Album;
    out.album_path = join(s, 1);
    out.shared = s[0] == "shared-album";
    return out;
  }
  if (s[0] == "feature") {
    if (s.size() == 1) return fixed({"favorites"});
    if (s.size() == 2 && s[1] == "favorites") {
      // nlohmann's JSON reads the nested brace pairs as objects, so the list of features is
      // spelled out as an array.
      return search(json{
          {"filters", {{"featureFilter", {{"includedFeatures", json::array({"FAVORITES"})}}}}}});
    }
    return std::nullopt;
  }
  if (s[0] == "media") return media_location(s);
  return std::nullopt;
}

// Builds a search for one date. A part that isn't given is left out, which widens the search:
// "2024" and "05" give {year: 2024, month: 5}, meaning all of May. Any part that isn't a number in
// its range makes the whole filter fail instead of being dropped, which would silently list far
// more.
std::optional<json> photos_date_filter(std::string_view year, std::optional<std::string_view> month,
                                       std::optional<std::string_view> day) {
  json date = json::object();
  const int y = number_of(year);
  // The lower bound of 1000 matches photos_year_folders, which starts no earlier, so "0999" passes
  // is_year but is refused here.
  if (!is_year(year) || y < 1000 || y > 3000) return std::nullopt;
  date["year"] = y;
  if (month) {
    const int m = number_of(*month);
    if (!all_digits(*month) || m < 1 || m > 12) return std::nullopt;
    date["month"] = m;
  }
  if (day) {
    const int d = number_of(*day);
    if (!all_digits(*day) || d < 1 || d > 31) return std::nullopt;
    date["day"] = d;
  }
  return json{{"filters", {{"dateFilter", {{"dates", json::array({date})}}}}}};
}

// An album title becomes a path in the tree, so parts that would mean navigation are resolved
// beforehand: "/a/./b/../c//" becomes "a/c", and a leading ".." has nothing to remove and
// vanishes. The result can be empty, which photos_build_album_index allows for.
std::string photos_clean_title(std::string_view title) {
  std::vector<std::string_view> kept;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t slash = title.find('/', pos);
    const std::string_view part =
        title.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!part.empty() && part != ".") {
      kept.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out;
}

// An album without an id is unusable and gives no value. A missing title becomes empty, and a
// missing or non-boolean write flag counts as not writable, which makes send_file refuse uploads.
std::optional<PhotosAlbum> photos_read_album(const json& value) {
  auto id = json_text_member(value, "id");
  if (!id) return std::nullopt;
  const json* writable = json_member(value, "isWriteable");
  return PhotosAlbum{std::move(*id), json_text_member(value, "title").value_or(std::string()),
                     writable && writable->is_boolean() && writable->get<bool>()};
}

// Rebuilds both maps from index.albums, which must be filled first. Titles are counted in a pass
// of their own, after cleaning, because "a//b" and "a/b" clash just once cleaned, and the first of
// two equal titles must already know about the second.
void photos_build_album_index(PhotosAlbumIndex& index) {
  index.by_path.clear();
  index.children.clear();
  std::vector<std::string> titles;
  std::unordered_map<std::string, std::size_t> count;
  titles.reserve(index.albums.size());
  for (const PhotosAlbum& album : index.albums) {
    titles.push_back(photos_clean_title(album.title));
    ++count[titles.back()];
  }
  for (std::size_t i = 0; i < index.albums.size(); ++i) {
    const PhotosAlbum& album = index.albums[i];
    const std::string& title = titles[i];
    std::string path;
    // Equal titles all get their id, so none depends on the order of the list: two albums "Trips"
    // with ids X and Y become "Trips {X}" and "Trips {Y}".
    if (title.empty()) {
      path = "{" + album.id + "}";
    } else if (count[title] > 1) {
      path = title + " {" + album.id + "}";
    } else {
      path = title;
    }
    // Walks from the full path up to the root: "a/b/c" files "c" under "a/b", "b" under "a" and
    // "a" under the empty key. Folders that exist just as parts of titles become listable this
    // way, and the search for duplicates keeps one shared by several albums from appearing twice.
    for (std::string_view rest = path;;) {
      const std::size_t slash = rest.rfind('/');
      const std::string parent(slash == std::string_view::npos ? std::string_view()
                                                               : rest.substr(0, slash));
      std::string name(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
      auto& names = index.children[parent];
      if (std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(std::move(name));
      }
      if (parent.empty()) break;
      rest = rest.substr(0, slash);
    }
    // The path may be moved from just here, after the loop, since `rest` was a view into it.
    index.by_path.insert_or_assign(std::move(path), album);
  }
}

// Gives direct children alone, so the prefix must end in a slash: "upload/" with "upload/a" gives
// "a", while "upload/a/b" gives nothing. A path equal to the prefix gives an empty name.
std::optional<std::string> photos_child_name(std::string_view prefix, std::string_view path) {
  if (!path.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = path.substr(prefix.size());
  if (rest.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(rest);
}

std::optional<core::FileTime> photos_creation_time(const json& item) {
  const json* metadata = json_member(item, "mediaMetadata");
  if (!metadata) return std::nullopt;
  return parse_cloud_timestamp(json_text_member(*metadata, "creationTime").value_or(""));
}

// Names line up with `items` by index. A name that occurs once is kept; where two items share
// "IMG.jpg", both are renamed, to "IMG {X}.jpg" and "IMG {Y}.jpg", so neither is favoured by its
// position.
std::vector<std::string> photos_entry_names(const std::vector<PhotosMediaItem>& items) {
  // The id goes before the last dot so that the file keeps its extension. A name without a dot
  // gets it at the end, and one with nothing before the dot, such as ".jpg", becomes "{X}.jpg".
  const auto made_up = [](const PhotosMediaItem& item) {
    const std::size_t dot = item.name.rfind('.');
    const std::string_view stem = std::string_view(item.name).substr(0, dot);
    const std::string_view extension =
        dot == std::string::npos ? std::string_view() : std::string_view(item.name).substr(dot);
    return stem.empty() ? fmt::format("{{{}}}{}", item.id, extension)
                        : fmt::format("{} {{{}}}{}", stem, item.id, extension);
  };
  std::unordered_map<std::string_view, std::size_t> count;
  count.reserve(items.size());
  for (const PhotosMediaItem& item : items) ++count[item.name];
  std::vector<std::string> names;
  names.reserve(items.size());
  std::vector<bool> own(items.size(), false);
  std::unordered_set<std::string> made;
  for (std::size_t i = 0; i < items.size(); ++i) {
    own[i] = count[items[i].name] == 1;
    names.push_back(own[i] ? items[i].name : made_up(items[i]));
    if (!own[i]) made.insert(names.back());
  }
  // An item's own name that another item's made-up name took ("a {X}.jpg" beside two items
  // "a.jpg") is made up too, and so on until no two items share a name.
  for (bool changed = true; changed;) {
    // Take "a.jpg" with id X, "a.jpg" with id Y and "a {X}.jpg" with id Z: the first becomes "a
    // {X}.jpg", so the third has to become "a {X} {Z}.jpg". A further pass follows because that
    // new name may collide in turn. It ends because a changed item loses its `own` mark for good.
    changed = false;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!own[i] || !made.contains(names[i])) continue;
      names[i] = made_up(items[i]);
      own[i] = false;
      made.insert(names[i]);
      changed = true;
    }
  }
  return names;
}

// Counts braces as an id just when they hold at least 55 characters of the id alphabet, so a
// person's own "{2024}" in a file name isn't mistaken for one.
std::optional<std::string> photos_id_in_name(std::string_view name) {
  // The last one: a made-up name appends its item's id to a name that may hold another's.
  std::optional<std::string> last;
  for (std::size_t open = name.find('{'); open != std::string_view::npos;
       open = name.find('{', open + 1)) {
    const std::size_t close = name.find('}', open + 1);
    // With no closing brace after this point, a later opening one can't be closed either.
    if (close == std::string_view::npos) break;
    const std::string_view candidate = name.substr(open + 1, close - open - 1);
    const bool id_like =
        candidate.size() >= 55 && std::all_of(candidate.begin(), candidate.end(), [](char c) {
          return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_';
        });
    if (id_like) last = std::string(candidate);
  }
  return last;
}

std::optional<std::string> photos_download_url(std::string_view base_url,
                                               std::string_view mime_type, bool plain_http) {
  if (!cloud_link_trusted_from(plain_http, base_url)) return std::nullopt;
  // The suffix asks for the file itself: "=dv" for a video's content, "=d" for anything else. The
  // bare base URL would serve a scaled picture instead.
  return std::string(base_url) + (mime_type.starts_with("video/") ? "=dv" : "=d");
}

PhotosOrigin photos_origin(std::string_view host, std::uint16_t port, std::string_view api_host,
                           std::string_view token_url) {
  const std::string origin = cloud_service_base_url(host, port, api_host);
  const std::string_view text = core::trim_unicode_whitespace(host);
  if (text.empty() || core::ascii_iequals(text, api_host)) {
    return PhotosOrigin{origin + "/v1", std::string(token_url), false, std::string(api_host)};
  }
  const bool plain = cloud_names_plain_http(origin);
  return PhotosOrigin{origin + "/v1", origin + "/token", plain, origin.substr(plain ? 7 : 8)};
}

// The whole text has to be one number: " +1998 " gives 1998, while "1998x", an empty setting or an
// overflow gives 2000. The plus is removed by hand because from_chars rejects it. A negative year
// is returned as it is and raised to 1000 by photos_year_folders.
int photos_start_year(std::string_view setting) {
  std::string_view text = core::trim_unicode_whitespace(setting);
  if (text.starts_with('+')) text.remove_prefix(1);
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return 2000;
  return value;
}

// Both ends are included, so 2022 to 2024 gives three folders; a start after the current year
// gives none.
std::vector<std::string> photos_year_folders(int start, int current) {
  std::vector<std::string> out;
  // A year before 1000 has no folder to search, and a start far back would list millions.
  for (int year = std::max(start, 1000); year <= current; ++year) {
    out.push_back(std::to_string(year));
  }
  return out;
}

// The zero padding is required: media_location accepts exactly seven characters, so "2024-5" would
// not be found again.
std::vector<std::string> photos_month_folders(int year) {
  std::vector<std::string> out;
  for (int month = 1; month <= 12; ++month) out.push_back(fmt::format("{:04}-{:02}", year, month));
  return out;
}

std::vector<std::string> photos_day_folders(int year) {
  using namespace std::chrono;
  std::vector<std::string> out;
  // Counting in sys_days lets the calendar settle month lengths and leap years: 2024 gives 366
  // names and 2023 gives 365. The type is written in full because the parameter `year` hides the
  // name.
  const sys_days first{std::chrono::year{year} / January / 1};
  const sys_days last{std::chrono::year{year} / December / 31};
  for (sys_days day = first; day <= last; day += days(1)) {
    const year_month_day date{day};
    out.push_back(fmt::format("{:04}-{:02}-{:02}", year, static_cast<unsigned>(date.month()),
                              static_cast<unsigned>(date.day())));
  }
  return out;
}

}  // namespace quillon::engine::cloud::googlephotos
