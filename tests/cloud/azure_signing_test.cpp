// The Azure Shared Key string to sign and signature, the date text, URL building and the name
// mappings of Azure Blob Storage and Azure Files.
#include <gtest/gtest.h>

#include <chrono>
#include <clocale>

#include "engine/cloud/azure/blob_backend.hpp"
#include "engine/cloud/azure/names.hpp"
#include "engine/cloud/azure/shared_key.hpp"
#include "engine/cloud/signing.hpp"

namespace quillon::engine::cloud::azure {
namespace {

const std::string kDate = "Tue, 07 May 2024 09:05:03 GMT";
// One newline for each of the eleven standard header lines that follow the method in a Shared Key
// string. An absent header still takes its empty line, so a case that sets one writes all eleven
// out by hand.
const std::string kEmptyStandardLines(11, '\n');

// The extras go in before the date and version, so an expected text that starts with x-ms-date
// also shows that signing sorts the x-ms- headers rather than keeping request order.
HttpHeaders stamped(std::vector<std::pair<std::string, std::string>> extra = {}) {
  HttpHeaders headers;
  for (auto& [name, value] : extra) headers.add(name, value);
  headers.add("x-ms-date", kDate);
  headers.add("x-ms-version", "2021-12-02");
  return headers;
}

// Fits only cases without other x-ms- headers. Metadata sorts between the two lines (date, meta,
// version), so those cases spell the block out. It is built from kDate, which must stay defined
// above it.
const std::string kStamp = "x-ms-date:" + kDate + "\nx-ms-version:2021-12-02\n";

// The headers are only those added to the date and version from stamped(). The expected text is
// the whole string to sign, without a newline at its end.
struct SignCase {
  std::string label;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string url;
  std::string expected;
};

// Positions matter as much as values: the length is the third standard line, the content type the
// fifth, If-None-Match the ninth and the range the eleventh. The resource line is the account
// argument followed by the URL's path, still percent-encoded, while query values are decoded. That
// is why b%20c stays as it is but 2024%2F becomes 2024/.
TEST(AzureStringToSignTest, CanonicalFormOfHeadersAndQuery) {
  const std::vector<SignCase> cases = {
      {"listing a folder of a container",
       "GET",
       {},
       "https://myaccount.blob.example.net/photos?restype=container&delimiter=%2F&include=metadata"
       "&prefix=2024%2F&comp=list&maxresults=5000",
       "GET\n" + kEmptyStandardLines + kStamp +
           "/myaccount/photos\ncomp:list\ndelimiter:/\ninclude:metadata\nmaxresults:5000\n"
           "prefix:2024/\nrestype:container"},
      {"a name given twice is one line with sorted values",
       "GET",
       {},
       "https://h/c?a=2&a=1",
       "GET\n" + kEmptyStandardLines + kStamp + "/myaccount/c\na:1,2"},
      {"form data: plus is a space, escapes decoded, names lower-cased, empty pieces skipped",
       "GET",
       {},
       "https://h/c?X=a+b&&y=a%2Fb&flag",
       "GET\n" + kEmptyStandardLines + kStamp + "/myaccount/c\nflag:\nx:a b\ny:a/b"},
      {"a repeated x-ms- header is one line, values in request order",
       "PUT",
       {{"x-ms-meta-colour", "red"}, {"X-MS-Meta-Colour", " blue "}},
       "https://h/c/b",
       "PUT\n" + kEmptyStandardLines + "x-ms-date:" + kDate +
           "\nx-ms-meta-colour:red,blue\nx-ms-version:2021-12-02\n/myaccount/c/b"},
      {"a value that is not visible ASCII is signed empty",
       "PUT",
       {{"x-ms-meta-name", "caf\xc3\xa9"}, {"Content-Type", "t\xc3\xa9xt"}},
       "https://h/c/b",
       "PUT\n" + kEmptyStandardLines + "x-ms-date:" + kDate +
           "\nx-ms-meta-name:\nx-ms-version:2021-12-02\n/myaccount/c/b"},
      {"a length of 0 is empty, other standard headers in their order",
       "PUT",
       {{"content-length", "0"}, {"If-None-Match", "*"}, {"Content-Type", "application/xml"}},
       "https://h/c/b",
       "PUT\n\n\n\n\napplication/xml\n\n\n\n*\n\n\n" + kStamp + "/myaccount/c/b"},
      {"a length other than 0 and a range",
       "PUT",
       {{"content-length", "5"}, {"Range", "bytes=0-4"}},
       "https://h/c/b%20c",
       "PUT\n\n\n5\n\n\n\n\n\n\n\nbytes=0-4\n" + kStamp + "/myaccount/c/b%20c"},
      {"the emulator's path keeps the account",
       "HEAD",
       {},
       "http://127.0.0.1:10000/devstoreaccount1/c",
       "HEAD\n" + kEmptyStandardLines + kStamp + "/myaccount/devstoreaccount1/c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(azure_string_to_sign(c.method, stamped(c.headers), c.url, "myaccount"), c.expected)
        << c.label;
  }
}

TEST(AzureStringToSignTest, SignatureIsHmacOfTheDecodedKey) {
  // The emulator's published account key; the value was computed with openssl dgst -hmac.
  AzureSharedKey key;
  key.account = "devstoreaccount1";
  const std::string decoded_hex =
      "11bcbcbdd334db134e72a165a94c093cb96612d9420d7275394cc54f9d2e4916"
      "7a205b2e16ad94544ac2cf823ab6afcad526453d33adaff2811c17a4b2818c1b";
  for (std::size_t i = 0; i < decoded_hex.size(); i += 2) {
    // Each pair of hex digits is one byte, so the 128 digits give a key of 64 bytes. The struct
    // holds these raw bytes, not the base64 text a user enters.
    key.key.push_back(static_cast<std::uint8_t>(std::stoi(decoded_hex.substr(i, 2), nullptr, 16)));
  }
  // The account appears twice: once as the prefix every resource gets, and once because the
  // emulator's URL path begins with it.
  const std::string text = "GET\n" + kEmptyStandardLines + "x-ms-date:" + kDate +
                           "\nx-ms-version:2021-12-02\n/devstoreaccount1/devstoreaccount1/photos"
                           "\ncomp:list\nrestype:container";
  EXPECT_EQ(azure_shared_key_authorization(key, text),
            "SharedKey devstoreaccount1:awJWKu+sUZskXk//JCUDgF3d7ua4KQo6nJuZRGbxevA=");
}

TEST(AzureStringToSignTest, DateUsesEnglishNamesWhateverTheLocale) {
  using namespace std::chrono;
  const char* old = std::setlocale(LC_ALL, nullptr);
  // Copied because a later setlocale call may overwrite the string the pointer refers to.
  const std::string saved = old ? old : "C";
  std::setlocale(LC_ALL, "de_DE.UTF-8");  // where installed; the text must not change
  // The 999 ms must be cut off, not rounded: the expected text still ends in 09:05:03.
  const auto time = sys_days{2024y / May / 7} + 9h + 5min + 3s + 999ms;
  EXPECT_EQ(http_date_text(time), kDate);
  EXPECT_EQ(http_date_text(sys_days{2023y / December / 31} + 23h + 59min + 59s),
            "Sun, 31 Dec 2023 23:59:59 GMT");
  // The locale belongs to the whole process, so it is put back for the tests that run after this
  // one.
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(AzureUrlTest, SasQueryAndPathSegments) {
  // The signature joins with & when the URL already has a query and with ? when it has none.
  EXPECT_EQ(azure_append_sas("https://h/c?comp=list", "sv=1&sig=x"),
            "https://h/c?comp=list&sv=1&sig=x");
  EXPECT_EQ(azure_append_sas("https://h/c", "sv=1&sig=x"), "https://h/c?sv=1&sig=x");
  // A base that ends in a slash gets no second one, and the ".." segment is dropped rather than
  // sent or resolved.
  EXPECT_EQ(azure_append_path_segments("https://h/share/", {"dir", "a b", ".."}),
            "https://h/share/dir/a%20b");
  EXPECT_EQ(azure_append_path_segments("https://h/", {"dir"}), "https://h/dir");
  // A slash inside one segment is escaped, since it would otherwise start a new segment. A blob
  // name below is different: its slashes are kept as separators and only the parts between them
  // are escaped.
  EXPECT_EQ(azure_append_path_segments("https://h", {"a#b?c/d"}), "https://h/a%23b%3Fc%2Fd");
  EXPECT_EQ(azureblob_blob_url("https://h/", "photos", "2024/a b.jpg"),
            "https://h/photos/2024/a%20b.jpg");
  EXPECT_EQ(azureblob_blob_url("http://127.0.0.1:1/devaccount", "photos", "2024/a b.jpg"),
            "http://127.0.0.1:1/devaccount/photos/2024/a%20b.jpg");
  EXPECT_EQ(azureblob_blob_url("https://h/", "", ""), "https://h/");
  AzureAuth sas = AzureSas{"sv=1&sig=x"};
  // Request parameters come first and the signature last. With anonymous access and no parameters
  // the URL stays untouched, without a trailing question mark.
  EXPECT_EQ(azurefiles_build_url("https://h/share", sas, {"d"}, {{"comp", "list"}}),
            "https://h/share/d?comp=list&sv=1&sig=x");
  EXPECT_EQ(azurefiles_build_url("https://h/share", AzureAuth{AzureAnonymous{}}, {}, {}),
            "https://h/share");
}

struct NameCase {
  std::string file;
  std::string stored;
};

// Only the last dot of a name is replaced, so ".." keeps its first. A name that already holds a
// replacement character gets U+201B before it, and U+201B itself is doubled; without that,
// decoding would turn a real full-width dot at the end into a plain one. The NUL case passes a
// length because a plain literal would end at the NUL.
TEST(AzureNamesTest, BlobNamesMapBothWays) {
  const std::vector<NameCase> cases = {
      {"report.", "report\uFF0E"},
      {".", "\uFF0E"},
      {"..", ".\uFF0E"},
      {"a\\b", "a\uFF3Cb"},
      {"a\tb", "a\u2409b"},
      {std::string("a\0b", 3), "a\u2400b"},
      {"a\x7f", "a\u2421"},
      {"x\uFF0E", "x\u201B\uFF0E"},
      {"a\u201Bb", "a\u201B\u201Bb"},
      {"a\u201B.", "a\u201B\u201B\uFF0E"},
      {"a\u201B\uFF0E", "a\u201B\u201B\u201B\uFF0E"},
      {"a\u2409b", "a\u201B\u2409b"},
      {"2024/a.txt", "2024/a.txt"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(azureblob_encode_name(c.file), c.stored) << c.file;
    EXPECT_EQ(azureblob_decode_name(c.stored), c.file) << c.stored;
  }
  // Decoding only: a single U+201B before an ordinary character stands for itself. Both this
  // stored form and the doubled one therefore give the same file name.
  EXPECT_EQ(azureblob_decode_name("a\u201Bb"), "a\u201Bb");
}

// Unlike blob names, ".." has both dots replaced. Full-width dots are quoted only where they would
// decode to plain ones: at the end, or in a name of just one or two. So two full-width dots and a
// plain one are stored as three unquoted, of which only the last decodes to a plain dot.
TEST(AzureNamesTest, FilesNamesMapBothWays) {
  const std::vector<NameCase> cases = {
      {"a:b", "a\uFF1Ab"},
      {"a\uFF1Ab", "a\u201B\uFF1Ab"},
      {"name.", "name\uFF0E"},
      {".", "\uFF0E"},
      {"..", "\uFF0E\uFF0E"},
      {"\uFF0E", "\u201B\uFF0E"},
      {"\uFF0E\uFF0E", "\u201B\uFF0E\u201B\uFF0E"},
      {"\uFF0E.", "\u201B\uFF0E\uFF0E"},
      {"\uFF0E\uFF0E.", "\uFF0E\uFF0E\uFF0E"},
      {"q\"*<>?|\\", "q\uFF02\uFF0A\uFF1C\uFF1E\uFF1F\uFF5C\uFF3C"},
      {"a\x01\x7f", "a\u2401\u2421"},
      {"a\u2400", "a\u2400"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(azurefiles_encode_name(c.file), c.stored) << c.file;
    EXPECT_EQ(azurefiles_decode_name(c.stored), c.file) << c.stored;
  }
  // Checked in this direction only. The decoded name contains a real slash, and the Files listing
  // leaves such an entry out.
  EXPECT_EQ(azurefiles_decode_name("a\uFF0Fb"), "a/b");
}

TEST(AzureNamesTest, AddressingAndTimes) {
  using namespace std::chrono;
  using Split = std::pair<std::string, std::string>;
  // With an empty first argument the first segment names the container; otherwise that argument is
  // the container and all segments belong to the blob name. Segments are encoded before they are
  // joined, so "a." ends in a full-width dot.
  EXPECT_EQ(azureblob_split_path("", {"photos", "2024", "a."}), Split("photos", "2024/a\uFF0E"));
  EXPECT_EQ(azureblob_split_path("", {"photos"}), Split("photos", ""));
  EXPECT_EQ(azureblob_split_path("", {}), Split("", ""));
  EXPECT_EQ(azureblob_split_path("photos", {"2024"}), Split("photos", "2024"));
  EXPECT_EQ(azureblob_split_path("photos", {}), Split("photos", ""));

  const core::FileTime noon = sys_days{2024y / May / 1} + 12h;
  EXPECT_EQ(azureblob_format_time(noon), "2024-05-01T12:00:00.000000000Z");
  EXPECT_EQ(azureblob_format_time(noon + 34min + 56s + 123456789ns),
            "2024-05-01T12:34:56.123456789Z");
  // Files times have seven decimals, steps of 100 ns, where blob times have nine. The rest is cut
  // off: 123456789 ns gives 1234567, where rounding would give 1234568.
  EXPECT_EQ(azurefiles_format_time(sys_days{2024y / March / 1} + 9h + 30min + 5s + 123456789ns),
            "2024-03-01T09:30:05.1234567Z");

  for (auto local :
       {"http://LocalHost:1/", "http://127.0.0.1/", "http://10.0.0.5/", "http://[::1]:10000/a"}) {
    EXPECT_TRUE(azureblob_endpoint_is_local(local)) << local;
  }
  for (auto remote : {"https://acct.blob.example.net/", "http://127.0.0.1.example.net/", "x"}) {
    EXPECT_FALSE(azureblob_endpoint_is_local(remote)) << remote;
  }
}

TEST(AzureBlockUploadTest, BlockSizesAndIds) {
  constexpr std::uint64_t kMiB = 1048576;
  struct SizeCase {
    std::uint64_t file;
    std::optional<std::uint64_t> block;
  };
  // Blocks grow with the file towards 16 of them, from the chunk size up to 4000 MiB, and
  // as far as 50000 blocks need.
  const std::vector<SizeCase> cases = {
      {4 * kMiB + 1, 4 * kMiB},
      {64 * kMiB, 4 * kMiB},
      {1024 * kMiB, 64 * kMiB},
      {50000 * kMiB, 3125 * kMiB},
      {64000 * kMiB + 1, 4000 * kMiB},
      {200000000 * kMiB, 4000 * kMiB},
      {200000000 * kMiB + 1, std::nullopt},
  };
  // 1024 MiB over 16 blocks gives 64 MiB each. One byte over 64000 MiB would need more than 4000
  // MiB a block, so the size stops there and a 17th block takes the rest. At 200000000 MiB, 50000
  // blocks of 4000 MiB are exactly full; one byte more has no valid size.
  for (const auto& c : cases) EXPECT_EQ(azureblob_block_size(c.file, 4 * kMiB), c.block) << c.file;

  // An id is base64 of 16 bytes: the index in eight, high byte first, then the second argument in
  // eight, low byte first (08 07 up to 01).
  const std::string first = azureblob_block_id(0, 0x0102030405060708);
  const std::string second = azureblob_block_id(1, 0x0102030405060708);
  EXPECT_EQ(first, "AAAAAAAAAAAIBwYFBAMCAQ==");
  // The service requires ids of equal length within one blob, so the index has a fixed width.
  EXPECT_EQ(second.size(), first.size());
  // The first eleven characters cover the index bytes and the top two bits of the next byte; from
  // the twelfth on, nothing depends on the index.
  EXPECT_EQ(second.substr(11), first.substr(11));  // only the index bytes differ
  EXPECT_NE(second, first);
}

}  // namespace
}  // namespace quillon::engine::cloud::azure
