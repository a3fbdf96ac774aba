// Known answers of the SMB sign-in and signing cryptography: MD4 (RFC 1320), HMAC-MD5
// (RFC 2104), HMAC-SHA256 (RFC 4231), AES-128-CMAC (RFC 4493), and the SMB 3 key derivation
// recomputed from its definition.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <string>

#include "engine/smb/crypto.hpp"
#include "support/hex.hpp"

namespace quillon::engine::smb {
namespace {

using quillon::test::from_hex;

template <class Range>
Bytes bytes_of(const Range& range) {
  // Digests come back in different container types; copied into Bytes, they compare with what
  // from_hex returns.
  return Bytes(std::begin(range), std::end(range));
}

// The text has to be exactly 32 hex digits, since the copy writes as many bytes as it decodes to.
Key16 key_of(std::string_view text) {
  Key16 key;
  const Bytes b = from_hex(text);
  std::copy(b.begin(), b.end(), key.bytes.begin());
  return key;
}

TEST(SmbCrypto, Md4MatchesRfc1320) {
  // The inputs have 0, 3, 14 and 80 bytes. The last is longer than MD4's 64-byte block, so it
  // takes more than one round of the compression function.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (const auto& [input, digest] : cases) {
    const auto out = md4(text_bytes(input));
    // md4 can come back empty, so the test stops here instead of reading a missing digest.
    ASSERT_TRUE(out) << "MD4 unavailable";
    EXPECT_EQ(bytes_of(out->bytes), from_hex(digest)) << input;
  }
}

TEST(SmbCrypto, HmacMatchesRfc2104AndRfc4231) {
  // The known answer is for the whole sentence "what do ya want for nothing?". Handing it over in
  // two parts shows that the parts are hashed as one message with nothing between them.
  EXPECT_EQ(bytes_of(hmac_md5_parts(text_bytes("Jefe"),
                                    {text_bytes("what do ya want "), text_bytes("for nothing?")})
                         .bytes),
            from_hex("750c783e6ab0b503eaa86e310a5db738"));
  const Bytes key1(20, 0x0b);
  EXPECT_EQ(bytes_of(hmac_sha256_parts(key1, {text_bytes("Hi There")})),
            from_hex("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"));
  EXPECT_EQ(
      bytes_of(hmac_sha256_parts(text_bytes("Jefe"), {text_bytes("what do ya want for nothing?")})),
      from_hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
  // Test case 6: a key longer than the block.
  const Bytes key6(131, 0xaa);
  EXPECT_EQ(bytes_of(hmac_sha256_parts(
                key6, {text_bytes("Test Using Larger Than Block-Size Key - Hash Key First")})),
            from_hex("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"));
}

TEST(SmbCrypto, CmacMatchesRfc4493) {
  const Key16 key = key_of("2b7e151628aed2a6abf7158809cf4f3c");
  const Bytes message = from_hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  // CMAC treats its last block in two ways: a full one is mixed with one subkey, a short one is
  // padded and mixed with another. 16 and 64 bytes end on a full block; 0 and 40 need the padding,
  // 40 being two blocks and 8 bytes.
  const std::pair<std::size_t, std::string_view> cases[] = {
      {0, "bb1d6929e95937287fa37d129b756746"},
      {16, "070a16b46b4d4144f79bdd9dd04a287c"},
      {40, "dfa66747de9ae63030ca32611497c827"},
      {64, "51f0bebf7e3b9d92fc49741779363cfe"},
  };
  for (const auto& [length, mac] : cases) {
    // A view into the shared message. Cut at a third below, the 40 bytes become runs of 13 and 27,
    // so neither run ends on a block boundary; at length 0 both runs are empty.
    const ByteSpan data(message.data(), length);
    EXPECT_EQ(bytes_of(aes128_cmac_parts(key, {data}).bytes), from_hex(mac)) << length;
    // The same MAC over the data in two runs.
    EXPECT_EQ(aes128_cmac_parts(key, {data.first(length / 3), data.subspan(length / 3)}),
              aes128_cmac_parts(key, {data}));
  }
}

// OpenSSL's own CMAC, the reference for messages the RFC does not cover.
Key16 openssl_cmac(const Key16& key, ByteSpan data) {
  // The caller owns both the fetched MAC and its context, and both are released at the end of the
  // function.
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // The array must finish with the end marker, since OpenSSL gets no count. The size 0 makes it
  // measure the cipher name itself.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char*>("AES-128-CBC"), 0),
      OSSL_PARAM_construct_end()};
  Key16 out;
  std::size_t length = 0;
  // EXPECT rather than ASSERT: ASSERT returns without a value, which a function returning a key
  // can't do, and it would skip the two frees below.
  EXPECT_EQ(EVP_MAC_init(ctx, key.bytes.data(), key.bytes.size(), params), 1);
  EXPECT_EQ(EVP_MAC_update(ctx, data.data(), data.size()), 1);
  EXPECT_EQ(EVP_MAC_final(ctx, out.bytes.data(), &length, out.bytes.size()), 1);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return out;
}

// Messages around block and bulk boundaries, whole and cut into runs anywhere (a run that
// ends on a block boundary, a lone byte, an empty run), give OpenSSL's MAC.
TEST(SmbCrypto, CmacOfLongMessagesInAnyRunsMatchesOpenSsl) {
  const Key16 key = key_of("000102030405060708090a0b0c0d0e0f");
  // 12365 bytes, which is 772 blocks of 16 and 13 bytes more, so the whole message ends in a short
  // block.
  Bytes message(3 * 4096 + 77);
  // 31 is odd, so the byte values repeat only after 256 positions: 7, 38, 69 and so on.
  // Neighbouring blocks therefore differ, and one that is skipped or taken twice changes the MAC.
  for (std::size_t i = 0; i < message.size(); ++i)
    message[i] = static_cast<std::uint8_t>(i * 31 + 7);
  // The lengths sit on and beside the boundaries: 15 and 17 around one block, 32 and 33 at two,
  // and 4112 and 4113 just past 4096 by a whole block and by a block and a byte.
  for (const std::size_t length :
       {std::size_t{1}, std::size_t{15}, std::size_t{17}, std::size_t{32}, std::size_t{33},
        std::size_t{4096}, std::size_t{4112}, std::size_t{4113}, message.size()}) {
    SCOPED_TRACE(length);
    const ByteSpan data(message.data(), length);
    const Key16 expected = openssl_cmac(key, data);
    EXPECT_EQ(aes128_cmac_parts(key, {data}), expected);
    for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{16}, std::size_t{17},
                                  length / 2, length - 1, length}) {
      // The fixed cuts can exceed a short message, and first() must not be asked for more than the
      // span holds. For length 1 this skips 16 and 17.
      if (cut > length) continue;
      SCOPED_TRACE(cut);
      const ByteSpan head = data.first(cut);
      const ByteSpan tail = data.subspan(cut);
      EXPECT_EQ(aes128_cmac_parts(key, {head, tail}), expected);
      // With length 33 and cut 16 the tail has 17 bytes, so the runs are 16, 5, 0 and 12. The
      // empty one in the middle must not flush or pad the block that is still being filled.
      const std::size_t third = tail.size() / 3;
      EXPECT_EQ(aes128_cmac_parts(key, {head, tail.first(third), ByteSpan{}, tail.subspan(third)}),
                expected);
    }
  }
}

TEST(SmbCrypto, KeyDerivationIsOneCounterModeBlockOfHmacSha256) {
  const Key16 key = key_of("7cd451825d0450d235424e44ba6e78cc");
  // The length is given because the label includes its closing zero byte; a view built from the
  // literal alone would stop after the 11 letters.
  const auto label = text_bytes(std::string_view("SMB2AESCMAC\0", 12));
  const auto context = text_bytes(std::string_view("SmbSign\0", 8));
  // The block number 1 and the output length of 0x80, or 128 bits, are 4-byte big-endian numbers.
  // The separator is a zero byte of its own, in addition to the one that ends the label.
  const Bytes counter = {0, 0, 0, 1};
  const Bytes separator = {0};
  const Bytes bits = {0, 0, 0, 0x80};
  const auto full = hmac_sha256_parts(key.span(), {counter, label, separator, context, bits});
  // HMAC-SHA256 yields 32 bytes, and the key is the first 16 of them.
  EXPECT_EQ(bytes_of(smb_kdf(key, label, context).bytes), Bytes(full.begin(), full.begin() + 16));
  // The SMB 3.0 signing key of Microsoft's published example for this session key.
  EXPECT_EQ(bytes_of(smb_kdf(key, label, context).bytes),
            from_hex("0b7e9c5cac36c0f6ea9ab275298cedce"));
}

TEST(SmbCrypto, Sha512OverRunsEqualsSha512OverTheirJoin) {
  const Bytes empty;
  EXPECT_EQ(bytes_of(sha512_parts({text_bytes("abc")})),
            from_hex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"));
  // The empty run in the middle must add nothing. The right side was pinned to the known digest
  // just above, so this comparison rests on that answer too.
  EXPECT_EQ(sha512_parts({text_bytes("a"), empty, text_bytes("bc")}),
            sha512_parts({text_bytes("abc")}));
}

}  // namespace
}  // namespace quillon::engine::smb
