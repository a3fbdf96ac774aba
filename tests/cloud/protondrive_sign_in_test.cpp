// Proton Drive sign-in against the fake: SRP with the password on a signed modulus, two-factor
// codes, two-password accounts, the session saved into the site and reused, tokens renewed on a
// 401 and a revoked session ended; the API client's judging of replies, the saved-session text
// and the checks on block addresses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/cloud/services.hpp"
#include "engine/factory.hpp"
#include "protondrive_fixture.hpp"

namespace quillon::engine::cloud::testing {

const ProtonModulusFixture& proton_modulus_fixture() {
  // Built at the first call and kept for the life of the process, so gpg makes the key and the
  // signature once however many tests run. The ProtonTest constructor checks that gpg is available
  // before it gets here.
  static const ProtonModulusFixture fixture = [] {
    static test::GpgHome home;
    const auto made = test::proton_sign_test_modulus(home);
    return ProtonModulusFixture{made.signed_modulus, made.key};
  }();
  return fixture;
}

namespace {

using nlohmann::json;
using protondrive::ProtonDriveBackend;
using protondrive::Session;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// --- Pure pieces -------------------------------------------------------------------------

TEST(ProtonParts, BaseUrlFromTheSiteHost) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string base;
  };
  const Case cases[] = {
      {"  drive.example.org///  ", 443, "https://drive.example.org"},
      {"drive.example.org", 0, "https://drive.example.org"},
      {"drive.example.org", 8443, "https://drive.example.org:8443"},
      {" http://127.0.0.1:8080/ ", 443, "http://127.0.0.1:8080"},
      {"", 0, "https://drive-api.proton.me"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProtonDriveBackend::site_base_url(c.host, c.port, "drive-api.proton.me"), c.base)
        << c.host;
  }
}

TEST(ProtonParts, SavedSessionTextReadsBackAndRefusesWhatIsNoSession) {
  // The quotes, the backslash and the newline make the round trip depend on JSON escaping.
  const Session session{1, "uid \"q\"", "access\\", "refresh\n", "c2FsdA==", "quillon-0a"};
  const std::string text = protondrive::proton_session_text(session);
  EXPECT_TRUE(text.starts_with("{\"proton_drive_session\":1,\"uid\":"));
  EXPECT_EQ(text.find(' '), text.find(" \\\"q"));  // the only space is the uid's own
  EXPECT_EQ(protondrive::proton_read_session(text), session);
  EXPECT_EQ(protondrive::proton_read_session("  " + text + "\n"), session);
  struct Case {
    std::string text;
    bool accepted;
  };
  // Accepted: an empty access token, a missing client identifier, an unknown key, and an array
  // with the fields in order. Refused: a version that isn't the integer 1 (2, but also 1.0), an
  // empty refresh token, a field of the wrong type, a repeated or missing key, and text after the
  // end. The last row matters because the same password field carries either a password or a
  // session, so an ordinary password mustn't read as a session.
  const Case cases[] = {
      {R"({"proton_drive_session":1,"uid":"u","access_token":"","refresh_token":"r","salted_key_pass":"s"})",
       true},
      {R"({"proton_drive_session":1,"uid":"u","access_token":"a","refresh_token":"r","salted_key_pass":"s","extra":3})",
       true},
      {R"([1,"u","a","r","s"])", true},
      {R"({"proton_drive_session":2,"uid":"u","access_token":"a","refresh_token":"r","salted_key_pass":"s"})",
       false},
      {R"({"proton_drive_session":1,"uid":"u","access_token":"a","refresh_token":"","salted_key_pass":"s"})",
       false},
      {R"({"proton_drive_session":1,"uid":7,"access_token":"a","refresh_token":"r","salted_key_pass":"s"})",
       false},
      {R"({"proton_drive_session":1,"uid":"u","uid":"v","access_token":"a","refresh_token":"r","salted_key_pass":"s"})",
       false},
      {R"({"proton_drive_session":1,"uid":"u","access_token":"a","refresh_token":"r"})", false},
      {R"({"proton_drive_session":1.0,"uid":"u","access_token":"a","refresh_token":"r","salted_key_pass":"s"})",
       false},
      {text + "x", false},
      {"correct horse battery", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(protondrive::proton_read_session(c.text).has_value(), c.accepted) << c.text;
  }
}

TEST(ProtonParts, BlockAddressesStayOnTheApiSite) {
  struct Case {
    std::string reference;
    std::string candidate;
    bool same;
  };
  // With the known API host as reference, another host below proton.me is accepted over https even
  // on port 8443. Refused are plain http, the reference host itself on a different port, the bare
  // domain, and names that merely contain it, such as evilproton.me or proton.me.evil.test. For
  // other references the scheme, host and port must be the same.
  const Case cases[] = {
      {"https://drive-api.proton.me", "https://drive-api.proton.me/blocks/1", true},
      {"https://drive-api.proton.me", "https://fra-storage.proton.me:8443/b", true},
      {"https://drive-api.proton.me", "http://fra-storage.proton.me/b", false},
      {"https://drive-api.proton.me", "https://drive-api.proton.me:444/b", false},
      {"https://drive-api.proton.me", "https://proton.me/b", false},
      {"https://drive-api.proton.me", "https://evilproton.me/b", false},
      {"https://drive-api.proton.me", "https://proton.me.evil.test/b", false},
      // A site's own host under a public suffix trusts only its own origin.
      {"https://drive.user.github.io", "https://other.github.io/b", false},
      {"https://drive.user.github.io", "https://drive.user.github.io/b", true},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/b", true},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8081/b", false},
      {"https://drive-api.proton.me", "not a url", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(protondrive::proton_same_site(c.reference, c.candidate, "drive-api.proton.me"),
              c.same)
        << c.reference << " " << c.candidate;
  }
}

// Needs no fake server: proton_api_error gets a status and a parsed body, and turns them into one
// log line and a result.
TEST_F(CloudTest, ProtonRepliesAreJudgedByStatusAndCode) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string line;
    CommandResult kind;
  };
  // Status and code both count. Code 9001 gives the same text twice, but with status 422 it is
  // final and with 429 it is TimedOut. Without a body the line names the status instead. A code
  // that is missing or not an integer is reported as -1, so 1.5 doesn't become 1.
  const Case cases[] = {
      {200, R"({"Code":2501,"Error":"No such thing"})", "Proton Drive: No such thing (code 2501)",
       CommandResult::Failed},
      {500, "", "The server returned 500", CommandResult::TimedOut},
      {422, R"({"Code":9001,"Error":"Human"})",
       "Proton wants to check that you're human. Sign in once on the Proton website from this "
       "network, then try again.",
       CommandResult::FailedFinal},
      {429, R"({"Code":9001})",
       "Proton wants to check that you're human. Sign in once on the Proton website from this "
       "network, then try again.",
       CommandResult::TimedOut},
      {400, R"({"Code":5003})",
       "Proton didn't accept this version of Quillon. Update Quillon and try again.",
       CommandResult::Failed},
      {401, R"({"Error":"Expired"})", "Proton Drive: Expired (code -1)",
       CommandResult::FailedFinal},
      {422, R"({"Code":1.5,"Error":"Odd"})", "Proton Drive: Odd (code -1)", CommandResult::Failed},
  };
  for (const Case& c : cases) {
    // An empty body stands for a null value; json::parse would throw on empty text.
    const json value = c.body.empty() ? json() : json::parse(c.body);
    EXPECT_EQ(protondrive::proton_api_error(context(), c.status, value), c.kind) << c.body;
    // Exactly one line is expected in each round although the rounds share a fixture, so this
    // relies on log_texts() handing over just the lines since the last call.
    EXPECT_THAT(log_texts(), ElementsAre(c.line));
  }
}

// --- Against the fake --------------------------------------------------------------------

TEST_F(ProtonTest, ThePasswordSignsInWithSrpAndTheSessionIsSaved) {
  register_cloud_services();
  EXPECT_NE(dynamic_cast<ProtonDriveBackend*>(make_backend(core::kProtocolProtonDrive).get()),
            nullptr);
  ASSERT_EQ(connect(), CommandResult::Ok) << ::testing::PrintToString(lines());
  EXPECT_TRUE(backend_->is_connected());
  EXPECT_EQ(core::server_path_display(*backend_->home_path()), "/");
  // The order is part of the check: two requests for SRP, then the account data. The key salts are
  // fetched because the key passphrase is derived from the password in this sign-in.
  EXPECT_THAT(targets(), ElementsAre("POST /auth/v4/info", "POST /auth/v4", "GET /core/v4/users",
                                     "GET /core/v4/keys/salts", "GET /core/v4/addresses",
                                     "GET /drive/v2/shares/my-files"));
  EXPECT_EQ(lines().front(), "0 Signing in to Proton\u2026");
  EXPECT_EQ(lines().back(), "0 Signed in");
  // The password never travels; the session does, saved twice: after the keys (with the key
  // passphrase), again with the new client identifier.
  for (const auto& request : fake_->service().requests()) {
    // Searches the request bodies, those of the SRP exchange included, for the password in plain
    // text.
    EXPECT_EQ(request.body.find(FakeProton::kPassword), std::string::npos) << request.path;
  }
  const auto saved = renewed();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved.back().user, FakeProton::kUser);
  const auto session = protondrive::proton_read_session(saved.back().secret);
  ASSERT_TRUE(session);
  // The last text saved has to equal the state the backend holds, or a later connect would resume
  // with something out of date.
  EXPECT_EQ(*session, backend_->session());
  EXPECT_FALSE(session->salted_key_pass.empty());
  EXPECT_TRUE(session->client_uid.starts_with("quillon-"));
  // The 8 characters of "quillon-" and 24 more.
  EXPECT_EQ(session->client_uid.size(), 32u);

  // The next connect resumes the session: no password, no SRP.
  forget();
  // A new backend holds nothing in memory, so what it knows of the session comes from the saved
  // text, which goes into the password field below.
  ProtonDriveBackend again(protondrive::ProtonConfig{.modulus_key = proton_modulus_fixture().key});
  core::Credentials credentials;
  credentials.user = FakeProton::kUser;
  credentials.password = saved.back().secret;
  credentials.logon_type = core::LogonType::Password;
  ASSERT_EQ(run(again.connect(ctx(), site(), credentials)), CommandResult::Ok);
  // Three requests instead of six. The key salts aren't needed again, since the saved session
  // carries the salted key passphrase.
  EXPECT_THAT(targets(), ElementsAre("GET /core/v4/users", "GET /core/v4/addresses",
                                     "GET /drive/v2/shares/my-files"));
}

TEST_F(ProtonTest, SignInRefusals) {
  struct Case {
    const char* name;
    std::string password;
    std::string user;
    std::vector<std::optional<std::string>> answers;
    CommandResult result;
    std::string line;  // the last error line
  };
  // The cases share one backend, so the one that signs in stands last; placed earlier, it would
  // leave a session for the cases after it to reuse.
  const std::vector<Case> cases = {
      {"a wrong password",
       "wrong horse",
       FakeProton::kUser,
       {},
       CommandResult::FailedFinal,
       "1 Wrong Proton account name or password"},
      {"a user of spaces",
       FakeProton::kPassword,
       "   ",
       {},
       CommandResult::FailedFinal,
       "1 Enter your Proton account name or email address"},
      {"no password and the prompt dismissed",
       "",
       FakeProton::kUser,
       {std::nullopt},
       CommandResult::Cancelled,
       ""},
      {"no password, then typed",
       "",
       FakeProton::kUser,
       {FakeProton::kPassword},
       CommandResult::Ok,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget();
    // Replaces what an earlier case left in the script. With an empty list, a prompt would be
    // dismissed.
    answer_with(c.answers);
    EXPECT_EQ(connect(c.password, nullptr, c.user), c.result);
    std::string last_error;
    for (const auto& line : lines()) {
      // Kind 1 marks an error. Later lines overwrite earlier ones, and a case without errors
      // leaves the string empty, which is what its row expects.
      if (line.starts_with("1 ")) last_error = line;
    }
    EXPECT_EQ(last_error, c.line);
    // A name made of spaces is refused before anything is sent.
    if (c.user == "   ") {
      EXPECT_TRUE(targets().empty());
    }
  }
}

TEST_F(ProtonTest, ServerProofThatDoesNotMatchStopsTheSignIn) {
  fake_->spoil_server_proof();
  EXPECT_EQ(connect(), CommandResult::FailedFinal);
  EXPECT_TRUE(logged("The server couldn't prove it knows your password, so sign-in was stopped"));
  // No account data may be asked for once the proof has failed. The password check had succeeded
  // on the server's side, so this is the one thing that stops the sign-in.
  EXPECT_EQ(count("GET /core/v4/users"), 0u);
}

class ProtonTwoFactorTest : public ProtonTest {
 protected:
  // With two_factor at 3 the backend asks for a code, while the 2 of ProtonSecurityKeyTest below
  // gets the account refused. With two_passwords the account keys open with the mailbox password
  // and not with the sign-in password.
  ProtonTwoFactorTest()
      : ProtonTest(FakeProton::Settings{.two_factor = 3, .two_passwords = true}) {}
};

TEST_F(ProtonTwoFactorTest, CodeAndMailboxPasswordAreAskedFor) {
  // The script's order is the order of the prompts: the code first, then the mailbox password. The
  // spaces around the code must be trimmed before it is sent.
  answer_with({std::string(" ") + FakeProton::kTwoFactorCode + " ", FakeProton::kMailboxPassword});
  ASSERT_EQ(connect(), CommandResult::Ok) << ::testing::PrintToString(lines());
  const auto asked = prompts();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].instruction,
            "Enter the six-digit code from your authenticator app for your Proton account.");
  EXPECT_EQ(asked[0].questions.at(0), (PromptQuestion{"Two-factor code:", true}));
  EXPECT_EQ(asked[1].questions.at(0), (PromptQuestion{"Mailbox password:", false}));
  EXPECT_EQ(count("POST /auth/v4/2fa"), 1u);

  // The site's mailbox password is used without asking; a wrong code is refused once.
  forget();
  answer_with({FakeProton::kTwoFactorCode});
  const core::Server with_setting = site({{"mailbox_password", FakeProton::kMailboxPassword}});
  ASSERT_EQ(connect(FakeProton::kPassword, &with_setting), CommandResult::Ok);
  // One prompt, for the code; the mailbox password came from the site's settings.
  EXPECT_EQ(prompts().size(), 1u);
  // A backend that connected to the site once reuses its session; a fresh one signs in anew.
  auto fresh = [this] {
    // Just the backend is replaced. The fake and the collected events carry on, hence the forget()
    // after each fresh().
    backend_ = std::make_unique<ProtonDriveBackend>(
        protondrive::ProtonConfig{.modulus_key = proton_modulus_fixture().key});
  };
  fresh();
  forget();
  // The script holds a single code, so a second prompt would be dismissed and not answered.
  answer_with({"000000"});
  EXPECT_EQ(connect(FakeProton::kPassword, &with_setting), CommandResult::FailedFinal);
  EXPECT_TRUE(logged("The two-factor code wasn't accepted. Try again with a new code."));
  fresh();
  forget();
  answer_with({FakeProton::kTwoFactorCode});
  // The code is right this time, so the sign-in gets as far as unlocking the keys and fails there,
  // with a message that points at the setting.
  const core::Server wrong_mailbox = site({{"mailbox_password", "not it"}});
  EXPECT_EQ(connect(FakeProton::kPassword, &wrong_mailbox), CommandResult::FailedFinal);
  EXPECT_TRUE(
      logged("Could not unlock your Proton account keys. If your account uses a mailbox "
             "password, check it in the site settings."));
}

class ProtonSecurityKeyTest : public ProtonTest {
 protected:
  ProtonSecurityKeyTest() : ProtonTest(FakeProton::Settings{.two_factor = 2}) {}
};

TEST_F(ProtonSecurityKeyTest, SecurityKeyAloneIsRefused) {
  EXPECT_EQ(connect(), CommandResult::FailedFinal);
  EXPECT_TRUE(
      logged("This account signs in with a security key, which Quillon can't use. Add an "
             "authenticator app as a second factor in your Proton account settings."));
}

TEST_F(ProtonTest, TokensAreRenewedOnceAndAnEndedSessionAsksForThePassword) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  const std::string saved = renewed().back().secret;
  // A 401: one renewal, the request sent again, the renewed session saved.
  fake_->expire_access_token();
  forget();
  // An empty list of segments is the root folder. The listing succeeds although its token has
  // expired, because the renewal happens inside the call.
  ASSERT_TRUE(list({}));
  EXPECT_EQ(fake_->renewals(), 1u);
  EXPECT_EQ(count("POST /auth/v4/refresh"), 1u);
  const auto after = protondrive::proton_read_session(renewed().back().secret);
  ASSERT_TRUE(after);
  // The saved text has to hold the same new token as the backend, not the expired one.
  EXPECT_EQ(after->access_token, backend_->session().access_token);
  EXPECT_NE(renewed().back().secret, saved);

  // A 401 after the renewal is the caller's: one renewal, the request twice, then sign-in
  // rejected.
  forget();
  // The first reply sets off the renewal and the second answers the repeated request. Just the
  // second carries an error text, so the log line checked below shows which of the two reached the
  // caller.
  fake_->service().script("GET", "/drive/v2/volumes/",
                          {FakeResponse::json(R"({"Code":401})", 401),
                           FakeResponse::json(R"({"Code":401,"Error":"Still no"})", 401)});
  EXPECT_EQ(list({}).error(), CommandResult::FailedFinal);
  EXPECT_EQ(count("POST /auth/v4/refresh"), 1u);
  // Exactly two: the request isn't sent a third time after the second 401.
  EXPECT_EQ(count("GET /drive/v2/volumes/"), 2u);
  EXPECT_TRUE(logged("Proton Drive: Still no (code 401)"));

  // A refused renewal ends the session: the backend is disconnected, and the saved session
  // asks for the password at the next connect.
  forget();
  // After this the renewal is refused as well, which is what tells an ended session from an
  // expired token.
  fake_->revoke_session();
  EXPECT_EQ(list({}).error(), CommandResult::FailedFinal);
  EXPECT_TRUE(logged("Your Proton session has ended"));
  EXPECT_FALSE(backend_->is_connected());
  EXPECT_TRUE(backend_->session().uid.empty());
  forget();
  answer_with({std::nullopt});
  // forget() keeps the renewed sign-ins, so this is the last text the backend saved. It leads to a
  // prompt, not to an immediate failure, and dismissing that prompt gives Cancelled.
  EXPECT_EQ(connect(renewed().back().secret), CommandResult::Cancelled);
  ASSERT_EQ(prompts().size(), 1u);
  EXPECT_THAT(prompts()[0].instruction, HasSubstr("Your Proton session has ended."));
  forget();
  answer_with({FakeProton::kPassword});
  EXPECT_EQ(connect(renewed().back().secret), CommandResult::Ok);
  // The typed password goes through a full SRP sign-in; nothing of the ended session is resumed.
  EXPECT_EQ(count("POST /auth/v4/info"), 1u);
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
