// The queue on real engine sessions made by its session factory.
#include <gtest/gtest.h>

#include <thread>

#include "engine/runtime.hpp"
#include "engine/speed_limiter.hpp"
#include "queue/manager.hpp"

namespace quillon::queue {
namespace {

using namespace std::chrono_literals;

TEST(QueueSessionFactory, SessionsTakeIdsFromTheSharedCounterAndReportBack) {
  engine::EngineRuntime runtime(2, 1);
  auto options = core::options_store_new();
  auto [events, receiver] = engine::make_engine_event_channel();
  auto ids = std::make_shared<std::atomic<std::uint64_t>>(7);
  QueueSessionDeps deps{runtime.handle(), options,
                        events,           std::make_shared<engine::SpeedLimiter>(options),
                        nullptr,          ids};
  QueueManager queue = queue_manager_new(options, queue_session_factory(std::move(deps)));

  // Plain HTTP is no protocol of ours: the session refuses the connect at once, which ends
  // the item without a retry, and the engine's sentence is the item's failure reason.
  core::Server server;
  server.protocol = core::kProtocolHttp;
  server.host = "127.0.0.1";
  server.port = 9;
  QueueItem item;
  item.local_path = "/tmp/never-written";
  item.remote_path = core::server_path_root(core::ServerType::Unix);
  item.remote_name = "x";
  queue_add_item(queue, "", server, {}, item);
  queue_set_processing(queue, true);
  queue_tick(queue);
  ASSERT_EQ(queue.slots.size(), 1u);
  EXPECT_EQ(queue.slots[0].handle->id(), 7u);
  EXPECT_EQ(ids->load(), 8u);

  bool all_done = false;
  for (int i = 0; i < 500 && !all_done; ++i) {
    while (auto pair = receiver.try_receive()) {
      EXPECT_EQ(pair->first, 7u);
      EXPECT_TRUE(queue_handle_transfer_result(queue, pair->first, pair->second));
    }
    queue_tick(queue);
    for (const auto& notice : std::exchange(queue.notices, {})) {
      if (const auto* done = std::get_if<QueueAllDone>(&notice)) {
        EXPECT_EQ(done->failed, 1u);
        all_done = true;
      }
    }
    if (!all_done) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(all_done);
  ASSERT_EQ(queue.failed.size(), 1u);
  EXPECT_EQ(queue.failed[0].item.failure_reason, "HTTP isn't a supported protocol.");
  EXPECT_EQ(queue.failed[0].item.error_count, 0u);
  EXPECT_TRUE(queue.prompts.empty());
}

}  // namespace
}  // namespace quillon::queue
