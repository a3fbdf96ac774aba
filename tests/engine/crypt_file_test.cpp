// Local files of encrypted sites: private temporary files, whole-file encryption and the
// decryption that never harms an existing local file.
#include "engine/crypt/crypt_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::crypt {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Builds one cipher per seed on first use and keeps it in the static map, so the returned
// reference stays good for the rest of the run and the case table below can hold it. The seed
// fills the data key only. The name key and tweak are the same for each seed, so `test_cipher(9)`
// differs from `test_cipher()` in how it reads contents.
const CryptCipher& test_cipher(char seed = 1) {
  static std::map<char, std::unique_ptr<CryptCipher>> ciphers;
  auto& slot = ciphers[seed];
  if (!slot) {
    CryptKeys keys;
    keys.data_key.fill(static_cast<std::uint8_t>(seed));
    keys.name_key.fill(2);
    keys.name_tweak.fill(3);
    slot = std::make_unique<CryptCipher>(keys, NameEncryption::Standard, NameEncoding::Base32, true,
                                         ".bin");
  }
  return *slot;
}

// Byte i is i * 13 + 1 cut to eight bits, so `content(3)` holds 1, 14 and 27, and a size of 0
// gives an empty string.
std::string content(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 13 + 1);
  return out;
}

// Returns the permission bits without the file type. A path that cannot be read gives 0, so a
// missing file never passes a check for 0600.
unsigned mode_of(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

using quillon::test::names_in;

// Encrypts `plain` into a stored file at `stored`.
void store(const TempDir& dir, const std::string& plain, const fs::path& stored) {
  write_file(dir / "source.plain", plain);
  auto temp = CryptTempFile::create_in(dir.path(), 0600);
  ASSERT_TRUE(temp);
  // The rename moves the file away from the path the temp object knows, and `keep` then tells that
  // object not to remove it when it goes out of scope.
  ASSERT_TRUE(crypt_encrypt_file(test_cipher(), dir / "source.plain", *temp));
  fs::rename(temp->path(), stored);
  temp->keep();
  fs::remove(dir / "source.plain");
}

// The inner block ends the life of both temp files, so the check after it sees what their
// destructors left. The guard is declared after the folder it points to and is therefore undone
// first.
TEST(CryptTempFile, PrivateExclusiveAndRemoved) {
  TempDir tmp;
  test::EnvGuard env("TMPDIR", tmp.path().c_str());
  fs::path first_path;
  {
    auto first = CryptTempFile::create();
    auto second = CryptTempFile::create();
    ASSERT_TRUE(first && second);
    first_path = first->path();
    EXPECT_EQ(first_path.parent_path(), tmp.path());
    EXPECT_TRUE(std::regex_match(first_path.filename().string(),
                                 std::regex("quillon-crypt-[0-9a-f]{16}\\.tmp")));
    EXPECT_NE(first_path, second->path());
    EXPECT_EQ(mode_of(first_path), 0600u);
    EXPECT_TRUE(fs::exists(second->path()));
  }
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  // The number is written as 16 hex digits, padded with zeros on the left.
  EXPECT_EQ(crypt_temp_name(0xabc), "quillon-crypt-0000000000000abc.tmp");
}

// `create_in` does not make the folder it is given. It reports the system's own text for the
// missing path.
TEST(CryptTempFile, FailsCleanlyInAMissingFolder) {
  TempDir tmp;
  auto temp = CryptTempFile::create_in(tmp / "missing", 0600);
  ASSERT_FALSE(temp);
  EXPECT_EQ(temp.error().message, "No such file or directory");
}

// The sizes sit on both sides of a block edge. The last one, 3145733 bytes, fills 48 blocks and
// puts 5 bytes in a 49th, so its stored size is 3145733 + 32 + 49 * 16 = 3146549.
TEST(CryptWholeFile, RoundTripKeepsTimesAndCreatesFolders) {
  TempDir dir;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kBlockDataSize, kBlockDataSize + 1,
                           std::size_t{3 * 1024 * 1024 + 5}}) {
    const std::string plain = content(size);
    write_file(dir / "plain", plain);
    // The epoch of the file clock depends on the platform. That does no harm here, as the value is
    // only compared with itself, and whole seconds leave no fraction for a file system to round.
    const auto mtime = fs::file_time_type(std::chrono::seconds(1'600'000'000));
    fs::last_write_time(dir / "plain", mtime);

    auto temp = CryptTempFile::create_in(dir.path(), 0600);
    ASSERT_TRUE(temp);
    ASSERT_TRUE(crypt_encrypt_file(test_cipher(), dir / "plain", *temp));
    EXPECT_EQ(fs::file_size(temp->path()), crypt_encrypted_size(size));
    EXPECT_EQ(fs::last_write_time(temp->path()), mtime);

    // Neither `new` nor `folders` exists at this point. The `remove_all` that ends the loop body
    // makes each size create them again.
    const fs::path target = dir / "new" / "folders" / "out";
    ASSERT_TRUE(crypt_decrypt_file(test_cipher(), temp->path(), target, size));
    EXPECT_TRUE(read_file(target) == plain) << size;
    EXPECT_EQ(fs::last_write_time(target), mtime);
    // Finding `out` alone shows that no working file is left beside the target.
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"out"});
    fs::remove_all(dir / "new");
  }
}

TEST(CryptWholeFile, FailedDecryptionLeavesTheLocalFileAlone) {
  TempDir dir;
  const fs::path stored = dir / "stored";
  const std::string plain = content(3 * kBlockDataSize + 10);
  store(dir, plain, stored);
  const std::string full = read_file(stored);

  // The plain text fills three blocks and 10 bytes, so the last stored block is 26 bytes long.
  // Dropping 100 bytes removes it and 74 bytes of the third, whose tag then fails. The cut after
  // two blocks leaves only valid blocks, so the known plain size is what reveals it.
  struct Case {
    const char* what;
    std::string stored;
    const CryptCipher& cipher;
    std::optional<std::uint64_t> plain_size;
    std::string_view message;
  } cases[] = {
      {"wrong key", full, test_cipher(9), std::nullopt, kBadPasswordMessage},
      {"truncated", full.substr(0, full.size() - 100), test_cipher(), std::nullopt,
       kBadPasswordMessage},
      {"cut at a block boundary", full.substr(0, kFileHeaderSize + 2 * kStoredBlockSize),
       test_cipher(), plain.size(), kCutShortMessage},
      {"foreign", "just some text", test_cipher(), std::nullopt, kNotEncryptedMessage},
  };
  for (const auto& c : cases) {
    const fs::path local = dir / "local" / "mine.txt";
    write_file(local, "precious local content");
    fs::permissions(local, fs::perms::owner_read | fs::perms::owner_write);
    write_file(stored, c.stored);
    auto done = crypt_decrypt_file(c.cipher, stored, local, c.plain_size);
    ASSERT_FALSE(done) << c.what;
    EXPECT_EQ(done.error().message, c.message) << c.what;
    EXPECT_EQ(read_file(local), "precious local content") << c.what;
    EXPECT_EQ(names_in(local.parent_path()), std::vector<std::string>{"mine.txt"}) << c.what;
  }

  // Success replaces the file and keeps its permissions.
  const fs::path local = dir / "local" / "mine.txt";
  // The loop left the file at 0600. Giving it 0640 first lets the last check tell kept permissions
  // from those of a new private file.
  fs::permissions(local, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  write_file(stored, full);
  ASSERT_TRUE(crypt_decrypt_file(test_cipher(), stored, local, plain.size()));
  EXPECT_TRUE(read_file(local) == plain);
  EXPECT_EQ(mode_of(local), 0640u);
}

// A source that cannot be opened is reported as `Io`, not as bad data, and decryption then creates
// no target.
TEST(CryptWholeFile, MissingSourceIsAnInputError) {
  TempDir dir;
  auto temp = CryptTempFile::create_in(dir.path(), 0600);
  ASSERT_TRUE(temp);
  auto enc = crypt_encrypt_file(test_cipher(), dir / "absent", *temp);
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().kind, CryptIoError::Kind::Io);
  EXPECT_EQ(enc.error().message, "No such file or directory");
  auto dec = crypt_decrypt_file(test_cipher(), dir / "absent", dir / "out", std::nullopt);
  ASSERT_FALSE(dec);
  EXPECT_EQ(dec.error().message, "No such file or directory");
  EXPECT_FALSE(fs::exists(dir / "out"));
}

}  // namespace
}  // namespace quillon::engine::crypt
