// Cloudinary against an API and a delivery host written from the service's documented
// interface: names and extensions, the upload signature and public ids (known answers from
// tests/cloud/cloudinary_kat.py), the ping, paged listings, uploads whole and in 20 MiB
// chunks, downloads with resume, and the folder and file operations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend_test.hpp"
#include "core/protocol.hpp"
#include "engine/cloud/cloudinary/backend.hpp"
#include "engine/cloud/cloudinary/names.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/services.hpp"
#include "engine/crypto/digest.hpp"
#include "engine/factory.hpp"
#include "support/fake_cloudinary.hpp"
#include "support/partial_download.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using namespace cloudinary;
using nlohmann::json;
using ::testing::ElementsAre;

// The extension lookup ignores case when matching but returns the text as typed, so "photo.JPG"
// gives "JPG". It looks only at the part after the last dot: "a.tar.gz" has no known extension
// because gz is not in the table.
TEST(CloudinaryParts, ExtensionsAndShownNames) {
  EXPECT_EQ(kMediaExtensions.size(), 54u);
  EXPECT_EQ(cloudinary_known_extension("photo.JPG"), "JPG");
  EXPECT_EQ(cloudinary_known_extension("a.tar.gz"), std::nullopt);
  EXPECT_EQ(cloudinary_known_extension("noext"), std::nullopt);
  EXPECT_EQ(cloudinary_known_extension("dot."), std::nullopt);
  // Only a known media extension is dropped from the display name, and only the last one:
  // "a.b.webp" becomes "a.b", while "notes.txt" stays whole.
  EXPECT_EQ(cloudinary_display_name("photo.JPG"), "photo");
  EXPECT_EQ(cloudinary_display_name("notes.txt"), "notes.txt");
  EXPECT_EQ(cloudinary_display_name("a.b.webp"), "a.b");

  // Each pair is a resource as the API returns it and the name shown for it. A known extension is
  // taken from the delivery address and added unless the display name already ends in it, whatever
  // the case. So "photo" becomes "photo.JPG", but "photo.jpg" is left alone. An empty display name
  // counts as given and leaves just ".png"; one that is not a string falls back to the public id,
  // so 7 with id "p" gives "p.gif".
  const std::pair<const char*, const char*> cases[] = {
      {R"({"display_name":"photo","secure_url":"https://c/x/photo.JPG"})", "photo.JPG"},
      {R"({"display_name":"photo.jpg","secure_url":"https://c/x/photo.JPG"})", "photo.jpg"},
      {R"({"display_name":"notes","secure_url":"https://c/x/notes.txt"})", "notes"},
      {R"({"secure_url":"https://c/x/y"})", ""},
      {R"({"secure_url":"https://c/x/y.png"})", ".png"},
      {R"({"display_name":"","public_id":"p","secure_url":"https://c/p.png"})", ".png"},
      {R"({"public_id":"folder/p"})", "folder/p"},
      {R"({"display_name":7,"public_id":"p","secure_url":"p.gif"})", "p.gif"},
  };
  for (const auto& [resource, name] : cases) {
    EXPECT_EQ(cloudinary_resource_name(json::parse(resource)), name) << resource;
  }
}

// The expected digests are fixed values, not computed by the code under test, so a change to the
// sorting, the separators or the set of signed names shows up here instead of only as a refused
// request.
TEST(CloudinaryParts, SignaturesAndPublicIdsMatchIndependentAnswers) {
  // FIPS 180 / RFC 3174: SHA-1 of "abc".
  EXPECT_EQ(crypto::digest_hex(crypto::DigestAlgorithm::Sha1, "abc"),
            "a9993e364706816aba3e25717850c26c9cd0d89d");
  // The pairs are deliberately out of alphabetical order: the signed text has to sort them, while
  // the list of parameters to send keeps the caller's order.
  const std::vector<QueryPair> destroy = {
      {"public_id", "sample"}, {"type", "upload"}, {"invalidate", "true"}};
  auto with_time = destroy;
  with_time.emplace_back("timestamp", "1315060510");
  // The secret follows the last value with no separator, so "type=upload" and "abcd" end the text
  // as "type=uploadabcd".
  EXPECT_EQ(cloudinary_signature_text(with_time, "abcd"),
            "invalidate=true&public_id=sample&timestamp=1315060510&type=uploadabcd");
  // The timestamp, the key and the signature are appended in that order after the caller's pairs.
  EXPECT_THAT(cloudinary_sign_params(destroy, "key", "abcd", 1315060510),
              ElementsAre(QueryPair{"public_id", "sample"}, QueryPair{"type", "upload"},
                          QueryPair{"invalidate", "true"}, QueryPair{"timestamp", "1315060510"},
                          QueryPair{"api_key", "key"},
                          QueryPair{"signature", "b889818b7b985dd134eec9a302be75c495d2cee1"}));
  // Unencoded values, empty ones and the unsigned names left out.
  const auto upload = cloudinary_sign_params({{"asset_folder", "a b/c"},
                                              {"display_name", "caf\xC3\xA9"},
                                              {"public_id", "p1"},
                                              {"overwrite", "true"},
                                              {"invalidate", ""},
                                              {"upload_preset", "pre"},
                                              {"file", "ignored"},
                                              {"resource_type", "image"}},
                                             "key", "s3cr3t", 1700000000);
  EXPECT_EQ(upload.back(), (QueryPair{"signature", "3cd85fd325120438d3f0e3917620564c5b261370"}));
  // An empty value is missing from the parameters to send as well, not just from the signed text;
  // otherwise the two would disagree.
  EXPECT_EQ(std::count_if(upload.begin(), upload.end(),
                          [](const QueryPair& p) { return p.first == "invalidate"; }),
            0);

  // The id depends only on the folder and the full name with its extension. Uploading the same
  // name again therefore reaches the same asset, while "photo.JPG" and "photo.png" get different
  // ids although both are displayed as "photo".
  EXPECT_EQ(cloudinary_new_public_id("", "photo.JPG"), "49c1b8eb23939f9101cda3be8a7ab10d");
  EXPECT_EQ(cloudinary_new_public_id("", "photo.png"), "dbffe3cd6038d5319a735351b76bc8a4");
  EXPECT_EQ(cloudinary_new_public_id("a/b", "photo.jpg"), "69951fdf812773e148df429de1e44256");
}

// Runs the backend against two separate local services, one for the API and one for delivery, so a
// test can tell which host received a request and with which headers.
class CloudinaryTest : public BackendTest<CloudinaryBackend> {
 protected:
  // The slashes after the upload prefix are there to be removed: the connect test expects the base
  // address to continue directly with "/v1_1/demo".
  CloudinaryTest() {
    site_.protocol = core::kProtocolCloudinary;
    set("cloud_name", "demo");
    set("upload_prefix", api_.base_url() + "//");
    credentials_.logon_type = core::LogonType::Password;
    // The spaces around the key must be trimmed before use, since the fake service is set up with
    // plain "key".
    credentials_.user = " key ";
    credentials_.password = "secret";
  }
  // Puts an asset straight into the fake without a request, so request counts stay untouched. An
  // id that already exists has these fields overwritten.
  void asset(const std::string& id, const std::string& folder, const std::string& display,
             const std::string& extension, std::string bytes) {
    std::lock_guard lock(cloud_.mutex);
    auto& resource = cloud_.resources[id];
    resource.asset_folder = folder;
    resource.display_name = display;
    resource.extension = extension;
    resource.bytes = std::move(bytes);
  }
  // Reading the log drains the event channel, so the lines are kept in seen_ and several checks
  // can follow in any order. The whole line must match. Lines stay for the rest of the test, so a
  // text logged early still matches later, and a check that a line is absent covers everything
  // logged so far.
  bool logged(std::string_view text) {
    for (auto& line : log_texts()) seen_.push_back(std::move(line));
    return std::find(seen_.begin(), seen_.end(), text) != seen_.end();
  }
  // Gives method and target, query included, in the order of the requests. Tests call api_.clear()
  // first so that only the step under test is counted.
  std::vector<std::string> api_targets() const {
    std::vector<std::string> out;
    for (const auto& r : api_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  // cloud_ is constructed with both services, so they must be declared before it.
  FakeHttpService api_;
  // Delivery runs over TLS because the backend refuses to download from a plain http address.
  FakeHttpService delivery_{FakeHttpService::Config{.tls = true}};
  test::FakeCloudinary cloud_{api_, delivery_, "demo", "key", "secret"};
  test::TempDir local_;
  std::vector<std::string> seen_;
};

TEST_F(CloudinaryTest, TheProtocolBuildsTheBackend) {
  register_cloud_services();
  // The cast also yields null when no backend was made, so this one check covers both a missing
  // registration and a wrong type.
  EXPECT_NE(dynamic_cast<CloudinaryBackend*>(make_backend(core::kProtocolCloudinary).get()),
            nullptr);
}

TEST_F(CloudinaryTest, ConnectPingsWithTheKeys) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  EXPECT_EQ(backend_.base_address(), api_.base_url() + "/v1_1/demo");
  EXPECT_THAT(api_targets(), ElementsAre("GET /v1_1/demo/ping"));
  EXPECT_TRUE(logged("Connecting to Cloudinary\u2026"));
  EXPECT_TRUE(logged("Connected"));

  // An empty name, a space, a dot and a non-ASCII letter are each refused before anything is sent,
  // which the request count of zero confirms.
  for (const std::string name : {"", "my cloud", "my.cloud", "caf\xC3\xA9"}) {
    set("cloud_name", name);
    api_.clear();
    EXPECT_EQ(connect(), CommandResult::FailedFinal) << name;
    EXPECT_EQ(api_.request_count(), 0u);
  }
  EXPECT_TRUE(
      logged("Enter your cloud name (shown on the Cloudinary dashboard) in the site's settings."));
  set("cloud_name", "demo");
  // A key of spaces only is treated as missing once trimmed.
  credentials_.user = "  ";
  EXPECT_EQ(connect(), CommandResult::FailedFinal);
  EXPECT_TRUE(logged("Enter the API key as user and the API secret as password."));
  credentials_.user = "key";
  // With both fields filled in, the wrong secret is refused by the service, and the earlier
  // successful sign-in no longer counts as connected.
  credentials_.password = "wrong";
  EXPECT_EQ(connect(), CommandResult::FailedFinal);
  EXPECT_FALSE(backend_.is_connected());
  // Only slashes fall back to the service's own host, not to the site's (the key is left out
  // so that nothing is sent).
  set("upload_prefix", "///");
  site_.host = "elsewhere.example";
  credentials_.user.clear();
  EXPECT_EQ(connect(), CommandResult::FailedFinal);
  // The address is worked out before the key is checked, so it can be read even though this
  // connect fails.
  EXPECT_EQ(backend_.base_address(), "https://api.cloudinary.com/v1_1/demo");
}

TEST_F(CloudinaryTest, ListingsPageThroughFoldersAndResources) {
  {
    std::lock_guard lock(cloud_.mutex);
    // With two entries to a page, the three root folders need a second request. "a/deep" must not
    // appear in the root, only in the listing of "a".
    cloud_.folders = {"a", "b", "c", "a/deep"};
    cloud_.page_size = 2;
  }
  asset("p1", "", "photo", "JPG", "12345");
  asset("p2", "", "notes.txt", "txt", "1");
  // This has the same shown name as p1, and the listing keeps both.
  asset("p3", "", "photo", "JPG", "x");
  // A name containing a slash cannot be one path segment, so this asset is missing from the
  // expected entries.
  asset("p4", "", "bad/name", "png", "x");
  asset("p5", "a", "inside", "png", "x");
  ASSERT_EQ(connect(), CommandResult::Ok);
  api_.clear();
  auto root = list(unix_path({}));
  ASSERT_TRUE(root);
  EXPECT_THAT(entry_names(*root),
              ElementsAre("d a", "d b", "d c", "f photo.JPG", "f notes.txt", "f photo.JPG"));
  // The three folders come first, so entry 3 is p1 with its five bytes "12345".
  EXPECT_EQ(root->entries[3].size, 5u);
  EXPECT_EQ(root->entries[3].mtime_precision, kTimePrecisionSecond);
  const auto targets = api_targets();
  ASSERT_GE(targets.size(), 4u);
  // The client asks for 500 entries though the fake returns at most two, so a short page must not
  // be taken for the last one; the cursor decides.
  EXPECT_EQ(targets[0], "GET /v1_1/demo/folders?max_results=500");
  EXPECT_EQ(targets[1], "GET /v1_1/demo/folders?max_results=500&next_cursor=2");
  EXPECT_EQ(targets[2], "GET /v1_1/demo/resources/by_asset_folder?asset_folder=&max_results=500");
  for (const auto& r : api_.requests())
    EXPECT_EQ(r.header("Authorization"), "Basic a2V5OnNlY3JldA==");
  auto inside = list(unix_path({"a"}));
  ASSERT_TRUE(inside);
  EXPECT_THAT(entry_names(*inside), ElementsAre("d deep", "f inside.png"));
  // After the two listings the home path is the folder listed last.
  EXPECT_EQ(backend_.home_path(), unix_path({"a"}));

  // A cursor sent back again fails the listing.
  api_.route_prefix("GET", "/v1_1/demo/folders", [](auto&) {
    return FakeResponse::json(R"({"folders":[{"name":"x"}],"next_cursor":"same"})");
  });
  api_.clear();
  ASSERT_FALSE(list(unix_path({})));
  EXPECT_TRUE(logged(kListingRepeatedMarker));
  // The cursor is followed once. The second reply brings it again, and without the check for a
  // repeat the paging would never end.
  EXPECT_EQ(api_targets()[1], "GET /v1_1/demo/folders?max_results=500&next_cursor=same");
}

TEST_F(CloudinaryTest, UploadsGoWholeOrInChunksAndComeBackWhole) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  // The sizes cover one byte, just over 64 KiB, exactly one chunk, which still goes whole, and one
  // byte more, which makes a second chunk of a single byte.
  for (const std::uint64_t size :
       std::vector<std::uint64_t>{1, 65537, kChunkSize, kChunkSize + 1}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    // The shifted term changes the pattern from one 2 KiB block to the next, so swapping
    // neighbouring blocks would change the hash compared at the end.
    for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7) ^ (i >> 11));
    const auto up = local_.path() / fmt::format("up-{}", size);
    test::write_file(up, bytes);
    const std::string name = fmt::format("clip-{}.mp4", size);
    api_.clear();
    ASSERT_EQ(transfer(true, up, {"media"}, name), CommandResult::Ok);
    std::vector<RecordedRequest> posts;
    for (auto& r : api_.requests()) {
      if (r.method == "POST") posts.push_back(std::move(r));
    }
    ASSERT_EQ(posts.size(), size > kChunkSize ? 2u : 1u);
    EXPECT_EQ(posts[0].path, "/v1_1/demo/auto/upload");
    // Uploads are authorised by the signature among the form fields, not by the header the
    // listings use.
    EXPECT_FALSE(posts[0].has_header("Authorization"));
    if (size > kChunkSize) {
      // Range ends are inclusive. With 20 MiB chunks and a size of 20971521, the first is "bytes
      // 0-20971519/20971521" and the second "bytes 20971520-20971520/20971521".
      EXPECT_EQ(posts[0].header("Content-Range"),
                fmt::format("bytes 0-{}/{}", kChunkSize - 1, size));
      EXPECT_EQ(posts[1].header("Content-Range"),
                fmt::format("bytes {}-{}/{}", kChunkSize, kChunkSize, size));
      // The shared id is what ties the chunks into one upload, and the multipart boundary is built
      // from it, so it is the same in both requests.
      EXPECT_EQ(posts[0].header("X-Unique-Upload-Id"), posts[1].header("X-Unique-Upload-Id"));
      EXPECT_EQ(posts[0].header("Content-Type"), posts[1].header("Content-Type"));
      EXPECT_EQ(posts[0].header("Content-Type"),
                "multipart/form-data; boundary=quillon" + *posts[0].header("X-Unique-Upload-Id"));
    } else {
      EXPECT_FALSE(posts[0].has_header("Content-Range"));
      EXPECT_FALSE(posts[0].has_header("X-Unique-Upload-Id"));
    }
    const auto down = local_.path() / fmt::format("down-{}", size);
    ASSERT_EQ(transfer(false, down, {"media"}, name), CommandResult::Ok);
    EXPECT_EQ(test::sha256_of_file(down), test::sha256_of_file(up));
  }
  const auto empty = local_.path() / "empty";
  test::write_file(empty, "");
  api_.clear();
  EXPECT_EQ(transfer(true, empty, {}, "empty.png"), CommandResult::Failed);
  EXPECT_TRUE(logged("Cloudinary can't store empty files"));
  // The empty file is refused locally, before any request.
  EXPECT_EQ(api_.request_count(), 0u);
}

TEST_F(CloudinaryTest, ACancelAfterTheFirstChunkSendsNoMore) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  const auto local = local_.path() / "big.mp4";
  // Three chunks leave two unsent after the first, so a cancel that is ignored would show in the
  // count.
  test::write_random_file(local, 3 * kChunkSize, 7);
  std::size_t chunks = 0;
  api_.route("POST", "/v1_1/demo/auto/upload", [&](const RecordedRequest&) {
    ++chunks;
    // Raising the signal inside the handler places the cancel exactly while the first chunk is
    // being answered, with no dependence on timing.
    cancel_->raise();
    return FakeResponse::json(R"({"done":false})");
  });
  EXPECT_EQ(transfer(true, local, {}, "big.mp4"), CommandResult::Cancelled);
  EXPECT_EQ(chunks, 1u);
  EXPECT_FALSE(logged("Transfer complete"));
}

TEST_F(CloudinaryTest, NamesThatDifferOnlyInTheirExtensionStayTwoAssets) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  // The local file has no extension, so the names and ids below can only come from the remote
  // name.
  const auto local = local_.path() / "photo";
  test::write_file(local, "one");
  ASSERT_EQ(transfer(true, local, {}, "photo.jpg"), CommandResult::Ok);
  test::write_file(local, "two");
  ASSERT_EQ(transfer(true, local, {}, "photo.png"), CommandResult::Ok);
  EXPECT_EQ(cloud_.resources.size(), 2u);
  EXPECT_EQ(cloud_.resources[cloudinary_new_public_id("", "photo.png")].bytes, "two");
  auto root = list(unix_path({}));
  ASSERT_TRUE(root);
  // The ids are digests, so their order says nothing about the names and the listing is compared
  // without order.
  EXPECT_THAT(entry_names(*root), ::testing::UnorderedElementsAre("f photo.jpg", "f photo.png"));

  // The same name again replaces its own asset and asks for the old copy to be invalidated.
  test::write_file(local, "three");
  api_.clear();
  ASSERT_EQ(transfer(true, local, {}, "photo.png"), CommandResult::Ok);
  EXPECT_EQ(cloud_.resources.size(), 2u);
  EXPECT_EQ(cloud_.resources[cloudinary_new_public_id("", "photo.png")].bytes, "three");
  // The replacement goes to the image endpoint, not to the "auto" one that the new clips in the
  // upload test use.
  EXPECT_EQ(api_.requests().back().path, "/v1_1/demo/image/upload");
  EXPECT_NE(api_.requests().back().body.find("name=\"invalidate\"\r\n\r\ntrue"), std::string::npos);

  // A service error is told in its words.
  api_.route("POST", "/v1_1/demo/image/upload", [](auto&) {
    return FakeResponse::json(R"({"error":{"message":" File size too large "}})", 400);
  });
  // The service's message is trimmed and put after the status line; the spaces around it in the
  // reply must not reach the log.
  EXPECT_EQ(transfer(true, local, {}, "photo.png"), CommandResult::Failed);
  EXPECT_TRUE(logged("The server returned 400 Bad Request: File size too large"));
}

TEST_F(CloudinaryTest, DownloadsNeedASecureAddressAndResume) {
  std::string remote(5000, 'z');
  // The pattern repeats every 23 bytes and 1234 is not a multiple of 23: the byte there is 'p'
  // (1234 % 23 = 15), so appending from the start of the file again would not reproduce the
  // content.
  for (std::size_t i = 0; i < remote.size(); ++i) remote[i] = static_cast<char>('a' + i % 23);
  asset("p1", "", "photo", "jpg", remote);
  ASSERT_EQ(connect(), CommandResult::Ok);
  const auto local = local_.path() / "photo.jpg";
  test::write_partial_download(local, remote.substr(0, 1234));
  delivery_.clear();
  ASSERT_EQ(transfer(false, local, {}, "photo.jpg", true), CommandResult::Ok);
  EXPECT_EQ(delivery_.requests().back().header("Range"), "bytes=1234-");
  // The API key must not be sent to the delivery host.
  EXPECT_FALSE(delivery_.requests().back().has_header("Authorization"));
  EXPECT_EQ(test::read_file(local), remote);
  // All 5000 bytes are now present, so resuming has nothing left to fetch and the delivery host is
  // not contacted.
  test::mark_partial_download(local);
  delivery_.clear();
  ASSERT_EQ(transfer(false, local, {}, "photo.jpg", true), CommandResult::Ok);
  EXPECT_EQ(delivery_.request_count(), 0u);
  EXPECT_TRUE(logged("The local copy is already complete"));

  EXPECT_EQ(transfer(false, local_.path() / "none", {}, "missing.jpg"), CommandResult::Failed);
  EXPECT_TRUE(logged("missing.jpg wasn't found"));
  api_.route_prefix("GET", "/v1_1/demo/resources/by_asset_folder", [](auto&) {
    return FakeResponse::json(
        R"({"resources":[{"display_name":"plain","secure_url":"http://127.0.0.1:1/plain.png"}]})");
  });
  EXPECT_EQ(transfer(false, local_.path() / "plain", {}, "plain.png"), CommandResult::Failed);
  EXPECT_TRUE(logged("The asset has no secure delivery address"));
  // The refusal comes before the local file is created, so nothing is left behind.
  EXPECT_FALSE(std::filesystem::exists(local_.path() / "plain"));
}

TEST_F(CloudinaryTest, FoldersAreMadeAndRemovedOnlyWhenEmpty) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  api_.clear();
  // The root already exists, so making it succeeds without a request.
  EXPECT_EQ(mkdir({}), CommandResult::Ok);
  EXPECT_EQ(api_.request_count(), 0u);
  ASSERT_EQ(mkdir({"a b"}), CommandResult::Ok);
  EXPECT_THAT(api_targets(), ElementsAre("POST /v1_1/demo/folders/a%20b"));
  ASSERT_EQ(mkdir({"a b", "in"}), CommandResult::Ok);
  // A subfolder alone makes "a b" non-empty, though no asset is in it yet; the next case does the
  // same with an asset.
  EXPECT_EQ(rmdir({}, "a b"), CommandResult::Failed);
  EXPECT_TRUE(logged("Folder /a b isn't empty"));
  asset("p1", "a b/in", "x", "png", "x");
  EXPECT_EQ(rmdir({"a b"}, "in"), CommandResult::Failed);
  cloud_.resources.clear();
  api_.clear();
  EXPECT_EQ(rmdir({"a b"}, "in"), CommandResult::Ok);
  // Each segment is encoded on its own: the space becomes %20 but the slash between the folders
  // stays.
  EXPECT_EQ(api_targets().back(), "DELETE /v1_1/demo/folders/a%20b/in");
  EXPECT_EQ(rmdir({}, ""), CommandResult::Failed);
  EXPECT_TRUE(logged("The root folder can't be removed"));
  EXPECT_EQ(run(backend_.chmod(context(), unix_path({}), "x", "644")), CommandResult::Unsupported);
  EXPECT_TRUE(logged("Cloudinary has no file permissions to change"));
  EXPECT_EQ(run(backend_.raw_command(context(), "x")), CommandResult::Unsupported);
  EXPECT_TRUE(logged("This server type can't do that"));
}

TEST_F(CloudinaryTest, DeletesAreSignedAndGoOnPastAMissingFile) {
  asset("p1", "d", "one", "png", "1");
  asset("p3", "d", "three", "png", "3");
  ASSERT_EQ(connect(), CommandResult::Ok);
  api_.clear();
  // The missing name stands between two existing ones, so deleting "three.png" proves that the
  // loop went on. The overall result is still a failure.
  EXPECT_EQ(remove({"d"}, {"one.png", "two.png", "three.png"}), CommandResult::Failed);
  EXPECT_TRUE(logged("two.png wasn't found"));
  // One listing for the three names, then one destroy per file found.
  EXPECT_EQ(api_.request_count(), 3u);
  EXPECT_TRUE(cloud_.resources.empty());

  asset("p1", "d", "one", "png", "1");
  asset("p3", "d", "three", "png", "3");
  api_.route("POST", "/v1_1/demo/image/destroy",
             [](auto&) { return FakeResponse::text(429, "slow down"); });
  // A service that keeps answering 429 ends the command as TimedOut rather than Failed, and both
  // assets remain.
  EXPECT_EQ(remove({"d"}, {"one.png", "three.png"}), CommandResult::TimedOut);
  EXPECT_EQ(cloud_.resources.size(), 2u);
  ASSERT_EQ(connect(), CommandResult::Ok);
  api_.route("POST", "/v1_1/demo/image/destroy",
             [](auto&) { return FakeResponse::json(R"({"result":"not found"})"); });
  // This reply has a success status, so the failure can only come from reading its "result" field.
  EXPECT_EQ(remove({"d"}, {"one.png"}), CommandResult::Failed);
  EXPECT_TRUE(logged("Cloudinary didn't delete one.png: not found"));
}

TEST_F(CloudinaryTest, RenamesKeepThePublicIdAndNeverReplace) {
  asset("p1", "", "photo", "jpg", "1");
  asset("p2", "", "taken", "jpg", "2");
  ASSERT_EQ(connect(), CommandResult::Ok);
  api_.clear();
  // The new extension is not applied: only "holiday" is sent as the display name. The asset's
  // address still ends in jpg, so it is listed as "holiday.jpg" afterwards.
  ASSERT_EQ(rename({}, "photo.jpg", {"trips"}, "holiday.png"), CommandResult::Ok);
  EXPECT_EQ(api_targets().back(), "POST /v1_1/demo/resources/image/upload/p1");
  EXPECT_EQ(api_.requests().back().body, "display_name=holiday&asset_folder=trips");
  EXPECT_TRUE(logged("Renaming photo.jpg to holiday.png"));
  // The shown extension still comes from the delivery address.
  auto trips = list(unix_path({"trips"}));
  ASSERT_TRUE(trips);
  EXPECT_THAT(entry_names(*trips), ElementsAre("f holiday.jpg"));

  api_.clear();
  // Renaming a file to its own name succeeds, while a name held by another asset is refused.
  expect_renames({
      {{"trips"}, "holiday.jpg", {"trips"}, "holiday.jpg", CommandResult::Ok, ""},
      {{"trips"},
       "holiday.jpg",
       {},
       "taken.jpg",
       CommandResult::Failed,
       "taken.jpg already exists."},
  });
  // The asset that held the name is unchanged after the refused rename.
  EXPECT_EQ(cloud_.resources["p2"].display_name, "taken");
}

TEST_F(CloudinaryTest, AFolderCannotBeRenamed) {
  {
    std::lock_guard lock(cloud_.mutex);
    cloud_.folders.insert("album");
  }
  ASSERT_EQ(connect(), CommandResult::Ok);
  // The name is recognised as a folder, so the answer is Unsupported with its own message rather
  // than a report that the file wasn't found.
  EXPECT_EQ(rename({}, "album", {}, "other"), CommandResult::Unsupported);
  EXPECT_TRUE(logged("Cloudinary can only rename files, not folders"));
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
