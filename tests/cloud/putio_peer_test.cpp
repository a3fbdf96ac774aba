// put.io's tus uploads against a real tus 1.0.0 server (@tus/server with @tus/file-store behind
// a bearer check), the rest of the account on the fake: files of edge sizes sent in chunks and
// read back, their metadata as the server decoded it, and a file replaced through a temporary
// name.
#include <gtest/gtest.h>

#include "putio_fixture.hpp"
#include "support/tus_peer.hpp"
#include "support/wire_text.hpp"

namespace quillon::engine::cloud::testing {
namespace {

class PutIoTusPeerTest : public PutIoTest {
 protected:
  PutIoTusPeerTest() {
    // The base constructor has already prepared backend_ with the fake's upload address, so the
    // new one has to be handed over by a second prepare().
    hosts_.upload = peer_.upload_url();
    prepare(backend_);
    // The callback reads peer_, which is destroyed before the base's fake_; nothing may ask the
    // fake for uploads once this class's own part is gone.
    fake_.take_uploads_from([this] {
      std::vector<test::FakePutIo::Upload> out;
      for (auto& done : peer_.finished()) {
        // std::stoll throws on text that doesn't start with a number, so each finished upload has
        // to carry its folder's ID in "parent_id".
        out.push_back({done.id, std::stoll(done.metadata["parent_id"]), done.metadata["name"],
                       std::move(done.bytes)});
      }
      return out;
    });
  }

  test::TusPeer peer_;
};

// With 16 KiB chunks the sizes are 0, 1, 16383, 16384, 16385 and 49169 bytes: empty, around one
// full chunk, and three full chunks with 17 bytes over. The name holds a character outside ASCII
// to prove that it survives the metadata's encoding.
TEST_F(PutIoTusPeerTest, FilesOfEverySizeTravelInChunksAndComeBackWhole) {
  fake_.store().add_folder(root_, "In");
  ASSERT_EQ(connect(), CommandResult::Ok);
  const std::vector<std::uint64_t> sizes = {
      0, 1, 16 * kKiB - 1, 16 * kKiB, 16 * kKiB + 1, 3 * 16 * kKiB + 17};
  for (const std::uint64_t size : sizes) {
    SCOPED_TRACE(size);
    const auto source = local_file(fmt::format("up-{}", size), size);
    const std::string name = fmt::format("f\u00fcr {}.bin", size);
    ASSERT_EQ(upload_file(source, {"In"}, name), CommandResult::Ok) << peer_.output();
    const auto back = local_ / fmt::format("down-{}", size);
    ASSERT_EQ(download(back, {"In"}, name), CommandResult::Ok);
    EXPECT_EQ(test::sha256_of_file(back), test::sha256_of_file(source));
  }
  const auto finished = peer_.finished();
  ASSERT_EQ(finished.size(), sizes.size());
  // Uploads run one after another, so the last one finished belongs to the last size, 49169. Its
  // name was free in the folder, so the metadata carries the final name and no temporary one.
  const auto& last = finished.back();
  EXPECT_EQ(last.size, sizes.back());
  EXPECT_EQ(last.metadata.at("name"), "f\u00fcr 49169.bin");
  EXPECT_EQ(last.metadata.at("no-torrent"), "true");
  EXPECT_EQ(last.metadata.at("parent_id"), std::to_string(*fake_.id_of("/In")));
  const auto written = std::filesystem::last_write_time(local_ / "up-49169");
  const auto utc = std::chrono::file_clock::to_sys(written);
  EXPECT_EQ(last.metadata.at("updated-at"), test::utc_seconds(utc));
  // One creation for each file, the empty one included: no upload was begun twice.
  EXPECT_EQ(peer_.created(), sizes.size());
}

// 40 KiB makes two full chunks and one of 8 KiB.
TEST_F(PutIoTusPeerTest, AFileIsReplacedThroughATemporaryName) {
  fake_.store().add_file(root_, "report.txt", "old");
  ASSERT_EQ(connect(), CommandResult::Ok);
  const auto source = local_file("new", 40 * kKiB);
  ASSERT_EQ(upload_file(source, {}, "report.txt"), CommandResult::Ok) << peer_.output();
  EXPECT_EQ(remote("/report.txt")->bytes, test::read_file(source));
  // Neither the old file nor a temporary one is left beside the new one.
  EXPECT_EQ(fake_.store().children(root_).size(), 1u);
  const auto finished = peer_.finished();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_TRUE(finished[0].metadata.at("name").starts_with(".quillon-"));
  // The item at the final name has the upload's own ID, so the temporary item was renamed and not
  // copied.
  EXPECT_EQ(*fake_.id_of("/report.txt"), finished[0].id);
}

TEST_F(PutIoTusPeerTest, TheServerRefusesAnUploadWithoutTheToken) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  // Has to come before the second backend connects, because signing in asks the account and that
  // must succeed with "other-access".
  fake_.accept_tokens({"stored-access", "other-access"});
  // The account accepts a token the upload endpoint does not know: the creation is refused.
  test::write_file(local_ / "f", "data");
  putio::PutIoBackend other;
  prepare(other);
  credentials_.password = stored_token("other-access");
  ASSERT_EQ(connect_with(other), CommandResult::Ok);
  EXPECT_EQ(run(other.transfer(pooled(),
                               [&] {
                                 TransferRequest request;
                                 request.local_path = (local_ / "f").string();
                                 request.remote_dir = oauth_unix_path({});
                                 request.remote_name = "f";
                                 request.settings.upload = true;
                                 return request;
                               }())),
            CommandResult::FailedFinal);
  EXPECT_TRUE(peer_.finished().empty());
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
