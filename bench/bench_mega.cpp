// MEGA against its fake on loopback (tests/support/fake_mega.hpp, in this process), side by side
// with curl sending the same bodies: 1 GiB down in one GET, and up in the pieces of whole MAC
// chunks the backend posts (curl posts plain parts of the same sizes). Then the heavy steps on
// their own: the download's CPU (AES-128-CTR and the chunk MAC) over 1 GiB beside `openssl speed`
// for AES-128-CBC (the MAC is one CBC pass), one proof-of-work candidate, loading a tree of
// 100,000 nodes, and resolving a deep path through the parent index. The fake drops the uploads'
// bytes, so the figures measure the clients; it runs in a child process of its own, started
// before this process has any thread, so that its CPU time is the server's column.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "bench_session.hpp"
#include "core/options.hpp"
#include "core/server.hpp"
#include "engine/cloud/mega/backend.hpp"
#include "engine/cloud/mega/proof_of_work.hpp"
#include "engine/context.hpp"
#include "engine/events.hpp"
#include "engine/runtime.hpp"
#include "engine/runtime_core.hpp"
#include "forked_fake.hpp"
#include "side_by_side.hpp"
#include "support/fake_mega.hpp"
#include "support/ssh_peer.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace mega = quillon::engine::cloud::mega;
using namespace quillon;
using engine::CommandResult;
using engine::TransferRequest;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1'048'576;
constexpr std::uint64_t kSize = 1024 * kMiB;
constexpr int kRounds = 3;

double thread_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What both processes know: the source file is written before the fork.
struct Served {
  test::TempDir dir{"quillon-bench-mega"};
  bench::ForkedFake fake;
};

Served& served() {
  static Served s;
  return s;
}

fs::path source_file() { return served().dir.path() / "source"; }
std::string fake_url(std::string_view path) {
  return fmt::format("http://127.0.0.1:{}{}", served().fake.port, path);
}

// The fake holds the file that downloads read and drops what uploads send; it tells the URL of
// the file's bytes at "/bench/download-url", for curl.
void start_fake() {
  test::write_random_file(source_file(), kSize, 11);
  served().fake = bench::fork_fake([](const bench::FakeReady& ready) {
    test::FakeMega fake(2, {.log_body_up_to = 1 << 20});
    fake.add_file(fake.root(), "big.bin", read_file(source_file()));
    fake.discard_uploads();
    const std::string url = fake.service().url("/dl/" + fake.store().resolve("/big.bin")->id);
    fake.service().route("GET", "/bench/download-url", [url](const test::RecordedRequest&) {
      return test::FakeResponse::text(200, url);
    });
    ready(fake.service().port());
  });
}

class Setup {
 public:
  Setup() : runtime_(4, 4), options_(core::options_store_new()) {
    events_ = bench::wire_bench_context(ctx_, runtime_, options_);
    const auto [status, url] =
        test::run_program({"curl", "-sS", "-f", fake_url("/bench/download-url")});
    if (status != 0) throw std::runtime_error("the MEGA fake did not answer: " + url);
    download_url_ = url;

    core::Server site;
    site.protocol = core::kProtocolMega;
    site.host = "http://127.0.0.1";
    site.port = served().fake.port;
    core::Credentials keys;
    keys.logon_type = core::LogonType::Password;
    keys.user = test::FakeMega::kEmail;
    keys.password = test::FakeMega::kPassword;
    if (run(backend_.connect(ctx_, site, keys)) != CommandResult::Ok) {
      throw std::runtime_error("could not sign in to the MEGA fake:\n" + drain_log());
    }
    write_curl_configs();
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    auto future = asio::co_spawn(strand_, std::move(task), asio::use_future);
    return future.get();
  }

  fs::path source() const { return source_file(); }
  fs::path downloaded() const { return dir_.path() / "downloaded"; }

  double ours(bool upload) {
    TransferRequest r;
    r.local_path = (upload ? source() : downloaded()).string();
    r.remote_dir = core::server_path_root(core::ServerType::Unix);
    // Uploads go beside the file that downloads read, never over it.
    r.remote_name = upload ? "up.bin" : "big.bin";
    r.settings.upload = upload;
    const auto started = Clock::now();
    if (run(backend_.transfer(ctx_, r)) != CommandResult::Ok) {
      throw std::runtime_error("the transfer failed:\n" + drain_log());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    drain_log();
    return seconds;
  }

  double curl(const fs::path& config) {
    const auto started = Clock::now();
    const auto [status, output] =
        test::run_program({"curl", "-sS", "--stderr", "-", "-f", "-K", config.string()});
    if (status != 0) throw std::runtime_error(fmt::format("curl failed ({}): {}", status, output));
    return std::chrono::duration<double>(Clock::now() - started).count();
  }

  std::string drain_log() {
    std::string out;
    while (auto pair = events_.try_receive()) {
      if (auto* log = std::get_if<engine::LogMessage>(&pair->second)) out += log->text + "\n";
    }
    return out;
  }

  // curl: the GET of the whole file, and the pieces posted one after another on one
  // connection ("next" between two requests).
  void write_curl_configs() {
    std::ofstream(down_config()) << fmt::format("url = \"{}\"\noutput = \"{}\"\n", download_url_,
                                                (dir_.path() / "curl-download").string());
    const fs::path parts = dir_.path() / "parts";
    fs::create_directories(parts);
    std::ifstream in(source(), std::ios::binary);
    std::ofstream up(up_config());
    const auto pieces = mega::mega_upload_pieces(kSize);
    std::vector<char> buffer;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const auto [offset, length] = pieces[i];
      buffer.resize(length);
      in.read(buffer.data(), static_cast<std::streamsize>(length));
      const fs::path part = parts / fmt::format("{:05}", i);
      std::ofstream(part, std::ios::binary).write(buffer.data(), in.gcount());
      up << fmt::format(
          "url = \"{}\"\nrequest = \"POST\"\nheader = \"Expect:\"\ndata-binary = \"@{}\"\n"
          "output = \"/dev/null\"\n{}",
          fake_url(fmt::format("/ul/curl/{}", offset)), part.string(),
          i + 1 < pieces.size() ? "next\n" : "");
    }
  }
  fs::path up_config() const { return dir_.path() / "up.curl"; }
  fs::path down_config() const { return dir_.path() / "down.curl"; }

  test::TempDir dir_{"quillon-bench-mega"};
  engine::EngineRuntime runtime_;
  asio::any_io_executor strand_ = *runtime_.handle()->make_strand();
  core::OptionsPtr options_;
  engine::CommandContext ctx_;
  engine::EngineEventReceiver events_;
  std::string download_url_;
  mega::MegaBackend backend_;
};

// The fake is forked on first use, while this process has no thread yet (the session's runtime
// starts with the setup), so the benchmarks without traffic run without it.
Setup& setup() {
  static Setup& instance = []() -> Setup& {
    start_fake();
    static Setup made;
    return made;
  }();
  return instance;
}

std::vector<bench::SideBySide> g_figures;

void BM_MegaUpload(benchmark::State& state) {
  auto& t = setup();
  bench::run_figure(
      state,
      bench::SideBySide("MEGA 1 GiB upload in pieces of whole MAC chunks", "curl", kSize,
                        served().fake.pid),
      kRounds, [&] { return t.ours(true); }, [&] { return t.curl(t.up_config()); }, {}, g_figures);
}
void BM_MegaDownload(benchmark::State& state) {
  auto& t = setup();
  bench::run_figure(
      state, bench::SideBySide("MEGA 1 GiB download", "curl", kSize, served().fake.pid), kRounds,
      [&] { return t.ours(false); }, [&] { return t.curl(t.down_config()); }, {}, g_figures);
}

// The download's own work on 1 GiB in 1 MiB blocks: CTR, then the MAC over the plain text.
void BM_MegaDownloadCpu(benchmark::State& state) {
  const mega::MegaKey key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const mega::MegaNonce nonce = {9, 8, 7, 6, 5, 4, 3, 2};
  std::vector<std::uint8_t> block(kMiB);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7);
  for (auto _ : state) {
    std::vector<double> ours, cbc;
    const double load_before = bench::load_average();
    for (int round = 0; round < kRounds; ++round) {
      mega::MegaFileCipher cipher(key, nonce);
      const double start = thread_cpu_seconds();
      for (std::uint64_t at = 0; at < kSize; at += kMiB) {
        (void)cipher.apply(at, block);
        cipher.mac.update(block);
      }
      benchmark::DoNotOptimize(cipher.mac.finish());
      ours.push_back(static_cast<double>(kSize) / (thread_cpu_seconds() - start));
      cbc.push_back(bench::openssl_speed({"-evp", "aes-128-cbc"}, kMiB));
    }
    const double q = bench::median(ours), o = bench::median(cbc);
    fmt::print(
        "MEGA download CPU over 1 GiB (AES-128-CTR and the chunk MAC): {:.0f} MB/s, {:.2f} s per "
        "GiB; openssl speed aes-128-cbc {:.0f} MB/s; ratio {:.2f} (load {:.1f})\n",
        q / 1e6, static_cast<double>(kSize) / q, o / 1e6, o > 0 ? q / o : 0.0,
        (load_before + bench::load_average()) / 2);
    state.counters["MBps"] = q / 1e6;
    state.counters["openssl_cbc_MBps"] = o / 1e6;
  }
}

void BM_MegaProofCandidate(benchmark::State& state) {
  std::array<std::uint8_t, 48> block{};
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i + 1);
  std::uint32_t counter = 1;
  for (auto _ : state) benchmark::DoNotOptimize(mega::mega_proof_candidate(block, counter++));
  state.SetBytesProcessed(state.iterations() * (4 + 48 * 262'144));
}

// A tree of 100,000 nodes: 1,000 folders of 99 files each under the root, as the "f" reply
// sends them (keys wrapped, names encrypted).
struct Tree {
  mega::MegaKey master = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                          0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
  std::string reply;
  std::vector<std::string> deep;  // a path ten folders deep
};
const Tree& tree() {
  static const Tree made = [] {
    Tree t;
    json nodes = json::array();
    nodes.push_back({{"h", "ROOT"}, {"t", 2}});
    const auto add = [&](const std::string& handle, const std::string& parent, int type,
                         const std::string& name) {
      std::vector<std::uint8_t> key(type == 0 ? 32 : 16);
      for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 29 + 3);
      const std::string attributes =
          mega::mega_encrypt_attributes(mega::mega_fold_key(key), {{"n", name}});
      (void)mega::mega_aes_ecb_encrypt(t.master, key);
      nodes.push_back({{"h", handle},
                       {"p", parent},
                       {"u", "me"},
                       {"t", type},
                       {"a", attributes},
                       {"k", "me:" + mega::mega_base64_encode(key)},
                       {"s", 1000},
                       {"ts", 1700000000}});
    };
    std::string parent = "ROOT";
    for (int d = 0; d < 1000; ++d) {
      const std::string folder = fmt::format("D{:04}", d);
      // The first ten folders nest; the others sit under the root.
      add(folder, d < 10 ? parent : "ROOT", 1, fmt::format("folder {:04}", d));
      if (d < 10) {
        t.deep.push_back(fmt::format("folder {:04}", d));
        parent = folder;
      }
      for (int f = 0; f < 99; ++f)
        add(fmt::format("F{:04}{:02}", d, f), folder, 0, fmt::format("file {:02}.txt", f));
    }
    t.reply = json{{"f", nodes}}.dump();
    return t;
  }();
  return made;
}

mega::MegaNodeTable load(const Tree& t) {
  const json reply = json::parse(t.reply);
  mega::MegaNodeTable table;
  for (const json& element : reply["f"]) {
    if (auto node = mega::mega_parse_node(element, t.master, {})) table.put(std::move(*node));
  }
  return table;
}

void BM_MegaLoadTree100k(benchmark::State& state) {
  const Tree& t = tree();
  for (auto _ : state) {
    auto table = load(t);
    if (table.size() != 100'001) state.SkipWithError("nodes were lost");
    benchmark::DoNotOptimize(table);
  }
  state.SetItemsProcessed(state.iterations() * 100'000);
}

void BM_MegaResolveDeepPath(benchmark::State& state) {
  const Tree& t = tree();
  const auto table = load(t);
  for (auto _ : state) {
    auto found = table.resolve_path("ROOT", t.deep);
    if (!found) state.SkipWithError("the path was not found");
    benchmark::DoNotOptimize(found);
  }
}

}  // namespace

BENCHMARK(BM_MegaUpload)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_MegaDownload)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_MegaDownloadCpu)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_MegaProofCandidate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MegaLoadTree100k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MegaResolveDeepPath)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  return quillon::bench::main_with_forked_fakes(
      "bench_mega", [] {},
      [&] { return quillon::bench::side_by_side_main(argc, argv, "bench_mega", g_figures); },
      {&served().fake});
}
