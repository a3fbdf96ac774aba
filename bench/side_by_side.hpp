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
inline double rusage_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

inline long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

inline double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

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

inline RunCounts rusage_counts(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  RunCounts c;
  c.sleeps = static_cast<double>(usage.ru_nvcsw);
  c.preempted = static_cast<double>(usage.ru_nivcsw);
  return c;
}

// The CPU time a server's processes spend while it is watched: each process's own user and
// system time, as last seen. Its ancestors' children's counters would miss some: a process whose
// parent ends without waiting for it is reaped by init (vsftpd's session process waits for one
// of its two children and leaves its TLS helper to init), so its time reaches no process of the
// tree. Live processes are read every 10 ms and the whole process table every 200 ms for new
// ones, on a thread whose own CPU time the watch gives too, for taking off this process's. The
// processes' run counts are kept as last seen alike.
class ServerCpuWatch {
 public:
  explicit ServerCpuWatch(pid_t root) : root_(root) {
    if (root_ <= 0) return;
    scan(true);
    thread_ = std::thread([this] {
      for (int i = 1; !stop_.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::lock_guard lock(mutex_);
        if (i % 20 == 0) {
          scan(false);
        } else {
          poll_live();
        }
      }
    });
  }
  ServerCpuWatch(const ServerCpuWatch&) = delete;
  ServerCpuWatch& operator=(const ServerCpuWatch&) = delete;
  ~ServerCpuWatch() { stop(); }

  // The server's processes alive now.
  int live() {
    const std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& [key, p] : processes_) n += p.alive ? 1 : 0;
    return n;
  }

  // Ends the watch (a last full read first): the server's CPU seconds since it began.
  double stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
      scan(false);
    }
    double seconds = 0;
    for (const auto& [key, p] : processes_) seconds += p.last - p.first;
    return seconds / tick();
  }
  // What the server's processes did since the watch began (after stop).
  RunCounts counts() const {
    RunCounts c;
    for (const auto& [key, p] : processes_) {
      c.sleeps += p.counts_last.sleeps - p.counts_first.sleeps;
      c.preempted += p.counts_last.preempted - p.counts_first.preempted;
      c.reads += p.counts_last.reads - p.counts_first.reads;
      c.writes += p.counts_last.writes - p.counts_first.writes;
      c.cpu_wait += p.counts_last.cpu_wait - p.counts_first.cpu_wait;
      c.faults += p.counts_last.faults - p.counts_first.faults;
    }
    return c;
  }
  // The CPU seconds the watch's thread has spent so far (0 once stopped).
  double own_cpu_seconds() {
    clockid_t clock{};
    timespec own{};
    if (!thread_.joinable() || ::pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 ||
        ::clock_gettime(clock, &own) != 0) {
      return 0;
    }
    return static_cast<double>(own.tv_sec) + static_cast<double>(own.tv_nsec) / 1e9;
  }

 private:
  struct Stat {
    pid_t parent = 0;
    unsigned long long start = 0;   // in clock ticks since boot: tells a reused pid apart
    unsigned long long cpu = 0;     // own utime + stime, in clock ticks
    unsigned long long faults = 0;  // minor page faults, all threads
  };
  struct Process {
    unsigned long long first = 0, last = 0;
    RunCounts counts_first, counts_last;
    bool alive = true;
  };
  using Key = std::pair<pid_t, unsigned long long>;

  static double tick() { return static_cast<double>(::sysconf(_SC_CLK_TCK)); }

  static std::optional<Stat> read_stat(pid_t pid) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[1024];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    text[n] = 0;
    const char* close = std::strrchr(text, ')');
    if (close == nullptr) return std::nullopt;
    // Counted from the one after the name: state (0), ppid (1), ..., utime (11), stime (12),
    // ..., starttime (19).
    std::array<unsigned long long, 20> f{};
    const char* at = close + 2;
    for (std::size_t i = 0; i < f.size() && *at != 0; ++i) {
      char* end = nullptr;
      f[i] = std::strtoull(at, &end, 10);  // 0 for the state letter
      while (*end != 0 && *end != ' ') ++end;
      if (*end == 0 && i + 1 < f.size()) return std::nullopt;
      at = end + 1;
    }
    Stat s;
    s.parent = static_cast<pid_t>(f[1]);
    s.faults = f[7];
    s.cpu = f[11] + f[12];
    s.start = f[19];
    return s;
  }

  static std::string read_small_file(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char text[2048];
    const ssize_t n = ::read(fd, text, sizeof text);
    ::close(fd);
    return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
  }
  static double field_after(const std::string& text, std::string_view key) {
    const auto at = text.find(key);
    return at == std::string::npos ? 0 : std::strtod(text.c_str() + at + key.size(), nullptr);
  }
  static RunCounts read_counts(pid_t pid) {
    char path[48];
    RunCounts c;
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    const std::string status = read_small_file(path);
    c.sleeps = field_after(status, "\nvoluntary_ctxt_switches:");
    c.preempted = field_after(status, "nonvoluntary_ctxt_switches:");
    std::snprintf(path, sizeof path, "/proc/%d/io", static_cast<int>(pid));
    const std::string io = read_small_file(path);
    c.reads = field_after(io, "syscr:");
    c.writes = field_after(io, "syscw:");
    // Time on the CPU, time waiting on a run queue (nanoseconds), time slices.
    std::snprintf(path, sizeof path, "/proc/%d/schedstat", static_cast<int>(pid));
    const std::string sched = read_small_file(path);
    char* end = nullptr;
    std::strtoull(sched.c_str(), &end, 10);
    if (end != nullptr && end != sched.c_str()) {
      c.cpu_wait = static_cast<double>(std::strtoull(end, nullptr, 10)) / 1e9;
    }
    return c;
  }
  void update(Process& p, pid_t pid, const Stat& stat) {
    p.last = std::max(p.last, stat.cpu);
    RunCounts c = read_counts(pid);
    c.faults = static_cast<double>(stat.faults);
    // A read that raced the process's end gives nothing: keep what was last seen.
    if (c.sleeps + c.preempted > 0) p.counts_last = c;
  }

  // Reads every process, adds the tree's new ones (counted from zero, unless already there when
  // the watch began) and marks the tree's ended ones.
  void scan(bool at_start) {
    std::map<pid_t, Stat> all;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const auto name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto pid = static_cast<pid_t>(std::stol(name));
      if (auto s = read_stat(pid)) all[pid] = *s;
    }
    for (auto& [key, p] : processes_) {
      const auto it = all.find(key.first);
      if (it == all.end() || it->second.start != key.second) {
        p.alive = false;
      } else {
        update(p, key.first, it->second);
      }
    }
    for (const auto& [pid, s] : all) {
      if (processes_.contains({pid, s.start})) continue;
      for (pid_t at = pid; at > 1;) {
        if (at == root_) {
          Process p;
          p.first = at_start ? s.cpu : 0;
          p.last = s.cpu;
          p.counts_last = read_counts(pid);
          p.counts_last.faults = static_cast<double>(s.faults);
          if (at_start) p.counts_first = p.counts_last;
          processes_[{pid, s.start}] = p;
          break;
        }
        const auto it = all.find(at);
        if (it == all.end()) break;
        at = it->second.parent;
      }
    }
  }

  void poll_live() {
    for (auto& [key, p] : processes_) {
      if (!p.alive) continue;
      const auto s = read_stat(key.first);
      if (!s || s->start != key.second) {
        p.alive = false;
      } else {
        update(p, key.first, *s);
      }
    }
  }

  pid_t root_;
  std::mutex mutex_;
  std::map<Key, Process> processes_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Runs `run` (which gives the seconds of its operation) and measures it: the CPU time of this
// process (RUSAGE_SELF, the server watch's own taken off) or of the children it waited for
// (RUSAGE_CHILDREN), and the server's, with `overhead` taken off each. The server's processes
// that the run started and that end after it (those of a connection that closed) are waited for
// first, up to 5 seconds: their time counts up to their end.
inline Sample measure(const std::function<double()>& run, int who, pid_t server,
                      const Sample& overhead = {}) {
  const double cpu = rusage_seconds(who);
  const RunCounts counts = rusage_counts(who);
  ServerCpuWatch watch(server);
  const int live_before = watch.live();
  Sample s;
  s.seconds = std::max(run() - overhead.seconds, 1e-6);
  const double watching = who == RUSAGE_SELF ? watch.own_cpu_seconds() : 0.0;
  const double client_cpu = rusage_seconds(who) - cpu - watching;
  const RunCounts counts_after = rusage_counts(who);
  for (int i = 0; i < 500 && watch.live() > live_before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double server_cpu = watch.stop();
  s.client_cpu = std::max(client_cpu - overhead.client_cpu, 0.0);
  s.server_cpu = std::max(server_cpu - overhead.server_cpu, 0.0);
  s.client_counts.sleeps = counts_after.sleeps - counts.sleeps;
  s.client_counts.preempted = counts_after.preempted - counts.preempted;
  s.server_counts = watch.counts();
  return s;
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The median of one field of the samples.
inline double median_of(const std::vector<Sample>& samples, double Sample::*member) {
  std::vector<double> values;
  values.reserve(samples.size());
  for (const auto& s : samples) values.push_back(s.*member);
  return median(std::move(values));
}

class SideBySide {
 public:
  // `bytes`: what one run moves (0 for a figure without a size); `server`: the server's pid.
  SideBySide(std::string figure, std::string other, std::uint64_t bytes, pid_t server)
      : figure_(std::move(figure)), other_(std::move(other)), bytes_(bytes), server_(server) {}

  // One round of each. `ours` runs in this process and gives the seconds of its operation;
  // `theirs` runs the other client (waited for) and gives the seconds of its operation, with
  // `their_overhead` (seconds and CPU of a run that does nothing) taken off.
  void round(const std::function<double()>& ours, const std::function<double()>& theirs,
             const Sample& their_overhead = {}) {
    if (ours_.empty()) {
      rss_before_ = peak_rss_kib();
      load_low_ = load_high_ = load_average();
    }
    ours_.push_back(measure(ours, RUSAGE_SELF, server_));
    theirs_.push_back(measure(theirs, RUSAGE_CHILDREN, server_, their_overhead));
    rss_after_ = peak_rss_kib();
    const double load = load_average();
    load_low_ = std::min(load_low_, load);
    load_high_ = std::max(load_high_, load);
  }

  double our_median_seconds() const { return median(field(ours_, &Sample::seconds)); }

  std::string summary() const {
    const double ours = median(field(ours_, &Sample::seconds));
    const double theirs = median(field(theirs_, &Sample::seconds));
    std::string line = fmt::format("{}: Quillon {:.3f} s, {} {:.3f} s, ratio {:.2f}x", figure_,
                                   ours, other_, theirs, theirs / ours);
    if (bytes_ != 0) {
      const double mib = static_cast<double>(bytes_) / (1 << 20);
      const double gib = static_cast<double>(bytes_) / (1 << 30);
      line += fmt::format(" ({:.0f} vs {:.0f} MiB/s)", mib / ours, mib / theirs);
      line += fmt::format(
          "; CPU per GiB: Quillon {:.2f} s + server {:.2f} s, {} {:.2f} s + server {:.2f} s",
          median(field(ours_, &Sample::client_cpu)) / gib,
          median(field(ours_, &Sample::server_cpu)) / gib, other_,
          median(field(theirs_, &Sample::client_cpu)) / gib,
          median(field(theirs_, &Sample::server_cpu)) / gib);
    }
    line += fmt::format("; median of {}, load average {:.1f}-{:.1f}; Quillon peak RSS +{} MiB",
                        ours_.size(), load_low_, load_high_, (rss_after_ - rss_before_) / 1024);
    return line;
  }

 private:
  static std::vector<double> field(const std::vector<Sample>& samples, double Sample::*member) {
    std::vector<double> out;
    for (const auto& s : samples) out.push_back(s.*member);
    return out;
  }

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
inline double openssl_speed(const std::vector<std::string>& words, std::size_t block) {
  const std::filesystem::path out =
      std::filesystem::temp_directory_path() / fmt::format("quillon-bench-speed-{}", ::getpid());
  std::vector<std::string> argv = {"openssl", "speed"};
  argv.insert(argv.end(), words.begin(), words.end());
  for (const std::string& w : {std::string("-bytes"), std::to_string(block),
                               std::string("-seconds"), std::string("1"), std::string("-mr")}) {
    argv.push_back(w);
  }
  std::vector<char*> args;
  for (auto& w : argv) args.push_back(w.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "openssl", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return 0;
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::ifstream in(out);
  std::string line;
  double figure = 0;
  while (std::getline(in, line)) {
    if (!line.starts_with("+F")) continue;
    figure = std::strtod(line.substr(line.rfind(':') + 1).c_str(), nullptr);
  }
  std::filesystem::remove(out);
  return figure;
}

// Cuts a file into files of `part_size` bytes (the last one shorter) named 00001, 00002, ... in
// `folder`, for a command-line client that sends a file in numbered parts.
inline std::vector<std::filesystem::path> cut_into_parts(const std::filesystem::path& source,
                                                         const std::filesystem::path& folder,
                                                         std::size_t part_size) {
  std::filesystem::create_directories(folder);
  std::ifstream in(source, std::ios::binary);
  std::vector<char> buffer(part_size);
  std::vector<std::filesystem::path> parts;
  while (in.read(buffer.data(), static_cast<std::streamsize>(part_size)) || in.gcount() > 0) {
    parts.push_back(folder / fmt::format("{:05}", parts.size() + 1));
    std::ofstream(parts.back(), std::ios::binary).write(buffer.data(), in.gcount());
  }
  return parts;
}

// Runs `rounds` rounds of a figure in a Google Benchmark loop, gives Quillon's median as the
// iteration time, and keeps the figure in `figures` for the summary lines.
template <class State>
void run_figure(State& state, SideBySide figure, int rounds, const std::function<double()>& ours,
                const std::function<double()>& theirs, const Sample& their_overhead,
                std::vector<SideBySide>& figures) {
  for (auto _ : state) {
    for (int i = 0; i < rounds; ++i) figure.round(ours, theirs, their_overhead);
    state.SetIterationTime(figure.our_median_seconds());
  }
  figures.push_back(std::move(figure));
}

// The main of a side-by-side program: runs the chosen benchmarks, then prints one summary line
// per figure. A failed set-up (a server that does not start) ends it with status 1.
inline int side_by_side_main(int argc, char** argv, const char* program,
                             const std::vector<SideBySide>& figures) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  try {
    benchmark::RunSpecifiedBenchmarks();
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}: {}\n", program, e.what());
    return 1;
  }
  benchmark::Shutdown();
  for (const auto& figure : figures) fmt::print("{}\n", figure.summary());
  return 0;
}

}  // namespace quillon::bench
