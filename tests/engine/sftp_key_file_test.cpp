// Private key files: every format that ssh-keygen and puttygen write, generated at test time,
// must decode to the public key that ssh-keygen -y reports; wrong passphrases, damaged MACs
// and truncated files must be refused.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <sstream>
#include <stdexcept>

#include "core/options.hpp"
#include "core/server.hpp"
#include "engine/sftp/detail/ppk.hpp"
#include "engine/sftp/detail/ssh_wire.hpp"
#include "engine/sftp/key_file.hpp"
#include "support/env_guard.hpp"
#include "support/peer_server.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace quillon::engine::sftp {
namespace {

namespace fs = std::filesystem;
using quillon::test::read_file;
using quillon::test::TempDir;
using quillon::test::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::string_view kPassphrase = "correct horse";
constexpr std::string_view kWrongPassphraseText =
    "The passphrase is wrong, or the key file is damaged";
constexpr std::string_view kMacMismatchText = "The key file is damaged: its MAC does not match";

// Runs a program with an argument list; gives its exit status and what it wrote to
// standard output (standard error is discarded). Standard input is the given file.
std::pair<int, std::string> run(const std::vector<std::string>& args,
                                const std::string& input = "/dev/null") {
  const auto program = quillon::test::find_program(args.at(0));
  if (!program) return {-1, args[0] + " is not installed"};
  int out[2];
  if (::pipe(out) != 0) return {-1, "pipe failed"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program->c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, n);
  ::close(out[0]);
  if (rc != 0) return {-1, "spawn failed"};
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

void must_run(const std::vector<std::string>& args, const std::string& input = "/dev/null") {
  const auto [status, output] = run(args, input);
  ASSERT_EQ(status, 0) << fmt::format("{}", fmt::join(args, " ")) << "\n" << output;
}

struct KeyFixture {
  std::string name;  // type and format, for failure messages
  fs::path path;
  bool encrypted = false;
  std::string public_line;  // "type base64", as ssh-keygen -y prints it
  std::string format;       // "openssh", "PEM", "PKCS8", "ppk2", "ppk3"
  fs::path base;            // the same key from ssh-keygen, unencrypted OpenSSH format
};

// The private section of an unencrypted OpenSSH private key without its two check numbers
// (random): key type, key fields, comment and padding.
std::string openssh_private_fields(std::string_view text) {
  using namespace detail;
  const auto begin = text.find(kOpensshBegin);
  const auto end = text.find(kOpensshEnd);
  if (begin == std::string_view::npos || end == std::string_view::npos) return "no armour";
  const auto body =
      base64_decode(text.substr(begin + kOpensshBegin.size(), end - begin - kOpensshBegin.size()));
  if (!body) return "no Base64";
  WireReader r(*body);
  if (!r.raw(kOpensshMagic.size()) || !r.string() || !r.string() || !r.string() || !r.u32() ||
      !r.string()) {
    return "no header";
  }
  const auto section = r.string();
  if (!section || section->size() < 8) return "no private section";
  return std::string(as_text(section->subspan(8)));
}

// Every fixture: for each key type a base key from ssh-keygen, then the same key in the other
// formats, with and without a passphrase. A fixture is made when a test first asks for it:
// making all of them took about three seconds of CPU in each test's process, and most tests
// use a few.
class KeyFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("quillon-keys");
    const fs::path& d = dir_->path();
    write_file(d / "pass", std::string(kPassphrase) + "\n");
    write_file(d / "nopass", "");
  }

  // The names of every fixture, "type_format_plain" or "type_format_enc".
  static std::vector<std::string> fixture_names() {
    std::vector<std::string> names;
    for (const std::string type : {"ed25519", "ecdsa", "rsa"}) {
      for (const bool encrypted : {false, true}) {
        // ssh-keygen writes Ed25519 keys in its own format only.
        std::vector<std::string> formats = {"openssh"};
        if (type != "ed25519") formats.insert(formats.end(), {"PEM", "PKCS8"});
        formats.insert(formats.end(), {"ppk2", "ppk3"});
        for (const auto& format : formats) {
          names.push_back(fmt::format("{}_{}_{}", type, format, encrypted ? "enc" : "plain"));
        }
      }
    }
    return names;
  }

  // Makes a file with a program; a failure ends the test that asked for it.
  static void make(const std::vector<std::string>& args) {
    must_run(args);
    if (::testing::Test::HasFatalFailure()) {
      throw std::runtime_error(fmt::format("could not make a key file: {}", fmt::join(args, " ")));
    }
  }

  // The public line of a key type's base key, made on first use.
  static const std::string& base_public_line(const std::string& type) {
    if (const auto found = public_lines_.find(type); found != public_lines_.end()) {
      return found->second;
    }
    const fs::path base = dir_->path() / type;
    std::vector<std::string> gen = {"ssh-keygen",      "-q", "-t",         type, "-N", "", "-C",
                                    "fixture " + type, "-f", base.string()};
    if (type == "rsa") gen.insert(gen.end(), {"-b", "2048"});
    make(gen);
    const auto [status, line] = run({"ssh-keygen", "-y", "-f", base.string()});
    if (status != 0) throw std::runtime_error("ssh-keygen -y failed on the " + type + " key");
    std::istringstream fields(line);
    std::string kind, blob;
    fields >> kind >> blob;
    return public_lines_[type] = kind + " " + blob;
  }

  static const KeyFixture& fixture(const std::string& name) {
    for (const auto& f : fixtures_) {
      if (f.name == name) return f;
    }
    const auto names = fixture_names();
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      throw std::runtime_error("no fixture " + name);
    }
    const std::size_t first = name.find('_');
    const std::size_t last = name.rfind('_');
    const std::string type = name.substr(0, first);
    const std::string format = name.substr(first + 1, last - first - 1);
    const bool encrypted = name.ends_with("_enc");
    const std::string& public_line = base_public_line(type);
    const fs::path& d = dir_->path();
    const fs::path base = d / type;
    const fs::path path = d / name;
    if (format.starts_with("ppk")) {
      make({"puttygen", base.string(), "-O", "private", "-o", path.string(), "--new-passphrase",
            (d / (encrypted ? "pass" : "nopass")).string(), "--ppk-param",
            "version=" + format.substr(3)});
    } else {
      fs::copy_file(base, path);
      make({"ssh-keygen", "-p", "-q", "-f", path.string(), "-m",
            format == "openssh" ? "RFC4716" : format, "-P", "", "-N",
            encrypted ? std::string(kPassphrase) : ""});
    }
    return fixtures_.emplace_back(KeyFixture{name, path, encrypted, public_line, format, base});
  }

  // Every fixture, made now where it is not yet.
  static const std::deque<KeyFixture>& all_fixtures() {
    for (const auto& name : fixture_names()) fixture(name);
    return fixtures_;
  }

  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    fixtures_.clear();
    public_lines_.clear();
  }

  // Writes a variant of a fixture file into the temporary folder.
  static fs::path variant(const std::string& name, const std::string& content) {
    const fs::path p = dir_->path() / name;
    write_file(p, content);
    return p;
  }

  // Proves that the decoded private half matches the public key: OpenSSH signs with the key
  // as libssh holds it, and the signature must verify against ssh-keygen's public key.
  static void expect_signs(const PrivateKey& key, const KeyFixture& f) {
    char* exported = nullptr;
    ASSERT_EQ(ssh_pki_export_privkey_base64(key.get(), nullptr, nullptr, nullptr, &exported),
              SSH_OK);
    const fs::path d = dir_->path() / "sign";
    fs::create_directories(d);
    write_file(d / "key", exported);
    ssh_string_free_char(exported);
    fs::permissions(d / "key", fs::perms::owner_read | fs::perms::owner_write);
    write_file(d / "key.pub", f.public_line + "\n");
    write_file(d / "data", "signed by " + f.name);
    write_file(d / "allowed", "signer " + f.public_line + "\n");
    fs::remove(d / "data.sig");
    must_run({"ssh-keygen", "-Y", "sign", "-f", (d / "key").string(), "-n", "quillon",
              (d / "data").string()});
    must_run({"ssh-keygen", "-Y", "verify", "-f", (d / "allowed").string(), "-I", "signer", "-n",
              "quillon", "-s", (d / "data.sig").string()},
             (d / "data").string());
  }

  static inline TempDir* dir_ = nullptr;
  // A deque, so that a test's reference to one fixture outlives the making of the next.
  static inline std::deque<KeyFixture> fixtures_;
  static inline std::map<std::string, std::string> public_lines_;
};

TEST_F(KeyFiles, EveryFormatDecodesToTheSamePublicKey) {
  // Ed25519: OpenSSH, .ppk v2 and v3; ECDSA and RSA also PEM and PKCS#8; each both ways.
  ASSERT_EQ(all_fixtures().size(), 2u * 3 + 2u * 2 * 5);
  for (const auto& f : all_fixtures()) {
    SCOPED_TRACE(f.name);
    const std::string text = read_file(f.path);
    EXPECT_EQ(key_file_needs_passphrase(text), f.encrypted);

    auto without = decode_private_key(text, std::nullopt);
    if (f.encrypted) {
      ASSERT_FALSE(without.has_value());
      EXPECT_EQ(without.error().kind, KeyErrorKind::needs_passphrase);
    } else {
      ASSERT_TRUE(without.has_value()) << without.error().message;
      EXPECT_EQ(without->public_key_line(), f.public_line);
    }

    auto with = load_private_key(f.path, kPassphrase);
    ASSERT_TRUE(with.has_value()) << with.error().message;
    EXPECT_EQ(with->public_key_line(), f.public_line);
    EXPECT_EQ(with->is_rsa(), f.public_line.starts_with("ssh-rsa "));
    if (f.format.starts_with("ppk")) {
      // The key fields re-encoded from PuTTY's blobs equal OpenSSH's own encoding of the key.
      const auto converted =
          detail::ppk_to_openssh(text, f.encrypted ? std::optional(kPassphrase) : std::nullopt);
      ASSERT_TRUE(converted.has_value());
      EXPECT_EQ(openssh_private_fields(converted->view()),
                openssh_private_fields(read_file(f.base)));
    } else if (f.format != "openssh") {
      expect_signs(*with, f);  // converted by OpenSSL into PKCS#8 for libssh
    }

    if (f.encrypted) {
      for (const std::string_view wrong : {"correct horsf", ""}) {
        auto refused = decode_private_key(text, wrong);
        ASSERT_FALSE(refused.has_value()) << wrong;
        EXPECT_EQ(refused.error().kind, KeyErrorKind::invalid);
        EXPECT_EQ(refused.error().message, kWrongPassphraseText);
      }
    }
  }
}

TEST_F(KeyFiles, PemKeysWithCrLfLineEndsAndTextAroundThem) {
  for (const std::string name : {"rsa_openssh_enc", "ecdsa_PEM_enc", "rsa_PKCS8_plain"}) {
    SCOPED_TRACE(name);
    const auto& f = fixture(name);
    std::string text = read_file(f.path);
    std::string crlf;
    for (char c : text) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    auto key = decode_private_key("\xEF\xBB\xBF  \n" + crlf, kPassphrase);
    ASSERT_TRUE(key.has_value()) << key.error().message;
    EXPECT_EQ(key->public_key_line(), f.public_line);
  }
}

TEST_F(KeyFiles, Ed25519InPkcs8FromOpenssl) {
  // ssh-keygen writes Ed25519 keys in its own format only; openssl writes them as PKCS#8.
  const fs::path& d = dir_->path();
  const fs::path plain = d / "ed25519_pkcs8_plain";
  const fs::path encrypted = d / "ed25519_pkcs8_enc";
  const fs::path der = d / "ed25519_pkcs8.pub";
  must_run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", plain.string()});
  must_run({"openssl", "pkey", "-in", plain.string(), "-aes256", "-passout",
            fmt::format("pass:{}", kPassphrase), "-out", encrypted.string()});
  must_run({"openssl", "pkey", "-in", plain.string(), "-pubout", "-outform", "DER", "-out",
            der.string()});
  const std::string spki = read_file(der);
  ASSERT_GE(spki.size(), 32u);
  std::string blob =
      std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) + spki.substr(spki.size() - 32);
  std::string b64(sodium_base64_ENCODED_LEN(blob.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(blob.data()),
                    blob.size(), sodium_base64_VARIANT_ORIGINAL);
  b64.resize(b64.size() - 1);

  for (const auto& path : {plain, encrypted}) {
    SCOPED_TRACE(path.filename().string());
    const auto key = load_private_key(path, kPassphrase);
    ASSERT_TRUE(key.has_value()) << key.error().message;
    EXPECT_EQ(key->public_key_line(), "ssh-ed25519 " + b64);
    expect_signs(*key, {path.filename().string(), path, false, "ssh-ed25519 " + b64, "PKCS8", {}});
  }
  const auto refused = load_private_key(encrypted, "wrong");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, kWrongPassphraseText);
}

TEST_F(KeyFiles, PuttyArgon2Flavours) {
  const fs::path& d = dir_->path();
  const fs::path base = d / "ed25519";
  const std::string pass_file = (d / "pass").string();
  const auto& public_line = fixture("ed25519_ppk3_enc").public_line;

  must_run({"puttygen", base.string(), "-O", "private", "-o", (d / "argon2i.ppk").string(),
            "--new-passphrase", pass_file, "--ppk-param", "kdf=argon2i,passes=4"});
  const auto i = load_private_key(d / "argon2i.ppk", kPassphrase);
  ASSERT_TRUE(i.has_value()) << i.error().message;
  EXPECT_EQ(i->public_key_line(), public_line);

  // Argon2d and several lanes, as puttygen writes them when asked.
  for (const std::string params :
       {"kdf=argon2d", "kdf=argon2id,parallelism=2", "kdf=argon2d,parallelism=3,memory=1024"}) {
    SCOPED_TRACE(params);
    const fs::path p = d / "flavour.ppk";
    fs::remove(p);
    must_run({"puttygen", base.string(), "-O", "private", "-o", p.string(), "--new-passphrase",
              pass_file, "--ppk-param", params + ",passes=3"});
    const auto key = load_private_key(p, kPassphrase);
    ASSERT_TRUE(key.has_value()) << key.error().message;
    EXPECT_EQ(key->public_key_line(), public_line);
    const auto refused = load_private_key(p, "wrong");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, kWrongPassphraseText);
  }

  // Parameters the derivation cannot run with are refused before any work.
  const fs::path p = d / "flavour.ppk";
  auto text = test::read_file(p);
  const auto at = text.find("Argon2-Parallelism: 3");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 21, "Argon2-Parallelism: 0");
  test::write_file(p, text);
  const auto refused = load_private_key(p, kPassphrase);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, KeyErrorKind::invalid);
  EXPECT_EQ(refused.error().message,
            "The key file's Argon2 parameters are not supported (memory 1024 KiB, passes 3, "
            "parallelism 0, salt of 16 bytes)");
}

TEST_F(KeyFiles, PuttyMacCoversEveryField) {
  // Replaces the first occurrence of a text in a fixture.
  auto edited = [](const std::string& name, std::string_view from, std::string_view to) {
    std::string text = read_file(fixture(name).path);
    const auto pos = text.find(from);
    EXPECT_NE(pos, std::string::npos) << from;
    return text.replace(pos, from.size(), to);
  };
  auto flip_mac = [](const std::string& name) {
    std::string text = read_file(fixture(name).path);
    const auto pos = text.find("Private-MAC: ") + 13;
    text[pos] = text[pos] == '0' ? '1' : '0';
    return text;
  };
  auto flip_private = [](const std::string& name) {
    std::string text = read_file(fixture(name).path);
    const auto pos = text.find('\n', text.find("Private-Lines: ")) + 5;
    text[pos] = text[pos] == 'A' ? 'B' : 'A';
    return text;
  };
  struct Case {
    std::string what;
    std::string text;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"v2 MAC", flip_mac("rsa_ppk2_plain"), kMacMismatchText},
      {"v3 MAC", flip_mac("ecdsa_ppk3_plain"), kMacMismatchText},
      {"v2 comment", edited("ed25519_ppk2_plain", "fixture", "fixturE"), kMacMismatchText},
      {"v3 comment", edited("ed25519_ppk3_plain", "fixture", "fixturE"), kMacMismatchText},
      {"v3 private", flip_private("rsa_ppk3_plain"), kMacMismatchText},
      {"v2 encryption", edited("ecdsa_ppk2_enc", "aes256-cbc", "none"), kMacMismatchText},
      {"v2 encrypted MAC", flip_mac("ecdsa_ppk2_enc"), kWrongPassphraseText},
      {"v3 encrypted comment", edited("ed25519_ppk3_enc", "fixture", "fixturE"),
       kWrongPassphraseText},
      // Another salt derives other keys.
      {"v3 salt", edited("ed25519_ppk3_enc", "Argon2-Salt: ", "Argon2-Salt: 00"),
       kWrongPassphraseText},
      {"v2 private", flip_private("rsa_ppk2_enc"), kWrongPassphraseText},
      {"v1", edited("rsa_ppk2_plain", "File-2", "File-1"),
       "PuTTY key files of format version 1 are not supported"},
      {"cipher", edited("rsa_ppk2_enc", "aes256-cbc", "aes128-cbc"),
       "The key file's encryption aes128-cbc is not supported"},
      {"short MAC", edited("ed25519_ppk3_plain", "Private-MAC: ", "Private-MAC: 0"),
       "The key file is damaged or incomplete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto refused = decode_private_key(c.text, kPassphrase);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, KeyErrorKind::invalid);
    EXPECT_THAT(refused.error().message, HasSubstr(std::string(c.message)));
  }
}

TEST_F(KeyFiles, TruncatedFilesAreRefusedOrStillWhole) {
  for (const std::string name :
       {"ed25519_openssh_plain", "rsa_openssh_enc", "ecdsa_PEM_plain", "ecdsa_PEM_enc",
        "rsa_PKCS8_plain", "ecdsa_PKCS8_enc", "rsa_ppk2_plain", "ecdsa_ppk2_enc",
        "ed25519_ppk3_plain", "ed25519_ppk3_enc"}) {
    SCOPED_TRACE(name);
    const auto& f = fixture(name);
    const std::string text = read_file(f.path);
    for (std::size_t length = 0; length < text.size();
         length += length + 40 < text.size() ? 7 : 1) {
      const std::string cut = text.substr(0, length);
      for (const auto& passphrase :
           {std::optional<std::string_view>{}, std::optional<std::string_view>{kPassphrase}}) {
        const auto key = decode_private_key(cut, passphrase);
        // Only the final line end or END marker may go missing without harm.
        if (key.has_value()) {
          EXPECT_GE(length + 40, text.size());
          EXPECT_EQ(key->public_key_line(), f.public_line);
        } else {
          EXPECT_FALSE(key.error().message.empty());
        }
      }
    }
  }
}

TEST(KeyFileNeedsPassphrase, DecidesFromTheText) {
  const std::string openssh_plain =
      "-----BEGIN OPENSSH PRIVATE KEY-----\n"
      "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAAB\n"
      "-----END OPENSSH PRIVATE KEY-----\n";
  const std::string openssh_encrypted =
      "-----BEGIN OPENSSH PRIVATE KEY-----\n"
      "b3BlbnNzaC1rZXktdjEAAAAACmFlczI1Ni1jdHIAAAAGYmNyeXB0\n"
      "-----END OPENSSH PRIVATE KEY-----\n";
  struct Case {
    std::string text;
    bool needs;
  };
  const std::vector<Case> cases = {
      {"PuTTY-User-Key-File-3: ssh-rsa\nEncryption: none\nComment: x\n", false},
      {"  \r\nPuTTY-User-Key-File-2: ssh-rsa\r\nEncryption: aes256-cbc\r\n", true},
      {"PuTTY-User-Key-File-3: ssh-rsa\nComment: ENCRYPTED\n", false},
      {"PuTTY-User-Key-File-3: ssh-rsa\nEncryption: none\nEncryption: aes256-cbc\n", true},
      {openssh_plain, false},
      {openssh_encrypted, true},
      {"junk before it\n" + openssh_encrypted, true},
      // A broken container needs no passphrase, even with ENCRYPTED elsewhere; decoding
      // reports the damage.
      {"ENCRYPTED\n-----BEGIN OPENSSH PRIVATE KEY-----\n!!!\n-----END OPENSSH PRIVATE KEY-----",
       false},
      {"-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n", true},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIB\n-----END ENCRYPTED PRIVATE KEY-----\n", true},
      {"-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(key_file_needs_passphrase(c.text), c.needs) << c.text;
  }
}

TEST(DecodePrivateKey, RefusesWhatIsNoKey) {
  for (const std::string text :
       {"", "hello", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
        "-----BEGIN PRIVATE KEY-----\nnot base64\n-----END PRIVATE KEY-----\n",
        "-----BEGIN OPENSSH PRIVATE KEY-----\n-----END OPENSSH PRIVATE KEY-----\n"}) {
    const auto key = decode_private_key(text, std::nullopt);
    ASSERT_FALSE(key.has_value()) << text;
    EXPECT_EQ(key.error().kind, KeyErrorKind::invalid);
  }
}

TEST(CollectKeyFiles, SiteKeyFirstThenOptionWithoutDuplicates) {
  struct Case {
    core::LogonType logon_type;
    std::string site;
    std::string option;
    std::vector<std::string> expected;
  };
  using enum core::LogonType;
  const std::vector<Case> cases = {
      {KeyFile, "", "a.key | b.key\nc.key", {"a.key", "b.key", "c.key"}},
      {KeyFile, "  ~/id_ed25519 ", "~/id_ed25519|b.key", {"~/id_ed25519", "b.key"}},
      {KeyFile, "", "|\n  |a.key||\r\na.key\n", {"a.key"}},
      {KeyFile, "a.key", "", {"a.key"}},
      {KeyFile, " ", "", {}},
      // Duplicates compare byte for byte, after trimming.
      {KeyFile, "A.key", "a.key|A.key", {"A.key", "a.key"}},
      // Other logon types leave the site's key file out.
      {Password, "site.key", "a.key", {"a.key"}},
      {Interactive, "site.key", "", {}},
  };
  for (const auto& c : cases) {
    core::Credentials credentials;
    credentials.logon_type = c.logon_type;
    credentials.key_file = c.site;
    const auto options = core::options_store_new();
    core::options_set_string(*options, core::OptionId::SftpKeyfiles, c.option);
    EXPECT_EQ(sftp_collect_key_files(credentials, *options), c.expected) << c.option;
  }
}

TEST(PassphrasePrompt, MessageHeadedByThePendingError) {
  EXPECT_EQ(passphrase_prompt_message("~/k", std::nullopt),
            "Enter the passphrase for the key file ~/k");
  EXPECT_EQ(passphrase_prompt_message("~/k", "Could not unlock the key file ~/k: bad"),
            "Could not unlock the key file ~/k: bad\nEnter the passphrase for the key file ~/k");
}

// One key attempt with the messages it logs; "~" in the entry is the fixture folder.
struct Attempt {
  quillon::test::EnvGuard home;
  std::vector<std::string> log;
  KeyFileAttempt attempt;
  Attempt(const fs::path& home_dir, const std::string& entry)
      : home("HOME", home_dir.c_str()),
        attempt(entry, [this](const std::string& line) { log.push_back(line); }) {}
};

bool asks(const KeyAttemptStep& s) { return std::holds_alternative<KeyAttemptAsk>(s); }
bool skips(const KeyAttemptStep& s) { return std::holds_alternative<KeyAttemptSkip>(s); }

TEST_F(KeyFiles, AttemptLoadsAnUnencryptedKeyWithoutAsking) {
  const auto& f = fixture("ecdsa_ppk3_plain");
  Attempt a(dir_->path(), "~/ecdsa_ppk3_plain");
  auto step = a.attempt.start();
  ASSERT_TRUE(std::holds_alternative<PrivateKey>(step));
  EXPECT_EQ(std::get<PrivateKey>(step).public_key_line(), f.public_line);
  EXPECT_THAT(a.log, IsEmpty());
}

TEST_F(KeyFiles, AttemptAsksFourTimesThenSkips) {
  for (const std::string name : {"ed25519_openssh_enc", "rsa_ppk2_enc", "ecdsa_PEM_enc"}) {
    SCOPED_TRACE(name);
    fixture(name);
    Attempt a(dir_->path(), "~/" + name);
    ASSERT_TRUE(asks(a.attempt.start()));  // asked before the first decoding
    EXPECT_EQ(a.attempt.pending_error(), std::nullopt);
    const std::string unlock =
        fmt::format("Could not unlock the key file ~/{}: {}", name, kWrongPassphraseText);
    for (int i = 0; i < 3; ++i) {
      // The empty answer is tried as the empty passphrase.
      ASSERT_TRUE(asks(a.attempt.passphrase_given(SecretString(i == 0 ? "" : "wrong"))));
      EXPECT_EQ(a.attempt.pending_error(), unlock);
    }
    EXPECT_TRUE(skips(a.attempt.passphrase_given(SecretString("wrong"))));
    EXPECT_THAT(a.log, ElementsAre(unlock, unlock, unlock,
                                   fmt::format("Could not load the key file ~/{}: {}", name,
                                               kWrongPassphraseText)));
  }
}

TEST_F(KeyFiles, AttemptAcceptsTheRightPassphraseAfterAWrongOne) {
  const auto& f = fixture("rsa_PKCS8_enc");
  Attempt a(dir_->path(), f.path.string());
  ASSERT_TRUE(asks(a.attempt.start()));
  ASSERT_TRUE(asks(a.attempt.passphrase_given(SecretString("wrong"))));
  auto step = a.attempt.passphrase_given(SecretString(kPassphrase));
  ASSERT_TRUE(std::holds_alternative<PrivateKey>(step));
  EXPECT_EQ(std::get<PrivateKey>(step).public_key_line(), f.public_line);
  EXPECT_EQ(a.log.size(), 1u);
}

TEST_F(KeyFiles, AttemptAsksWhenTheDecoderFindsEncryptionTheTextCheckMissed) {
  // A byte-order mark hides the PuTTY header from the text check; the decoder reads past it.
  const auto& f = fixture("ecdsa_ppk3_enc");
  const std::string text = "\xEF\xBB\xBF" + read_file(f.path);
  ASSERT_FALSE(key_file_needs_passphrase(text));
  variant("bom.ppk", text);
  Attempt a(dir_->path(), "~/bom.ppk");
  ASSERT_TRUE(asks(a.attempt.start()));
  EXPECT_THAT(a.log, IsEmpty());
  auto step = a.attempt.passphrase_given(SecretString(kPassphrase));
  ASSERT_TRUE(std::holds_alternative<PrivateKey>(step));
  EXPECT_EQ(std::get<PrivateKey>(step).public_key_line(), f.public_line);
}

TEST_F(KeyFiles, AttemptSkipsUnreadableAndUndecodableFiles) {
  variant("latin1", "-----BEGIN PRIVATE KEY-----\n\xE9\n");
  variant("huge", std::string((1 << 20) + 1, 'A'));
  variant("notes", "ssh-ed25519 AAAA public key only\n");
  struct Case {
    std::string entry;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"~/missing", "Could not read the key file ~/missing: No such file or directory"},
      {"~", "Could not read the key file ~: Is a directory"},
      {"~/latin1", "Could not read the key file ~/latin1: The file is not valid UTF-8 text"},
      {"~/huge", "Could not read the key file ~/huge: The file is too large to be a key file"},
      {"~/notes",
       "Could not load the key file ~/notes: The file does not hold a private key in a known "
       "format"},
  };
  for (const auto& c : cases) {
    Attempt a(dir_->path(), c.entry);
    EXPECT_TRUE(skips(a.attempt.start()));
    EXPECT_THAT(a.log, ElementsAre(c.line));
  }
  const auto missing = load_private_key(dir_->path() / "missing", std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, KeyErrorKind::unreadable);
}

}  // namespace
}  // namespace quillon::engine::sftp
