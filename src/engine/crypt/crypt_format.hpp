#pragma once
// The encrypted-site format: keys derived from the two passwords, file names encrypted in three
// modes, files stored as a header followed by 64 KiB secretbox blocks, and the arithmetic between
// plain and stored sizes. Folders written with it can be read by rclone's crypt remotes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillon::engine::crypt {

inline constexpr std::size_t kFileHeaderSize = 32;
inline constexpr std::size_t kFileMagicSize = 8;
inline constexpr std::size_t kFileNonceSize = 24;
inline constexpr std::size_t kBlockDataSize = 65536;
inline constexpr std::size_t kBlockOverhead = 16;
inline constexpr std::size_t kStoredBlockSize = kBlockDataSize + kBlockOverhead;
inline constexpr std::size_t kNameBlockSize = 16;
inline constexpr std::size_t kMaxNameCiphertext = 2048;
// "RCLONE" followed by two zero bytes.
inline constexpr std::array<std::uint8_t, kFileMagicSize> kFileMagic = {'R', 'C', 'L', 'O',
                                                                        'N', 'E', 0,   0};
// The salt the format uses when the second password is empty.
inline constexpr std::array<std::uint8_t, 16> kDefaultSalt = {
    0xA8, 0x0D, 0xF4, 0x3A, 0x8F, 0xBD, 0x03, 0x08, 0xA7, 0xCA, 0xB8, 0x3E, 0x58, 0x1F, 0x86, 0xB1};

enum class NameEncryption : std::uint8_t { Standard = 0, Obfuscate = 1, Off = 2 };
enum class NameEncoding : std::uint8_t { Base32 = 0, Base64 = 1 };

// Overwrites key material with zeros in a way the compiler cannot drop.
void wipe_secret(void* data, std::size_t size);

// The three keys derived from the passwords; every copy wipes itself when it goes.
struct CryptKeys {
  std::array<std::uint8_t, 32> data_key{};
  std::array<std::uint8_t, 32> name_key{};
  std::array<std::uint8_t, 16> name_tweak{};

  CryptKeys() = default;
  CryptKeys(const CryptKeys&) = default;
  CryptKeys& operator=(const CryptKeys&) = default;
  ~CryptKeys();
};

// scrypt (N 16384, r 8, p 1) of the password, salted with the second password or, when that is
// empty, with the default salt. Fails only when the key derivation cannot run (out of memory).
std::expected<CryptKeys, std::string> crypt_derive_keys(std::string_view password,
                                                        std::string_view salt_password);

class Eme;

// Keys and name settings of one encrypted site. Not copyable: the keys live in one place.
class CryptCipher {
 public:
  CryptCipher(const CryptKeys& keys, NameEncryption mode, NameEncoding encoding,
              bool directory_names, std::string suffix);
  ~CryptCipher();
  CryptCipher(const CryptCipher&) = delete;
  CryptCipher& operator=(const CryptCipher&) = delete;

  const CryptKeys& keys() const { return keys_; }
  NameEncryption mode() const { return mode_; }
  NameEncoding encoding() const { return encoding_; }
  bool directory_names() const { return directory_names_; }
  const std::string& suffix() const { return suffix_; }
  // Sum of the 32 bytes of the name key, used by the obfuscation.
  unsigned name_key_sum() const { return name_key_sum_; }
  const Eme& name_cipher() const { return *name_cipher_; }

 private:
  CryptKeys keys_;
  std::unique_ptr<Eme> name_cipher_;
  std::string suffix_;
  NameEncryption mode_;
  NameEncoding encoding_;
  bool directory_names_;
  unsigned name_key_sum_ = 0;
};

// The stored form of one path segment. Gives nothing in the standard and obfuscate modes for a
// name that is not valid UTF-8, and in the standard mode for a name whose padded length exceeds
// the longest name the format can hold (2047 bytes).
std::optional<std::string> crypt_encrypt_name(const CryptCipher& cipher, std::string_view name);
// The plain name, or nothing when the stored text is not a name of this cipher.
std::optional<std::string> crypt_decrypt_name(const CryptCipher& cipher, std::string_view stored);

// An input/output error of the stream operations: the kind and the text shown to the user.
struct CryptIoError {
  enum class Kind : std::uint8_t { InvalidData, Io } kind = Kind::Io;
  std::string message;
};

// Byte sources and sinks of the stream operations.
class CryptReader {
 public:
  virtual ~CryptReader() = default;
  // Reads up to buffer.size() bytes; 0 means the end of the source.
  virtual std::expected<std::size_t, CryptIoError> read(std::span<std::uint8_t> buffer) = 0;
};

class CryptWriter {
 public:
  virtual ~CryptWriter() = default;
  virtual std::expected<void, CryptIoError> write(std::span<const std::uint8_t> data) = 0;
};

std::expected<void, CryptIoError> crypt_encrypt_stream(const CryptCipher& cipher,
                                                       CryptReader& reader, CryptWriter& writer);
// The format has no end marker, so a file cut exactly at a block boundary decrypts cleanly;
// when the caller knows the plain size, a source that ends before it is reported as cut short.
std::expected<void, CryptIoError> crypt_decrypt_stream(
    const CryptCipher& cipher, CryptReader& reader, CryptWriter& writer,
    std::optional<std::uint64_t> expected_plain_size = std::nullopt);

// As crypt_encrypt_stream with a given file nonce instead of a random one (for known answers).
std::expected<void, CryptIoError> crypt_encrypt_stream_with_nonce(
    const CryptCipher& cipher, std::span<const std::uint8_t, kFileNonceSize> nonce,
    CryptReader& reader, CryptWriter& writer);

std::uint64_t crypt_encrypted_size(std::uint64_t plain_size);
std::optional<std::uint64_t> crypt_plain_size(std::uint64_t stored_size);

inline constexpr std::string_view kNotEncryptedMessage =
    "This isn't an encrypted file (its header is missing).";
inline constexpr std::string_view kCutShortMessage = "The encrypted file is cut short.";
inline constexpr std::string_view kBadPasswordMessage =
    "Couldn't decrypt the file. The encryption password is wrong or the file is damaged.";
inline constexpr std::string_view kEncryptionFailedMessage = "encryption failed";

}  // namespace quillon::engine::crypt
