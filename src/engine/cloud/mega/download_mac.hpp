#pragma once
// The file MAC of a MEGA download, computed while the bytes arrive. Each chunk's CBC-MAC is one
// cipher pass that depends on nothing but the chunk, so whole chunks are copied aside and MACed
// on the blocking pool, several at a time on other cores, and only the folding of the chunk MACs
// into the file MAC runs in order at the end. The chunks waiting or running are bounded: past
// the bound a chunk is MACed where it is fed, so a fast link never piles up memory.
#include <memory>

#include "engine/blocking.hpp"
#include "engine/cloud/mega/crypto.hpp"

namespace quillon::engine::cloud::mega {

class MegaDownloadMac {
 public:
  // Without a pool every chunk is MACed where it is fed.
  MegaDownloadMac(const MegaKey& key, const MegaNonce& nonce, std::shared_ptr<BlockingPool> pool,
                  std::size_t jobs = 4);
  ~MegaDownloadMac();
  MegaDownloadMac(const MegaDownloadMac&) = delete;
  MegaDownloadMac& operator=(const MegaDownloadMac&) = delete;

  // The next plain bytes of the file, in order.
  void update(ByteView plain);
  std::uint64_t position() const { return position_; }
  // The condensed MAC of all that was fed: chunks not started yet are MACed here, running ones
  // waited for.
  MegaCondensedMac finish();

 private:
  struct State;
  void seal_chunk();

  std::shared_ptr<State> state_;
  std::shared_ptr<BlockingPool> pool_;
  std::size_t jobs_;
  Bytes chunk_;  // the plain bytes of the chunk being filled
  std::uint64_t chunk_number_ = 1;
  std::uint64_t position_ = 0;
};

}  // namespace quillon::engine::cloud::mega
