// Version 4 signatures checked, and version 4 keys that only decrypt unlocked, on OpenSSL outside
// the key store. The unlocked keys are compared with what librnp unlocks from the same armored
// keys, gpg's and ours. Known answers are signatures
// gpg makes (binary and text, three hashes, by a primary key and a signing subkey); the rules
// are held against librnp, which decided every signature before: each crafted signature below
// breaks one check, and both must give the verdict the table names. Forms read with doubt, and
// the algorithms and hashes not checked here, stay librnp's to decide.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <ctime>
#include <functional>
#include <sstream>

#include "engine/cloud/protondrive/crypto/key_unlock_v4.hpp"
#include "engine/cloud/protondrive/crypto/keyring.hpp"
#include "engine/cloud/protondrive/crypto/node_key.hpp"
#include "engine/cloud/protondrive/crypto/openpgp.hpp"
#include "engine/cloud/protondrive/crypto/openssl_handles.hpp"
#include "engine/cloud/protondrive/crypto/packets.hpp"
#include "engine/cloud/protondrive/crypto/signature_v4.hpp"
#include "protondrive_gpg_keys.hpp"
#include "support/gpg_home.hpp"

// Its own namespace: its helpers share names with those of the files compiled beside it.
namespace quillon::engine::cloud::protondrive::version4_checks {
namespace {

// The one passphrase protects every gpg key of the suite, and the exports for unlocking are made
// under it too.
constexpr char kPass[] = "gpg test passphrase";
// 2020-01-01T00:00:00Z: when the key that expires was made, a year before it expires.
constexpr std::uint32_t kOldKeyMade = 1577836800;

// Makes an owning copy. A call written as an argument lives until the end of that statement, so a
// view of it must not be kept longer; tests that need the data again give it a name.
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The fingerprint of the one key gpg lists for the user id.
std::string fingerprint_for(const test::GpgHome& home, const std::string& user_id) {
  // Works on gpg's colon records, one per line. A key's primary comes before its subkeys, so the
  // first fpr record carries the primary key's fingerprint.
  const auto listed = home.run({"--with-colons", "--list-keys", user_id});
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("fpr:")) continue;
    std::vector<std::string> fields;
    std::istringstream parts(line);
    // Empty fields are kept, which is what makes the index right: "fpr:::::::::ABCD:" splits into
    // "fpr", eight empty strings and "ABCD" at index 9. A record with fewer than ten fields is
    // passed over.
    for (std::string field; std::getline(parts, field, ':');) fields.push_back(field);
    if (fields.size() > 9) return fields[9];
  }
  // Throwing here ends the suite's setup with gpg's own message, rather than leaving an empty
  // fingerprint for later calls to trip on.
  throw std::runtime_error("gpg lists no key for " + user_id + ": " + listed.err);
}

// State shared by the whole suite. Members are destroyed in reverse order, so the unlocked keys go
// before the ring that was used to unlock them, and the gpg home goes last.
struct Keys {
  test::GpgHome home;
  std::string signer, signer_subkey, other, old, rsa, rsa_small, p256, p384, p521;
  std::shared_ptr<Keyring> ring;
  KeyRef signer_key, other_key, old_key, rsa_key, rsa_small_key, p256_key, p384_key, p521_key;
};
// Null until the suite is set up, and still null when gpg can't be used. Test bodies dereference
// it without a check and rely on SetUp to stop them first.
Keys* keys = nullptr;

// The keys are made once and shared by the tests, so a test must not change them. The one test
// that drops a key unlocks its own copy in a ring of its own.
class ProtonVersion4 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves keys null without failing; SetUp then reports the reason for each test.
    if (test::gpg_unavailable()) return;
    keys = new Keys();
    Keys& k = *keys;
    k.signer = k.home.make_key("Signer <signer@example.org>", "ed25519", "cv25519", kPass);
    // Must come before the signer is unlocked below, so that the unlocked key knows this subkey.
    // With the cv25519 one it makes the two subkeys the unlocking test names.
    k.signer_subkey = k.home.add_subkey(k.signer, "ed25519", "sign", kPass);
    k.other = k.home.make_key("Other <other@example.org>", "ed25519", "", kPass);
    k.rsa = k.home.make_key("Rsa <rsa@example.org>", "rsa2048", "", kPass);
    k.rsa_small = k.home.make_key("Small <small@example.org>", "rsa1024", "", kPass);
    k.p256 = k.home.make_key("P256 <p256@example.org>", "nistp256", "", kPass);
    k.p384 = k.home.make_key("P384 <p384@example.org>", "nistp384", "", kPass);
    k.p521 = k.home.make_key("P521 <p521@example.org>", "nistp521", "", kPass);
    // The exclamation mark freezes gpg's clock at the given moment, so the creation time is
    // exactly kOldKeyMade. With a life of one year the key has long expired on today's clock,
    // while signatures dated inside that year can still be crafted with it.
    const auto made = k.home.run({"--faked-system-time", "20200101T000000!", "--pinentry-mode",
                                  "loopback", "--passphrase", kPass, "--quick-gen-key",
                                  "Old <old@example.org>", "ed25519", "sign,cert", "1y"});
    if (made.status != 0) throw std::runtime_error("gpg could not make a key: " + made.err);
    k.old = fingerprint_for(k.home, "Old <old@example.org>");
    // All keys go into one ring, because key_store_verdict looks up every signer there by
    // fingerprint.
    k.ring = *Keyring::create();
    auto unlock = [&](const std::string& fpr) {
      return unlock_gpg_key(k.ring, k.home, fpr, kPass);
    };
    k.signer_key = unlock(k.signer);
    k.other_key = unlock(k.other);
    k.old_key = unlock(k.old);
    k.rsa_key = unlock(k.rsa);
    k.rsa_small_key = unlock(k.rsa_small);
    k.p256_key = unlock(k.p256);
    k.p384_key = unlock(k.p384);
    k.p521_key = unlock(k.p521);
  }
  static void TearDownTestSuite() {
    // Deleting null does nothing, so this also holds when setup returned early.
    delete keys;
    keys = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps googletest from running the test body, which would otherwise
    // dereference null keys. A missing gpg is thus a failure and not a skip.
    if (auto why = test::gpg_unavailable()) FAIL() << *why;
  }

  // Feeds the data to gpg on standard input and returns the binary signature packet from its
  // output. A signer that ends in "!" makes gpg use exactly that subkey instead of choosing one
  // itself.
  std::string gpg_sign(const std::string& data, const std::string& signer,
                       std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"--pinentry-mode", "loopback", "--passphrase", kPass,
                                     "--local-user",    signer};
    args.insert(args.end(), extra.begin(), extra.end());
    // The command goes last, since gpg expects its options, the extra ones included, before it.
    args.push_back("--detach-sign");
    const auto result = keys->home.run(args, data);
    // Doesn't stop the test: on failure the caller gets whatever gpg wrote, perhaps nothing, which
    // is why the loops assert that the parsed body isn't empty.
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
  }
};

// The body of the first packet of a binary signature.
Bytes signature_body(std::string_view binary) {
  PacketReader reader(crypto::bytes_of(binary));
  auto packet = reader.next();
  // The outer test catches a parse error and the inner one the end of the input. Both give an
  // empty body, which no real signature has.
  if (!packet || !*packet) return {};
  return (*packet)->body;
}

// librnp's verdict, as the backend asked for it before.
bool key_store_verdict(const KeyList& list, ByteView data, ByteView signature_packet) {
  // librnp takes the whole packet with its header, while v4_signature_verifies_by takes the body
  // alone; mixing up the two forms would make every comparison meaningless.
  auto verified = keys->ring->verify_detached(signing_fingerprints(list), data, signature_packet);
  // An error counts as a refusal, so the verdict is a plain yes or no.
  return verified && *verified;
}

// The checker has three answers: true, false, and nullopt for a signature it leaves to librnp.
// Comparing with optional<bool>(false) therefore also shows that the refusal was decided here and
// not passed on.
TEST_F(ProtonVersion4, GpgSignaturesVerifyHereAndTheirTamperedFormsDoNot) {
  // Line ends are mixed on purpose: a text signature has to bring both forms to CR LF, while a
  // binary one covers the octets as they stand.
  const std::string data = "line one\nline two\r\nline three\n";
  struct Case {
    const char* name;
    std::string signer;
    std::vector<std::string> extra;
    // Read when a case is built, so the table must be made inside the test, after the suite's
    // setup has filled keys. Rows for other signers name their key.
    KeyRef key = keys->signer_key;
  };
  const std::vector<Case> cases = {
      {"binary, SHA-256", keys->signer, {"--digest-algo", "SHA256"}},
      {"binary, SHA-384", keys->signer, {"--digest-algo", "SHA384"}},
      {"binary, SHA-512", keys->signer, {"--digest-algo", "SHA512"}},
      {"text, SHA-256", keys->signer, {"--textmode", "--digest-algo", "SHA256"}},
      {"by the signing subkey", keys->signer_subkey + "!", {"--digest-algo", "SHA256"}},
      {"RSA 2048, SHA-256", keys->rsa, {"--digest-algo", "SHA256"}, keys->rsa_key},
      {"RSA 2048, SHA-512", keys->rsa, {"--digest-algo", "SHA512"}, keys->rsa_key},
      {"RSA 1024, SHA-256", keys->rsa_small, {"--digest-algo", "SHA256"}, keys->rsa_small_key},
      {"ECDSA P-256, SHA-256", keys->p256, {"--digest-algo", "SHA256"}, keys->p256_key},
      {"ECDSA P-256, SHA-512", keys->p256, {"--digest-algo", "SHA512"}, keys->p256_key},
      {"ECDSA P-384, SHA-384", keys->p384, {"--digest-algo", "SHA384"}, keys->p384_key},
      {"ECDSA P-521, SHA-512", keys->p521, {"--digest-algo", "SHA512"}, keys->p521_key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string signature = gpg_sign(data, c.signer, c.extra);
    const Bytes body = signature_body(signature);
    ASSERT_FALSE(body.empty());
    // Three verdicts on the same signature: librnp alone, the check here alone, and the public
    // call that joins the two.
    EXPECT_TRUE(key_store_verdict({c.key}, bytes(data), bytes(signature))) << "librnp";
    EXPECT_EQ(v4_signature_verifies_by({c.key}, body, bytes(data)), std::optional<bool>(true));
    EXPECT_TRUE(proton_verify_detached({c.key}, bytes(data), bytes(signature)));
    // The same signature with its value changed (the digest prefix still matching), with the
    // data changed, by a key not listed, or with no key at all.
    Bytes changed = body;
    // The last octet belongs to the last number of the signature value. Flipping its lowest bit
    // leaves all lengths as they were, so the packet still parses and the refusal comes from the
    // mathematics.
    changed.back() ^= 1;
    EXPECT_EQ(v4_signature_verifies_by({c.key}, changed, bytes(data)), std::optional<bool>(false));
    EXPECT_EQ(v4_signature_verifies_by({c.key}, body, bytes(data + "!")),
              std::optional<bool>(false));
    EXPECT_EQ(v4_signature_verifies_by({keys->other_key}, body, bytes(data)),
              std::optional<bool>(false));
    // An empty list is a definite no and not a case for librnp, since no key could make the
    // signature hold.
    EXPECT_EQ(v4_signature_verifies_by({}, body, bytes(data)), std::optional<bool>(false));
  }
  // A text signature covers the data with CR LF line ends: the same text with LF alone holds,
  // a line end dropped doesn't.
  const Bytes text = signature_body(gpg_sign(data, keys->signer, {"--textmode"}));
  // The signed text ends its lines with LF, CR LF, LF and this one with CR LF, LF, CR LF. Both
  // become the same three CR LF lines before hashing.
  EXPECT_EQ(v4_signature_verifies_by({keys->signer_key}, text,
                                     bytes("line one\r\nline two\nline three\r\n")),
            std::optional<bool>(true));
  EXPECT_EQ(
      v4_signature_verifies_by({keys->signer_key}, text, bytes("line oneline two\nline three\n")),
      std::optional<bool>(false));
  // A carriage return without its line feed is left to librnp, whose verdict stands.
  const std::string lone = "line one\rline two\n";
  const std::string lone_signature = gpg_sign(lone, keys->signer, {"--textmode"});
  EXPECT_EQ(
      v4_signature_verifies_by({keys->signer_key}, signature_body(lone_signature), bytes(lone)),
      std::nullopt);
  // Compared with librnp's answer and not with a fixed value, so the test pins who decides and not
  // what is decided.
  EXPECT_EQ(
      proton_verify_detached({keys->signer_key}, bytes(lone), bytes(lone_signature)).has_value(),
      key_store_verdict({keys->signer_key}, bytes(lone), bytes(lone_signature)));
}

TEST_F(ProtonVersion4, OtherHashesAreLeftToTheKeyStore) {
  const std::string data = "node passphrase";
  struct Case {
    const char* name;
    std::string signer;
    KeyRef key;
    std::vector<std::string> extra;
  };
  const std::vector<Case> cases = {
      // librnp refuses SHA-1 for data signed since 2019.
      {"RSA, SHA-1", keys->rsa, keys->rsa_key, {"--digest-algo", "SHA1"}},
      {"RSA, SHA-224", keys->rsa, keys->rsa_key, {"--digest-algo", "SHA224"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string signature = gpg_sign(data, c.signer, c.extra);
    const Bytes body = signature_body(signature);
    ASSERT_FALSE(body.empty());
    // The signature is well formed and by a listed key; the hash alone makes the checker step
    // aside.
    EXPECT_EQ(v4_signature_verifies_by({c.key}, body, bytes(data)), std::nullopt);
    // Asked at run time, as librnp's view of a hash may depend on the signing time. Only agreement
    // is required.
    const bool expected = key_store_verdict({c.key}, bytes(data), bytes(signature));
    EXPECT_EQ(proton_verify_detached({c.key}, bytes(data), bytes(signature)).has_value(), expected);
    // Changed data must be refused whichever way the hash itself is judged.
    EXPECT_FALSE(proton_verify_detached({c.key}, bytes(data + "!"), bytes(signature)));
  }
}

// A version 4 EdDSA signature of our own making over the data by the key packet, with the areas
// and fields a case sets.
struct Crafted {
  // The defaults give a binary document signature with SHA-256, which digest_of picks for 8. A
  // case changes just the fields it is about.
  std::uint8_t type = 0x00;
  std::uint8_t hash = 8;
  // Covered by the digest, so its subpackets are vouched for by the signer; those in the unhashed
  // area can be altered without breaking the signature.
  Bytes hashed;
  Bytes unhashed;
  bool wrong_prefix = false;
  bool long_s = false;
  // The data the digest is taken over, when not the data checked.
  std::optional<Bytes> signed_data;
};

// The length octet counts the type octet as well as the data: a four octet time of type 2 starts
// with 5, 2. Only the one octet length form is written, so the data must stay below 191 octets. A
// critical type 40 (0x28) becomes 0xA8.
Bytes subpacket(std::uint8_t type, ByteView data, bool critical = false) {
  Bytes out = {static_cast<std::uint8_t>(data.size() + 1),
               static_cast<std::uint8_t>(critical ? type | 0x80 : type)};
  append_bytes(out, data);
  return out;
}
Bytes time_bytes(std::uint32_t value) {
  Bytes out;
  append_u32(out, value);
  return out;
}
// The data is the key version and then the fingerprint. With the 20 octets of a version 4
// fingerprint that is 21 octets of data and 23 for the whole subpacket.
Bytes issuer_fingerprint(const KeyPacket& key) {
  Bytes data = {4};
  append_bytes(data, key.fingerprint);
  return subpacket(33, data);
}

// The digest by the OpenPGP hash algorithm, through OpenSSL's EVP interface directly.
Bytes digest_of(std::uint8_t hash, std::initializer_list<ByteView> parts) {
  // Any number other than 2, 9 and 10 falls through to SHA-256, so a new hash in the table needs a
  // branch here too.
  const EVP_MD* md = hash == 2    ? EVP_sha1()
                     : hash == 9  ? EVP_sha384()
                     : hash == 10 ? EVP_sha512()
                                  : EVP_sha256();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  // Feeding the parts in turn gives the digest of their concatenation, so their order in the list
  // matters.
  for (const ByteView part : parts) EVP_DigestUpdate(ctx, part.data(), part.size());
  Bytes out(EVP_MD_size(md));
  EVP_DigestFinal_ex(ctx, out.data(), nullptr);
  EVP_MD_CTX_free(ctx);
  return out;
}

// Builds the body in wire order and takes the digest midway: all that is appended before it is
// signed, all that comes after isn't. It hashes the data as given, without converting line ends.
// An empty result means that signing failed.
Bytes craft(const KeyPacket& key, ByteView data, const Crafted& c) {
  Bytes body = {4, c.type, kAlgEdDsaLegacy, c.hash};
  append_u16(body, static_cast<std::uint32_t>(c.hashed.size()));
  append_bytes(body, c.hashed);
  Bytes trailer = {4, 0xFF};
  // Must be taken before the unhashed area is added, as it counts only the signed part of the
  // body. With issuer fingerprint and creation time that is 6 + 23 + 6 = 35 octets.
  append_u32(trailer, static_cast<std::uint32_t>(body.size()));
  const Bytes hashed =
      digest_of(c.hash, {c.signed_data ? ByteView(*c.signed_data) : data, body, trailer});
  // This signature form signs the digest and not the data itself. The result is 64 octets, R in
  // the first half and S in the second.
  auto rs = detail::ed25519_sign(key.secret, hashed);
  if (!rs) return {};
  append_u16(body, static_cast<std::uint32_t>(c.unhashed.size()));
  append_bytes(body, c.unhashed);
  // The two octets after the areas repeat the start of the digest. Flipping a bit here leaves R
  // and S valid, so only a check of this prefix can refuse the signature.
  body.push_back(static_cast<std::uint8_t>(hashed[0] ^ (c.wrong_prefix ? 1 : 0)));
  body.push_back(hashed[1]);
  append_mpi(body, ByteView(*rs).first(32));
  Bytes s(rs->begin() + 32, rs->end());
  // The added octet is 1 and not 0 because leading zeros don't count in an MPI: S becomes a number
  // of 257 bits in 33 octets.
  if (c.long_s) s.insert(s.begin(), 1);
  append_mpi(body, s);
  return packet_bytes(Packet{kTagSignature, std::move(body)});
}

TEST_F(ProtonVersion4, EachRuleRefusesAsTheKeyStoreDoes) {
  const KeyPacket& key = keys->signer_key->primary;
  const KeyPacket& other = keys->other_key->primary;
  const auto now = static_cast<std::uint32_t>(std::time(nullptr));
  // The keys were made moments ago: a signature made earlier would be older than its key.
  const Bytes created = subpacket(2, time_bytes(now));
  const Bytes issuer = issuer_fingerprint(key);
  const Bytes key_id = subpacket(16, key.key_id);
  const Bytes data = bytes("a name.txt");
  // Holds and Refused must be the answer of all three checks. KeyStore means that the check here
  // gives nullopt and the public call repeats librnp's answer.
  enum class Verdict { Holds, Refused, KeyStore };
  struct Case {
    const char* name;
    std::function<void(Crafted&)> change;
    Verdict verdict;
    // The key handed to the verifiers, while signer is the key that makes the signature, the
    // suite's signer when null. Setting them apart gives a valid signature by a key that isn't
    // listed.
    KeyRef by = keys->signer_key;
    const KeyPacket* signer = nullptr;
  };
  // The returned function holds copies of both areas, since the parameters are gone when the table
  // is walked. Rows that need more call it first and then set their own field.
  auto areas = [](Bytes hashed, Bytes unhashed) {
    return [hashed, unhashed](Crafted& c) {
      c.hashed = hashed;
      c.unhashed = unhashed;
    };
  };
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) append_bytes(out, part);
    return out;
  };
  const Bytes usual = join({issuer, created});
  // Times are chosen around the keys' ages. An expiry counts from the creation time, so 3600 ends
  // an hour from now. Signatures dated in the past use the 2020 key, as the others would be
  // younger than the signature: one day after its making lies within its year, 2 * 366 days (early
  // January 2022) after it.
  const std::vector<Case> cases = {
      {"as gpg makes it", areas(usual, key_id), Verdict::Holds},
      {"SHA-384", [&](Crafted& c) { areas(usual, {})(c), c.hash = 9; }, Verdict::Holds},
      {"SHA-512", [&](Crafted& c) { areas(usual, {})(c), c.hash = 10; }, Verdict::Holds},
      {"issuer key ID alone", areas(created, key_id), Verdict::Holds},
      {"unknown kind, not critical", areas(join({usual, subpacket(40, bytes("x"))}), {}),
       Verdict::Holds},
      {"text over canonical line ends", [&](Crafted& c) { areas(usual, {})(c), c.type = 0x01; },
       Verdict::Holds},
      {"expiring later", areas(join({usual, subpacket(3, time_bytes(3600))}), {}), Verdict::Holds},
      {"other data signed",
       [&](Crafted& c) { areas(usual, {})(c), c.signed_data = bytes("another.txt"); },
       Verdict::Refused},
      {"by a key not listed", areas(usual, {}), Verdict::Refused, keys->other_key},
      {"issuer fingerprint of another key", areas(join({issuer_fingerprint(other), created}), {}),
       Verdict::Refused},
      {"no issuer", areas(created, {}), Verdict::Refused},
      {"wrong digest prefix", [&](Crafted& c) { areas(usual, {})(c), c.wrong_prefix = true; },
       Verdict::Refused},
      {"S longer than 32 octets", [&](Crafted& c) { areas(usual, {})(c), c.long_s = true; },
       Verdict::Refused},
      {"unknown critical kind, hashed", areas(join({usual, subpacket(40, bytes("x"), true)}), {}),
       Verdict::Refused},
      {"unknown critical kind, unhashed", areas(usual, subpacket(40, bytes("x"), true)),
       Verdict::Refused},
      {"critical private kind", areas(join({usual, subpacket(100, bytes("x"), true)}), {}),
       Verdict::Refused},
      {"critical reserved kind", areas(join({usual, subpacket(10, bytes("x"), true)}), {}),
       Verdict::Refused},
      {"critical intended recipient",
       areas(join({usual, subpacket(35, issuer_fingerprint(key), true)}), {}), Verdict::Refused},
      {"critical notation",
       areas(join({usual, subpacket(20, Bytes{0x80, 0, 0, 0, 0, 1, 0, 1, 'n', 'v'}, true)}), {}),
       Verdict::Refused},
      {"critical key flags (a known kind)",
       areas(join({usual, subpacket(27, Bytes{0x02}, true)}), {}), Verdict::Holds},
      {"certification type", [&](Crafted& c) { areas(usual, {})(c), c.type = 0x13; },
       Verdict::Refused},
      {"standalone type", [&](Crafted& c) { areas(usual, {})(c), c.type = 0x02; },
       Verdict::Refused},
      {"made in the future", areas(join({issuer, subpacket(2, time_bytes(now + 3600))}), {}),
       Verdict::Refused},
      {"expired",
       areas(join({issuer_fingerprint(keys->old_key->primary),
                   subpacket(2, time_bytes(kOldKeyMade + 86400)), subpacket(3, time_bytes(1))}),
             {}),
       Verdict::Refused, keys->old_key, &keys->old_key->primary},
      {"made before the key", areas(join({issuer, subpacket(2, time_bytes(key.created - 1))}), {}),
       Verdict::Refused},
      {"no creation time", areas(issuer, {}), Verdict::Refused},
      // The key made in 2020 expired a year later: signatures it made before then hold.
      {"by an expired key, made while it was valid",
       areas(join({issuer_fingerprint(keys->old_key->primary),
                   subpacket(2, time_bytes(kOldKeyMade + 86400))}),
             {}),
       Verdict::Holds, keys->old_key, &keys->old_key->primary},
      {"by an expired key, made after",
       areas(join({issuer_fingerprint(keys->old_key->primary),
                   subpacket(2, time_bytes(kOldKeyMade + 2 * 366 * 86400))}),
             {}),
       Verdict::Refused, keys->old_key, &keys->old_key->primary},
      // Forms librnp reads its own way are its to judge.
      {"creation time unhashed", areas(issuer, subpacket(2, time_bytes(now))), Verdict::KeyStore},
      {"issuer fingerprint unhashed", areas(created, issuer), Verdict::KeyStore},
      {"creation time of five octets",
       areas(join({issuer, subpacket(2, Bytes{0, 0, 0, 0, 1})}), {}), Verdict::KeyStore},
      {"SHA-1", [&](Crafted& c) { areas(usual, {})(c), c.hash = 2; }, Verdict::KeyStore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Crafted crafted;
    c.change(crafted);
    const KeyPacket& signer = c.signer ? *c.signer : key;
    // A text signature is made over the CR LF form but checked against the LF form, so it holds
    // only if the verifier converts the line ends itself.
    const Bytes checked = crafted.type == 0x01 ? bytes("line\r\nend\r\n") : data;
    const Bytes over = crafted.type == 0x01 ? bytes("line\nend\n") : data;
    const Bytes packet = craft(signer, checked, crafted);
    // Without this a failed signing would leave an empty packet, and every Refused row would pass
    // for the wrong reason.
    ASSERT_FALSE(packet.empty());
    const Bytes body = signature_body(crypto::text_of(packet));
    const bool key_store = key_store_verdict({c.by}, over, packet);
    const auto here = v4_signature_verifies_by({c.by}, body, over);
    const bool api = proton_verify_detached({c.by}, over, packet).has_value();
    switch (c.verdict) {
      case Verdict::Holds:
      case Verdict::Refused: {
        // librnp is checked against the table too, so a change in its behaviour shows up under its
        // own name.
        const bool holds = c.verdict == Verdict::Holds;
        EXPECT_EQ(key_store, holds) << "librnp";
        EXPECT_EQ(here, std::optional<bool>(holds));
        EXPECT_EQ(api, holds);
        break;
      }
      case Verdict::KeyStore:
        EXPECT_EQ(here, std::nullopt);
        EXPECT_EQ(api, key_store);
        break;
    }
  }
}

TEST_F(ProtonVersion4, SignedMessagesAreCheckedHereAndAReleasedKeyNoLonger) {
  // What we encrypt and sign opens with the signer listed, and is refused without it.
  const auto message =
      proton_encrypt_message(*keys->signer_key, bytes("photo.jpg"), keys->signer_key.get());
  ASSERT_TRUE(message) << message.error();
  auto opened = proton_decrypt_message({keys->signer_key}, *message,
                                       SignatureCheck::required({keys->signer_key}));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(crypto::text_of(*opened), "photo.jpg");
  // The decryption key is still the right one, so only the list of accepted signers can cause the
  // failure, and the caller gets an error instead of the plaintext.
  auto foreign = proton_decrypt_message({keys->signer_key}, *message,
                                        SignatureCheck::required({keys->other_key}));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), kSignatureMismatch);

  // The signatures librnp makes (those of the service's other clients' form) are decided here.
  const auto made = proton_make_signature(*keys->signer_key, bytes("photo.jpg"));
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(v4_signature_verifies_by({keys->signer_key}, made->body, bytes("photo.jpg")),
            std::optional<bool>(true));

  // A key dropped by its last holder leaves the store: its signatures no longer hold.
  auto ring = *Keyring::create();
  auto lone = proton_unlock_private_key(ring, keys->home.export_secret(keys->other, kPass),
                                        crypto::bytes_of(kPass));
  ASSERT_TRUE(lone) << lone.error();
  // Taken now, as the key can't be asked for it once it has been released.
  const std::string fingerprint = key_hex((*lone)->primary.fingerprint);
  const std::string signature = gpg_sign("data", keys->other);
  // The list in braces holds its own reference, but only until the statement ends, so lone is the
  // sole holder again before the reset.
  EXPECT_EQ(v4_signature_verifies_by({*lone}, signature_body(signature), bytes("data")),
            std::optional<bool>(true));
  EXPECT_TRUE(ring->valid_till(fingerprint));
  // Resets the key reference inside the result and not the result itself; that is the last
  // reference to the key.
  lone->reset();
  EXPECT_FALSE(ring->valid_till(fingerprint));
}

// The secret material of every secret packet of the key, in order.
std::vector<Bytes> secrets_of(const UnlockedKey& key) {
  std::vector<Bytes> out;
  for (const KeyPacket* packet : {&key.primary}) {
    // Both fields are copied for every packet, even when one is empty, so entries of two keys line
    // up by position: a primary with two secret subkeys gives six. Comparing the lists thus also
    // compares the order of the subkeys.
    out.emplace_back(packet->secret.begin(), packet->secret.end());
    out.emplace_back(packet->rsa_d.begin(), packet->rsa_d.end());
  }
  for (const KeyPacket& packet : key.secret_subkeys) {
    out.emplace_back(packet.secret.begin(), packet.secret.end());
    out.emplace_back(packet.rsa_d.begin(), packet.rsa_d.end());
  }
  return out;
}

TEST_F(ProtonVersion4, KeysThatOnlyDecryptUnlockAsTheKeyStoreUnlocksThem) {
  const std::string passphrase = "node key passphrase";
  const auto node = proton_generate_node_key(nullptr, crypto::bytes_of(passphrase));
  ASSERT_TRUE(node) << node.error();
  struct Case {
    const char* name;
    std::string armored;
    std::string passphrase;
  };
  const std::vector<Case> cases = {
      {"gpg's Ed25519 key with two subkeys", keys->home.export_secret(keys->signer, kPass), kPass},
      {"gpg's RSA key", keys->home.export_secret(keys->rsa, kPass), kPass},
      {"a node key of ours", node->armored, passphrase},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Hides the helper function of the same name for the rest of the loop body.
    const auto bytes = pgp_dearmor(c.armored);
    ASSERT_TRUE(bytes) << bytes.error();
    // Asked directly first, because proton_unlock_decryption_key could succeed through librnp and
    // the comparison below would then prove nothing about the code here.
    EXPECT_TRUE(unprotect_v4_key(*bytes, crypto::bytes_of(c.passphrase)).has_value())
        << "left to the key store";
    auto ours = proton_unlock_decryption_key(c.armored, crypto::bytes_of(c.passphrase));
    auto theirs = proton_unlock_private_key(nullptr, c.armored, crypto::bytes_of(c.passphrase));
    ASSERT_TRUE(ours) << ours.error();
    ASSERT_TRUE(theirs) << theirs.error();
    // No keyring means that the key isn't held in a librnp store, unlike the one it is compared
    // with.
    EXPECT_FALSE((*ours)->keyring);
    EXPECT_EQ(secrets_of(**ours), secrets_of(**theirs));
    EXPECT_EQ((*ours)->primary.fingerprint, (*theirs)->primary.fingerprint);
    EXPECT_EQ((*ours)->secret_subkeys.size(), (*theirs)->secret_subkeys.size());

    // A wrong passphrase, one holding NUL, and one changed octet of the protected material are
    // refused in the key store's words.
    Bytes spoiled = *bytes;
    {
      PacketReader reader(*bytes);
      auto first = reader.next();
      ASSERT_TRUE(first && *first);
      // The first packet starts at offset 0, so its raw size is also where it ends, and the octet
      // before that is the last of its protected material. Lengths and public fields stay intact,
      // so the key still parses and fails only when it is unlocked.
      spoiled[reader.last_raw().size() - 1] ^= 1;
    }
    const auto spoiled_armor = pgp_armor(spoiled, "secret key");
    ASSERT_TRUE(spoiled_armor) << spoiled_armor.error();
    // Adding '\0' appends a real NUL that counts in the string's length. Code that treated the
    // passphrase as a C string would stop before it and wrongly accept the key.
    for (const auto& [armored, pass] :
         std::vector<std::pair<std::string, std::string>>{{c.armored, c.passphrase + "x"},
                                                          {c.armored, c.passphrase + '\0'},
                                                          {*spoiled_armor, c.passphrase}}) {
      auto refused = proton_unlock_decryption_key(armored, crypto::bytes_of(pass));
      auto store = proton_unlock_private_key(nullptr, armored, crypto::bytes_of(pass));
      ASSERT_FALSE(refused);
      ASSERT_FALSE(store);
      // The texts must match exactly, so a caller can't tell from the message which of the two
      // paths refused the key.
      EXPECT_EQ(refused.error(), store.error());
      EXPECT_EQ(refused.error(), "Could not unlock a private key: wrong passphrase");
    }
  }
  // What is encrypted to the node key opens with the key unlocked here.
  auto unlocked = proton_unlock_decryption_key(node->armored, crypto::bytes_of(passphrase));
  ASSERT_TRUE(unlocked) << unlocked.error();
  // No signer is given, which is why the message is opened with no signature check below.
  const auto message = proton_encrypt_message(*node->key, bytes("details"), nullptr);
  ASSERT_TRUE(message) << message.error();
  auto opened = proton_decrypt_message({*unlocked}, *message, SignatureCheck::none());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(crypto::text_of(*opened), "details");
}

}  // namespace
}  // namespace quillon::engine::cloud::protondrive::version4_checks
