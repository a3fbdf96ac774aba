#pragma once
// Starting other programs: always from an argument list (posix_spawn), never through a shell.
// The program's standard input, output and error are connected to /dev/null, it gets a session
// of its own and no descriptor of ours beyond those three. Every child is reaped.
//
// Code that starts programs takes a ProcessLauncher, so that tests can record the argument
// lists instead of running them.
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillon::platform {

// How a child ended.
struct ExitStatus {
  bool exited = true;  // false: ended by a signal
  int code = 0;        // exit code, or the signal's number

  bool success() const { return exited && code == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// "exit status: 3", or "signal: 9 (SIGKILL)".
std::string exit_status_text(const ExitStatus& status);

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts argv[0] (looked up in PATH when it holds no "/") with the other words as its
  // arguments and does not wait for it. The error is the system's text for the failure.
  virtual std::expected<void, std::string> start(std::span<const std::string> argv) = 0;
  // Starts the program the same way and waits until it ends.
  virtual std::expected<ExitStatus, std::string> run(std::span<const std::string> argv) = 0;
  // Whether a program of that name is found in PATH (or exists, for a name with a "/").
  virtual bool has_program(std::string_view name) = 0;
};

// The launcher that really starts processes; lives for the whole run.
ProcessLauncher& system_process_launcher();

// The executable file that a program name stands for: a name holding "/" as it is, else the
// first executable regular file of that name in the folders of `path_list` (":"-separated;
// an empty entry is the current folder).
std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  std::string_view path_list);
// The same with $PATH (or "/usr/local/bin:/usr/bin:/bin" when it is unset).
std::optional<std::filesystem::path> find_program(std::string_view name);

}  // namespace quillon::platform
