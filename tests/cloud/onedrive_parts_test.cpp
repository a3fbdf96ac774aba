// The OneDrive backend's pure pieces: the national clouds and the sign-in endpoints, the API
// origin a site names, the name codec, path escaping, item URLs (path and parameter forms,
// shared folders), the reading of driveItems, the remote-folder record, Graph's failure
// sentences, part sizes and the session's expected ranges.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "core/server.hpp"
#include "engine/cloud/onedrive/backend.hpp"
#include "engine/cloud/onedrive/clouds.hpp"
#include "engine/cloud/onedrive/errors.hpp"
#include "engine/cloud/onedrive/items.hpp"
#include "engine/cloud/onedrive/names.hpp"

namespace quillon::engine::cloud::onedrive {
namespace {

using nlohmann::json;

// The region is trimmed and then matched with its letter case kept, so "\tcn\n" selects cn while
// "US" counts as unknown. An unknown or empty setting is no error: it falls back to the global
// cloud.
TEST(OneDriveParts, RegionsSelectTheirCloud) {
  const NationalClouds& clouds = published_national_clouds();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"us", "us"},     {" us ", "us"},   {"de", "de"},     {"cn", "cn"},   {"\tcn\n", "cn"},
      {"US", "global"}, {"CN", "global"}, {"uk", "global"}, {"", "global"}, {" global ", "global"},
  };
  for (const auto& [setting, region] : cases) {
    EXPECT_EQ(national_cloud(clouds, setting).region, region) << "[" << setting << "]";
  }
  EXPECT_EQ(clouds.global.sign_in, "https://login.microsoftonline.com");
  EXPECT_EQ(clouds.global.graph, "https://graph.microsoft.com");
  EXPECT_EQ(clouds.us.sign_in, "https://login.microsoftonline.us");
  EXPECT_EQ(clouds.us.graph, "https://graph.microsoft.us");
  EXPECT_EQ(clouds.de.sign_in, "https://login.microsoftonline.de");
  EXPECT_EQ(clouds.de.graph, "https://graph.microsoft.de");
  EXPECT_EQ(clouds.cn.sign_in, "https://login.chinacloudapi.cn");
  EXPECT_EQ(clouds.cn.graph, "https://microsoftgraph.chinacloudapi.cn");
}

// The tenant is trimmed, becomes "common" when blank and is then percent-encoded as a whole. In "a
// b/../x?y#z" the blank, both slashes, the question mark and the hash are escaped, while the dots
// stay.
TEST(OneDriveParts, SignInEndpointsCarryTheTenant) {
  const NationalCloud cloud{"us", "https://login.example", "https://graph.example"};
  struct Case {
    std::string tenant;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"", "/common"},
      {"   ", "/common"},
      {" contoso.onmicrosoft.com ", "/contoso.onmicrosoft.com"},
      {"0a1b-2c3d", "/0a1b-2c3d"},
      // A tenant is one segment: nothing in it can reach another path or the query.
      {"a b/../x?y#z", "/a%20b%2F..%2Fx%3Fy%23z"},
  };
  for (const auto& c : cases) {
    const OAuthClient oauth = onedrive_oauth_client(cloud, c.tenant, " id ", " secret ");
    EXPECT_EQ(oauth.auth_url, "https://login.example" + c.path + "/oauth2/v2.0/authorize")
        << c.tenant;
    EXPECT_EQ(oauth.token_url, "https://login.example" + c.path + "/oauth2/v2.0/token");
  }
  const OAuthClient oauth = onedrive_oauth_client(cloud, "", " id ", " secret ");
  // Blanks around the client ID are dropped, but the secret is passed on exactly as entered, since
  // a blank can be part of it.
  EXPECT_EQ(oauth.client_id, "id");
  EXPECT_EQ(oauth.client_secret, " secret ");
  // The order counts too. offline_access is the scope that makes the service issue a refresh
  // token, without which an expired token can't be renewed.
  EXPECT_EQ(oauth.scopes,
            (std::vector<std::string>{"Files.Read", "Files.ReadWrite", "Files.Read.All",
                                      "Files.ReadWrite.All", "Sites.Read.All", "offline_access"}));
  EXPECT_TRUE(oauth.extra_params.empty());
}

TEST(OneDriveParts, ApiOriginFromTheSiteHost) {
  const NationalClouds& clouds = published_national_clouds();
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string region;
    std::string origin;
  };
  const std::vector<Case> cases = {
      {"", 443, "us", "https://graph.microsoft.us"},
      {"GRAPH.Microsoft.com", 443, "cn", "https://microsoftgraph.chinacloudapi.cn"},
      {"graph.microsoft.com", 0, "global", "https://graph.microsoft.com"},
      {"graph.contoso.example", 8443, "us", "https://graph.contoso.example:8443"},
      {"graph.contoso.example", 443, "", "https://graph.contoso.example"},
      {"graph.contoso.example", 0, "", "https://graph.contoso.example"},
      {" graph.contoso.example/// ", 0, "", "https://graph.contoso.example"},
      {"https://proxy.example/graph/", 8443, "de", "https://proxy.example:8443/graph"},
      {"http://127.0.0.1:8080", 0, "", "http://127.0.0.1:8080"},
      {"http://[::1]:8080/", 0, "", "http://[::1]:8080"},
      {"http://localhost:9", 0, "", "http://localhost:9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(onedrive_api_origin(clouds, c.host, c.port, c.region), c.origin) << c.host;
  }
}

// The examples of the stored forms, both ways.
TEST(OneDriveParts, NamesAndTheirStoredForms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a:b", "a\uff1ab"},
      {".", "\uff0e"},
      {"..", "\uff0e\uff0e"},
      {" a ", "\u2420a\u2420"},
      {"name.", "name\uff0e"},
      {"~name~", "\uff5ename~"},
      {"\uff0e", "\u201b\uff0e"},
      {"\u201b", "\u201b\u201b"},
      {"a\u201bb", "a\u201b\u201bb"},
      {"a\u201b.", "a\u201b\u201b\uff0e"},
      {"a\uff0e", "a\u201b\uff0e"},
      {"*?<>|\"\\/", "\uff0a\uff1f\uff1c\uff1e\uff5c\uff02\uff3c\uff0f"},
      {std::string("a\0b\x1f\x7f", 5), "a\u2400b\u241f\u2421"},
      {"\u2400\u2401\u2421\uff1a", "\u201b\u2400\u201b\u2401\u201b\u2421\u201b\uff1a"},
      {"\u2420x\uff5e", "\u201b\u2420x\uff5e"},
      {"x\u2420", "x\u201b\u2420"},
      {"a\u2420\uff5e\uff0eb", "a\u2420\uff5e\uff0eb"},
      {" ", "\u2420"},
      {"~", "\uff5e"},
      // Read back as ".." under the table's own rules; it gets a form of its own.
      {"\uff0e.", "\uff0e\u201b\uff0e"},
  };
  for (const auto& [name, stored] : cases) {
    EXPECT_EQ(onedrive_encode_name(name), stored) << name;
    EXPECT_EQ(onedrive_decode_name(stored), name) << stored;
  }
  // Stored by another client: a full-width colon reads as a colon; a lone trailing quote stays.
  EXPECT_EQ(onedrive_decode_name("a\uff1ab"), "a:b");
  // The quote is dropped on reading only before something it can quote. At the end of a name or
  // before a plain "z" it is an ordinary character and stays.
  EXPECT_EQ(onedrive_decode_name("ab\u201b"), "ab\u201b");
  EXPECT_EQ(onedrive_decode_name("a\u201bz"), "a\u201bz");
}

TEST(OneDriveParts, EveryNameReadsBackAsItWas) {
  // Decoding must undo encoding, because a listed name is encoded again to address its item. These
  // are characters the codec changes, forms it changes them to, the quote, a plain letter and a
  // byte that isn't valid UTF-8.
  const std::vector<std::string> alphabet = {
      " ",      ".",      "~",      "a",      ":",      "/",      std::string(1, '\0'),
      "\x01",   "\x7f",   "\u201b", "\u2420", "\uff5e", "\uff0e", "\u2400",
      "\u2401", "\u2421", "\uff1a", "\uff0f", "\xff"};
  std::size_t checked = 0;
  auto check = [&](const std::string& name) {
    const std::string stored = onedrive_encode_name(name);
    // A failed ASSERT_EQ leaves just the lambda: the loops go on, and the name isn't counted.
    ASSERT_EQ(onedrive_decode_name(stored), name) << "stored as " << stored;
    ++checked;
  };
  // Every name of up to three characters of the alphabet, then random longer ones.
  for (const auto& a : alphabet) {
    check(a);
    for (const auto& b : alphabet) {
      check(a + b);
      for (const auto& c : alphabet) check(a + b + c);
    }
  }
  std::mt19937 random(57);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> length(4, 12);
  for (int i = 0; i < 20000; ++i) {
    std::string name;
    for (int n = length(random); n > 0; --n) name += alphabet[pick(random)];
    check(name);
  }
  // The 19 characters make 19 + 361 + 6859 = 7239 short names, and with the 20000 random ones
  // 27239 are checked.
  EXPECT_GT(checked, 20000u);
}

TEST(OneDriveParts, PathEscaping) {
  EXPECT_EQ(onedrive_escape_path("Docs/a b#c.txt"), "Docs/a%20b%23c.txt");
  EXPECT_EQ(onedrive_escape_path("$&+,-./:;=@_~"), "$&+,-./:;=@_~");
  EXPECT_EQ(onedrive_escape_path("100%?'!*()[]"), "100%25%3F%27%21%2A%28%29%5B%5D");
  EXPECT_EQ(onedrive_escape_path("\u00e9\uff1a"), "%C3%A9%EF%BC%9A");
}

TEST(OneDriveParts, ItemUrls) {
  const DriveAddress drive{"https://g/v1.0", "own", false};
  const DriveAddress china{"https://g/v1.0", "own", true};
  // A folder can have a reference to another drive, an empty value when it is known not to be
  // remote, or no entry. Deep is remote while its parent Team has no entry, so /Team/x stays on
  // the own drive and /Team/Deep/x/y continues below item deep2.
  RemoteFolders remote;
  remote.put({"Shared"}, RemoteRef{"sharer", "folder1"});
  remote.put({"Photos"}, std::nullopt);
  remote.put({"Team", "Deep"}, RemoteRef{"team", "deep2"});
  struct Case {
    const DriveAddress* drive;
    std::vector<std::string> segments;
    std::string suffix;
    std::string url;
  };
  // Segments are encoded as names first and escaped second, so ":" in "x:y?" arrives as %EF%BC%9A.
  // A suffix needs a second colon to end the path. With the drive's third field true, the path
  // becomes the quoted parameter @a1: the apostrophe in "It's here" is doubled, then the value is
  // escaped with "+" for the blank.
  const std::vector<Case> cases = {
      {&drive, {}, "/children", "https://g/v1.0/drives/own/root/children"},
      {&drive, {}, "", "https://g/v1.0/drives/own/root"},
      {&drive,
       {"Documents", "a.txt"},
       "/content",
       "https://g/v1.0/drives/own/root:/Documents/a.txt:/content"},
      {&drive, {"Documents", "a.txt"}, "", "https://g/v1.0/drives/own/root:/Documents/a.txt"},
      {&drive, {"a b", "#1&+=@.txt"}, "", "https://g/v1.0/drives/own/root:/a%20b/%231&+=@.txt"},
      {&drive, {"x:y?"}, "", "https://g/v1.0/drives/own/root:/x%EF%BC%9Ay%EF%BC%9F"},
      {&drive,
       {"Shared", "report.txt"},
       "",
       "https://g/v1.0/drives/sharer/items/folder1:/report.txt"},
      {&drive, {"Shared"}, "/children", "https://g/v1.0/drives/sharer/items/folder1/children"},
      {&drive, {"Photos", "a.jpg"}, "", "https://g/v1.0/drives/own/root:/Photos/a.jpg"},
      {&drive,
       {"Team", "Deep", "x", "y"},
       "/content",
       "https://g/v1.0/drives/team/items/deep2:/x/y:/content"},
      {&drive, {"Team", "x"}, "", "https://g/v1.0/drives/own/root:/Team/x"},
      {&china,
       {"It's here"},
       "/children",
       "https://g/v1.0/drives/own/root/children('@a1')/children?@a1=%27It%27%27s+here%27"},
      {&china,
       {"Docs", "a b.txt"},
       "",
       "https://g/v1.0/drives/own/root/children('@a1')?@a1=%27Docs%2Fa+b.txt%27"},
      {&china,
       {"Shared", "r.txt"},
       "/content",
       "https://g/v1.0/drives/sharer/items/folder1/children('@a1')/content?@a1=%27r.txt%27"},
      {&china, {}, "/children", "https://g/v1.0/drives/own/root/children"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(onedrive_item_url(*c.drive, remote, c.segments, c.suffix), c.url);
  }
  EXPECT_EQ(onedrive_add_query("https://g/x", "a=1"), "https://g/x?a=1");
  // The parameter form already holds a "?", so a further query must be joined with "&".
  EXPECT_EQ(onedrive_add_query("https://g/x?@a1=%27b%27", "a=1"), "https://g/x?@a1=%27b%27&a=1");
}

// Erasing compares whole segments and not the beginning of the text: dropping Shared takes the two
// entries below it along but leaves Shared2 and Share. Three of the six entries remain.
TEST(OneDriveParts, RemoteFoldersDropAWholeSubtree) {
  RemoteFolders remote;
  remote.put({"Shared"}, RemoteRef{"d", "1"});
  remote.put({"Shared", "sub"}, RemoteRef{"d", "2"});
  remote.put({"Shared", "sub", "deeper"}, RemoteRef{"d", "3"});
  remote.put({"Shared2"}, RemoteRef{"d", "4"});
  remote.put({"Share"}, std::nullopt);
  remote.put({"a:b"}, RemoteRef{"d", "5"});
  remote.erase_subtree({"Shared"});
  EXPECT_EQ(remote.size(), 3u);
  EXPECT_EQ(remote.find({"Shared"}, 1), nullptr);
  EXPECT_EQ(remote.find({"Shared", "sub"}, 2), nullptr);
  ASSERT_NE(remote.find({"Shared2"}, 1), nullptr);
  ASSERT_NE(remote.find({"Share"}, 1), nullptr);
  // An entry with an empty value differs from a missing entry, for which find returns null.
  EXPECT_FALSE(*remote.find({"Share"}, 1));
  // The second argument limits the look-up to the first segment, so "x" plays no part.
  EXPECT_EQ(remote.find({"a:b", "x"}, 1)->value(), (RemoteRef{"d", "5"}));
  remote.erase_subtree({"a:b"});
  EXPECT_EQ(remote.size(), 2u);
}

TEST(OneDriveParts, DriveItemsAsListingItems) {
  const json items = json::parse(R"([
    {"name": "gone", "deleted": {"state": "deleted"}},
    {"name": "Notes", "package": {"type": "oneNote"}, "folder": {}},
    {"name": "SharedNotes", "remoteItem": {"package": {"type": "oneNote"}, "id": "r",
                                           "parentReference": {"driveId": "d"}}},
    {"name": ""}, {"id": "no name"},
    {"name": "album", "package": {"type": "photoAlbum"}, "folder": {}},
    {"name": "dir", "folder": {"childCount": 2}, "size": 99,
     "lastModifiedDateTime": "2024-05-01T08:30:00Z"},
    {"name": "a\uff1ab.txt", "size": 12, "file": {},
     "fileSystemInfo": {"lastModifiedDateTime": "2024-05-01T08:30:01.5Z"},
     "lastModifiedDateTime": "2024-05-01T09:00:00Z"},
    {"name": "negative", "size": -4, "file": {}, "fileSystemInfo": {},
     "lastModifiedDateTime": "2024-05-01T10:00:00Z"},
    {"name": "unsized", "file": {}, "lastModifiedDateTime": "not a time"},
    {"name": "Shared", "remoteItem": {"id": "F1", "folder": {}, "size": 7,
      "parentReference": {"driveId": "SHARER"},
      "fileSystemInfo": {"lastModifiedDateTime": "2023-01-02T03:04:05Z"}},
     "fileSystemInfo": {"lastModifiedDateTime": "2024-01-01T00:00:00Z"}},
    {"name": "SharedFile", "remoteItem": {"id": "F2", "size": 7, "file": {},
      "parentReference": {"driveId": "SHARER"}}, "size": 1},
    {"name": "HalfShared", "remoteItem": {"folder": {}, "parentReference": {"driveId": "S"}}}
  ])");
  std::vector<OneDriveItem> read;
  for (const auto& value : items) {
    if (auto item = onedrive_read_item(value)) read.push_back(std::move(*item));
  }
  using std::chrono::sys_days;
  using namespace std::chrono;
  // The indexes below follow the order of the kept values: album is 0, dir 1, a:b.txt 2, negative
  // 3, unsized 4, Shared 5, SharedFile 6 and HalfShared 7. A wrong count must stop the test before
  // they are used.
  ASSERT_EQ(read.size(), 8u);
  EXPECT_EQ(read[0].item.name, "album");
  EXPECT_TRUE(read[0].item.is_dir);
  EXPECT_EQ(read[1].item.name, "dir");
  EXPECT_EQ(read[1].item.size, std::nullopt);
  EXPECT_EQ(read[1].item.modified, sys_days{2024y / 5 / 1} + 8h + 30min);
  EXPECT_EQ(read[2].item.name, "a:b.txt");
  EXPECT_EQ(read[2].item.size, 12u);
  // The time in fileSystemInfo goes before the item's own, so 08:30:01.5 is read and not 09:00.
  EXPECT_EQ(read[2].item.modified, sys_days{2024y / 5 / 1} + 8h + 30min + 1500ms);
  // A negative size counts as unknown instead of wrapping to a huge unsigned number. The empty
  // fileSystemInfo makes the item's own time count.
  EXPECT_EQ(read[3].item.size, std::nullopt);
  EXPECT_EQ(read[3].item.modified, sys_days{2024y / 5 / 1} + 10h);
  EXPECT_EQ(read[4].item.modified, std::nullopt);
  EXPECT_TRUE(read[5].item.is_dir);
  EXPECT_EQ(read[5].item.size, std::nullopt);
  // For a shared item the values inside remoteItem win: the time is from 2023 and not 2024, and
  // SharedFile has 7 bytes and not 1.
  EXPECT_EQ(read[5].item.modified, sys_days{2023y / 1 / 2} + 3h + 4min + 5s);
  EXPECT_EQ(read[5].remote, (RemoteRef{"SHARER", "F1"}));
  EXPECT_FALSE(read[6].item.is_dir);
  EXPECT_EQ(read[6].item.size, 7u);
  EXPECT_EQ(read[6].remote, std::nullopt);
  EXPECT_TRUE(read[7].item.is_dir);
  // A reference needs a folder with both a drive ID and an item ID; HalfShared lacks the latter.
  EXPECT_EQ(read[7].remote, std::nullopt);

  // A listing's page, read on demand, keeps the same items by the same rules.
  std::string page_text = json{{"@odata.nextLink", "https://graph/next"}, {"value", items}}.dump();
  const auto page = onedrive_read_page(page_text);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), read.size());
  EXPECT_EQ(page->skipped, items.size() - read.size());
  EXPECT_EQ(page->next, "https://graph/next");
  for (std::size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(page->items[i].item, read[i].item) << i;
    EXPECT_EQ(page->items[i].remote, read[i].remote) << i;
  }
  // The text breaks off after a complete item. The page is refused as a whole, because its items
  // alone would look like the end of the listing.
  std::string garbled = R"({"value":[{"name":"a"}],"@odata.nextLink":)";
  EXPECT_FALSE(onedrive_read_page(garbled));
}

// The sentence is the message with the code in round brackets, or the code alone; an inner code
// follows in square brackets unless it repeats the outer one. Without an error object the status
// line and the start of the body are used. Here 429, 502 and 503 count as TimedOut, 401, 403 and
// 507 as FailedFinal, and the rest as Failed.
TEST(OneDriveParts, FailureSentences) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string text;
    CommandResult kind;
  };
  // The blanks in front are dropped and 300 characters kept: the 6 of "<html>" and 294 times "x".
  const std::string page = "  <html>" + std::string(400, 'x') + "</html>";
  const std::vector<Case> cases = {
      {409, R"({"error":{"code":"nameAlreadyExists","message":"Name in use"}})",
       "Name in use (nameAlreadyExists) Is it a OneNote notebook?", CommandResult::Failed},
      {507, R"({"error":{"code":"quotaLimitReached","message":"Insufficient Space"}})",
       "Insufficient Space (quotaLimitReached) The drive is full.", CommandResult::FailedFinal},
      {400,
       R"({"error":{"code":"invalidRequest","message":"Bad","innererror":{"code":"invalidRequest"}}})",
       "Bad (invalidRequest)", CommandResult::Failed},
      {403, R"({"error":{"code":"accessDenied","innererror":{"code":"notAllowed"}}})",
       "accessDenied [notAllowed]", CommandResult::FailedFinal},
      {404, R"({"error":{"message":"Item not found"}})", "Item not found", CommandResult::Failed},
      {502, page, "502 Bad Gateway: <html>" + std::string(294, 'x'), CommandResult::TimedOut},
      {503, "", "503 Service Unavailable", CommandResult::TimedOut},
      {429, "{}", "429 Too Many Requests: {}", CommandResult::TimedOut},
      {401, R"({"error":{"code":"InvalidAuthenticationToken","message":"Expired"}})",
       "Expired (InvalidAuthenticationToken)", CommandResult::FailedFinal},
  };
  for (const auto& c : cases) {
    // Parsing without exceptions marks the HTML page and the empty body as discarded. They are
    // handed on as null, with the raw text beside them.
    const json body = json::parse(c.body, nullptr, false);
    EXPECT_EQ(onedrive_failure(c.status, body.is_discarded() ? json() : body, c.body),
              (GraphFailure{c.text, c.kind}))
        << c.status;
  }
}

// The setting counts MiB, capped at 60, with 10 for zero and for text that is no number. The
// result is rounded down to whole units: 3 MiB are 3145728 bytes, which hold 9 units of 327680, or
// 2949120 bytes.
TEST(OneDriveParts, PartSizesAreWholeUnitsOf320KiB) {
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"", 10485760},   {"0", 10485760},   {"abc", 10485760}, {"+", 10485760},
      {"10", 10485760}, {"1", 983040},     {"3", 2949120},    {"60", 62914560},
      {"61", 62914560}, {"100", 62914560}, {" 2 ", 1966080},
  };
  for (const auto& [setting, size] : cases) {
    core::Server site;
    site.protocol = core::kProtocolOneDrive;
    core::server_set_extra_setting(site, "chunk_size", setting);
    EXPECT_EQ(onedrive_part_size(site), size) << setting;
    EXPECT_EQ(size % kUploadUnit, 0u);
  }
}

// The offset is the start of the first range, so "5-9" before "12-" gives 5. An unreadable reply
// gives no offset rather than 0, which would mean sending the file from its first byte again.
// 18446744073709551616 is one more than 64 bits can hold and counts as unreadable.
TEST(OneDriveParts, ExpectedRangesOfASession) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {R"({"nextExpectedRanges":["20971520-"]})", 20971520},
      {R"({"nextExpectedRanges":["5-9","12-"]})", 5},
      {R"({"nextExpectedRanges":["+7"]})", 7},
      {R"({"nextExpectedRanges":["0-"]})", 0},
      {R"({"nextExpectedRanges":[]})", std::nullopt},
      {R"({"nextExpectedRanges":["abc-"]})", std::nullopt},
      {R"({"nextExpectedRanges":["-"]})", std::nullopt},
      {R"({"nextExpectedRanges":["+-"]})", std::nullopt},
      {R"({"nextExpectedRanges":[5]})", std::nullopt},
      {R"({"nextExpectedRanges":["18446744073709551616-"]})", std::nullopt},
      {R"({"nextExpectedRanges":"0-"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& [text, offset] : cases) {
    EXPECT_EQ(onedrive_expected_offset(json::parse(text)), offset) << text;
  }
}

TEST(OneDriveParts, TimesOfFileSystemInfo) {
  using namespace std::chrono;
  // Three decimals are written even for a whole second; finer digits are left out, so 123456789 ns
  // become .123.
  EXPECT_EQ(onedrive_time_text(sys_days{2024y / 5 / 1} + 8h + 30min), "2024-05-01T08:30:00.000Z");
  EXPECT_EQ(onedrive_time_text(sys_days{1999y / 12 / 31} + 23h + 59min + 59s + 123456789ns),
            "1999-12-31T23:59:59.123Z");
}

}  // namespace
}  // namespace quillon::engine::cloud::onedrive
