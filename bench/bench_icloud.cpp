// iCloud Drive against the fake of Apple's services, which runs in a process of its own so that
// its CPU time is the server's, side by side with curl sending the same requests with the same
// headers and cookies:
// - a 1 GiB download (the download address from the document service, then the content host);
// - a 1 GiB upload (the upload address, the content streamed from the file, the document update).
// And against a fake in this process:
// - a walk to a folder ten levels deep, cold (a fresh connection) and cached, with the listing
//   requests it sent per level;
// - a full SRP sign-in at 20,000 iterations and at the cap of 10,000,000, whose time is the
//   password key derivation's.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "bench_session.hpp"
#include "engine/cloud/icloud/backend.hpp"
#include "engine/net_test_certs.hpp"
#include "side_by_side.hpp"
#include "support/fake_icloud.hpp"
#include "support/ssh_peer.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace quillon;
using namespace quillon::engine;
using namespace quillon::engine::cloud;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::uint64_t kSize = 1ull << 30;
constexpr int kRounds = 5;
constexpr int kDepth = 10;
constexpr const char* kWebHeaders[] = {
    "Content-Type: application/json", "Origin: https://www.icloud.com",
    "Referer: https://www.icloud.com/",
    "User-Agent: Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, "
    "like Gecko) Version/18.3.1 Safari/605.1.15"};

core::ServerPath path(std::string_view text) {
  return *core::server_path_parse(text, core::ServerType::Unix);
}

// The fake in a child process, started before this process has any thread.
struct Server {
  pid_t pid = 0;
  std::uint16_t apple = 0;
  std::string up_folder;  // the store id of "/up"
  std::string big_file;   // the store id of "/big.bin"
  int keep_alive = -1;    // the child ends when this closes
};

Server& server() {
  static Server s;
  return s;
}

[[noreturn]] void serve(int report, int stop) {
  test::FakeICloud fake({.keep_uploads = false});
  const std::string big = fake.add_generated_file(fake.store().root(), "big.bin", kSize);
  const std::string up = fake.store().add_folder(fake.store().root(), "up");
  const std::string line = fmt::format("{} {} {}\n", fake.site_port(), up, big);
  if (::write(report, line.data(), line.size()) < 0) std::_Exit(1);
  char byte = 0;
  while (::read(stop, &byte, 1) > 0) {
  }
  std::_Exit(0);
}

void start_server() {
  int report[2];
  int stop[2];
  if (::pipe(report) != 0 || ::pipe(stop) != 0) throw std::runtime_error("no pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    ::close(stop[1]);
    serve(report[1], stop[0]);
  }
  ::close(report[1]);
  ::close(stop[0]);
  char text[128] = {};
  const ssize_t n = ::read(report[0], text, sizeof text - 1);
  ::close(report[0]);
  if (n <= 0) throw std::runtime_error("the fake did not start");
  std::istringstream reply(std::string(text, static_cast<std::size_t>(n)));
  Server started{pid, 0, {}, {}, stop[1]};
  reply >> started.apple >> started.up_folder >> started.big_file;
  server() = std::move(started);
}

void stop_server() {
  if (server().pid == 0) return;
  ::close(server().keep_alive);
  int status = 0;
  ::waitpid(server().pid, &status, 0);
}

core::Server site(std::uint16_t port) {
  core::Server site;
  site.protocol = core::kProtocolICloud;
  site.host = "http://127.0.0.1";
  site.port = port;
  return site;
}

core::Credentials credentials() {
  core::Credentials out;
  out.logon_type = core::LogonType::Password;
  out.user = test::FakeICloud::kAppleId;
  out.password = test::FakeICloud::kPassword;
  return out;
}

class Transfers : public bench::BenchSession {
 public:
  Transfers() {
    if (run(backend_.connect(ctx_, site(server().apple), credentials())) != CommandResult::Ok) {
      throw std::runtime_error("could not connect:\n" + drain_log());
    }
  }

  fs::path source() {
    const fs::path file = dir_.path() / "source";
    if (!fs::exists(file)) test::write_random_file(file, kSize, 64);
    return file;
  }
  fs::path downloaded() const { return dir_.path() / "downloaded"; }

  double ours(TransferRequest request) {
    const double seconds = time_operation(
        [&] { return run_keeping_log(backend_.transfer(ctx_, request)) == CommandResult::Ok; });
    drain_log();
    return seconds;
  }
  double upload() {
    TransferRequest r;
    r.local_path = source().string();
    r.remote_dir = path("/up");
    r.remote_name = fmt::format("ours-{}.bin", ++uploads_);
    r.settings.upload = true;
    return ours(r);
  }
  double download() {
    TransferRequest r;
    r.local_path = downloaded().string();
    r.remote_dir = path("/");
    r.remote_name = "big.bin";
    return check(ours(r));
  }

  // curl with the web client's headers (`web`; else the content host's: the user agent and
  // the origin) and the cookies the session holds for the address.
  std::string curl(std::vector<std::string> args, const std::string& url, bool web = true) {
    std::vector<std::string> command = {"curl", "-s", "-S", "-f", "-H", "Expect:"};
    for (const char* header : kWebHeaders) {
      const std::string_view text = header;
      if (web || text.starts_with("Origin") || text.starts_with("User-Agent")) {
        command.insert(command.end(), {"-H", header});
      }
    }
    const std::string cookie = backend_.auth().cookies.header_for(url);
    if (!cookie.empty()) command.insert(command.end(), {"-H", "Cookie: " + cookie});
    command.insert(command.end(), args.begin(), args.end());
    command.push_back(url);
    const auto [status, output] = test::run_program(command);
    if (status != 0) throw std::runtime_error("curl failed: " + output);
    return output;
  }
  double timed(const std::function<void()>& op) {
    const auto started = Clock::now();
    op();
    return std::chrono::duration<double>(Clock::now() - started).count();
  }
  double curl_download() {
    return check(timed([&] {
      const json address = json::parse(curl({}, backend_.docws() +
                                                    "/ws/com.apple.CloudDocs/download/by_id?"
                                                    "document_id=" +
                                                    server().big_file));
      curl({"-o", downloaded().string()}, address.at("data_token").at("url"));
    }));
  }
  double curl_upload() {
    const fs::path file = source();
    return timed([&] {
      const std::string name = fmt::format("curl-{}.bin", ++uploads_);
      const std::string ws = backend_.docws() + "/ws/com.apple.CloudDocs";
      const json address = json::parse(curl({"-X", "POST", "--data-binary",
                                             json{{"content_type", "text/plain"},
                                                  {"filename", name},
                                                  {"size", std::to_string(kSize)},
                                                  {"type", "FILE"}}
                                                 .dump()},
                                            ws + "/upload/web"))[0];
      const json receipt =
          json::parse(curl({"-X", "POST", "-H", "Content-Type: text/plain", "-T", file.string()},
                           address.at("url"), false))
              .at("singleFile");
      const json update{
          {"allow_conflict", true},
          {"btime", 0},
          {"command", "add_file"},
          {"create_short_guid", true},
          {"data", {{"receipt", receipt.at("receipt")}, {"size", receipt.at("size")}}},
          {"document_id", address.at("document_id")},
          {"file_flags", {{"is_executable", true}, {"is_hidden", false}, {"is_writable", true}}},
          {"mtime", 0},
          {"path", {{"path", name}, {"starting_document_id", server().up_folder}}}};
      curl({"-X", "POST", "-o", "/dev/null", "--data-binary", update.dump()},
           ws + "/update/documents");
    });
  }

  double check(double seconds) {
    if (fs::file_size(downloaded()) != kSize) throw std::runtime_error("short download");
    fs::remove(downloaded());
    return seconds;
  }

  test::TempDir dir_{"quillon-bench-icloud"};
  icloud::ICloudDriveBackend backend_;
  int uploads_ = 0;
};

Transfers& transfers() {
  static Transfers instance;
  return instance;
}

std::vector<bench::SideBySide> g_figures;

void BM_Download(benchmark::State& state) {
  auto& t = transfers();
  bench::run_figure(
      state, bench::SideBySide("1 GiB download", "curl", kSize, server().pid), kRounds,
      [&] { return t.download(); }, [&] { return t.curl_download(); }, {}, g_figures);
}

void BM_Upload(benchmark::State& state) {
  auto& t = transfers();
  bench::run_figure(
      state, bench::SideBySide("1 GiB upload", "curl", kSize, server().pid), kRounds,
      [&] { return t.upload(); }, [&] { return t.curl_upload(); }, {}, g_figures);
}

#define SIDE_BY_SIDE(name) \
  BENCHMARK(name)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)
SIDE_BY_SIDE(BM_Download);
SIDE_BY_SIDE(BM_Upload);

// --- Against a fake in this process ---------------------------------------------------------

// The listing requests an operation sent, read from the command lines of its log.
class Local : public bench::BenchSession {
 public:
  explicit Local(test::FakeICloud::Settings settings) : fake_(std::move(settings)) {
    std::string parent = fake_.store().root();
    for (int level = 1; level <= kDepth; ++level) {
      parent = fake_.store().add_folder(parent, fmt::format("level {}", level));
    }
    fake_.store().add_file(parent, "leaf.txt", "leaf");
  }

  template <class T>
  T run_counted(boost::asio::awaitable<T> task, std::size_t& listings) {
    auto future = boost::asio::co_spawn(strand_, engine::run_hosted_command(ctx_, std::move(task)),
                                        boost::asio::use_future);
    auto value = future.get();
    listings = 0;
    while (auto pair = events_.try_receive()) {
      if (auto* log = std::get_if<engine::LogMessage>(&pair->second)) {
        if (log->kind == core::LogKind::Command &&
            log->text.ends_with("/retrieveItemDetailsInFolders")) {
          ++listings;
        }
      }
    }
    return value;
  }

  CommandResult connect(icloud::ICloudDriveBackend& backend) {
    return run(backend.connect(ctx_, site(fake_.site_port()), credentials()));
  }

  test::FakeICloud fake_;
};

std::string deep_path() {
  std::string out;
  for (int level = 1; level <= kDepth; ++level) out += fmt::format("/level {}", level);
  return out;
}

void walk(benchmark::State& state, bool cached) {
  Local local({});
  std::size_t listings = 0;
  for (auto _ : state) {
    icloud::ICloudDriveBackend backend;
    if (local.connect(backend) != CommandResult::Ok) throw std::runtime_error("no connection");
    if (cached)
      local.run_counted(backend.list(local.ctx_, path(deep_path()), "", false, false, false),
                        listings);
    const auto started = Clock::now();
    auto listing = local.run_counted(
        backend.list(local.ctx_, path(deep_path()), "", false, false, false), listings);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    if (!listing || listing->entries.size() != 1) throw std::runtime_error("the walk failed");
  }
  state.counters["listings"] = static_cast<double>(listings);
  state.counters["per level"] = static_cast<double>(listings) / kDepth;
}
void BM_WalkToDepth10Cold(benchmark::State& state) { walk(state, false); }
void BM_WalkToDepth10Cached(benchmark::State& state) { walk(state, true); }
BENCHMARK(BM_WalkToDepth10Cold)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkToDepth10Cached)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

void sign_in(benchmark::State& state) {
  Local local({.iterations = static_cast<std::uint32_t>(state.range(0))});
  for (auto _ : state) {
    icloud::ICloudDriveBackend backend;
    const auto started = Clock::now();
    if (local.connect(backend) != CommandResult::Ok) throw std::runtime_error("no sign-in");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
  }
}
void BM_SignIn(benchmark::State& state) { sign_in(state); }
BENCHMARK(BM_SignIn)->Arg(20000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignIn)->Arg(10000000)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  try {
    start_server();
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_icloud: {}\n", e.what());
    return 1;
  }
  test::process_test_ca();
  const int status = quillon::bench::side_by_side_main(argc, argv, "bench_icloud", g_figures);
  stop_server();
  return status;
}
