/*
 * Derives keys and password hashes through OpenSSL, the argon2 library and libxcrypt's crypt. Each
 * function checks the parameters its library call depends on, derives into a buffer of a secret
 * type, and reports failure as an empty optional or as an error text. The OpenSSL-based ones take
 * their digest from digest_md, so an unavailable algorithm ends in none. The bcrypt functions work
 * in two steps: a salt and cost become a setting string, and the setting with the password becomes
 * the hash.
 */
#include "engine/crypto/kdf.hpp"

#include <argon2.h>
#include <crypt.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace quillon::engine::crypto {
namespace {

struct KdfFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

// Fetched once and kept; a failed fetch stays null, which hkdf checks for.
EVP_KDF* fetched_hkdf() {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

// libxcrypt reports through errno (EINVAL for a bad setting or cost, ERANGE for a short salt).
std::string bcrypt_failure(int error) {
  // An errno of 0 would read as success in the message, so EINVAL stands in for it.
  return std::string("bcrypt failed: ") + std::strerror(error != 0 ? error : EINVAL);
}

}  // namespace

std::optional<SecretBytes> pbkdf2(DigestAlgorithm algorithm, ByteView password, ByteView salt,
                                  std::uint32_t iterations, std::size_t length) {
  const EVP_MD* md = digest_md(algorithm);
  // OpenSSL takes the iteration count and the length as int, so larger values are refused before
  // the casts below.
  if (md == nullptr || iterations == 0 || length == 0 || iterations > INT32_MAX ||
      length > INT32_MAX) {
    return std::nullopt;
  }
  SecretBytes out(length);
  // An empty view may hold a null pointer; this gives the call a real address to go with the
  // length 0.
  static const char kEmpty = 0;
  if (PKCS5_PBKDF2_HMAC(password.empty() ? &kEmpty : reinterpret_cast<const char*>(password.data()),
                        static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), md,
                        static_cast<int>(length), out.data()) != 1) {
    return std::nullopt;
  }
  return out;
}

std::optional<SecretBytes> bip39_seed(std::string_view mnemonic, std::string_view passphrase) {
  constexpr std::string_view kPrefix = "mnemonic";
  // The salt is the word followed directly by the passphrase: "abc" gives the 11 bytes
  // "mnemonicabc", and an empty passphrase leaves just the word. Both texts are used byte for byte
  // as passed.
  SecretBytes salt(kPrefix.begin(), kPrefix.end());
  salt.insert(salt.end(), passphrase.begin(), passphrase.end());
  return pbkdf2(DigestAlgorithm::Sha512, bytes_of(mnemonic), salt, 2048, 64);
}

std::optional<SecretBytes> hkdf(DigestAlgorithm algorithm, ByteView input_key, ByteView salt,
                                ByteView info, std::size_t length) {
  const EVP_MD* md = digest_md(algorithm);
  if (md == nullptr || fetched_hkdf() == nullptr || length == 0 ||
      length > 255 * digest_size(algorithm)) {
    return std::nullopt;
  }
  std::unique_ptr<EVP_KDF_CTX, KdfFree> ctx(EVP_KDF_CTX_new(fetched_hkdf()));
  if (!ctx) return std::nullopt;
  static std::uint8_t kEmpty = 0;
  // The parameter keeps only the pointer, so the views must stay alive until the derivation has
  // run. The const_cast is needed for the signature; the bytes are only read.
  const auto octets = [](const char* name, ByteView bytes) {
    return OSSL_PARAM_construct_octet_string(
        name, bytes.empty() ? &kEmpty : const_cast<std::uint8_t*>(bytes.data()), bytes.size());
  };
  // Room for digest, key, salt, info and the end mark; without a salt one entry stays unused.
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                                 const_cast<char*>(EVP_MD_get0_name(md)), 0);
  params[n++] = octets(OSSL_KDF_PARAM_KEY, input_key);
  // With the salt left out, HKDF falls back to its own default.
  if (!salt.empty()) params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
  params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
  params[n] = OSSL_PARAM_construct_end();
  SecretBytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return std::nullopt;
  return out;
}

std::optional<KeyAndIv> evp_bytes_to_key(DigestAlgorithm algorithm, ByteView password,
                                         ByteView salt, std::uint32_t count, std::size_t key_size,
                                         std::size_t iv_size) {
  // The salt is either absent or exactly 8 bytes, and at least one round of hashing is needed.
  if (count == 0 || (!salt.empty() && salt.size() != 8)) return std::nullopt;
  Digest hash(algorithm);
  if (!hash.valid()) return std::nullopt;
  const std::size_t wanted = key_size + iv_size;
  SecretBytes material;
  // The last block may run past `wanted` by less than one digest, so with this reserve the buffer
  // never grows and the secret bytes are not moved about in memory.
  material.reserve(wanted + hash.size());
  SecretBytes block(hash.size());
  bool first = true;
  // Each block hashes the previous block, the password and the salt; the first has no previous
  // one. With MD5, a 32-byte key and a 16-byte IV, 48 bytes are wanted and three blocks of 16 are
  // made.
  while (material.size() < wanted) {
    if (!first) hash.update(block);
    first = false;
    hash.update(password).update(salt);
    hash.finish_to(block);
    // The first hash was made above, so count - 1 more follow. Reusing `block` works because
    // update has read it before finish_to overwrites it, and finish_to restarts the digest for the
    // next turn.
    for (std::uint32_t i = 1; i < count; ++i) hash.update(block).finish_to(block);
    material.insert(material.end(), block.begin(), block.end());
  }
  KeyAndIv out;
  // The key comes first and the IV follows directly; what is left of the last block is dropped.
  out.key.assign(material.begin(), material.begin() + static_cast<std::ptrdiff_t>(key_size));
  out.iv.assign(material.begin() + static_cast<std::ptrdiff_t>(key_size),
                material.begin() + static_cast<std::ptrdiff_t>(wanted));
  return out;
}

std::expected<SecretBytes, std::string> argon2id(ByteView password, ByteView salt,
                                                 const Argon2Params& params) {
  // No checks are made here: argon2_ctx validates lengths, costs and lanes itself, and its message
  // for a refusal is returned.
  SecretBytes out(params.length);
  // Zeroed, so the allocation callbacks are null and the library uses its own allocator.
  argon2_context context{};
  context.out = out.data();
  context.outlen = static_cast<std::uint32_t>(out.size());
  context.pwd = const_cast<std::uint8_t*>(password.data());
  context.pwdlen = static_cast<std::uint32_t>(password.size());
  context.salt = const_cast<std::uint8_t*>(salt.data());
  context.saltlen = static_cast<std::uint32_t>(salt.size());
  context.secret = const_cast<std::uint8_t*>(params.secret.data());
  context.secretlen = static_cast<std::uint32_t>(params.secret.size());
  context.ad = const_cast<std::uint8_t*>(params.associated_data.data());
  context.adlen = static_cast<std::uint32_t>(params.associated_data.size());
  context.t_cost = params.passes;
  context.m_cost = params.memory_kib;
  context.lanes = params.lanes;
  // One thread per lane. The thread count does not alter the result, but the lane count does.
  context.threads = params.lanes;
  context.version = ARGON2_VERSION_13;
  // The default flags leave the password and the secret uncleared, so the const_casts above do not
  // lead to writes into the caller's memory.
  context.flags = ARGON2_DEFAULT_FLAGS;
  const int result = argon2_ctx(&context, Argon2_id);
  if (result != ARGON2_OK) return std::unexpected(std::string(argon2_error_message(result)));
  return out;
}

// The hash begins with the setting it was made from, so a stored hash can be passed as `setting`:
// the right password then yields the same string again.
std::expected<SecretString, std::string> bcrypt_with_setting(std::string_view password,
                                                             std::string_view setting) {
  // crypt_rn reads C strings: the password ends at its first NUL, as bcrypt's key does.
  const SecretString phrase(password.substr(0, password.find('\0')));
  const std::string setting_text(setting);
  // crypt_data is tens of kilobytes in size, so it goes on the heap rather than the stack.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* hashed = crypt_rn(phrase.c_str(), setting_text.c_str(), data.get(),
                                static_cast<int>(sizeof(crypt_data)));
  // crypt signals failure by null or by a string starting with '*', which no valid hash does.
  if (hashed == nullptr || hashed[0] == '*') {
    // Saved first, since later calls may change errno.
    const int error = errno;
    wipe(data.get(), sizeof(crypt_data));
    return std::unexpected(bcrypt_failure(error));
  }
  // `hashed` points into `data`, so it must be copied before the wipe.
  SecretString out{std::string_view(hashed)};
  wipe(data.get(), sizeof(crypt_data));
  return out;
}

std::expected<SecretString, std::string> bcrypt(std::string_view password, ByteView salt,
                                                unsigned cost) {
  if (salt.size() != 16) return std::unexpected(std::string("bcrypt needs a salt of 16 bytes"));
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Writes prefix, cost and encoded salt: cost 10 gives "$2y$10$" and 22 characters of salt, 29 in
  // all. A cost the library does not accept gives null and ends as an error text.
  if (crypt_gensalt_rn("$2y$", cost, reinterpret_cast<const char*>(salt.data()),
                       static_cast<int>(salt.size()), setting, sizeof setting) == nullptr) {
    return std::unexpected(bcrypt_failure(errno));
  }
  return bcrypt_with_setting(password, setting);
}

}  // namespace quillon::engine::crypto
