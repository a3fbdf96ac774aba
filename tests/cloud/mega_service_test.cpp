// The MEGA backend against a MEGA account written from the command API's behaviour (no MEGA
// server runs here; support/fake_mega.hpp): sign-in of both account versions with and without a
// second factor, the account key checked before the session is decrypted, the command layer's
// sequence numbers, busy retries and proof of work, the tree, listings, folder and file
// operations, and transfers whose ciphertext and MACs the fake checks with its own ciphers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/protocol.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/mega/backend.hpp"
#include "engine/cloud/services.hpp"
#include "engine/crypto/digest.hpp"
#include "engine/factory.hpp"
#include "prompted_fixture.hpp"
#include "support/fake_mega.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using mega::MegaBackend;
using nlohmann::json;
using test::FakeMega;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// An empty list gives the root, since only the segments are filled in: path({"A", "B"}) is /A/B
// and path({}) is /.
core::ServerPath path(std::vector<std::string> segments) {
  core::ServerPath out = core::server_path_root(core::ServerType::Unix);
  out.segments = std::move(segments);
  return out;
}

// Content that can be made again instead of being stored: the same size and seed give the same
// bytes, so a test compares a downloaded file with a second call. With one seed a shorter pattern
// is the beginning of a longer one.
std::string pattern(std::size_t size, unsigned seed = 1) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  // One generator step per byte, with unsigned arithmetic that wraps. The top eight bits are taken
  // because the low bits of such a generator repeat after short periods.
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Comparing digests keeps a failed check on a file of several megabytes down to two short hex
// strings in the test output.
std::string mega_sha256(std::string_view data) { return crypto::hex_lower(crypto::sha256(data)); }

// Holds one fake account and one backend that talks to it over a local port. Most expectations
// come in pairs: what the backend returned or logged, and what the fake received. Both records
// pile up until clear() is called, so exact matches on commands or errors depend on where the last
// clear() was.
class MegaTest : public PromptedCloudTest {
 protected:
  // Starts over with an account that holds none of the earlier nodes, and a backend without
  // session or tree whose sequence numbers begin again at 1. The captured log lines stay, so
  // callers that match them exactly call forget() as well.
  void account(int version) {
    fake_ = std::make_unique<FakeMega>(version);
    mega_ = std::make_unique<MegaBackend>();
  }
  // Built anew at each connect, so it follows the port of the current fake_ and the present value
  // of hard_delete_. A change to hard_delete_ reaches the backend only with the next connect.
  core::Server site() {
    core::Server server;
    server.protocol = core::kProtocolMega;
    server.host = "http://127.0.0.1";
    server.port = fake_->port();
    // Without a value the setting is left out altogether, which exercises the backend's default
    // instead of an explicit "off".
    if (hard_delete_) core::server_set_extra_setting(server, "hard_delete", *hard_delete_);
    return server;
  }
  // Leaves the log and the fake's calls in place, for tests that look at the sign-in itself. The
  // others use connected().
  CommandResult connect(std::string user = FakeMega::kEmail,
                        std::string password = FakeMega::kPassword) {
    core::Credentials credentials;
    credentials.logon_type = core::LogonType::Password;
    credentials.user = std::move(user);
    credentials.password = std::move(password);
    return run(mega_->connect(ctx(), site(), credentials));
  }
  // Signs in and then drops the sign-in's commands and log lines, so a test counts only what it
  // causes itself. Calling it again on a connected backend reads the tree afresh, which is how
  // nodes added straight to the fake become visible. ASSERT_EQ leaves only this helper on failure,
  // not the test that called it.
  void connected() {
    ASSERT_EQ(connect(), CommandResult::Ok) << ::testing::PrintToString(lines());
    clear();
  }
  // With refresh false the answer comes from the tree already held and sends nothing. Tests that
  // script a "/cs" reply pass true, as otherwise no request would be there to take it.
  ListResult list(std::vector<std::string> segments, bool refresh = false) {
    return run(mega_->list(ctx(), path(std::move(segments)), "", refresh, false, false));
  }
  // The local path is the source when upload is true and the target when it is false; folder and
  // name are the remote side in both directions.
  CommandResult transfer(const std::filesystem::path& local, std::vector<std::string> folder,
                         std::string name, bool upload) {
    TransferRequest request;
    request.local_path = local.string();
    request.remote_dir = path(std::move(folder));
    request.remote_name = std::move(name);
    request.settings.upload = upload;
    return run(mega_->transfer(ctx(), request));
  }
  CommandResult rename(std::vector<std::string> from, std::string from_name,
                       std::vector<std::string> to, std::string to_name) {
    return run(
        mega_->rename(ctx(), path(std::move(from)), from_name, path(std::move(to)), to_name));
  }
  // Empties the records of requests, calls and log lines. What the account holds stays, as does a
  // second factor set on it, so loops can call this between cases without setting the account up
  // again.
  void clear() {
    fake_->service().clear();
    fake_->clear_calls();
    forget();
  }
  // Keeps the order of the listing. A failed listing gives no names, just as an empty folder does.
  std::vector<std::string> names(const ListResult& listing) {
    std::vector<std::string> out;
    if (listing) {
      for (const auto& entry : listing->entries) out.push_back(entry.name);
    }
    return out;
  }
  // The handle of the file or folder the fake holds at that path.
  std::string handle(std::string_view where) { return fake_->store().resolve(where)->id; }
  // The requests to the transfer addresses since the last clear, "METHOD /path".
  std::vector<std::string> transfers() {
    std::vector<std::string> out;
    for (const auto& request : fake_->service().requests()) {
      // Commands are posted to "/cs"; what remains are the "/ul/" and "/dl/" requests that carry
      // file content.
      if (request.path != "/cs") out.push_back(request.method + " " + request.path);
    }
    return out;
  }

  // Version 2 unless a test calls account(). Members are destroyed in reverse order, so the
  // backend goes before the fake server it may still be connected to.
  std::unique_ptr<FakeMega> fake_ = std::make_unique<FakeMega>(2);
  std::unique_ptr<MegaBackend> mega_ = std::make_unique<MegaBackend>();
  // Unset, deleted items move to the rubbish bin; "1" deletes them for good. It has to be set
  // before the connect that should use it.
  std::optional<std::string> hard_delete_;
  test::TempDir local_;
};

TEST_F(MegaTest, TheProtocolBuildsTheBackend) {
  register_cloud_services();
  auto backend = make_backend(core::kProtocolMega);
  // The cast gives null for a null backend as well as for one of another type, so this one check
  // covers both, and it guards the calls through the pointer below.
  ASSERT_NE(dynamic_cast<MegaBackend*>(backend.get()), nullptr);
  EXPECT_FALSE(backend->can_resume(false));
  EXPECT_FALSE(backend->can_resume(true));
  EXPECT_EQ(mega::mega_api_base("", 0), "https://g.api.mega.co.nz");
  // Blanks around the host are trimmed, and the port 8443 is dropped: the bare standard host is
  // reached over https without a port.
  EXPECT_EQ(mega::mega_api_base(" g.api.mega.co.nz ", 8443), "https://g.api.mega.co.nz");
  // An address that brings its own scheme keeps it, loses its trailing slashes and takes the port.
  // In the next check port 80 is left out because it is the default for http.
  EXPECT_EQ(mega::mega_api_base("https://mega.example//", 8443), "https://mega.example:8443");
  EXPECT_EQ(mega::mega_api_base("http://10.0.0.2", 80), "http://10.0.0.2");
}

// --- Sign-in ------------------------------------------------------------------------------

TEST_F(MegaTest, AccountsOfBothVersionsSignIn) {
  for (const int version : {1, 2}) {
    SCOPED_TRACE(version);
    account(version);
    // account() doesn't empty the log, so without this the second pass could find the first pass's
    // "Signed in" line and succeed on that.
    forget();
    // Spaces and capitals go; the password is taken as typed.
    ASSERT_EQ(connect("  Ada@Example.COM \t"), CommandResult::Ok)
        << ::testing::PrintToString(lines());
    EXPECT_TRUE(logged(fmt::format("Opening a connection to 127.0.0.1:{}\u2026", fake_->port())));
    EXPECT_TRUE(logged("Signed in as ada@example.com"));
    // The whole sign-in in order: the pre-login that tells the account version, the login, then
    // the read of the tree.
    EXPECT_THAT(fake_->command_names(), ElementsAre("us0", "us", "f"));
    const auto calls = fake_->calls();
    // Sequence numbers from 1; no session id until the login gave one.
    EXPECT_EQ(calls[0].id, 1u);
    EXPECT_EQ(calls[2].id, 3u);
    EXPECT_FALSE(calls[0].sid.has_value());
    EXPECT_FALSE(calls[1].sid.has_value());
    EXPECT_EQ(calls[2].sid, fake_->session_id());
    EXPECT_EQ(mega_->session_id(), fake_->session_id());
    EXPECT_EQ(mega_->session_id().size(), 58u);
    // Only the version 2 login carries this field; a version 1 login must go out without it.
    EXPECT_EQ(calls[1].command.contains("sek"), version == 2);
    // The key the backend decrypted has to equal the one the fake made up. Both are turned into
    // hex so that a mismatch can be read.
    EXPECT_EQ(crypto::hex_lower(mega_->master_key()),
              crypto::hex_lower(crypto::bytes_of(fake_->master_key())));
    EXPECT_TRUE(mega_->is_connected());
    // Neither the session id nor the user hash reaches the log.
    for (const auto& line : lines()) {
      EXPECT_THAT(line, Not(HasSubstr(fake_->session_id())));
      EXPECT_THAT(line, Not(HasSubstr(calls[1].command["uh"].get<std::string>())));
    }
  }
  // A wrong password is refused.
  account(2);
  // The backend is new at this point, so the is_connected() check below isn't answered by a
  // sign-in from the loop.
  EXPECT_EQ(connect(FakeMega::kEmail, " correct horse battery"), CommandResult::FailedFinal);
  EXPECT_THAT(errors(), Contains("MEGA didn't accept the email address, password or code. Check "
                                 "them and connect again."));
  EXPECT_FALSE(mega_->is_connected());
}

TEST_F(MegaTest, TheTwoFactorCodeIsAskedOnceWhenMegaWantsIt) {
  fake_->set_two_factor("123456");
  struct Case {
    // No value stands for a prompt that the user closed.
    std::optional<std::string> typed;
    CommandResult result;
    // How many login commands go out. The first carries no code and makes MEGA ask for one; a
    // second follows only if the user typed something.
    std::size_t logins;
  };
  const Case cases[] = {
      {" 123456\t", CommandResult::Ok, 2},
      {std::nullopt, CommandResult::Cancelled, 1},
      {"654321", CommandResult::FailedFinal, 2},
  };
  // The cases share one backend, in this order: the second begins while the first one's session is
  // open, so it also shows that a cancelled connect leaves no earlier session standing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed.value_or("closed"));
    clear();
    // The answer has to be in place before connect(), because the prompt comes up while connect()
    // runs.
    answer_with({c.typed});
    EXPECT_EQ(connect(), c.result);
    // Exactly one prompt in each case: a refused code ends the connect and isn't asked for again.
    ASSERT_EQ(prompts().size(), 1u);
    EXPECT_EQ(prompts()[0].instruction,
              "Your MEGA account uses two-factor authentication. Enter the code from your "
              "authenticator app.");
    std::vector<json> logins;
    for (const auto& call : fake_->calls()) {
      if (call.command["a"] == "us") logins.push_back(call.command);
    }
    ASSERT_EQ(logins.size(), c.logins);
    if (c.logins == 2) {
      // The blanks around the typed code are gone by the time it is sent: " 123456\t" arrives as
      // "123456".
      EXPECT_EQ(logins[1]["mfa"], c.typed == "654321" ? "654321" : "123456");
    }
    if (c.result == CommandResult::Cancelled) {
      // Closing the prompt is the user's choice, so it ends the connect without an error line.
      EXPECT_TRUE(errors().empty());
    }
    if (c.result == CommandResult::FailedFinal) {
      EXPECT_THAT(errors(), ElementsAre("MEGA didn't accept the email address, password or code. "
                                        "Check them and connect again."));
    }
    EXPECT_EQ(mega_->is_connected(), c.result == CommandResult::Ok);
  }
}

TEST_F(MegaTest, SignInRefusalsEachWithTheirSentence) {
  const std::string session =
      "Couldn't decrypt the MEGA session. Accounts that haven't finished signing up in MEGA's app "
      "aren't supported.";
  const std::string altered =
      "The account key MEGA sent doesn't hold together, so it wasn't used. Connect again; if it "
      "persists, the key may have been altered.";
  struct Case {
    const char* what;
    // Changes the fake's login reply before it goes out, so each case spoils one field of an
    // otherwise good answer.
    std::function<void(json&)> edit;
    std::string error;
  };
  // The cases tell two kinds of failure apart. Fields that can't be decrypted or parsed give the
  // session sentence, while a private key that was altered gives the sentence about the account
  // key, because that key is checked before the session is decrypted.
  const Case cases[] = {
      {"a master key of 32 bytes",
       [](json& r) { r["k"] = mega::mega_base64_encode(crypto::Bytes(32)); },
       "MEGA sent no master key"},
      {"no master key", [](json& r) { r.erase("k"); }, "MEGA sent no master key"},
      {"a private key of odd length",
       [](json& r) { r["privk"] = r["privk"].get<std::string>().substr(3); }, session},
      {"no challenge", [](json& r) { r.erase("csid"); }, session},
      {"a challenge that is no MPI", [](json& r) { r["csid"] = "AAE"; }, session},
      {"an altered private key", [this](json& r) { r["privk"] = fake_->altered_private_key(); },
       altered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear();
    // Replaces the edit of the case before, so the edits don't add up.
    fake_->set_login_edit(c.edit);
    EXPECT_EQ(connect(), CommandResult::FailedFinal);
    EXPECT_THAT(errors(), ElementsAre(c.error));
    EXPECT_FALSE(mega_->is_connected());
    // Nothing is sent after the login.
    EXPECT_THAT(fake_->command_names(), ElementsAre("us0", "us"));
  }
  // From here on the fake's login replies are its own again.
  fake_->set_login_edit({});
  clear();
  // The address is trimmed first, so three blanks count as no address, and the connect ends before
  // a request is made.
  EXPECT_EQ(connect("   "), CommandResult::FailedFinal);
  EXPECT_THAT(errors(), ElementsAre("Enter the email address of your MEGA account"));
  EXPECT_TRUE(fake_->calls().empty());

  account(3);
  EXPECT_EQ(connect(), CommandResult::FailedFinal);
  // Contains and not ElementsAre, because account() left the blank address's error in the log.
  EXPECT_THAT(errors(), Contains("This kind of MEGA account isn't supported"));

  // A version 2 account needs its salt before any key is derived.
  for (const char* prelogin : {R"([{"v":2}])", R"([{"v":2,"s":""}])", R"([{"v":2,"s":"!"}])"}) {
    SCOPED_TRACE(prelogin);
    account(2);
    forget();
    // Takes the place of the pre-login reply. The three forms are a salt that is absent, one that
    // is empty and one that isn't base64; they share one error.
    fake_->service().script("POST", "/cs", {FakeResponse::json(prelogin)});
    EXPECT_EQ(connect(), CommandResult::FailedFinal);
    EXPECT_THAT(errors(), ElementsAre("MEGA sent no password salt for this account"));
    // The pre-login alone: no login is sent with a key derived from a bad salt.
    EXPECT_EQ(fake_->service().requests().size(), 1u);
  }
}

TEST_F(MegaTest, AReconnectStartsWithoutASession) {
  connected();
  run(mega_->disconnect(ctx()));
  EXPECT_FALSE(mega_->is_connected());
  EXPECT_TRUE(mega_->session_id().empty());
  EXPECT_EQ(mega_->nodes().size(), 0u);
  // Read after the disconnect. As the next call must be numbered before + 1, and must have no
  // session id, this also shows that disconnect() sends no command of its own.
  const std::uint64_t before = mega_->request_counter();
  ASSERT_EQ(connect(), CommandResult::Ok);
  const auto calls = fake_->calls();
  EXPECT_FALSE(calls[0].sid.has_value());
  // The sequence goes on across connections.
  EXPECT_EQ(calls[0].id, before + 1);
  EXPECT_TRUE(fake_->sequence_ok());
}

// --- The command layer --------------------------------------------------------------------

TEST_F(MegaTest, BusyRepliesAreWaitedOutFiveTimesAtMost) {
  connected();
  // Put in place after the sign-in, so that only the waits of the requests below are recorded.
  auto clock = std::make_shared<ManualCloudClock>(std::chrono::system_clock::now());
  ScopedCloudClock scoped(clock);
  std::vector<FakeResponse> busy(5, FakeResponse::json("-3"));
  fake_->service().script("POST", "/cs", busy);
  const std::uint64_t before = mega_->request_counter();
  // The refresh makes the backend send a command; a listing from the held tree would never meet
  // the busy replies.
  auto listing = list({}, true);
  ASSERT_TRUE(listing.has_value()) << ::testing::PrintToString(lines());
  using std::chrono::milliseconds;
  // The wait doubles from 250 ms with each busy reply, 7.75 seconds in all before the request that
  // succeeds.
  EXPECT_THAT(clock->waits(), ElementsAre(milliseconds(250), milliseconds(500), milliseconds(1000),
                                          milliseconds(2000), milliseconds(4000)));
  // Five busy attempts and the one that was answered: a repeated command takes a new sequence
  // number each time.
  EXPECT_EQ(mega_->request_counter(), before + 6);

  // A sixth busy reply ends the request.
  clear();
  // Here the code comes inside an array, above as a bare number. Both forms have to be read as the
  // same busy reply.
  fake_->service().script("POST", "/cs", std::vector<FakeResponse>(6, FakeResponse::json("[-3]")));
  EXPECT_EQ(list({}, true).error(), CommandResult::TimedOut);
  EXPECT_THAT(errors(), ElementsAre("MEGA is busy, try again in a moment"));
  // Running out of retries counts as a timeout and drops the connection, unlike an ordinary
  // refusal, which leaves it open.
  EXPECT_FALSE(mega_->is_connected());
}

TEST_F(MegaTest, RepliesThatAreNoAnswer) {
  // An error may arrive bare or inside an array. An empty array, an object and a body that isn't
  // JSON are no answer at all, but they fail only the one request. The expired session is the one
  // case here that ends the connection.
  const std::tuple<FakeResponse, std::string, CommandResult> cases[] = {
      {FakeResponse::json("[-9]"), "MEGA couldn't find the item", CommandResult::Failed},
      {FakeResponse::json("-9"), "MEGA couldn't find the item", CommandResult::Failed},
      {FakeResponse::json("[]"), "MEGA's reply wasn't understood", CommandResult::Failed},
      {FakeResponse::json("{}"), "MEGA's reply wasn't understood", CommandResult::Failed},
      {FakeResponse::text(200, "<html>"), "MEGA's reply isn't valid JSON", CommandResult::Failed},
      {FakeResponse::json("[-15]"), "The MEGA session has expired, connect again",
       CommandResult::FailedFinal},
  };
  for (const auto& [reply, error, kind] : cases) {
    SCOPED_TRACE(error);
    // Signs in again for each case, so each begins connected and with an empty log whatever the
    // case before it did.
    connected();
    fake_->service().script("POST", "/cs", {reply});
    EXPECT_EQ(list({}, true).error(), kind);
    EXPECT_THAT(errors(), ElementsAre(error));
    EXPECT_EQ(mega_->is_connected(), kind == CommandResult::Failed);
  }
}

TEST_F(MegaTest, AProofOfWorkIsAnsweredAtASmallEasiness) {
  fake_->demand_proof_of_work(255);
  // Easiness runs the opposite way to difficulty: 255 is solved almost at once, while lower values
  // take longer.
  ASSERT_EQ(connect(), CommandResult::Ok) << ::testing::PrintToString(lines());
  EXPECT_TRUE(logged("MEGA asked for a proof of work, working it out\u2026"));
  EXPECT_EQ(fake_->proofs_checked(), 1);
  const auto calls = fake_->calls();
  // The challenged pre-login, then again with the answer; the next command carries none.
  ASSERT_GE(calls.size(), 4u);
  EXPECT_FALSE(calls[0].hashcash.has_value());
  EXPECT_TRUE(calls[1].hashcash.has_value());
  // The answer travels with a repeat of the challenged command, not with a request of its own.
  EXPECT_EQ(calls[1].command["a"], "us0");
  EXPECT_FALSE(calls[2].hashcash.has_value());
}

TEST_F(MegaTest, AProofOfWorkTooLargeOrUnreadableIsRefused) {
  // Easiness 0 would take weeks of work: refused before any.
  fake_->demand_proof_of_work(0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(connect(), CommandResult::Failed);
  // Ten seconds is far below the two minutes in the message, so passing means the work was
  // estimated and turned down, not started and given up.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_THAT(errors(), ElementsAre("MEGA asked for a proof of work that would take more than two "
                                    "minutes (easiness 0), so Quillon stopped"));
  // Just the challenged pre-login; it isn't repeated without an answer.
  EXPECT_EQ(fake_->calls().size(), 1u);

  // A challenge that cannot be read is a refused request like any other.
  for (const char* header : {"1:255:tok", "2:255:1:tok", "1:256:1:tok"}) {
    // In turn: three fields instead of four, a first field other than 1, and an easiness of 256,
    // one more than a byte can hold.
    SCOPED_TRACE(header);
    account(2);
    forget();
    fake_->service().script("POST", "/cs",
                            {FakeResponse::text(402, "pay").with_header("X-Hashcash", header)});
    EXPECT_EQ(connect(), CommandResult::Failed);
    // The unreadable challenge falls back to the general message for an HTTP error, so the user
    // still sees the status code.
    EXPECT_THAT(errors(), ElementsAre(HasSubstr("The server returned 402")));
  }
}

TEST_F(MegaTest, ACancelledProofOfWorkEndsTheConnect) {
  // Easiness 129: within the limit, but about ninety seconds of work on average. A random
  // token is now and then solved within the moment before the cancel; this one has no answer
  // in its first twenty seconds of work here.
  fake_->demand_proof_of_work(129, 1,
                              "AQgPFh0kKzI5QEdOVVxjanF4f4aNlJuiqbC3vsXM09rh6O_2_QQLEhkgJy41PENK");
  // Waits for the log line, then 50 ms more so that the work is under way when the cancel comes.
  // The result is kept in a variable because it has to live until connect() has returned.
  auto cancel =
      cancel_once([this] { return logged("MEGA asked for a proof of work, working it out\u2026"); },
                  std::chrono::milliseconds(50));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(connect(), CommandResult::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  // The cancel was noticed inside the work itself: no answer, right or wrong, was sent.
  EXPECT_EQ(fake_->proofs_checked(), 0);
}

// --- Tree and listings --------------------------------------------------------------------

TEST_F(MegaTest, ListingsComeFromTheTree) {
  const std::string docs = fake_->add_folder(fake_->root(), "Docs");
  fake_->add_file(docs, "a.txt", "hello");
  fake_->add_folder(docs, "Inner");
  // Two elements that cannot be decrypted, and names that cannot be a path segment.
  fake_->add_raw_node(json{{"h", "bad1"},
                           {"p", docs},
                           {"t", 0},
                           {"u", FakeMega::kUserHandle},
                           {"k", std::string(FakeMega::kUserHandle) + ":AAAA"},
                           {"a", "AAAA"}});
  // This one has neither key nor attributes, while the one before has both but with content that
  // can't be decrypted.
  fake_->add_raw_node(json{{"h", "bad2"}, {"p", docs}, {"t", 1}});
  // This folder and the next file decrypt well, but ".." would lead out of the folder and "x/y"
  // would read as two segments, so neither may become an entry.
  fake_->add_folder(docs, "..");
  fake_->add_file(docs, "x/y", "z");
  connected();
  // Nothing has been listed yet, so there is no folder to report. After the listing below it is
  // the folder just listed.
  EXPECT_TRUE(mega_->home_path() == std::nullopt);
  auto listing = list({"Docs"});
  ASSERT_TRUE(listing.has_value());
  EXPECT_THAT(names(listing), ElementsAre("a.txt", "Inner"));
  const DirEntry& file = listing->entries[0];
  EXPECT_FALSE(file.is_dir);
  EXPECT_EQ(file.size, 5u);
  ASSERT_TRUE(file.mtime.has_value());
  EXPECT_EQ(file.mtime->time_since_epoch(), std::chrono::seconds(1700000000));
  EXPECT_TRUE(listing->entries[1].is_dir);
  // Folders leave the size unset instead of reporting 0, which would look like an empty file.
  EXPECT_FALSE(listing->entries[1].size.has_value());
  // The two are ".." and "x/y". The undecryptable nodes aren't among them, as they were already
  // left out when the tree was read.
  EXPECT_THAT(lines(),
              Contains(HasSubstr("1 Skipped 2 entries whose names cannot be used, such as")));
  EXPECT_EQ(mega_->home_path(), path({"Docs"}));
  // Nothing is asked of MEGA for a listing from the tree held.
  EXPECT_TRUE(fake_->calls().empty());

  // A fresh read counts what it could not decrypt.
  connect();
  // The test calls connect() and not connected() for this, because connected() would have cleared
  // the very line that is looked for.
  EXPECT_TRUE(logged("Skipped 2 items that couldn't be decrypted"));
  EXPECT_THAT(lines(), Contains("6 Skipped 2 items that couldn't be decrypted"));

  clear();
  EXPECT_EQ(list({"Missing"}).error(), CommandResult::Failed);
  EXPECT_THAT(errors(), ElementsAre("Not found: /Missing"));
}

TEST_F(MegaTest, ATreeWithoutACloudDriveFailsTheRead) {
  connected();
  // A well-formed reply with a node in it, but none that the backend can take as the root of the
  // drive.
  fake_->service().script("POST", "/cs", {FakeResponse::json(R"([{"f":[{"h":"x","t":4}]}])")});
  EXPECT_EQ(list({}, true).error(), CommandResult::Failed);
  EXPECT_THAT(errors(), ElementsAre("MEGA sent no Cloud Drive folder"));
}

// --- Folders and files --------------------------------------------------------------------

TEST_F(MegaTest, MkdirCreatesEachMissingFolder) {
  fake_->add_folder(fake_->root(), "A");
  connected();
  ASSERT_EQ(run(mega_->mkdir(ctx(), path({"A", "B", "C"}))), CommandResult::Ok);
  // One command for each folder that has to be made: A exists, so only B and C are sent.
  EXPECT_THAT(fake_->command_names(), ElementsAre("p", "p"));
  const auto logged_lines = lines();
  // Three lines for two folders: one names the whole path, the other two name the folders as they
  // are created.
  EXPECT_EQ(std::count_if(logged_lines.begin(), logged_lines.end(),
                          [](const std::string& l) { return l.starts_with("0 Creating folder "); }),
            3);
  EXPECT_THAT(logged_lines,
              ::testing::IsSupersetOf({"0 Creating folder /A/B/C\u2026",
                                       "0 Creating folder B\u2026", "0 Creating folder C\u2026"}));
  EXPECT_TRUE(fake_->store().resolve("/A/B/C")->is_dir);
  // A new node goes out under this placeholder handle; the real one comes back in the reply, and
  // the next folder down needs it as its parent.
  EXPECT_EQ(fake_->calls()[0].command["n"][0]["h"], "xxxxxxxx");
  // Paths that exist send nothing.
  clear();
  EXPECT_EQ(run(mega_->mkdir(ctx(), path({"A", "B"}))), CommandResult::Ok);
  EXPECT_EQ(run(mega_->mkdir(ctx(), path({}))), CommandResult::Ok);
  EXPECT_TRUE(fake_->calls().empty());
  // Listed without a refresh, so C appears because mkdir added the new node to the tree held.
  EXPECT_THAT(names(list({"A", "B"})), ElementsAre("C"));

  // A reply that names no new folder stops the walk.
  clear();
  // D's handle would have come from this reply. Without it E has no parent to go under, hence the
  // single request counted below.
  fake_->service().script("POST", "/cs", {FakeResponse::json(R"([{"f":[]}])")});
  EXPECT_EQ(run(mega_->mkdir(ctx(), path({"A", "D", "E"}))), CommandResult::Failed);
  EXPECT_THAT(errors(), ElementsAre("MEGA didn't return the new folder"));
  EXPECT_EQ(fake_->service().requests().size(), 1u);
}

TEST_F(MegaTest, RmdirAndDeleteGoToTheRubbishBinOrForEver) {
  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard);
    account(2);
    // Set ahead of connected(), since the setting is read when the connection is opened.
    hard_delete_ = hard ? std::optional<std::string>("1") : std::nullopt;
    const std::string docs = fake_->add_folder(fake_->root(), "Docs");
    const std::string file = fake_->add_file(docs, "a.txt", "x");
    const std::string other = fake_->add_file(docs, "b.txt", "y");
    connected();
    // Refused from the tree held, with the files still inside. The same call succeeds further down
    // once they are gone.
    EXPECT_EQ(run(mega_->rmdir(ctx(), path({}), "Docs")), CommandResult::Failed);
    EXPECT_THAT(errors(), ElementsAre("The folder isn't empty."));
    // The first name is missing, the others go; the result is the failure's.
    clear();
    // One failure doesn't stop the list: both files after the absent name are still deleted, and
    // the failure is reported at the end.
    EXPECT_EQ(run(mega_->delete_files(ctx(), path({"Docs"}), {"gone.txt", "a.txt", "b.txt"})),
              CommandResult::Failed);
    EXPECT_THAT(errors(), ElementsAre("Not found: /Docs/gone.txt"));
    // Two commands for three names, as the absent one is found out locally. "d" deletes, "m"
    // moves.
    EXPECT_THAT(fake_->command_names(), ElementsAre(hard ? "d" : "m", hard ? "d" : "m"));
    if (!hard) {
      // A soft delete is a plain move whose target is the rubbish bin, so the node lives on with a
      // new parent.
      EXPECT_EQ(fake_->calls()[0].command["t"], fake_->rubbish());
      EXPECT_EQ(fake_->store().get(file)->parent, fake_->rubbish());
    } else {
      EXPECT_FALSE(fake_->store().get(file).has_value());
      EXPECT_FALSE(fake_->store().get(other).has_value());
    }
    // Listed without a refresh: the held tree has to follow the deletes, or the rmdir below would
    // still find the folder full.
    EXPECT_TRUE(names(list({"Docs"})).empty());
    // Emptied, the folder goes.
    clear();
    EXPECT_EQ(run(mega_->rmdir(ctx(), path({}), "Docs")), CommandResult::Ok);
    EXPECT_THAT(fake_->command_names(), ElementsAre(hard ? "d" : "m"));
    EXPECT_THAT(names(list({})), Not(Contains("Docs")));
  }
  clear();
  // An empty name under the root means the root itself. This part runs on the connection left by
  // the loop's last pass.
  EXPECT_EQ(run(mega_->rmdir(ctx(), path({}), "")), CommandResult::Failed);
  EXPECT_THAT(errors(), ElementsAre("The root folder can't be removed."));
  EXPECT_EQ(run(mega_->rmdir(ctx(), path({}), "Nope")), CommandResult::Failed);
  EXPECT_THAT(errors(), Contains("Not found: /Nope"));
  EXPECT_TRUE(fake_->calls().empty());
}

TEST_F(MegaTest, RenamesAndMoves) {
  const std::string a = fake_->add_folder(fake_->root(), "A");
  const std::string b = fake_->add_folder(fake_->root(), "B");
  const std::string file = fake_->add_file(a, "f.txt", "x");
  fake_->add_file(a, "taken.txt", "y");
  // A folder that bears the file's name. It blocks the move of f.txt into B, as a name counts as
  // taken whichever kind of item has it.
  fake_->add_folder(b, "f.txt");
  connected();
  struct Case {
    std::vector<std::string> from;
    std::string from_name;
    std::vector<std::string> to;
    std::string to_name;
    CommandResult result;
    // The commands expected, in order: "a" sets attributes, which include the name, and "m" moves.
    std::vector<std::string> sent;
    std::vector<std::string> errors;
  };
  // The order matters, as each success changes the tree for the rows after it: f.txt becomes g.txt
  // in A, moves to B, then goes to the root as h.txt. Renaming to the same path succeeds without a
  // command, a taken name is refused without one, and a change of both folder and name moves first
  // and renames second.
  const Case cases[] = {
      {{"A"}, "f.txt", {"A"}, "f.txt", CommandResult::Ok, {}, {}},
      {{"A"},
       "f.txt",
       {"A"},
       "taken.txt",
       CommandResult::Failed,
       {},
       {"taken.txt already exists."}},
      {{"A"}, "f.txt", {"B"}, "f.txt", CommandResult::Failed, {}, {"f.txt already exists."}},
      {{"A"}, "f.txt", {"A"}, "g.txt", CommandResult::Ok, {"a"}, {}},
      {{"A"}, "g.txt", {"B"}, "g.txt", CommandResult::Ok, {"m"}, {}},
      {{"B"}, "g.txt", {}, "h.txt", CommandResult::Ok, {"m", "a"}, {}},
      {{"A"}, "nope", {}, "x", CommandResult::Failed, {}, {"Not found: /A/nope"}},
      {{"Z"}, "nope", {}, "x", CommandResult::Failed, {}, {"Not found: /Z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from_name + " -> " + c.to_name);
    clear();
    EXPECT_EQ(rename(c.from, c.from_name, c.to, c.to_name), c.result);
    EXPECT_EQ(fake_->command_names(), c.sent);
    EXPECT_EQ(errors(), c.errors);
  }
  // The node kept its other attributes, and the fake reads the new name under its key.
  EXPECT_EQ(fake_->store().get(file)->parent, fake_->root());
  // A rename writes the whole attribute object, so the backend has to carry over the fields it
  // doesn't use itself. Sending the name alone would lose "c".
  EXPECT_EQ(*fake_->attributes(file), json({{"n", "h.txt"}, {"c", "kept-attribute"}}));
  EXPECT_THAT(names(list({})), Contains("h.txt"));
}

TEST_F(MegaTest, PermissionsAndRawCommandsAreRefused) {
  connected();
  EXPECT_EQ(run(mega_->chmod(ctx(), path({}), "a", "644")), CommandResult::Unsupported);
  EXPECT_EQ(run(mega_->raw_command(ctx(), "x")), CommandResult::Unsupported);
  EXPECT_THAT(errors(), ElementsAre("MEGA has no file permissions to change",
                                    "MEGA can't take raw commands."));
  // Both are turned down locally, without asking MEGA.
  EXPECT_TRUE(fake_->calls().empty());
}

// --- Transfers ----------------------------------------------------------------------------

TEST_F(MegaTest, RoundTripsKeepEveryByte) {
  connected();
  // Sizes on and next to the chunk edges, where the cipher and MAC code can slip by a byte. 131072
  // is the first chunk of 128 KiB; the first eight chunks grow by 128 KiB each and add up to 36 ×
  // 131072 = 4718592; 9437185 is twice that plus one.
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{131071}, std::size_t{131072},
        std::size_t{131073}, std::size_t{4718592}, std::size_t{4718593}, std::size_t{9437185}}) {
    SCOPED_TRACE(size);
    // Seeding with the size gives each file its own bytes, so one file can't pass for the
    // beginning of another.
    const std::string content = pattern(size, static_cast<unsigned>(size));
    const auto source = local_.path() / fmt::format("up-{}", size);
    test::write_file(source, content);
    const std::string name = fmt::format("file-{}.bin", size);
    clear();
    ASSERT_EQ(transfer(source, {}, name, true), CommandResult::Ok)
        << ::testing::PrintToString(lines());
    EXPECT_TRUE(logged("Transfer complete"));
    // The fake holds ciphertext, and opens it with the key and MAC the client made.
    const std::string id = handle("/" + name);
    EXPECT_EQ(fake_->ciphertext(id).size(), size);
    // Very short content can match its ciphertext by chance, one time in 256 for a single byte,
    // and empty content always does.
    if (size >= 16) {
      EXPECT_NE(fake_->ciphertext(id), content);
    }
    ASSERT_EQ(fake_->content(id), content);
    // Pieces of whole chunks, posted at their offsets.
    std::vector<std::string> want, posted;
    // The expected offsets come from the backend's own split, so this checks that the posts follow
    // it in order. Whether the split is right shows in the content that the fake decrypts.
    for (const auto& [offset, length] : mega::mega_upload_pieces(size)) {
      want.push_back(std::to_string(offset));
    }
    for (const auto& request : fake_->service().requests()) {
      // The offset is the last part of the upload path, after the final slash.
      if (request.path.starts_with("/ul/"))
        posted.push_back(request.path.substr(request.path.rfind('/') + 1));
    }
    EXPECT_EQ(posted, want);

    const auto target = local_.path() / fmt::format("down-{}", size);
    clear();
    ASSERT_EQ(transfer(target, {}, name, false), CommandResult::Ok)
        << ::testing::PrintToString(lines());
    EXPECT_EQ(mega_sha256(test::read_file(target)), mega_sha256(content));
    EXPECT_THAT(fake_->command_names(), ElementsAre("g"));
    // A file of 0 bytes is created without any GET; the others are fetched in one request, not in
    // pieces.
    EXPECT_EQ(transfers().size(), size == 0 ? 0u : 1u);
  }
}

TEST_F(MegaTest, AnUploadReplacesOnlyTheOlderFileOfItsName) {
  const std::string old_file = fake_->add_file(fake_->root(), "r.txt", "old");
  // A folder may share its name with a file on MEGA. Only the file may give way to the upload.
  const std::string folder = fake_->add_folder(fake_->root(), "r.txt");
  connected();
  const auto source = local_.path() / "r.txt";
  test::write_file(source, "new content");
  ASSERT_EQ(transfer(source, {}, "r.txt", true), CommandResult::Ok);
  // The old file is moved away last, after the new node exists, so an upload that fails earlier
  // leaves it in place.
  EXPECT_THAT(fake_->command_names(), ElementsAre("u", "p", "m"));
  EXPECT_EQ(fake_->store().get(old_file)->parent, fake_->rubbish());
  EXPECT_EQ(fake_->store().get(folder)->parent, fake_->root());
  const auto files = fake_->store().find(fake_->root(), "r.txt");
  // The new file and the folder; the old file no longer counts under the root.
  ASSERT_EQ(files.size(), 2u);
  // The one name now downloads the new file.
  const auto target = local_.path() / "back.txt";
  ASSERT_EQ(transfer(target, {}, "r.txt", false), CommandResult::Ok);
  EXPECT_EQ(test::read_file(target), "new content");
}

TEST_F(MegaTest, ADownloadThatFailsItsCheckKeepsTheOldLocalFile) {
  // Large enough for more than one chunk: the byte changed below, at 200,000, lies in the second,
  // which starts at 131,072.
  const std::string content = pattern(300'000);
  const std::string id = fake_->add_file(fake_->root(), "t.bin", content);
  connected();
  std::string altered = fake_->ciphertext(id);
  // One flipped bit leaves the length as it was, so nothing but the MAC can reveal it.
  altered[200'000] ^= 1;
  fake_->set_ciphertext(id, altered);
  const auto existing = local_.path() / "kept.bin";
  test::write_file(existing, "the file that was here");
  EXPECT_EQ(transfer(existing, {}, "t.bin", false), CommandResult::Failed);
  EXPECT_THAT(errors(),
              ElementsAre("The downloaded file failed MEGA's integrity check, so it was deleted"));
  // The content must not reach the target before the check has passed; otherwise the old file
  // would already be lost.
  EXPECT_EQ(test::read_file(existing), "the file that was here");
  // A new target is not left behind.
  const auto fresh = local_.path() / "fresh.bin";
  EXPECT_EQ(transfer(fresh, {}, "t.bin", false), CommandResult::Failed);
  EXPECT_FALSE(std::filesystem::exists(fresh));
  // Just kept.bin: whatever held the data until the check has been removed too, after both
  // failures.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(local_.path()),
                          std::filesystem::directory_iterator{}),
            1);
}

TEST_F(MegaTest, DownloadBodiesOfTheWrongLength) {
  const std::string id = fake_->add_file(fake_->root(), "d.bin", pattern(1000));
  connected();
  const std::string stored = fake_->ciphertext(id);
  FakeResponse broken = FakeResponse::text(200, stored.substr(0, 999), "application/octet-stream");
  // Announces one byte more than the body has, so the HTTP transfer itself breaks off. The second
  // case below has the same 999 bytes with a matching length, and only the comparison with the
  // file's size finds it short.
  broken.content_length = 1000;
  // Too much data is a plain failure, while a body that is cut short counts as a timeout.
  const std::tuple<FakeResponse, std::string, CommandResult> cases[] = {
      {FakeResponse::text(200, stored + "x", "application/octet-stream"),
       "MEGA sent more data than the file holds", CommandResult::Failed},
      {FakeResponse::text(200, stored.substr(0, 999), "application/octet-stream"),
       "The download ended early", CommandResult::TimedOut},
      {broken, "The download failed", CommandResult::TimedOut},
  };
  for (const auto& [reply, error, kind] : cases) {
    SCOPED_TRACE(error);
    clear();
    fake_->service().script("GET", "/dl/", {reply});
    EXPECT_EQ(transfer(local_.path() / "d.bin", {}, "d.bin", false), kind);
    EXPECT_THAT(errors(), Contains(HasSubstr(error)));
    EXPECT_FALSE(std::filesystem::exists(local_.path() / "d.bin") &&
                 std::filesystem::file_size(local_.path() / "d.bin") == 1000);
    // The timeouts close the connection, so the next case needs a new one.
    connected();
  }
}

TEST_F(MegaTest, DownloadAddressesAndSizesFromTheReply) {
  const std::string id = fake_->add_file(fake_->root(), "d.bin", pattern(1000));
  connected();
  const struct {
    json reply;
    CommandResult result;
    std::string error;
    std::size_t gets;
  } cases[] = {
      {json{{"s", 1000}, {"g", "ftp://elsewhere/x"}}, CommandResult::Failed,
       "MEGA sent no download address", 0},
      {json{{"s", 1000}, {"g", ""}}, CommandResult::Failed, "MEGA sent no download address", 0},
      {json{{"s", 1000}}, CommandResult::Failed, "MEGA sent no download address", 0},
      {json{{"e", -11}}, CommandResult::Failed, "MEGA refused access to the item", 0},
      // "s" 0 completes at once whatever the node's size.
      {json{{"s", 0}}, CommandResult::Ok, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    clear();
    // Answers the download command "g" in place of the fake, so the address and the size are the
    // test's own.
    fake_->service().script("POST", "/cs", {FakeResponse::json(json::array({c.reply}).dump())});
    const auto target = local_.path() / "g.bin";
    // With the target out of the way, the size check below sees a file that this pass created.
    std::filesystem::remove(target);
    EXPECT_EQ(transfer(target, {}, "d.bin", false), c.result);
    if (!c.error.empty()) {
      EXPECT_THAT(errors(), ElementsAre(c.error));
    }
    EXPECT_EQ(transfers().size(), c.gets);
    if (c.result == CommandResult::Ok) {
      EXPECT_EQ(std::filesystem::file_size(target), 0u);
    }
  }
  // A reply without "s" uses the node's size.
  clear();
  fake_->service().script(
      "POST", "/cs",
      {FakeResponse::json(json::array({json{{"g", fake_->service().url("/dl/" + id)}}}).dump())});
  // The reply has an address but no size. The 1000 bytes known from the tree fill in, and the
  // download runs as usual.
  EXPECT_EQ(transfer(local_.path() / "n.bin", {}, "d.bin", false), CommandResult::Ok);
  EXPECT_EQ(test::read_file(local_.path() / "n.bin"), pattern(1000));
  // Without a size in either, none is 0 bytes: the file is fetched and held to its MAC.
  for (const json& unreadable : {json(nullptr), json("1000"), json(-1), json(1.5)}) {
    SCOPED_TRACE(unreadable.dump());
    const std::string other = fake_->add_file(fake_->root(), "u.bin", pattern(700));
    // Done before connected(), because the node's size is taken when the tree is read.
    fake_->set_node_size(other, unreadable);
    connected();
    json reply = {{"g", fake_->service().url("/dl/" + other)}};
    // For null the field is left out of the reply; the other values are sent there too, so neither
    // the tree nor the reply offers a usable size.
    if (!unreadable.is_null()) reply["s"] = unreadable;
    clear();
    fake_->service().script("POST", "/cs", {FakeResponse::json(json::array({reply}).dump())});
    const auto target = local_.path() / "u.bin";
    test::write_file(target, "a local file the download replaces");
    EXPECT_EQ(transfer(target, {}, "u.bin", false), CommandResult::Ok);
    EXPECT_EQ(test::read_file(target), pattern(700));
    // Each pass adds its own u.bin, so the old one has to go or the name would stand for two
    // files.
    fake_->store().remove(other);
  }
  clear();
  EXPECT_EQ(transfer(local_.path() / "x.bin", {"Nope"}, "d.bin", false), CommandResult::Failed);
  EXPECT_THAT(errors(), ElementsAre("Not found: /Nope/d.bin"));
}

TEST_F(MegaTest, UploadPieceRepliesAndRetries) {
  connected();
  const auto source = local_.path() / "u.bin";
  test::write_file(source, pattern(5'000'000));
  // Two failed posts, then the third succeeds.
  fake_->service().script("POST", "/ul/",
                          {FakeResponse::text(500, "no"), FakeResponse::text(500, "no")});
  ASSERT_EQ(transfer(source, {}, "u.bin", true), CommandResult::Ok)
      << ::testing::PrintToString(lines());
  const auto logged_lines = lines();
  EXPECT_EQ(
      std::count(logged_lines.begin(), logged_lines.end(), "0 Retrying the upload request\u2026"),
      2);
  // A piece sent three times must enter the file and its MAC once, otherwise the fake couldn't
  // open it.
  EXPECT_EQ(fake_->content(handle("/u.bin")), pattern(5'000'000));

  // An empty reply means the piece was taken and more is expected; the last piece's reply has to
  // carry the upload's token. 65 characters are too many for it, and "+" isn't in the URL-safe
  // alphabet. Three server errors use up the first try and both retries.
  const std::tuple<std::vector<FakeResponse>, std::string, CommandResult> cases[] = {
      // Busy as a piece's reply ends the upload at once.
      {{FakeResponse::text(200, " -3\n")},
       "MEGA is busy, try again in a moment",
       CommandResult::TimedOut},
      {{FakeResponse::text(200, ""), FakeResponse::text(200, std::string(65, 'a'))},
       "MEGA didn't confirm the upload",
       CommandResult::Failed},
      {{FakeResponse::text(200, ""), FakeResponse::text(200, "ab+c")},
       "MEGA didn't confirm the upload",
       CommandResult::Failed},
      {std::vector<FakeResponse>(3, FakeResponse::text(500, "no")), "The server returned 500",
       CommandResult::TimedOut},
  };
  for (const auto& [replies, error, kind] : cases) {
    SCOPED_TRACE(error);
    connected();
    fake_->service().script("POST", "/ul/", replies);
    EXPECT_EQ(transfer(source, {}, "v.bin", true), kind);
    EXPECT_THAT(errors(), Contains(HasSubstr(error)));
    // No node was made.
    EXPECT_THAT(fake_->command_names(), Not(Contains("p")));
  }
}

TEST_F(MegaTest, UploadsOfAMissingFolderOrFile) {
  connected();
  const auto source = local_.path() / "s.bin";
  test::write_file(source, "abc");
  EXPECT_EQ(transfer(source, {"Nope"}, "s.bin", true), CommandResult::Failed);
  EXPECT_THAT(errors(), ElementsAre("Not found: /Nope", "Transfer failed"));
  // No new attempt can bring the local file into being, so the failure is final, unlike the absent
  // remote folder above.
  EXPECT_EQ(transfer(local_.path() / "missing", {}, "s.bin", true), CommandResult::FailedFinal);
  EXPECT_THAT(errors(), Contains(HasSubstr("Could not read the local file")));
  // Both problems are found before an upload address is asked for.
  EXPECT_TRUE(fake_->calls().empty());
  connected();
  fake_->service().script("POST", "/cs", {FakeResponse::json(R"([{"p":"ftp://x"}])")});
  EXPECT_EQ(transfer(source, {}, "s.bin", true), CommandResult::Failed);
  EXPECT_THAT(errors(), Contains("MEGA sent no upload address"));
}

TEST_F(MegaTest, ACancelInTheMiddleLeavesNothingBehind) {
  connected();
  const auto source = local_.path() / "big.bin";
  // Big enough for several pieces, so the cancel can fall between the first and the last.
  test::write_file(source, pattern(20'000'000));
  // The second piece gets no answer; the cancel arrives while it waits.
  fake_->service().script("POST", "/ul/", {FakeResponse::text(200, ""), FakeResponse::stall()});
  {
    // Waits until the second post has reached the server, so the cancel meets an upload that has
    // already stored a piece. The braces end this helper before the second one is set up.
    auto cancel =
        cancel_once([this] { return transfers().size() >= 2; }, std::chrono::milliseconds(20));
    EXPECT_EQ(transfer(source, {}, "big.bin", true), CommandResult::Cancelled);
  }
  EXPECT_FALSE(fake_->store().resolve("/big.bin").has_value());
  EXPECT_THAT(fake_->command_names(), Not(Contains("p")));

  // A download cancelled in its body leaves the file that was there as it was.
  fake_->add_file(fake_->root(), "slow.bin", pattern(2'000'000));
  // Reads the tree again, so that slow.bin, added straight to the fake, can be found.
  connected();
  FakeResponse slow = FakeResponse::text(200, fake_->ciphertext(handle("/slow.bin")));
  // 2,000,000 bytes in steps of 65,536 make 31 steps, about 600 ms with the pauses. The cancel
  // comes some 100 ms after the request and so falls inside the body.
  slow.drip_size = 65536;
  slow.drip_pause = std::chrono::milliseconds(20);
  fake_->service().script("GET", "/dl/", {slow});
  const auto target = local_.path() / "slow.bin";
  test::write_file(target, "before");
  {
    auto cancel =
        cancel_once([this] { return transfers().size() >= 1; }, std::chrono::milliseconds(100));
    EXPECT_EQ(transfer(target, {}, "slow.bin", false), CommandResult::Cancelled);
  }
  EXPECT_EQ(test::read_file(target), "before");
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
