// The Seafile backend against a Seafile server written from the web API's documented
// behaviour (no Seafile server runs here): sign-in with a password, an API token or a
// two-factor code, the token kept for a reconnect, libraries (encrypted ones unlocked), folder
// listings and operations, transfers through one-time links, renames and moves, and the
// error replies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "cloud_fixture.hpp"
#include "core/protocol.hpp"
#include "engine/cloud/seafile/backend.hpp"
#include "engine/cloud/services.hpp"
#include "engine/factory.hpp"
#include "prompt_pump.hpp"
#include "support/fake_seafile.hpp"
#include "support/partial_download.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using nlohmann::json;
using seafile::SeafileBackend;
using test::FakeSeafile;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// json::parse throws on malformed text, so a typing slip in a test's literal ends that test with
// an exception instead of giving an empty list that quietly passes.
json parse_list(const std::string& text) {
  json parsed = json::parse(text);
  return parsed;
}

// --- Pure pieces -------------------------------------------------------------------------

TEST(SeafileParts, BaseUrlFromTheSiteAddress) {
  // The port in the site settings counts when it isn't 0 or the default: 8000 is put between host
  // and path, while 80 vanishes from a plain-HTTP address. An address without a scheme becomes
  // https, and there port 80 is dropped too instead of giving an https URL on port 80. A port
  // written in the address stands. Surrounding blanks go, and repeated slashes at the end shrink
  // to one, because request paths are appended directly to the result.
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string base;
  };
  const std::vector<Case> cases = {
      {"http://192.0.2.10/sf/", 0, "http://192.0.2.10/sf/"},
      {"http://192.0.2.10/sf/", 8000, "http://192.0.2.10:8000/sf/"},
      {"http://192.0.2.10/sf/", 80, "http://192.0.2.10/sf/"},
      {"192.0.2.10:8443", 443, "https://192.0.2.10:8443/"},
      {"  seafile.example.org//  ", 0, "https://seafile.example.org/"},
      {"seafile.example.org", 80, "https://seafile.example.org/"},
      {"https://seafile.example.org/a/b", 8443, "https://seafile.example.org:8443/a/b/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(seafile::seafile_site_base_url(c.host, c.port), c.base) << c.host << " " << c.port;
  }
}

TEST(SeafileParts, MajorVersionOfTheServer) {
  // The major version is the digits before the first dot, with at most one plus sign in front.
  // Whatever else stands there gives 0, which the sign-in later treats as too old. The number must
  // fit 32 bits: 4294967295 is the largest value that passes, and 4294967296 falls back to 0
  // instead of wrapping round.
  const std::vector<std::pair<std::string, std::uint32_t>> cases = {
      {"6.1.2", 6}, {"7.0.0", 7},
      {"11", 11},   {"+9.0", 9},
      {"5.1.4", 5}, {"", 0},
      {"beta", 0},  {"+", 0},
      {"-7.0", 0},  {"4294967296.0", 0},
      {"7a.1", 0},  {"++7", 0},
      {" 7.0", 0},  {"4294967295.1", 4294967295u},
  };
  for (const auto& [text, major] : cases) {
    EXPECT_EQ(seafile::seafile_major_version(text), major) << text;
  }
}

TEST(SeafileParts, PathsSplitIntoLibraryAndInnerPath) {
  using seafile::SeafilePath;
  // The first segment names the library and the others form the path inside it. The optional name
  // is added as one more segment before the split, so on an empty path the name itself becomes the
  // library and the inner path is "/".
  EXPECT_EQ(seafile::seafile_path({"Docs", "a", "b"}), (SeafilePath{"Docs", "/a/b"}));
  EXPECT_EQ(seafile::seafile_path({"Docs"}), (SeafilePath{"Docs", "/"}));
  EXPECT_EQ(seafile::seafile_path({}), (SeafilePath{"", "/"}));
  EXPECT_EQ(seafile::seafile_path({"Docs"}, "x.txt"), (SeafilePath{"Docs", "/x.txt"}));
  EXPECT_EQ(seafile::seafile_path({}, "Docs"), (SeafilePath{"Docs", "/"}));
  // The parent of something at the top of a library is "/", not an empty string, so it can be sent
  // as a folder path as it is.
  EXPECT_EQ(seafile::seafile_split_parent("/x.txt"),
            (std::pair<std::string, std::string>{"/", "x.txt"}));
  EXPECT_EQ(seafile::seafile_split_parent("/a/b/c.txt"),
            (std::pair<std::string, std::string>{"/a/b", "c.txt"}));
}

TEST(SeafileParts, FormBodiesKeepTheirPairs) {
  EXPECT_EQ(form_urlencode({}), "");
  // Form encoding differs from ordinary URL escaping in two visible ways: a blank becomes a plus
  // sign, and the tilde is escaped while * - . _ stay. The query strings expected later in these
  // tests, such as p=%2Fa, rest on the same rules.
  EXPECT_EQ(form_urlencode({{"operation", "rename"}, {"newname", "a b"}}),
            "operation=rename&newname=a+b");
  EXPECT_EQ(form_urlencode({{"p", "/a b/c&d"}}), "p=%2Fa+b%2Fc%26d");
  EXPECT_EQ(form_urlencode({{"v", "x&y=z+1*-._~"}}), "v=x%26y%3Dz%2B1*-._%7E");
}

TEST(SeafileParts, ListingItemsBecomeEntries) {
  // Of these ten items six survive. The unknown type, the item without a type, the file without a
  // name and the bare string are dropped; a bad size or time alone doesn't drop an item.
  const json items = parse_list(R"([
    {"type": "file", "name": "a.txt", "size": 12, "mtime": 0},
    {"type": "file", "name": "empty", "size": 0, "mtime": -1},
    {"type": "dir", "name": "sub", "size": 99, "mtime": 1700000000},
    {"type": "file", "name": "fraction", "size": 1.5, "mtime": 1.5},
    {"type": "file", "name": "negative", "size": -4, "mtime": "1700000000"},
    {"type": "file", "name": "huge", "mtime": 18446744073709551615},
    {"type": "link", "name": "odd"}, {"name": "untyped"}, {"type": "file"}, "text"])");
  std::vector<DirEntry> entries;
  // Dropped items leave no gap, so the indexes below count surviving entries: 3 is "fraction", 4
  // is "negative" and 5 is "huge".
  for (const auto& item : items) {
    if (auto entry = seafile::seafile_folder_entry(item)) entries.push_back(*entry);
  }
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].size, 12u);
  // A time of 0 is a real time, the epoch, and must not be confused with an absent one. The same
  // holds for the size 0 of the next entry, which is a known size.
  EXPECT_EQ(entries[0].mtime, core::FileTime{});
  EXPECT_EQ(entries[0].mtime_precision, kTimePrecisionSecond);
  EXPECT_EQ(entries[1].size, 0u);
  EXPECT_EQ(entries[1].mtime, core::FileTime(std::chrono::seconds(-1)));  // 1969-12-31 23:59:59
  EXPECT_TRUE(entries[2].is_dir);
  // The server sent 99 for this folder, but a folder's size is left unset.
  EXPECT_FALSE(entries[2].size);
  EXPECT_EQ(entries[2].mtime, core::FileTime(std::chrono::seconds(1700000000)));
  // A value of the wrong kind is treated as unknown instead of being rounded or converted: 1.5 for
  // a size or time, a negative size and a time given as text all leave the field empty. The
  // precision then says there is no time at all.
  EXPECT_FALSE(entries[3].size);
  EXPECT_FALSE(entries[3].mtime);
  EXPECT_EQ(entries[3].mtime_precision, kTimePrecisionNone);
  EXPECT_FALSE(entries[4].size);
  EXPECT_FALSE(entries[4].mtime);
  // 18446744073709551615 is the largest unsigned 64-bit number. It doesn't fit a signed count of
  // seconds, so it is dropped instead of wrapping round to -1.
  EXPECT_FALSE(entries[5].mtime);

  // For a library entry the name is what counts: one without an id is still listed, one without a
  // name is not.
  EXPECT_TRUE(seafile::seafile_library_entry(json::parse(R"({"name":"L"})"))->is_dir);
  EXPECT_FALSE(seafile::seafile_library_entry(json::parse(R"({"id":"x"})")));
  // The bare string "x" in the listing isn't an item named x, so looking for that name must fail
  // without tripping over the odd element.
  const std::vector<json> listing = {json("x"), json::parse(R"({"name":"b","type":"dir"})")};
  EXPECT_TRUE(seafile::seafile_listing_has_name(listing, "b"));
  EXPECT_FALSE(seafile::seafile_listing_has_name(listing, "x"));
}

// --- Against the fake server -------------------------------------------------------------

class SeafileTest : public CloudTest {
 protected:
  // Each test starts with two empty, unencrypted libraries and a backend that has not signed in.
  // Tests refer to the ids given here when they check request paths.
  SeafileTest() {
    fake_.add_library("Docs", "repo-docs");
    fake_.add_library("Media", "repo-media");
    // The user goes on to their own server without encryption once, for the run.
    pump_.answer_insecure_with({InsecureConnectionAnswer{true, false}});
  }

  // The base fixture's context lacks the prompt lock and the trust store of this fixture, so both
  // are added for each command. Backend calls in these tests should take their context from here.
  CommandContext ctx() {
    CommandContext out = context();
    out.prompt_lock = pump_.lock();
    out.trust_store = trust_store();
    return out;
  }

  // The fake's address already carries its scheme and port, so the port field stays 0 and the
  // address is used as written.
  core::Server site() {
    core::Server server;
    server.protocol = core::kProtocolSeafile;
    server.host = fake_.base_url();
    server.port = 0;
    return server;
  }
  CommandResult connect(std::string user = FakeSeafile::kUser,
                        std::string password = FakeSeafile::kPassword) {
    return connect_to(site(), std::move(user), std::move(password));
  }
  // The logon type is Password even when an API token is used: an empty user name is what marks
  // the password field as a token.
  CommandResult connect_to(const core::Server& server, std::string user, std::string password) {
    core::Credentials credentials;
    credentials.logon_type = core::LogonType::Password;
    credentials.user = std::move(user);
    credentials.password = std::move(password);
    return run(seafile_.connect(ctx(), server, credentials));
  }
  // The text is a child name resolved against the folder, so list({"Docs"}, "a") lists /a inside
  // Docs, and an empty text lists the folder itself.
  ListResult list(std::vector<std::string> segments, std::string text = "") {
    return run(seafile_.list(ctx(), unix_path(std::move(segments)), text, false, false, false));
  }
  // The same call serves both directions: local is the source when upload is true and the target
  // otherwise. Without a size the backend isn't told how long the remote file is, which matters
  // when a download is resumed.
  CommandResult transfer(const std::filesystem::path& local, std::vector<std::string> folder,
                         std::string name, bool upload, bool resume = false,
                         std::optional<std::uint64_t> size = std::nullopt) {
    TransferRequest request;
    request.local_path = local.string();
    request.remote_dir = unix_path(std::move(folder));
    request.remote_name = std::move(name);
    request.settings.upload = upload;
    request.settings.resume = resume;
    request.partial_mark = test::kDownloadMark;
    request.size = size;
    return run(seafile_.transfer(ctx(), request));
  }
  CommandResult rename(std::vector<std::string> from, std::string from_name,
                       std::vector<std::string> to, std::string to_name) {
    return run(seafile_.rename(ctx(), unix_path(std::move(from)), from_name,
                               unix_path(std::move(to)), to_name));
  }

  // Log lines so far, as "kind text" (0 status, 1 error).
  std::vector<std::string> lines() { return pump_.lines(); }
  bool logged(std::string_view text) { return pump_.logged(text); }
  // Drops the log and the recorded requests, so counts checked afterwards cover just the next
  // steps. Replies scripted with route stay in force; several tests set a route, call this and
  // then act.
  void forget() {
    pump_.clear();
    fake_.service().clear();
  }
  // Matches the path without its query, and exactly: asking for ".../dir/" doesn't count requests
  // to ".../dir/detail/". The result is empty when nothing matched, so check the size before
  // indexing unless the request is certain.
  std::vector<RecordedRequest> requests_to(std::string_view path) {
    std::vector<RecordedRequest> out;
    for (auto& request : fake_.service().requests()) {
      if (request.path == path) out.push_back(std::move(request));
    }
    return out;
  }
  // Unlike requests_to, this keeps the query string, for tests that care how parameters are
  // encoded.
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& request : fake_.service().requests()) {
      out.push_back(request.method + " " + request.target);
    }
    return out;
  }
  // The texts of the prompts shown so far.
  std::vector<QuestionsPrompt> prompts() { return pump_.prompts(); }
  // Scripts the answers to the next prompts (none: the prompt is cancelled).
  void answer_with(std::vector<std::optional<std::string>> answers) {
    pump_.answer_with(std::move(answers));
  }

  // Members are built in this order and destroyed in reverse, so the pump exists before the fake
  // server and the backend and outlives both. It reads the event queue of the base fixture, which
  // is built earlier still.
  PromptPump pump_{events_rx_};
  test::FakeSeafile fake_;
  SeafileBackend seafile_;
  test::TempDir local_;
};

TEST_F(SeafileTest, TheProtocolBuildsTheBackend) {
  register_cloud_services();
  // The cast yields null both for a missing backend and for one of another type, so this one check
  // covers both. The temporary owner lives until the end of the statement, long enough for the
  // comparison.
  EXPECT_NE(dynamic_cast<SeafileBackend*>(make_backend(core::kProtocolSeafile).get()), nullptr);
}

TEST_F(SeafileTest, PasswordSignInKeepsItsTokenForTheNextConnection) {
  // The blanks round the user name must be gone before it is sent or logged; the checks below
  // expect the bare name in both places.
  ASSERT_EQ(connect(" alice@example.com "), CommandResult::Ok);
  EXPECT_TRUE(logged(fmt::format("Opening a connection to {}\u2026", fake_.base_url())));
  EXPECT_TRUE(logged("Signed in to Seafile 9.0.4 as alice@example.com"));
  const auto token_requests = requests_to("/api2/auth-token/");
  ASSERT_EQ(token_requests.size(), 1u);
  EXPECT_EQ(json::parse(token_requests[0].body),
            (json{{"username", "alice@example.com"}, {"password", "pass word"}}));
  EXPECT_FALSE(token_requests[0].has_header("X-SEAFILE-OTP"));
  // The freshly issued token goes straight into the account check, which is the request that
  // proves it works.
  EXPECT_EQ(requests_to("/api2/account/info/")[0].header("Authorization"), "Token tok-0001");
  EXPECT_EQ(seafile_.token(), "tok-0001");

  // A later sign-in to the same server as the same user asks for no new token...
  forget();
  // This time the user name comes without blanks. The kept token is still found, so it belongs to
  // the trimmed name.
  ASSERT_EQ(connect(), CommandResult::Ok);
  EXPECT_TRUE(requests_to("/api2/auth-token/").empty());

  // ...unless the server has withdrawn it: then one new token is asked for.
  fake_.revoke_tokens();
  forget();
  ASSERT_EQ(connect(), CommandResult::Ok);
  // The steps are: account check with the old token, refusal, one request for a new token, account
  // check with the new one. That makes one token request and two account requests.
  EXPECT_EQ(requests_to("/api2/auth-token/").size(), 1u);
  EXPECT_EQ(seafile_.token(), "tok-0002");
  EXPECT_EQ(requests_to("/api2/account/info/").size(), 2u);
}

TEST_F(SeafileTest, AnApiTokenSignsInWithoutAUserName) {
  // The blanks round the token are trimmed, since a header value holding them would not match. No
  // token is requested because there is no user name to request one with.
  ASSERT_EQ(connect("", std::string(" ") + FakeSeafile::kApiToken + " "), CommandResult::Ok);
  EXPECT_TRUE(requests_to("/api2/auth-token/").empty());
  EXPECT_EQ(requests_to("/api2/account/info/")[0].header("Authorization"),
            std::string("Token ") + FakeSeafile::kApiToken);

  // A withdrawn API token is refused at once.
  forget();
  // With a user name, a refused token leads to a new token request. Here there is nothing to fall
  // back on, so one account check settles it and the result is final.
  EXPECT_EQ(connect("", "not-a-token"), CommandResult::FailedFinal);
  EXPECT_TRUE(
      logged("Seafile didn't accept the sign-in. Check the user name and password, or "
             "the API token."));
  EXPECT_EQ(requests_to("/api2/account/info/").size(), 1u);
  EXPECT_FALSE(seafile_.is_connected());
}

TEST_F(SeafileTest, TwoFactorCodesAreAskedForUntilOneWorks) {
  fake_.set_otp("123456");
  // The blanks round both codes are deliberate: the header values checked below have none.
  answer_with({" 999999 ", "123456 "});
  ASSERT_EQ(connect(), CommandResult::Ok);
  const auto asked = prompts();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].instruction, "Enter the two-factor authentication code for Seafile.");
  EXPECT_EQ(asked[1].instruction,
            "That code didn't work. Enter a new two-factor authentication code for Seafile.");
  ASSERT_EQ(asked[0].questions.size(), 1u);
  EXPECT_EQ(asked[0].questions[0].text, "Code");
  // The code is shown while it is typed, unlike the password of an encrypted library, whose prompt
  // hides it.
  EXPECT_TRUE(asked[0].questions[0].echo);
  const auto sent = requests_to("/api2/auth-token/");
  // The first request carries no code, because the backend learns from the server's answer that
  // one is needed. The other two carry the typed codes in order.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_FALSE(sent[0].has_header("X-SEAFILE-OTP"));
  EXPECT_EQ(sent[1].header("X-SEAFILE-OTP"), "999999");
  EXPECT_EQ(sent[2].header("X-SEAFILE-OTP"), "123456");
  // The missing code is asked for silently; the wrong one is logged.
  EXPECT_FALSE(logged("Seafile didn't accept the sign-in: Two factor auth token is missing."));
  EXPECT_TRUE(logged("Seafile didn't accept the sign-in: Two factor auth token is invalid."));

  // The token is kept: the next connection needs no code.
  forget();
  ASSERT_EQ(connect(), CommandResult::Ok);
  EXPECT_TRUE(prompts().empty());

  // Cancelling the prompt ends the sign-in.
  SeafileBackend fresh;
  // This needs a new backend. The fixture's one holds a token by now and would sign in without
  // showing the prompt that is to be cancelled. An empty optional as the answer stands for Cancel.
  answer_with({std::nullopt});
  core::Credentials credentials;
  credentials.user = FakeSeafile::kUser;
  credentials.password = FakeSeafile::kPassword;
  EXPECT_EQ(run(fresh.connect(ctx(), site(), credentials)), CommandResult::Cancelled);
  EXPECT_FALSE(fresh.is_connected());
}

TEST_F(SeafileTest, SignInRefusals) {
  struct Case {
    std::string host;
    std::string version;
    std::string user;
    std::string password;
    CommandResult result;
    std::string line;
  };
  const std::string base = fake_.base_url();
  // The first two rows fail on what the user entered. The version rows need a major version of at
  // least 6; "beta" has none and reads as 0, so it gets the same message as a truly old server. In
  // the last row the server's own words end up in the log.
  const std::vector<Case> cases = {
      {"  ", "9.0.4", "u", "p", CommandResult::FailedFinal,
       "Enter the address of your Seafile server."},
      {base, "9.0.4", "u", "", CommandResult::FailedFinal,
       "Enter your Seafile password, or an API token with the user name left empty."},
      {base, "5.1.4", FakeSeafile::kUser, FakeSeafile::kPassword, CommandResult::FailedFinal,
       "This Seafile server (5.1.4) is too old. Seafile 6.0 or later is needed."},
      {base, "beta", FakeSeafile::kUser, FakeSeafile::kPassword, CommandResult::FailedFinal,
       "This Seafile server (beta) is too old. Seafile 6.0 or later is needed."},
      {base, "9.0.4", FakeSeafile::kUser, "wrong", CommandResult::FailedFinal,
       "Seafile didn't accept the sign-in: Unable to login with provided credentials."},
  };
  // No row signs in, so the backend holds no token that could cover for the wrong password in the
  // last one.
  for (const auto& c : cases) {
    fake_.set_version(c.version);
    core::Server server = site();
    server.host = c.host;
    forget();
    EXPECT_EQ(connect_to(server, c.user, c.password), c.result) << c.line;
    EXPECT_TRUE(logged(c.line)) << c.line;
    EXPECT_FALSE(seafile_.is_connected());
  }

  // A token reply without a token, or with an empty one, is a rejection.
  fake_.set_version("6.1.2");
  // The reply succeeds and is valid JSON, but its token is empty. As it holds no error text
  // either, the log line falls back to the status, "200 OK".
  fake_.service().route("POST", "/api2/auth-token/",
                        [](auto&) { return FakeResponse::json(R"({"token":""})"); });
  forget();
  EXPECT_EQ(connect(), CommandResult::FailedFinal);
  EXPECT_TRUE(logged("Seafile didn't accept the sign-in: 200 OK"));
}

TEST_F(SeafileTest, ErrorRepliesAreLoggedByStatus) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  struct Case {
    FakeResponse reply;
    CommandResult result;
    std::string line;  // empty: nothing is logged
    bool connected_after;
  };
  // The page is 413 characters long: 6 for the opening tag, 400 of filler and 7 for the closing
  // tag. The log is expected to keep the first 300, so a large error page can't flood it.
  const std::string page = "<html>" + std::string(400, 'x') + "</html>";
  // The status decides the result: 401 and 403 are final, 500 counts as a time-out and ends the
  // connection, and other refusals are plain failures. For the text, error_msg goes before detail
  // and is trimmed, and a body that isn't JSON is quoted. A 404 logs nothing at this level,
  // because the calling operation knows better what was missing.
  const std::vector<Case> cases = {
      {FakeResponse::json(R"({"detail":"Invalid token"})", 401), CommandResult::FailedFinal,
       "Seafile returned 401 Unauthorized: Invalid token", true},
      {FakeResponse::json(R"({"error_msg":" Permission denied. ","detail":"no"})", 403),
       CommandResult::FailedFinal, "Seafile returned 403 Forbidden: Permission denied.", true},
      {FakeResponse::text(500, page, "text/html"), CommandResult::TimedOut,
       "Seafile returned 500 Internal Server Error: " + page.substr(0, 300), false},
      {FakeResponse::text(418, "teapot"), CommandResult::Failed,
       "Seafile returned 418 I'm a teapot: teapot", true},
      {FakeResponse::json(R"({"error_msg":"gone"})", 404), CommandResult::Failed, "", true},
  };
  for (const auto& c : cases) {
    // The 500 row ends the connection, so each row signs in anew. The previous row's reply for the
    // library list is still scripted at this point, which means signing in must not depend on that
    // list.
    ASSERT_EQ(connect(), CommandResult::Ok);
    fake_.service().route("GET", "/api2/repos/", [reply = c.reply](auto&) { return reply; });
    forget();
    EXPECT_EQ(list({}).error(), c.result) << c.line;
    // Status lines such as "Listing" are filtered out by their kind, 0. What remains is compared
    // as a whole, so a second error line for the same reply would also fail the test.
    std::vector<std::string> errors;
    for (const auto& line : lines()) {
      if (line.starts_with("1 ")) errors.push_back(line.substr(2));
    }
    if (c.line.empty()) {
      // The streamed text is evaluated just when the check fails, that is, when there is at least
      // one line; front() is therefore not called on an empty vector.
      EXPECT_TRUE(errors.empty()) << errors.front();
    } else {
      EXPECT_THAT(errors, ElementsAre(c.line));
    }
    EXPECT_EQ(seafile_.is_connected(), c.connected_after) << c.line;
  }
}

TEST_F(SeafileTest, LibrariesAndFoldersAreListed) {
  fake_.add_folder("Docs", "/a");
  fake_.add_file("Docs", "/a/f.txt", "hello");
  fake_.add_file("Docs", "/top.txt", "");
  ASSERT_EQ(connect(), CommandResult::Ok);
  forget();
  auto root = list({});
  ASSERT_TRUE(root);
  ASSERT_EQ(root->entries.size(), 2u);
  EXPECT_EQ(root->entries[0].name, "Docs");
  EXPECT_TRUE(root->entries[0].is_dir);
  EXPECT_EQ(root->entries[0].mtime, core::FileTime(std::chrono::seconds(1700000000)));
  EXPECT_TRUE(logged("Listing /\u2026"));
  EXPECT_TRUE(logged("Listed /"));
  EXPECT_EQ(requests_to("/api2/repos/")[0].header("Accept"), "application/json");

  // The folder is reached through the text argument. The result's path must be the resolved
  // folder, Docs/a, and not the one the call started from.
  auto inner = list({"Docs"}, "a");
  ASSERT_TRUE(inner);
  ASSERT_EQ(inner->entries.size(), 1u);
  EXPECT_EQ(inner->entries[0].name, "f.txt");
  EXPECT_EQ(inner->entries[0].size, 5u);
  EXPECT_EQ(inner->path, unix_path({"Docs", "a"}));
  // The home path follows the last folder that was listed. The two failing listings further down
  // must leave it where it is.
  EXPECT_EQ(seafile_.home_path(), unix_path({"Docs", "a"}));
  EXPECT_THAT(targets(), Contains("GET /api/v2.1/repos/repo-docs/dir/?p=%2Fa&recursive=0"));

  // The 404 behind this logs nothing by itself, so this line, with library and path, is what the
  // user gets to see.
  EXPECT_EQ(list({"Docs"}, "missing").error(), CommandResult::Failed);
  EXPECT_TRUE(logged("Folder not found: /Docs/missing"));
  EXPECT_EQ(list({}, "Nope").error(), CommandResult::Failed);
  EXPECT_TRUE(logged("Library not found: Nope"));
  EXPECT_EQ(seafile_.home_path(), unix_path({"Docs", "a"}));

  // A version 6 server is listed through the older call.
  fake_.set_version("6.1.2");
  // The version is taken in while connecting, so changing it on the fake has no effect until the
  // backend connects again.
  ASSERT_EQ(connect(), CommandResult::Ok);
  EXPECT_TRUE(seafile_.is_version_6());
  forget();
  // The two entries are the folder a and the file top.txt. f.txt lies one level deeper and must
  // not appear.
  ASSERT_EQ(list({"Docs"})->entries.size(), 2u);
  EXPECT_THAT(targets(), Contains("GET /api2/repos/repo-docs/dir/?p=%2F"));

  // After disconnecting nothing is sent.
  run(seafile_.disconnect(ctx()));
  EXPECT_FALSE(seafile_.is_connected());
  EXPECT_FALSE(seafile_.home_path());
  // The request is refused while it is being built, before there is anything to send.
  EXPECT_EQ(seafile_.seafile_request("GET", "api2/repos/").error(), CommandResult::NotConnected);
}

TEST_F(SeafileTest, RequestsAndLinksStayOnTheServer) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  auto request = seafile_.seafile_request("GET", "api2/repos/", {{"p", "/a b/c&d"}});
  ASSERT_TRUE(request);
  // The base URL ends in a slash and the path is given without one, so joining them yields exactly
  // one. The parameters are form-encoded and come after the question mark.
  EXPECT_EQ(request->url(), fake_.base_url() + "/api2/repos/?p=%2Fa+b%2Fc%26d");
  const std::string base = fake_.base_url() + "/";
  struct Case {
    std::string link;
    std::optional<std::string> url;
  };
  // A link from the server is either a full http or https URL, which may name another host, or a
  // path joined to the base with its single leading slash dropped. Two leading slashes would name
  // another host without a scheme and are refused. So are other schemes, an empty link and a
  // relative link with a whole URL in its query.
  const std::vector<Case> cases = {
      {"https://files.example.org/f/1", "https://files.example.org/f/1"},
      {"http://files.example.org/f/1", "http://files.example.org/f/1"},  // the base is http
      {"/f/1", base + "f/1"},
      {"f/1", base + "f/1"},
      {"/", base},
      {"///f", std::nullopt},
      {"//files.example.org/f", std::nullopt},
      {"ftp://files.example.org/f", std::nullopt},
      {"f?u=http://x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(seafile_.seafile_base_url(c.link), c.url) << c.link;

  // With an https base a plain-HTTP link is never taken.
  core::Server secure = site();
  secure.host = "https://127.0.0.1:1";
  SeafileBackend https_backend;
  // The empty credentials end this sign-in, and the base URL is set by then, which is all the link
  // checks below need.
  EXPECT_EQ(run(https_backend.connect(ctx(), secure, core::Credentials{})),
            CommandResult::FailedFinal);
  EXPECT_EQ(https_backend.base_url(), "https://127.0.0.1:1/");
  EXPECT_FALSE(https_backend.seafile_base_url("http://127.0.0.1:1/f"));
  // Another port is accepted as long as the link is https, because the file service may run apart
  // from the web API.
  EXPECT_TRUE(https_backend.seafile_base_url("https://127.0.0.1:2/f"));
}

// The library's password is a secret: an unlock sent on by a redirect to another origin does
// not take it there.
TEST_F(SeafileTest, TheUnlockPasswordNeverFollowsARedirectElsewhere) {
  fake_.add_library("Vault", "repo-vault", "open sesame");
  core::Server server = site();
  // With the password stored in the site settings the backend can unlock the library without a
  // prompt, so the listing below reaches the redirect.
  core::server_set_extra_setting(server, "library_key", "open sesame");
  ASSERT_EQ(connect_to(server, FakeSeafile::kUser, FakeSeafile::kPassword), CommandResult::Ok);
  test::FakeHttpService elsewhere;
  // Status 307 asks the client to repeat the same method and body at the new address. A redirect
  // that turns the request into a GET would drop the body and prove nothing.
  fake_.service().route("POST", "/api2/repos/repo-vault/", [&](const test::RecordedRequest&) {
    return FakeResponse::redirect(307, elsewhere.url("/api2/repos/repo-vault/"));
  });
  (void)list({"Vault"});
  // The outcome of the listing is ignored on purpose. The loop passes when the redirect wasn't
  // followed at all and also when it was followed without the password.
  for (const auto& request : elsewhere.requests()) {
    EXPECT_EQ(request.body.find("sesame"), std::string::npos) << request.target;
  }
}

TEST_F(SeafileTest, EncryptedLibrariesAreUnlockedOnce) {
  auto now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  // Time stands still for the backend until the test moves it. The lambda shares ownership of the
  // time point, which therefore lives as long as the backend holds the clock, even after this
  // test's locals are gone.
  seafile_.set_clock([now] { return *now; });
  fake_.add_library("Vault", "repo-vault", "open sesame");
  core::Server server = site();
  core::server_set_extra_setting(server, "library_key", "open sesame");
  ASSERT_EQ(connect_to(server, FakeSeafile::kUser, FakeSeafile::kPassword), CommandResult::Ok);
  ASSERT_TRUE(list({"Vault"}));
  ASSERT_TRUE(list({"Vault"}));
  EXPECT_TRUE(prompts().empty());
  EXPECT_EQ(fake_.unlocks("repo-vault"), 1);
  EXPECT_TRUE(logged("Unlocking the library Vault\u2026"));
  const auto unlock = requests_to("/api2/repos/repo-vault/");
  ASSERT_EQ(unlock.size(), 1u);
  // The password travels in a form body, so its blank arrives as a plus sign.
  EXPECT_EQ(unlock[0].body, "password=open+sesame");

  // An unlock holds for 45 minutes on the backend's clock; after that the library is
  // unlocked again.
  *now += std::chrono::minutes(45);
  // Exactly 45 minutes is still inside the limit; the extra second below is what ends it.
  ASSERT_TRUE(list({"Vault"}));
  EXPECT_EQ(fake_.unlocks("repo-vault"), 1);
  *now += std::chrono::seconds(1);
  ASSERT_TRUE(list({"Vault"}));
  EXPECT_EQ(fake_.unlocks("repo-vault"), 2);

  // A wrong stored key leads to the first prompt; a wrong typed password to the second.
  core::server_set_extra_setting(server, "library_key", "wrong");
  // Connecting again drops the remembered unlocks. The clock hasn't moved since the last one, so
  // without that the library would still count as open and the wrong key would not be tried.
  ASSERT_EQ(connect_to(server, FakeSeafile::kUser, FakeSeafile::kPassword), CommandResult::Ok);
  forget();
  // That makes three attempts: the stored key fails silently as far as prompts go, the first typed
  // password fails, and the second opens the library.
  answer_with({"still wrong", "open sesame"});
  ASSERT_TRUE(list({"Vault"}));
  const auto asked = prompts();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].instruction, "Enter the password for the encrypted library Vault.");
  EXPECT_EQ(asked[1].instruction,
            "That password didn't work. Enter the password for the encrypted library Vault.");
  EXPECT_EQ(asked[0].questions[0].text, "Library password");
  EXPECT_FALSE(asked[0].questions[0].echo);
  EXPECT_TRUE(logged("Seafile returned 400 Bad Request: Wrong password"));
  EXPECT_TRUE(logged("The password for the library Vault is wrong."));

  // Cancelling the prompt cancels the operation.
  ASSERT_EQ(connect_to(server, FakeSeafile::kUser, FakeSeafile::kPassword), CommandResult::Ok);
  // The stored key is still the wrong one, so the listing gets as far as the first prompt, which
  // is then cancelled. The result is Cancelled, not Failed, so that a user's choice isn't reported
  // as an error.
  answer_with({std::nullopt});
  EXPECT_EQ(list({"Vault"}).error(), CommandResult::Cancelled);
}

TEST_F(SeafileTest, TheLibraryTableTakesWhatCanBeOpened) {
  fake_.add_library("Locked", "repo-locked", "pw");
  ASSERT_EQ(connect(), CommandResult::Ok);
  // A later library of the same name wins; one without an id string is listed but cannot be
  // opened; an unlock answered 409 counts as done.
  fake_.service().route("GET", "/api2/repos/", [](auto&) {
    // Six items go in and four are listed: both named Docs, the one with a numeric id and the
    // locked one. The nameless item and the bare string are dropped. The table that opens
    // libraries by name holds just Docs and Locked.
    return FakeResponse::json(R"([{"name":"Docs","id":"repo-old"},{"name":"Docs","id":"repo-docs"},
      {"name":"NoId","id":7},{"name":"Locked","id":"repo-locked","encrypted":true},{"id":"x"},
      "junk"])");
  });
  fake_.service().route("POST", "/api2/repos/repo-locked/", [](auto&) {
    return FakeResponse::json(R"({"error_msg":"Library is already unlocked."})", 409);
  });
  forget();
  auto root = list({});
  ASSERT_TRUE(root);
  EXPECT_EQ(root->entries.size(), 4u);
  // The lookup throws when the name is missing, so a lost entry fails the test here too.
  EXPECT_EQ(seafile_.libraries().at("Docs").id, "repo-docs");
  EXPECT_FALSE(seafile_.libraries().contains("NoId"));
  EXPECT_TRUE(seafile_.libraries().at("Locked").encrypted);
  EXPECT_EQ(list({"NoId"}).error(), CommandResult::Failed);
  EXPECT_TRUE(logged("Library not found: NoId"));

  // No key is stored in the site this time, so the password has to come from the prompt.
  answer_with({"pw"});
  // The scripted unlock reply bypasses the fake's own unlocking, so the folder listing is scripted
  // as well.
  fake_.service().route("GET", "/api/v2.1/repos/repo-locked/dir/",
                        [](auto&) { return FakeResponse::json(R"({"dirent_list":[]})"); });
  ASSERT_TRUE(list({"Locked"}));
  EXPECT_TRUE(logged("Seafile returned 409 Conflict: Library is already unlocked."));
  ASSERT_TRUE(list({"Locked"}));
  // Two listings but one unlock request: the 409 was remembered as a successful unlock, although
  // it was logged like other error replies.
  EXPECT_EQ(requests_to("/api2/repos/repo-locked/").size(), 1u);
}

TEST_F(SeafileTest, TheAccountCheckDecidesTheSignIn) {
  struct Case {
    FakeResponse reply;
    CommandResult result;
    std::string line;
  };
  // A successful reply is enough to sign in, even without an account name or without JSON; the
  // name is then logged as "?". A 503 counts as a time-out and may be tried again. A 403 means the
  // token was refused, so the log gives the fixed advice and not the server's "gone".
  const std::vector<Case> cases = {
      {FakeResponse::json(R"({"usage":1})"), CommandResult::Ok, "Signed in to Seafile 9.0.4 as ?"},
      {FakeResponse::text(200, "not json"), CommandResult::Ok, "Signed in to Seafile 9.0.4 as ?"},
      {FakeResponse::text(503, "down"), CommandResult::TimedOut,
       "Seafile returned 503 Service Unavailable: down"},
      {FakeResponse::json(R"({"detail":"gone"})", 403), CommandResult::FailedFinal,
       "Seafile didn't accept the sign-in. Check the user name and password, or the API token."},
  };
  for (const auto& c : cases) {
    fake_.service().route("GET", "/api2/account/info/", [reply = c.reply](auto&) { return reply; });
    forget();
    // Signing in with an API token skips the token request, which leaves the account check to
    // decide the outcome.
    EXPECT_EQ(connect("", FakeSeafile::kApiToken), c.result) << c.line;
    EXPECT_TRUE(logged(c.line)) << c.line;
    // The second row leaves the backend connected, so the rows after it also show that a failed
    // attempt doesn't keep the earlier connection.
    EXPECT_EQ(seafile_.is_connected(), c.result == CommandResult::Ok);
  }
}

TEST_F(SeafileTest, FoldersAndLibrariesAreMadeAndRemoved) {
  fake_.add_folder("Docs", "/a");
  ASSERT_EQ(connect(), CommandResult::Ok);
  forget();
  // The path has three levels: /a exists, /a/b and /a/b/c don't. That gives the three lookups and
  // two creations counted below; the existing folder must not be created again, as a server may
  // answer that with a renamed copy.
  ASSERT_EQ(run(seafile_.mkdir(ctx(), unix_path({"Docs", "a", "b", "c"}))), CommandResult::Ok);
  EXPECT_TRUE(fake_.has_folder("Docs", "/a/b/c"));
  EXPECT_EQ(requests_to("/api/v2.1/repos/repo-docs/dir/detail/").size(), 3u);
  EXPECT_EQ(requests_to("/api2/repos/repo-docs/dir/").size(), 2u);
  EXPECT_TRUE(logged("Creating folder /a/b\u2026"));
  EXPECT_TRUE(logged("Creating folder /a/b/c\u2026"));

  // The root needs nothing; a new name at the top is a new library, case included.
  forget();
  ASSERT_EQ(run(seafile_.mkdir(ctx(), unix_path({}))), CommandResult::Ok);
  EXPECT_TRUE(targets().empty());
  // Library names are compared with their case, so "docs" doesn't match the existing "Docs". One
  // call makes both the library and the folder x inside it.
  ASSERT_EQ(run(seafile_.mkdir(ctx(), unix_path({"docs", "x"}))), CommandResult::Ok);
  EXPECT_TRUE(logged("Creating library docs\u2026"));
  EXPECT_TRUE(fake_.has_folder("docs", "/x"));
  EXPECT_TRUE(fake_.has_library("Docs"));

  // Only empty folders and libraries are removed.
  forget();
  // b still holds c. The check has to come before the request, or the whole subtree could go with
  // the folder.
  EXPECT_EQ(run(seafile_.rmdir(ctx(), unix_path({"Docs", "a"}), "b")), CommandResult::Failed);
  EXPECT_TRUE(logged("The folder isn't empty."));
  EXPECT_EQ(run(seafile_.rmdir(ctx(), unix_path({"Docs", "a", "b"}), "c")), CommandResult::Ok);
  EXPECT_FALSE(fake_.has_folder("Docs", "/a/b/c"));
  EXPECT_EQ(run(seafile_.rmdir(ctx(), unix_path({"Docs"}), "gone")), CommandResult::Failed);
  EXPECT_TRUE(logged("Folder not found: /Docs/gone"));
  // An empty path with an empty name is the root itself, which is neither a folder in a library
  // nor a library.
  EXPECT_EQ(run(seafile_.rmdir(ctx(), unix_path({}), "")), CommandResult::Failed);
  EXPECT_TRUE(logged("The root folder can't be removed."));
  // The library still holds the folder x, so it is refused. The next two calls empty it first and
  // then remove it.
  EXPECT_EQ(run(seafile_.rmdir(ctx(), unix_path({}), "docs")), CommandResult::Failed);
  ASSERT_EQ(run(seafile_.rmdir(ctx(), unix_path({"docs"}), "x")), CommandResult::Ok);
  ASSERT_EQ(run(seafile_.rmdir(ctx(), unix_path({}), "docs")), CommandResult::Ok);
  EXPECT_FALSE(fake_.has_library("docs"));
  // The backend's own table must lose the library too, or later calls would look up an id that is
  // gone.
  EXPECT_FALSE(seafile_.libraries().contains("docs"));
}

TEST_F(SeafileTest, DeletionGoesOnPastFailuresButNotPastARefusal) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  struct Case {
    std::optional<FakeResponse> second;  // none: the file is simply missing
    CommandResult result;
    bool third_deleted;
  };
  // A missing file and a 400 concern one file, so the batch goes on to /z and reports Failed at
  // the end. A 403 or a 503 would meet the remaining files as well, so the batch stops there and
  // /z stays.
  const std::vector<Case> cases = {
      {std::nullopt, CommandResult::Failed, true},
      {FakeResponse::json(R"({"error_msg":"locked"})", 400), CommandResult::Failed, true},
      {FakeResponse::json(R"({"detail":"no"})", 403), CommandResult::FailedFinal, false},
      {FakeResponse::text(503, "busy"), CommandResult::TimedOut, false},
  };
  for (const auto& c : cases) {
    // Signing in for each row makes sure an earlier row's 503 doesn't decide a later one.
    ASSERT_EQ(connect(), CommandResult::Ok);
    // The files are put back for each row, since earlier rows delete them. /y is never added: in
    // the first row its absence is the case under test, and in the others the scripted reply
    // answers for it.
    fake_.add_file("Docs", "/x", "x");
    fake_.add_file("Docs", "/z", "z");
    fake_.service().route("DELETE", "/api2/repos/repo-docs/file/",
                          [this, second = c.second](const RecordedRequest& request) {
                            // The query is compared in its encoded form, where %2F is the slash of
                            // "/y". Requests for the other files go on to the fake, which really
                            // deletes them.
                            if (second && request.query == "p=%2Fy") return *second;
                            return fake_.answer(request);
                          });
    forget();
    EXPECT_EQ(run(seafile_.delete_files(ctx(), unix_path({"Docs"}), {"x", "y", "z"})), c.result);
    EXPECT_FALSE(fake_.file("Docs", "/x"));
    EXPECT_EQ(!fake_.file("Docs", "/z"), c.third_deleted);
    EXPECT_TRUE(logged("Deleting /Docs/y"));
    if (!c.second) {
      // A file that is already gone makes the batch fail, but without an error line quoting the
      // server.
      EXPECT_THAT(lines(), Not(Contains(HasSubstr("1 Seafile returned"))));
    }
  }
  forget();
  EXPECT_EQ(run(seafile_.delete_files(ctx(), unix_path({"Docs"}), {})), CommandResult::Ok);
  EXPECT_TRUE(targets().empty());
  // Both operations are turned down locally, which the empty request list at the end confirms.
  EXPECT_EQ(run(seafile_.chmod(ctx(), unix_path({"Docs"}), "x", "644")),
            CommandResult::Unsupported);
  EXPECT_TRUE(logged("Seafile has no file permissions to change"));
  EXPECT_EQ(run(seafile_.raw_command(ctx(), "ls")), CommandResult::Unsupported);
  EXPECT_TRUE(logged("Seafile can't take raw commands."));
  EXPECT_TRUE(targets().empty());
}

TEST_F(SeafileTest, FilesGoUpAndComeBackWhole) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  const auto source = local_ / "source.bin";
  // 3 MiB and 17 bytes, so the content doesn't end on a round block boundary and a lost last piece
  // would show in the checksum.
  test::write_random_file(source, 3 * 1024 * 1024 + 17, 39);
  forget();
  ASSERT_EQ(transfer(source, {"Docs", "a", "b"}, "c.bin", true), CommandResult::Ok);
  EXPECT_TRUE(logged("Transfer complete"));
  EXPECT_TRUE(fake_.has_folder("Docs", "/a/b"));
  // The list is copied into a local because post refers to its last element and is used until the
  // end of the upload checks.
  const auto uploads = fake_.service().requests();
  const auto& post = uploads.back();
  EXPECT_TRUE(post.path.starts_with("/seafhttp/upload-api/")) << post.path;
  EXPECT_EQ(post.query, "ret-json=1");
  // The token goes along because the upload link is on the same server; a file service elsewhere
  // doesn't get it.
  EXPECT_EQ(post.header("Authorization"), "Token " + seafile_.token());
  EXPECT_EQ(post.header("Content-Length"), std::to_string(post.body.size()));
  EXPECT_THAT(post.body, HasSubstr("name=\"relative_path\"\r\n\r\na/b\r\n"));
  // Gives the position of a form field, to check their order. A field that isn't there gives npos,
  // the largest value, which breaks the chain for the middle fields; the file field at the end is
  // covered by the separate check of its file name.
  const auto field = [&](std::string_view name) {
    return post.body.find(fmt::format("name=\"{}\"", name));
  };
  EXPECT_LT(field("parent_dir"), field("replace"));
  EXPECT_LT(field("replace"), field("relative_path"));
  EXPECT_LT(field("relative_path"), field("file"));
  EXPECT_THAT(post.body, HasSubstr("name=\"file\"; filename=\"c.bin\""));

  // The test doesn't create the folder "back", so the download has to.
  const auto back = local_ / "back" / "c.bin";
  forget();
  ASSERT_EQ(transfer(back, {"Docs", "a", "b"}, "c.bin", false), CommandResult::Ok);
  EXPECT_EQ(test::sha256_of_file(back), test::sha256_of_file(source));
  EXPECT_TRUE(logged("Downloading /Docs/a/b/c.bin"));
  for (const auto& request : fake_.service().requests()) {
    if (request.path.starts_with("/seafhttp/")) {
      // Unlike the upload, the download relies on its one-time link alone, even on the same
      // server.
      EXPECT_FALSE(request.has_header("Authorization"));
    }
  }

  // A file at the top of a library has no "relative_path"; a relative download link works.
  fake_.set_relative_download_links(true);
  forget();
  ASSERT_EQ(transfer(source, {"Docs"}, "top.bin", true), CommandResult::Ok);
  EXPECT_THAT(fake_.service().requests().back().body, Not(HasSubstr("relative_path")));
  ASSERT_EQ(transfer(local_ / "top.bin", {"Docs"}, "top.bin", false), CommandResult::Ok);
  EXPECT_EQ(test::sha256_of_file(local_ / "top.bin"), test::sha256_of_file(source));

  EXPECT_EQ(transfer(local_ / "none.bin", {"Docs"}, "none.bin", false), CommandResult::Failed);
  EXPECT_TRUE(logged("File not found: /Docs/none.bin"));
  // The missing local source is final, since trying again can't help. A missing remote file is an
  // ordinary failure.
  EXPECT_EQ(transfer(local_ / "missing", {"Docs"}, "m", true), CommandResult::FailedFinal);
  // The root holds libraries and no files, so an upload there has no library to go to.
  EXPECT_EQ(transfer(source, {}, "loose.bin", true), CommandResult::Failed);
  EXPECT_TRUE(logged("Files can only be stored inside a library. Open a library first."));
}

TEST_F(SeafileTest, DownloadsResumeOnlyWhatFits) {
  std::string content(1000, '\0');
  // The bytes differ from their neighbours and the pattern repeats after 256, so a rest joined at
  // a wrong offset shows up in the comparison. Zero bytes are among them, starting with the first.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  fake_.add_file("Docs", "/f.bin", content);
  ASSERT_EQ(connect(), CommandResult::Ok);
  const auto target = local_ / "f.bin";
  // Counts fetches of file content. The request that asks for the link goes to another path and
  // isn't included.
  const auto downloads = [&] {
    std::vector<RecordedRequest> out;
    for (auto& request : fake_.service().requests()) {
      if (request.path.starts_with("/seafhttp/files/")) out.push_back(std::move(request));
    }
    return out;
  };

  // 400 bytes there: the rest is asked for.
  test::write_partial_download(target, content.substr(0, 400));
  forget();
  // With 400 of 1000 bytes there, the range starts at offset 400, the first byte that is missing.
  ASSERT_EQ(transfer(target, {"Docs"}, "f.bin", false, true, 1000), CommandResult::Ok);
  ASSERT_EQ(downloads().size(), 1u);
  EXPECT_EQ(downloads()[0].header("Range"), "bytes=400-");
  EXPECT_EQ(test::read_file(target), content);

  // The whole file there: nothing is fetched.
  test::mark_partial_download(target);
  forget();
  // The target already holds the 1000 bytes from the step before, and the known size matches, so
  // no range request is needed to find out.
  ASSERT_EQ(transfer(target, {"Docs"}, "f.bin", false, true, 1000), CommandResult::Ok);
  EXPECT_TRUE(logged("The local copy is already complete"));
  EXPECT_TRUE(targets().size() == 1u) << targets().size();  // the link only

  // A longer stale file is not complete: the whole file comes again.
  test::write_partial_download(target, content + "stale tail");
  forget();
  ASSERT_EQ(transfer(target, {"Docs"}, "f.bin", false, true, 1000), CommandResult::Ok);
  EXPECT_FALSE(downloads()[0].has_header("Range"));
  EXPECT_EQ(test::read_file(target), content);

  // Without a known size the server's "bytes */N" decides.
  test::mark_partial_download(target);
  forget();
  // With no size given the backend has to ask from byte 1000 on. The total in the server's answer
  // equals the local length, which shows that nothing is missing.
  ASSERT_EQ(transfer(target, {"Docs"}, "f.bin", false, true), CommandResult::Ok);
  EXPECT_TRUE(logged("The local copy is already complete"));
  EXPECT_EQ(test::read_file(target), content);

  // A server that ignores the range sends the whole file, which replaces the part.
  fake_.service().route_prefix("GET", "/seafhttp/files/", [content](auto&) {
    // The status is 200 and not 206, which tells the client that the body starts at byte 0.
    // Appending it to the 400 bytes already there would give 1400 bytes of mixed content.
    return FakeResponse::text(200, content, "application/octet-stream");
  });
  test::write_partial_download(target, content.substr(0, 400));
  forget();
  ASSERT_EQ(transfer(target, {"Docs"}, "f.bin", false, true, 1000), CommandResult::Ok);
  EXPECT_TRUE(
      logged("The server ignored the resume request, so the whole file is being downloaded"));
  EXPECT_EQ(test::read_file(target), content);
}

TEST_F(SeafileTest, UploadsKeepTheTokenOnTheServerAndCheckTheSize) {
  FakeHttpService elsewhere;
  // The second service answers just as the fake does, but under its own address, so an upload
  // there works and differs only in its origin.
  elsewhere.fallback([this](const RecordedRequest& request) { return fake_.answer(request); });
  fake_.set_file_service(elsewhere.base_url());
  ASSERT_EQ(connect(), CommandResult::Ok);
  const auto source = local_ / "s.txt";
  test::write_file(source, "eleven byte");
  ASSERT_EQ(transfer(source, {"Docs"}, "s.txt", true), CommandResult::Ok);
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  // The link itself is what allows the upload; the account's token must not reach another origin.
  EXPECT_FALSE(elsewhere.requests()[0].has_header("Authorization"));
  EXPECT_EQ(fake_.file("Docs", "/s.txt"), "eleven byte");

  fake_.set_file_service(fake_.base_url());
  // The file has 11 bytes and the server reports 10 stored. The request succeeded, so the
  // comparison of sizes is what turns this into a failure.
  fake_.set_reported_upload_size(10);
  EXPECT_EQ(transfer(source, {"Docs"}, "s.txt", true), CommandResult::Failed);
  EXPECT_TRUE(logged("The upload is incomplete."));

  // The reply has a scheme but no host. The replies after it are a link that names a host without
  // a scheme and an object where a string is expected; each ends in the same "no usable link"
  // message.
  fake_.service().route("GET", "/api2/repos/repo-docs/upload-link/",
                        [](auto&) { return FakeResponse::json(R"("https://")"); });
  EXPECT_EQ(transfer(source, {"Docs"}, "s.txt", true), CommandResult::Failed);
  EXPECT_TRUE(logged("Seafile returned no usable upload link."));
  fake_.service().route("GET", "/api2/repos/repo-docs/upload-link/",
                        [](auto&) { return FakeResponse::json(R"("//evil.example/up")"); });
  EXPECT_EQ(transfer(source, {"Docs"}, "s.txt", true), CommandResult::Failed);
  EXPECT_TRUE(logged("Seafile returned no usable upload link."));
  fake_.service().route("GET", "/api2/repos/repo-docs/file/",
                        [](auto&) { return FakeResponse::json(R"({"url":"x"})"); });
  EXPECT_EQ(transfer(local_ / "d.txt", {"Docs"}, "s.txt", false), CommandResult::Failed);
  EXPECT_TRUE(logged("Seafile returned no usable download link."));
}

TEST_F(SeafileTest, RenamesAndMovesOfFiles) {
  fake_.add_file("Docs", "/a.txt", "a");
  fake_.add_file("Docs", "/c.txt", "c");
  fake_.add_file("Docs", "/taken.txt", "t");
  fake_.add_folder("Docs", "/x");
  fake_.add_file("Docs", "/x/c.txt", "old c");
  ASSERT_EQ(connect(), CommandResult::Ok);

  // In place: one file rename.
  forget();
  ASSERT_EQ(rename({"Docs"}, "a.txt", {"Docs"}, "b.txt"), CommandResult::Ok);
  EXPECT_TRUE(logged("Renaming /Docs/a.txt to /Docs/b.txt"));
  // A file is renamed with a JSON body that holds the new name, while the old path goes in the
  // query.
  const auto renames = requests_to("/api/v2.1/repos/repo-docs/file/");
  ASSERT_EQ(renames.size(), 1u);
  EXPECT_EQ(json::parse(renames[0].body), (json{{"operation", "rename"}, {"newname", "b.txt"}}));
  EXPECT_EQ(renames[0].query, "p=%2Fa.txt");

  // Into another library, creating the folder; the server keeps the name.
  forget();
  ASSERT_EQ(rename({"Docs"}, "b.txt", {"Media", "new"}, "b.txt"), CommandResult::Ok);
  EXPECT_EQ(fake_.file("Media", "/new/b.txt"), "a");
  EXPECT_FALSE(fake_.file("Docs", "/b.txt"));
  // The name stays the same, so no follow-up request on the file is expected in the target
  // library.
  EXPECT_TRUE(requests_to("/api2/repos/repo-media/file/").empty());

  // Moved and renamed: the server gives it another name on arrival, which is then changed.
  forget();
  // The folder x already has a c.txt, so the server can't keep the name of the moved file. The
  // backend must find out which name it got and rename that one to d.txt; the older c.txt has to
  // stay as it was.
  ASSERT_EQ(rename({"Docs"}, "c.txt", {"Docs", "x"}, "d.txt"), CommandResult::Ok);
  EXPECT_EQ(fake_.file("Docs", "/x/d.txt"), "c");
  EXPECT_EQ(fake_.file("Docs", "/x/c.txt"), "old c");
  EXPECT_TRUE(requests_to("/api2/repos/repo-docs/file/").empty());  // nothing deleted

  // A move never replaces what is at the target.
  forget();
  // d.txt is there from the previous step. The refusal has to leave both files as they are, which
  // the next checks confirm.
  EXPECT_EQ(rename({"Docs"}, "taken.txt", {"Docs", "x"}, "d.txt"), CommandResult::Failed);
  EXPECT_TRUE(logged("/Docs/x/d.txt already exists."));
  EXPECT_EQ(fake_.file("Docs", "/x/d.txt"), "c");
  EXPECT_EQ(fake_.file("Docs", "/taken.txt"), "t");

  struct Refusal {
    std::vector<std::string> from;
    std::string from_name;
    std::vector<std::string> to;
    std::string to_name;
    std::string line;
  };
  // The root on either side means a library is being renamed or moved, which is refused. The other
  // rows miss the source item, the source folder and the target library, and each message names
  // the part that is missing.
  const std::vector<Refusal> refusals = {
      {{}, "Docs", {}, "Papers", "Libraries can't be renamed or moved here."},
      {{"Docs"}, "taken.txt", {}, "Docs", "Libraries can't be renamed or moved here."},
      {{"Docs"}, "ghost.txt", {"Docs"}, "g.txt", "Not found: /Docs/ghost.txt"},
      {{"Docs", "nowhere"}, "g.txt", {"Docs"}, "g.txt", "Folder not found: /Docs/nowhere"},
      {{"Docs"}, "taken.txt", {"Nope"}, "g.txt", "Library not found: Nope"},
  };
  for (const auto& r : refusals) {
    forget();
    EXPECT_EQ(rename(r.from, r.from_name, r.to, r.to_name), CommandResult::Failed) << r.line;
    EXPECT_TRUE(logged(r.line)) << r.line;
  }
  // The final tree shows that none of the refusals changed anything: the files are those left by
  // the successful moves above.
  EXPECT_THAT(fake_.tree("Docs"), ElementsAre("/taken.txt", "/x/", "/x/c.txt", "/x/d.txt"));
}

TEST_F(SeafileTest, RenamesAndMovesOfFolders) {
  fake_.add_folder("Docs", "/d");
  fake_.add_file("Docs", "/d/in.txt", "i");
  fake_.add_folder("Media", "/d");
  ASSERT_EQ(connect(), CommandResult::Ok);

  forget();
  ASSERT_EQ(rename({"Docs"}, "d", {"Docs"}, "e"), CommandResult::Ok);
  EXPECT_EQ(requests_to("/api2/repos/repo-docs/dir/").size(), 1u);
  // Folders are renamed through the older call with a form body, while files use the newer one
  // with JSON.
  EXPECT_EQ(requests_to("/api2/repos/repo-docs/dir/")[0].body, "operation=rename&newname=e");
  EXPECT_THAT(fake_.tree("Docs"), ElementsAre("/e/", "/e/in.txt"));

  // Onto an existing name: refused before anything changes.
  forget();
  EXPECT_EQ(rename({"Docs"}, "e", {"Media"}, "d"), CommandResult::Failed);
  EXPECT_TRUE(logged("/Media/d already exists."));
  EXPECT_THAT(fake_.tree("Docs"), ElementsAre("/e/", "/e/in.txt"));

  // Into another library under a new name, through a temporary name.
  forget();
  // The folder gets a temporary name in its own library, is moved under that name and gets its
  // final name at the target. A clash with an existing name on arrival is thereby ruled out in
  // practice.
  ASSERT_EQ(rename({"Docs"}, "e", {"Media", "d"}, "f"), CommandResult::Ok);
  EXPECT_THAT(fake_.tree("Media"), ElementsAre("/d/", "/d/f/", "/d/f/in.txt"));
  EXPECT_TRUE(fake_.tree("Docs").empty());
  const auto moves = requests_to("/api/v2.1/repos/sync-batch-move-item/");
  ASSERT_EQ(moves.size(), 1u);
  const std::string& body = moves[0].body;
  EXPECT_TRUE(body.starts_with(
      R"({"src_repo_id":"repo-docs","src_parent_dir":"/","src_dirents":[".quillon-move-)"))
      << body;
  EXPECT_TRUE(body.ends_with(R"("],"dst_repo_id":"repo-media","dst_parent_dir":"/d"})")) << body;
  // ".quillon-move-" has 14 characters and 16 more follow it, so the closing quote stands 30
  // places after the start of the name.
  EXPECT_EQ(body.find(".quillon-move-") + 14 + 16, body.find("\"]"));

  // A failed move puts the folder back under its name.
  fake_.service().route("POST", "/api/v2.1/repos/sync-batch-move-item/", [](auto&) {
    // A 400 leaves the connection up, whereas a 500 would end it, and the rename back to the old
    // name needs the connection.
    return FakeResponse::json(R"({"error_msg":"Internal error"})", 400);
  });
  forget();
  EXPECT_EQ(rename({"Media", "d"}, "f", {"Docs"}, "f"), CommandResult::Failed);
  EXPECT_TRUE(logged("Seafile returned 400 Bad Request: Internal error"));
  EXPECT_THAT(fake_.tree("Media"), ElementsAre("/d/", "/d/f/", "/d/f/in.txt"));

  // A move whose last rename fails names where the folder was left.
  fake_.service().route("POST", "/api/v2.1/repos/sync-batch-move-item/",
                        [this](const RecordedRequest& request) { return fake_.answer(request); });
  // This hits renames in the target library alone. The first step, giving the temporary name in
  // Media, uses another path and still works.
  fake_.service().route("POST", "/api2/repos/repo-docs/dir/", [](auto&) {
    return FakeResponse::json(R"({"error_msg":"Name is not valid"})", 400);
  });
  forget();
  EXPECT_EQ(rename({"Media", "d"}, "f", {"Docs"}, "g"), CommandResult::Failed);
  const auto tree = fake_.tree("Docs");
  // The two entries are the folder under its temporary name and in.txt inside it, so the content
  // has arrived although the last step failed.
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_TRUE(tree[0].starts_with("/.quillon-move-")) << tree[0];
  // The tree marks folders with a slash at the end, which the message doesn't show, so the last
  // character is cut off before comparing.
  EXPECT_TRUE(logged(fmt::format("The folder is left as /Docs{}. Rename it to g.",
                                 tree[0].substr(0, tree[0].size() - 1))));

  // A version 6 server moves no folders.
  fake_.set_version("6.1.2");
  ASSERT_EQ(connect(), CommandResult::Ok);
  forget();
  // The name would stay the same and /d exists in Media, so the server's version is the reason for
  // the refusal.
  EXPECT_EQ(rename({"Media"}, "d", {"Docs"}, "d"), CommandResult::Failed);
  EXPECT_TRUE(
      logged("This Seafile server (version 6) can't move folders. Rename it in place "
             "instead."));
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
