// The runtime, the bridge to the window, event helpers, and shutting everything down.
#include "engine/runtime.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>

#include "engine/bridge.hpp"
#include "engine_fixture.hpp"

namespace quillon::engine::testing {
namespace {

using ::testing::ElementsAre;

int thread_count() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (auto* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
  }
  return count;
}

TEST(EngineEvents, TransferStatusReportsAtMostEveryHundredMilliseconds) {
  auto [tx, rx] = make_engine_event_channel();
  EventSender sender{tx, std::make_shared<std::atomic<std::uint64_t>>(0), 3};
  auto status = start_transfer_status(sender, 10u << 20, 4u << 20);
  transfer_status_add(status, 1000, sender);  // at once: no report
  std::this_thread::sleep_for(110ms);
  transfer_status_add(status, 500, sender);  // reported with both calls' bytes
  transfer_status_add(status, 7, sender);    // again too soon
  std::vector<EngineEventPair> events;
  rx.drain(events);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, 3u);
  const auto& first = *std::get<TransferStatusEvent>(events[0].second).status;
  EXPECT_EQ(first.total_size, std::optional<std::uint64_t>(10u << 20));
  EXPECT_EQ(first.start_offset, 4u << 20);
  EXPECT_EQ(first.transferred, 4u << 20);
  EXPECT_EQ(first.recent_bytes, 0u);
  EXPECT_FALSE(first.updated);
  const auto& second = *std::get<TransferStatusEvent>(events[1].second).status;
  EXPECT_EQ(second.recent_bytes, 1500u);
  EXPECT_EQ(second.transferred, (4u << 20) + 1500u);
  EXPECT_GE(second.recent_interval_ms, 100u);
  EXPECT_TRUE(second.updated);
  EXPECT_EQ(status.recent_bytes, 7u);
}

TEST(EngineEvents, TrafficStampsActivityEvenWithoutAWindow) {
  auto [tx, rx] = make_engine_event_channel();
  EventSender sender{tx, std::make_shared<std::atomic<std::uint64_t>>(0), 1};
  { auto gone = std::move(rx); }
  std::this_thread::sleep_for(5ms);
  record_traffic(sender, 10, 20);
  EXPECT_GT(sender.last_activity->load(), 0u);
}

TEST(EngineEvents, TrafficIsCoalescedAndSentBeforeTheSessionsNextEvent) {
  auto [tx, rx] = make_engine_event_channel();
  EventSender sender{tx, std::make_shared<std::atomic<std::uint64_t>>(0), 4};
  std::vector<EngineEventPair> events;
  // The first bytes of a quiet session go at once.
  record_traffic(sender, 10, 1);
  rx.drain(events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<Traffic>(events[0].second).received, 10u);
  EXPECT_EQ(std::get<Traffic>(events[0].second).sent, 1u);
  EXPECT_GT(sender.last_activity->load(), 0u);

  // A transfer's thousands of pieces: a few events, and every byte is in them once the next
  // event of the session goes out.
  events.clear();
  const auto started = std::chrono::steady_clock::now();
  constexpr std::uint64_t kPieces = 20000;
  for (std::uint64_t i = 0; i < kPieces; ++i) record_traffic(sender, 100, 2);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  send_log(sender, core::LogKind::Status, "done");
  rx.drain(events);
  ASSERT_GE(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<LogMessage>(events.back().second));
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    const auto& traffic = std::get<Traffic>(events[i].second);
    received += traffic.received;
    sent += traffic.sent;
  }
  EXPECT_EQ(received, kPieces * 100);
  EXPECT_EQ(sent, kPieces * 2);
  EXPECT_LE(events.size() - 1, static_cast<std::size_t>(elapsed / kTrafficInterval) + 2);
}

TEST(EngineEvents, TrafficHeldBackGoesOutWhenTheLastSenderCopyEnds) {
  auto [tx, rx] = make_engine_event_channel();
  std::vector<EngineEventPair> events;
  {
    EventSender sender{tx, std::make_shared<std::atomic<std::uint64_t>>(0), 9};
    EventSender copy = sender;
    record_traffic(sender, 10, 1);  // sent at once
    // Within the interval: held, and no later event of the session carries them.
    record_traffic(copy, 200, 30);
    record_traffic(sender, 5, 0);
    { EventSender gone = std::move(copy); }
  }
  rx.drain(events);
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  for (const auto& [session, event] : events) {
    EXPECT_EQ(session, 9u);
    received += std::get<Traffic>(event).received;
    sent += std::get<Traffic>(event).sent;
  }
  EXPECT_EQ(received, 215u);
  EXPECT_EQ(sent, 31u);

  // A tally that never counted anything sends nothing.
  { EventSender idle{tx, std::make_shared<std::atomic<std::uint64_t>>(0), 10}; }
  events.clear();
  EXPECT_EQ(rx.drain(events), 0u);
}

TEST(EngineBridge, ForwardsEveryEventInOrderAndWakesTheWindow) {
  EngineRuntime runtime(4);
  auto [engine_tx, engine_rx] = make_engine_event_channel();
  auto [window_tx, window_rx] = make_window_event_channel();
  auto wakes = std::make_shared<std::atomic<int>>(0);
  spawn_gui_bridge_task(runtime.handle(), std::move(engine_rx), std::move(window_tx),
                        [wakes] { wakes->fetch_add(1); });
  std::vector<std::jthread> senders;
  for (std::uint64_t session = 1; session <= 4; ++session) {
    senders.emplace_back([tx = engine_tx, session] {
      EventSender sender{tx, std::make_shared<std::atomic<std::uint64_t>>(0), session};
      for (std::uint64_t i = 0; i < 2000; ++i) send_engine_event(sender, Traffic{i, 0});
    });
  }
  senders.clear();
  engine_tx = EngineEventSender{};
  std::vector<EngineEventPair> received;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (received.size() < 8000 && std::chrono::steady_clock::now() < end) {
    if (window_rx.drain(received) == 0) std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(received.size(), 8000u);
  std::map<std::uint64_t, std::uint64_t> next;
  for (const auto& [session, event] : received) {
    EXPECT_EQ(std::get<Traffic>(event).received, next[session]++);
  }
  // Traffic only waits to be shown: the wake-up comes a little later.
  const auto wake_end = std::chrono::steady_clock::now() + 5s;
  while (wakes->load() == 0 && std::chrono::steady_clock::now() < wake_end) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(wakes->load(), 1);
  // Every sender gone: the bridge ends and closes the window's channel.
  const auto close_end = std::chrono::steady_clock::now() + 5s;
  while (!window_rx.is_finished() && std::chrono::steady_clock::now() < close_end) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(window_rx.is_finished());
}

// What the window acts on wakes it at once; what is only shown waits for a later wake-up, one
// for all that came meanwhile, and reaches the window then or with the next event it acts on,
// in order.
TEST(EngineBridge, WakesAtOnceOnlyForWhatTheWindowActsOn) {
  EngineRuntime runtime(4);
  const auto wait_for = [](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    return done();
  };
  for (const auto later : {std::chrono::milliseconds(3'600'000), std::chrono::milliseconds(1)}) {
    SCOPED_TRACE(later.count());
    auto [engine_tx, engine_rx] = make_engine_event_channel();
    auto [window_tx, window_rx] = make_window_event_channel();
    auto wakes = std::make_shared<std::atomic<int>>(0);
    spawn_gui_bridge_task(
        runtime.handle(), std::move(engine_rx), std::move(window_tx),
        [wakes] { wakes->fetch_add(1); }, later);
    EventSender sender{engine_tx, std::make_shared<std::atomic<std::uint64_t>>(0), 1};
    std::vector<EngineEventPair> received;
    send_engine_event(sender, LogMessage{"Downloading x", {}, core::LogKind::Status});
    send_engine_event(sender, Traffic{4096, 0});
    if (later.count() == 1) {
      // The later wake-up comes by itself, with everything sent before it.
      EXPECT_TRUE(wait_for([&] {
        window_rx.drain(received);
        return wakes->load() >= 1 && received.size() == 2;
      }));
      continue;
    }
    // A transfer's end that its session followed at once with the next one, a line of them
    // still waiting, only waits too.
    send_engine_event(sender,
                      CommandFinished{CommandKind::Transfer, CommandResult::Ok, kShortLineBehind});
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(wakes->load(), 0);
    send_engine_event(sender, CommandFinished{CommandKind::Transfer, CommandResult::Ok});
    ASSERT_TRUE(wait_for([&] {
      window_rx.drain(received);
      return wakes->load() >= 1 && received.size() == 4;
    }));
    EXPECT_TRUE(std::holds_alternative<LogMessage>(received[0].second));
    EXPECT_TRUE(std::holds_alternative<Traffic>(received[1].second));
    EXPECT_TRUE(std::get<CommandFinished>(received[2].second).another_queued());
    EXPECT_FALSE(std::get<CommandFinished>(received[3].second).another_queued());
    // Nothing before the end that left the session idle woke the window: the one wake-up is
    // that end's.
    EXPECT_EQ(wakes->load(), 1);
  }
}

// Which events the window acts on at once: not what is only shown, nor the end of a transfer
// with a line still waiting behind it; the end that leaves the line short, and any other, yes.
TEST(EngineEvents, WhatWakesTheWindowAtOnce) {
  const auto ended = [](CommandKind kind, std::size_t behind) {
    return EngineEvent{CommandFinished{kind, CommandResult::Ok, behind}};
  };
  const struct {
    const char* what;
    EngineEvent event;
    bool now;
  } cases[] = {
      {"a log line", LogMessage{"x", {}, core::LogKind::Status}, false},
      {"traffic", Traffic{1, 0}, false},
      {"progress", TransferStatusEvent{}, false},
      {"a listing", Listing{}, true},
      {"a transfer's end, a line behind", ended(CommandKind::Transfer, kShortLineBehind), false},
      {"a transfer's end, a short line", ended(CommandKind::Transfer, kShortLineBehind - 1), true},
      {"a transfer's end, nothing behind", ended(CommandKind::Transfer, 0), true},
      {"a mkdir's end, a line behind", ended(CommandKind::Mkdir, 10), true},
  };
  for (const auto& c : cases) EXPECT_EQ(event_wakes_window_now(c.event), c.now) << c.what;
}

class ShutdownTest : public EngineTest {};

TEST_F(ShutdownTest, DroppingTheApplicationSideEndsStuckSessionsWithoutLeakingThreads) {
  core::options_set_int(*options_, core::OptionId::Timeout, 0);
  const int threads_before = thread_count();
  auto runtime = std::make_unique<EngineRuntime>(4);
  EXPECT_EQ(thread_count(), threads_before + 4 + 4);  // workers and blocking pool
  auto spawn_here = [&](std::uint64_t id) {
    return spawn_engine_session(id, options_, runtime->handle(), events_tx_, limiter_, nullptr);
  };
  std::vector<EngineHandle> handles;
  for (std::uint64_t id = 1; id <= 3; ++id) handles.push_back(spawn_here(id));
  block({"raw"});
  for (auto& h : handles) ASSERT_TRUE(h.send(connect_command()));
  ASSERT_TRUE(handles[0].send(RawCommand{"HANG"}));  // a step that never ends, no time-out
  ASSERT_TRUE(handles[1].send(RawCommand{"HANG"}));
  // The third session waits idle for its next command.
  const auto end = std::chrono::steady_clock::now() + 5s;
  while ((!handles[0].is_busy() || !handles[1].is_busy()) &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(handles[0].is_busy());
  std::this_thread::sleep_for(50ms);

  const auto start = std::chrono::steady_clock::now();
  runtime.reset();  // the window keeps its handles for now
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(thread_count(), threads_before);
  // Handles outliving the runtime fail their sends and may be dropped safely.
  EXPECT_FALSE(handles[2].send(RawCommand{"LATE"}));
  handles[0].cancel();
  handles.clear();
}

TEST_F(ShutdownTest, HandlesDroppedBeforeTheRuntime) {
  core::options_set_int(*options_, core::OptionId::Timeout, 0);
  auto runtime = std::make_unique<EngineRuntime>(2);
  {
    auto handle =
        spawn_engine_session(1, options_, runtime->handle(), events_tx_, limiter_, nullptr);
    block({"raw"});
    ASSERT_TRUE(handle.send(connect_command()));
    ASSERT_TRUE(handle.send(RawCommand{"HANG"}));
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!handle.is_busy() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(1ms);
  }
  // The window side goes first, then the runtime.
  events_rx_ = EngineEventReceiver{};
  const auto start = std::chrono::steady_clock::now();
  runtime.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// A task parked on one worker's loop that owns timers of another loop, both ways round:
// shutting down drops both tasks, and neither reaches a loop already gone.
TEST(EngineRuntime, ShutdownDropsTasksOwningObjectsOfAnotherLoop) {
  namespace asio = boost::asio;
  auto runtime = std::make_unique<EngineRuntime>(2, 1);
  auto park = [](asio::any_io_executor other,
                 std::shared_ptr<std::promise<void>> parked) -> asio::awaitable<void> {
    asio::steady_timer foreign(other, std::chrono::steady_clock::time_point::max());
    asio::steady_timer own(co_await asio::this_coro::executor,
                           std::chrono::steady_clock::time_point::max());
    parked->set_value();
    co_await own.async_wait(asio::use_awaitable);
  };
  {  // strands must not outlive their loops
    const auto first = *runtime->handle()->make_strand();
    const auto second = *runtime->handle()->make_strand();  // the other loop
    std::vector<std::future<void>> parked;
    for (const auto& [here, there] : {std::pair{first, second}, std::pair{second, first}}) {
      auto promise = std::make_shared<std::promise<void>>();
      parked.push_back(promise->get_future());
      asio::co_spawn(here, park(there, promise), asio::detached);
    }
    for (auto& p : parked) ASSERT_EQ(p.wait_for(5s), std::future_status::ready);
  }
  runtime.reset();
}

// Handing work between two strands of one loop stays on that loop's thread.
TEST(EngineRuntime, StrandsOfOneLoopShareItsThread) {
  namespace asio = boost::asio;
  EngineRuntime runtime(3, 1);
  const auto session = *runtime.handle()->make_strand();
  using IoStrand = asio::strand<asio::io_context::executor_type>;
  const auto helper =
      asio::any_io_executor(asio::make_strand(session.target<IoStrand>()->get_inner_executor()));
  auto ping_pong = [](asio::any_io_executor helper) -> asio::awaitable<std::set<std::thread::id>> {
    std::set<std::thread::id> seen;
    for (int i = 0; i < 200; ++i) {
      seen.insert(std::this_thread::get_id());
      co_await asio::post(helper, asio::use_awaitable);
      seen.insert(std::this_thread::get_id());
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    co_return seen;
  };
  auto seen = asio::co_spawn(session, ping_pong(helper), asio::use_future).get();
  EXPECT_EQ(seen.size(), 1u);
}

}  // namespace
}  // namespace quillon::engine::testing
