/*
 * Computes the client's side of the SRP sign-in and the passphrase that unlocks the account's
 * keys. For sign-in, proton_sign_in_proof checks the modulus, hashes the password with the salt
 * and that modulus into x, and passes both with the server's value to proton_srp_proof, which
 * validates the group before drawing a secret. The key passphrase takes a shorter path: one bcrypt
 * run with the key's own salt, cut to its tail. Failures come back as texts that the callers log.
 */
#include "engine/cloud/protondrive/srp/proof.hpp"

#include <fmt/format.h>
#include <openssl/bn.h>

#include <algorithm>
#include <memory>

#include "core/base64.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/protondrive/crypto/modulus.hpp"
#include "engine/cloud/protondrive/crypto/openssl_handles.hpp"
#include "engine/crypto/kdf.hpp"
#include "engine/crypto/srp.hpp"

namespace quillon::engine::cloud::protondrive {
namespace {

// In bytes: 2048 bits, the size of the modulus, of the server's value and of x.
constexpr std::size_t kSize = 256;

using detail::Bn;
using detail::BnCtx;

// Least significant byte first, unlike be below: the bytes 01 02 read as 513 here and as 258
// there. Both return a null handle when memory runs out.
Bn le(ByteView bytes) {
  return Bn(BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}
Bn be(ByteView bytes) {
  return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}
Bn word(BN_ULONG value) {
  Bn out(BN_new());
  if (out) BN_set_word(out.get(), value);
  return out;
}

// Surrounding white space is tolerated, but anything else that doesn't decode gives nullopt rather
// than a partial result.
std::optional<Bytes> strict_base64(std::string_view text) {
  auto decoded = core::base64_decode(core::trim_unicode_whitespace(text));
  if (!decoded) return std::nullopt;
  return Bytes(decoded->begin(), decoded->end());
}

// Miller-Rabin with fixed bases: n - 1 is written as d * 2^s with d odd, and each base b must give
// b^d = 1, or reach n - 1 within s - 1 squarings. For n = 13, d = 3 and s = 2: 2^3 = 8, then 8^2 =
// 64 = 12 mod 13, so base 2 passes. A failed library call also returns false, so an error never
// passes for a prime.
bool miller_rabin(const BIGNUM* n, BN_CTX* ctx) {
  if (BN_is_zero(n) || BN_is_one(n)) return false;
  if (BN_is_word(n, 2)) return true;
  if (!BN_is_odd(n)) return false;
  Bn n1(BN_dup(n)), d(BN_new()), y(BN_new());
  if (!n1 || !d || !y || BN_sub_word(n1.get(), 1) != 1 || !BN_copy(d.get(), n1.get())) return false;
  int s = 0;
  while (!BN_is_odd(d.get())) {
    BN_rshift1(d.get(), d.get());
    ++s;
  }
  static constexpr BN_ULONG kBases[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29};
  for (const BN_ULONG base : kBases) {
    Bn b = word(base);
    if (!b) return false;
    // A base that is a multiple of n says nothing: only n itself among small primes.
    if (BN_cmp(b.get(), n) >= 0) continue;
    if (BN_mod_exp(y.get(), b.get(), d.get(), n, ctx) != 1) return false;
    if (BN_is_one(y.get()) || BN_cmp(y.get(), n1.get()) == 0) continue;
    bool passed = false;
    for (int r = 1; r < s && !passed; ++r) {
      if (BN_mod_sqr(y.get(), y.get(), n, ctx) != 1) return false;
      passed = BN_cmp(y.get(), n1.get()) == 0;
    }
    if (!passed) return false;
  }
  return true;
}

}  // namespace

// A source fills the whole span and returns false on failure, which proton_srp_proof turns into an
// error instead of going on.
SrpSecretSource srp_random_secret() {
  return [](std::span<std::uint8_t> out) { return crypto::random_bytes(out); };
}

bool is_probable_prime(ByteView big_endian) {
  Bn n = be(big_endian);
  BnCtx ctx(BN_CTX_new());
  return n && ctx && miller_rabin(n.get(), ctx.get());
}

// Four SHA-512 blocks of 64 bytes make 256, exactly the kSize that proton_srp_proof demands of x.
Bytes proton_expand_hash(ByteView data) {
  const ByteView parts[] = {data};
  return crypto::srp_expanded_hash(crypto::DigestAlgorithm::Sha512, 4)(parts);
}

// Cost 10, that is 2^10 = 1024 rounds. Both callers make sure beforehand that the salt has 16
// bytes.
std::expected<SecretString, std::string> proton_bcrypt_2y(std::string_view password,
                                                          ByteView salt) {
  auto hashed = crypto::bcrypt(password, salt, 10);
  if (!hashed) return std::unexpected(hashed.error());
  return std::move(*hashed);
}

std::expected<SecretBytes, std::string> proton_hash_password(std::int64_t version,
                                                             std::string_view password,
                                                             std::string_view salt_text,
                                                             ByteView modulus) {
  if (version != 3 && version != 4) {
    return std::unexpected(fmt::format(
        "This account uses sign-in version {}, which isn't supported. Sign in once on the Proton "
        "website to upgrade it, then try again.",
        version));
  }
  auto salt = strict_base64(salt_text);
  if (!salt) return std::unexpected(std::string("The sign-in salt isn't valid base64"));
  // The fixed suffix adds 6 bytes, so only a decoded salt of 10 bytes reaches the 16 that bcrypt
  // needs.
  salt->insert(salt->end(), {'p', 'r', 'o', 't', 'o', 'n'});
  if (salt->size() != 16)
    return std::unexpected(std::string("The sign-in salt has an unexpected length"));
  auto hashed = proton_bcrypt_2y(password, *salt);
  if (!hashed) return std::unexpected(hashed.error());
  // The hash covers the bcrypt text followed by the modulus bytes as received, so x is tied to
  // this modulus; changing the order would give a different x and a refused sign-in.
  SecretBytes input(hashed->view().begin(), hashed->view().end());
  input.insert(input.end(), modulus.begin(), modulus.end());
  Bytes x = proton_expand_hash(input);
  SecretBytes out(x.begin(), x.end());
  // x sits in an ordinary buffer, so it is wiped by hand once the secret copy exists.
  crypto::wipe(x);
  return out;
}

std::expected<SrpProof, std::string> proton_srp_proof(ByteView x, ByteView modulus,
                                                      ByteView server_ephemeral,
                                                      const SrpSecretSource& secret) {
  if (x.size() != kSize || modulus.size() != kSize || server_ephemeral.size() != kSize) {
    return std::unexpected(std::string("The sign-in values have the wrong size"));
  }
  BnCtx ctx(BN_CTX_new());
  Bn n = le(modulus), b = le(server_ephemeral);
  Bn n1(n ? BN_dup(n.get()) : nullptr);
  if (!ctx || !n || !b || !n1 || BN_sub_word(n1.get(), 1) != 1) {
    return std::unexpected(std::string("Out of memory"));
  }
  // 256 bytes can still hold a smaller number; the top bit has to be set as well.
  if (BN_num_bits(n.get()) != 2048) {
    return std::unexpected(std::string("The sign-in modulus has the wrong size"));
  }
  // For a prime N that is 3 mod 8, 2 is not a square, so 2^((N-1)/2) gives N - 1. The power
  // computed below relies on this.
  if (BN_mod_word(n.get(), 8) != 3) {
    return std::unexpected(std::string("The sign-in modulus isn't 3 mod 8"));
  }
  // Leaves 2 to N - 2. The values 0, 1 and N - 1 would make the shared secret predictable.
  if (BN_cmp(b.get(), BN_value_one()) <= 0 || BN_cmp(b.get(), n1.get()) >= 0) {
    return std::unexpected(std::string("The server's sign-in value is out of range"));
  }
  {
    // N is odd, so the shift gives q = (N - 1) / 2. With q prime, 2^q = N - 1 shows that N is
    // prime too and that 2 generates the whole group. Small example: N = 11 is 3 mod 8, q = 5 is
    // prime, and 2^5 = 32 = 10 mod 11.
    Bn q(BN_new()), two = word(2), r(BN_new());
    if (!q || !two || !r || BN_rshift1(q.get(), n.get()) != 1 ||
        BN_mod_exp(r.get(), two.get(), q.get(), n.get(), ctx.get()) != 1) {
      return std::unexpected(std::string("Out of memory"));
    }
    if (!miller_rabin(q.get(), ctx.get()) || BN_cmp(r.get(), n1.get()) != 0) {
      return std::unexpected(std::string("The sign-in modulus isn't a safe prime"));
    }
  }
  auto srp = crypto::Srp::create({Bytes(modulus.begin(), modulus.end()), 2,
                                  crypto::srp_expanded_hash(crypto::DigestAlgorithm::Sha512, 4),
                                  crypto::ByteOrder::LittleEndian, crypto::SrpX::Given,
                                  crypto::SrpK::GeneratorThenModulus, crypto::SrpProof::Direct});
  if (!srp) return std::unexpected(std::string("The sign-in modulus has the wrong size"));
  Bn k = le(srp->k());
  if (!k || BN_cmp(k.get(), BN_value_one()) <= 0 || BN_cmp(k.get(), n1.get()) >= 0) {
    return std::unexpected(std::string("The sign-in multiplier is out of range"));
  }
  Bn floor = word(4096);
  SecretBytes drawn(kSize);
  // Draws again until 4096 < a < N - 1. Since the top bit of N is set, about half of all random
  // draws or more are accepted.
  for (;;) {
    if (!secret(drawn)) {
      return std::unexpected(std::string("The system's random generator failed"));
    }
    Bn a(BN_bin2bn(drawn.data(), static_cast<int>(drawn.size()), nullptr));
    if (!a || !floor) return std::unexpected(std::string("Out of memory"));
    if (BN_cmp(a.get(), floor.get()) <= 0 || BN_cmp(a.get(), n1.get()) >= 0) continue;
    // The core reads its secret in the group's byte order.
    SecretBytes little(drawn.rbegin(), drawn.rend());
    const crypto::SrpKeys keys = srp->client_keys(little);
    auto session = srp->client_session(keys, server_ephemeral, "", {}, x);
    if (!session) {
      // The scrambler depends on the client's public value, so a new secret gives a new one and
      // the loop simply tries again. A bad server value wouldn't change with another draw and ends
      // the attempt.
      if (session.error() == crypto::SrpError::ZeroScrambler) continue;
      if (session.error() == crypto::SrpError::BadPeerValue) {
        return std::unexpected(std::string("The server's sign-in value is out of range"));
      }
      return std::unexpected(std::string("Out of memory"));
    }
    return SrpProof{keys.public_value, std::move(session->client_proof),
                    std::move(session->server_proof)};
  }
}

std::expected<SrpProof, std::string> proton_sign_in_proof(
    std::string_view modulus_text, std::string_view modulus_key, std::string_view password,
    std::int64_t version, std::string_view salt_text, std::string_view server_ephemeral_text) {
  // The modulus is checked first, so the password is never hashed against one that fails the
  // check.
  auto modulus = proton_verify_modulus(modulus_text, modulus_key);
  if (!modulus) return std::unexpected(modulus.error());
  auto x = proton_hash_password(version, password, salt_text, *modulus);
  if (!x) return std::unexpected(x.error());
  auto b = strict_base64(server_ephemeral_text);
  if (!b) return std::unexpected(std::string("The server's sign-in value isn't valid base64"));
  return proton_srp_proof(*x, *modulus, *b);
}

std::expected<SecretString, std::string> proton_key_passphrase(std::string_view password,
                                                               std::string_view key_salt_text) {
  auto salt = strict_base64(key_salt_text);
  if (!salt) return std::unexpected(std::string("The key salt isn't valid base64"));
  // Here the decoded salt must have all 16 bytes by itself; no suffix is added as in
  // proton_hash_password.
  if (salt->size() != 16)
    return std::unexpected(std::string("The key salt has an unexpected length"));
  auto hashed = proton_bcrypt_2y(password, *salt);
  if (!hashed) return std::unexpected(hashed.error());
  const std::string_view text = hashed->view();
  if (text.size() < 31) return std::unexpected(std::string("bcrypt gave a short result"));
  // A bcrypt text has 60 characters: 7 for version and cost, 22 for the salt, 31 for the hash.
  // Only those last 31 are the passphrase.
  return SecretString(text.substr(text.size() - 31));
}

}  // namespace quillon::engine::cloud::protondrive
