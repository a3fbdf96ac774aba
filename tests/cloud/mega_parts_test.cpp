// The MEGA backend's pure pieces against published vectors (FIPS-197, RFC 4648) and
// tests/cloud/mega_kat.py (hashlib, cryptography): AES-ECB wrapping, MEGA's base64, MPIs, key
// folding, attributes, both password derivations, the file MAC and content cipher, the upload
// pieces, the proof of work, the error table, reply classification and the node table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "cloud_fixture.hpp"
#include "engine/cloud/mega/backend.hpp"
#include "engine/cloud/mega/download_mac.hpp"
#include "engine/cloud/mega/proof_of_work.hpp"
#include "engine/cloud/mega/session_key.hpp"
#include "support/hex.hpp"

namespace quillon::engine::cloud::mega {
namespace {

using crypto::Bytes;
using crypto::ByteView;
using nlohmann::json;
using test::from_hex;

// Copies exactly 16 bytes without looking at the decoded length, so `hex` must hold at least 32
// digits. Digits past the 32nd are ignored.
MegaKey key_of(std::string_view hex) {
  MegaKey out{};
  const Bytes bytes = from_hex(hex);
  std::copy_n(bytes.begin(), 16, out.begin());
  return out;
}

const MegaKey kKey = key_of("000102030405060708090a0b0c0d0e0f");
const MegaNonce kNonce = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7};

// The period of 251 is prime, so it doesn't line up with 16-byte blocks or power-of-two chunks:
// aligned blocks repeat only after 251 * 16 = 4016 bytes. Swapped or skipped blocks therefore
// change the result, which a period of 256 would partly hide.
Bytes pattern(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i % 251);
  return out;
}

std::string hex(ByteView bytes) { return crypto::hex_lower(bytes); }

TEST(MegaCrypto, AesEcbWrapsWholeBlocksInPlace) {
  // FIPS-197 appendix C.1.
  Bytes block = from_hex("00112233445566778899aabbccddeeff");
  ASSERT_TRUE(mega_aes_ecb_encrypt(kKey, block));
  EXPECT_EQ(hex(block), "69c4e0d86a7b0430d8cdb78070b4c55a");
  // A trailing partial block stays as it is; decryption gives the plain text back.
  block.push_back(0x42);
  // The buffer now has 17 bytes. Only the first 16 go through the cipher, and 0x42 must come out
  // untouched.
  ASSERT_TRUE(mega_aes_ecb_decrypt(kKey, block));
  EXPECT_EQ(hex(block), "00112233445566778899aabbccddeeff42");
  // The key is one byte short. The 17-byte buffer is a size the call above accepted, so the
  // refusal comes from the key.
  EXPECT_FALSE(mega_aes_ecb_encrypt(Bytes(15), block));
}

TEST(MegaCrypto, Base64OfBothAlphabetsDecodesStrictly) {
  // RFC 4648 section 10, padded in the standard alphabet and bare in the URL-safe one.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, text] : vectors) {
    const Bytes want(plain.begin(), plain.end());
    EXPECT_EQ(mega_base64_decode(text), want) << text;
    std::string bare = text;
    while (bare.ends_with('=')) bare.pop_back();
    // Padding is optional when decoding, while the encoder leaves it out. Both spellings must
    // therefore give the same bytes, and encoding must give the bare one.
    EXPECT_EQ(mega_base64_decode(bare), want) << bare;
    EXPECT_EQ(mega_base64_encode(want), bare);
  }
  // "+" and "/" read as "-" and "_".
  const Bytes high = {0xfb, 0xff, 0xbf};
  // The three bytes split into the six-bit values 62, 63, 62, 63, the two positions where the
  // alphabets differ.
  EXPECT_EQ(mega_base64_decode("-_-_"), high);
  EXPECT_EQ(mega_base64_decode("+/+/"), high);
  // In order: data after padding; a lone character, which holds only 6 bits; "Zh", whose unused
  // low bits are not zero ("Zg" is the proper spelling of "f"); a foreign character; a space; and
  // a lone character after a full group of four.
  for (const char* bad : {"Zg=a", "Z", "Zh", "Zm9v!", "Zm 9v", "Zm9vY"}) {
    EXPECT_FALSE(mega_base64_decode(bad).has_value()) << bad;
  }
}

TEST(MegaCrypto, MpisAndFoldedKeys) {
  // An MPI starts with its length in bits as two big-endian bytes. Here 0x0009 is 9 bits, which
  // rounds up to 2 bytes of magnitude.
  const Bytes two = {0x00, 0x09, 0x01, 0xff};
  const auto read = mega_read_mpi(two);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(hex(read->magnitude), "01ff");  // 511
  EXPECT_TRUE(read->rest.empty());
  // A bit count of zero is a valid number with an empty magnitude, and the 0x07 after it must be
  // left in `rest` for the next read.
  const Bytes zero_then = {0x00, 0x00, 0x07};
  const auto zero = mega_read_mpi(zero_then);
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(zero->magnitude.empty());
  EXPECT_EQ(zero->rest.size(), 1u);
  // The first declares 9 bits but carries one byte, the second has half a length field, and the
  // third has nothing at all. Each must be refused rather than read past its end.
  for (const Bytes& short_one : {Bytes{0x00, 0x09, 0x01}, Bytes{0x00}, Bytes{}}) {
    EXPECT_FALSE(mega_read_mpi(short_one).has_value());
  }

  Bytes halves(32);
  // Folding XORs the two 16-byte halves, so equal halves cancel to zero. The largest value is 15 *
  // 17 = 255, which still fits a byte.
  for (int i = 0; i < 16; ++i) halves[i] = halves[i + 16] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(mega_fold_key(halves), MegaKey{});
  halves[31] = 0;
  // With byte 31 cleared, byte 15 has nothing to cancel it: 255 ^ 0 = 255.
  EXPECT_EQ(mega_fold_key(halves)[15], 15 * 17);
  // A 16-byte key has no second half and comes back unchanged, so callers can fold folder keys and
  // file keys alike.
  EXPECT_EQ(mega_fold_key(kKey), kKey);
}

TEST(MegaCrypto, AttributesAreMegaJsonUnderCbc) {
  // mega_kat.py
  EXPECT_EQ(mega_encrypt_attributes(kKey, json{{"n", "a.txt"}}),
            "fqqkyjEYIL8ICI_yr0VfeG93fIcwnt630aalwouNGQM");
  EXPECT_EQ(mega_encrypt_attributes(kKey, json::object()), "b_exvktlZryJ7ku6HoHmJg");
  EXPECT_EQ(mega_decrypt_attributes(kKey, "fqqkyjEYIL8ICI_yr0VfeG93fIcwnt630aalwouNGQM"),
            json({{"n", "a.txt"}}));
  const json kept = {{"n", "Résumé.pdf"}, {"c", "abc"}, {"e", {{"x", 1}}}};
  EXPECT_EQ(mega_decrypt_attributes(kKey, mega_encrypt_attributes(kKey, kept)), kept);

  // Seals arbitrary text the way attributes are sealed, so that the cases below decrypt properly
  // and fail only on their content. The size is rounded up to a multiple of 16: "MEGA[1,2]" has 9
  // bytes and becomes 16.
  const auto sealed = [](std::string_view plain) {
    std::string padded(plain);
    padded.resize((padded.size() + 15) / 16 * 16, '\0');
    const MegaKey zero{};
    return mega_base64_encode(
        *crypto::aes_cbc_encrypt(kKey, zero, crypto::bytes_of(padded), false));
  };
  // The sealed cases are a wrong prefix, text that isn't JSON, JSON that isn't an object, and a
  // string that isn't valid UTF-8. The last two are malformed before any JSON is reached.
  for (const std::string& bad :
       {sealed("MEGB{\"n\":\"a\"}"), sealed("MEGA no object"), sealed("MEGA[1,2]"),
        sealed("MEGA{\"n\":\"\xff\"}"), std::string("AAAAAAAAAAAAAAAAAAAA"), std::string()}) {
    EXPECT_FALSE(mega_decrypt_attributes(kKey, bad).has_value()) << bad;
  }
  // 15 bytes are no whole block.
  EXPECT_FALSE(mega_decrypt_attributes(kKey, mega_base64_encode(Bytes(15))).has_value());
}

TEST(MegaCrypto, PasswordKeysOfBothAccountVersions) {
  // mega_kat.py; a 20-byte password makes two AES keys, an empty one none.
  const std::tuple<std::string, std::string, std::string> v1[] = {
      {"correct horse battery", "cc82fafc29c562b65fda51d265c0817b", "cIzQVqAxJLY"},
      {"twenty-byte-password", "f80d5345a59e03993547e63b21925d80", "AhO2ry8ONiE"},
      {"", "93c467e37db0c7a4d1be3f810152cb56", "zJg8TJNdr1o"},
  };
  for (const auto& [password, key, hash] : v1) {
    // The second argument feeds the user hash, so changing the address changes the expected hashes
    // in the table.
    const auto derived = mega_derive_password_v1(crypto::bytes_of(password), "ada@example.com");
    EXPECT_EQ(hex(derived.key), key) << password;
    EXPECT_EQ(derived.user_hash, hash) << password;
  }
  Bytes salt(32);
  for (int i = 0; i < 32; ++i) salt[i] = static_cast<std::uint8_t>(i);
  // The second version takes a salt in place of the address, and its result can be absent, so it
  // is checked before use. Its hash is 22 characters, or 16 bytes, against 11 characters, or 8
  // bytes, in the first version.
  const auto v2 = mega_derive_password_v2(crypto::bytes_of("correct horse battery"), salt);
  ASSERT_TRUE(v2.has_value());
  EXPECT_EQ(hex(v2->key), "9385cb35db7f2ade8bea34b72a47ef01");
  EXPECT_EQ(v2->user_hash, "N_jFX3umEfkk18or6_sbUA");
}

TEST(MegaCrypto, TheFileMacOverChunks) {
  // mega_kat.py: sizes around the first chunk and several MiB.
  const std::pair<std::size_t, std::string> macs[] = {
      {0, "412e60b5ce87591b"},
      {131072, "36a9b16f658ba69b"},
      {131073, "3ad3b1979ea620e4"},
      {10 * 1048576, "d4342482a2ffcc31"},
  };
  for (const auto& [size, want] : macs) {
    const Bytes plain = pattern(size);
    MegaMacState whole(kKey, kNonce);
    whole.update(plain);
    EXPECT_EQ(hex(whole.finish()), want) << size;
    // Fed in pieces that cross blocks and chunks, the MAC is the same.
    MegaMacState pieces(kKey, kNonce);
    // 70,001 is odd, so the cuts drift through the 16-byte blocks and a partial block has to be
    // carried from one update to the next.
    for (std::size_t at = 0; at < size; at += 70'001) {
      const std::size_t n = std::min<std::size_t>(70'001, size - at);
      pieces.update(ByteView(plain).subspan(at, n));
    }
    EXPECT_EQ(hex(pieces.finish()), want) << size;
    // Chunks MACed on their own and folded in order give it too.
    MegaMacState folded(kKey, kNonce);
    // `at` is a chunk start on each pass, and the last chunk is cut to what is left. For 131073
    // bytes the passes cover (0, 131072) and then (131072, 1), although the second chunk could
    // hold 262144. For size 0 nothing is folded.
    for (std::uint64_t at = 0; at < size;) {
      const auto [start, length] = mega_chunk_at(at);
      const std::uint64_t n = std::min<std::uint64_t>(length, size - start);
      folded.fold_chunk(mega_chunk_mac(kKey, kNonce, ByteView(plain).subspan(start, n)), n);
      at = start + n;
    }
    EXPECT_EQ(hex(folded.finish()), want) << size;
    // Chunks MACed on a pool while the bytes come, with and without a pool.
    for (auto pool : {std::make_shared<BlockingPool>(3), std::shared_ptr<BlockingPool>()}) {
      MegaDownloadMac download(kKey, kNonce, pool, 2);
      for (std::size_t at = 0; at < size; at += 70'001) {
        download.update(ByteView(plain).subspan(at, std::min<std::size_t>(70'001, size - at)));
      }
      // The position counts the bytes handed in and is read before finish(), so it has to be right
      // even while chunks may still be in work.
      EXPECT_EQ(download.position(), size);
      EXPECT_EQ(hex(download.finish()), want) << size << (pool ? " pooled" : "");
    }
  }
}

TEST(MegaCrypto, ContentCipherAtAnyOffsetAndThePackedKey) {
  Bytes stream = pattern(4096);
  MegaFileCipher cipher(kKey, kNonce);
  // The cipher works in place. From here on `stream` is the encrypted reference that the offset
  // cases are compared with.
  ASSERT_TRUE(cipher.apply(0, stream));
  // mega_kat.py: AES-128-CTR from the nonce and a zero block counter.
  EXPECT_EQ(hex(ByteView(stream).subspan(1000, 40)),
            "e3c7bc6688c89342ecc6a63e5dc2344a93d7ead97d46126e24ace1929eb352492fc63a89a9eafcac");
  const Bytes plain = pattern(4096);
  // Counter mode can start anywhere: the block number is offset / 16, and offset % 16 key stream
  // bytes are skipped. Offset 1000 is block 62, byte 8; 17 is one byte into block 1; 4095 is the
  // very last byte; 16 falls on a block edge.
  for (const std::uint64_t offset : {1000u, 17u, 4095u, 16u}) {
    Bytes tail(plain.begin() + static_cast<long>(offset), plain.end());
    // A fresh cipher for each offset shows that the result depends on the offset alone and not on
    // earlier calls.
    MegaFileCipher again(kKey, kNonce);
    ASSERT_TRUE(again.apply(offset, tail));
    EXPECT_EQ(tail, Bytes(stream.begin() + static_cast<long>(offset), stream.end())) << offset;
  }
  const MegaCondensedMac mac = {1, 2, 3, 4, 5, 6, 7, 8};
  // Since folding XORs the halves and must return the content key, the first half is that key
  // XORed with the second half. The nonce and the MAC can be read straight from the second half,
  // without undoing anything.
  const auto packed = mega_pack_file_key(kKey, kNonce, mac);
  EXPECT_EQ(mega_fold_key(packed), kKey);
  EXPECT_EQ(mega_file_nonce(packed), kNonce);
  EXPECT_EQ(mega_file_mac(packed), mac);
}

TEST(MegaCrypto, ChunkBoundariesAndUploadPieces) {
  using Pieces = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // An empty file still yields one piece, of length zero, so an upload has something to send.
  EXPECT_EQ(mega_upload_pieces(0), (Pieces{{0, 0}}));
  EXPECT_EQ(mega_upload_pieces(1), (Pieces{{0, 1}}));
  // 4718592 is the sum of the first eight chunks, 128 KiB * (1 + 2 + ... + 8). Later pieces hold 4
  // MiB, which is four chunks of 1 MiB, so no chunk is split between two pieces.
  EXPECT_EQ(mega_upload_pieces(4718592), (Pieces{{0, 4718592}}));
  EXPECT_EQ(mega_upload_pieces(4718593), (Pieces{{0, 4718592}, {4718592, 1}}));
  EXPECT_EQ(mega_upload_pieces(8912896), (Pieces{{0, 4718592}, {4718592, 4194304}}));
  EXPECT_EQ(mega_upload_pieces(8912897), (Pieces{{0, 4718592}, {4718592, 4194304}, {8912896, 1}}));
  // Chunk lengths grow by 128 KiB, from 128 KiB up to 1 MiB at the eighth, and then stay there:
  // the ninth is 5767168 - 4718592 = 1048576.
  const std::uint64_t ends[] = {131072,  393216,  786432,  1310720, 1966080,
                                2752512, 3670016, 4718592, 5767168};
  std::uint64_t start = 0;
  for (const std::uint64_t end : ends) {
    EXPECT_EQ(mega_chunk_at(start), std::make_pair(start, end - start));
    // The last byte of a chunk must still map to that chunk's start and full length, not to the
    // next one.
    EXPECT_EQ(mega_chunk_at(end - 1), std::make_pair(start, end - start));
    start = end;
  }
}

TEST(MegaProofOfWork, ChallengesThresholdsAndTheLimit) {
  // The values fit (2 * low six bits + 1) << (7 * top two bits + 3). For 0 that is 1 << 3, for 64
  // it is 1 << 10, and for 255 it is 127 << 24.
  EXPECT_EQ(mega_proof_threshold(0), 8u);
  EXPECT_EQ(mega_proof_threshold(255), 127u << 24);
  EXPECT_EQ(mega_proof_threshold(64), 1u << 10);
  // Four fields separated by colons: the version, the easiness, a number and the token. A leading
  // plus sign on the easiness is accepted.
  const auto read = mega_read_hashcash("1:+200:1700000000:tok-en_");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->easiness, 200);
  EXPECT_EQ(read->token, "tok-en_");
  // Covers a missing field, another version, an easiness that is above 255, empty, followed by a
  // letter or negative, a fifth field, and a space in the token.
  for (const char* bad : {"1:200:tok", "2:200:1:tok", "1:256:1:tok", "1::1:tok", "1:2x:1:tok",
                          "1:200:1:tok:more", "1:200:1:t k", "1:-1:1:tok"}) {
    EXPECT_FALSE(mega_read_hashcash(bad).has_value()) << bad;
  }
  // Easiness 0 would take weeks: refused; 129 and above fit two minutes.
  EXPECT_FALSE(mega_proof_within_limit(0));
  // The limit falls here because the threshold triples from 1 << 17 at 128 to 3 << 17 at 129. The
  // expected number of tries, 2^32 / threshold, drops from 32,768 to about 10,923.
  EXPECT_FALSE(mega_proof_within_limit(128));
  EXPECT_TRUE(mega_proof_within_limit(129));
  EXPECT_TRUE(mega_proof_within_limit(255));
}

TEST(MegaProofOfWork, CandidatesSolverAndStop) {
  // mega_kat.py: SHA-256 over the counter and 262,144 copies of the token's 48 bytes.
  const std::string token = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8w";
  const auto block = mega_proof_block(token);
  ASSERT_TRUE(block.has_value());
  // A candidate counts as an answer when it is at or below the threshold. Each one hashes 4 + 48 *
  // 262,144 = 12,582,916 bytes, which is why tests should ask for few of them.
  EXPECT_EQ(mega_proof_candidate(*block, 1), 1217098960u);
  EXPECT_EQ(mega_proof_candidate(*block, 2), 1163301752u);
  // A short token is zero-filled to 48 bytes; one that is not base64 gives no answer.
  EXPECT_EQ((*mega_proof_block("AQI"))[2], 0);
  std::atomic<bool> stop{false};
  EXPECT_FALSE(mega_solve_proof_of_work("A!", 255, stop).has_value());

  // Easiness 255: about one candidate in two passes.
  const auto answer = mega_solve_proof_of_work(token, 255, stop);
  ASSERT_TRUE(answer.has_value());
  // The counter is four bytes, which take six characters without padding. The check also guards
  // the four indexed reads below.
  ASSERT_EQ(answer->size(), 6u);
  const auto counter = mega_base64_decode(*answer);
  ASSERT_TRUE(counter.has_value());
  // The counter is little-endian. The top byte is cast before the shift because it would otherwise
  // be promoted to a signed int, where a value of 128 or more shifted by 24 doesn't fit.
  const std::uint32_t c = (*counter)[0] | ((*counter)[1] << 8) | ((*counter)[2] << 16) |
                          (static_cast<std::uint32_t>((*counter)[3]) << 24);
  // Many counters can satisfy the threshold, so the answer is verified by hashing it again rather
  // than compared with a fixed value.
  EXPECT_LE(mega_proof_candidate(*block, c), mega_proof_threshold(255));
  // No answer within the limit, or a stop raised: none.
  EXPECT_FALSE(mega_solve_proof_of_work(token, 0, stop, 2).has_value());
  std::atomic<bool> raised{false};
  const auto started = std::chrono::steady_clock::now();
  // The pause lets the solver get going before the flag rises, so this covers stopping in
  // mid-work. The thread is declared after `raised` and joins when destroyed, so the flag outlives
  // it.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    raised = true;
  });
  // The limit is so high that only the flag can end the call in time: a million candidates would
  // mean hashing over 12 TB.
  EXPECT_FALSE(mega_solve_proof_of_work(token, 0, raised, 1'000'000).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

class MegaErrors : public testing::CloudTest {};

TEST_F(MegaErrors, EachNumberHasItsSentenceAndKind) {
  // Sentence and kind are chosen separately. -6 and -19 get the generic sentence but count as
  // TimedOut like the busy codes, while -1 and -100 share that sentence and are Failed. An expired
  // session, a blocked account and a used-up quota are FailedFinal.
  const std::tuple<std::int64_t, std::string, CommandResult> table[] = {
      {-2, "MEGA rejected the request as invalid", CommandResult::Failed},
      {-3, "MEGA is busy, try again in a moment", CommandResult::TimedOut},
      {-18, "MEGA is busy, try again in a moment", CommandResult::TimedOut},
      {-4, "MEGA is limiting requests, try again later", CommandResult::TimedOut},
      {-6, "MEGA returned error -6", CommandResult::TimedOut},
      {-19, "MEGA returned error -19", CommandResult::TimedOut},
      {-9, "MEGA couldn't find the item", CommandResult::Failed},
      {-11, "MEGA refused access to the item", CommandResult::Failed},
      {-12, "The item already exists on MEGA", CommandResult::Failed},
      {-14, "MEGA couldn't decrypt the item", CommandResult::Failed},
      {-15, "The MEGA session has expired, connect again", CommandResult::FailedFinal},
      {-16, "This MEGA account is blocked", CommandResult::FailedFinal},
      {-17, "Your MEGA storage or transfer quota is used up", CommandResult::FailedFinal},
      {-24, "Your MEGA storage or transfer quota is used up", CommandResult::FailedFinal},
      {-26, "MEGA needs a two-factor authentication code", CommandResult::Failed},
      {-1, "MEGA returned error -1", CommandResult::Failed},
      {-100, "MEGA returned error -100", CommandResult::Failed},
  };
  const CommandContext ctx = context();
  for (const auto& [code, text, kind] : table) {
    EXPECT_EQ(mega_report_error(ctx, MegaCode{code}), kind) << code;
    // Exactly one line is expected per code, so log_texts() has to hand over only what was logged
    // since the last call.
    EXPECT_THAT(log_texts(), ::testing::ElementsAre(text)) << code;
  }
  // A kind reported before passes with nothing logged.
  EXPECT_EQ(mega_report_error(ctx, CommandResult::Cancelled), CommandResult::Cancelled);
  EXPECT_TRUE(log_texts().empty());
}

TEST(MegaReplies, AnswersOfTheCommandApi) {
  // The result has two layers: an empty optional means the reply wasn't understood, and inside it
  // sits either a JSON result or a MEGA error.
  const auto classify = [](std::string_view text) {
    return mega_classify_reply(json::parse(text));
  };
  // Results.
  EXPECT_EQ(*classify("[0]"), json(0));
  EXPECT_EQ(*classify(R"([{"v":2}])"), json({{"v", 2}}));
  // Only the first element of the array is the answer; what follows it is ignored.
  EXPECT_EQ(*classify(R"(["text",1])"), json("text"));
  // A bare number that isn't negative is a success without a result and becomes JSON null, unlike
  // [0], whose result is the number 0.
  EXPECT_EQ(*classify("0"), json());
  EXPECT_EQ(*classify("7"), json());
  // Error numbers, in an array or bare.
  for (const char* text : {"[-9]", "-9"}) {
    const auto got = classify(text);
    ASSERT_TRUE(got.has_value());
    // An error reply was still understood, so the outer layer is filled and the inner one holds
    // the error.
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error(), MegaError(MegaCode{-9}));
  }
  // Not understood.
  for (const char* text : {"[]", "{}", "\"x\"", "true", "null", "[1.5]", "1.5", "1e3",
                           "[18446744073709551615]", "18446744073709551615"}) {
    // "1e3" is whole in value but parses as floating point, so it is no error number.
    // 18446744073709551615 is 2^64 - 1 and doesn't fit a signed 64-bit code.
    EXPECT_FALSE(classify(text).has_value()) << text;
  }
}

TEST(MegaReplies, CompletionTokens) {
  // A token has 1 to 64 characters from the URL-safe base64 alphabet; the plus sign and padding
  // are refused.
  EXPECT_TRUE(mega_completion_token_valid("Ab-_09"));
  EXPECT_TRUE(mega_completion_token_valid(std::string(64, 'a')));
  for (const std::string& bad : {std::string(), std::string(65, 'a'), std::string("ab+c"),
                                 std::string("ab=c"), std::string("a b")}) {
    EXPECT_FALSE(mega_completion_token_valid(bad)) << bad;
  }
}

// --- Nodes --------------------------------------------------------------------------------

class MegaNodes : public ::testing::Test {
 protected:
  // A node wrapped under `wrapping` (the master key when none) with these attributes.
  json node(std::string handle, std::string parent, int type, json attributes,
            std::string owner = "me", std::optional<MegaKey> wrapping = std::nullopt,
            std::size_t key_size = 0) {
    // A `key_size` of 0 picks the length that suits the type, 32 bytes for a file (type 0) and 16
    // otherwise. Tests pass another size to build a node whose key doesn't match its type.
    Bytes key(key_size ? key_size : (type == 0 ? 32 : 16));
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 3 + 1);
    // The folded key must be taken before the key is wrapped, because wrapping overwrites `key` in
    // place. After that only the encrypted form is left, for "k".
    const MegaKey aes = mega_fold_key(key);
    const std::string sealed = mega_encrypt_attributes(aes, attributes);
    (void)mega_aes_ecb_encrypt(wrapping.value_or(master_), key);
    return json{{"h", std::move(handle)},
                {"p", std::move(parent)},
                {"t", type},
                {"u", "me"},
                {"a", sealed},
                {"s", 42},
                {"ts", 1700000000},
                {"k", owner + ":" + mega_base64_encode(key)}};
  }
  MegaKey master_ = key_of("f0e1d2c3b4a5968778695a4b3c2d1e0f");
};

TEST_F(MegaNodes, KeysFromTheOwnerOrAShareAndTheirAttributes) {
  const auto file = mega_parse_node(node("F1", "R", 0, {{"n", "a.txt"}, {"c", "x"}}), master_, {});
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->name, "a.txt");
  EXPECT_EQ(file->parent, "R");
  EXPECT_EQ(file->size, 42u);
  EXPECT_EQ(file->timestamp, 1700000000);
  EXPECT_EQ(file->key.size(), 32u);
  EXPECT_EQ(file->attributes["c"], "x");

  // A first entry for a share whose key is not held is passed over for the owner's.
  const MegaKey share = key_of("00112233445566778899aabbccddeeff");
  json shared = node("F2", "R", 0, {{"n", "b.txt"}});
  // "k" can list several entries of the form handle:key, separated by slashes. This puts an
  // unusable one in front of the owner's.
  shared["k"] = "someone:AAAA/" + shared["k"].get<std::string>();
  EXPECT_TRUE(mega_parse_node(shared, master_, {}).has_value());
  // An entry for a held share decrypts with the share's key.
  const json via_share = node("F3", "S", 1, {{"n", "d"}}, "S", share);
  // The only entry belongs to share S, so without that share's key there is nothing to unwrap and
  // the node is dropped.
  EXPECT_FALSE(mega_parse_node(via_share, master_, {}).has_value());
  EXPECT_EQ(mega_parse_node(via_share, master_, {{"S", share}})->name, "d");

  // A folder needs a 16-byte key, a file 32: other lengths are passed over.
  EXPECT_FALSE(mega_parse_node(node("D1", "R", 1, {{"n", "d"}}, "me", {}, 32), master_, {}));
  EXPECT_FALSE(mega_parse_node(node("F4", "R", 0, {{"n", "f"}}, "me", {}, 16), master_, {}));
  // Attributes without a name, a wrong key, a missing "k" or "a": nothing.
  EXPECT_FALSE(mega_parse_node(node("F5", "R", 0, {{"c", "x"}}), master_, {}));
  // The key is wrapped with the share's key but labelled as the owner's. Unwrapping has no check
  // of its own and yields a wrong key, which shows only when the attributes fail to decrypt.
  EXPECT_FALSE(mega_parse_node(node("F6", "R", 0, {{"n", "f"}}, "me", share), master_, {}));
  json bare = node("F7", "R", 0, {{"n", "f"}});
  bare.erase("a");
  EXPECT_FALSE(mega_parse_node(bare, master_, {}));
  // The special nodes need neither key nor name.
  const auto rubbish = mega_parse_node(json{{"h", "B"}, {"t", 4}}, master_, {});
  ASSERT_TRUE(rubbish.has_value());
  EXPECT_EQ(rubbish->node_type, 4);
  EXPECT_TRUE(rubbish->name.empty());
  // The exemption for special nodes goes no further: a negative type or a missing handle still
  // gives nothing.
  EXPECT_FALSE(mega_parse_node(json{{"h", "B"}, {"t", -1}}, master_, {}));
  EXPECT_FALSE(mega_parse_node(json{{"t", 2}}, master_, {}));
}

TEST_F(MegaNodes, ChildrenAreFoundInListingOrderWithinOneFolder) {
  MegaNodeTable table;
  // The parsed node is dereferenced unchecked, so each one put here needs a name and a key that
  // opens under the master key.
  const auto put = [&](std::string handle, std::string parent, int type, std::string name) {
    table.put(*mega_parse_node(node(std::move(handle), std::move(parent), type, {{"n", name}}),
                               master_, {}));
  };
  table.put(*mega_parse_node(json{{"h", "R"}, {"t", 2}}, master_, {}));
  // D2 goes in before D1, so finding D2 proves that listing order decides, not the order of the
  // handles.
  put("D2", "R", 1, "Docs");
  put("D1", "R", 1, "Docs");  // a second folder of that name, listed after
  put("F1", "R", 0, "Docs");
  put("F2", "D2", 0, "a.txt");
  EXPECT_EQ(table.find_child("R", "Docs", MegaKind::Folder), "D2");
  EXPECT_EQ(table.find_child("R", "Docs", MegaKind::File), "F1");
  EXPECT_EQ(table.find_child("R", "Docs", MegaKind::Either), "D2");
  // Names are compared with case.
  EXPECT_FALSE(table.find_child("R", "docs", MegaKind::Either));
  EXPECT_EQ(table.resolve_path("R", {}), "R");
  EXPECT_EQ(table.resolve_path("R", {"Docs"}), "D2");
  // A path leads through folders only, so a file as its last part gives nothing. Files are looked
  // up with find_child() in the resolved folder, as done further down.
  EXPECT_FALSE(table.resolve_path("R", {"Docs", "a.txt"}));
  EXPECT_FALSE(table.resolve_path("R", {"Missing"}));

  // A move puts the node after the children already there; a removal takes it out.
  table.set_parent("D2", "D1");
  EXPECT_EQ(table.find_child("R", "Docs", MegaKind::Folder), "D1");
  EXPECT_EQ(table.resolve_path("R", {"Docs", "Docs", "a.txt"}), std::nullopt);
  EXPECT_EQ(table.find_child(*table.resolve_path("R", {"Docs", "Docs"}), "a.txt", MegaKind::File),
            "F2");
  table.remove("D1");
  const auto handles = [&](const std::string& parent) {
    std::vector<std::string> out;
    for (const MegaNode* node : table.children(parent)) out.push_back(node->handle);
    return out;
  };
  EXPECT_THAT(handles("R"), ::testing::ElementsAre("F1"));
  // Replacing a node keeps its place among its siblings.
  put("F9", "R", 0, "z");
  // F1 is put again after F9 was added, yet it stays first and only its name changes.
  put("F1", "R", 0, "renamed");
  EXPECT_THAT(handles("R"), ::testing::ElementsAre("F1", "F9"));
  EXPECT_EQ(table.get("F1")->name, "renamed");
}

class MegaUploadStream : public testing::CloudTest {};

TEST_F(MegaUploadStream, PiecesOf64KiBEachCountedAsSent) {
  const auto body = std::make_shared<const Bytes>(pattern(150'000));
  const CommandContext ctx = context();
  auto stream = mega_upload_piece_stream(body, ctx);
  std::vector<std::size_t> sizes;
  Bytes joined;
  run([&]() -> Task<void> {
    for (;;) {
      auto piece = co_await stream->next();
      // A failure and the normal end both leave the loop. The checks on the sizes and the joined
      // bytes below tell them apart, since a failure would leave data missing.
      if (!piece || !*piece) break;
      sizes.push_back((*piece)->size());
      joined.insert(joined.end(), (*piece)->begin(), (*piece)->end());
    }
  }());
  // 150,000 = 2 * 65,536 + 18,928, so the last piece is short and no empty piece follows it.
  EXPECT_THAT(sizes, ::testing::ElementsAre(65536, 65536, 18928));
  EXPECT_EQ(joined, *body);
  // Traffic is reported in batches; all of it is out before the session's next event.
  send_log(ctx.events, core::LogKind::Status, "next");
  std::vector<EngineEventPair> events;
  events_rx_.drain(events);
  std::uint64_t sent = 0;
  // The amounts are summed rather than the events counted, because a batch may cover more than one
  // piece.
  for (auto& [id, event] : events) {
    if (auto* traffic = std::get_if<Traffic>(&event)) {
      EXPECT_EQ(traffic->received, 0u);
      sent += traffic->sent;
    }
  }
  EXPECT_EQ(sent, body->size());
  ASSERT_FALSE(events.empty());
  // The log line must come last, which shows that the pending traffic was sent ahead of it and not
  // after.
  EXPECT_TRUE(std::holds_alternative<LogMessage>(events.back().second));
}

}  // namespace
}  // namespace quillon::engine::cloud::mega
