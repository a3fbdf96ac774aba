// The small shared pieces of the service backends as tables of inputs and outputs: site
// settings, times, paths, encoded names, request bodies and address checks, and the readers
// of listing items (missing and mistyped members included).
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <future>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "cloud_fixture.hpp"
#include "engine/blocking.hpp"
#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/folder_paths.hpp"
#include "engine/cloud/jottacloud/backend.hpp"
#include "engine/cloud/list_items.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/log_lines.hpp"
#include "engine/cloud/object_mtime.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request_bodies.hpp"
#include "engine/cloud/restricted_names.hpp"
#include "engine/cloud/site_setting.hpp"
#include "engine/cloud/timestamps.hpp"
#include "engine/cloud/xml_text.hpp"
#include "support/temp_dir.hpp"
#include "support/utc.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using json = nlohmann::json;
using core::FileTime;

using namespace std::chrono_literals;
using test::utc;

// Builds a site that carries just the one setting under test, so that a table row starts from the
// defaults and can't be changed by the row before it.
core::Server site_with(std::string key, std::string value) {
  core::Server site;
  core::server_set_extra_setting(site, key, value);
  return site;
}

TEST(SiteSettings, MibNumbersAndTheirFallback) {
  // The fallback of 5 stands for 5 MiB, 5 << 20 = 5242880 bytes, and a value that can't be used
  // gives it instead of an error. Blanks around the number and a leading plus are accepted; zero,
  // a negative number, a lone sign, a unit suffix and a number beyond 64 bits are not.
  // 17592186044415 is the largest value that works: shifted left by 20 it is 2^64 - 2^20, and one
  // more would wrap to zero.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {" 64 ", 64ull << 20},
      {"+8", 8ull << 20},
      {"0", 5ull << 20},
      {"-5", 5ull << 20},
      {"", 5ull << 20},
      {"+", 5ull << 20},
      {"-", 5ull << 20},
      {"12MB", 5ull << 20},
      {"123456789012345678901", 5ull << 20},
      {"17592186044416", 5ull << 20},  // 2^44 MiB: no longer fits in bytes
      {"17592186044415", 17592186044415ull << 20},
  };
  for (const auto& [text, bytes] : cases) {
    EXPECT_EQ(site_setting_mib(site_with("chunk_size", text), "chunk_size", 5), bytes) << text;
  }
  // A text setting loses its outer blanks but keeps its letter case, and one made of blanks alone
  // counts as not set.
  EXPECT_EQ(site_setting_or_default(site_with("device", "  Jotta  "), "device", "x"), "Jotta");
  EXPECT_EQ(site_setting_or_default(site_with("device", " \t"), "device", "x"), "x");
}

TEST(Times, CloudTimestampsInBothForms) {
  // An offset is taken off to reach UTC: 23:59:58.5 at +01:00 is 22:59:58.5. A fraction is cut
  // after nine digits, and the leap second 23:59:60 becomes the next midnight. The mail form may
  // leave out the weekday or the seconds, and its year 24 means 2024. A text without a zone is
  // refused rather than taken as UTC or local time. The offset's spelling depends on the form:
  // +0100 is read in the mail form but refused in the ISO one.
  const std::pair<const char*, std::optional<FileTime>> cases[] = {
      {"2024-02-29T23:59:58.5+01:00", utc(2024, 2, 29, 22, 59, 58, 500ms)},
      {" 2024-01-02t03:04:05Z ", utc(2024, 1, 2, 3, 4, 5)},
      {"2024-01-02 03:04:05.123456789123z", utc(2024, 1, 2, 3, 4, 5, 123'456'789ns)},
      {"2016-12-31T23:59:60Z", utc(2017, 1, 1, 0, 0, 0)},
      {"Tue, 02 Jan 2024 03:04:05 GMT", utc(2024, 1, 2, 3, 4, 5)},
      {"2 Jan 2024 04:04:05 +0100", utc(2024, 1, 2, 3, 4, 5)},
      {"Tue, 02 Jan 24 03:04 UT", utc(2024, 1, 2, 3, 4, 0)},
      {"2024-01-02", std::nullopt},
      {"1704164645", std::nullopt},
      {"2024-02-30T00:00:00Z", std::nullopt},
      {"2024-01-02T03:04:05", std::nullopt},
      {"2024-01-02T03:04:05+0100", std::nullopt},
      {"2024-01-02T03:04:05Zx", std::nullopt},
      {"Tue, 02 Foo 2024 03:04:05 GMT", std::nullopt},
  };
  for (const auto& [text, time] : cases) EXPECT_EQ(parse_cloud_timestamp(text), time) << text;
}

TEST(Paths, KeysSegmentsAndSafePaths) {
  using V = std::vector<std::string>;
  // The first segment is the bucket and the others become the key, joined by slashes. An empty
  // path gives two empty strings, not an error, so a caller has to test for the empty bucket
  // itself.
  EXPECT_EQ(split_bucket_and_key({}), (std::pair<std::string, std::string>{}));
  EXPECT_EQ(split_bucket_and_key({"b"}), (std::pair<std::string, std::string>{"b", ""}));
  EXPECT_EQ(split_bucket_and_key({"a", "b", "c"}),
            (std::pair<std::string, std::string>{"a", "b/c"}));
  EXPECT_EQ(join_key_prefix("", "n"), "n");
  // The joining slash is added without a look at how the prefix ends, so "p/" gives "p//n". A
  // caller that wants one slash has to pass the prefix without its own; append_path_segment below
  // behaves the same way.
  EXPECT_EQ(join_key_prefix("p/", "n"), "p//n");
  EXPECT_EQ(append_path_segment("/x/", "y"), "/x//y");
  EXPECT_EQ(path_components_with_child({"a"}, "b"), (V{"a", "b"}));

  // Empty and "." components vanish, while ".." stays as a component for a later name check to
  // judge. A backslash refuses the whole key, and so does a key with no component left. The row
  // with a NUL gives its length of 5, because a string built from the bare literal would end at
  // the NUL and the row would test "a/b" instead.
  const std::pair<std::string, std::optional<V>> cases[] = {
      {"a//./b/", V{"a", "b"}},
      {"/a/b/c.txt", V{"a", "b", "c.txt"}},
      {"a/../b", V{"a", "..", "b"}},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"a\\b", std::nullopt},
      {std::string("a/b\0c", 5), V{"a", std::string("b\0c", 3)}},
      {"...", V{"..."}},
  };
  for (const auto& [text, segments] : cases) EXPECT_EQ(key_path_segments(text), segments) << text;
}

TEST(Names, RestrictedCharactersRoundTrip) {
  // One row serves both directions: name is the plain form, encoded the form for the service, and
  // set the characters that this service restricts.
  struct Case {
    const char* name;
    std::u32string_view set;
    const char* encoded;
  };
  // A restricted character is replaced by a three-byte sequence. A name that already holds such a
  // sequence gets an escape mark in front of it, and the mark itself is doubled, so decoding can
  // tell a replaced character from one that was there before. The percent sign shows that the sets
  // differ: it is replaced for Jottacloud and kept for ShareFile. The literals are split before
  // "b" because a hex escape takes in as many hex digits as follow, and b is one.
  const Case cases[] = {
      {"a:b", kShareFileRestricted,
       "a\xef\xbc\x9a"
       "b"},
      {"a\xef\xbc\x9a"
       "b",
       kShareFileRestricted,
       "a\xe2\x80\x9b\xef\xbc\x9a"
       "b"},
      {"\xe2\x80\x9b", kShareFileRestricted, "\xe2\x80\x9b\xe2\x80\x9b"},
      {"100%?", jottacloud::kRestricted, "100\xef\xbc\x85\xef\xbc\x9f"},
      {"100%", kShareFileRestricted, "100%"},
      {"q\"\\", U"\"\\", "q\xef\xbc\x82\xef\xbc\xbc"},
      {"plain", U"\"\\", "plain"},
  };
  for (const Case& c : cases) {
    // Encoding and decoding are checked against the same row, which proves that the pair gives
    // back the name it was given.
    EXPECT_EQ(encode_restricted_chars(c.name, c.set), c.encoded) << c.name;
    EXPECT_EQ(decode_restricted_chars(c.encoded, c.set), c.name) << c.name;
  }
  // An escape mark before an ordinary character is kept as it is.
  EXPECT_EQ(decode_restricted_chars("\xe2\x80\x9bx", kShareFileRestricted), "\xe2\x80\x9bx");
}

TEST(Entries, ItemsAndXmlChildren) {
  // The file's time carries 999 ns and the folder a size of 7, two details that must not reach the
  // entries: the time is cut to the whole second that its stated precision promises, and a folder
  // has no size.
  std::vector<CloudListItem> items = {{42, "f1", false, "file", utc(2024, 1, 2, 3, 4, 5, 999ns)},
                                      {7, "d1", true, "folder", std::nullopt}};
  auto entries = cloud_items_to_entries(items);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].size, 42u);
  EXPECT_EQ(entries[0].mtime, utc(2024, 1, 2, 3, 4, 5));
  EXPECT_EQ(entries[0].mtime_precision, kTimePrecisionSecond);
  EXPECT_EQ(entries[1].size, std::nullopt);
  EXPECT_TRUE(entries[1].is_dir);
  EXPECT_FALSE(entries[1].mtime.has_value());

  pugi::xml_document doc;
  doc.load_string("<r><!--c--><Key></Key><Key>later</Key><Size>12</Size></r>");
  // The first child of that name counts even when it is empty, so "later" isn't returned. An
  // absent child gives an empty text too, which means a caller can't tell the two apart by this
  // function.
  EXPECT_EQ(xml_child_text(doc.child("r"), "Key"), "");
  EXPECT_EQ(xml_child_text(doc.child("r"), "Size"), "12");
  EXPECT_EQ(xml_child_text(doc.child("r"), "None"), "");
}

// Adds nothing to CloudTest; the tests below need its context, its way to run a task and its
// captured log, which the plain TEST tables above do without.
class HelpersTest : public CloudTest {};

TEST_F(HelpersTest, LoggingHelpers) {
  auto ctx = context();
  // The helper logs the line and hands back the result, so a caller can report and return in one
  // statement.
  EXPECT_EQ(cloud_log_not_found(ctx, "Folder", "x"), CommandResult::Failed);
  auto resolved = cloud_resolve_folder_path(ctx, core::ServerPath{}, "/a/b");
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->segments, (std::vector<std::string>{"a", "b"}));
  auto meta = run(cloud_local_file_metadata(ctx, "/nonexistent/quillon"));
  ASSERT_FALSE(meta.has_value());
  // A local file that can't be read ends as FailedFinal, unlike the plain Failed of a missing
  // folder on the service.
  EXPECT_EQ(meta.error(), CommandResult::FailedFinal);
  // The whole log is compared, not searched, which also proves that resolving the folder path
  // wrote no line of its own.
  EXPECT_EQ(log_texts(),
            (std::vector<std::string>{
                "Folder x not found",
                "Could not read the local file /nonexistent/quillon: No such file or directory"}));
}

// The first line of a sign-in names the address as the service hands it over: nothing is taken
// off, so a service that shows its scheme keeps it.
TEST_F(HelpersTest, OpeningLineNamesTheAddressAsShown) {
  auto ctx = context();
  cloud_log_opening(ctx, "http://127.0.0.1:8080/2.0");
  // authority() leaves out the scheme and the path, so this line shows the bare host, while the
  // address above is logged with both.
  cloud_log_opening(ctx, cloud_split_address("https://cloud-api.example.com/v1/disk").authority());
  EXPECT_EQ(log_texts(),
            (std::vector<std::string>{"Opening a connection to http://127.0.0.1:8080/2.0\u2026",
                                      "Opening a connection to cloud-api.example.com\u2026"}));
}

// The metadata of an upload's file is read on the blocking pool: while the pool is held (as
// by a hung network mount) the session's task waits there, and a cancel ends the wait.
TEST_F(HelpersTest, LocalMetadataIsReadOnTheBlockingPool) {
  test::TempDir dir;
  const auto file = dir / "five";
  test::write_file(file, "12345");
  // One thread is enough to run the first read and few enough that a single held task blocks the
  // pool.
  auto pool = std::make_shared<BlockingPool>(1);
  auto ctx = context();
  ctx.blocking = pool;

  // The first read runs on the free pool and proves that the file can be read, so the failure
  // further down can only come from the wait.
  auto read = run(cloud_local_file_metadata(ctx, file));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->path, file);
  EXPECT_EQ(read->size, 5u);
  EXPECT_FALSE(read->is_dir);
  EXPECT_TRUE(read->modified.has_value());

  // The posted task sleeps on this promise and so keeps the pool's only thread. The future is
  // shared because the lambda captures it by copy, which a plain std::future doesn't allow.
  std::promise<void> release;
  auto held = release.get_future().share();
  boost::asio::post(pool->executor(), [held] { held.wait(); });
  // The cancel has to be armed before the call below, since run() doesn't return while the read is
  // still queued behind the held task.
  auto cancel = cancel_after(100ms);
  auto stalled = run(cloud_local_file_metadata(ctx, file));
  // The thread is let go before the checks, so that it is free again whatever they find.
  release.set_value();
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error(), CommandResult::Cancelled);
}

// ---------------------------------------------------------------------------------------
// Request bodies

TEST(RequestBodies, QueryPairs) {
  // Name and value are both percent-encoded, the slash included and the space as %20. An empty
  // value keeps its equals sign, so the pair isn't reduced to a bare name.
  EXPECT_EQ(encode_query_pairs({{"a b", "x/y"}, {"\xc3\xa9", ""}}),
            (std::vector<std::string>{"a%20b=x%2Fy", "%C3%A9="}));
  EXPECT_EQ(join_query_pairs({}), "");
  EXPECT_EQ(join_query_pairs({{"a", "1"}}), "a=1");
  // A plus sign has to go out as %2B, because many servers read a bare plus in a query as a space.
  EXPECT_EQ(join_query_pairs({{"a", "1"}, {"b", "2"}, {"c", "+"}}), "a=1&b=2&c=%2B");
}

TEST(RequestBodies, XmlEscapes) {
  // The last row shows that text which is already escaped is escaped again, so a value must pass
  // through here exactly once. Characters outside ASCII go through unchanged.
  const struct {
    std::string text, escaped;
  } cases[] = {{"", ""},
               {"plain \xc3\xa9", "plain \xc3\xa9"},
               {"\"a&b\"", "&quot;a&amp;b&quot;"},
               {"<x y='1'>", "&lt;x y=&apos;1&apos;&gt;"},
               {"&amp;", "&amp;amp;"}};
  for (const auto& c : cases) EXPECT_EQ(cloud_xml_escape(c.text), c.escaped) << c.text;

  // The apostrophe's three wire forms (SugarSync's, SharePoint's sign-in, S3's bodies).
  const struct {
    XmlApostrophe apostrophe;
    std::string escaped;
  } forms[] = {{XmlApostrophe::Named, "a&amp;b&lt;c&gt;d&quot;e&apos;f"},
               {XmlApostrophe::Numeric, "a&amp;b&lt;c&gt;d&quot;e&#39;f"},
               {XmlApostrophe::Kept, "a&amp;b&lt;c&gt;d&quot;e'f"}};
  for (const auto& f : forms) {
    EXPECT_EQ(cloud_xml_escape("a&b<c>d\"e'f", f.apostrophe), f.escaped) << f.escaped;
  }
}

TEST(RequestBodies, MultipartLayouts) {
  // The Strip mode takes quotes and line ends out of field and file names, which stand inside
  // quoted header parameters. The field's value belongs to the body, so its quote is kept.
  auto upload =
      build_multipart({{"na\"me\r\n", "v\"1"}}, MultipartFile{"content", "my \"file\"\n.txt"},
                      MultipartNames::Strip);
  ASSERT_TRUE(upload.content_type.starts_with("multipart/form-data; boundary=quillon"));
  // The text before the boundary, "multipart/form-data; boundary=", is 30 characters long. The
  // boundary is "quillon" and 16 hex digits, 7 + 16 = 23.
  const std::string b = upload.content_type.substr(30);
  EXPECT_EQ(b.size(), 23u);
  EXPECT_EQ(b.find_first_not_of("quilon0123456789abcdef"), std::string::npos);
  // The head ends right after the blank line of the file's part. The file's bytes belong between
  // head and tail and are in neither, so a sender has to put them there itself.
  EXPECT_EQ(std::string(upload.head.begin(), upload.head.end()),
            "--" + b + "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nv\"1\r\n--" + b +
                "\r\nContent-Disposition: form-data; name=\"content\"; filename=\"my file.txt\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n");
  // The leading line break closes the file's bytes. The body without a file, below, has none to
  // close, so its tail starts directly with the delimiter.
  EXPECT_EQ(upload.tail, "\r\n--" + b + "--\r\n");

  auto fields_only = build_multipart({{"a", "1"}}, std::nullopt, MultipartNames::Strip);
  const std::string b2 = fields_only.content_type.substr(30);
  // The boundary is drawn anew for each body and must not be reused from an earlier one.
  EXPECT_NE(b, b2);
  EXPECT_EQ(fields_only.tail, "--" + b2 + "--\r\n");

  // The Escape mode keeps a trace of what it replaces: a quote becomes %22, and CR and LF become
  // one space each. "Injected: 1" therefore stays inside the quoted name, after two spaces, and
  // can't start a header line. The caller's own prefix makes the boundary 8 + 16 = 24 characters
  // long.
  auto form =
      build_multipart({{"parent_dir", "/"}, {"x\"\r\nInjected: 1", "v"}},
                      MultipartFile{"file", "a\"b\r\nc"}, MultipartNames::Escape, "quillon-");
  const std::string b3 = form.content_type.substr(30);
  EXPECT_TRUE(b3.starts_with("quillon-"));
  EXPECT_EQ(b3.size(), 24u);
  EXPECT_EQ(
      std::string(form.head.begin(), form.head.end()),
      "--" + b3 + "\r\nContent-Disposition: form-data; name=\"parent_dir\"\r\n\r\n/\r\n--" + b3 +
          "\r\nContent-Disposition: form-data; name=\"x%22  Injected: 1\"\r\n\r\nv\r\n--" + b3 +
          "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a%22b  c\"\r\n"
          "Content-Type: application/octet-stream\r\n\r\n");
  EXPECT_EQ(form.tail, "\r\n--" + b3 + "--\r\n");
}

// An address splits at its first "://", wherever it stands: a link that carries an address in
// its query names a scheme, which is how the services tell such a link from a relative one.
TEST(Addresses, SchemeAndRestAtTheFirstSchemeEnd) {
  // has_scheme is a column of its own because an empty scheme doesn't mean that there is none:
  // "://host/x" has the mark but no text in front of it.
  struct Case {
    const char* address;
    bool has_scheme;
    const char* scheme;
    const char* rest;
    const char* authority;
  };
  const Case cases[] = {
      {"https://api.example.com/v2/x", true, "https", "api.example.com/v2/x", "api.example.com"},
      {"http://127.0.0.1:8080", true, "http", "127.0.0.1:8080", "127.0.0.1:8080"},
      {"HTTPS://[::1]:8443/dav/", true, "HTTPS", "[::1]:8443/dav/", "[::1]:8443"},
      {"api.example.com/v2", false, "", "api.example.com/v2", "api.example.com"},
      {"", false, "", "", ""},
      {"://host/x", true, "", "host/x", "host"},
      {"https://", true, "https", "", ""},
      {"ftp://a://b/c", true, "ftp", "a://b/c", "a:"},
      {"files/get?next=http://other/x", true, "files/get?next=http", "other/x", "other"},
      {"http:/one-slash/x", false, "", "http:/one-slash/x", "http:"},
  };
  for (const auto& c : cases) {
    const std::string_view address = c.address;
    const AddressParts parts = cloud_split_address(address);
    EXPECT_EQ(parts.has_scheme, c.has_scheme) << c.address;
    // The short test has to agree with the full split on every row, or callers would treat the
    // same link in two ways.
    EXPECT_EQ(cloud_names_scheme(address), c.has_scheme) << c.address;
    EXPECT_EQ(parts.scheme, c.scheme) << c.address;
    EXPECT_EQ(parts.rest, c.rest) << c.address;
    EXPECT_EQ(parts.authority(), c.authority) << c.address;
    // The rest is the address's own tail: callers measure where it starts from its length.
    EXPECT_EQ(parts.rest.data() + parts.rest.size(), address.data() + address.size()) << c.address;
  }
}

TEST(RequestBodies, AddressChecksAndRandomNames) {
  // An https candidate passes on any host. Any other must share scheme, host and port with the
  // base, where a missing port counts as the scheme's default, so base.host equals base.host:80
  // for http. A base that can't be parsed refuses even an https candidate.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"https://other.host/x", "http://base.host", true},
      {"http://base.host/dl", "http://base.host:80/api", true},
      {"http://base.host:8080/dl", "http://base.host/api", false},
      {"http://evil.host/dl", "http://base.host/api", false},
      {"http://base.host/dl", "https://base.host/api", false},
      {"not a url", "https://base.host", false},
      {"https://x", "::", false},
  };
  for (const auto& [candidate, base, ok] : cases) {
    EXPECT_EQ(url_is_secure_or_same_origin(candidate, base), ok) << candidate << " " << base;
  }
  EXPECT_EQ(random_alnum_string(0), "");
  // With 36 possible characters drawn evenly, the chance that a given one is missing from 4000
  // draws is (35/36)^4000, about 10^-49, so the check for all 36 doesn't fail by bad luck.
  const std::string name = random_alnum_string(4000);
  EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  EXPECT_EQ(std::set<char>(name.begin(), name.end()).size(), 36u);
  EXPECT_EQ(strip_header_unsafe_chars("a\"b\rc\nd'e"), "abcd'e");
}

// ---------------------------------------------------------------------------------------
// Reply item readers

TEST(ReplyItems, InvenioFiles) {
  // Size and time are optional: a size given as text or a time that can't be read leaves the field
  // empty and keeps the file. Key and link are required, so a key that isn't text, or a link that
  // is missing, mistyped or neither http nor https, drops the item.
  const std::pair<const char*, std::optional<DoiFile>> cases[] = {
      {R"({"key":"data/a.csv","size":12,"updated":"2024-01-02T03:04:05Z","links":{"content":"https://repo/x"}})",
       DoiFile{12, {"data", "a.csv"}, "https://repo/x", utc(2024, 1, 2, 3, 4, 5)}},
      {R"({"key":"a.csv","size":"12","updated":"yesterday","links":{"content":"http://repo/x"}})",
       DoiFile{std::nullopt, {"a.csv"}, "http://repo/x", std::nullopt}},
      // A name the listing cannot use reaches its name check, which says so.
      {R"({"key":"../a.csv","links":{"content":"https://repo/x"}})",
       DoiFile{std::nullopt, {"..", "a.csv"}, "https://repo/x", std::nullopt}},
      {R"({"key":"a.csv","links":{"content":"ftp://repo/x"}})", std::nullopt},
      {R"({"key":"a.csv","links":{"content":"not a url"}})", std::nullopt},
      {R"({"key":"a.csv","links":"https://repo/x"})", std::nullopt},
      {R"({"key":5,"links":{"content":"https://repo/x"}})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& [text, file] : cases)
    EXPECT_EQ(doi_read_invenio_file(json::parse(text)), file) << text;
}

TEST(ReplyItems, DataverseFiles) {
  // The version's time is handed in and becomes the modification time of the files read, since the
  // items in this table carry none.
  const auto version = utc(2023, 5, 6, 7, 8, 9);
  // The original upload is preferred over the converted file: the first row gives x.csv with 20
  // bytes, not x.tab with 10. An empty original name falls back to the stored one. The id must be
  // a whole number, and 1.5 or "1" drops the item. A folder label of the wrong type is ignored,
  // and a negative size becomes no size.
  const std::pair<const char*, std::optional<DoiFile>> cases[] = {
      {R"({"directoryLabel":"a/b","dataFile":{"id":42,"filename":"x.tab","filesize":10,"originalFileName":"x.csv","originalFileSize":20}})",
       DoiFile{20,
               {"a", "b", "x.csv"},
               "https://dv.example/api/access/datafile/42?format=original",
               version}},
      {R"({"dataFile":{"id":-3,"filename":"x.tab","filesize":10,"originalFileName":""}})",
       DoiFile{
           10, {"x.tab"}, "https://dv.example/api/access/datafile/-3?format=original", version}},
      {R"({"directoryLabel":7,"dataFile":{"id":1,"filename":"y","filesize":-1}})",
       DoiFile{std::nullopt,
               {"y"},
               "https://dv.example/api/access/datafile/1?format=original",
               version}},
      {R"({"dataFile":{"id":1}})", std::nullopt},
      {R"({"dataFile":{"id":1.5,"filename":"y"}})", std::nullopt},
      {R"({"dataFile":{"id":"1","filename":"y"}})", std::nullopt},
      {R"({"directoryLabel":"..","dataFile":{"id":1,"filename":"y"}})",
       DoiFile{std::nullopt,
               {"..", "y"},
               "https://dv.example/api/access/datafile/1?format=original",
               version}},
      {R"({"dataFile":[]})", std::nullopt},
  };
  for (const auto& [text, file] : cases) {
    // The base address has a path on purpose: only its scheme and host may show up in the download
    // links, without /dataverse/x.
    EXPECT_EQ(doi_read_dataverse_file(json::parse(text), "https://dv.example/dataverse/x", version),
              file)
        << text;
  }
}

TEST(ReplyItems, QingStorBucketsAndSignedNames) {
  // A bucket is listed as a folder without a size, and the .7 of its creation time is cut to the
  // whole second. Without a name there is nothing to list, so no entry comes back.
  auto bucket =
      qingstor_read_bucket(json::parse(R"({"name":"b","created":"2024-01-02T03:04:05.7Z"})"));
  ASSERT_TRUE(bucket.has_value());
  EXPECT_TRUE(bucket->is_dir);
  EXPECT_EQ(bucket->size, std::nullopt);
  EXPECT_EQ(bucket->mtime, utc(2024, 1, 2, 3, 4, 5));
  EXPECT_FALSE(qingstor_read_bucket(json::parse(R"({"created":"x"})")));
  // Names have to match in full: "response-content" alone isn't enough. For headers, the
  // mixed-case X-QS-Date counts as signed, while "x-qs" without anything after it doesn't.
  EXPECT_TRUE(qingstor_is_signed_subresource("upload_id"));
  EXPECT_FALSE(qingstor_is_signed_subresource("ACL"));
  EXPECT_FALSE(qingstor_is_signed_subresource("response-content"));
  EXPECT_TRUE(qingstor_is_signed_header("X-QS-Date"));
  EXPECT_FALSE(qingstor_is_signed_header("x-qs"));
}

TEST(Times, UtcSecondsTextDropsTheFraction) {
  EXPECT_EQ(cloud_utc_seconds_text(utc(2021, 3, 3, 9, 5, 7, 800ms)), "2021-03-03T09:05:07Z");
  EXPECT_EQ(cloud_utc_seconds_text(utc(1970, 1, 1, 0, 0, 0)), "1970-01-01T00:00:00Z");
  // Half a second before 1970 is -0.5 s. Cutting toward zero would print 1970-01-01T00:00:00Z, so
  // the time has to be rounded down to the earlier second.
  EXPECT_EQ(cloud_utc_seconds_text(utc(1969, 12, 31, 23, 59, 59, 500ms)), "1969-12-31T23:59:59Z");
  EXPECT_EQ(cloud_utc_millis_text(utc(2024, 5, 6, 7, 8, 9)), "2024-05-06T07:08:09.000Z");
  // Digits after the milliseconds are dropped, not rounded: 123.999999 ms prints as .123.
  EXPECT_EQ(cloud_utc_millis_text(utc(2024, 5, 6, 7, 8, 9, 123'999'999ns)),
            "2024-05-06T07:08:09.123Z");
  EXPECT_EQ(cloud_utc_millis_text(utc(1969, 12, 31, 23, 59, 59, 500ms)),
            "1969-12-31T23:59:59.500Z");
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
