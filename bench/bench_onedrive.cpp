// OneDrive against the Graph fake, which runs in a process of its own so that its CPU time is
// the server's, side by side with curl sending the same requests:
// - a 1 GiB upload through an upload session in 10 MiB parts (curl: the session, then every part
//   with its Content-Range, one after another on one connection);
// - a 1 GiB download (the item's content, redirected to the content host);
// - a 10,000-entry listing in 10 pages of 1,000.
// And without traffic: the name codec over 100,000 names both ways, and a deep path below a
// shared folder resolved to its URL from the record of remote folders.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "bench_session.hpp"
#include "engine/cloud/onedrive/backend.hpp"
#include "engine/cloud/onedrive/items.hpp"
#include "engine/cloud/onedrive/names.hpp"
#include "engine/net_test_certs.hpp"
#include "forked_fake.hpp"
#include "side_by_side.hpp"
#include "support/fake_onedrive.hpp"
#include "support/ssh_peer.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace quillon;
using namespace quillon::engine;
using namespace quillon::engine::cloud;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kSize = 1ull << 30;
// Has to agree with the chunk_size of "10" given to the backend, or the two sides would send
// different parts. 1 GiB is not a multiple of it: curl sends 102 full parts and a last one of 4
// MiB, 103 in all.
constexpr std::uint64_t kPart = 10ull << 20;
constexpr int kEntries = 10000;
constexpr int kRounds = 5;
const std::string kBearer =
    std::string("Authorization: Bearer ") + test::FakeOneDrive::kAccessToken;

// The fake in a child process, started before this process has any thread.
bench::ForkedFake& server() {
  // A function-local static keeps one address for the whole run, so main can take the pointer
  // first and start_server can fill the object in later by assignment.
  static bench::ForkedFake s;
  return s;
}

void start_server() {
  server() = bench::fork_fake([](const bench::FakeReady& ready) {
    // The page size matches the $top=1000 and the step of curl_list, so both sides fetch the
    // 10,000 entries in ten pages.
    test::FakeOneDrive fake({.page_size = 1000, .keep_uploads = false});
    fake.add_generated_file("root", "big.bin", kSize);
    fake.drive().add_folder("root", "up");
    const std::string many = fake.drive().add_folder("root", "many");
    for (int i = 0; i < kEntries; ++i) {
      fake.drive().add_file(many, fmt::format("photo-{:05}.jpg", i), "");
    }
    // The port is reported only once the whole tree exists, so no request can meet a half-filled
    // folder.
    ready(fake.graph().port());
  });
}

// One signed-in backend together with the curl commands that mirror it. Both sides share the fake
// and the local files, so the uploads go to different names (ours.bin and curl.bin) and the
// downloads take turns with a single target path.
class OneDrive : public bench::BenchSession {
 public:
  OneDrive() {
    core::Server site;
    site.protocol = core::kProtocolOneDrive;
    // The host carries scheme, address and port in one string, which is why the separate port
    // stays 0.
    site.host = origin();
    site.port = 0;
    core::server_set_extra_setting(site, "client_id", "quillon-bench");
    core::server_set_extra_setting(site, "chunk_size", "10");
    core::Credentials credentials;
    credentials.logon_type = core::LogonType::Password;
    // The password field carries the token reply as JSON text. The doubled braces are fmt's way of
    // writing single ones.
    credentials.password = fmt::format(R"({{"access_token":"{}","token_type":"Bearer"}})",
                                       test::FakeOneDrive::kAccessToken);
    if (run(backend_.connect(ctx_, site, credentials)) != CommandResult::Ok) {
      throw std::runtime_error("could not connect:\n" + drain_log());
    }
  }

  std::string origin() const { return fmt::format("http://127.0.0.1:{}", server().port); }
  // Addresses an item by path, with a colon on either side of it: item("big.bin", "/content") ends
  // in root:/big.bin:/content.
  std::string item(std::string_view path, std::string_view suffix) const {
    return fmt::format("{}/v1.0/drives/{}/root:/{}:{}", origin(), test::FakeOneDrive::kDriveId,
                       path, suffix);
  }
  // The file the uploads send, and its parts for curl: made by the first upload.
  fs::path source() {
    const fs::path path = dir_.path() / "source";
    // An empty parts_ means that nothing has been written yet, so the 1 GiB file is made and cut
    // once and later rounds reuse it.
    if (parts_.empty()) {
      test::write_random_file(path, kSize, 57);
      parts_ = bench::cut_into_parts(path, dir_.path() / "parts", kPart);
    }
    return path;
  }
  fs::path downloaded() const { return dir_.path() / "downloaded"; }

  // source() is evaluated as an argument, before time_transfer starts, so making the file is not
  // part of the measured time.
  double upload() { return time_transfer(backend_, source().string(), "/up", "ours.bin", true); }
  double download() {
    return check(time_transfer(backend_, downloaded().string(), "/", "big.bin", false, kSize));
  }
  double list() { return time_listing(backend_, "/many", kEntries); }

  std::string curl(std::vector<std::string> args) {
    // With -f an HTTP error becomes a non-zero exit status, which is turned into an exception
    // below. The empty Expect header stops curl from asking for a 100-continue and waiting before
    // it sends a large body.
    std::vector<std::string> command = {"curl", "-s", "-f", "-H", "Expect:"};
    command.insert(command.end(), args.begin(), args.end());
    const auto [status, output] = test::run_program(command);
    if (status != 0) throw std::runtime_error("curl failed: " + output);
    return output;
  }
  double timed(const std::function<void()>& op) {
    const auto started = Clock::now();
    op();
    return std::chrono::duration<double>(Clock::now() - started).count();
  }
  double curl_upload() {
    return timed([&] {
      const std::string body =
          R"({"item":{"@microsoft.graph.conflictBehavior":"replace","fileSystemInfo":)"
          R"({"createdDateTime":"2024-05-01T08:30:00.000Z",)"
          R"("lastModifiedDateTime":"2024-05-01T08:30:00.000Z"}}})";
      // The reply is needed as text here, so this call has no -o: the upload URL is read from its
      // JSON.
      const auto reply = nlohmann::json::parse(
          curl({"-X", "POST", "-H", kBearer, "-H", "Content-Type: application/json",
                "--data-binary", body, item("up/curl.bin", "/createUploadSession")}));
      const std::string url = reply.at("uploadUrl");
      // Fills parts_ if no upload has done so; after upload() has run it only returns the path and
      // adds no file work to the timing.
      source();
      std::vector<std::string> send;
      std::uint64_t offset = 0;
      for (const auto& part : parts_) {
        const std::uint64_t length = fs::file_size(part);
        // Options such as -H and -T end at --next, so each part repeats its own set, while all
        // parts still go through one curl process that can reuse its connection.
        if (!send.empty()) send.push_back("--next");
        // The range's end is inclusive, hence the - 1: the first part is bytes
        // 0-10485759/1073741824, the last 1069547520-1073741823/1073741824. The bearer header is
        // left out because the upload URL carries its own authorization.
        send.insert(send.end(), {"-s", "-f", "-H", "Expect:", "-o", "/dev/null", "-H",
                                 fmt::format("Content-Range: bytes {}-{}/{}", offset,
                                             offset + length - 1, kSize),
                                 "-T", part.string(), url});
        offset += length;
      }
      curl(std::move(send));
    });
  }
  double curl_download() {
    return check(timed([&] {
      // curl is not told to follow the redirect; it prints the target, which becomes the return
      // value. The second call then fetches that URL without the bearer header.
      const std::string location = curl(
          {"-o", "/dev/null", "-w", "%{redirect_url}", "-H", kBearer, item("big.bin", "/content")});
      curl({"-o", downloaded().string(), location});
    }));
  }
  double curl_list() {
    return timed([&] {
      std::vector<std::string> args = {"-H", kBearer};
      // The first page has no token, the others run from 1000 to 9000. Each URL needs its own -o,
      // since curl pairs outputs with URLs one by one.
      for (int skip = 0; skip < kEntries; skip += 1000) {
        std::string url = item("many", "/children") + "?$top=1000";
        if (skip > 0) url += fmt::format("&$skiptoken={}", skip);
        args.insert(args.end(), {"-o", "/dev/null", url});
      }
      curl(std::move(args));
    });
  }

  // Takes a time that has already been measured, so neither the size check nor the removal counts.
  // Removing the file makes each round write it anew; a leftover could otherwise pass for a
  // finished download.
  double check(double seconds) {
    if (fs::file_size(downloaded()) != kSize) throw std::runtime_error("short download");
    fs::remove(downloaded());
    return seconds;
  }

  // Declared before backend_, so it is destroyed after it and the directory outlives the backend
  // that reads and writes there.
  test::TempDir dir_{"quillon-bench-onedrive"};
  std::vector<fs::path> parts_;
  onedrive::OneDriveBackend backend_;
};

// Built by the first benchmark that asks for it, which signs in then; the fake must be running by
// that time because the constructor uses its port.
OneDrive& onedrive_bench() {
  static OneDrive instance;
  return instance;
}

std::vector<bench::SideBySide> g_figures;

void BM_UploadInSessionParts(benchmark::State& state) {
  auto& t = onedrive_bench();
  bench::run_figure(
      state, bench::SideBySide("1 GiB upload in 10 MiB session parts", "curl", kSize, server().pid),
      kRounds, [&] { return t.upload(); }, [&] { return t.curl_upload(); }, {}, g_figures);
}

void BM_Download(benchmark::State& state) {
  auto& t = onedrive_bench();
  bench::run_figure(
      state, bench::SideBySide("1 GiB download", "curl", kSize, server().pid), kRounds,
      [&] { return t.download(); }, [&] { return t.curl_download(); }, {}, g_figures);
}

void BM_Listing(benchmark::State& state) {
  auto& t = onedrive_bench();
  // The byte count is 0 because a listing has no payload size to set against its time.
  bench::run_figure(
      state, bench::SideBySide("10,000-entry listing in 10 pages", "curl", 0, server().pid),
      kRounds, [&] { return t.list(); }, [&] { return t.curl_list(); }, {}, g_figures);
}

// The rounds are run inside run_figure, so one iteration is enough; without the fixed count the
// library would choose its own and repeat the gigabyte transfers. Manual time reports what the
// body sets instead of the elapsed time.
#define SIDE_BY_SIDE(name) \
  BENCHMARK(name)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)
SIDE_BY_SIDE(BM_UploadInSessionParts);
SIDE_BY_SIDE(BM_Download);
SIDE_BY_SIDE(BM_Listing);

// Names as people give them, with a share of those OneDrive cannot store as they are.
std::vector<std::string> names(std::size_t count) {
  const std::vector<std::string> pieces = {"Report", " ", "2024", "-", "final",  ".",      "docx",
                                           ":",      "?", "~",    "é", "\u201b", "\uff0e", "*"};
  // The fixed seed gives the same names on every run with the same standard library, so results
  // can be compared.
  std::mt19937 random(57);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(2, 8);
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string name;
    for (int n = length(random); n > 0; --n) name += pieces[pick(random)];
    out.push_back(std::move(name));
  }
  return out;
}

void BM_NameCodec100k(benchmark::State& state) {
  const auto all = names(100000);
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& name : all) {
      const std::string stored = onedrive::onedrive_encode_name(name);
      // The decoded length goes into a sum that DoNotOptimize keeps alive, so neither conversion
      // can be dropped as unused. Whether the name comes back unchanged is not checked here.
      bytes += onedrive::onedrive_decode_name(stored).size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  // A rate counter is divided by the measured time: 20 iterations in 2 seconds would show
  // 1,000,000 names/s.
  state.counters["names/s"] = benchmark::Counter(100000.0 * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NameCodec100k)->Unit(benchmark::kMillisecond);

// A path twelve folders below a shared folder, among a thousand recorded folders.
void BM_CachedDeepPath(benchmark::State& state) {
  onedrive::RemoteFolders remote;
  // These records carry no remote reference; only Shared/Team below does, and it is a prefix of
  // the path being resolved.
  for (int i = 0; i < 1000; ++i) {
    remote.put({fmt::format("Folder {}", i)}, std::nullopt);
  }
  remote.put({"Shared", "Team"}, onedrive::RemoteRef{"b!Sharer", "01ABCDEF"});
  std::vector<std::string> path = {"Shared", "Team"};
  for (int i = 0; i < 12; ++i) path.push_back(fmt::format("level {}", i));
  // The colon cannot be stored in a OneDrive name and also delimits paths in item URLs, so this
  // last of 15 segments gives the encoding work to do.
  path.push_back("report: final.docx");
  const onedrive::DriveAddress drive{"https://graph.microsoft.com/v1.0", "b!Own", false};
  for (auto _ : state) {
    benchmark::DoNotOptimize(onedrive::onedrive_item_url(drive, remote, path, "/content"));
  }
}
BENCHMARK(BM_CachedDeepPath);

}  // namespace

int main(int argc, char** argv) {
  return bench::main_with_forked_fakes("bench_onedrive", start_server,
                                       [&] {
                                         // This runs in the callback and not ahead of the call, so
                                         // that nothing here comes before the fork.
                                         test::process_test_ca();
                                         return quillon::bench::side_by_side_main(
                                             argc, argv, "bench_onedrive", g_figures);
                                       },
                                       {&server()});
}
