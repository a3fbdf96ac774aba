// Host keys: the description the prompt and the trust store see (checked against ssh-keygen's
// own fingerprints), the trust-store decision, the user's answer, and the SSH configuration
// that offers stored key types first.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "engine/sftp/host_key.hpp"
#include "engine/sftp/sign_in.hpp"
#include "engine/sftp/ssh_session.hpp"
#include "net_test_harness.hpp"
#include "storage/trust_store.hpp"
#include "support/ssh_peer.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::sftp {
namespace {

namespace fs = std::filesystem;
using net_testing::NetHarness;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Checks the SFTP host-key code with keys that ssh-keygen makes in a temporary directory, so that
// program must be installed. The expected values gathered for a key are compared with what
// describe_host_key reports and with the prompt that sftp_check_server_key builds. That check ends
// in acceptance, a refusal or a request, and a request goes on to sftp_answer_host_key_request,
// whose effect is read back from the trust store. The later tests need no keys: they cover the SSH
// configuration built from options, the report of negotiated algorithms and the use of a saved
// password at sign-in.
struct GeneratedKey {
  std::string type;  // the name in the key
  std::string base64;
  std::string sha256;  // ssh-keygen -l -E sha256
  std::string md5;     // ssh-keygen -l -E md5, without "MD5:"
};

// A public key from ssh-keygen with its fingerprints as ssh-keygen prints them.
GeneratedKey generate(const fs::path& dir, const std::string& name, const std::string& type,
                      int bits = 0) {
  const fs::path path = dir / name;
  // The empty -N passphrase and the explicit -f path keep ssh-keygen from asking questions. It
  // would still ask before overwriting a file, so name must be unused in dir.
  std::vector<std::string> args = {"ssh-keygen", "-q", "-t", type, "-N", "", "-f", path.string()};
  // With bits at 0 no -b is passed and ssh-keygen picks its default size.
  if (bits != 0) args.insert(args.end(), {"-b", std::to_string(bits)});
  EXPECT_EQ(test::run_program(args).first, 0);
  GeneratedKey key;
  // The .pub file holds "type base64 comment" on one line, so two extractions take what is needed
  // and leave the comment.
  std::istringstream line(test::read_file(path.string() + ".pub"));
  line >> key.type >> key.base64;
  // ssh-keygen -l prints "size fingerprint comment (TYPE)", so the second field is the
  // fingerprint, still with its hash prefix.
  auto fingerprint = [&](const char* hash) {
    const auto [status, out] =
        test::run_program({"ssh-keygen", "-l", "-E", hash, "-f", path.string() + ".pub"});
    EXPECT_EQ(status, 0);
    std::istringstream fields(out);
    std::string size, print;
    fields >> size >> print;
    return print;
  };
  key.sha256 = fingerprint("sha256");
  // Skips the four characters of "MD5:"; the SHA-256 value above keeps its "SHA256:" prefix,
  // because the descriptions carry it too.
  key.md5 = fingerprint("md5").substr(4);
  return key;
}

// gtest builds a new fixture object for each test, so tests can reuse key names such as "ed".
class HostKeys : public ::testing::Test {
 protected:
  test::TempDir dir_{"quillon-hostkeys"};
};

TEST_F(HostKeys, DescriptionMatchesSshKeygen) {
  struct Case {
    std::string type;
    int bits;
    bool weak;
  };
  for (const auto& c : {Case{"ed25519", 0, false}, Case{"ecdsa", 384, false},
                        Case{"rsa", 2048, false}, Case{"rsa", 1024, true}, Case{"dsa", 0, true}}) {
    // The size is part of the file name because RSA occurs twice: rsa2048 and rsa1024 must not
    // collide.
    const auto key = generate(dir_.path(), fmt::format("{}{}", c.type, c.bits), c.type, c.bits);
    const auto d = describe_host_key(key.base64);
    ASSERT_TRUE(d) << c.type << ": " << d.error();
    EXPECT_EQ(d->key_type, key.type);
    EXPECT_EQ(d->sha256_fingerprint, key.sha256) << c.type;
    // Seven characters for "SHA256:" and 43 for the digest: 32 bytes are 256 bits, which at six
    // bits per base64 character need 43 without padding.
    EXPECT_EQ(d->sha256_fingerprint.size(), 7u + 43u);
    EXPECT_EQ(d->md5_fingerprint, key.md5) << c.type;
    EXPECT_EQ(d->key_text, key.base64);
    EXPECT_EQ(d->weak, c.weak) << c.type << " " << c.bits;
  }
}

TEST_F(HostKeys, UnreadableKeysAreRefusedWithAReason) {
  for (const std::string text : {"", "not base64 at all!", "AAAA"}) {
    EXPECT_FALSE(describe_host_key(text)) << text;
  }
  // An RSA blob that stops after its exponent.
  EXPECT_FALSE(describe_host_key("AAAAB3NzaC1yc2EAAAADAQAB"));
}

TEST_F(HostKeys, TrustStoreDecidesWhetherToAsk) {
  NetHarness h;
  const auto ed = generate(dir_.path(), "ed", "ed25519");
  const auto other_ed = generate(dir_.path(), "other_ed", "ed25519");
  const auto rsa = generate(dir_.path(), "rsa", "rsa", 2048);
  // The changed-key case below means something only if the two Ed25519 keys really differ.
  ASSERT_NE(ed.base64, other_ed.base64);
  h.trust_store->set_known_host("Example.ORG", 2222, "ssh-ed25519", ed.base64, true);

  auto check = [&](std::string_view host, std::uint16_t port, const std::string& key) {
    return sftp_check_server_key(h.ctx, host, port, key);
  };
  // Stored for this host (ASCII case aside) and port: accepted without a word.
  EXPECT_TRUE(std::holds_alternative<HostKeyAccepted>(check("example.org", 2222, ed.base64)));
  // Another port: unknown.
  auto unknown = check("example.org", 22, ed.base64);
  ASSERT_TRUE(std::holds_alternative<HostKeyRequest>(unknown));
  // Keys are stored per host and port, so port 22 has nothing to differ from and counts as a first
  // meeting, even with the key saved for port 2222.
  EXPECT_FALSE(std::get<HostKeyRequest>(unknown).prompt.changed);
  // Another key of the stored type, or a key of another type: changed.
  for (const auto* key : {&other_ed, &rsa}) {
    // ElementsAre wants exactly one log line, so the line from the previous pass has to go first.
    h.clear_events();
    auto changed = check("example.org", 2222, key->base64);
    ASSERT_TRUE(std::holds_alternative<HostKeyRequest>(changed));
    const auto& prompt = std::get<HostKeyRequest>(changed).prompt;
    EXPECT_TRUE(prompt.changed);
    EXPECT_EQ(prompt.host, "example.org");
    EXPECT_EQ(prompt.port, 2222);
    // The prompt describes the key the server presented, not the stored one; in the RSA pass this
    // is ssh-rsa although ssh-ed25519 is on record.
    EXPECT_EQ(prompt.key_type, key->type);
    EXPECT_EQ(prompt.sha256_fingerprint, key->sha256);
    EXPECT_EQ(prompt.md5_fingerprint, key->md5);
    EXPECT_EQ(prompt.key, key->base64);
    EXPECT_THAT(h.log_lines(), ElementsAre("1 Server identity has changed: its host key differs "
                                           "from the one saved for this server"));
  }
  // A key that cannot be read is refused without asking.
  h.clear_events();
  // The key argument carries either key text or an error, and the error text ends up in the log
  // line.
  EXPECT_TRUE(std::holds_alternative<HostKeyRefused>(sftp_check_server_key(
      h.ctx, "example.org", 2222, std::unexpected(std::string("no key")))));
  EXPECT_THAT(h.log_lines(), ElementsAre("1 Could not decode the server's host key: no key"));
}

TEST_F(HostKeys, TheAnswerRecordsTheKeyForThisRunOrForGood) {
  NetHarness h;
  const auto ed = generate(dir_.path(), "ed", "ed25519");
  // Nothing is stored in this harness, so the check must give a request. The same request is then
  // replayed in a new harness for each case, which keeps one answer from affecting the next.
  const auto request = std::get<HostKeyRequest>(sftp_check_server_key(h.ctx, "h", 22, ed.base64));

  struct Case {
    std::optional<HostKeyAnswer> answer;  // none: the prompt is dismissed (cancel)
    bool trusted;
    bool saved;
  };
  // The first flag of the answer trusts the key, the second also saves it. With {true, false} the
  // store matches the key but its file does not contain it.
  for (const auto& c : {Case{HostKeyAnswer{false, false}, false, false},
                        Case{HostKeyAnswer{true, false}, true, false},
                        Case{HostKeyAnswer{true, true}, true, true}}) {
    NetHarness run;
    // The handler has to be installed before the request is run, since it supplies the answer.
    run.answer_prompts([&](const PromptEvent& e) -> std::optional<PromptAnswer> {
      EXPECT_EQ(std::get<HostKeyPrompt>(e.prompt), request.prompt);
      return c.answer ? std::optional<PromptAnswer>(*c.answer) : std::nullopt;
    });
    EXPECT_EQ(run.run(sftp_answer_host_key_request(run.ctx, "h", 22, request)), c.trusted);
    EXPECT_EQ(run.trust_store->check_host_key("h", 22, "ssh-ed25519", ed.base64),
              c.trusted ? storage::HostKeyStatus::Matches : storage::HostKeyStatus::NoKey);
    // check_host_key matches for both kinds of trust, so only the file's content tells a saved key
    // from one accepted for this run.
    EXPECT_EQ(test::read_file(run.trust_store->known_hosts_path()).find(ed.base64) !=
                  std::string::npos,
              c.saved);
  }
}

TEST(SshConfig, FollowsTheOptionsAndTheStoredKeyTypes) {
  auto options = core::options_store_new();
  auto base = sftp_ssh_config(*options, {});
  EXPECT_THAT(base.host_keys, ElementsAre("ssh-ed25519", "ecdsa-sha2-nistp256",
                                          "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
                                          "rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"));
  EXPECT_THAT(base.compression, ElementsAre("none"));
  EXPECT_EQ(base.ciphers.front(), "chacha20-poly1305@openssh.com");
  EXPECT_EQ(base.key_exchange.front(), "mlkem768x25519-sha256");
  // 1 GiB (1024 * 1024 * 1024) of data or one hour.
  EXPECT_EQ(base.rekey_bytes, 1073741824u);
  EXPECT_EQ(base.rekey_seconds, 3600u);

  // A stored RSA key ("ssh-rsa" whatever it signs with) brings every RSA form forward, so that
  // a server which no longer signs with SHA-1 still presents the stored key.
  const std::vector<std::string> stored = {"ssh-rsa"};
  EXPECT_THAT(sftp_ssh_config(*options, stored).host_keys,
              ElementsAre("rsa-sha2-512", "rsa-sha2-256", "ssh-rsa", "ssh-ed25519",
                          "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521"));
  // Stored types move to the front but keep their default order among themselves: nistp384 is
  // listed first here, yet ssh-ed25519 still leads.
  const std::vector<std::string> two = {"ecdsa-sha2-nistp384", "ssh-ed25519"};
  EXPECT_THAT(sftp_ssh_config(*options, two).host_keys,
              ElementsAre("ssh-ed25519", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp256",
                          "ecdsa-sha2-nistp521", "rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"));

  // SSH takes the first client choice that the server also supports, so "none" at the end lets
  // servers without compression connect.
  core::options_set_int(*options, core::OptionId::SftpCompression, 1);
  EXPECT_THAT(sftp_ssh_config(*options, {}).compression,
              ElementsAre("zlib@openssh.com", "zlib", "none"));

  struct Keepalive {
    std::int64_t option;
    std::int64_t seconds;
  };
  // The option counts minutes and the configuration seconds: 15 gives 900. Zero is raised to one
  // minute, the same result as 1.
  for (const auto& k : {Keepalive{15, 900}, Keepalive{1, 60}, Keepalive{0, 60}}) {
    core::options_set_int(*options, core::OptionId::TcpKeepaliveInterval, k.option);
    EXPECT_EQ(sftp_ssh_config(*options, {}).keepalive_interval.count(), k.seconds) << k.option;
  }
}

TEST(SshConfig, NegotiatedAlgorithmsLine) {
  // Ten comma-separated fields: key exchange, host key, then cipher, MAC, compression and
  // language, each once per direction. The languages are empty, hence the trailing commas.
  const auto a = parse_negotiated_report(
      "curve25519-sha256,ssh-ed25519,aes256-ctr,aes256-ctr,hmac-sha2-256-etm@openssh.com,"
      "hmac-sha2-256-etm@openssh.com,zlib@openssh.com,zlib@openssh.com,,");
  ASSERT_TRUE(a);
  // Each pair is shown once. Compression loses its "@openssh.com" suffix, while the MAC name keeps
  // it.
  EXPECT_EQ(negotiated_algorithms_line(*a),
            "Key exchange: curve25519-sha256, host key: ssh-ed25519, cipher: aes256-ctr, MAC: "
            "hmac-sha2-256-etm@openssh.com, compression: zlib");
  const auto plain = parse_negotiated_report(
      "curve25519-sha256,rsa-sha2-512,chacha20-poly1305@openssh.com,"
      "chacha20-poly1305@openssh.com,aead-poly1305,aead-poly1305,none,none,,");
  ASSERT_TRUE(plain);
  EXPECT_THAT(negotiated_algorithms_line(*plain), HasSubstr("compression: none"));
  // A report with only two of the fields yields no value rather than a partial result.
  EXPECT_FALSE(parse_negotiated_report("curve25519-sha256,ssh-ed25519"));
}

TEST(SftpSignIn, SavedPasswordAnswersOnlyASinglePasswordQuestion) {
  struct Case {
    std::vector<PromptQuestion> prompts;
    std::string password;
    bool answered;
  };
  // The password is given only when it is not empty and there is exactly one question, which
  // mentions a password in any letter case. A second question or an empty list leaves the prompt
  // unanswered.
  const std::vector<Case> cases = {
      {{{"Password: ", false}}, "secret", true},
      {{{"Enter PASSWORD for alice", false}}, "secret", true},
      {{{"Password: ", false}}, "", false},  // nothing saved
      {{{"Verification code: ", true}}, "secret", false},
      {{{"Password: ", false}, {"Code: ", true}}, "secret", false},
      {{}, "secret", false},
  };
  for (const auto& c : cases) {
    const auto answer = sftp_answer_prompt_with_password(c.prompts, c.password);
    EXPECT_EQ(answer.has_value(), c.answered) << c.prompts.size();
    // EXPECT_EQ does not stop the test, so the optional is tested before it is dereferenced.
    if (answer) {
      EXPECT_EQ(*answer, c.password);
    }
  }
}

}  // namespace
}  // namespace quillon::engine::sftp
