#pragma once
// The order in which the SSH client offers host-key algorithms: the algorithms whose key
// type the trust store already holds for the host and port come first, so the server
// presents the key that can be checked.
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::engine {

enum class HostKeyFamily {
  Ed25519,
  Ed448,
  Ecdsa,  // parameter: the curve
  Rsa,    // parameter: the signature hash (none for the SHA-1 form)
  Dss,
  SkEd25519,
  SkEcdsa,
  Other,  // known only by its name
};

enum class EcdsaCurve { None, NistP256, NistP384, NistP521 };
enum class RsaHash { None, Sha256, Sha512 };

struct HostKeyAlgorithm {
  HostKeyFamily family = HostKeyFamily::Other;
  EcdsaCurve curve = EcdsaCurve::None;
  RsaHash hash = RsaHash::None;
  std::string name;  // the algorithm's name as given
};

// The seven algorithms offered, in the order of preference when nothing is known.
inline constexpr std::array<std::string_view, 7> kBaseHostKeyAlgorithms = {"ssh-ed25519",
                                                                           "ecdsa-sha2-nistp256",
                                                                           "ecdsa-sha2-nistp384",
                                                                           "ecdsa-sha2-nistp521",
                                                                           "rsa-sha2-512",
                                                                           "rsa-sha2-256",
                                                                           "ssh-rsa"};

HostKeyAlgorithm parse_host_key_algorithm(std::string_view name);

// True when no known key type matches the algorithm: families must agree, ECDSA curves
// must agree, every RSA form matches every other, unknown names compare byte for byte.
bool host_key_algorithm_unknown(std::span<const HostKeyAlgorithm> known,
                                const HostKeyAlgorithm& algorithm);

// The base list, reordered so that the algorithms matching one of the known key types
// (the trust store's key-type names for the host and port) come first; base order is kept
// within both groups.
std::vector<std::string> host_key_algorithm_preference(
    std::span<const std::string> known_key_types);

}  // namespace quillon::engine
