// The Gofile backend against an account served by a fake written from Gofile's API as the
// backend uses it (no Gofile server runs here): the sign-in and its two account requests, the
// "status" table, paged listings in content-id order with a cap, folder and file changes
// through the content-id cache, and transfers with the token kept off foreign hosts and the
// old file deleted only once the new one has its id.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "drive_fixture.hpp"
#include "engine/cloud/gofile/backend.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/services.hpp"
#include "engine/factory.hpp"
#include "support/fake_gofile.hpp"
#include "support/partial_download.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using gofile::GofileBackend;
using nlohmann::json;
using test::FakeGofile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each test gets a fresh fixture, so one fake and one backend that start out empty. The fake
// numbers content as it is added, starting at id1, and folders made along the way count too:
// adding /d/b to an empty account makes d id1 and b id2. Tests name those ids outright, so
// changing the order of the add calls at the top of a test breaks its expectations further down.
class GofileTest : public DriveTest {
 protected:
  explicit GofileTest(bool tls = false) : fake_(tls) {}

  core::Server own_site() {
    // The scheme is part of the host on purpose: a host without one is reached over https, and
    // this fixture's fake speaks plain HTTP unless a subclass asks for TLS.
    return site(core::kProtocolGofile, "http://127.0.0.1", fake_.service().port());
  }
  core::Credentials token(std::string value = FakeGofile::kToken) {
    return credentials("", std::move(value));
  }
  CommandResult connect_own() { return connect(backend_, own_site(), token()); }
  // Dereferences the result without checking it, so a caller has to assert that the listing
  // succeeded first. The prefix lets one comparison cover type, name and order.
  std::vector<std::string> names(const ListResult& listed) {
    std::vector<std::string> out;
    for (const auto& entry : listed->entries) {
      out.push_back((entry.is_dir ? "d " : "f ") + entry.name);
    }
    return out;
  }
  // The requests made since the last look, as "METHOD path".
  std::vector<std::string> calls_since(std::size_t& seen) {
    // The copy matters: both iterators below have to come from the same vector, and the size
    // stored in seen has to describe that same moment.
    const auto all = fake_.calls();
    // With seen at 2 and five calls made, this returns the last three and moves seen to 5, so the
    // next look starts after them. The value in seen must not exceed the number of calls.
    std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    return out;
  }

  // Declared before the backend, so it is destroyed after it: the server is still there while the
  // backend shuts down.
  FakeGofile fake_;
  GofileBackend backend_;
};

// The service's own hosts: the fake over TLS as API and upload host, links below "localhost".
class GofileOwnHostTest : public GofileTest {
 protected:
  // The hosts are set in the constructor, so they are in place before a test body can connect.
  GofileOwnHostTest() : GofileTest(true) {
    backend_.set_hosts({.api = fake_.host(), .upload = fake_.host(), .domain = "localhost"});
  }
  // Hides the base fixture's function rather than overriding it. This site names no host, which is
  // what makes the backend use the hosts set above; a call through the base class would connect to
  // the fake by address instead.
  CommandResult connect_own() { return connect(backend_, site(core::kProtocolGofile), token()); }
};

// The registration comes first because the factory is asked for the protocol right after it. The
// pointer that make_backend returns lives until the end of the whole expression, so get() is still
// valid inside the cast.
TEST_F(GofileTest, TheProtocolBuildsTheBackend) {
  register_cloud_services();
  EXPECT_NE(dynamic_cast<GofileBackend*>(make_backend(core::kProtocolGofile).get()), nullptr);
}

TEST_F(GofileTest, TheSitesHostGivesTheApiAndUploadAddresses) {
  // An empty host and the service's own name, in any letter case and with trailing slashes, give
  // the public addresses. Another host gets https and its port, with 443 left out. A host that
  // already carries a scheme and port keeps both, so 81 wins over the 9000 in the port field.
  const struct {
    std::string host;
    std::uint16_t port;
    std::string api;
    std::string upload;
  } cases[] = {
      {"", 0, "https://api.gofile.io", "https://upload.gofile.io/uploadfile"},
      {"Api.GoFile.io//", 443, "https://api.gofile.io", "https://upload.gofile.io/uploadfile"},
      {"files.example.org/", 8443, "https://files.example.org:8443",
       "https://files.example.org:8443/uploadfile"},
      {"files.example.org", 443, "https://files.example.org",
       "https://files.example.org/uploadfile"},
      {"http://127.0.0.1:81", 9000, "http://127.0.0.1:81", "http://127.0.0.1:81/uploadfile"},
  };
  for (const auto& c : cases) {
    GofileBackend backend;
    // The blank token ends the connect before anything is sent, so the public addresses can be
    // checked without network access. The addresses are readable afterwards because they are
    // worked out even when the token is refused.
    EXPECT_EQ(connect(backend, site(core::kProtocolGofile, c.host, c.port), token(" ")),
              CommandResult::FailedFinal);
    EXPECT_EQ(backend.api_base(), c.api) << c.host;
    EXPECT_EQ(backend.upload_url(), c.upload) << c.host;
  }
  EXPECT_TRUE(logged_error("Enter your Gofile API token from your Gofile profile."));
  EXPECT_EQ(fake_.service().request_count(), 0u);
}

TEST_F(GofileTest, ASignInProvesTheTokenWithBothAccountRequests) {
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  EXPECT_TRUE(logged("Signed in as anna@example.com"));
  // The order is forced by the data: the first reply gives the account id acc-1, which is part of
  // the second request's path.
  EXPECT_THAT(fake_.calls(), ElementsAre("GET /accounts/getid", "GET /accounts/acc-1"));
  EXPECT_EQ(fake_.requests_to("/accounts/getid")[0].header("Authorization"), "Bearer gofile-token");

  // A root folder of the site's own: the account is still asked for, and the folder used.
  const std::string shared = fake_.add_folder("/shared");
  fake_.add_file("/shared/in.txt", "x");
  core::Server rooted = own_site();
  // The spaces around the id check that a pasted value is trimmed before it is used.
  core::server_set_extra_setting(rooted, "root_folder_id", " " + shared + " ");
  // A second backend, so that nothing the first one learned at sign-in, such as the account's real
  // root, can affect the result.
  GofileBackend backend;
  std::size_t seen = fake_.calls().size();
  ASSERT_EQ(connect(backend, rooted, token()), CommandResult::Ok);
  EXPECT_THAT(calls_since(seen), ElementsAre("GET /accounts/getid", "GET /accounts/acc-1"));
  auto listed = list(backend, {});
  ASSERT_TRUE(listed);
  // The file inside /shared appears at the top level, which proves that the configured folder took
  // the place of the account's own root.
  EXPECT_THAT(names(listed), ElementsAre("f in.txt"));

  // A reply without a root folder is an ordinary failure, while a refused token or a missing
  // premium plan is final. In the first row the status is ok and the email is present, so only the
  // absent folder can cause the failure.
  const struct {
    FakeResponse account;
    std::string line;
    CommandResult result;
  } cases[] = {
      {FakeResponse::json(R"({"status":"ok","data":{"email":"a@b.c"}})"),
       "Gofile didn't say which folder is your root folder.", CommandResult::Failed},
      {FakeResponse::json(R"({"status":"error-notPremium","data":{}})"),
       "Gofile only allows API access for premium accounts.", CommandResult::FailedFinal},
      {FakeResponse::json(R"({"status":"error-token","data":{}})", 403),
       "Gofile didn't accept the API token. Copy it again from your Gofile profile.",
       CommandResult::FailedFinal},
  };
  for (const auto& c : cases) {
    // The scripted reply answers the next matching request and then the fake's own behaviour
    // returns, so each case scripts its reply again. The getid request before it is still answered
    // normally.
    fake_.service().script("GET", "/accounts/acc-1", {c.account});
    GofileBackend refused;
    forget();
    EXPECT_EQ(connect(refused, own_site(), token()), c.result) << c.line;
    EXPECT_TRUE(logged_error(c.line)) << c.line;
    EXPECT_FALSE(refused.is_connected());
  }
  // The root folder is given but no email. A missing email doesn't stop the sign-in; the log shows
  // a question mark in its place.
  fake_.service().script("GET", "/accounts/acc-1",
                         {FakeResponse::json(R"({"status":"ok","data":{"rootFolder":"root"}})")});
  GofileBackend anonymous;
  forget();
  ASSERT_EQ(connect(anonymous, own_site(), token()), CommandResult::Ok);
  EXPECT_TRUE(logged("Signed in as ?"));
}

TEST_F(GofileTest, TheReplysStatusDecidesWhateverTheHttpStatus) {
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  // Longer than the 300 characters of a reply that an error line quotes, so the cut shows.
  const std::string long_text(400, 'y');
  // Success needs both halves: an error status under 200 fails, and so does "ok" under 404. An
  // unknown status is trimmed and quoted after the HTTP status line, and a body that isn't JSON is
  // quoted as text.
  const struct {
    FakeResponse reply;
    std::string line;
    CommandResult result;
  } cases[] = {
      {FakeResponse::json(R"({"status":"error-notFound"})"),
       "The file or folder doesn't exist on Gofile.", CommandResult::Failed},
      {FakeResponse::json(R"({"status":"error-auth"})"),
       "Gofile didn't accept the API token. Copy it again from your Gofile profile.",
       CommandResult::FailedFinal},
      {FakeResponse::json(R"({"status":" odd "})"), "Gofile returned 200 OK: odd",
       CommandResult::Failed},
      {FakeResponse::json(R"({"status":"ok"})", 404), "Gofile returned 404 Not Found: ok",
       CommandResult::Failed},
      {FakeResponse::text(403, long_text),
       "Gofile returned 403 Forbidden: " + long_text.substr(0, 300), CommandResult::FailedFinal},
  };
  // One sign-in serves this whole loop. The busy cases below sign in each time, because a TimedOut
  // result leaves the backend disconnected.
  for (const auto& c : cases) {
    fake_.service().script("GET", "/contents/", {c.reply});
    forget();
    EXPECT_EQ(list(backend_, {}).error(), c.result) << c.line;
    EXPECT_TRUE(logged_error(c.line)) << c.line;
  }
  // A busy service: told at once under a 200, asked again after a 503 until the tries run out.
  const struct {
    FakeResponse reply;
    // Has to cover every try the backend makes. With one reply too few, the last try would reach
    // the fake's real listing and the call would succeed.
    std::size_t replies;
    std::string line;
  } busy[] = {
      {FakeResponse::json(R"({"status":"error-rateLimit"})"), 1,
       "Gofile is limiting requests. Wait a little and try again."},
      {FakeResponse::text(503, " down "), 4, "Gofile returned 503 Service Unavailable: down"},
  };
  for (const auto& b : busy) {
    ASSERT_EQ(connect_own(), CommandResult::Ok);
    fake_.service().script("GET", "/contents/", std::vector<FakeResponse>(b.replies, b.reply));
    forget();
    EXPECT_EQ(list(backend_, {}).error(), CommandResult::TimedOut) << b.line;
    EXPECT_TRUE(logged_error(b.line)) << b.line;
    EXPECT_FALSE(backend_.is_connected());
  }
}

TEST_F(GofileTest, ListingsComeInContentIdOrderPageByPage) {
  fake_.add_folder("/Docs");
  fake_.add_file("/b.txt", "12");
  fake_.add_file("/a.txt", "1");
  // The hex escape ends at the n because n is no hex digit. A name starting with a letter from a
  // to f would be swallowed by the escape.
  fake_.add_file("/bad\x1fname", "x");
  fake_.store().add_folder(fake_.store().root(), "..");
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  // The backend asks for 1000 entries a page but the fake hands out two, so a short page can't be
  // taken for the last one. Five children make pages of 2, 2 and 1, hence the three requests
  // expected below.
  fake_.set_page(2);
  std::size_t seen = fake_.calls().size();
  auto listed = list(backend_, {});
  ASSERT_TRUE(listed);
  // The fake writes the children in descending id order; they are listed by id.
  EXPECT_THAT(names(listed), ElementsAre("d Docs", "f b.txt", "f a.txt"));
  EXPECT_EQ(listed->entries[1].size, 2u);
  EXPECT_TRUE(listed->entries[1].mtime);
  EXPECT_TRUE(any_line_holds("Skipped 2 entries whose names cannot be used"));
  EXPECT_EQ(calls_since(seen).size(), 3u);
  const auto pages = fake_.requests_to("/contents/root");
  EXPECT_EQ(pages.front().query, "page=1&pageSize=1000");
  EXPECT_EQ(pages.back().query, "page=3&pageSize=1000");
  EXPECT_EQ(backend_.home_path(), unix_path({}));

  // A folder the listing showed needs no lookup; a file is no folder.
  ASSERT_TRUE(list(backend_, {"Docs"}));
  // The single request goes straight to id1: the root listing already put the id of Docs in the
  // cache.
  EXPECT_THAT(calls_since(seen), ElementsAre("GET /contents/id1"));
  forget();
  EXPECT_EQ(list(backend_, {}, "/a.txt").error(), CommandResult::Failed);
  EXPECT_TRUE(logged_error("Folder /a.txt not found"));

  // A service that always says another page follows, sending its last page again once the
  // five children are through, fails the listing there.
  fake_.set_page(1, true);
  const std::size_t before = fake_.requests_to("/contents/root").size();
  forget();
  EXPECT_FALSE(list(backend_, {"Docs"}, ".."));
  EXPECT_TRUE(logged_error(kListingRepeatedPage));
  EXPECT_EQ(fake_.requests_to("/contents/root").size(), before + 6);
}

TEST_F(GofileTest, ALookupByNameKeepsOnlyThatNameAndTheWantedType) {
  // A folder and a file share this name, so a lookup that ignored the type could return either.
  // The folder's id is kept because the path /same alone doesn't say which of the two is meant.
  const std::string folder = fake_.add_folder("/same");
  fake_.add_file("/same", "file bytes");
  fake_.add_file("/other", "x");
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  // The service's filter is loose: it hands back every child; only the name asked for counts.
  fake_.service().script(
      "GET", "/contents/root",
      {FakeResponse::json(
          R"({"status":"ok","data":{"type":"folder","children":{"x1":{"id":"x1","type":"file","name":"other","link":"http://127.0.0.1:1/dl/x1"}}}})")});
  forget();
  EXPECT_EQ(transfer(backend_, local_ / "o", {}, "same", false), CommandResult::Failed);
  EXPECT_TRUE(logged_error("File /same not found"));
  // The filter is sent along with the paging, even though the reply isn't trusted to honour it.
  EXPECT_EQ(fake_.requests_to("/contents/root").back().query,
            "page=1&pageSize=1000&contentname=same");

  // The scripted reply is used up, so this lookup sees the fake's real content. The download has
  // to pick the file called same, and the mkdir after it has to pick the folder.
  ASSERT_EQ(transfer(backend_, local_ / "f", {}, "same", false), CommandResult::Ok);
  EXPECT_EQ(bytes_of(local_ / "f"), "file bytes");
  ASSERT_EQ(mkdir(backend_, {"same", "inner"}), CommandResult::Ok);
  EXPECT_EQ(fake_.store().find(folder, "inner").size(), 1u);
}

TEST_F(GofileTest, FoldersAreMadeAndRemovedAndForgottenWithWhatIsBelow) {
  fake_.add_folder("/a");
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  std::size_t seen = fake_.calls().size();
  ASSERT_EQ(mkdir(backend_, {"a", "b", "c"}), CommandResult::Ok);
  EXPECT_TRUE(fake_.exists("/a/b/c"));
  // The root read finds a as id1. Each missing folder then costs two reads of its parent before
  // the POST that makes it: id1 for b, which becomes id2, and id2 for c.
  EXPECT_THAT(calls_since(seen),
              ElementsAre("GET /contents/root", "GET /contents/id1", "GET /contents/id1",
                          "POST /contents/createFolder", "GET /contents/id2", "GET /contents/id2",
                          "POST /contents/createFolder"));
  const auto made = fake_.requests_to("/contents/createFolder");
  const json body = json::parse(made[0].body);
  EXPECT_EQ(body["folderName"], "b");
  EXPECT_EQ(body["parentFolderId"], "id1");
  EXPECT_TRUE(body["modTime"].is_number_integer());
  ASSERT_EQ(mkdir(backend_, {"a", "b", "c"}), CommandResult::Ok);
  // The same path again sends nothing, since every folder on it is in the cache by now.
  EXPECT_TRUE(calls_since(seen).empty());

  // From the root both texts lead to the root itself, so both must be refused.
  for (const std::string text : {"/", ".."}) {
    forget();
    EXPECT_EQ(rmdir(backend_, {}, text), CommandResult::Failed) << text;
    EXPECT_TRUE(logged_error("The root folder can't be removed."));
  }
  forget();
  EXPECT_EQ(rmdir(backend_, {"a"}, "b"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("The folder isn't empty."));
  // The refusal came from looking at the folder's children, before any deletion was sent.
  EXPECT_EQ(fake_.count("DELETE /contents/"), 0u);
  ASSERT_EQ(rmdir(backend_, {"a", "b"}, "c"), CommandResult::Ok);
  ASSERT_EQ(rmdir(backend_, {"a"}, "b"), CommandResult::Ok);
  EXPECT_FALSE(fake_.exists("/a/b"));
  // Made again, b and c are new folders rather than ids the cache held.
  ASSERT_EQ(mkdir(backend_, {"a", "b", "c"}), CommandResult::Ok);
  EXPECT_TRUE(fake_.exists("/a/b/c"));

  // A refusal inside the deletion's reply names its status.
  ASSERT_EQ(mkdir(backend_, {"a", "e"}), CommandResult::Ok);
  // The outer status is ok and so is the first entry; only the second one is refused. A check that
  // stopped at either of the first two would report success.
  fake_.service().script(
      "DELETE", "/contents/",
      {FakeResponse::json(
          R"({"status":"ok","data":{"a1":{"status":"ok"},"b1":{"status":"error-locked"}}})")});
  forget();
  EXPECT_EQ(rmdir(backend_, {"a"}, "e"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("Gofile couldn't delete it: error-locked"));
}

TEST_F(GofileTest, DeletesGoOnAfterAMissingFileAndStopOnARefusal) {
  fake_.add_file("/d/b", "1");
  fake_.add_file("/d/c", "1");
  fake_.add_folder("/d/a");
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  forget();
  // Here a is a folder, and deleting files doesn't match folders, so it is reported as not found
  // and stays. The loop goes on to b and c, but the overall result remains Failed.
  EXPECT_EQ(remove(backend_, {"d"}, {"a", "b", "c"}), CommandResult::Failed);
  EXPECT_TRUE(logged_error("File /d/a not found"));
  EXPECT_FALSE(fake_.exists("/d/b"));
  EXPECT_FALSE(fake_.exists("/d/c"));
  EXPECT_TRUE(fake_.exists("/d/a"));
  // d is id1, b is id2 and c is id3. The last request holds only c's id, so the files are deleted
  // one request at a time.
  EXPECT_EQ(json::parse(fake_.requests_to("/contents/").back().body),
            json::parse(R"({"contentsId":"id3"})"));

  fake_.add_file("/e/a", "1");
  fake_.add_file("/e/b", "1");
  // Only the first deletion is refused. Had the loop gone on, the fake would have removed /e/b, so
  // its survival shows that the loop stopped.
  fake_.service().script("DELETE", "/contents/",
                         {FakeResponse::json(R"({"status":"error-token"})", 401)});
  EXPECT_EQ(remove(backend_, {"e"}, {"a", "b"}), CommandResult::FailedFinal);
  EXPECT_TRUE(fake_.exists("/e/a"));
  EXPECT_TRUE(fake_.exists("/e/b"));
}

TEST_F(GofileTest, RenamesUpdateMoveOrBothAndNeverReplace) {
  fake_.add_file("/x.txt", "x");
  fake_.add_file("/taken", "keep");
  fake_.add_folder("/dir/sub");
  fake_.add_folder("/other");
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  // The cases form a chain and can't be reordered: x.txt becomes y.txt, moves to other, then
  // returns to the root as z.txt, with id1 throughout. A new name needs an update, a new folder
  // needs a move, and a change of both sends the update first.
  const struct {
    std::vector<std::string> from;
    std::string from_name;
    std::vector<std::string> to;
    std::string to_name;
    std::vector<std::string> changes;
    std::string now_at;
  } cases[] = {
      {{}, "x.txt", {}, "y.txt", {"PUT /contents/id1/update"}, "/y.txt"},
      {{}, "y.txt", {"other"}, "y.txt", {"PUT /contents/move"}, "/other/y.txt"},
      {{"other"},
       "y.txt",
       {},
       "z.txt",
       {"PUT /contents/id1/update", "PUT /contents/move"},
       "/z.txt"},
      {{},
       "dir",
       {"other"},
       "moved",
       {"PUT /contents/id3/update", "PUT /contents/move"},
       "/other/moved/sub"},
  };
  for (const auto& c : cases) {
    std::size_t seen = fake_.calls().size();
    // An assertion rather than an expectation, because the next case starts from where this one
    // left the file.
    ASSERT_EQ(rename(backend_, c.from, c.from_name, c.to, c.to_name), CommandResult::Ok)
        << c.from_name;
    std::vector<std::string> changes;
    for (const auto& call : calls_since(seen)) {
      // Only the changes are compared; how many lookups come before them depends on what the cache
      // already holds.
      if (call.starts_with("PUT")) changes.push_back(call);
    }
    EXPECT_EQ(changes, c.changes) << c.from_name;
    EXPECT_TRUE(fake_.exists(c.now_at)) << c.now_at;
  }
  EXPECT_EQ(json::parse(fake_.requests_to("/contents/id1/update").back().body),
            json::parse(R"({"attribute":"name","attributeValue":"z.txt"})"));
  // The folder's old place is forgotten: a folder made there is a new one.
  ASSERT_EQ(mkdir(backend_, {"dir", "sub"}), CommandResult::Ok);
  EXPECT_TRUE(fake_.exists("/dir/sub"));

  const std::pair<std::pair<std::string, std::string>, std::string> refused[] = {
      {{"z.txt", "taken"}, "/taken already exists."},
      {{"z.txt", "other"}, "/other already exists."},
      {{"gone", "new"}, "/gone not found"},
  };
  // Inside this loop names is the pair from the table and hides the fixture's function of the same
  // name.
  for (const auto& [names, line] : refused) {
    forget();
    EXPECT_EQ(rename(backend_, {}, names.first, {}, names.second), CommandResult::Failed) << line;
    EXPECT_TRUE(logged_error(line)) << line;
  }
  EXPECT_EQ(fake_.files("/taken"), std::vector<std::string>{"keep"});
  const std::size_t before = fake_.calls().size();
  // A rename onto itself succeeds without a single request, so it can't trip over the check that
  // the target name is already taken.
  EXPECT_EQ(rename(backend_, {}, "taken", {}, "taken"), CommandResult::Ok);
  EXPECT_EQ(fake_.calls().size(), before);
}

TEST_F(GofileTest, FilesMakeTheRoundTripAtEverySize) {
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  for (const std::uint64_t size : round_trip_sizes(1u << 20)) {
    const auto source = local_file(fmt::format("s{}", size), size, size + 5);
    const std::string name = fmt::format("f{}", size);
    // The fake starts empty, so the first upload also has to make up and deep.
    ASSERT_EQ(transfer(backend_, source, {"up", "deep"}, name, true), CommandResult::Ok) << size;
    const auto back = local_ / fmt::format("b{}", size);
    ASSERT_EQ(transfer(backend_, back, {"up", "deep"}, name, false), CommandResult::Ok) << size;
    EXPECT_EQ(test::sha256_of_file(back), test::sha256_of_file(source)) << size;
  }
  const auto posts = fake_.requests_to("/uploadfile");
  EXPECT_EQ(posts[0].body_size, posts[0].body.size());
  // In a multipart body the blank line ends a part's headers, so this matches a form field called
  // modTime up to where its value begins.
  EXPECT_THAT(posts[0].body, HasSubstr("name=\"modTime\"\r\n\r\n"));
  test::write_file(local_ / "q", "quoted");
  // A quote would end the quoted file name in the multipart header and a line break would end the
  // header line. The file arrives as abc, without either.
  ASSERT_EQ(transfer(backend_, local_ / "q", {}, "a\"b\nc", true), CommandResult::Ok);
  EXPECT_EQ(fake_.files("/abc"), std::vector<std::string>{"quoted"});
}

TEST_F(GofileTest, DownloadsResume) {
  const std::string content(500, 'r');
  fake_.add_file("/f", content);
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  const auto target = local_ / "f";
  test::write_partial_download(target, content);
  std::size_t seen = fake_.calls().size();
  forget();
  ASSERT_EQ(transfer(backend_, target, {}, "f", false, true), CommandResult::Ok);
  EXPECT_TRUE(logged("The local copy is already complete"));
  EXPECT_TRUE(logged("Transfer complete"));
  // The local copy already has all 500 bytes, so only the lookup that gives the size is made and
  // the download link is never requested.
  EXPECT_THAT(calls_since(seen), ElementsAre("GET /contents/root"));

  test::write_partial_download(target, content.substr(0, 200));
  ASSERT_EQ(transfer(backend_, target, {}, "f", false, true), CommandResult::Ok);
  // The 200 bytes on disk are offsets 0 to 199, so the request starts at 200.
  EXPECT_EQ(fake_.service().requests().back().header("Range"), "bytes=200-");
  EXPECT_EQ(bytes_of(target), content);

  fake_.ignore_ranges(true);
  // These four bytes don't match the content. Keeping them, or appending the full reply to them,
  // would give a wrong file, so the comparison below passes only if the download starts over.
  test::write_partial_download(target, "rrXX");
  forget();
  ASSERT_EQ(transfer(backend_, target, {}, "f", false, true), CommandResult::Ok);
  EXPECT_EQ(bytes_of(target), content);
  EXPECT_TRUE(
      logged("The server ignored the resume request, so the whole file is being "
             "downloaded"));

  // A link that is no address, or one the HTTP client could not follow.
  for (const char* link : {"/dl/id1", "ftp://files.example/dl/id1"}) {
    // The doubled braces are how fmt writes a literal brace; only the single pair after "link"
    // takes the value.
    fake_.service().script(
        "GET", "/contents/root",
        {FakeResponse::json(fmt::format(
            R"({{"status":"ok","data":{{"type":"folder","children":{{"id1":{{"id":"id1","type":"file","name":"f","link":"{}"}}}}}}}})",
            link))});
    forget();
    EXPECT_EQ(transfer(backend_, local_ / "g", {}, "f", false), CommandResult::Failed) << link;
    EXPECT_TRUE(logged_error("Gofile didn't give a download link for this file.")) << link;
    EXPECT_FALSE(std::filesystem::exists(local_ / "g")) << link;
  }
}

TEST_F(GofileTest, AFailedUploadLeavesTheOldFile) {
  fake_.add_file("/d/n", "old");
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  const auto source = local_file("new", 3000);
  // In the first two rows the scripted reply takes the place of the fake's upload handling, so no
  // new file is stored. The first says ok but carries no id, and without an id the old file must
  // not be touched.
  const struct {
    std::string method;
    std::string path;
    FakeResponse reply;
    std::string line;
  } failures[] = {
      {"POST", "/uploadfile", FakeResponse::json(R"({"status":"ok","data":{}})"),
       "Gofile didn't confirm the upload."},
      {"POST", "/uploadfile", FakeResponse::json(R"({"status":"error-storage"})"),
       "Gofile returned 200 OK: error-storage"},
      {"GET", "/contents/id1", FakeResponse::json(R"({"status":"error-notFound"})"),
       "The file or folder doesn't exist on Gofile."},
  };
  for (const auto& f : failures) {
    // A folder's read that fails is the first one, the look at the name (a folder there is
    // refused): it stops the upload with its reason.
    fake_.service().script(f.method, f.path, {f.reply});
    forget();
    EXPECT_EQ(transfer(backend_, source, {"d"}, "n", true), CommandResult::Failed) << f.line;
    EXPECT_TRUE(logged_error(f.line)) << f.line;
    EXPECT_EQ(fake_.files("/d/n"), std::vector<std::string>{"old"}) << f.line;
  }
  // The old file's deletion fails: both stay, and the transfer says so.
  fake_.service().script(
      "DELETE", "/contents/",
      {FakeResponse::json(R"({"status":"ok","data":{"id2":{"status":"error-locked"}}})")});
  EXPECT_EQ(transfer(backend_, source, {"d"}, "n", true), CommandResult::Failed);
  EXPECT_EQ(fake_.files("/d/n").size(), 2u);

  // With two files called n, an upload replaces one of them. The one holding "old" goes, so two
  // remain: the copy from the failed round and the one just sent.
  ASSERT_EQ(transfer(backend_, source, {"d"}, "n", true), CommandResult::Ok);
  EXPECT_EQ(fake_.files("/d/n").size(), 2u);  // the last good copy and the new one
  EXPECT_THAT(fake_.files("/d/n"), ::testing::Contains(test::read_file(source)));
  EXPECT_THAT(fake_.files("/d/n"), ::testing::Not(::testing::Contains("old")));
}

TEST_F(GofileTest, ACancelledUploadLeavesNothingBehind) {
  fake_.add_file("/big", "old");
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  const auto big = local_file("big", 32u << 20);
  fake_.service().route("POST", "/uploadfile",
                        [](const RecordedRequest&) { return FakeResponse::stall(); });
  // Held in a named variable so that it lives until the transfer has returned. The upload never
  // gets a reply, so the cancellation is what ends it.
  auto canceller = cancel_after(std::chrono::milliseconds(300));
  EXPECT_EQ(transfer(backend_, big, {}, "big", true), CommandResult::Cancelled);
  EXPECT_EQ(fake_.files("/big"), std::vector<std::string>{"old"});
  EXPECT_EQ(fake_.count("DELETE /contents/"), 0u);
}

TEST_F(GofileOwnHostTest, TheTokenGoesOnlyToTheServicesDomainOrTheApi) {
  fake_.add_file("/f", "content");
  ASSERT_EQ(connect_own(), CommandResult::Ok);
  const std::string port = std::to_string(fake_.service().port());
  // All three addresses lead to the same fake, so every download succeeds and only the header
  // differs. The domain itself and a host below it get the token; the same server reached by its
  // number counts as foreign.
  const struct {
    std::string base;
    bool token;
  } links[] = {
      {"https://dl.localhost:" + port, true},
      {"https://localhost:" + port, true},
      {"https://127.0.0.1:" + port, false},
  };
  for (const auto& link : links) {
    fake_.set_link_base(link.base);
    const auto target = local_ / "f";
    ASSERT_EQ(transfer(backend_, target, {}, "f", false), CommandResult::Ok) << link.base;
    EXPECT_EQ(bytes_of(target), "content");
    const auto fetched = fake_.requests_to("/dl/" + fake_.store().resolve("/f")->id).back();
    EXPECT_EQ(fetched.has_header("Authorization"), link.token) << link.base;
  }
  ASSERT_EQ(transfer(backend_, local_file("up", 10), {}, "up", true), CommandResult::Ok);
  EXPECT_TRUE(fake_.requests_to("/uploadfile").back().tls);
}

// No sign-in happens here: both refusals are given by a backend that was never connected. One uses
// the general wording and the other names the service.
TEST_F(GofileTest, PermissionsAndRawCommandsAreRefused) {
  EXPECT_EQ(run(backend_.chmod(ctx(), unix_path({}), "a", "644")), CommandResult::Unsupported);
  EXPECT_TRUE(logged_error("This server type can't do that"));
  EXPECT_EQ(run(backend_.raw_command(ctx(), "x")), CommandResult::Unsupported);
  EXPECT_TRUE(logged_error("Gofile can't take raw commands."));
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
