// The PikPak backend: its pure pieces against known answers from tests/cloud/pikpak_kat.py, and
// the backend against an account served by a fake written from PikPak's interface (no PikPak
// server runs here): the request check and sign-in, token renewal, drive errors, listings in
// pages, folders by path, tasks polled on the clock, folder and file changes, and transfers
// through the fake's upload bucket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "engine/cloud/pager.hpp"
#include "engine/cloud/pikpak/backend.hpp"
#include "engine/cloud/services.hpp"
#include "engine/factory.hpp"
#include "oauth_drive_fixture.hpp"
#include "support/fake_drive_kit.hpp"
#include "support/fake_pikpak.hpp"
#include "support/partial_download.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using nlohmann::json;
using pikpak::PikPakBackend;
using test::FakePikPak;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::vector<std::string> kSalts = {"a",      "bb",     "",      "q!~",      "Z9",
                                         "salt-5", "6",      "seven", "8 8",      "nine",
                                         "10",     "eleven", "12",    "thirteen", "14"};

std::string pikpak_pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t k = 0; k < size; ++k) out[k] = static_cast<char>(k % 251);
  return out;
}

// --- Pure pieces -------------------------------------------------------------------------

TEST(PikPakParts, RequestCheckDeviceAndContentHashKnownAnswers) {
  EXPECT_EQ(pikpak::pikpak_captcha_sign("pikpak.example", "0123456789abcdef0123456789abcdef",
                                        "1700000000123", kSalts),
            "1.c3459615a02ec8d9a24a58439748b845");
  const struct {
    std::string setting, user, id;
  } devices[] = {
      {"", " Anna@Example.com ", "6b56db1f84a3997b902509d3fbf0a306"},
      {"", "anna@example.com", "6b56db1f84a3997b902509d3fbf0a306"},
      {" 0123456789ABCDEF0123456789ABCDEF ", "x", "0123456789abcdef0123456789abcdef"},
      {"0123456789abcdef0123456789abcde", "anna@example.com", "6b56db1f84a3997b902509d3fbf0a306"},
      {"0123456789abcdef0123456789abcdef0", "anna@example.com", "6b56db1f84a3997b902509d3fbf0a306"},
  };
  for (const auto& c : devices) {
    EXPECT_EQ(pikpak::pikpak_device_id(c.setting, c.user), c.id) << c.setting << c.user;
  }
  const struct {
    std::size_t size;
    std::string hash;
  } hashes[] = {
      {0, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {1, "7ab8dc8456c25f132551f157c77a1888ef918fac"},
      {262144, "f43c5d94b1f43cd4665dac585073ff87ff44ed68"},
      {262145, "b49c2f0058570f636c866ea282dd5cc9463416e8"},
      {600000, "3fc0617c331816da4ee9c19c6f532f2d6d4fd6cc"},
  };
  for (const auto& c : hashes) {
    const std::string bytes = pikpak_pattern(c.size);
    // Fed in uneven pieces, so that blocks are cut across them.
    pikpak::PikPakHasher hasher(c.size);
    for (std::size_t at = 0; at < bytes.size(); at += 100000) {
      const auto piece = std::string_view(bytes).substr(at, 100000);
      hasher.update({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()});
    }
    EXPECT_EQ(hasher.finish(), c.hash) << c.size;
  }
  const struct {
    std::uint64_t size, block;
  } blocks[] = {{128u << 20, 256u << 10},
                {(128u << 20) + 1, 512u << 10},
                {256u << 20, 512u << 10},
                {(256u << 20) + 1, 1u << 20},
                {(512u << 20) + 1, 2u << 20}};
  for (const auto& c : blocks) EXPECT_EQ(pikpak::PikPakHasher::block_size(c.size), c.block);
}

TEST(PikPakParts, SaltsQueriesLinksSizesAndItems) {
  EXPECT_EQ(pikpak::pikpak_read_salts(json(kSalts).dump()), kSalts);
  for (const char* bad : {"", "[]", R"(["a"])", "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]", "{}"}) {
    EXPECT_FALSE(pikpak::pikpak_read_salts(bad)) << bad;
  }
  EXPECT_THAT(pikpak::pikpak_canonical_query_pieces("b=2&&a&c=%2F"),
              ElementsAre("b=2", "a=", "c=%2F"));
  EXPECT_THAT(pikpak::pikpak_canonical_query_pieces(""), IsEmpty());
  const struct {
    std::string service, link;
    bool trusted;
  } links[] = {{"https://api", "https://x/f", true},
               {"https://api", "http://x/f", false},
               {"http://127.0.0.1:1", "http://x/f", true},
               {"http://127.0.0.1:1", "", false},
               {"http://127.0.0.1:1", "ftp://x", false}};
  for (const auto& c : links) {
    EXPECT_EQ(pikpak::is_trusted_link(c.service, c.link), c.trusted) << c.service << c.link;
  }
  const struct {
    std::string text;
    std::optional<std::uint64_t> size;
  } sizes[] = {{"42", 42},
               {R"("+42")", 42},
               {R"("-42")", std::nullopt},
               {"-1", std::nullopt},
               {R"("4.2")", std::nullopt},
               {"4.2", std::nullopt},
               {R"("")", std::nullopt},
               {R"("+")", std::nullopt},
               {R"("18446744073709551616")", std::nullopt}};
  for (const auto& c : sizes) {
    const json value = json::parse(c.text);
    EXPECT_EQ(pikpak::pikpak_size(&value), c.size) << c.text;
  }
  const auto folder = pikpak::pikpak_parse_item(
      json::parse(R"({"kind":"drive#folder","id":"f1","name":"Docs","size":"9"})"));
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->is_dir);
  EXPECT_FALSE(folder->size);
  const auto file = pikpak::pikpak_parse_item(json::parse(
      R"({"kind":"drive#file","id":"x","name":"a.txt","size":"+7","modified_time":"2024-01-02T03:04:05Z"})"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size, 7u);
  EXPECT_TRUE(file->modified);
  EXPECT_FALSE(pikpak::pikpak_parse_item(json::parse(R"({"name":""})")));
  EXPECT_FALSE(pikpak::pikpak_parse_item(json::parse(R"(["name"])")));
}

TEST(PikPakParts, BucketAddressesSignaturesAndReplies) {
  const json details = {{"bucket", "bucket"},
                        {"key", "a b/c.txt"},
                        {"endpoint", ""},
                        {"access_key_id", "AKID"},
                        {"access_key_secret", "secret"},
                        {"security_token", "tok"}};
  const std::string query = "partNumber=2&uploadId=up%2F1%2Bx";
  const auto hosted =
      pikpak::pikpak_bucket_address(details, "https://api", "oss-accelerate.aliyuncs.com", query);
  ASSERT_TRUE(hosted);
  EXPECT_EQ(hosted->url, "https://bucket.oss-accelerate.aliyuncs.com/a%20b/c.txt?" + query);
  const auto headers =
      pikpak::pikpak_bucket_headers(details, "PUT", *hosted, query, "20240102T030405Z");
  ASSERT_FALSE(headers.empty());
  EXPECT_EQ(headers.back().second,
            "AWS4-HMAC-SHA256 Credential=AKID/20240102/pikpak/s3/aws4_request, "
            "SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token, "
            "Signature=9ab5ee963c44ea43da435314dcd461a20ba59f0a9f0c07a80ac21523730762c7");

  json plain = details;
  plain["security_token"] = "";
  plain["key"] = "k\xc3\xa9y";
  const auto path_style =
      pikpak::pikpak_bucket_address(plain, "http://127.0.0.1:9000", "", "uploads");
  ASSERT_TRUE(path_style);
  EXPECT_EQ(path_style->url, "http://127.0.0.1:9000/bucket/k%C3%A9y?uploads");
  EXPECT_EQ(path_style->host, "127.0.0.1:9000");
  EXPECT_EQ(pikpak::pikpak_bucket_headers(plain, "POST", *path_style, "uploads", "20240102T030405Z")
                .back()
                .second,
            "AWS4-HMAC-SHA256 Credential=AKID/20240102/pikpak/s3/aws4_request, "
            "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
            "Signature=dc8781a875e8ea024bfccd815e6940bcd7fc1644621f1593d1df8e0a1c72819c");

  for (const auto& [member, value] :
       std::vector<std::pair<std::string, std::string>>{{"bucket", ""},
                                                        {"key", ""},
                                                        {"bucket", "b_x"},
                                                        {"endpoint", "h:1"},
                                                        {"endpoint", "a/b"}}) {
    json bad = details;
    bad[member] = value;
    EXPECT_FALSE(pikpak::pikpak_bucket_address(bad, "https://api", "s.example", "")) << member;
  }

  EXPECT_EQ(pikpak::pikpak_upload_id("<InitiateMultipartUploadResult><UploadId>u/1+x</UploadId>"
                                     "</InitiateMultipartUploadResult>"),
            "u/1+x");
  EXPECT_FALSE(pikpak::pikpak_upload_id("<Result><!-- <UploadId>x</UploadId> --></Result>"));
  EXPECT_FALSE(pikpak::pikpak_upload_id("not xml <UploadId>x</UploadId"));
  EXPECT_EQ(pikpak::pikpak_completion_body({"\"a&b\"", "<c>"}),
            "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>&quot;a&amp;b&quot;"
            "</ETag></Part><Part><PartNumber>2</PartNumber><ETag>&lt;c&gt;</ETag></Part>"
            "</CompleteMultipartUpload>");
}

// --- The backend against the fake ----------------------------------------------------------

class PikPakTest : public OAuthDriveTest<PikPakBackend> {
 protected:
  PikPakTest() {
    site_.protocol = core::kProtocolPikPak;
    site_.host = fake_.service().base_url() + "/";
    core::server_set_extra_setting(site_, "signing_salts", json(kSalts).dump());
    core::server_set_extra_setting(site_, "upload_cutoff", "1");
    core::server_set_extra_setting(site_, "chunk_size", "1");
    credentials_.logon_type = core::LogonType::Password;
    credentials_.user = std::string(" ") + FakePikPak::kUser + " ";
    credentials_.password = FakePikPak::kPassword;
    backend_.set_hosts(hosts());
  }
  ~PikPakTest() override { EXPECT_THAT(fake_.problems(), IsEmpty()); }

  static pikpak::PikPakHosts hosts() {
    pikpak::PikPakHosts hosts;
    hosts.web = "pikpak.example";
    return hosts;
  }
  std::size_t requests_to(std::string_view method, std::string_view path) {
    std::size_t n = 0;
    for (const auto& r : fake_.service().requests()) n += r.method == method && r.path == path;
    return n;
  }
  std::vector<std::string> lines() { return events().second; }
  std::filesystem::path local_file(const std::string& name, std::uint64_t size) {
    const auto path = local_ / name;
    test::write_random_file(path, size, size + 11);
    return path;
  }

  // The abort of the bucket upload and the removal of the new file run on tasks of their own.
  void wait_for_clean_ups() {
    for (int i = 0; i < 500; ++i) {
      const auto done = fake_.actions();
      if (std::count(done.begin(), done.end(), "batchDelete") > 0 &&
          std::any_of(done.begin(), done.end(),
                      [](const std::string& a) { return a.starts_with("DELETE /bucket/"); })) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  FakePikPak fake_{kSalts};
};

TEST_F(PikPakTest, TheProtocolBuildsTheBackend) {
  register_cloud_services();
  EXPECT_NE(dynamic_cast<PikPakBackend*>(make_backend(core::kProtocolPikPak).get()), nullptr);
}

TEST_F(PikPakTest, SignsInThroughTheRequestCheck) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  const auto logged = lines();
  EXPECT_TRUE(has_line(
      logged, fmt::format("Opening a connection to 127.0.0.1:{}\u2026", fake_.service().port())));
  EXPECT_TRUE(has_line(logged, fmt::format("Signed in as {}", FakePikPak::kUser)));
  EXPECT_EQ(backend_.device_id(), fake_.device_id());
  EXPECT_EQ(backend_.user_id(), "user-7");
  EXPECT_EQ(backend_.pikpak_token().token_type, "Bearer");
  EXPECT_EQ(backend_.pikpak_token().expiry, *oauth_expiry_text(kDriveStart, 7200));
  EXPECT_EQ(fake_.captchas(), 1u);
  // The sign-in's captcha token serves the drive requests until it runs out.
  ASSERT_TRUE(list({}));
  EXPECT_EQ(fake_.captchas(), 1u);
}

TEST_F(PikPakTest, SignInsThatCannotWorkSaySo) {
  const struct {
    std::string salts;
    std::string user, password;
    std::optional<FakeResponse> reply;
    CommandResult result;
    std::string line;
    bool sends;
  } cases[] = {
      {"", FakePikPak::kUser, FakePikPak::kPassword, std::nullopt, CommandResult::FailedFinal,
       "PikPak's request-check salts are missing. Enter the 15 salts as a JSON array of texts in "
       "the site's \"Signing salts\" setting; Quillon doesn't include them.",
       false},
      {R"(["a"])", FakePikPak::kUser, FakePikPak::kPassword, std::nullopt,
       CommandResult::FailedFinal,
       "PikPak's \"Signing salts\" setting must be a JSON array of 15 texts.", false},
      {json(kSalts).dump(), "  ", FakePikPak::kPassword, std::nullopt, CommandResult::FailedFinal,
       "Enter your PikPak user name and password.", false},
      {json(kSalts).dump(), FakePikPak::kUser, "", std::nullopt, CommandResult::FailedFinal,
       "Enter your PikPak user name and password.", false},
      {json(kSalts).dump(), FakePikPak::kUser, "wrong", std::nullopt, CommandResult::FailedFinal,
       "PikPak didn't accept the sign-in: The account or password is wrong. Check the user name "
       "and password.",
       true},
      {json(kSalts).dump(), FakePikPak::kUser, FakePikPak::kPassword,
       FakeResponse::json(R"({"error":"busy"})", 502), CommandResult::TimedOut,
       "PikPak couldn't sign you in right now: busy", true},
      {json(kSalts).dump(), FakePikPak::kUser, FakePikPak::kPassword,
       FakeResponse::json(R"({"token_type":"Bearer"})"), CommandResult::FailedFinal,
       "PikPak sent no access token.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    fake_.service().clear();
    core::server_set_extra_setting(site_, "signing_salts", c.salts);
    credentials_.user = c.user;
    credentials_.password = c.password;
    if (c.reply) {
      fake_.service().script("POST", "/v1/auth/signin",
                             std::vector<FakeResponse>(c.reply->status == 502 ? 4 : 1, *c.reply));
    }
    PikPakBackend backend;
    backend.set_hosts(hosts());
    EXPECT_EQ(connect_with(backend), c.result);
    EXPECT_FALSE(backend.is_connected());
    EXPECT_TRUE(has_line(lines(), c.line));
    EXPECT_EQ(fake_.service().requests().empty(), !c.sends);
  }
}

TEST_F(PikPakTest, ARefusedCaptchaTokenIsReplacedOnce) {
  fake_.service().script("POST", "/v1/auth/signin",
                         {FakeResponse::json(R"({"error":"captcha_invalid"})", 400)});
  ASSERT_EQ(connect(), CommandResult::Ok);
  EXPECT_EQ(fake_.captchas(), 2u);
  EXPECT_EQ(fake_.sign_ins(), 1u);

  fake_.service().script("POST", "/v1/auth/signin",
                         {FakeResponse::json(R"({"error":"captcha_invalid"})", 400),
                          FakeResponse::json(R"({"error":"captcha_invalid"})", 400)});
  PikPakBackend twice;
  twice.set_hosts(hosts());
  EXPECT_EQ(connect_with(twice), CommandResult::FailedFinal);
  EXPECT_TRUE(has_line(lines(),
                       "PikPak didn't accept the sign-in: captcha_invalid. Check the "
                       "user name and password."));

  // A drive request refused for its captcha token gets a fresh one and goes again.
  fake_.service().script("GET", "/drive/v1/files",
                         {FakeResponse::json(R"({"error":"captcha_invalid"})", 400)});
  const std::size_t before = fake_.captchas();
  EXPECT_TRUE(list({}));
  EXPECT_EQ(fake_.captchas(), before + 1);
}

TEST_F(PikPakTest, CaptchaLifetimesAreReadStrictly) {
  const struct {
    json lifetime;
    std::int64_t expiry;
    bool renewed_next;
  } cases[] = {{300, 300, false}, {1.5, 300, false}, {-5, -5, true}, {"60", 300, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lifetime.dump());
    fake_.set_captcha_lifetime(c.lifetime);
    PikPakBackend backend;
    backend.set_hosts(hosts());
    ASSERT_EQ(connect_with(backend), CommandResult::Ok);
    const auto start =
        std::chrono::duration_cast<std::chrono::seconds>(kDriveStart.time_since_epoch()).count();
    EXPECT_EQ(backend.captcha_expiry(), start + c.expiry);
    const std::size_t before = fake_.captchas();
    ASSERT_TRUE(run(backend.list(pooled(), oauth_unix_path({}), "", false, false, false)));
    EXPECT_EQ(fake_.captchas(), before + (c.renewed_next ? 1 : 0));
  }
}

TEST_F(PikPakTest, ARefusedAccessTokenIsRenewedOnce) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  fake_.expire_tokens();
  EXPECT_TRUE(list({}));
  EXPECT_EQ(fake_.renewals(), 1u);
  EXPECT_EQ(fake_.sign_ins(), 1u);

  fake_.service().script("GET", "/drive/v1/files",
                         {FakeResponse::text(401, ""), FakeResponse::text(401, "")});
  EXPECT_EQ(list_outcome({}), CommandResult::FailedFinal);
  EXPECT_TRUE(has_line(lines(), "PikPak error: 401 Unauthorized"));
  EXPECT_EQ(fake_.renewals(), 2u);

  // A refresh token the service no longer knows leads to a new sign-in.
  fake_.expire_tokens();
  fake_.service().script("POST", "/v1/auth/token",
                         {FakeResponse::json(R"({"error":"invalid_grant"})", 400)});
  EXPECT_TRUE(list({}));
  EXPECT_TRUE(has_line(lines(), "Refreshing the token failed, signing in again\u2026"));
  EXPECT_EQ(fake_.sign_ins(), 2u);
}

TEST_F(PikPakTest, DriveErrorsGiveTheirResults) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  const struct {
    std::vector<FakeResponse> replies;
    CommandResult result;
    std::string line;
  } cases[] = {
      {{FakeResponse::json(R"({"error":"file_space_not_enough"})", 403)},
       CommandResult::FailedFinal,
       "PikPak error: file_space_not_enough"},
      {{FakeResponse::json(R"({"error":"odd","error_description":"Something odd"})", 400)},
       CommandResult::Failed,
       "PikPak error: Something odd"},
      {{FakeResponse::text(404, "")}, CommandResult::Failed, "PikPak error: 404 Not Found"},
      {std::vector<FakeResponse>(4, FakeResponse::text(503, "")), CommandResult::TimedOut,
       "PikPak error: 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    if (!backend_.is_connected()) {
      ASSERT_EQ(connect(), CommandResult::Ok);
    }
    fake_.service().script("GET", "/drive/v1/files", c.replies);
    EXPECT_EQ(list_outcome({}), c.result);
    EXPECT_TRUE(has_line(lines(), c.line));
    EXPECT_EQ(backend_.is_connected(), c.result != CommandResult::TimedOut);
  }
}

TEST_F(PikPakTest, ListsInPagesAndLearnsFolderIds) {
  auto& store = fake_.store();
  const std::string docs = store.add_folder(store.root(), "Docs");
  store.add_folder(docs, "2024");
  for (const char* name : {"b.txt", "a.txt", "..", "c.txt"})
    store.add_file(store.root(), name, "x");
  fake_.set_page_size(2);
  ASSERT_EQ(connect(), CommandResult::Ok);
  const auto root = list({});
  EXPECT_THAT(names(root), ElementsAre("Docs/", "a.txt", "b.txt", "c.txt"));
  EXPECT_EQ(requests_to("GET", "/drive/v1/files"), 3u);
  EXPECT_EQ(backend_.cache().find({"Docs"})->id, docs);
  // A cached folder costs only its own listing; the case of a name matters.
  fake_.service().clear();
  EXPECT_THAT(names(list({"Docs"})), ElementsAre("2024/"));
  EXPECT_EQ(requests_to("GET", "/drive/v1/files"), 1u);
  EXPECT_EQ(list_outcome({"docs"}), CommandResult::Failed);
  EXPECT_TRUE(has_line(lines(), "The folder /docs doesn't exist."));
  EXPECT_EQ(backend_.home_path(), oauth_unix_path({"Docs"}));

  // A folder whose name could not be one path segment is left out and never stands for a
  // path: /b/c is not the folder called "b/c".
  const std::string slashed = store.add_folder(store.root(), "b/c");
  EXPECT_THAT(names(list({})), ElementsAre("Docs/", "a.txt", "b.txt", "c.txt"));
  EXPECT_FALSE(backend_.cache().find({"b/c"}));
  EXPECT_EQ(upload(local_file("x", 3), {"b", "c"}, "x", false), CommandResult::Failed);
  EXPECT_TRUE(has_line(lines(), "The folder /b doesn't exist."));
  EXPECT_TRUE(store.children(slashed).empty());
}

TEST_F(PikPakTest, AListingThatStopsEarlyFailsAndIsNeverTrusted) {
  auto& store = fake_.store();
  store.add_folder(store.root(), "full");
  ASSERT_EQ(connect(), CommandResult::Ok);
  ASSERT_TRUE(list({}));
  // An empty page that points to another fails the listing; so does a rmdir whose first page
  // is such a page, which removes nothing.
  const auto empty = FakeResponse::json(R"({"files":[],"next_page_token":"7"})");
  fake_.service().script("GET", "/drive/v1/files", {empty});
  EXPECT_EQ(list_outcome({}), CommandResult::Failed);
  EXPECT_TRUE(has_line(lines(), kListingEmptyPage));
  const auto batches = fake_.actions().size();
  fake_.service().script("GET", "/drive/v1/files", {empty});
  EXPECT_EQ(rmdir({}, "full"), CommandResult::Failed);
  EXPECT_TRUE(has_line(lines(), kListingEmptyPage));
  EXPECT_EQ(fake_.actions().size(), batches);
  EXPECT_TRUE(store.resolve("/full"));

  // A lookup in a cut listing names no file missing: the upload fails instead of making a
  // second file of a name that may stand past the cut.
  store.add_file(store.root(), "kept", "old");
  const auto page = [](const char* id, const char* token) {
    return FakeResponse::json(json{
        {"files", {{{"kind", "drive#file"}, {"id", id}, {"name", id}}}},
        {"next_page_token",
         token}}.dump());
  };
  fake_.service().script("GET", "/drive/v1/files",
                         {page("p", "A"), page("q", "B"), page("r", "A")});
  EXPECT_EQ(upload(local_file("kept", 5), {}, "kept"), CommandResult::Failed);
  EXPECT_TRUE(has_line(lines(), kListingRepeatedMarker));
  EXPECT_EQ(requests_to("POST", "/drive/v1/files"), 0u);
  EXPECT_EQ(store.resolve("/kept")->bytes, "old");
}

TEST_F(PikPakTest, FoldersAreMadeInTurnAndRemovedOnlyWhenEmpty) {
  auto& store = fake_.store();
  store.add_folder(store.root(), "a");
  store.add_file(store.root(), "f", "x");
  ASSERT_EQ(connect(), CommandResult::Ok);
  EXPECT_EQ(mkdir({"a", "b", "c"}), CommandResult::Ok);
  EXPECT_TRUE(store.resolve("/a/b/c"));
  fake_.service().clear();
  EXPECT_EQ(mkdir({"a", "b"}), CommandResult::Ok);
  EXPECT_EQ(requests_to("POST", "/drive/v1/files"), 0u);
  EXPECT_EQ(mkdir({"f", "g"}), CommandResult::Failed);
  EXPECT_TRUE(has_line(lines(), "A file called f is in the way."));

  fake_.service().clear();
  EXPECT_EQ(rmdir({}, "/"), CommandResult::Failed);
  EXPECT_TRUE(has_line(lines(), "The root folder can't be removed."));
  EXPECT_TRUE(fake_.service().requests().empty());
  EXPECT_EQ(rmdir({"a"}, "b"), CommandResult::Failed);
  EXPECT_TRUE(has_line(lines(), "The folder isn't empty."));
  EXPECT_EQ(backend_.cache().size(), 0u);

  // A create that names no new folder is a failure: nothing is cached, and no folder is made
  // in the drive's root in its place.
  fake_.service().script("POST", "/drive/v1/files", {FakeResponse::json(R"({"file":{}})")});
  fake_.service().clear();
  EXPECT_EQ(mkdir({"new", "inner"}), CommandResult::Failed);
  EXPECT_TRUE(has_line(lines(), "PikPak didn't return the new folder's ID."));
  EXPECT_EQ(requests_to("POST", "/drive/v1/files"), 1u);
  EXPECT_FALSE(backend_.cache().find({"new"}));
  EXPECT_FALSE(store.resolve("/inner"));

  const struct {
    std::string use_trash, action;
  } trash[] = {
      {"1", "batchTrash"}, {"true", "batchTrash"}, {"0", "batchDelete"}, {"yes", "batchDelete"}};
  for (const auto& c : trash) {
    core::server_set_extra_setting(site_, "use_trash", c.use_trash);
    ASSERT_EQ(connect(), CommandResult::Ok);
    ASSERT_EQ(mkdir({"gone"}), CommandResult::Ok);
    EXPECT_EQ(rmdir({}, "gone"), CommandResult::Ok) << c.use_trash;
    EXPECT_EQ(fake_.actions().back(), c.action) << c.use_trash;
    EXPECT_FALSE(store.resolve("/gone"));
  }
}

TEST_F(PikPakTest, TasksArePolledOnTheClock) {
  auto& store = fake_.store();
  for (const char* name : {"x", "y"}) store.add_file(store.root(), name, "1");
  ASSERT_EQ(connect(), CommandResult::Ok);
  fake_.set_task_polls(3);
  const auto waits = clock_->waits().size();
  EXPECT_EQ(delete_files({}, {"x"}), CommandResult::Ok);
  EXPECT_EQ(clock_->waits().size(), waits + 3);
  EXPECT_EQ(clock_->waits().back(), std::chrono::milliseconds(500));

  fake_.set_task_polls(1000);
  fake_.service().clear();
  EXPECT_EQ(delete_files({}, {"y"}), CommandResult::Failed);
  EXPECT_TRUE(has_line(
      lines(), "PikPak is still working on the request. Refresh the listing later to check."));
  std::size_t polls = 0;
  for (const auto& r : fake_.service().requests()) polls += r.path.starts_with("/drive/v1/tasks/");
  EXPECT_EQ(polls, 120u);
}

TEST_F(PikPakTest, DeletesRenamesAndMoves) {
  auto& store = fake_.store();
  const std::string docs = store.add_folder(store.root(), "Docs");
  store.add_folder(docs, "inner");
  for (const char* name : {"x", "z", "keep", "taken"}) store.add_file(store.root(), name, name);
  ASSERT_EQ(connect(), CommandResult::Ok);
  // A missing name does not stop the others; a folder never goes through a file's delete.
  EXPECT_EQ(delete_files({}, {"x", "y", "Docs", "z"}), CommandResult::Failed);
  const auto logged = lines();
  EXPECT_TRUE(has_line(logged, "y doesn't exist."));
  EXPECT_TRUE(has_line(logged, "Docs is a folder. Remove it as a folder."));
  EXPECT_FALSE(store.resolve("/x"));
  EXPECT_FALSE(store.resolve("/z"));
  EXPECT_TRUE(store.resolve("/Docs/inner"));

  fake_.service().clear();
  EXPECT_EQ(rename({}, "keep", {}, "keep"), CommandResult::Ok);
  EXPECT_TRUE(fake_.service().requests().empty());
  EXPECT_EQ(rename({}, "keep", {}, "taken"), CommandResult::Failed);
  EXPECT_TRUE(has_line(lines(), "taken already exists."));
  EXPECT_EQ(store.resolve("/taken")->bytes, "taken");

  const auto batches = fake_.actions().size();
  EXPECT_EQ(rename({}, "keep", {}, "kept"), CommandResult::Ok);
  EXPECT_EQ(fake_.actions().size(), batches);
  EXPECT_EQ(rename({}, "kept", {"Docs"}, "kept"), CommandResult::Ok);
  EXPECT_EQ(fake_.actions().back(), "batchMove");
  EXPECT_EQ(rename({"Docs"}, "kept", {}, "back"), CommandResult::Ok);
  EXPECT_EQ(store.resolve("/back")->bytes, "keep");
  EXPECT_EQ(rename({}, "missing", {}, "m"), CommandResult::Failed);
  EXPECT_TRUE(has_line(lines(), "missing doesn't exist."));
  EXPECT_EQ(backend_.cache().size(), 0u);
}

TEST_F(PikPakTest, FilesMakeTheRoundTripThroughTheBucket) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  constexpr std::uint64_t kMiB = 1u << 20;
  for (const std::uint64_t size :
       {std::uint64_t{0}, std::uint64_t{1}, kMiB - 1, kMiB, kMiB + 1, 5 * kMiB / 2}) {
    SCOPED_TRACE(size);
    const auto source = local_file(fmt::format("up-{}", size), size);
    const std::string name = fmt::format("f{}.bin", size);
    ASSERT_EQ(upload(source, {}, name), CommandResult::Ok);
    EXPECT_EQ(fake_.store().resolve("/" + name)->bytes, test::read_file(source));
    const auto back = local_ / fmt::format("down-{}", size);
    ASSERT_EQ(download(back, {}, name), CommandResult::Ok);
    EXPECT_EQ(test::sha256_of_file(back), test::sha256_of_file(source));
  }
  const auto actions = fake_.actions();
  EXPECT_EQ(std::count_if(actions.begin(), actions.end(),
                          [](const std::string& a) { return a.find("?uploads") != a.npos; }),
            3);
  EXPECT_EQ(std::count_if(actions.begin(), actions.end(),
                          [](const std::string& a) { return a.find("partNumber=3") != a.npos; }),
            1);
}

TEST_F(PikPakTest, AnOldFileIsReplacedOnlyOnceTheNewOneIsWhole) {
  auto& store = fake_.store();
  store.add_file(store.root(), "x", "old");
  store.add_folder(store.root(), "dir");
  ASSERT_EQ(connect(), CommandResult::Ok);
  const auto source = local_file("src", 1000);
  ASSERT_EQ(upload(source, {}, "x"), CommandResult::Ok);
  EXPECT_EQ(store.resolve("/x")->bytes, test::read_file(source));
  EXPECT_EQ(store.children(store.root()).size(), 2u);
  bool temporary = false;
  for (const auto& r : fake_.service().requests()) {
    if (r.method == "POST" && r.path == "/drive/v1/files") {
      temporary |= json::parse(r.body).value("name", "").starts_with("x.quillon-");
    }
  }
  EXPECT_TRUE(temporary);
  EXPECT_EQ(upload(source, {}, "dir"), CommandResult::Failed);
  EXPECT_TRUE(has_line(lines(), "A folder called dir is in the way."));

  // A failed part keeps the old file, aborts the bucket upload and removes the new file.
  const auto big = local_file("big", (1u << 20) + 5);
  fake_.service().script("PUT", "/bucket/", {FakeResponse::text(403, "denied")});
  EXPECT_EQ(upload(big, {}, "x"), CommandResult::FailedFinal);
  EXPECT_EQ(store.resolve("/x")->bytes, test::read_file(source));
  wait_for_clean_ups();
  const auto done = fake_.actions();
  EXPECT_EQ(std::count_if(done.begin(), done.end(),
                          [](const std::string& a) { return a.starts_with("DELETE /bucket/"); }),
            1);
  EXPECT_EQ(std::count(done.begin(), done.end(), "batchDelete"), 1);
  EXPECT_EQ(store.children(store.root()).size(), 2u);
}

TEST_F(PikPakTest, ACancelledUploadLeavesNothingBehind) {
  using namespace std::chrono_literals;
  auto& store = fake_.store();
  store.add_file(store.root(), "x", "old");
  ASSERT_EQ(connect(), CommandResult::Ok);
  const auto source = local_file("big", (5u << 20) / 2);
  fake_.service().script("PUT", "/bucket/", {FakeResponse::stall()});
  auto canceller = cancel_once(
      [&] {
        for (const auto& r : fake_.service().requests()) {
          if (r.method == "PUT" && r.path.starts_with("/bucket/")) return true;
        }
        return false;
      },
      50ms);
  EXPECT_EQ(upload(source, {}, "x"), CommandResult::Cancelled);
  wait_for_clean_ups();
  const auto done = fake_.actions();
  EXPECT_EQ(std::count(done.begin(), done.end(), "batchDelete"), 1);
  EXPECT_EQ(std::count_if(done.begin(), done.end(),
                          [](const std::string& a) { return a.starts_with("DELETE /bucket/"); }),
            1);
  EXPECT_EQ(store.resolve("/x")->bytes, "old");
  EXPECT_EQ(store.children(store.root()).size(), 1u);
}

TEST_F(PikPakTest, KnownContentIsNotSent) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  const auto source = local_file("known", 600000);
  pikpak::PikPakHasher hasher(600000);
  const std::string bytes = test::read_file(source);
  hasher.update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  std::string hash = hasher.finish();
  for (auto& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  fake_.know_content(hash);
  ASSERT_EQ(upload(source, {}, "k"), CommandResult::Ok);
  EXPECT_TRUE(has_line(lines(), "PikPak already had this file's content, so no data was sent"));
  EXPECT_THAT(fake_.actions(), IsEmpty());
}

TEST_F(PikPakTest, DownloadsResumeThroughTheLocalEndAndNeedATrustedLink) {
  auto& store = fake_.store();
  const std::string bytes = pikpak_pattern(5000);
  const std::string id = store.add_file(store.root(), "d.bin", bytes);
  ASSERT_EQ(connect(), CommandResult::Ok);
  const auto local = local_ / "d.bin";
  test::write_partial_download(local, bytes.substr(0, 1200));
  ASSERT_EQ(download(local, {}, "d.bin", true), CommandResult::Ok);
  EXPECT_EQ(test::read_file(local), bytes);
  const auto last = fake_.service().requests().back();
  EXPECT_EQ(last.header("Range"), "bytes=1200-");
  EXPECT_FALSE(last.has_header("Authorization"));

  test::mark_partial_download(local);
  fake_.service().clear();
  ASSERT_EQ(download(local, {}, "d.bin", true), CommandResult::Ok);
  EXPECT_TRUE(has_line(lines(), "The local copy is already complete"));
  EXPECT_EQ(requests_to("GET", "/content/" + id), 0u);

  const struct {
    std::string details;
    std::string line;
  } links[] = {
      {R"({"links":{"application/octet-stream":{"url":""}},"web_content_link":"https://x"})",
       "PikPak didn't provide a download link for this file. It may still be processing, or "
       "downloads may need a premium account."},
      {R"({"web_content_link":"ftp://x/f"})",
       "PikPak sent a download link that isn't secure, so it wasn't used."},
  };
  for (const auto& c : links) {
    fake_.service().script("GET", "/drive/v1/files/" + id, {FakeResponse::json(c.details)});
    EXPECT_EQ(download(local_ / "other", {}, "d.bin"), CommandResult::Failed);
    EXPECT_TRUE(has_line(lines(), c.line));
  }
  EXPECT_EQ(download(local_ / "other", {}, "none"), CommandResult::Failed);
  EXPECT_TRUE(has_line(lines(), "none doesn't exist."));
  store.add_folder(store.root(), "Docs");
  EXPECT_EQ(download(local_ / "docs", {}, "Docs"), CommandResult::Failed);
  EXPECT_TRUE(has_line(lines(), "Docs is a folder, so it can't be downloaded as a file."));
  EXPECT_FALSE(std::filesystem::exists(local_ / "docs"));
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
