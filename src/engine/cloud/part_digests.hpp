#pragma once
// The digests of an upload in parts: each part's and the whole file's, from one read of the
// local file on the blocking pool, before the parts are streamed. Services whose part requests
// name the part's digest (and whose last request names the file's) hold no part in memory.
//
//   auto digests = co_await cloud_digest_parts(ctx, path, size, part_size,
//                                              crypto::DigestAlgorithm::Sha1);
//   digests->parts[0], digests->whole
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "engine/cloud/request.hpp"
#include "engine/context.hpp"
#include "engine/crypto/bytes.hpp"
#include "engine/crypto/digest.hpp"

namespace quillon::engine::cloud {

struct PartDigests {
  std::vector<crypto::Bytes> parts;  // one per part, in order (none for an empty file)
  crypto::Bytes whole;
};

// The digests of the first `size` bytes of the file in parts of `part_size` (the last one
// shorter). Read on the blocking pool, stopped by a cancel (Cancelled); CriticalError after
// "Could not open the local file: {reason}", or "Could not read the local file: {reason}" when
// a read fails or the file ends before `size` bytes.
boost::asio::awaitable<CloudResult<PartDigests>> cloud_digest_parts(
    const CommandContext& ctx, std::filesystem::path path, std::uint64_t size,
    std::uint64_t part_size, crypto::DigestAlgorithm algorithm);

}  // namespace quillon::engine::cloud
