#pragma once
// MEGA's proof of work: a 402 reply names a token and an easiness in its X-Hashcash header,
// and the client looks for a 32-bit counter whose SHA-256 over the counter and 262,144 copies
// of the token's first 48 bytes starts with a number at most the easiness's threshold. Each
// candidate hashes 12.6 MB, so the solver runs on the blocking pool with a stop flag, and an
// easiness whose expected work would pass two minutes is refused before any is done.
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/crypto/bytes.hpp"

namespace quillon::engine::cloud::mega {

// The challenge of an X-Hashcash header: "1:{easiness}:{anything}:{token}", visible ASCII,
// the easiness a decimal number (a leading "+" allowed) from 0 to 255.
struct MegaHashcash {
  std::uint8_t easiness = 0;
  std::string token;
};
std::optional<MegaHashcash> mega_read_hashcash(std::string_view header);

// ((easiness mod 64) x 2 + 1) << ((easiness div 64) x 7 + 3): 8 for 0, 127 << 24 for 255.
std::uint32_t mega_proof_threshold(std::uint8_t easiness);
// The candidates a solver tries on average: 2^32 / (threshold + 1).
double mega_proof_expected_candidates(std::uint8_t easiness);

// The most candidates a solver tries, about two minutes of one core at some 8 ms each.
inline constexpr std::uint64_t kMegaProofCandidateLimit = 15'000;
// Whether the expected work fits the limit.
bool mega_proof_within_limit(std::uint8_t easiness, std::uint64_t limit = kMegaProofCandidateLimit);

// The 48-byte block of a token: its first 48 decoded bytes, zero-filled; none when the token
// is not MEGA base64.
std::optional<std::array<std::uint8_t, 48>> mega_proof_block(std::string_view token);
// The first 4 bytes, big-endian, of the SHA-256 over the counter (little-endian) and 262,144
// copies of the block; fed in runs, never built whole.
std::uint32_t mega_proof_candidate(const std::array<std::uint8_t, 48>& block,
                                   std::uint32_t counter);

// The answer (the 4 counter bytes, little-endian, in base64: 6 characters), or none when the
// token does not decode, `stop` was raised, the counter would wrap or `limit` candidates found
// nothing.
std::optional<std::string> mega_solve_proof_of_work(std::string_view token, std::uint8_t easiness,
                                                    const std::atomic<bool>& stop,
                                                    std::uint64_t limit = kMegaProofCandidateLimit);

}  // namespace quillon::engine::cloud::mega
