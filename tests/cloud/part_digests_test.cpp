// The digests of an upload in parts, from one read of the local file on the blocking pool:
// known answers of FIPS 180 (SHA-1 of "abc") and RFC 1321 (MD5), part digests from an
// independent Python script (hashlib), and the failures with their sentences.
#include "engine/cloud/part_digests.hpp"

#include <gtest/gtest.h>

#include "cloud_fixture.hpp"
#include "core/base64.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using crypto::DigestAlgorithm;

class PartDigestsTest : public CloudTest {
 protected:
  CloudResult<PartDigests> digest(const std::string& content, std::uint64_t size,
                                  std::uint64_t part_size, DigestAlgorithm algorithm) {
    test::write_file(dir_ / "file", content);
    return digest_path(dir_ / "file", size, part_size, algorithm);
  }
  CloudResult<PartDigests> digest_path(std::filesystem::path path, std::uint64_t size,
                                       std::uint64_t part_size, DigestAlgorithm algorithm,
                                       bool cancelled = false) {
    CommandContext ctx = context();
    ctx.blocking = runtime_.handle()->blocking;
    if (cancelled) cancel_->raise();
    return run(cloud_digest_parts(ctx, std::move(path), size, part_size, algorithm));
  }
  static std::vector<std::string> hex(const PartDigests& d) {
    std::vector<std::string> out;
    for (const auto& part : d.parts) out.push_back(crypto::hex_lower(part));
    return out;
  }

  test::TempDir dir_;
};

TEST_F(PartDigestsTest, PartsAndWholeFileFromOneRead) {
  // FIPS 180-2 appendix A: SHA-1 of "abc", as Box's Digest header carries it.
  auto abc = digest("abc", 3, 2, DigestAlgorithm::Sha1);
  ASSERT_TRUE(abc);
  EXPECT_EQ(core::base64_encode(abc->whole), "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
  EXPECT_EQ(hex(*abc), (std::vector<std::string>{"da23614e02469a0d7c7bd1bdab5c9c474b1904dc",
                                                 "84a516841ba77a5b4648de2cd0dfcb30ea46dbb4"}));

  // RFC 1321 appendix A.5, the last test case, in parts of 32 bytes.
  std::string digits;
  for (int i = 0; i < 8; ++i) digits += "1234567890";
  auto md5 = digest(digits, 80, 32, DigestAlgorithm::Md5);
  ASSERT_TRUE(md5);
  EXPECT_EQ(crypto::hex_lower(md5->whole), "57edf4a22be3c955ac49da2e2107b67a");
  EXPECT_EQ(hex(*md5), (std::vector<std::string>{"767179c7a2bff19651ce97d294c30cfb",
                                                 "b970c212ed500a79d33d68aa2dd57927",
                                                 "c4b2aa73861373aad373eecb5a2efa5c"}));

  // Only the size read at the start counts: bytes the file gained later are not hashed.
  auto prefix = digest(digits + "tail", 80, 80, DigestAlgorithm::Md5);
  ASSERT_TRUE(prefix);
  EXPECT_EQ(hex(*prefix), std::vector<std::string>{"57edf4a22be3c955ac49da2e2107b67a"});

  // Parts of several blocks, neither of them on a block's edge, the last one short: bytes i % 251
  // of 11 MiB + 3 in parts of 5 MiB + 1 (hashlib).
  std::string counted(11 * (1u << 20) + 3, '\0');
  for (std::size_t i = 0; i < counted.size(); ++i) counted[i] = static_cast<char>(i % 251);
  auto blocks = digest(counted, counted.size(), 5 * (1u << 20) + 1, DigestAlgorithm::Sha1);
  ASSERT_TRUE(blocks);
  EXPECT_EQ(crypto::hex_lower(blocks->whole), "81c2425aed1d4787dda39a2b27f8bc88cde0a3b8");
  EXPECT_EQ(hex(*blocks), (std::vector<std::string>{"8aff0f4cc8838f12e1fc099b2341d68678eaa38d",
                                                    "895a37ff9ff134a9346087c64d26c6740cfb6c78",
                                                    "a7fabcd6c7710f9c9ae0c38291b125247467fd5b"}));

  // An empty file has no parts; its digest is that of nothing (RFC 1321: MD5 of "").
  auto empty = digest("", 0, 32, DigestAlgorithm::Md5);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->parts.empty());
  EXPECT_EQ(crypto::hex_lower(empty->whole), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(PartDigestsTest, AFileThatIsMissingOrShorterThanItsSizeFails) {
  auto missing = digest_path(dir_ / "missing", 3, 2, DigestAlgorithm::Sha1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), CommandResult::FailedFinal);
  EXPECT_EQ(log_texts().back(), "Could not open the local file: No such file or directory");

  auto shrunk = digest("abc", 5, 2, DigestAlgorithm::Sha1);
  ASSERT_FALSE(shrunk);
  EXPECT_EQ(shrunk.error(), CommandResult::FailedFinal);
  EXPECT_EQ(log_texts().back(), "Could not read the local file: the file ended after 3 of 5 bytes");
}

TEST_F(PartDigestsTest, ACancelEndsTheRead) {
  test::write_random_file(dir_ / "big", 64u << 20, 1);
  auto cancelled = digest_path(dir_ / "big", 64u << 20, 8u << 20, DigestAlgorithm::Sha1, true);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), CommandResult::Cancelled);
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
