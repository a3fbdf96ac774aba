// Azure Blob Storage:
// - the cost of authorising one request with the account key (canonical text and signature);
// - against azurite on loopback, side by side with curl moving the same file through a shared
//   access signature address, rounds alternating: a 1 GiB upload in blocks at the site's
//   defaults (4 MiB, the blocks growing with the file), against curl sending the same blocks
//   side by side and against curl sending 4 MiB blocks one after another (each line names what
//   each side sends), the same in one request, and a 1 GiB download. The last lines give each
//   ratio (curl time / Quillon time) with the CPU time of each side and the server's;
// - the listing of a folder of 10,000 blobs (two pages).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "bench_session.hpp"
#include "core/server_path.hpp"
#include "engine/cloud/azure/blob_backend.hpp"
#include "engine/cloud/azure/names.hpp"
#include "engine/cloud/azure/shared_key.hpp"
#include "engine/cloud/request.hpp"
#include "object_store_curl.hpp"
#include "side_by_side.hpp"
#include "support/azurite_peer.hpp"
#include "support/ssh_peer.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillon;
using namespace quillon::engine;
using namespace quillon::engine::cloud;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kSize = 1ull << 30;
constexpr std::size_t kBlockSize = 4 << 20;  // the site's default block size
constexpr int kRounds = 5;
// azurite gives the disk space of a replaced or deleted blob back only at its collection, every
// 10 minutes: each upload round leaves 2 GiB behind until then, so the uploads run fewer rounds
// and delete the blobs no other figure reads.
constexpr int kUploadRounds = 3;
constexpr int kListedBlobs = 10000;

void BM_AzureSharedKeySignature(benchmark::State& state) {
  azure::AzureSharedKey key;
  key.account = "benchaccount";
  key.key.assign(64, 0x5a);
  HttpHeaders headers;
  headers.add("x-ms-date", "Tue, 07 May 2024 09:05:03 GMT");
  headers.add("x-ms-version", std::string(azure::kBlobApiVersion));
  headers.add("content-length", "4194304");
  headers.add("x-ms-meta-mtime", "2024-05-01T12:34:56.123456789Z");
  const std::string url =
      "https://benchaccount.blob.example.net/photos/2024/holiday%20pictures/IMG_0042.jpg"
      "?comp=block&blockid=AAAAAAAAAAFjAl%2BwGQ8Qzw%3D%3D";
  for (auto _ : state) {
    const std::string text = azure::azure_string_to_sign("PUT", headers, url, key.account);
    benchmark::DoNotOptimize(azure::azure_shared_key_authorization(key, text));
  }
}
BENCHMARK(BM_AzureSharedKeySignature);

engine::SecretBytes emulator_key() {
  const std::string text = test::AzuritePeer::kKey;
  engine::SecretBytes out(text.size());
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n) - 2);  // the key ends in "=="
  return out;
}

class Transfers : public bench::BenchSession {
 public:
  Transfers() {
    test::write_random_file(source(), kSize, 3);
    blocks_ = bench::cut_into_parts(source(), dir_.path() / "blocks", kBlockSize);
    grown_blocks_ =
        bench::cut_into_parts(source(), dir_.path() / "grown", bench::azure_block_size(kSize));
    core::Server site;
    site.protocol = core::kProtocolAzureBlob;
    site.host = peer_.host();
    site.port = peer_.port();
    core::Server one_request = site;
    core::server_set_extra_setting(one_request, "chunk_size", "2048");
    core::Credentials credentials;
    credentials.user = test::AzuritePeer::kAccount;
    credentials.password = test::AzuritePeer::kKey;
    if (run(in_blocks_.connect(ctx_, site, credentials)) != CommandResult::Ok ||
        run(in_one_request_.connect(ctx_, one_request, credentials)) != CommandResult::Ok ||
        run(in_blocks_.mkdir(ctx_, remote("/bench"))) != CommandResult::Ok) {
      throw std::runtime_error("could not sign in to azurite:\n" + drain_log());
    }
  }

  static core::ServerPath remote(std::string_view text) {
    return *core::server_path_parse(text, core::ServerType::Unix);
  }
  fs::path source() const { return dir_.path() / "source"; }
  fs::path downloaded() const { return dir_.path() / "downloaded"; }
  // The blob's address with the account's shared access signature, for curl.
  bench::AzureCurl curl() const {
    return {peer_.account_url() + "/bench", test::AzuritePeer::account_sas()};
  }
  std::string sas_url(std::string_view blob, std::string_view query = {}) const {
    return curl().url(blob, query);
  }

  double ours(azure::AzureBlobBackend& backend, bool upload, std::string blob) {
    return time_transfer(backend, (upload ? source() : downloaded()).string(), "/bench",
                         std::move(blob), upload);
  }

  static double time_curl(std::vector<std::string> args) {
    const auto started = Clock::now();
    bench::run_curl(args);
    return std::chrono::duration<double>(Clock::now() - started).count();
  }

  // curl sending the file as the backend does at the site's defaults: numbered 4 MiB blocks over
  // one connection, one after another, then the block list.
  // Deletes the blob (untimed) and gives `seconds` back.
  double removed(const std::string& blob, double seconds) {
    if (run(in_blocks_.delete_files(ctx_, remote("/bench"), {blob})) != CommandResult::Ok) {
      throw std::runtime_error("could not delete " + blob + ":\n" + drain_log());
    }
    return seconds;
  }

  double time_curl_in_blocks(const std::string& blob) {
    return curl().upload_in_blocks(blob, blocks_);
  }
  // curl sending the blocks the backend sends: grown with the file, side by side.
  double time_curl_in_grown_blocks(const std::string& blob) {
    return curl().upload_in_blocks(blob, grown_blocks_, engine::cloud::kMostPartsInFlight);
  }

  int server_pid() const { return peer_.pid(); }

  test::TempDir dir_{"quillon-bench-azure"};
  test::AzuritePeer peer_;
  std::vector<fs::path> blocks_;
  std::vector<fs::path> grown_blocks_;
  azure::AzureBlobBackend in_blocks_;
  azure::AzureBlobBackend in_one_request_;
};

Transfers& transfers() {
  static Transfers instance;
  return instance;
}

std::vector<bench::SideBySide> g_figures;

std::string ours_in_blocks() {
  return bench::pieces_wording(kSize, bench::azure_block_size(kSize),
                               engine::cloud::kMostPartsInFlight, "blocks");
}

void BM_UploadInBlocks(benchmark::State& state) {
  auto& t = transfers();
  bench::run_figure(
      state,
      bench::SideBySide(fmt::format("1 GiB upload in {}, both sides", ours_in_blocks()), "curl",
                        kSize, t.server_pid()),
      kUploadRounds,
      [&] { return t.removed("blocks-ours.bin", t.ours(t.in_blocks_, true, "blocks-ours.bin")); },
      [&] { return t.removed("blocks-curl.bin", t.time_curl_in_grown_blocks("blocks-curl.bin")); },
      {}, g_figures);
}

void BM_UploadInBlocksAgainstSmallBlocks(benchmark::State& state) {
  auto& t = transfers();
  bench::run_figure(
      state,
      bench::SideBySide(fmt::format("1 GiB upload in blocks: ours {}; curl {}", ours_in_blocks(),
                                    bench::pieces_wording(kSize, kBlockSize, 1, "blocks")),
                        "curl", kSize, t.server_pid()),
      kUploadRounds,
      [&] { return t.removed("blocks-ours.bin", t.ours(t.in_blocks_, true, "blocks-ours.bin")); },
      [&] { return t.removed("blocks-curl.bin", t.time_curl_in_blocks("blocks-curl.bin")); }, {},
      g_figures);
}

void BM_UploadInOneRequest(benchmark::State& state) {
  auto& t = transfers();
  bench::run_figure(
      state, bench::SideBySide("1 GiB upload in one request", "curl", kSize, t.server_pid()),
      kUploadRounds, [&] { return t.ours(t.in_one_request_, true, "one-ours.bin"); },
      [&] {
        return t.removed("one-curl.bin",
                         t.time_curl({"-H", "x-ms-blob-type: BlockBlob", "-T", t.source().string(),
                                      t.sas_url("one-curl.bin")}));
      },
      {}, g_figures);
}

void BM_Download(benchmark::State& state) {
  auto& t = transfers();
  const auto check = [&](double seconds) {
    if (fs::file_size(t.downloaded()) != kSize) throw std::runtime_error("short download");
    fs::remove(t.downloaded());
    return seconds;
  };
  bench::run_figure(
      state, bench::SideBySide("1 GiB download", "curl", kSize, t.server_pid()), kRounds,
      [&] { return check(t.ours(t.in_blocks_, false, "one-ours.bin")); },
      [&] {
        return check(t.time_curl({"-o", t.downloaded().string(), t.sas_url("one-ours.bin")}));
      },
      {}, g_figures);
}

void BM_AzureList10000(benchmark::State& state) {
  auto& t = transfers();
  static bool filled = false;
  if (!filled) {
    const azure::AzureAuth auth =
        azure::AzureSharedKey{test::AzuritePeer::kAccount, emulator_key()};
    auto client = cloud_build_http_client(*t.options_, core::Server{});
    if (!client) throw std::runtime_error("no HTTP client");
    for (int i = 0; i < kListedBlobs; ++i) {
      auto request = (*client)->put(azure::azureblob_blob_url(t.peer_.account_url(), "bench",
                                                              fmt::format("many/blob{:05}", i)));
      request.header("x-ms-blob-type", "BlockBlob").body(Bytes{});
      auto prepared = azure::azureblob_sign_request(auth, t.ctx_, std::move(request));
      auto reply = t.run(cloud_send_checked(t.ctx_, std::move(*prepared)));
      if (!reply) throw std::runtime_error("could not create the blobs");
    }
    filled = true;
  }
  for (auto _ : state) {
    auto listing =
        t.run(t.in_blocks_.list(t.ctx_, Transfers::remote("/bench/many"), "", false, false, false));
    if (!listing || listing->entries.size() != kListedBlobs) {
      throw std::runtime_error("the listing failed");
    }
  }
}

#define TRANSFER_BENCH(name) \
  BENCHMARK(name)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)
TRANSFER_BENCH(BM_UploadInBlocks);
TRANSFER_BENCH(BM_UploadInBlocksAgainstSmallBlocks);
TRANSFER_BENCH(BM_UploadInOneRequest);
TRANSFER_BENCH(BM_Download);
BENCHMARK(BM_AzureList10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return quillon::bench::side_by_side_main(argc, argv, "bench_azure", g_figures);
}
