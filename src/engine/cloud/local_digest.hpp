#pragma once
// The digest of a byte range of a local file, for services that name a checksum of the bytes
// before they send them (a header ahead of the body). The file is read on the blocking pool in
// blocks, under the command's cancel signal, and never through the speed limiter: the bytes
// count as traffic only when the upload itself sends them.
//
//   auto sha1 = co_await cloud_local_digest(ctx, path, offset, length, DigestAlgorithm::Sha1);
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/cloud/request.hpp"
#include "engine/crypto/digest.hpp"

namespace quillon::engine::cloud {

inline constexpr std::size_t kLocalDigestBlock = 1u << 20;

// Lower-case hexadecimal digest of `length` bytes from `offset` (fewer when the file ends
// first). CriticalError after "Could not read the local file {path}: {reason}" when it cannot
// be opened, is not a regular file or a read fails; Cancelled.
boost::asio::awaitable<CloudResult<std::string>> cloud_local_digest(
    const CommandContext& ctx, std::string path, std::uint64_t offset, std::uint64_t length,
    crypto::DigestAlgorithm algorithm, std::size_t block = kLocalDigestBlock);

}  // namespace quillon::engine::cloud
