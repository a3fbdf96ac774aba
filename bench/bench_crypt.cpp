// Encrypted sites: contents throughput for a 256 MiB file (file to file through the same path
// as a transfer, and memory to memory for the ciphers alone), and names per second.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "engine/crypt/crypt_file.hpp"
#include "engine/crypt/crypt_format.hpp"

namespace {

using namespace quillon::engine::crypt;
namespace fs = std::filesystem;

// Must be a multiple of the 1 MiB chunk in Files, which writes whole chunks only: 256 of them
// here.
constexpr std::size_t kFileSize = 256u << 20;

const CryptCipher& cipher(NameEncryption mode = NameEncryption::Standard) {
  static const CryptKeys keys = *crypt_derive_keys("benchmark password", "");
  static const CryptCipher standard(keys, NameEncryption::Standard, NameEncoding::Base32, true,
                                    ".bin");
  static const CryptCipher obfuscate(keys, NameEncryption::Obfuscate, NameEncoding::Base32, true,
                                     ".bin");
  return mode == NameEncryption::Obfuscate ? obfuscate : standard;
}

// A private folder holding the plain file and its stored form, made once.
struct Files {
  fs::path dir;
  fs::path plain;
  fs::path stored;
  Files() {
    // The process id keeps the folders of two simultaneous runs apart.
    dir = fs::temp_directory_path() / fmt::format("quillon-bench-crypt-{}", ::getpid());
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
    plain = dir / "plain.dat";
    std::vector<char> chunk(1 << 20);
    // The bytes run 7, 38, 69 and so on, cut to 8 bits. As 31 is odd, each byte value turns up
    // once in every 256 positions.
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 31 + 7);
    std::ofstream out(plain, std::ios::binary);
    for (std::size_t done = 0; done < kFileSize; done += chunk.size()) {
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    // Flushes what the stream still buffers; the encryption below opens the file by its path and
    // could otherwise miss the tail.
    out.close();
    auto temp = CryptTempFile::create_in(dir, 0600);
    if (!temp || !crypt_encrypt_file(cipher(), plain, *temp)) std::abort();
    stored = dir / "stored.bin";
    // Gives the encrypted result the fixed name that BM_DecryptFile reads in each round.
    fs::rename(temp->path(), stored);
    temp->keep();
  }
  // Runs at normal exit, as the one object is a static; an abort skips it and leaves the folder
  // behind.
  ~Files() { fs::remove_all(dir); }
};

// Made on first use, so a run filtered down to the memory or name benchmarks never writes the 256
// MiB file.
Files& files() {
  static Files f;
  return f;
}

void BM_EncryptFile(benchmark::State& state) {
  // Fetched before the loop, which keeps the making of the files out of the timing.
  auto& f = files();
  for (auto _ : state) {
    // A new temporary file per round: creating it and destroying its object at the end of the
    // round both count in the figure.
    auto temp = CryptTempFile::create_in(f.dir, 0600);
    if (!temp || !crypt_encrypt_file(cipher(), f.plain, *temp)) {
      state.SkipWithError("encryption failed");
      break;
    }
  }
  // Counts plain bytes, as the other contents benchmarks do, so that encrypting and decrypting can
  // be compared directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_EncryptFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_DecryptFile(benchmark::State& state) {
  auto& f = files();
  const fs::path target = f.dir / "decrypted.dat";
  for (auto _ : state) {
    if (!crypt_decrypt_file(cipher(), f.stored, target, kFileSize)) {
      state.SkipWithError("decryption failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_DecryptFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Memory to memory: the stream operations alone.
struct SpanReader : CryptReader {
  // A view only: the buffer behind it must outlive the reader.
  std::span<const std::uint8_t> data;
  std::size_t pos = 0;
  std::expected<std::size_t, CryptIoError> read(std::span<std::uint8_t> out) override {
    // pos never passes data.size(), so the subtraction cannot wrap. With 100 bytes and a buffer of
    // 64, successive calls return 64, 36 and then 0, which marks the end.
    const std::size_t n = std::min(out.size(), data.size() - pos);
    std::memcpy(out.data(), data.data() + pos, n);
    pos += n;
    return n;
  }
};
// Writes into a buffer allocated and touched beforehand, so that page faults stay out of the
// figures.
struct SpanWriter : CryptWriter {
  std::vector<std::uint8_t>& out;
  std::size_t pos = 0;
  explicit SpanWriter(std::vector<std::uint8_t>& o) : out(o) {}
  std::expected<void, CryptIoError> write(std::span<const std::uint8_t> data) override {
    // Compares with the room left, and so avoids a sum that could overflow. Data that does not fit
    // is refused whole; the vector is never grown, as that would bring allocation into the timing.
    if (data.size() > out.size() - pos) return std::unexpected(CryptIoError{});
    std::memcpy(out.data() + pos, data.data(), data.size());
    pos += data.size();
    return {};
  }
};

void BM_EncryptMemory(benchmark::State& state) {
  std::vector<std::uint8_t> plain(kFileSize, 0x5a), stored(crypt_encrypted_size(kFileSize));
  for (auto _ : state) {
    // A new reader and writer per round start again at position 0 over the same two buffers.
    SpanReader reader;
    reader.data = plain;
    SpanWriter writer(stored);
    if (!crypt_encrypt_stream(cipher(), reader, writer)) state.SkipWithError("failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_EncryptMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_DecryptMemory(benchmark::State& state) {
  std::vector<std::uint8_t> plain(kFileSize, 0x5a), stored(crypt_encrypted_size(kFileSize)),
      back(kFileSize);
  {
    // Encrypts once, outside the timed loop, to give the decryption its input; without that input
    // there is nothing to measure, hence the abort.
    SpanReader reader;
    reader.data = plain;
    SpanWriter writer(stored);
    if (!crypt_encrypt_stream(cipher(), reader, writer)) std::abort();
  }
  for (auto _ : state) {
    SpanReader reader;
    reader.data = stored;
    SpanWriter writer(back);
    if (!crypt_decrypt_stream(cipher(), reader, writer)) state.SkipWithError("failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_DecryptMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

constexpr std::string_view kName = "holiday-photos-2024-08-17 (copy).jpeg";

void BM_EncryptName(benchmark::State& state) {
  // The benchmark argument is the numeric value of the enum, so the values given to Arg below must
  // follow it if it is renumbered.
  const auto mode = static_cast<NameEncryption>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(crypt_encrypt_name(cipher(mode), kName));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncryptName)->Arg(0)->Arg(1)->ArgName("mode");

void BM_DecryptName(benchmark::State& state) {
  const auto mode = static_cast<NameEncryption>(state.range(0));
  // Encrypted under the same mode that the loop decrypts with. This call also builds the ciphers
  // if no earlier one has, so deriving the keys stays out of the loop.
  const std::string stored = *crypt_encrypt_name(cipher(mode), kName);
  for (auto _ : state) benchmark::DoNotOptimize(crypt_decrypt_name(cipher(mode), stored));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecryptName)->Arg(0)->Arg(1)->ArgName("mode");

}  // namespace

BENCHMARK_MAIN();
