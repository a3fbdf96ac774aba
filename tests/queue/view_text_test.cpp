// The queue view's texts and its emptying rule.
#include "queue/view_text.hpp"

#include <gtest/gtest.h>

#include "scripted_sessions.hpp"

namespace quillon::queue {
namespace {

using namespace std::chrono_literals;
using testing::QueueFixture;

// The label is built from scheme, user, host and port. The logon type outranks the user field: an
// anonymous logon reads "anonymous" whatever user holds.
TEST(QueueGroupLabel, SchemeUserAndAddress) {
  core::Server ftp;
  ftp.host = "files.example";
  ftp.port = 21;
  core::Credentials anonymous;
  anonymous.logon_type = core::LogonType::Anonymous;
  anonymous.user = "ignored";
  EXPECT_EQ(queue_group_label(ftp, anonymous), "ftp://anonymous@files.example:21");

  core::Server sftp;
  sftp.protocol = core::kProtocolSftp;
  // A host with colons of its own gets brackets, so the port after it can still be told apart.
  sftp.host = "::1";
  sftp.port = 2222;
  core::Credentials me;
  me.logon_type = core::LogonType::KeyFile;
  me.user = "me";
  EXPECT_EQ(queue_group_label(sftp, me), "sftp://me@[::1]:2222");
  // Without a user the "@" goes as well, while the port is written out even when it is SFTP's
  // usual 22.
  me.user.clear();
  sftp.port = 22;
  EXPECT_EQ(queue_group_label(sftp, me), "sftp://[::1]:22");

  core::Server s3;  // an endpoint on http: its own port, not the service's 443 after it
  s3.protocol = core::kProtocolS3;
  s3.host = "http://127.0.0.1:46900";
  s3.port = 443;
  me.user = "AKIDEXAMPLE";
  EXPECT_EQ(queue_group_label(s3, me), "s3://AKIDEXAMPLE@http://127.0.0.1:46900");
}

TEST(QueueProgressText, Pieces) {
  const core::FileTime now{std::chrono::hours(500000)};
  struct Case {
    const char* what;
    std::optional<std::uint64_t> total;
    std::uint64_t start_offset, transferred, recent_bytes, recent_ms;
    std::optional<std::chrono::milliseconds> elapsed;  // none: no start time
    bool current_speed;
    std::int32_t format;
    const char* text;
  };
  // In the first row 250 bytes in 2 s give 125 B/s, and the 750 bytes left take 6 s. The resumed
  // row counts 1250 - 1000 = 250 new bytes for the speed but 1250 of 2000 for the percentage. With
  // current speed on, 2048 bytes in 500 ms show as 4.0 KB/s, yet the ETA keeps to the average: 5
  // MiB in 10 s leaves 10 s for the other 5 MiB, not 1280 s.
  const Case cases[] = {
      {"all three", 1000, 0, 250, 0, 0, 2000ms, false, 0, "25.0%  125 B/s  ETA 00:00:06"},
      {"resumed: only new bytes count", 2000, 1000, 1250, 0, 0, 2000ms, false, 3,
       "62.5%  125 B/s  ETA 00:00:06"},
      {"unknown total: speed only", std::nullopt, 0, 4096, 0, 0, 1000ms, false, 1, "  4.0 KiB/s"},
      {"current speed", 10 << 20, 0, 5 << 20, 2048, 500, 10000ms, true, 2,
       "50.0%  4.0 KB/s  ETA 00:00:10"},
      {"no measuring window yet", 100, 0, 10, 0, 0, 1000ms, true, 1, "10.0%  ETA 00:00:09"},
      {"too early to tell", 100, 0, 10, 0, 0, 499ms, false, 1, "10.0%"},
      {"empty file", 0, 0, 0, 0, 0, std::nullopt, false, 1, "100.0%"},
      {"past the total", 100, 0, 150, 0, 0, 1000ms, false, 1, "150.0%  150 B/s  ETA 00:00:00"},
      {"hours do not wrap", 30 * 3600 + 1, 0, 1, 0, 0, 1000ms, false, 0,
       "0.0%  1 B/s  ETA 30:00:00"},
      {"nothing known", std::nullopt, 0, 0, 0, 0, std::nullopt, false, 1, ""},
  };
  for (const auto& c : cases) {
    engine::TransferStatus status;
    status.total_size = c.total;
    status.start_offset = c.start_offset;
    status.transferred = c.transferred;
    status.recent_bytes = c.recent_bytes;
    status.recent_interval_ms = c.recent_ms;
    // A fixed now makes the elapsed time exact, which the 499 ms row depends on: it is still too
    // short for a speed or an ETA.
    if (c.elapsed) status.started = now - *c.elapsed;
    EXPECT_EQ(queue_progress_text(status, c.current_speed, c.format, true, now), c.text) << c.what;
  }
}

using ConfirmClear = QueueFixture;

TEST_F(ConfirmClear, AskedOnlyForFilesAndStopsWhenAsked) {
  add("a", folder("dir"));
  EXPECT_FALSE(queue_confirm_clear_needed(queue));
  add("a", file("1"));
  EXPECT_TRUE(queue_confirm_clear_needed(queue));
  // One entry in each finished list lets the last two checks show that emptying the queue leaves
  // both alone.
  queue.failed.push_back({"", server("a"), file("f")});
  queue.done.push_back(file("d"));

  queue_set_processing(queue, true);
  // The second argument asks to stop processing, the third carries the user's consent. Without
  // consent the stop is dropped too.
  queue_confirm_clear_answer(queue, true, false);  // "No" changes nothing
  EXPECT_TRUE(queue.processing);
  EXPECT_EQ(queue_groups(queue).front().items.size(), 2u);

  queue_confirm_clear_answer(queue, false, true);  // QueueRemoveAll: processing stays
  EXPECT_TRUE(queue.processing);
  EXPECT_TRUE(queue_groups(queue).empty());

  add("a", file("2"));
  queue_confirm_clear_answer(queue, true, true);  // "Stop and empty the list"
  EXPECT_FALSE(queue.processing);
  EXPECT_TRUE(queue_groups(queue).empty());
  EXPECT_EQ(queue.failed.size(), 1u);
  EXPECT_EQ(queue.done.size(), 1u);
}

}  // namespace
}  // namespace quillon::queue
