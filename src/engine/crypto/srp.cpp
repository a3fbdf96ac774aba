/*
 * Computes the client and server sides of an SRP exchange, from the verifier to the shared secret
 * and its proofs. Srp::create checks the parameters and fixes size_, the width to which later
 * results are padded. Each calculation builds its own Arith from params_, reads byte strings into
 * big numbers and writes them back in the chosen order. No exchange state is kept, so callers hold
 * the key pairs, salt and x between calls. client_session and server_session reach the same secret
 * by different formulas, then share proofs.
 */
#include "engine/crypto/srp.hpp"

#include <openssl/bn.h>

#include <memory>

namespace quillon::engine::crypto {
namespace {

// Clears every number on release, because the same handle type carries secrets and public values.
struct BnFree {
  void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct MontFree {
  void operator()(BN_MONT_CTX* mont) const { BN_MONT_CTX_free(mont); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

// Null when allocation fails.
Bn bn() { return Bn(BN_new()); }

// An integer read from bytes in the given order; a secret one is marked for constant-time use.
Bn bn_from(ByteView bytes, ByteOrder order, bool secret = false) {
  const int size = static_cast<int>(bytes.size());
  Bn out(order == ByteOrder::BigEndian ? BN_bin2bn(bytes.data(), size, nullptr)
                                       : BN_lebin2bn(bytes.data(), size, nullptr));
  // The flag belongs to this BIGNUM object and asks OpenSSL for its constant-time paths wherever a
  // routine honours it.
  if (out && secret) BN_set_flags(out.get(), BN_FLG_CONSTTIME);
  return out;
}

// Writes a fixed width, keeping zero bytes at the high end: 5 in four bytes is 00 00 00 05
// big-endian and 05 00 00 00 little-endian. Both sides must hash equal widths, or their proofs
// differ.
template <class Out>
Out bn_to(const BIGNUM* n, ByteOrder order, std::size_t size) {
  Out out(size);
  if (order == ByteOrder::BigEndian) {
    BN_bn2binpad(n, out.data(), static_cast<int>(size));
  } else {
    BN_bn2lebinpad(n, out.data(), static_cast<int>(size));
  }
  return out;
}

// The arithmetic of one computation: the context and the modulus's Montgomery form.
struct Arith {
  BnCtx ctx{BN_CTX_new()};
  Bn n;
  std::unique_ptr<BN_MONT_CTX, MontFree> mont{BN_MONT_CTX_new()};
  Bn g = bn();

  // A failed Montgomery setup drops `mont`, so ok() covers allocation and setup in one test.
  Arith(const SrpParams& params) : n(bn_from(params.modulus, params.order)) {
    if (ctx && n && mont && g) {
      BN_set_word(g.get(), params.generator);
      if (BN_MONT_CTX_set(mont.get(), n.get(), ctx.get()) != 1) mont.reset();
    }
  }
  bool ok() const { return ctx && n && mont && g; }
  // base^exponent mod N, constant time in the exponent.
  Bn exp_secret(const BIGNUM* base, const BIGNUM* exponent) {
    // Null on failure. The Montgomery routine needs an odd modulus, which create() has made sure
    // of.
    Bn out = bn();
    if (!out ||
        BN_mod_exp_mont_consttime(out.get(), base, exponent, n.get(), ctx.get(), mont.get()) != 1) {
      return nullptr;
    }
    return out;
  }
};

}  // namespace

SrpHash srp_digest_hash(DigestAlgorithm algorithm) {
  return [algorithm](std::span<const ByteView> parts) {
    Digest d(algorithm);
    for (const ByteView part : parts) d.update(part);
    return d.finish();
  };
}

// The index byte is hashed after the parts, making each block differ; being one byte, it repeats
// past 256 blocks. SHA-512 with a count of 4 gives 4 × 64 = 256 bytes.
SrpHash srp_expanded_hash(DigestAlgorithm algorithm, unsigned count) {
  return [algorithm, count](std::span<const ByteView> parts) {
    Digest d(algorithm);
    Bytes out;
    out.reserve(count * d.size());
    for (unsigned i = 0; i < count; ++i) {
      for (const ByteView part : parts) d.update(part);
      const std::uint8_t index = static_cast<std::uint8_t>(i);
      d.update(ByteView(&index, 1));
      const Bytes block = d.finish();
      out.insert(out.end(), block.begin(), block.end());
    }
    return out;
  };
}

// The constructor is private, so an instance from here has passed these checks. ok() is tested
// first because the other tests dereference N and g.
std::optional<Srp> Srp::create(SrpParams params) {
  Srp srp(std::move(params));
  Arith arith(srp.params_);
  if (!arith.ok() || !BN_is_odd(arith.n.get()) || BN_cmp(arith.n.get(), arith.g.get()) <= 0 ||
      srp.params_.generator < 2 || BN_num_bits(arith.n.get()) < 3 || !srp.params_.hash) {
    return std::nullopt;
  }
  // A 2048-bit N gives 256 bytes. Methods that pad their results depend on this value.
  srp.size_ = static_cast<std::size_t>(BN_num_bytes(arith.n.get()));
  return srp;
}

// The parts are only views, and may point at temporaries, which live until the calling expression
// ends.
Bytes Srp::hash(std::initializer_list<ByteView> parts) const {
  return params_.hash(std::span<const ByteView>(parts.begin(), parts.size()));
}

Bytes Srp::k() const {
  Arith arith(params_);
  const Bytes g = bn_to<Bytes>(arith.g.get(), params_.order, size_);
  const Bytes n = bn_to<Bytes>(arith.n.get(), params_.order, size_);
  const Bytes h =
      params_.k == SrpK::ModulusThenGenerator ? hash({params_.modulus, g}) : hash({g, n});
  Bn k = bn_from(h, params_.order);
  // The hash may be wider than N, so it is reduced to fit in size_ bytes.
  BN_nnmod(k.get(), k.get(), arith.n.get(), arith.ctx.get());
  return bn_to<Bytes>(k.get(), params_.order, size_);
}

SecretBytes Srp::x(ByteView salt, std::string_view identity, ByteView password) const {
  if (params_.x == SrpX::Given) return SecretBytes(password.begin(), password.end());
  // Leaving the identity out keeps the colon: for "bob" and "pw" the inner hash takes "bob:pw", or
  // ":pw" with SaltPassword.
  const std::string_view name = params_.x == SrpX::SaltIdentityPassword ? identity : "";
  Bytes inner = hash({bytes_of(name), bytes_of(":"), password});
  const Bytes outer = hash({salt, inner});
  wipe(inner);
  return SecretBytes(outer.begin(), outer.end());
}

// Returns an empty value when the arithmetic fails.
Bytes Srp::verifier(ByteView x) const {
  Arith arith(params_);
  Bn xn = bn_from(x, params_.order, true);
  Bn v = arith.ok() && xn ? arith.exp_secret(arith.g.get(), xn.get()) : nullptr;
  return v ? bn_to<Bytes>(v.get(), params_.order, size_) : Bytes{};
}

// Both values are read and padded again, so differences in leading zeros don't change u. The order
// is A then B on either side, and swapping them on one would give another u.
Bytes Srp::scrambler(ByteView client_public, ByteView server_public) const {
  Arith arith(params_);
  Bn a = bn_from(client_public, params_.order);
  Bn b = bn_from(server_public, params_.order);
  return hash(
      {bn_to<Bytes>(a.get(), params_.order, size_), bn_to<Bytes>(b.get(), params_.order, size_)});
}

SrpKeys Srp::client_keys(ByteView secret) const {
  Arith arith(params_);
  // An empty public_value marks a failure here; new_client_keys turns it into none.
  SrpKeys out{SecretBytes(secret.begin(), secret.end()), {}};
  Bn a = bn_from(secret, params_.order, true);
  Bn pub = arith.ok() && a ? arith.exp_secret(arith.g.get(), a.get()) : nullptr;
  if (pub) out.public_value = bn_to<Bytes>(pub.get(), params_.order, size_);
  return out;
}

std::optional<SrpKeys> Srp::new_client_keys(std::size_t secret_size) const {
  SecretBytes secret(secret_size);
  if (!random_bytes(secret)) return std::nullopt;
  SrpKeys keys = client_keys(secret);
  if (keys.public_value.empty()) return std::nullopt;
  return keys;
}

Bytes Srp::server_public(ByteView verifier, ByteView secret) const {
  Arith arith(params_);
  Bn b = bn_from(secret, params_.order, true);
  Bn v = bn_from(verifier, params_.order);
  // `this->` is needed because the local k hides the method. With N = 23, g = 5, k = 3, v = 10 and
  // b = 6, k·v is 7 and g^b is 8, so B = 15.
  Bn k = bn_from(this->k(), params_.order);
  Bn kv = bn();
  Bn gb = arith.ok() && b ? arith.exp_secret(arith.g.get(), b.get()) : nullptr;
  if (!gb || !kv || BN_mod_mul(kv.get(), k.get(), v.get(), arith.n.get(), arith.ctx.get()) != 1 ||
      BN_mod_add(kv.get(), kv.get(), gb.get(), arith.n.get(), arith.ctx.get()) != 1) {
    return {};
  }
  return bn_to<Bytes>(kv.get(), params_.order, size_);
}

// `client` must be the pair whose public value was sent, and `x` must come from the same salt and
// password as the verifier.
std::expected<SrpSession, SrpError> Srp::client_session(const SrpKeys& client,
                                                        ByteView server_public,
                                                        std::string_view identity, ByteView salt,
                                                        ByteView x) const {
  Arith arith(params_);
  if (!arith.ok()) return std::unexpected(SrpError::Failed);
  Bn b_pub = bn_from(server_public, params_.order);
  Bn rem = bn();
  if (!b_pub || !rem || BN_nnmod(rem.get(), b_pub.get(), arith.n.get(), arith.ctx.get()) != 1) {
    return std::unexpected(SrpError::Failed);
  }
  // Testing the remainder also catches nonzero multiples of N, such as N itself.
  if (BN_is_zero(rem.get())) return std::unexpected(SrpError::BadPeerValue);
  const Bytes u_bytes = scrambler(client.public_value, server_public);
  Bn u = bn_from(u_bytes, params_.order);
  if (BN_is_zero(u.get())) return std::unexpected(SrpError::ZeroScrambler);
  Bn k = bn_from(this->k(), params_.order);
  Bn xn = bn_from(x, params_.order, true);
  Bn a = bn_from(client.secret, params_.order, true);
  // base = (B - k·g^x) mod N
  Bn gx = arith.exp_secret(arith.g.get(), xn.get());
  // BN_mod_sub stays within 0 to N - 1 even when k·g^x exceeds B: modulo 23, 3 - 7 gives 19.
  Bn base = bn();
  Bn exponent = bn();
  Bn order = bn();
  if (!gx || !base || !exponent || !order ||
      BN_mod_mul(base.get(), k.get(), gx.get(), arith.n.get(), arith.ctx.get()) != 1 ||
      BN_mod_sub(base.get(), rem.get(), base.get(), arith.n.get(), arith.ctx.get()) != 1) {
    return std::unexpected(SrpError::Failed);
  }
  // exponent = (a + u·x) mod (N - 1): the group order divides N - 1 for a prime N, and the
  // reduced exponent has a fixed length.
  BN_set_flags(exponent.get(), BN_FLG_CONSTTIME);
  // N - 1 is formed in a copy because exp_secret still needs N itself.
  if (BN_copy(order.get(), arith.n.get()) == nullptr || BN_sub_word(order.get(), 1) != 1 ||
      BN_mul(exponent.get(), u.get(), xn.get(), arith.ctx.get()) != 1 ||
      BN_add(exponent.get(), exponent.get(), a.get()) != 1 ||
      BN_nnmod(exponent.get(), exponent.get(), order.get(), arith.ctx.get()) != 1) {
    return std::unexpected(SrpError::Failed);
  }
  // Continuing with N = 23: x = 3 gives g^x = 10, so the base is 15 - 7 = 8. With a = 4 and u = 2
  // the exponent is 4 + 2·3 = 10, and S = 8^10 mod 23 = 3.
  Bn s = arith.exp_secret(base.get(), exponent.get());
  if (!s) return std::unexpected(SrpError::Failed);
  const auto premaster = bn_to<SecretBytes>(s.get(), params_.order, size_);
  return proofs(client.public_value, bn_to<Bytes>(b_pub.get(), params_.order, size_), identity,
                salt, premaster);
}

// The client's proof is not checked here: the result holds the expected M1 for the caller to
// compare.
std::expected<SrpSession, SrpError> Srp::server_session(const SrpKeys& server, ByteView verifier,
                                                        ByteView client_public,
                                                        std::string_view identity,
                                                        ByteView salt) const {
  Arith arith(params_);
  if (!arith.ok()) return std::unexpected(SrpError::Failed);
  Bn a_pub = bn_from(client_public, params_.order);
  Bn rem = bn();
  if (!a_pub || !rem || BN_nnmod(rem.get(), a_pub.get(), arith.n.get(), arith.ctx.get()) != 1) {
    return std::unexpected(SrpError::Failed);
  }
  // With A a multiple of N, S would be 0 whatever the verifier.
  if (BN_is_zero(rem.get())) return std::unexpected(SrpError::BadPeerValue);
  Bn u = bn_from(scrambler(client_public, server.public_value), params_.order);
  // With u = 0, v^u is 1 and the verifier would drop out of S.
  if (BN_is_zero(u.get())) return std::unexpected(SrpError::ZeroScrambler);
  // u derives from public values alone, so v^u uses the ordinary exponentiation; the secret b goes
  // through exp_secret.
  Bn v = bn_from(verifier, params_.order);
  Bn b = bn_from(server.secret, params_.order, true);
  Bn base = bn();
  Bn vu = bn();
  if (!base || !vu ||
      BN_mod_exp_mont(vu.get(), v.get(), u.get(), arith.n.get(), arith.ctx.get(),
                      arith.mont.get()) != 1 ||
      BN_mod_mul(base.get(), rem.get(), vu.get(), arith.n.get(), arith.ctx.get()) != 1) {
    return std::unexpected(SrpError::Failed);
  }
  // The same example from this side: A = 4 and v^u = 10² mod 23 = 8 give the base 9, and 9^6 mod
  // 23 = 3, the client's S.
  Bn s = arith.exp_secret(base.get(), b.get());
  if (!s) return std::unexpected(SrpError::Failed);
  const auto premaster = bn_to<SecretBytes>(s.get(), params_.order, size_);
  return proofs(bn_to<Bytes>(a_pub.get(), params_.order, size_), server.public_value, identity,
                salt, premaster);
}

SrpSession Srp::proofs(ByteView a_pub, ByteView b_pub, std::string_view identity, ByteView salt,
                       const SecretBytes& premaster) const {
  SrpSession out;
  out.premaster = premaster;
  // The direct form uses neither the identity nor the salt; S itself serves as the key.
  if (params_.proof == SrpProof::Direct) {
    out.key = premaster;
    out.client_proof = hash({a_pub, b_pub, out.key});
  } else {
    const Bytes k = hash({premaster});
    out.key.assign(k.begin(), k.end());
    Arith arith(params_);
    Bytes group = hash({params_.modulus});
    const Bytes hg = hash({bn_to<Bytes>(arith.g.get(), params_.order, size_)});
    // Combines the hashes of N and g in place, binding the proof to the group.
    for (std::size_t i = 0; i < group.size() && i < hg.size(); ++i) group[i] ^= hg[i];
    // The identity enters here even when x was formed without it, so both sides must pass the same
    // text.
    out.client_proof = hash({group, hash({bytes_of(identity)}), salt, a_pub, b_pub, out.key});
  }
  // Covers the client's proof, so it has to be computed last.
  out.server_proof = hash({a_pub, out.client_proof, out.key});
  return out;
}

}  // namespace quillon::engine::crypto
