#include "engine/smb/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <memory>

#include "engine/crypto/digest.hpp"

namespace quillon::engine::smb {

namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct KdfFree {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

template <std::size_t N>
std::array<std::uint8_t, N> hmac(crypto::DigestAlgorithm algorithm, ByteSpan key,
                                 std::initializer_list<ByteSpan> parts) {
  // On an internal OpenSSL failure the output stays zero, which no peer's signature or proof
  // will match.
  std::array<std::uint8_t, N> out{};
  crypto::Hmac mac(algorithm, key);
  for (const ByteSpan part : parts) mac.update(part);
  if (!mac.finish_to(out)) out.fill(0);
  return out;
}

}  // namespace

std::optional<Key16> md4(ByteSpan data) {
  crypto::Digest digest(crypto::DigestAlgorithm::Md4);
  Key16 out;
  if (!digest.valid() || !digest.update(data).finish_to(out.bytes)) return std::nullopt;
  return out;
}

Key16 hmac_md5_parts(ByteSpan key, std::initializer_list<ByteSpan> parts) {
  Key16 out;
  out.bytes = hmac<16>(crypto::DigestAlgorithm::Md5, key, parts);
  return out;
}

std::array<std::uint8_t, 32> hmac_sha256_parts(ByteSpan key,
                                               std::initializer_list<ByteSpan> parts) {
  return hmac<32>(crypto::DigestAlgorithm::Sha256, key, parts);
}

Key16 aes128_cmac_parts(const Key16& key, std::initializer_list<ByteSpan> parts) {
  // RFC 4493 over one CBC encryption with a zero IV: every complete block but the last goes
  // through the cipher in bulk (OpenSSL's own CMAC runs it one block per call, at half the
  // speed), then the last block, mixed with its subkey, gives the MAC.
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> cbc(EVP_CIPHER_CTX_new());
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ecb(EVP_CIPHER_CTX_new());
  if (!cbc || !ecb) return Key16{};
  constexpr std::array<std::uint8_t, 16> kZero{};
  if (EVP_EncryptInit_ex2(cbc.get(), EVP_aes_128_cbc(), key.bytes.data(), kZero.data(), nullptr) !=
          1 ||
      EVP_EncryptInit_ex2(ecb.get(), EVP_aes_128_ecb(), key.bytes.data(), nullptr, nullptr) != 1) {
    return Key16{};
  }
  EVP_CIPHER_CTX_set_padding(cbc.get(), 0);
  EVP_CIPHER_CTX_set_padding(ecb.get(), 0);

  std::array<std::uint8_t, 4096> scratch;  // the ciphertext of the inner blocks, unused
  bool ok = true;
  auto encrypt = [&](const std::uint8_t* data, std::size_t length) {
    while (ok && length > 0) {
      const std::size_t piece = std::min(length, scratch.size());
      int written = 0;
      ok = EVP_EncryptUpdate(cbc.get(), scratch.data(), &written, data, static_cast<int>(piece)) ==
           1;
      data += piece;
      length -= piece;
    }
  };
  // The last 1 to 16 bytes seen so far: they are encrypted as an inner block only once more
  // data follows them.
  Key16 last;
  std::size_t held = 0;
  for (const ByteSpan part : parts) {
    const std::uint8_t* data = part.data();
    std::size_t left = part.size();
    while (left > 0) {
      if (held == 16) {
        encrypt(last.bytes.data(), 16);
        held = 0;
      }
      if (held == 0 && left > 16) {
        const std::size_t bulk = (left - 1) / 16 * 16;
        encrypt(data, bulk);
        data += bulk;
        left -= bulk;
      }
      const std::size_t take = std::min(16 - held, left);
      std::copy_n(data, take, last.bytes.begin() + static_cast<std::ptrdiff_t>(held));
      held += take;
      data += take;
      left -= take;
    }
  }

  // The subkeys: L = AES(key, 0), K1 = L doubled in GF(2^128), K2 = K1 doubled.
  Key16 subkey;
  int written = 0;
  ok = ok && EVP_EncryptUpdate(ecb.get(), subkey.bytes.data(), &written, kZero.data(), 16) == 1;
  const int doublings = held == 16 ? 1 : 2;
  for (int round = 0; round < doublings; ++round) {
    const bool carry = (subkey.bytes[0] & 0x80) != 0;
    for (std::size_t i = 0; i < 15; ++i) {
      subkey.bytes[i] =
          static_cast<std::uint8_t>((subkey.bytes[i] << 1) | (subkey.bytes[i + 1] >> 7));
    }
    subkey.bytes[15] = static_cast<std::uint8_t>((subkey.bytes[15] << 1) ^ (carry ? 0x87 : 0));
  }
  if (held < 16) {
    last.bytes[held] = 0x80;
    std::fill(last.bytes.begin() + static_cast<std::ptrdiff_t>(held) + 1, last.bytes.end(), 0);
  }
  for (std::size_t i = 0; i < 16; ++i) last.bytes[i] ^= subkey.bytes[i];
  Key16 out;
  ok = ok && EVP_EncryptUpdate(cbc.get(), out.bytes.data(), &written, last.bytes.data(), 16) == 1;
  secure_wipe(scratch.data(), scratch.size());
  return ok ? out : Key16{};
}

Sha512 sha512_parts(std::initializer_list<ByteSpan> parts) {
  Sha512 out{};
  crypto::Digest digest(crypto::DigestAlgorithm::Sha512);
  for (const ByteSpan part : parts) digest.update(part);
  if (!digest.finish_to(out)) out.fill(0);
  return out;
}

Key16 smb_kdf(const Key16& key, ByteSpan label, ByteSpan context) {
  Key16 out;
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "KBKDF", nullptr));
  if (!kdf) return out;
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return out;
  // Counter mode with a 32-bit counter, a zero byte between label and context and the
  // output length in bits (128) behind them: OpenSSL's defaults for KBKDF.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, const_cast<char*>("counter"), 0),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MAC, const_cast<char*>("HMAC"), 0),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.bytes.data()), key.bytes.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                        const_cast<std::uint8_t*>(label.data()), label.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                        const_cast<std::uint8_t*>(context.data()), context.size()),
      OSSL_PARAM_construct_end()};
  if (EVP_KDF_derive(ctx.get(), out.bytes.data(), out.bytes.size(), params) != 1) return Key16{};
  return out;
}

}  // namespace quillon::engine::smb
