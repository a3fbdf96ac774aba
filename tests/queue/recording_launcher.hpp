#pragma once
// A process launcher that runs nothing: it records every argument list and answers as told.
#include <set>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace quillon::queue::testing {

class RecordingLauncher final : public platform::ProcessLauncher {
 public:
  std::vector<std::vector<std::string>> started;  // start() calls
  std::vector<std::vector<std::string>> ran;      // run() calls
  std::set<std::string> programs{"paplay", "aplay"};
  std::string start_error;  // non-empty: start() fails with it
  platform::ExitStatus exit_status;

  std::expected<void, std::string> start(std::span<const std::string> argv) override {
    started.emplace_back(argv.begin(), argv.end());
    if (!start_error.empty()) return std::unexpected(start_error);
    return {};
  }
  std::expected<platform::ExitStatus, std::string> run(std::span<const std::string> argv) override {
    ran.emplace_back(argv.begin(), argv.end());
    if (!start_error.empty()) return std::unexpected(start_error);
    return exit_status;
  }
  bool has_program(std::string_view name) override { return programs.contains(std::string(name)); }
};

}  // namespace quillon::queue::testing
