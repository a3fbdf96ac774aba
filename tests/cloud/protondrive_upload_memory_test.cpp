// What a Proton Drive upload holds in memory, counted by the allocator: every allocation of
// 128 KiB or more made on the client's threads (the engine's workers and the blocking pool)
// while the upload runs, against the budget of nine blocks in their buffers. The fake runs in
// the same process on threads of its own, which are not counted.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "protondrive_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

constexpr std::size_t kCounted = 128 * 1024;

std::atomic<bool> g_counting{false};
thread_local bool t_pool_thread = false;
thread_local int t_engine_thread = -1;  // unknown until asked
// Set while the bookkeeping itself allocates or frees, which it doesn't count.
thread_local bool t_keeping = false;

struct LiveLarge {
  std::mutex mutex;
  std::unordered_map<void*, std::size_t> sizes;
  std::size_t now = 0;
  std::size_t peak = 0;
};
LiveLarge& live() {
  static LiveLarge* made = new LiveLarge;  // never destroyed: deletes may come after main
  return *made;
}

bool client_thread() {
  if (t_pool_thread) return true;
  if (t_engine_thread < 0) {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    t_engine_thread = std::strcmp(name, "quillon-engine") == 0 ? 1 : 0;
  }
  return t_engine_thread == 1;
}

void* allocate(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  if (size >= kCounted && !t_keeping && g_counting.load(std::memory_order_relaxed) &&
      client_thread()) {
    LiveLarge& l = live();
    std::lock_guard lock(l.mutex);
    t_keeping = true;
    l.sizes[p] = size;
    l.now += size;
    l.peak = std::max(l.peak, l.now);
    t_keeping = false;
  }
  return p;
}

void release(void* p) {
  if (p != nullptr && !t_keeping && g_counting.load(std::memory_order_relaxed)) {
    LiveLarge& l = live();
    std::lock_guard lock(l.mutex);
    t_keeping = true;
    if (auto found = l.sizes.find(p); found != l.sizes.end()) {
      l.now -= found->second;
      l.sizes.erase(found);
    }
    t_keeping = false;
  }
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace quillon::engine::cloud::testing {
namespace {

// On the runtime's four threads each block is sealed by two jobs; on eight, in four steps.
class ProtonUploadMemoryTest : public ProtonTest, public ::testing::WithParamInterface<unsigned> {
 protected:
  void SetUp() override {
    use_blocking_threads(GetParam());
    ASSERT_EQ(connect(), CommandResult::Ok) << ::testing::PrintToString(lines());
  }
  // Marks each of the blocking pool's threads as the client's: one job a thread, each held
  // until all have started. The jobs share what they wait on with this call, which may return
  // before the last of them has woken.
  void mark_pool_threads(std::size_t threads) {
    struct Gathering {
      std::mutex mutex;
      std::condition_variable arrived;
      std::size_t count = 0;
    };
    const auto gathering = std::make_shared<Gathering>();
    for (std::size_t i = 0; i < threads; ++i) {
      boost::asio::post(ctx().blocking->executor(), [gathering, threads] {
        t_pool_thread = true;
        std::unique_lock lock(gathering->mutex);
        ++gathering->count;
        gathering->arrived.notify_all();
        gathering->arrived.wait_for(lock, 10s, [&] { return gathering->count == threads; });
      });
    }
    std::unique_lock lock(gathering->mutex);
    ASSERT_TRUE(gathering->arrived.wait_for(lock, 10s, [&] { return gathering->count == threads; }))
        << "the blocking pool has fewer threads than " << threads;
  }
};

TEST_P(ProtonUploadMemoryTest, AnUploadHoldsNoMoreThanNineBlocks) {
  constexpr std::size_t kBlock = 4u << 20;
  const std::size_t size = 13 * kBlock + 5;  // two batches, more blocks than the budget
  const std::string bytes = test::seeded_bytes(size, 63);
  std::ofstream(local_.path() / "big.bin", std::ios::binary) << bytes;
  ASSERT_NO_FATAL_FAILURE(mark_pool_threads(ctx().blocking->threads()));
  {
    std::lock_guard lock(live().mutex);
    live().sizes.clear();
    live().now = live().peak = 0;
  }
  g_counting = true;
  const CommandResult result = transfer(local_.path() / "big.bin", {}, "big.bin", true);
  g_counting = false;
  ASSERT_EQ(result, CommandResult::Ok) << ::testing::PrintToString(lines());
  // What the server opened is the file, byte for byte.
  ASSERT_TRUE(fake_->content(fake_->store().resolve("/big.bin")->id) == bytes);
  // Nine blocks with their framing and the room for their forms (the file is read straight into
  // them).
  const std::size_t budget =
      9 * (kBlock + protondrive::kBlockFront + protondrive::kBlockBack + 256);
  const std::size_t margin = 2u << 20;
  // The probe saw the blocks at all: more than the first batch was held at some point.
  EXPECT_GT(live().peak, 8 * kBlock) << "peak " << live().peak / 1024 << " KiB";
  EXPECT_LE(live().peak, budget + margin) << "peak " << live().peak / 1024 << " KiB";
}

INSTANTIATE_TEST_SUITE_P(BlockingThreads, ProtonUploadMemoryTest, ::testing::Values(4u, 8u),
                         [](const auto& info) { return std::to_string(info.param) + "Threads"; });

}  // namespace
}  // namespace quillon::engine::cloud::testing
