// The transfer queue under load: the pump step with 100,000 waiting items on 10 slots, and
// adding and removing 10,000 items at once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

#include "engine/commands.hpp"
#include "queue/manager.hpp"

namespace {

using namespace quillon;
using queue::QueueItem;
using queue::QueueManager;

// A session that takes every command and is always connected.
class NullSession final : public engine::EngineHandleOps {
 public:
  explicit NullSession(std::uint64_t id) : id_(id) {}
  std::uint64_t id() const override { return id_; }
  std::expected<void, engine::EngineCommand> send(engine::EngineCommand) const override {
    return {};
  }
  bool is_busy() const override { return false; }
  bool is_connected() const override { return true; }
  std::optional<core::Server> shared_state() const override { return std::nullopt; }
  void cancel() const override {}
  std::uint64_t cancel_count() const override { return 0; }

 private:
  std::uint64_t id_;
};

core::Server server(int n) {
  core::Server s;
  s.host = "server" + std::to_string(n) + ".example";
  return s;
}

std::vector<QueueItem> items(std::size_t count, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<QueueItem> out(count);
  const auto remote = *core::server_path_parse("/data/incoming", core::ServerType::Unix);
  for (std::size_t i = 0; i < count; ++i) {
    QueueItem& item = out[i];
    item.local_path = "/home/user/downloads/file" + std::to_string(i) + ".bin";
    item.remote_path = remote;
    item.remote_name = "file" + std::to_string(i) + ".bin";
    item.size = 1000 + i;
    item.priority = random() % 5;
    item.download = random() % 4 != 0;
  }
  return out;
}

QueueManager make_queue(std::size_t per_server, int servers) {
  auto options = core::options_store_new();
  core::options_set_int(*options, core::OptionId::NumberOfTransfers, 10);
  auto next_id = std::make_shared<std::uint64_t>(1);
  QueueManager q = queue::queue_manager_new(
      options, [next_id] { return std::make_unique<NullSession>((*next_id)++); });
  queue::queue_set_processing(q, true);
  for (int s = 0; s < servers; ++s) {
    queue::queue_add_items(q, "", server(s), {}, items(per_server, static_cast<std::uint32_t>(s)));
  }
  return q;
}

// Every slot's transfer reports success, as the window hands the events on.
void finish_all(QueueManager& q) {
  for (auto& slot : q.slots) {
    if (slot.item) {
      queue::queue_handle_transfer_result(
          q, slot.handle->id(),
          engine::CommandFinished{engine::CommandKind::Transfer, engine::CommandResult::Ok});
    }
  }
}

// A frame in which nothing finished: all ten slots busy, 100,000 items waiting.
void BM_QueueTickAllSlotsBusy(benchmark::State& state) {
  QueueManager q = make_queue(10000, 10);
  queue::queue_tick(q);
  for (auto _ : state) {
    queue::queue_tick(q);
    benchmark::DoNotOptimize(q.notices.size());
  }
  state.counters["slots"] = static_cast<double>(q.slots.size());
}
BENCHMARK(BM_QueueTickAllSlotsBusy)->Unit(benchmark::kMicrosecond);

// A frame in which all ten transfers finished: ten results, then the tick that starts ten
// more of the 100,000 waiting items.
void BM_QueueTickTenFinished(benchmark::State& state) {
  QueueManager q = make_queue(10000, 10);
  queue::queue_tick(q);
  for (auto _ : state) {
    finish_all(q);
    queue::queue_tick(q);
    if (q.done.size() > 5000) {
      state.PauseTiming();
      q.done.clear();
      const std::size_t missing = 100000 - q.index.items.size();
      queue::queue_add_items(q, "", server(0), {}, items(missing, 99));
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_QueueTickTenFinished)->Unit(benchmark::kMicrosecond);

// A frame in which a slot is free but nothing may start (the download limit is reached and
// only downloads wait).
void BM_QueueTickNothingEligible(benchmark::State& state) {
  QueueManager q = make_queue(0, 0);
  auto only_downloads = items(100000, 5);
  for (auto& item : only_downloads) item.download = true;
  queue::queue_add_items(q, "", server(0), {}, std::move(only_downloads));
  core::options_set_int(*q.options, core::OptionId::ConcurrentDownloadLimit, 1);
  queue::queue_tick(q);
  for (auto _ : state) {
    queue::queue_tick(q);
    benchmark::DoNotOptimize(q.slots.size());
  }
}
BENCHMARK(BM_QueueTickNothingEligible)->Unit(benchmark::kMicrosecond);

// Adding 10,000 items in one call, then removing them in one call, beside 100,000 others.
void BM_QueueAddThenRemove10k(benchmark::State& state) {
  QueueManager q = make_queue(10000, 10);
  const auto batch = items(10000, 7);
  std::mt19937 random(3);
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = batch;
    state.ResumeTiming();
    auto ids = queue::queue_add_items(q, "", server(3), {}, std::move(copy));
    std::shuffle(ids.begin(), ids.end(), random);  // the selection comes in any order
    queue::queue_remove_items(q, ids);
    benchmark::DoNotOptimize(q.index.items.size());
  }
}
BENCHMARK(BM_QueueAddThenRemove10k)->Unit(benchmark::kMillisecond);

void BM_QueueAdd10k(benchmark::State& state) {
  const auto batch = items(10000, 7);
  for (auto _ : state) {
    state.PauseTiming();
    QueueManager q = make_queue(10000, 10);
    auto copy = batch;
    state.ResumeTiming();
    benchmark::DoNotOptimize(queue::queue_add_items(q, "", server(3), {}, std::move(copy)));
    state.PauseTiming();
    q = QueueManager();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_QueueAdd10k)->Unit(benchmark::kMillisecond);

// Removing 10,000 items scattered over a queue of 100,000, one at a time (each its own call,
// as finished transfers leave).
void BM_QueueTakeScattered10k(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    QueueManager q = make_queue(10000, 10);
    std::vector<std::uint64_t> ids;
    for (std::uint64_t id = 1; id <= 100000; id += 10) ids.push_back(id);
    std::shuffle(ids.begin(), ids.end(), std::mt19937(1));
    state.ResumeTiming();
    for (const auto id : ids) benchmark::DoNotOptimize(queue::queue_take_item(q, id));
    state.PauseTiming();
    q = QueueManager();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_QueueTakeScattered10k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
