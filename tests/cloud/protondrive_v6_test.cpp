// Version 6 keys and signatures of the Proton Drive OpenPGP layer, against keys, signatures and
// a signed message made by tests/cloud/protondrive_v6_kat.py on python3-cryptography and
// python3-argon2: the key packets, their protection in each form, the signatures and their
// refusals; then the unlocked key used wherever a key is, next to version 4 keys of our own.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "engine/cloud/protondrive/crypto/key_protection.hpp"
#include "engine/cloud/protondrive/crypto/keyring.hpp"
#include "engine/cloud/protondrive/crypto/node_key.hpp"
#include "engine/cloud/protondrive/crypto/openpgp.hpp"
#include "engine/cloud/protondrive/crypto/packets.hpp"
#include "engine/cloud/protondrive/crypto/session_key.hpp"
#include "engine/cloud/protondrive/crypto/signature_v6.hpp"
#include "protondrive_fixture.hpp"
#include "support/temp_dir.hpp"

// Its own namespace: its helpers share names with those of the files compiled beside it.
namespace quillon::engine::cloud::protondrive::version6_checks {
namespace {

#include "protondrive_v6_fixtures.inc"

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kWrongPassphrase = "Could not unlock a private key: wrong passphrase";

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
Bytes hex(std::string_view text) { return *crypto::hex_decode(text); }
Bytes plain(const SecretBytes& secret) { return Bytes(secret.begin(), secret.end()); }

// The secret primary key packet of RFC 9580's sample version 6 key (appendix A.4), in the clear:
// its fingerprint and key ID are the ones the RFC publishes.
TEST(ProtonV6Packets, TheSampleKeyOfRfc9580HasItsPublishedFingerprint) {
  const Bytes wire =
      hex("c54b0663877fe31b00000020f94da7bb48d60a61e567706a6587d0331999bb9d891a08242ead84543df895a3"
          "001972817b12be707e8d5f586ce61361201d344eb266a2c82fde6835762b65b0b7");
  PacketReader reader(wire);
  auto packet = reader.next();
  ASSERT_TRUE(packet && *packet);
  auto key = read_key_packet(**packet);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->version, 6);
  EXPECT_EQ(key->algorithm, kAlgEd25519);
  EXPECT_EQ(key->created, 0x63877FE3u);
  EXPECT_EQ(key_hex(key->fingerprint),
            "CB186C4F0609A697E4D52DFA6C722B0C1F1E27C18A56708F6525EC27BAD9ACC9");
  EXPECT_EQ(key_hex(key->key_id), "CB186C4F0609A697");
  EXPECT_EQ(plain(key->secret),
            hex("1972817b12be707e8d5f586ce61361201d344eb266a2c82fde6835762b65b0b7"));
  // Version 6 keeps no checksum after material in the clear: a byte more is refused.
  Packet longer = **packet;
  longer.body.push_back(0);
  EXPECT_FALSE(read_key_packet(longer));
}

class ProtonV6 : public ::testing::Test {
 protected:
  void SetUp() override {
    ring = *Keyring::create();
    auto unlocked = proton_unlock_private_key(ring, kV6KeyAead, bytes(kV6Passphrase));
    ASSERT_TRUE(unlocked) << unlocked.error();
    key = *unlocked;
    auto node = proton_generate_node_key(ring, bytes("node passphrase"));
    ASSERT_TRUE(node) << node.error();
    v4 = node->key;
  }
  std::shared_ptr<Keyring> ring;
  KeyRef key;
  KeyRef v4;
};

// Each protection unlocks with the passphrase to the same key packets; any failure to remove a
// protection, whatever its cause, is the wrong-passphrase refusal.
TEST_F(ProtonV6, KeysUnlockInEachProtectionAndAnyFailureIsTheWrongPassphrase) {
  struct Case {
    const char* what;
    const char* armored;
    std::string_view passphrase;
    std::string_view error;  // empty: unlocks
  };
  const Case cases[] = {
      {"AEAD: Argon2 and GCM, iterated and OCB", kV6KeyAead, kV6Passphrase, {}},
      {"CFB with the SHA-1 check", kV6KeyCfb, kV6Passphrase, {}},
      {"unprotected, any passphrase", kV6KeyClear, "", {}},
      {"AEAD, wrong passphrase", kV6KeyAead, "v6 passphrasE", kWrongPassphrase},
      {"CFB, wrong passphrase", kV6KeyCfb, "", kWrongPassphrase},
      {"AEAD tag damaged", kV6KeyTagDamaged, kV6Passphrase, kWrongPassphrase},
      {"CFB material damaged", kV6KeyCfbDamaged, kV6Passphrase, kWrongPassphrase},
      {"a message, not a key", kV6MessageSigned, kV6Passphrase, "Could not read a private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto unlocked = proton_unlock_private_key(ring, c.armored, bytes(c.passphrase));
    if (!c.error.empty()) {
      ASSERT_FALSE(unlocked);
      EXPECT_THAT(unlocked.error(), StartsWith(std::string(c.error)));
      continue;
    }
    ASSERT_TRUE(unlocked) << unlocked.error();
    const UnlockedKey& k = **unlocked;
    EXPECT_EQ(k.primary.version, 6);
    EXPECT_EQ(k.primary.algorithm, kAlgEd25519);
    EXPECT_EQ(k.primary.fingerprint, hex(kV6PrimaryFingerprint));
    EXPECT_EQ(k.primary.key_id,
              Bytes(k.primary.fingerprint.begin(), k.primary.fingerprint.begin() + 8));
    EXPECT_EQ(plain(k.primary.secret), hex(kV6PrimarySeed));
    ASSERT_EQ(k.secret_subkeys.size(), 1u);
    EXPECT_EQ(k.secret_subkeys[0].algorithm, kAlgX25519);
    EXPECT_EQ(k.secret_subkeys[0].fingerprint, hex(kV6SubkeyFingerprint));
    EXPECT_EQ(plain(k.secret_subkeys[0].secret), hex(kV6SubkeySecret));
    // The packets kept are in the clear and read back to the same key.
    auto again = read_unlocked_key(k.packets);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(plain((*again)->secret_subkeys.at(0).secret), hex(kV6SubkeySecret));
    EXPECT_EQ(signing_fingerprints({*unlocked}),
              (std::vector<std::string>{key_hex(hex(kV6PrimaryFingerprint)),
                                        key_hex(hex(kV6SubkeyFingerprint))}));
  }
}

// The message: a version 6 session key packet to the X25519 subkey, version 2 encrypted data,
// a version 6 one-pass signature and signature by the primary key.
// The Argon2 cost is the key's own, and the service sends the key: more than 2 GiB or 8 passes
// is refused before any work, as an unreadable key rather than a wrong passphrase.
TEST(ProtonV6Protection, Argon2BeyondTheBoundIsRefusedBeforeAnyWork) {
  const Bytes key = *pgp_dearmor(kV6KeyAead);
  // The primary key's specifier as the script writes it: type 4, the salt 0x10..0x1f, 1 pass,
  // 1 lane, 2^10 KiB.
  Bytes specifier = {4};
  for (std::uint8_t b = 0x10; b < 0x20; ++b) specifier.push_back(b);
  specifier.insert(specifier.end(), {1, 1, 10});
  const auto at = std::search(key.begin(), key.end(), specifier.begin(), specifier.end());
  ASSERT_NE(at, key.end());
  const std::size_t passes = static_cast<std::size_t>(at - key.begin()) + 17;
  struct Case {
    std::uint8_t passes, memory;
    bool refused_unread;
  };
  for (const Case c : {Case{1, 22, true}, Case{9, 10, true}, Case{8, 10, false}}) {
    SCOPED_TRACE(fmt::format("{} passes, 2^{} KiB", c.passes, c.memory));
    Bytes changed = key;
    changed[passes] = c.passes;
    changed[passes + 2] = c.memory;
    auto opened = unprotect_v6_key(changed, bytes(kV6Passphrase));
    ASSERT_FALSE(opened);  // the AEAD binds the parameters: a changed one never opens
    EXPECT_EQ(opened.error().wrong_passphrase, !c.refused_unread) << opened.error().detail;
    if (c.refused_unread) {
      EXPECT_THAT(opened.error().detail, HasSubstr("more Argon2 work"));
    }
  }
}

TEST_F(ProtonV6, SignedMessagesToTheKeyOpenAndTheirSignaturesAreChecked) {
  auto opened =
      proton_decrypt_message({v4, key}, kV6MessageSigned, SignatureCheck::required({key}));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(plain(*opened), bytes(kV6Data));
  EXPECT_EQ(
      plain(*proton_decrypt_message({key}, kV6MessageSigned, SignatureCheck::if_signed({key}))),
      bytes(kV6Data));
  EXPECT_EQ(proton_decrypt_message({key}, kV6MessageSigned, SignatureCheck::required({v4})).error(),
            kSignatureMismatch);
  // The one-pass signature announced another salt than the signature was made with.
  EXPECT_EQ(
      proton_decrypt_message({key}, kV6MessageOtherSalt, SignatureCheck::required({key})).error(),
      kSignatureMismatch);
  EXPECT_EQ(proton_decrypt_message({v4}, kV6MessageSigned, SignatureCheck::none()).error(),
            "Could not decrypt a message with the available keys");
}

// Both session key forms go to the X25519 subkey and open with the key again; messages to it,
// signed by it, open with their signature checked.
TEST_F(ProtonV6, UnlockedKeysReceiveSessionKeysAndSignMessages) {
  const SecretBytes secret(32, 0x5A);
  for (const SessionKey& session : {SessionKey{SessionKey::Form::Classic, kAes256, secret},
                                    SessionKey{SessionKey::Form::Version6, 0, secret}}) {
    auto packet = proton_make_session_key_packet(*key, session);
    ASSERT_TRUE(packet) << packet.error();
    auto read = read_session_key_packet(*packet);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->algorithm, kAlgX25519);
    if (session.form == SessionKey::Form::Classic) {
      EXPECT_EQ(read->version, 3);
      EXPECT_EQ(read->key_id, key->secret_subkeys[0].key_id);
    } else {
      EXPECT_EQ(read->version, 6);
      EXPECT_EQ(read->key_version, 6);
      EXPECT_EQ(read->fingerprint, hex(kV6SubkeyFingerprint));
    }
    auto back = proton_decrypt_session_key({v4, key}, *packet);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->form, session.form);
    EXPECT_EQ(back->key, secret);
  }
  for (const KeyRef& signer : {key, v4}) {
    SCOPED_TRACE(signer->primary.version);
    auto armored = proton_encrypt_message(*key, bytes("to a version 6 key"), signer.get());
    ASSERT_TRUE(armored) << armored.error();
    auto opened = proton_decrypt_message({key}, *armored, SignatureCheck::required({signer}));
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(plain(*opened), bytes("to a version 6 key"));
    const KeyRef other = signer == key ? v4 : key;
    EXPECT_EQ(proton_decrypt_message({key}, *armored, SignatureCheck::required({other})).error(),
              kSignatureMismatch);
  }
}

// Detached version 6 signatures: the check of one key packet takes a version 6 key named by the
// issuer subpackets, a salt of its hash's length and a known algorithm.
TEST_F(ProtonV6, DetachedSignaturesAreCheckedByVersionSixKeyPacketsOnly) {
  // The same key material as a version 4 key packet: only the version tells it apart.
  auto as_v4 = std::make_shared<UnlockedKey>();
  as_v4->primary = key->primary;
  as_v4->primary.version = 4;
  const KeyRef older = as_v4;
  auto v4_signature = proton_sign_armored(*v4, bytes(kV6Data));
  ASSERT_TRUE(v4_signature);
  struct Case {
    const char* what;
    std::string_view signature;
    KeyList keys;
    std::string_view data;
    bool verifies;
  };
  const Case cases[] = {
      {"made by the key", kV6SigGood, {key}, kV6Data, true},
      {"after a version 4 key is tried", kV6SigGood, {v4, key}, kV6Data, true},
      {"no issuer named", kV6SigNoIssuer, {key}, kV6Data, true},
      {"issuer key ID only", kV6SigKeyIdOnly, {key}, kV6Data, true},
      {"text signature, line ends made CR LF", kV6SigText, {key}, kV6Text, true},
      {"data changed", kV6SigGood, {key}, "Quillon version 6 signature dat4", false},
      {"a version 4 key packet", kV6SigGood, {older}, kV6Data, false},
      {"salt of the wrong length", kV6SigShortSalt, {key}, kV6Data, false},
      {"another issuer fingerprint", kV6SigOtherIssuer, {key}, kV6Data, false},
      {"unknown critical subpacket", kV6SigUnknownCritical, {key}, kV6Data, false},
      {"no keys", kV6SigGood, {}, kV6Data, false},
      {"a version 4 signature, version 6 key", *v4_signature, {key}, kV6Data, false},
      {"a version 4 signature, its own key", *v4_signature, {key, v4}, kV6Data, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto checked = proton_verify_detached(c.keys, bytes(c.data), bytes(c.signature));
    if (c.verifies) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), kSignatureMismatch);
    }
  }
  // A version 6 signature packet that is cut short can't be read.
  const Bytes cut = {0xC2, 0x05, 6, 0, 27, 8, 0};
  EXPECT_THAT(proton_verify_detached({key}, bytes(kV6Data), cut).error(),
              StartsWith("Could not read a signature: "));
}

// A version 6 signature checked by python3-cryptography's Ed25519 and hashlib alone, from RFC
// 9580 section 5.2.4: exit status 0 when it verifies.
constexpr char kPythonCheck[] = R"(import hashlib, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
pub, data, body = (bytes.fromhex(a) for a in sys.argv[1:4])
assert body[:4] == bytes([6, 0, 27, 8])
n = int.from_bytes(body[4:8], "big")
hashed = body[:8 + n]
m = int.from_bytes(body[8 + n:12 + n], "big")
rest = body[12 + n + m:]
salt, signature = rest[3:3 + rest[2]], rest[3 + rest[2]:]
assert len(salt) == 16 and len(signature) == 64
digest = hashlib.sha256(salt + data + hashed + b"\x06\xff" + len(hashed).to_bytes(4, "big")).digest()
assert digest[:2] == rest[:2]
Ed25519PublicKey.from_public_bytes(pub).verify(signature, digest)
)";

// `refused` keeps the expected traceback off the output.
int python_check(ByteView pub, ByteView data, ByteView body, bool refused = false) {
  test::TempDir dir;
  const auto script = dir / "check.py";
  std::ofstream(script) << kPythonCheck;
  const std::string command =
      fmt::format("/usr/bin/python3 {} {} {} {}", script.string(), crypto::hex_lower(pub),
                  crypto::hex_lower(data), crypto::hex_lower(body));
  return std::system((command + (refused ? " 2>/dev/null" : "")).c_str());
}

// A version 6 key signs in version 6: SHA-256, a fresh 16-byte salt, the issuer fingerprint then
// the creation time hashed, nothing unhashed; python3-cryptography verifies what it made.
TEST_F(ProtonV6, VersionSixKeysMakeVersionSixSignatures) {
  auto first = proton_make_signature(*key, bytes("signed"));
  auto second = proton_make_signature(*key, bytes("signed"));
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second);
  auto read = read_v6_signature(first->body);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->type, 0);
  EXPECT_EQ(read->algorithm, kAlgEd25519);
  EXPECT_EQ(read->hash, 8);
  EXPECT_EQ(read->salt.size(), 16u);
  EXPECT_NE(read->salt, read_v6_signature(second->body)->salt);
  Bytes hashed = {6, 0, 27, 8, 0, 0, 0, 41, 34, 33, 6};
  append_bytes(hashed, hex(kV6PrimaryFingerprint));
  hashed.insert(hashed.end(), {5, 2});
  ASSERT_EQ(read->hashed_part.size(), hashed.size() + 4);
  EXPECT_EQ(Bytes(read->hashed_part.begin(), read->hashed_part.end() - 4), hashed);
  const std::size_t after = read->hashed_part.size();
  EXPECT_EQ(Bytes(first->body.begin() + after, first->body.begin() + after + 4), Bytes(4, 0));
  EXPECT_EQ(python_check(key->primary.native_public, bytes("signed"), first->body), 0);
  EXPECT_NE(python_check(key->primary.native_public, bytes("signes"), first->body, true), 0);
  EXPECT_TRUE(proton_verify_detached({key}, bytes("signed"), packet_bytes(*first)));
  EXPECT_EQ(proton_verify_detached({key}, bytes("signes"), packet_bytes(*first)).error(),
            kSignatureMismatch);
  auto armored = proton_sign_armored(*key, bytes("signed"));
  ASSERT_TRUE(armored);
  EXPECT_THAT(*armored, StartsWith("-----BEGIN PGP SIGNATURE-----"));
  EXPECT_TRUE(proton_verify_detached({v4, key}, bytes("signed"), bytes(*armored)));
  // The version 4 node key still signs in version 4.
  auto older = proton_make_signature(*v4, bytes("signed"));
  ASSERT_TRUE(older);
  EXPECT_EQ(older->body.at(0), 4);
}

}  // namespace
}  // namespace quillon::engine::cloud::protondrive::version6_checks

namespace quillon::engine::cloud::testing {
namespace {

// An account whose address key is the version 6 key: the sign-in opens the share with it, the
// listing checks names it signed in version 6, and an upload signed by it (names, passphrases,
// blocks, manifest) passes the fake's checks and comes back down the same.
class ProtonV6AccountTest : public ProtonTest {
 protected:
  ProtonV6AccountTest()
      : ProtonTest(FakeProton::Settings{
            .address_key = protondrive::version6_checks::kV6KeyAead,
            .address_key_passphrase = protondrive::version6_checks::kV6Passphrase}) {}
};

TEST_F(ProtonV6AccountTest, SignInListingAndRoundTripWithAVersionSixAddressKey) {
  ASSERT_EQ(connect(), CommandResult::Ok) << ::testing::PrintToString(lines());
  fake_->add_folder(fake_->store().root(), "Docs");
  fake_->add_file(fake_->store().root(), "seeded.txt", "seeded by the fake");
  const ListResult top = list({});
  ASSERT_TRUE(top) << ::testing::PrintToString(lines());
  EXPECT_THAT(names(top), ::testing::ElementsAre("Docs", "seeded.txt"));

  const std::string bytes(3u << 20, 'q');
  const auto up = local_.path() / "up.bin";
  const auto down = local_.path() / "down.bin";
  std::ofstream(up, std::ios::binary) << bytes;
  ASSERT_EQ(transfer(up, {"Docs"}, "sent.bin", true), CommandResult::Ok)
      << ::testing::PrintToString(lines());
  const auto stored = fake_->store().resolve("/Docs/sent.bin");
  ASSERT_TRUE(stored);
  EXPECT_EQ(fake_->content(stored->id), bytes);
  ASSERT_EQ(transfer(down, {"Docs"}, "sent.bin", false), CommandResult::Ok)
      << ::testing::PrintToString(lines());
  std::ifstream in(down, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
  EXPECT_THAT(fake_->refusals(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
