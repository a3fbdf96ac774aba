#pragma once
// Keys made by gpg in a test's private home, unlocked into one of our key stores.
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/cloud/protondrive/crypto/keyring.hpp"
#include "engine/cloud/protondrive/crypto/openpgp.hpp"
#include "engine/crypto/bytes.hpp"
#include "support/gpg_home.hpp"

namespace quillon::engine::cloud::protondrive {

// The secret key `fingerprint`, exported by gpg and unlocked with `passphrase`; throws when it
// cannot be, which fails the suite that set it up.
inline KeyRef unlock_gpg_key(const std::shared_ptr<Keyring>& ring, const test::GpgHome& home,
                             const std::string& fingerprint, const std::string& passphrase) {
  auto key = proton_unlock_private_key(ring, home.export_secret(fingerprint, passphrase),
                                       crypto::bytes_of(passphrase));
  if (!key) throw std::runtime_error(key.error());
  return *key;
}

}  // namespace quillon::engine::cloud::protondrive
