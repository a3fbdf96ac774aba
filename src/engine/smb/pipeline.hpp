#pragma once
// Several READs or WRITEs of one open file in flight at once, within the credits the server
// grants: a transfer no longer waits a round trip for each chunk. Downloads take the pieces
// of the file strictly in order, whatever order the replies come in; uploads check every
// WRITE's reply as smb_write does. Both give back, after a failure, a way to read the replies
// still on their way so that the session can go on.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "engine/smb/commands.hpp"

namespace quillon::engine::smb {

// The size of each READ or WRITE of a pipelined transfer: smbd handles many pieces of this
// size with far less work than a few of several MiB, so more in flight beats larger ones.
inline constexpr std::uint32_t kSmbPipelinedChunk = 1024 * 1024;
// How many chunks of `chunk` bytes may be in flight: about 8 MiB, at least 2, at most 16.
std::size_t smb_pipeline_depth(std::uint32_t chunk);

class SmbReadPipeline {
 public:
  // Reads [start, end) of the file, at most `depth` READs in flight.
  SmbReadPipeline(SmbSession& session, std::uint32_t tree, const FileId& file, std::uint64_t start,
                  std::uint64_t end, std::size_t depth);

  // The next piece of the file, in order from `start`: as smb_read gives it (empty at the end
  // of the file). READs of at most `chunk` bytes fill the window first; a piece shorter than
  // asked makes the next READ start right after it. `space` is memory for a reply, such as a
  // piece handed back.
  SmbTask<SmbReadData> next(std::uint32_t chunk, Bytes space = {});
  // Reads the replies still on their way and drops them.
  SmbTask<void> drain();

 private:
  struct Read {
    SmbSent sent;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    bool stale = false;  // asked for before a short piece: its data is not used
    std::optional<SmbReply> reply;
  };
  // Reads one reply of a READ still waiting for it.
  SmbTask<void> receive_one();
  Bytes spare();

  SmbSession& session_;
  std::uint32_t tree_;
  FileId file_;
  std::uint64_t next_offset_;
  std::uint64_t end_;
  std::size_t depth_;
  std::deque<Read> in_flight_;
  std::vector<Bytes> spare_;
};

class SmbWritePipeline {
 public:
  SmbWritePipeline(SmbSession& session, std::uint32_t tree, const FileId& file, std::size_t depth);

  // Waits until a WRITE may go (fewer than `depth` in flight and, unless none is, credits for
  // a whole `chunk`), then gives the length it may carry: `chunk`, or less when the credits
  // pay for less. False in `ok` after a WRITE the server answered with a shorter count.
  struct Room {
    std::uint32_t length = 0;
    bool ok = true;
  };
  SmbTask<Room> room(std::uint32_t chunk);
  // Sends the first `length` bytes of `data` at `offset`; `data` stays untouched until the
  // reply has come.
  SmbTask<void> send(std::uint64_t offset, std::shared_ptr<Bytes> data, std::uint32_t length);
  // Waits for every WRITE in flight; false when one of them wrote less than it was sent.
  SmbTask<bool> finish();
  // Reads the replies still on their way and drops them.
  SmbTask<void> drain();
  // A buffer of at least `size` bytes that no WRITE in flight uses.
  std::shared_ptr<Bytes> buffer(std::size_t size);

 private:
  struct Write {
    SmbSent sent;
    std::uint32_t length = 0;
    std::shared_ptr<Bytes> data;
  };
  // Reads and checks one WRITE reply; false when the server wrote less than it was sent.
  SmbTask<bool> receive_one();

  SmbSession& session_;
  std::uint32_t tree_;
  FileId file_;
  std::size_t depth_;
  std::deque<Write> in_flight_;
  std::vector<std::shared_ptr<Bytes>> spare_;
  Bytes reply_space_;
};

}  // namespace quillon::engine::smb
