/*
 * Orders the base list of host-key algorithms so that those matching an already known key type
 * come first. Known names and base names go through the same parser, and matching then compares
 * the parsed family and curve, not the spelling. The result always holds the whole base list: a
 * known type that matches none of it, such as ssh-dss, changes nothing.
 */
#include "engine/net/hostkey_prefs.hpp"

#include <algorithm>

namespace quillon::engine {

// A name not listed here keeps the defaults (family Other, no curve, no hash) and is told apart by
// its text alone.
HostKeyAlgorithm parse_host_key_algorithm(std::string_view name) {
  HostKeyAlgorithm a;
  a.name = std::string(name);
  if (name == "ssh-ed25519") {
    a.family = HostKeyFamily::Ed25519;
  } else if (name == "ssh-ed448") {
    a.family = HostKeyFamily::Ed448;
  } else if (name == "ecdsa-sha2-nistp256") {
    a.family = HostKeyFamily::Ecdsa;
    a.curve = EcdsaCurve::NistP256;
  } else if (name == "ecdsa-sha2-nistp384") {
    a.family = HostKeyFamily::Ecdsa;
    a.curve = EcdsaCurve::NistP384;
  } else if (name == "ecdsa-sha2-nistp521") {
    a.family = HostKeyFamily::Ecdsa;
    a.curve = EcdsaCurve::NistP521;
  } else if (name == "ssh-rsa") {
    a.family = HostKeyFamily::Rsa;
  } else if (name == "rsa-sha2-256") {
    a.family = HostKeyFamily::Rsa;
    a.hash = RsaHash::Sha256;
  } else if (name == "rsa-sha2-512") {
    a.family = HostKeyFamily::Rsa;
    a.hash = RsaHash::Sha512;
  } else if (name == "ssh-dss") {
    a.family = HostKeyFamily::Dss;
  } else if (name == "sk-ssh-ed25519@openssh.com") {
    a.family = HostKeyFamily::SkEd25519;
  } else if (name == "sk-ecdsa-sha2-nistp256@openssh.com") {
    a.family = HostKeyFamily::SkEcdsa;
  }
  return a;
}

namespace {

bool algorithms_match(const HostKeyAlgorithm& a, const HostKeyAlgorithm& b) {
  if (a.family != b.family) return false;
  switch (a.family) {
    case HostKeyFamily::Ecdsa:
      return a.curve == b.curve;
    case HostKeyFamily::Other:
      return a.name == b.name;
    default:  // RSA matches whatever the hash; the rest have no parameter
      return true;
  }
}

}  // namespace

bool host_key_algorithm_unknown(std::span<const HostKeyAlgorithm> known,
                                const HostKeyAlgorithm& algorithm) {
  // With nothing known this is true for every algorithm, so the sort below leaves the base order
  // alone.
  return std::none_of(known.begin(), known.end(),
                      [&](const HostKeyAlgorithm& k) { return algorithms_match(k, algorithm); });
}

std::vector<std::string> host_key_algorithm_preference(
    std::span<const std::string> known_key_types) {
  std::vector<HostKeyAlgorithm> known;
  known.reserve(known_key_types.size());
  for (const auto& type : known_key_types) known.push_back(parse_host_key_algorithm(type));

  std::vector<HostKeyAlgorithm> base;
  for (auto name : kBaseHostKeyAlgorithms) base.push_back(parse_host_key_algorithm(name));
  // x goes first only if it is known and y isn't; within a group neither precedes the other, and
  // the stable sort keeps their order. With ssh-rsa known, the result is rsa-sha2-512,
  // rsa-sha2-256, ssh-rsa, then ssh-ed25519 and the three ECDSA names.
  std::stable_sort(base.begin(), base.end(), [&](const auto& x, const auto& y) {
    return !host_key_algorithm_unknown(known, x) && host_key_algorithm_unknown(known, y);
  });

  std::vector<std::string> out;
  out.reserve(base.size());
  for (auto& a : base) out.push_back(std::move(a.name));
  return out;
}

}  // namespace quillon::engine
