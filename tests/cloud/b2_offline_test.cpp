// What the Backblaze B2 backend works out without a service: names as B2 keeps them and back,
// paths split into bucket and file name, file names in URLs and headers, the sign-in base URL,
// buckets, file records and version pages read from replies, the times of files, and the plan
// of an upload by size and settings.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/cloud/b2/names.hpp"
#include "support/sizes.hpp"

namespace quillon::engine::cloud::b2 {
namespace {

using nlohmann::json;
using namespace std::chrono;

using quillon::test::kMiB;

TEST(B2Names, NamesGoToBAndBackAsTheyWere) {
  // A control character maps to the symbol at U+2400 plus its code, so tab (9) becomes U+2409,
  // while DEL maps to U+2421. Dots change only when they are the whole name "." or "..", so "..."
  // stays. The tab literal is split in two because a following "b" would be read as another hex
  // digit of the escape, and the NUL case passes its length so the string isn't cut there.
  const std::pair<std::string, std::string> cases[] = {
      {"..", "\xEF\xBC\x8E\xEF\xBC\x8E"},
      {".", "\xEF\xBC\x8E"},
      {"a\tb",
       "a\xE2\x90\x89"
       "b"},
      {std::string("n\0l", 3), "n\xE2\x90\x80l"},
      {"x\x1fy", "x\xE2\x90\x9Fy"},
      {"del\x7f", "del\xE2\x90\xA1"},
      {"back\\slash", "back\xEF\xBC\xBCslash"},
      {"...", "..."},
      {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},
      {"", ""},
  };
  for (const auto& [name, stored] : cases) {
    EXPECT_EQ(b2_encode_name(name), stored) << name;
    EXPECT_EQ(b2_decode_name(stored), name) << name;
  }
  using Split = std::pair<std::string, std::string>;
  EXPECT_EQ(b2_split_path("", {}), (Split{"", ""}));
  // With no bucket set for the site, the first path component is the bucket and the rest is joined
  // with slashes. With one set, as "site" below, even the first component belongs to the file
  // name.
  EXPECT_EQ(b2_split_path("", {"photos"}), (Split{"photos", ""}));
  EXPECT_EQ(b2_split_path("", {"photos", "2024"}, "a b.jpg"), (Split{"photos", "2024/a b.jpg"}));
  EXPECT_EQ(b2_split_path("site", {"photos"}, ".."),
            (Split{"site", "photos/\xEF\xBC\x8E\xEF\xBC\x8E"}));
  EXPECT_EQ(b2_split_path("site", {}), (Split{"site", ""}));
}

TEST(B2Names, FileNamesInUrlsAndHeadersAndTheSignInBase) {
  // Encoding goes byte by byte with upper-case hex, so the two bytes of the accented letter give
  // two escapes. The slash stays bare to keep the folders, and a space becomes %20 since a plus
  // has its own escape.
  const std::pair<std::string, std::string> names[] = {
      {"a b+c,d", "a%20b%2Bc%2Cd"},       {"dir/x@y.txt", "dir/x@y.txt"},
      {"line\nfeed", "line%0Afeed"},      {"caf\xC3\xA9", "caf%C3%A9"},
      {"!$'()*-.:;=_~", "!$'()*-.:;=_~"}, {"%&#?", "%25%26%23%3F"},
  };
  for (const auto& [name, encoded] : names) EXPECT_EQ(b2_encode_file_name(name), encoded) << name;

  // A host that brings its own scheme ignores the port field, so 9000 has no effect in the first
  // row. Otherwise https is assumed, and the port is appended unless it is 0 or 443.
  const struct {
    const char* host;
    std::uint16_t port;
    const char* base;
  } bases[] = {
      {" http://127.0.0.1:8080// ", 9000, "http://127.0.0.1:8080"},
      {"b2.example.com", 8443, "https://b2.example.com:8443"},
      {"b2.example.com/", 443, "https://b2.example.com"},
      {"b2.example.com", 0, "https://b2.example.com"},
      {"", 0, "https://api.backblazeb2.com"},
  };
  for (const auto& b : bases) EXPECT_EQ(b2_base_url(b.host, b.port), b.base) << b.host;
}

TEST(B2Records, BucketsAndFileRecordsOfReplies) {
  // An entry counts only if it is an object whose id is a non-empty string and whose name is a
  // string; the others are dropped without failing the reply.
  EXPECT_EQ(b2_read_buckets(json::parse(
                R"([{"id":"1","name":"a"},{"id":"","name":"b"},{"id":"3"},{"id":4,"name":"d"},
                    {"id":"5","name":"e"},"x"])")),
            (std::vector<std::pair<std::string, std::string>>{{"1", "a"}, {"5", "e"}}));
  EXPECT_TRUE(b2_read_buckets(json()).empty());
  EXPECT_EQ(b2_reply_download_url(json::parse(R"({"downloadUrl":"https://f.example"})")),
            "https://f.example");
  EXPECT_EQ(b2_reply_download_url(json::parse(R"({"downloadUrl":5})")), "");

  const auto minus_one = core::FileTime(milliseconds(-1));  // 1969-12-31 23:59:59.999
  // An empty name means the record yields no entry. A trailing slash makes "d/sub/" a folder even
  // with the action "hide", and its length is ignored. A negative contentLength falls back to
  // size, giving 3 for "d/g", and its unreadable "12x" falls back to uploadTimestamp. A size of 0
  // is kept apart from no size at all.
  const struct {
    const char* record;
    std::optional<std::string> name;
    bool folder;
    std::optional<std::uint64_t> size;
    std::optional<core::FileTime> time;
  } cases[] = {
      {R"({"fileName":"d/","action":"folder"})", std::nullopt, false, {}, {}},
      {R"({"fileName":"d/.bzEmpty","action":"upload"})", std::nullopt, false, {}, {}},
      {R"({"fileName":"d/x/y","action":"upload"})", std::nullopt, false, {}, {}},
      {R"({"fileName":"d/h","action":"hide"})", std::nullopt, false, {}, {}},
      {R"({"fileName":"d/u","action":"start"})", std::nullopt, false, {}, {}},
      {R"({"fileName":"e/f","action":"upload"})", std::nullopt, false, {}, {}},
      {R"({"fileName":7,"action":"upload"})", std::nullopt, false, {}, {}},
      {R"({"fileName":"d/sub/","action":"hide","contentLength":5})", "sub", true, {}, {}},
      {R"({"fileName":"d/f","action":"upload","contentLength":12,
          "fileInfo":{"src_last_modified_millis":" -1 "},"uploadTimestamp":5})",
       "f", false, 12, minus_one},
      {R"({"fileName":"d/g","action":"upload","contentLength":-5,"size":3,
          "fileInfo":{"src_last_modified_millis":"12x"},"uploadTimestamp":1700000000000})",
       "g", false, 3, core::FileTime(milliseconds(1700000000000))},
      {R"({"fileName":"d/h2","action":"upload","contentLength":1.5,
          "fileInfo":{"src_last_modified_millis":"+"}})",
       "h2",
       false,
       {},
       {}},
      {R"({"fileName":"d/\uff3cback","action":"upload","size":0})", "\\back", false, 0, {}},
  };
  for (const auto& c : cases) {
    const auto entry = b2_read_file_info(json::parse(c.record), "d/");
    // Stops the test on a mismatch, because the checks below dereference both optionals.
    ASSERT_EQ(entry.has_value(), c.name.has_value()) << c.record;
    if (!entry) continue;
    EXPECT_EQ(entry->name, *c.name) << c.record;
    EXPECT_EQ(entry->is_dir, c.folder) << c.record;
    EXPECT_EQ(entry->size, c.size) << c.record;
    EXPECT_EQ(entry->mtime, c.time) << c.record;
    EXPECT_EQ(entry->mtime_precision, c.time ? kTimePrecisionSecond : kTimePrecisionNone);
  }

  // Unlike the time in a file record, which may be -1, a negative header value gives no time.
  // Spaces and a plus sign are accepted.
  const std::pair<std::optional<std::string_view>, std::optional<core::FileTime>> headers[] = {
      {"1700000000123", core::FileTime(milliseconds(1700000000123))},
      {" +5 ", core::FileTime(milliseconds(5))},
      {"-5", std::nullopt},
      {"5\x01", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [value, time] : headers) EXPECT_EQ(b2_header_time(value), time);
}

TEST(B2Records, VersionPagesKeepToTheExactName) {
  const json page = json::parse(R"({"files":[
      {"fileName":"a.txt","fileId":"1"},{"fileName":"a.txt","fileId":"2","action":"hide"},
      {"fileName":"a.txt.bak","fileId":"3"},{"fileName":"a.txt","fileId":4}],
      "nextFileName":"a.txt","nextFileId":"5"})");
  // The hide marker counts as a version, but the longer name and the numeric fileId are left out.
  const B2VersionPage read = b2_read_versions(page, "a.txt");
  EXPECT_EQ(read.ids, (std::vector<std::string>{"1", "2"}));
  ASSERT_TRUE(read.next.has_value());
  EXPECT_EQ(*read.next, (std::pair<std::string, std::string>{"a.txt", "5"}));
  // The same page has no next page for this name, since its nextFileName is a different one.
  // Below, a next name without a nextFileId gives none either.
  EXPECT_FALSE(b2_read_versions(page, "a.txt.bak").next.has_value());
  EXPECT_FALSE(
      b2_read_versions(json::parse(R"({"files":[],"nextFileName":"a.txt"})"), "a.txt").next);
}

TEST(B2Records, UploadsGoWholeUpToTheCutoffAndInPartsAbove) {
  // One byte over the cutoff makes 96 + 96 + 8 MiB and a byte, hence 3 parts. The 4999610369 row
  // is 4768 MiB and a byte, and goes in parts although the cutoff asks for 10000 MiB, so large
  // cutoffs are capped. For 2000000000000 bytes the part grows to 191 MiB, giving 9987 parts; 190
  // MiB would need 10039, over B2's limit of 10000. An empty file still counts as one part.
  const struct {
    std::uint64_t size, chunk, cutoff;
    B2UploadPlan plan;
  } cases[] = {
      {200 * kMiB, 96 * kMiB, 200 * kMiB, {false, 200 * kMiB, 1}},
      {200 * kMiB + 1, 96 * kMiB, 200 * kMiB, {true, 96 * kMiB, 3}},
      {6 * kMiB, 1 * kMiB, 1 * kMiB, {true, 5 * kMiB, 2}},       // parts of at least 5 MiB
      {50 * kMiB, 96 * kMiB, 10 * kMiB, {false, 50 * kMiB, 1}},  // cutoff raised to the part
      {4999610369ull, 96 * kMiB, 10000 * kMiB, {true, 96 * kMiB, 50}},
      {2000000000000ull, 96 * kMiB, 200 * kMiB, {true, 200278016, 9987}},
      {0, 96 * kMiB, 200 * kMiB, {false, 0, 1}},
  };
  for (const auto& c : cases) {
    const B2UploadPlan plan = b2_upload_plan(c.size, c.chunk, c.cutoff);
    EXPECT_EQ(plan.large, c.plan.large) << c.size;
    EXPECT_EQ(plan.part_size, c.plan.part_size) << c.size;
    EXPECT_EQ(plan.parts, c.plan.parts) << c.size;
  }
}

}  // namespace
}  // namespace quillon::engine::cloud::b2
