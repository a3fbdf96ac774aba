// The encrypted-site format. The known answers come from crypt_kat.py, an independent computation
// from the format's definition (scrypt from hashlib, single-block AES, hand-written EME,
// XSalsa20 and Poly1305).
#include "engine/crypt/crypt_format.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "engine/crypt/eme.hpp"
#include "support/hex.hpp"

namespace quillon::engine::crypt {
namespace {

using test::from_hex;

std::string to_hex(std::span<const std::uint8_t> data) {
  std::string out;
  for (auto b : data) out += fmt::format("{:02x}", b);
  return out;
}

// Used where the expected output is too long to write out in full.
std::string sha256_hex(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> digest;
  unsigned size = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return to_hex(digest);
}

// The span only points into the text, so the text must outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Keys of the password "password" with the default salt (crypt_kat.py).
CryptKeys kat_keys() {
  CryptKeys keys;
  // `std::copy` does not check the target's length, so the hex text must match the array: 64
  // digits for a 32-byte key, 32 digits for the 16-byte tweak.
  auto copy = [](auto& dst, std::string_view hex) {
    auto bytes = from_hex(hex);
    std::copy(bytes.begin(), bytes.end(), dst.begin());
  };
  copy(keys.data_key, "7a7117b2baf0e1914c5f524dd1be5a14cfea32874651d748949f98b3ef8400ac");
  copy(keys.name_key, "7a3c585f9ebe2aa108eab266acd819c0decd16b85d01e26582eddf93dbff0950");
  copy(keys.name_tweak, "45fb9fb49e86e25105368504853f2874");
  return keys;
}

// The defaults are the known-answer keys with standard base32 names, so a test spells out only
// what it changes. Each call builds a new cipher that the caller owns.
std::unique_ptr<CryptCipher> make_cipher(NameEncryption mode = NameEncryption::Standard,
                                         NameEncoding encoding = NameEncoding::Base32,
                                         const CryptKeys& keys = kat_keys()) {
  return std::make_unique<CryptCipher>(keys, mode, encoding, true, ".bin");
}

// A source over memory that hands out at most `chunk` bytes per read.
class MemoryReader : public CryptReader {
 public:
  // Holds a view, not a copy, so the data must outlive the reader. Without a chunk size, reads are
  // limited only by the buffer and by what is left.
  explicit MemoryReader(std::span<const std::uint8_t> data, std::size_t chunk = SIZE_MAX)
      : data_(data), chunk_(chunk) {}
  // Hands out the smallest of the buffer, the remaining data and the chunk. Once the data is used
  // up the result is 0, which tells the caller that the stream has ended. With 2500 bytes and a
  // chunk of 1000, a large buffer gets 1000, 1000, 500 and then 0.
  std::expected<std::size_t, CryptIoError> read(std::span<std::uint8_t> buffer) override {
    const std::size_t n = std::min({buffer.size(), data_.size() - pos_, chunk_});
    std::copy_n(data_.data() + pos_, n, buffer.data());
    pos_ += n;
    return n;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  std::size_t chunk_;
};

// Appends each write and never fails. `bytes` is public so that tests can inspect it or move it
// out.
class MemoryWriter : public CryptWriter {
 public:
  std::expected<void, CryptIoError> write(std::span<const std::uint8_t> data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {};
  }
  std::vector<std::uint8_t> bytes;
};

// Bytes start 3, 10, 17 and wrap at 256: index 36 gives 255 and index 37 gives 6.
std::vector<std::uint8_t> byte_pattern(std::size_t size) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 7 + 3) % 256);
  return out;
}

// Goes through the call that draws its own nonce, so the result differs from run to run. Tests
// that compare exact bytes use `crypt_encrypt_stream_with_nonce` instead. A failure is recorded,
// but the bytes written so far are still returned.
std::vector<std::uint8_t> encrypt(const CryptCipher& cipher, std::span<const std::uint8_t> plain) {
  MemoryReader reader(plain);
  MemoryWriter writer;
  EXPECT_TRUE(crypt_encrypt_stream(cipher, reader, writer).has_value());
  // A member of a local object is not moved on return by itself, so without the explicit move the
  // whole buffer would be copied.
  return std::move(writer.bytes);
}

// On failure only the error comes back, and what the writer had already received is dropped.
// `expected` is the plain size if the caller knows it. Left out, the stream is judged by its
// blocks alone.
std::expected<std::vector<std::uint8_t>, CryptIoError> decrypt(
    const CryptCipher& cipher, std::span<const std::uint8_t> stored,
    std::optional<std::uint64_t> expected = std::nullopt) {
  MemoryReader reader(stored, 5000);  // short reads must be gathered into whole blocks
  MemoryWriter writer;
  if (auto done = crypt_decrypt_stream(cipher, reader, writer, expected); !done) {
    return std::unexpected(done.error());
  }
  return std::move(writer.bytes);
}

// The two leading ff bytes make the very first step of the counter carry through two bytes. A file
// of one block never takes that step, so the known answers also need a larger file.
const std::array<std::uint8_t, kFileNonceSize> kKatNonce = {
    0xff, 0xff, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23};

// --- keys ---------------------------------------------------------------------------------------

TEST(CryptKeys, ScryptWithDefaultAndGivenSalt) {
  // An empty salt selects the default one, so the result must equal the keys in `kat_keys`. A salt
  // of its own changes all three parts, as the values for "pepper" show.
  auto keys = crypt_derive_keys("password", "");
  ASSERT_TRUE(keys);
  const CryptKeys expected = kat_keys();
  EXPECT_EQ(keys->data_key, expected.data_key);
  EXPECT_EQ(keys->name_key, expected.name_key);
  EXPECT_EQ(keys->name_tweak, expected.name_tweak);

  auto peppered = crypt_derive_keys("password", "pepper");
  ASSERT_TRUE(peppered);
  EXPECT_EQ(to_hex(peppered->data_key),
            "d603797833cc1e4bfcc2b14caf2603198d8e716d24f051a6e6e6562eefe70e17");
  EXPECT_EQ(to_hex(peppered->name_key),
            "32897ae78114fa96333238e9f4405be61b11eb6be1df1721cf02408401df3c47");
  EXPECT_EQ(to_hex(peppered->name_tweak), "6a77269823318c3d30aacd975ad709bb");

  // The password is used as stored: blanks around it count.
  auto padded = crypt_derive_keys(" password", "");
  ASSERT_TRUE(padded);
  EXPECT_NE(padded->data_key, expected.data_key);
}

// The object is built inside a byte array the test owns, so its memory can still be looked at
// after the destructor has run. The array needs the alignment of `CryptKeys` for placement new,
// and the destructor must be called by hand because nothing else would run it.
TEST(CryptKeys, CopiesAreWipedOnRelease) {
  alignas(CryptKeys) std::array<std::uint8_t, sizeof(CryptKeys)> storage;
  auto* keys = new (storage.data()) CryptKeys(kat_keys());
  keys->~CryptKeys();
  EXPECT_TRUE(std::all_of(storage.begin(), storage.end(), [](auto b) { return b == 0; }));
}

// --- EME ----------------------------------------------------------------------------------------

TEST(CryptEme, KnownAnswersAndInverse) {
  std::array<std::uint8_t, 32> key;
  std::array<std::uint8_t, 16> tweak;
  // The key is 00 to 1f and the tweak 40 to 4f, so neither repeats a byte.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < tweak.size(); ++i) tweak[i] = static_cast<std::uint8_t>(0x40 + i);
  const Eme eme(key);
  auto input = [](std::size_t size) {
    std::vector<std::uint8_t> v(size);
    for (std::size_t i = 0; i < size; ++i) v[i] = static_cast<std::uint8_t>((i * 11 + 5) % 256);
    return v;
  };
  const std::pair<std::size_t, std::string_view> cases[] = {
      {16, "6f6dece7ecd94b5ba67565b2d0a7b47b"},
      {32, "3aee1c380cb23131f96a0e6a7b635a1f6f4686a498b14235a8ed90a1ac05757e"},
      {48,
       "f850630c94ab614da3af666a93d8a3b02c315dfb92cef271ca9f8fa91200d3dea19ae7f122808ff05cc2875dc7"
       "774745"},
  };
  for (const auto& [size, expected] : cases) {
    auto plain = input(size);
    std::vector<std::uint8_t> out(size);
    ASSERT_TRUE(eme.encrypt(tweak, plain, out));
    EXPECT_EQ(to_hex(out), expected) << size;
    // Input and output are the same buffer here, so the cipher must not overwrite bytes it still
    // has to read. The result must be the plain text again.
    ASSERT_TRUE(eme.decrypt(tweak, out, out));  // in place
    EXPECT_EQ(out, plain);
  }
  // 2048 bytes are 128 blocks of 16, the most the cipher accepts.
  auto widest = input(2048);
  ASSERT_TRUE(eme.encrypt(tweak, widest, widest));
  EXPECT_EQ(sha256_hex(widest), "c1512dd90a2961a2458e7a2ebf58235f6101eb3feeb26f2c26bea9ab1957db6f");

  std::vector<std::uint8_t> out(4096);
  // No data, one byte less than a block, one byte more, and 129 blocks. Input and output have
  // equal lengths in each case, so the size itself is what must be refused, in both directions.
  for (std::size_t bad : {0, 15, 17, 2064}) {
    auto in = input(bad);
    EXPECT_FALSE(eme.encrypt(tweak, in, std::span(out).first(bad))) << bad;
    EXPECT_FALSE(eme.decrypt(tweak, in, std::span(out).first(bad))) << bad;
  }
}

// --- names --------------------------------------------------------------------------------------

TEST(CryptNames, StandardModeKnownAnswers) {
  // Name encryption has no random part: the same keys and name give the same text each time, which
  // is what makes fixed answers possible. The last name is 25 bytes in UTF-8, although it has
  // fewer characters, and so takes two blocks like the 16-byte one.
  auto base32 = make_cipher(NameEncryption::Standard, NameEncoding::Base32);
  auto base64 = make_cipher(NameEncryption::Standard, NameEncoding::Base64);
  struct Case {
    std::string_view name, base32, base64;
  } cases[] = {
      {"hello.txt", "cqk5s00ptd8rvarauufr0safk4", "ZqheABnrUb-ravefsHFPoQ"},
      {"0123456789abcde", "vu891gvkcu4v9q51tmnrqqn9qk", "_5CQw_RnifTooe2vvWrp1Q"},
      {"0123456789abcdef", "fq89hi9hj26ja11h8nm45l4junjni4t98gc5jpqgiu09tpf7a25g",
       "fpCYyTGYjTUEMUXsQtST9ed5E6lEGFnnUJeAnuXnUIs"},
      {"Grüße 日本語 ☃.pdf", "5rmu5dlqnevdq95jhugqkim09r652as03qb9r4nf3vq5n0hb8t8g",
       "Lu3itrq7vt0ks4-hqkrATsxRK4Aelp2S7x_0W4IrR1E"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypt_encrypt_name(*base32, c.name), c.base32);
    EXPECT_EQ(crypt_encrypt_name(*base64, c.name), c.base64);
    EXPECT_EQ(crypt_decrypt_name(*base32, c.base32), c.name);
    EXPECT_EQ(crypt_decrypt_name(*base64, c.base64), c.name);
  }
  // base32 is read in either letter case, base64 only as written.
  EXPECT_EQ(crypt_decrypt_name(*base32, "CQK5S00PTD8RVARAUUFR0SAFK4"), "hello.txt");
  EXPECT_EQ(crypt_decrypt_name(*base64, "zqheabnrub-ravefshfpoq"), std::nullopt);

  auto pepper = crypt_derive_keys("password", "pepper");
  ASSERT_TRUE(pepper);
  // Other keys turn the stored name into bytes that do not pass the checks on the decrypted block,
  // so the reader gets no name instead of a wrong one.
  auto peppered = make_cipher(NameEncryption::Standard, NameEncoding::Base32, *pepper);
  EXPECT_EQ(crypt_encrypt_name(*peppered, "hello.txt"), "mf4vcsb6lvcv503pg5u08jkr3c");
  EXPECT_EQ(crypt_decrypt_name(*peppered, "cqk5s00ptd8rvarauufr0safk4"), std::nullopt);
}

TEST(CryptNames, RoundTripInEveryMode) {
  const std::string long_ascii(255, 'n');
  const std::string longest(2047, 'x');  // pads to 128 blocks, the widest EME input
  // Each round adds 13 bytes of UTF-8: three characters of 3 bytes and two of 2. The loop
  // therefore ends after 19 rounds with 247 bytes, always on a whole character.
  std::string long_unicode;
  while (long_unicode.size() < 240) long_unicode += "日本語Ωé";
  const std::string names[] = {"a",     "report.pdf",   "with space and !bang", "Grüße",
                               "☃🎉",    "\u00a0\u00ff", "0123456789",           long_ascii,
                               longest, long_unicode};
  for (auto mode : {NameEncryption::Standard, NameEncryption::Obfuscate, NameEncryption::Off}) {
    for (auto encoding : {NameEncoding::Base32, NameEncoding::Base64}) {
      auto cipher = make_cipher(mode, encoding);
      // An empty name stays empty in each mode. Standard mode does not store a block of pure
      // padding for it.
      EXPECT_EQ(crypt_encrypt_name(*cipher, ""), "");
      EXPECT_EQ(crypt_decrypt_name(*cipher, ""), "");
      for (const auto& name : names) {
        auto stored = crypt_encrypt_name(*cipher, name);
        ASSERT_TRUE(stored) << name;
        // With names off the stored text is the name itself, so only the other two modes must
        // change it.
        if (mode != NameEncryption::Off) {
          EXPECT_NE(*stored, name);
        }
        EXPECT_EQ(crypt_decrypt_name(*cipher, *stored), name) << static_cast<int>(mode);
      }
    }
  }
  // Off: names are stored as they are.
  auto off = make_cipher(NameEncryption::Off);
  // The result is the bare name: the ".bin" given to the cipher is not added by this function.
  EXPECT_EQ(crypt_encrypt_name(*off, "plain.txt"), "plain.txt");
}

TEST(CryptNames, StandardModeLengthsAndLimits) {
  auto base32 = make_cipher(NameEncryption::Standard, NameEncoding::Base32);
  auto base64 = make_cipher(NameEncryption::Standard, NameEncoding::Base64);
  // Padding is always added: 15 bytes fill one block, 16 need two.
  EXPECT_EQ(crypt_encrypt_name(*base32, std::string(15, 'a'))->size(), 26u);
  // One block is 128 bits, which takes 26 symbols of 5 bits or 22 of 6 bits, rounded up. Two
  // blocks are 256 bits and take 52 or 43.
  EXPECT_EQ(crypt_encrypt_name(*base64, std::string(15, 'a'))->size(), 22u);
  EXPECT_EQ(crypt_encrypt_name(*base32, std::string(16, 'a'))->size(), 52u);
  EXPECT_EQ(crypt_encrypt_name(*base64, std::string(16, 'a'))->size(), 43u);
  // 2047 bytes are the most a name can hold.
  EXPECT_EQ(crypt_encrypt_name(*base32, std::string(2047, 'a'))->size(), 3277u);
  // Padding would bring 2048 bytes to 2064, which is 129 blocks and more than the cipher accepts.
  // One byte less pads to exactly 2048 bytes, or 16384 bits, hence the 3277 symbols above.
  EXPECT_EQ(crypt_encrypt_name(*base32, std::string(2048, 'a')), std::nullopt);
  EXPECT_EQ(crypt_encrypt_name(*base64, std::string(5000, 'a')), std::nullopt);
}

// A name that is not UTF-8 (a Linux file name in another encoding) has no stored form that reads
// back to it: the modes that encode it refuse it, instead of storing a file that listings skip
// or show under another name. The mode off keeps it as it is.
TEST(CryptNames, NamesThatAreNotUtf8) {
  // A lone Latin-1 byte, a valid é followed by a byte that UTF-8 never uses, a lead byte with
  // nothing after it, and a surrogate written as three bytes, which UTF-8 forbids although the
  // pattern looks regular.
  const std::string_view names[] = {"caf\xe9", "caf\xc3\xa9 \xff", "\xc3", "ok\xed\xa0\x80"};
  for (auto mode : {NameEncryption::Standard, NameEncryption::Obfuscate}) {
    for (auto encoding : {NameEncoding::Base32, NameEncoding::Base64}) {
      auto cipher = make_cipher(mode, encoding);
      for (auto name : names) {
        EXPECT_EQ(crypt_encrypt_name(*cipher, name), std::nullopt)
            << static_cast<int>(mode) << " " << name;
      }
    }
  }
  auto off = make_cipher(NameEncryption::Off);
  for (auto name : names) {
    auto stored = crypt_encrypt_name(*off, name);
    ASSERT_TRUE(stored);
    EXPECT_EQ(crypt_decrypt_name(*off, *stored), name);
  }
}

// Stored texts that are not names of the cipher.
TEST(CryptNames, StandardModeRejectsForeignTexts) {
  auto base32 = make_cipher(NameEncryption::Standard, NameEncoding::Base32);
  auto base64 = make_cipher(NameEncryption::Standard, NameEncoding::Base64);
  // Both ciphers are made from the same keys, so blocks sealed with this one can be read by the
  // base64 cipher too. The references point into `base32`, which must stay alive as long as `seal`
  // is used.
  const Eme& eme = base32->name_cipher();
  const auto& tweak = base32->keys().name_tweak;
  // Encrypts a block exactly as given, with no padding or checks of its own, so that a test can
  // store blocks the real encoder would never produce. The block is taken by value because it is
  // encrypted in place.
  auto seal = [&](std::vector<std::uint8_t> block, NameEncoding encoding) {
    EXPECT_TRUE(eme.encrypt(tweak, block, block));
    // A hand-made encoder, so that any block can be stored.
    std::string text;
    const std::string_view alphabet = encoding == NameEncoding::Base32
                                          ? "0123456789abcdefghijklmnopqrstuv"
                                          : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                            "0123456789-_";
    const unsigned bits = encoding == NameEncoding::Base32 ? 5 : 6;
    // `acc` collects bits and `held` counts those not yet written. Fewer than `bits` remain after
    // each byte, so at most 13 are held at once. Older bits shift out at the top or are masked
    // away. In base32 a first byte of ff writes v, the symbol for 31, and leaves three bits.
    std::uint32_t acc = 0;
    unsigned held = 0;
    for (auto b : block) {
      acc = (acc << 8) | b, held += 8;
      while (held >= bits) held -= bits, text += alphabet[(acc >> held) & ((1u << bits) - 1)];
    }
    // A 16-byte block does not divide evenly into symbols. Base32 has 3 bits left after 25 symbols
    // and base64 has 2 after 21. They go to the top of a last symbol whose low bits are zero, the
    // form the decoder insists on.
    if (held) text += alphabet[(acc << (bits - held)) & ((1u << bits) - 1)];
    return text;
  };
  // A valid name first, to prove the hand-made encoder agrees with the codec.
  std::vector<std::uint8_t> good = {'o', 'k'};
  // Two bytes of name need 14 of padding, and each padding byte holds that count.
  good.resize(16, 14);
  EXPECT_EQ(crypt_decrypt_name(*base32, seal(good, NameEncoding::Base32)), "ok");
  EXPECT_EQ(crypt_decrypt_name(*base64, seal(good, NameEncoding::Base64)), "ok");

  // Each block breaks one rule: a pad count of 0, a count of 17 that exceeds the block, a count of
  // 3 where one of the three bytes says 2, and correct padding around a name that is not UTF-8.
  std::vector<std::uint8_t> zero_pad(16, 'a');
  zero_pad[15] = 0;
  std::vector<std::uint8_t> big_pad(16, 17);
  std::vector<std::uint8_t> uneven_pad(16, 'a');
  uneven_pad[15] = 3, uneven_pad[14] = 3, uneven_pad[13] = 2;
  std::vector<std::uint8_t> bad_utf8(16, 14);
  bad_utf8[0] = 0xff, bad_utf8[1] = 'x';
  std::vector<std::uint8_t> whole_pad(16, 16);  // the empty name is never stored padded
  EXPECT_EQ(crypt_decrypt_name(*base32, seal(whole_pad, NameEncoding::Base32)), "");
  for (const auto& block : {zero_pad, big_pad, uneven_pad, bad_utf8}) {
    EXPECT_EQ(crypt_decrypt_name(*base32, seal(block, NameEncoding::Base32)), std::nullopt);
    EXPECT_EQ(crypt_decrypt_name(*base64, seal(block, NameEncoding::Base64)), std::nullopt);
  }

  const std::string too_long(3290, '0');  // 2056 bytes decoded
  // The first five are the stored form of "hello.txt" with one thing changed. Its last symbol 4 is
  // 00100 in bits, and the two lowest carry no data. Changing it to 5 sets one of them, which
  // would give a second spelling of the same name if it were accepted.
  const std::string_view texts[] = {
      "cqk5s00ptd8rvarauufr0safk",     // 25 symbols: an impossible length
      "cqk5s00ptd8rvarauufr0safk5",    // leftover bits not zero
      "cqk5s00ptd8rvarauufr0safkw",    // w is outside the extended-hex alphabet
      "cqk5s00ptd8rvarauufr0saf",      // 15 bytes: not whole blocks
      "cqk5s00ptd8rvarauufr0safk4==",  // padding is not written
      "readme.txt",
      too_long,
  };
  for (auto text : texts) EXPECT_EQ(crypt_decrypt_name(*base32, text), std::nullopt) << text;
  EXPECT_EQ(crypt_decrypt_name(*base64, "ZqheABnrUb+ravefsHFPoQ"), std::nullopt);  // not URL-safe
  // Q is 010000 and R is 010001. Only the top two bits belong to the block, so the R sets a bit
  // that must be zero.
  EXPECT_EQ(crypt_decrypt_name(*base64, "ZqheABnrUb-ravefsHFPoR"), std::nullopt);  // leftover bits
}

TEST(CryptNames, ObfuscationKnownAnswersAndRules) {
  auto cipher = make_cipher(NameEncryption::Obfuscate);
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Hello World!.txt", "203.Ifmmp Xpsme!!.uyu"},
      {"Ünïcödé ☃ 2024", "234.Äu×jÞkÑ ☿ 8680"},
      {"z9Z0~ÿ\u00a0𝄞", "120.R8r9~ÔÕ𝅧"},
  };
  for (const auto& [name, stored] : cases) {
    EXPECT_EQ(crypt_encrypt_name(*cipher, name), stored);
    EXPECT_EQ(crypt_decrypt_name(*cipher, stored), name);
  }
  // "!." stands for a name kept as it is, whatever the key.
  EXPECT_EQ(crypt_decrypt_name(*cipher, "!.As Is"), "As Is");
  // "!" makes the next character literal.
  EXPECT_EQ(crypt_decrypt_name(*cipher, "203.!Ifmmp"), "Iello");
  // The number may carry a sign; only its value counts.
  EXPECT_EQ(crypt_decrypt_name(*cipher, "+203.Ifmmp"), "Hello");
  // Only acceptance is checked here, not the name that comes out.
  EXPECT_TRUE(crypt_decrypt_name(*cipher, "-53.Ifmmp").has_value());
  EXPECT_EQ(crypt_decrypt_name(*cipher, "5."), "");
  // No dot, no number, letters or a blank in the number, a sign without digits, two signs, a
  // number too large for 64 bits, a "!" with nothing after it, and a text that is not UTF-8.
  for (std::string_view bad : {"Hello", ".5abc", "x.abc", "1x.abc", "+.abc", "+-5.abc", "1 .abc",
                               "99999999999999999999.abc", "5.abc!", "5.\xff"}) {
    EXPECT_EQ(crypt_decrypt_name(*cipher, bad), std::nullopt) << bad;
  }
}

// --- contents -----------------------------------------------------------------------------------

TEST(CryptFile, KnownAnswers) {
  auto cipher = make_cipher();
  const std::string_view abc = "abc";
  MemoryReader reader(bytes_of(abc));
  MemoryWriter writer;
  ASSERT_TRUE(crypt_encrypt_stream_with_nonce(*cipher, kKatNonce, reader, writer));
  // 51 bytes in all: 8 of magic, the 24 of the nonce unchanged, a 16-byte tag and 3 of encrypted
  // data.
  EXPECT_EQ(to_hex(writer.bytes),
            "52434c4f4e450000ffff02030405060708090a0b0c0d0e0f1011121314151617d92fe9cb5d5ab2b997e"
            "bd56495492e97392647");
  auto plain = decrypt(*cipher, writer.bytes);
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->begin(), plain->end()), "abc");

  // Several blocks: the nonce is a little-endian counter (ff ff 02 carries into 00 00 03).
  const auto big = byte_pattern(3 * kBlockDataSize + 5);
  // 1000 does not divide the block size, so a block ends in the middle of a read. The encryption
  // must gather full blocks, or the digest below would not match.
  MemoryReader big_reader(big, 1000);
  MemoryWriter big_writer;
  ASSERT_TRUE(crypt_encrypt_stream_with_nonce(*cipher, kKatNonce, big_reader, big_writer));
  // 196613 plain bytes, 32 of header and a 16-byte tag for each of the four blocks.
  EXPECT_EQ(big_writer.bytes.size(), 196709u);
  EXPECT_EQ(sha256_hex(big_writer.bytes),
            "00ea6772f3d5e92df25037039f7482ee29659fab733b52b4afa18f0771fd6bef");
}

TEST(CryptFile, RoundTripsAndLayout) {
  auto cipher = make_cipher();
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kBlockDataSize - 1, kBlockDataSize,
                           kBlockDataSize + 1, std::size_t{5 * 1024 * 1024 + 123}}) {
    // The sizes include an empty file, which is stored as a header alone, and both neighbours of a
    // full block. The stored size must give back the plain size without the file being read.
    const auto plain = byte_pattern(size);
    const auto stored = encrypt(*cipher, plain);
    ASSERT_EQ(stored.size(), crypt_encrypted_size(size)) << size;
    EXPECT_TRUE(std::equal(kFileMagic.begin(), kFileMagic.end(), stored.begin()));
    EXPECT_EQ(crypt_plain_size(stored.size()), size);
    auto back = decrypt(*cipher, stored, size);
    // The message is evaluated only if the check fails, so `error()` is not called on a good
    // result.
    ASSERT_TRUE(back) << size << ": " << back.error().message;
    EXPECT_TRUE(*back == plain) << size;
  }
  // Every encryption draws a new nonce.
  const auto one = encrypt(*cipher, byte_pattern(10));
  const auto two = encrypt(*cipher, byte_pattern(10));
  // Bytes 8 to 31 hold the nonce. The plain texts are equal, so a difference there comes from the
  // draw alone.
  EXPECT_FALSE(std::equal(one.begin() + 8, one.begin() + 32, two.begin() + 8));
}

TEST(CryptFile, BadInputGivesClearErrors) {
  auto cipher = make_cipher();
  const auto plain = byte_pattern(2 * kBlockDataSize + 100);
  const auto stored = encrypt(*cipher, plain);
  // The cuts are views into `stored`, not copies, so `stored` must remain unchanged while the
  // table is in use.
  auto cut = [&](std::size_t size) { return std::span(stored).first(size); };
  auto other_keys = crypt_derive_keys("wrong", "");
  ASSERT_TRUE(other_keys);
  auto wrong = make_cipher(NameEncryption::Standard, NameEncoding::Base32, *other_keys);
  auto damaged = stored;
  // Flips one bit inside the second stored block. The first one still passes its check, so the
  // error has to be noticed in the middle of the stream.
  damaged[kFileHeaderSize + kStoredBlockSize + 500] ^= 0x01;
  auto foreign = byte_pattern(1000);
  std::vector<std::uint8_t> bad_magic = stored;
  // Byte 6 of the magic is zero in a valid file. All the rest is intact, so the whole magic must
  // be compared and not just its first bytes.
  bad_magic[6] = 1;

  // A wrong key and a damaged block both show up as a tag that does not fit, so they share a
  // message. Fewer than 32 bytes cannot hold a header and count as not encrypted. After a valid
  // header, 8 bytes are too few for a tag and 16 are a tag without data, and both count as cut
  // short. The last two cases contain nothing invalid, so only the known size exposes them.
  struct Case {
    const char* what;
    const CryptCipher& cipher;
    std::span<const std::uint8_t> data;
    std::optional<std::uint64_t> expected;
    std::string_view message;
  } cases[] = {
      {"wrong password", *wrong, stored, std::nullopt, kBadPasswordMessage},
      {"damaged block", *cipher, damaged, std::nullopt, kBadPasswordMessage},
      {"foreign file", *cipher, foreign, std::nullopt, kNotEncryptedMessage},
      {"bad magic", *cipher, bad_magic, std::nullopt, kNotEncryptedMessage},
      {"short header", *cipher, cut(31), std::nullopt, kNotEncryptedMessage},
      {"empty", *cipher, cut(0), std::nullopt, kNotEncryptedMessage},
      {"cut inside a block", *cipher, cut(kFileHeaderSize + 1000), std::nullopt,
       kBadPasswordMessage},
      {"tag only", *cipher, cut(kFileHeaderSize + kStoredBlockSize + 16), std::nullopt,
       kCutShortMessage},
      {"eight bytes", *cipher, cut(40), std::nullopt, kCutShortMessage},
      {"cut at a block boundary", *cipher, cut(kFileHeaderSize + kStoredBlockSize), plain.size(),
       kCutShortMessage},
      {"header alone", *cipher, cut(kFileHeaderSize), plain.size(), kCutShortMessage},
  };
  for (const auto& c : cases) {
    auto result = decrypt(c.cipher, c.data, c.expected);
    ASSERT_FALSE(result) << c.what;
    // Faults in the data have a kind of their own, apart from the `Io` of a failed read or write.
    EXPECT_EQ(result.error().kind, CryptIoError::Kind::InvalidData) << c.what;
    EXPECT_EQ(result.error().message, c.message) << c.what;
  }
  // Without a known size a cut at a block boundary cannot be told from a shorter file.
  auto boundary = decrypt(*cipher, cut(kFileHeaderSize + kStoredBlockSize));
  ASSERT_TRUE(boundary);
  EXPECT_EQ(boundary->size(), kBlockDataSize);
}

// The failing ends return errors with known texts, and the stream functions must hand them on
// unchanged, whichever side fails.
TEST(CryptFile, ReadAndWriteErrorsPassThrough) {
  struct FailingReader : CryptReader {
    std::expected<std::size_t, CryptIoError> read(std::span<std::uint8_t>) override {
      return std::unexpected(CryptIoError{CryptIoError::Kind::Io, "Input/output error"});
    }
  } failing_reader;
  struct FailingWriter : CryptWriter {
    std::expected<void, CryptIoError> write(std::span<const std::uint8_t>) override {
      return std::unexpected(CryptIoError{CryptIoError::Kind::Io, "No space left on device"});
    }
  } failing_writer;
  auto cipher = make_cipher();
  MemoryWriter sink;
  auto enc = crypt_encrypt_stream(*cipher, failing_reader, sink);
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().message, "Input/output error");

  const auto plain = byte_pattern(10);
  MemoryReader source(plain);
  auto enc2 = crypt_encrypt_stream(*cipher, source, failing_writer);
  ASSERT_FALSE(enc2);
  EXPECT_EQ(enc2.error().message, "No space left on device");

  // The stored data is valid, so the write is the only thing that can fail, and the kind must stay
  // `Io` and not turn into `InvalidData`.
  const auto stored = encrypt(*cipher, plain);
  MemoryReader stored_source(stored);
  auto dec = crypt_decrypt_stream(*cipher, stored_source, failing_writer);
  ASSERT_FALSE(dec);
  EXPECT_EQ(dec.error().kind, CryptIoError::Kind::Io);
  EXPECT_EQ(dec.error().message, "No space left on device");
}

// The stored size is 32 bytes of header, the data, and 16 bytes for each block begun. One byte
// past a full block therefore costs a second tag: 65537 + 32 + 2 * 16 = 65601.
TEST(CryptFile, SizeArithmetic) {
  const std::pair<std::uint64_t, std::uint64_t> plain_to_stored[] = {
      {0, 32}, {1, 49}, {65535, 65583}, {65536, 65584}, {65537, 65601}, {131072, 131136}};
  for (auto [plain, stored] : plain_to_stored) {
    EXPECT_EQ(crypt_encrypted_size(plain), stored) << plain;
    EXPECT_EQ(crypt_plain_size(stored), plain) << stored;
  }
  // These sizes end inside the header, inside a tag, or right after a tag with no data. For
  // example, 48 is a header and a bare tag, and 65584 + 16 is a full block followed by one.
  for (std::uint64_t impossible : {0, 31, 33, 40, 48, 65584 + 1, 65584 + 16}) {
    EXPECT_EQ(crypt_plain_size(impossible), std::nullopt) << impossible;
  }
  // The odd step reaches a different place in the block each time, and it covers 65 sizes from 0
  // to 261952.
  for (std::uint64_t s = 0; s < 4 * kBlockDataSize; s += 4093) {
    EXPECT_EQ(crypt_plain_size(crypt_encrypted_size(s)), s);
  }
}

}  // namespace
}  // namespace quillon::engine::crypt
