#pragma once
// What the side-by-side figures of the OAuth drives (Dropbox, Box, ShareFile) share: a fake
// service in a process of its own (forked before any thread starts, so its memory and CPU are
// not Quillon's), a runtime and command context for the backend, the local files of the
// rounds, and curl run with its requests one after another on one connection ("--next").
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/options.hpp"
#include "core/server.hpp"
#include "engine/backend.hpp"
#include "engine/cloud/oauth.hpp"
#include "engine/cloud/part_digests.hpp"
#include "engine/context.hpp"
#include "engine/events.hpp"
#include "engine/runtime.hpp"
#include "engine/runtime_core.hpp"
#include "side_by_side.hpp"
#include "support/fake_http_service.hpp"
#include "support/ssh_peer.hpp"
#include "support/temp_dir.hpp"

namespace quillon::bench {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

inline constexpr std::uint64_t kGiB = 1ull << 30;
inline constexpr int kRounds = 3;

// The fake service in a child process: `routes` sets it up there; the child ends with this
// process (its end of a pipe closes).
class ForkedService {
 public:
  explicit ForkedService(const std::function<void(test::FakeHttpService&)>& routes,
                         test::FakeHttpService::Config config = {}) {
    int port_pipe[2];
    int life_pipe[2];
    if (::pipe(port_pipe) != 0 || ::pipe(life_pipe) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(port_pipe[0]);
      ::close(life_pipe[1]);
      {
        test::FakeHttpService service(config);
        routes(service);
        const std::uint16_t port = service.port();
        (void)!::write(port_pipe[1], &port, sizeof port);
        char byte;
        while (::read(life_pipe[0], &byte, 1) > 0) {
        }
      }
      ::_exit(0);
    }
    ::close(port_pipe[1]);
    ::close(life_pipe[0]);
    life_ = life_pipe[1];
    std::uint16_t port = 0;
    if (::read(port_pipe[0], &port, sizeof port) != sizeof port) {
      throw std::runtime_error("the fake service did not start");
    }
    ::close(port_pipe[0]);
    base_url_ = fmt::format("http://127.0.0.1:{}", port);
  }
  ~ForkedService() {
    ::close(life_);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& base_url() const { return base_url_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int life_ = -1;
  std::string base_url_;
};

// The file cut into files of `part` bytes in `folder` (00001, 00002, ...), read and written in
// blocks of 1 MiB so that the bench's own peak memory stays where Quillon's is measured; and
// each part's digest ("SHA1", "MD5") with the whole file's.
struct CutFile {
  std::vector<std::filesystem::path> parts;
  std::vector<std::string> digests;  // raw
  std::string whole;                 // raw
};
inline CutFile cut_file(const std::filesystem::path& source, const std::filesystem::path& folder,
                        std::uint64_t part, const char* algorithm) {
  std::filesystem::create_directories(folder);
  CutFile out;
  const EVP_MD* md = EVP_get_digestbyname(algorithm);
  EVP_MD_CTX* whole = EVP_MD_CTX_new();
  EVP_MD_CTX* one = EVP_MD_CTX_new();
  EVP_DigestInit_ex(whole, md, nullptr);
  std::ifstream in(source, std::ios::binary);
  std::vector<char> block(1 << 20);
  auto finish = [&](EVP_MD_CTX* ctx) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx, digest, &size);
    return std::string(reinterpret_cast<const char*>(digest), size);
  };
  for (bool more = true; more;) {
    out.parts.push_back(folder / fmt::format("{:05}", out.parts.size() + 1));
    std::ofstream file(out.parts.back(), std::ios::binary);
    EVP_DigestInit_ex(one, md, nullptr);
    std::uint64_t left = part;
    while (left > 0) {
      in.read(block.data(),
              static_cast<std::streamsize>(std::min<std::uint64_t>(left, block.size())));
      const auto got = static_cast<std::size_t>(in.gcount());
      if (got == 0) {
        more = false;
        break;
      }
      file.write(block.data(), static_cast<std::streamsize>(got));
      EVP_DigestUpdate(one, block.data(), got);
      EVP_DigestUpdate(whole, block.data(), got);
      left -= got;
    }
    if (left == part) {
      file.close();
      std::filesystem::remove(out.parts.back());
      out.parts.pop_back();
      break;
    }
    out.digests.push_back(finish(one));
  }
  out.whole = finish(whole);
  EVP_MD_CTX_free(one);
  EVP_MD_CTX_free(whole);
  return out;
}

// A token the fakes accept, valid for long.
inline std::string bench_token() {
  return engine::cloud::oauth_token_to_json(
      {"bench-access", "bearer", "bench-refresh",
       *engine::cloud::oauth_expiry_text(std::chrono::system_clock::now(), 86400)});
}

// One side-by-side figure: what one run moves (0 for none), each side's run giving its seconds.
struct Figure {
  std::string label;
  std::string other;
  std::uint64_t bytes = 0;
  std::function<double()> ours;
  std::function<double()> theirs;
  pid_t server = 0;  // whose CPU counts as the server's; 0: the program's one server
};

// Registers each figure as a benchmark of kRounds alternating rounds against the service, then
// runs the benchmarks and prints the summary lines.
inline int run_drive_figures(int argc, char** argv, const char* program, pid_t server,
                             std::vector<Figure> figures) {
  static std::vector<SideBySide> done;
  for (auto& figure : figures) {
    const pid_t measured = figure.server != 0 ? figure.server : server;
    benchmark::RegisterBenchmark(
        figure.label.c_str(),
        [figure, measured](benchmark::State& state) {
          run_figure(state, SideBySide(figure.label, figure.other, figure.bytes, measured), kRounds,
                     figure.ours, figure.theirs, {}, done);
        })
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  return side_by_side_main(argc, argv, program, done);
}

// Seconds of "openssl dgst" over the file, the library's own figure for a digest.
inline double openssl_digest_seconds(const std::filesystem::path& file, const char* option) {
  const auto started = Clock::now();
  const auto [status, output] = test::run_program({"openssl", "dgst", option, file.string()});
  if (status != 0) throw std::runtime_error("openssl failed");
  return std::chrono::duration<double>(Clock::now() - started).count();
}

class DriveBench {
 public:
  DriveBench() {
    auto [tx, rx] = engine::make_engine_event_channel();
    events_ = std::move(rx);
    ctx_.options = options_;
    ctx_.events.channel = std::move(tx);
    ctx_.cancel = std::make_shared<engine::CancelSignal>();
    ctx_.cancel_mark = ctx_.cancel->count();
    ctx_.blocking = runtime_.handle()->blocking;
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    auto value = asio::co_spawn(strand_, std::move(task), asio::use_future).get();
    std::vector<engine::EngineEventPair> dropped;
    events_.drain(dropped);
    return value;
  }

  const engine::CommandContext& ctx() const { return ctx_; }
  const test::TempDir& dir() const { return dir_; }

  // The 1 GiB source, written once.
  std::filesystem::path source() {
    const auto path = dir_ / "source.bin";
    if (!std::filesystem::exists(path)) test::write_random_file(path, kGiB, 58);
    return path;
  }

  // Seconds of one transfer through the backend, in the folder of those segments.
  double transfer(engine::Backend& backend, bool upload, const std::string& name,
                  std::vector<std::string> folder = {}) {
    engine::TransferRequest request;
    request.local_path = upload ? source().string() : (dir_ / "ours.bin").string();
    request.remote_dir = core::server_path_root(core::ServerType::Unix);
    request.remote_dir.segments = std::move(folder);
    request.remote_name = name;
    request.settings.upload = upload;
    const auto started = Clock::now();
    if (run(backend.transfer(ctx_, request)) != engine::CommandResult::Ok) {
      throw std::runtime_error("the transfer failed");
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (!upload && std::filesystem::file_size(dir_ / "ours.bin") != kGiB) {
      throw std::runtime_error("the download is incomplete");
    }
    return seconds;
  }

  // Lists the folder of those segments once, so that the backend knows its id as a session
  // that browsed there would.
  void visit(engine::Backend& backend, std::vector<std::string> folder) {
    core::ServerPath path = core::server_path_root(core::ServerType::Unix);
    path.segments = std::move(folder);
    if (!run(backend.list(ctx_, path, "", false, false, false))) {
      throw std::runtime_error("could not list " + core::server_path_display(path));
    }
  }

  // Seconds of one listing through the backend (of the root, or of the folder of those
  // segments), which must give `expected` entries.
  double list(engine::Backend& backend, std::size_t expected,
              std::vector<std::string> folder = {}) {
    const auto started = Clock::now();
    auto listing = run(backend.list(ctx_, path(std::move(folder)), "", true, false, false));
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (!listing || listing->entries.size() != expected) {
      throw std::runtime_error("the listing failed");
    }
    return seconds;
  }

  static core::ServerPath path(std::vector<std::string> segments) {
    core::ServerPath out = core::server_path_root(core::ServerType::Unix);
    out.segments = std::move(segments);
    return out;
  }
  // The path d1/d2/…/d<depth>.
  static core::ServerPath deep(int depth) {
    std::vector<std::string> segments;
    for (int i = 1; i <= depth; ++i) segments.push_back(fmt::format("d{}", i));
    return path(std::move(segments));
  }

  // Seconds of making `folder`, which exists, so that it is only resolved: on a new connection
  // (`reconnect` makes one, whose cache is empty) when cold, else with the cache filled by an
  // untimed run first. `requests_fit` judges how many requests (`served` counts them) it took.
  double resolve(engine::Backend& backend, const core::ServerPath& folder, bool cold,
                 const std::function<void()>& reconnect, const std::function<std::size_t()>& served,
                 const std::function<bool(std::size_t)>& requests_fit) {
    if (cold) {
      reconnect();
    } else if (run(backend.mkdir(ctx_, folder)) != engine::CommandResult::Ok) {
      throw std::runtime_error("resolution");  // the cache filled before the timed run
    }
    const std::size_t before = served();
    const auto started = Clock::now();
    if (run(backend.mkdir(ctx_, folder)) != engine::CommandResult::Ok) {
      throw std::runtime_error("resolution");
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const std::size_t requests = served() - before;
    if (!requests_fit(requests)) {
      throw std::runtime_error(fmt::format("the path took {} requests", requests));
    }
    return seconds;
  }

  // Seconds of every part's digest and the whole file's, as an upload in parts takes them.
  double digest_parts(std::uint64_t part, engine::crypto::DigestAlgorithm algorithm) {
    const auto started = Clock::now();
    auto digests = run(engine::cloud::cloud_digest_parts(ctx_, source(), kGiB, part, algorithm));
    if (!digests) throw std::runtime_error("the digest failed");
    return std::chrono::duration<double>(Clock::now() - started).count();
  }

  // curl with the requests given, one group of arguments each, on one connection.
  static double curl(const std::vector<std::vector<std::string>>& requests) {
    std::vector<std::string> command = {"curl", "-s", "-f"};
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (i > 0) command.insert(command.end(), {"--next", "-s", "-f"});
      command.insert(command.end(), requests[i].begin(), requests[i].end());
    }
    const auto started = Clock::now();
    const auto [status, output] = test::run_program(command);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (status != 0) throw std::runtime_error("curl failed: " + output.substr(0, 300));
    return seconds;
  }

 private:
  engine::EngineRuntime runtime_{4, 4};
  asio::any_io_executor strand_ = *runtime_.handle()->make_strand();
  core::OptionsPtr options_ = core::options_store_new();
  engine::CommandContext ctx_;
  engine::EngineEventReceiver events_;
  test::TempDir dir_{"quillon-drive-bench"};
};

}  // namespace quillon::bench
