// Order of the host-key algorithms offered to an SSH server, from the key types the trust
// store already holds for the host.
#include <gtest/gtest.h>

#include "engine/net/hostkey_prefs.hpp"

namespace quillon::engine {
namespace {

using List = std::vector<std::string>;

// One row of the preference table. The expected list is written out in full, so a dropped or
// doubled algorithm fails as surely as a misplaced one. The label ends up in the test's name, so
// it must be unique and hold just letters, digits and underscores.
struct PreferenceCase {
  const char* label;
  List known;
  List expected;
};

class HostKeyPreference : public ::testing::TestWithParam<PreferenceCase> {};

TEST_P(HostKeyPreference, KnownTypesComeFirstInBaseOrder) {
  const auto& c = GetParam();
  EXPECT_EQ(host_key_algorithm_preference(c.known), c.expected);
}

// The order offered when nothing is known. It is also the order kept inside both halves of a
// rearranged list, the known part and the rest.
const List kBase = {"ssh-ed25519",
                    "ecdsa-sha2-nistp256",
                    "ecdsa-sha2-nistp384",
                    "ecdsa-sha2-nistp521",
                    "rsa-sha2-512",
                    "rsa-sha2-256",
                    "ssh-rsa"};
// Any one RSA name pulls all three to the front, since they are signature variants over the same
// kind of key. The rest follows in base order.
const List kRsaFirst = {"rsa-sha2-512",       "rsa-sha2-256",        "ssh-rsa",
                        "ssh-ed25519",        "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                        "ecdsa-sha2-nistp521"};

// The order of the known list carries no weight: nistp521 is given before ed25519 in one case, yet
// ed25519 still comes out first because the base order has it first.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostKeyPreference,
    ::testing::Values(
        PreferenceCase{"nothing_known", {}, kBase},
        PreferenceCase{"ssh_rsa", {"ssh-rsa"}, kRsaFirst},
        PreferenceCase{"rsa_sha2_256", {"rsa-sha2-256"}, kRsaFirst},
        PreferenceCase{"rsa_sha2_512", {"rsa-sha2-512"}, kRsaFirst},
        PreferenceCase{"ecdsa_p384",
                       {"ecdsa-sha2-nistp384"},
                       {"ecdsa-sha2-nistp384", "ssh-ed25519", "ecdsa-sha2-nistp256",
                        "ecdsa-sha2-nistp521", "rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"}},
        PreferenceCase{"ed25519_and_p521_keep_base_order",
                       {"ecdsa-sha2-nistp521", "ssh-ed25519"},
                       {"ssh-ed25519", "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp256",
                        "ecdsa-sha2-nistp384", "rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"}},
        PreferenceCase{"unrelated_types_change_nothing", {"ssh-dss", "ssh-ed448"}, kBase},
        PreferenceCase{"duplicates_count_once", {"ssh-rsa", "ssh-rsa"}, kRsaFirst}),
    [](const auto& info) { return std::string(info.param.label); });

// The function answers true when no known entry matches, so EXPECT_FALSE here means that a match
// was found.
TEST(HostKeyAlgorithmMatch, FamiliesAndParameters) {
  auto known = [](std::initializer_list<const char*> names) {
    std::vector<HostKeyAlgorithm> out;
    for (auto n : names) out.push_back(parse_host_key_algorithm(n));
    return out;
  };
  auto alg = parse_host_key_algorithm;
  // ECDSA only with the same curve.
  EXPECT_TRUE(
      host_key_algorithm_unknown(known({"ecdsa-sha2-nistp256"}), alg("ecdsa-sha2-nistp384")));
  EXPECT_FALSE(
      host_key_algorithm_unknown(known({"ecdsa-sha2-nistp256"}), alg("ecdsa-sha2-nistp256")));
  // Names outside the known families compare byte for byte.
  EXPECT_FALSE(
      host_key_algorithm_unknown(known({"x-custom@example.com"}), alg("x-custom@example.com")));
  // The two names differ just in the case of their first letter, which is enough to make them
  // different algorithms.
  EXPECT_TRUE(
      host_key_algorithm_unknown(known({"x-custom@example.com"}), alg("X-custom@example.com")));
  // Different families never match, an empty list matches nothing.
  EXPECT_TRUE(host_key_algorithm_unknown(known({"ssh-ed25519"}), alg("ssh-rsa")));
  EXPECT_TRUE(host_key_algorithm_unknown({}, alg("ssh-ed25519")));
  EXPECT_FALSE(host_key_algorithm_unknown(known({"ssh-dss"}), alg("ssh-dss")));
}

}  // namespace
}  // namespace quillon::engine
