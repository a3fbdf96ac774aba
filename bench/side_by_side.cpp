/*
 * Runs two sides of a comparison in alternation, one in this process and one in child processes,
 * and reports the medians of their time and CPU use. Each round passes both sides through measure,
 * which takes getrusage readings around the run while a watch samples the server's processes from
 * /proc on a thread of its own. The samples gather in the SideBySide object, and its summary turns
 * them into one line. The main function prints those lines after the benchmarks, because the
 * rounds run there fill them. Two helpers stand apart: one reads a speed figure from openssl, the
 * other cuts a file into parts.
 */
#include "side_by_side.hpp"

namespace quillon::bench {

// With RUSAGE_CHILDREN the kernel counts only children that have ended and been waited for.
double rusage_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux gives this in KiB as a high-water mark that never falls, so a difference of two readings
  // shows only growth beyond the earlier peak.
  return usage.ru_maxrss;
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  // The first number in the file is the one-minute average; 0 stands when it cannot be read.
  double one = 0;
  in >> one;
  return one;
}

RunCounts rusage_counts(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  // Only these two fields are filled, since getrusage is the only source read here.
  RunCounts c;
  c.sleeps = static_cast<double>(usage.ru_nvcsw);
  c.preempted = static_cast<double>(usage.ru_nivcsw);
  return c;
}

namespace {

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
    // Without a server pid there is no thread and no process in the map, so live and stop both
    // give 0.
    if (root_ <= 0) return;
    // This scan takes the baseline before the thread exists, so it needs no lock.
    scan(true);
    thread_ = std::thread([this] {
      for (int i = 1; !stop_.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Taken after the sleep, so that live() waits at most for one reading and not for the
        // pause.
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
    // A second call, such as the destructor's after measure has stopped the watch, skips this
    // block. Once the thread is joined nothing else touches the map, so the last scan runs without
    // the lock.
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
      scan(false);
    }
    double seconds = 0;
    // A process that appeared during the watch has first = 0, so its whole time counts. With 100
    // ticks a second, a sum of 250 gives 2.5 s.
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
    // The thread's clock can be read only while the thread is joinable, so ask before stop().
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
  // Ended processes stay in the map with alive cleared, so that what they spent still enters the
  // sums.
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
    // The name in parentheses may itself hold spaces or ')', so the search is for the last one. In
    // "42 (a) b) S 7 ..." the fields then start at S, and f[1] is 7, the parent.
    const char* close = std::strrchr(text, ')');
    if (close == nullptr) return std::nullopt;
    // Counted from the one after the name: state (0), ppid (1), ..., utime (11), stime (12),
    // ..., starttime (19).
    std::array<unsigned long long, 20> f{};
    const char* at = close + 2;
    for (std::size_t i = 0; i < f.size() && *at != 0; ++i) {
      char* end = nullptr;
      // On the state letter nothing is converted and end stays where it was, so the next loop
      // steps over the letter to the space.
      f[i] = std::strtoull(at, &end, 10);  // 0 for the state letter
      while (*end != 0 && *end != ' ') ++end;
      // Text that stops before the start time is refused, because pid and start time together
      // identify a process.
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
    // A missing key or an empty text gives 0, and strtod skips the blanks before the number.
    return at == std::string::npos ? 0 : std::strtod(text.c_str() + at + key.size(), nullptr);
  }
  static RunCounts read_counts(pid_t pid) {
    char path[48];
    RunCounts c;
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    const std::string status = read_small_file(path);
    // The leading newline matters: without it the key would also match inside
    // "nonvoluntary_ctxt_switches:".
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
    // This call only steps over the first number, leaving end before the second. "500 2000000000
    // 7" gives a cpu_wait of 2 s; an empty text leaves end at the start, and the field is not set.
    std::strtoull(sched.c_str(), &end, 10);
    if (end != nullptr && end != sched.c_str()) {
      c.cpu_wait = static_cast<double>(std::strtoull(end, nullptr, 10)) / 1e9;
    }
    return c;
  }
  void update(Process& p, pid_t pid, const Stat& stat) {
    // Keeps the CPU figure from ever going back.
    p.last = std::max(p.last, stat.cpu);
    RunCounts c = read_counts(pid);
    c.faults = static_cast<double>(stat.faults);
    // A read that raced the process's end gives nothing: keep what was last seen.
    if (c.sleeps + c.preempted > 0) p.counts_last = c;
  }

  // Reads every process, adds the tree's new ones (counted from zero, unless already there when
  // the watch began) and marks the tree's ended ones.
  void scan(bool at_start) {
    // The whole table is read first, so that the climb through parents below works on this one set
    // of readings.
    std::map<pid_t, Stat> all;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const auto name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto pid = static_cast<pid_t>(std::stol(name));
      // A process may end between the listing and this read; it is then left out.
      if (auto s = read_stat(pid)) all[pid] = *s;
    }
    for (auto& [key, p] : processes_) {
      const auto it = all.find(key.first);
      // The same pid with another start time is a new process, so the old entry is marked as
      // ended.
      if (it == all.end() || it->second.start != key.second) {
        p.alive = false;
      } else {
        update(p, key.first, it->second);
      }
    }
    for (const auto& [pid, s] : all) {
      if (processes_.contains({pid, s.start})) continue;
      // Climbs from parent to parent until it meets the root, pid 1 or a parent not in the table.
      // With root 50, a process 70 whose parent is 60, itself a child of 50, is added at the third
      // step. Once added, a process is followed by its key, even if its parent ends and the chain
      // no longer leads to the root.
      for (pid_t at = pid; at > 1;) {
        if (at == root_) {
          Process p;
          // What a process spent before the watch began is its baseline and drops out of the sums.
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

  // Reads only processes already known, which is far less work than a scan; new ones wait for the
  // next scan.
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
  // Guards processes_ while the thread runs.
  std::mutex mutex_;
  std::map<Key, Process> processes_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

Sample measure(const std::function<double()>& run, int who, pid_t server, const Sample& overhead) {
  const double cpu = rusage_seconds(who);
  const RunCounts counts = rusage_counts(who);
  ServerCpuWatch watch(server);
  const int live_before = watch.live();
  Sample s;
  // Takes off the known cost of starting the run: 2.0 s with an overhead of 0.5 s gives 1.5 s. The
  // floor keeps the time above zero, as summary divides by it.
  s.seconds = std::max(run() - overhead.seconds, 1e-6);
  // The watch's thread belongs to this process, so its time is in RUSAGE_SELF but not in
  // RUSAGE_CHILDREN. It must be read before watch.stop().
  const double watching = who == RUSAGE_SELF ? watch.own_cpu_seconds() : 0.0;
  const double client_cpu = rusage_seconds(who) - cpu - watching;
  const RunCounts counts_after = rusage_counts(who);
  // Gives server processes started by the run up to 500 x 10 ms = 5 s to end, so that their last
  // work is counted. The client's figures are taken before this wait, which therefore adds nothing
  // to them.
  for (int i = 0; i < 500 && watch.live() > live_before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double server_cpu = watch.stop();
  s.client_cpu = std::max(client_cpu - overhead.client_cpu, 0.0);
  s.server_cpu = std::max(server_cpu - overhead.server_cpu, 0.0);
  s.client_counts.sleeps = counts_after.sleeps - counts.sleeps;
  s.client_counts.preempted = counts_after.preempted - counts.preempted;
  // Valid only after stop(), which makes the last full read.
  s.server_counts = watch.counts();
  return s;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  // Sorted values 1, 2, 3 give 2; 1, 2, 3, 4 give (2 + 3) / 2 = 2.5.
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double median_of(const std::vector<Sample>& samples, double Sample::*member) {
  std::vector<double> values;
  values.reserve(samples.size());
  for (const auto& s : samples) values.push_back(s.*member);
  return median(std::move(values));
}

void SideBySide::round(const std::function<double()>& ours, const std::function<double()>& theirs,
                       const Sample& their_overhead, const std::function<void()>& after) {
  // The first round sets the starting points for memory and load, before either side has run.
  if (ours_.empty()) {
    rss_before_ = peak_rss_kib();
    load_low_ = load_high_ = load_average();
  }
  ours_.push_back(measure(ours, RUSAGE_SELF, server_));
  // Called after each side and outside its measured time, so clean-up there costs neither side.
  if (after) after();
  // `theirs` must wait for the processes it starts, or their CPU time does not reach
  // RUSAGE_CHILDREN.
  theirs_.push_back(measure(theirs, RUSAGE_CHILDREN, server_, their_overhead));
  if (after) after();
  rss_after_ = peak_rss_kib();
  const double load = load_average();
  load_low_ = std::min(load_low_, load);
  load_high_ = std::max(load_high_, load);
}

double SideBySide::our_median_seconds() const { return median_of(ours_, &Sample::seconds); }

std::string SideBySide::summary() const {
  const double ours = median_of(ours_, &Sample::seconds);
  const double theirs = median_of(theirs_, &Sample::seconds);
  // The ratio is their time over ours, so above 1 Quillon is faster: 2 s against 3 s prints 1.50x.
  std::string line = fmt::format("{}: Quillon {:.3f} s, {} {:.3f} s, ratio {:.2f}x", figure_, ours,
                                 other_, theirs, theirs / ours);
  // A figure that moves no data has no rate and nothing to divide the CPU time by. Otherwise 0.2 s
  // of CPU for half a GiB prints as 0.40 s.
  if (bytes_ != 0) {
    const double mib = static_cast<double>(bytes_) / (1 << 20);
    const double gib = static_cast<double>(bytes_) / (1 << 30);
    line += fmt::format(" ({:.0f} vs {:.0f} MiB/s)", mib / ours, mib / theirs);
    line += fmt::format(
        "; CPU per GiB: Quillon {:.2f} s + server {:.2f} s, {} {:.2f} s + server {:.2f} s",
        median_of(ours_, &Sample::client_cpu) / gib, median_of(ours_, &Sample::server_cpu) / gib,
        other_, median_of(theirs_, &Sample::client_cpu) / gib,
        median_of(theirs_, &Sample::server_cpu) / gib);
  }
  line += fmt::format("; median of {}, load average {:.1f}-{:.1f}; Quillon peak RSS +{} MiB",
                      ours_.size(), load_low_, load_high_, (rss_after_ - rss_before_) / 1024);
  return line;
}

double openssl_speed(const std::vector<std::string>& words, std::size_t block) {
  // The pid in the name keeps two programs running at once from sharing the file.
  const std::filesystem::path out =
      std::filesystem::temp_directory_path() / fmt::format("quillon-bench-speed-{}", ::getpid());
  std::vector<std::string> argv = {"openssl", "speed"};
  argv.insert(argv.end(), words.begin(), words.end());
  for (const std::string& w : {std::string("-bytes"), std::to_string(block),
                               std::string("-seconds"), std::string("1"), std::string("-mr")}) {
    argv.push_back(w);
  }
  std::vector<char*> args;
  // These pointers lead into the strings of argv, which must not change until the spawn is done;
  // the list has to end in a null pointer.
  for (auto& w : argv) args.push_back(w.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "openssl", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A figure of 0 means that openssl did not start or printed no result line.
  if (spawned != 0) return 0;
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::ifstream in(out);
  std::string line;
  double figure = 0;
  while (std::getline(in, line)) {
    // The figure is the last field of a "+F" line, so "+F:1:x:250.5" gives 250.5. With several
    // such lines the last one wins.
    if (!line.starts_with("+F")) continue;
    figure = std::strtod(line.substr(line.rfind(':') + 1).c_str(), nullptr);
  }
  std::filesystem::remove(out);
  return figure;
}

std::vector<std::filesystem::path> cut_into_parts(const std::filesystem::path& source,
                                                  const std::filesystem::path& folder,
                                                  std::size_t part_size) {
  std::filesystem::create_directories(folder);
  std::ifstream in(source, std::ios::binary);
  // One whole part is held in memory at a time, so the part size, which must not be zero, sets the
  // memory used.
  std::vector<char> buffer(part_size);
  std::vector<std::filesystem::path> parts;
  while (in.read(buffer.data(), static_cast<std::streamsize>(part_size)) || in.gcount() > 0) {
    // Zero-padded numbers from 00001 make the order by name the order of the parts, up to 99999.
    // An empty source gives no parts.
    parts.push_back(folder / fmt::format("{:05}", parts.size() + 1));
    std::ofstream(parts.back(), std::ios::binary).write(buffer.data(), in.gcount());
  }
  return parts;
}

int side_by_side_main(int argc, char** argv, const char* program,
                      const std::vector<SideBySide>& figures) {
  benchmark::Initialize(&argc, argv);
  // Initialize has taken out the options it knows, so what is left is an error.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  try {
    benchmark::RunSpecifiedBenchmarks();
  } catch (const std::exception& e) {
    // A round that throws ends the program with 1 and without summaries.
    fmt::print(stderr, "{}: {}\n", program, e.what());
    return 1;
  }
  benchmark::Shutdown();
  for (const auto& figure : figures) fmt::print("{}\n", figure.summary());
  return 0;
}

}  // namespace quillon::bench
