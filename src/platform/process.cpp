#include "platform/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace quillon::platform {
namespace {

std::string errno_text(int error) { return std::generic_category().message(error); }

// RAII holders for the spawn attribute objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  int error = 0;

  SpawnSetup() {
    error = posix_spawn_file_actions_init(&actions);
    if (error != 0) return;
    error = posix_spawnattr_init(&attributes);
    if (error != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return;
    }
    for (int fd = 0; fd <= 2 && error == 0; ++fd) {
      error = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                               fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    // Nothing of ours (sockets, files) leaks into the child.
    if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &none);
    if (error == 0) error = posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (error == 0) {
      error = posix_spawnattr_setflags(
          &attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    }
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::expected<pid_t, std::string> spawn(std::span<const std::string> argv) {
  if (argv.empty() || argv.front().empty()) return std::unexpected(errno_text(ENOENT));
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& word : argv) args.push_back(const_cast<char*>(word.c_str()));
  args.push_back(nullptr);
  SpawnSetup setup;
  if (setup.error != 0) return std::unexpected(errno_text(setup.error));
  pid_t pid = 0;
  const int error =
      posix_spawnp(&pid, args[0], &setup.actions, &setup.attributes, args.data(), environ);
  if (error != 0) return std::unexpected(errno_text(error));
  return pid;
}

ExitStatus wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return ExitStatus{false, 0};
  }
  if (WIFEXITED(status)) return ExitStatus{true, WEXITSTATUS(status)};
  return ExitStatus{false, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

class SystemProcessLauncher final : public ProcessLauncher {
 public:
  std::expected<void, std::string> start(std::span<const std::string> argv) override {
    auto pid = spawn(argv);
    if (!pid) return std::unexpected(std::move(pid.error()));
    // The child runs on its own; a small thread collects its exit status so that it leaves
    // no zombie behind.
    try {
      std::thread([child = *pid] { (void)wait_for(child); }).detach();
    } catch (const std::system_error&) {
      // No thread could be made: the child stays a zombie until the program ends.
    }
    return {};
  }

  std::expected<ExitStatus, std::string> run(std::span<const std::string> argv) override {
    auto pid = spawn(argv);
    if (!pid) return std::unexpected(std::move(pid.error()));
    return wait_for(*pid);
  }

  bool has_program(std::string_view name) override { return find_program(name).has_value(); }
};

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string exit_status_text(const ExitStatus& status) {
  if (status.exited) return fmt::format("exit status: {}", status.code);
  const char* name = sigabbrev_np(status.code);
  if (name == nullptr) return fmt::format("signal: {}", status.code);
  return fmt::format("signal: {} (SIG{})", status.code, name);
}

ProcessLauncher& system_process_launcher() {
  static SystemProcessLauncher launcher;
  return launcher;
}

std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  std::string_view path_list) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path path(name);
    return is_executable_file(path) ? std::optional(path) : std::nullopt;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path_list.find(':', start);
    const std::string_view folder = path_list.substr(start, end - start);
    std::filesystem::path candidate =
        folder.empty() ? std::filesystem::path(name) : std::filesystem::path(folder) / name;
    if (is_executable_file(candidate)) return candidate;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  return find_program(name, path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
}

}  // namespace quillon::platform
