/*
 * Turns PEM text into an OpenSSL key handle and signs messages with it. Text passes through
 * pem_decode_block to DER, and rsa_private_key_from_der parses that and checks the key type before
 * an RsaPrivateKey takes ownership. The parsing functions report failure as a reason, while
 * sign_sha256 reports it as an empty string, which rs256_jws turns back into a reason.
 */
#include "engine/crypto/rsa.hpp"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/base64.hpp"
#include "engine/crypto/detail/openssl.hpp"

namespace quillon::engine::crypto {

// Only the first BEGIN line counts: text before it is skipped, and if its label differs the search
// stops there, even when a matching block follows.
std::expected<SecretBytes, std::string> pem_decode_block(std::string_view text,
                                                         std::string_view label) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  const auto begin = text.find(kBegin);
  if (begin == std::string_view::npos) return std::unexpected("no PEM block found");
  const auto label_start = begin + kBegin.size();
  const auto label_end = text.find("-----", label_start);
  if (label_end == std::string_view::npos) return std::unexpected("the PEM header is incomplete");
  const std::string_view found = text.substr(label_start, label_end - label_start);
  if (found != label) {
    return std::unexpected(
        fmt::format("expected a PEM block labelled \"{}\", found \"{}\"", label, found));
  }
  const std::string end_line = fmt::format("-----END {}-----", label);
  // The 5 steps over the dashes that close the BEGIN line, so the END line is looked for only
  // after the header.
  const auto body_start = label_end + 5;
  const auto end = text.find(end_line, body_start);
  if (end == std::string_view::npos) {
    return std::unexpected(fmt::format("the PEM block has no \"{}\" line", end_line));
  }
  // The body is base64 across lines; header lines ("Proc-Type: ...") are not base64.
  const std::string_view body = text.substr(body_start, end - body_start);
  // The bound is taken from the whole body, line breaks included, so the buffer starts out larger
  // than the DER and is cut to the decoded length below.
  SecretBytes der(core::base64_decoded_size_bound(body.size()));
  const auto length = core::base64_decode_to(
      body, {core::Base64Alphabet::Standard, core::Base64Padding::Required, true}, der.data());
  if (!length || *length == 0) return std::unexpected("the PEM body isn't valid base64");
  der.resize(*length);
  return der;
}

std::expected<RsaPrivateKey, std::string> rsa_private_key_from_der(ByteView der, bool pkcs1) {
  // The d2i functions advance the pointer they are given, so they get this local copy and `der`
  // stays as it was.
  const unsigned char* p = der.data();
  EVP_PKEY* key = nullptr;
  if (pkcs1) {
    key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
    if (key == nullptr) {
      return std::unexpected(detail::openssl_failure("not a PKCS#1 RSA private key"));
    }
  } else {
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    if (info == nullptr)
      return std::unexpected(detail::openssl_failure("not a PKCS#8 private key"));
    key = EVP_PKCS82PKEY(info);
    // Freed before the result is checked, so that success and failure both release it; the
    // converted key doesn't depend on it.
    PKCS8_PRIV_KEY_INFO_free(info);
    if (key == nullptr) {
      return std::unexpected(detail::openssl_failure("the PKCS#8 key can't be read"));
    }
  }
  // PKCS#8 can wrap other algorithms, such as an EC key, which parse without error and are turned
  // away only here. No RsaPrivateKey owns the handle yet, so it is freed by hand.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    return std::unexpected("the key isn't an RSA key");
  }
  RsaPrivateKey out;
  out.key_.reset(key, EVP_PKEY_free);
  return out;
}

std::expected<SecretBytes, std::string> rsa_private_exponent(ByteView pkcs8_der) {
  auto key = rsa_private_key_from_der(pkcs8_der, false);
  if (!key) return std::unexpected(key.error());
  // Starting from null makes OpenSSL allocate the number, which this function then owns and must
  // free.
  BIGNUM* d = nullptr;
  if (EVP_PKEY_get_bn_param(key->get(), OSSL_PKEY_PARAM_RSA_D, &d) != 1 || d == nullptr) {
    return std::unexpected(detail::openssl_failure("the key has no private exponent"));
  }
  SecretBytes out(static_cast<std::size_t>(BN_num_bytes(d)));
  BN_bn2bin(d, out.data());
  // Clears the number's memory as well as releasing it, since it holds the private exponent.
  BN_clear_free(d);
  return out;
}

std::expected<RsaPrivateKey, std::string> rsa_private_key_from_pem(std::string_view pem,
                                                                   RsaPemForm form) {
  const bool pkcs1 = form == RsaPemForm::Pkcs1;
  auto der = pem_decode_block(pem, pkcs1 ? "RSA PRIVATE KEY" : "PRIVATE KEY");
  if (!der) return std::unexpected(der.error());
  return rsa_private_key_from_der(*der, pkcs1);
}

std::string RsaPrivateKey::sign_sha256(std::string_view message) const {
  std::string out;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The first EVP_DigestSign has no output buffer and only reports the size needed; the second
  // signs and sets the length really written, hence the second resize. For a 2048-bit key that is
  // 256 bytes.
  std::size_t length = 0;
  if (ctx != nullptr && key_ &&
      EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_.get()) == 1 &&
      EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) == 1) {
    out.resize(length);
    if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) == 1) {
      out.resize(length);
    } else {
      out.clear();
    }
  }
  EVP_MD_CTX_free(ctx);
  // Errors left by a failed step would otherwise stay in this thread's OpenSSL queue and could be
  // taken for those of a later call.
  ERR_clear_error();
  return out;
}

std::expected<std::string, std::string> rs256_jws(std::string_view header, std::string_view payload,
                                                  const RsaPrivateKey& key) {
  constexpr auto kUrl = core::Base64Alphabet::UrlSafe;
  std::string out = core::base64_encode(header, kUrl, false);
  out.push_back('.');
  out += core::base64_encode(payload, kUrl, false);
  // The signature covers the encoded header, the dot and the encoded payload, so it must be made
  // before the second dot is appended.
  const std::string signature = key.sign_sha256(out);
  if (signature.empty()) return std::unexpected("the RSA signature could not be made");
  out.push_back('.');
  out += core::base64_encode(signature, kUrl, false);
  return out;
}

}  // namespace quillon::engine::crypto
