// The pure pieces of the Swift backend as tables: the auth URL and version, the Keystone token
// requests, endpoints in a service catalog, where a token may go, object paths, the two
// layouts of listing times and the stored modification time, and the names and ownership of
// the segments of large objects.
#include "engine/cloud/swift/swift.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/utc.hpp"

namespace quillon::engine::cloud::swift {
namespace {

using nlohmann::json;
using namespace std::chrono;

// Only protocol, host and port are set, so every other setting keeps its default. Port 0 stands
// for no port given: the first case below expects a URL without one.
core::Server site(std::string host, std::uint16_t port) {
  core::Server out;
  out.protocol = core::kProtocolSwift;
  out.host = std::move(host);
  out.port = port;
  return out;
}

TEST(SwiftSignIn, AuthUrlFromTheSiteHost) {
  struct Case {
    const char* host;
    std::uint16_t port;
    const char* url;
  };
  const Case cases[] = {
      {"auth.example.com", 0, "https://auth.example.com"},
      {" identity.example.com/v2.0/ ", 443, "https://identity.example.com/v2.0"},
      {"identity.example.com/v3", 5000, "https://identity.example.com:5000/v3"},
      {"http://127.0.0.1:8080/auth/v1.0//", 5000, "http://127.0.0.1:8080/auth/v1.0"},
      {"https://keystone.example.com:5000/v3", 0, "https://keystone.example.com:5000/v3"},
  };
  for (const Case& c : cases) EXPECT_EQ(swift_auth_url(site(c.host, c.port)), c.url) << c.host;
}

// A setting of 1, 2 or 3, with blanks trimmed, wins over whatever the URL says. Any other setting,
// such as "0", "4" or "v2", leaves it to the URL, where v3 is tried before v2 and v2 before v1.
// With no version in either place the result is nullopt, not a default.
TEST(SwiftSignIn, AuthVersionFromTheSettingOrTheUrl) {
  struct Case {
    const char* setting;
    const char* url;
    std::optional<int> version;
  };
  const Case cases[] = {
      {"0", "https://a.example.com/v2.0/v3", 3},  // both: version 3
      {"", "https://auth.example.com/auth/v1.0", 1},
      {"0", "https://v2.example.com/identity/v3", 3},
      {"0", "https://v2.example.com/identity/v1.0", 2},  // the host counts too
      {" 2 ", "https://auth.example.com/v3", 2},
      {"1", "https://auth.example.com/", 1},
      {"4", "https://auth.example.com/v1.0", 1},
      {"v2", "https://auth.example.com/identity", std::nullopt},
      {"0", "https://auth.example.com/identity", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(swift_auth_version(c.setting, c.url), c.version) << c.setting << " " << c.url;
  }
}

// Empty arguments leave their member out instead of sending an empty text, except that an empty
// user domain becomes "Default". The last argument of the v2 body chooses between a password and
// an API key. In v3 a project adds a "scope" next to "identity"; without one there is no scope at
// all.
TEST(SwiftSignIn, KeystoneTokenRequestsAreSortedCompactJson) {
  struct Case {
    json body;
    const char* text;
  };
  const Case cases[] = {
      {swift_v2_auth_body("u", "p", "", "", false),
       R"({"auth":{"passwordCredentials":{"password":"p","username":"u"}}})"},
      {swift_v2_auth_body("u", "k", "proj", "id9", true),
       R"({"auth":{"RAX-KSKEY:apiKeyCredentials":{"apiKey":"k","username":"u"},)"
       R"("tenantId":"id9","tenantName":"proj"}})"},
      {swift_v3_auth_body("u", "p", "", "", "", ""),
       R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"domain":)"
       R"({"name":"Default"},"name":"u","password":"p"}}}}})"},
      // Only the project name: its domain is the user's, here "Default".
      {swift_v3_auth_body("u", "p", "", "proj", "", ""),
       R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"domain":)"
       R"({"name":"Default"},"name":"u","password":"p"}}},"scope":{"project":{"domain":)"
       R"({"name":"Default"},"name":"proj"}}}})"},
      // The project id wins over the name and its domain.
      {swift_v3_auth_body("u", "p", "users", "proj", "id9", "projects"),
       R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"domain":)"
       R"({"name":"users"},"name":"u","password":"p"}}},"scope":{"project":{"id":"id9"}}}})"},
      {swift_v3_auth_body("u", "p", "users", "proj", "", "projects"),
       R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"domain":)"
       R"({"name":"users"},"name":"u","password":"p"}}},"scope":{"project":{"domain":)"
       R"({"name":"projects"},"name":"proj"}}}})"},
  };
  // nlohmann::json keeps object members sorted by key and dump() without an indent adds no spaces,
  // which is why whole texts can be compared here, whatever order the body was filled in.
  for (const Case& c : cases) EXPECT_EQ(c.body.dump(), c.text);
}

// Catalog order decides: an endpoint fits when its service is an object-store, its interface
// matches, and the wanted region is empty or equals its region or region_id. The search goes on
// into later object-store services, which is how public SBG is found in the second one.
TEST(SwiftCatalog, TheFirstFittingObjectStoreEndpoint) {
  const json v3 = json::parse(R"([
    {"type": "identity", "endpoints": [{"interface": "public", "url": "https://id"}]},
    {"type": "object-store", "endpoints": [
      {"interface": "internal", "region": "GRA", "url": "https://internal-gra"},
      {"interface": "public", "region": "GRA", "url": "https://public-gra"},
      {"interface": "public", "region": "Dev", "region_id": "BHS", "url": "https://public-bhs"},
      {"interface": "admin", "region": "SBG", "url": 7}
    ]},
    {"type": "object-store", "endpoints": [{"interface": "public", "region": "SBG", "url": ""}]}
  ])");
  // The version 2 layout has no "interface" member; one endpoint carries a URL per kind, under
  // publicURL and internalURL. An endpoint lacking the wanted kind is passed over, so a public
  // search with no region skips DFW and ends at ORD.
  const json v2 = json::parse(R"([
    {"type": "compute", "endpoints": [{"publicURL": "https://compute"}]},
    {"type": "object-store", "endpoints": [
      {"region": "DFW", "internalURL": "https://internal-dfw"},
      {"region": "ORD", "region_id": "ord1", "publicURL": "https://public-ord",
       "internalURL": "https://internal-ord"}
    ]}
  ])");
  struct Case {
    // Points at one of the two catalogs above, which outlive the loop, so the rows share them
    // without copies.
    const json* catalog;
    const char* region;
    const char* type;
    bool v3;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {&v3, "", "public", true, "https://public-gra"},
      {&v3, "", "internal", true, "https://internal-gra"},
      {&v3, "BHS", "public", true, "https://public-bhs"},  // by region_id
      {&v3, "SBG", "public", true, ""},                    // an empty text is returned as it is
      {&v3, "SBG", "admin", true, std::nullopt},           // a URL that is no text
      {&v3, "", "Public", true, std::nullopt},             // letter case counts
      {&v3, "gra", "public", true, std::nullopt},
      {&v2, "", "public", false, "https://public-ord"},  // DFW has no publicURL
      {&v2, "", "internal", false, "https://internal-dfw"},
      {&v2, "ord1", "internal", false, "https://internal-ord"},
      {&v2, "DFW", "public", false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(swift_find_storage_url(*c.catalog, c.region, c.type, c.v3), c.url)
        << c.region << " " << c.type << " " << c.v3;
  }
  // A catalog that is an object and not a list, or an endpoint that is a bare text, counts as
  // nothing found and must not throw.
  EXPECT_EQ(swift_find_storage_url(json::object(), "", "public", true), std::nullopt);
  EXPECT_EQ(swift_read_endpoint(json("https://x"), "", true, "public", "publicURL"), std::nullopt);
}

TEST(SwiftSignIn, TheTokenStaysOffPlainHttpUnlessTheSignInWentThatWay) {
  struct Case {
    const char* storage;
    const char* auth;
    bool allowed;
  };
  const Case cases[] = {
      {"https://storage.example.com/v1/AUTH_a", "https://auth.example.com/v3", true},
      {"http://storage.example.com/v1/AUTH_a", "https://auth.example.com/v3", false},
      {"http://storage.example.com/v1/AUTH_a", "http://auth.example.com/v3", true},
      {"http://127.0.0.1:8080/v1/AUTH_a", "https://auth.example.com/v3", true},
      {"http://localhost:8080/v1/AUTH_a", "https://auth.example.com/v3", true},
      {"http://[::1]:8080/v1/AUTH_a", "https://auth.example.com/v3", true},
      {"ftp://storage.example.com/v1", "ftp://auth.example.com/v3", false},
      {"storage.example.com/v1/AUTH_a", "https://auth.example.com/v3", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(swift_storage_url_allowed(c.storage, c.auth), c.allowed) << c.storage;
  }
}

TEST(SwiftPaths, ContainersKeysAndTheirUrls) {
  // Slashes in the key stay as separators, while a bare "?" would end the path and begin a query,
  // so it has to become %3F.
  EXPECT_EQ(swift_object_path("my files", "a b/c?.txt"), "/my%20files/a%20b/c%3F.txt");
  // Slashes at either end of a key are part of the object's name. Trimming or merging them would
  // address a different object: "dir" for "dir/", or "lead" for "/lead".
  EXPECT_EQ(swift_object_path("c", "dir/"), "/c/dir/");
  EXPECT_EQ(swift_object_path("c", "/lead"), "/c//lead");
  // An empty key addresses the container itself, with no slash after it.
  EXPECT_EQ(swift_object_path("c", ""), "/c");
  // Escaping works byte by byte on UTF-8, so the two bytes C3 A9 give %C3%A9. The characters "_",
  // "-", "." and "~" stay as they are.
  EXPECT_EQ(swift_encode_key("caf\xC3\xA9/x_y-z.~"), "caf%C3%A9/x_y-z.~");
  using Split = std::pair<std::string, std::string>;
  // The first argument is a fixed container. When it is empty the first path element names the
  // container; when it is set every element belongs to the key, so "photos" moves from container
  // to key between the two cases with elements.
  EXPECT_EQ(swift_split_path("", {}), Split("", ""));
  EXPECT_EQ(swift_split_path("", {"photos", "2024", "may"}), Split("photos", "2024/may"));
  EXPECT_EQ(swift_split_path("fixed", {}), Split("fixed", ""));
  EXPECT_EQ(swift_split_path("fixed", {"photos", "2024"}), Split("fixed", "photos/2024"));
  // An empty folder adds no slash; otherwise the key would begin with one and name another object.
  EXPECT_EQ(swift_object_key("", "a.txt"), "a.txt");
  EXPECT_EQ(swift_object_key("x/y", "a.txt"), "x/y/a.txt");
}

using test::utc;

// A time without a zone is read as UTC, and an offset is taken off: 15:45:01+02:00 is 13:45:01
// UTC. A day that does not exist, such as 30 February, is refused and not rolled over into March.
// A point with no digits after it is refused as well.
TEST(SwiftTimes, ListingTimesInBothLayouts) {
  const std::pair<const char*, std::optional<core::FileTime>> cases[] = {
      {"2024-05-01T13:45:01.123456", utc(2024, 5, 1, 13, 45, 1, 123456us)},
      {"2024-05-01T13:45:01", utc(2024, 5, 1, 13, 45, 1)},
      {"2024-05-01T13:45:01Z", utc(2024, 5, 1, 13, 45, 1)},
      {"2024-05-01T15:45:01+02:00", utc(2024, 5, 1, 13, 45, 1)},
      {"Wed, 01 May 2024 13:45:01 GMT", utc(2024, 5, 1, 13, 45, 1)},
      {"2024-02-30T13:45:01.5", std::nullopt},
      {"2024-05-01 13:45", std::nullopt},
      {"2024-05-01T13:45:01.", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& [text, time] : cases) EXPECT_EQ(swift_listing_time(text), time) << text;
}

// A listing page: each element's members as the reader finds them, whatever else it holds.
TEST(SwiftListing, APageReadsEachElementsMembersAndRefusesWhatIsNoList) {
  // The five elements are a file with an unknown nested member, a folder, a file with unusable
  // values, a bare number, and a name with escapes. The raw string keeps the backslashes, so
  // decoding them is left to the JSON reader.
  std::string page = R"([{"name":"a/b.txt","bytes":12,"content_type":"text/plain","hash":"x",)"
                     R"("last_modified":"2024-05-01T13:45:01.123456","extra":{"deep":[1,2]}},)"
                     R"({"subdir":"a/c/"},{"name":"d","bytes":-1,"content_type":7},42,)"
                     R"({"name":"a\u00e9\"q","bytes":18446744073709551615}])";
  const auto read = swift_read_listing_page(page);
  ASSERT_TRUE(read.has_value()) << read.error();
  // The bare 42 still takes a place, so the indexes below match the positions in the page. This
  // must be an ASSERT, since a shorter result would make the indexing undefined.
  ASSERT_EQ(read->size(), 5u);
  const auto& file = (*read)[0];
  EXPECT_EQ(file.name, "a/b.txt");
  EXPECT_EQ(file.bytes, 12u);
  EXPECT_EQ(file.content_type, "text/plain");
  EXPECT_EQ(file.last_modified, "2024-05-01T13:45:01.123456");
  EXPECT_EQ(file.subdir, std::nullopt);
  EXPECT_EQ((*read)[1].subdir, "a/c/");
  EXPECT_EQ((*read)[1].name, std::nullopt);
  // A size below zero and a type that is no text are none.
  EXPECT_EQ((*read)[2].bytes, std::nullopt);
  EXPECT_EQ((*read)[2].content_type, std::nullopt);
  // An element that is no object has no members.
  EXPECT_EQ((*read)[3].name, std::nullopt);
  EXPECT_EQ((*read)[4].name, "a\u00e9\"q");
  // The largest 64-bit value has to come through exactly; a signed integer cannot hold it and a
  // double would round it.
  EXPECT_EQ((*read)[4].bytes, UINT64_MAX);

  // Three kinds of refusal: valid JSON that is an object, text that is not JSON, and a list cut
  // off before its closing bracket. The last must not pass as a shorter listing.
  for (std::string text :
       {std::string(R"({"name":"x"})"), std::string("<html>"), std::string(R"([{"name":"x"})")}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(swift_read_listing_page(text).has_value());
  }
  std::string object = R"({"name":"x"})";
  EXPECT_EQ(swift_read_listing_page(object).error(), "it is not a list");
}

// The digits after the point are a fraction of a second: ".5" is 500000000 ns, not 5. Digits past
// the ninth are cut, not rounded. A plus sign may lead the whole number but not the fraction.
// Twenty nines do not fit in 64 bits and give nullopt, not a wrapped time.
TEST(SwiftTimes, StoredModificationTimes) {
  const auto at = [](std::int64_t s, std::int64_t ns) {
    return core::FileTime(seconds(s) + nanoseconds(ns));
  };
  const std::pair<const char*, std::optional<core::FileTime>> cases[] = {
      {"1700000000.5", at(1700000000, 500000000)},
      {"1700000000", at(1700000000, 0)},
      {"1700000000.1234567891", at(1700000000, 123456789)},
      {"+1700000000.000000001", at(1700000000, 1)},
      {"0.000000000", at(0, 0)},
      {"abc.5", std::nullopt},
      {"1700000000.+5", std::nullopt},
      {"1700000000.5x", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, time] : cases) EXPECT_EQ(swift_parse_mtime(text), time) << text;
}

TEST(SwiftSegments, NamesAndTheManifest) {
  std::array<std::uint8_t, 16> random{};
  // Multiplying by 17 gives 00, 11, 22 up to ff, as 15 * 17 = 255 still fits in a byte.
  for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<std::uint8_t>(i * 17);
  // The nanoseconds sit just below the next second to show that the name cuts the time: it says
  // 134501, not 134502.
  const core::FileTime now = utc(2024, 5, 1, 13, 45, 1, 999999999ns);
  // base64url of 00 11 22 ... ff without "=".
  EXPECT_EQ(swift_segment_prefix("docs/a b.pdf", false, now, random),
            "docs/a b.pdf/2024-05-01-134501-ABEiM0RVZneImaq7zN3u_w");
  EXPECT_EQ(swift_segment_prefix("k", true, now, random),
            ".file-segments/k/2024-05-01-134501-ABEiM0RVZneImaq7zN3u_w");
  // Eight digits with leading zeros make the order by name the order of the parts, which matters
  // because Swift joins the segments of a manifest prefix in name order.
  EXPECT_EQ(swift_segment_name("k/p", 0), "k/p/00000000");
  EXPECT_EQ(swift_segment_name("k/p", 12345678), "k/p/12345678");
  EXPECT_EQ(swift_segment_container("photos", false), "photos_segments");
  EXPECT_EQ(swift_segment_container("photos", true), "photos");
  // Container and prefix are escaped but the slashes stay, so the first slash still marks where
  // the container ends. Parsing splits there and leaves "x/2024-p" whole within the prefix.
  EXPECT_EQ(swift_manifest_value("my photos_segments", "caf\xC3\xA9 x/2024-p"),
            "my%20photos_segments/caf%C3%A9%20x/2024-p");
  EXPECT_EQ(swift_parse_manifest("my%20photos_segments/caf%C3%A9%20x/2024-p"),
            (SwiftSegments{"my photos_segments", "caf\xC3\xA9 x/2024-p"}));
  // An empty prefix parses without complaint; the ownership check in the next test is what rejects
  // it.
  EXPECT_EQ(swift_parse_manifest("c_segments/"), (SwiftSegments{"c_segments", ""}));
  EXPECT_EQ(swift_parse_manifest("no-slash"), std::nullopt);
}

// Deleting goes by prefix, so a prefix that is too short takes other objects along. For "docs/a"
// in "c", the prefix must go on past "docs/a/" in "c_segments", or past ".file-segments/docs/a/"
// in "c" itself. Without that marker folder, names in "c" could be ordinary objects.
TEST(SwiftSegments, OnlyThisProgramsLayoutIsEverDeleted) {
  struct Case {
    SwiftSegments segments;
    bool owned;
  };
  const Case cases[] = {
      {{"c_segments", "docs/a/2024-05-01-134501-xyz"}, true},
      {{"c", ".file-segments/docs/a/2024-05-01-134501-xyz"}, true},
      {{"c_segments", "docs/a"}, false},   // would join docs/a2-thesis.pdf too
      {{"c_segments", "docs/a/"}, false},  // every upload of the name at once
      {{"c_segments", ""}, false},         // the whole container
      {{"c", "docs/a/2024-05-01-134501-xyz"}, false},
      {{"other_segments", "docs/a/2024-05-01-134501-xyz"}, false},
      {{"c_segments", "docs/ab/2024"}, false},
      {{"c", ".file-segments/docs/a"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(swift_owns_segments(c.segments, "c", "docs/a"), c.owned)
        << c.segments.container << " " << c.segments.prefix;
  }
}

// Only the host is compared, without port or path, and the suffix must stand at its very end. Each
// suffix starts with a dot, which is why the bare domain does not match.
TEST(SwiftSegments, SingleContainerHostsByTheirSuffix) {
  constexpr std::string_view suffixes[] = {".storage.example.net", ".files.example.org"};
  const std::pair<const char*, bool> cases[] = {
      {"https://auth.storage.example.net/v1.0", true},
      {"https://eu.files.example.org:5000/v3", true},
      {"https://storage.example.net/v1.0", false},  // the bare domain
      {"https://auth.storage.example.net.evil.com/v1.0", false},
      {"not a url", false},
  };
  for (const auto& [url, single] : cases) {
    EXPECT_EQ(swift_single_container_host(url, suffixes), single) << url;
  }
  // The same URL matched with the test's own list above, so the answer depends on the list passed
  // in; the built-in one does not cover this example host.
  EXPECT_FALSE(swift_single_container_host("https://auth.storage.example.net/v1.0",
                                           kSingleContainerHostSuffixes));
}

}  // namespace
}  // namespace quillon::engine::cloud::swift
