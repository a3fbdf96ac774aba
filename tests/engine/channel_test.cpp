// The engine's unbounded channel: values arrive complete and in each sender's order whichever
// way they are sent and taken, and a sender never moves or reallocates queued values while it
// holds the lock the receiver takes (a window taking its events would wait for that work).
#include "engine/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quillon::engine;

// A value that, while a channel is watched, checks on every move whether the channel's lock
// is free (asked from another thread, as a receiver would take it). The value a single send
// is handing in may move under the lock; no other value may.
struct Probe {
  int seq = 0;

  static inline std::mutex* watched = nullptr;
  static inline int sending = -1;
  static inline int moved_under_lock = 0;
  static inline int first_moved_under_lock = -1;

  explicit Probe(int s) : seq(s) {}
  Probe(Probe&& other) noexcept : seq(other.seq) { check(); }
  Probe& operator=(Probe&& other) noexcept {
    seq = other.seq;
    check();
    return *this;
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  void check() const {
    if (watched == nullptr || seq == sending || moved_under_lock > 0) return;
    std::mutex& mutex = *watched;
    const bool free = std::async(std::launch::async, [&mutex] {
                        if (!mutex.try_lock()) return false;
                        mutex.unlock();
                        return true;
                      }).get();
    if (!free) {
      ++moved_under_lock;
      first_moved_under_lock = seq;
    }
  }
};

struct Watch {
  explicit Watch(std::mutex& mutex) {
    Probe::watched = &mutex;
    Probe::sending = -1;
    Probe::moved_under_lock = 0;
    Probe::first_moved_under_lock = -1;
  }
  ~Watch() {
    Probe::watched = nullptr;
    Probe::sending = -1;
  }
};

void send_one(const Sender<Probe>& tx, int seq) {
  Probe::sending = seq;
  ASSERT_TRUE(tx.send(Probe{seq}).has_value());
  Probe::sending = -1;
}

void send_range(const Sender<Probe>& tx, int from, int to) {
  std::vector<Probe> batch;
  batch.reserve(static_cast<std::size_t>(to - from));
  for (int i = from; i < to; ++i) batch.emplace_back(i);
  ASSERT_TRUE(tx.send_batch(batch));
  EXPECT_TRUE(batch.empty());
}

std::vector<int> drained(Receiver<Probe>& rx) {
  std::vector<Probe> out;
  rx.drain(out);
  std::vector<int> seqs;
  for (const Probe& p : out) seqs.push_back(p.seq);
  return seqs;
}

std::vector<int> iota(int n) {
  std::vector<int> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = i;
  return v;
}

TEST(EngineChannel, SendersNeverMoveQueuedValuesUnderTheReceiversLock) {
  struct Case {
    const char* name;
    int total;
    // Sends 0..total-1 into the channel.
    std::function<void(const Sender<Probe>&)> fill;
  };
  const Case cases[] = {
      {"one value at a time, nobody taking", 5000,
       [](const Sender<Probe>& tx) {
         for (int i = 0; i < 5000; ++i) send_one(tx, i);
       }},
      {"a large batch behind queued values", 10010,
       [](const Sender<Probe>& tx) {
         for (int i = 0; i < 10; ++i) send_one(tx, i);
         send_range(tx, 10, 10010);
       }},
      {"small and large batches in turn", 6000,
       [](const Sender<Probe>& tx) {
         int next = 0;
         for (int size : {3, 40, 1000, 64, 65, 1, 2827, 500, 1500}) {
           send_range(tx, next, next + size);
           next += size;
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_channel<Probe>();
    {
      Watch watch(rx.core()->mutex);
      c.fill(tx);
      EXPECT_EQ(Probe::moved_under_lock, 0) << "value " << Probe::first_moved_under_lock;
    }
    EXPECT_EQ(drained(rx), iota(c.total));
  }
}

TEST(EngineChannel, ForwardingBatchesKeepsOrderWithoutMovingUnderTheLock) {
  // As the bridge does: a sender feeds one channel value by value, a relay takes what is
  // there and forwards it as a batch into a second channel that nobody empties meanwhile.
  auto [tx, rx] = make_channel<Probe>();
  auto [window_tx, window_rx] = make_channel<Probe>();
  Watch watch(window_rx.core()->mutex);
  Probe::watched = nullptr;  // watched only while forwarding
  std::vector<Probe> batch;
  int next = 0;
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < round * 7 + 1; ++i) {
      ASSERT_TRUE(tx.send(Probe{next++}).has_value());
    }
    batch.clear();
    rx.drain(batch);
    Probe::watched = &window_rx.core()->mutex;
    ASSERT_TRUE(window_tx.send_batch(batch));
    Probe::watched = nullptr;
  }
  EXPECT_EQ(Probe::moved_under_lock, 0) << "value " << Probe::first_moved_under_lock;
  EXPECT_EQ(drained(window_rx), iota(next));
}

TEST(EngineChannel, EveryWayOfTakingSeesEachSendersValuesInOrder) {
  // Four senders mix single values and batches of many sizes; the receiver alternates between
  // taking one value, draining into a vector and taking whole buffers (given back after use).
  constexpr int kSenders = 4;
  constexpr int kPerSender = 30000;
  auto [tx, rx] = make_channel<std::pair<int, int>>();
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([tx = tx, s] {
      std::vector<std::pair<int, int>> batch;
      int i = 0;
      int size = 1;
      while (i < kPerSender) {
        if (size % 3 == 0) {
          ASSERT_TRUE(tx.send({s, i++}).has_value());
        } else {
          for (int k = 0; k < size && i < kPerSender; ++k) batch.emplace_back(s, i++);
          ASSERT_TRUE(tx.send_batch(batch));
        }
        size = size * 7 % 311 + 1;
      }
    });
  }
  tx = {};
  std::vector<int> next(kSenders, 0);
  bool ordered = true;
  const auto take = [&](const std::pair<int, int>& value) {
    ordered = ordered && value.second == next[static_cast<std::size_t>(value.first)]++;
  };
  std::vector<std::pair<int, int>> out;
  for (int turn = 0; !rx.is_finished(); ++turn) {
    switch (turn % 3) {
      case 0:
        if (auto value = rx.try_receive()) take(*value);
        break;
      case 1:
        out.clear();
        rx.drain(out);
        for (const auto& value : out) take(value);
        break;
      default:
        rx.drain_buffers([&](std::vector<std::pair<int, int>>&& buffer) {
          for (const auto& value : buffer) take(value);
          rx.give_back(std::move(buffer));
        });
    }
  }
  for (auto& thread : senders) thread.join();
  EXPECT_TRUE(ordered);
  for (int s = 0; s < kSenders; ++s) EXPECT_EQ(next[static_cast<std::size_t>(s)], kPerSender);
}

TEST(EngineChannel, SendingAfterTheReceiverIsGoneHandsTheValuesBack) {
  auto [tx, rx] = make_channel<std::string>();
  ASSERT_TRUE(tx.send("queued").has_value());
  rx = {};
  EXPECT_FALSE(tx.is_open());
  const auto refused = tx.send("late");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "late");
  std::vector<std::string> batch(3, "kept");
  EXPECT_FALSE(tx.send_batch(batch));
  EXPECT_EQ(batch, std::vector<std::string>(3, "kept"));
}

}  // namespace
