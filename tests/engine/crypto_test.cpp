// The crypto unit against published known answers: RFC 1321 (MD5), 1320 (MD4), 3174 (SHA-1),
// FIPS 180 (SHA-256, SHA-512), the RIPEMD-160 authors' values, RFC 2202 and 4231 (HMAC), 6070
// (PBKDF2), 5869 (HKDF), 9106 (Argon2id), NIST SP 800-38A (AES ECB, CBC, CTR, CFB), the published
// GCM test cases, RFC 5054 (SRP-6a), the BIP-39 reference vectors (Trezor's) and RFC 4648 through
// the base64 output. Values
// no RFC prints come from tests/engine/crypto_kat.py (hashlib, cryptography) or `openssl enc`.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "engine/crypto/aes.hpp"
#include "engine/crypto/digest.hpp"
#include "engine/crypto/kdf.hpp"
#include "engine/crypto/rsa.hpp"
#include "engine/crypto/salted.hpp"
#include "engine/crypto/srp.hpp"

namespace quillon::engine::crypto {
namespace {

Bytes hex(std::string_view text) {
  auto out = hex_decode(text);
  EXPECT_TRUE(out.has_value()) << text;
  return out.value_or(Bytes{});
}
template <class C>
std::string hex_of(const C& bytes) {
  return hex_lower(ByteView(bytes.data(), bytes.size()));
}

using enum DigestAlgorithm;

TEST(CryptoDigestTest, PublishedDigests) {
  const std::string million(1000000, 'a');
  const struct {
    DigestAlgorithm algorithm;
    std::string input;
    std::string want;
  } cases[] = {
      {Md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {Md5, "a", "0cc175b9c0f1b6a831c399e269772661"},
      {Md5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {Md5, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {Md4, "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {Md4, "message digest", "d9130a8164549fe818874806e1c7014b"},
      {Sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {Sha1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {Sha1, million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {Sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {Sha256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {Sha256, million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {Sha512, "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3f"
       "eebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {Sha512,
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "opqrsmnopqrstnopqrstu",
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b"
       "5433ac7d329eeb6dd26545e96e55b874be909"},
      {Ripemd160, "", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
      {Ripemd160, "abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
      {Ripemd160, million, "52783243c1697bdbe16d37f97f68f08325dc1528"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(digest_hex(c.algorithm, c.input), c.want);
    EXPECT_EQ(digest(c.algorithm, c.input).size(), digest_size(c.algorithm));
    // The same in uneven pieces, twice over one object: finish starts it over.
    Digest stream(c.algorithm);
    ASSERT_TRUE(stream.valid());
    for (int round = 0; round < 2; ++round) {
      for (std::size_t at = 0; at < c.input.size(); at += 997) {
        stream.update(std::string_view(c.input).substr(at, 997));
      }
      EXPECT_EQ(stream.finish_hex(), c.want);
    }
    EXPECT_EQ(stream.update(c.input).finish_base64(), core::base64_encode(hex(c.want)));
  }
  EXPECT_EQ(digest_base64(Sha256, ""), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
  EXPECT_EQ(hex_of(sha256(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CryptoDigestTest, HmacOfRfc2202And4231) {
  const std::string test1 = "Hi There";
  const std::string test2 = "what do ya want for nothing?";
  const std::string test6 = "Test Using Larger Than Block-Size Key - Hash Key First";
  const struct {
    DigestAlgorithm algorithm;
    std::string key, message, want;
  } cases[] = {
      {Md5, std::string(16, '\x0b'), test1, "9294727a3638bb1c13f48ef8158bfc9d"},
      {Md5, "Jefe", test2, "750c783e6ab0b503eaa86e310a5db738"},
      {Md5, std::string(80, '\xaa'), test6, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {Sha1, std::string(20, '\x0b'), test1, "b617318655057264e28bc0b6fb378c8ef146be00"},
      {Sha1, "Jefe", test2, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {Sha1, std::string(80, '\xaa'), test6, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {Sha256, std::string(20, '\x0b'), test1,
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Sha256, "Jefe", test2, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Sha256, std::string(131, '\xaa'), test6,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {Sha512, std::string(20, '\x0b'), test1,
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eae"
       "a3f4e4be9d914eeb61f1702e696c203a126854"},
      {Sha512, "Jefe", test2,
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8"
       "f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {Sha512, std::string(131, '\xaa'), test6,
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d"
       "6a1e5295e64f73f63f0aec8b915a985d786598"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(hex_of(hmac(c.algorithm, c.key, c.message)), c.want);
    // In pieces, and again under the same key after finish.
    Hmac mac(c.algorithm, bytes_of(c.key));
    for (int round = 0; round < 2; ++round) {
      mac.update(std::string_view(c.message).substr(0, 5)).update(c.message.substr(5));
      EXPECT_EQ(mac.finish_hex(), c.want);
    }
  }
  EXPECT_EQ(hex_of(hmac_sha256(std::string_view("Jefe"), test2)),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // HMAC over an algorithm of the legacy provider works too.
  EXPECT_EQ(hmac(Md4, "key", "text").size(), 16u);
  EXPECT_EQ(hmac(Ripemd160, "key", "text").size(), 20u);
}

TEST(CryptoKdfTest, Pbkdf2OfRfc6070AndOtherHashes) {
  const struct {
    DigestAlgorithm algorithm;
    std::string password, salt;
    std::uint32_t iterations;
    std::string want;
  } cases[] = {
      {Sha1, "password", "salt", 1, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
      {Sha1, "password", "salt", 2, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
      {Sha1, "password", "salt", 4096, "4b007901b765489abead49d926f721d065a429c1"},
      {Sha1, "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {Sha1, std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096,
       "56fa6aa75548099dcc37d7f03425e0c3"},
      {Sha512, "password", "salt", 1000,
       "afe6c5530785b6cc6b1c6453384731bd5ee432ee549fd42fb6695779ad8a1c5bf59de69c48f774efc4007d5298"
       "f9033c0241d5ab69305e7b64eceeb8d834cfec"},
      {Sha256, "password", "salt", 20000,
       "2a6a4f0832d046838f4a22cbadc94dff08a5bcc328467ee3cade8db8c5d93b87"},
  };
  for (const auto& c : cases) {
    const auto key = pbkdf2(c.algorithm, bytes_of(c.password), bytes_of(c.salt), c.iterations,
                            c.want.size() / 2);
    ASSERT_TRUE(key.has_value()) << c.want;
    EXPECT_EQ(hex_of(*key), c.want);
  }
  EXPECT_FALSE(pbkdf2(Sha256, bytes_of("p"), bytes_of("s"), 0, 32).has_value());
  EXPECT_FALSE(pbkdf2(Sha256, bytes_of("p"), bytes_of("s"), 1, 0).has_value());
}

TEST(CryptoKdfTest, HkdfOfRfc5869) {
  const Bytes salt = hex("000102030405060708090a0b0c");
  const Bytes info = hex("f0f1f2f3f4f5f6f7f8f9");
  const struct {
    DigestAlgorithm algorithm;
    Bytes ikm, salt, info;
    std::string want;
  } cases[] = {
      {Sha256, Bytes(22, 0x0b), salt, info,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {Sha256,
       Bytes(22, 0x0b),
       {},
       {},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
      {Sha1, Bytes(11, 0x0b), salt, info,
       "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896"},
      {Sha1,
       Bytes(22, 0x0c),
       {},
       {},
       "2c91117204d745f3500d636a62f64f0ab3bae548aa53d423b0d1f27ebba6f5e5673a081d70cce7acfc48"},
  };
  for (const auto& c : cases) {
    const auto okm = hkdf(c.algorithm, c.ikm, c.salt, c.info, 42);
    ASSERT_TRUE(okm.has_value()) << c.want;
    EXPECT_EQ(hex_of(*okm), c.want);
  }
  EXPECT_TRUE(hkdf(Sha256, Bytes(16, 1), {}, {}, 255 * 32).has_value());
  EXPECT_FALSE(hkdf(Sha256, Bytes(16, 1), {}, {}, 255 * 32 + 1).has_value());
}

TEST(CryptoKdfTest, BytesToKeyMatchesOpensslEnc) {
  // `openssl enc -aes-256-cbc -md md5 -S 0102030405060708 -pass pass:password -P` and
  // `openssl enc -aes-128-cbc -md sha256 -nosalt -pass pass:secret -P`.
  const struct {
    DigestAlgorithm algorithm;
    std::string password;
    Bytes salt;
    std::uint32_t count;
    std::size_t key_size;
    std::string key, iv;
  } cases[] = {
      {Md5, "password", hex("0102030405060708"), 1, 32,
       "e7b0971e52ca5cc8d0539fb3412f6316f7ba2e6ee293d9f3457b99436b51ce02",
       "8d450e2ed75a84a923d4eac9fe49226b"},
      {Sha256,
       "secret",
       {},
       1,
       16,
       "2bb80d537b1da3e38bd30361aa855686",
       "bde0eacd7162fef6a25fe97bf527a25b"},
      {Sha1, "password", hex("0102030405060708"), 3, 24,
       "dfcba56b39f1cbadca0874724d50b5acb107bcef6a8141de", "56f76ca49c9077212565d93654b8b9cb"},
  };
  for (const auto& c : cases) {
    const auto derived =
        evp_bytes_to_key(c.algorithm, bytes_of(c.password), c.salt, c.count, c.key_size, 16);
    ASSERT_TRUE(derived.has_value()) << c.key;
    EXPECT_EQ(hex_of(derived->key), c.key);
    EXPECT_EQ(hex_of(derived->iv), c.iv);
  }
  EXPECT_FALSE(evp_bytes_to_key(Md5, bytes_of("p"), hex("0102"), 1, 32, 16).has_value());
}

TEST(CryptoKdfTest, Bip39SeedsOfTheReferenceVectors) {
  // Trezor's reference vectors use the passphrase "TREZOR".
  const struct {
    std::string mnemonic, seed;
  } cases[] = {
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "about",
       "c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e53495531f09a6987599d18264c1e1c9"
       "2f2cf141630c7a3c4ab7c81b2f001698e7463b04"},
      {"legal winner thank year wave sausage worth useful legal winner thank yellow",
       "2e8905819b8723fe2c1d161860e5ee1830318dbf49a83bd451cfb8440c28bd6fa457fe1296106559a3c80937"
       "a1c1069be3a3a5bd381ee6260e8d9739fce1f607"},
  };
  for (const auto& c : cases) {
    const auto seed = bip39_seed(c.mnemonic, "TREZOR");
    ASSERT_TRUE(seed.has_value());
    EXPECT_EQ(hex_of(*seed), c.seed);
  }
  // Without a passphrase the salt is "mnemonic" alone (hashlib's pbkdf2_hmac).
  EXPECT_EQ(hex_of(*bip39_seed(cases[0].mnemonic)),
            "5eb00bbddcf069084889a8ab9155568165f5c453ccb85e70811aaed6f6da5fc19a5ac40b389cd370d0862"
            "06dec8aa6c43daea6690f20ad3d8d48b2d2ce9e38e4");
}

TEST(CryptoKdfTest, SaltedTextsOfOpensslEnc) {
  // `printf 'Quillon salted text' | openssl enc -aes-256-cbc -md md5 -S 0102030405060708
  // -pass pass:passphrase` writes the cipher text without its header.
  const Bytes salt = hex("0102030405060708");
  Bytes sealed = hex("53616c7465645f5f0102030405060708");
  const Bytes body = hex("8619b8ed3d5fc78681078078232fec6650338c37c433b1cad17e88a9b7bf0d92");
  sealed.insert(sealed.end(), body.begin(), body.end());
  EXPECT_EQ(salted_encrypt(bytes_of("Quillon salted text"), bytes_of("passphrase"), salt), sealed);
  const auto plain = salted_decrypt(sealed, bytes_of("passphrase"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(text_of(*plain), "Quillon salted text");

  // Another passphrase fails the padding; a text without the header, or with the header alone,
  // is none; salts are 8 bytes.
  EXPECT_FALSE(salted_decrypt(sealed, bytes_of("passphrasf")).has_value());
  EXPECT_FALSE(salted_decrypt(ByteView(sealed).subspan(1), bytes_of("passphrase")).has_value());
  EXPECT_FALSE(salted_decrypt(ByteView(sealed).first(16), bytes_of("passphrase")).has_value());
  EXPECT_FALSE(salted_encrypt(bytes_of("x"), bytes_of("p"), hex("01020304")).has_value());
}

TEST(CryptoKdfTest, Argon2idOfRfc9106) {
  // Section 5.3: four lanes, secret and associated data.
  const Bytes secret(8, 0x03);
  const Bytes ad(12, 0x04);
  Argon2Params params;
  params.passes = 3;
  params.memory_kib = 32;
  params.lanes = 4;
  params.length = 32;
  params.secret = secret;
  params.associated_data = ad;
  const auto tag = argon2id(Bytes(32, 0x01), Bytes(16, 0x02), params);
  ASSERT_TRUE(tag.has_value()) << tag.error();
  EXPECT_EQ(hex_of(*tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
  // A lane count the library refuses gives its reason.
  params.lanes = 0;
  const auto refused = argon2id(Bytes(32, 0x01), Bytes(16, 0x02), params);
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().empty());
}

TEST(CryptoKdfTest, BcryptKnownAnswersAndItsCuts) {
  // crypt_blowfish's vectors, in the "2y" form.
  const struct {
    std::string password, want;
  } cases[] = {
      {"U*U", "$2y$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"},
      {"U*U*", "$2y$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK"},
      {"", "$2y$05$CCCCCCCCCCCCCCCCCCCCC.7uG0VCzI2bS7j6ymqJi9CdcdxiRTWNy"},
  };
  // The 16 bytes behind the salt text "CCCCCCCCCCCCCCCCCCCCC." (crypto_kat.py).
  const Bytes salt = hex("10410410410410410410410410410410");
  for (const auto& c : cases) {
    const auto hashed = bcrypt(c.password, salt, 5);
    ASSERT_TRUE(hashed.has_value()) << hashed.error();
    EXPECT_EQ(hashed->view(), c.want);
    EXPECT_EQ(bcrypt_with_setting(c.password, c.want)->view(), c.want);
  }
  // The key ends after 72 bytes and at a NUL byte.
  const std::string long_password(100, 'p');
  EXPECT_EQ(bcrypt(long_password, salt, 4)->view(),
            bcrypt(long_password.substr(0, 72), salt, 4)->view());
  EXPECT_NE(bcrypt(long_password.substr(0, 71), salt, 4)->view(),
            bcrypt(long_password.substr(0, 72), salt, 4)->view());
  EXPECT_EQ(bcrypt(std::string("ab\0cd", 5), salt, 4)->view(), bcrypt("ab", salt, 4)->view());
  const auto ten = bcrypt("password", salt, 10);
  ASSERT_TRUE(ten.has_value());
  EXPECT_EQ(ten->size(), 60u);
  EXPECT_TRUE(ten->view().starts_with("$2y$10$CCCCCCCCCCCCCCCCCCCCC."));
  // Wrong salt sizes and costs are refused with a reason.
  EXPECT_FALSE(bcrypt("p", Bytes(15, 1), 10).has_value());
  EXPECT_FALSE(bcrypt("p", salt, 3).has_value());
  EXPECT_FALSE(bcrypt_with_setting("p", "$2y$99$CCCCCCCCCCCCCCCCCCCCC.").has_value());
}

// NIST SP 800-38A, F.1 to F.5.
const Bytes kAes128Key = hex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kAes256Key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const Bytes kPlain = hex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52"
    "eff69f2445df4f9b17ad2b417be66c3710");
const Bytes kIv = hex("000102030405060708090a0b0c0d0e0f");
const Bytes kCounter = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");

TEST(CryptoAesTest, BlockModesOfSp800_38a) {
  const auto ecb = aes_ecb_encrypt(kAes128Key, kPlain);
  ASSERT_TRUE(ecb.has_value());
  EXPECT_EQ(hex_of(*ecb),
            "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf43b1cd7f598ece23881b00"
            "e3ed0306887b0c785e27e8ad3f8223207104725dd4");
  EXPECT_EQ(aes_ecb_decrypt(kAes128Key, *ecb), kPlain);
  // The same with the key set up once, in place, block by block and back.
  AesEcb ecb_enc(kAes128Key, true);
  AesEcb ecb_dec(kAes128Key, false);
  Bytes blocks = kPlain;
  ASSERT_TRUE(ecb_enc.apply(std::span(blocks).first(16)));
  ASSERT_TRUE(ecb_enc.apply(std::span(blocks).subspan(16)));
  EXPECT_EQ(blocks, *ecb);
  ASSERT_TRUE(ecb_dec.apply(blocks));
  EXPECT_EQ(blocks, kPlain);
  EXPECT_FALSE(ecb_enc.apply(std::span(blocks).first(20)));
  EXPECT_FALSE(AesEcb(Bytes(20, 1), true).valid());
  const struct {
    Bytes key;
    std::string want;
  } cbc[] = {
      {kAes128Key,
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e22"
       "2295163ff1caa1681fac09120eca307586e1a7"},
      {kAes256Key,
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304"
       "231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
  };
  for (const auto& c : cbc) {
    const auto out = aes_cbc_encrypt(c.key, kIv, kPlain, false);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(hex_of(*out), c.want);
    EXPECT_EQ(aes_cbc_decrypt(c.key, kIv, *out, false), kPlain);
  }
  // PKCS#7 adds a whole block to whole blocks and is checked on the way back.
  const auto padded = aes_cbc_encrypt(kAes128Key, kIv, kPlain, true);
  ASSERT_TRUE(padded.has_value());
  EXPECT_EQ(padded->size(), kPlain.size() + 16);
  EXPECT_EQ(Bytes(padded->begin(), padded->begin() + 64), hex(cbc[0].want));
  EXPECT_EQ(aes_cbc_decrypt(kAes128Key, kIv, *padded, true), kPlain);
  const Bytes short_text(kPlain.begin(), kPlain.begin() + 5);
  EXPECT_EQ(
      aes_cbc_decrypt(kAes128Key, kIv, *aes_cbc_encrypt(kAes128Key, kIv, short_text, true), true),
      short_text);
  EXPECT_FALSE(aes_cbc_decrypt(kAes128Key, kIv, *ecb, true).has_value());  // bad padding
  // Wrong sizes are refused, not guessed.
  EXPECT_FALSE(aes_ecb_encrypt(kAes128Key, short_text).has_value());
  EXPECT_FALSE(aes_ecb_encrypt(Bytes(20, 1), kPlain).has_value());
  EXPECT_FALSE(aes_cbc_encrypt(kAes128Key, Bytes(8, 0), kPlain, false).has_value());
}

TEST(CryptoAesTest, CtrAndCfbStreamsOfSp800_38a) {
  const struct {
    Bytes key;
    std::string ctr, cfb;
  } cases[] = {
      {kAes128Key,
       "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff5ae4df3edbd5d35e5b4f09020d"
       "b03eab1e031dda2fbe03d1792170a0f3009cee",
       "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b26751f67a3cbb140b1808cf187"
       "a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6"},
      {kAes256Key,
       "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c52b0930daa23de94ce87017ba2d"
       "84988ddfc9c58db67aada613c2dd08457941a6",
       "dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407bdf10132415e54b92a13ed0a826"
       "7ae2f975a385741ab9cef82031623d55b1e471"},
  };
  for (const auto& c : cases) {
    const Bytes ctr_want = hex(c.ctr);
    // Whole, then from every offset: seeking lands on the same keystream byte.
    for (std::size_t offset = 0; offset < kPlain.size(); ++offset) {
      AesCtr ctr(c.key, kCounter);
      ASSERT_TRUE(ctr.valid());
      ASSERT_TRUE(ctr.seek(offset));
      Bytes data(kPlain.begin() + static_cast<std::ptrdiff_t>(offset), kPlain.end());
      ASSERT_TRUE(ctr.apply(data));
      EXPECT_EQ(data, Bytes(ctr_want.begin() + static_cast<std::ptrdiff_t>(offset), ctr_want.end()))
          << offset;
    }
    // CFB in odd pieces, both ways.
    AesCfb enc(c.key, kIv, true);
    Bytes data = kPlain;
    ASSERT_TRUE(enc.apply(std::span(data).first(7)));
    ASSERT_TRUE(enc.apply(std::span(data).subspan(7)));
    EXPECT_EQ(hex_of(data), c.cfb);
    AesCfb dec(c.key, kIv, false);
    ASSERT_TRUE(dec.apply(data));
    EXPECT_EQ(data, kPlain);
  }
  // The counter is one 128-bit number: from all ones it wraps to zero, and a seek far into the
  // stream carries into the upper bytes (keystream from crypto_kat.py).
  const Bytes wrap = hex(
      "8af2860142f786f409307c1a3f7eaaac7df76b0c1ab899b33e42f047b91b546f57127d4034b1bebfaef466b9c7"
      "726fc6");
  AesCtr from_top(kAes128Key, Bytes(16, 0xff));
  Bytes zeros(48, 0);
  ASSERT_TRUE(from_top.apply(zeros));
  EXPECT_EQ(zeros, wrap);
  // Low 64 bits all ones: one block on, the carry reaches the upper half.
  Bytes low_ones(16, 0xff);
  std::fill(low_ones.begin(), low_ones.begin() + 8, 0);
  Bytes carried(16, 0);
  carried[7] = 1;
  const auto keystream = [](const Bytes& iv, std::uint64_t offset) {
    AesCtr ctr(kAes128Key, iv);
    Bytes out(20, 0);
    EXPECT_TRUE(ctr.seek(offset) && ctr.apply(out));
    return out;
  };
  EXPECT_EQ(keystream(low_ones, 16), keystream(carried, 0));
  EXPECT_EQ(keystream(low_ones, 16 * 1000 + 3), keystream(carried, 16 * 999 + 3));
  // A seek 2^40 + 5 bytes in equals starting at block 2^36 and skipping 5 bytes.
  Bytes block_2_36(16, 0);
  block_2_36[11] = 0x10;
  EXPECT_EQ(keystream(Bytes(16, 0), (std::uint64_t{1} << 40) + 5), keystream(block_2_36, 5));
  EXPECT_FALSE(AesCtr(kAes128Key, Bytes(12, 0)).valid());
}

// CFB decryption makes its keystream many blocks at a time: pieces that begin and end inside a
// block, cross a step of that keystream or arrive one byte at a time must still give the stream
// back, in place and into a buffer of its own (cipher text's digest from crypto_kat.py).
TEST(CryptoAesTest, CfbDecryptionInAnyPieces) {
  Bytes plain(200003);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + 3);
  Bytes sealed = plain;
  AesCfb enc(kAes256Key, kIv, true);
  ASSERT_TRUE(enc.apply(sealed));
  ASSERT_EQ(hex_of(sha256(sealed)),
            "204f384afa5764cc96a97797fcf197e698362142c0b78c1e67d52a38c77c09ce");
  const std::vector<std::size_t> pieces[] = {
      {sealed.size()}, {1, 15, 16, 17, 65536, 65535, 3}, {7, 131072, 33}, {16, 48, 65536 + 16}};
  for (const auto& sizes : pieces) {
    AesCfb in_place(kAes256Key, kIv, false);
    AesCfb apart(kAes256Key, kIv, false);
    Bytes data = sealed;
    Bytes out(sealed.size());
    std::size_t at = 0;
    for (std::size_t i = 0; at < data.size(); ++i) {
      const std::size_t n = std::min(sizes[i % sizes.size()], data.size() - at);
      ASSERT_TRUE(in_place.apply(std::span(data).subspan(at, n)));
      ASSERT_TRUE(apart.apply(ByteView(sealed).subspan(at, n), std::span(out).subspan(at, n)));
      at += n;
    }
    EXPECT_EQ(data, plain) << sizes.size();
    EXPECT_EQ(out, plain) << sizes.size();
  }
  // Byte by byte over the first blocks.
  AesCfb bytewise(kAes256Key, kIv, false);
  Bytes head(sealed.begin(), sealed.begin() + 100);
  for (std::size_t i = 0; i < head.size(); ++i)
    ASSERT_TRUE(bytewise.apply(std::span(head).subspan(i, 1)));
  EXPECT_EQ(head, Bytes(plain.begin(), plain.begin() + 100));
  EXPECT_FALSE(AesCfb(Bytes(20, 1), kIv, false).valid());
}

TEST(CryptoAesTest, GcmTestCases) {
  const Bytes k3 = hex("feffe9928665731c6d6a8f9467308308");
  const std::string p3 =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6"
      "b525b16aedf5aa0de657ba637b391aafd255";
  const std::string p4 = p3.substr(0, 120);
  const std::string a4 = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
  const struct {
    Bytes key;
    std::string iv, plain, aad, cipher, tag;
  } cases[] = {
      {Bytes(16, 0), "000000000000000000000000", "", "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
      {Bytes(16, 0), "000000000000000000000000", "00000000000000000000000000000000", "",
       "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
      {k3, "cafebabefacedbaddecaf888", p3, "",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac"
       "84aa051ba30b396a0aac973d58e091473f5985",
       "4d5c2af327cd64a62cf35abd2ba6fab4"},
      {k3, "cafebabefacedbaddecaf888", p4, a4,
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac"
       "84aa051ba30b396a0aac973d58e091",
       "5bc94fbc3221a5db94fae95ae7121a47"},
      {k3, "cafebabefacedbad", p4, a4,
       "61353b4c2806934a777ff51fa22a4755699b2a714fcdc6f83766e5f97b6c742373806900e49f24b22b097544d4"
       "896b424989b5e1ebac0f07c23f4598",
       "3612d2e79e3b0785561be14aaca2fccb"},
      {k3,
       "9313225df88406e555909c5aff5269aa6a7a9538534f7da1e4c303d2a318a728c3c0c95156809539fcf0e2429a"
       "6b525416aedbf5a0de6a57a637b39b",
       p4, a4,
       "8ce24998625615b603a033aca13fb894be9112a5c3a211a8ba262a3cca7e2ca701e4a9a4fba43c90ccdcb281d4"
       "8c7c6fd62875d2aca417034c34aee5",
       "619cc5aefffe0bfa462af43c1699d050"},
      {hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"),
       "cafebabefacedbaddecaf888", p4, a4,
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056"
       "828838c5f61e6393ba7a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    const Bytes iv = hex(c.iv);
    const Bytes aad = hex(c.aad);
    const auto sealed = aes_gcm_seal(c.key, iv, aad, hex(c.plain));
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(hex_of(*sealed), c.cipher + c.tag);
    EXPECT_EQ(aes_gcm_open(c.key, iv, aad, *sealed), hex(c.plain));
    // A changed tag, text or associated data is refused.
    for (const std::size_t at : {sealed->size() - 1, std::size_t{0}}) {
      Bytes tampered = *sealed;
      tampered[at] ^= 1;
      EXPECT_FALSE(aes_gcm_open(c.key, iv, aad, tampered).has_value());
    }
    EXPECT_FALSE(aes_gcm_open(c.key, iv, hex("01"), *sealed).has_value());
    // Sealed into room the caller gives: the same bytes, and room of any other size refused.
    const Bytes plain = hex(c.plain);
    Bytes room(plain.size() + kGcmTagSize);
    ASSERT_TRUE(aes_gcm_seal_into(c.key, iv, aad, plain, room));
    EXPECT_EQ(room, *sealed);
    Bytes short_room(plain.size());
    EXPECT_FALSE(aes_gcm_seal_into(c.key, iv, aad, plain, short_room));
  }
  EXPECT_FALSE(aes_gcm_open(k3, hex("cafebabefacedbaddecaf888"), {}, Bytes(15, 0)).has_value());
}

// A fixed 1024-bit key in both PEM forms (crypto_kat.py holds the same key).
constexpr std::string_view kRsaPkcs8 = R"(-----BEGIN PRIVATE KEY-----
MIICdwIBADANBgkqhkiG9w0BAQEFAASCAmEwggJdAgEAAoGBAL7xNoEjTADiwZKn
Q1i3bD/NOVaTN5zMKy5rQhP8v2Fr5IB/7TXaBp/p0Y8EK4K0jQFBwzd4oahWWCa8
vV98pJbEkWhCoC0KmK4HQX1zhPTE6xeV5AxJ6rv0+xLoOTmPiYEsgQi0e3mSp2Z7
EpYn1eRaPbdMMcS/2ozMIOvGlIQbAgMBAAECgYBRsdKoHfn+xwYbQQVHh/MAuUW3
DPXWWGSBT9LNym33uLnjYNiVGduLv/axQg97tNQ/nWtw6GQCKi89I7PCjwm72pm4
8lTXPp6pZSNE1tSWdcWwkMTeaCEx0q/RhfDGLfzFl0DNjAD51MBdTU7e8OYvzavo
oJkfD2UGMLkuilzMwQJBAOkflp56Vy73v1pFH14NxstN5E8O1HaGF8fe7QsdXCZ8
16CHVhduayXDa+R2kr4SSm3j79rmm0kYkD8PKPt6MFUCQQDRrfhjPJvoIyjs/314
o4notEuvhT+YYbOyrrKhH41fFtriUlKY1Ah0+k9VkSoy3YYFg91i0OYLbUitgRQN
iZKvAkEAgra2kpfQiMJbpfb6Fpes7tP2/yk2klqvvN9PlJraz63Sje00paDBLYR8
27Zso2zIFQPoupnxWjQOtXz/oropnQJBAK420c4CKbeynuprTSDTIF6MjuYC3FgL
tXac2CYvRRLgtnSc2avJYE1xPEFoH5urmxMyANt9neWYo24ldTfaOlkCQAEAOEfD
7XGBSurJyGNaa41W6WUR8cMfuNFVgksgQlk/D7ZHmIgNjjowwzweHQe34HlEctl3
rkR0UHVgZ8iUli8=
-----END PRIVATE KEY-----
)";
constexpr std::string_view kRsaPkcs1 = R"(-----BEGIN RSA PRIVATE KEY-----
MIICXQIBAAKBgQC+8TaBI0wA4sGSp0NYt2w/zTlWkzeczCsua0IT/L9ha+SAf+01
2gaf6dGPBCuCtI0BQcM3eKGoVlgmvL1ffKSWxJFoQqAtCpiuB0F9c4T0xOsXleQM
Seq79PsS6Dk5j4mBLIEItHt5kqdmexKWJ9XkWj23TDHEv9qMzCDrxpSEGwIDAQAB
AoGAUbHSqB35/scGG0EFR4fzALlFtwz11lhkgU/Szcpt97i542DYlRnbi7/2sUIP
e7TUP51rcOhkAiovPSOzwo8Ju9qZuPJU1z6eqWUjRNbUlnXFsJDE3mghMdKv0YXw
xi38xZdAzYwA+dTAXU1O3vDmL82r6KCZHw9lBjC5LopczMECQQDpH5aeelcu979a
RR9eDcbLTeRPDtR2hhfH3u0LHVwmfNegh1YXbmslw2vkdpK+Ekpt4+/a5ptJGJA/
Dyj7ejBVAkEA0a34Yzyb6CMo7P99eKOJ6LRLr4U/mGGzsq6yoR+NXxba4lJSmNQI
dPpPVZEqMt2GBYPdYtDmC21IrYEUDYmSrwJBAIK2tpKX0IjCW6X2+haXrO7T9v8p
NpJar7zfT5Sa2s+t0o3tNKWgwS2EfNu2bKNsyBUD6LqZ8Vo0DrV8/6K6KZ0CQQCu
NtHOAim3sp7qa00g0yBejI7mAtxYC7V2nNgmL0US4LZ0nNmryWBNcTxBaB+bq5sT
MgDbfZ3lmKNuJXU32jpZAkABADhHw+1xgUrqychjWmuNVullEfHDH7jRVYJLIEJZ
Pw+2R5iIDY46MMM8Hh0Ht+B5RHLZd65EdFB1YGfIlJYv
-----END RSA PRIVATE KEY-----
)";

TEST(CryptoRsaTest, Rs256JwsOfRfc7515FromEitherPemForm) {
  // The header and payload of RFC 7515 A.2; the signature by python's cryptography package.
  const std::string header = R"({"alg":"RS256"})";
  const std::string payload =
      "{\"iss\":\"joe\",\r\n \"exp\":1300819380,\r\n \"http://example.com/is_root\":true}";
  const std::string want =
      "eyJhbGciOiJSUzI1NiJ9.eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlL"
      "mNvbS9pc19yb290Ijp0cnVlfQ.eQ_8MiNdZEQAoT1QUcSfIUO44zP8i32on8mKjWhxnK6iMZv6mtJq8MmGly3m0gZlx"
      "jHammfokYJbJkPLeNPUFg9F3BSHw2xkKFL71WLej1x_m69fxW24AD7lpL843_VEv2FjnSntexl5CmyxWq0EEoyamTB-"
      "upZDtbSWCOg5464";
  for (const auto& [pem, form] :
       {std::pair{kRsaPkcs8, RsaPemForm::Pkcs8}, std::pair{kRsaPkcs1, RsaPemForm::Pkcs1}}) {
    const auto key = rsa_private_key_from_pem(pem, form);
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(rs256_jws(header, payload, *key), want);
  }
  // Each form is read only where it is asked for.
  EXPECT_FALSE(rsa_private_key_from_pem(kRsaPkcs1, RsaPemForm::Pkcs8).has_value());
  EXPECT_FALSE(rsa_private_key_from_pem(kRsaPkcs8, RsaPemForm::Pkcs1).has_value());
}

TEST(CryptoRsaTest, PrivateExponentOfAPkcs8Key) {
  const auto der = pem_decode_block(kRsaPkcs8, "PRIVATE KEY");
  ASSERT_TRUE(der.has_value()) << der.error();
  const auto d = rsa_private_exponent(*der);
  ASSERT_TRUE(d.has_value()) << d.error();
  // crypto_kat.py: the key's private_numbers().d, big-endian.
  EXPECT_EQ(
      hex_of(*d),
      "51b1d2a81df9fec7061b41054787f300b945b70cf5d65864814fd2cdca6df7b8b9e360d89519db8bbff6b"
      "1420f7bb4d43f9d6b70e864022a2f3d23b3c28f09bbda99b8f254d73e9ea9652344d6d49675c5b090c4de6"
      "82131d2afd185f0c62dfcc59740cd8c00f9d4c05d4d4edef0e62fcdabe8a0991f0f650630b92e8a5cccc1");
  EXPECT_FALSE(rsa_private_exponent(ByteView(*der).first(40)).has_value());
}

TEST(CryptoBytesTest, ConstantTimeCompareAndHex) {
  const struct {
    std::string a, b;
    bool equal;
  } cases[] = {{"", "", true},       {"abc", "abc", true}, {"abc", "abd", false},
               {"abc", "ab", false}, {"", "a", false},     {"xbc", "abc", false}};
  for (const auto& c : cases) EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.a << c.b;
  EXPECT_EQ(hex_decode("00fFa0"), (Bytes{0x00, 0xff, 0xa0}));
  EXPECT_FALSE(hex_decode("abc").has_value());
  EXPECT_FALSE(hex_decode("zz").has_value());
  Bytes secret{1, 2, 3};
  wipe(secret);
  EXPECT_EQ(secret, (Bytes{0, 0, 0}));
}

// --- SRP ---------------------------------------------------------------------------------------

// The 1024-bit group of RFC 5054 Appendix A and the session of its Appendix B.
const Bytes kN1024 = hex(
    "EEAF0AB9ADB38DD69C33F80AFA8FC5E86072618775FF3C0B9EA2314C9C256576D674DF7496EA81D3383B4813D692"
    "C6E0E0D5D8E250B98BE48E495C1D6089DAD15DC7D7B46154D6B6CE8EF4AD69B15D4982559B297BCF1885C529F5666"
    "60E57EC68EDBC3C05726CC02FD4CBF4976EAA9AFD5138FE8376435B9FC61D2FC0EB06E3");
const Bytes kSalt = hex("BEB25379D1A8581EB5A727673A2441EE");
const Bytes kA = hex("60975527035CF2AD1989806F0407210BC81EDC04E2762A56AFD529DDDA2D4393");
const Bytes kB = hex("E487CB59D31AC550471E81F00F6928E01DDA08E974A004F49E61F5D105284D20");

Bytes padded(std::string_view hex_text, std::size_t size) {
  Bytes value = hex(hex_text);
  value.insert(value.begin(), size - value.size(), 0);
  return value;
}

TEST(CryptoSrpTest, Rfc5054AppendixB) {
  auto srp =
      Srp::create({kN1024, 2, srp_digest_hash(Sha1), ByteOrder::BigEndian,
                   SrpX::SaltIdentityPassword, SrpK::ModulusThenGenerator, SrpProof::Rfc2945});
  ASSERT_TRUE(srp.has_value());
  EXPECT_EQ(srp->k(), padded("7556aa045aef2cdd07abaf0f665c3e818913186f", 128));
  const SecretBytes x = srp->x(kSalt, "alice", bytes_of("password123"));
  EXPECT_EQ(hex_of(x), "94b7555aabe9127cc58ccf4993db6cf84d16c124");
  const Bytes v = srp->verifier(x);
  EXPECT_EQ(hex_of(v),
            "7e273de8696ffc4f4e337d05b4b375beb0dde1569e8fa00a9886d8129bada1f1822223ca1a605b530e379b"
            "a4729fdc59f105b4787e5186f5c671085a1447b52a48cf1970b4fb6f8400bbf4cebfbb168152e08ab5ea53"
            "d15c1aff87b2b9da6e04e058ad51cc72bfc9033b564e26480d78e955a5e29e7ab245db2be315e2099afb");
  const SrpKeys client = srp->client_keys(kA);
  const SrpKeys server{SecretBytes(kB.begin(), kB.end()), srp->server_public(v, kB)};
  EXPECT_EQ(hex_of(client.public_value),
            "61d5e490f6f1b79547b0704c436f523dd0e560f0c64115bb72557ec44352e8903211c04692272d8b2d1a53"
            "58a2cf1b6e0bfcf99f921530ec8e39356179eae45e42ba92aeaced825171e1e8b9af6d9c03e1327f44be08"
            "7ef06530e69f66615261eef54073ca11cf5858f0edfdfe15efeab349ef5d76988a3672fac47b0769447b");
  EXPECT_EQ(hex_of(server.public_value),
            "bd0c61512c692c0cb6d041fa01bb152d4916a1e77af46ae105393011baf38964dc46a0670dd125b95a9816"
            "52236f99d9b681cbf87837ec996c6da04453728610d0c6ddb58b318885d7d82c7f8deb75ce7bd4fbaa3708"
            "9e6f9c6059f388838e7a00030b331eb76840910440b1b27aaeaeeb4012b7d7665238a8e3fb004b117b58");
  EXPECT_EQ(hex_of(srp->scrambler(client.public_value, server.public_value)),
            "ce38b9593487da98554ed47d70a7ae5f462ef019");
  const auto session = srp->client_session(client, server.public_value, "alice", kSalt, x);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(hex_of(session->premaster),
            "b0dc82babcf30674ae450c0287745e7990a3381f63b387aaf271a10d233861e359b48220f7c4693c9ae12b"
            "0a6f67809f0876e2d013800d6c41bb59b6d5979b5c00a172b4a2a5903a0bdcaf8a709585eb2afafa8f3499"
            "b200210dcc1f10eb33943cd67fc88a2f39a4be5bec4ec0a3212dc346d7e474b29ede8a469ffeca686e5a");
  // The proofs of RFC 2945 with every integer padded (crypto_kat.py); the server agrees.
  EXPECT_EQ(hex_of(session->client_proof), "62c71b289cb22a034b405667e1541202ce5d8e03");
  EXPECT_EQ(hex_of(session->server_proof), "b475d7f2d75ce9537748005483e5d326048b59e9");
  const auto at_server = srp->server_session(server, v, client.public_value, "alice", kSalt);
  ASSERT_TRUE(at_server.has_value());
  EXPECT_TRUE(constant_time_equal(at_server->client_proof, session->client_proof));
  EXPECT_EQ(at_server->server_proof, session->server_proof);
  // The identity left out of x: the same as an empty identity.
  auto apple = Srp::create({kN1024, 2, srp_digest_hash(Sha1), ByteOrder::BigEndian,
                            SrpX::SaltPassword, SrpK::ModulusThenGenerator, SrpProof::Rfc2945});
  EXPECT_EQ(apple->x(kSalt, "alice", bytes_of("pw")), srp->x(kSalt, "", bytes_of("pw")));
}

TEST(CryptoSrpTest, LittleEndianExpandedHashSessionsAgreeAndBadValuesAreRefused) {
  // The layout one service uses: integers little-endian, four SHA-512 blocks as the hash, x
  // derived by the caller, k over PAD(g) then PAD(N), and M1 = H(A | B | S).
  const Bytes empty_expanded = srp_expanded_hash(Sha512, 4)(std::span<const ByteView>{});
  Bytes concatenated;
  for (std::uint8_t i = 0; i < 4; ++i) {
    const Bytes block = digest(Sha512, ByteView(&i, 1));
    concatenated.insert(concatenated.end(), block.begin(), block.end());
  }
  EXPECT_EQ(empty_expanded, concatenated);

  const Bytes n_le(kN1024.rbegin(), kN1024.rend());
  auto srp = Srp::create({n_le, 2, srp_expanded_hash(Sha512, 2), ByteOrder::LittleEndian,
                          SrpX::Given, SrpK::GeneratorThenModulus, SrpProof::Direct});
  ASSERT_TRUE(srp.has_value());
  ASSERT_EQ(srp->size(), 128u);
  const Bytes x = srp_expanded_hash(Sha512, 2)(std::array{bytes_of("derived password")});
  EXPECT_EQ(srp->x({}, "", x), SecretBytes(x.begin(), x.end()));
  const Bytes v = srp->verifier(x);
  for (int round = 0; round < 3; ++round) {
    const auto client = srp->new_client_keys(128);
    ASSERT_TRUE(client.has_value());
    Bytes b(32);
    ASSERT_TRUE(random_bytes(b));
    const SrpKeys server{SecretBytes(b.begin(), b.end()), srp->server_public(v, b)};
    const auto session = srp->client_session(*client, server.public_value, "", {}, x);
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->client_proof,
              srp_expanded_hash(Sha512, 2)(std::array<ByteView, 3>{
                  client->public_value, server.public_value, session->premaster}));
    const auto at_server = srp->server_session(server, v, client->public_value, "", {});
    ASSERT_TRUE(at_server.has_value());
    EXPECT_EQ(at_server->client_proof, session->client_proof);
    EXPECT_EQ(at_server->server_proof, session->server_proof);
    // A wrong password gives another proof.
    const Bytes wrong = srp_expanded_hash(Sha512, 2)(std::array{bytes_of("other password")});
    EXPECT_NE(srp->client_session(*client, server.public_value, "", {}, wrong)->client_proof,
              at_server->client_proof);
  }
  // B = 0 or N (0 mod N) is refused, whatever the byte order.
  const auto client = srp->client_keys(kA);
  EXPECT_EQ(srp->client_session(client, Bytes(128, 0), "", {}, x).error(), SrpError::BadPeerValue);
  EXPECT_EQ(srp->client_session(client, n_le, "", {}, x).error(), SrpError::BadPeerValue);
  EXPECT_EQ(srp->server_session(client, v, Bytes(128, 0), "", {}).error(), SrpError::BadPeerValue);
  // A modulus that cannot be a group is refused up front.
  EXPECT_FALSE(Srp::create({hex("10"), 2, srp_digest_hash(Sha256)}).has_value());
  EXPECT_FALSE(Srp::create({kN1024, 1, srp_digest_hash(Sha256)}).has_value());
}

}  // namespace
}  // namespace quillon::engine::crypto
