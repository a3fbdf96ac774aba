/*
 * Derives the keys from the passwords and turns plain streams into the stored form and back. A
 * stored stream is a header of magic and nonce, followed by blocks that each carry a tag ahead of
 * their data; the nonce goes up by one per block, so both directions must step it alike. A block
 * shorter than full size ends the stream. The size functions at the end apply the same layout to
 * lengths alone and must change together with the stream functions.
 */
#include "engine/crypt/crypt_format.hpp"

#include <sodium.h>

#include <cstring>
#include <numeric>

#include "engine/crypt/eme.hpp"

namespace quillon::engine::crypt {
namespace {

// libsodium takes nonces, tags and keys as bare pointers, so a size that differs from the format's
// would go unnoticed without these checks.
static_assert(crypto_secretbox_NONCEBYTES == kFileNonceSize);
static_assert(crypto_secretbox_MACBYTES == kBlockOverhead);
static_assert(crypto_secretbox_KEYBYTES == 32);

// The scrypt cost settings; they need 128 * 16384 * 8 bytes, or 16 MiB, of memory. Changing one
// yields different keys from the same passwords, and existing files could no longer be opened.
constexpr unsigned long long kScryptN = 16384;
constexpr unsigned kScryptR = 8;
constexpr unsigned kScryptP = 1;
// 32 bytes of data key, 32 of name key and 16 of name tweak.
constexpr std::size_t kDerivedSize = 80;

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The nonce as one little-endian number, plus one.
void increment_nonce(std::array<std::uint8_t, kFileNonceSize>& nonce) {
  // The carry moves on only while a byte wraps to 0: ff ff 00 becomes 00 00 01, and 05 00 becomes
  // 06 00.
  for (auto& byte : nonce) {
    if (++byte != 0) break;
  }
}

CryptIoError invalid_data(std::string_view text) {
  return CryptIoError{CryptIoError::Kind::InvalidData, std::string(text)};
}

// Reads until the buffer is full or the source ends; gives the number of bytes read.
std::expected<std::size_t, CryptIoError> read_full(CryptReader& reader,
                                                   std::span<std::uint8_t> buffer) {
  // A reader may return less than asked for in mid-stream. Callers take a short result as the end
  // of the stream, so short reads have to be gathered here.
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto got = reader.read(buffer.subspan(filled));
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) break;
    filled += *got;
  }
  return filled;
}

// A copy of the data key for one stream, wiped on every way out.
struct StreamKey {
  std::array<std::uint8_t, 32> key;
  explicit StreamKey(const CryptCipher& cipher) : key(cipher.keys().data_key) {}
  ~StreamKey() { wipe_secret(key.data(), key.size()); }
};

// One stored block: tag, then data; sealed and opened in place.
struct BlockBuffer {
  // Tag and data lie side by side, so a block is read or written in one piece without copying.
  std::unique_ptr<std::uint8_t[]> bytes{new std::uint8_t[kStoredBlockSize]};
  ~BlockBuffer() { wipe_secret(bytes.get(), kStoredBlockSize); }
  std::uint8_t* tag() { return bytes.get(); }
  std::uint8_t* data() { return bytes.get() + kBlockOverhead; }
};

}  // namespace

// Unlike a plain memset, sodium_memzero is not optimised away when the memory is about to be
// released.
void wipe_secret(void* data, std::size_t size) { sodium_memzero(data, size); }

CryptKeys::~CryptKeys() {
  wipe_secret(data_key.data(), data_key.size());
  wipe_secret(name_key.data(), name_key.size());
  wipe_secret(name_tweak.data(), name_tweak.size());
}

std::expected<CryptKeys, std::string> crypt_derive_keys(std::string_view password,
                                                        std::string_view salt_password) {
  std::array<std::uint8_t, kDerivedSize> derived{};
  // An empty salt password selects the built-in salt; pointer and length must be chosen by the
  // same test.
  const auto* salt = salt_password.empty()
                         ? kDefaultSalt.data()
                         : reinterpret_cast<const std::uint8_t*>(salt_password.data());
  const std::size_t salt_size = salt_password.empty() ? kDefaultSalt.size() : salt_password.size();
  if (!sodium_ready() ||
      crypto_pwhash_scryptsalsa208sha256_ll(reinterpret_cast<const std::uint8_t*>(password.data()),
                                            password.size(), salt, salt_size, kScryptN, kScryptR,
                                            kScryptP, derived.data(), derived.size()) != 0) {
    wipe_secret(derived.data(), derived.size());
    return std::unexpected(std::string("Couldn't derive the encryption keys."));
  }
  CryptKeys keys;
  // The order of the three slices is part of the format: bytes 0 to 31, 32 to 63 and 64 to 79.
  std::memcpy(keys.data_key.data(), derived.data(), 32);
  std::memcpy(keys.name_key.data(), derived.data() + 32, 32);
  std::memcpy(keys.name_tweak.data(), derived.data() + 64, 16);
  wipe_secret(derived.data(), derived.size());
  return keys;
}

// Members are initialised in the order the class declares them, so keys_ has to be declared before
// name_cipher_ and name_key_sum_, which read it.
CryptCipher::CryptCipher(const CryptKeys& keys, NameEncryption mode, NameEncoding encoding,
                         bool directory_names, std::string suffix)
    : keys_(keys),
      name_cipher_(std::make_unique<Eme>(std::span<const std::uint8_t, 32>(keys_.name_key))),
      suffix_(std::move(suffix)),
      mode_(mode),
      encoding_(encoding),
      directory_names_(directory_names),
      name_key_sum_(std::accumulate(keys_.name_key.begin(), keys_.name_key.end(), 0u)) {}

CryptCipher::~CryptCipher() = default;

std::expected<void, CryptIoError> crypt_encrypt_stream(const CryptCipher& cipher,
                                                       CryptReader& reader, CryptWriter& writer) {
  std::array<std::uint8_t, kFileNonceSize> nonce;
  if (!sodium_ready()) return std::unexpected(invalid_data(kEncryptionFailedMessage));
  // The data key is the same for every file of a cipher, so each stream needs a fresh nonce: two
  // blocks sealed with the same key and nonce would reveal how their contents differ.
  randombytes_buf(nonce.data(), nonce.size());
  return crypt_encrypt_stream_with_nonce(cipher, nonce, reader, writer);
}

// The caller must not pass the same nonce twice under one key for different content. The given
// nonce seals the first block, and its successors seal the following ones.
std::expected<void, CryptIoError> crypt_encrypt_stream_with_nonce(
    const CryptCipher& cipher, std::span<const std::uint8_t, kFileNonceSize> file_nonce,
    CryptReader& reader, CryptWriter& writer) {
  StreamKey key(cipher);
  if (!sodium_ready()) return std::unexpected(invalid_data(kEncryptionFailedMessage));
  std::array<std::uint8_t, kFileNonceSize> nonce;
  std::memcpy(nonce.data(), file_nonce.data(), nonce.size());

  std::array<std::uint8_t, kFileHeaderSize> header;
  std::memcpy(header.data(), kFileMagic.data(), kFileMagicSize);
  std::memcpy(header.data() + kFileMagicSize, nonce.data(), kFileNonceSize);
  // Written before anything is read, so an empty file is stored as the header alone.
  if (auto written = writer.write(header); !written) return written;

  BlockBuffer block;
  for (;;) {
    auto got = read_full(reader, std::span(block.data(), kBlockDataSize));
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) break;
    // Data is sealed where it lies, and the tag goes into the space kept in front of it.
    if (crypto_secretbox_detached(block.data(), block.tag(), block.data(), *got, nonce.data(),
                                  key.key.data()) != 0) {
      return std::unexpected(invalid_data(kEncryptionFailedMessage));
    }
    if (auto written = writer.write(std::span(block.bytes.get(), kBlockOverhead + *got));
        !written) {
      return written;
    }
    increment_nonce(nonce);
    // When the content is an exact multiple of the block size, the next read gives 0 and the loop
    // ends there, so an empty block is never written.
    if (*got < kBlockDataSize) break;
  }
  return {};
}

std::expected<void, CryptIoError> crypt_decrypt_stream(
    const CryptCipher& cipher, CryptReader& reader, CryptWriter& writer,
    std::optional<std::uint64_t> expected_plain_size) {
  StreamKey key(cipher);
  std::array<std::uint8_t, kFileHeaderSize> header;
  auto got = read_full(reader, header);
  if (!got) return std::unexpected(std::move(got.error()));
  // The length is tested first, so a short header's unfilled bytes are not compared.
  if (*got < kFileHeaderSize || std::memcmp(header.data(), kFileMagic.data(), kFileMagicSize)) {
    return std::unexpected(invalid_data(kNotEncryptedMessage));
  }
  if (!sodium_ready()) return std::unexpected(invalid_data(kBadPasswordMessage));
  std::array<std::uint8_t, kFileNonceSize> nonce;
  std::memcpy(nonce.data(), header.data() + kFileMagicSize, kFileNonceSize);

  BlockBuffer block;
  std::uint64_t produced = 0;
  for (;;) {
    got = read_full(reader, std::span(block.bytes.get(), kStoredBlockSize));
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) break;
    // As blocks are never empty, 16 bytes or fewer can't hold a tag and content: the stream broke
    // off inside a block.
    if (*got <= kBlockOverhead) return std::unexpected(invalid_data(kCutShortMessage));
    const std::size_t plain = *got - kBlockOverhead;
    // The tag is checked before anything is decrypted. A wrong password, altered bytes and blocks
    // out of order all fail here alike and give the same message.
    if (crypto_secretbox_open_detached(block.data(), block.data(), block.tag(), plain, nonce.data(),
                                       key.key.data()) != 0) {
      return std::unexpected(invalid_data(kBadPasswordMessage));
    }
    // Earlier blocks have reached the writer by the time a later one fails, so the output counts
    // only once the whole call succeeds. crypt_decrypt_file therefore writes to a separate file
    // first.
    if (auto written = writer.write(std::span(block.data(), plain)); !written) return written;
    produced += plain;
    increment_nonce(nonce);
    if (*got < kStoredBlockSize) break;
  }
  // A stream cut exactly between two blocks passes every tag check; only the known size shows the
  // loss.
  if (expected_plain_size && produced < *expected_plain_size) {
    return std::unexpected(invalid_data(kCutShortMessage));
  }
  return {};
}

std::uint64_t crypt_encrypted_size(std::uint64_t plain_size) {
  // A last partial block costs a full tag: two full blocks and 10 bytes take the header, two
  // stored blocks and 26 bytes. A size of 0 gives just the header.
  const std::uint64_t rest = plain_size % kBlockDataSize;
  return kFileHeaderSize + (plain_size / kBlockDataSize) * kStoredBlockSize +
         (rest != 0 ? rest + kBlockOverhead : 0);
}

std::optional<std::uint64_t> crypt_plain_size(std::uint64_t stored_size) {
  if (stored_size < kFileHeaderSize) return std::nullopt;
  const std::uint64_t content = stored_size - kFileHeaderSize;
  const std::uint64_t rest = content % kStoredBlockSize;
  // A remainder of 1 to 16 bytes would be a tag without content, which encryption doesn't produce,
  // so there is no plain size. A remainder of 17 stands for 1 plain byte.
  if (rest >= 1 && rest <= kBlockOverhead) return std::nullopt;
  return (content / kStoredBlockSize) * kBlockDataSize + (rest != 0 ? rest - kBlockOverhead : 0);
}

}  // namespace quillon::engine::crypt
