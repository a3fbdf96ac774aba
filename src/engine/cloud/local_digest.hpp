#pragma once
// Local files read for a digest a service asks for before an upload (a content hash, a
// checksum, the checksum of one part): read from an offset in chunks through one buffer on the
// blocking pool, never through the speed limiter (the bytes count as traffic only when the
// upload sends them), and stopped within a chunk when the command is cancelled.
//
//   crypto::Digest md5(crypto::DigestAlgorithm::Md5);
//   auto read = co_await cloud_read_local_file(ctx, path, 1 << 20, [&](auto chunk) {
//     md5.update(chunk);
//   });
//   auto sha1 = co_await cloud_local_digest(ctx, path, offset, length, DigestAlgorithm::Sha1);
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "engine/cloud/request.hpp"
#include "engine/context.hpp"
#include "engine/crypto/digest.hpp"

namespace quillon::engine::cloud {

inline constexpr std::size_t kLocalDigestBlock = 1u << 20;

// Why a local file could not be read to its end: the step and the errno (0 for a cancel or a
// file that is not a regular one).
struct LocalReadFault {
  enum class Step : std::uint8_t { Open, NotRegular, Read, Cancelled };
  Step step = Step::Open;
  int error = 0;
};

// The reason of a fault, for a sentence.
std::string local_read_fault_text(const LocalReadFault& fault);

using LocalChunkFeed = std::function<void(std::span<const std::uint8_t>)>;

// Reads `length` bytes from `offset` (fewer when the file ends first), `chunk_size` bytes at
// most per read (an interrupted read is repeated), and gives the number of bytes read. The
// caller's `feed` sees each chunk in turn (on the pool's thread, while the caller waits). A pipe
// or a device is refused without waiting on it.
boost::asio::awaitable<std::expected<std::uint64_t, LocalReadFault>> cloud_read_local_range(
    const CommandContext& ctx, std::filesystem::path path, std::uint64_t offset,
    std::uint64_t length, std::size_t chunk_size, LocalChunkFeed feed);

// The whole file from its first byte until a read gives nothing.
boost::asio::awaitable<std::expected<std::uint64_t, LocalReadFault>> cloud_read_local_file(
    const CommandContext& ctx, std::filesystem::path path, std::size_t chunk_size,
    LocalChunkFeed feed);

// Lower-case hexadecimal digest of `length` bytes from `offset`. FailedFinal after "Could not
// read the local file {path}: {reason}" when it cannot be opened, is not a regular file or a
// read fails; Cancelled.
boost::asio::awaitable<CloudResult<std::string>> cloud_local_digest(
    const CommandContext& ctx, std::string path, std::uint64_t offset, std::uint64_t length,
    crypto::DigestAlgorithm algorithm, std::size_t block = kLocalDigestBlock);

}  // namespace quillon::engine::cloud
