// SFTP connect against OpenSSH's sshd on loopback: host-key questions and the trust store,
// every sign-in method and key format, the SFTP start, and the ways a connect fails.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/options.hpp"
#include "core/server.hpp"
#include "engine/sftp/backend.hpp"
#include "engine/sftp/packet.hpp"
#include "engine/sftp/sign_in.hpp"
#include "net_test_harness.hpp"
#include "storage/trust_store.hpp"
#include "support/ssh_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_account.hpp"

namespace quillon::engine::sftp {
namespace {

namespace fs = std::filesystem;
using net_testing::NetHarness;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kPassphrase = "correct horse";
using quillon::test::kTestHome;

// Answers the prompts of the tests as each test scripts them, and keeps every prompt.
struct Prompts {
  std::optional<HostKeyAnswer> host_key = HostKeyAnswer{true, true};  // none: left open
  std::deque<PasswordAnswer> passwords;            // kind 6; declined once used up
  std::deque<std::string> passphrases;             // kind 5 for a key file; declined once used up
  std::deque<std::vector<std::string>> questions;  // kind 5 keyboard-interactive

  std::optional<PromptAnswer> answer(const EnginePrompt& prompt) {
    std::lock_guard lock(mutex);
    seen.push_back(prompt);
    if (std::holds_alternative<HostKeyPrompt>(prompt)) {
      if (!host_key) return std::nullopt;
      return *host_key;
    }
    if (std::holds_alternative<PasswordPrompt>(prompt)) {
      if (passwords.empty()) return PasswordAnswer{{}, std::nullopt, true};
      auto answer = passwords.front();
      passwords.pop_front();
      return answer;
    }
    if (const auto* q = std::get_if<QuestionsPrompt>(&prompt)) {
      if (q->name) {
        if (passphrases.empty()) return QuestionsAnswer{{}, true};
        auto text = passphrases.front();
        passphrases.pop_front();
        return QuestionsAnswer{{text}, false};
      }
      if (questions.empty()) return QuestionsAnswer{{}, true};
      auto texts = questions.front();
      questions.pop_front();
      return QuestionsAnswer{texts, false};
    }
    return std::nullopt;
  }

  void forget() {
    std::lock_guard lock(mutex);
    seen.clear();
  }

  template <class P>
  std::vector<P> of() {
    std::lock_guard lock(mutex);
    std::vector<P> out;
    for (const auto& p : seen) {
      if (const auto* x = std::get_if<P>(&p)) out.push_back(*x);
    }
    return out;
  }

  std::mutex mutex;
  std::vector<EnginePrompt> seen;
};

class SftpConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLON_REQUIRE_PEER(test::sshd_unavailable());
    h_.answer_prompts([this](const PromptEvent& e) { return prompts_.answer(e.prompt); });
    h_.set(core::OptionId::Timeout, "20");
  }

  static core::Server site(std::uint16_t port, std::string host = "127.0.0.1") {
    core::Server server;
    server.host = std::move(host);
    server.port = port;
    server.protocol = core::kProtocolSftp;
    return server;
  }
  static core::Credentials login(core::LogonType type,
                                 std::string password = test::kSshTestPassword,
                                 std::string key_file = "") {
    core::Credentials c;
    c.logon_type = type;
    c.user = test::kSshTestUser;
    c.password = std::move(password);
    c.key_file = std::move(key_file);
    return c;
  }

  CommandResult connect(SftpBackend& backend, const core::Server& server,
                        const core::Credentials& credentials) {
    h_.new_command();
    return h_.run(backend.connect(h_.ctx, server, credentials));
  }
  CommandResult connect(std::uint16_t port, const core::Credentials& credentials) {
    SftpBackend backend;
    return connect(backend, site(port), credentials);
  }

  std::vector<std::string> logs() { return h_.log_lines(); }
  // Whether `wanted` appear in `lines` in this order (other lines may come between them).
  static bool in_order(const std::vector<std::string>& lines,
                       std::initializer_list<std::string_view> wanted) {
    auto at = lines.begin();
    for (auto w : wanted) {
      at = std::find(at, lines.end(), w);
      if (at == lines.end()) return false;
      ++at;
    }
    return true;
  }
  bool logged(const std::string& line) {
    const auto all = logs();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  std::size_t count_logged(std::string_view part) {
    std::size_t n = 0;
    for (const auto& line : logs()) n += line.find(part) != std::string::npos;
    return n;
  }

  // Starts a fresh trust store from the saved files, as the next run of the program would.
  void restart_trust_store() {
    auto fresh = std::make_shared<storage::TrustStore>(
        h_.options, h_.trust_store->known_hosts_path().parent_path());
    ASSERT_TRUE(storage::trusted_certs_load(*fresh));
    h_.trust_store = fresh;
    h_.ctx.trust_store = fresh;
  }

  static std::string base64_of(const std::string& public_line) {
    return public_line.substr(public_line.find(' ') + 1);
  }

  NetHarness h_;
  Prompts prompts_;
};

TEST_F(SftpConnect, PasswordSignInFromTheFirstLineToTheHomeFolder) {
  auto sshd = test::start_sshd({.banner = "Welcome to the test server\r\nSecond line\n"});
  SftpBackend backend;
  ASSERT_EQ(connect(backend, site(sshd->port()), login(core::LogonType::Password)),
            CommandResult::Ok)
      << h_.log_text() << sshd->output();

  const auto lines = logs();
  const auto key_exchange = std::find_if(
      lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("4 Key exchange: "); });
  ASSERT_NE(key_exchange, lines.end()) << h_.log_text();
  EXPECT_THAT(*key_exchange, StartsWith("4 Key exchange: curve25519-sha256, host key: ssh-ed25519, "
                                        "cipher: chacha20-poly1305@openssh.com, MAC: "));
  EXPECT_THAT(*key_exchange, HasSubstr("compression: none"));
  const auto version = std::find_if(lines.begin(), lines.end(), [](const auto& l) {
    return l.starts_with("4 SFTP protocol version 3, extensions: ");
  });
  ASSERT_NE(version, lines.end());
  // The connection layer adds lines of its own (the address lookup); ours come in this order.
  EXPECT_TRUE(in_order(
      lines, {fmt::format("0 Opening a connection to 127.0.0.1:{}\u2026", sshd->port()),
              "0 Connected", key_exchange->c_str(), "3 Welcome to the test server", "3 Second line",
              "4 SSH agent authentication is only available through "
              "SSH_AUTH_SOCK on Unix",
              "0 Signing in with a password", "0 Requesting the SFTP subsystem",
              "0 SFTP subsystem ready", version->c_str(), "0 Connected to 127.0.0.1"}))
      << h_.log_text();
  EXPECT_EQ(lines.back(), "0 Connected to 127.0.0.1");
  // The extension names come sorted.
  std::vector<std::string> names;
  std::istringstream words(
      version->substr(std::string("4 SFTP protocol version 3, extensions: ").size()));
  for (std::string w; words >> w;) names.push_back(w);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_THAT(names, IsSupersetOf({"limits@openssh.com", "posix-rename@openssh.com"}));

  // One question, about an unknown key: the server's first key, as ssh-keygen wrote it.
  const auto asked = prompts_.of<HostKeyPrompt>();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_FALSE(asked[0].changed);
  EXPECT_FALSE(asked[0].weak);
  EXPECT_EQ(asked[0].host, "127.0.0.1");
  EXPECT_EQ(asked[0].port, sshd->port());
  EXPECT_EQ(asked[0].key_type, "ssh-ed25519");
  EXPECT_EQ(asked[0].key, base64_of(sshd->host_public_keys()[0]));

  EXPECT_TRUE(backend.is_connected());
  ASSERT_TRUE(backend.home_path());
  EXPECT_EQ(core::server_path_display(*backend.home_path()), kTestHome);
  EXPECT_EQ(backend.home_folder(), backend.home_path());
  const auto& connection = *backend.connection();
  EXPECT_TRUE(connection.posix_rename);
  // sshd announces its limits: the chunks follow them (up to 256 KiB).
  const auto limits = connection.sftp->limits();
  EXPECT_GT(limits.max_read_length, 32768u);
  EXPECT_EQ(connection.read_chunk, std::min<std::uint64_t>(limits.max_read_length, 262144));
  EXPECT_EQ(connection.write_chunk, std::min<std::uint64_t>(limits.max_write_length, 262144));
  const auto flags = h_.events_of<FtpSessionFlags>();
  ASSERT_EQ(flags.size(), 1u);
  EXPECT_FALSE(flags[0].machine_listings);
  EXPECT_TRUE(flags[0].utf8 && flags[0].mfmt && flags[0].rest_stream);
  EXPECT_FALSE(flags[0].mode_z);

  // The saved key: the next connect asks nothing.
  EXPECT_EQ(connect(sshd->port(), login(core::LogonType::Password)), CommandResult::Ok);
  EXPECT_EQ(prompts_.of<HostKeyPrompt>().size(), 1u);

  // Disconnect says goodbye (reason 11, by application) and leaves the home folder known.
  h_.run(backend.disconnect(h_.ctx));
  EXPECT_FALSE(backend.is_connected());
  EXPECT_FALSE(backend.home_path());
  EXPECT_TRUE(backend.home_folder());
  for (int i = 0; i < 100 && sshd->output().find(":11: ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_THAT(sshd->output(), HasSubstr("Received disconnect from 127.0.0.1"));
  EXPECT_THAT(sshd->output(), HasSubstr(":11: "));
}

TEST_F(SftpConnect, KeyTrustedForThisRunIsAskedAgainAfterARestart) {
  auto sshd = test::start_sshd({.host_key_types = {"ecdsa"}});
  prompts_.host_key = HostKeyAnswer{true, false};
  ASSERT_EQ(connect(sshd->port(), login(core::LogonType::Password)), CommandResult::Ok)
      << h_.log_text();
  EXPECT_EQ(connect(sshd->port(), login(core::LogonType::Password)), CommandResult::Ok);
  EXPECT_EQ(prompts_.of<HostKeyPrompt>().size(), 1u);

  restart_trust_store();
  prompts_.host_key = HostKeyAnswer{true, true};
  EXPECT_EQ(connect(sshd->port(), login(core::LogonType::Password)), CommandResult::Ok);
  ASSERT_EQ(prompts_.of<HostKeyPrompt>().size(), 2u);
  EXPECT_FALSE(prompts_.of<HostKeyPrompt>()[1].changed);
  EXPECT_EQ(prompts_.of<HostKeyPrompt>()[1].key_type, "ecdsa-sha2-nistp256");

  restart_trust_store();
  EXPECT_EQ(connect(sshd->port(), login(core::LogonType::Password)), CommandResult::Ok);
  EXPECT_EQ(prompts_.of<HostKeyPrompt>().size(), 2u);
}

TEST_F(SftpConnect, ChangedHostKeyIsNeverAcceptedSilently) {
  auto first = test::start_sshd({.host_key_types = {"ed25519"}});
  const auto port = first->port();
  ASSERT_EQ(connect(port, login(core::LogonType::Password)), CommandResult::Ok) << h_.log_text();
  first.reset();

  // The same host and port with a new key of the same type.
  auto second = test::start_sshd({.host_key_types = {"ed25519"}, .port = port});
  h_.clear_events();
  prompts_.host_key = HostKeyAnswer{false, false};
  SftpBackend backend;
  EXPECT_EQ(connect(backend, site(port), login(core::LogonType::Password)),
            CommandResult::Cancelled);
  EXPECT_FALSE(backend.is_connected());
  EXPECT_FALSE(backend.home_path());
  EXPECT_TRUE(
      logged("1 Server identity has changed: its host key differs from the one saved "
             "for this server"));
  EXPECT_TRUE(logged("1 Host key not accepted, closing the connection"));
  EXPECT_EQ(count_logged("Signing in"), 0u);
  ASSERT_EQ(prompts_.of<HostKeyPrompt>().size(), 2u);
  const auto changed = prompts_.of<HostKeyPrompt>()[1];
  EXPECT_TRUE(changed.changed);
  EXPECT_EQ(changed.key, base64_of(second->host_public_keys()[0]));

  // Trusted and saved, the new key replaces the old one.
  prompts_.host_key = HostKeyAnswer{true, true};
  EXPECT_EQ(connect(port, login(core::LogonType::Password)), CommandResult::Ok);
  restart_trust_store();
  EXPECT_EQ(connect(port, login(core::LogonType::Password)), CommandResult::Ok);
  EXPECT_EQ(prompts_.of<HostKeyPrompt>().size(), 3u);
}

TEST_F(SftpConnect, KeyOfAnotherTypeCountsAsChanged) {
  auto first = test::start_sshd({.host_key_types = {"rsa"}});
  const auto port = first->port();
  ASSERT_EQ(connect(port, login(core::LogonType::Password)), CommandResult::Ok) << h_.log_text();
  ASSERT_EQ(prompts_.of<HostKeyPrompt>().at(0).key_type, "ssh-rsa");
  first.reset();
  auto second = test::start_sshd({.host_key_types = {"ed25519"}, .port = port});
  prompts_.host_key = HostKeyAnswer{false, false};
  EXPECT_EQ(connect(port, login(core::LogonType::Password)), CommandResult::Cancelled);
  ASSERT_EQ(prompts_.of<HostKeyPrompt>().size(), 2u);
  EXPECT_TRUE(prompts_.of<HostKeyPrompt>()[1].changed);
  EXPECT_EQ(prompts_.of<HostKeyPrompt>()[1].key_type, "ssh-ed25519");
}

TEST_F(SftpConnect, StoredKeyTypeIsOfferedFirst) {
  // The server has all three keys; the stored RSA key makes it present that one, signed with
  // SHA-512, so nothing is asked.
  auto sshd = test::start_sshd();
  h_.trust_store->set_known_host("127.0.0.1", sshd->port(), "ssh-rsa",
                                 base64_of(sshd->host_public_keys()[2]), true);
  ASSERT_EQ(connect(sshd->port(), login(core::LogonType::Password)), CommandResult::Ok)
      << h_.log_text();
  EXPECT_THAT(prompts_.of<HostKeyPrompt>(), IsEmpty());
  EXPECT_EQ(count_logged("host key: rsa-sha2-512,"), 1u) << h_.log_text();
}

TEST_F(SftpConnect, CancelWhileTheHostKeyQuestionIsOpen) {
  auto sshd = test::start_sshd();
  prompts_.host_key.reset();
  SftpBackend backend;
  const auto server = site(sshd->port());
  const auto credentials = login(core::LogonType::Password);
  h_.new_command();
  auto result = h_.start(backend.connect(h_.ctx, server, credentials));
  for (int i = 0; i < 500 && prompts_.of<HostKeyPrompt>().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(prompts_.of<HostKeyPrompt>().size(), 1u);
  h_.cancel();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(result.get(), CommandResult::Cancelled);
  EXPECT_TRUE(logged("1 Host key not accepted, closing the connection"));
  EXPECT_EQ(h_.trust_store->known_key_types("127.0.0.1", sshd->port()).size(), 0u);
}

// --- key files ---------------------------------------------------------------------------

class SftpKeyFiles : public SftpConnect {
 protected:
  static void SetUpTestSuite() {
    if (test::sshd_unavailable()) return;
    dir_ = new test::TempDir("quillon-sftp-keys");
    const auto& d = dir_->path();
    test::write_file(d / "pass", std::string(kPassphrase) + "\n");
    test::write_file(d / "nopass", "");
    for (const std::string type : {"ed25519", "ecdsa", "rsa", "dsa"}) {
      std::vector<std::string> args = {"ssh-keygen", "-q", "-t", type,
                                       "-N",         "",   "-f", (d / type).string()};
      if (type == "rsa") args.insert(args.end(), {"-b", "2048"});
      ASSERT_EQ(test::run_program(args).first, 0);
      public_lines_.push_back(test::read_file(d / (type + ".pub")));
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    public_lines_.clear();
  }

  // The key of `type` in a format ("openssh", "PEM", "PKCS8", "ppk2", "ppk3"), with or without
  // the passphrase.
  static std::string key(const std::string& type, const std::string& format, bool encrypted) {
    const auto& d = dir_->path();
    const fs::path path = d / fmt::format("{}_{}_{}", type, format, encrypted ? "enc" : "plain");
    if (fs::exists(path)) return path.string();
    if (format.starts_with("ppk")) {
      EXPECT_EQ(
          test::run_program({"puttygen", (d / type).string(), "-O", "private", "-o", path.string(),
                             "--new-passphrase", (d / (encrypted ? "pass" : "nopass")).string(),
                             "--ppk-param", "version=" + format.substr(3)})
              .first,
          0);
    } else {
      fs::copy_file(d / type, path);
      EXPECT_EQ(test::run_program({"ssh-keygen", "-p", "-q", "-f", path.string(), "-m",
                                   format == "openssh" ? "RFC4716" : format, "-P", "", "-N",
                                   encrypted ? kPassphrase : ""})
                    .first,
                0);
    }
    return path.string();
  }

  // sshd that takes the ed25519, ECDSA and RSA keys (not DSA) and no passwords.
  std::unique_ptr<test::SshPeer> key_only_sshd(std::string methods = "") {
    return test::start_sshd(
        {.authorized_keys = {public_lines_[0], public_lines_[1], public_lines_[2]},
         .password_authentication = false,
         .authentication_methods = std::move(methods)});
  }

  static test::TempDir* dir_;
  static std::vector<std::string> public_lines_;
};

test::TempDir* SftpKeyFiles::dir_ = nullptr;
std::vector<std::string> SftpKeyFiles::public_lines_;

TEST_F(SftpKeyFiles, EveryFormatSignsIn) {
  auto sshd = key_only_sshd();
  struct Case {
    std::string type, format;
    bool encrypted;
  };
  const std::vector<Case> cases = {
      {"ed25519", "openssh", false}, {"ed25519", "openssh", true}, {"rsa", "openssh", true},
      {"rsa", "PEM", false},         {"rsa", "PEM", true},         {"ecdsa", "PEM", true},
      {"ecdsa", "PKCS8", false},     {"ecdsa", "PKCS8", true},     {"rsa", "PKCS8", true},
      {"ed25519", "ppk2", false},    {"ecdsa", "ppk2", true},      {"rsa", "ppk3", true},
      {"ed25519", "ppk3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.type, c.format, c.encrypted ? "encrypted" : "plain"));
    const auto path = key(c.type, c.format, c.encrypted);
    h_.clear_events();
    prompts_.forget();
    if (c.encrypted) prompts_.passphrases.push_back(kPassphrase);
    ASSERT_EQ(connect(sshd->port(), login(core::LogonType::KeyFile, "", path)), CommandResult::Ok)
        << h_.log_text() << sshd->output();
    EXPECT_TRUE(logged("0 Signing in with the key file " + path));
    EXPECT_EQ(count_logged("Signing in with a password"), 0u);
    const auto asked = prompts_.of<QuestionsPrompt>();
    ASSERT_EQ(asked.size(), c.encrypted ? 1u : 0u);
    if (c.encrypted) {
      EXPECT_EQ(asked[0].name, path);
      EXPECT_EQ(asked[0].instruction, "Enter the passphrase for the key file " + path);
      EXPECT_THAT(asked[0].questions, ElementsAre(PromptQuestion{"Passphrase", false}));
      EXPECT_EQ(asked[0].flags, 0);
    }
  }
}

TEST_F(SftpKeyFiles, BadKeysAreSkippedUntilOneWorks) {
  auto sshd = key_only_sshd();
  const auto damaged = (dir_->path() / "damaged").string();
  test::write_file(damaged,
                   "-----BEGIN OPENSSH PRIVATE KEY-----\nbm90IGEga2V5\n"
                   "-----END OPENSSH PRIVATE KEY-----\n");
  const auto missing = (dir_->path() / "missing").string();
  const auto dsa = (dir_->path() / "dsa").string();
  const auto good = key("ecdsa", "openssh", false);
  h_.set(core::OptionId::SftpKeyfiles, fmt::format("{}|{}\n{} | {}", missing, damaged, dsa, good));
  ASSERT_EQ(connect(sshd->port(), login(core::LogonType::Password, "")), CommandResult::Ok)
      << h_.log_text();
  std::vector<std::string> key_lines;
  for (const auto& line : logs()) {
    for (const char* part : {"key file", "next key", "Public key"}) {
      if (line.find(part) != std::string::npos) {
        key_lines.push_back(line);
        break;
      }
    }
  }
  ASSERT_EQ(key_lines.size(), 7u) << h_.log_text();
  EXPECT_THAT(key_lines[0], StartsWith("1 Could not read the key file " + missing + ": "));
  EXPECT_THAT(key_lines[1], StartsWith("1 Could not load the key file " + damaged + ": "));
  // A DSA key decodes, but is no longer used for signing in.
  EXPECT_EQ(key_lines[2], "0 Trying the next key");
  EXPECT_EQ(key_lines[3], "0 Signing in with the key file " + dsa);
  EXPECT_EQ(key_lines[4], "1 Public key authentication failed");
  EXPECT_EQ(key_lines[5], "0 Trying the next key");
  EXPECT_EQ(key_lines[6], "0 Signing in with the key file " + good);
}

TEST_F(SftpKeyFiles, WrongPassphraseIsAskedAgainThreeTimes) {
  auto sshd = key_only_sshd();
  const auto path = key("ed25519", "openssh", true);
  prompts_.passphrases = {"wrong 1", "wrong 2", "wrong 3", "wrong 4"};
  EXPECT_EQ(connect(sshd->port(), login(core::LogonType::KeyFile, "", path)),
            CommandResult::FailedFinal);
  EXPECT_EQ(count_logged("1 Could not unlock the key file " + path + ": "), 3u) << h_.log_text();
  EXPECT_EQ(count_logged("1 Could not load the key file " + path + ": "), 1u);
  EXPECT_EQ(logs().back(), "1 No sign-in methods left to try");
  const auto asked = prompts_.of<QuestionsPrompt>();
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_THAT(asked[1].instruction, StartsWith("Could not unlock the key file " + path + ": "));
  EXPECT_THAT(asked[1].instruction, HasSubstr("\nEnter the passphrase for the key file " + path));
}

TEST_F(SftpKeyFiles, DismissedPassphraseEndsTheSignIn) {
  auto sshd = key_only_sshd();
  SftpBackend backend;
  EXPECT_EQ(connect(backend, site(sshd->port()),
                    login(core::LogonType::KeyFile, "", key("rsa", "ppk2", true))),
            CommandResult::Cancelled);
  EXPECT_FALSE(backend.is_connected());
}

TEST_F(SftpKeyFiles, PartialSuccessGoesOnWithThePassword) {
  auto sshd = test::start_sshd(
      {.authorized_keys = {public_lines_[0]}, .authentication_methods = "publickey,password"});
  const auto path = key("ed25519", "openssh", false);
  ASSERT_EQ(connect(sshd->port(), login(core::LogonType::KeyFile, test::kSshTestPassword, path)),
            CommandResult::Ok)
      << h_.log_text() << sshd->output();
  const auto lines = logs();
  const auto signing =
      std::find(lines.begin(), lines.end(), "0 Signing in with the key file " + path);
  ASSERT_NE(signing, lines.end());
  EXPECT_EQ(*(signing + 1), "0 The server wants another sign-in step");
  EXPECT_THAT(std::vector<std::string>(signing + 2, lines.end()),
              Contains("0 Signing in with a password"));
  EXPECT_THAT(prompts_.of<PasswordPrompt>(), IsEmpty());
}

// --- passwords and keyboard-interactive --------------------------------------------------

TEST_F(SftpConnect, WrongPasswordIsAskedForOnceMore) {
  auto sshd = test::start_sshd();
  // The saved password goes first; the retry asks.
  prompts_.passwords = {PasswordAnswer{"still wrong", std::nullopt, false}};
  EXPECT_EQ(connect(sshd->port(), login(core::LogonType::Password, "wrong")),
            CommandResult::FailedFinal);
  EXPECT_EQ(count_logged("1 Password authentication failed"), 2u) << h_.log_text();
  EXPECT_EQ(logs().back(), "1 No sign-in methods left to try");
  const auto asked = prompts_.of<PasswordPrompt>();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].message, "Authentication failed, please enter the password again");
  EXPECT_EQ(asked[0].user, test::kSshTestUser);
  EXPECT_EQ(asked[0].host, "127.0.0.1");
  EXPECT_EQ(asked[0].flags, 0);

  h_.clear_events();
  prompts_.passwords = {PasswordAnswer{test::kSshTestPassword, std::nullopt, false}};
  EXPECT_EQ(connect(sshd->port(), login(core::LogonType::Password, "wrong")), CommandResult::Ok);
  // No password is ever written to the log.
  for (const auto& line : logs()) EXPECT_THAT(line, Not(HasSubstr(test::kSshTestPassword)));
}

TEST_F(SftpConnect, AskedPasswordAndUserName) {
  auto sshd = test::start_sshd();
  // Ask each time with nothing saved: asked before the first attempt.
  prompts_.passwords = {PasswordAnswer{test::kSshTestPassword, std::nullopt, false}};
  EXPECT_EQ(connect(sshd->port(), login(core::LogonType::Ask, "")), CommandResult::Ok)
      << h_.log_text();
  ASSERT_EQ(prompts_.of<PasswordPrompt>().size(), 1u);
  EXPECT_EQ(prompts_.of<PasswordPrompt>()[0].message, "");

  // A dismissed question ends the connect as cancelled.
  EXPECT_EQ(connect(sshd->port(), login(core::LogonType::Ask, "")), CommandResult::Cancelled);

  // No user name: both are asked; an empty answer ends it.
  auto nameless = login(core::LogonType::Password);
  nameless.user.clear();
  prompts_.passwords = {PasswordAnswer{"x", std::string(), false}};
  EXPECT_EQ(connect(sshd->port(), nameless), CommandResult::FailedFinal);
  EXPECT_EQ(logs().back(), "1 No user name given");
  EXPECT_EQ(prompts_.of<PasswordPrompt>().back().flags, kAskUserName);
  prompts_.passwords = {PasswordAnswer{test::kSshTestPassword, test::kSshTestUser, false}};
  EXPECT_EQ(connect(sshd->port(), nameless), CommandResult::Ok) << h_.log_text();
}

TEST_F(SftpConnect, KeyboardInteractiveThroughPam) {
  auto sshd =
      test::start_sshd({.password_authentication = false, .kbd_interactive_authentication = true});
  // The saved password answers PAM's single password question.
  ASSERT_EQ(connect(sshd->port(), login(core::LogonType::Interactive)), CommandResult::Ok)
      << h_.log_text() << sshd->output();
  EXPECT_TRUE(logged("0 Signing in interactively"));
  EXPECT_TRUE(logged("0 Answering with the saved password"));
  EXPECT_THAT(prompts_.of<QuestionsPrompt>(), IsEmpty());

  // Nothing saved: the question goes to the user, marked as the password question.
  h_.clear_events();
  prompts_.questions = {{test::kSshTestPassword}};
  ASSERT_EQ(connect(sshd->port(), login(core::LogonType::Interactive, "")), CommandResult::Ok)
      << h_.log_text();
  const auto asked = prompts_.of<QuestionsPrompt>();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].flags, kPasswordQuestion);
  EXPECT_FALSE(asked[0].name);
  ASSERT_EQ(asked[0].questions.size(), 1u);
  EXPECT_THAT(asked[0].questions[0].text, HasSubstr("assword"));
  EXPECT_FALSE(asked[0].questions[0].echo);
  EXPECT_FALSE(logged("0 Answering with the saved password"));

  // Dismissed: cancelled.
  EXPECT_EQ(connect(sshd->port(), login(core::LogonType::Interactive, "")),
            CommandResult::Cancelled);
}

// --- failures ----------------------------------------------------------------------------

TEST_F(SftpConnect, SilentServerTimesOut) {
  net_testing::SilentListener silent;
  h_.set(core::OptionId::Timeout, "1");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(connect(silent.port(), login(core::LogonType::Password)), CommandResult::Failed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(logs().back(), "1 The connection timed out after 1 seconds without activity");
  EXPECT_EQ(count_logged("Could not reach the server"), 0u);
}

TEST_F(SftpConnect, ServerClosingDuringTheKeyExchange) {
  // A server that says who it is, reads the client's first packets and hangs up: no sshd
  // does that on its own.
  std::uint16_t port = 0;
  const int listener = net_testing::listen_loopback("127.0.0.1", 4, &port);
  ASSERT_GE(listener, 0);
  std::thread server([listener] {
    const int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) return;
    const std::string banner = "SSH-2.0-OpenSSH_9.2\r\n";
    (void)!::send(client, banner.data(), banner.size(), MSG_NOSIGNAL);
    char buffer[4096];
    (void)!::recv(client, buffer, sizeof buffer, 0);
    ::close(client);
  });
  EXPECT_EQ(connect(port, login(core::LogonType::Password)), CommandResult::Failed);
  server.join();
  ::close(listener);
  EXPECT_THAT(logs().back(), StartsWith("1 Could not reach the server: ")) << h_.log_text();
  EXPECT_THAT(prompts_.of<HostKeyPrompt>(), IsEmpty());
}

TEST_F(SftpConnect, UnreachableIpv6AddressIsShownInBrackets) {
  const auto port = test::free_loopback_port();
  SftpBackend backend;
  EXPECT_EQ(connect(backend, site(port, "::1"), login(core::LogonType::Password)),
            CommandResult::Failed);
  EXPECT_EQ(logs().front(), fmt::format("0 Opening a connection to [::1]:{}\u2026", port));
  EXPECT_FALSE(backend.is_connected());
}

TEST_F(SftpConnect, CompressionFollowsTheOption) {
  auto sshd = test::start_sshd();
  h_.set(core::OptionId::SftpCompression, "1");
  ASSERT_EQ(connect(sshd->port(), login(core::LogonType::Password)), CommandResult::Ok)
      << h_.log_text();
  EXPECT_EQ(count_logged("compression: zlib"), 1u) << h_.log_text();
}

// --- the running session -----------------------------------------------------------------

TEST_F(SftpConnect, RequestsInFlightGetTheirOwnReplies) {
  auto sshd = test::start_sshd({.extra_config = {"RekeyLimit 2K"}});
  SftpBackend backend;
  ASSERT_EQ(connect(backend, site(sshd->port()), login(core::LogonType::Password)),
            CommandResult::Ok)
      << h_.log_text();
  const auto sftp = backend.connection()->sftp;
  const std::vector<std::string> folders = {"/usr/bin", "/usr/lib", "/var/lib", "/etc", "/tmp"};
  // Many requests at once, each from its own task; the server renews the keys on the way.
  std::vector<std::future<SftpResult<std::string>>> replies;
  for (int i = 0; i < 60; ++i) {
    std::string path = folders[i % folders.size()];
    for (int j = 0; j < i % 4; ++j) path += "/.";
    replies.push_back(h_.start(sftp->realpath(path)));
  }
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(replies[i].wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto reply = replies[i].get();
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(*reply, folders[i % folders.size()]);
  }
  EXPECT_GE(count_logged("4 Key exchange: "), 2u) << h_.log_text() << sshd->output();
  EXPECT_TRUE(backend.is_connected());
  EXPECT_EQ(count_logged("closing the connection"), 0u);

  // An error reply is the request's own.
  auto missing = h_.run(sftp->realpath("/no/such/folder/here"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, SftpError::Kind::Status);
  h_.clear_events();
  EXPECT_EQ(sftp_report_error(h_.ctx, "Could not resolve the path /x", missing.error()),
            CommandResult::Failed);
  EXPECT_THAT(logs(), ElementsAre(StartsWith("1 Could not resolve the path /x: No such file")));
}

TEST_F(SftpConnect, ForgottenHandleIsClosedInTheBackground) {
  auto sshd = test::start_sshd();
  SftpBackend backend;
  ASSERT_EQ(connect(backend, site(sshd->port()), login(core::LogonType::Password)),
            CommandResult::Ok);
  const auto sftp = backend.connection()->sftp;
  auto open = [&] {
    PacketWriter body;
    body.string("/etc/passwd").u32(1).u32(0);  // read, no attributes
    auto reply = h_.run(sftp->request(PacketType::Open, body.take()));
    EXPECT_TRUE(reply && reply->type == PacketType::Handle);
    PacketReader r(reply->body());
    return r.string().value_or("");
  };
  // Given up explicitly, a handle stays open until its own CLOSE.
  std::string kept;
  {
    SftpOpenHandle guard(sftp, open());
    kept = guard.release();
  }
  EXPECT_TRUE(h_.run(sftp->close_handle(kept)));
  // Dropped while open, the guard closes it: a second CLOSE finds no such handle.
  std::string forgotten;
  {
    SftpOpenHandle guard(sftp, open());
    forgotten = guard.handle();
  }
  auto again = h_.run(sftp->close_handle(forgotten));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, SftpError::Kind::Status);
}

TEST_F(SftpConnect, ServerGoneMeansNotConnected) {
  auto sshd = test::start_sshd();
  SftpBackend backend;
  ASSERT_EQ(connect(backend, site(sshd->port()), login(core::LogonType::Password)),
            CommandResult::Ok);
  const auto sftp = backend.connection()->sftp;
  sshd->end_sessions();
  for (int i = 0; i < 250 && backend.is_connected(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(backend.is_connected());
  auto reply = h_.run(sftp->realpath("."));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, SftpError::Kind::Io);
  EXPECT_EQ(sftp_report_error(h_.ctx, "Could not resolve the path .", reply.error()),
            CommandResult::TimedOut);
  // Disconnecting what is left is quiet and harmless.
  h_.run(backend.disconnect(h_.ctx));
  SftpBackend never_connected;
  h_.run(never_connected.disconnect(h_.ctx));
  EXPECT_FALSE(never_connected.home_path());
}

// A session the server ended lets go of libssh's descriptor once: a descriptor opened after the
// end (the lowest free one, which the end gave back) outlives the backend's disconnection and
// destruction, and is not closed under whoever holds it then (a local file being written, say).
TEST_F(SftpConnect, AnEndedSessionClosesItsDescriptorsOnce) {
  auto sshd = test::start_sshd();
  int probe = -1;
  {
    SftpBackend backend;
    ASSERT_EQ(connect(backend, site(sshd->port()), login(core::LogonType::Password)),
              CommandResult::Ok);
    sshd->end_sessions();
    for (int i = 0; i < 250 && backend.is_connected(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(backend.is_connected());
    probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    h_.run(backend.disconnect(h_.ctx));
  }
  // The session may end on the engine's thread a little after the backend is gone.
  for (int i = 0; i < 50; ++i) {
    ASSERT_NE(::fcntl(probe, F_GETFD), -1)
        << "descriptor " << probe << " was closed under its holder";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(probe);
}

}  // namespace
}  // namespace quillon::engine::sftp
