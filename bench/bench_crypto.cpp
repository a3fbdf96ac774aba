// The crypto unit's digests and ciphers beside `openssl speed` on the same machine: 16 KiB
// blocks, the user CPU time of each side (as `openssl speed` counts it), three alternating
// rounds, the median of each. One line per figure:
//   crypto sha256: quillon 1510.3 MB/s, openssl 1498.8 MB/s, ratio 1.01 (load 9.8)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/crypto/aes.hpp"
#include "engine/crypto/digest.hpp"
#include "side_by_side.hpp"

namespace {

using namespace quillon::engine::crypto;
namespace qb = quillon::bench;

// Both sides must work on blocks of this size: `ours` counts it per step, and the same number is
// handed to `openssl speed`.
constexpr std::size_t kBlock = 16384;
// Measured in user CPU time, so on a busy machine a round lasts longer than this by the clock.
constexpr double kSeconds = 1.0;

// RUSAGE_THREAD counts the calling thread alone, so work that a step handed to another thread
// would be missing from its figure.
double user_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6;
}

// Bytes per user CPU second of `step`, which handles one block per call.
double ours(const std::function<void()>& step) {
  const double start = user_seconds();
  std::size_t blocks = 0;
  double spent = 0;
  while (spent < kSeconds) {
    // The clock is read once per 64 blocks (1 MiB), which keeps the cost of getrusage small beside
    // the work.
    for (int i = 0; i < 64; ++i) step();
    blocks += 64;
    spent = user_seconds() - start;
  }
  // Divides by the time really spent, since the last batch runs past kSeconds: 96,000 blocks in
  // 1.05 s are 1,572,864,000 bytes, or 1498.0 MB/s. The loop ends at kSeconds or later, so the
  // divisor is never zero.
  return static_cast<double>(blocks * kBlock) / spent;
}

// `step` must process exactly one kBlock per call, and `openssl_words` must name the same
// algorithm, or the ratio compares unlike work.
void side_by_side(benchmark::State& state, const std::string& name,
                  const std::vector<std::string>& openssl_words,
                  const std::function<void()>& step) {
  for (auto _ : state) {
    std::vector<double> quillon, openssl;
    const double load_before = qb::load_average();
    // The sides take turns within a round, so a slow change in the machine's load falls on both.
    for (int round = 0; round < 3; ++round) {
      quillon.push_back(ours(step));
      openssl.push_back(qb::openssl_speed(openssl_words, kBlock));
    }
    const double q = qb::median(quillon);
    const double o = qb::median(openssl);
    // Checked before the ratio, which divides by this value.
    if (o <= 0) {
      state.SkipWithError("openssl speed did not run");
      return;
    }
    const double load = (load_before + qb::load_average()) / 2;
    // MB here is 10^6 bytes, not MiB.
    fmt::print("crypto {}: quillon {:.1f} MB/s, openssl {:.1f} MB/s, ratio {:.2f} (load {:.1f})\n",
               name, q / 1e6, o / 1e6, q / o, load);
    state.counters["ratio"] = q / o;
    state.counters["quillon_MBps"] = q / 1e6;
    state.counters["openssl_MBps"] = o / 1e6;
  }
}

const Bytes& block() {
  static const Bytes data = [] {
    Bytes b(kBlock);
    // The bytes start 7, 138, 13 (269 modulo 256). As 131 is odd, the pattern takes 256 bytes to
    // repeat.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return b;
  }();
  return data;
}

// `name` is both the printed label and the algorithm name given to openssl, so it has to be one
// that openssl knows.
void BM_Digest(benchmark::State& state, DigestAlgorithm algorithm, const char* name) {
  Bytes out(digest_size(algorithm));
  side_by_side(state, name, {"-evp", name}, [&] {
    // One whole digest per block, as `openssl speed -evp` does.
    Digest d(algorithm);
    d.update(block()).finish_to(out);
    benchmark::DoNotOptimize(out.data());
  });
}
// One iteration is enough because `side_by_side` repeats the measurement itself; more would run
// the whole comparison again.
BENCHMARK_CAPTURE(BM_Digest, md5, DigestAlgorithm::Md5, "md5")->Iterations(1);
BENCHMARK_CAPTURE(BM_Digest, sha1, DigestAlgorithm::Sha1, "sha1")->Iterations(1);
BENCHMARK_CAPTURE(BM_Digest, sha256, DigestAlgorithm::Sha256, "sha256")->Iterations(1);
BENCHMARK_CAPTURE(BM_Digest, sha512, DigestAlgorithm::Sha512, "sha512")->Iterations(1);
BENCHMARK_CAPTURE(BM_Digest, ripemd160, DigestAlgorithm::Ripemd160, "ripemd160")->Iterations(1);

void BM_HmacSha256(benchmark::State& state) {
  const Bytes key(32, 0x5a);
  // The key is set up once, outside the timed step, and the same object then serves each block,
  // which relies on finish_to leaving it ready for the next message.
  Hmac mac(DigestAlgorithm::Sha256, key);
  Bytes out(32);
  side_by_side(state, "hmac-sha256", {"-hmac", "sha256"}, [&] {
    mac.update(block()).finish_to(out);
    benchmark::DoNotOptimize(out.data());
  });
}
BENCHMARK(BM_HmacSha256)->Iterations(1);

// 32 bytes select AES-256; the ECB benchmark takes the first 16 of them for AES-128.
const Bytes kKey(32, 0x11);
const Bytes kIv(16, 0x22);

void BM_AesCtr(benchmark::State& state) {
  AesCtr ctr(kKey, kIv);
  // A copy, because apply works in place and `block()` is const. Each step therefore runs over the
  // output of the one before.
  Bytes data = block();
  side_by_side(state, "aes-256-ctr", {"-evp", "aes-256-ctr"}, [&] { ctr.apply(data); });
}
BENCHMARK(BM_AesCtr)->Iterations(1);

void BM_AesCfb(benchmark::State& state) {
  AesCfb cfb(kKey, kIv, true);
  Bytes data = block();
  side_by_side(state, "aes-256-cfb", {"-evp", "aes-256-cfb"}, [&] { cfb.apply(data); });
}
BENCHMARK(BM_AesCfb)->Iterations(1);

void BM_AesCbc(benchmark::State& state) {
  side_by_side(state, "aes-256-cbc", {"-evp", "aes-256-cbc"}, [&] {
    // A one-shot call: taking the key and producing a new output buffer happen once per block and
    // are part of the measured time.
    auto out = aes_cbc_encrypt(kKey, kIv, block(), false);
    benchmark::DoNotOptimize(out->data());
  });
}
BENCHMARK(BM_AesCbc)->Iterations(1);

void BM_AesEcb(benchmark::State& state) {
  // The key set up once, as `openssl speed` does.
  AesEcb ecb(ByteView(kKey).first(16), true);
  Bytes data = block();
  side_by_side(state, "aes-128-ecb", {"-evp", "aes-128-ecb"}, [&] { ecb.apply(data); });
}
BENCHMARK(BM_AesEcb)->Iterations(1);

void BM_AesGcm(benchmark::State& state) {
  // 12 bytes is the standard GCM nonce length.
  const Bytes iv(12, 0x33);
  side_by_side(state, "aes-256-gcm", {"-evp", "aes-256-gcm"}, [&] {
    auto out = aes_gcm_seal(kKey, iv, {}, block());
    benchmark::DoNotOptimize(out->data());
  });
}
BENCHMARK(BM_AesGcm)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
