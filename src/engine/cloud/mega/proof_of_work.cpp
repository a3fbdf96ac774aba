/*
 * Reads a proof-of-work challenge and answers it by trying counters. The easiness becomes a
 * threshold and the token a block; counters from 1 upwards are hashed with that block until a
 * result is at or under the threshold. Estimating and solving are separate: the solver stops at
 * its limit but doesn't ask mega_proof_within_limit, so the caller has to do that first. The
 * solver builds its repeated block and its digest once and uses them for each counter.
 */
#include "engine/cloud/mega/proof_of_work.hpp"

#include <array>
#include <charconv>
#include <vector>

#include "engine/cloud/mega/crypto.hpp"
#include "engine/crypto/digest.hpp"

namespace quillon::engine::cloud::mega {

namespace {

// Has to stay a multiple of kCopiesPerRun, since candidate feeds whole runs: 262,144 / 1,024 = 256
// of them.
constexpr std::size_t kBlockCopies = 262'144;
// The copies fed to the hash in one run: 48 KiB.
constexpr std::size_t kCopiesPerRun = 1024;

}  // namespace

std::optional<MegaHashcash> mega_read_hashcash(std::string_view header) {
  for (char c : header) {
    // Bytes above 0x7f fail whether char is signed (negative, so under 0x21) or unsigned.
    if (c < 0x21 || c > 0x7e) return std::nullopt;
  }
  std::array<std::string_view, 4> parts;
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const std::size_t colon = header.find(':', start);
    // A fifth part refuses the header, so a token can't contain a colon.
    if (count == parts.size()) return std::nullopt;
    parts[count++] = header.substr(start, colon == std::string_view::npos ? colon : colon - start);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (count != 4 || parts[0] != "1") return std::nullopt;
  std::string_view number = parts[1];
  // from_chars accepts no plus sign, so one is taken off here; a second one, a minus or trailing
  // characters fail below.
  if (number.starts_with('+')) number.remove_prefix(1);
  unsigned easiness = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), easiness);
  if (number.empty() || error != std::errc() || end != number.data() + number.size() ||
      easiness > 255) {
    return std::nullopt;
  }
  return MegaHashcash{static_cast<std::uint8_t>(easiness), std::string(parts[3])};
}

std::uint32_t mega_proof_threshold(std::uint8_t easiness) {
  // For 180: 180 mod 64 = 52 gives 105, 180 div 64 = 2 gives a shift of 17, and 105 << 17 =
  // 13,762,560.
  return static_cast<std::uint32_t>((easiness % 64u) * 2u + 1u) << ((easiness / 64u) * 7u + 3u);
}

double mega_proof_expected_candidates(std::uint8_t easiness) {
  return 4294967296.0 / (static_cast<double>(mega_proof_threshold(easiness)) + 1.0);
}

bool mega_proof_within_limit(std::uint8_t easiness, std::uint64_t limit) {
  // At a limit of 15,000, easiness 128 is refused (about 32,768 expected candidates) and 129
  // passes (about 10,923).
  return mega_proof_expected_candidates(easiness) <= static_cast<double>(limit);
}

std::optional<std::array<std::uint8_t, 48>> mega_proof_block(std::string_view token) {
  const auto decoded = mega_base64_decode(token);
  if (!decoded) return std::nullopt;
  std::array<std::uint8_t, 48> block{};
  std::copy_n(decoded->begin(), std::min(decoded->size(), block.size()), block.begin());
  return block;
}

namespace {

std::array<std::uint8_t, 4> little_endian(std::uint32_t counter) {
  return {static_cast<std::uint8_t>(counter), static_cast<std::uint8_t>(counter >> 8),
          static_cast<std::uint8_t>(counter >> 16), static_cast<std::uint8_t>(counter >> 24)};
}

// The solver passes the same digest each time, so finish_to has to leave it ready for a new
// message.
std::uint32_t candidate(crypto::Digest& sha, const std::vector<std::uint8_t>& run,
                        std::uint32_t counter) {
  sha.update(little_endian(counter));
  for (std::size_t fed = 0; fed < kBlockCopies; fed += kCopiesPerRun) sha.update(run);
  std::array<std::uint8_t, 32> digest{};
  (void)sha.finish_to(digest);
  return (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
         (std::uint32_t{digest[2]} << 8) | digest[3];
}

std::vector<std::uint8_t> copies(const std::array<std::uint8_t, 48>& block) {
  std::vector<std::uint8_t> run;
  run.reserve(block.size() * kCopiesPerRun);
  for (std::size_t i = 0; i < kCopiesPerRun; ++i) run.insert(run.end(), block.begin(), block.end());
  return run;
}

}  // namespace

std::uint32_t mega_proof_candidate(const std::array<std::uint8_t, 48>& block,
                                   std::uint32_t counter) {
  crypto::Digest sha(crypto::DigestAlgorithm::Sha256);
  return candidate(sha, copies(block), counter);
}

std::optional<std::string> mega_solve_proof_of_work(std::string_view token, std::uint8_t easiness,
                                                    const std::atomic<bool>& stop,
                                                    std::uint64_t limit) {
  const auto block = mega_proof_block(token);
  if (!block) return std::nullopt;
  const std::uint32_t threshold = mega_proof_threshold(easiness);
  const std::vector<std::uint8_t> run = copies(*block);
  crypto::Digest sha(crypto::DigestAlgorithm::Sha256);
  // The 64-bit c can go past 0xffffffff and end the loop; a 32-bit one would wrap to 0.
  for (std::uint64_t c = 1; c <= 0xffffffffull && c <= limit; ++c) {
    // Read once per candidate, so a stop waits for one hash at most.
    if (stop.load(std::memory_order_relaxed)) return std::nullopt;
    const auto counter = static_cast<std::uint32_t>(c);
    if (candidate(sha, run, counter) <= threshold)
      return mega_base64_encode(little_endian(counter));
  }
  return std::nullopt;
}

}  // namespace quillon::engine::cloud::mega
