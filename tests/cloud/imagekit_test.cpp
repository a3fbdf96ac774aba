// ImageKit against an API and a delivery host written from the service's documented interface:
// HMAC-SHA1 (RFC 2202 vectors) and signed delivery addresses (known answers from
// tests/cloud/imagekit_kat.py), the connect and its settings, skip/limit paging, uploads as one
// multipart POST, downloads of the original with resume and signatures, and the folder and
// file operations, with renames and moves that never replace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend_test.hpp"
#include "core/protocol.hpp"
#include "engine/cloud/imagekit/backend.hpp"
#include "engine/cloud/services.hpp"
#include "engine/crypto/bytes.hpp"
#include "engine/crypto/digest.hpp"
#include "engine/factory.hpp"
#include "engine/prompt.hpp"
#include "support/fake_imagekit.hpp"
#include "support/partial_download.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using namespace imagekit;
using ::testing::ElementsAre;

// Checks the signing and address helpers directly, then drives the backend through a fixture that
// pairs it with two local HTTP services, one for the API and one for delivery. Both services share
// one in-memory store, so an upload sent to the API can be read back from delivery. A typical test
// fills the store, connects, clears the recorded requests, runs a command, and then compares its
// result with the log, the requests and the store. Settings and credentials are read by the
// connect, so a test that changes them connects again before it relies on them.
TEST(ImageKitParts, HmacSha1AndSignedAddresses) {
  // RFC 2202, test cases 1, 2 and 6.
  struct Vector {
    // The mac is the expected digest in lower-case hex, the form that hex_lower gives.
    std::string key, data, mac;
  };
  // SHA-1 works on 64-byte blocks. The 20-byte and 4-byte keys are padded to a block, while the
  // 80-byte key is longer than one and has to be hashed first, so the vectors reach both ways of
  // preparing a key.
  const Vector vectors[] = {
      {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(crypto::hex_lower(crypto::hmac(crypto::DigestAlgorithm::Sha1, v.key, v.data)), v.mac);
  }

  // With no query in the address the parameter starts one with "?". With "?v=2" already there, as
  // in the next check, it is joined by "&" and the existing query stays in front.
  EXPECT_EQ(imagekit_original_url("https://ik.example/demo/x.png"),
            "https://ik.example/demo/x.png?tr=orig-true");
  EXPECT_EQ(imagekit_original_url("https://ik.example/demo/x.png?v=2"),
            "https://ik.example/demo/x.png?v=2&tr=orig-true");
  // The base is given with two trailing slashes, and they leave no trace in the result. The
  // address is kept as it was, escapes included, then the expiry follows as ik-t and the 40 hex
  // digits of the signature as ik-s.
  EXPECT_EQ(imagekit_sign_url("https://ik.example/demo/a/x%20y.png?tr=orig-true",
                              "https://ik.example/demo//", "private_key", 1700003600),
            "https://ik.example/demo/a/x%20y.png?tr=orig-true&ik-t=1700003600&ik-s="
            "e7caf330b1227872dc2f5089a960ec55f893e72f");
  // An address outside the endpoint is still signed, with the same layout.
  EXPECT_EQ(imagekit_sign_url("https://other.example/x.png?tr=orig-true", "https://ik.example/demo",
                              "private_key", 1700003600),
            "https://other.example/x.png?tr=orig-true&ik-t=1700003600&ik-s="
            "24fe5b6397a5fdc5d58c01b530269312b1ac83ab");
  // A 100-character key is past the 64-byte block, so this covers the hashed-key path through the
  // signing function too.
  EXPECT_THAT(imagekit_sign_url("https://ik.example/demo/x.png?tr=orig-true",
                                "https://ik.example/demo", std::string(100, 'k'), 1700003600),
              ::testing::EndsWith("ik-s=4833f3a6e73774163bd4450bbdd2ae9fb00fda19"));
}

class ImageKitTest : public BackendTest<ImageKitBackend> {
 protected:
  // The host and endpoint are untidy on purpose: a trailing slash on one, a leading space and two
  // slashes on the other. Each test that connects with them therefore also relies on the trimming.
  ImageKitTest() {
    site_.protocol = core::kProtocolImageKit;
    site_.host = api_.base_url() + "/";
    set("endpoint", " " + kit_.endpoint() + "//");
    credentials_.logon_type = core::LogonType::Password;
    credentials_.password = "private_key";
  }
  // Puts a file straight into the store without an upload, replacing what was at that path. The
  // path is absolute, such as "/a/x.png". The store is shared with the fake service, so the lock
  // is held while it changes.
  void add(const std::string& path, std::string bytes, bool is_private = false) {
    std::lock_guard lock(kit_.mutex);
    kit_.files[path] = test::FakeImageKit::File{std::move(bytes), is_private};
  }
  bool has(const std::string& path) {
    std::lock_guard lock(kit_.mutex);
    return kit_.files.contains(path);
  }
  // Matches a whole line, not a part of one. Lines already read are kept in seen_, so the search
  // covers the test so far and several messages of one command can be checked in any order.
  bool logged(std::string_view text) {
    for (auto& line : log_texts()) seen_.push_back(std::move(line));
    return std::find(seen_.begin(), seen_.end(), text) != seen_.end();
  }
  // Lists the requests that could alter something, in the order they were sent, as method, path
  // and body. GETs are left out so that lookups before a change don't disturb the expected
  // sequence. Clearing api_ starts a new list.
  std::vector<std::string> changes() const {
    std::vector<std::string> out;
    for (const auto& r : api_.requests()) {
      if (r.method != "GET") out.push_back(r.method + " " + r.path + " " + r.body);
    }
    return out;
  }

  // Both services must stay declared before kit_, because members are built in this order and kit_
  // is handed references to them.
  FakeHttpService api_;
  // Delivery runs over TLS because the connect refuses an endpoint with plain http.
  FakeHttpService delivery_{FakeHttpService::Config{.tls = true}};
  // The key given here has to equal the password set in the constructor, or the connects would be
  // answered with 401.
  test::FakeImageKit kit_{api_, delivery_, "private_key"};
  test::TempDir local_;
  std::vector<std::string> seen_;
};

TEST_F(ImageKitTest, TheProtocolBuildsTheBackend) {
  register_cloud_services();
  // The temporary owner returned by make_backend lives until the end of the full expression, so
  // the raw pointer is still valid for the cast.
  EXPECT_NE(dynamic_cast<ImageKitBackend*>(make_backend(core::kProtocolImageKit).get()), nullptr);
}

TEST_F(ImageKitTest, ConnectReadsTheSettingsAndProvesTheKey) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  EXPECT_EQ(backend_.api_base(), api_.base_url());
  // With a host of the user's own, uploads go to the same host below /api. An empty host leads to
  // a separate upload host, as checked further down.
  EXPECT_EQ(backend_.upload_base(), api_.base_url() + "/api");
  // The key is proved by a folder listing of the root: decoded, the query asks for path "/" and
  // type = "folder", from 0, at most 100.
  EXPECT_EQ(api_.requests().back().target,
            "/v2/files?path=%2F&searchQuery=type%20%3D%20%22folder%22&skip=0&limit=100");
  EXPECT_TRUE(logged("Connected"));

  struct Case {
    std::string endpoint, only_signed, key;
    CommandResult result;
    std::string line;
    // Compared after a successful connect; in the failing rows the value has no effect.
    bool signed_only;
  };
  // The scheme may be in capitals, but it must be https. The ik.example row succeeds with a host
  // that isn't running here, so the connect doesn't contact the delivery host. For only_signed,
  // "1" and "true" switch it on, while "TRUE" and " 1" don't: the value is neither trimmed nor
  // compared without case.
  const std::vector<Case> cases = {
      {"http://ik.example/demo", "1", "private_key", CommandResult::FailedFinal,
       "Enter your URL endpoint (https://ik.imagekit.io/\u2026) in the site's settings.", false},
      {"HTTPS://ik.example/demo", "1", "private_key", CommandResult::Ok, "Connected", true},
      {kit_.endpoint(), "1", "", CommandResult::FailedFinal,
       "Enter your ImageKit private key as the password.", false},
      {kit_.endpoint(), "1", "wrong", CommandResult::FailedFinal,
       "The server returned 401 Unauthorized: Your request does not contain private API key.",
       false},
      {kit_.endpoint(), "TRUE", "private_key", CommandResult::Ok, "Connected", false},
      {kit_.endpoint(), " 1", "private_key", CommandResult::Ok, "Connected", false},
      {kit_.endpoint(), "true", "private_key", CommandResult::Ok, "Connected", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint + " " + c.only_signed + " " + c.key);
    set("endpoint", c.endpoint);
    set("only_signed", c.only_signed);
    credentials_.password = c.key;
    EXPECT_EQ(connect(), c.result);
    EXPECT_TRUE(logged(c.line));
    EXPECT_EQ(backend_.is_connected(), c.result == CommandResult::Ok);
    if (c.result == CommandResult::Ok) {
      EXPECT_EQ(backend_.only_signed(), c.signed_only);
    }
  }
  // The service's own host uploads to its upload host; the key never goes out in the clear.
  site_.host = "";
  // The empty key makes this connect fail, yet upload_base() is already set afterwards, so the
  // addresses are worked out even when the key is then refused.
  credentials_.password = "";
  EXPECT_EQ(connect(), CommandResult::FailedFinal);
  EXPECT_EQ(backend_.upload_base(), "https://upload.imagekit.io/api");
  site_.host = "http://imagekit.example.net";
  credentials_.password = "private_key";
  EXPECT_EQ(connect(), CommandResult::FailedFinal);
}

TEST_F(ImageKitTest, TheKeyIsAskedThroughThePromptChannel) {
  credentials_.logon_type = core::LogonType::Ask;
  credentials_.password.clear();
  // An empty answer counts as a missing key and ends in FailedFinal, the same as an empty stored
  // password.
  for (const std::string typed : {"private_key", ""}) {
    SCOPED_TRACE(typed);
    const auto [prompt, result] = connect_answering(PasswordAnswer{typed, std::nullopt, false});
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->message, "Enter your ImageKit private key.");
    EXPECT_EQ(prompt->flags, 0);
    EXPECT_EQ(result, typed.empty() ? CommandResult::FailedFinal : CommandResult::Ok);
  }
}

TEST_F(ImageKitTest, ListingsPageByHundredsFoldersFirst) {
  // Names run from f000 to f099. With the badly named file added below, the service holds 101
  // files, one more than a page.
  for (int i = 0; i < 100; ++i) add(fmt::format("/many/f{:03}.png", i), "x");
  {
    std::lock_guard lock(kit_.mutex);
    kit_.folders = {"/many", "/many/sub"};
  }
  add("/many/bad\x01name", "x");
  ASSERT_EQ(connect(), CommandResult::Ok);
  // The connect makes a listing of its own, so the counter is reset after it.
  kit_.list_requests = 0;
  auto many = list(unix_path({"many"}));
  ASSERT_TRUE(many);
  // The folder, the 100 files; the name with a control character is left out.
  ASSERT_EQ(many->entries.size(), 101u);
  // The folder comes first although "sub" sorts after names starting with "f".
  EXPECT_EQ(many->entries[0].name, "sub");
  EXPECT_TRUE(many->entries[0].is_dir);
  EXPECT_EQ(many->entries[1].size, 1u);
  EXPECT_EQ(many->entries[1].mtime_precision, kTimePrecisionSecond);
  // One folder page, then the 101 files: two full pages' worth asked for in two requests.
  EXPECT_EQ(kit_.list_requests, 3u);
  // Opening a folder makes it the home path.
  EXPECT_EQ(backend_.home_path(), unix_path({"many"}));
}

TEST_F(ImageKitTest, AFolderOfExactlyAHundredFilesTakesTwoPages) {
  for (int i = 0; i < 100; ++i) add(fmt::format("/f{:03}.png", i), "x");
  ASSERT_EQ(connect(), CommandResult::Ok);
  kit_.list_requests = 0;
  auto root = list(unix_path({}));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->entries.size(), 100u);
  // A full page can't show that the list has ended, so a second one is asked for at skip=100 and
  // comes back empty.
  EXPECT_EQ(kit_.list_requests, 3u);  // folders, files skip 0, files skip 100
  EXPECT_TRUE(api_.requests().back().target.ends_with("&skip=100&limit=100"));
}

TEST_F(ImageKitTest, FilesMakeTheRoundTripAsOriginals) {
  set("upload_tags", " a,b ");
  ASSERT_EQ(connect(), CommandResult::Ok);
  // One byte, one byte more than 64 KiB, and 2 MiB.
  for (const std::size_t size : {1u, 65537u, 2u << 20}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    // Multiplying alone would repeat every 256 bytes. The shifted term changes that: byte 0 is 0,
    // but byte 256 is 2, so neighbouring runs differ and a misplaced one alters the hash.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 13) ^ (i >> 7));
    const auto up = local_.path() / fmt::format("up-{}", size);
    test::write_file(up, bytes);
    // The space in the name has to survive both the upload form and the download address.
    const std::string name = fmt::format("pic {}.png", size);
    // Cleared so that the count below covers the upload alone, which must be a single request.
    api_.clear();
    ASSERT_EQ(transfer(true, up, {"album"}, name), CommandResult::Ok);
    ASSERT_EQ(api_.request_count(), 1u);
    EXPECT_EQ(api_.requests()[0].path, "/api/v2/files/upload");
    const auto down = local_.path() / fmt::format("down-{}", size);
    delivery_.clear();
    ASSERT_EQ(transfer(false, down, {"album"}, name), CommandResult::Ok);
    EXPECT_EQ(test::sha256_of_file(down), test::sha256_of_file(up));
    // The address ends with this parameter, so the original was asked for and a public file got no
    // signature.
    EXPECT_THAT(delivery_.requests().back().target, ::testing::EndsWith("?tr=orig-true"));
  }
  // The spaces around the setting are gone, the comma stays.
  EXPECT_EQ(kit_.last_tags, "a,b");
  const auto empty = local_.path() / "empty";
  test::write_file(empty, "");
  api_.clear();
  EXPECT_EQ(transfer(true, empty, {"nowhere"}, "e.png"), CommandResult::Failed);
  EXPECT_TRUE(logged("ImageKit can't store empty files"));
  // The empty file is refused before anything is sent.
  EXPECT_EQ(api_.request_count(), 0u);
  EXPECT_EQ(transfer(false, local_.path() / "never", {"album"}, "missing.png"),
            CommandResult::Failed);
  EXPECT_TRUE(logged("missing.png wasn't found"));
  // A failed download leaves no file behind.
  EXPECT_FALSE(std::filesystem::exists(local_.path() / "never"));
}

TEST_F(ImageKitTest, PrivateFilesAreSignedAndDownloadsResume) {
  std::string remote(3000, 'q');
  // The letters repeat every 19 bytes, so byte 1000 is 'm' (1000 % 19 = 12). Resuming a few bytes
  // off would break the sequence and fail the comparison.
  for (std::size_t i = 0; i < remote.size(); ++i) remote[i] = static_cast<char>('a' + i % 19);
  add("/secret.png", remote, true);
  add("/public.png", remote, false);
  ASSERT_EQ(connect(), CommandResult::Ok);
  const auto local = local_.path() / "secret.png";
  // The first 1000 of 3000 bytes are already here, so the range asked for starts at 1000 and the
  // remaining 2000 are appended.
  test::write_partial_download(local, remote.substr(0, 1000));
  delivery_.clear();
  ASSERT_EQ(transfer(false, local, {}, "secret.png", true), CommandResult::Ok);
  EXPECT_EQ(test::read_file(local), remote);
  EXPECT_EQ(delivery_.requests().back().header("Range"), "bytes=1000-");
  EXPECT_THAT(delivery_.requests().back().target, ::testing::HasSubstr("&ik-t="));
  // The signature stays out of the log.
  for (const auto& line : seen_) EXPECT_EQ(line.find("ik-s="), std::string::npos) << line;
  // Covers the lines that logged() hasn't yet moved into seen_.
  for (const auto& line : log_texts()) EXPECT_EQ(line.find("ik-s="), std::string::npos) << line;

  delivery_.clear();
  ASSERT_EQ(transfer(false, local_.path() / "public.png", {}, "public.png"), CommandResult::Ok);
  EXPECT_THAT(delivery_.requests().back().target, ::testing::Not(::testing::HasSubstr("ik-s")));
  // With only signed addresses allowed, every download is signed and uploads are private.
  set("only_signed", "1");
  // The setting takes effect at a connect, hence the second one.
  ASSERT_EQ(connect(), CommandResult::Ok);
  delivery_.clear();
  ASSERT_EQ(transfer(false, local_.path() / "public2.png", {}, "public.png"), CommandResult::Ok);
  EXPECT_THAT(delivery_.requests().back().target, ::testing::HasSubstr("&ik-s="));
  test::write_file(local_.path() / "up", "up");
  ASSERT_EQ(transfer(true, local_.path() / "up", {}, "new.png"), CommandResult::Ok);
  // Nothing in the upload call asks for a private file; that follows from the setting.
  EXPECT_TRUE(kit_.files["/new.png"].is_private);
}

TEST_F(ImageKitTest, FoldersAndDeletes) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  api_.clear();
  // The root already exists, so this succeeds without a request; the list below holds just the two
  // real folders.
  EXPECT_EQ(mkdir({}), CommandResult::Ok);
  ASSERT_EQ(mkdir({"a"}), CommandResult::Ok);
  ASSERT_EQ(mkdir({"a", "b c"}), CommandResult::Ok);
  EXPECT_THAT(changes(),
              ElementsAre(R"(POST /v2/folder {"folderName":"a","parentFolderPath":"/"})",
                          R"(POST /v2/folder {"folderName":"b c","parentFolderPath":"/a"})"));
  // "a" still holds "b c", so it is refused.
  EXPECT_EQ(rmdir({}, "a"), CommandResult::Failed);
  EXPECT_TRUE(logged("Folder /a isn't empty"));
  EXPECT_EQ(rmdir({}, ""), CommandResult::Failed);
  EXPECT_TRUE(logged("The root folder can't be removed"));
  ASSERT_EQ(rmdir({"a"}, "b c"), CommandResult::Ok);
  // The path travels in a JSON body, so its space isn't escaped.
  EXPECT_EQ(changes().back(), R"(DELETE /v2/folder {"folderPath":"/a/b c"})");

  add("/a/one.png", "1");
  add("/a/three.png", "3");
  kit_.list_requests = 0;
  EXPECT_EQ(remove({"a"}, {"one.png", "two.png", "three.png"}), CommandResult::Failed);
  EXPECT_TRUE(logged("two.png wasn't found"));
  // One listing serves the three names. The missing one makes the result Failed, but the files
  // before and after it are still deleted.
  EXPECT_EQ(kit_.list_requests, 1u);
  EXPECT_FALSE(has("/a/one.png"));
  EXPECT_FALSE(has("/a/three.png"));
  add("/a/one.png", "1");
  add("/a/three.png", "3");
  api_.route_prefix("DELETE", "/v2/files/", [](auto&) { return FakeResponse::text(503, "busy"); });
  // A busy server gives TimedOut, which sets it apart from the Failed of a missing file.
  EXPECT_EQ(remove({"a"}, {"one.png", "three.png"}), CommandResult::TimedOut);
  EXPECT_TRUE(has("/a/three.png"));
  EXPECT_EQ(run(backend_.chmod(context(), unix_path({}), "x", "644")), CommandResult::Unsupported);
  EXPECT_TRUE(logged("ImageKit has no file permissions to change"));
  EXPECT_EQ(run(backend_.raw_command(context(), "x")), CommandResult::Unsupported);
  EXPECT_TRUE(logged("This server type can't do that"));
}

TEST_F(ImageKitTest, RenamesAndMovesNeverReplace) {
  {
    std::lock_guard lock(kit_.mutex);
    kit_.folders = {"/a", "/b"};
  }
  add("/a/x.png", "x");
  add("/a/taken.png", "t");
  add("/b/x.png", "other x");
  ASSERT_EQ(connect(), CommandResult::Ok);
  api_.clear();
  // Within one folder a rename is a single request that names the full source path and the new
  // bare name.
  ASSERT_EQ(rename({"a"}, "x.png", {"a"}, "y.png"), CommandResult::Ok);
  EXPECT_THAT(
      changes(),
      ElementsAre(
          R"(PUT /v1/files/rename {"filePath":"/a/x.png","newFileName":"y.png","purgeCache":false})"));
  EXPECT_TRUE(has("/a/y.png"));

  // A file renamed to its own name succeeds and expects no message. The remaining rows must leave
  // the files at the targets as they were, which the two checks after the table confirm by
  // content.
  expect_renames({
      {{"a"}, "y.png", {"a"}, "y.png", CommandResult::Ok, ""},
      {{"a"}, "y.png", {"a"}, "taken.png", CommandResult::Failed, "taken.png already exists."},
      // The move would land on /b/y.png, the rename then on /b/x.png, which exists.
      {{"a"}, "y.png", {"b"}, "x.png", CommandResult::Failed, "x.png already exists."},
      {{},
       "a",
       {},
       "c",
       CommandResult::Unsupported,
       "ImageKit can only rename files here, not folders"},
  });
  EXPECT_EQ(kit_.files["/b/x.png"].bytes, "other x");
  EXPECT_EQ(kit_.files["/a/taken.png"].bytes, "t");

  api_.clear();
  ASSERT_EQ(rename({"a"}, "y.png", {"b"}, "z.png"), CommandResult::Ok);
  // The move keeps the file's name, so the file first lands on /b/y.png and is then renamed to
  // z.png. The order matters, since the rename addresses the file at its new place.
  EXPECT_THAT(
      changes(),
      ElementsAre(
          R"(POST /v1/files/move {"destinationPath":"/b/","sourceFilePath":"/a/y.png"})",
          R"(PUT /v1/files/rename {"filePath":"/b/y.png","newFileName":"z.png","purgeCache":false})"));
  EXPECT_TRUE(has("/b/z.png"));
  EXPECT_FALSE(has("/a/y.png"));
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
