#pragma once
// Side-by-side runs of Quillon and a command-line client against the same server. The rounds
// alternate (Quillon, the other, Quillon, ...), so that the load of a shared machine falls on
// both alike; a figure gives the median time of each, the ratio of their throughputs, the load
// average while it ran, the CPU time per GiB of each client and of the server for each, and how
// much Quillon's peak resident size grew.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace quillon::bench {

// User and system CPU seconds of this process (RUSAGE_SELF) or of its waited-for children.
double rusage_seconds(int who);

long peak_rss_kib();

double load_average();

// How a client or a server got its CPU time: a process that does the same work in the same
// pieces makes the same system calls and sleeps as often, whichever road drove it; a round
// that costs it more time for the same counts ran slower (waiting for a CPU, or on a busier
// one), not in more or smaller steps.
struct RunCounts {
  double sleeps = 0;     // voluntary context switches
  double preempted = 0;  // involuntary ones
  double reads = 0;      // read-family system calls (servers only: /proc/PID/io)
  double writes = 0;     // write-family ones
  double cpu_wait = 0;   // seconds spent runnable, waiting for a CPU (servers only)
  // Minor page faults (servers only): memory the process took afresh from the kernel, zeroed,
  // such as a heap that gives its top back and grows again for every request.
  double faults = 0;
};

struct Sample {
  double seconds = 0;
  double client_cpu = 0;
  double server_cpu = 0;
  RunCounts client_counts;
  RunCounts server_counts;
};

RunCounts rusage_counts(int who);

// Runs `run` (which gives the seconds of its operation) and measures it: the CPU time of this
// process (RUSAGE_SELF, the server watch's own taken off) or of the children it waited for
// (RUSAGE_CHILDREN), and the server's, with `overhead` taken off each. The server's processes
// that the run started and that end after it (those of a connection that closed) are waited for
// first, up to 5 seconds: their time counts up to their end.
Sample measure(const std::function<double()>& run, int who, pid_t server,
               const Sample& overhead = {});

double median(std::vector<double> values);

// The median of one field of the samples.
double median_of(const std::vector<Sample>& samples, double Sample::*member);

class SideBySide {
 public:
  // `bytes`: what one run moves (0 for a figure without a size); `server`: the server's pid.
  SideBySide(std::string figure, std::string other, std::uint64_t bytes, pid_t server)
      : figure_(std::move(figure)), other_(std::move(other)), bytes_(bytes), server_(server) {}

  // One round of each. `ours` runs in this process and gives the seconds of its operation;
  // `theirs` runs the other client (waited for) and gives the seconds of its operation, with
  // `their_overhead` (seconds and CPU of a run that does nothing) taken off. `after` runs
  // after each of them, unmeasured (the check of what it moved, the write-back of its file).
  void round(const std::function<double()>& ours, const std::function<double()>& theirs,
             const Sample& their_overhead = {}, const std::function<void()>& after = {});

  double our_median_seconds() const;

  std::string summary() const;

 private:
  std::string figure_;
  std::string other_;
  std::uint64_t bytes_;
  pid_t server_;
  std::vector<Sample> ours_;
  std::vector<Sample> theirs_;
  long rss_before_ = 0;
  long rss_after_ = 0;
  double load_low_ = 0;
  double load_high_ = 0;
};

// `openssl speed -mr` for one algorithm (its words, such as {"-evp", "aes-128-cbc"}) at one
// block size: bytes per second from its "+F" line (the last figure of the line), or 0 when it
// did not run.
double openssl_speed(const std::vector<std::string>& words, std::size_t block);

// Cuts a file into files of `part_size` bytes (the last one shorter) named 00001, 00002, ... in
// `folder`, for a command-line client that sends a file in numbered parts.
std::vector<std::filesystem::path> cut_into_parts(const std::filesystem::path& source,
                                                  const std::filesystem::path& folder,
                                                  std::size_t part_size);

// Runs `rounds` rounds of a figure in a Google Benchmark loop, gives Quillon's median as the
// iteration time, and keeps the figure in `figures` for the summary lines.
template <class State>
void run_figure(State& state, SideBySide figure, int rounds, const std::function<double()>& ours,
                const std::function<double()>& theirs, const Sample& their_overhead,
                std::vector<SideBySide>& figures, const std::function<void()>& after = {}) {
  for (auto _ : state) {
    for (int i = 0; i < rounds; ++i) figure.round(ours, theirs, their_overhead, after);
    state.SetIterationTime(figure.our_median_seconds());
  }
  figures.push_back(std::move(figure));
}

int side_by_side_main(int argc, char** argv, const char* program,
                      const std::vector<SideBySide>& figures);

}  // namespace quillon::bench
