// Google Cloud Storage against a fake of its JSON API served from a child process, side by
// side with curl sending the same requests, rounds alternating:
// - a 1 GiB upload through a resumable session in 64 chunks of 16 MiB (curl starts the session
//   and puts the same chunks with their Content-Range);
// - a 1 GiB download;
// - the listing of a folder of 10,000 and of 100,000 objects in pages of 1,000: the time per
//   entry stays the same (the last line gives both and their ratio).
// The last lines give each ratio (curl time / Quillon time) with the CPU time of each side and
// of the server.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "bench_session.hpp"
#include "core/server_path.hpp"
#include "engine/cloud/gcs/backend.hpp"
#include "fake_service_process.hpp"
#include "side_by_side.hpp"
#include "support/rsa_keys.hpp"
#include "support/ssh_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/wire_text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillon;
using namespace quillon::engine;
using namespace quillon::engine::cloud;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Decimal 1,073,741,824 bytes. With kChunk at 16,777,216 this divides evenly into 64 chunks, so
// the last chunk is as long as the others.
constexpr std::uint64_t kSize = 1ull << 30;
constexpr std::uint64_t kChunk = 16ull << 20;
constexpr int kRounds = 5;
// The fake cuts its listings by this number and ignores any page size a request asks for, giving
// 10 pages for the small folder and 100 for the large one.
constexpr int kPage = 1000;

// Gives the first match. A missing parameter and an empty one both come back as an empty string,
// which the listing route relies on to recognise a request for the first page.
std::string query_value(const test::RecordedRequest& r, const std::string& name) {
  for (const auto& [key, value] : test::query_pairs(r.query)) {
    if (key == name) return value;
  }
  return {};
}

// The pages of a folder of `count` objects named {folder}/obj-NNNNNN, with sizes and times.
std::vector<std::string> listing_pages(const std::string& folder, int count) {
  std::vector<std::string> pages;
  for (int first = 0; first < count; first += kPage) {
    json items = json::array();
    for (int i = first; i < first + kPage && i < count; ++i) {
      // The number is padded to six digits so that name order is also numeric order. The last
      // object of the small folder is many10k/obj-009999.jpg with a size of 10999, sent as a
      // string.
      items.push_back({{"name", fmt::format("{}/obj-{:06}.jpg", folder, i)},
                       {"size", std::to_string(1000 + i)},
                       {"updated", "2023-11-14T22:13:20.000Z"},
                       {"metadata",
                        {{"goog-reserved-file-mtime", "1700000000"},
                         {"mtime", "2023-11-14T22:13:20.123456700Z"}}}});
    }
    json page = {{"items", items}, {"kind", "storage#objects"}};
    // Each token names the index of the page that follows: page 0 carries p1. For 10,000 objects
    // the page starting at 9000 fails the test, so it has no token and the listing ends there.
    if (first + kPage < count) page["nextPageToken"] = fmt::format("p{}", first / kPage + 1);
    pages.push_back(page.dump());
  }
  return pages;
}

// The fake service: a token, the probe, sessions taking chunks (their bytes dropped), a
// generated object to download, and the two folders' pages.
void serve(test::FakeHttpService& service) {
  struct State {
    // Guards sessions and next. The folders are filled before the routes are registered and only
    // read afterwards, so the listing route takes no lock.
    std::mutex mutex;
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> sessions;  // received, total
    std::size_t next = 1;
    std::map<std::string, std::vector<std::string>> folders;
  };
  // Shared, because the route handlers that capture it go on using it after this function has
  // returned.
  auto state = std::make_shared<State>();
  state->folders["many10k"] = listing_pages("many10k", 10000);
  state->folders["many100k"] = listing_pages("many100k", 100000);
  const std::string base = service.base_url();
  service.route("POST", "/token", [](const test::RecordedRequest&) {
    return test::FakeResponse::json(R"({"access_token":"bench","expires_in":3600})");
  });
  service.route("GET", "/storage/v1/b/bench/o", [state](const test::RecordedRequest& r) {
    const std::string prefix = query_value(r, "prefix");
    // A prefix of "many10k/" gives "many10k", and one without a slash is used whole. An unknown or
    // empty folder name is answered with an object that has no items, not with an error.
    const std::string folder = prefix.substr(0, prefix.find('/'));
    const auto found = state->folders.find(folder);
    if (found == state->folders.end()) return test::FakeResponse::json("{}");
    const std::string token = query_value(r, "pageToken");
    // "p3" becomes index 3. A token past the last page makes at() throw below.
    const std::size_t page = token.empty() ? 0 : std::stoul(token.substr(1));
    return test::FakeResponse::json(found->second.at(page));
  });
  service.route("GET", "/storage/v1/b/bench/o/big.bin",
                [](const test::RecordedRequest&) { return test::FakeResponse::generated(kSize); });
  service.route("POST", "/upload/storage/v1/b/bench/o",
                [state, base](const test::RecordedRequest& r) {
                  // Handlers may run at the same time, so taking a number and storing its session
                  // happen under one lock.
                  std::lock_guard lock(state->mutex);
                  const std::string id = fmt::format("s{}", state->next++);
                  // The total comes from the header of the starting request, so a client must send
                  // X-Upload-Content-Length. It decides later which chunk completes the session.
                  state->sessions[id] = {0, std::stoull(*r.header("X-Upload-Content-Length"))};
                  return test::FakeResponse::json("{}").with_header("Location",
                                                                    base + "/upload/session/" + id);
                });
  service.route_prefix("PUT", "/upload/session/",
                       [state, &service](const test::RecordedRequest& r) {
                         service.clear();  // the chunks' bytes are not kept
                         std::lock_guard lock(state->mutex);
                         // 16 is the length of "/upload/session/", which leaves the id, such as
                         // "s1". An id that was never handed out makes at() throw.
                         auto& [received, total] = state->sessions.at(r.path.substr(16));
                         // Progress is counted from body lengths alone, as Content-Range is not
                         // looked at. The first chunk brings this to 16777216 and is answered 308
                         // with "bytes=0-16777215"; the 64th reaches the total and gets the final
                         // answer.
                         received += r.body.size();
                         if (received >= total) return test::FakeResponse::json("{}");
                         return test::FakeResponse::text(308, "", "text/plain")
                             .with_header("Range", fmt::format("bytes=0-{}", received - 1));
                       });
}

bench::FakeServiceProcess& server() {
  static bench::FakeServiceProcess process(serve);
  return process;
}

// One connected backend, its temporary folder and the cut chunks, shared by all the benchmarks.
// Quillon and curl thus work from the same source bytes.
class Transfers : public bench::BenchSession {
 public:
  Transfers() {
    test::write_random_file(source(), kSize, 5);
    // The chunks are cut once here so that curl can send each as a whole file, and the cutting
    // stays out of its measured time.
    chunks_ = bench::cut_into_parts(source(), dir_.path() / "chunks", kChunk);
    // token_uri here and the endpoint setting below both point at the fake. Its token route hands
    // out "bench" whatever it is sent, the same token curl puts in its own header.
    test::write_file(dir_.path() / "key.json",
                     json{{"type", "service_account"},
                          {"client_email", "bench@quillon.iam.gserviceaccount.com"},
                          {"private_key", test::rsa_test_key_pem(test::RsaPemForm::Pkcs8)},
                          {"token_uri", server().base_url() + "/token"}}
                         .dump());
    core::Server site;
    site.protocol = core::kProtocolGcs;
    core::server_set_extra_setting(site, "endpoint", server().base_url());
    core::server_set_extra_setting(site, "service_account_file",
                                   (dir_.path() / "key.json").string());
    core::server_set_extra_setting(site, "bucket", "bench");
    core::Credentials credentials;
    credentials.logon_type = core::LogonType::Password;
    if (run(backend_.connect(ctx_, site, credentials)) != CommandResult::Ok) {
      throw std::runtime_error("could not connect:\n" + drain_log());
    }
  }

  fs::path source() const { return dir_.path() / "source"; }
  fs::path downloaded() const { return dir_.path() / "downloaded"; }

  double ours(bool upload, std::string name) {
    return time_transfer(backend_, (upload ? source() : downloaded()).string(), "/",
                         std::move(name), upload);
  }

  static std::string curl(std::vector<std::string> args) {
    // An empty "Expect:" removes that header, so curl does not wait for a 100 Continue before
    // sending a large body.
    std::vector<std::string> command = {
        "curl", "-s", "-f", "-H", "Expect:", "-H", "Authorization: Bearer bench"};
    command.insert(command.end(), args.begin(), args.end());
    const auto [status, output] = test::run_program(command);
    if (status != 0) throw std::runtime_error("curl failed: " + output);
    return output;
  }

  // curl starting a session with the object's description, then putting the same chunks.
  double time_curl_upload() {
    // The clock covers both curl runs and the reading of the session address between them, since a
    // resumable upload needs all of these steps.
    const auto started = Clock::now();
    const fs::path head = dir_.path() / "head.txt";
    curl(
        {"-D", head.string(), "-o", "/dev/null", "-H",
         "Content-Type: application/json; charset=UTF-8", "-H",
         fmt::format("X-Upload-Content-Length: {}", kSize), "--data-binary",
         R"({"metadata":{"goog-reserved-file-mtime":"1700000000","mtime":"2023-11-14T22:13:20.000000000Z"},"name":"curl.bin"})",
         server().base_url() + "/upload/storage/v1/b/bench/o?uploadType=resumable"});
    std::ifstream in(head);
    std::string line;
    std::string location;
    while (std::getline(in, line)) {
      if (line.starts_with("Location: ")) location = test::trim(line.substr(10));
    }
    while (!location.empty() && (location.back() == '\r')) location.pop_back();
    std::vector<std::string> puts;
    std::uint64_t offset = 0;
    for (const auto& chunk : chunks_) {
      const std::uint64_t length = fs::file_size(chunk);
      // curl's --next starts a fresh set of options for the next request, so the headers have to
      // be given again. The first chunk gets them from curl() itself.
      if (!puts.empty()) {
        puts.insert(puts.end(),
                    {"--next", "-s", "-H", "Expect:", "-H", "Authorization: Bearer bench"});
      }
      // Both ends of the range are inclusive: the second chunk is "bytes
      // 16777216-33554431/1073741824".
      puts.insert(puts.end(),
                  {"-o", "/dev/null", "-T", chunk.string(), "-H",
                   fmt::format("Content-Range: bytes {}-{}/{}", offset, offset + length - 1, kSize),
                   location});
      offset += length;
    }
    // All chunks go through a single curl process, which can reuse its connection and pays its
    // start-up cost once.
    curl(std::move(puts));
    return std::chrono::duration<double>(Clock::now() - started).count();
  }

  double time_curl_download() {
    const auto started = Clock::now();
    curl({"-o", downloaded().string(),
          server().base_url() + "/storage/v1/b/bench/o/big.bin?alt=media"});
    return std::chrono::duration<double>(Clock::now() - started).count();
  }

  double list(const std::string& folder, std::size_t count) {
    const auto path = *core::server_path_parse("/" + folder, core::ServerType::Unix);
    const double seconds = time_operation([&] {
      auto listing = run_keeping_log(backend_.list(ctx_, path, "", false, false, false));
      // Comparing the count means that a listing which stopped after an early page does not pass
      // as a success.
      return listing && listing->entries.size() == count;
    });
    // The log kept during the listing is emptied only after the time has been taken.
    drain_log();
    return seconds;
  }

  test::TempDir dir_{"quillon-bench-gcs"};
  std::vector<fs::path> chunks_;
  gcs::GcsBackend backend_;
};

// Built on the first call. Each benchmark calls this before it measures, so writing the source
// file and connecting are not timed.
Transfers& transfers() {
  static Transfers instance;
  return instance;
}

std::vector<bench::SideBySide> g_figures;

void BM_ResumableUpload(benchmark::State& state) {
  auto& t = transfers();
  bench::run_figure(
      state,
      bench::SideBySide("GCS 1 GiB resumable upload in 64 chunks of 16 MiB", "curl", kSize,
                        server().pid()),
      kRounds, [&] { return t.ours(true, "ours.bin"); }, [&] { return t.time_curl_upload(); }, {},
      g_figures);
}

void BM_Download(benchmark::State& state) {
  auto& t = transfers();
  // Runs after the seconds were measured, so neither step counts. Removing the file makes every
  // round create it anew, and a leftover from the other side cannot satisfy the size test.
  const auto check = [&](double seconds) {
    if (fs::file_size(t.downloaded()) != kSize) throw std::runtime_error("short download");
    fs::remove(t.downloaded());
    return seconds;
  };
  bench::run_figure(
      state, bench::SideBySide("GCS 1 GiB download", "curl", kSize, server().pid()), kRounds,
      [&] { return check(t.ours(false, "big.bin")); },
      [&] { return check(t.time_curl_download()); }, {}, g_figures);
}

// Seconds per entry, in the order the listings ran: 10,000 objects first, then 100,000. main
// relies on that order.
std::vector<double> g_list_seconds;

void BM_Listing(benchmark::State& state) {
  auto& t = transfers();
  const auto count = static_cast<std::size_t>(state.range(0));
  // Only these two folders exist in the fake, so a new Arg below also needs its own folder in
  // serve() and a case here.
  const std::string folder = count == 10000 ? "many10k" : "many100k";
  std::vector<double> seconds;
  for (auto _ : state) {
    seconds.push_back(t.list(folder, count));
    state.SetIterationTime(seconds.back());
  }
  // The median over the iterations keeps one slow listing from shifting the figure. A median of
  // 0.05 s for 10,000 entries would store 5 us, or 200,000 entries/s.
  g_list_seconds.push_back(bench::median(seconds) / static_cast<double>(count));
  state.counters["entries/s"] = 1.0 / g_list_seconds.back();
}

// One iteration is enough, because the kRounds rounds take place inside run_figure.
#define TRANSFER_BENCH(name) \
  BENCHMARK(name)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)
TRANSFER_BENCH(BM_ResumableUpload);
TRANSFER_BENCH(BM_Download);
BENCHMARK(BM_Listing)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  server();  // forks before any thread starts
  const int status = quillon::bench::side_by_side_main(argc, argv, "bench_gcs", g_figures);
  // Holds only when both listing sizes ran exactly once. If a filter left one out, there would be
  // no ratio to print.
  if (g_list_seconds.size() == 2) {
    fmt::print(
        "GCS listing: {:.2f} us per entry at 10,000 objects, {:.2f} us at 100,000, ratio "
        "{:.2f} (1.00 is linear); load average {:.1f}\n",
        g_list_seconds[0] * 1e6, g_list_seconds[1] * 1e6, g_list_seconds[1] / g_list_seconds[0],
        quillon::bench::load_average());
  }
  return status;
}
