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
                         test::FakeHttpService::Config config = {});
  ~ForkedService();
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
CutFile cut_file(const std::filesystem::path& source, const std::filesystem::path& folder,
                 std::uint64_t part, const char* algorithm);

// A token the fakes accept, valid for long.
std::string bench_token();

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
int run_drive_figures(int argc, char** argv, const char* program, pid_t server,
                      std::vector<Figure> figures);

// Seconds of "openssl dgst" over the file, the library's own figure for a digest.
double openssl_digest_seconds(const std::filesystem::path& file, const char* option);

class DriveBench {
 public:
  DriveBench();

  // Runs an operation on the strand and waits for its value; the log it wrote is dropped.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto value = run_keeping_log(std::move(task));
    drain_log();
    return value;
  }
  // The same, leaving the log for drain_log (a failure's reason).
  template <class T>
  T run_keeping_log(asio::awaitable<T> task) {
    return asio::co_spawn(strand_, std::move(task), asio::use_future).get();
  }
  // The log lines written since the last call, one a line.
  std::string drain_log();

  const engine::CommandContext& ctx() const { return ctx_; }

  // Connects the backend to the fake at `base_url` as a site of `protocol` whose OAuth client
  // is "bench-client", signed in with bench_token(); throws with the log when it fails.
  void connect_drive(engine::Backend& backend, core::Protocol protocol,
                     const std::string& base_url);
  const test::TempDir& dir() const { return dir_; }

  // The 1 GiB source, written once.
  std::filesystem::path source();

  // Seconds of one transfer through the backend, in the folder of those segments.
  double transfer(engine::Backend& backend, bool upload, const std::string& name,
                  std::vector<std::string> folder = {});

  // Lists the folder of those segments once, so that the backend knows its id as a session
  // that browsed there would.
  void visit(engine::Backend& backend, std::vector<std::string> folder);

  // Seconds of one listing through the backend (of the root, or of the folder of those
  // segments), which must give `expected` entries.
  double list(engine::Backend& backend, std::size_t expected, std::vector<std::string> folder = {});

  static core::ServerPath path(std::vector<std::string> segments);
  // The path d1/d2/…/d<depth>.
  static core::ServerPath deep(int depth);

  // Seconds of making `folder`, which exists, so that it is only resolved: on a new connection
  // (`reconnect` makes one, whose cache is empty) when cold, else with the cache filled by an
  // untimed run first. `requests_fit` judges how many requests (`served` counts them) it took.
  double resolve(engine::Backend& backend, const core::ServerPath& folder, bool cold,
                 const std::function<void()>& reconnect, const std::function<std::size_t()>& served,
                 const std::function<bool(std::size_t)>& requests_fit);

  // Seconds of every part's digest and the whole file's, as an upload in parts takes them.
  double digest_parts(std::uint64_t part, engine::crypto::DigestAlgorithm algorithm);

  // curl with the requests given, one group of arguments each, on one connection.
  static double curl(const std::vector<std::vector<std::string>>& requests);

 private:
  engine::EngineRuntime runtime_{4, 4};
  asio::any_io_executor strand_ = *runtime_.handle()->make_strand();
  core::OptionsPtr options_ = core::options_store_new();
  engine::CommandContext ctx_;
  engine::EngineEventReceiver events_;
  test::TempDir dir_{"quillon-drive-bench"};
};

}  // namespace quillon::bench
