// The pure pieces of the WebDAV backend as tables: URLs and child names, the multistatus
// reader, the site's address, headers and chunk size, the SharePoint sign-in helpers, and the
// WebHDFS path segments.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "core/protocol.hpp"
#include "engine/cloud/hdfs/paths.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/webdav/backend.hpp"
#include "engine/cloud/webdav/multistatus.hpp"
#include "engine/cloud/webdav/site_settings.hpp"
#include "engine/cloud/webdav/urls.hpp"
#include "engine/cloud/webdav/xml.hpp"

namespace quillon::engine::cloud::webdav {
namespace {

// Calls the helpers directly with literal input and compares their results, so no server takes
// part. Many tests hold a table of inputs and expected results, and the loop below it puts the
// input or the case's name into the failure message, which tells the rows apart. The URL tests
// follow names out as percent-encoded segments and back through decoding, while the multistatus
// tests build their XML from three string helpers that nest in one another. The tests share just
// this constant and those helpers, and none relies on another having run.
constexpr std::string_view kBase = "https://dav.example.com/remote.php/dav/files/u/";

TEST(WebDavUrls, FoldersAndItemsBelowTheRoot) {
  // With no segments the folder URL and the item URL are both the base itself, so the root needs
  // no special case and gains no second "/".
  EXPECT_EQ(cloud_folder_url(kBase, {}), kBase);
  EXPECT_EQ(cloud_item_url(kBase, {}, false), kBase);
  EXPECT_EQ(cloud_folder_url(kBase, {"My Files", "caf\xC3\xA9"}),
            std::string(kBase) + "My%20Files/caf%C3%A9/");
  // A literal "%" must leave as "%25"; sent bare, "100%.txt" would hold a broken escape. The last
  // argument says whether the item is a folder, and only a folder's URL gets the closing "/".
  EXPECT_EQ(cloud_item_url(kBase, {"a", "100%.txt"}, false), std::string(kBase) + "a/100%25.txt");
  EXPECT_EQ(cloud_item_url(kBase, {"a", "b"}, true), std::string(kBase) + "a/b/");
  // A segment comes back from an href as it went out.
  const std::string url = cloud_item_url(kBase, {"My Files", "caf\xC3\xA9 x.txt"}, false);
  // cloud_url_path drops the scheme and host and leaves the path encoded; decoding it then yields
  // the base path followed by the names as they were given.
  EXPECT_EQ(webdav_decode_path(cloud_url_path(url)),
            "/remote.php/dav/files/u/My Files/caf\xC3\xA9 x.txt");
}

TEST(WebDavUrls, ChildNamesOfAFolder) {
  // The hrefs here are paths that are already decoded. A child may come with or without its
  // closing "/", and both forms give the same name. "/dav/files/ux" starts with the folder's path
  // minus its slash, so a prefix test that ignored the slash would wrongly take it for something
  // below the folder.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/dav/files/u", std::nullopt},   // the folder itself
      {"/dav/files/u/", std::nullopt},  // the folder itself, with its "/"
      {"/dav/files/u/x/", "x"},           {"/dav/files/u/x", "x"},
      {"/dav/files/u/x/y", std::nullopt},  // too deep
      {"/dav/files/ux", std::nullopt},     // not below the folder
      {"/other/x", std::nullopt},
  };
  for (const auto& [href, name] : cases) {
    EXPECT_EQ(webdav_child_name("/dav/files/u/", href), name) << href;
  }
}

TEST(WebDavUrls, DecodingKeepsWhatIsNotAnEscape) {
  // An escape needs two hex digits: "%zz", "%4" at the end and a lone "%" stay as text. The byte
  // from "%FF" is not valid UTF-8 and turns into the replacement character U+FFFD (EF BF BD).
  // "%2f" becomes a real "/", so after decoding it can't be told from a separator.
  const std::pair<const char*, const char*> cases[] = {
      {"/a%20b", "/a b"}, {"/%C3%A9", "/\xC3\xA9"},  {"/100%zz", "/100%zz"}, {"/end%4", "/end%4"},
      {"/%", "/%"},       {"/%FF", "/\xEF\xBF\xBD"}, {"/x%2fy", "/x/y"},
  };
  for (const auto& [text, decoded] : cases) EXPECT_EQ(webdav_decode_path(text), decoded) << text;
}

TEST(WebDavUrls, NextcloudUploadPlaces) {
  // The uploads place is found from "/dav/files/" and the one segment after it, the user. Folders
  // below the user are dropped, the port stays, and the user's escapes are kept as they stand.
  // Without a user segment, or without "files", there is no such place and the result is empty.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://h/remote.php/dav/files/user1/Documents/",
       "https://h/remote.php/dav/uploads/user1/"},
      {"http://h:8080/dav/files/u%20x/", "http://h:8080/dav/uploads/u%20x/"},
      {"https://h/remote.php/dav/files/", std::nullopt},
      {"https://h/remote.php/webdav/", std::nullopt},
  };
  for (const auto& [base, uploads] : cases) EXPECT_EQ(webdav_uploads_url(base), uploads) << base;

  // 25 MiB in chunks of 10 MiB.
  EXPECT_EQ(webdav_chunk_name(0, 10485759), "000000000000000-000000010485759");
  // Both ends are inclusive byte offsets: 25 MiB is 26214400 bytes, so the third chunk starts at 2
  // * 10485760 = 20971520 and ends at 26214399. Padding to 15 digits makes the order of the names
  // the order of the bytes.
  EXPECT_EQ(webdav_chunk_name(20971520, 26214399), "000000020971520-000000026214399");

  // One target, two uploads: the same readable prefix, never the same folder.
  const std::string first = webdav_upload_folder_name("a/b.bin");
  const std::string second = webdav_upload_folder_name("a/b.bin");
  EXPECT_TRUE(first.starts_with("rclone-chunked-upload-")) << first;
  EXPECT_TRUE(first.ends_with("/"));
  // The first 54 characters are the 22 of "rclone-chunked-upload-" and 32 more that depend on the
  // target's path. What follows them differs from call to call, which keeps two uploads of one
  // file apart.
  EXPECT_EQ(first.substr(0, 54), second.substr(0, 54));
  EXPECT_NE(first, second);
  EXPECT_NE(first.substr(0, 54), webdav_upload_folder_name("a/c.bin").substr(0, 54));
}

TEST(WebDavPropfind, BodiesByServerType) {
  ASSERT_TRUE(webdav_propfind_body("other"));
  // The sizes pin the length of the request text, so adding or dropping a property in a body must
  // be matched here.
  EXPECT_EQ(webdav_propfind_body("other")->size(), 176u);
  EXPECT_EQ(webdav_propfind_body("nextcloud")->size(), 285u);
  EXPECT_EQ(webdav_propfind_body("owncloud"), webdav_propfind_body("nextcloud"));
  // These types, and a name that isn't known, have no body at all, which is different from an
  // empty one.
  for (const char* vendor : {"sharepoint", "fastmail", "rclone", "x"}) {
    EXPECT_FALSE(webdav_propfind_body(vendor)) << vendor;
  }
  for (const char* vendor : {"other", "nextcloud"}) {
    EXPECT_TRUE(cloud_parse_xml_reply(*webdav_propfind_body(vendor))) << vendor;
  }
}

TEST(WebDavPropfind, StatusLines) {
  // The version needs "HTTP/" in capitals, though its minor number may be missing, and the reason
  // text is optional. Extra blanks are skipped. The code must be exactly three digits, so "2000"
  // fails even though it begins with 200.
  const std::pair<const char*, bool> cases[] = {
      {"HTTP/1.1 200 OK", true},
      {"HTTP/2 204", true},
      {"  HTTP/1.1   207  Multi", true},
      {"HTTP/1.1 404 Not Found", false},
      {"http/1.1 200 OK", false},
      {"HTTP/1.1 2000 OK", false},
      {"HTTP 200 OK", false},
      {"", false},
  };
  for (const auto& [line, ok] : cases) EXPECT_EQ(webdav_status_is_success(line), ok) << line;
}

// Declares the "d" prefix that the fragments of the two helpers below use, so those fragments can
// be parsed only inside this root.
std::string multistatus(std::string_view responses) {
  return fmt::format("<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\">{}</d:multistatus>",
                     responses);
}

// The href goes in unchanged, so the caller writes it percent-encoded as a server would. Several
// propstat blocks may be joined in the second argument.
std::string response(std::string_view href, std::string_view propstats) {
  return fmt::format("<d:response><d:href>{}</d:href>{}</d:response>", href, propstats);
}

std::string propstat(std::string_view status, std::string_view props) {
  return fmt::format("<d:propstat><d:prop>{}</d:prop><d:status>{}</d:status></d:propstat>", props,
                     status);
}

TEST(WebDavPropfind, ResponsesKeptAndTheirProperties) {
  constexpr std::string_view kUrl = "https://h/dav/";
  constexpr std::string_view kOk = "HTTP/1.1 200 OK";
  constexpr std::string_view kMissing = "HTTP/1.1 404 Not Found";
  struct Case {
    std::string name;
    std::string body;
    // No value means that the reader must drop the response.
    std::optional<WebDavItem> item;
  };
  const core::FileTime time =
      core::FileTime(std::chrono::sys_days(std::chrono::year(2015) / 10 / 21)) +
      std::chrono::hours(7) + std::chrono::minutes(28);
  // Properties count only from a block whose status is a success or that has no status: in "200
  // and 404 blocks" the size 7 is kept while the collection mark beside the 404 is ignored. A size
  // that isn't a plain number, such as "-1" or "12a", becomes 0 without losing the item. A
  // relative href is resolved against kUrl, so "x%25y" gives "/dav/x%y", and for another host only
  // the path is kept.
  const Case cases[] = {
      {"file with time and size",
       response("/dav/My%20File.txt",
                propstat(kOk,
                         "<d:getcontentlength>1234</d:getcontentlength><d:getlastmodified>"
                         "Wed, 21 Oct 2015 07:28:00 GMT</d:getlastmodified>")),
       WebDavItem{"/dav/My File.txt", 1234, time, false}},
      {"folder",
       response("/dav/sub/", propstat(kOk,
                                      "<d:resourcetype><d:collection/>"
                                      "</d:resourcetype>")),
       WebDavItem{"/dav/sub/", 0, std::nullopt, true}},
      {"iscollection",
       response("/dav/s", propstat(kOk,
                                   "<x:iscollection xmlns:x=\"urn:x\">1"
                                   "</x:iscollection>")),
       WebDavItem{"/dav/s", 0, std::nullopt, true}},
      {"only a 404 status", response("/dav/gone", propstat(kMissing, "")), std::nullopt},
      {"200 and 404 blocks",
       response("/dav/a", propstat(kOk, "<d:getcontentlength>+7</d:getcontentlength>") +
                              propstat(kMissing,
                                       "<d:getcontentlength/><d:resourcetype>"
                                       "<d:collection/></d:resourcetype>")),
       WebDavItem{"/dav/a", 7, std::nullopt, false}},
      {"no status at all",
       response("/dav/n",
                "<d:propstat><d:prop><d:getcontentlength>5</d:getcontentlength>"
                "</d:prop></d:propstat>"),
       WebDavItem{"/dav/n", 5, std::nullopt, false}},
      {"response status",
       "<d:response><d:href>/dav/r</d:href><d:status>HTTP/1.1 200 OK"
       "</d:status></d:response>",
       WebDavItem{"/dav/r", 0, std::nullopt, false}},
      {"minus sign",
       response("/dav/m", propstat(kOk,
                                   "<d:getcontentlength>-1"
                                   "</d:getcontentlength>")),
       WebDavItem{"/dav/m", 0, std::nullopt, false}},
      {"letter in size",
       response("/dav/l", propstat(kOk,
                                   "<d:getcontentlength>12a"
                                   "</d:getcontentlength>")),
       WebDavItem{"/dav/l", 0, std::nullopt, false}},
      {"relative href", response("x%25y", propstat(kOk, "")),
       WebDavItem{"/dav/x%y", 0, std::nullopt, false}},
      {"other host", response("http://elsewhere/p/q", propstat(kOk, "")),
       WebDavItem{"/p/q", 0, std::nullopt, false}},
      {"no href", "<d:response>" + propstat(kOk, "") + "</d:response>", std::nullopt},
      {"empty href", response("  ", propstat(kOk, "")), std::nullopt},
  };
  for (const auto& c : cases) {
    auto items = webdav_parse_multistatus(multistatus(c.body), kUrl);
    // The message is built only when the assertion fails, so the error isn't read from a good
    // result.
    ASSERT_TRUE(items) << c.name << ": " << items.error();
    if (c.item) {
      // Stops the test before front() below, which is undefined on an empty vector.
      ASSERT_EQ(items->size(), 1u) << c.name;
      EXPECT_EQ(items->front(), *c.item) << c.name;
    } else {
      EXPECT_TRUE(items->empty()) << c.name;
    }
  }
  // A multistatus with no responses is a valid, empty result and not an error.
  auto empty = webdav_parse_multistatus(multistatus(""), kUrl);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// lighttpd's reply to the PROPFIND of a folder it may not read: the folder's own response with
// only a 403. The response is dropped from the items and handed back as a refusal, with the
// status line it first gave; a child refused beside a kept folder is told apart by its path.
TEST(WebDavPropfind, ResponsesDroppedForTheirStatusAreHandedBack) {
  constexpr std::string_view kUrl = "https://h/dav/locked/";
  std::vector<WebDavRefusal> refused;
  auto items = webdav_parse_multistatus(
      multistatus(response("/dav/locked/", propstat("HTTP/1.1 403 Forbidden", "")) +
                  response("/dav/locked/kept", propstat("HTTP/1.1 200 OK", "")) +
                  response("/dav/locked/gone", propstat("HTTP/1.1 404 Not Found", "") +
                                                   propstat("HTTP/1.1 403 Forbidden", ""))),
      kUrl, &refused);
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ(items->front().path, "/dav/locked/kept");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].path, "/dav/locked/");
  EXPECT_EQ(refused[0].status, "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(refused[1].path, "/dav/locked/gone");
  // This response carried a 404 block and then a 403 block; the first one is reported.
  EXPECT_EQ(refused[1].status, "HTTP/1.1 404 Not Found");
  // The URL has no closing "/" while the refused path has one, so the comparison must not depend
  // on it.
  EXPECT_EQ(WebDavBackend::refusal_of_itself(refused, "https://h/dav/locked")->path,
            "/dav/locked/");
  EXPECT_FALSE(WebDavBackend::refusal_of_itself({refused[1]}, std::string(kUrl)));
}

TEST(WebDavPropfind, RepliesThatAreNotMultistatus) {
  EXPECT_EQ(webdav_parse_multistatus("<html><body/></html>", "https://h/").error(),
            "unexpected <html> element");
  // Only the start is compared, since the rest is the detail of the parse error.
  EXPECT_TRUE(webdav_parse_multistatus("not xml", "https://h/")
                  .error()
                  .starts_with("The server's reply isn't valid XML: "));
}

TEST(WebDavSite, BaseUrlFromTheAddress) {
  struct Case {
    core::Protocol protocol;
    const char* host;
    std::uint16_t port;
    const char* path;
    const char* url;
  };
  const Case cases[] = {
      {core::kProtocolWebDavs, "dav.example.com", 443, "/", "https://dav.example.com/"},
      {core::kProtocolWebDav, "dav.example.com", 80, "", "http://dav.example.com/"},
      {core::kProtocolWebDav, "dav.example.com", 8080, "/", "http://dav.example.com:8080/"},
      {core::kProtocolWebDavs, "h:8443/remote.php/dav/files/user1", 9999, "/",
       "https://h:8443/remote.php/dav/files/user1/"},
      {core::kProtocolWebDavs, " h/a/ ", 0, "/b/c/", "https://h/a/b/c/"},
      {core::kProtocolWebDavs, "h", 443, "my files", "https://h/my%20files/"},
      // A typed https is kept for plain WebDAV; a typed http never lowers the TLS site.
      {core::kProtocolWebDav, "https://h/x", 0, "/", "https://h/x/"},
      {core::kProtocolWebDav, "HTTPS://h", 0, "/", "https://h/"},
      {core::kProtocolWebDavs, "http://h/", 0, "/", "https://h/"},
      {core::kProtocolWebDav, "dav://h", 0, "/", "http://h/"},
  };
  for (const auto& c : cases) {
    core::Server site;
    site.protocol = c.protocol;
    site.host = c.host;
    site.port = c.port;
    core::server_set_extra_setting(site, "path", c.path);
    auto url = webdav_base_url(site);
    ASSERT_TRUE(url) << c.host << ": " << url.error();
    EXPECT_EQ(*url, c.url) << c.host;
  }
  core::Server bad;
  bad.protocol = core::kProtocolWebDavs;
  // Blanks around a host are trimmed, as in the table above, but one inside it makes the address
  // invalid.
  bad.host = "exa mple";
  EXPECT_TRUE(webdav_base_url(bad).error().starts_with("Invalid server address exa mple: "));
}

TEST(WebDavSite, ExtraHeaders) {
  using Pairs = std::vector<HeaderPair>;
  auto two = webdav_extra_headers(" X-Key, abc ,X-Other,1");
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (Pairs{{"X-Key", "abc"}, {"X-Other", "1"}}));
  // A blank setting is a good result with no pairs, not an error.
  EXPECT_EQ(webdav_extra_headers("  "), Pairs{});
  // The final comma in "X-Key,abc," leaves a third, empty piece, so the pieces no longer pair up.
  // Control characters are refused in values, above all the line break, which would end the
  // header's line in HTTP/1.1 and begin a new one. A tab and bytes above ASCII pass, as the checks
  // after the loop show.
  const std::pair<const char*, const char*> refusals[] = {
      {"X-Key,abc,", "Extra HTTP headers must come in name,value pairs"},
      {"X Key,abc", "Invalid header name X Key"},
      {"X-Test,a\nb", "Invalid value for the header X-Test"},
      {"X-Test,a\x7F", "Invalid value for the header X-Test"},
      {"X-Test,a\x01", "Invalid value for the header X-Test"},
  };
  for (const auto& [setting, message] : refusals) {
    EXPECT_EQ(webdav_extra_headers(setting).error(), message) << setting;
  }
  EXPECT_TRUE(webdav_header_pair("X-Test", "a b\tc"));
  EXPECT_TRUE(webdav_header_pair("X-Test", "caf\xC3\xA9"));
}

TEST(WebDavSite, ChunkSize) {
  // The setting counts MiB, so "10" gives 10 * 1048576 = 10485760 bytes, and text that can't be
  // read as such a count falls back to that same 10 MiB. 17592186044416 is 2^44: shifted by 20
  // bits it would wrap to 0 in 64 bits. The 20-digit value doesn't fit 64 bits at all and counts
  // as unreadable.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"0", 0},
      {"10", 10485760},
      {" +3 ", 3145728},
      {"abc", 10485760},
      {"-1", 10485760},
      {"", 10485760},
      // Large values stop at the largest chunk the server takes instead of wrapping around.
      {"17592186044416", kMaxNextcloudChunkMiB << 20},
      {"99999999999999999999", 10485760},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(webdav_chunk_size(text), bytes) << text;
}

TEST(SharePoint, TokenServiceByTheHostsLastLabel) {
  EXPECT_EQ(sharepoint_token_service("contoso.sharepoint.com"),
            "https://login.microsoftonline.com/extSTS.srf");
  EXPECT_EQ(sharepoint_token_service("x.sharepoint.cn"),
            "https://login.chinacloudapi.cn/extSTS.srf");
  for (const char* host : {"x.sharepoint.us", "x.sharepoint.de"}) {
    EXPECT_TRUE(sharepoint_token_service(host)) << host;
  }
  // "com.example" holds a known label, but not as the last one.
  for (const char* host : {"localhost", "x.example.net", "com.example", ""}) {
    EXPECT_FALSE(sharepoint_token_service(host)) << host;
  }
}

TEST(SharePoint, SignInCookiesOfAReply) {
  HttpHeaders headers;
  headers.add("Set-Cookie", "FedAuth=1; path=/; secure");
  headers.add("Set-Cookie", "fedauth=no");
  headers.add("Set-Cookie", "other=3");
  headers.add("Set-Cookie", "rtFa=caf\xC3\xA9");  // not visible ASCII
  headers.add("set-cookie", "rtFa=2; path=/");
  headers.add("Set-Cookie", "FedAuth=");
  // The header's name matches in either case, the cookie's name only as written, so "fedauth" is
  // left out. Attributes after the first ";" are cut off. A cookie with an empty value and a
  // repeated name are both kept, in the order of the reply.
  EXPECT_EQ(sharepoint_auth_cookies(headers),
            (std::vector<std::string>{"FedAuth=1", "rtFa=2", "FedAuth="}));
}

TEST(SharePoint, XmlEscapesAndFaultTexts) {
  auto fault = cloud_parse_xml_reply(
      "<S:Envelope xmlns:S=\"s\"><S:Body><S:Fault><S:Code><S:Value>S:Sender</S:Value>"
      "<S:Subcode><S:Value>wst:FailedAuthentication</S:Value></S:Subcode></S:Code>"
      "<S:Reason><S:Text xml:lang=\"en\"> Authentication Failure </S:Text></S:Reason>"
      "</S:Fault></S:Body></S:Envelope>");
  ASSERT_TRUE(fault);
  // Names match without their prefix. Of the two Value elements only the first is returned, the
  // blanks around the reason are trimmed, and "text", which has no element here, adds nothing.
  EXPECT_EQ(soap_fault_texts(fault->root(), {"Value", "Text", "text"}),
            (std::vector<std::string>{"S:Sender", "Authentication Failure"}));
  EXPECT_EQ(xml_local_name(xml_find_element(fault->root(), "Subcode")), "Subcode");
  // An element that isn't there gives a result that tests false, so callers can check it before
  // reading.
  EXPECT_FALSE(xml_find_element(fault->root(), "BinarySecurityToken"));
}

TEST(Hdfs, PathSegments) {
  using Segments = std::vector<std::string>;
  // Each segment is percent-encoded by itself, and the empty pieces from a leading, doubled or
  // closing "/" are dropped. The root and an empty path therefore both have no segments.
  EXPECT_EQ(hdfs::hdfs_path_segments("/a b//c/"), (Segments{"a%20b", "c"}));
  EXPECT_EQ(hdfs::hdfs_path_segments("/"), Segments{});
  EXPECT_EQ(hdfs::hdfs_path_segments(""), Segments{});
}

}  // namespace
}  // namespace quillon::engine::cloud::webdav
