#pragma once
// Local files around the encrypted-site format: buffered file readers and writers, the private
// temporary files that hold a file's stored form, and the whole-file encryption before an
// upload and decryption after a download. All of it blocks; it runs on the blocking pool.
#include <filesystem>
#include <optional>

#include "engine/crypt/crypt_format.hpp"

namespace quillon::engine::crypt {

inline constexpr std::size_t kFileBufferSize = 8192;

// A file opened for reading through an 8192-byte buffer.
class FileReader final : public CryptReader {
 public:
  static std::expected<FileReader, CryptIoError> open(const std::filesystem::path& path);
  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&&) = delete;
  ~FileReader() override;

  std::expected<std::size_t, CryptIoError> read(std::span<std::uint8_t> buffer) override;
  int fd() const { return fd_; }

 private:
  explicit FileReader(int fd);
  int fd_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// A file written through an 8192-byte buffer; flush() before the last look at the result.
class FileWriter final : public CryptWriter {
 public:
  // Takes ownership of an open descriptor.
  explicit FileWriter(int fd);
  FileWriter(FileWriter&& other) noexcept;
  FileWriter& operator=(FileWriter&&) = delete;
  ~FileWriter() override;

  std::expected<void, CryptIoError> write(std::span<const std::uint8_t> data) override;
  std::expected<void, CryptIoError> flush();
  // Flushes and closes, reporting a failure of either.
  std::expected<void, CryptIoError> close();
  int fd() const { return fd_; }

 private:
  std::expected<void, CryptIoError> write_through(std::span<const std::uint8_t> data);
  int fd_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t used_ = 0;
};

// A file created exclusively under the name "quillon-crypt-" + 16 lower-case hexadecimal digits
// of a random number + ".tmp", removed when the object goes unless it was kept.
class CryptTempFile {
 public:
  // In the system's temporary folder, mode 0600.
  static std::expected<CryptTempFile, CryptIoError> create();
  // In the given folder with the given creation mode (the umask applies).
  static std::expected<CryptTempFile, CryptIoError> create_in(const std::filesystem::path& folder,
                                                              unsigned mode);
  CryptTempFile(CryptTempFile&& other) noexcept;
  CryptTempFile& operator=(CryptTempFile&&) = delete;
  ~CryptTempFile();

  const std::filesystem::path& path() const { return path_; }
  // The descriptor the file was created with, handed over once (-1 afterwards).
  int take_fd();
  // The file has been renamed away: nothing is left to remove.
  void keep() { path_.clear(); }

 private:
  CryptTempFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_;
};

// The name of a temporary file: "quillon-crypt-" + 16 hexadecimal digits of `number` + ".tmp".
std::string crypt_temp_name(std::uint64_t number);

// Encrypts the local file into the temporary file, which then takes the local file's
// modification time when that can be read.
std::expected<void, CryptIoError> crypt_encrypt_file(const CryptCipher& cipher,
                                                     const std::filesystem::path& local,
                                                     CryptTempFile& temp);

// Decrypts the temporary file into the local file. The plain content is written to a new file
// beside the local one and renamed over it only when decryption succeeded, so a failure leaves
// an existing local file as it was. Missing parent folders are created; the result takes the
// temporary file's modification time, and an existing local file's permissions. When the plain
// size is known, less content than that is reported as a file cut short.
std::expected<void, CryptIoError> crypt_decrypt_file(const CryptCipher& cipher,
                                                     const std::filesystem::path& temp,
                                                     const std::filesystem::path& local,
                                                     std::optional<std::uint64_t> plain_size);

}  // namespace quillon::engine::crypt
