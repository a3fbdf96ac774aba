#pragma once
// Whole local files read for a digest a service asks for before an upload (a content hash, a
// checksum): read once from the start in chunks through one buffer on the blocking pool, and
// stopped within a chunk when the command is cancelled. The caller's `feed` sees each chunk in
// turn (on the pool's thread, while the caller waits).
//
//   crypto::Digest md5(crypto::DigestAlgorithm::Md5);
//   auto read = co_await cloud_read_local_file(ctx, path, 1 << 20, [&](auto chunk) {
//     md5.update(chunk);
//   });
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>

#include "engine/context.hpp"

namespace quillon::engine::cloud {

// Why a local file could not be read to its end: the step and the errno (0 for a cancel).
struct LocalReadFault {
  enum class Step : std::uint8_t { Open, Read, Cancelled };
  Step step = Step::Open;
  int error = 0;
};

using LocalChunkFeed = std::function<void(std::span<const std::uint8_t>)>;

// Reads the file from its first byte until a read gives nothing, `chunk_size` bytes at most per
// read (an interrupted read is repeated), and gives the number of bytes read.
boost::asio::awaitable<std::expected<std::uint64_t, LocalReadFault>> cloud_read_local_file(
    const CommandContext& ctx, std::filesystem::path path, std::size_t chunk_size,
    LocalChunkFeed feed);

}  // namespace quillon::engine::cloud
