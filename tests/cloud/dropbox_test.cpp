// The Dropbox backend against a Dropbox service written from the HTTP interface the backend
// relies on (no Dropbox service can be reached here): names, paths and header arguments,
// sign-in with the stored token and its renewal after a rejection, listings in pages, folder
// and file operations with the service's refusals, transfers at every size through single
// uploads and upload sessions, resumed downloads, and the error sentences.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/cloud/dropbox/backend.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/timestamps.hpp"
#include "oauth_drive_fixture.hpp"
#include "support/fake_dropbox.hpp"
#include "support/fake_oauth.hpp"
#include "support/partial_download.hpp"
#include "support/sizes.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using dropbox::DropboxBackend;
using dropbox::DropboxConflict;
using dropbox::DropboxError;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using quillon::test::kMiB;

// --- Pure pieces -------------------------------------------------------------------------

TEST(DropboxParts, NamesTravelEncodedAndComeBackAsTheyWere) {
  // Each row is a local name and the form Dropbox gets. Characters it can't take travel as
  // look-alikes, and a look-alike that was in the name already gets the mark U+201B before it, so
  // that decoding tells the two apart. A dot changes only when the whole name is "." or "..", so
  // "plain.txt" stays as it is. A space changes only at the very end: "two  " keeps its first
  // space, and a U+2420 that isn't last needs no mark.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain.txt", "plain.txt"},
      {".", "\xef\xbc\x8e"},
      {"..", "\xef\xbc\x8e\xef\xbc\x8e"},
      {"\xef\xbc\x8e", "\xe2\x80\x9b\xef\xbc\x8e"},
      {"\xef\xbc\x8e\xef\xbc\x8e", "\xe2\x80\x9b\xef\xbc\x8e\xe2\x80\x9b\xef\xbc\x8e"},
      {"a/b\\c",
       "a\xef\xbc\x8f"
       "b\xef\xbc\xbc"
       "c"},
      {" lead ", " lead\xe2\x90\xa0"},
      {"x\xe2\x90\xa0", "x\xe2\x80\x9b\xe2\x90\xa0"},
      {"\xe2\x90\xa0y", "\xe2\x90\xa0y"},
      {"del\x7f", "del\xe2\x90\xa1"},
      {std::string("a\0b", 3),
       "a\xe2\x90\x80"
       "b"},
      {"\xef\xbc\x8f", "\xe2\x80\x9b\xef\xbc\x8f"},
      {"\xe2\x90\x80\xe2\x90\xa1\xef\xbc\xbc",
       "\xe2\x80\x9b\xe2\x90\x80\xe2\x80\x9b\xe2\x90\xa1\xe2\x80\x9b\xef\xbc\xbc"},
      {"\xe2\x80\x9b", "\xe2\x80\x9b\xe2\x80\x9b"},
      {"\xe2\x80\x9bz", "\xe2\x80\x9b\xe2\x80\x9bz"},
      // A mark before the end: its pairs tell a final space from a final U+2420.
      {"x\xe2\x80\x9b ", "x\xe2\x80\x9b\xe2\x80\x9b\xe2\x90\xa0"},
      {"x\xe2\x80\x9b\xe2\x90\xa0", "x\xe2\x80\x9b\xe2\x80\x9b\xe2\x80\x9b\xe2\x90\xa0"},
      {"two  ", "two \xe2\x90\xa0"},
  };
  // Both directions are checked on the same row, since a listing decodes what an upload encoded; a
  // name that came back changed would address another file.
  for (const auto& [name, encoded] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(dropbox::dropbox_encode_name(name), encoded);
    EXPECT_EQ(dropbox::dropbox_decode_name(encoded), name);
  }
  // A mark before an ordinary character stays as it is.
  EXPECT_EQ(dropbox::dropbox_decode_name("\xe2\x80\x9bq"), "\xe2\x80\x9bq");
}

TEST(DropboxParts, PathsAndHeaderArguments) {
  // The root is the empty string, not "/"; the listing test below sees the same empty path in the
  // request body.
  EXPECT_EQ(dropbox::dropbox_path({}), "");
  EXPECT_EQ(dropbox::dropbox_path({"x", "y"}, "a.txt"), "/x/y/a.txt");
  // Each part is encoded before the parts are joined, so the slash inside "a/b" can't become a
  // separator and the path still has two levels.
  EXPECT_EQ(dropbox::dropbox_path({"a/b"}, "."),
            "/a\xef\xbc\x8f"
            "b/\xef\xbc\x8e");

  const std::vector<std::pair<json, std::string>> cases = {
      {json{{"path", "/\xc3\xa4"}}, R"({"path":"/\u00e4"})"},
      {json{{"path", "\xf0\x9f\x98\x80"}}, R"({"path":"\ud83d\ude00"})"},
      {json{{"path", "~\x7f\x01"}}, R"({"path":"~\u007f\u0001"})"},
      {json{{"b", 1}, {"a", {{"d", true}, {".tag", "x"}}}}, R"({"a":{".tag":"x","d":true},"b":1})"},
      {json(), "null"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(dropbox::dropbox_api_arg_json(value), text);
}

TEST(DropboxParts, ErrorSummariesAndResults) {
  // The rows fit one order of trimming: trailing slashes first, then trailing dots. "a/./" becomes
  // "a/." and then "a/", while "path/not_found/.." has no slash at its end and keeps the one
  // before its dots. The log sentences expected further down depend on this.
  const std::vector<std::pair<std::string, std::string>> logged = {
      {"path/not_found/..", "path/not_found/"},
      {"to/conflict/file///", "to/conflict/file"},
      {"a/./", "a/"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& [summary, shown] : logged) {
    EXPECT_EQ(dropbox::dropbox_summary_for_log(summary), shown) << summary;
  }
  // The summary is taken from the reply when it has one; otherwise the whole body stands in for
  // it, whether it is JSON or not, so that the log still shows what the service said.
  EXPECT_EQ(dropbox::dropbox_error_summary(R"({"error_summary":"path/x/.","error":{}})"),
            "path/x/.");
  EXPECT_EQ(dropbox::dropbox_error_summary(R"({"error":"no summary"})"),
            R"({"error":"no summary"})");
  EXPECT_EQ(dropbox::dropbox_error_summary("not json"), "not json");

  // A plain result passes through unchanged. A conflict is final when its summary contains
  // "insufficient_space" anywhere, even inside a longer word, because the match is on the
  // substring; any other conflict, an empty one included, is an ordinary failure.
  const std::vector<std::pair<DropboxError, CommandResult>> codes = {
      {CommandResult::TimedOut, CommandResult::TimedOut},
      {CommandResult::NotConnected, CommandResult::NotConnected},
      {DropboxConflict{"path/insufficient_space/.."}, CommandResult::FailedFinal},
      {DropboxConflict{"xinsufficient_spacey"}, CommandResult::FailedFinal},
      {DropboxConflict{"path/not_found/"}, CommandResult::Failed},
      {DropboxConflict{""}, CommandResult::Failed},
  };
  for (const auto& [error, code] : codes) EXPECT_EQ(dropbox::dropbox_error_code(error), code);
}

TEST(DropboxParts, ListingPagesKeepFilesAndFoldersOnly) {
  std::string reply = R"({"has_more":true,"cursor":"c2","entries":[
    {".tag":"folder","name":"D","size":5,"client_modified":"2024-05-01T10:00:00Z"},
    {".tag":"file","name":"f","size":7,"client_modified":"2024-05-01T10:00:00.9Z"},
    {".tag":"file","name":"g","size":-1,"client_modified":"soon"},
    {".tag":"deleted","name":"x"},{".tag":"file","name":3},{"name":"y"},"z"]})";
  const auto page = dropbox::dropbox_read_page(reply);
  ASSERT_TRUE(page);
  // The folder and both files stay. The four skipped are the deleted entry, the file whose name is
  // a number, the object without a tag and the bare string; one bad entry costs neither the page
  // nor its neighbours.
  ASSERT_EQ(page->entries.size(), 3u);
  EXPECT_EQ(page->skipped, 4u);
  EXPECT_TRUE(page->more);
  EXPECT_EQ(page->cursor, "c2");
  EXPECT_TRUE(page->entries[0].is_dir);
  // The reply gives this folder a size and a time, but both are ignored: they are read for files
  // only.
  EXPECT_FALSE(page->entries[0].size);
  EXPECT_FALSE(page->entries[0].mtime);
  EXPECT_EQ(page->entries[1].size, 7u);
  // The fraction is cut off, not rounded: 10:00:00.9 reads as 10:00:00.
  EXPECT_EQ(page->entries[1].mtime, parse_cloud_timestamp("2024-05-01T10:00:00Z"));
  // A negative size and an unreadable time leave their fields empty, and the file itself is still
  // listed.
  EXPECT_FALSE(page->entries[2].size);
  EXPECT_FALSE(page->entries[2].mtime);
  // Only a real boolean counts as "more": the string "true" ends the listing. JSON that isn't an
  // object reads as an empty last page, whereas text that doesn't parse, as below, is a failure.
  for (std::string last : {std::string(R"({"has_more":"true","cursor":"c"})"), std::string("[]")}) {
    const auto end = dropbox::dropbox_read_page(last);
    ASSERT_TRUE(end) << last;
    EXPECT_FALSE(end->more) << last;
    EXPECT_TRUE(end->entries.empty()) << last;
  }
  std::string garbled = R"({"entries":[)";
  EXPECT_FALSE(dropbox::dropbox_read_page(garbled));
}

TEST(DropboxParts, EndpointsAndStoredPasswords) {
  const dropbox::DropboxHosts hosts;
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string api, content, token;
  };
  const std::vector<Case> cases = {
      {"", 443, "https://api.dropboxapi.com", "https://content.dropboxapi.com",
       "https://api.dropboxapi.com/oauth2/token"},
      {"  API.DropboxAPI.com ", 443, "https://api.dropboxapi.com", "https://content.dropboxapi.com",
       "https://api.dropboxapi.com/oauth2/token"},
      {"https://api.dropboxapi.com", 443, "https://api.dropboxapi.com",
       "https://api.dropboxapi.com", "https://api.dropboxapi.com/oauth2/token"},
      {"http://name///", 8080, "http://name:8080", "http://name:8080",
       "http://name:8080/oauth2/token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const auto e = dropbox::dropbox_endpoints(c.host, c.port, hosts);
    EXPECT_EQ(e.api_url, c.api);
    EXPECT_EQ(e.content_url, c.content);
    EXPECT_EQ(e.token_url, c.token);
  }
  EXPECT_EQ(dropbox::dropbox_normalise_password(""), "");
  // A bare token is trimmed and wrapped in the JSON form that a stored sign-in has. The result
  // holds no refresh token.
  EXPECT_EQ(dropbox::dropbox_normalise_password("  sl.bare-token "),
            R"({"access_token":"sl.bare-token","token_type":"bearer"})");
  // Text that begins with a brace is left alone even when it doesn't parse, so a damaged stored
  // sign-in isn't wrapped as if it were a token.
  EXPECT_EQ(dropbox::dropbox_normalise_password("{broken"), "{broken");
  const std::string token = stored_token();
  EXPECT_EQ(dropbox::dropbox_normalise_password(token), token);
}

// --- Against the fake service ------------------------------------------------------------

// The token endpoint renews without a new refresh token: the stored one serves on.
test::FakeOAuthServer::Settings renewing_oauth() {
  auto settings = test::FakeDropbox::oauth_settings();
  settings.token_reply =
      R"({"access_token":"fresh-access","token_type":"bearer","expires_in":3600})";
  return settings;
}

// Runs the backend against one local server that plays both the token endpoint and the Dropbox
// API. Tests queue single replies with service().script(), change which tokens are accepted
// through fake_, and read back the recorded requests with calls(). Calling events() or
// service().clear() before a step keeps earlier lines and requests out of its checks.
class DropboxTest : public OAuthDriveTest<DropboxBackend> {
 protected:
  DropboxTest() {
    site_.protocol = core::kProtocolDropbox;
    // The scheme matters: with it, the backend sends API, content and token requests all to this
    // host and port, so only the authorize address has to be replaced through the hosts below.
    site_.host = "http://127.0.0.1";
    site_.port = oauth_.service().port();
    core::server_set_extra_setting(site_, "client_id", "quillon-test-client");
    // Parts of one MiB: the size tests rely on uploads changing from a single request to a session
    // just above kMiB.
    core::server_set_extra_setting(site_, "chunk_size", "1");
    dropbox::DropboxHosts hosts;
    hosts.authorize = oauth_.auth_url();
    backend_.set_hosts(hosts);
    SignInSettings settings;
    // A sign-in that falls back to the browser opens nothing and gives up after a second, so a
    // broken renewal shows as a failed test and not as a hang.
    settings.browser_timeout = 1s;
    settings.open_browser = [](const std::string&) {};
    settings.redirect_port = test::test_redirect_port();
    backend_.set_sign_in_settings(settings);
  }
  // Checks after every test that the fake service noted no malformed request. The members are
  // still alive here, and the check has to be an EXPECT, since the fatal assertions can't be used
  // in a destructor.
  ~DropboxTest() override { EXPECT_THAT(fake_.problems(), ::testing::IsEmpty()); }

  // The requests to one endpoint.
  std::vector<RecordedRequest> calls(std::string_view endpoint) {
    // The endpoint is named without its "/2/" prefix and must match whole, so "files/list_folder"
    // doesn't count the requests to "files/list_folder/continue".
    std::vector<RecordedRequest> out;
    for (auto& r : oauth_.service().requests()) {
      if (r.path == "/2/" + std::string(endpoint)) out.push_back(std::move(r));
    }
    return out;
  }
  std::string folder(const std::string& parent, const std::string& name) {
    return fake_.store().add_folder(parent, name);
  }
  // Looks into the fake's own store without a request, so it doesn't disturb request counts. The
  // result is empty when nothing stands at the path.
  std::optional<test::FakeItem> remote(std::string_view path) {
    return fake_.store().resolve(path);
  }

  // The order of these three members matters: the fake Dropbox is built on the server, and the
  // root is read from the fake's store.
  test::FakeOAuthServer oauth_{renewing_oauth()};
  test::FakeDropbox fake_{oauth_};
  std::string root_ = fake_.store().root();
};

TEST_F(DropboxTest, ConnectsWithTheStoredTokenAndNamesTheAccount) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  EXPECT_TRUE(backend_.is_connected());
  // Connecting alone doesn't set the home path; the first successful listing does, as the listing
  // test shows.
  EXPECT_FALSE(backend_.home_path());
  auto [renewed, lines] = events();
  EXPECT_TRUE(renewed.empty());
  // No grant was asked for: a stored token that the service accepts is used as it is.
  EXPECT_TRUE(oauth_.grants().empty());
  EXPECT_TRUE(has_line(
      lines, fmt::format("Opening a connection to 127.0.0.1:{}\u2026", oauth_.service().port())));
  EXPECT_TRUE(has_line(lines, "Signed in as Alice Example <alice@example.com>"));
  const auto account = calls("users/get_current_account");
  ASSERT_EQ(account.size(), 1u);
  // The call takes no argument, and Dropbox expects the JSON text null for that, not an empty
  // body.
  EXPECT_EQ(account[0].body, "null");
  EXPECT_EQ(account[0].header("Authorization"), "Bearer stored-access");
  EXPECT_FALSE(account[0].has_header("Dropbox-API-Path-Root"));
}

TEST_F(DropboxTest, ARejectedTokenIsRenewedOnceSavedAndASecondRefusalFails) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  events();
  // From here the service refuses the stored token that connect() used, so the next listing has to
  // renew it in the middle of the operation.
  fake_.accept_tokens({"fresh-access"});
  ASSERT_TRUE(list({}));
  auto [renewed, lines] = events();
  EXPECT_EQ(count_line(lines, "Access token rejected, getting a new one\u2026"), 1u);
  EXPECT_EQ(oauth_.grants(), std::vector<std::string>{"refresh_token"});
  ASSERT_EQ(renewed.size(), 1u);
  EXPECT_EQ(renewed[0].access_token, "fresh-access");
  // The token reply held no refresh token. Losing the stored one here would make the next renewal
  // impossible, so it must be carried into the renewed sign-in.
  EXPECT_EQ(renewed[0].refresh_token, "stored-refresh");
  EXPECT_EQ(backend_.dropbox_token().access_token, "fresh-access");
  // The credentials the backend holds must change as well; otherwise a later connection from them
  // would start with the refused token.
  EXPECT_EQ(oauth_token_from_json(backend_.held_credentials().password)->access_token,
            "fresh-access");

  // A refusal that the renewal does not mend: one renewal, one resend, then the sign-in fails.
  fake_.accept_tokens({"none"});
  oauth_.service().clear();
  EXPECT_EQ(list_outcome({}), CommandResult::FailedFinal);
  // The first request and its one resend. A renewal that brings no accepted token must not start a
  // loop.
  EXPECT_EQ(calls("files/list_folder").size(), 2u);
  auto [again, failed] = events();
  EXPECT_EQ(count_line(failed, "Access token rejected, getting a new one\u2026"), 1u);
  EXPECT_THAT(failed, ::testing::Contains(HasSubstr("The server returned 401")));
}

TEST_F(DropboxTest, ASignInTheServiceRefusesSaysSo) {
  fake_.accept_tokens({});
  EXPECT_EQ(connect(), CommandResult::FailedFinal);
  EXPECT_FALSE(backend_.is_connected());
  auto [renewed, lines] = events();
  EXPECT_TRUE(has_line(lines,
                       "Dropbox didn't accept the sign-in. Check the app key and sign in "
                       "again."));
  // Connecting follows the same rule as other calls: one refusal, one renewal, one resend. Only
  // then does the sentence about the app key appear.
  EXPECT_EQ(calls("users/get_current_account").size(), 2u);
}

TEST_F(DropboxTest, ATeamRootGoesOnEveryRequestTheResendIncluded) {
  core::server_set_extra_setting(site_, "root_namespace", "  4711 ");
  fake_.expect_path_root(R"({".tag":"namespace_id","namespace_id":"4711"})");
  ASSERT_EQ(connect(), CommandResult::Ok);
  const std::string file = fake_.store().add_file(root_, "a.txt", "abc");
  // A scripted reply answers one request and then the fake takes over again: the first download
  // gets this 401, and the resend gets the file.
  oauth_.service().script("POST", "/2/files/download",
                          {FakeResponse::json(R"({"error_summary":"expired/"})", 401)});
  ASSERT_EQ(download(local_ / "a.txt", {}, "a.txt"), CommandResult::Ok);
  EXPECT_EQ(test::read_file(local_ / "a.txt"), "abc");
  const auto sent = calls("files/download");
  ASSERT_EQ(sent.size(), 2u);
  // The resend is built again with a new token, and the root header must come along; without it
  // the path would be looked up in another root.
  for (const auto& r : sent) {
    EXPECT_EQ(r.header("Dropbox-API-Path-Root"),
              R"({".tag":"namespace_id","namespace_id":"4711"})");
  }
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer fresh-access");
}

TEST_F(DropboxTest, ListsInPagesAndDropsNamesThatCannotBeUsed) {
  // Six items at two a page make three pages: one "files/list_folder" and two
  // "files/list_folder/continue", as counted below.
  fake_.set_page_size(2);
  folder(root_, "Docs");
  fake_.store().add_file(root_, "a.txt", "abc");
  fake_.store().add_file(root_, "b\xe2\x90\xa0", "");    // "b " on the service
  fake_.store().add_file(root_, "bad\x01", "x");         // a control character
  fake_.store().add_file(root_, "\xef\xbc\x8e", "x");    // "."
  fake_.store().add_file(root_, "x\xef\xbc\x8fy", "x");  // "x/y"
  ASSERT_EQ(connect(), CommandResult::Ok);
  events();
  auto listing = list({});
  ASSERT_TRUE(listing);
  // Names are checked after decoding. The last two added files turn into "." and "x/y", which
  // can't be used as names, and together with the control character they make the three skipped
  // entries; "b " decodes to a usable name and stays.
  EXPECT_THAT(names(listing), ElementsAre("Docs/", "a.txt", "b "));
  EXPECT_EQ(listing->entries[1].size, 3u);
  EXPECT_EQ(listing->entries[1].mtime_precision, kTimePrecisionSecond);
  EXPECT_FALSE(listing->entries[0].size);
  EXPECT_EQ(calls("files/list_folder").size(), 1u);
  EXPECT_EQ(calls("files/list_folder/continue").size(), 2u);
  EXPECT_EQ(calls("files/list_folder")[0].body, R"({"limit":1000,"path":"","recursive":false})");
  auto [renewed, lines] = events();
  EXPECT_TRUE(has_line(lines, "Listing /\u2026"));
  EXPECT_TRUE(has_line(lines, "Listed /"));
  EXPECT_THAT(lines,
              ::testing::Contains(HasSubstr("Skipped 3 entries whose names cannot be used")));
  EXPECT_EQ(backend_.home_path(), oauth_unix_path({}));

  EXPECT_EQ(list_outcome({"Missing"}), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "Dropbox error: path/not_found/"));
  // A failed listing leaves the home path as the last good one set it.
  EXPECT_EQ(backend_.home_path(), oauth_unix_path({}));

  // A page that says more follow without a cursor to ask for them fails the listing.
  oauth_.service().script("POST", "/2/files/list_folder",
                          {FakeResponse::json(R"({"entries":[],"has_more":true,"cursor":""})")});
  EXPECT_EQ(list_outcome({}), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, kListingNoMarker));
}

TEST_F(DropboxTest, FolderOperationsAndTheServicesRefusals) {
  const std::string docs = folder(root_, "Docs");
  fake_.store().add_file(docs, "keep.txt", "k");
  folder(root_, "Empty");
  ASSERT_EQ(connect(), CommandResult::Ok);

  // Neither "New" nor "Deep" exists yet: one call makes the whole path.
  EXPECT_EQ(mkdir({"Docs", "New", "Deep"}), CommandResult::Ok);
  EXPECT_TRUE(remote("/Docs/New/Deep"));
  EXPECT_EQ(mkdir({"Docs"}), CommandResult::Ok);  // exists already
  oauth_.service().clear();
  // The root is handled without asking the service: making it succeeds, since it is there, and
  // removing it is refused.
  EXPECT_EQ(mkdir({}), CommandResult::Ok);
  EXPECT_EQ(rmdir({}, "/"), CommandResult::Failed);
  EXPECT_EQ(oauth_.service().request_count(), 0u);
  EXPECT_TRUE(has_line(events().second, "The root folder can't be removed."));

  // Dropbox deletes a folder together with all it holds, so the backend has to find out first that
  // the folder is empty. The file checked below would be gone otherwise.
  EXPECT_EQ(rmdir({}, "Docs"), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "The folder isn't empty."));
  EXPECT_TRUE(remote("/Docs/keep.txt"));
  EXPECT_EQ(rmdir({}, "Empty"), CommandResult::Ok);
  EXPECT_FALSE(remote("/Empty"));

  fake_.store().add_file(docs, "a", "1");
  fake_.store().add_file(docs, "c", "3");
  // "b" doesn't exist. Its failure sets the result but doesn't stop the loop, so "c" after it is
  // still deleted.
  EXPECT_EQ(delete_files({"Docs"}, {"a", "b", "c"}), CommandResult::Failed);
  EXPECT_FALSE(remote("/Docs/a"));
  EXPECT_FALSE(remote("/Docs/c"));
  EXPECT_TRUE(has_line(events().second, "Dropbox error: path_lookup/not_found/"));

  // A full Dropbox ends the loop: the next name is not tried.
  fake_.store().add_file(docs, "d", "4");
  fake_.store().add_file(docs, "e", "5");
  // Only one 507 is queued. Had the loop gone on, the request for "e" would have reached the fake
  // and deleted the file, so finding "e" below proves that it stopped.
  oauth_.service().script("POST", "/2/files/delete_v2", {FakeResponse::text(507, "")});
  EXPECT_EQ(delete_files({"Docs"}, {"d", "e"}), CommandResult::FailedFinal);
  EXPECT_TRUE(remote("/Docs/d"));
  EXPECT_TRUE(remote("/Docs/e"));
  EXPECT_TRUE(has_line(events().second, "Your Dropbox is full."));

  // Renames never replace, and a rename onto itself sends nothing.
  EXPECT_EQ(rename({"Docs"}, "d", {"Docs"}, "e"), CommandResult::Failed);
  // The target keeps its own bytes: the refused rename touched neither file.
  EXPECT_EQ(remote("/Docs/e")->bytes, "5");
  EXPECT_TRUE(has_line(events().second, "/Docs/e already exists."));
  oauth_.service().clear();
  EXPECT_EQ(rename({"Docs"}, "d", {"Docs"}, "d"), CommandResult::Ok);
  EXPECT_EQ(oauth_.service().request_count(), 0u);
  EXPECT_EQ(rename({"Docs"}, "d", {"Docs", "New"}, "moved"), CommandResult::Ok);
  EXPECT_EQ(remote("/Docs/New/moved")->bytes, "4");
  // With autorename off, the service refuses a taken name and doesn't pick another one. Index 0 is
  // this move, because the requests were cleared after the refused rename and the rename onto
  // itself sent none.
  EXPECT_EQ(calls("files/move_v2")[0].body,
            R"({"autorename":false,"from_path":"/Docs/d","to_path":"/Docs/New/moved"})");
}

TEST_F(DropboxTest, TransfersRoundTripAtEverySize) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  // These sizes stand on both sides of one part, where the upload changes its method, and include
  // the empty file.
  const std::vector<std::uint64_t> sizes = {0, 1, kMiB - 1, kMiB, kMiB + 1, 3 * kMiB + 5};
  for (const std::uint64_t size : sizes) {
    SCOPED_TRACE(size);
    oauth_.service().clear();
    const auto source = local_ / fmt::format("up-{}", size);
    // The size is also the seed, so that every file has its own content and a mix-up between
    // rounds would show.
    test::write_random_file(source, size, size);
    const std::string name = fmt::format("file {}.bin", size);
    ASSERT_EQ(upload(source, {"Up"}, name), CommandResult::Ok);
    auto stored = remote("/Up/" + name);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->bytes, test::read_file(source));
    // Rounded up: kMiB + 1 bytes make 2 parts and 3 * kMiB + 5 make 4.
    const std::uint64_t parts = (size + kMiB - 1) / kMiB;
    // A file of exactly one part, and an empty one, still go in a single request; one byte more
    // opens a session.
    if (size <= kMiB) {
      EXPECT_EQ(calls("files/upload").size(), 1u);
      EXPECT_TRUE(calls("files/upload_session/start").empty());
    } else {
      const auto appends = calls("files/upload_session/append_v2");
      ASSERT_EQ(appends.size(), parts);
      for (std::size_t i = 0; i < appends.size(); ++i) {
        const json arg = json::parse(*appends[i].header("Dropbox-API-Arg"));
        // The offset is what the service has received so far: 0, then one MiB, then two. The
        // appends alone carry all the parts, so the session starts without data, and only the last
        // append closes it.
        EXPECT_EQ(arg["cursor"]["offset"], i * kMiB);
        EXPECT_EQ(arg["close"], i + 1 == appends.size());
      }
      const auto finish = calls("files/upload_session/finish");
      ASSERT_EQ(finish.size(), 1u);
      // The finish sends no more of the file; its offset has to equal the full size.
      EXPECT_EQ(json::parse(*finish[0].header("Dropbox-API-Arg"))["cursor"]["offset"], size);
    }
    const auto back = local_ / fmt::format("down-{}", size);
    ASSERT_EQ(download(back, {"Up"}, name), CommandResult::Ok);
    EXPECT_EQ(test::sha256_of_file(back), test::sha256_of_file(source));
  }
}

// Without the session's listing, an upload looks at its name with one "files/get_metadata",
// however many pages the folder's listing would take; a folder there is refused before the
// upload, and a missing name or a file above it is no failure (nothing is logged for it).
TEST_F(DropboxTest, AnUploadLooksAtItsNameByItsPath) {
  // The folder will hold 26 items, so listing it would take three pages. The single look expected
  // below shows that no listing was made.
  fake_.set_page_size(10);
  const std::string big = folder(root_, "Big");
  for (int i = 0; i < 25; ++i) fake_.store().add_file(big, fmt::format("f{:02}", i), "x");
  folder(big, "taken");
  ASSERT_EQ(connect(), CommandResult::Ok);
  const auto source = local_ / "s.bin";
  test::write_file(source, "small");
  events();
  oauth_.service().clear();
  ASSERT_EQ(upload(source, {"Big"}, "new"), CommandResult::Ok);
  const auto looks = calls("files/get_metadata");
  ASSERT_EQ(looks.size(), 1u);
  EXPECT_EQ(looks[0].body, R"({"path":"/Big/new"})");
  EXPECT_EQ(oauth_.service().request_count(), 2u);  // the look and the upload
  EXPECT_THAT(events().second, ::testing::Not(::testing::Contains(HasSubstr("Dropbox error"))));

  oauth_.service().clear();
  EXPECT_EQ(upload(source, {"Big"}, "taken"), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "A folder named taken already exists"));
  EXPECT_EQ(oauth_.service().request_count(), 1u);
  EXPECT_TRUE(calls("files/upload").empty());

  // A file where a folder of the path would be: nothing can stand there.
  oauth_.service().script("POST", "/2/files/get_metadata",
                          {FakeResponse::json(R"({"error_summary":"path/not_folder/.."})", 409)});
  // "not_folder" counts like a missing name, so the upload goes ahead. Here it succeeds because
  // only the look's reply was scripted and the folder really exists in the fake.
  EXPECT_EQ(upload(source, {"Big"}, "beyond"), CommandResult::Ok);
  // Any other refusal of the look stops the upload with its sentence.
  oauth_.service().script(
      "POST", "/2/files/get_metadata",
      {FakeResponse::json(R"({"error_summary":"path/restricted_content/"})", 409)});
  // Clears the recorded requests only: the reply queued just above must survive this call, since
  // the upload below depends on it.
  oauth_.service().clear();
  EXPECT_EQ(upload(source, {"Big"}, "kept"), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "Dropbox error: path/restricted_content"));
  EXPECT_TRUE(calls("files/upload").empty());
}

TEST_F(DropboxTest, ARenewedTokenSendsTheSameAppendAgainFromItsOffset) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  const auto source = local_ / "big.bin";
  test::write_random_file(source, 2 * kMiB + 7, 3);
  oauth_.service().script("POST", "/2/files/upload_session/append_v2",
                          {FakeResponse::json(R"({"error_summary":"expired/"})", 401)});
  ASSERT_EQ(upload(source, {}, "big.bin"), CommandResult::Ok);
  const auto appends = calls("files/upload_session/append_v2");
  // Two MiB and 7 bytes make three parts, and the refused first append is sent a second time.
  ASSERT_EQ(appends.size(), 4u);
  // The resend must repeat the same offset and the same bytes. Had reading gone on from where the
  // refused body ended, the file would lose a part.
  EXPECT_EQ(appends[0].header("Dropbox-API-Arg"), appends[1].header("Dropbox-API-Arg"));
  EXPECT_EQ(appends[0].body, appends[1].body);
  EXPECT_EQ(appends[1].header("Authorization"), "Bearer fresh-access");
  EXPECT_EQ(remote("/big.bin")->bytes, test::read_file(source));

  // Two refusals of the same append end the upload.
  oauth_.service().script("POST", "/2/files/upload_session/append_v2",
                          {FakeResponse::text(401, "no"), FakeResponse::text(401, "no")});
  // The token in use is accepted from here on, so the two scripted refusals are the only reason
  // for the failure.
  fake_.accept_tokens({"fresh-access"});
  EXPECT_EQ(upload(source, {}, "again.bin"), CommandResult::FailedFinal);
  // A session's data becomes a file only when the session is finished, so a broken upload leaves
  // no name behind.
  EXPECT_FALSE(remote("/again.bin"));
}

TEST_F(DropboxTest, ResumedDownloadsFollowTheOneResumeRule) {
  std::string content(1000, '\0');
  // The alphabet repeats every 26 bytes, and neither 400 nor 300 is a multiple of 26. Data written
  // at a wrong offset therefore shows: byte 400 is 'k', while the file begins with 'a'.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  fake_.store().add_file(root_, "f.txt", content);
  ASSERT_EQ(connect(), CommandResult::Ok);
  const auto local = local_ / "f.txt";

  // The rest from the offset.
  test::write_partial_download(local, content.substr(0, 400));
  ASSERT_EQ(download(local, {}, "f.txt", true), CommandResult::Ok);
  EXPECT_EQ(test::read_file(local), content);
  EXPECT_EQ(calls("files/download").back().header("Range"), "bytes=400-");

  // A whole copy: the service refuses the range and names the size it has.
  events();
  // The local copy has all 1000 bytes, so no byte is left to ask for. The size named in the
  // refusal equals the local one, which makes this a success and not an error.
  ASSERT_EQ(download(local, {}, "f.txt", true), CommandResult::Ok);
  EXPECT_TRUE(has_line(events().second, "The local copy is already complete"));
  EXPECT_EQ(test::read_file(local), content);

  // A server that ignores the range: the whole file, written from the start.
  test::write_partial_download(local, content.substr(0, 300));
  oauth_.service().script("POST", "/2/files/download",
                          {FakeResponse::text(200, content, "application/octet-stream")});
  // The reply is a 200 with the full content. Appending it to the 300 bytes on disk would give
  // 1300, so the backend has to start the file again.
  ASSERT_EQ(download(local, {}, "f.txt", true), CommandResult::Ok);
  EXPECT_EQ(test::read_file(local), content);

  // A failure is never taken for a complete copy, whatever the sizes.
  const std::string longer(1200, 'z');
  test::write_partial_download(local_ / "gone.txt", longer);
  // The local file has 1200 bytes and the expected size is 1000, so by sizes alone nothing would
  // be left to fetch. The service's "not found" must still win, and the local bytes stay
  // untouched.
  EXPECT_EQ(download(local_ / "gone.txt", {}, "gone.txt", true, 1000), CommandResult::Failed);
  EXPECT_EQ(test::read_file(local_ / "gone.txt"), longer);
  EXPECT_TRUE(has_line(events().second, "Dropbox error: path/not_found/"));
}

TEST_F(DropboxTest, TheServicesTimeIsKeptWhenAsked) {
  fake_.store().add_file(root_, "t.txt", "time");
  ASSERT_EQ(connect(), CommandResult::Ok);
  ASSERT_EQ(download(local_ / "t.txt", {}, "t.txt", false, std::nullopt, true), CommandResult::Ok);
  const auto modified = std::filesystem::last_write_time(local_ / "t.txt");
  // Both times are cut to whole seconds before they are compared, because the listing's times are
  // no finer. The file clock has its own epoch and has to be converted to system time first.
  const auto expected = std::chrono::floor<std::chrono::seconds>(remote("/t.txt")->modified);
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(modified)),
            expected);
}

TEST_F(DropboxTest, UploadFailuresHaveTheirSentences) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  const auto small = local_ / "s.bin";
  test::write_file(small, "small");
  const auto big = local_ / "b.bin";
  // One byte over a part, so this file goes through an upload session while the small one goes in
  // a single request; the scripts below rely on that.
  test::write_random_file(big, kMiB + 1, 9);
  events();

  oauth_.service().script("POST", "/2/files/upload", {FakeResponse::text(507, "")});
  EXPECT_EQ(upload(small, {}, "s.bin"), CommandResult::FailedFinal);
  EXPECT_TRUE(has_line(events().second, "Your Dropbox is full."));

  oauth_.service().script("POST", "/2/files/upload_session/start", {FakeResponse::json("{}")});
  // A start reply without a session ID fails at once, because no append could name its session.
  EXPECT_EQ(upload(big, {}, "b.bin"), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "Dropbox returned no upload session ID."));

  oauth_.service().script(
      "POST", "/2/files/upload",
      {FakeResponse::json(R"({"error_summary":"path/insufficient_space/.."})", 409)});
  // Also a conflict reply, yet final, unlike the plain one below: its summary says that space has
  // run out, and further files would fail as well.
  EXPECT_EQ(upload(small, {}, "s.bin"), CommandResult::FailedFinal);
  EXPECT_TRUE(has_line(events().second, "Dropbox error: path/insufficient_space/"));

  oauth_.service().script("POST", "/2/files/upload", {FakeResponse::text(409, "plain words")});
  EXPECT_EQ(upload(small, {}, "s.bin"), CommandResult::Failed);
  EXPECT_TRUE(has_line(events().second, "Dropbox error: plain words"));

  oauth_.service().clear();
  // The length is checked before anything is sent, for uploads and downloads alike. The limit is
  // inclusive: 255 characters pass further down.
  EXPECT_EQ(upload(small, {}, std::string(256, 'n')), CommandResult::FailedFinal);
  EXPECT_EQ(download(local_ / "n", {}, std::string(256, 'n')), CommandResult::FailedFinal);
  EXPECT_EQ(oauth_.service().request_count(), 0u);
  EXPECT_TRUE(has_line(events().second,
                       "This file name is too long for Dropbox (255 characters at most)."));
  EXPECT_EQ(upload(small, {}, std::string(255, 'n')), CommandResult::Ok);

  EXPECT_EQ(upload(local_ / "missing", {}, "m"), CommandResult::FailedFinal);
  EXPECT_THAT(events().second, ::testing::Contains(HasSubstr("Could not read the local file " +
                                                             (local_ / "missing").string())));
}

TEST_F(DropboxTest, ACancelledUploadLeavesNoFileBehind) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  const auto big = local_ / "c.bin";
  test::write_random_file(big, 3 * kMiB, 4);
  auto slow = FakeResponse::json("null");
  // The second append's reply is held back for five seconds, which leaves the upload waiting in
  // the middle of a request when the cancellation arrives.
  slow.head_delay = 5s;
  oauth_.service().script("POST", "/2/files/upload_session/append_v2",
                          {FakeResponse::json("null"), std::move(slow)});
  // The cancellation waits until two appends have reached the service, so it can't strike before
  // the session is under way.
  auto cancel =
      cancel_once([this] { return calls("files/upload_session/append_v2").size() >= 2; }, 20ms);
  EXPECT_EQ(upload(big, {}, "c.bin"), CommandResult::Cancelled);
  EXPECT_FALSE(remote("/c.bin"));
  EXPECT_TRUE(calls("files/upload_session/finish").empty());
}

TEST_F(DropboxTest, OperationsWithoutAConnectionSendNothing) {
  EXPECT_EQ(list_outcome({}), CommandResult::NotConnected);
  EXPECT_EQ(mkdir({"a"}), CommandResult::NotConnected);
  EXPECT_EQ(download(local_ / "x", {}, "x"), CommandResult::NotConnected);
  EXPECT_EQ(oauth_.service().request_count(), 0u);
  // These two are refused as unsupported and not as unconnected: no connection would make them
  // possible.
  EXPECT_EQ(run(backend_.raw_command(pooled(), "LIST")), CommandResult::Unsupported);
  EXPECT_EQ(run(backend_.chmod(pooled(), oauth_unix_path({}), "a", "777")),
            CommandResult::Unsupported);
  auto [renewed, lines] = events();
  EXPECT_TRUE(has_line(lines, "Dropbox can't take raw commands."));
  EXPECT_TRUE(has_line(lines, "Dropbox has no file permissions to change"));
  EXPECT_FALSE(backend_.can_resume(true));
  EXPECT_TRUE(backend_.can_resume(false));
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
