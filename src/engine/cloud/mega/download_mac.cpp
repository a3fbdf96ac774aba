/*
 * Cuts the incoming plaintext into MAC chunks and hands each to a slot, which the pool or the
 * calling thread MACs. Slots are claimed by an atomic stage, so a queued job and finish() can both
 * try one and only the first does the work. Pool jobs share ownership of the state and may outlive
 * the object. finish() folds the MACs in file order once no slot is open.
 */
#include "engine/cloud/mega/download_mac.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace quillon::engine::cloud::mega {

namespace {

enum : int { kWaiting = 0, kRunning = 1, kDone = 2 };

struct Slot {
  std::atomic<int> stage{kWaiting};
  Bytes plain;
  MegaKey mac{};
  std::uint64_t length = 0;
};

}  // namespace

struct MegaDownloadMac::State {
  MegaKey key;
  MegaNonce nonce;
  std::mutex mutex;
  std::condition_variable done;
  std::deque<Slot> slots;            // one per chunk, in file order; never moved once made
  std::atomic<std::size_t> open{0};  // slots not done
  std::atomic<bool> dropped{false};  // the download ended: queued jobs need not run

  // Runs the slot's MAC unless another thread took it first.
  void run(Slot& slot) {
    int waiting = kWaiting;
    // The loser of this exchange returns without touching the slot, so a job that starts late is
    // harmless.
    if (!slot.stage.compare_exchange_strong(waiting, kRunning)) return;
    if (!dropped.load()) slot.mac = mega_chunk_mac(key, nonce, slot.plain);
    crypto::wipe(slot.plain);
    slot.plain = Bytes();
    {
      // Counting down under the mutex keeps finish() from missing the wake-up between its test and
      // its wait.
      std::lock_guard lock(mutex);
      slot.stage.store(kDone);
      open.fetch_sub(1);
    }
    done.notify_all();
  }
};

MegaDownloadMac::MegaDownloadMac(const MegaKey& key, const MegaNonce& nonce,
                                 std::shared_ptr<BlockingPool> pool, std::size_t jobs)
    : state_(std::make_shared<State>()), pool_(std::move(pool)), jobs_(jobs) {
  state_->key = key;
  state_->nonce = nonce;
  chunk_.reserve(static_cast<std::size_t>(mega_chunk_size(1)));
}

MegaDownloadMac::~MegaDownloadMac() {
  state_->dropped.store(true);
  crypto::wipe(chunk_);
}

void MegaDownloadMac::update(ByteView plain) {
  while (!plain.empty()) {
    const std::size_t want = static_cast<std::size_t>(mega_chunk_size(chunk_number_));
    // At 200,000 bytes fed at once, 131,072 seal chunk 1 and 68,928 stay in chunk 2.
    const std::size_t take = std::min(plain.size(), want - chunk_.size());
    chunk_.insert(chunk_.end(), plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(take));
    plain = plain.subspan(take);
    position_ += take;
    if (chunk_.size() == want) {
      seal_chunk();
      ++chunk_number_;
      chunk_.reserve(static_cast<std::size_t>(mega_chunk_size(chunk_number_)));
    }
  }
}

void MegaDownloadMac::seal_chunk() {
  State& s = *state_;
  Slot& slot = s.slots.emplace_back();
  slot.length = chunk_.size();
  slot.plain = std::move(chunk_);
  chunk_ = Bytes();
  s.open.fetch_add(1);
  // The count already includes this chunk: with 4 jobs, a fifth open chunk runs here.
  if (pool_ && s.open.load() <= jobs_) {
    // The deque only grows at its end, so the slot's address stays valid while the job waits.
    boost::asio::post(pool_->executor(), [state = state_, at = &slot] { state->run(*at); });
  } else {
    s.run(slot);
  }
}

MegaCondensedMac MegaDownloadMac::finish() {
  State& s = *state_;
  if (!chunk_.empty()) seal_chunk();
  // Claiming whatever is still waiting means the wait below covers only slots already running
  // elsewhere.
  for (Slot& slot : s.slots) s.run(slot);
  {
    std::unique_lock lock(s.mutex);
    s.done.wait(lock, [&] { return s.open.load() == 0; });
  }
  MegaMacState folded(s.key, s.nonce);
  for (const Slot& slot : s.slots) folded.fold_chunk(slot.mac, slot.length);
  return folded.finish();
}

}  // namespace quillon::engine::cloud::mega
