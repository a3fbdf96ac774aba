#pragma once
// The digests of an upload in parts: each part's and the whole file's, for services whose part
// requests name the part's digest (and whose last request, or a commit, names the file's). One
// read of each part feeds both digests, on a thread of the digester's own that reads on ahead of
// the sending (the part after the one being sent, then the one after that), so no part is held
// in memory (the blocks read go round a ring of a few MiB, the whole file's digest taking them
// in on a second thread) and the hashing runs beside the sending:
//
//   PartDigester digester(path, size, part_size, crypto::DigestAlgorithm::Sha1);
//   auto first = co_await digester.part(ctx, 0);
//   auto sending = send(0, *first);
//   auto hashing = digester.part(ctx, 1);
//   auto [sent, second] = co_await (std::move(sending) && std::move(hashing));
//   ... digester.whole() after the last part
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "engine/cloud/request.hpp"
#include "engine/context.hpp"
#include "engine/crypto/bytes.hpp"
#include "engine/crypto/digest.hpp"

namespace quillon::engine::cloud {

// The first `size` bytes of a file in parts of `part_size` (the last one shorter).
class PartDigester {
 public:
  PartDigester(std::filesystem::path path, std::uint64_t size, std::uint64_t part_size,
               crypto::DigestAlgorithm algorithm);

  std::size_t parts() const;
  // The digest of part `index`, the parts asked for in order from 0: read on a thread of the
  // digester's own, which reads on into the part after it meanwhile (on the calling thread when
  // the context has no blocking pool), stopped by a cancel (Cancelled). FailedFinal after "Could
  // not open the local file: {reason}", or "Could not read the local file: {reason}" when a read
  // fails or the file ends before `size` bytes.
  boost::asio::awaitable<CloudResult<crypto::Bytes>> part(const CommandContext& ctx,
                                                          std::size_t index);
  // The whole file's digest, once every part was hashed.
  crypto::Bytes whole();

 private:
  struct State;
  struct Ahead;
  std::shared_ptr<State> state_;
  std::shared_ptr<Ahead> ahead_;
};

struct PartDigests {
  std::vector<crypto::Bytes> parts;  // one per part, in order (none for an empty file)
  crypto::Bytes whole;
};

// Every part's digest and the whole file's, from one read (as PartDigester gives them).
boost::asio::awaitable<CloudResult<PartDigests>> cloud_digest_parts(
    const CommandContext& ctx, std::filesystem::path path, std::uint64_t size,
    std::uint64_t part_size, crypto::DigestAlgorithm algorithm);

}  // namespace quillon::engine::cloud
