// Proton Drive against its fake, which runs in a process of its own so that its CPU time is the
// server's, side by side with curl moving the same raw blocks. The fake here does not open the
// uploaded blocks (in the tests it decrypts each and checks its signature over the plaintext,
// which the service, holding no keys, cannot do): it checks what the service can, the verifier
// tokens, the manifest signature over the blocks' digests and the signed details, so that the
// upload's figure is not bounded by an oracle's work.
// - a 1 GiB download of 256 blocks of 4 MiB (curl: the block list pages, then every block from
//   its address with its storage token, one after another on one connection);
// - a 1 GiB upload of 256 blocks (curl: the same number of 4 MiB multipart bodies posted to the
//   block store, which the fake reads whole and then refuses, so that curl pays for the
//   transfer alone, without the drafts, encryption and signatures), after two uploads not timed;
// - a 10,000-child listing (curl: the children pages and the link details, without decrypting
//   a name).
// And without traffic: the sign-in's steps (bcrypt, the modulus's prime test, the SRP modexp,
// unlocking a key), the crypto of one 4 MiB block each way (all an upload does with one, and
// what a download checks of one: its checksum, its signature, both with its decryption; how long
// an upload's block takes to seal with its plaintext read on a second thread and without) and
// that of one listed file (its name, its node, its details), to set against their I/O.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <ranges>
#include <thread>
#include <vector>

#include "bench_session.hpp"
#include "core/base64.hpp"
#include "engine/cloud/protondrive/backend.hpp"
#include "engine/cloud/protondrive/crypto/keyring.hpp"
#include "engine/cloud/protondrive/crypto/node_key.hpp"
#include "engine/cloud/protondrive/crypto/openpgp.hpp"
#include "engine/cloud/protondrive/srp/proof.hpp"
#include "engine/crypto/bytes.hpp"
#include "engine/crypto/digest.hpp"
#include "engine/net_test_certs.hpp"
#include "forked_fake.hpp"
#include "side_by_side.hpp"
#include "support/fake_proton.hpp"
#include "support/gpg_home.hpp"
#include "support/ssh_peer.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace quillon;
using namespace quillon::engine;
using namespace quillon::engine::cloud;
namespace fs = std::filesystem;
namespace pd = quillon::engine::cloud::protondrive;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::uint64_t kBlock = 4ull << 20;
constexpr std::uint64_t kBlocks = 256;
constexpr std::uint64_t kSize = kBlock * kBlocks;
constexpr int kEntries = 10000;
constexpr int kRounds = 3;

crypto::Bytes modulus_be() { return *crypto::hex_decode(test::kProtonTestModulusHex); }

// The modulus signed by a key of gpg's making, made before any thread or child exists.
test::ProtonSignedModulus& signed_modulus() {
  static test::ProtonSignedModulus s;
  return s;
}
void sign_modulus() {
  static test::GpgHome home;
  signed_modulus() = test::proton_sign_test_modulus(home);
}

bench::ForkedFake& server() {
  static bench::ForkedFake s;
  return s;
}

std::string random_text(std::size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string out(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t v = random();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

void start_server() {
  server() = bench::fork_fake([](const bench::FakeReady& ready) {
    // The fake keeps every uploaded block; its request log keeps none of their bodies, which
    // over the upload rounds, Quillon's and curl's, would outgrow the machine's memory.
    test::FakeProton fake({.signed_modulus = signed_modulus().signed_modulus,
                           .modulus = test::proton_test_modulus(),
                           .log_body_up_to = 1u << 20,
                           .open_uploaded_blocks = false});
    const std::string root = fake.store().root();
    fake.add_file(root, "big.bin", random_text(kSize, 57));
    fake.add_folder(root, "up");
    const std::string many = fake.add_folder(root, "many");
    for (int i = 0; i < kEntries; ++i) fake.add_file(many, fmt::format("photo-{:05}.jpg", i), "");
    ready(static_cast<std::uint16_t>(
        std::stoi(fake.base_url().substr(fake.base_url().rfind(':') + 1))));
  });
}

class Proton : public bench::BenchSession {
 public:
  Proton() : backend_(pd::ProtonConfig{.modulus_key = signed_modulus().key}) {
    // The fake answers the commit once it has checked every block of the revision, which on a
    // loaded machine can outlast the default 20 seconds without activity.
    core::options_set_int(*options_, core::OptionId::Timeout, 300);
    core::Server site;
    site.protocol = core::kProtocolProtonDrive;
    site.host = origin();
    site.port = 0;
    core::Credentials credentials;
    credentials.logon_type = core::LogonType::Password;
    credentials.user = test::FakeProton::kUser;
    credentials.password = test::FakeProton::kPassword;
    if (run(backend_.connect(ctx_, site, credentials)) != CommandResult::Ok) {
      throw std::runtime_error("could not connect:\n" + drain_log());
    }
  }

  std::string origin() const { return fmt::format("http://127.0.0.1:{}", server().port); }
  fs::path source() {
    const fs::path path = dir_.path() / "source";
    if (!fs::exists(path)) test::write_random_file(path, kSize, 58);
    return path;
  }
  fs::path downloaded() const { return dir_.path() / "downloaded"; }

  double upload() { return time_transfer(backend_, source().string(), "/up", "ours.bin", true); }
  double download() {
    return check(time_transfer(backend_, downloaded().string(), "/", "big.bin", false, kSize));
  }
  double list() { return time_listing(backend_, "/many", kEntries); }

  // curl with the session's headers.
  std::vector<std::string> session_headers() const {
    const pd::Session& s = backend_.session();
    return {"-H", "x-pm-appversion: " + std::string(pd::kAppVersion),
            "-H", "x-pm-uid: " + s.uid,
            "-H", "Authorization: Bearer " + s.access_token,
            "-H", "Accept: application/vnd.protonmail.v1+json"};
  }
  std::string curl(std::vector<std::string> args, bool fail = true) {
    std::vector<std::string> command = {"curl", "-s", "-H", "Expect:"};
    if (fail) command.push_back("-f");
    command.insert(command.end(), args.begin(), args.end());
    const auto [status, output] = test::run_program(command);
    if (status != 0) {
      throw std::runtime_error(
          fmt::format("curl ended with status {} for {}: {}", status, command.back(), output));
    }
    return output;
  }
  json curl_json(const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = session_headers();
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(origin() + path);
    return json::parse(curl(std::move(args)));
  }
  double timed(const std::function<void()>& op) {
    const auto started = Clock::now();
    op();
    return std::chrono::duration<double>(Clock::now() - started).count();
  }
  // The ids the raw requests need, found once by name (not timed).
  void find_ids() {
    if (!big_.empty()) return;
    const json share = curl_json("/drive/v2/shares/my-files");
    volume_ = share["Volume"]["VolumeID"];
    const std::string root = share["Link"]["Link"]["LinkID"];
    for (const json& item : children(root)) {
      const std::string id = item["Link"]["LinkID"];
      if (item["Link"]["Type"] == 1) {
        if (child_count(id) > 0) many_ = id;  // "many", not the empty "up"
      } else {
        big_ = id;
        revision_ = item["File"]["ActiveRevision"]["RevisionID"];
      }
    }
    if (big_.empty() || many_.empty()) throw std::runtime_error("the fake's tree is not there");
  }
  std::size_t child_count(const std::string& id) {
    return curl_json(
               fmt::format("/drive/v2/volumes/{}/folders/{}/children", volume_, id))["LinkIDs"]
        .size();
  }
  std::vector<json> children(const std::string& id) {
    std::vector<std::string> ids;
    std::string anchor;
    for (;;) {
      std::string path = fmt::format("/drive/v2/volumes/{}/folders/{}/children", volume_, id);
      if (!anchor.empty()) path += "?AnchorID=" + anchor;
      const json page = curl_json(path);
      for (const json& link : page["LinkIDs"]) ids.push_back(link);
      const std::string next = page.value("AnchorID", "");
      if (!(page["More"] == true || page["More"] == 1) || next.empty() || next == anchor) break;
      anchor = next;
    }
    std::vector<json> out;
    for (std::size_t i = 0; i < ids.size(); i += 100) {
      const json batch = {
          {"LinkIDs", std::vector<std::string>(ids.begin() + static_cast<std::ptrdiff_t>(i),
                                               ids.begin() + static_cast<std::ptrdiff_t>(
                                                                 std::min(ids.size(), i + 100)))}};
      const json links = curl_json(
          fmt::format("/drive/v2/volumes/{}/links", volume_),
          {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", batch.dump()});
      for (const json& link : links["Links"]) out.push_back(link);
    }
    return out;
  }
  double curl_download() {
    find_ids();
    return check(timed([&] {
      std::vector<json> blocks;
      for (std::uint64_t from = 1;; from += 150) {
        const json page = curl_json(
            fmt::format("/drive/v2/volumes/{}/files/{}/revisions/{}?FromBlockIndex={}&PageSize=150",
                        volume_, big_, revision_, from));
        for (const json& block : page["Revision"]["Blocks"]) blocks.push_back(block);
        if (page["Revision"]["Blocks"].size() < 150) break;
      }
      if (blocks.size() != kBlocks) throw std::runtime_error("the block list is short");
      // Each block to a file of its own.
      std::vector<std::string> args;
      std::size_t i = 0;
      for (const json& block : blocks) {
        if (!args.empty()) args.push_back("--next");
        // The same headers as Quillon's block requests: the session's and the storage token.
        const auto headers = session_headers();
        args.insert(args.end(), headers.begin(), headers.end());
        args.insert(args.end(),
                    {"-s", "-f", "-H", "pm-storage-token: " + block["Token"].get<std::string>(),
                     "-o", (dir_.path() / fmt::format("block-{:03}", ++i)).string(),
                     block["BareURL"].get<std::string>()});
      }
      curl(std::move(args));
    }));
  }
  // 256 multipart bodies of 4 MiB, posted to the block store one after another on one
  // connection; the fake takes each whole and refuses it, which curl is told to ignore.
  double curl_upload() {
    find_ids();
    const fs::path part = dir_.path() / "block";
    if (!fs::exists(part)) test::write_random_file(part, kBlock, 59);
    return timed([&] {
      std::vector<std::string> args;
      for (std::uint64_t i = 0; i < kBlocks; ++i) {
        if (!args.empty()) args.push_back("--next");
        const auto headers = session_headers();
        args.insert(args.end(), headers.begin(), headers.end());
        args.insert(args.end(), {"-s", "-H", "Expect:", "-H", "pm-storage-token: none", "-o",
                                 "/dev/null", "-F", "Block=@" + part.string() + ";filename=blob",
                                 origin() + "/storage/blocks/none"});
      }
      curl(std::move(args), false);
    });
  }
  double curl_list() {
    find_ids();
    return timed([&] {
      if (children(many_).size() != kEntries) throw std::runtime_error("short listing");
    });
  }

  double check(double seconds) {
    std::uint64_t total = 0;
    if (fs::exists(downloaded())) {
      total = fs::file_size(downloaded());
      fs::remove(downloaded());
    }
    for (int i = 1; i <= static_cast<int>(kBlocks); ++i) {
      const fs::path block = dir_.path() / fmt::format("block-{:03}", i);
      if (fs::exists(block)) {
        total += fs::file_size(block);
        fs::remove(block);
      }
    }
    // The raw blocks are the encrypted ones, a little longer than the plaintext.
    if (total < kSize) throw std::runtime_error("short download");
    return seconds;
  }

  test::TempDir dir_{"quillon-bench-proton"};
  pd::ProtonDriveBackend backend_;
  std::string volume_, big_, revision_, many_;
};

// The fake is forked on first use, while this process has no thread yet (the session's runtime
// starts with the instance), so the benchmarks without traffic run without it.
Proton& proton_bench() {
  static Proton& instance = []() -> Proton& {
    start_server();
    static Proton made;
    return made;
  }();
  return instance;
}

std::vector<bench::SideBySide> g_figures;

void BM_Download(benchmark::State& state) {
  auto& t = proton_bench();
  bench::run_figure(
      state,
      bench::SideBySide("1 GiB download in 256 blocks", "curl of the raw blocks", kSize,
                        server().pid),
      kRounds, [&] { return t.download(); }, [&] { return t.curl_download(); }, {}, g_figures);
}

void BM_Upload(benchmark::State& state) {
  auto& t = proton_bench();
  // Two uploads first, not timed: the fake's process grows to hold two revisions of 1 GiB
  // (the file's older one gives way only at the newer one's commit), whose first pages cost it
  // faults that the later rounds, Quillon's and curl's alike, don't pay; after one, the first
  // timed round still paid them, 262,000 faults in the fake against a few thousand after.
  // Quillon's memory for an upload shows in the first, the rest growing it no further.
  const long before = bench::peak_rss_kib();
  t.upload();
  state.counters["first_upload_peak_rss_growth_MiB"] =
      static_cast<double>(bench::peak_rss_kib() - before) / 1024.0;
  t.upload();
  bench::run_figure(
      state,
      bench::SideBySide("1 GiB upload in 256 blocks", "curl of the raw blocks", kSize,
                        server().pid),
      kRounds,
      [&] {
        const double seconds = t.upload();
        // The upload's own account of its reads, its waits for sealed blocks and its posts.
        for (std::string_view line : std::views::split(std::string_view(t.last_log), '\n') |
                                         std::views::transform([](auto r) {
                                           return std::string_view(r.begin(), r.end());
                                         })) {
          if (line.starts_with("Sent ")) fmt::print(stderr, "{}\n", line);
        }
        return seconds;
      },
      [&] { return t.curl_upload(); }, {}, g_figures);
}

void BM_Listing(benchmark::State& state) {
  auto& t = proton_bench();
  bench::run_figure(
      state,
      bench::SideBySide("10,000-child listing (names decrypted)", "curl (no decryption)", 0,
                        server().pid),
      kRounds, [&] { return t.list(); }, [&] { return t.curl_list(); }, {}, g_figures);
}

#define SIDE_BY_SIDE(name) \
  BENCHMARK(name)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)
SIDE_BY_SIDE(BM_Download);
SIDE_BY_SIDE(BM_Upload);
SIDE_BY_SIDE(BM_Listing);

// --- The sign-in's steps -------------------------------------------------------------------

void BM_SignInBcrypt(benchmark::State& state) {
  const std::string salt = core::base64_encode(std::string(16, 's'));
  for (auto _ : state) {
    auto passphrase = pd::proton_key_passphrase("correct horse battery", salt);
    if (!passphrase) {
      state.SkipWithError(passphrase.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(passphrase);
  }
}
BENCHMARK(BM_SignInBcrypt)->Unit(benchmark::kMillisecond);

void BM_SignInPrimeTest(benchmark::State& state) {
  const crypto::Bytes n = modulus_be();
  for (auto _ : state) benchmark::DoNotOptimize(pd::is_probable_prime(n));
}
BENCHMARK(BM_SignInPrimeTest)->Unit(benchmark::kMillisecond);

void BM_SignInModexp(benchmark::State& state) {
  const std::string n = test::proton_test_modulus();
  const crypto::Bytes modulus(n.begin(), n.end());
  // B = g^b mod N for some b, little-endian, as the server sends it.
  crypto::Bytes b(256, 0);
  b[0] = 4;  // 4 = 2^2, a valid element between 1 and N - 1
  const crypto::Bytes x(256, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(pd::proton_srp_proof(x, modulus, b));
}
BENCHMARK(BM_SignInModexp)->Unit(benchmark::kMillisecond);

// A node key of our making, locked with kNodePass (none, the benchmark skipped, when it fails).
constexpr std::string_view kNodePass = "node key passphrase";
std::optional<std::string> locked_node_key(benchmark::State& state,
                                           const std::shared_ptr<pd::Keyring>& ring) {
  const auto made = pd::proton_generate_node_key(ring, crypto::bytes_of(kNodePass));
  if (!made) {
    state.SkipWithError(made.error().c_str());
    return std::nullopt;
  }
  return made->armored;
}

void BM_SignInKeyUnlock(benchmark::State& state) {
  auto ring = *pd::Keyring::create();
  const auto armored = locked_node_key(state, ring);
  if (!armored) return;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        pd::proton_unlock_private_key(ring, *armored, crypto::bytes_of(kNodePass)));
  }
}
BENCHMARK(BM_SignInKeyUnlock)->Unit(benchmark::kMillisecond);

// --- Crypto of one 4 MiB block, to set against its I/O -------------------------------------

pd::SessionKey bench_session_key() {
  pd::SessionKey session;
  session.key.assign(32, 7);
  return session;
}
// A block's buffer as the upload reads it: the room in front, the plaintext, the room behind.
void refill_block(crypto::Bytes& block, const std::string& plain) {
  block.assign(pd::kBlockFront, 0);
  block.insert(block.end(), plain.begin(), plain.end());
  block.resize(block.size() + pd::kBlockBack);
}

void BM_BlockEncrypt4MiB(benchmark::State& state) {
  const pd::SessionKey session = bench_session_key();
  const std::string plain = random_text(kBlock, 3);
  for (auto _ : state) {
    benchmark::DoNotOptimize(pd::proton_encrypt_block(session, crypto::bytes_of(plain)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_BlockEncrypt4MiB)->Unit(benchmark::kMillisecond);

void BM_BlockDecrypt4MiB(benchmark::State& state) {
  const pd::SessionKey session = bench_session_key();
  const std::string plain = random_text(kBlock, 3);
  const auto sealed = *pd::proton_encrypt_block(session, crypto::bytes_of(plain));
  for (auto _ : state) benchmark::DoNotOptimize(pd::proton_decrypt_block(session, sealed));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_BlockDecrypt4MiB)->Unit(benchmark::kMillisecond);

// One block as a download receives it: sealed under a session key, its encrypted signature by
// a node key of our making, its checksum.
struct FetchedBlock {
  pd::KeyRef key;
  pd::SessionKey session;
  std::string plain;
  crypto::Bytes sealed;
  std::string signature;
  std::string hash;
};
std::optional<FetchedBlock> fetched_block(benchmark::State& state) {
  auto ring = *pd::Keyring::create();
  const auto armored = locked_node_key(state, ring);
  if (!armored) return std::nullopt;
  auto key = pd::proton_unlock_private_key(ring, *armored, crypto::bytes_of(kNodePass));
  if (!key) {
    state.SkipWithError(key.error().c_str());
    return std::nullopt;
  }
  FetchedBlock block;
  block.key = *key;
  block.session.key.assign(32, 7);
  block.plain = random_text(kBlock, 3);
  block.sealed = *pd::proton_encrypt_block(block.session, crypto::bytes_of(block.plain));
  auto signature = pd::proton_encrypt_signature(**key, **key, crypto::bytes_of(block.plain));
  if (!signature) {
    state.SkipWithError(signature.error().c_str());
    return std::nullopt;
  }
  block.signature = std::move(*signature);
  block.hash = core::base64_encode(crypto::sha256(block.sealed));
  return block;
}

// All an upload does with one block besides reading and posting it: the file's SHA-1 over the
// plaintext, its signature encrypted to the file key, the block encrypted where it was read and
// proven to open with the verification key, and the encrypted block's digest.
void BM_BlockSeal4MiB(benchmark::State& state) {
  const auto fetched = fetched_block(state);
  if (!fetched) return;
  const pd::KeyRef& key = fetched->key;
  const pd::SessionKey session = bench_session_key();
  const std::string plain = random_text(kBlock, 3);
  crypto::Bytes block;
  block.reserve(pd::kBlockFront + kBlock + pd::kBlockBack);
  crypto::Digest sha1(crypto::DigestAlgorithm::Sha1);
  for (auto _ : state) {
    refill_block(block, plain);
    const crypto::ByteView data = crypto::ByteView(block).subspan(pd::kBlockFront, kBlock);
    sha1.update(data);
    crypto::Digest256 digest{};
    const auto sealed =
        pd::proton_seal_signed_block_in_place(session, block, &session, &digest, *key, *key);
    if (!sealed) {
      state.SkipWithError("the block was not sealed");
      return;
    }
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_BlockSeal4MiB)->Unit(benchmark::kMillisecond);

// The sealing of blocks split into its steps, on as many threads at once as the second argument
// says, each thread sealing blocks of its own as the upload's jobs do. Per block: the file's
// SHA-1, then with the first argument 0 the way blocks were sealed before (the signature by the
// key store in a pass of its own under its lock, so above one thread with its wait for the lock,
// encrypted to the file key, then the block encrypted where it stands with its check and
// digest), with 1 the way they are now (the signature made in the sealing's pass, outside the
// lock). "wall" is the time per block all threads together take, what an upload can at best
// reach with that many sealing at once.
void BM_BlockSealSteps(benchmark::State& state) {
  const auto fetched = fetched_block(state);
  if (!fetched) return;
  const pd::KeyRef& key = fetched->key;
  const bool one_pass = state.range(0) == 1;
  const auto threads = static_cast<std::size_t>(state.range(1));
  constexpr std::size_t kPerThread = 8;
  const pd::SessionKey session = bench_session_key();
  const std::string plain = random_text(kBlock, 3);
  std::array<std::atomic<std::int64_t>, 4> spent{};
  std::atomic<bool> failed = false;
  const auto micros = [](Clock::time_point from) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - from).count();
  };
  std::int64_t wall = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        crypto::Bytes block;
        block.reserve(pd::kBlockFront + kBlock + pd::kBlockBack);
        crypto::Digest sha1(crypto::DigestAlgorithm::Sha1);
        for (std::size_t i = 0; i < kPerThread; ++i) {
          refill_block(block, plain);
          const crypto::ByteView data = crypto::ByteView(block).subspan(pd::kBlockFront, kBlock);
          auto at = Clock::now();
          sha1.update(data);
          spent[0] += micros(at);
          crypto::Digest256 digest{};
          if (one_pass) {
            at = Clock::now();
            if (!pd::proton_seal_signed_block_in_place(session, block, &session, &digest, *key,
                                                       *key)) {
              failed = true;
            }
            spent[3] += micros(at);
            continue;
          }
          at = Clock::now();
          const auto signature = key->keyring->sign(*key, data);
          spent[1] += micros(at);
          at = Clock::now();
          const auto encrypted = signature ? pd::proton_encrypt_message(*key, *signature, nullptr)
                                           : std::unexpected(std::string("no signature"));
          spent[2] += micros(at);
          at = Clock::now();
          const auto sealed = pd::proton_encrypt_block_in_place(session, block, &session, &digest);
          spent[3] += micros(at);
          if (!encrypted || !sealed) failed = true;
        }
      });
    }
    for (auto& thread : pool) thread.join();
    wall += micros(started);
    if (failed) return state.SkipWithError("a block was not sealed");
  }
  const double blocks = static_cast<double>(state.iterations() * threads * kPerThread);
  const char* names[] = {"file_sha1_ms", "sign_locked_ms", "sign_encrypt_ms", "seal_ms"};
  for (std::size_t i = 0; i < spent.size(); ++i) {
    if (one_pass && (i == 1 || i == 2)) continue;
    state.counters[names[i]] = static_cast<double>(spent[i]) / 1000.0 / blocks;
  }
  state.counters["wall_ms"] = static_cast<double>(wall) / 1000.0 / blocks;
}
BENCHMARK(BM_BlockSealSteps)
    ->ArgsProduct({{0, 1}, {1, 3, 8}})
    ->ArgNames({"one_pass", "threads"})
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// How long a block's sealing takes (its latency, which the last block of each batch adds to the
// upload) with as many threads beside it as "helpers" says, all let go at once: in two jobs
// ("steps" 0: the plaintext read for the digests beside the sealing, or by the sealing itself
// with no helper), or in steps ("steps" 1: each helper taking steps of it). "seal_ms" is the
// sealing's own time from then on; the file's SHA-1 is among the digests read.
void BM_BlockSealBeside(benchmark::State& state) {
  const auto fetched = fetched_block(state);
  if (!fetched) return;
  const pd::KeyRef& key = fetched->key;
  const auto helpers = static_cast<int>(state.range(0));
  const bool in_steps = state.range(1) == 1;
  const pd::SessionKey session = bench_session_key();
  const std::string plain = random_text(kBlock, 3);
  crypto::Bytes block;
  block.reserve(pd::kBlockFront + kBlock + pd::kBlockBack);
  crypto::Digest sha1(crypto::DigestAlgorithm::Sha1);
  const auto feed = [&](crypto::ByteView piece, bool) { sha1.update(piece); };
  double sealing_ms = 0;
  for (auto _ : state) {
    refill_block(block, plain);
    std::optional<pd::BlockSealing> pair;
    std::optional<pd::BlockSealingInSteps> steps;
    if (in_steps) {
      steps.emplace(session, *key, *key, block, &session, pd::BlockRoom{}, feed);
    } else {
      pair.emplace(session, *key, *key, feed);
    }
    const crypto::ByteView view = crypto::ByteView(block).subspan(pd::kBlockFront, kBlock);
    std::atomic<bool> go = false;
    std::atomic<int> ready = 0;
    std::vector<std::thread> beside;
    for (int i = 0; i < helpers; ++i) {
      beside.emplace_back([&] {
        ++ready;
        ready.notify_all();
        go.wait(false);
        if (steps) {
          steps->help();
        } else {
          pair->read(view);
        }
      });
    }
    for (int now = ready; now < helpers; now = ready) ready.wait(now);
    const auto from = Clock::now();
    go = true;
    go.notify_all();
    crypto::Digest256 digest{};
    const auto sealed = steps ? steps->seal(&digest) : pair->seal(block, &session, &digest);
    sealing_ms += std::chrono::duration<double, std::milli>(Clock::now() - from).count();
    for (auto& thread : beside) thread.join();
    if (!sealed) return state.SkipWithError("the block was not sealed");
  }
  state.counters["seal_ms"] = sealing_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BlockSealBeside)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({3, 1})
    ->ArgNames({"helpers", "steps"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The checks of one block apart, then all a download does with one besides moving it: the
// ciphertext's checksum, its decryption, the encrypted signature opened and checked over the
// plaintext.
void BM_BlockChecksum4MiB(benchmark::State& state) {
  const auto block = fetched_block(state);
  if (!block) return;
  for (auto _ : state) {
    if (core::base64_encode(crypto::sha256(block->sealed)) != block->hash) {
      state.SkipWithError("checksum");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_BlockChecksum4MiB)->Unit(benchmark::kMillisecond);

void BM_BlockSignature4MiB(benchmark::State& state) {
  const auto block = fetched_block(state);
  if (!block) return;
  for (auto _ : state) {
    auto detached =
        pd::proton_decrypt_message({block->key}, block->signature, pd::SignatureCheck::none());
    if (!detached ||
        !pd::proton_verify_detached({block->key}, crypto::bytes_of(block->plain), *detached)) {
      state.SkipWithError("the signature did not verify");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_BlockSignature4MiB)->Unit(benchmark::kMillisecond);

void BM_BlockOpen4MiB(benchmark::State& state) {
  const auto block = fetched_block(state);
  if (!block) return;
  for (auto _ : state) {
    if (core::base64_encode(crypto::sha256(block->sealed)) != block->hash) {
      state.SkipWithError("checksum");
      return;
    }
    auto opened = pd::proton_decrypt_block(block->session, block->sealed);
    auto detached =
        pd::proton_decrypt_message({block->key}, block->signature, pd::SignatureCheck::none());
    if (!opened || !detached || !pd::proton_verify_detached({block->key}, *opened, *detached)) {
      state.SkipWithError("the block did not open");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_BlockOpen4MiB)->Unit(benchmark::kMillisecond);

// --- Crypto of one listed file, to set against its I/O --------------------------------------

// A file's link as the service lists it: its name encrypted to the folder's key and signed by
// the address key, its node key locked with a passphrase encrypted to the folder's key and
// signed apart, its details encrypted to its own key and signed.
struct ListedFile {
  std::shared_ptr<pd::Keyring> ring = *pd::Keyring::create();
  pd::KeyRef address, folder, node;
  json item;
};

std::optional<ListedFile> listed_file(benchmark::State& state) {
  ListedFile file;
  auto fail = [&](const std::string& why) {
    state.SkipWithError(why.c_str());
    return std::nullopt;
  };
  const auto address = pd::proton_generate_node_key(file.ring, crypto::bytes_of(kNodePass));
  const auto folder = pd::proton_generate_node_key(file.ring, crypto::bytes_of(kNodePass));
  const std::string passphrase = *pd::proton_random_key_text();
  const auto node = pd::proton_generate_node_key(nullptr, crypto::bytes_of(passphrase));
  if (!address || !folder || !node) return fail("a key could not be made");
  file.address = address->key;
  file.folder = folder->key;
  file.node = node->key;
  const auto name = pd::proton_encrypt_message(*file.folder, crypto::bytes_of("photo-00001.jpg"),
                                               file.address.get());
  const auto sealed =
      pd::proton_encrypt_message(*file.folder, crypto::bytes_of(passphrase), nullptr);
  const auto signature = pd::proton_sign_armored(*file.address, crypto::bytes_of(passphrase));
  const auto details = pd::proton_encrypt_message(
      *file.node,
      crypto::bytes_of(R"({"Common":{"Size":1,"ModificationTime":"2024-01-01T00:00:00Z"}})"),
      file.address.get());
  if (!name || !sealed || !signature || !details) return fail("the link could not be made");
  file.item = {{"Link",
                {{"Type", 2},
                 {"State", 1},
                 {"Name", *name},
                 {"NodeKey", node->armored},
                 {"NodePassphrase", *sealed},
                 {"NodePassphraseSignature", *signature}}},
               {"File", {{"ActiveRevision", {{"XAttr", *details}}}}}};
  return file;
}

// The name decrypted and its signature checked.
bool open_name(const ListedFile& file) {
  return pd::proton_decrypt_message({file.folder}, pd::proton_json_text(file.item["Link"], "Name"),
                                    pd::SignatureCheck::required({file.address}))
      .has_value();
}

void BM_ListedFileName(benchmark::State& state) {
  const auto file = listed_file(state);
  if (!file) return;
  for (auto _ : state) {
    if (!open_name(*file)) return state.SkipWithError("the name did not open");
  }
}
BENCHMARK(BM_ListedFileName)->Unit(benchmark::kMicrosecond);

// The node passphrase decrypted and its signature checked, the node key unlocked with it.
void BM_ListedFileNode(benchmark::State& state) {
  const auto file = listed_file(state);
  if (!file) return;
  for (auto _ : state) {
    if (!pd::proton_open_node(*file->folder, file->item, {file->address}, nullptr)) {
      return state.SkipWithError("the node did not open");
    }
  }
}
BENCHMARK(BM_ListedFileNode)->Unit(benchmark::kMicrosecond);

// The details decrypted with the node key and their signature checked.
void BM_ListedFileDetails(benchmark::State& state) {
  const auto file = listed_file(state);
  if (!file) return;
  for (auto _ : state) {
    if (!pd::proton_open_file_details(*file->node, file->item, {file->address})) {
      return state.SkipWithError("the details did not open");
    }
  }
}
BENCHMARK(BM_ListedFileDetails)->Unit(benchmark::kMicrosecond);

// All the listing does with one file on one thread: the sum of the three above.
void BM_ListedFile(benchmark::State& state) {
  const auto file = listed_file(state);
  if (!file) return;
  for (auto _ : state) {
    auto node = pd::proton_open_node(*file->folder, file->item, {file->address}, nullptr);
    if (!open_name(*file) || !node ||
        !pd::proton_open_file_details(*node->key, file->item, {file->address})) {
      return state.SkipWithError("the file did not open");
    }
  }
}
BENCHMARK(BM_ListedFile)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::main_with_forked_fakes(
      "bench_protondrive",
      [] {
        if (auto why = test::gpg_unavailable()) throw std::runtime_error(*why);
        sign_modulus();
      },
      [&] {
        test::process_test_ca();
        return quillon::bench::side_by_side_main(argc, argv, "bench_protondrive", g_figures);
      },
      {&server()});
}
