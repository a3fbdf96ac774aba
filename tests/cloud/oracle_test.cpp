// The Oracle Object Storage backend against the fake namespace, which verifies every request's
// RSA signature with the public key: the API key in its PEM forms, sign-in and its refusals,
// bucket and object listings in pages, single and multipart uploads and downloads compared by
// SHA-256 with resume and times, busy parts, folders, deletion and renames.
#include "engine/cloud/oracle/oracle.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "azure_fixture.hpp"
#include "engine/cloud/site_setting.hpp"
#include "support/fake_oracle.hpp"
#include "support/partial_download.hpp"
#include "support/rsa_keys.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using oracle::OracleBackend;
using test::FakeOracle;
using test::RsaPemForm;

TEST(OracleKeyTest, ReadsEveryPemFormAndSaysWhyNot) {
  const struct {
    std::string pem;
    std::string passphrase;
    std::string error;  // empty: the key loads
  } cases[] = {
      {test::rsa_test_key_pem(RsaPemForm::Pkcs8), "", ""},
      {"\n  " + test::rsa_test_key_pem(RsaPemForm::Pkcs1) + "\n\n", "", ""},
      {test::rsa_test_key_pem(RsaPemForm::Pkcs8Encrypted, "open sesame"), "open sesame", ""},
      {test::rsa_test_key_pem(RsaPemForm::Pkcs8Encrypted, "open sesame"), "",
       "The private key is protected by a passphrase; enter it as the password."},
      {test::rsa_test_key_pem(RsaPemForm::Pkcs8Encrypted, "open sesame"), "wrong",
       "Could not decrypt the private key; check the passphrase."},
      {test::rsa_test_key_pem(RsaPemForm::Pkcs1Encrypted, "open sesame"), "open sesame",
       "Keys encrypted in the old OpenSSL format aren't supported; convert the key to PKCS#8 "
       "(openssl pkcs8 -topk8)."},
      {"-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n", "",
       "The private key isn't valid: not a PKCS#1 RSA private key"},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "",
       "The private key isn't a valid RSA PEM key: expected a PEM block labelled \"PRIVATE "
       "KEY\", found \"CERTIFICATE\""},
  };
  for (const auto& c : cases) {
    auto key = oracle::oracle_load_private_key(c.pem, c.passphrase);
    if (c.error.empty()) {
      ASSERT_TRUE(key.has_value()) << key.error();
      EXPECT_TRUE(test::rsa_test_key_verifies("text", key->sign_sha256("text")));
    } else {
      ASSERT_FALSE(key.has_value()) << c.error;
      EXPECT_TRUE(key.error().starts_with(c.error)) << key.error();
    }
  }
}

TEST(OracleKeyTest, SigningStringAndAuthorization) {
  const oracle::OracleSignedList list = {{"date", "Tue, 05 Mar 2024 09:07:03 GMT"},
                                         {"(request-target)", "get /n/"},
                                         {"host", "example.com:8443"}};
  EXPECT_EQ(
      oracle::oracle_signing_string(list),
      "date: Tue, 05 Mar 2024 09:07:03 GMT\n(request-target): get /n/\nhost: example.com:8443");
  auto key = oracle::oracle_load_private_key(test::rsa_test_key_pem(RsaPemForm::Pkcs8), "");
  ASSERT_TRUE(key.has_value());
  const std::string auth = oracle::oracle_authorization("t/u/f", *key, list);
  const std::string head =
      "Signature version=\"1\",keyId=\"t/u/f\",algorithm=\"rsa-sha256\",headers=\"date "
      "(request-target) host\",signature=\"";
  ASSERT_TRUE(auth.starts_with(head)) << auth;
  EXPECT_EQ(auth.size(), head.size() + 344 + 1);  // 256 bytes in base64, and the closing quote
  EXPECT_EQ(oracle::oracle_mtime_text(core::FileTime(std::chrono::milliseconds(1700000000500))),
            "1700000000.500000000");
}

TEST(OracleKeyTest, EndpointHostValue) {
  const struct {
    std::string host;
    std::uint16_t site_port;
    std::string base_url;
  } cases[] = {
      {"  objectstorage.example.com// ", 0, "https://objectstorage.example.com"},
      {"http://127.0.0.1:9000/path?q", 0, "http://127.0.0.1:9000"},
      {"store.example.com", 8443, "https://store.example.com:8443"},
      {"store.example.com", 443, "https://store.example.com"},
      {"store.example.com", 80, "https://store.example.com"},
      {"https://store.example.com:443", 0, "https://store.example.com"},
      {"https://store.example.com:443", 8443, "https://store.example.com:8443"},
      {"http://[::1]:8080", 0, "http://[::1]:8080"},
  };
  for (const auto& c : cases) {
    core::Server site;
    site.host = c.host;
    auto endpoint = cloud_parse_endpoint(cloud_endpoint_text(site), c.site_port);
    ASSERT_TRUE(endpoint.has_value()) << c.host;
    EXPECT_EQ(endpoint->base_url(), c.base_url) << c.host;
  }
  EXPECT_FALSE(cloud_parse_endpoint("http://", 0).has_value());
}

TEST(OracleKeyTest, ListingPagesListEachFolderOnce) {
  oracle::OracleListing listing;
  listing.add_page(nlohmann::json::parse(R"({
    "prefixes": ["d/a/", "d/b/", "d/a/", "x/y/", "d//", 7],
    "objects": [
      {"name": "d/"}, {"name": "d/a/"}, {"name": "d/c/", "timeModified": "2024-03-05T09:07:03Z"},
      {"name": "d/f", "size": -3}, {"name": "d/g/h", "size": 1}, {"name": "d/s", "size": "9"},
      {"name": "d/n", "size": 12}, {"size": 4}
    ]})"),
                   "d/");
  // A later page that repeats a folder adds nothing; a file of a folder's name still shows.
  listing.add_page(nlohmann::json::parse(R"({"prefixes": ["d/c/", "d/n/"],
                                            "objects": [{"name": "d/b/"}, {"name": "d/a"}]})"),
                   "d/");
  std::vector<std::string> seen;
  for (const auto& entry : listing.entries) {
    seen.push_back(entry.is_dir ? entry.name + "/"
                                : entry.name + ":" + std::to_string(entry.size.value_or(99)));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a/", "b/", "c/", "f:0", "s:0", "n:12", "a:0"}));
  EXPECT_TRUE(listing.entries[2].mtime.has_value());
}

// The kind with which the backend refuses to sign a request; none when it signs it.
asio::awaitable<std::optional<CommandResult>> sign_refusal(OracleBackend& backend,
                                                           CommandContext ctx) {
  oracle::OracleRequest probe{.method = "GET", .path = "/n/"};
  auto signed_request = co_await backend.sign_request(ctx, std::move(probe));
  if (signed_request) co_return std::nullopt;
  co_return signed_request.error();
}

class OracleTest : public AzureBackendTest {
 protected:
  OracleTest() {
    key_path_ = local_ / "key.pem";
    test::write_file(key_path_, test::rsa_test_key_pem(RsaPemForm::Pkcs8));
  }

  core::Server site(std::vector<std::pair<std::string, std::string>> settings = {}) {
    core::Server server;
    server.protocol = core::kProtocolOracle;
    server.host = fake_.endpoint();
    core::server_set_extra_setting(server, "tenancy", FakeOracle::kTenancy);
    core::server_set_extra_setting(server, "fingerprint", FakeOracle::kFingerprint);
    core::server_set_extra_setting(server, "key_file", key_path_.string());
    for (const auto& [key, value] : settings) core::server_set_extra_setting(server, key, value);
    return server;
  }
  core::Credentials user(std::string name = FakeOracle::kUser) {
    core::Credentials credentials;
    credentials.user = std::move(name);
    return credentials;
  }
  void connect_ok(std::vector<std::pair<std::string, std::string>> settings = {}) {
    ASSERT_EQ(connect(backend_, site(std::move(settings)), user()), CommandResult::Ok)
        << logs_text();
  }
  std::string logs_text() {
    std::string out;
    for (const auto& line : seen_logs()) out += line + "\n";
    return out;
  }
  std::size_t count_logged(std::string_view text) {
    std::size_t n = 0;
    for (const auto& line : seen_logs()) n += line == text;
    return n;
  }

  FakeOracle fake_;
  OracleBackend backend_;
  std::filesystem::path key_path_;
};

TEST_F(OracleTest, SignsInAndRefusesWhatCannotWork) {
  connect_ok();
  EXPECT_TRUE(logged("Signing in to Oracle Object Storage\u2026"));
  EXPECT_TRUE(logged("Signed in"));
  EXPECT_EQ(backend_.session()->namespace_name, FakeOracle::kNamespace);
  EXPECT_EQ(fake_.last_signed_headers(), "date (request-target) host");

  // A key the service does not know: its 401 is logged with the code and message.
  test::write_file(local_ / "other.pem", test::rsa_other_key_pem());
  OracleBackend other;
  EXPECT_EQ(connect(other, site({{"key_file", (local_ / "other.pem").string()}}), user()),
            CommandResult::FailedFinal);
  EXPECT_FALSE(other.is_connected());
  EXPECT_TRUE(
      logged("The server returned 401 Unauthorized: NotAuthenticated - The required "
             "information to complete authentication was not provided or was incorrect: "
             "the signature is wrong"));

  const std::string missing_settings =
      "Enter your user OCID, and the tenancy OCID, key fingerprint and private key file in the "
      "site's settings.";
  const struct {
    std::vector<std::pair<std::string, std::string>> settings;
    std::string host;
    std::string user;
    std::string message;
  } refusals[] = {
      {{}, " / ", FakeOracle::kUser, "Enter the endpoint, e.g. "},
      {{}, "bad host", FakeOracle::kUser, "The endpoint bad host isn't a valid address"},
      {{{"fingerprint", " "}}, "", FakeOracle::kUser, missing_settings},
      {{}, "", "", missing_settings},
      {{{"key_file", (local_ / "none.pem").string()}},
       "",
       FakeOracle::kUser,
       "Could not read the private key file " + (local_ / "none.pem").string() +
           ": No such file or directory"},
  };
  for (const auto& r : refusals) {
    OracleBackend backend;
    core::Server server = site(r.settings);
    if (!r.host.empty()) server.host = r.host;
    EXPECT_EQ(connect(backend, server, user(r.user)), CommandResult::FailedFinal) << r.message;
    EXPECT_TRUE(logged(r.message)) << r.message << "\n" << logs_text();
  }

  // The namespace setting wins over the service's answer; without either, connect fails.
  OracleBackend named;
  EXPECT_EQ(connect(named, site({{"namespace", " mine "}}), user()), CommandResult::Ok);
  EXPECT_EQ(named.session()->namespace_name, "mine");
  fake_.set_namespace_reply("{\"namespace\": \"x\"}");
  OracleBackend unnamed;
  EXPECT_EQ(connect(unnamed, site(), user()), CommandResult::FailedFinal);
  EXPECT_TRUE(logged("The server didn't name your namespace; enter it in the site's settings."));
  EXPECT_FALSE(unnamed.is_connected());

  // A disconnect drops the session with its decoded key; a request without a session is
  // refused with TimedOut before anything is signed.
  run(backend_.disconnect(pooled()));
  EXPECT_FALSE(backend_.is_connected());
  EXPECT_FALSE(backend_.session().has_value());
  EXPECT_EQ(run(sign_refusal(backend_, pooled())), CommandResult::TimedOut);
}

TEST_F(OracleTest, ListsBucketsAndFoldersInPages) {
  fake_.set_page_size(2);
  for (const char* bucket : {"alpha", "beta", "gamma"}) fake_.add_bucket(bucket);
  fake_.add_object("alpha", "a.txt", "abc");
  fake_.add_object("alpha", "docs/", "");
  fake_.add_object("alpha", "docs/x.txt", "12345");
  fake_.add_object("alpha", "docs/deeper/y", "1");
  fake_.add_object("alpha", "z b", "");
  connect_ok();
  EXPECT_EQ(listed(backend_, "/"), (std::vector<std::string>{"alpha/", "beta/", "gamma/"}));
  EXPECT_EQ(backend_.home_path(), remote("/"));
  EXPECT_EQ(listed(backend_, "/alpha"), (std::vector<std::string>{"a.txt:3", "docs/", "z b:0"}));
  EXPECT_EQ(listed(backend_, "/alpha/docs"), (std::vector<std::string>{"deeper/", "x.txt:5"}));
  EXPECT_EQ(backend_.home_path(), remote("/alpha/docs"));
  EXPECT_EQ(list(backend_, "/missing").error(), CommandResult::Failed);
  EXPECT_TRUE(logged("The server returned 404 Not Found: BucketNotFound - "));
  EXPECT_EQ(backend_.home_path(), remote("/alpha/docs"));

  // A site fixed to a bucket shows its top level at the root.
  OracleBackend fixed;
  ASSERT_EQ(connect(fixed, site({{"bucket", " /alpha/ "}}), user()), CommandResult::Ok);
  EXPECT_EQ(listed(fixed, "/"), (std::vector<std::string>{"a.txt:3", "docs/", "z b:0"}));
}

TEST_F(OracleTest, UploadsAndDownloadsTheSameBytes) {
  fake_.add_bucket("data");
  connect_ok({{"upload_cutoff", "6"}});
  const auto small = local_ / "small.bin";
  test::write_random_file(small, 100000, 1);
  std::filesystem::last_write_time(small, std::filesystem::file_time_type::clock::from_sys(
                                              std::chrono::sys_time<std::chrono::nanoseconds>(
                                                  std::chrono::milliseconds(1700000000500))));
  ASSERT_EQ(transfer(backend_, true, small, "/data/in a folder", "small.bin"), CommandResult::Ok)
      << logs_text();
  EXPECT_EQ(fake_.object_mtime("data", "in a folder/small.bin"), "1700000000.500000000");
  // A file body is neither hashed nor signed.
  EXPECT_EQ(fake_.last_signed_headers(), "date (request-target) host");

  // From the cutoff on: parts of 5 MiB, the last one shorter.
  const auto large = local_ / "large.bin";
  test::write_random_file(large, (6 << 20) + 7, 2);
  ASSERT_EQ(transfer(backend_, true, large, "/data", "large.bin"), CommandResult::Ok)
      << logs_text();
  EXPECT_TRUE(logged("Uploading in parts of 5 MiB"));
  // The commit is a POST with a JSON body: its length, type and hash are signed.
  EXPECT_EQ(fake_.last_signed_headers(),
            "date (request-target) host content-length content-type x-content-sha256");
  EXPECT_EQ(fake_.open_uploads(), 0u);

  for (const auto& [name, source] :
       {std::pair{"small.bin", small}, std::pair{"large.bin", large}}) {
    const auto copy = local_ / ("copy-" + std::string(name));
    const std::string folder = std::string(name) == "small.bin" ? "/data/in a folder" : "/data";
    ASSERT_EQ(transfer(backend_, false, copy, folder, name, false, true), CommandResult::Ok);
    EXPECT_EQ(test::sha256_of_file(copy), test::sha256_of_file(source)) << name;
  }
  EXPECT_EQ(std::filesystem::last_write_time(local_ / "copy-small.bin"),
            std::filesystem::last_write_time(small));

  // Resume: a partial copy is continued, a whole one is already complete.
  const auto partial = local_ / "partial.bin";
  test::write_random_file(partial, 4096, 2);
  test::mark_partial_download(partial);
  forget_logs();
  ASSERT_EQ(transfer(backend_, false, partial, "/data", "large.bin", true), CommandResult::Ok);
  EXPECT_EQ(test::sha256_of_file(partial), test::sha256_of_file(large));
  EXPECT_EQ(fake_.service().requests().back().header("range"), "bytes=4096-");
  forget_logs();
  test::mark_partial_download(partial);
  ASSERT_EQ(transfer(backend_, false, partial, "/data", "large.bin", true), CommandResult::Ok);
  EXPECT_TRUE(logged("The local copy is already complete"));
  EXPECT_FALSE(logged("Transfer complete"));
  EXPECT_EQ(test::sha256_of_file(partial), test::sha256_of_file(large));

  EXPECT_EQ(transfer(backend_, false, local_ / "x", "/", "small.bin"), CommandResult::Failed);
  EXPECT_TRUE(logged("Files can only be stored inside a bucket. Open a bucket first."));
}

TEST_F(OracleTest, BusyPartsAreRetriedThenTheUploadIsAborted) {
  fake_.add_bucket("data");
  connect_ok({{"upload_cutoff", "1"}});
  const auto source = local_ / "source.bin";
  test::write_random_file(source, 3 << 20, 3);

  fake_.fail_parts({503, 503});
  ASSERT_EQ(transfer(backend_, true, source, "/data", "retried.bin"), CommandResult::Ok)
      << logs_text();
  EXPECT_EQ(count_logged("Retrying part 1\u2026"), 2u);
  EXPECT_EQ(fake_.object("data", "retried.bin"), test::read_file(source));

  forget_logs();
  fake_.fail_parts({503, 503, 503, 503});
  EXPECT_EQ(transfer(backend_, true, source, "/data", "failed.bin"), CommandResult::TimedOut);
  EXPECT_EQ(count_logged("Retrying part 1\u2026"), 3u);
  EXPECT_TRUE(logged("Cancelling the multipart upload"));
  for (int i = 0; i < 100 && fake_.aborted_uploads() == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fake_.aborted_uploads(), 1u);
  EXPECT_FALSE(fake_.object("data", "failed.bin").has_value());
}

TEST_F(OracleTest, BucketsFoldersDeletionAndRenames) {
  fake_.add_bucket("one");
  fake_.add_bucket("two");
  fake_.add_object("one", "a.txt", "a");
  fake_.add_object("one", "c.txt", "c");
  fake_.add_object("one", "dir/inside", "i");
  connect_ok({{"storage_tier", "Archive"}});

  EXPECT_EQ(run(backend_.mkdir(pooled(), remote("/fresh"))), CommandResult::Ok);
  EXPECT_TRUE(fake_.has_bucket("fresh"));
  EXPECT_NE(fake_.service().requests().back().body.find("\"storageTier\":\"Archive\""),
            std::string::npos);
  EXPECT_EQ(run(backend_.mkdir(pooled(), remote("/"))), CommandResult::Failed);
  EXPECT_EQ(run(backend_.mkdir(pooled(), remote("/one/x/y"))), CommandResult::Ok);
  EXPECT_EQ(fake_.object("one", "x/y/"), "");

  EXPECT_EQ(run(backend_.rmdir(pooled(), remote("/one"), "dir")), CommandResult::Failed);
  EXPECT_TRUE(logged("Folder /one/dir isn't empty"));
  EXPECT_EQ(run(backend_.rmdir(pooled(), remote("/one/x"), "y")), CommandResult::Ok);
  EXPECT_FALSE(fake_.object("one", "x/y/").has_value());
  EXPECT_EQ(run(backend_.rmdir(pooled(), remote("/"), "fresh")), CommandResult::Ok);
  EXPECT_FALSE(fake_.has_bucket("fresh"));
  EXPECT_EQ(run(backend_.rmdir(pooled(), core::ServerPath{}, "one")), CommandResult::Failed);
  EXPECT_TRUE(logged("The path one can't be resolved"));

  const struct {
    std::string from_dir, from, to_dir, to;
    CommandResult result;
    std::string line;
  } renames[] = {
      {"/one", "a.txt", "/one/sub", "b.txt", CommandResult::Ok, "Renaming a.txt to sub/b.txt"},
      {"/one", "c.txt", "/one", "c.txt", CommandResult::Ok, "Renaming /one/c.txt to /one/c.txt"},
      {"/one", "c.txt", "/two", "c.txt", CommandResult::Unsupported,
       "Oracle Object Storage can only rename within a bucket; download and upload the file "
       "instead"},
      {"/", "one", "/", "three", CommandResult::Unsupported, "Buckets can't be renamed"},
      {"/one", "dir", "/one", "dir2", CommandResult::Unsupported,
       "Folders can't be renamed in Oracle Object Storage"},
      {"/one", "missing", "/one", "m2", CommandResult::Failed, "ObjectNotFound"},
  };
  for (const auto& r : renames) {
    EXPECT_EQ(run(backend_.rename(pooled(), remote(r.from_dir), r.from, remote(r.to_dir), r.to)),
              r.result)
        << r.line;
    EXPECT_TRUE(logged(r.line)) << r.line;
  }
  EXPECT_EQ(fake_.object("one", "sub/b.txt"), "a");
  EXPECT_EQ(fake_.object("one", "c.txt"), "c");

  // Three deletions of which the second fails: all three are tried, the failure is reported.
  fake_.add_object("one", "d1", "1");
  fake_.add_object("one", "d3", "3");
  forget_logs();
  EXPECT_EQ(run(backend_.delete_files(pooled(), remote("/one"), {"d1", "d2", "d3"})),
            CommandResult::Failed);
  EXPECT_EQ(count_logged("Deleting d3"), 1u);
  EXPECT_FALSE(fake_.object("one", "d1") || fake_.object("one", "d3"));

  EXPECT_EQ(run(backend_.chmod(pooled(), remote("/one"), "c.txt", "644")),
            CommandResult::Unsupported);
  EXPECT_TRUE(logged("Oracle Object Storage has no file permissions to change"));
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
