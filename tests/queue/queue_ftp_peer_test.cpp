// The queue end to end: ten files sent to a real vsftpd through two transfer slots of real
// engine sessions, then fetched back; every file identical on both sides.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "engine/runtime.hpp"
#include "engine/speed_limiter.hpp"
#include "queue/manager.hpp"
#include "storage/trust_store.hpp"
#include "support/env_guard.hpp"
#include "support/ftp_peers.hpp"
#include "support/temp_dir.hpp"
#include "support/test_account.hpp"

namespace quillon::queue {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::OptionId;

constexpr int kFiles = 10;

std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// A different size for each file, from empty to a few hundred kilobytes, so that the two slots
// finish at different times.
std::size_t size_of_file(int i) { return i == 0 ? 0 : static_cast<std::size_t>(i) * 37'123; }

std::string file_name(int i) { return "file-" + std::to_string(i) + ".bin"; }

class QueueFtpEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLON_REQUIRE_PEER(test::ftp_server_unavailable(test::FtpServer::Vsftpd));
    peer_ = test::start_vsftpd();
    core::options_set_int(*options_, OptionId::NumberOfTransfers, 2);
    core::options_set_int(*options_, OptionId::ReconnectCount, 0);
    server_.host = peer_.host();
    server_.port = peer_.port();
    server_.protocol = core::kProtocolInsecureFtp;
    credentials_.logon_type = core::LogonType::Password;
    credentials_.user = peer_.user;
    credentials_.password = peer_.password;
  }

  QueueItem item(int i, const fs::path& local_folder, bool download) const {
    QueueItem item;
    item.local_path = (local_folder / file_name(i)).string();
    item.remote_path = *core::server_path_parse(peer_.writable_remote, core::ServerType::Unix);
    item.remote_name = file_name(i);
    item.download = download;
    item.data_type = 2;
    if (!download) item.size = size_of_file(i);
    return item;
  }

  // Hands the sessions' events to the queue and pumps it, as the window does each frame, until
  // the all-done notice. Returns the number of items that failed; records the most slots seen.
  std::optional<std::uint64_t> run_until_all_done(QueueManager& queue) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      while (auto pair = events_.second.try_receive()) {
        EXPECT_TRUE(queue_handle_transfer_result(queue, pair->first, pair->second))
            << "an event of a session that is not the queue's";
      }
      queue_tick(queue);
      most_slots_ = std::max(most_slots_, queue.slots.size());
      EXPECT_TRUE(queue.prompts.empty()) << "the queue asked a question";
      for (const auto& notice : std::exchange(queue.notices, {})) {
        if (const auto* done = std::get_if<QueueAllDone>(&notice)) return done->failed;
      }
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }

  test::FtpPeer peer_;
  test::TempDir config_{"quillon-queue-config"};
  test::EnvGuard config_env_{"QUILLON_CONFIG_DIR", config_.path().c_str()};
  core::OptionsPtr options_ = core::options_store_new();
  engine::EngineRuntime runtime_{2, 2};
  std::pair<engine::EngineEventSender, engine::EngineEventReceiver> events_ =
      engine::make_engine_event_channel();
  std::shared_ptr<std::atomic<std::uint64_t>> session_ids_ =
      std::make_shared<std::atomic<std::uint64_t>>(1);
  core::Server server_;
  core::Credentials credentials_;
  std::size_t most_slots_ = 0;
};

TEST_F(QueueFtpEndToEnd, TenFilesUpAndBackThroughTwoSlots) {
  test::TempDir sent("quillon-queue-sent");
  test::TempDir fetched("quillon-queue-fetched");
  std::vector<std::string> contents;
  for (int i = 0; i < kFiles; ++i) {
    contents.push_back(random_bytes(size_of_file(i), static_cast<std::uint32_t>(i)));
    test::write_file(sent / file_name(i), contents.back());
  }

  QueueManager queue = queue_manager_new(
      options_,
      queue_session_factory(QueueSessionDeps{runtime_.handle(), options_, events_.first,
                                             std::make_shared<engine::SpeedLimiter>(options_),
                                             storage::trust_store_new(options_), session_ids_}));
  std::vector<QueueItem> uploads;
  for (int i = 0; i < kFiles; ++i) uploads.push_back(item(i, sent.path(), false));
  queue_add_items(queue, "", server_, credentials_, std::move(uploads));
  queue_set_processing(queue, true);

  const auto failed_up = run_until_all_done(queue);
  ASSERT_TRUE(failed_up) << "the uploads did not finish\n" << peer_.server->output();
  EXPECT_EQ(*failed_up, 0u);
  EXPECT_EQ(queue.done.size(), static_cast<std::size_t>(kFiles));
  EXPECT_TRUE(queue.failed.empty());
  EXPECT_TRUE(queue_groups(queue).empty());
  // Two slots, each its own session, and never more.
  EXPECT_EQ(most_slots_, 2u);
  EXPECT_EQ(session_ids_->load(), 3u);
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(test::read_file(peer_.writable / file_name(i)), contents[i]) << file_name(i);
  }

  // The way back runs on the two sessions already connected to the server.
  std::vector<QueueItem> downloads;
  for (int i = 0; i < kFiles; ++i) downloads.push_back(item(i, fetched.path(), true));
  queue_add_items(queue, "", server_, credentials_, std::move(downloads));
  const auto failed_down = run_until_all_done(queue);
  ASSERT_TRUE(failed_down) << "the downloads did not finish\n" << peer_.server->output();
  EXPECT_EQ(*failed_down, 0u);
  EXPECT_EQ(queue.done.size(), static_cast<std::size_t>(2 * kFiles));
  EXPECT_EQ(session_ids_->load(), 3u);
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(fs::exists(fetched / file_name(i))) << file_name(i);
    EXPECT_EQ(test::read_file(fetched / file_name(i)), contents[i]) << file_name(i);
  }
}

}  // namespace
}  // namespace quillon::queue
