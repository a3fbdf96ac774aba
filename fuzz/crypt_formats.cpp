// The encryption layer's formats: any stored name or file content is refused or read without
// harm, and what it writes reads back to the same name or the same bytes.
#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "engine/crypt/crypt_format.hpp"
#include "fuzz_check.hpp"
#include "fuzz_input.hpp"

using namespace quillon;
using namespace quillon::engine::crypt;

namespace {

// Serves the input from memory and reports no errors. A read returning 0 means the bytes have run
// out. It only views them, so the buffer must outlive the reader.
class MemoryReader final : public CryptReader {
 public:
  explicit MemoryReader(std::string_view bytes) : rest_(bytes) {}
  std::expected<std::size_t, CryptIoError> read(std::span<std::uint8_t> buffer) override {
    const std::size_t n = std::min(buffer.size(), rest_.size());
    std::copy_n(rest_.data(), n, reinterpret_cast<char*>(buffer.data()));
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
};

// Keeps all it is given and refuses nothing, so a failure of the stream functions can't come from
// the writing side.
class MemoryWriter final : public CryptWriter {
 public:
  std::expected<void, CryptIoError> write(std::span<const std::uint8_t> data) override {
    bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  std::string bytes;
};

// One cipher per name mode and encoding; the keys are derived once (scrypt is slow on purpose).
const CryptCipher& cipher(std::uint8_t choice) {
  static const auto ciphers = [] {
    auto keys = crypt_derive_keys("fuzz password", "");
    FUZZ_CHECK(keys.has_value());
    std::vector<std::unique_ptr<CryptCipher>> out;
    for (auto mode : {NameEncryption::Standard, NameEncryption::Obfuscate, NameEncryption::Off}) {
      for (auto encoding : {NameEncoding::Base32, NameEncoding::Base64}) {
        out.push_back(std::make_unique<CryptCipher>(*keys, mode, encoding, true, ".bin"));
      }
    }
    return out;
  }();
  return *ciphers[choice % ciphers.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  const CryptCipher& c = cipher(input.byte());
  const bool as_name = input.flag();
  const std::string_view bytes = input.rest();

  if (as_name) {
    (void)crypt_decrypt_name(c, bytes);
    // The writer may refuse a name, which is no failure; only a name it accepts has to read back.
    if (auto stored = crypt_encrypt_name(c, bytes)) {
      FUZZ_CHECK(crypt_decrypt_name(c, *stored) == std::string(bytes));
    }
    return 0;
  }

  MemoryReader stored(bytes);
  MemoryWriter plain;
  (void)crypt_decrypt_stream(c, stored, plain);

  // A fresh reader over the same bytes, since the one above may already be used up.
  MemoryReader source(bytes);
  MemoryWriter encrypted;
  FUZZ_CHECK(crypt_encrypt_stream(c, source, encrypted).has_value());
  // The size computed from the plain length alone must match what was written to the byte, for
  // empty content too.
  FUZZ_CHECK(encrypted.bytes.size() == crypt_encrypted_size(bytes.size()));
  MemoryReader back(encrypted.bytes);
  MemoryWriter decrypted;
  FUZZ_CHECK(crypt_decrypt_stream(c, back, decrypted, bytes.size()).has_value());
  FUZZ_CHECK(decrypted.bytes == bytes);
  return 0;
}
