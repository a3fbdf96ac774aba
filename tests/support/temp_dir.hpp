#pragma once
// A private temporary folder (mode 0700) removed with everything in it at the end of its scope.
#include <filesystem>
#include <string>

namespace quillon::test {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "quillon-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes a whole file (binary), creating parent folders.
void write_file(const std::filesystem::path& path, std::string_view content);
// Reads a whole file (binary); empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace quillon::test
