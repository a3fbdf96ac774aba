// The Internxt backend's pure pieces: the salted texts, the content cipher at any offset and the
// content hash against tests/cloud/e2e_drives_kat.py (hashlib, cryptography) and `openssl enc`;
// base URLs, ids, names, times and listing items.
#include <gtest/gtest.h>

#include "engine/cloud/internxt/backend.hpp"
#include "engine/crypto/digest.hpp"

namespace quillon::engine::cloud::internxt {
namespace {

using crypto::Bytes;
using crypto::ByteView;
using nlohmann::json;

// A literal that doesn't decode becomes empty bytes, so a typo shows up as a failed comparison and
// not as a crash.
Bytes hex(std::string_view text) { return crypto::hex_decode(text).value_or(Bytes{}); }

// 64 hex digits, so 32 bytes. The sign-in test of the service expects this same key from the fake
// account, which ties the cipher checked here to the key a real sign-in derives.
constexpr const char* kBucketKey =
    "2b9203fdd428ca17a844410a86d282df06f6cfdf29e70d9ddf502ff9078c4737";

TEST(InternxtKeys, SaltedTextsOfTheSignIn) {
  // "Salted__", the salt 08..0f and the cipher text of `openssl enc -aes-256-cbc -md md5
  // -S 08090a0b0c0d0e0f -pass pass:QUILLONTEST12345` over "0a1b2c3d4e5f".
  const std::string sealed = "53616c7465645f5f08090a0b0c0d0e0f94601290e10e5760d2ed12d267766fd7";
  const std::string upper = "53616C7465645F5F08090A0B0C0D0E0F94601290E10E5760D2ED12D267766FD7";
  // Upper-case hex and white space around the text must not matter. The sealed text is 32 bytes: 8
  // of "Salted__", 8 of salt and one 16-byte cipher block.
  for (const std::string& text : {sealed, upper, " " + sealed + "\n"}) {
    EXPECT_EQ(decrypt_salted_aes_text(text, "QUILLONTEST12345"), "0a1b2c3d4e5f") << text;
  }
  // In order: an odd count of digits (63), a header and salt with no cipher block after them,
  // digits that aren't hex, and a first byte that is 00 where "Salted__" has 53.
  for (const std::string& bad : {sealed.substr(1), sealed.substr(0, 32), sealed + "zz",
                                 std::string("00") + sealed.substr(2)}) {
    EXPECT_FALSE(decrypt_salted_aes_text(bad, "QUILLONTEST12345").has_value()) << bad;
  }
  // One character of the password differs. CBC carries no authentication tag, so a wrong password
  // shows only in what the text decrypts to; the fixed salt and text give the same outcome on each
  // run.
  EXPECT_FALSE(decrypt_salted_aes_text(sealed, "QUILLONTEST12346").has_value());
  // A text sealed here opens again; its 64 hex digits always make 80 bytes of cipher text.
  const std::string hash(64, 'a');
  const std::string made = encrypt_salted_aes_text(hash, "secret");
  // 64 characters are padded to 80 bytes, the magic and the salt add 16, and 96 bytes are 192 hex
  // digits.
  EXPECT_EQ(made.size(), 192u);
  EXPECT_EQ(decrypt_salted_aes_text(made, "secret"), hash);
}

TEST(InternxtKeys, TheContentCipherAtAnyOffsetAndItsHash) {
  const Bytes bucket_key = hex(kBucketKey);
  Bytes index(32);
  // The counter starts from the first 16 bytes of the index, which the carry check at the end of
  // this test relies on.
  for (int i = 0; i < 32; ++i) index[i] = static_cast<std::uint8_t>(i);
  // 100 bytes are six whole 16-byte blocks and 4 bytes more, so a partial last block is covered
  // too.
  Bytes plain(100);
  for (int i = 0; i < 100; ++i) plain[i] = static_cast<std::uint8_t>(i % 251);
  const Bytes want =
      hex("7dd2a3809f5bd02ec10d53263269848a29143a36cde61ee08815e870150ca3c38bc7c4e0c99785751072178d"
          "292ae29018395433c1adcc57c141cf5bc8f3b58ba8f7fa2406a3cadb27e4f0331d4f382f310d83b4c05aff11"
          "a1b90f5705b69ee158569d75");
  // The cipher works in place, so it gets a copy; the loop below still needs the plain bytes.
  Bytes whole = plain;
  ASSERT_TRUE(internxt_file_cipher(bucket_key, index, 0).apply(whole));
  EXPECT_EQ(whole, want);
  // From any byte on, odd ones included, the keystream is the one of a pass from the start.
  for (const std::uint64_t offset : {1u, 7u, 16u, 37u, 99u}) {
    Bytes tail(plain.begin() + static_cast<long>(offset), plain.end());
    ASSERT_TRUE(internxt_file_cipher(bucket_key, index, offset).apply(tail));
    EXPECT_EQ(tail, Bytes(want.begin() + static_cast<long>(offset), want.end())) << offset;
  }
  // The hash is taken over the cipher text, by way of its SHA-256, and not over the plain bytes. A
  // download can therefore be checked against it without decrypting first.
  EXPECT_EQ(internxt_content_hash(crypto::sha256(ByteView(want))),
            "9a61d3496f47e56c72404cb94a210573ef95a8c2");

  // A counter of all ones carries across the whole 128 bits: block 1 uses counter zero.
  Bytes ff_index(32, 0);
  std::fill(ff_index.begin(), ff_index.begin() + 16, 0xff);
  // Encrypting zeros gives the bare keystream. Offset 16 asks for the block after ff..ff; a carry
  // that stopped at 32 or 64 bits would leave ff in the upper bytes and give another block.
  Bytes second(16, 0);
  ASSERT_TRUE(internxt_file_cipher(bucket_key, ff_index, 16).apply(second));
  EXPECT_EQ(crypto::hex_lower(second), "426a3549df3b57755738fcad55f57259");
}

TEST(InternxtParts, BaseUrlsIdsNamesAndTimes) {
  const std::tuple<std::string, std::uint16_t, std::string> urls[] = {
      {"GATEWAY.Internxt.COM", 21, "https://gateway.internxt.com"},
      {"", 0, "https://gateway.internxt.com"},
      {"https://gateway.internxt.com", 443, "https://gateway.internxt.com"},
      {"http://10.0.0.5/", 8080, "http://10.0.0.5:8080"},
      {"10.0.0.5", 443, "https://10.0.0.5"},
  };
  // The host is lower-cased, an empty one means the public gateway, and https is assumed when no
  // scheme is given. The default 443 is left out of the URL, while 8080 on an http host is kept
  // and the trailing slash goes.
  for (const auto& [host, port, want] : urls)
    EXPECT_EQ(internxt_base_url(host, port), want) << host;

  // Ids end up in request paths, so the accepted form is narrow: letters, digits, "-" and "_",
  // from 1 to 128 characters.
  for (const auto& [id, valid] :
       std::vector<std::pair<std::string, bool>>{{"a-b_C9", true},
                                                 {"", false},
                                                 {"a.b", false},
                                                 {"a b", false},
                                                 {std::string(128, 'x'), true},
                                                 {std::string(129, 'x'), false}}) {
    EXPECT_EQ(internxt_is_valid_id(id), valid) << id;
  }
  using Split = std::pair<std::string, std::string>;
  // The split is at the last dot, and the dot belongs to neither half. A dot in first place starts
  // a name and not a type, so ".profile" stays whole.
  EXPECT_EQ(internxt_split_name("a.tar.gz"), (Split{"a.tar", "gz"}));
  EXPECT_EQ(internxt_split_name("name."), (Split{"name", ""}));
  EXPECT_EQ(internxt_split_name(".profile"), (Split{".profile", ""}));
  EXPECT_EQ(internxt_split_name("README"), (Split{"README", ""}));

  constexpr std::uint64_t kMiB = 1'048'576;
  // Below 100 MiB a file goes in one piece. From there on the counts agree with parts of 30 MiB,
  // rounded up: 100 / 30 gives 4, and one byte more than 120 MiB needs a fifth part.
  EXPECT_EQ(internxt_part_count(100 * kMiB - 1), 1u);
  EXPECT_EQ(internxt_part_count(100 * kMiB), 4u);
  EXPECT_EQ(internxt_part_count(120 * kMiB + 1), 5u);

  const auto time = core::FileTime(std::chrono::milliseconds(1'714'566'896'789));
  // The text is in UTC with three digits of milliseconds, here the 789 at the end of the count.
  EXPECT_EQ(internxt_time_text(time), "2024-05-01T12:34:56.789Z");
}

TEST(InternxtParts, ListingItemsAreLiveAndHaveIds) {
  // Starts from a valid file item and lets the case overwrite or add members, so that one thing
  // differs from an item known to be read.
  const auto file = [](json extra) {
    json item = {{"uuid", "u1"}, {"plainName", "report"}, {"type", "pdf"}, {"size", 3}};
    item.update(extra);
    return internxt_read_item(item, false);
  };
  ASSERT_TRUE(file(json::object()).has_value());
  EXPECT_EQ(file(json::object())->name, "report.pdf");
  // Without a type there must be no dot at the end of the name either.
  EXPECT_EQ(file({{"type", nullptr}})->name, "report");
  EXPECT_EQ(file({{"type", ""}})->name, "report");
  // A status that is no string and a "deleted" that is no boolean don't count as marks of a
  // removed item, so the file stays in the listing.
  EXPECT_TRUE(file({{"status", 7}}).has_value());
  EXPECT_TRUE(file({{"deleted", "true"}}).has_value());
  const json left_out[] = {
      {{"status", "TRASHED"}}, {{"deleted", true}}, {{"removed", true}},
      {{"uuid", ""}},          {{"uuid", "a.b"}},   {{"uuid", std::string(129, 'u')}},
      {{"plainName", 5}},
  };
  // A removed item, an unusable id or a name that is no string drops the item whole; no
  // half-filled entry comes out.
  for (const json& extra : left_out) EXPECT_FALSE(file(extra).has_value()) << extra;

  // The rule of every size; what it cannot read is no size, never 0 bytes.
  const std::pair<json, std::optional<std::uint64_t>> sizes[] = {
      {"1024", 1024},
      {1024, 1024},
      {"0", 0},
      {0, 0},
      {"1.5e3", 1500},
      {" 1024 ", std::nullopt},
      {"+7", std::nullopt},
      {"-7", std::nullopt},
      {"12a", std::nullopt},
      {3.5, std::nullopt},
      {"99999999999999999999", std::nullopt},
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
  };
  // Text and numbers follow one rule: the value must be whole and fit 64 bits. "1.5e3" is 1500 and
  // passes, 3.5 isn't whole, and twenty nines exceed 18446744073709551615. Signs and surrounding
  // spaces are refused, not trimmed.
  for (const auto& [size, want] : sizes) {
    EXPECT_EQ(internxt_read_size(json{{"size", size}}), want) << size;
  }
  // A modification time that does not parse gives none, updatedAt or not.
  const auto dated = internxt_read_item(json{{"uuid", "f"},
                                             {"plainName", "d"},
                                             {"modificationTime", "soon"},
                                             {"updatedAt", "2024-05-01T12:34:56Z"}},
                                        true);
  ASSERT_TRUE(dated.has_value());
  EXPECT_FALSE(dated->modified.has_value());
  // The order of the items is kept, so entry 0 is the folder, which has no size, and entry 1 is
  // the file of 3 bytes.
  const auto entries = internxt_items_to_entries({*dated, *file(json::object())});
  EXPECT_TRUE(entries[0].is_dir);
  EXPECT_FALSE(entries[0].size.has_value());
  EXPECT_EQ(entries[1].size, 3u);
}

}  // namespace
}  // namespace quillon::engine::cloud::internxt
