/*
 * Recovers the session id by unwrapping the account's private key with the master key, checking
 * that its numbers belong together, and only then raising the challenge to d. Data that can't be
 * read gives Unreadable, a key that fails the checks gives Inconsistent, and no result leaves
 * before both stages have passed.
 */
#include "engine/cloud/mega/session_key.hpp"

#include <openssl/bn.h>

#include <memory>

namespace quillon::engine::cloud::mega {

namespace {

// Clears the number before freeing it, since p, q, d and the result are secret.
struct BnFree {
  void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

Bn number(ByteView magnitude) {
  return Bn(BN_bin2bn(magnitude.data(), static_cast<int>(magnitude.size()), nullptr));
}

// A failed allocation or multiplication gives false and so counts against the key.
bool is_one_mod(const BIGNUM* a, const BIGNUM* b, const BIGNUM* mod, BN_CTX* ctx) {
  Bn product(BN_new());
  return product && BN_mod_mul(product.get(), a, b, mod, ctx) == 1 && BN_is_one(product.get());
}

}  // namespace

std::expected<std::string, MegaSessionFault> mega_decrypt_session_id(const MegaKey& master_key,
                                                                     std::string_view privk,
                                                                     std::string_view csid) {
  const auto unreadable = std::unexpected(MegaSessionFault::Unreadable);
  const auto inconsistent = std::unexpected(MegaSessionFault::Inconsistent);
  auto wrapped = mega_base64_decode(privk);
  if (!wrapped || wrapped->empty() || wrapped->size() % 16 != 0) return unreadable;
  SecretBytes key(wrapped->begin(), wrapped->end());
  crypto::wipe(*wrapped);
  if (!mega_aes_ecb_decrypt(master_key, key)) return unreadable;
  // Each number is read from where the one before it ended; whatever follows u is ignored.
  auto p_mpi = mega_read_mpi(key);
  if (!p_mpi) return unreadable;
  auto q_mpi = mega_read_mpi(p_mpi->rest);
  if (!q_mpi) return unreadable;
  auto d_mpi = mega_read_mpi(q_mpi->rest);
  if (!d_mpi) return unreadable;
  const auto sealed = mega_base64_decode(csid);
  if (!sealed) return unreadable;
  const auto c_mpi = mega_read_mpi(*sealed);
  if (!c_mpi) return unreadable;

  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_secure_new());
  Bn p = number(p_mpi->magnitude), q = number(q_mpi->magnitude), d = number(d_mpi->magnitude);
  Bn c = number(c_mpi->magnitude), n(BN_new()), m(BN_new());
  if (!ctx || !p || !q || !d || !c || !n || !m) return unreadable;
  if (BN_mul(n.get(), p.get(), q.get(), ctx.get()) != 1 || BN_is_zero(n.get())) return unreadable;

  // The key holds together: p and q prime, so that p*q is the key's modulus, the CRT
  // coefficient inverting one modulo the other, and d a number below the modulus.
  const auto u_mpi = mega_read_mpi(d_mpi->rest);
  if (!u_mpi) return inconsistent;
  Bn u = number(u_mpi->magnitude);
  // Either direction of u is accepted: for p = 11 and q = 7, both 8 (7 x 8 = 56, 1 mod 11) and 2
  // (11 x 2 = 22, 1 mod 7) pass. An error in the prime test isn't 1 and refuses the key too.
  if (!u || BN_is_zero(d.get()) || BN_cmp(d.get(), n.get()) >= 0 ||
      BN_check_prime(p.get(), ctx.get(), nullptr) != 1 ||
      BN_check_prime(q.get(), ctx.get(), nullptr) != 1 ||
      !(is_one_mod(u.get(), q.get(), p.get(), ctx.get()) ||
        is_one_mod(u.get(), p.get(), q.get(), ctx.get()))) {
    return inconsistent;
  }

  // The flag asks OpenSSL for constant-time handling of d, so that timing doesn't depend on its
  // bits.
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  if (BN_nnmod(c.get(), c.get(), n.get(), ctx.get()) != 1 ||
      BN_mod_exp_mont_consttime(m.get(), c.get(), d.get(), n.get(), ctx.get(), nullptr) != 1) {
    return unreadable;
  }
  // The length leaves out leading zero bytes, so the 43 bytes are counted from the first one that
  // isn't zero.
  SecretBytes value(static_cast<std::size_t>(BN_num_bytes(m.get())));
  BN_bn2bin(m.get(), value.data());
  if (value.size() < 43) return unreadable;
  return mega_base64_encode(ByteView(value).first(43));
}

}  // namespace quillon::engine::cloud::mega
