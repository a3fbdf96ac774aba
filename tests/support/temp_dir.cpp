/*
 * Gives tests scratch folders and the files to fill them, and reads results back for comparison. A
 * TempDir makes its folder when constructed and deletes the tree when destroyed, so paths taken
 * from it are good only while it lives. The free functions keep no state between calls. Random
 * content depends only on size and seed, so a test can produce the expected bytes again instead of
 * storing them.
 */
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace quillon::test {

TempDir::TempDir(const std::string& prefix) {
  // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string,
  // and it holds the real folder name afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator enters a folder only on the next increment, so the owner's rights are added
    // before that folder has to be opened.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  // The overload with an error_code reports a failed removal there instead of throwing out of the
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_random_file(const std::filesystem::path& path, std::uint64_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(1 << 16);
  for (std::uint64_t left = size; left > 0;) {
    for (auto& word : block) word = random();
    // A block holds 65536 words of 8 bytes, 524288 bytes in all. A size of 600000 writes one whole
    // block and then the first 75712 bytes of the next.
    const auto n = std::min<std::uint64_t>(left, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

std::string seeded_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

std::string sha256_of_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short and ends the loop, but its bytes still count, so gcount
    // and not the buffer size is hashed.
    EVP_DigestUpdate(md, buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(md, digest, &length);
  EVP_MD_CTX_free(md);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string file_difference(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::ifstream left(a, std::ios::binary);
  std::ifstream right(b, std::ios::binary);
  std::error_code ignored;
  const auto size_a = std::filesystem::file_size(a, ignored);
  const auto size_b = std::filesystem::file_size(b, ignored);
  std::uint64_t offset = 0;
  for (;;) {
    const int x = left.get();
    const int y = right.get();
    // The end of a file reads as eof, which differs from every byte value, so a shorter file parts
    // at its own length: "abc" and "abcd" differ at byte 3.
    if (x != y) {
      return fmt::format("{} bytes and {} bytes, first difference at byte {}", size_a, size_b,
                         offset);
    }
    if (x == std::char_traits<char>::eof()) return "same";
    ++offset;
  }
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quillon::test
