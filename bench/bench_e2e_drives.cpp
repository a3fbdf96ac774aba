// The encrypting drives against their fakes on loopback (tests/support/fake_filen.hpp and
// fake_internxt.hpp, each in a child process of its own started before this process has any
// thread, so that its CPU time is the server's column), side by side with curl sending the same
// number of bodies of the same sizes: Filen's 1 GiB as 1,024 sealed chunks up and down,
// Internxt's 1 GiB in one stream down and in 30 MiB parts up; then the heavy steps on their own:
// Filen's two password derivations and 10,000 metadata decrypts. The fakes read the uploads'
// bytes and drop them, so the figures measure the clients.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "bench_session.hpp"
#include "core/options.hpp"
#include "core/server.hpp"
#include "engine/cloud/filen/backend.hpp"
#include "engine/cloud/internxt/backend.hpp"
#include "engine/context.hpp"
#include "engine/events.hpp"
#include "engine/runtime.hpp"
#include "engine/runtime_core.hpp"
#include "forked_fake.hpp"
#include "side_by_side.hpp"
#include "support/drive_crypto.hpp"
#include "support/fake_filen.hpp"
#include "support/fake_internxt.hpp"
#include "support/ssh_peer.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace quillon;
using engine::CommandResult;
using engine::TransferRequest;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1'048'576;
// A whole number of 1 MiB chunks, 1,024 of them; the curl configuration derives its request count
// from this.
constexpr std::uint64_t kSize = 1024 * kMiB;
constexpr int kRounds = 3;
// 32 characters, used directly as the 256-bit key. The same key has to seal the chunk and stand in
// the file's metadata, or the client could not open what it downloads.
constexpr const char* kChunkKey = "0123456789abcdefghijklmnopqrstuv";

// What both processes know: the source file and the sealed chunk are made before the forks.
struct Served {
  // Created before the forks, so parent and children use the same directory.
  test::TempDir dir{"quillon-bench-drives"};
  std::string chunk;  // the sealed chunk every Filen chunk download gets
  bench::ForkedFake filen;
  bench::ForkedFake internxt;
};

// Each child gets a copy of this state as it was at its fork. What the parent stores afterwards,
// such as the second fake's port, does not reach a child that is already running.
Served& served() {
  static Served s;
  return s;
}

fs::path source_file() { return served().dir.path() / "source"; }
// Valid only once `start_fakes` has filled in the fake's port.
std::string fake_url(const bench::ForkedFake& fake, std::string_view path) {
  return fmt::format("http://127.0.0.1:{}{}", fake.port, path);
}

// Holds the whole 1 GiB in memory. It is called inside the Internxt child, so that memory is not
// the measured client's.
std::string read_source() {
  std::ifstream in(source_file(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Bodies over 1 MiB (the uploads' chunks and parts) are read and dropped, not kept.
test::FakeHttpService::Config dropping_uploads() { return {.keep_body_up_to = 1 << 20}; }

// The order matters: the source file must exist before the Internxt child reads it, and the chunk
// must be sealed before the Filen child is forked, because the child serves its own copy. Both
// forks must come before this process starts a thread, since fork carries over only the calling
// thread.
void start_fakes() {
  auto& s = served();
  test::write_random_file(source_file(), kSize, 7);
  // Filen: one sealed chunk stands for each of the 1,024 of a 1 GiB file; uploads are taken
  // and dropped.
  std::string plain(kMiB, '\0');
  // Values run from 0 to 250 and repeat after 251 bytes, as 7 and 251 share no factor.
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 7 % 251);
  const std::string nonce = test::drive_crypto::random_bytes(12);
  // The nonce comes first and the sealed data after it, so a chunk is somewhat longer than 1 MiB.
  s.chunk = nonce + test::drive_crypto::gcm_seal(kChunkKey, nonce, plain);
  s.filen = bench::fork_fake([&](const bench::FakeReady& ready) {
    test::FakeFilen fake(2, dropping_uploads());
    // Size and key must agree with the chunks served below: 1 GiB at 1 MiB each is what makes the
    // download ask for 1,024 of them.
    const json metadata = {{"name", "big.bin"},
                           {"size", kSize},
                           {"key", kChunkKey},
                           {"mime", "application/octet-stream"},
                           {"lastModified", 1}};
    // Region "r", bucket "b" and uuid "big" form the path "/r/b/big/" that is routed below;
    // changing one means changing the route too.
    fake.add_raw_item(fake.root(), false,
                      {{"uuid", "big"},
                       {"metadata", fake.seal(metadata.dump(), test::FakeFilen::Form::V2)},
                       {"bucket", "b"},
                       {"region", "r"},
                       {"version", 2}});
    auto& filen = fake.service();
    // The chunk number after the prefix is ignored, so each request gets the same sealed bytes.
    // `s` refers to the child's own copy.
    filen.route_prefix("GET", "/r/b/big/", [&s](const test::RecordedRequest&) {
      return test::FakeResponse::text(200, s.chunk, "application/octet-stream");
    });
    const auto ok = [](const test::RecordedRequest&) {
      return test::FakeResponse::json(R"({"status":true,"data":{}})");
    };
    filen.route("POST", "/v3/upload", ok);
    filen.route("POST", "/v3/upload/done", ok);
    filen.route("POST", "/v3/search/add", ok);
    // Called after the routes are in place, so the parent does not learn the port of a fake that
    // cannot answer yet.
    ready(fake.port());
  });
  // Internxt: a 1 GiB file to download; parts are taken and dropped.
  s.internxt = bench::fork_fake([](const bench::FakeReady& ready) {
    test::FakeInternxt fake(dropping_uploads());
    fake.add_file(fake.root(), "big.bin", read_source());
    auto& network = fake.service();
    // Takes the parts sent to the URLs handed out further down. Each gets the same fixed ETag.
    network.route_prefix("PUT", "/storage/up", [](const test::RecordedRequest&) {
      return test::FakeResponse::text(200, "", "").with_header("ETag", "\"e\"");
    });
    network.route("POST", "/drive/files",
                  [](const test::RecordedRequest&) { return test::FakeResponse::json("{}", 201); });
    const std::string base = network.base_url();
    network.route_prefix("POST", "/network/v2/buckets/", [base](const test::RecordedRequest& r) {
      // Tested first because the prefix also matches the call that starts an upload, and the
      // finish call carries no part count.
      if (r.path.ends_with("/finish")) return test::FakeResponse::json(R"({"id":"done"})");
      // Reads the number after the first "=" of the query, so the part count has to be the first
      // parameter. 1 GiB in 30 MiB parts gives 35, and the URLs end in 0 to 34.
      const std::size_t parts = std::stoul(r.query.substr(r.query.find('=') + 1));
      json urls = json::array();
      for (std::size_t i = 0; i < parts; ++i) {
        urls.push_back(fmt::format("{}/storage/up/{}", base, i));
      }
      return test::FakeResponse::json(json{{"uploads", {{{"uuid", "u"}, {"urls", urls}}}}}.dump());
    });
    ready(fake.port());
  });
}

// The client's side of the traffic benchmarks: one runtime, one context and two signed-in
// backends, shared by all four. The fakes must already be running, because the constructor
// connects to them.
class Setup {
 public:
  Setup() : runtime_(4, 4), options_(core::options_store_new()) {
    engine::cloud::internxt::set_internxt_app_secret(test::FakeInternxt::kAppSecret);
    // Wired before the first connect, so that the log of a failed sign-in can be read from
    // `events_`.
    events_ = bench::wire_bench_context(ctx_, runtime_, options_);

    core::Server site;
    site.host = "http://127.0.0.1";
    core::Credentials keys;
    keys.logon_type = core::LogonType::Password;
    site.protocol = core::kProtocolFilen;
    site.port = served().filen.port;
    keys.user = test::FakeFilen::kEmail;
    keys.password = test::FakeFilen::kPassword;
    if (run(filen_.connect(ctx_, site, keys)) != CommandResult::Ok) {
      throw std::runtime_error("could not sign in to the Filen fake:\n" + drain_log());
    }
    // `site` and `keys` are reused from the Filen sign-in; the host and the logon type stay the
    // same.
    site.protocol = core::kProtocolInternxt;
    site.port = served().internxt.port;
    keys.user = test::FakeInternxt::kEmail;
    keys.password = test::FakeInternxt::kPassword;
    if (run(internxt_.connect(ctx_, site, keys)) != CommandResult::Ok) {
      throw std::runtime_error("could not sign in to the Internxt fake:\n" + drain_log());
    }
    // Cuts the 1 GiB source into parts, which is slow, so it is done here and not inside a timed
    // run.
    write_curl_configs();
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    // Starts the task on the strand and blocks until it ends; an exception from the task comes out
    // of get(). Not to be called from a runtime thread, which could end up waiting for work that
    // needs that same thread.
    auto future = asio::co_spawn(strand_, std::move(task), asio::use_future);
    return future.get();
  }

  fs::path source() const { return source_file(); }
  fs::path downloaded() const { return dir_.path() / "downloaded"; }

  // Returns the wall-clock seconds of one transfer, and throws with the engine's log if it fails.
  double ours(engine::Backend& backend, bool upload) {
    TransferRequest r;
    r.local_path = (upload ? source() : downloaded()).string();
    r.remote_dir = core::server_path_root(core::ServerType::Unix);
    // Uploads go beside the file that downloads read, never over it.
    r.remote_name = upload ? "up.bin" : "big.bin";
    r.settings.upload = upload;
    const auto started = Clock::now();
    if (run(backend.transfer(ctx_, r)) != CommandResult::Ok) {
      throw std::runtime_error("the transfer failed:\n" + drain_log());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // Runs after the time is taken. It empties the queue, so that the error text of a later
    // transfer holds that transfer's messages alone.
    drain_log();
    return seconds;
  }

  // Wall-clock seconds as in `ours`, with the start of the curl process included.
  double curl(const fs::path& config) {
    const auto started = Clock::now();
    // -f turns an HTTP error status into a failing exit code, so a refused request cannot pass for
    // a quick one. "--stderr -" puts curl's message into the output that the exception quotes.
    const auto [status, output] =
        test::run_program({"curl", "-sS", "--stderr", "-", "-f", "-K", config.string()});
    if (status != 0) throw std::runtime_error(fmt::format("curl failed ({}): {}", status, output));
    return std::chrono::duration<double>(Clock::now() - started).count();
  }

  std::string drain_log() {
    std::string out;
    // Takes events until none is waiting. Log messages are kept, one per line, and events of other
    // kinds are dropped.
    while (auto pair = events_.try_receive()) {
      if (auto* log = std::get_if<engine::LogMessage>(&pair->second)) out += log->text + "\n";
    }
    return out;
  }

  // curl configurations: each request on its own "next" section, one connection for all.
  void write_curl_configs() {
    // The temporary stream closes at the end of the statement, so the file is complete before curl
    // reads it.
    std::ofstream(dir_.path() / "chunk", std::ios::binary) << served().chunk;
    // 34 parts of 30 MiB and a last one of 4 MiB, matching the 35 URLs that the fake gives the
    // backend.
    const auto parts = bench::cut_into_parts(source(), dir_.path() / "parts", 30 * kMiB);
    std::ofstream up(filen_up()), down(filen_down()), parts_up(internxt_up()),
        whole_down(internxt_down());
    const std::string bearer = fmt::format("Authorization: Bearer {}", test::FakeFilen::kApiKey);
    const std::uint64_t chunks = kSize / kMiB;
    for (std::uint64_t n = 0; n < chunks; ++n) {
      // "next" between two requests, not after the last one.
      const char* next = n + 1 < chunks ? "next\n" : "";
      // The empty "Expect:" header stops curl from asking for a 100 Continue before large bodies,
      // a wait that would be added to its time.
      up << fmt::format(
          "url = \"{}\"\nrequest = \"POST\"\nheader = \"{}\"\nheader = \"Expect:\"\n"
          "data-binary = \"@{}\"\noutput = \"/dev/null\"\n{}",
          fake_url(served().filen, fmt::format("/v3/upload?uuid=u&index={}", n)), bearer,
          (dir_.path() / "chunk").string(), next);
      // All 1,024 downloads write to the same file, so 1 GiB is written in total while one chunk
      // stays on disk. The chunks are left sealed.
      down << fmt::format("url = \"{}\"\nheader = \"{}\"\noutput = \"{}\"\n{}",
                          fake_url(served().filen, fmt::format("/r/b/big/{}", n)), bearer,
                          (dir_.path() / "curl-chunk").string(), next);
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // upload-file makes each request a PUT, which is the method the fake routes for
      // "/storage/up".
      parts_up << fmt::format(
          "url = \"{}\"\nheader = \"Expect:\"\nupload-file = \"{}\"\noutput = \"/dev/null\"\n{}",
          fake_url(served().internxt, fmt::format("/storage/up/{}", i)), parts[i].string(),
          i + 1 < parts.size() ? "next\n" : "");
    }
    // A single request, so no "next" is needed. The path must be the one under which the fake
    // stores big.bin.
    whole_down << fmt::format("url = \"{}\"\noutput = \"{}\"\n",
                              fake_url(served().internxt, "/storage/get/net1"),
                              (dir_.path() / "curl-download").string());
  }
  fs::path filen_up() const { return dir_.path() / "filen-up.curl"; }
  fs::path filen_down() const { return dir_.path() / "filen-down.curl"; }
  fs::path internxt_up() const { return dir_.path() / "internxt-up.curl"; }
  fs::path internxt_down() const { return dir_.path() / "internxt-down.curl"; }

  // Declaration order is construction order: `strand_` is made from `runtime_` and has to follow
  // it. Destruction runs backwards, so the backends go before the context, and the context before
  // the runtime.
  test::TempDir dir_{"quillon-bench-drives"};
  engine::EngineRuntime runtime_;
  asio::any_io_executor strand_ = *runtime_.handle()->make_strand();
  core::OptionsPtr options_;
  engine::CommandContext ctx_;
  engine::EngineEventReceiver events_;
  engine::cloud::filen::FilenBackend filen_;
  engine::cloud::internxt::InternxtBackend internxt_;
};

// The fake is forked on first use, while this process has no thread yet (the session's runtime
// starts with the setup), so the benchmarks without traffic run without it.
Setup& setup() {
  // The inner static is reached only after `start_fakes` has returned, which keeps the forks ahead
  // of the runtime's threads. Later calls return the same object without forking again.
  static Setup& instance = []() -> Setup& {
    start_fakes();
    static Setup made;
    return made;
  }();
  return instance;
}

// Each traffic benchmark hands this list to `run_figure`, and `main` passes it to
// `side_by_side_main`.
std::vector<bench::SideBySide> g_figures;

void BM_FilenUpload(benchmark::State& state) {
  // Must come first: the fake's pid, used below to tell the server's CPU time apart, is not set
  // until the setup has run.
  auto& t = setup();
  bench::run_figure(
      state,
      bench::SideBySide("Filen 1 GiB upload in 1,024 sealed chunks", "curl", kSize,
                        served().filen.pid),
      kRounds, [&] { return t.ours(t.filen_, true); }, [&] { return t.curl(t.filen_up()); }, {},
      g_figures);
}
// curl stores the sealed chunks as they come, so the difference between the sides includes the
// decryption.
void BM_FilenDownload(benchmark::State& state) {
  auto& t = setup();
  bench::run_figure(
      state,
      bench::SideBySide("Filen 1 GiB download of 1,024 sealed chunks", "curl", kSize,
                        served().filen.pid),
      kRounds, [&] { return t.ours(t.filen_, false); }, [&] { return t.curl(t.filen_down()); }, {},
      g_figures);
}
void BM_InternxtUpload(benchmark::State& state) {
  auto& t = setup();
  bench::run_figure(
      state,
      bench::SideBySide(
          "Internxt 1 GiB upload in 30 MiB parts (each byte encrypted and hashed with "
          "SHA-256, as Internxt asks; curl sends the parts as they are)",
          "curl", kSize, served().internxt.pid),
      kRounds, [&] { return t.ours(t.internxt_, true); }, [&] { return t.curl(t.internxt_up()); },
      {}, g_figures);
}
void BM_InternxtDownload(benchmark::State& state) {
  // Needed before `served().internxt.pid` is read, as in the other traffic benchmarks.
  auto& t = setup();
  bench::run_figure(
      state, bench::SideBySide("Internxt 1 GiB download", "curl", kSize, served().internxt.pid),
      kRounds, [&] { return t.ours(t.internxt_, false); },
      [&] { return t.curl(t.internxt_down()); }, {}, g_figures);
}

// Neither this nor the two benchmarks after it call `setup`, so running them alone forks no fake
// and writes no 1 GiB file.
void BM_FilenDeriveV2(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        engine::cloud::filen::filen_derive_password_v2("correct horse battery", "salt"));
  }
}
void BM_FilenDeriveV3(benchmark::State& state) {
  for (auto _ : state) {
    // The salt is 32 hex digits, unlike the plain text given to the other derivation.
    benchmark::DoNotOptimize(engine::cloud::filen::filen_derive_password_v3(
        "correct horse battery", "a0b1c2d3e4f5061728394a5b6c7d8e9f"));
  }
}
void BM_FilenMetadataDecrypts(benchmark::State& state) {
  using namespace engine::cloud::filen;
  // The keyring and all 10,000 texts are prepared before the timed loop, so encryption is not part
  // of the figure.
  FilenKeyring keys;
  keys.master_keys.push_back(filen_master_key_new("first master key of the account"));
  std::vector<std::string> sealed;
  for (int i = 0; i < 10'000; ++i) {
    // Name, size and time differ from text to text, so no two plaintexts are equal.
    const auto text = filen_encrypt_metadata(keys, json{{"name", fmt::format("file-{:05}.txt", i)},
                                                        {"size", i},
                                                        {"key", kChunkKey},
                                                        {"lastModified", 1700000000000 + i}}
                                                       .dump());
    sealed.push_back(*text);
  }
  for (auto _ : state) {
    std::size_t opened = 0;
    for (const auto& text : sealed) opened += filen_decrypt_metadata(keys, text) ? 1 : 0;
    // A text that fails to open could return early and make the figure look better, so the run
    // counts as an error unless all of them open.
    if (opened != sealed.size()) state.SkipWithError("a metadata text did not open");
  }
  // Lets the library report texts per second; the number must match the loop that fills `sealed`.
  state.SetItemsProcessed(state.iterations() * 10'000);
}

}  // namespace

// The reported time is the one set by hand during the run, not the library's own clock, which
// would also count the setup and curl's rounds. One iteration suffices because the kRounds rounds
// take place inside it.
BENCHMARK(BM_FilenUpload)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_FilenDownload)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_InternxtUpload)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_InternxtDownload)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_FilenDeriveV2)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FilenDeriveV3)->Unit(benchmark::kMillisecond)->Iterations(3);
// No fixed count: the library picks the number of iterations itself.
BENCHMARK(BM_FilenMetadataDecrypts)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // The first callback is empty because the fakes are forked on first use in `setup`. They are
  // passed by address, as their ports and pids are still unset at this point.
  return quillon::bench::main_with_forked_fakes(
      "bench_e2e_drives", [] {},
      [&] { return quillon::bench::side_by_side_main(argc, argv, "bench_e2e_drives", g_figures); },
      {&served().internxt, &served().filen});
}
