#include "engine/cloud/icloud/srp_proof.hpp"

#include <optional>

#include "engine/crypto/digest.hpp"
#include "engine/crypto/kdf.hpp"

namespace quillon::engine::cloud::icloud {

namespace {

using crypto::Bytes;
using crypto::ByteView;

// RFC 5054, Appendix A, the 2048-bit group.
constexpr std::string_view kModulusHex =
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E075"
    "7767A13DD52312AB4B03310DCD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE8"
    "2918A9962F0B93B855F97993EC975EEAA80D740ADBF4FF747359D041D5C33EA71D281E446B14773BCA97B43A"
    "23FB801676BD207A436C6481F1D2B9078717461A5B9D32E688F87748544523B524B0D57D5EA77A2775D2ECFA"
    "032CFBDBF52FB3786160279004E57AE6AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8"
    "E9DBFBB694B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20FA7111F9E4AFF73";

constexpr std::string_view kInvalidChallenge = "Apple sent an invalid sign-in challenge";

}  // namespace

const Bytes& icloud_srp_modulus() {
  static const Bytes modulus = *crypto::hex_decode(kModulusHex);
  return modulus;
}

const crypto::Srp& icloud_srp() {
  static const crypto::Srp srp = *crypto::Srp::create({
      .modulus = icloud_srp_modulus(),
      .generator = 2,
      .hash = crypto::srp_digest_hash(crypto::DigestAlgorithm::Sha256),
      .order = crypto::ByteOrder::BigEndian,
      .x = crypto::SrpX::SaltPassword,
      .k = crypto::SrpK::ModulusThenGenerator,
      .proof = crypto::SrpProof::Rfc2945,
  });
  return srp;
}

std::optional<crypto::SrpKeys> icloud_srp_new_ephemeral() {
  return icloud_srp().new_client_keys(32);
}

std::expected<SecretBytes, std::string> icloud_password_key(std::string_view password,
                                                            ByteView salt, std::uint32_t iterations,
                                                            std::string_view protocol) {
  crypto::Digest256 hash = crypto::sha256(password);
  SecretBytes input;
  if (protocol == "s2k") {
    input.assign(hash.begin(), hash.end());
  } else if (protocol == "s2k_fo") {
    std::string hex = crypto::hex_lower(hash);
    input.assign(hex.begin(), hex.end());
    crypto::wipe(hex);
  } else {
    crypto::wipe(hash);
    return std::unexpected("Apple asked for an unknown password scheme: " + std::string(protocol));
  }
  crypto::wipe(hash);
  if (iterations == 0 || iterations > kMaxIterations) {
    return std::unexpected("Apple sent an implausible iteration count");
  }
  auto key = crypto::pbkdf2(crypto::DigestAlgorithm::Sha256, input, salt, iterations, 32);
  if (!key) return std::unexpected("The password key could not be derived");
  return std::move(*key);
}

std::expected<SrpProofs, std::string> icloud_srp_proofs(const crypto::SrpKeys& keys,
                                                        std::string_view apple_id,
                                                        ByteView password_key, ByteView salt,
                                                        ByteView challenge) {
  const crypto::Srp& srp = icloud_srp();
  // Leading zero bytes do not change B; more than the modulus's length of significant ones
  // cannot be an element of the group.
  std::size_t first = 0;
  while (first < challenge.size() && challenge[first] == 0) ++first;
  if (challenge.size() - first > srp.size()) return std::unexpected(std::string(kInvalidChallenge));
  Bytes padded(srp.size() - (challenge.size() - first), 0);
  padded.insert(padded.end(), challenge.begin() + static_cast<std::ptrdiff_t>(first),
                challenge.end());
  const SecretBytes x = srp.x(salt, apple_id, password_key);
  auto session = srp.client_session(keys, padded, apple_id, salt, x);
  if (!session) return std::unexpected(std::string(kInvalidChallenge));
  return SrpProofs{std::move(session->client_proof), std::move(session->server_proof)};
}

}  // namespace quillon::engine::cloud::icloud
