// Proton's SRP sign-in: known answers computed by tests/cloud/protondrive_kat.py (hashlib and
// the system's bcrypt) for the test's own safe prime, the checks of the password hash and the
// key passphrase, the table of hostile server values, Miller-Rabin with its ten bases, and the
// signed modulus checked against a key of gpg's making.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "core/base64.hpp"
#include "engine/cloud/protondrive/crypto/modulus.hpp"
#include "engine/cloud/protondrive/srp/proof.hpp"
#include "support/fake_proton.hpp"
#include "support/gpg_home.hpp"

namespace quillon::engine::cloud::protondrive {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Big-endian. The SRP functions take the modulus and the server's value little-endian, so tests
// pass the modulus through little_endian_modulus().
constexpr const char* kModulusBe = test::kProtonTestModulusHex;
constexpr char kX[] =
    "00a412f6fc292832b76de03ed97e2311d8cfdbbd5d0b087e83811f883a3c373cf1b72ec89be38bf4871af862"
    "b03ae07abba2706697b86f334584fb997ccedff5dc9de655e0690c9a7316a8a8b5689d347a2c276a4a167a3d"
    "29ece61a4f336c437e0663c4425e223ad5e7cad992fba502884c5e15f40d3bea48901b2cd8f33f8cabd1443f"
    "08155e94bbe74d8732afd79e9e54abb290e6551d6dea22e738ccb88fd6961a2ca95af46ee439b7d36cb8f081"
    "a3a04e6e5a55a024f5f9872ab08a8e373f4709ba440df490aba6d62bf2232bbe70238ffdda47c913f430297f"
    "30dba9bea16605ec061263226d166236102a3b3be892937f5beb5b8487ddbf0102fcd09b";
// Big-endian, unlike kServerEphemeral: a secret source writes the most significant byte first.
constexpr char kClientSecret[] =
    "42ebd50f8420774e7d51a75f4506be3669a5a6b0429ebe0528b7bd588d62d830e54d9bfa40bfff36b0ef4806"
    "34e1be104b732f8268c13b097ce8815c20692bb542ebd50f8420774e7d51a75f4506be3669a5a6b0429ebe05"
    "28b7bd588d62d830e54d9bfa40bfff36b0ef480634e1be104b732f8268c13b097ce8815c20692bb542ebd50f"
    "8420774e7d51a75f4506be3669a5a6b0429ebe0528b7bd588d62d830e54d9bfa40bfff36b0ef480634e1be10"
    "4b732f8268c13b097ce8815c20692bb542ebd50f8420774e7d51a75f4506be3669a5a6b0429ebe0528b7bd58"
    "8d62d830e54d9bfa40bfff36b0ef480634e1be104b732f8268c13b097ce8815c20693bb6";
constexpr char kServerEphemeral[] =
    "283e85f22b92ad0a6469385050d70270c6e15ab514e9d36930ee41bd8e8375f92183b66363becd52d5ca4285"
    "a7051659a585b3eaee7fd3980b25e1992321ad516db74539e4bc797509b99e82a19c114cef8e945f6429c101"
    "04d041bc5af31e250c2daa0dc95b24ad229027a1bf3afc56c0ec7de474dc5dbd040a34cff4162cdf1211447f"
    "a129a3e6874ef98236d61c77e794c690dc6d086f6dfb19ba0783902860521c2cf1ad8a0de9138bb7b22a92de"
    "107a82ad0c765e2391d9b7ab2ff44a42639c9a7f1f97722cbda466e1c0a32141aa1fcd09bf339e4401b48154"
    "494e870354814d1e45625a2e49f7ce9f47ff3535588a2bdfab669d5e4e7cb8c8703862cc";
constexpr char kClientEphemeral[] =
    "1a1c2f15a2ea0cd5bcfab2fc8b962bed461f1a5bc4b3244f1d0a80e5042410c371ec40c93b9a027b602fa697"
    "74cfd72d6adc0f885eeff98e1fd850d632614a1bd240646c10a42a4f359eb13e027e4abea64702e02bc25524"
    "3c7f0d02cff630a8ec898154bc2537a6a77955197cf2e96e6a6e859fcac86c117e5b8305e34daece830f8b3a"
    "47b6e9b07236f1b84b6db2921abbee6afc1657147f909245c986aa0d36d070da0ead05d4558120e716d8697a"
    "86dd4cd2056107bcd3dc5c9020059c057d879fb4995f4b4892e52cc8f6ff1d4a41b562836a7d578c1c761a44"
    "4840e3154af425629039f39fbc7a7d7cdfeef679ec8bc42b9045bc7faedccdccd49a5aec";
constexpr char kClientProof[] =
    "fc8acbdccc6764c0d0a951340430f50004a2ad1883608ccdbe7b64f127d7161f318229894cc5da87ad846e24"
    "9aeb32c6bda936d1fa2a88e88bf3198e1e7750874a9fbfccbbe031023e955644de32bfb64a17a429a07ac2b6"
    "be4afd00a9c8dd0dffea539524ef77617c9bcd05f904ae3e39b5577013bcb873c0a6f6b854ec7fc57bcc8018"
    "833fcc2a48a74adcd60c0ab160ae1b831a9fb3c30761d83700e41b2ecee5cbbc49065e156a1a5e25b477634d"
    "a961da2262e7ce17435e00d3ce674234d4c4c112dd9dc2fed340e4ecf8ae18d38bf70e0f36a9ab3e2e6a021b"
    "ba6583b2119cacbae258db013776196a07b0f945b343616e71cd95a09c35298bbadfdc49";
constexpr char kServerProof[] =
    "5c01636d501e8f33a3b648c1de44b7fdc822957c56e371b04ca4ada171c6e0bd56a86893fdf74dd0a29c765c"
    "415969d0211952a19ecb161ed0666740e357fc54f660409d7f1339f818ccd94028fc3f10bddac1d31870029c"
    "106b09a1efe9678d51f736c73ab2e8e5995bdb884b635507d39933ac7e5e97ce34f3912b81229da5a072ac4c"
    "929f6c471178711e23ebd90778ef83303f4b4b0b85c7c13521134dfd7b5ed7504dfd9c5732fa2a7d91a9fc13"
    "4e73b11bab5cf2ba0aa2fe07a70e9603b3b1281f4b0ce807ac073904be70f53086f938b04a626bcdd64faa10"
    "19a9eda120a3a078d3982100cc6b395e5ee3311431074328214fcf034d13d9e0faf8ab6d";
constexpr char kExpandEmpty[] =
    "b8244d028981d693af7b456af8efa4cad63d282e19ff14942c246e50d9351d22704a802a71c3580b6370de4c"
    "eb293c324a8423342557d4e5c38438f0e36910ee7b54b66836c1fbdd13d2441d9e1434dc62ca677fb68f5fe6"
    "6a464baadecdbd00576f8d6b5ac3bcc80844b7d50b1cc6603444bbe7cfcf8fc0aa1ee3c636d9e339fab848c9"
    "b657a853ee37c09cbfdd149d0b3807b191dde9b623ccd95281dd18705b48c89b1503903845bba5753945351f"
    "e6b454852760f73529cf01ca8f69dccae45bf5817ddf94aa2f7a407071f0eedc6beb98f768b4cd33d1176d44"
    "d1563a45a5d7212290eb7670c6786b13591aedac86478993895e8b24e612014abaa6ba04";
// A bcrypt string has 60 characters: 7 for "$2y$10$" (cost 10), 22 for the 16-byte salt and 31 for
// the hash.
constexpr char kBcrypt[] = "$2y$10$.OGB/.SE/ueHAl/wZ1PtZeVemD2jCjPJ108WI6VGjeeb/j9ysDgO.";
// As long as the hash part of a bcrypt string, 31 characters, without the header and salt in
// front.
constexpr char kKeyPassphrase[] = "jJ/.4IjumgUQnjmBMzM1RSD8zjZe4pK";

constexpr char kPassword[] = "correct horse battery";

// The decoded value is used unchecked, so pass valid hex only.
Bytes hex(std::string_view text) { return *crypto::hex_decode(text); }
Bytes little_endian_modulus() {
  Bytes n = hex(kModulusBe);
  std::reverse(n.begin(), n.end());
  return n;
}
std::string salt_text() {
  // Ten bytes, the one length proton_hash_password is shown to accept; 9 and 11 are refused below.
  const Bytes salt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  return core::base64_encode(salt);
}
// A secret source that hands out the given values in turn.
SrpSecretSource secrets(std::vector<Bytes> values) {
  // Held through a shared pointer, so copies of the returned function go on counting together.
  auto next = std::make_shared<std::size_t>(0);
  return [values = std::move(values), next](std::span<std::uint8_t> out) {
    // Past the end of the list the last value is repeated: with three values, the fourth draw gets
    // the third again. The list mustn't be empty, and a value mustn't be longer than the buffer it
    // is copied into.
    const Bytes& value = values.at(std::min(*next, values.size() - 1));
    ++*next;
    std::copy(value.begin(), value.end(), out.begin());
    return true;
  };
}

TEST(ProtonSrp, KnownAnswersOfAnIndependentScript) {
  const Bytes modulus = little_endian_modulus();
  // The ten bytes of salt_text() followed by "proton", which makes the 16 bytes bcrypt needs.
  Bytes salt16 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 'p', 'r', 'o', 't', 'o', 'n'};
  EXPECT_EQ(proton_bcrypt_2y(kPassword, salt16)->view(), kBcrypt);
  auto x = proton_hash_password(4, kPassword, salt_text(), modulus);
  ASSERT_TRUE(x) << x.error();
  EXPECT_EQ(crypto::hex_lower(*x), kX);
  // The client secret is drawn again while it is 4096 or less, or N - 1 or more.
  Bytes too_small(256, 0);
  // Index 254 is the second byte from the end of a big-endian number: 0x10 * 256 = 4096, the
  // largest value that is still too small.
  too_small[254] = 0x10;  // 4096
  Bytes too_large = hex(kModulusBe);
  // N is odd, so taking 1 from its last byte needs no borrow.
  too_large.back() -= 1;  // N - 1
  // Both draws sit exactly on their bounds. A comparison off by one would accept one of them, and
  // the client's value would no longer match. The third draw is the secret the known answers
  // belong to.
  auto proof = proton_srp_proof(*x, modulus, hex(kServerEphemeral),
                                secrets({too_small, too_large, hex(kClientSecret)}));
  ASSERT_TRUE(proof) << proof.error();
  EXPECT_EQ(crypto::hex_lower(proof->client_ephemeral), kClientEphemeral);
  EXPECT_EQ(crypto::hex_lower(proof->client_proof), kClientProof);
  EXPECT_EQ(crypto::hex_lower(proof->expected_server_proof), kServerProof);
  EXPECT_EQ(proton_key_passphrase("mailbox secret",
                                  core::base64_encode(Bytes{16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
                                                            26, 27, 28, 29, 30, 31}))
                ->view(),
            kKeyPassphrase);
  // Even an empty input expands to the full 256 bytes.
  EXPECT_EQ(crypto::hex_lower(proton_expand_hash({})), kExpandEmpty);
}

TEST(ProtonSrp, PasswordHashAndKeyPassphraseEdges) {
  const Bytes modulus = little_endian_modulus();
  const auto four = proton_hash_password(4, kPassword, salt_text(), modulus);
  ASSERT_TRUE(four);
  // Versions 3 and 4 hash alike.
  EXPECT_EQ(*proton_hash_password(3, kPassword, salt_text(), modulus), *four);
  // White space around the salt is dropped before it is decoded, so a line break in the reply
  // doesn't change the hash.
  EXPECT_EQ(*proton_hash_password(4, kPassword, " \n" + salt_text() + "\r\n", modulus), *four);
  struct Refusal {
    std::int64_t version;
    std::string salt;
    std::string text;
  };
  // The texts are compared as beginnings, so the second row can leave out the advice that the
  // first one spells out. The salts of 9 and 11 bytes lie on either side of the accepted length.
  const Refusal refusals[] = {
      {-1, salt_text(),
       "This account uses sign-in version -1, which isn't supported. Sign in once on the Proton "
       "website to upgrade it, then try again."},
      {2, salt_text(), "This account uses sign-in version 2"},
      {4, "not base64!", "The sign-in salt isn't valid base64"},
      {4, core::base64_encode(Bytes(9, 1)), "The sign-in salt has an unexpected length"},
      {4, core::base64_encode(Bytes(11, 1)), "The sign-in salt has an unexpected length"},
  };
  for (const Refusal& r : refusals) {
    auto refused = proton_hash_password(r.version, kPassword, r.salt, modulus);
    ASSERT_FALSE(refused) << r.text;
    EXPECT_THAT(refused.error(), StartsWith(r.text));
  }
  // bcrypt takes 72 bytes of a password.
  const std::string long_password(100, 'p');
  const Bytes key_salt(16, 3);
  // The 28 bytes past the 72nd make no difference, here or for the key passphrase below. Both must
  // cut at the same place as bcrypt and not refuse a long password.
  EXPECT_EQ(*proton_hash_password(4, long_password, salt_text(), modulus),
            *proton_hash_password(4, long_password.substr(0, 72), salt_text(), modulus));
  const auto passphrase = proton_key_passphrase(long_password, core::base64_encode(key_salt));
  ASSERT_TRUE(passphrase);
  EXPECT_EQ(
      passphrase->view(),
      proton_key_passphrase(long_password.substr(0, 72), core::base64_encode(key_salt))->view());
  EXPECT_EQ(passphrase->size(), 31u);
  // These are the 64 characters of bcrypt's own base64; finding none outside them means that no
  // "$" or other part of the header was left in.
  EXPECT_EQ(passphrase->view().find_first_not_of(
                "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
            std::string_view::npos);
  EXPECT_EQ(proton_key_passphrase("p", "%%").error(), "The key salt isn't valid base64");
  // One byte short of the 16 that bcrypt takes.
  EXPECT_EQ(proton_key_passphrase("p", core::base64_encode(Bytes(15, 3))).error(),
            "The key salt has an unexpected length");
}

TEST(ProtonSrp, HostileServerValuesAreRefused) {
  const Bytes n = little_endian_modulus();
  const auto x = *proton_hash_password(4, kPassword, salt_text(), n);
  // Adds a small number to N, lowest byte first: 0xFF plus a carry of 1 is 0x100, which leaves 0
  // and carries 1 into the next byte. The length stays that of N.
  auto plus = [&](std::uint8_t add) {
    Bytes out = n;
    unsigned carry = add;
    for (auto& byte : out) {
      const unsigned sum = byte + carry;
      byte = static_cast<std::uint8_t>(sum);
      carry = sum >> 8;
    }
    return out;
  };
  // A 256-byte little-endian number whose value is `low`.
  auto value = [](std::uint8_t low) {
    Bytes out(256, 0);
    out[0] = low;
    return out;
  };
  // Little-endian, so the lowest byte is the first one; N is odd and there is no borrow.
  Bytes n_minus_1 = n;
  n_minus_1[0] -= 1;
  Bytes small_modulus = n;
  // The last byte is the highest. 0x7F clears the top bit, which leaves 256 bytes but at most 2047
  // bits.
  small_modulus.back() = 0x7F;
  struct Case {
    const char* name;
    Bytes modulus;
    Bytes server;
    std::string error;  // empty: a proof is made
  };
  // The server's value must lie above 1 and below N - 1; 2 is the smallest that passes. N is 3 mod
  // 8, so N + 4 is 7 mod 8 and fails that check, while N + 8 is 3 mod 8 again and gets as far as
  // the prime test, where its half, (N - 1) / 2 + 4, is found composite. A modulus of 255 bytes is
  // refused for its length, with a different message from one that has 256 bytes but too few bits.
  const std::vector<Case> cases = {
      {"B = 0", n, value(0), "The server's sign-in value is out of range"},
      {"B = 1", n, value(1), "The server's sign-in value is out of range"},
      {"B = N - 1", n, n_minus_1, "The server's sign-in value is out of range"},
      {"B = N", n, n, "The server's sign-in value is out of range"},
      {"B = 2", n, value(2), ""},
      {"a modulus 7 mod 8", plus(4), value(2), "The sign-in modulus isn't 3 mod 8"},
      {"a modulus whose half is composite", plus(8), value(2),
       "The sign-in modulus isn't a safe prime"},
      {"a modulus under 2048 bits", small_modulus, value(2),
       "The sign-in modulus has the wrong size"},
      {"a modulus of 255 bytes", Bytes(n.begin(), n.end() - 1), value(2),
       "The sign-in values have the wrong size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No secret source is passed here, so the accepted case checks just that a proof is made and
    // not its bytes.
    auto proof = proton_srp_proof(x, c.modulus, c.server);
    if (c.error.empty()) {
      EXPECT_TRUE(proof) << proof.error();
    } else {
      ASSERT_FALSE(proof);
      EXPECT_EQ(proof.error(), c.error);
    }
  }
}

TEST(ProtonSrp, MillerRabinWithTenFixedBases) {
  struct Case {
    std::string number;  // big-endian hex
    bool prime;
  };
  Bytes q = hex(kModulusBe);  // its half, (N - 1) / 2, is prime
  // Shifts the big-endian number right by one bit, which also drops N's low bit and so subtracts
  // the 1. It runs from the last byte to the first because each byte needs the low bit of the one
  // before it, not yet shifted: 01 07 (263) becomes 00 83 (131).
  for (std::size_t i = q.size(); i-- > 0;) {
    const std::uint8_t carry = i > 0 ? q[i - 1] & 1 : 0;
    q[i] = static_cast<std::uint8_t>((q[i] >> 1) | (carry << 7));
  }
  // 0 and 1 count as not prime. 561 is 3 * 11 * 17, a Carmichael number, which a plain Fermat test
  // passes for bases that share no factor with it. 3215031751 is caught only by a base other than
  // 2, 3, 5 and 7, so it fails the test if the list of bases is cut short. 7fffffff is the prime
  // 2^31 - 1.
  const Case cases[] = {
      {"00", false},       {"01", false},
      {"02", true},        {"03", true},
      {"04", false},       {"09", false},
      {"1d", true},        {"0231", false},  // 561
      {"bfa17dc7", false},                   // 3215031751: a strong pseudoprime to 2, 3, 5 and 7
      {"7fffffff", true},  {crypto::hex_lower(q), true},
      {kModulusBe, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_probable_prime(hex(c.number)), c.prime) << c.number;
  }
}

TEST(ProtonModulus, SignedModulusIsCheckedBeforeUse) {
  if (auto why = test::gpg_unavailable()) FAIL() << *why;
  test::GpgHome home;
  // Two keys with the same passphrase: the first is the one the check is given, and the second
  // makes a signature that is valid but by someone else.
  const std::string fpr = home.make_key("Moduli <moduli@example.org>", "ed25519", "", "pass");
  const std::string stranger = home.make_key("Stranger <s@example.org>", "ed25519", "", "pass");
  const std::string key = home.export_public(fpr);
  // Loopback mode takes the passphrase from the command line instead of asking for it, and
  // --local-user picks which of the two keys signs.
  auto clearsign = [&](const std::string& text, const std::string& signer) {
    const auto signed_text = home.run({"--pinentry-mode", "loopback", "--passphrase", "pass",
                                       "--local-user", signer, "--clearsign"},
                                      text);
    EXPECT_EQ(signed_text.status, 0) << signed_text.err;
    return signed_text.out;
  };
  const Bytes modulus = little_endian_modulus();
  const std::string encoded = core::base64_encode(modulus);
  const std::string good = clearsign(encoded + "\n", fpr);
  std::string altered = good;
  // Flips one bit in the sixth character of the signed line and leaves the frame and the signature
  // as they were.
  altered[altered.find(encoded) + 5] ^= 1;
  // The packets without armor, for the case that passes the key as plain base64.
  const auto dearmored_key = home.run({"--export", fpr});
  struct Case {
    const char* name;
    std::string message;
    std::string key;
    std::string error;  // empty: the modulus comes back
  };
  // White space after the signature is allowed, but a single "x" is not. The text that isn't
  // base64 carries a good signature, so its error shows what happens once the signature has
  // passed. Two errors end in a colon because the reason that follows isn't compared.
  const std::vector<Case> cases = {
      {"as signed", good, key, ""},
      {"followed by white space", good + "\n  \r\n", key, ""},
      {"the key as base64 of its packets", good, core::base64_encode(dearmored_key.out), ""},
      {"followed by text", good + "x", key, "The sign-in modulus has extra data after it"},
      {"bare", encoded, key, "The sign-in modulus isn't signed"},
      {"signed by another key", clearsign(encoded + "\n", stranger), key,
       "The sign-in modulus signature is invalid"},
      {"changed after signing", altered, key, "The sign-in modulus signature is invalid"},
      {"signed text not base64", clearsign("not base64!\n", fpr), key,
       "The sign-in modulus isn't valid base64"},
      {"no cleartext frame", "junk\n-----END PGP SIGNATURE-----\n", key,
       "Could not read the sign-in modulus: "},
      {"no key set", good, "", "Could not read the modulus key: none is set."},
      {"a key that can't be read", good, "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nAAAA\n",
       "Could not read the modulus key: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = proton_verify_modulus(c.message, c.key);
    if (c.error.empty()) {
      ASSERT_TRUE(checked) << checked.error();
      // The signed text holds the little-endian bytes, and they come back in that order without
      // being reversed.
      EXPECT_EQ(*checked, modulus);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_THAT(checked.error(), StartsWith(c.error));
    }
  }
}

}  // namespace
}  // namespace quillon::engine::cloud::protondrive
