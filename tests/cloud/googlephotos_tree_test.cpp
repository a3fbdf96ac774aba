// The pure functions of the Google Photos backend: what each path of the virtual tree denotes,
// the date filters, album titles made into folder paths (duplicates told apart by their ids),
// the names media items are listed under, the ids read back from names, the site's origin, the
// content addresses and the year, month and day folders.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/cloud/googlephotos/tree.hpp"

namespace quillon::engine::cloud::googlephotos {
namespace {

using nlohmann::json;
using Kind = PhotosLocation::Kind;

std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > pos) out.emplace_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return out;
}

json dates(json date) {
  return json{{"filters", {{"dateFilter", {{"dates", json::array({date})}}}}}};
}

TEST(PhotosTree, EveryPathHasItsLocation) {
  struct Case {
    std::string path;
    std::optional<PhotosLocation> location;
  };
  auto fixed = [](std::vector<std::string> children) {
    return PhotosLocation{.kind = Kind::Fixed, .children = std::move(children)};
  };
  auto search = [](json body) {
    return PhotosLocation{.kind = Kind::Search, .body = std::move(body)};
  };
  const std::vector<Case> cases = {
      {"/", fixed({"media", "album", "shared-album", "upload", "feature"})},
      {"/media", fixed({"all", "by-year", "by-month", "by-day"})},
      {"/media/all", search(json::object())},
      {"/media/all/x", std::nullopt},
      {"/media/by-year", PhotosLocation{.kind = Kind::Years}},
      {"/media/by-day", PhotosLocation{.kind = Kind::Years}},
      {"/media/by-year/2024", search(dates({{"year", 2024}}))},
      {"/media/by-year/1000", search(dates({{"year", 1000}}))},
      {"/media/by-year/3000", search(dates({{"year", 3000}}))},
      {"/media/by-year/0999", std::nullopt},
      {"/media/by-year/3001", std::nullopt},
      {"/media/by-year/24", std::nullopt},
      {"/media/by-year/2024/2024-01", std::nullopt},
      {"/media/by-month/2024", PhotosLocation{.kind = Kind::Months, .year = 2024}},
      {"/media/by-day/2023", PhotosLocation{.kind = Kind::Days, .year = 2023}},
      // The month or day folder names the date; the year folder is only checked for digits.
      {"/media/by-month/2020/2023-05", search(dates({{"year", 2023}, {"month", 5}}))},
      {"/media/by-month/2023/2023-5", std::nullopt},
      {"/media/by-month/2023/2023-13", std::nullopt},
      {"/media/by-month/2023/2023-00", std::nullopt},
      {"/media/by-day/2023/2023-02-30", search(dates({{"year", 2023}, {"month", 2}, {"day", 30}}))},
      {"/media/by-day/2023/2023-02-32", std::nullopt},
      {"/media/by-day/2023/2023-02-3x", std::nullopt},
      {"/media/by-day/2023/2023-02-03/x", std::nullopt},
      {"/media/By-Year", std::nullopt},
      {"/album", PhotosLocation{.kind = Kind::Album}},
      {"/album/Trips/2023", PhotosLocation{.kind = Kind::Album, .album_path = "Trips/2023"}},
      {"/shared-album/x", PhotosLocation{.kind = Kind::Album, .album_path = "x", .shared = true}},
      {"/upload", PhotosLocation{.kind = Kind::Upload, .key = "upload"}},
      {"/upload/a/b/c", PhotosLocation{.kind = Kind::Upload, .key = "upload/a/b/c"}},
      {"/feature", fixed({"favorites"})},
      {"/feature/favorites",
       search(
           {{"filters", {{"featureFilter", {{"includedFeatures", json::array({"FAVORITES"})}}}}}})},
      {"/feature/favorites/x", std::nullopt},
      {"/feature/x", std::nullopt},
      {"/other", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(photos_location(split(c.path)), c.location) << c.path;
  EXPECT_EQ(photos_folder_key(split("/media/by-day/2024/2024-03-15")),
            "media/by-day/2024/2024-03-15");
  EXPECT_EQ(photos_folder_key({}), "");
}

TEST(PhotosTree, AlbumTitlesBecomeFolderPaths) {
  const std::vector<std::pair<std::string, std::string>> titles = {
      {"Trips//2023/./x/..", "Trips/2023"},
      {"..", ""},
      {"../a", "a"},
      {"/", ""},
      {"a/../../b", "b"},
      {"Plain", "Plain"},
  };
  for (const auto& [title, path] : titles) EXPECT_EQ(photos_clean_title(title), path) << title;

  PhotosAlbumIndex index;
  index.albums = {
      {"A1", "Holiday", true}, {"B2", "Holiday", false},        {"C3", "/", true},
      {"D4", "Trips", true},   {"E5", "Trips/2023/Alps", true}, {"F6", "Trips/2023", true},
      {"G7", "./Trips/", true}};
  photos_build_album_index(index);
  std::vector<std::string> paths;
  for (const auto& [path, album] : index.by_path) paths.push_back(path + "=" + album.id);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"Holiday {A1}=A1", "Holiday {B2}=B2", "Trips {D4}=D4",
                                             "Trips {G7}=G7", "Trips/2023/Alps=E5", "Trips/2023=F6",
                                             "{C3}=C3"}));
  EXPECT_EQ(index.children[""], (std::vector<std::string>{"Holiday {A1}", "Holiday {B2}", "{C3}",
                                                          "Trips {D4}", "Trips", "Trips {G7}"}));
  EXPECT_EQ(index.children["Trips"], std::vector<std::string>{"2023"});
  EXPECT_EQ(index.children["Trips/2023"], std::vector<std::string>{"Alps"});

  EXPECT_EQ(photos_read_album(json::parse(R"({"id":"a"})")), (PhotosAlbum{"a", "", false}));
  EXPECT_EQ(photos_read_album(json::parse(R"({"id":"a","title":"T","isWriteable":true})")),
            (PhotosAlbum{"a", "T", true}));
  EXPECT_EQ(photos_read_album(json::parse(R"({"id":"a","isWriteable":"yes"})")),
            (PhotosAlbum{"a", "", false}));
  EXPECT_FALSE(photos_read_album(json::parse(R"({"title":"T"})")));
  EXPECT_EQ(photos_child_name("upload/", "upload/x"), "x");
  EXPECT_EQ(photos_child_name("upload/", "upload/x/y"), std::nullopt);
  EXPECT_EQ(photos_child_name("upload/", "other/x"), std::nullopt);
}

TEST(PhotosTree, NamesThatRepeatCarryTheItemId) {
  const std::vector<PhotosMediaItem> items = {
      {"ID1", "IMG_0001.jpg", {}}, {"ID2", "IMG_0001.jpg", {}}, {"ID3", "IMG_0002.jpg", {}},
      {"ID4", ".nomedia", {}},     {"ID5", ".nomedia", {}},     {"ID6", "scan", {}},
      {"ID7", "scan", {}},         {"ID8", "a.b.c", {}},        {"ID9", "a.b.c", {}},
  };
  EXPECT_EQ(photos_entry_names(items),
            (std::vector<std::string>{"IMG_0001 {ID1}.jpg", "IMG_0001 {ID2}.jpg", "IMG_0002.jpg",
                                      "{ID4}.nomedia", "{ID5}.nomedia", "scan {ID6}", "scan {ID7}",
                                      "a.b {ID8}.c", "a.b {ID9}.c"}));
  // An item's own name may be another's made-up one: it is made up too, as often as it takes,
  // so that each name stands for one item.
  const std::vector<PhotosMediaItem> taken = {
      {"X", "a.jpg", {}}, {"W", "a.jpg", {}}, {"Y", "a {X}.jpg", {}}, {"Z", "a {X} {Y}.jpg", {}}};
  EXPECT_EQ(
      photos_entry_names(taken),
      (std::vector<std::string>{"a {X}.jpg", "a {W}.jpg", "a {X} {Y}.jpg", "a {X} {Y} {Z}.jpg"}));

  const std::string id(60, 'x');
  const std::vector<std::pair<std::string, std::optional<std::string>>> names = {
      {"IMG {" + id + "}.jpg", id},
      {"{" + id + "}", id},
      {"{short}.jpg", std::nullopt},
      {"{" + std::string(54, 'a') + "}", std::nullopt},
      {"{bad id" + std::string(60, 'a') + "}", std::nullopt},
      {"{short} {" + id + "}", id},
      {"{" + id, std::nullopt},
      {"{open {" + id + "}", id},  // the first "{" runs to the "}" and is no id; the second is
      {"plain.jpg", std::nullopt},
      // The id a made-up name appended is the last one, whatever the item's own name held.
      {"IMG {" + id + "} {" + std::string(58, 'y') + "}.jpg", std::string(58, 'y')},
  };
  for (const auto& [name, found] : names) EXPECT_EQ(photos_id_in_name(name), found) << name;
}

TEST(PhotosTree, TheSiteNamesTheApiAndTheTokenEndpoint) {
  const std::string api = "photoslibrary.googleapis.com";
  const std::string token = "https://oauth2.googleapis.com/token";
  struct Case {
    std::string host;
    std::uint16_t port;
    PhotosOrigin origin;
  };
  const std::vector<Case> cases = {
      {"", 443, {"https://" + api + "/v1", token, false, api}},
      {" PhotosLibrary.GoogleAPIs.com ", 443, {"https://" + api + "/v1", token, false, api}},
      {"http://127.0.0.1/",
       8080,
       {"http://127.0.0.1:8080/v1", "http://127.0.0.1:8080/token", true, "127.0.0.1:8080"}},
      {"photos.example",
       443,
       {"https://photos.example/v1", "https://photos.example/token", false, "photos.example"}},
      {"https://photos.example//",
       8443,
       {"https://photos.example:8443/v1", "https://photos.example:8443/token", false,
        "photos.example:8443"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(photos_origin(c.host, c.port, api, token), c.origin) << c.host;

  EXPECT_EQ(photos_download_url("https://lh3.example/abc", "image/jpeg", false),
            "https://lh3.example/abc=d");
  EXPECT_EQ(photos_download_url("https://lh3.example/abc", "video/mp4", false),
            "https://lh3.example/abc=dv");
  EXPECT_EQ(photos_download_url("http://lh3.example/abc", "image/jpeg", false), std::nullopt);
  EXPECT_EQ(photos_download_url("http://127.0.0.1:9/c", "image/png", true),
            "http://127.0.0.1:9/c=d");
  EXPECT_EQ(photos_download_url("ftp://x/c", "image/png", true), std::nullopt);
  EXPECT_EQ(photos_download_url("", "image/png", true), std::nullopt);
}

TEST(PhotosTree, YearMonthAndDayFolders) {
  for (const auto& [text, year] : std::vector<std::pair<std::string, int>>{{"2015", 2015},
                                                                           {" +2016 ", 2016},
                                                                           {"abc", 2000},
                                                                           {"", 2000},
                                                                           {"20x", 2000},
                                                                           {"-5", -5},
                                                                           {"99999999999", 2000}}) {
    EXPECT_EQ(photos_start_year(text), year) << text;
  }
  EXPECT_EQ(photos_year_folders(2021, 2024),
            (std::vector<std::string>{"2021", "2022", "2023", "2024"}));
  EXPECT_TRUE(photos_year_folders(2031, 2030).empty());
  EXPECT_EQ(photos_year_folders(-2000000000, 1001), (std::vector<std::string>{"1000", "1001"}));
  const auto months = photos_month_folders(2024);
  ASSERT_EQ(months.size(), 12u);
  EXPECT_EQ(months.front(), "2024-01");
  EXPECT_EQ(months.back(), "2024-12");
  EXPECT_EQ(photos_day_folders(2023).size(), 365u);
  const auto leap = photos_day_folders(2024);
  ASSERT_EQ(leap.size(), 366u);
  EXPECT_EQ(leap[59], "2024-02-29");
  EXPECT_EQ(leap.back(), "2024-12-31");
}

}  // namespace
}  // namespace quillon::engine::cloud::googlephotos
