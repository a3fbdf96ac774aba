// The Azure Blob Storage backend against azurite, which checks every Shared Key signature:
// sign-in (a wrong key fails with the service's message), containers and folder markers,
// listing in pages of 5000 with folders listed once, uploads in blocks and downloads compared
// by SHA-256, resume, renames (onto an existing blob, onto itself), deletion and folders.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>

#include "azure_fixture.hpp"
#include "engine/cloud/azure/blob_backend.hpp"
#include "engine/cloud/azure/names.hpp"
#include "engine/cloud/azure/shared_key.hpp"
#include "support/azurite_peer.hpp"
#include "support/partial_download.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using azure::AzureBlobBackend;
using test::AzuritePeer;

// One azurite serves the whole suite and keeps its containers from test to test. Each test that
// stores something therefore uses a container name of its own; a new test has to do the same.
class AzureBlobPeerTest : public AzureBackendTest {
 protected:
  // An exception from the peer's constructor is kept as text instead of escaping, and peer_ stays
  // null. SetUp then fails each test with that reason.
  static void SetUpTestSuite() {
    try {
      peer_ = std::make_unique<AzuritePeer>();
    } catch (const std::exception& e) {
      peer_error_ = e.what();
    }
  }
  // Ends the peer with the suite instead of leaving it to the destruction of static objects at
  // exit.
  static void TearDownTestSuite() { peer_.reset(); }

  // A fatal failure in SetUp keeps the test's body from running, so the bodies and helpers may use
  // peer_ without checking it.
  void SetUp() override { ASSERT_TRUE(peer_) << "azurite could not be started: " << peer_error_; }

  core::Server site(std::map<std::string, std::string> settings = {}) {
    core::Server server;
    server.protocol = core::kProtocolAzureBlob;
    server.host = peer_->host();
    server.port = peer_->port();
    for (const auto& [key, value] : settings) core::server_set_extra_setting(server, key, value);
    return server;
  }
  // The default is the peer's own key, so tests that need a sign-in to fail pass another one.
  core::Credentials key(std::string password = AzuritePeer::kKey) {
    core::Credentials credentials;
    credentials.user = AzuritePeer::kAccount;
    credentials.password = std::move(password);
    return credentials;
  }
  void connect_ok(std::map<std::string, std::string> settings = {}) {
    // A failure here prints the log but ends just this helper. The test that called it goes on
    // with a backend that isn't connected.
    ASSERT_EQ(connect(backend_, site(std::move(settings)), key()), CommandResult::Ok) << all_text();
  }
  std::string all_text() {
    std::string out;
    for (const auto& line : seen_logs()) out += line + "\n";
    return out;
  }
  CommandResult mkdir(std::string_view path) { return run(backend_.mkdir(pooled(), remote(path))); }

  // Empty blobs put straight through the signer, eight requests at a time.
  void put_empty_blobs(const std::string& container, const std::vector<std::string>& names) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto http = client();
    // Worker n takes the names n, n + 8, n + 16 and so on: worker 3 takes 3, 11, 19. The eight
    // workers cover each name exactly once without sharing a counter, and a list shorter than
    // eight leaves some of them with nothing to do.
    auto worker = [&](std::size_t first) -> asio::awaitable<void> {
      const azure::AzureAuth auth = azure::AzureSharedKey{AzuritePeer::kAccount, decoded_key()};
      for (std::size_t i = first; i < names.size(); i += 8) {
        auto request =
            http->put(azure::azureblob_blob_url(peer_->account_url(), container, names[i]));
        request.header("x-ms-blob-type", "BlockBlob").body(Bytes{});
        // Signing comes last, when the address, the x-ms- header and the body are set. A Shared
        // Key signature covers them, so a change made afterwards would no longer match it.
        auto prepared = azure::azureblob_sign_request(auth, context(), std::move(request));
        auto reply = co_await cloud_send_checked(context(), std::move(*prepared));
        EXPECT_TRUE(reply.has_value()) << names[i];
      }
    };
    // The workers hold references to this function's locals, which is sound because run() returns
    // only when they are done. The limit is set to 300 s for the thousands of requests.
    run(
        [&]() -> asio::awaitable<void> {
          co_await ((worker(0) && worker(1) && worker(2) && worker(3)) &&
                    (worker(4) && worker(5) && worker(6) && worker(7)));
        }(),
        300s);
  }
  static engine::SecretBytes decoded_key() {
    const std::string hex =
        "11bcbcbdd334db134e72a165a94c093cb96612d9420d7275394cc54f9d2e4916"
        "7a205b2e16ad94544ac2cf823ab6afcad526453d33adaff2811c17a4b2818c1b";
    engine::SecretBytes out;
    // Two hex digits make one byte, so the text needs an even number of them. The bytes have to be
    // those of the key of AzuritePeer::kAccount, or the peer would refuse the blobs signed with
    // them.
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
  }

  static std::unique_ptr<AzuritePeer> peer_;
  static std::string peer_error_;
  // The fixture is made anew for each test, so each starts with a backend that isn't connected,
  // even though the peer is shared.
  AzureBlobBackend backend_;
};

std::unique_ptr<AzuritePeer> AzureBlobPeerTest::peer_;
std::string AzureBlobPeerTest::peer_error_;

TEST_F(AzureBlobPeerTest, SignsInAndAWrongKeyFailsWithTheServiceMessage) {
  connect_ok();
  EXPECT_EQ(backend_.endpoint(), peer_->account_url());
  EXPECT_TRUE(logged("Using the account key of devstoreaccount1"));

  AzureBlobBackend wrong;
  // A wrong key is final, while the missing container further down gives a plain Failed: the two
  // results tell a refused sign-in from a wrong setting.
  EXPECT_EQ(connect(wrong, site(), key("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")),
            CommandResult::FailedFinal);
  EXPECT_FALSE(wrong.is_connected());
  EXPECT_TRUE(logged("Server failed to authenticate the request")) << all_text();
  EXPECT_TRUE(logged("Sign-in failed. Check the account name and key"));

  AzureBlobBackend missing;
  // The slashes around the name are taken off before it is used, as the message shows the bare
  // name.
  EXPECT_EQ(connect(missing, site({{"container", "/no-such-container/"}}), key()),
            CommandResult::Failed);
  EXPECT_TRUE(logged("Container no-such-container doesn't exist."));
}

TEST_F(AzureBlobPeerTest, ContainersFoldersAndMarkers) {
  connect_ok();
  EXPECT_EQ(mkdir("/folders"), CommandResult::Ok);
  // Creating a container that exists is a success with a note in the log, so a repeated mkdir does
  // no harm.
  EXPECT_EQ(mkdir("/folders"), CommandResult::Ok);
  EXPECT_TRUE(logged("The container already exists"));
  // Neither level exists yet, and the one call makes a marker for each: 2024/ as well as 2024/05/.
  EXPECT_EQ(mkdir("/folders/2024/05"), CommandResult::Ok);
  EXPECT_TRUE(logged("Creating folder marker folders/2024/05/…"));
  EXPECT_TRUE(logged("Creating folder marker folders/2024/…"));
  const auto root = listed(backend_, "/");
  // The account root also holds the containers of other tests on the same peer, so the list is
  // searched for this one instead of being compared whole.
  EXPECT_NE(std::find(root.begin(), root.end(), "folders/"), root.end());
  EXPECT_EQ(listed(backend_, "/folders"), std::vector<std::string>{"2024/"});
  EXPECT_EQ(listed(backend_, "/folders/2024"), std::vector<std::string>{"05/"});

  const auto file = local_ / "note.txt";
  test::write_file(file, "hello");
  // The name ends in a dot on purpose: the listing has to show "note." unchanged, with the 5 bytes
  // of "hello".
  ASSERT_EQ(transfer(backend_, true, file, "/folders/2024", "note."), CommandResult::Ok);
  EXPECT_EQ(listed(backend_, "/folders/2024"), (std::vector<std::string>{"05/", "note.:5"}));

  // The folder still holds 05/ and the file, so it is refused. The folder 05 below it goes at
  // once, since nothing but its own marker is left in it.
  EXPECT_EQ(run(backend_.rmdir(pooled(), remote("/folders"), "2024")), CommandResult::Failed);
  EXPECT_TRUE(logged("Folder /folders/2024 isn't empty"));
  EXPECT_EQ(run(backend_.rmdir(pooled(), remote("/folders/2024"), "05")), CommandResult::Ok);
  EXPECT_EQ(listed(backend_, "/folders/2024"), std::vector<std::string>{"note.:5"});
  // The log is emptied first, since the check that no deletion was announced has to speak of the
  // next command alone.
  forget_logs();
  // A folder directly under "/" is a container. Deleting a container would take its blobs along,
  // so it has to be found empty before the deletion is announced.
  EXPECT_EQ(run(backend_.rmdir(pooled(), remote("/"), "folders")), CommandResult::Failed);
  EXPECT_TRUE(logged("Folder /folders isn't empty"));
  EXPECT_FALSE(logged("Deleting container folders…"));
  // From the inside out: the file, then the folder, then the container, each of which can go only
  // once it is empty.
  EXPECT_EQ(run(backend_.delete_files(pooled(), remote("/folders/2024"), {"note."})),
            CommandResult::Ok);
  EXPECT_EQ(run(backend_.rmdir(pooled(), remote("/folders"), "2024")), CommandResult::Ok);
  EXPECT_EQ(run(backend_.rmdir(pooled(), remote("/"), "folders")), CommandResult::Ok);
  EXPECT_TRUE(logged("Deleting container folders…"));

  // A file in the account root has no container to go into.
  forget_logs();
  EXPECT_EQ(transfer(backend_, true, file, "/", "stray"), CommandResult::Failed);
  EXPECT_TRUE(logged("Files can only be stored inside a container. Open a container first."));
  // The refusal comes with its own sentence alone; the general message of a failed transfer must
  // not follow it.
  EXPECT_FALSE(logged("Transfer failed"));
}

TEST_F(AzureBlobPeerTest, ListsTwoPagesOf5000WithEachFolderOnce) {
  connect_ok();
  ASSERT_EQ(mkdir("/paging"), CommandResult::Ok);
  std::vector<std::string> names;
  // 5001 blobs are one more than a page of 5000 holds, which forces a second request. The digits
  // are padded with zeros, so the order of the names is the order of the numbers and sub/ sorts
  // after all of them.
  for (int i = 0; i < 5001; ++i) names.push_back(fmt::format("many/blob{:05}", i));
  names.push_back("many/sub/");  // a folder marker beside the prefix of the same folder
  // Gives the same folder a second source: the marker is a blob named many/sub/, and this blob
  // makes many/sub/ appear as a prefix. The listing has to merge the two into one folder.
  names.push_back("many/sub/x");
  put_empty_blobs("paging", names);

  forget_logs();
  auto listing = list(backend_, "/paging/many");
  ASSERT_TRUE(listing.has_value()) << all_text();
  std::size_t files = 0, folders = 0;
  // The conditional picks one of the two counters as an lvalue, and the += 1 applies to that one.
  for (const auto& entry : listing->entries) (entry.is_dir ? folders : files) += 1;
  EXPECT_EQ(files, 5001u);
  EXPECT_EQ(folders, 1u);
  std::size_t pages = 0;
  // Adds 1 for a line that begins with "GET " and 0 for others. The log was emptied just before
  // the listing, so these are its page requests.
  for (const auto& line : seen_logs()) pages += line.starts_with("GET ");
  EXPECT_EQ(pages, 2u);
}

TEST_F(AzureBlobPeerTest, UploadsInBlocksDownloadsAndResumes) {
  connect_ok({{"chunk_size", "1"}});
  ASSERT_EQ(mkdir("/transfers"), CommandResult::Ok);
  const auto source = local_ / "source.bin";
  // 3 MiB and 12345 bytes make three full blocks of 1 MiB and a short fourth one, so the last
  // block's length is tested too.
  test::write_random_file(source, 3 * 1048576 + 12345, 99);
  ASSERT_EQ(transfer(backend_, true, source, "/transfers/in", "data.bin"), CommandResult::Ok)
      << all_text();
  EXPECT_TRUE(logged("Uploading in 4 blocks of 1 MiB"));
  EXPECT_EQ(listed(backend_, "/transfers/in"),
            std::vector<std::string>{"data.bin:" + std::to_string(3 * 1048576 + 12345)});

  const auto copy = local_ / "copy.bin";
  ASSERT_EQ(transfer(backend_, false, copy, "/transfers/in", "data.bin"), CommandResult::Ok);
  EXPECT_EQ(test::sha256_of_file(copy), test::sha256_of_file(source));

  const auto partial = local_ / "partial.bin";
  // Written with the same seed as the source, so it is the source's first 1048577 bytes. That is
  // one byte past a block, so the resume can't rely on starting at a block's edge.
  test::write_random_file(partial, 1048577, 99);
  test::mark_partial_download(partial);
  forget_logs();
  ASSERT_EQ(transfer(backend_, false, partial, "/transfers/in", "data.bin", true),
            CommandResult::Ok);
  EXPECT_TRUE(logged("Resuming from byte 1048577"));
  EXPECT_EQ(test::sha256_of_file(partial), test::sha256_of_file(source));
  // Resuming a complete copy leaves it as it is.
  ASSERT_EQ(transfer(backend_, false, partial, "/transfers/in", "data.bin", true),
            CommandResult::Ok);
  EXPECT_EQ(test::sha256_of_file(partial), test::sha256_of_file(source));
  // A local copy longer than the blob, and not its start: the whole blob is fetched again
  // beside it and takes its place.
  test::write_random_file(partial, 4 * 1048576, 98);
  forget_logs();
  ASSERT_EQ(transfer(backend_, false, partial, "/transfers/in", "data.bin", true),
            CommandResult::Ok)
      << all_text();
  EXPECT_EQ(test::sha256_of_file(partial), test::sha256_of_file(source));
  EXPECT_TRUE(logged(partial.string() +
                     " doesn't start with the bytes the server has: it is not a partial copy of "
                     "this file, so the whole file is downloaded again beside it"));

  const auto empty = local_ / "empty";
  // A file of no bytes has no block to send, yet a blob of size 0 has to appear.
  test::write_file(empty, "");
  ASSERT_EQ(transfer(backend_, true, empty, "/transfers", "empty"), CommandResult::Ok);
  EXPECT_EQ(listed(backend_, "/transfers"), (std::vector<std::string>{"empty:0", "in/"}));
}

// Blocks grow with the file (towards 16 of them) and go side by side; the blob comes back whole.
TEST_F(AzureBlobPeerTest, LargerFilesGoInLargerBlocksSideBySide) {
  connect_ok({{"chunk_size", "1"}});
  ASSERT_EQ(mkdir("/wide"), CommandResult::Ok);
  const auto source = local_ / "wide.bin";
  // A sixteenth of this size is a little over 4.375 MiB, rounded up to blocks of 5 MiB: 14 full
  // ones hold the 70 MiB and a fifteenth the last byte. The chunk_size of 1 is a lower bound here;
  // blocks of 1 MiB would make 71.
  test::write_random_file(source, 70 * 1048576 + 1, 71);
  ASSERT_EQ(transfer(backend_, true, source, "/wide", "data.bin"), CommandResult::Ok) << all_text();
  EXPECT_TRUE(logged("Uploading in 15 blocks of 5 MiB"));
  const auto copy = local_ / "wide.copy";
  ASSERT_EQ(transfer(backend_, false, copy, "/wide", "data.bin"), CommandResult::Ok);
  EXPECT_EQ(test::file_difference(copy, source), "same");
}

TEST_F(AzureBlobPeerTest, RenamesWithoutReplacingAndDeletes) {
  connect_ok();
  ASSERT_EQ(mkdir("/renames"), CommandResult::Ok);
  for (auto [name, text] : {std::pair{"a", "first"}, {"b", "second"}, {"c", "third"}}) {
    const auto file = local_ / name;
    test::write_file(file, text);
    ASSERT_EQ(transfer(backend_, true, file, "/renames", name), CommandResult::Ok);
  }
  const auto read_back = [&](std::string_view name) {
    const auto target = local_ / "read";
    // The target is removed first, so what is read back comes from this download and not from an
    // earlier one.
    std::filesystem::remove(target);
    EXPECT_EQ(transfer(backend_, false, target, "/renames", name), CommandResult::Ok);
    return test::read_file(target);
  };

  forget_logs();
  // The target exists, so the rename fails, and both blobs have to keep their contents: neither
  // may be overwritten or removed on the way.
  EXPECT_EQ(run(backend_.rename(pooled(), remote("/renames"), "a", remote("/renames"), "b")),
            CommandResult::Failed);
  EXPECT_EQ(read_back("a"), "first");
  EXPECT_EQ(read_back("b"), "second");

  forget_logs();
  // A rename done as a copy followed by a deletion would lose the blob when source and target are
  // the same, so reading it back matters more here than the result.
  EXPECT_EQ(run(backend_.rename(pooled(), remote("/renames"), "a", remote("/renames"), "a")),
            CommandResult::Ok);
  EXPECT_TRUE(logged("Renaming /renames/a to /renames/a"));
  EXPECT_EQ(read_back("a"), "first");

  // The folder sub was never created: storing a blob below it is enough to make it show in the
  // listing.
  EXPECT_EQ(run(backend_.rename(pooled(), remote("/renames"), "a", remote("/renames/sub"), "z")),
            CommandResult::Ok);
  EXPECT_EQ(listed(backend_, "/renames"), (std::vector<std::string>{"b:6", "c:5", "sub/"}));
  // A folder as the source gives Unsupported, a name that doesn't exist gives Failed, so the
  // caller can tell the two apart.
  EXPECT_EQ(run(backend_.rename(pooled(), remote("/renames"), "sub", remote("/renames"), "s")),
            CommandResult::Unsupported);
  EXPECT_EQ(run(backend_.rename(pooled(), remote("/renames"), "gone", remote("/renames"), "x")),
            CommandResult::Failed);
  EXPECT_TRUE(logged("/renames/gone doesn't exist"));
  // A source that is no blob is refused before the rename is announced.
  EXPECT_FALSE(logged("Renaming /renames/gone to /renames/x"));
  EXPECT_FALSE(logged("Renaming /renames/sub to /renames/s"));

  // The missing name makes the whole command fail but doesn't stop it: "c" stands after it in the
  // list and is deleted all the same. The folder sub stays because z is still in it.
  EXPECT_EQ(run(backend_.delete_files(pooled(), remote("/renames"), {"b", "missing", "c"})),
            CommandResult::Failed);
  EXPECT_EQ(listed(backend_, "/renames"), std::vector<std::string>{"sub/"});
}

TEST_F(AzureBlobPeerTest, WorksThroughASharedAccessSignatureThatNeverReachesTheLog) {
  connect_ok();
  ASSERT_EQ(mkdir("/sasbox"), CommandResult::Ok);

  AzureBlobBackend sas;
  // Left empty, so access has to come from the signature in the address alone.
  core::Credentials nobody;
  const std::string sas_url = peer_->account_url() + "/sasbox?" + AzuritePeer::account_sas();
  ASSERT_EQ(connect(sas, site({{"sas_url", sas_url}}), nobody), CommandResult::Ok) << all_text();
  // The container is taken from the path of the address, and the endpoint is what remains without
  // the container and the signature.
  EXPECT_EQ(sas.container(), "sasbox");
  EXPECT_EQ(sas.endpoint(), peer_->account_url());

  const auto file = local_ / "sas.txt";
  test::write_file(file, "through a signature");
  // Here "/" is the container itself, so a file can be stored in it. With the account key "/" is
  // the account root, where the same upload is refused.
  ASSERT_EQ(transfer(sas, true, file, "/", "a.txt"), CommandResult::Ok) << all_text();
  ASSERT_EQ(run(sas.rename(pooled(), remote("/"), "a.txt", remote("/"), "b.txt")),
            CommandResult::Ok)
      << all_text();
  // 19 is the length of "through a signature", so the renamed blob has its full size under the new
  // name, and the old name is gone.
  EXPECT_EQ(listed(sas, "/"), std::vector<std::string>{"b.txt:19"});
  const auto back = local_ / "back.txt";
  ASSERT_EQ(transfer(sas, false, back, "/", "b.txt"), CommandResult::Ok);
  EXPECT_EQ(test::read_file(back), "through a signature");
  // The log is not emptied anywhere in this test, so the check covers sign-in, upload, rename,
  // listing and download. The parameter sig= carries the signature in such an address.
  for (const auto& line : seen_logs()) EXPECT_EQ(line.find("sig="), line.npos) << line;
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
