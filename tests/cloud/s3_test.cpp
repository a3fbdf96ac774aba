// The S3 backend's own rules (settings, addressing, error replies, listing pages, part sizes)
// and, against the fake HTTP service, what s3rver cannot show: region discovery, busy parts,
// error documents under status 200, a missing ETag, a range the server ignores.
#include "engine/cloud/s3/s3.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "cloud_fixture.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/storj/storj.hpp"
#include "engine/cloud/upload_session.hpp"
#include "support/partial_download.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::cloud::testing {
namespace {

namespace fs = std::filesystem;
using s3::S3Config;

// Builds a site from the text settings a user would enter. Port 0 leaves the port to the host's
// URL or to the scheme.
core::Server s3_site(std::string host, std::uint16_t port = 0,
                     std::map<std::string, std::string> settings = {}) {
  core::Server site;
  site.protocol = core::kProtocolS3;
  site.host = std::move(host);
  site.port = port;
  for (auto& [key, value] : settings) core::server_set_extra_setting(site, key, value);
  return site;
}

TEST(S3ConfigTest, EndpointRegionAndProviderDefaults) {
  // The rows fix these rules. Without a scheme https is used. Port 443 is left out of the host,
  // 8443 is appended, and a port in the URL wins over the site's. A regional AWS host decides the
  // region over the setting, so "x" becomes ap-south-1, while the global host keeps the setting,
  // trimmed. An AWS name with a port of its own does not count as an AWS host.
  const struct {
    std::string name;
    core::Server site;
    std::string scheme, host, region;
    bool aws_host, path_style, list_v1;
  } cases[] = {
      {"no scheme", s3_site("s3.example.com"), "https", "s3.example.com", "us-east-1", false, false,
       false},
      {"http and port", s3_site("http://minio.lan:9000", 0, {{"provider", "Minio"}}), "http",
       "minio.lan:9000", "us-east-1", false, true, false},
      {"site port 443", s3_site("h.example", 443), "https", "h.example", "us-east-1", false, false,
       false},
      {"site port 8443", s3_site("h.example", 8443), "https", "h.example:8443", "us-east-1", false,
       false, false},
      {"URL port wins", s3_site("https://h.example:9443", 8443), "https", "h.example:9443",
       "us-east-1", false, false, false},
      {"AWS global keeps region", s3_site("s3.amazonaws.com", 0, {{"region", " eu-west-1 "}}),
       "https", "s3.amazonaws.com", "eu-west-1", true, false, false},
      {"AWS regional host", s3_site("s3.ap-south-1.amazonaws.com", 443, {{"region", "x"}}), "https",
       "s3.ap-south-1.amazonaws.com", "ap-south-1", true, false, false},
      {"AWS host with a port", s3_site("s3.amazonaws.com", 9000), "https", "s3.amazonaws.com:9000",
       "us-east-1", false, false, false},
      {"Minio false, named host",
       s3_site("m.lan", 0, {{"provider", "Minio"}, {"force_path_style", "false"}}), "https",
       "m.lan", "us-east-1", false, false, false},
      {"Minio false, IPv4",
       s3_site("10.0.0.1:9000", 0, {{"provider", "Minio"}, {"force_path_style", "0"}}), "https",
       "10.0.0.1:9000", "us-east-1", false, true, false},
      {"IPv6 literal", s3_site("http://[::1]:9000"), "http", "[::1]:9000", "us-east-1", false, true,
       false},
      {"localhost", s3_site("localhost"), "https", "localhost", "us-east-1", false, true, false},
      {"Wasabi forced",
       s3_site("w.example", 0, {{"provider", "Wasabi"}, {"force_path_style", "1"}}), "https",
       "w.example", "us-east-1", false, true, false},
      {"AWS list v1", s3_site("s3.amazonaws.com", 0, {{"list_version", "1"}}), "https",
       "s3.amazonaws.com", "us-east-1", true, false, true},
      {"Ceph list v2", s3_site("c.example", 0, {{"provider", "Ceph"}, {"list_version", "2"}}),
       "https", "c.example", "us-east-1", false, true, false},
  };
  for (const auto& c : cases) {
    // On path style: Minio has it by default and "false" turns it off for a named host, but IP
    // addresses and localhost keep it whatever the setting says, since a bucket name cannot be put
    // in front of an IP address. "Other" rows without a provider stay off it.
    auto config = s3::s3_config_from_site(c.site);
    ASSERT_TRUE(config) << c.name << ": " << config.error().message;
    EXPECT_EQ(config->scheme, c.scheme) << c.name;
    EXPECT_EQ(config->host, c.host) << c.name;
    EXPECT_EQ(config->region, c.region) << c.name;
    EXPECT_EQ(config->aws_host, c.aws_host) << c.name;
    EXPECT_EQ(config->force_path_style, c.path_style) << c.name;
    EXPECT_EQ(config->list_objects_v1, c.list_v1) << c.name;
  }
}

TEST(S3ConfigTest, SizesBucketAndRefusedEndpoints) {
  constexpr std::uint64_t MiB = s3::kMiB;
  // A chunk size of 1 MiB is raised to 5 MiB, the smallest part S3 accepts apart from the last
  // one. The bucket loses the spaces and slashes around it, and the cutoff shows its default.
  auto any =
      s3::s3_config_from_site(s3_site("h", 0, {{"chunk_size", "1"}, {"bucket", " /photos/ "}}));
  ASSERT_TRUE(any);
  EXPECT_EQ(any->chunk_size, 5 * MiB);
  EXPECT_EQ(any->upload_cutoff, 200 * MiB);
  EXPECT_EQ(any->bucket, "photos");
  // For Storj 63 MiB is raised to 64 MiB. A cutoff of 9999 MiB is held to 5 GiB, the most that S3
  // takes in a single PUT.
  auto storj = s3::s3_config_from_site(
      s3_site("h", 0, {{"provider", "Storj"}, {"chunk_size", "63"}, {"upload_cutoff", "9999"}}));
  ASSERT_TRUE(storj);
  EXPECT_EQ(storj->chunk_size, 64 * MiB);
  EXPECT_EQ(storj->upload_cutoff, 5ull << 30);
  // No file is larger than UINT64_MAX, so this cutoff keeps uploads for this provider out of the
  // multipart road.
  auto fastly = s3::s3_config_from_site(s3_site("h", 0, {{"provider", "Fastly"}}));
  EXPECT_EQ(fastly->upload_cutoff, UINT64_MAX);
  // A lower limit on the number of parts means larger parts for big files;
  // PartSizeKeepsWithinTheLimit has a row with 1000.
  EXPECT_EQ(s3::s3_config_from_site(s3_site("h", 0, {{"provider", "Scaleway"}}))->max_parts, 1000u);
  EXPECT_TRUE(s3::s3_config_from_site(s3_site("h", 0, {{"provider", "Zata"}}))->hash_file_payloads);
  EXPECT_FALSE(
      s3::s3_config_from_site(s3_site("h", 0, {{"provider", "Ceph"}}))->url_encoded_listing);

  // An endpoint of blanks counts as none and gets its own sentence, while a scheme without a host
  // is reported as invalid together with the text entered.
  EXPECT_EQ(s3::s3_config_from_site(s3_site("  ")).error().message,
            "Enter the endpoint of your S3 service.");
  EXPECT_TRUE(s3::s3_config_from_site(s3_site("http://"))
                  .error()
                  .message.starts_with("Invalid endpoint http://"));
}

TEST(S3RequestTest, AddressingEncodingAndSignedHeaders) {
  S3Config path_style;
  path_style.host = "minio.lan:9000";
  path_style.force_path_style = true;
  path_style.access_key_id = "AK";
  path_style.secret_access_key = "SK";
  // The host is left unset because an AWS address is built from the region of the request:
  // s3.eu-west-1.amazonaws.com for eu-west-1.
  S3Config aws;
  aws.aws_host = true;
  aws.access_key_id = "AK";
  aws.secret_access_key = "SK";
  aws.session_token = "TOKEN";
  // A copy that still holds the two keys, so the check below shows that the anonymous flag alone
  // stops the signing.
  S3Config anonymous = path_style;
  anonymous.anonymous = true;
  // This is 2024-01-31 23:59:59 UTC, the last second of a month. A time read in another zone or
  // rounded up would change the date in the headers and in the signature's scope.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1706745599));
  const struct {
    std::string name;
    const S3Config* config;
    std::string region, bucket, key;
    std::vector<QueryParam> query;
    std::string url;
  } cases[] = {
      {"dotted bucket",
       &aws,
       "us-east-1",
       "my.bucket",
       "a/b.txt",
       {},
       "https://s3.us-east-1.amazonaws.com/my.bucket/a/b.txt"},
      {"virtual host",
       &aws,
       "eu-west-1",
       "photos",
       "",
       {},
       "https://photos.s3.eu-west-1.amazonaws.com/"},
      {"key encoding",
       &path_style,
       "us-east-1",
       "b",
       "dir/a b+c.txt",
       {{"x", "a/b"}, {"uploads", ""}},
       "https://minio.lan:9000/b/dir/a%20b%2Bc.txt?uploads=&x=a%2Fb"},
      {"upper-case bucket",
       &aws,
       "us-east-1",
       "Photos",
       "k",
       {},
       "https://s3.us-east-1.amazonaws.com/Photos/k"},
      {"service root", &path_style, "us-east-1", "", "", {}, "https://minio.lan:9000/"},
      {"bucket alone",
       &anonymous,
       "us-east-1",
       "b",
       "",
       {{"max-keys", "1"}},
       "https://minio.lan:9000/b?max-keys=1"},
  };
  // A bucket goes into the host name only if it fits there as one label. "my.bucket" would add a
  // level that a wildcard certificate doesn't cover, and "Photos" has an upper-case letter that
  // host names don't keep, so both go into the path. In a key the slash stays and "+" becomes %2B;
  // in a query value the slash is encoded too. Parameters come out sorted, and an empty one keeps
  // its "=", as the signature's canonical form wants.
  for (const auto& c : cases) {
    s3::S3Request request;
    request.bucket = c.bucket;
    request.key = c.key;
    request.query = c.query;
    // The signature is computed over a header value with its spaces trimmed and collapsed, but
    // that form must not replace the value that is sent.
    request.headers.emplace_back("x-amz-meta-note", "  two  spaces ");
    auto wire = s3::s3_wire_request(*c.config, c.region, request, "UNSIGNED-PAYLOAD", now);
    EXPECT_EQ(wire.url, c.url) << c.name;
    std::map<std::string, std::string> headers(wire.headers.begin(), wire.headers.end());
    EXPECT_EQ(headers["x-amz-meta-note"], "  two  spaces ") << c.name << ": sent unchanged";
    // An anonymous request carries just the header the caller gave: no date, no payload hash and
    // no Authorization. The checks that follow are for signed requests.
    if (c.config->anonymous) {
      EXPECT_EQ(wire.headers.size(), 1u) << c.name;
      continue;
    }
    EXPECT_EQ(headers["x-amz-date"], "20240131T235959Z");
    EXPECT_EQ(headers["x-amz-content-sha256"], "UNSIGNED-PAYLOAD");
    // Authorization has to be the last header, since the signature covers the ones before it, and
    // the next line takes it from the back.
    EXPECT_EQ(wire.headers.back().first, "Authorization");
    const std::string& auth = wire.headers.back().second;
    EXPECT_NE(auth.find("/20240131/" + c.region + "/s3/aws4_request"), std::string::npos) << auth;
    // The signed names are in lower case, sorted and joined by semicolons. A session token adds
    // its own header, which sorts behind x-amz-meta-note.
    const std::string signed_headers = c.config->session_token.empty()
                                           ? "host;x-amz-content-sha256;x-amz-date;x-amz-meta-note"
                                           : "host;x-amz-content-sha256;x-amz-date;x-amz-meta-"
                                             "note;x-amz-security-token";
    // The comma closes the list, so a longer list that merely begins with these names does not
    // match.
    EXPECT_NE(auth.find("SignedHeaders=" + signed_headers + ","), std::string::npos) << auth;
    EXPECT_EQ(headers.contains("x-amz-security-token"), !c.config->session_token.empty());
  }
}

TEST(S3RequestTest, ObjectHeadersEscapeTagTextAndTimes) {
  S3Config config;
  // A default config without a time adds nothing, so an upload with default settings carries no
  // needless headers.
  auto none = s3::s3_add_object_headers({}, config, std::nullopt);
  EXPECT_TRUE(none.headers.empty());
  config.storage_class = "STANDARD_IA";
  config.acl = "private";
  config.server_side_encryption = "AES256";
  // A KMS key is set along with AES256 on purpose: the list below has no key header, because the
  // key belongs to the encryption "aws:kms" alone.
  config.sse_kms_key_id = "key";
  // The time has a fraction that ends in zeros. The text has to keep nine digits after the point,
  // 1700000000.123456700, so that it reads back as the same time.
  const core::FileTime time(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(123456700));
  auto all = s3::s3_add_object_headers({}, config, time);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"x-amz-storage-class", "STANDARD_IA"},
      {"x-amz-acl", "private"},
      {"x-amz-server-side-encryption", "AES256"},
      {"x-amz-meta-mtime", "1700000000.123456700"}};
  EXPECT_EQ(all.headers, want);
  // With aws:kms the same key id is sent, as the last header.
  config.server_side_encryption = "aws:kms";
  EXPECT_EQ(s3::s3_add_object_headers({}, config, std::nullopt).headers.back().second, "key");

  // A time before 1970 is written as zero and not as a negative number. In the other direction
  // blanks around the number are allowed, and ".5" means 500 milliseconds.
  EXPECT_EQ(cloud_mtime_text(core::FileTime(std::chrono::seconds(-5))), "0.000000000");
  EXPECT_EQ(cloud_parse_mtime(" 1700000000.5 "),
            core::FileTime(std::chrono::milliseconds(1700000000500)));
  EXPECT_FALSE(cloud_parse_mtime("soon"));
  // "1e300" does parse as a number but lies far beyond what a file time can hold, so it has to be
  // refused before it is converted.
  EXPECT_FALSE(cloud_parse_mtime("1e300"));

  // Takes the text of the first matching tag just as it stands, entities included. An
  // empty-element tag or one that is not closed gives nothing. The multipart test relies on the
  // raw text: the upload id U&amp;1 goes back to the server as U%26amp%3B1.
  EXPECT_EQ(s3::xml_tag_text("<E><Code>X</Code><Code>Y</Code></E>", "Code"), "X");
  EXPECT_EQ(s3::xml_tag_text("<Code>&amp;</Code>", "Code"), "&amp;");
  EXPECT_FALSE(s3::xml_tag_text("<Code/>", "Code"));
  EXPECT_FALSE(s3::xml_tag_text("<Code>open", "Code"));

  // Decoding turns "+" and %20 into spaces and %2F into a slash, and leaves "%zz" alone, as it is
  // no hex pair. Without the flag the name is returned unchanged, since there a "+" is a real
  // plus.
  EXPECT_EQ(s3::s3_decode_listing_name(true, "a+b%20c%2Fd%zz%C3%A9"), "a b c/d%zz\xc3\xa9");
  EXPECT_EQ(s3::s3_decode_listing_name(false, "a+b%20"), "a+b%20");
}

class S3ErrorTest : public CloudTest {};

TEST_F(S3ErrorTest, ReportedByCodeElseByStatus) {
  // The error code decides before the status does: of the three 403 replies with a known cause,
  // SignatureDoesNotMatch is final while AccessDenied and InvalidObjectState are plain failures,
  // and a 400 with RequestTimeTooSkewed is final too. Without a code the status decides: 401 is
  // final, 429 and 599 give TimedOut. An empty last column means that the sentence is not checked.
  const struct {
    std::uint16_t status;
    std::string body;
    CommandResult kind;
    std::string line;
  } cases[] = {
      {503, "<Error><Code>SlowDown</Code><Message>Reduce</Message></Error>",
       CommandResult::TimedOut, "The server returned 503 Service Unavailable: SlowDown - Reduce"},
      {403, "<Error><Code>SignatureDoesNotMatch</Code></Error>", CommandResult::FailedFinal,
       "The server returned 403 Forbidden: SignatureDoesNotMatch"},
      {403, "<Error><Code>AccessDenied</Code><Message>no</Message></Error>", CommandResult::Failed,
       "The server returned 403 Forbidden: AccessDenied - no"},
      {400, "<Error><Code>RequestTimeTooSkewed</Code></Error>", CommandResult::FailedFinal, ""},
      {500, "<Error><Code>InternalError</Code></Error>", CommandResult::TimedOut, ""},
      {404, "<Error><Code>NoSuchKey</Code></Error>", CommandResult::Failed,
       "The server returned 404 Not Found: NoSuchKey"},
      {401, "", CommandResult::FailedFinal, "The server returned 401 Unauthorized"},
      {429, "not xml", CommandResult::TimedOut, ""},
      {599, "", CommandResult::TimedOut, "The server returned 599 <unknown status code>"},
      {403, "<Error><Code>InvalidObjectState</Code></Error>", CommandResult::Failed, ""},
  };
  for (const auto& c : cases) {
    const auto ctx = context();
    EXPECT_EQ(s3::s3_report_error(ctx, c.status, c.body), c.kind) << c.body;
    // log_texts() gives the lines since it was last called, so front() is the first line of this
    // case and not of an earlier one.
    const auto lines = log_texts();
    ASSERT_FALSE(lines.empty());
    if (!c.line.empty()) {
      EXPECT_EQ(lines.front(), c.line);
    }
    // The hint about archived objects comes in addition to the service's own message, so it is
    // looked for at the end of the log.
    if (c.body.find("InvalidObjectState") != std::string::npos) {
      EXPECT_EQ(lines.back(),
                "This object is archived (for example in Glacier); restore it first.");
    }
  }
}

TEST(S3ListingTest, PagesTokensAndSizes) {
  // The second argument says that the names in the page are URL-encoded. The sizes are odd on
  // purpose: a plus sign, a minus sign, an exponent and an empty tag.
  auto v2 = s3::s3_parse_list_page(
      "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>T2</"
      "NextContinuationToken>"
      "<Contents><Key>a%2Bb+c</Key><Size>+12</Size><LastModified>2024-01-31T23:59:59.000Z</"
      "LastModified></Contents>"
      "<Contents><Key>n</Key><Size>-12</Size></Contents><Contents><Key>e</Key><Size>1e3</Size></"
      "Contents>"
      "<Contents><Key>f</Key><Size></Size></Contents>"
      "<CommonPrefixes><Prefix>d%20x/</Prefix></CommonPrefixes></ListBucketResult>",
      true);
  ASSERT_TRUE(v2) << v2.error();
  EXPECT_EQ(v2->next, "T2");
  ASSERT_EQ(v2->objects.size(), 4u);
  // "a%2Bb+c" reads as "a+b c": the bare plus is a space and %2B the real plus. Decoding the plus
  // signs after the percent codes would turn both into spaces.
  EXPECT_EQ(v2->objects[0].key, "a+b c");
  EXPECT_EQ(v2->objects[0].size, 12u);
  EXPECT_TRUE(v2->objects[0].modified);
  // "-12", "1e3" and an empty size are each read as 0. The size is unsigned, so a minus sign that
  // was let through would turn into a huge number.
  EXPECT_EQ(v2->objects[1].size + v2->objects[2].size + v2->objects[3].size, 0u);
  EXPECT_EQ(v2->prefixes, std::vector<std::string>{"d x/"});

  auto v1 = s3::s3_parse_list_page(
      "<ListBucketResult><IsTruncated>true</IsTruncated><Contents><Key>b</Key></Contents>"
      "<CommonPrefixes><Prefix>c/</Prefix></CommonPrefixes><Contents><Key>a</Key></Contents>"
      "</ListBucketResult>",
      false);
  // The page is cut short but names no marker, so the next page starts after the greatest of its
  // keys and prefixes. Of "b", "c/" and "a" that is "c/", though "a" comes last in the text; going
  // on from "a" would list "b" again.
  EXPECT_EQ(v1->next, "c/");
  // A NextMarker is a key as well, so with encoded names it is decoded before it is used.
  auto marker = s3::s3_parse_list_page(
      "<R><IsTruncated>true</IsTruncated><NextMarker>m%2F1</NextMarker></R>", true);
  EXPECT_EQ(marker->next, "m/1");
  // Only the exact text "true" marks a page as cut short. With "True" the listing ends here,
  // although a marker is given.
  EXPECT_FALSE(s3::s3_parse_list_page(
                   "<R><IsTruncated>True</IsTruncated><NextMarker>m</NextMarker></R>", false)
                   ->next);
  // A page that is cut short and gives nothing to go on from is an error, so that an incomplete
  // listing is not taken for the whole folder.
  EXPECT_EQ(s3::s3_parse_list_page("<R><IsTruncated>true</IsTruncated></R>", false).error(),
            "truncated listing without a marker");
  EXPECT_FALSE(s3::s3_parse_list_page("not xml", false));
}

class S3EntriesTest : public CloudTest {};

TEST_F(S3EntriesTest, FoldersMarkersAndOddNames) {
  s3::S3ListPage page;
  // The listing is for "a/". "b/x/" doesn't start with it and is skipped with a trace line;
  // "a/../" leaves the name "..".
  page.prefixes = {"a/c/", "a/e/", "b/x/", "a/../"};
  // "a/" is the marker of the listed folder itself and gives no entry. "a/e/" marks a folder that
  // is already there as a prefix and must not appear twice. "a/x//" ends in a slash and counts as
  // the folder x. "a/empty" is a real file although it has no bytes.
  page.objects = {{"a/", 0, {}, {}},    {"a/b.txt", 5, {}, {}}, {"a/e/", 0, {}, {}},
                  {"a/x//", 0, {}, {}}, {"a/empty", 0, {}, {}}, {"a/../b", 3, {}, {}},
                  {"a///", 0, {}, {}}};
  s3::S3ListingEntries listing;
  const auto ctx = context();
  listing.add_page(ctx, page, "a/");
  ASSERT_EQ(listing.file_keys.size(), 3u);
  // Each pair holds a file's full key and its position in `entries`. Folders have no pair, so the
  // second file is a/empty. The position is used here, before the cleanup below removes entries
  // and shifts those behind them.
  EXPECT_EQ(listing.file_keys[1].first, "a/empty");
  EXPECT_EQ(listing.entries[listing.file_keys[1].second].size, 0u);
  // Names that cannot be used ("..", "../b", "") go the way of every service's: the toolkit's
  // check at the listing's end drops them and says so once.
  drop_unusable_entries(ctx, listing.entries);
  std::vector<std::string> names;
  for (const auto& entry : listing.entries)
    names.push_back((entry.is_dir ? "d:" : "f:") + entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"d:c", "d:e", "f:b.txt", "d:x", "f:empty"}));
  std::vector<std::string> odd;
  std::vector<std::string> errors;
  // The kinds are read apart because the two cases are reported differently: the prefix outside
  // the folder as a trace line, the three unusable names together as one error.
  for (auto& log : logs()) {
    if (log.kind == core::LogKind::Trace1) odd.push_back(log.text);
    if (log.kind == core::LogKind::Error) errors.push_back(log.text);
  }
  EXPECT_EQ(odd, (std::vector<std::string>{"Skipping odd name \"b/x/\""}));
  EXPECT_EQ(
      errors,
      (std::vector<std::string>{"Skipped 3 entries whose names cannot be used, such as \"..\"."}));
}

TEST(S3TransferTest, PartSizeKeepsWithinTheLimit) {
  constexpr std::uint64_t MiB = s3::kMiB;
  // The chunk size stands as long as the file fits into the allowed parts. Otherwise the size is
  // divided by the limit and rounded up to whole MiB. 52428800000 bytes are 50,000 MiB, exactly
  // 10,000 parts of 5, so 5 stays; 50,001 MiB need 6; 100 GiB are 102,400 MiB, 10.24 for each
  // part, so 11. An empty file keeps the chunk size.
  const struct {
    std::uint64_t size, chunk, max_parts, want;
  } cases[] = {
      {209715200, 5 * MiB, 10000, 5 * MiB},   {52428800000, 5 * MiB, 10000, 5 * MiB},
      {50001 * MiB, 5 * MiB, 10000, 6 * MiB}, {107374182400, 5 * MiB, 10000, 11 * MiB},
      {10ull << 30, 5 * MiB, 1000, 11 * MiB}, {0, 5 * MiB, 10000, 5 * MiB},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cloud_part_size(c.size, c.chunk, c.max_parts), c.want) << c.size;
}

// ---------------------------------------------------------------------------------------
// Against the fake service

class S3FakeTest : public CloudTest {
 protected:
  // The counterpart of the peer fixture's helper, with the agreement to plain HTTP given for the
  // fake service's address.
  CommandContext pooled() {
    remember_plain_http(service_.base_url());
    CommandContext ctx = context();
    ctx.blocking = runtime_.handle()->blocking;
    return ctx;
  }

  // Connects backend_ and leaves the service ready for the test. The fallback answers the probe
  // that connect sends with an empty list of buckets. clear() then drops the recorded probe, so
  // that a test counts from zero; routes set earlier stay in place.
  CommandResult connect(std::map<std::string, std::string> settings = {{"provider", "Other"}}) {
    service_.fallback([](const RecordedRequest&) {
      return FakeResponse::xml("<ListAllMyBucketsResult><Buckets/></ListAllMyBucketsResult>");
    });
    const core::Server site = s3_site(service_.base_url(), 0, std::move(settings));
    core::Credentials credentials;
    credentials.logon_type = core::LogonType::Password;
    credentials.user = "AK";
    credentials.password = "SK";
    const auto ctx = pooled();
    const auto result = run(backend_.connect(ctx, site, credentials));
    service_.clear();
    return result;
  }

  // The object lies directly in the bucket b, so its request path is /b/ followed by the name.
  // Tests for folders replace remote_dir afterwards. It is apart from transfer() because some
  // tests need a request that is queued and not yet run.
  static TransferRequest object_request(bool upload, std::string local, std::string name,
                                        bool resume = false) {
    TransferRequest request;
    request.local_path = std::move(local);
    request.remote_dir = core::server_path_root(core::ServerType::Unix);
    request.remote_dir.segments = {"b"};
    request.remote_name = std::move(name);
    request.settings.upload = upload;
    request.settings.resume = resume;
    request.partial_mark = test::kDownloadMark;
    return request;
  }

  CommandResult transfer(bool upload, std::string local, std::string name, bool resume = false) {
    const auto ctx = pooled();
    return run(
        backend_.transfer(ctx, object_request(upload, std::move(local), std::move(name), resume)));
  }

  // Keeps the order in which the requests were recorded, so an index into the result is the order
  // of arrival for that method.
  std::vector<RecordedRequest> requests_of(std::string_view method) {
    std::vector<RecordedRequest> out;
    for (auto& r : service_.requests()) {
      if (r.method == method) out.push_back(std::move(r));
    }
    return out;
  }

  // Cuts the region out of the signature's scope, as in
  // Credential=AK/20240131/eu-west-1/s3/aws4_request. From the slash behind the key id, 10
  // characters on skip that slash, the 8 digits of the date and the next slash; the region runs to
  // the slash after it. The request has to be signed.
  static std::string scope_region(const RecordedRequest& request) {
    const std::string auth = request.header("authorization").value_or("");
    const auto from = auth.find('/', auth.find("Credential=")) + 10;
    return auth.substr(from, auth.find('/', from) - from);
  }

  // Declared before the backend, so the service is destroyed after it and stays up while the
  // backend closes its connections.
  FakeHttpService service_;
  s3::S3Backend backend_;
  test::TempDir dir_;
};

// The connect's probe: credentials that cannot list buckets still connect with a note; a
// bucket the site names that the server doesn't have fails for good.
TEST_F(S3FakeTest, TheProbeDecidesTheConnect) {
  // The same AccessDenied reply has two outcomes. Without a bucket in the site's settings it says
  // just that the account can't list buckets, and work inside a known bucket is still possible.
  // With a bucket named, the refusal is about the very place the user wants to open, so the
  // connect fails.
  const struct {
    const char* name;
    std::map<std::string, std::string> settings;
    FakeResponse answer;
    CommandResult result;
    std::vector<std::string> lines;
  } cases[] = {
      {"bucket list refused",
       {{"provider", "Other"}},
       FakeResponse::xml("<Error><Code>AccessDenied</Code><Message>no</Message></Error>", 403),
       CommandResult::Ok,
       {"These credentials can't list buckets; enter a bucket in the site's settings or open "
        "/bucket directly.",
        "Connected"}},
      {"the site's bucket is missing",
       {{"provider", "Other"}, {"bucket", "gone"}},
       FakeResponse::xml("<Error><Code>NoSuchBucket</Code><Message>none</Message></Error>", 404),
       CommandResult::FailedFinal,
       {"The server returned 404 Not Found: NoSuchBucket - none"}},
      {"a refusal with a bucket named",
       {{"provider", "Other"}, {"bucket", "b"}},
       FakeResponse::xml("<Error><Code>AccessDenied</Code><Message>no</Message></Error>", 403),
       CommandResult::Failed,
       {"The server returned 403 Forbidden: AccessDenied - no"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A backend of its own for each case, so that the is_connected() check below is about this
    // connect and not an earlier one.
    s3::S3Backend backend;
    service_.clear();
    service_.fallback([answer = c.answer](const RecordedRequest&) { return answer; });
    core::Credentials credentials;
    credentials.logon_type = core::LogonType::Password;
    credentials.user = "AK";
    credentials.password = "SK";
    // Called for its side effect: it takes the lines logged so far out of the way.
    log_texts();
    EXPECT_EQ(
        run(backend.connect(pooled(), s3_site(service_.base_url(), 0, c.settings), credentials)),
        c.result);
    const auto lines = log_texts();
    for (const auto& line : c.lines) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    }
    EXPECT_EQ(backend.is_connected(), c.result == CommandResult::Ok);
    // One GET decides, whether it is about the list of buckets or about the named bucket; no
    // second question follows a refusal.
    ASSERT_EQ(service_.request_count(), 1u);
    EXPECT_EQ(service_.requests()[0].method, "GET");
  }
}

// Providers that encode listings are asked to ("encoding-type=url") and their names decoded, so
// keys with characters XML 1.0 cannot carry come through; providers that don't, get names as
// they stand.
TEST_F(S3FakeTest, UrlEncodedListingsAreAskedForAndDecoded) {
  // The keys as a server sends them when asked to encode: %2F for the slashes, %2B for a plus and
  // %01 for a control character, which XML 1.0 has no way to write.
  const std::string encoded =
      "<ListBucketResult><IsTruncated>false</IsTruncated>"
      "<Contents><Key>dir%2Fa%2Bb%20c%01.txt</Key><Size>4</Size></Contents>"
      "<Contents><Key>dir%2F100%25</Key><Size>1</Size></Contents>"
      "<CommonPrefixes><Prefix>dir%2Fsub%20folder%2F</Prefix></CommonPrefixes>"
      "</ListBucketResult>";
  const struct {
    std::string provider;
    bool asks;
    std::vector<std::string> names;
  } cases[] = {
      // Names holding a control character never reach the file list.
      {"Minio", true, {"sub folder", "100%"}},
      {"Other", false, {"dir%2Fa%2Bb%20c%01.txt", "dir%2F100%25"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    // With upload times asked for, the listing needs no question about the stored time of each
    // object, so the count of one request below holds.
    ASSERT_EQ(connect({{"provider", c.provider}, {"use_server_modtime", "1"}}), CommandResult::Ok);
    service_.fallback([&](const RecordedRequest& r) {
      std::string body = encoded;
      // The service behaves like the provider in question: it encodes only when asked. The plain
      // keys contain "%2F" as real characters of the name, so a client that decoded them without
      // having asked would show wrong names.
      if (r.query.find("encoding-type=url") == std::string::npos) {
        // The same keys unencoded, as a provider without the option sends them.
        body =
            "<ListBucketResult><IsTruncated>false</IsTruncated>"
            "<Contents><Key>dir/dir%2Fa%2Bb%20c%01.txt</Key><Size>4</Size></Contents>"
            "<Contents><Key>dir/dir%2F100%25</Key><Size>1</Size></Contents>"
            "</ListBucketResult>";
      }
      return FakeResponse::xml(body);
    });
    core::ServerPath dir = core::server_path_root(core::ServerType::Unix);
    dir.segments = {"b", "dir"};
    auto listed = run(backend_.list(pooled(), dir, "", false, false, false));
    ASSERT_TRUE(listed);
    std::vector<std::string> names;
    for (const auto& entry : listed->entries) names.push_back(entry.name);
    EXPECT_EQ(names, c.names);
    ASSERT_EQ(service_.request_count(), 1u);
    EXPECT_EQ(service_.requests()[0].query.find("encoding-type=url") != std::string::npos, c.asks)
        << service_.requests()[0].query;
    service_.clear();
  }
}

// A folder at the root creates a bucket: the site's location constraint goes in the body, a
// bucket the account already owns counts as made, one owned by someone else fails.
TEST_F(S3FakeTest, BucketCreationSendsTheConstraintAndTakesOwnBuckets) {
  ASSERT_EQ(connect({{"provider", "Other"}, {"location_constraint", "eu-west-1"}}),
            CommandResult::Ok);
  // Both refusals come with the status 409, so only the code tells a bucket of one's own from
  // someone else's.
  const auto error = [](const char* code) {
    return FakeResponse::xml(
        fmt::format("<Error><Code>{}</Code><Message>m</Message></Error>", code), 409);
  };
  const struct {
    const char* bucket;
    FakeResponse answer;
    CommandResult result;
  } cases[] = {
      {"fresh", FakeResponse::text(200, ""), CommandResult::Ok},
      {"mine", error("BucketAlreadyOwnedByYou"), CommandResult::Ok},
      {"theirs", error("BucketAlreadyExists"), CommandResult::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bucket);
    service_.clear();
    service_.fallback([answer = c.answer](const RecordedRequest&) { return answer; });
    core::ServerPath folder = core::server_path_root(core::ServerType::Unix);
    // One segment below the root names a bucket, so mkdir sends a PUT for the bucket itself and
    // not for a marker object inside one.
    folder.segments = {c.bucket};
    log_texts();
    EXPECT_EQ(run(backend_.mkdir(pooled(), folder)), c.result);
    const auto puts = requests_of("PUT");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].path, std::string("/") + c.bucket);
    // The constraint is the same for the three buckets, since the body is made before the answer
    // is known.
    EXPECT_EQ(puts[0].body,
              "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
              "<LocationConstraint>eu-west-1</LocationConstraint></CreateBucketConfiguration>");
    const auto lines = log_texts();
    const bool reported =
        std::find(lines.begin(), lines.end(),
                  "The server returned 409 Conflict: BucketAlreadyExists - m") != lines.end();
    EXPECT_EQ(reported, c.result != CommandResult::Ok);
  }
}

TEST_F(S3FakeTest, RegionDiscoveryFollowsTheNamedRegionOnce) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  // The bucket answers with data only to a request signed for eu-west-3. The first GET, signed for
  // another region, gets a 301 that names the right one in a header, and the second gets the data:
  // two requests in all.
  service_.route("GET", "/b/k", [](const RecordedRequest& request) {
    if (scope_region(request) == "eu-west-3") return FakeResponse::text(200, "data", "");
    return FakeResponse::text(301, "", "").with_header("x-amz-bucket-region", "eu-west-3");
  });
  const std::string local = (dir_ / "k").string();
  EXPECT_EQ(transfer(false, local, "k"), CommandResult::Ok);
  EXPECT_EQ(test::read_file(local), "data");
  EXPECT_EQ(service_.request_count(), 2u);
  const auto lines = log_texts();
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "Bucket b is in region eu-west-3, switching to it"),
      1);
  // Drops the recorded requests but not the route, and the backend keeps what it learned about the
  // bucket. The next GET is signed for eu-west-3 at once.
  service_.clear();
  EXPECT_EQ(transfer(false, local, "k"), CommandResult::Ok);
  EXPECT_EQ(service_.request_count(), 1u) << "the region is remembered";

  // A 400 naming the region re-signs at the same host.
  service_.route("GET", "/b/j", [](const RecordedRequest& request) {
    if (scope_region(request) == "ap-east-1") return FakeResponse::text(200, "j", "");
    return FakeResponse::xml(
        "<Error><Code>AuthorizationHeaderMalformed</Code><Region>ap-east-1</Region></Error>", 400);
  });
  // With path style the host is the endpoint's and doesn't depend on the region, so the request
  // that is signed again also reaches this service.
  ASSERT_TRUE(backend_.config().force_path_style);
  service_.clear();
  // Sets the bucket back to a region the route refuses, as the backend still holds eu-west-3 from
  // the download above. This time the right region comes in the error's XML and not in a header.
  backend_.remember_region("b", "us-east-1");
  EXPECT_EQ(transfer(false, local, "j"), CommandResult::Ok);
  EXPECT_EQ(service_.request_count(), 2u);
}

// As an object's bytes have all arrived, the GET of the fresh download queued behind it goes
// out, and that download takes its reply as its own: one GET for each object, however many
// seconds apart the two were signed. A GET sent ahead whose reply names another region is sent
// again there, once.
TEST_F(S3FakeTest, TheNextDownloadsGetGoesOutAheadAndIsTakenAsItsOwn) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  for (const std::string name : {"a", "b", "c"}) {
    // The name is captured by value because the route is called long after the loop variable is
    // gone.
    service_.route("GET", "/b/" + name, [name](const RecordedRequest& request) {
      // Object c alone belongs to another region for the service, so the GET sent ahead for it
      // gets a redirect as its reply.
      if (scope_region(request) != "eu-west-3" && name == "c") {
        return FakeResponse::text(301, "", "").with_header("x-amz-bucket-region", "eu-west-3");
      }
      return FakeResponse::text(200, name + name, "");
    });
  }
  // Downloads `name` with `next` queued behind it, after `started` was started of it ahead;
  // what it started of `next`.
  const auto download = [&](const std::string& name, const TransferRequest* next,
                            std::shared_ptr<StartedAhead> started) {
    CommandContext ctx = pooled();
    ctx.started_ahead = std::move(started);
    // The two ways between a session and the backend: next() tells the backend which download is
    // queued, and `started` receives what it sent ahead for that one. The request behind the
    // pointer has to live until the transfer has ended.
    ctx.ahead = std::make_shared<TransferAhead>();
    ctx.ahead->next = [next] { return next; };
    EXPECT_EQ(run(backend_.transfer(ctx, object_request(false, (dir_ / name).string(), name))),
              CommandResult::Ok)
        << name;
    EXPECT_EQ(test::read_file(dir_ / name), name + name);
    return std::move(ctx.ahead->started);
  };
  const auto gets_of = [&](const std::string& name) {
    std::size_t n = 0;
    for (const auto& r : requests_of("GET")) n += r.path == "/b/" + name;
    return n;
  };
  const TransferRequest b = object_request(false, (dir_ / "b").string(), "b");
  // Nothing was sent ahead for the first download, so it begins with a null start and sends its
  // own GET.
  auto started = download("a", &b, nullptr);
  ASSERT_NE(started, nullptr);
  // The next one's turn comes in another second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const TransferRequest c = object_request(false, (dir_ / "c").string(), "c");
  started = download("b", &c, std::move(started));
  // Still one GET for b although more than a second has passed since it was signed. Had the
  // download compared its own freshly signed headers with those sent, the date would differ and a
  // second GET would follow.
  EXPECT_EQ(gets_of("b"), 1u);
  ASSERT_NE(started, nullptr);
  // Clears the log, so that the line about the region counted below comes from c's own turn.
  log_texts();
  // With nothing queued behind it, a download leaves `started` null.
  EXPECT_EQ(download("c", nullptr, std::move(started)), nullptr);
  // The GET sent ahead got the 301, and the one sent again in eu-west-3 got the data.
  EXPECT_EQ(gets_of("c"), 2u);
  const auto lines = log_texts();
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "Bucket b is in region eu-west-3, switching to it"),
      1);
}

// At the default settings a folder comes down with one request per file: the walk's listing
// for the transfer asks no object for its stored time, and each download, its GET sent ahead of
// its turn, gives the file the time of its own reply: the x-amz-meta-mtime the client stores on
// upload, else Last-Modified where the stored value reads as no time or there is none.
TEST_F(S3FakeTest, AWalkedFolderComesDownWithOneGetPerFileAndTheTimesOfItsReplies) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  using namespace std::chrono;
  // 12:00 UTC on 1 May 2024, the same moment as the Last-Modified header and the listing's
  // LastModified below.
  const core::FileTime uploaded = sys_days(year(2024) / 5 / 1) + hours(12);
  const struct {
    std::string name;
    std::optional<std::string> stored;  // the reply's x-amz-meta-mtime
    core::FileTime want;
  } cases[] = {
      {"stored", "1600000000.250000000", core::FileTime(seconds(1600000000) + milliseconds(250))},
      {"unstored", std::nullopt, uploaded},
      {"no-number", "soon", uploaded},
      {"no-date", "1e300", uploaded},
  };
  std::string page = "<ListBucketResult><IsTruncated>false</IsTruncated>";
  for (const auto& c : cases) {
    page += "<Contents><Key>dir/" + c.name +
            "</Key><Size>4</Size><LastModified>2024-05-01T12:00:00.000Z</LastModified>"
            "<ETag>\"e\"</ETag></Contents>";
    // The handler refers to the row of `cases`, which is valid here because the table lives as
    // long as the test.
    service_.route("GET", "/b/dir/" + c.name, [&c](const RecordedRequest&) {
      FakeResponse reply = FakeResponse::text(200, "data", "")
                               .with_header("Last-Modified", "Wed, 01 May 2024 12:00:00 GMT");
      if (c.stored) return std::move(reply).with_header("x-amz-meta-mtime", *c.stored);
      return reply;
    });
  }
  page += "</ListBucketResult>";
  // A listing is a GET on the bucket's own path, with the folder in the query, so it doesn't
  // collide with the routes of the files.
  service_.route("GET", "/b", [&](const RecordedRequest&) { return FakeResponse::xml(page); });

  core::ServerPath dir = core::server_path_root(core::ServerType::Unix);
  dir.segments = {"b", "dir"};
  CommandContext walk = pooled();
  walk.listing_for_transfer = true;
  auto listed = run(backend_.list(walk, dir, "", true, false, false));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->upload_times);
  std::vector<TransferRequest> requests;
  for (const auto& entry : listed->entries) {
    TransferRequest request = object_request(false, (dir_ / entry.name).string(), entry.name);
    // object_request() points at the top of the bucket, so the folder is set here.
    request.remote_dir = dir;
    request.size = entry.size;
    request.settings.preserve_times = true;
    requests.push_back(std::move(request));
  }
  // Checked before the loop so that a missing entry stops the test here and not with a less clear
  // failure further on.
  ASSERT_EQ(requests.size(), std::size(cases));
  // As a session runs them: each download sees the one queued behind it.
  std::shared_ptr<StartedAhead> started;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    CommandContext ctx = pooled();
    // exchange() hands over the GET that was started and leaves null behind, so that one start
    // can't be given to two downloads.
    ctx.started_ahead = std::exchange(started, nullptr);
    ctx.ahead = std::make_shared<TransferAhead>();
    // The last file has nothing behind it and gets a null pointer, which ends the chain.
    const TransferRequest* next = i + 1 < requests.size() ? &requests[i + 1] : nullptr;
    ctx.ahead->next = [next] { return next; };
    ASSERT_EQ(run(backend_.transfer(ctx, requests[i])), CommandResult::Ok)
        << requests[i].remote_name;
    started = std::move(ctx.ahead->started);
  }

  EXPECT_TRUE(requests_of("HEAD").empty());
  const auto gets = requests_of("GET");
  // One GET for the listing and four for the files. No HEAD was sent either, so no object was
  // asked for its time apart from its download.
  EXPECT_EQ(gets.size(), 1 + std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::count_if(gets.begin(), gets.end(),
                            [&](const RecordedRequest& r) { return r.path == "/b/dir/" + c.name; }),
              1);
    EXPECT_EQ(test::read_file(dir_ / c.name), "data");
    const auto time = file_clock::to_sys(fs::last_write_time(dir_ / c.name));
    // Milliseconds are fine enough to see the .25 of the stored time and leave finer digits of the
    // file system out of it. "soon" and "1e300" both end at the time of Last-Modified.
    EXPECT_EQ(floor<milliseconds>(time), floor<milliseconds>(c.want));
  }
}

// A folder goes up with one request per file, as it comes down: once the folder is made, each
// file is its PUT alone, with nothing asked first about what holds its name.
TEST_F(S3FakeTest, AFolderGoesUpWithOnePutPerFile) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  // Replaces the answer that connect() installed, a list of buckets, by an empty success, which is
  // what a PUT expects.
  service_.fallback([](const RecordedRequest&) { return FakeResponse::text(200, "", ""); });
  core::ServerPath dir = core::server_path_root(core::ServerType::Unix);
  dir.segments = {"b", "up"};
  ASSERT_EQ(run(backend_.mkdir(pooled(), dir)), CommandResult::Ok);
  // What mkdir sent is dropped, so the count below is about the files alone.
  service_.clear();
  const std::vector<std::string> names = {"a.bin", "b.bin", "c.bin"};
  for (const auto& name : names) {
    test::write_file(dir_ / name, "data of " + name);
    TransferRequest request = object_request(true, (dir_ / name).string(), name);
    request.remote_dir = dir;
    // The transfer is allowed to create the folder, and still no request about the folder goes out
    // before the PUT.
    request.settings.make_remote_dir = true;
    ASSERT_EQ(run(backend_.transfer(pooled(), request)), CommandResult::Ok) << name;
  }
  const auto sent = service_.requests();
  ASSERT_EQ(sent.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(sent[i].method, "PUT");
    EXPECT_EQ(sent[i].path, "/b/up/" + names[i]);
    EXPECT_EQ(sent[i].body, "data of " + names[i]);
  }
}

TEST_F(S3FakeTest, RegionsThatCannotBeAHostLabelAreRefused) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  // A region can become a label of the host name that the request then goes to. A dot or a slash
  // would lead to another host, and upper-case letters don't occur in region names, so both are
  // refused. The empty text stands for a redirect that names nothing.
  for (const std::string region : {"evil.example.com/x", "EU-WEST-1", ""}) {
    // Registering the route again replaces the one of the previous round.
    service_.route("GET", "/b/k", [region](const RecordedRequest&) {
      return FakeResponse::text(301, "", "").with_header("x-amz-bucket-region", region);
    });
    log_texts();
    const auto result = transfer(false, (dir_ / "k").string(), "k");
    const auto lines = log_texts();
    // Without a name there is no region to quote, so just the result is checked; the other two
    // must also appear in the log.
    if (region.empty()) {
      EXPECT_EQ(result, CommandResult::Failed) << "a 301 without a usable region is an error";
      continue;
    }
    EXPECT_EQ(result, CommandResult::Failed) << region;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "The server named an invalid region " + region),
              lines.end())
        << region;
  }
}

TEST_F(S3FakeTest, BusyPartsWaitThenGoAgainAndFailuresAbort) {
  // The cutoff of 1 MiB sends the file of 6 MiB + 1 byte in parts. The part size keeps its default
  // of 5 MiB, so there are two parts, the second of 1 MiB + 1 byte.
  ASSERT_EQ(connect({{"provider", "Other"}, {"upload_cutoff", "1"}}), CommandResult::Ok);
  const fs::path local = dir_ / "big";
  test::write_random_file(local, 6 * s3::kMiB + 1, 3);
  service_.route("POST", "/b/big", [](const RecordedRequest& request) {
    // A POST with "uploads=" begins the upload; the other one carries the upload id and completes
    // it. The id has an entity in it to show what is sent back.
    if (request.query == "uploads=") {
      return FakeResponse::xml(
          "<InitiateMultipartUploadResult><UploadId>U&amp;1</UploadId></"
          "InitiateMultipartUploadResult>");
    }
    return FakeResponse::xml("<CompleteMultipartUploadResult/>");
  });
  int part1 = 0;
  service_.route("PUT", "/b/big", [&part1](const RecordedRequest& request) {
    // The first two attempts at part 1 are turned away. The first has "x" as Retry-After, which is
    // no number, so the client's own wait of 1 s holds; the second asks for 3 s.
    if (request.query.starts_with("partNumber=1&") && ++part1 <= 2) {
      return FakeResponse::xml("<Error><Code>SlowDown</Code></Error>", 503)
          .with_header("Retry-After", part1 == 2 ? "3" : "x");
    }
    // "partNumber=" has 11 characters, so the character at index 11 is the part's digit and part 2
    // gets the ETag "e-2" in quotes. This is how the completion's body shows that each ETag stayed
    // with its part.
    return FakeResponse::text(200, "", "")
        .with_header("ETag", "\"e-" + request.query.substr(11, 1) + "\"");
  });
  service_.route("DELETE", "/b/big",
                 [](const RecordedRequest&) { return FakeResponse::text(204, "", ""); });
  // Shortens the waits to a hundredth: 1 s + 3 s become 10 ms + 30 ms, the 40 ms checked below.
  set_retry_wait_scale(0.01);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(transfer(true, local.string(), "big"), CommandResult::Ok);
  // 1 s, then the server's 3 s, both at a hundredth.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(40));
  const auto lines = log_texts();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Retrying part 1\u2026"), 2);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Uploading in parts of 5 MiB"), lines.end());
  auto posts = requests_of("POST");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].query, "uploadId=U%26amp%3B1");
  // The parts are listed by number whatever order they ended in. The quotes belong to the ETag and
  // go back with it, escaped for XML.
  EXPECT_EQ(posts[1].body,
            "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
            "<Part><PartNumber>1</PartNumber><ETag>&quot;e-1&quot;</ETag></Part>"
            "<Part><PartNumber>2</PartNumber><ETag>&quot;e-2&quot;</ETag></Part>"
            "</CompleteMultipartUpload>");
  auto puts = requests_of("PUT");
  // Three attempts at part 1 and one at part 2: the retry sends the busy part again and not the
  // other one.
  ASSERT_EQ(puts.size(), 4u);
  // Part 2 went beside part 1's attempts.
  const auto second = std::find_if(puts.begin(), puts.end(), [](const RecordedRequest& r) {
    return r.query.starts_with("partNumber=2&");
  });
  ASSERT_NE(second, puts.end());
  EXPECT_EQ(second->body.size(), 1u * s3::kMiB + 1);
  // A completed upload is not aborted; the abort belongs to the failures below.
  EXPECT_TRUE(requests_of("DELETE").empty());

  // Four busy answers give up after three retries; an error document under 200 at the end and
  // a part without an ETag fail too. Each sends the abort.
  const struct {
    std::string name;
    FakeResponse part;
    FakeResponse complete;
    CommandResult want;
  } failures[] = {
      {"always busy", FakeResponse::xml("<Error><Code>SlowDown</Code></Error>", 503),
       FakeResponse::xml("<R/>"), CommandResult::TimedOut},
      {"error under 200", FakeResponse::text(200, "", "").with_header("ETag", "e"),
       FakeResponse::xml("<Error><Code>InternalError</Code></Error>"), CommandResult::TimedOut},
      {"no ETag", FakeResponse::text(200, "", ""), FakeResponse::xml("<R/>"),
       CommandResult::Failed},
  };
  // The connection, the local file and the DELETE route from above are used again, and the routes
  // for PUT and POST are replaced in each round.
  for (const auto& f : failures) {
    service_.clear();
    service_.route("PUT", "/b/big", [&f](const RecordedRequest&) { return f.part; });
    service_.route("POST", "/b/big", [&f](const RecordedRequest& request) {
      if (request.query == "uploads=") {
        return FakeResponse::xml("<R><UploadId>U2</UploadId></R>");
      }
      return f.complete;
    });
    log_texts();
    EXPECT_EQ(transfer(true, local.string(), "big"), f.want) << f.name;
    // The abort runs on its own after the transfer has returned.
    for (int i = 0; i < 500 && requests_of("DELETE").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto aborts = requests_of("DELETE");
    ASSERT_EQ(aborts.size(), 1u) << f.name;
    EXPECT_EQ(aborts[0].query, "uploadId=U2");
    const auto lines = log_texts();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Cancelling the multipart upload"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Transfer failed"), lines.end()) << f.name;
    // A server that stayed busy ends the connection; the next transfer starts on a new one.
    EXPECT_EQ(backend_.is_connected(), f.want != CommandResult::TimedOut) << f.name;
    // Two of the cases end the connection, so the next round needs a new one. connect() also
    // clears the recorded requests.
    if (!backend_.is_connected()) {
      ASSERT_EQ(connect({{"provider", "Other"}, {"upload_cutoff", "1"}}), CommandResult::Ok);
    }
  }
  set_retry_wait_scale(0.001);
}

// One part refused among parts going side by side fails the upload with the server's sentence:
// the upload is never completed, and it is aborted.
TEST_F(S3FakeTest, ARefusedPartFailsTheUploadWithNothingCompleted) {
  ASSERT_EQ(connect({{"provider", "Other"}, {"upload_cutoff", "1"}}), CommandResult::Ok);
  const fs::path local = dir_ / "wide";
  // Eight parts of 5 MiB and a ninth of 1 byte, enough for part 3 to be refused while others are
  // on their way.
  test::write_random_file(local, 40 * s3::kMiB + 1, 4);
  service_.route("POST", "/b/wide", [](const RecordedRequest& request) {
    // Were the upload completed in spite of the refused part, this route would accept it, so the
    // count of POSTs below is what shows that no completion was sent.
    return FakeResponse::xml(request.query == "uploads=" ? "<R><UploadId>U3</UploadId></R>"
                                                         : "<CompleteMultipartUploadResult/>");
  });
  service_.route("PUT", "/b/wide", [](const RecordedRequest& request) {
    if (request.query.starts_with("partNumber=3&")) {
      return FakeResponse::xml(
          "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>", 403);
    }
    return FakeResponse::text(200, "", "").with_header("ETag", "\"e\"");
  });
  service_.route("DELETE", "/b/wide",
                 [](const RecordedRequest&) { return FakeResponse::text(204, "", ""); });
  EXPECT_EQ(transfer(true, local.string(), "wide"), CommandResult::Failed);
  // Waits up to 5 s for the abort, as in the test above.
  for (int i = 0; i < 500 && requests_of("DELETE").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(requests_of("DELETE").size(), 1u);
  EXPECT_EQ(requests_of("POST").size(), 1u);  // the initiate alone
  const auto lines = log_texts();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "The server returned 403 Forbidden: AccessDenied - Access Denied"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Cancelling the multipart upload"), lines.end());
}

TEST_F(S3FakeTest, ResumeThatTheServerIgnoresStartsOver) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  service_.route("GET", "/b/r", [](const RecordedRequest& request) {
    // The local copy has the 3 bytes "abc", so the request asks for everything from offset 3 on.
    EXPECT_EQ(request.header("range"), "bytes=3-");
    // Status 200 and not 206 means that the body is the whole object. Appended to the partial copy
    // it would give "abc0123456789"; the file has to be written from the start instead.
    return FakeResponse::text(200, "0123456789", "")
        .with_header("x-amz-meta-mtime", "1700000000.5");
  });
  const fs::path local = dir_ / "r";
  test::write_partial_download(local, "abc");
  EXPECT_EQ(transfer(false, local.string(), "r", true), CommandResult::Ok);
  EXPECT_EQ(test::read_file(local), "0123456789");
  const auto lines = log_texts();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "The server ignored the resume request, so the whole file is being downloaded"),
      lines.end());
}

// A 416 to a resumed download is taken as a complete copy only when the object's size, from
// the reply's "bytes */N" or else from a HEAD request, is the local length; otherwise the whole
// object is fetched again.
TEST_F(S3FakeTest, RangeNotSatisfiableCompletesOnlyACopyOfTheObjectsSize) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  struct Case {
    const char* name;
    const char* local;
    std::optional<std::string> content_range;  // on the 416
    std::uint64_t head_length;                 // Content-Length of the HEAD reply
    bool fetched_again;
  };
  // The first row has a HEAD length of 99, which would not match the 10 local bytes. It passes
  // only if the size from the 416 is used and HEAD is not. In the last two rows the local copy has
  // 9 bytes of 10, so it is no complete copy and is fetched again.
  const Case cases[] = {
      {"size from the 416", "0123456789", "bytes */10", 99, false},
      {"size from HEAD", "0123456789", std::nullopt, 10, false},
      {"local copy shorter per the 416", "012345678", "bytes */10", 10, true},
      {"local copy shorter per HEAD", "012345678", std::nullopt, 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int whole_gets = 0;
    // The handlers refer to `c` and `whole_gets` of this round. The next round registers both
    // routes again before its own transfer, so the old references are not used any more.
    service_.route("GET", "/b/r", [&](const RecordedRequest& request) {
      // The resume attempt carries a Range; a GET without one is the new fetch from the start, and
      // this is what is counted.
      if (!request.header("range")) {
        ++whole_gets;
        return FakeResponse::text(200, "0123456789", "");
      }
      FakeResponse reply = FakeResponse::text(416, "", "");
      if (c.content_range) return std::move(reply).with_header("Content-Range", *c.content_range);
      return reply;
    });
    service_.route("HEAD", "/b/r", [&](const RecordedRequest&) {
      FakeResponse reply = FakeResponse::text(200, "", "");
      // A reply to HEAD tells the object's size in its header and has no body, so the length is
      // set by hand.
      reply.content_length = c.head_length;
      return reply;
    });
    const fs::path local = dir_ / "r";
    test::write_partial_download(local, c.local);
    EXPECT_EQ(transfer(false, local.string(), "r", true), CommandResult::Ok);
    EXPECT_EQ(test::read_file(local), "0123456789");
    EXPECT_EQ(whole_gets, c.fetched_again ? 1 : 0);
  }
}

TEST_F(S3FakeTest, RenameOntoItsOwnKeySendsNothingAndKeepsTheSourceOnACopyError) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  core::ServerPath dir = core::server_path_root(core::ServerType::Unix);
  dir.segments = {"b", "a"};
  const auto ctx = pooled();
  // A rename is a copy followed by a delete of the source. With both names the same the delete
  // would remove the object itself, so nothing at all may be sent.
  EXPECT_EQ(run(backend_.rename(ctx, dir, "x", dir, "x")), CommandResult::Ok);
  EXPECT_EQ(service_.request_count(), 0u);

  // The 404 says that the target's name is free, so the rename goes on to the copy.
  service_.route("HEAD", "/b/a/z.txt",
                 [](const RecordedRequest&) { return FakeResponse::text(404, ""); });
  service_.route("PUT", "/b/a/z.txt", [](const RecordedRequest&) {
    // A copy can fail after the server has begun its reply, so the error arrives under status 200.
    // The body has to be read before the source is deleted, and InternalError gives TimedOut here
    // as it does with a status of 500.
    return FakeResponse::xml("<Error><Code>InternalError</Code><Message>m</Message></Error>");
  });
  EXPECT_EQ(run(backend_.rename(ctx, dir, "x y.txt", dir, "z.txt")), CommandResult::TimedOut);
  ASSERT_EQ(service_.request_count(), 2u)
      << "the target looked at, then no DELETE after a failed copy";
  // The source is bucket and key with a leading slash, percent-encoded like a path: the space is
  // %20.
  EXPECT_EQ(service_.requests()[1].header("x-amz-copy-source"), "/b/a/x%20y.txt");
  core::ServerPath root = core::server_path_root(core::ServerType::Unix);
  // At the root the names are buckets, and these can't be renamed.
  EXPECT_EQ(run(backend_.rename(ctx, root, "b", root, "c")), CommandResult::Unsupported);
}

TEST_F(S3FakeTest, StorjRegistersTheGrantPrivatelyOnceAndConnectsToTheGateway) {
  // The handler below refers to this variable, so giving it a new value later in the test changes
  // the gateway that the auth service names.
  std::string endpoint = service_.base_url();
  // One route plays the auth service for the whole test and chooses its reply by the grant in the
  // body. The good reply has blanks around the key id, which must be gone when the key is used;
  // the one for "keyless" leaves the secret key out.
  service_.route("POST", "/v1/access", [&endpoint](const RecordedRequest& request) {
    if (request.body.find("\"refused\"") != std::string::npos) {
      return FakeResponse::json(R"({"error":" bad grant "})", 403);
    }
    if (request.body.find("\"busy\"") != std::string::npos) {
      return FakeResponse::text(503, "auth service down");
    }
    if (request.body.find("\"keyless\"") != std::string::npos) {
      return FakeResponse::json(R"({"access_key_id":"AK","endpoint":"https://gw.example"})");
    }
    return FakeResponse::json(
        fmt::format(R"({{"access_key_id":" AK ","secret_key":"SK","endpoint":"{}"}})", endpoint));
  });
  // The gateway is the same fake service, so this answers the S3 backend's probe once the grant is
  // registered.
  service_.fallback([](const RecordedRequest&) {
    return FakeResponse::xml("<ListAllMyBucketsResult><Buckets/></ListAllMyBucketsResult>");
  });
  auto storj = cloud_service(core::kProtocolStorj).make_backend();
  core::Server site;
  site.protocol = core::kProtocolStorj;
  // The host is the address of the auth service, here with a slash at the end that must not get
  // doubled. The connect succeeds with the site's port at 7777, so the port in the address is the
  // one used.
  site.host = service_.base_url() + "/";
  site.port = 7777;
  core::server_set_extra_setting(site, "provider", "Minio");
  core::Credentials grant;
  grant.logon_type = core::LogonType::Password;
  grant.password = " grant ";
  const auto ctx = pooled();
  ASSERT_EQ(run(storj->connect(ctx, site, grant)), CommandResult::Ok);
  auto requests = service_.requests();
  // First the registration, then the probe at the gateway, signed with the key that the
  // registration returned.
  ASSERT_EQ(requests.size(), 2u);
  // The blanks around the grant are removed, and "public" is false, so that the keys are not made
  // for public access.
  EXPECT_EQ(requests[0].body, R"({"access_grant":"grant","public":false})");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_NE(requests[1].header("authorization")->find("Credential=AK/"), std::string::npos);
  EXPECT_TRUE(storj->is_connected());

  // Without its blanks this is the grant registered above, so the keys at hand are used and only
  // the probe is sent: the third request.
  grant.password = "grant";
  ASSERT_EQ(run(storj->connect(ctx, site, grant)), CommandResult::Ok);
  EXPECT_EQ(service_.request_count(), 3u) << "the same grant is not registered again";
  EXPECT_EQ(run(storj->chmod(ctx, core::ServerPath{}, "x", "644")), CommandResult::Unsupported);

  log_texts();
  grant.password = "refused";
  // The refusal is final, since the same grant would be refused again. The service's own text is
  // quoted without its blanks.
  EXPECT_EQ(run(storj->connect(ctx, site, grant)), CommandResult::FailedFinal);
  auto lines = log_texts();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Storj didn't accept the access grant (403 Forbidden): bad grant"),
            lines.end());

  // A busy auth service may be asked again later (TimedOut); a reply without both keys fails.
  const struct {
    const char* grant;
    CommandResult result;
    const char* line;
  } failures[] = {
      {"busy", CommandResult::TimedOut,
       "Storj didn't accept the access grant (503 Service Unavailable): auth service down"},
      {"keyless", CommandResult::Failed, "The Storj auth service didn't return S3 credentials"},
  };
  for (const auto& f : failures) {
    grant.password = f.grant;
    EXPECT_EQ(run(storj->connect(ctx, site, grant)), f.result) << f.grant;
    lines = log_texts();
    EXPECT_NE(std::find(lines.begin(), lines.end(), f.line), lines.end()) << f.grant;
    // The same backend was connected before, so this shows that a failed connect doesn't leave the
    // earlier session in place.
    EXPECT_FALSE(storj->is_connected()) << f.grant;
  }

  endpoint = "http://gateway.example";
  // A grant that was not used before is needed here; a known one would not be registered again,
  // and the new gateway address would not be seen.
  grant.password = "other";
  EXPECT_EQ(run(storj->connect(ctx, site, grant)), CommandResult::Failed);
  lines = log_texts();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "The Storj auth service returned a gateway address that isn't HTTPS: "
                      "http://gateway.example"),
            lines.end());

  // The auth service's own address is held to the same rule. The grant would go there, so the
  // address is refused before anything is sent, and the count stays as it was.
  const std::size_t sent = service_.request_count();
  site.host = "http://auth.example";
  EXPECT_EQ(run(storj->connect(ctx, site, grant)), CommandResult::FailedFinal);
  EXPECT_EQ(service_.request_count(), sent);
  EXPECT_TRUE(storj::storj_address_allowed("http://127.0.0.2:9/"));
  EXPECT_TRUE(storj::storj_address_allowed("http://[::1]:9/"));
  EXPECT_TRUE(storj::storj_address_allowed("https://gateway.example"));
  EXPECT_FALSE(storj::storj_address_allowed("http://128.0.0.1/"));
  EXPECT_FALSE(storj::storj_address_allowed("ftp://localhost/"));
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
