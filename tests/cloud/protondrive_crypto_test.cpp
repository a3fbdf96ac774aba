// The OpenPGP layer of the Proton Drive backend against GnuPG in a private home folder: what we
// encrypt and sign, gpg decrypts and verifies; what gpg encrypts, compresses and signs, we read;
// session keys gpg reports are the ones our session key reader finds; node keys we generate are
// locked as gpg lists them and certified so that gpg accepts them. Refusals (no integrity
// protection, decompression past the cap, signatures by keys not listed) and packet framing are
// shown on data of our own making.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "engine/cloud/protondrive/crypto/encrypted_data.hpp"
#include "engine/cloud/protondrive/crypto/keyring.hpp"
#include "engine/cloud/protondrive/crypto/node_key.hpp"
#include "engine/cloud/protondrive/crypto/openpgp.hpp"
#include "engine/cloud/protondrive/crypto/packets.hpp"
#include "engine/cloud/protondrive/crypto/session_key.hpp"
#include "engine/cloud/protondrive/crypto/signature_v4.hpp"
#include "engine/crypto/digest.hpp"
#include "protondrive_gpg_keys.hpp"
#include "support/gpg_home.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::cloud::protondrive {
namespace {

using namespace std::string_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kPass[] = "gpg test passphrase";

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text(const SecretBytes& data) { return std::string(data.begin(), data.end()); }

// Keys made once by gpg for the whole suite, and the same keys unlocked on our side.
struct GpgKeys {
  test::GpgHome home;
  std::string ed, rsa, signer, signer_subkey, other, sign_only;
  std::shared_ptr<Keyring> ring;
  KeyRef ed_key, rsa_key, signer_key, other_key, sign_only_key;
};
GpgKeys* keys = nullptr;

class ProtonOpenPgp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (test::gpg_unavailable()) return;
    keys = new GpgKeys();
    GpgKeys& k = *keys;
    k.ed = k.home.make_key("Ed <ed@example.org>", "ed25519", "cv25519", kPass);
    k.rsa = k.home.make_key("Rsa <rsa@example.org>", "rsa2048", "rsa2048", kPass);
    k.signer = k.home.make_key("Signer <signer@example.org>", "ed25519", "cv25519", kPass);
    k.signer_subkey = k.home.add_subkey(k.signer, "ed25519", "sign", kPass);
    k.other = k.home.make_key("Other <other@example.org>", "ed25519", "cv25519", kPass);
    k.sign_only = k.home.make_key("Only <only@example.org>", "ed25519", "", kPass);
    k.ring = *Keyring::create();
    auto unlock = [&](const std::string& fpr) {
      return unlock_gpg_key(k.ring, k.home, fpr, kPass);
    };
    k.ed_key = unlock(k.ed);
    k.rsa_key = unlock(k.rsa);
    k.signer_key = unlock(k.signer);
    k.other_key = unlock(k.other);
    k.sign_only_key = unlock(k.sign_only);
  }
  static void TearDownTestSuite() {
    delete keys;
    keys = nullptr;
  }
  void SetUp() override {
    if (auto why = test::gpg_unavailable()) FAIL() << *why;
  }

  // gpg's decryption of an armored message: its output and status lines.
  test::GpgHome::Result gpg_decrypt(const std::string& armored,
                                    std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"--pinentry-mode", "loopback", "--passphrase", kPass};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("--decrypt");
    return keys->home.run(args, armored);
  }
  // gpg's encryption of data to the recipients, signed by `signer` when given.
  std::string gpg_encrypt(const std::string& data, const std::vector<std::string>& recipients,
                          const std::string& signer = {},
                          const std::string& compression = "none") const {
    std::vector<std::string> args = {
        "--pinentry-mode", "loopback", "--passphrase",    kPass,      "--armor",
        "--trust-model",   "always",   "--compress-algo", compression};
    for (const auto& r : recipients) args.insert(args.end(), {"--recipient", r});
    if (!signer.empty()) args.insert(args.end(), {"--local-user", signer, "--sign"});
    args.push_back("--encrypt");
    const auto result = keys->home.run(args, data);
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
  }
  std::string gpg_detached_sign(const std::string& data, const std::string& signer,
                                bool armor) const {
    std::vector<std::string> args = {"--pinentry-mode", "loopback", "--passphrase", kPass,
                                     "--local-user",    signer,     "--detach-sign"};
    if (armor) args.insert(args.begin(), "--armor");
    const auto result = keys->home.run(args, data);
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
  }
};

TEST_F(ProtonOpenPgp, GpgDecryptsAndVerifiesWhatWeEncryptAndSign) {
  struct Case {
    const char* name;
    KeyRef GpgKeys::*recipient;
    KeyRef GpgKeys::*signer;
    std::string GpgKeys::*signer_fpr;
  };
  const Case cases[] = {
      {"cv25519 signed by ed25519", &GpgKeys::ed_key, &GpgKeys::signer_key, &GpgKeys::signer},
      {"rsa signed by rsa", &GpgKeys::rsa_key, &GpgKeys::rsa_key, &GpgKeys::rsa},
      {"cv25519 unsigned", &GpgKeys::ed_key, nullptr, nullptr},
  };
  const std::string data = "name \xE2\x9C\x93 with\0nul"s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UnlockedKey* signer = c.signer ? (keys->*c.signer).get() : nullptr;
    auto armored = proton_encrypt_message(*(keys->*c.recipient), bytes(data), signer);
    ASSERT_TRUE(armored) << armored.error();
    EXPECT_THAT(*armored, StartsWith("-----BEGIN PGP MESSAGE-----"));
    const auto decrypted = gpg_decrypt(*armored);
    ASSERT_EQ(decrypted.status, 0) << decrypted.err;
    EXPECT_EQ(decrypted.out, data);
    if (c.signer_fpr) {
      EXPECT_THAT(decrypted.status_lines, HasSubstr("VALIDSIG " + keys->*c.signer_fpr));
    } else {
      EXPECT_THAT(decrypted.status_lines, ::testing::Not(HasSubstr("SIG_ID")));
    }
  }
  // Detached signatures of ours, armored, verified by gpg over the data: Ed25519 ones made on
  // OpenSSL, RSA ones by the key store.
  test::write_file(keys->home.file("signed.bin"), data);
  for (const auto& [key, fpr] :
       {std::pair{keys->signer_key, keys->signer}, std::pair{keys->rsa_key, keys->rsa}}) {
    SCOPED_TRACE(fpr);
    auto signature = proton_sign_armored(*key, bytes(data));
    ASSERT_TRUE(signature) << signature.error();
    test::write_file(keys->home.file("signed.sig"), *signature);
    const auto verified = keys->home.run({"--verify", keys->home.file("signed.sig").string(),
                                          keys->home.file("signed.bin").string()});
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_THAT(verified.status_lines, HasSubstr("VALIDSIG " + fpr));
  }
}

TEST_F(ProtonOpenPgp, WeReadWhatGpgEncryptsCompressesAndSigns) {
  const std::string data(3000, 'x');
  struct Case {
    std::string GpgKeys::*recipient;
    const char* compression;
    bool signed_by_signer;
  };
  const Case cases[] = {{&GpgKeys::ed, "none", false}, {&GpgKeys::ed, "zip", true},
                        {&GpgKeys::ed, "zlib", true},  {&GpgKeys::ed, "bzip2", false},
                        {&GpgKeys::rsa, "zlib", true}, {&GpgKeys::rsa, "none", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.compression) + (c.signed_by_signer ? " signed" : ""));
    const std::string armored = gpg_encrypt(data, {keys->*c.recipient},
                                            c.signed_by_signer ? keys->signer : "", c.compression);
    const KeyList recipients = {keys->ed_key, keys->rsa_key};
    auto plain =
        proton_decrypt_message(recipients, armored, SignatureCheck::required({keys->signer_key}));
    if (c.signed_by_signer) {
      ASSERT_TRUE(plain) << plain.error();
      EXPECT_EQ(text(*plain), data);
      // The same message checked against a key that did not sign it.
      auto foreign =
          proton_decrypt_message(recipients, armored, SignatureCheck::required({keys->other_key}));
      ASSERT_FALSE(foreign);
      EXPECT_EQ(foreign.error(), kSignatureMismatch);
    } else {
      ASSERT_FALSE(plain);
      EXPECT_EQ(plain.error(), kSignatureMismatch);
      auto unchecked = proton_decrypt_message(recipients, armored,
                                              SignatureCheck::if_signed({keys->signer_key}));
      ASSERT_TRUE(unchecked) << unchecked.error();
      EXPECT_EQ(text(*unchecked), data);
    }
  }
  const std::string armored = gpg_encrypt(data, {keys->ed});
  auto refused = proton_decrypt_message({keys->other_key}, armored, SignatureCheck::none());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Could not decrypt a message with the available keys");
}

TEST_F(ProtonOpenPgp, SessionKeysAreTheOnesGpgReports) {
  for (const std::string* fpr : {&keys->ed, &keys->rsa}) {
    const std::string armored = gpg_encrypt("session", {*fpr});
    const auto shown = gpg_decrypt(armored, {"--show-session-key"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    // "[GNUPG:] SESSION_KEY 9:<hex>"
    const auto at = shown.status_lines.find("SESSION_KEY ");
    ASSERT_NE(at, std::string::npos) << shown.status_lines;
    const std::string line =
        shown.status_lines.substr(at + 12, shown.status_lines.find('\n', at) - at - 12);
    auto message = proton_dearmor(armored);
    ASSERT_TRUE(message);
    PacketReader reader(*message);
    auto first = reader.next();
    ASSERT_TRUE(first && *first);
    auto session = proton_decrypt_session_key({keys->ed_key, keys->rsa_key}, **first);
    ASSERT_TRUE(session) << session.error();
    std::string reported = line;
    for (char& ch : reported) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(std::to_string(session->algorithm) + ":" + crypto::hex_lower(session->key), reported)
        << *fpr;
  }
}

TEST_F(ProtonOpenPgp, ReaddressedMessageKeepsItsDataForTheNewRecipient) {
  // gpg addresses the message to two keys; the second is ours to open with.
  const std::string armored = gpg_encrypt("node passphrase", {keys->rsa, keys->ed});
  auto moved = proton_reencrypt_message({keys->ed_key}, *keys->other_key, armored);
  ASSERT_TRUE(moved) << moved.error();
  auto before = proton_dearmor(armored);
  auto after = proton_dearmor(*moved);
  ASSERT_TRUE(before && after);
  auto old_packets = read_packets(*before);
  auto new_packets = read_packets(*after);
  ASSERT_TRUE(old_packets && new_packets);
  ASSERT_EQ(new_packets->size(), 2u);
  EXPECT_EQ((*new_packets)[0].tag, kTagSessionKey);
  EXPECT_EQ((*new_packets)[1].body, old_packets->back().body);
  const auto opened = gpg_decrypt(*moved);
  ASSERT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(opened.out, "node passphrase");
  auto none = proton_reencrypt_message({keys->signer_key}, *keys->other_key, armored);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Could not decrypt the node passphrase");
}

TEST_F(ProtonOpenPgp, DetachedSignatureChecks) {
  const std::string data = "passphrase bytes";
  const std::string armored = gpg_detached_sign(data, keys->signer, true);
  const std::string binary = gpg_detached_sign(data, keys->signer, false);
  const std::string by_subkey = gpg_detached_sign(data, keys->signer_subkey + "!", false);
  const std::string public_key = keys->home.export_public(keys->signer);
  struct Case {
    const char* name;
    std::string signature;
    std::string data;
    KeyList keys;
    std::string error;  // empty: verifies
  };
  const std::vector<Case> cases = {
      {"armored with blank lines before", "\n \n" + armored, data, {keys->signer_key}, ""},
      {"binary", binary, data, {keys->signer_key}, ""},
      {"over empty data", gpg_detached_sign("", keys->signer, false), "", {keys->signer_key}, ""},
      {"by the second key's signing subkey", by_subkey, data, {keys->ed_key, keys->signer_key}, ""},
      {"one changed byte",
       binary,
       "passphrase bytez",
       {keys->signer_key},
       std::string(kSignatureMismatch)},
      {"by a key not listed",
       binary,
       data,
       {keys->ed_key, keys->other_key},
       std::string(kSignatureMismatch)},
      {"no keys at all", binary, data, {}, std::string(kSignatureMismatch)},
      {"an armored public key", public_key, data, {keys->signer_key}, "Could not read a signature"},
      {"nothing", "", data, {keys->signer_key}, "Could not read a signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = proton_verify_detached(c.keys, bytes(c.data), bytes(c.signature));
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_THAT(checked.error(), StartsWith(c.error));
    }
  }
  // A signature kept apart from the encrypted value it covers: over the plaintext, not the
  // message.
  const std::string message = gpg_encrypt(data, {keys->ed});
  auto opened =
      proton_decrypt_and_verify({keys->ed_key}, {keys->signer_key}, bytes(armored), message);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(text(*opened), data);
  const std::string over_message = gpg_detached_sign(message, keys->signer, true);
  auto wrong =
      proton_decrypt_and_verify({keys->ed_key}, {keys->signer_key}, bytes(over_message), message);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), kSignatureMismatch);
}

TEST_F(ProtonOpenPgp, GeneratedNodeKeysAreLockedAndCertifiedAsGpgReadsThem) {
  auto node = proton_generate_node_key(keys->ring, bytes("node key passphrase"));
  ASSERT_TRUE(node) << node.error();
  EXPECT_THAT(node->armored, StartsWith("-----BEGIN PGP PRIVATE KEY BLOCK-----"));
  const auto listed = keys->home.run({"--list-packets"}, node->armored);
  ASSERT_EQ(listed.status, 0) << listed.err;
  // Both secret packets: AES-256, SHA-256, the SHA-1 check, 65,536 bytes hashed.
  std::size_t locked = 0;
  for (std::size_t at = 0; (at = listed.out.find("iter+salt S2K, algo: 9, SHA1 protection, hash: 8",
                                                 at)) != std::string::npos;
       ++at) {
    ++locked;
  }
  EXPECT_EQ(locked, 2u) << listed.out;
  EXPECT_THAT(listed.out, HasSubstr("protect count: 65536 (96)"));
  EXPECT_THAT(listed.out, HasSubstr("key flags: 03"));
  EXPECT_THAT(listed.out, HasSubstr("key flags: 0C"));
  EXPECT_THAT(listed.out, HasSubstr("features: 01"));
  EXPECT_THAT(listed.out, HasSubstr("primary user ID"));
  EXPECT_THAT(listed.out, ::testing::Not(HasSubstr("pref-")));

  // gpg takes the key, accepts its self-signatures, and decrypts what we encrypt to it.
  const auto imported = keys->home.run({"--import"}, node->armored);
  ASSERT_EQ(imported.status, 0) << imported.err;
  const std::string fpr = key_hex(node->key->primary.fingerprint);
  const auto checked = keys->home.run({"--check-signatures", fpr});
  EXPECT_THAT(checked.out, HasSubstr("sig!3")) << checked.out << checked.err;
  EXPECT_THAT(checked.out, ::testing::Not(HasSubstr("sig-"))) << checked.out;
  auto sealed = proton_encrypt_message(*node->key, bytes("to the new node"), node->key.get());
  ASSERT_TRUE(sealed) << sealed.error();
  const auto opened = keys->home.run(
      {"--pinentry-mode", "loopback", "--passphrase", "node key passphrase", "--decrypt"}, *sealed);
  EXPECT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(opened.out, "to the new node");
  EXPECT_THAT(opened.status_lines, HasSubstr("GOODSIG"));

  // The armored text unlocks to the same key with its passphrase, and only with it.
  auto again = proton_unlock_private_key(keys->ring, node->armored, bytes("node key passphrase"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->get()->primary.fingerprint, node->key->primary.fingerprint);
  EXPECT_EQ(again->get()->secret_subkeys.at(0).secret, node->key->secret_subkeys.at(0).secret);
  auto wrong = proton_unlock_private_key(keys->ring, node->armored, bytes("another passphrase"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "Could not unlock a private key: wrong passphrase");
  auto with_nul =
      proton_unlock_private_key(keys->ring, node->armored, bytes("node key passphrase\0"s));
  ASSERT_FALSE(with_nul);
  EXPECT_EQ(with_nul.error(), "Could not unlock a private key: wrong passphrase");

  // Each generation is new: other keys, other texts.
  auto second = proton_generate_node_key(keys->ring, bytes("node key passphrase"));
  ASSERT_TRUE(second);
  EXPECT_NE(second->key->primary.fingerprint, node->key->primary.fingerprint);
  const auto text_a = proton_random_key_text();
  const auto text_b = proton_random_key_text();
  ASSERT_TRUE(text_a && text_b);
  EXPECT_NE(*text_a, *text_b);
  EXPECT_EQ(text_a->size(), 44u);
  EXPECT_EQ(text_a->back(), '=');
  EXPECT_EQ(core::base64_decode(*text_a)->size(), 32u);
}

TEST_F(ProtonOpenPgp, KeysThatCannotEncryptAndSessionKeyForms) {
  SessionKey session{SessionKey::Form::Classic, kAes256, SecretBytes(32, 7)};
  auto none = proton_make_session_key_packet(*keys->sign_only_key, session);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "The key can't encrypt");
  session.form = SessionKey::Form::Version5;
  auto v5 = proton_make_session_key_packet(*keys->ed_key, session);
  ASSERT_FALSE(v5);
  EXPECT_EQ(v5.error(), "Unsupported session key");
  EXPECT_EQ(proton_encrypt_block(session, bytes("x")).error(), "Unsupported session key");
  session.form = SessionKey::Form::Version6;
  session.key.resize(24);
  EXPECT_THAT(proton_encrypt_block(session, bytes("x")).error(),
              StartsWith("Could not encrypt a block"));
  // The content key packet: the first packet must carry the session key; what follows it is
  // not looked at.
  SessionKey content{SessionKey::Form::Classic, kAes256, SecretBytes(32, 9)};
  auto packet = proton_make_session_key_packet(*keys->ed_key, content);
  ASSERT_TRUE(packet);
  Bytes wire = packet_bytes(*packet);
  wire.insert(wire.end(), {0xC2, 0x01, 0x00});
  auto opened = proton_decrypt_content_key_packet({keys->ed_key}, wire);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->key, content.key);
  auto signature = proton_make_signature(*keys->ed_key, bytes("x"));
  ASSERT_TRUE(signature);
  EXPECT_EQ(proton_decrypt_content_key_packet({keys->ed_key}, packet_bytes(*signature)).error(),
            "The content key packet isn't valid");
}

TEST_F(ProtonOpenPgp, BlocksRoundTripAndRefuseOtherKeysAndUnprotectedData) {
  const SessionKey session{SessionKey::Form::Classic, kAes256, SecretBytes(32, 1)};
  const SessionKey other{SessionKey::Form::Classic, kAes256, SecretBytes(32, 2)};
  Bytes plain(100'000);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
  auto block = proton_encrypt_block(session, plain);
  ASSERT_TRUE(block) << block.error();
  auto back = proton_decrypt_block(session, *block);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, plain);
  EXPECT_THAT(proton_decrypt_block(other, *block).error(), StartsWith("Could not decrypt a block"));
  // A block and a message encrypted without a modification detection code are refused.
  Bytes unprotected;
  append_packet(unprotected, kTagSymmetricData, Bytes(64, 0x55));
  EXPECT_THAT(proton_decrypt_block(session, unprotected).error(),
              HasSubstr("no integrity protection"));
  auto pkesk = proton_make_session_key_packet(*keys->ed_key, session);
  ASSERT_TRUE(pkesk);
  Bytes message = packet_bytes(*pkesk);
  message.insert(message.end(), unprotected.begin(), unprotected.end());
  auto armored = proton_armor_message(message);
  ASSERT_TRUE(armored);
  EXPECT_THAT(proton_decrypt_message({keys->ed_key}, *armored, SignatureCheck::none()).error(),
              HasSubstr("no integrity protection"));
}

// A block sealed where it stands is the block proton_encrypt_block makes, in the buffer it was
// read into, proven as it is made to open with the verification key: a verification key that
// differs, or is of another length or form, is caught as a corrupted block. Sizes around the
// cipher's 16-byte blocks and the 64 KiB pieces it is gone over in.
TEST(ProtonBlockSeal, InPlaceBlocksOpenAndAnotherVerificationKeyIsCaught) {
  const SessionKey session{SessionKey::Form::Classic, kAes256, SecretBytes(32, 1)};
  const SessionKey other{SessionKey::Form::Classic, kAes256, SecretBytes(32, 2)};
  const SessionKey shorter{SessionKey::Form::Classic, kAes128, SecretBytes(16, 1)};
  const SessionKey v6{SessionKey::Form::Version6, kAes256, SecretBytes(32, 1)};
  for (const std::size_t size : {0u, 1u, 15u, 16u, 17u, 65'536u - 59u, 65'536u, 200'001u}) {
    SCOPED_TRACE(size);
    Bytes plain(size);
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 31 + 7);
    Bytes block(kBlockFront + size + kBlockBack);
    std::ranges::copy(plain, block.begin() + kBlockFront);
    const std::uint8_t* where = block.data();
    crypto::Digest256 digest{};
    auto sealed = proton_encrypt_block_in_place(session, block, &session, &digest);
    ASSERT_TRUE(sealed) << sealed.error().text;
    EXPECT_EQ(block.data(), where);
    EXPECT_EQ(digest, crypto::sha256(block));
    auto back = proton_decrypt_block(session, block);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, plain);
    for (const SessionKey* wrong : {&other, &shorter, &v6}) {
      Bytes again(kBlockFront + size + kBlockBack);
      std::ranges::copy(plain, again.begin() + kBlockFront);
      auto refused = proton_encrypt_block_in_place(session, again, wrong, nullptr);
      ASSERT_FALSE(refused);
      EXPECT_TRUE(refused.error().corrupted) << refused.error().text;
    }
  }
  // A version 6 session key's chunked block grows, so it is made in a buffer of its own.
  Bytes block(kBlockFront + 5000 + kBlockBack, 9);
  auto sealed = proton_encrypt_block_in_place(v6, block, &v6, nullptr);
  ASSERT_TRUE(sealed) << sealed.error().text;
  auto back = proton_decrypt_block(v6, block);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, Bytes(5000, 9));
}

// A block that stands inside a larger buffer is sealed there and the room around it is kept as
// it was, also for a version 6 key, whose grown block gets a buffer of its own with the same room.
TEST(ProtonBlockSeal, TheRoomAroundABlockIsKept) {
  const SessionKey classic{SessionKey::Form::Classic, kAes256, SecretBytes(32, 1)};
  const SessionKey v6{SessionKey::Form::Version6, kAes256, SecretBytes(32, 1)};
  const BlockRoom room{7, 3};
  for (const SessionKey* session : {&classic, &v6}) {
    const Bytes plain(70'000, 5);
    Bytes buffer(room.front + kBlockFront + plain.size() + kBlockBack + room.back, 0xEE);
    std::ranges::copy(plain, buffer.begin() + room.front + kBlockFront);
    crypto::Digest256 digest{};
    auto sealed = proton_encrypt_block_in_place(*session, buffer, session, &digest, room);
    ASSERT_TRUE(sealed) << sealed.error().text;
    ASSERT_GT(buffer.size(), room.front + room.back);
    const ByteView block =
        ByteView(buffer).subspan(room.front, buffer.size() - room.front - room.back);
    EXPECT_EQ(digest, crypto::sha256(block));
    EXPECT_EQ(proton_decrypt_block(*session, block), plain);
    if (session == &classic) {
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + room.front), Bytes(room.front, 0xEE));
      EXPECT_EQ(Bytes(buffer.end() - room.back, buffer.end()), Bytes(room.back, 0xEE));
    }
  }
  Bytes cramped(room.front + kBlockFront + kBlockBack + room.back - 1);
  EXPECT_FALSE(proton_encrypt_block_in_place(classic, cramped, nullptr, nullptr, room));
}

// A block's sealing whose plaintext is read by a second caller: read before the sealing (the
// sealing follows it), after it (refused: the sealing read it itself), or beside it on another
// thread, the block opens to its plaintext, its signature verifies over it and the caller's feed
// gets the plaintext whole, in order, its end told once. Signatures of the key store (RSA) are
// always made by the sealing alone.
TEST_F(ProtonOpenPgp, ABlocksPlaintextMayBeReadBesideItsSealing) {
  const SessionKey session{SessionKey::Form::Classic, kAes256, SecretBytes(32, 6)};
  enum class Reading { Before, After, Beside };
  for (const auto& signer : {keys->signer_key, keys->rsa_key}) {
    for (const Reading reading : {Reading::Before, Reading::After, Reading::Beside}) {
      SCOPED_TRACE(::testing::Message()
                   << (signer == keys->rsa_key ? "rsa " : "ed25519 ") << static_cast<int>(reading));
      const std::size_t size = 300'001;
      Bytes plain(size);
      for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 13 + 1);
      Bytes block(kBlockFront + size + kBlockBack);
      std::ranges::copy(plain, block.begin() + kBlockFront);
      const ByteView view = ByteView(block).subspan(kBlockFront, size);
      Bytes fed;
      int ends = 0;
      BlockSealing sealing(session, *signer, *keys->ed_key, [&](ByteView piece, bool last) {
        EXPECT_EQ(ends, 0) << "a piece after the end";
        fed.insert(fed.end(), piece.begin(), piece.end());
        ends += last ? 1 : 0;
      });
      const bool own = signer != keys->rsa_key;
      if (reading == Reading::Before) {
        EXPECT_EQ(sealing.read(view), own);
      }
      std::thread beside;
      if (reading == Reading::Beside) beside = std::thread([&] { sealing.read(view); });
      crypto::Digest256 digest{};
      auto signature = sealing.seal(block, &session, &digest);
      if (beside.joinable()) beside.join();
      if (reading == Reading::After) {
        EXPECT_FALSE(sealing.read(view));
      }
      ASSERT_TRUE(signature) << signature.error().text;
      EXPECT_EQ(fed, plain);
      EXPECT_EQ(ends, 1);
      EXPECT_EQ(digest, crypto::sha256(block));
      EXPECT_EQ(proton_decrypt_block(session, block), plain);
      auto detached = proton_decrypt_message({keys->ed_key}, *signature, SignatureCheck::none());
      ASSERT_TRUE(detached) << detached.error();
      EXPECT_TRUE(proton_verify_detached({signer}, plain, *detached));
    }
  }
}

// A block's sealing whose steps are taken by other callers in every order: none (the sealing
// alone), one caller before the sealing (it takes them all), one after it (refused: all were
// taken), several on threads beside it, one held in the middle of the feed's step while the
// sealing takes the others and waits for it, the first step alone taken before (sign()), and
// threads beside that each sign and then help, as an upload's jobs do. Whatever the order, the
// block opens to its plaintext, its digest is the sealed block's, its signature verifies over
// the plaintext, the caller's feed gets the plaintext whole, in order, its end told once, and
// the early word is told once, with the block's signature and its first bytes as sealed; a
// verification key that doesn't open the block refuses it, and the feed is still told the end.
// Signatures of the key store (RSA) are made by the sealing alone, which tells the early word
// without its parts. Sizes: none, one byte, the code across two pieces.
TEST_F(ProtonOpenPgp, ABlocksSealingStepsMayBeTakenInAnyOrder) {
  const SessionKey session{SessionKey::Form::Classic, kAes256, SecretBytes(32, 6)};
  const SessionKey other{SessionKey::Form::Classic, kAes256, SecretBytes(32, 7)};
  const SessionKey v6{SessionKey::Form::Version6, 0, SecretBytes(32, 6)};
  enum class Order { Alone, Before, After, Beside1, Beside3, Beside5, Held, Signed, SignedBeside };
  const Order orders[] = {Order::Alone,   Order::Before, Order::After,  Order::Beside1,
                          Order::Beside3, Order::Beside5, Order::Held, Order::Signed,
                          Order::SignedBeside};
  for (const auto& signer : {keys->signer_key, keys->rsa_key}) {
    for (const std::size_t size : {0u, 1u, 65'495u, 300'001u}) {
      for (const SessionKey* check : {&session, &other, &v6}) {
        for (const Order order : orders) {
          SCOPED_TRACE(::testing::Message()
                       << (signer == keys->rsa_key ? "rsa " : "ed25519 ") << size << " check "
                       << (check == &session ? "same"
                           : check == &other ? "other"
                                             : "v6")
                       << " order " << static_cast<int>(order));
          Bytes plain(size);
          for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 13 + 1);
          Bytes block(kBlockFront + size + kBlockBack);
          std::ranges::copy(plain, block.begin() + kBlockFront);
          Bytes fed;
          std::atomic<int> ends = 0;
          std::atomic<bool> held = false;
          std::atomic<bool> go = order != Order::Held;
          int told = 0;
          std::optional<std::string> early_signature;
          Bytes early_first;
          BlockSealingEarly early{32, [&](const std::string* signature, ByteView first) {
                                    ++told;
                                    if (signature != nullptr) early_signature = *signature;
                                    early_first.assign(first.begin(), first.end());
                                  }};
          BlockSealingInSteps sealing(
              session, *signer, *keys->ed_key, block, check, {},
              [&](ByteView piece, bool last) {
                held = true;
                held.notify_all();
                go.wait(false);
                EXPECT_EQ(ends, 0) << "a piece after the end";
                fed.insert(fed.end(), piece.begin(), piece.end());
                ends += last ? 1 : 0;
              },
              std::move(early));
          const bool own = signer != keys->rsa_key;
          if (order == Order::Before) {
            EXPECT_EQ(sealing.help(), own);
          }
          if (order == Order::Signed) {
            EXPECT_EQ(sealing.sign(), own);
            EXPECT_EQ(told, own ? 1 : 0) << "the early word once the signature is made";
            EXPECT_FALSE(sealing.sign());
          }
          std::vector<std::thread> beside;
          const int threads = order == Order::Beside1   ? 1
                              : order == Order::Beside3 ? 3
                              : order == Order::Beside5 ? 5
                              : order == Order::Held    ? 1
                                                        : 0;
          for (int i = 0; i < threads; ++i) beside.emplace_back([&] { sealing.help(); });
          if (order == Order::SignedBeside) {
            for (int i = 0; i < 3; ++i) {
              beside.emplace_back([&] {
                sealing.sign();
                sealing.help();
              });
            }
          }
          crypto::Digest256 digest{};
          std::expected<std::string, BlockSealFailure> signature;
          if (order == Order::Held && own) {
            // The helper is in the first step's feed; the sealing takes the rest and waits.
            held.wait(false);
            std::thread sealer([&] { signature = sealing.seal(&digest); });
            go = true;
            go.notify_all();
            sealer.join();
          } else {
            go = true;
            go.notify_all();
            signature = sealing.seal(&digest);
          }
          for (auto& thread : beside) thread.join();
          if (order == Order::After) {
            EXPECT_FALSE(sealing.help());
          }
          EXPECT_EQ(ends, 1);
          EXPECT_EQ(told, 1);
          if (!own) {
            EXPECT_FALSE(early_signature);
          }
          if (check != &session) {
            ASSERT_FALSE(signature);
            EXPECT_TRUE(signature.error().corrupted) << signature.error().text;
            continue;
          }
          ASSERT_TRUE(signature) << signature.error().text;
          EXPECT_EQ(fed, plain);
          EXPECT_EQ(digest, crypto::sha256(block));
          EXPECT_EQ(proton_decrypt_block(session, block), plain);
          if (own) {
            EXPECT_EQ(early_signature, *signature);
            EXPECT_EQ(early_first, Bytes(block.begin(), block.begin() + 32));
          }
          auto detached =
              proton_decrypt_message({keys->ed_key}, *signature, SignatureCheck::none());
          ASSERT_TRUE(detached) << detached.error();
          EXPECT_TRUE(proton_verify_detached({signer}, plain, *detached));
        }
      }
    }
  }
}

// A block sealed and signed in one pass: it opens to its plaintext, its digest is that of the
// sealed block, and the signature, once decrypted with the file key, is a detached signature
// over the plaintext that gpg and our own check accept, and refuse once a byte of the data or
// of the signature is changed. Ed25519 signatures are made here, RSA ones by the key store in a
// pass before. Sizes across the 64 KiB pieces the sealing goes over, and none.
TEST_F(ProtonOpenPgp, SignedBlocksCarrySignaturesGpgAndWeAccept) {
  const SessionKey session{SessionKey::Form::Classic, kAes256, SecretBytes(32, 5)};
  // Ed25519 signatures are deterministic: one made here, fed in pieces, over the same data in
  // the same second is the key store's byte for byte. RSA keys are left to the store.
  const Bytes data = bytes("data signed in pieces");
  bool compared = false;
  for (int attempt = 0; attempt < 3 && !compared; ++attempt) {
    const auto created = static_cast<std::uint32_t>(std::time(nullptr));
    auto own = V4DocumentSigner::start(keys->signer_key->primary, created);
    ASSERT_TRUE(own);
    own->data().update(ByteView(data).first(5)).update(ByteView(data).subspan(5));
    auto stored = keys->ring->sign(*keys->signer_key, data);
    ASSERT_TRUE(stored) << stored.error();
    const Bytes stored_body = read_packets(*stored)->at(0).body;
    if (read_v4_signature(stored_body)->subpackets.created != created) continue;
    EXPECT_EQ(own->finish(), stored_body);
    compared = true;
  }
  EXPECT_TRUE(compared);
  EXPECT_FALSE(V4DocumentSigner::start(keys->rsa_key->primary, 0));

  for (const auto& [signer, fpr] :
       {std::pair{keys->signer_key, keys->signer}, std::pair{keys->rsa_key, keys->rsa}}) {
    for (const std::size_t size : {0u, 65'536u - 59u, 200'001u}) {
      SCOPED_TRACE(fpr + " " + std::to_string(size));
      Bytes plain(size);
      for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 29 + 3);
      Bytes block(kBlockFront + size + kBlockBack);
      std::ranges::copy(plain, block.begin() + kBlockFront);
      crypto::Digest256 digest{};
      auto signature = proton_seal_signed_block_in_place(session, block, &session, &digest, *signer,
                                                         *keys->ed_key);
      ASSERT_TRUE(signature) << signature.error().text;
      EXPECT_EQ(digest, crypto::sha256(block));
      EXPECT_EQ(proton_decrypt_block(session, block), plain);
      auto detached = proton_decrypt_message({keys->ed_key}, *signature, SignatureCheck::none());
      ASSERT_TRUE(detached) << detached.error();
      EXPECT_TRUE(proton_verify_detached({signer}, plain, *detached));

      test::write_file(keys->home.file("block.bin"), std::string(plain.begin(), plain.end()));
      test::write_file(keys->home.file("block.sig"), text(*detached));
      const auto verified = keys->home.run({"--verify", keys->home.file("block.sig").string(),
                                            keys->home.file("block.bin").string()});
      EXPECT_EQ(verified.status, 0) << verified.err;
      EXPECT_THAT(verified.status_lines, HasSubstr("VALIDSIG " + fpr));

      Bytes spoiled_data = plain;
      spoiled_data.push_back(0);
      if (size != 0) spoiled_data[size / 2] ^= 0x10;
      EXPECT_FALSE(proton_verify_detached({signer}, spoiled_data, *detached));
      test::write_file(keys->home.file("block.bin"),
                       std::string(spoiled_data.begin(), spoiled_data.end()));
      EXPECT_NE(keys->home
                    .run({"--verify", keys->home.file("block.sig").string(),
                          keys->home.file("block.bin").string()})
                    .status,
                0);
      SecretBytes spoiled_signature = *detached;
      spoiled_signature[spoiled_signature.size() - 3] ^= 0x01;
      EXPECT_FALSE(proton_verify_detached({signer}, plain, spoiled_signature));
    }
  }
}

// A block is decrypted and hashed for its modification detection code a piece at a time: a
// byte changed in any piece, in the code or in its header is found, also where the code or the
// data's end fall across two pieces.
TEST_F(ProtonOpenPgp, AChangedByteAnywhereInABlockIsRefused) {
  const SessionKey session{SessionKey::Form::Classic, kAes256, SecretBytes(32, 4)};
  for (const std::size_t size : {65'536u - 40u, 65'536u - 24u, 200'000u}) {
    SCOPED_TRACE(size);
    Bytes plain(size);
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 13 + 1);
    auto block = proton_encrypt_block(session, plain);
    ASSERT_TRUE(block) << block.error();
    EXPECT_EQ(proton_decrypt_block(session, *block), plain);
    const std::size_t end = block->size();
    for (const std::size_t at : {std::size_t{7}, std::size_t{23}, std::size_t{40'000},
                                 std::size_t{70'000}, end - 40, end - 22, end - 21, end - 1}) {
      if (at >= end) continue;
      SCOPED_TRACE(at);
      Bytes spoiled = *block;
      spoiled[at] ^= 0x01;
      EXPECT_THAT(proton_decrypt_block(session, std::move(spoiled)).error(),
                  HasSubstr("modification detection code"));
    }
  }
}

// A content block is an encrypted data packet alone. gpg's, in the partial lengths it streams
// and compressed or not, open with the session key it was made with; so does ours, with the
// literal data in one length, which is not read past: broken packets after it still fail.
TEST_F(ProtonOpenPgp, BlocksOpenInEveryFormTheyComeIn) {
  for (const char* compression : {"none", "zlib", "zip"}) {
    for (const std::size_t size : {3000u, 300'000u}) {
      SCOPED_TRACE(fmt::format("{} bytes, {}", size, compression));
      std::string data(size, '\0');
      for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 31) ^ (i >> 9));
      auto message = proton_dearmor(gpg_encrypt(data, {keys->ed}, "", compression));
      ASSERT_TRUE(message);
      PacketReader reader(*message);
      auto first = reader.next();
      ASSERT_TRUE(first && *first);
      ASSERT_EQ((*first)->tag, kTagSessionKey);
      auto session = proton_decrypt_session_key({keys->ed_key}, **first);
      ASSERT_TRUE(session) << session.error();
      auto plain =
          proton_decrypt_block(*session, ByteView(*message).subspan(reader.last_raw().size()));
      ASSERT_TRUE(plain) << plain.error();
      EXPECT_EQ(std::string(plain->begin(), plain->end()), data);
    }
  }
  const SessionKey session{SessionKey::Form::Classic, kAes256, SecretBytes(32, 3)};
  Bytes inner = literal_packet(bytes("block data"));
  auto sound = seal_protected_data(session, inner);
  ASSERT_TRUE(sound);
  EXPECT_EQ(proton_decrypt_block(session, *sound), bytes("block data"));
  inner.insert(inner.end(), {0xCB, 0x05, 1});  // a packet cut short after the literal data
  auto broken = seal_protected_data(session, inner);
  ASSERT_TRUE(broken);
  EXPECT_THAT(proton_decrypt_block(session, *broken).error(),
              StartsWith("Could not decrypt a message"));
}

TEST_F(ProtonOpenPgp, DecompressionStopsAtTheCap) {
  const std::string zeros(2u << 20, '\0');
  const std::string armored = gpg_encrypt(zeros, {keys->ed}, "", "zlib");
  EXPECT_LT(armored.size(), 100'000u);  // the bomb is small on the wire
  auto refused = proton_decrypt_message({keys->ed_key}, armored, SignatureCheck::none());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), StartsWith("Could not decompress a message: it expands past"));
}

// Version 2 encrypted data, against packets made by tests/cloud/protondrive_aead_kat.py on
// python3-cryptography: with the same salt ours match byte for byte and open to what was sealed.
Bytes kat_pattern(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
  return out;
}
Bytes counting(std::uint8_t from, std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(from + i);
  return out;
}
SessionKey v6_key(ByteView key) {
  return SessionKey{SessionKey::Form::Version6, 0, SecretBytes(key.begin(), key.end())};
}

TEST(ProtonAeadData, MatchesAnIndependentImplementation) {
  struct Case {
    Bytes key, salt, inner;
    std::size_t length;
    std::string expected;  // the whole packet in hex when short, else its SHA-256
  };
  const Case cases[] = {
      {counting(0, 16), counting(0x20, 32), bytes("block data"), 84,
       "d2ff0000004e02070306202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3fc793a0"
       "c10c41aa34f00c0e95a6c642c5689d736922e9efb63db9b8a8ff57830c023f112b464e972ca6ed"},
      {counting(0x40, 32),
       counting(0x60, 32),
       {},
       58,
       "e67a79b1a48b21fcae068ab961ec5f3833355c1202005b4cb3706cc11ea1ea34"},
      {counting(0x40, 32), counting(0x60, 32), kat_pattern(4096), 4170,
       "0ad9001ff73c6f4a9c102bb86cd4e155f8adccad730e928be7a4327b706cae73"},
      {counting(0x40, 32), counting(0x60, 32), kat_pattern(9000), 9106,
       "c8c80a5dc18ba203ee15edf2dfda1d69b2cbff1a6dfa85064185eed1cfa84043"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}-byte key, {} bytes", c.key.size(), c.inner.size()));
    const SessionKey session = v6_key(c.key);
    auto sealed = seal_protected_data(session, c.inner, c.salt);
    ASSERT_TRUE(sealed) << sealed.error();
    ASSERT_EQ(sealed->size(), c.length);
    EXPECT_EQ(c.expected.size() == 64 ? crypto::hex_lower(crypto::sha256(*sealed))
                                      : crypto::hex_lower(*sealed),
              c.expected);
    auto opened = open_protected_data(session, ByteView(*sealed).subspan(6));
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, c.inner);
  }
}

// Every change to a sound three-chunk packet (4096 + 4096 + 808 bytes) is refused: damage in any
// chunk or tag, chunks swapped or cut off the end, the final tag gone, parameters we don't
// speak, and keys that aren't the one or aren't of the version 6 form.
TEST(ProtonAeadData, RefusesTamperingAndForeignParameters) {
  const Bytes key = counting(0x40, 32);
  const Bytes inner = kat_pattern(9000);
  auto sealed = seal_protected_data(v6_key(key), inner, counting(0x60, 32));
  ASSERT_TRUE(sealed);
  const Bytes body(sealed->begin() + 6, sealed->end());
  constexpr std::size_t head = 36, slice = 4096 + 16;
  ASSERT_EQ(body.size(), head + 2 * slice + 808 + 16 + 16);
  auto flipped = [&](std::size_t at) {
    Bytes b = body;
    b[at] ^= 0x01;
    return b;
  };
  auto without = [&](std::size_t from, std::size_t count) {
    Bytes b = body;
    b.erase(b.begin() + static_cast<std::ptrdiff_t>(from),
            b.begin() + static_cast<std::ptrdiff_t>(from + count));
    return b;
  };
  Bytes swapped = body;
  std::swap_ranges(swapped.begin() + head, swapped.begin() + head + slice,
                   swapped.begin() + head + slice);
  auto with = [&](std::size_t at, std::uint8_t value) {
    Bytes b = body;
    b[at] = value;
    return b;
  };
  SessionKey classic{SessionKey::Form::Classic, kAes256, SecretBytes(key.begin(), key.end())};
  const SessionKey sound = v6_key(key);
  struct Case {
    const char* what;
    Bytes body;
    SessionKey session;
    const char* error;
  };
  const Case cases[] = {
      {"salt changed", flipped(10), sound, "the authentication tag of chunk 0 doesn't match"},
      {"first chunk damaged", flipped(head + 5), sound, "chunk 0 doesn't match"},
      {"second chunk's tag damaged", flipped(head + 2 * slice - 1), sound, "chunk 1 doesn't match"},
      {"last chunk damaged", flipped(head + 2 * slice), sound, "chunk 2 doesn't match"},
      {"final tag damaged", flipped(body.size() - 1), sound, "the final authentication tag"},
      {"chunks swapped", swapped, sound, "chunk 0 doesn't match"},
      {"last chunk cut off", without(head + 2 * slice, 808 + 16), sound,
       "the final authentication tag"},
      {"final tag cut off", without(body.size() - 16, 16), sound, "chunk 2 doesn't match"},
      {"last chunk holds only its tag", without(head + 2 * slice, 808), sound, "cut short"},
      {"header only", Bytes(body.begin(), body.begin() + head + 15), sound, "too short"},
      {"cipher changed", with(1, 7), sound, "the session key has the wrong length"},
      {"unknown cipher", with(1, 2), sound, "cipher 2 isn't supported"},
      {"OCB mode", with(2, 2), sound, "AEAD mode 2 isn't supported"},
      {"chunk-size octet too large", with(3, 17), sound, "chunk-size octet 17 is too large"},
      {"another key", body, v6_key(counting(0x41, 32)), "chunk 0 doesn't match"},
      {"classic form", body, classic, "needs a version 6 session key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto opened = open_protected_data(c.session, c.body);
    ASSERT_FALSE(opened);
    EXPECT_THAT(opened.error(), HasSubstr(c.error));
  }
  EXPECT_EQ(open_protected_data(sound, body), inner);  // the sound packet itself opens
}

// A version 6 session key makes version 2 blocks: AES-128 for 16 bytes, AES-256 for 32, GCM,
// 4096-byte chunks and a fresh salt each time; they open with that key alone.
TEST(ProtonAeadData, VersionSixKeysMakeBlocksThatOpenWithThemAlone) {
  const Bytes plain = kat_pattern(3 * 4096 + 1);
  for (const auto& [size, cipher] : {std::pair{16u, kAes128}, std::pair{32u, kAes256}}) {
    SCOPED_TRACE(size);
    const SessionKey session = v6_key(counting(1, size));
    auto block = proton_encrypt_block(session, plain);
    ASSERT_TRUE(block) << block.error();
    PacketReader reader(*block);
    auto packet = reader.next();
    ASSERT_TRUE(packet && *packet);
    ASSERT_EQ((*packet)->tag, kTagProtectedData);
    const Bytes& body = (*packet)->body;
    ASSERT_GT(body.size(), 36u);
    EXPECT_EQ(Bytes(body.begin(), body.begin() + 4), (Bytes{2, cipher, 3, 6}));
    auto again = proton_encrypt_block(session, plain);
    ASSERT_TRUE(again);
    EXPECT_NE(Bytes(again->begin() + 10, again->begin() + 42),
              Bytes(block->begin() + 10, block->begin() + 42));
    EXPECT_EQ(proton_decrypt_block(session, *block), plain);
    EXPECT_THAT(proton_decrypt_block(v6_key(counting(2, size)), *block).error(),
                StartsWith("Could not decrypt a block"));
  }
}

// Version 6 session key packets, against packets made by tests/cloud/protondrive_pkesk_kat.py on
// python3-cryptography, for an X25519 and a legacy ECDH Curve25519 key sharing one secret.
KeyPacket kat_key(std::uint8_t algorithm) {
  KeyPacket key;
  key.tag = kTagSecretSubkey;
  key.version = 4;
  key.algorithm = algorithm;
  key.fingerprint = counting(0xA0, 20);
  key.key_id.assign(key.fingerprint.end() - 8, key.fingerprint.end());
  const Bytes pub =
      *crypto::hex_decode("d89e3bad79437dbed9f843418304f460ff05c7fe81fe4a9577a804cb9367ff66");
  if (algorithm == kAlgX25519) {
    key.native_public = pub;
  } else {
    key.oid = kOidCurve25519Legacy;
    key.point = {0x40};
    append_bytes(key.point, pub);
    key.kdf_hash = 8;
    key.kdf_cipher = kAes128;
  }
  key.has_secret = true;
  const Bytes secret = counting(0x10, 32);
  key.secret.assign(secret.begin(), secret.end());
  return key;
}
KeyRef kat_key_ref(std::uint8_t algorithm) {
  auto key = std::make_shared<UnlockedKey>();
  key->primary = kat_key(algorithm);
  return key;
}

TEST(ProtonSessionKeyV6, OpensIndependentPacketsAndRefusesTheWrongOnes) {
  const char* x25519_named =
      "061504a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b319392d174a38b3b1beafaf1fe824870841c5fa531bc6"
      "eafdb6402c124664488c1c28b402bae22b585997d34cd769ba1c63b29c0b3d6871b8ceca706f6d1c60469db250"
      "e9c78814e09c9a";
  const char* x25519_anonymous =
      "060019392d174a38b3b1beafaf1fe824870841c5fa531bc6eafdb6402c124664488c1c28b402bae22b585997d3"
      "4cd769ba1c63b29c0b3d6871b8ceca706f6d1c60469db250e9c78814e09c9a";
  const char* ecdh_named =
      "061504a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b312010740392d174a38b3b1beafaf1fe824870841c5fa"
      "531bc6eafdb6402c124664488c1c30ed55f8f032f333a66c6616481344f8aa7b52dac13c8daff954e0ccb93d07"
      "e4e6039444535d6522cae9fded007d29531a";
  auto packet = [](std::string_view hex) {
    return Packet{kTagSessionKey, *crypto::hex_decode(hex)};
  };
  auto edited = [&](std::string_view hex, std::size_t at, std::uint8_t value) {
    Packet p = packet(hex);
    p.body[at] = value;
    return p;
  };
  const KeyRef x25519 = kat_key_ref(kAlgX25519);
  const KeyRef ecdh = kat_key_ref(kAlgEcdh);
  auto stranger_ref = std::make_shared<UnlockedKey>();
  stranger_ref->primary = kat_key(kAlgX25519);
  stranger_ref->primary.fingerprint[0] ^= 1;
  stranger_ref->primary.secret[5] ^= 1;  // not in the bits X25519 clamps
  const KeyRef stranger = stranger_ref;
  const Bytes expected = counting(0xC0, 32);
  struct Case {
    const char* what;
    Packet packet;
    KeyList keys;
    const char* error;  // none: opens to the expected key
  };
  const Case cases[] = {
      {"X25519 to its fingerprint", packet(x25519_named), {x25519}, nullptr},
      {"X25519 to any recipient", packet(x25519_anonymous), {x25519}, nullptr},
      {"ECDH to its fingerprint", packet(ecdh_named), {ecdh}, nullptr},
      {"the right key after one that fails", packet(x25519_anonymous), {ecdh, x25519}, nullptr},
      {"another fingerprint",
       packet(x25519_named),
       {stranger},
       "Could not decrypt a session key with the available keys"},
      {"another key for any recipient",
       packet(x25519_anonymous),
       {stranger},
       "Could not decrypt a session key with the available keys"},
      {"wrapped key damaged",
       edited(x25519_named, 60, 0),
       {x25519},
       "Could not decrypt a session key with the available keys"},
      {"version 5", edited(x25519_named, 0, 5), {x25519}, "Unsupported session key packet"},
      {"recipient length for another key version",
       edited(x25519_named, 2, 6),
       {x25519},
       "Could not read a session key packet: a recipient of 21 bytes for a version 6 key"},
      {"cut short",
       Packet{kTagSessionKey, {6, 21, 4, 0xA0}},
       {x25519},
       "Could not read a session key packet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto opened = proton_decrypt_session_key(c.keys, c.packet);
    if (c.error == nullptr) {
      ASSERT_TRUE(opened) << opened.error();
      EXPECT_EQ(opened->form, SessionKey::Form::Version6);
      EXPECT_EQ(Bytes(opened->key.begin(), opened->key.end()), expected);
    } else {
      ASSERT_FALSE(opened);
      EXPECT_THAT(opened.error(), StartsWith(c.error));
    }
  }
}

// A version 6 session key goes out in a version 6 packet naming the recipient's fingerprint, and
// the data it encrypts in a version 2 packet: for the X25519 and ECDH keys above and for gpg's
// Curve25519 and RSA keys, the content key packet opens to the same key, that key opens the
// block, and the packet followed by the block is a message the key opens.
TEST_F(ProtonOpenPgp, VersionSixSessionKeysTravelInVersionSixPackets) {
  const KeyRef x25519 = kat_key_ref(kAlgX25519);
  const KeyRef ecdh = kat_key_ref(kAlgEcdh);
  for (const KeyRef& key : {x25519, ecdh, keys->ed_key, keys->rsa_key}) {
    for (const std::size_t size : {16u, 32u}) {
      SCOPED_TRACE(fmt::format("algorithm {}, {} bytes", key->primary.algorithm, size));
      const SessionKey session = v6_key(counting(5, size));
      auto packet = proton_make_session_key_packet(*key, session);
      ASSERT_TRUE(packet) << packet.error();
      auto read = read_session_key_packet(*packet);
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->version, 6);
      const KeyPacket& target =
          key->secret_subkeys.empty() ? key->primary : key->secret_subkeys.front();
      EXPECT_EQ(read->fingerprint, target.fingerprint);
      auto wire = proton_packet_to_bytes(*packet);
      ASSERT_TRUE(wire);
      auto opened = proton_decrypt_content_key_packet({keys->other_key, key}, *wire);
      ASSERT_TRUE(opened) << opened.error();
      EXPECT_EQ(opened->form, SessionKey::Form::Version6);
      EXPECT_EQ(opened->key, session.key);
      auto block = proton_encrypt_block(session, bytes("content"));
      ASSERT_TRUE(block);
      EXPECT_EQ(proton_decrypt_block(*opened, *block), bytes("content"));
      // The two together are a message that opens with the key.
      Bytes message = *wire;
      append_bytes(message, *block);
      auto armored = proton_armor_message(message);
      ASSERT_TRUE(armored);
      auto plain = proton_decrypt_message({key}, *armored, SignatureCheck::none());
      ASSERT_TRUE(plain) << plain.error();
      EXPECT_EQ(text(*plain), "content");
      EXPECT_EQ(proton_decrypt_content_key_packet({keys->other_key}, *wire).error(),
                "Could not decrypt a session key with the available keys");
    }
  }
}

// A key store hands its log descriptor to librnp, which closes it with the store: a store made
// and dropped must not close a descriptor that someone else opened since.
TEST(ProtonKeyring, DroppedKeyStoresCloseOnlyTheirOwnDescriptors) {
  ASSERT_TRUE(Keyring::create().has_value());  // made and dropped at once
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Keyring::create().has_value());
  EXPECT_NE(::fcntl(fds[0], F_GETFD), -1);
  EXPECT_NE(::fcntl(fds[1], F_GETFD), -1);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(ProtonPackets, HeadersOfBothFormatsAndPartialLengths) {
  struct Case {
    const char* name;
    Bytes wire;
    std::uint8_t tag;
    std::size_t body;
  };
  Bytes partial = {0xCB, 0xE1};  // literal data, a partial length of 2 bytes
  partial.insert(partial.end(), {'a', 'b', 0xE0, 'c', 0x02, 'd', 'e'});
  Bytes two_octet = {0xCB, 0xC0, 0x08};  // (0 << 8) + 8 + 192
  two_octet.resize(3 + 200);
  Bytes five_octet = {0xCB, 0xFF, 0, 0, 0, 3, 1, 2, 3};
  const std::vector<Case> cases = {
      {"old, one-octet length", {0xA0, 0x02, 1, 2}, kTagCompressed, 2},
      {"old, two-octet length", {0xA1, 0x00, 0x03, 1, 2, 3}, kTagCompressed, 3},
      {"old, four-octet length", {0xA2, 0, 0, 0, 1, 9}, kTagCompressed, 1},
      {"old, indeterminate length", {0xA3, 1, 2, 3, 4}, kTagCompressed, 4},
      {"new, one-octet length", {0xD2, 0x01, 0x01}, kTagProtectedData, 1},
      {"new, two-octet length", two_octet, kTagLiteral, 200},
      {"new, five-octet length", five_octet, kTagLiteral, 3},
      {"new, partial lengths", partial, kTagLiteral, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto packets = read_packets(c.wire);
    ASSERT_TRUE(packets) << packets.error();
    ASSERT_EQ(packets->size(), 1u);
    EXPECT_EQ((*packets)[0].tag, c.tag);
    EXPECT_EQ((*packets)[0].body.size(), c.body);
  }
  EXPECT_EQ(read_packets(partial)->at(0).body, bytes("abcde"));
  for (const Bytes& broken : {Bytes{0x48, 0x00}, Bytes{0xCB, 0x05, 1}, Bytes{0x89, 0x00}}) {
    EXPECT_FALSE(read_packets(broken));
  }
  // What we write reads back, whatever the length.
  for (const std::size_t size : {0u, 191u, 192u, 8383u, 8384u, 100'000u}) {
    Bytes wire;
    append_packet(wire, kTagLiteral, Bytes(size, 4));
    auto back = read_packets(wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->at(0).body.size(), size);
  }
}

}  // namespace
}  // namespace quillon::engine::cloud::protondrive
