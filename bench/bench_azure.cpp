// Azure Blob Storage:
// - the cost of authorising one request with the account key (canonical text and signature);
// - against azurite on loopback: a 1 GiB upload and download by the backend, each side by side
//   with curl moving the same file through a shared access signature address, and the listing
//   of a folder of 10,000 blobs (two pages). Prints one line per figure with the ratio to curl
//   (1.0 = as fast as curl).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>

#include "core/server_path.hpp"
#include "engine/cloud/azure/blob_backend.hpp"
#include "engine/cloud/azure/names.hpp"
#include "engine/cloud/azure/shared_key.hpp"
#include "engine/cloud/request.hpp"
#include "engine/runtime.hpp"
#include "engine/runtime_core.hpp"
#include "support/azurite_peer.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using namespace quillon;
using namespace quillon::engine;
using namespace quillon::engine::cloud;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kSize = 1ull << 30;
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

struct Setup {
  std::unique_ptr<test::AzuritePeer> peer;
  std::string error;
  test::TempDir local{"quillon-bench-azure"};
  std::filesystem::path source;
  core::OptionsPtr options = core::options_store_new();
  EngineRuntime runtime{4};
  EngineEventSender events_tx;
  EngineEventReceiver events_rx;
  azure::AzureBlobBackend backend;

  Setup() {
    auto [tx, rx] = make_engine_event_channel();
    events_tx = std::move(tx);
    events_rx = std::move(rx);
    try {
      peer = std::make_unique<test::AzuritePeer>();
    } catch (const std::exception& e) {
      error = e.what();
      return;
    }
    source = local.path() / "big.bin";
    test::write_random_file(source, kSize, 3);
    core::Server site;
    site.protocol = core::kProtocolAzureBlob;
    site.host = peer->host();
    site.port = peer->port();
    core::Credentials credentials;
    credentials.user = test::AzuritePeer::kAccount;
    credentials.password = test::AzuritePeer::kKey;
    if (run(backend.connect(context(), site, credentials)) != CommandResult::Ok ||
        run(backend.mkdir(context(), remote("/bench"))) != CommandResult::Ok) {
      error = "could not sign in to azurite";
    }
  }

  static core::ServerPath remote(std::string_view text) {
    return *core::server_path_parse(text, core::ServerType::Unix);
  }
  CommandContext context() {
    std::vector<EngineEventPair> dropped;
    events_rx.drain(dropped);
    CommandContext ctx;
    ctx.options = options;
    ctx.events.channel = events_tx;
    ctx.cancel = std::make_shared<CancelSignal>();
    ctx.cancel_mark = ctx.cancel->count();
    ctx.blocking = runtime.handle()->blocking;
    return ctx;
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    auto strand = runtime.handle()->make_strand();
    return asio::co_spawn(*strand, std::move(task), asio::use_future).get();
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

std::map<std::string, double> g_rates;  // figure name -> MiB/s

void record(benchmark::State& state, const std::string& name, double seconds) {
  g_rates[name] =
      static_cast<double>(kSize) * static_cast<double>(state.iterations()) / seconds / (1 << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(kSize) * state.iterations());
}

bool run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void ours(benchmark::State& state, bool upload) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  TransferRequest request;
  request.remote_dir = Setup::remote("/bench");
  request.remote_name = "up-ours.bin";
  request.local_path = upload ? s.source.string() : (s.local.path() / "down-ours.bin").string();
  request.settings.upload = upload;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto result = s.run(s.backend.transfer(s.context(), request));
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (result != CommandResult::Ok) return state.SkipWithError("the transfer failed");
  }
  record(state, upload ? "upload" : "download", seconds);
}

void curl(benchmark::State& state, bool upload) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const auto program = test::find_program("curl");
  if (!program) return state.SkipWithError("curl missing");
  const std::string url =
      fmt::format("{}/bench/{}?{}", s.peer->account_url(), upload ? "up-curl.bin" : "up-ours.bin",
                  test::AzuritePeer::account_sas());
  std::vector<std::string> args{program->string(), "-s", "-f"};
  if (upload) {
    args.insert(args.end(), {"-H", "x-ms-blob-type: BlockBlob", "-T", s.source.string(), url});
  } else {
    args.insert(args.end(), {"-o", (s.local.path() / "down-curl.bin").string(), url});
  }
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool ok = run_program(args);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (!ok) return state.SkipWithError("curl failed");
  }
  record(state, upload ? "curl upload" : "curl download", seconds);
}

// curl sending the file the way the backend does: numbered 4 MiB blocks over one connection,
// one after another, then the block list. The blocks are cut into files beforehand, outside
// the timing.
void curl_blocks(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const auto program = test::find_program("curl");
  if (!program) return state.SkipWithError("curl missing");
  constexpr std::uint64_t kBlock = 4194304;
  const auto parts = s.local.path() / "parts";
  std::filesystem::create_directories(parts);
  const std::string base = fmt::format("{}/bench/up-curl-blocks.bin", s.peer->account_url());
  const std::string sas = test::AzuritePeer::account_sas();
  std::vector<std::string> args{program->string(), "-s", "-f"};
  std::string list = R"(<?xml version="1.0" encoding="utf-8"?><BlockList>)";
  {
    std::ifstream in(s.source, std::ios::binary);
    std::vector<char> buffer(kBlock);
    for (std::uint64_t index = 0; index * kBlock < kSize; ++index) {
      in.read(buffer.data(), static_cast<std::streamsize>(kBlock));
      const auto part = parts / fmt::format("{:05}", index);
      std::ofstream(part, std::ios::binary).write(buffer.data(), in.gcount());
      // "blk" and five digits: eight bytes, twelve characters of base64 ending in "=".
      const std::string raw = fmt::format("blk{:05}", index);
      std::string id(12, '\0');
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(id.data()),
                      reinterpret_cast<const unsigned char*>(raw.data()), 8);
      list += "<Latest>" + id + "</Latest>";
      args.insert(args.end(), {"-T", part.string(),
                               fmt::format("{}?comp=block&blockid={}%3D&{}", base,
                                           id.substr(0, 11), sas)});
    }
  }
  list += "</BlockList>";
  const std::vector<std::string> commit{program->string(), "-s", "-f", "-X", "PUT",
                                        "-H", "content-type: application/xml",
                                        "--data-binary", list,
                                        fmt::format("{}?comp=blocklist&{}", base, sas)};
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool ok = run_program(args) && run_program(commit);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (!ok) return state.SkipWithError("curl failed");
  }
  std::filesystem::remove_all(parts);
  record(state, "curl upload in blocks", seconds);
}

void BM_AzureUpload(benchmark::State& state) { ours(state, true); }
void BM_CurlUploadBlocks(benchmark::State& state) { curl_blocks(state); }
void BM_CurlUpload(benchmark::State& state) { curl(state, true); }
void BM_AzureDownload(benchmark::State& state) { ours(state, false); }
void BM_CurlDownload(benchmark::State& state) { curl(state, false); }

void BM_AzureList10000(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  static bool filled = false;
  if (!filled) {
    const azure::AzureAuth auth =
        azure::AzureSharedKey{test::AzuritePeer::kAccount, emulator_key()};
    auto client = cloud_build_http_client(*s.options, core::Server{});
    if (!client) return state.SkipWithError("no HTTP client");
    for (int i = 0; i < kListedBlobs; ++i) {
      auto request = (*client)->put(azure::azureblob_blob_url(s.peer->account_url(), "bench",
                                                              fmt::format("many/blob{:05}", i)));
      request.header("x-ms-blob-type", "BlockBlob").body(Bytes{});
      auto prepared = azure::azureblob_sign_request(auth, s.context(), std::move(request));
      auto reply = s.run(cloud_send_checked(s.context(), std::move(*prepared)));
      if (!reply) return state.SkipWithError("could not create the blobs");
    }
    filled = true;
  }
  for (auto _ : state) {
    auto listing =
        s.run(s.backend.list(s.context(), Setup::remote("/bench/many"), "", false, false, false));
    if (!listing || listing->entries.size() != kListedBlobs) {
      return state.SkipWithError("the listing failed");
    }
  }
}

#define TRANSFER_BENCH(name) \
  BENCHMARK(name)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)
TRANSFER_BENCH(BM_AzureUpload);
TRANSFER_BENCH(BM_CurlUpload);
TRANSFER_BENCH(BM_CurlUploadBlocks);
TRANSFER_BENCH(BM_AzureDownload);
TRANSFER_BENCH(BM_CurlDownload);
BENCHMARK(BM_AzureList10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // (our figure, curl's figure): curl's single PUT, and curl sending the same blocks as we do.
  const std::pair<const char*, const char*> pairs[] = {{"upload", "curl upload"},
                                                       {"upload", "curl upload in blocks"},
                                                       {"download", "curl download"}};
  for (const auto& [ours, theirs] : pairs) {
    const auto ours_rate = g_rates.find(ours);
    const auto curl_rate = g_rates.find(theirs);
    if (ours_rate == g_rates.end() || curl_rate == g_rates.end()) continue;
    fmt::print("azure blob 1 GiB {:<9} quillon {:8.1f} MiB/s  {:<22} {:8.1f} MiB/s  ratio {:.2f}\n",
               ours, ours_rate->second, theirs, curl_rate->second,
               ours_rate->second / curl_rate->second);
  }
  return 0;
}
