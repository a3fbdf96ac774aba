// The Filen backend's pure pieces: the password derivations, master keys, the three metadata
// forms, name hashes, file keys and the chunk cipher against tests/cloud/e2e_drives_kat.py
// (hashlib, argon2, cryptography); the endpoints of a site, search tokens, MIME types, numbers
// and times of the replies, and listing items read into entries.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "engine/cloud/filen/backend.hpp"
#include "engine/crypto/bytes.hpp"

namespace quillon::engine::cloud::filen {
namespace {

using crypto::bytes_of;
using crypto::hex_lower;
using nlohmann::json;

// Text that isn't hex becomes empty bytes, so a slip in a test vector shows up as a failed
// comparison further down.
Bytes hex(std::string_view text) { return crypto::hex_decode(text).value_or(Bytes{}); }
// Takes any container of bytes with data() and size(), since keys, digests and buffers come in
// different types here.
template <class C>
std::string hex_of(const C& bytes) {
  return hex_lower(ByteView(bytes.data(), bytes.size()));
}

// The password and the master key belong together: the second is what version 2 derives from the
// first with the salt used below. The metadata tests take the same master key as their input.
constexpr const char* kPassword = "correct horse battery";
constexpr const char* kMasterKey =
    "7a107121d200a6a36acd3a95953b7636c87f905239a6ab10854b53758cb716c2";
constexpr const char* kIndexKey =
    "d10f183a4c3c86085b1393c843e2ef85c5e6515288c1fcb14ebd218d160177b1";

TEST(FilenKeys, PasswordDerivationsOfBothAuthVersions) {
  // One derivation gives two separate results: the master key stays with the client to open
  // metadata, and the login password is what stands in for the user's own one.
  const auto v2 = filen_derive_password_v2(kPassword, "filen-salt-0123456789");
  EXPECT_EQ(v2.master_key.view(), kMasterKey);
  EXPECT_EQ(v2.login_password,
            "2fc79687d30695e2983baafc836b8db33b142b01d2b96f9b1e27b4f28569e80e4d7493594862b445252a"
            "ce2d767cd1d5e0eb0b096f04d77a0201593349751be8");
  // Argon2id with Filen's parameters, against python3-argon2.
  const auto v3 = filen_derive_password_v3(kPassword, "a053b6b38025d193c7984f6a9af5b51e");
  // The result is optional because the salt is decoded from hex first, and that step can fail.
  ASSERT_TRUE(v3.has_value());
  EXPECT_EQ(hex_of(v3->key_encryption_key),
            "90a4cb4570cb6ab19236393fbc8b7e6f174f3de8ce0255cd84068cd0a68622a6");
  EXPECT_EQ(v3->login_password, "89caddd75a1b316736e336ce0b05177592366a06509bef799e5cc9fd171fbaf8");
  // A salt that is not hex, of odd length, or shorter than Argon2 takes.
  for (const char* salt : {"a0b1c2d3e4f506172", "zz", "a0b1c2d3e4f5", ""}) {
    EXPECT_FALSE(filen_derive_password_v3(kPassword, salt).has_value()) << salt;
  }
}

TEST(FilenKeys, MetadataInEachOfItsForms) {
  // The key that fits is put second, so decryption has to carry on after the first one fails.
  FilenKeyring keys;
  keys.master_keys.push_back(filen_master_key_new("another key"));
  keys.master_keys.push_back(filen_master_key_new(kMasterKey));
  EXPECT_EQ(hex_of(keys.master_keys[1].derived_key),
            "23344cd7d1c1d343a8d8da60a05fbc37b81df07cad5b9ae3a062e2dfa5dce3a8");
  // Each form decrypts with the key that opens it, whichever place it has in the list.
  const std::string v2 = "002abcdefghijkl1i+htnGnYJ+XlVJOeJlUaKa6Sq2DshBHVBMG4+n3ADU=";
  const std::string salted = "U2FsdGVkX18BAgMEBQYHCOtaU/CpgyNjvwxiLfQYvB1JZOa0Ag5oJKQX16L0lTte";
  const std::string v3 = "0036465666768696a6b6c6d6e6fMzmwBxSMdKQcAHGcohFIgCT1YF3b15nPqA9rmQeEugg=";
  EXPECT_EQ(filen_decrypt_metadata(keys, v2), R"({"name":"a.txt"})");
  EXPECT_EQ(filen_decrypt_metadata(keys, salted), R"({"name":"c.txt"})");
  // With a given IV the encryption has just one possible result, so it can be compared with the
  // whole known text.
  EXPECT_EQ(
      filen_encrypt_v2(keys.master_keys[1].derived_key, "abcdefghijkl", R"({"name":"a.txt"})"), v2);
  // "003" needs the DEK, whatever master keys there are.
  EXPECT_FALSE(filen_decrypt_metadata(keys, v3).has_value());
  Bytes dek(32);
  for (int i = 0; i < 32; ++i) dek[i] = static_cast<std::uint8_t>(i);
  keys.dek = SecretBytes(dek.begin(), dek.end());
  EXPECT_EQ(filen_decrypt_metadata(keys, v3), R"({"name":"b.txt"})");
  // With a DEK new metadata is always "003", and reads back.
  const auto sealed = filen_encrypt_metadata(keys, "{}");
  ASSERT_TRUE(sealed.has_value());
  EXPECT_TRUE(sealed->starts_with("003"));
  EXPECT_EQ(filen_decrypt_metadata(keys, *sealed), "{}");

  // The keyring holds both master keys and the DEK by now, so these fail because of the text and
  // not for want of a key. The third one stays valid base64 of the same length, and only its last
  // bytes differ.
  for (const std::string& bad : {
           std::string("002") + "abcdefghijk",      // too short
           std::string("002abcdefghijkl") + "***",  // not base64
           v2.substr(0, v2.size() - 4) + "AAA=",    // tag fails
           std::string("004") + v2.substr(3),       // no such form
           std::string("U2FsdGVk"),                 // salted form without its body
       }) {
    EXPECT_FALSE(filen_decrypt_metadata(keys, bad).has_value()) << bad;
  }
  // With no key at all there must be no result, never the metadata unencrypted.
  EXPECT_FALSE(filen_encrypt_metadata(FilenKeyring{}, "{}").has_value());
}

TEST(FilenKeys, NameHashesFileKeysAndChunks) {
  FilenKeyring keys;
  keys.auth_version = 2;
  EXPECT_EQ(filen_hash_name(keys, "Report 2024.PDF"), "f2075039bb084e5465936c62d85c29da2e4a23f9");
  // The name is lower-cased before it is hashed, so names that differ only in case get the same
  // hash.
  EXPECT_EQ(filen_hash_name(keys, "report 2024.pdf"), filen_hash_name(keys, "REPORT 2024.PDF"));
  // Auth version 3 without the key keeps the SHA-1 form; with it, HMAC-SHA256.
  keys.auth_version = 3;
  // 40 hex digits are the 20 bytes of SHA-1; the HMAC-SHA256 further down gives 64.
  EXPECT_EQ(filen_hash_name(keys, "Report 2024.PDF").size(), 40u);
  const Bytes index_key = hex(kIndexKey);
  keys.hmac_key = SecretBytes(index_key.begin(), index_key.end());
  EXPECT_EQ(filen_hash_name(keys, "Report 2024.PDF"),
            "b4705a0151513452ded315ab214de4c84695b646f5551b41985d2ace0f622dbe");

  const std::string key_text = "0123456789abcdefghijklmnopqrstuv";
  EXPECT_EQ(hex_of(filen_master_key_new(key_text).derived_key),
            "1a4b3103af99da25074489da5fc78d6242ab39f327947b99ad75d7bf8bd0985a");
  // A chunk is the nonce, the ciphertext and the tag in a row: 12 + 6 + 16 = 34 bytes for the six
  // characters of "chunk!".
  const Bytes chunk = hex("000102030405060708090a0babfb5752c067fdea062fe5a42a0a472159264b5ee7bc");
  const auto key = filen_parse_file_key(key_text);
  ASSERT_TRUE(key.has_value());
  const auto plain =
      filen_aes_gcm_decrypt(*key, ByteView(chunk).first(12), ByteView(chunk).subspan(12));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(crypto::text_of(*plain), "chunk!");
  Bytes tampered = chunk;
  // Byte 14 is the third byte of the ciphertext. One flipped bit there must give no plain text at
  // all, not five good characters and a bad one.
  tampered[14] ^= 1;
  EXPECT_FALSE(
      filen_aes_gcm_decrypt(*key, ByteView(tampered).first(12), ByteView(tampered).subspan(12)));
  // The same bytes split one too early: a nonce of 11 bytes is refused.
  EXPECT_FALSE(filen_aes_gcm_decrypt(*key, ByteView(chunk).first(11), ByteView(chunk).subspan(11)));

  // 32 characters are the key as they stand, even when they are hex digits; 64 hex digits in
  // either case are decoded; other lengths are no key.
  const std::string hex32(32, 'a');
  EXPECT_EQ(crypto::text_of(*filen_parse_file_key(hex32)), hex32);
  EXPECT_EQ(hex_of(*filen_parse_file_key(std::string(64, 'A'))), std::string(64, 'a'));
  // The last entry has the right length of 64 but ends in "g", so length alone doesn't make a key.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(40, 'a'),
                                 std::string(63, 'a') + "g"}) {
    EXPECT_FALSE(filen_parse_file_key(bad).has_value()) << bad.size();
  }
}

TEST(FilenKeys, RandomIdsAndIvTexts) {
  // The fixed "4" is the UUID's version and [89ab] its variant; the other digits are free.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = filen_random_uuid();
    EXPECT_TRUE(std::regex_match(id, uuid)) << id;
    seen.insert(id);
    const std::string iv = filen_random_iv_text();
    EXPECT_TRUE(std::regex_match(iv, std::regex("[A-Za-z0-9]{12}"))) << iv;
  }
  // A set keeps one copy of each text, so 64 entries mean that no ID came twice.
  EXPECT_EQ(seen.size(), 64u);
  // Dots are fine inside an ID, but "." and ".." alone are not, nor is a slash. The longest ID
  // allowed has 128 characters.
  for (const auto& [id, valid] :
       std::vector<std::pair<std::string, bool>>{{"a-b_c.d", true},
                                                 {"", false},
                                                 {".", false},
                                                 {"..", false},
                                                 {"a/b", false},
                                                 {std::string(128, 'x'), true},
                                                 {std::string(129, 'x'), false}}) {
    EXPECT_EQ(filen_is_valid_id(id), valid) << id;
  }
}

TEST(FilenParts, EndpointsOfASite) {
  const struct {
    std::string host;
    std::uint16_t port;
    FilenEndpoints want;
  } cases[] = {
      {"  ", 21, {"https://gateway.filen.io", "https://ingest.filen.io", "https://egest.filen.io"}},
      {"gateway.filen.io",
       443,
       {"https://gateway.filen.io", "https://ingest.filen.io", "https://egest.filen.io"}},
      {"https://gateway.filen.io",
       443,
       {"https://gateway.filen.io", "https://gateway.filen.io", "https://gateway.filen.io"}},
      {"https://files.example.org//",
       8443,
       {"https://files.example.org:8443", "https://files.example.org:8443",
        "https://files.example.org:8443"}},
      {"http://10.0.0.5/", 80, {"http://10.0.0.5", "http://10.0.0.5", "http://10.0.0.5"}},
      {"10.0.0.5", 443, {"https://10.0.0.5", "https://10.0.0.5", "https://10.0.0.5"}},
  };
  for (const auto& c : cases) EXPECT_EQ(filen_endpoints(c.host, c.port), c.want) << c.host;
}

TEST(FilenParts, SearchTokensOfAName) {
  using Tokens = std::vector<std::string>;
  EXPECT_EQ(filen_search_tokens("Ab"), Tokens{"ab"});
  // The runs of two are "ab" and "bc", and the whole name is added; sorting puts "abc" between
  // them.
  EXPECT_EQ(filen_search_tokens("abc"), (Tokens{"ab", "abc", "bc"}));
  EXPECT_EQ(filen_search_tokens("  ABC \t"), filen_search_tokens("abc"));
  // Too short for a run of two, so the name itself is the only token.
  EXPECT_EQ(filen_search_tokens("x"), Tokens{"x"});
  // U+3000 is the wide space of East Asian text, and it is trimmed like the ASCII one.
  EXPECT_TRUE(filen_search_tokens(" \u3000 ").empty());
  // Ten characters: the whole name and the runs of 2 to 8, never 9.
  const auto ten = filen_search_tokens("abcdefghij");
  // A name of 10 characters has 10 - n + 1 runs of length n: 9 runs of two, down to 3 runs of
  // eight. With the whole name that makes 43.
  EXPECT_EQ(ten.size(), 1u + 9 + 8 + 7 + 6 + 5 + 4 + 3);
  EXPECT_EQ(std::count(ten.begin(), ten.end(), "abcdefghi"), 0);
  EXPECT_TRUE(std::is_sorted(ten.begin(), ten.end()));
  // Characters, not bytes; lower-cased by Unicode; sorted by UTF-8 bytes.
  EXPECT_EQ(filen_search_tokens("ÄÖ"), Tokens{"äö"});
  EXPECT_EQ(filen_search_tokens("zÄ"), (Tokens{"zä"}));
  // A long name keeps the 4096 tokens that sort first.
  std::string long_name;
  // A small generator with a fixed start gives the same name on every run; its unsigned arithmetic
  // wraps by definition. 700 letters have 4872 runs of 2 to 8, and though some short ones repeat,
  // enough differ to go past the limit.
  std::uint32_t state = 1;
  for (int i = 0; i < 700; ++i) {
    state = state * 1103515245u + 12345u;
    long_name += static_cast<char>('a' + (state >> 16) % 26);
  }
  const auto many = filen_search_tokens(long_name);
  EXPECT_EQ(many.size(), 4096u);
  EXPECT_TRUE(std::is_sorted(many.begin(), many.end()));
}

TEST(FilenParts, MimeTypesByExtension) {
  // Only the text after the last dot counts, in any case, so "archive.tar.gz" is judged by "gz".
  // ".txt" has nothing before its dot and still counts as having that extension. What isn't known
  // becomes application/octet-stream.
  const std::pair<const char*, const char*> cases[] = {
      {"REPORT.PDF", "application/pdf"},
      {"archive.tar.gz", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {".txt", "text/plain"},
      {"notes.md", "text/plain"},
      {"a.JPEG", "image/jpeg"},
      {"clip.mp4", "video/mp4"},
      {"x.svg", "image/svg+xml"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(filen_mime_type(name), type) << name;
}

TEST(FilenParts, NumbersAndTimesOfReplies) {
  // Fractions are cut towards zero, so -3.7 gives -3. Numbers written as text may have spaces or
  // an exponent, but not trailing letters. Values too large are held at INT64_MAX, since
  // converting them directly would be undefined or wrap. A null or a boolean is no number.
  const std::pair<json, std::optional<std::int64_t>> numbers[] = {
      {json(12), 12},
      {json(12.9), 12},
      {json(-3.7), -3},
      {json(" 42 "), 42},
      {json("1e3"), 1000},
      {json("12a"), std::nullopt},
      {json(18446744073709551615ull), INT64_MAX},
      {json(1e30), INT64_MAX},
      {json(nullptr), std::nullopt},
      {json(true), std::nullopt},
  };
  for (const auto& [value, want] : numbers) EXPECT_EQ(filen_json_integer(value), want) << value;

  // The reference time is fixed, so whether a number is read as seconds or milliseconds doesn't
  // depend on the day the test runs.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'750'000'000));
  const auto seconds = filen_time_from_number(1'700'000'000, now);
  const auto millis = filen_time_from_number(1'700'000'000'123, now);
  ASSERT_TRUE(seconds && millis);
  EXPECT_EQ(*millis - *seconds, std::chrono::milliseconds(123));
  // The current moment in seconds reads as seconds.
  EXPECT_EQ(filen_time_from_number(1'750'000'000, now),
            core::FileTime(std::chrono::seconds(1'750'000'000)));
  // About 9.2e15 is too far off to be a time in either unit, so there is none rather than an
  // overflow.
  EXPECT_FALSE(filen_time_from_number(INT64_MAX / 1000, now).has_value());
}

TEST(FilenParts, ListingItemsReadThroughTheirMetadata) {
  FilenKeyring keys;
  keys.master_keys.push_back(filen_master_key_new(kMasterKey));
  const auto& key = keys.master_keys[0].derived_key;
  const auto sealed = [&](const json& metadata) {
    return filen_encrypt_v2(key, "abcdefghijkl", metadata.dump());
  };
  const json base = {{"name", "a.txt"}, {"size", " 12 "}, {"key", "k"}, {"lastModified", 0}};
  // Builds an item as the service sends it, with the metadata sealed. The extra fields are merged
  // last and so replace the defaults, as with the version just below.
  auto item = [&](json metadata, json extra = json::object()) {
    json out = {{"uuid", "u1"}, {"metadata", sealed(metadata)}, {"version", 2}};
    out.update(extra);
    return out;
  };
  auto file = filen_read_file_entry(keys, item(base, {{"version", 2.0}}));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->size, 12);
  EXPECT_FALSE(file->last_modified.has_value());  // 0 is no time
  EXPECT_FALSE(file->version.has_value());        // 2.0 is no integer
  EXPECT_EQ(file->metadata, base);
  json sizeless = base;
  sizeless.erase("size");
  // The metadata has no size, so the item's own field is used, and a negative one there becomes 0.
  // With neither present, as in the next check, the file is refused.
  EXPECT_EQ(filen_read_file_entry(keys, item(sizeless, {{"size", "-5"}}))->size, 0);
  EXPECT_FALSE(filen_read_file_entry(keys, item(sizeless)).has_value());
  json keyless = base;
  keyless.erase("key");
  // Without its key a file's content could not be decrypted, so it yields no entry.
  EXPECT_FALSE(filen_read_file_entry(keys, item(keyless)).has_value());
  EXPECT_FALSE(filen_read_file_entry(keys, json{{"uuid", "u"}, {"metadata", "002garbage"}}));

  // A folder takes its creation time, else the item's timestamp (0 included).
  const auto folder = [&](json metadata, json timestamp) {
    return filen_read_folder_entry(
        keys, json{{"uuid", "f"}, {"name", sealed(metadata)}, {"timestamp", timestamp}});
  };
  EXPECT_EQ(folder({{"name", "d"}, {"creation", 5}}, 9)->time, 5);
  // A creation time of 0 counts as missing, so the timestamp is taken, and there a 0 is kept. The
  // text "x" in the next check is no number and leaves the folder without a time.
  EXPECT_EQ(folder({{"name", "d"}, {"creation", 0}}, 0)->time, 0);
  EXPECT_FALSE(folder({{"name", "d"}}, "x")->time.has_value());
  // The metadata opens without trouble here, but it holds no name, so there is nothing to list.
  EXPECT_FALSE(folder({{"title", "d"}}, 1).has_value());

  FilenFolderContent content;
  content.folders.push_back(*folder({{"name", "d"}, {"creation", 1'700'000'000}}, 0));
  content.files.push_back(*file);
  // Folders come before files in the result. A folder has no size, and the file whose lastModified
  // was 0 has no time instead of one in 1970.
  const auto entries = filen_entries(content, std::chrono::system_clock::now());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].is_dir);
  EXPECT_FALSE(entries[0].size.has_value());
  EXPECT_EQ(entries[0].mtime, core::FileTime(std::chrono::seconds(1'700'000'000)));
  EXPECT_EQ(entries[1].size, 12u);
  EXPECT_FALSE(entries[1].mtime.has_value());
}

TEST(FilenParts, FailuresInDebugForm) {
  // An error from the service shows its code and its message, while a plain command result shows
  // as a word of its own: TimedOut reads "Disconnected".
  EXPECT_EQ(filen_failure_debug(FilenError{"wrong_2fa", "Bad code"}),
            R"(Api("wrong_2fa", "Bad code"))");
  EXPECT_EQ(filen_failure_debug(CommandResult::TimedOut), "Res(Disconnected)");
}

}  // namespace
}  // namespace quillon::engine::cloud::filen
