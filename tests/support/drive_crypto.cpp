#include "support/drive_crypto.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace quillon::test::drive_crypto {
namespace {

const unsigned char* u(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::string digest(const char* name, std::string_view data) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) throw std::runtime_error(std::string("no digest ") + name);
  std::string out(static_cast<std::size_t>(EVP_MD_get_size(md)), '\0');
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &length, md,
             nullptr);
  EVP_MD_free(md);
  return out;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

std::optional<std::string> drive_crypto_cipher(const EVP_CIPHER* kind, std::string_view key,
                                               std::string_view iv, std::string_view data,
                                               bool encrypt) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  std::string out(data.size() + 32, '\0');
  int n = 0, tail = 0;
  if (EVP_CipherInit_ex(ctx.get(), kind, nullptr, u(key), u(iv), encrypt ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, u(data),
                       static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

}  // namespace

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int value = 0;
    for (char c : text.substr(i, 2)) {
      value <<= 4;
      if (c >= '0' && c <= '9')
        value |= c - '0';
      else if (c >= 'a' && c <= 'f')
        value |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        value |= c - 'A' + 10;
      else
        return std::nullopt;
    }
    out.push_back(static_cast<char>(value));
  }
  return out;
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), u(bytes),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> unbase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), u(text),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t length = static_cast<std::size_t>(n);
  if (text.ends_with("=="))
    length -= 2;
  else if (text.ends_with("="))
    length -= 1;
  out.resize(length);
  return out;
}

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count));
  return out;
}

std::string sha256(std::string_view data) { return digest("SHA256", data); }
std::string sha512(std::string_view data) { return digest("SHA512", data); }
std::string sha1(std::string_view data) { return digest("SHA1", data); }
std::string ripemd160(std::string_view data) { return digest("RIPEMD160", data); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
  std::string out(32, '\0');
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), u(data), data.size(),
       reinterpret_cast<unsigned char*>(out.data()), &length);
  return out;
}

std::string pbkdf2(std::string_view digest_name, std::string_view password, std::string_view salt,
                   int iterations, std::size_t length) {
  EVP_MD* md = EVP_MD_fetch(nullptr, std::string(digest_name).c_str(), nullptr);
  std::string out(length, '\0');
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), u(salt),
                    static_cast<int>(salt.size()), iterations, md, static_cast<int>(length),
                    reinterpret_cast<unsigned char*>(out.data()));
  EVP_MD_free(md);
  return out;
}

std::string gcm_seal(std::string_view key, std::string_view nonce, std::string_view plain) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  std::string out(plain.size() + 16, '\0');
  int n = 0, tail = 0;
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
  EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u(key), u(nonce));
  EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, u(plain),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size());
  return out;
}

std::optional<std::string> gcm_open(std::string_view key, std::string_view nonce,
                                    std::string_view sealed) {
  if (sealed.size() < 16) return std::nullopt;
  const std::string_view body = sealed.substr(0, sealed.size() - 16);
  std::string tag(sealed.substr(body.size()));
  Ctx ctx(EVP_CIPHER_CTX_new());
  std::string out(body.size() + 16, '\0');
  int n = 0, tail = 0;
  EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
  EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u(key), u(nonce));
  EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, u(body),
                    static_cast<int>(body.size()));
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) !=
      1) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

std::string ctr(std::string_view key, std::string_view counter, std::string_view data) {
  return drive_crypto_cipher(EVP_aes_256_ctr(), key, counter, data, true).value_or("");
}

std::string salted_seal(std::string_view passphrase, std::string_view salt,
                        std::string_view plain) {
  unsigned char key[32], iv[16];
  EVP_BytesToKey(EVP_aes_256_cbc(), EVP_md5(), u(salt), u(passphrase),
                 static_cast<int>(passphrase.size()), 1, key, iv);
  const std::string_view k(reinterpret_cast<char*>(key), 32), i(reinterpret_cast<char*>(iv), 16);
  return "Salted__" + std::string(salt) +
         drive_crypto_cipher(EVP_aes_256_cbc(), k, i, plain, true).value_or("");
}

std::optional<std::string> salted_open(std::string_view passphrase, std::string_view sealed) {
  if (sealed.size() < 16 || !sealed.starts_with("Salted__")) return std::nullopt;
  unsigned char key[32], iv[16];
  EVP_BytesToKey(EVP_aes_256_cbc(), EVP_md5(), u(sealed.substr(8, 8)), u(passphrase),
                 static_cast<int>(passphrase.size()), 1, key, iv);
  const std::string_view k(reinterpret_cast<char*>(key), 32), i(reinterpret_cast<char*>(iv), 16);
  return drive_crypto_cipher(EVP_aes_256_cbc(), k, i, sealed.substr(16), false);
}

}  // namespace quillon::test::drive_crypto
