// Local files read whole for a digest: chunk by chunk on the blocking pool, the count of bytes
// read, the step that failed, and a cancel that stops the reading.
#include "engine/cloud/local_digest.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "drive_fixture.hpp"

namespace quillon::engine::cloud::testing {
namespace {

class LocalDigestTest : public DriveTest {};

TEST_F(LocalDigestTest, TheFileIsReadInChunksOfAtMostTheSizeAsked) {
  const auto path = local_file("data", 2'500'000, 3);
  std::string seen;
  std::vector<std::size_t> sizes;
  auto read = run(cloud_read_local_file(ctx(), path, 1 << 20, [&](auto chunk) {
    seen.append(chunk.begin(), chunk.end());
    sizes.push_back(chunk.size());
  }));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, 2'500'000u);
  EXPECT_EQ(seen, bytes_of(path));
  for (auto size : sizes) EXPECT_LE(size, 1u << 20);

  test::write_file(local_ / "empty", "");
  sizes.clear();
  EXPECT_EQ(run(cloud_read_local_file(ctx(), local_ / "empty", 16,
                                      [&](auto chunk) { sizes.push_back(chunk.size()); })),
            0u);
  EXPECT_TRUE(sizes.empty());
}

TEST_F(LocalDigestTest, FailuresNameTheirStep) {
  auto missing = run(cloud_read_local_file(ctx(), local_ / "missing", 16, [](auto) {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().step, LocalReadFault::Step::Open);
  EXPECT_EQ(missing.error().error, ENOENT);

  // A folder, and a pipe nobody writes to, are refused at once.
  auto folder = run(cloud_read_local_file(ctx(), local_.path(), 16, [](auto) {}));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().step, LocalReadFault::Step::NotRegular);
  const auto pipe = local_ / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto fifo = run(cloud_read_local_file(ctx(), pipe, 16, [](auto) {}));
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().step, LocalReadFault::Step::NotRegular);
  EXPECT_EQ(local_read_fault_text(fifo.error()), "not a regular file");
}

TEST_F(LocalDigestTest, ACancelStopsTheReadingWithinAChunk) {
  const auto path = local_file("big", 8u << 20);
  const CommandContext context = ctx();
  std::size_t chunks = 0;
  auto read = run(cloud_read_local_file(context, path, 1 << 16, [&](auto) {
    if (++chunks == 3) cancel_->raise();
  }));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().step, LocalReadFault::Step::Cancelled);
  EXPECT_EQ(chunks, 3u);
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
