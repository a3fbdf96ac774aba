// The iCloud Drive backend against a fake of Apple's services written from their documented
// behaviour (tests/support/fake_icloud.hpp): SRP sign-in, both two-factor routes, the trusted
// session saved and reused, expiry renewed once, Advanced Data Protection approval, listings
// with the item cache, folder creation, renames and moves, removal to the trash, and
// transfers compared by SHA-256 with resume and redirects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cloud_fixture.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/icloud/backend.hpp"
#include "engine/cloud/icloud/saved.hpp"
#include "engine/cloud/services.hpp"
#include "engine/factory.hpp"
#include "prompt_pump.hpp"
#include "support/fake_icloud.hpp"
#include "support/partial_download.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using icloud::ICloudDriveBackend;
using nlohmann::json;
using test::FakeICloud;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

core::ServerPath icloud_path(std::string_view text) {
  return *core::server_path_parse(text, core::ServerType::Unix);
}

const std::string kPhones[] = {
    R"({"id":11,"numberWithDialCode":"+1 (•••) •••-••11"})",
    R"({"id":22,"numberWithDialCode":"+1 (•••) •••-••22","pushMode":"voice"})"};

class ICloudTest : public CloudTest {
 protected:
  ICloudTest() { use({}); }

  void use(FakeICloud::Settings settings) {
    backend_.reset();
    fake_ = std::make_unique<FakeICloud>(std::move(settings));
    docs_ = fake_->store().add_folder(fake_->store().root(), "Docs");
    fake_->store().add_file(docs_, "notes.txt", "some notes");
    backend_ = std::make_unique<ICloudDriveBackend>();
    set_password(FakeICloud::kPassword);
  }

  CommandContext ctx() {
    CommandContext out = context();
    out.prompt_lock = pump_.lock();
    return out;
  }
  core::Server site() const {
    core::Server server;
    server.protocol = core::kProtocolICloud;
    server.host = "http://127.0.0.1";
    server.port = fake_->site_port();
    return server;
  }
  CommandResult connect() {
    core::Credentials credentials;
    credentials.logon_type = core::LogonType::Password;
    credentials.user = " Alice@Example.COM ";
    credentials.password = password();
    return run(backend_->connect(ctx(), site(), credentials));
  }
  // A connect that signed in; the password field then holds the saved session.
  void connected() {
    ASSERT_EQ(connect(), CommandResult::Ok) << ::testing::PrintToString(lines());
    forget();
  }
  ListResult list(std::string_view folder, std::string text = "") {
    return run(backend_->list(ctx(), icloud_path(folder), text, false, false, false));
  }
  std::vector<std::string> listed(std::string_view folder) {
    auto listing = list(folder);
    EXPECT_TRUE(listing) << folder << ::testing::PrintToString(lines());
    return names_of(listing);
  }
  CommandResult transfer(const std::filesystem::path& local, std::string_view folder,
                         std::string name, bool upload, bool resume = false) {
    TransferRequest request;
    request.local_path = local.string();
    request.remote_dir = icloud_path(folder);
    request.remote_name = std::move(name);
    request.settings.upload = upload;
    request.settings.resume = resume;
    request.partial_mark = test::kDownloadMark;
    return run(backend_->transfer(ctx(), request));
  }
  CommandResult rename(std::string_view from, std::string from_name, std::string_view to,
                       std::string to_name) {
    return run(backend_->rename(ctx(), icloud_path(from), from_name, icloud_path(to), to_name));
  }

  // "kind text" of each log line so far (0 status, 1 error, 6 debug).
  std::vector<std::string> lines() { return pump_.lines(); }
  bool logged(std::string_view text) { return pump_.logged(text); }
  std::vector<QuestionsPrompt> prompts() { return pump_.prompts(); }
  // The texts of the renewed sign-ins since the last forget().
  std::vector<std::string> renewals() {
    std::vector<std::string> out;
    for (const auto& renewed : pump_.renewals()) out.push_back(renewed.secret);
    return out;
  }
  void answer_with(std::vector<std::optional<std::string>> answers) {
    pump_.answer_with(std::move(answers));
  }
  // The site's password text: the session record saved last, unless a test set another since.
  std::string password() {
    const auto renewed = renewals();
    if (renewed.size() > absorbed_) {
      password_ = renewed.back();
      absorbed_ = renewed.size();
    }
    return password_;
  }
  void set_password(std::string text) {
    password();
    password_ = std::move(text);
  }
  void forget() {
    password();
    pump_.clear();
    absorbed_ = 0;
    fake_->apple().clear();
    fake_->drive().clear();
    fake_->content().clear();
  }
  // "METHOD path" of the requests so far, of every service.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (auto* service : {&fake_->apple(), &fake_->drive(), &fake_->content()}) {
      for (const auto& r : service->requests()) out.push_back(r.method + " " + r.path);
    }
    return out;
  }
  std::size_t count(std::string_view request) {
    const auto all = requests();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), request));
  }
  std::vector<RecordedRequest> recorded(FakeHttpService& service, std::string_view path) {
    std::vector<RecordedRequest> out;
    for (auto& r : service.requests()) {
      if (r.path == path) out.push_back(std::move(r));
    }
    return out;
  }

  PromptPump pump_{events_rx_};
  std::unique_ptr<FakeICloud> fake_;
  std::unique_ptr<ICloudDriveBackend> backend_;
  std::string docs_;
  test::TempDir local_;

 private:
  std::string password_;
  std::size_t absorbed_ = 0;
};

TEST_F(ICloudTest, TheProtocolBuildsTheBackend) {
  register_cloud_services();
  EXPECT_NE(dynamic_cast<ICloudDriveBackend*>(make_backend(core::kProtocolICloud).get()), nullptr);
}

// --- Sign-in -----------------------------------------------------------------------------------

TEST_F(ICloudTest, SignsInWithSrpSavesTheSessionAndReusesIt) {
  ASSERT_EQ(connect(), CommandResult::Ok) << ::testing::PrintToString(lines());
  EXPECT_EQ(backend_->apple_id(), "alice@example.com");
  EXPECT_TRUE(backend_->is_connected());
  EXPECT_THAT(lines(), Contains(fmt::format("0 Opening a connection to 127.0.0.1:{}\u2026",
                                            fake_->site_port())));
  EXPECT_TRUE(logged("Signing in to your Apple ID\u2026"));
  EXPECT_TRUE(logged("Signed in to iCloud Drive as alice@example.com"));
  EXPECT_EQ(fake_->sign_ins(), 1u);
  EXPECT_THAT(fake_->refusals(), IsEmpty());
  EXPECT_EQ(backend_->drivews(), fake_->drive().base_url());
  EXPECT_EQ(backend_->docws(), fake_->drive().base_url());  // its trailing "/" dropped

  // One renewed sign-in: the record with the password and the web cookies.
  const auto saved = renewals();
  ASSERT_EQ(saved.size(), 1u);
  const auto record = icloud::icloud_saved_from_json(saved[0], "http://127.0.0.1/");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->password, FakeICloud::kPassword);
  EXPECT_TRUE(record->cookies.contains(FakeICloud::kWebCookie));
  EXPECT_EQ(backend_->stored_password(), saved[0]);

  // A new backend given the record validates the session: no password proof, no new record.
  forget();
  backend_ = std::make_unique<ICloudDriveBackend>();
  ASSERT_EQ(connect(), CommandResult::Ok) << ::testing::PrintToString(lines());
  EXPECT_EQ(count("POST /setup/ws/1/validate"), 1u);
  EXPECT_EQ(count("POST /appleauth/auth/signin/complete"), 0u);
  EXPECT_THAT(renewals(), IsEmpty());
  EXPECT_THAT(listed("/"), ElementsAre("Docs/"));
}

TEST_F(ICloudTest, ARefusedSignInSaysWhy) {
  const struct {
    std::string user;
    std::string password;
    CommandResult result;
    std::string line;
  } cases[] = {
      {"   ", "x", CommandResult::FailedFinal, "No Apple ID set. Enter it in the site's settings."},
      {FakeICloud::kAppleId, "", CommandResult::FailedFinal,
       "No password set. Enter your Apple ID password in the site's settings."},
      {FakeICloud::kAppleId, "wrong", CommandResult::FailedFinal,
       "Apple didn't accept the Apple ID or password. Check them in the site's settings."},
      // A text that only looks like a record is the password.
      {FakeICloud::kAppleId, R"({"trust_token":"t"})", CommandResult::FailedFinal,
       "Apple didn't accept the Apple ID or password. Check them in the site's settings."},
  };
  for (const auto& c : cases) {
    forget();
    backend_ = std::make_unique<ICloudDriveBackend>();
    core::Credentials credentials;
    credentials.logon_type = core::LogonType::Password;
    credentials.user = c.user;
    credentials.password = c.password;
    EXPECT_EQ(run(backend_->connect(ctx(), site(), credentials)), c.result) << c.line;
    EXPECT_THAT(lines(), Contains("1 " + c.line));
    EXPECT_FALSE(backend_->is_connected());
    EXPECT_THAT(renewals(), IsEmpty());
  }
}

TEST_F(ICloudTest, HexPasswordKeysAndTheRepairStepSignIn) {
  use({.protocol = "s2k_fo", .iterations = 20000, .repair = true});
  connected();
  EXPECT_EQ(fake_->sign_ins(), 1u);
  EXPECT_THAT(fake_->refusals(), IsEmpty());
}

TEST_F(ICloudTest, AnUnusableChallengeEndsTheSignIn) {
  const struct {
    std::string reply;
    std::string line;
  } cases[] = {
      {R"({"salt":"AAAA","b":"AAAA","iteration":1000,"protocol":"S2K","c":"c"})",
       "Apple asked for an unknown password scheme: S2K"},
      {R"({"salt":"AAAA","b":"AAAA","iteration":-5,"protocol":"s2k","c":"c"})",
       "Apple sent an implausible iteration count"},
      {R"({"salt":"AAAA","b":"AAAA","iteration":"1000","protocol":"s2k","c":"c"})",
       "Apple sent an implausible iteration count"},
      {R"({"salt":"AAAA","b":"AAAA","iteration":10000001,"protocol":"s2k","c":"c"})",
       "Apple sent an implausible iteration count"},
      {R"({"salt":"A=A=","b":"AAAA","iteration":1000,"protocol":"s2k","c":"c"})",
       "Apple sent an unreadable salt"},
      {R"({"salt":"AAAA","b":"AAA","iteration":1000,"protocol":"s2k","c":"c"})",
       "Apple sent an unreadable challenge"},
      // No "b" at all: an empty challenge.
      {R"({"iteration":1000,"protocol":"s2k","c":"c"})", "Apple sent an invalid sign-in challenge"},
  };
  for (const auto& c : cases) {
    forget();
    backend_ = std::make_unique<ICloudDriveBackend>();
    fake_->apple().script("POST", "/appleauth/auth/signin/init", {FakeResponse::json(c.reply)});
    EXPECT_EQ(connect(), CommandResult::FailedFinal) << c.reply;
    EXPECT_THAT(lines(), Contains("1 " + c.line)) << c.reply;
    EXPECT_EQ(count("POST /appleauth/auth/signin/complete"), 0u);
  }
}

// --- Two-factor verification ----------------------------------------------------------------

TEST_F(ICloudTest, ACodeFromATrustedDeviceTrustsTheSessionForLaterSignIns) {
  use({.two_factor = true});
  answer_with({FakeICloud::kCode});
  connected();
  const auto record = icloud::icloud_saved_from_json(password(), "http://127.0.0.1/");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->trust_token, fake_->current_trust_token());

  // The session's cookies gone, the trust token still spares the code.
  set_password(icloud::icloud_saved_to_json({FakeICloud::kPassword, record->trust_token, {}}));
  backend_ = std::make_unique<ICloudDriveBackend>();
  ASSERT_EQ(connect(), CommandResult::Ok) << ::testing::PrintToString(lines());
  EXPECT_THAT(prompts(), IsEmpty());
  EXPECT_EQ(fake_->sign_ins(), 2u);
  const auto complete = recorded(fake_->apple(), "/appleauth/auth/signin/complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(json::parse(complete[0].body)["trustTokens"], json::array({record->trust_token}));
}

TEST_F(ICloudTest, TheDeviceCodeQuestionAndItsRequests) {
  use({.two_factor = true});
  answer_with({"  " + std::string(FakeICloud::kCode) + "\n"});
  ASSERT_EQ(connect(), CommandResult::Ok) << ::testing::PrintToString(lines());
  const auto asked = prompts();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].instruction,
            "Apple sent a verification code to your devices. Type it below, or type sms to get a "
            "text message instead.");
  EXPECT_THAT(asked[0].questions, ElementsAre(PromptQuestion{"Verification code:", true}));
  EXPECT_TRUE(logged("Checking the verification code\u2026"));
  const auto all = requests();
  const auto at = [&](std::string_view request) {
    return std::find(all.begin(), all.end(), request) - all.begin();
  };
  EXPECT_LT(at("PUT /appleauth/auth/verify/trusteddevice/securitycode"),
            at("POST /appleauth/auth/verify/trusteddevice/securitycode"));
  EXPECT_LT(at("POST /appleauth/auth/verify/trusteddevice/securitycode"),
            at("GET /appleauth/auth/2sv/trust"));
  EXPECT_EQ(count("POST /setup/ws/1/accountLogin"), 1u);
  EXPECT_THAT(fake_->refusals(), IsEmpty());
}

TEST_F(ICloudTest, TextMessagesGoToTheChosenPhone) {
  use({.two_factor = true, .phones = {kPhones[0], kPhones[1]}, .no_trusted_devices = true});
  answer_with({"+2", FakeICloud::kCode});
  ASSERT_EQ(connect(), CommandResult::Ok) << ::testing::PrintToString(lines());
  const auto asked = prompts();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].instruction,
            "Which phone should get the text message?\n1: +1 (•••) •••-••11\n2: +1 (•••) •••-••22");
  EXPECT_THAT(asked[0].questions, ElementsAre(PromptQuestion{"Number from the list:", true}));
  EXPECT_EQ(asked[1].instruction, "Apple sent a text message to +1 (•••) •••-••22.");
  EXPECT_EQ(count("PUT /appleauth/auth/verify/trusteddevice/securitycode"), 0u);
  const auto sent = recorded(fake_->apple(), "/appleauth/auth/verify/phone");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"mode":"voice","phoneNumber":{"id":22}})");
  const auto checked = recorded(fake_->apple(), "/appleauth/auth/verify/phone/securitycode");
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_EQ(
      checked[0].body,
      fmt::format(R"({{"mode":"voice","phoneNumber":{{"id":22}},"securityCode":{{"code":"{}"}}}})",
                  FakeICloud::kCode));
}

TEST_F(ICloudTest, TypingSmsSwitchesToATextMessage) {
  use({.two_factor = true, .phones = {kPhones[0]}});
  answer_with({"SmS ", FakeICloud::kCode});
  ASSERT_EQ(connect(), CommandResult::Ok) << ::testing::PrintToString(lines());
  const auto asked = prompts();
  ASSERT_EQ(asked.size(), 2u);  // no phone question with one phone
  EXPECT_EQ(asked[1].instruction, "Apple sent a text message to +1 (•••) •••-••11.");
  EXPECT_EQ(count("POST /appleauth/auth/verify/phone/securitycode"), 1u);
  EXPECT_EQ(count("POST /appleauth/auth/verify/trusteddevice/securitycode"), 0u);
}

TEST_F(ICloudTest, ACodeAskedForByTheAccountReplyOrAnsweredWith409) {
  for (const FakeICloud::Settings& settings :
       {FakeICloud::Settings{.two_factor = true, .challenge_at_login = true},
        FakeICloud::Settings{.two_factor = true, .accept_code_with_409 = true}}) {
    use(settings);
    answer_with({FakeICloud::kCode});
    ASSERT_EQ(connect(), CommandResult::Ok) << ::testing::PrintToString(lines());
    EXPECT_EQ(prompts().size(), 1u);
    EXPECT_EQ(count("GET /appleauth/auth/2sv/trust"), 1u);
    EXPECT_THAT(fake_->refusals(), IsEmpty());
    forget();
  }
}

TEST_F(ICloudTest, AVerificationThatFailsEndsTheConnect) {
  const struct {
    std::vector<std::string> phones;
    std::vector<std::optional<std::string>> answers;
    std::string line;
  } cases[] = {
      {{},
       {"000000"},
       "Apple didn't accept the verification code (400 Bad Request). Connect again to get a new "
       "one."},
      {{}, {std::nullopt}, "Sign-in cancelled."},
      {{}, {" \t "}, "No verification code was entered."},
      {{}, {"sms"}, "This Apple ID has no trusted phone number for text messages."},
      {{kPhones[0], kPhones[1]}, {"sms", "3"}, "That isn't a number from the list."},
      {{kPhones[0], kPhones[1]}, {"sms", "1 2"}, "That isn't a number from the list."},
      {{kPhones[0], kPhones[1]}, {"sms", " "}, "No verification code was entered."},
  };
  for (const auto& c : cases) {
    use({.two_factor = true, .phones = c.phones});
    answer_with(c.answers);
    EXPECT_EQ(connect(), CommandResult::FailedFinal) << c.line;
    EXPECT_THAT(lines(), Contains("1 " + c.line));
    EXPECT_FALSE(backend_->is_connected());
    EXPECT_EQ(count("GET /appleauth/auth/2sv/trust"), 0u) << c.line;
    forget();
  }
}

TEST_F(ICloudTest, CancellingWhileTheQuestionWaitsEndsQuietly) {
  use({.two_factor = true});
  pump_.hold();
  auto cancel = cancel_once([this] { return !prompts().empty(); }, 20ms);
  EXPECT_EQ(connect(), CommandResult::Cancelled);
  for (const auto& line : lines()) EXPECT_FALSE(line.starts_with("1 ")) << line;
}

// --- The session --------------------------------------------------------------------------------

TEST_F(ICloudTest, AnExpiredSessionIsRenewedOnce) {
  connected();
  for (std::uint16_t status : {401, 421, 423}) {
    fake_->expire_sessions(status);
    EXPECT_THAT(listed("/Docs"), ElementsAre("notes.txt")) << status;
    const auto all = lines();
    EXPECT_EQ(std::count(all.begin(), all.end(),
                         "0 The iCloud session has expired, signing in again\u2026"),
              1);
    // The request after the renewal carries the new session's cookie.
    const auto listings = recorded(fake_->drive(), "/retrieveItemDetailsInFolders");
    ASSERT_GE(listings.size(), 2u);
    EXPECT_NE(listings.front().header("Cookie"), listings.back().header("Cookie"));
    forget();
  }
  EXPECT_EQ(fake_->sign_ins(), 4u);
}

TEST_F(ICloudTest, ASecondExpiredReplyOrAForbiddenOneFails) {
  connected();
  const struct {
    std::vector<std::uint16_t> statuses;
    CommandResult result;
    std::size_t renewals;
  } cases[] = {
      {{401, 401}, CommandResult::FailedFinal, 1},
      {{423, 423}, CommandResult::Failed, 1},
      {{403}, CommandResult::FailedFinal, 0},
  };
  for (const auto& c : cases) {
    std::vector<FakeResponse> replies;
    for (auto status : c.statuses) replies.push_back(FakeResponse::json("{}", status));
    fake_->drive().script("POST", "/retrieveItemDetailsInFolders", std::move(replies));
    auto listing = list("/");
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error(), c.result);
    const auto all = lines();
    EXPECT_EQ(
        static_cast<std::size_t>(std::count(
            all.begin(), all.end(), "0 The iCloud session has expired, signing in again\u2026")),
        c.renewals);
    EXPECT_TRUE(backend_->is_connected());
    forget();
  }
}

TEST_F(ICloudTest, ASavedSessionThatNoLongerValidatesSignsInAfresh) {
  connected();
  fake_->expire_sessions(421);
  backend_ = std::make_unique<ICloudDriveBackend>();
  ASSERT_EQ(connect(), CommandResult::Ok) << ::testing::PrintToString(lines());
  EXPECT_TRUE(logged("The saved iCloud session has expired, signing in again\u2026"));
  EXPECT_EQ(fake_->sign_ins(), 2u);
  EXPECT_EQ(renewals().size(), 1u);  // new cookies: saved again
}

TEST_F(ICloudTest, AReconnectKeepsTheSessionSavedSince) {
  use({.two_factor = true});
  answer_with({FakeICloud::kCode});
  const std::string plain = password();
  connected();
  // The engine connects again with the credentials it was first given.
  set_password(plain);
  ASSERT_EQ(connect(), CommandResult::Ok) << ::testing::PrintToString(lines());
  EXPECT_THAT(prompts(), IsEmpty());
  EXPECT_EQ(fake_->sign_ins(), 1u);
}

TEST_F(ICloudTest, AdvancedDataProtectionWaitsForTheApproval) {
  auto clock = std::make_shared<ManualCloudClock>(std::chrono::system_clock::now());
  ScopedCloudClock scoped(clock);
  use({.pcs_required = true, .approve_on_attempt = 3});
  connected();
  EXPECT_EQ(fake_->pcs_requests(), 3u);
  EXPECT_THAT(clock->waits(), ElementsAre(10s, 10s));
  EXPECT_TRUE(icloud::icloud_saved_from_json(password(), "http://127.0.0.1/")
                  ->cookies.contains("X-APPLE-WEBAUTH-PCS-Documents"));
  EXPECT_THAT(listed("/"), ElementsAre("Docs/"));
  // The saved key spares the next connect the wait.
  backend_ = std::make_unique<ICloudDriveBackend>();
  ASSERT_EQ(connect(), CommandResult::Ok);
  EXPECT_EQ(fake_->pcs_requests(), 3u);
}

TEST_F(ICloudTest, AdvancedDataProtectionOutcomes) {
  const struct {
    unsigned approve_on;
    bool key;
    CommandResult result;
    std::size_t requests;
    std::size_t waits;
    std::string line;
  } cases[] = {
      {1, true, CommandResult::Ok, 1, 0, ""},
      {1, false, CommandResult::FailedFinal, 1, 0,
       "1 Apple granted access to iCloud Drive but sent no key. Check that Access iCloud Data on "
       "the Web is on."},
      {1000, true, CommandResult::FailedFinal, 30, 30,
       "1 No device approved access to iCloud Drive within 5 minutes."},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<ManualCloudClock>(std::chrono::system_clock::now());
    ScopedCloudClock scoped(clock);
    use({.pcs_required = true, .approve_on_attempt = c.approve_on, .pcs_sends_key = c.key});
    EXPECT_EQ(connect(), c.result) << c.line;
    EXPECT_EQ(fake_->pcs_requests(), c.requests);
    EXPECT_EQ(clock->waits().size(), c.waits);
    const auto all = lines();
    const auto hint = std::count(
        all.begin(), all.end(),
        "0 Approve the request on one of your Apple devices. Waiting up to 5 minutes\u2026");
    EXPECT_EQ(hint, c.waits > 0 ? 1 : 0);
    if (!c.line.empty()) {
      EXPECT_THAT(all, Contains(c.line));
    }
    forget();
  }
}

// --- Listings
// -------------------------------------------------------------------------------------

TEST_F(ICloudTest, ListingsWalkOncePerUnlistedLevel) {
  auto& store = fake_->store();
  const std::string a = store.add_folder(docs_, "A");
  const std::string b = store.add_folder(a, "b");
  store.add_file(b, "Report.pdf", std::string(1234, 'r'));
  store.add_folder(b, "sub");
  connected();
  const auto listing = list("/docs/a/B");
  ASSERT_TRUE(listing) << ::testing::PrintToString(lines());
  EXPECT_THAT(names_of(*listing), ElementsAre("Report.pdf", "sub/"));
  EXPECT_EQ(listing->entries[0].size, 1234u);
  EXPECT_FALSE(listing->entries[1].size);
  EXPECT_EQ(listing->entries[0].mtime_precision, kTimePrecisionSecond);
  EXPECT_EQ(listing->path, icloud_path("/docs/a/B"));
  EXPECT_EQ(backend_->home_path(), icloud_path("/docs/a/B"));
  EXPECT_EQ(count("POST /retrieveItemDetailsInFolders"), 4u);  // root, Docs, A, then b
  EXPECT_TRUE(logged("Listing /docs/a/B\u2026"));
  EXPECT_TRUE(logged("Listed /docs/a/B"));

  forget();
  EXPECT_THAT(listed("/Docs/A/b"), ElementsAre("Report.pdf", "sub/"));
  const auto listings = recorded(fake_->drive(), "/retrieveItemDetailsInFolders");
  ASSERT_EQ(listings.size(), 1u);
  EXPECT_EQ(json::parse(listings[0].body)[0]["drivewsid"], fake_->drivewsid(b));
  // The root is listed with its own id.
  forget();
  EXPECT_THAT(listed("/"), ElementsAre("Docs/"));
  EXPECT_EQ(json::parse(recorded(fake_->drive(), "/retrieveItemDetailsInFolders")[0].body),
            json::parse(R"([{"drivewsid":"FOLDER::com.apple.CloudDocs::root",)"
                        R"("includeHierarchy":false,"partialData":false}])"));
}

// Two folders whose names differ only in case are two folders: each path opens its own, from
// the cache as well, and a third spelling is refused rather than guessed.
TEST_F(ICloudTest, FoldersWhoseNamesDifferOnlyInCaseAreKeptApart) {
  auto& store = fake_->store();
  store.add_file(store.add_folder(store.root(), "Work"), "quiet.txt", "q");
  store.add_file(store.add_folder(store.root(), "WORK"), "loud.txt", "l");
  connected();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_THAT(listed("/Work"), ElementsAre("quiet.txt"));
    EXPECT_THAT(listed("/WORK"), ElementsAre("loud.txt"));
  }
  EXPECT_FALSE(list("/work"));
  EXPECT_THAT(lines(), Contains("1 Several items are called work."));
  // One folder of a spelling is found under any other, as the drive matches names.
  EXPECT_THAT(listed("/DOCS"), ElementsAre("notes.txt"));
}

TEST_F(ICloudTest, UnusableItemsAndNamesAreLeftOut) {
  fake_->add_raw_items(
      docs_, {R"({"drivewsid":"FILE::z::1","name":"..","type":"FILE"})",
              R"({"drivewsid":"FILE::z::2","name":"a/b","extension":"c","type":"FILE"})",
              R"({"drivewsid":"FILE::z::3","name":"no type"})",
              R"({"drivewsid":"FILE::z::4","name":".","extension":"","type":"FILE"})",
              R"({"drivewsid":"FILE::z::5","name":"","extension":"profile","type":"FILE"})"});
  connected();
  EXPECT_THAT(listed("/Docs"), ElementsAre("notes.txt", ".profile"));
  EXPECT_TRUE(logged("Skipped 3 entries whose names cannot be used, such as \"..\"."));
}

TEST_F(ICloudTest, PathsThatLeadNowhere) {
  connected();
  const struct {
    std::string folder;
    std::string line;
  } cases[] = {
      {"/Missing", "1 Folder not found: /Missing"},
      {"/Docs/notes.txt/x", "1 /Docs/notes.txt isn't a folder"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(list(c.folder)) << c.folder;
    EXPECT_THAT(lines(), Contains(c.line));
    EXPECT_TRUE(backend_->is_connected());
  }
  fake_->drive().script("POST", "/retrieveItemDetailsInFolders",
                        {FakeResponse::json(R"([{"drivewsid":"x","status":"ID_INVALID"}])"),
                         FakeResponse::json(R"({"items":[]})")});
  EXPECT_FALSE(list("/"));
  EXPECT_FALSE(list("/"));
  EXPECT_THAT(lines(), Contains("1 iCloud Drive couldn't read the folder (ID_INVALID)"));
  EXPECT_THAT(lines(), Contains("1 iCloud Drive couldn't read the folder (no reply)"));
}

// --- Folders, renames and removal ------------------------------------------------------------

TEST_F(ICloudTest, FoldersAreMadeLevelByLevel) {
  connected();
  ASSERT_EQ(run(backend_->mkdir(ctx(), icloud_path("/docs/new/deeper"))), CommandResult::Ok)
      << ::testing::PrintToString(lines());
  const auto made = recorded(fake_->drive(), "/createFolders");
  ASSERT_EQ(made.size(), 2u);
  const auto created = fake_->store().resolve("/Docs/new");
  ASSERT_TRUE(created);
  EXPECT_EQ(json::parse(made[0].body)["destinationDrivewsId"], fake_->drivewsid(docs_));
  EXPECT_EQ(json::parse(made[1].body)["destinationDrivewsId"], fake_->drivewsid(created->id));
  EXPECT_TRUE(fake_->store().resolve("/Docs/new/deeper"));
  EXPECT_TRUE(logged("Creating folder /docs/new/deeper\u2026"));

  forget();
  EXPECT_EQ(run(backend_->mkdir(ctx(), icloud_path("/Docs/NEW"))), CommandResult::Ok);
  EXPECT_EQ(count("POST /createFolders"), 0u);
  EXPECT_EQ(run(backend_->mkdir(ctx(), icloud_path("/"))), CommandResult::Ok);
  EXPECT_EQ(count("POST /createFolders"), 0u);

  EXPECT_EQ(run(backend_->mkdir(ctx(), icloud_path("/Docs/notes.txt/x"))), CommandResult::Failed);
  EXPECT_TRUE(logged("A file named /Docs/notes.txt is in the way"));
  EXPECT_EQ(count("POST /createFolders"), 0u);
  EXPECT_THAT(fake_->refusals(), IsEmpty());
}

TEST_F(ICloudTest, AFolderTheReplyDoesNotConfirmIsLookedForAgain) {
  auto clock = std::make_shared<ManualCloudClock>(std::chrono::system_clock::now());
  ScopedCloudClock scoped(clock);
  connected();
  fake_->unconfirmed_folders(true);
  EXPECT_EQ(run(backend_->mkdir(ctx(), icloud_path("/Docs/late"))), CommandResult::Ok);
  EXPECT_THAT(clock->waits(), ElementsAre(1s));
  fake_->unconfirmed_folders(false);
  EXPECT_EQ(run(backend_->mkdir(ctx(), icloud_path("/Docs/never"))), CommandResult::Failed);
  EXPECT_TRUE(logged("iCloud Drive couldn't create the folder (no status)"));
}

TEST_F(ICloudTest, RenamesAndMoves) {
  auto& store = fake_->store();
  store.add_folder(store.root(), "Other");
  store.add_file(docs_, "a.txt", "A");
  store.add_file(docs_, "taken.txt", "T");
  connected();
  const struct {
    std::string from, from_name, to, to_name;
    CommandResult result;
    std::vector<std::string> changes;  // the change requests sent, in order
    std::string where;                 // the item's path afterwards
    std::string line = {};             // the error line
  } cases[] = {
      {"/Docs", "a.txt", "/Docs", "b.txt", CommandResult::Ok, {"POST /renameItems"}, "/Docs/b.txt"},
      {"/Docs", "b.txt", "/Docs", "B.txt", CommandResult::Ok, {"POST /renameItems"}, "/Docs/B.txt"},
      {"/docs", "b.TXT", "/Other", "B.txt", CommandResult::Ok, {"POST /moveItems"}, "/Other/B.txt"},
      {"/Other",
       "B.txt",
       "/Docs",
       "c.txt",
       CommandResult::Ok,
       {"POST /moveItems", "POST /renameItems"},
       "/Docs/c.txt"},
      {"/Docs",
       "c.txt",
       "/Docs",
       "taken.txt",
       CommandResult::Failed,
       {},
       "/Docs/c.txt",
       "1 taken.txt already exists."},
      {"/Docs", "c.txt", "/Docs", "c.txt", CommandResult::Ok, {}, "/Docs/c.txt"},
      {"/Docs",
       "gone.txt",
       "/Docs",
       "x.txt",
       CommandResult::Failed,
       {},
       "/Docs/c.txt",
       "1 Not found: /Docs/gone.txt"},
      {"/Docs",
       "c.txt",
       "/Nowhere",
       "c.txt",
       CommandResult::Failed,
       {},
       "/Docs/c.txt",
       "1 Folder not found: /Nowhere"},
  };
  for (const auto& c : cases) {
    forget();
    EXPECT_EQ(rename(c.from, c.from_name, c.to, c.to_name), c.result) << c.from_name;
    std::vector<std::string> changes;
    for (const auto& r : requests()) {
      if (r.ends_with("Items")) changes.push_back(r);
    }
    EXPECT_EQ(changes, c.changes) << c.from_name << " -> " << c.to_name;
    EXPECT_TRUE(store.resolve(c.where)) << c.where;
    EXPECT_THAT(lines(), Contains(fmt::format("0 Renaming {}/{} to {}/{}", c.from, c.from_name,
                                              c.to, c.to_name)));
    if (!c.line.empty()) {
      EXPECT_THAT(lines(), Contains(c.line));
    }
  }
  EXPECT_THAT(fake_->refusals(), IsEmpty());
}

TEST_F(ICloudTest, TheRenameAndMoveBodies) {
  auto& store = fake_->store();
  const std::string other = store.add_folder(store.root(), "Other");
  const std::string a = store.add_file(docs_, "a.txt", "A");
  connected();
  ASSERT_EQ(rename("/Docs", "a.txt", "/Other", "b.txt"), CommandResult::Ok);
  const auto moved = recorded(fake_->drive(), "/moveItems");
  const auto renamed = recorded(fake_->drive(), "/renameItems");
  ASSERT_EQ(moved.size(), 1u);
  ASSERT_EQ(renamed.size(), 1u);
  const std::string id = fake_->drivewsid(a);
  EXPECT_EQ(moved[0].body,
            fmt::format(R"({{"destinationDrivewsId":"{}","items":[{{"clientId":"{}",)"
                        R"("drivewsid":"{}","etag":"e0"}}]}})",
                        fake_->drivewsid(other), id, id));
  // The rename carries the version tag the move returned.
  EXPECT_EQ(renamed[0].body,
            fmt::format(R"({{"items":[{{"drivewsid":"{}","etag":"e1","name":"b.txt"}}]}})", id));
}

TEST_F(ICloudTest, AVersionConflictIsRetriedOnceWithTheNewTag) {
  const std::string a = fake_->store().add_file(docs_, "a.txt", "A");
  connected();
  const std::string id = fake_->drivewsid(a);
  const auto conflict = [&](std::string etag) {
    return FakeResponse::json(json{
        {"items", json::array({{{"drivewsid", id}, {"etag", etag}, {"status", "ETAG_CONFLICT"}}})}}
                                  .dump());
  };
  fake_->touch(a);  // the real tag is now e1
  fake_->drive().script("POST", "/renameItems", {conflict("e1")});
  EXPECT_EQ(rename("/Docs", "a.txt", "/Docs", "b.txt"), CommandResult::Ok);
  const auto sent = recorded(fake_->drive(), "/renameItems");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(json::parse(sent[1].body)["items"][0]["etag"], "e1");

  forget();
  fake_->drive().script("POST", "/renameItems", {conflict("x"), conflict("y")});
  EXPECT_EQ(rename("/Docs", "b.txt", "/Docs", "c.txt"), CommandResult::Failed);
  EXPECT_EQ(recorded(fake_->drive(), "/renameItems").size(), 2u);
  EXPECT_TRUE(logged("iCloud Drive refused the change (ETAG_CONFLICT)"));

  const std::pair<std::string, std::string> refusals[] = {
      {R"({"items":[]})", "no status"},
      {R"({"items":[{"status":""}]})", "no status"},
      {R"([1])", "no status"},
      {R"({"items":[{"status":"SERVICE_ERROR"}]})", "SERVICE_ERROR"},
  };
  for (const auto& [reply, shown] : refusals) {
    forget();
    fake_->drive().script("POST", "/renameItems", {FakeResponse::json(reply)});
    EXPECT_EQ(rename("/Docs", "b.txt", "/Docs", "c.txt"), CommandResult::Failed) << reply;
    EXPECT_EQ(recorded(fake_->drive(), "/renameItems").size(), 1u);
    EXPECT_TRUE(logged("iCloud Drive refused the change (" + shown + ")")) << reply;
  }
}

TEST_F(ICloudTest, DeletionMovesFilesToTheTrash) {
  auto& store = fake_->store();
  store.add_file(docs_, "one.txt", "1");
  store.add_file(docs_, "three.txt", "3");
  store.add_folder(docs_, "Folder");
  connected();
  EXPECT_EQ(run(backend_->delete_files(ctx(), icloud_path("/Docs"),
                                       {"one.txt", "two.txt", "Folder", "three.txt"})),
            CommandResult::Failed);
  EXPECT_THAT(fake_->trashed(), ElementsAre("one.txt", "three.txt"));
  for (const char* name : {"one.txt", "two.txt", "Folder", "three.txt"}) {
    EXPECT_TRUE(logged(fmt::format("Deleting /Docs/{}", name)));
  }
  EXPECT_TRUE(logged("Not found: /Docs/two.txt"));
  EXPECT_TRUE(logged("/Docs/Folder is a folder"));
  const auto trash = recorded(fake_->drive(), "/moveItemsToTrash");
  ASSERT_EQ(trash.size(), 2u);
  const json entry = json::parse(trash[0].body)["items"][0];
  EXPECT_EQ(entry["clientId"], entry["drivewsid"]);

  forget();
  EXPECT_EQ(run(backend_->delete_files(ctx(), icloud_path("/Docs"), {})), CommandResult::Ok);
  EXPECT_THAT(requests(), IsEmpty());
}

TEST_F(ICloudTest, ABusyServiceStopsTheBatchAndTheConnection) {
  fake_->store().add_file(docs_, "one.txt", "1");
  connected();
  fake_->drive().script("POST", "/retrieveItemDetailsInFolders",
                        std::vector<FakeResponse>(8, FakeResponse::json("{}", 503)));
  EXPECT_EQ(run(backend_->delete_files(ctx(), icloud_path("/Docs"), {"one.txt", "notes.txt"})),
            CommandResult::TimedOut);
  EXPECT_FALSE(logged("Deleting /Docs/notes.txt"));
  EXPECT_FALSE(backend_->is_connected());
  EXPECT_THAT(fake_->trashed(), IsEmpty());
}

TEST_F(ICloudTest, RemovingFolders) {
  auto& store = fake_->store();
  const std::string full = store.add_folder(docs_, "Full");
  store.add_file(full, "x", "x");
  store.add_folder(docs_, "Empty");
  connected();
  const struct {
    std::string parent, name;
    CommandResult result;
    std::string line;
  } cases[] = {
      {"/Docs", "Full", CommandResult::Failed, "1 The folder isn't empty."},
      {"/Docs", "notes.txt", CommandResult::Failed, "1 /Docs/notes.txt isn't a folder"},
      {"/", "..", CommandResult::Failed, "1 The root folder can't be removed."},
      {"/Docs", "..", CommandResult::Failed, "1 The root folder can't be removed."},
      {"/Docs", "Empty", CommandResult::Ok, "0 Removing folder /Docs/Empty"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(backend_->rmdir(ctx(), icloud_path(c.parent), c.name)), c.result) << c.name;
    EXPECT_THAT(lines(), Contains(c.line));
  }
  EXPECT_THAT(fake_->trashed(), ElementsAre("Empty"));
  EXPECT_TRUE(store.resolve("/Docs/Full/x"));
}

// --- Transfers --------------------------------------------------------------------------------

TEST_F(ICloudTest, UploadsAndDownloadsRoundTrip) {
  connected();
  for (std::uint64_t size :
       {0ull, 1ull, 65535ull, 65536ull, 65537ull, (1ull << 20) + 1, (3ull << 20) + 5}) {
    const auto source = local_ / fmt::format("up-{}.bin", size);
    const auto copy = local_ / fmt::format("down-{}.bin", size);
    test::write_random_file(source, size, size + 3);
    const std::string name = fmt::format("file-{}.bin", size);
    ASSERT_EQ(transfer(source, "/Docs", name, true), CommandResult::Ok)
        << size << ::testing::PrintToString(lines());
    ASSERT_EQ(transfer(copy, "/Docs", name, false), CommandResult::Ok)
        << size << ::testing::PrintToString(lines());
    EXPECT_EQ(test::sha256_of_file(copy), test::sha256_of_file(source)) << size;
    EXPECT_EQ(fake_->received_bytes(), size);
  }
  EXPECT_THAT(fake_->refusals(), IsEmpty());
  EXPECT_TRUE(logged("Transfer complete"));
  // The content addresses are Apple's signed links: the log shows their origin only.
  for (const auto& line : lines()) {
    if (line.find("::1]") == std::string::npos) continue;
    EXPECT_THAT(line, Not(HasSubstr("/download/"))) << line;
    EXPECT_THAT(line, Not(HasSubstr("/upload/"))) << line;
  }
  EXPECT_THAT(lines(),
              Contains(::testing::AllOf(HasSubstr("::1]:"), ::testing::EndsWith("/{hidden}"))));
}

TEST_F(ICloudTest, TheUploadRequests) {
  connected();
  const auto source = local_ / "Report.PDF";
  test::write_file(source, std::string(1024, 'p'));
  const auto time =
      std::chrono::sys_days{std::chrono::year{2024} / 5 / 6} + 12h + std::chrono::milliseconds(999);
  std::filesystem::last_write_time(source, std::chrono::file_clock::from_sys(time));
  fake_->omit_wrapping_key(true);
  ASSERT_EQ(transfer(source, "/Docs", "Report.PDF", true), CommandResult::Ok)
      << ::testing::PrintToString(lines());
  EXPECT_TRUE(logged("Uploading " + source.string()));
  const auto asked = recorded(fake_->drive(), "/ws/com.apple.CloudDocs/upload/web");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(
      asked[0].body,
      R"({"content_type":"application/pdf","filename":"Report.PDF","size":"1024","type":"FILE"})");
  const auto content = fake_->content().requests();
  ASSERT_EQ(content.size(), 1u);
  EXPECT_EQ(content[0].header("Content-Length"), "1024");
  EXPECT_EQ(content[0].header("Content-Type"), "application/pdf");
  const auto updates = fake_->updates();
  ASSERT_EQ(updates.size(), 1u);
  const json update = json::parse(updates[0]);
  const std::int64_t millis =
      std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count() * 1000;
  EXPECT_EQ(update["btime"], millis);
  EXPECT_EQ(update["mtime"], millis);
  EXPECT_FALSE(update["data"].contains("wrapping_key"));
  EXPECT_EQ(update["data"]["size"], 1024);
  EXPECT_EQ(update["path"]["starting_document_id"], docs_);
  EXPECT_EQ(update["file_flags"],
            json::parse(R"({"is_executable":true,"is_hidden":false,"is_writable":true})"));
  EXPECT_THAT(fake_->refusals(), IsEmpty());
}

TEST_F(ICloudTest, AnUploadReplacesTheOldFileOnlyOnceTheNewOneIsConfirmed) {
  connected();
  const auto source = local_ / "new.txt";
  test::write_file(source, "new content");
  // The content host refuses: the old file stays where it was.
  fake_->content().script("POST", "/upload/", {FakeResponse::json("{}", 400)});
  EXPECT_EQ(transfer(source, "/Docs", "notes.txt", true), CommandResult::Failed);
  EXPECT_THAT(fake_->trashed(), IsEmpty());
  EXPECT_EQ(fake_->store().resolve("/Docs/notes.txt")->bytes, "some notes");

  // A reply that confirms nothing: the same.
  fake_->content().script("POST", "/upload/", {FakeResponse::json(R"({"files":[]})")});
  EXPECT_EQ(transfer(source, "/Docs", "notes.txt", true), CommandResult::Failed);
  EXPECT_TRUE(logged("iCloud Drive didn't confirm the upload."));
  EXPECT_THAT(fake_->trashed(), IsEmpty());

  // Confirmed: the old file goes to the trash, then the document is added.
  forget();
  ASSERT_EQ(transfer(source, "/Docs", "notes.txt", true), CommandResult::Ok)
      << ::testing::PrintToString(lines());
  // (The fake refuses a document added beside a file of the same name.)
  EXPECT_THAT(fake_->trashed(), ElementsAre("notes.txt"));
  EXPECT_EQ(fake_->store().resolve("/Docs/notes.txt")->bytes, "new content");
  EXPECT_THAT(fake_->refusals(), IsEmpty());

  // An update that fails names where the old file went.
  forget();
  fake_->drive().script("POST", "/ws/com.apple.CloudDocs/update/documents",
                        {FakeResponse::json(R"({"results":[]})")});
  EXPECT_EQ(transfer(source, "/Docs", "notes.txt", true), CommandResult::Failed);
  EXPECT_TRUE(logged("iCloud Drive didn't add the uploaded file."));
  EXPECT_TRUE(logged("The earlier /Docs/notes.txt is in the iCloud Drive trash."));
}

TEST_F(ICloudTest, UploadRefusals) {
  connected();
  const auto source = local_ / "file.txt";
  test::write_file(source, "x");
  const struct {
    std::string name;
    std::optional<std::string> address_reply;
    std::string line;
  } cases[] = {
      {"Docs", std::nullopt, "1 /Docs is a folder"},
      {"a.txt", R"([{"url":"http://127.0.0.1:1/x"}])",
       "1 iCloud Drive returned no upload address."},
      {"a.txt", R"({"url":"https://x","document_id":"d"})",
       "1 iCloud Drive returned no upload address."},
      {"a.txt", R"([{"url":"ftp://x/y","document_id":"d"}])",
       "1 iCloud Drive returned an upload address that isn't HTTPS."},
  };
  for (const auto& c : cases) {
    if (c.address_reply) {
      fake_->drive().script("POST", "/ws/com.apple.CloudDocs/upload/web",
                            {FakeResponse::json(*c.address_reply)});
    }
    EXPECT_EQ(transfer(source, "/", c.name, true), CommandResult::Failed) << c.line;
    EXPECT_THAT(lines(), Contains(c.line));
  }
  EXPECT_EQ(transfer(local_ / "missing", "/", "a.txt", true), CommandResult::FailedFinal);
  EXPECT_THAT(fake_->content().requests(), IsEmpty());
}

TEST_F(ICloudTest, DownloadsResume) {
  const std::string bytes = [] {
    std::string out;
    for (int i = 0; i < 100000; ++i) out += static_cast<char>(i % 251);
    return out;
  }();
  fake_->store().add_file(docs_, "data.bin", bytes);
  connected();
  const auto local = local_ / "data.bin";
  const struct {
    std::string have;
    bool ignore_ranges;
    std::optional<std::string> range;  // none: no content request at all
  } cases[] = {
      {bytes.substr(0, 40000), false, "bytes=40000-"},
      {bytes.substr(0, 40000), true, "bytes=40000-"},
      {bytes, false, std::nullopt},
      {bytes + "longer", false, ""},
  };
  for (const auto& c : cases) {
    test::write_partial_download(local, c.have);
    fake_->ignore_ranges(c.ignore_ranges);
    forget();
    ASSERT_EQ(transfer(local, "/Docs", "data.bin", false, true), CommandResult::Ok)
        << c.have.size() << ::testing::PrintToString(lines());
    EXPECT_EQ(test::read_file(local), bytes) << c.have.size();
    const auto content = fake_->content().requests();
    if (!c.range) {
      EXPECT_THAT(content, IsEmpty());
      EXPECT_TRUE(logged("The local copy is already complete"));
      EXPECT_EQ(count("GET /ws/com.apple.CloudDocs/download/by_id"), 0u);
      continue;
    }
    ASSERT_FALSE(content.empty());
    EXPECT_EQ(content[0].header("Range").value_or(""), *c.range) << c.have.size();
  }
  EXPECT_THAT(fake_->refusals(), IsEmpty());
}

TEST_F(ICloudTest, ABodyThatEndsBeforeTheListedSizeFails) {
  fake_->store().add_file(docs_, "ten.bin", "0123456789");
  FakeResponse chunked = FakeResponse::text(200, "01234", "application/octet-stream");
  chunked.chunked = true;
  FakeResponse unsized = FakeResponse::text(200, "0123456", "application/octet-stream");
  unsized.no_length = true;
  unsized.close = true;
  for (const auto& [reply, line] :
       {std::pair{chunked, "1 The download ended after 5 of 10 bytes"},
        std::pair{unsized, "1 The download ended after 7 of 10 bytes"}}) {
    connected();  // again: the failure ends the connection
    fake_->content().script("GET", "/download/", {reply});
    EXPECT_EQ(transfer(local_ / "ten.bin", "/Docs", "ten.bin", false), CommandResult::TimedOut);
    EXPECT_THAT(lines(), Contains(line));
    EXPECT_THAT(lines(), Not(Contains("0 Transfer complete")));
  }
}

TEST_F(ICloudTest, DownloadAddressesAndRedirects) {
  use({.redirect_downloads = true});
  fake_->add_raw_items(
      docs_, {R"({"drivewsid":"FILE::com.apple.CloudDocs::a b/c","name":"odd","extension":"txt",)"
              R"("type":"FILE","size":3})"});
  fake_->store().add_file(docs_, "plain.txt", "plain bytes");
  connected();
  const auto local = local_ / "plain.txt";
  ASSERT_EQ(transfer(local, "/Docs", "plain.txt", false), CommandResult::Ok)
      << ::testing::PrintToString(lines());
  EXPECT_EQ(test::read_file(local), "plain bytes");
  EXPECT_EQ(fake_->content().requests().size(), 2u);  // the 330 and the one it named

  const auto content = fake_->content().base_url();
  const struct {
    std::string address_reply;
    std::vector<FakeResponse> content_replies;
    std::string line;
  } cases[] = {
      {R"({"data_token":{"token":"t"},"package_token":{"url":"https://x/y"}})",
       {},
       "1 iCloud Drive returned no usable download address."},
      {R"({"data_token":"x","package_token":{"url":"ftp://x/y"}})",
       {},
       "1 iCloud Drive returned no usable download address."},
      {fmt::format(R"({{"data_token":{{"url":"{}/download/a"}}}})", content),
       {FakeResponse::text(330, "").with_header("Location", content + "/download/b"),
        FakeResponse::text(330, "").with_header("Location", content + "/download/c")},
       "1 iCloud Drive redirected the download too often."},
      {fmt::format(R"({{"data_token":{{"url":"{}/download/a"}}}})", content),
       {FakeResponse::text(330, "")},
       "1 iCloud Drive returned no usable download address."},
  };
  for (const auto& c : cases) {
    fake_->drive().script("GET", "/ws/com.apple.CloudDocs/download/by_id",
                          {FakeResponse::json(c.address_reply)});
    if (!c.content_replies.empty()) fake_->content().script("GET", "/download/", c.content_replies);
    EXPECT_EQ(transfer(local, "/Docs", "plain.txt", false), CommandResult::Failed) << c.line;
    EXPECT_THAT(lines(), Contains(c.line));
  }
  // The document id is percent-encoded in the query; the zone is not.
  forget();
  EXPECT_EQ(transfer(local_ / "odd.txt", "/Docs", "odd.txt", false), CommandResult::Failed);
  const auto asked = recorded(fake_->drive(), "/ws/com.apple.CloudDocs/download/by_id");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].query, "document_id=a%20b%2Fc");
}

TEST_F(ICloudTest, TheDownloadAddressRequestRenewsTheSessionOnce) {
  fake_->store().add_file(docs_, "a.txt", "aaa");
  connected();
  fake_->drive().script("GET", "/ws/com.apple.CloudDocs/download/by_id",
                        {FakeResponse::json("{}", 401)});
  ASSERT_EQ(transfer(local_ / "a.txt", "/Docs", "a.txt", false), CommandResult::Ok)
      << ::testing::PrintToString(lines());
  EXPECT_TRUE(logged("The iCloud session has expired, signing in again\u2026"));
  EXPECT_EQ(count("GET /ws/com.apple.CloudDocs/download/by_id"), 2u);

  forget();
  fake_->drive().script("GET", "/ws/com.apple.CloudDocs/download/by_id",
                        {FakeResponse::json("{}", 401), FakeResponse::json("{}", 401)});
  EXPECT_EQ(transfer(local_ / "a.txt", "/Docs", "a.txt", false), CommandResult::FailedFinal);
}

TEST_F(ICloudTest, ADownloadOfABusyServiceEndsTheConnection) {
  fake_->store().add_file(docs_, "a.txt", "aaa");
  connected();
  fake_->content().script("GET", "/download/",
                          std::vector<FakeResponse>(4, FakeResponse::text(503, "busy")));
  EXPECT_EQ(transfer(local_ / "a.txt", "/Docs", "a.txt", false), CommandResult::TimedOut);
  EXPECT_FALSE(backend_->is_connected());
  EXPECT_EQ(transfer(local_ / "a.txt", "/Docs", "a.txt", false), CommandResult::NotConnected);
}

TEST_F(ICloudTest, CancellingADownloadInTheMiddle) {
  const std::string id = fake_->add_generated_file(docs_, "big.bin", 64ull << 20);
  (void)id;
  connected();
  FakeResponse slow = FakeResponse::generated(64ull << 20);
  slow.drip_size = 65536;
  slow.drip_pause = 5ms;
  fake_->content().script("GET", "/download/", {slow});
  const auto local = local_ / "big.bin";
  auto cancel = cancel_once([this] { return fake_->content().request_count() > 0; }, 100ms);
  EXPECT_EQ(transfer(local, "/Docs", "big.bin", false), CommandResult::Cancelled);
  EXPECT_TRUE(backend_->is_connected());
  EXPECT_LT(std::filesystem::exists(local) ? std::filesystem::file_size(local) : 0, 64ull << 20);
}

TEST_F(ICloudTest, OperationsWithoutAConnectionSendNothing) {
  EXPECT_EQ(transfer(local_ / "x", "/Docs", "notes.txt", false), CommandResult::NotConnected);
  EXPECT_FALSE(list("/"));
  EXPECT_THAT(requests(), IsEmpty());
  EXPECT_EQ(run(backend_->chmod(ctx(), icloud_path("/"), "x", "644")), CommandResult::Unsupported);
  EXPECT_EQ(run(backend_->raw_command(ctx(), "x")), CommandResult::Unsupported);
  EXPECT_TRUE(logged("iCloud Drive has no file permissions to change"));
  EXPECT_TRUE(logged("iCloud Drive can't take raw commands."));
  connected();
  EXPECT_THAT(listed("/Docs"), ElementsAre("notes.txt"));
  run(backend_->disconnect(ctx()));
  EXPECT_FALSE(backend_->home_path());
  EXPECT_EQ(backend_->items().size(), 0u);
  EXPECT_FALSE(backend_->is_connected());
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
