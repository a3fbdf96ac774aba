#pragma once
// A private temporary folder (mode 0700) removed with everything in it at the end of its scope.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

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
// Writes `size` bytes of a 64-bit Mersenne Twister seeded with `seed`: the same seed gives the
// same bytes, and a shorter file is a prefix of a longer one.
void write_random_file(const std::filesystem::path& path, std::uint64_t size, std::uint64_t seed);
// `size` bytes, each the low byte of one draw of a 64-bit Mersenne Twister seeded with `seed`.
std::string seeded_bytes(std::size_t size, std::uint64_t seed);
// The SHA-256 of a file's bytes, in lower-case hexadecimal.
std::string sha256_of_file(const std::filesystem::path& path);
// The names in a folder, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir);
// Where two files part ways: "same", or both sizes and the first offset that differs.
std::string file_difference(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace quillon::test
