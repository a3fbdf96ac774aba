#include "platform/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace quillon::platform {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path p(value);
  // Relative values are ignored, as the XDG base-directory rules say.
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

std::optional<std::filesystem::path> profile_dir() {
  if (auto home = absolute_env("HOME")) return home;
  struct passwd pwd {};
  struct passwd* result = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pwd, buf, sizeof buf, &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && *result->pw_dir != '\0') {
    return std::filesystem::path(result->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> roaming_app_data_dir() {
  if (auto dir = absolute_env("XDG_CONFIG_HOME")) return dir;
  if (auto home = profile_dir()) return *home / ".config";
  return std::nullopt;
}

std::optional<std::filesystem::path> local_app_data_dir() {
  if (auto dir = absolute_env("XDG_DATA_HOME")) return dir;
  if (auto home = profile_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> program_file() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> program_dir() {
  auto file = program_file();
  if (!file) return std::nullopt;
  return file->parent_path();
}

std::filesystem::path temp_dir() {
  if (auto dir = absolute_env("TMPDIR")) {
    std::error_code ec;
    if (std::filesystem::is_directory(*dir, ec)) return *dir;
  }
  return "/tmp";
}

}  // namespace quillon::platform
