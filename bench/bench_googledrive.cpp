// Google Drive against the tests' fake Drive service on loopback, run in a child process so that
// its work is counted as the server's:
// - a 1 GiB resumable upload in 8 MiB chunks and a 1 GiB download, each side by side with curl
//   sending the same requests (the lookup of the name, the session and its chunks with their
//   Content-Range; the lookup and the GET), with the ratio, the CPU per GiB of each side and the
//   server, and the growth of Quillon's peak memory;
// - a folder of 10,000 entries listed (ten pages of 1,000);
// - a path ten folders deep resolved again once cached: the time, and the requests it sent,
//   which must be none.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "bench_session.hpp"
#include "core/server.hpp"
#include "engine/cloud/googledrive/backend.hpp"
#include "engine/cloud/oauth.hpp"
#include "side_by_side.hpp"
#include "support/fake_google_drive.hpp"
#include "support/ssh_peer.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillon;
using namespace quillon::engine;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kSize = std::uint64_t{1} << 30;
constexpr std::uint64_t kChunk = 8 << 20;
constexpr int kRounds = 5;
constexpr int kEntries = 10000;
constexpr int kDepth = 10;
constexpr const char* kToken = "old-access";

// The fake Drive in a process of its own: the 1 GiB file, the big folder and the deep path, with
// uploads counted and not kept. Forked before this process starts any thread.
class ChildDrive {
 public:
  ChildDrive() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(fds[0]);
      serve(fds[1]);
      ::_exit(0);
    }
    ::close(fds[1]);
    std::uint16_t port = 0;
    if (::read(fds[0], &port, sizeof port) != sizeof port) {
      throw std::runtime_error("the fake Drive did not start");
    }
    ::close(fds[0]);
    port_ = port;
  }
  ~ChildDrive() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  [[noreturn]] static void serve(int fd) {
    test::FakeGoogleDrive drive;
    drive.set_keep_uploads(false);
    drive.add_generated_file("root", "big.bin", kSize);
    const std::string big = drive.add_folder("root", "big folder");
    for (int i = 0; i < kEntries; ++i) drive.add_file(big, fmt::format("entry-{:05}", i), "x");
    std::string parent = "root";
    for (int i = 1; i <= kDepth; ++i) parent = drive.add_folder(parent, fmt::format("d{}", i));
    const std::uint16_t port = drive.port();
    if (::write(fd, &port, sizeof port) != sizeof port) ::_exit(1);
    ::close(fd);
    // What the service records is dropped as it goes: a 1 GiB upload is not held.
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      drive.service().clear();
    }
  }

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

class Drive : public bench::BenchSession {
 public:
  explicit Drive(std::uint16_t port) : port_(port) {
    test::write_random_file(source(), kSize, 5);
    parts_ = bench::cut_into_parts(source(), dir_.path() / "parts", kChunk);
    core::Server site;
    site.protocol = core::kProtocolGoogleDrive;
    site.host = "127.0.0.1";
    site.port = port;
    core::server_set_extra_setting(site, "client_id", "bench");
    core::Credentials credentials;
    credentials.password = cloud::oauth_token_to_json({kToken, "Bearer", "", ""});
    if (run(backend_.connect(ctx_, site, credentials)) != CommandResult::Ok) {
      throw std::runtime_error("could not connect to the fake Drive:\n" + drain_log());
    }
    // The cached-path figure counts the requests of a fake in this process.
    std::string parent = "root";
    for (int i = 1; i <= kDepth; ++i) parent = near_.add_folder(parent, fmt::format("d{}", i));
    site.port = near_.port();
    if (run(near_backend_.connect(ctx_, site, credentials)) != CommandResult::Ok) {
      throw std::runtime_error("could not connect to the near fake Drive:\n" + drain_log());
    }
  }

  std::string base() const { return fmt::format("http://127.0.0.1:{}", port_); }
  fs::path source() const { return dir_.path() / "source.bin"; }
  fs::path downloaded() const { return dir_.path() / "downloaded.bin"; }

  double ours(bool upload) {
    return time_transfer(backend_, (upload ? source() : downloaded()).string(), "/",
                         upload ? "up-ours.bin" : "big.bin", upload);
  }

  // The lookup of a name at the top, as the backend asks for it.
  std::string lookup(const std::string& name) const {
    return base() +
           "/drive/v3/files?q=%27root%27+in+parents+and+trashed%3Dfalse+and+%28name%3D%27" + name +
           "%27%29&pageSize=1000&supportsAllDrives=true&includeItemsFromAllDrives=true";
  }
  static std::string curl(std::vector<std::string> args) {
    std::vector<std::string> command = {"curl", "-s", "-f", "-H",
                                        std::string("Authorization: Bearer ") + kToken};
    command.insert(command.end(), args.begin(), args.end());
    const auto [status, output] = test::run_program(command);
    if (status != 0) throw std::runtime_error("curl failed: " + output);
    return output;
  }

  double theirs_upload() {
    const auto started = Clock::now();
    curl({"-o", "/dev/null", lookup("up-curl.bin")});
    const std::string head = curl(
        {"-D", "-", "-o", "/dev/null", "-H", "Content-Type: application/json; charset=UTF-8", "-H",
         "X-Upload-Content-Type: application/octet-stream", "-H",
         fmt::format("X-Upload-Content-Length: {}", kSize), "--data-binary",
         R"({"name":"up-curl.bin","parents":["root"]})",
         base() + "/upload/drive/v3/files?uploadType=resumable&supportsAllDrives=true&fields=id"});
    const std::size_t at = head.find("Location: ");
    if (at == std::string::npos) throw std::runtime_error("no session: " + head);
    const std::string session = head.substr(at + 10, head.find('\r', at) - at - 10);
    std::vector<std::string> chunks;
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < parts_.size(); ++i) {
      const std::uint64_t length = fs::file_size(parts_[i]);
      if (i > 0) {
        chunks.insert(chunks.end(),
                      {"--next", "-s", "-f", "-H", std::string("Authorization: Bearer ") + kToken});
      }
      chunks.insert(chunks.end(), {"-o", "/dev/null", "-H",
                                   fmt::format("Content-Range: bytes {}-{}/{}", offset,
                                               offset + length - 1, kSize),
                                   "-T", parts_[i].string(), session});
      offset += length;
    }
    curl(std::move(chunks));
    return std::chrono::duration<double>(Clock::now() - started).count();
  }

  double theirs_download() {
    const auto started = Clock::now();
    curl({"-o", "/dev/null", lookup("big.bin"), "--next", "-s", "-f", "-H",
          std::string("Authorization: Bearer ") + kToken, "-o", downloaded().string(),
          base() + "/drive/v3/files/id1?alt=media&supportsAllDrives=true"});
    return std::chrono::duration<double>(Clock::now() - started).count();
  }

  std::uint16_t port_;
  test::TempDir dir_{"quillon-bench-drive"};
  std::vector<fs::path> parts_;
  cloud::googledrive::GoogleDriveBackend backend_;
  test::FakeGoogleDrive near_;
  cloud::googledrive::GoogleDriveBackend near_backend_;
};

// The child first, then every thread of this process.
ChildDrive& child() {
  static ChildDrive instance;
  return instance;
}
Drive& drive() {
  static Drive instance(child().port());
  return instance;
}

std::vector<bench::SideBySide> g_figures;

void BM_DriveUpload(benchmark::State& state) {
  auto& d = drive();
  bench::run_figure(
      state,
      bench::SideBySide("1 GiB resumable upload in 8 MiB chunks", "curl", kSize, child().pid()),
      kRounds, [&] { return d.ours(true); }, [&] { return d.theirs_upload(); }, {}, g_figures);
}

void BM_DriveDownload(benchmark::State& state) {
  auto& d = drive();
  const auto check = [&](double seconds) {
    if (fs::file_size(d.downloaded()) != kSize) throw std::runtime_error("short download");
    fs::remove(d.downloaded());
    return seconds;
  };
  bench::run_figure(
      state, bench::SideBySide("1 GiB download", "curl", kSize, child().pid()), kRounds,
      [&] { return check(d.ours(false)); }, [&] { return check(d.theirs_download()); }, {},
      g_figures);
}

void BM_DriveList10000(benchmark::State& state) {
  auto& d = drive();
  const core::ServerPath folder = *core::server_path_parse("/big folder", core::ServerType::Unix);
  for (auto _ : state) {
    auto listing = d.run(d.backend_.list(d.ctx_, folder, "", false, false, false));
    if (!listing || listing->entries.size() != kEntries) {
      state.SkipWithError("the listing failed");
      return;
    }
  }
  state.counters["entries/s"] = benchmark::Counter(
      static_cast<double>(kEntries) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_DrivePathCached(benchmark::State& state) {
  auto& d = drive();
  std::string text;
  for (int i = 1; i <= kDepth; ++i) text += fmt::format("/d{}", i);
  const core::ServerPath deep = *core::server_path_parse(text, core::ServerType::Unix);
  const auto resolve = [&] {
    return d.run([](cloud::googledrive::GoogleDriveBackend& b, CommandContext ctx,
                    core::ServerPath p) -> Task<bool> {
      co_return (co_await b.drive_resolve_folder_id(ctx, p, false)).has_value();
    }(d.near_backend_, d.ctx_, deep));
  };
  if (!resolve()) {
    state.SkipWithError("the path did not resolve");
    return;
  }
  const std::size_t before = d.near_.service().request_count();
  for (auto _ : state) {
    if (!resolve()) state.SkipWithError("the path did not resolve");
  }
  const std::size_t sent = d.near_.service().request_count() - before;
  state.counters["requests"] = static_cast<double>(sent);
  if (sent != 0) state.SkipWithError("a cached path sent requests");
}

BENCHMARK(BM_DriveUpload)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_DriveDownload)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_DriveList10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrivePathCached)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  child();
  return bench::side_by_side_main(argc, argv, "bench_googledrive", g_figures);
}
