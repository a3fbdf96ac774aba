// The Shade backend against a Shade drive written from the interfaces the backend relies on
// (no Shade account can be reached here): base URLs, the sign-in token's "exp" and its renewal,
// part sizes, listing items and part headers; then sign-in, listings, folder operations,
// deletes, renames that never replace, round trips through multipart uploads whose part links
// get no token, downloads through the 307 link with resume, aborts and the error sentences.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "drive_fixture.hpp"
#include "engine/cloud/services.hpp"
#include "engine/cloud/shade/backend.hpp"
#include "engine/factory.hpp"
#include "support/fake_shade.hpp"
#include "support/partial_download.hpp"
#include "support/sizes.hpp"
#include "support/temp_dir.hpp"
#include "support/wire_text.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using nlohmann::json;
using shade::ShadeBackend;
using test::FakeShade;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using quillon::test::kMiB;

// --- Pure pieces -------------------------------------------------------------------------

TEST(ShadeParts, BaseUrlsComeFromTheHost) {
  // These two names take the place of the service's own hosts. An empty host, or the first name in
  // any letter case with a trailing slash, selects both of them and drops the port, so 8443 is
  // gone in the second case. Another host serves both roles.
  const shade::ShadeHosts hosts{"fs.example", "accounts.example"};
  const struct {
    std::string host;
    std::uint16_t port;
    std::string fs, api;
  } cases[] = {
      {"", 0, "https://fs.example", "https://accounts.example"},
      {"FS.Example/", 8443, "https://fs.example", "https://accounts.example"},
      {"http://127.0.0.1:81//", 99, "http://127.0.0.1:81", "http://127.0.0.1:81"},
      {"own.example", 443, "https://own.example", "https://own.example"},
      {"own.example", 0, "https://own.example", "https://own.example"},
      {"own.example", 8443, "https://own.example:8443", "https://own.example:8443"},
  };
  for (const auto& c : cases) {
    const auto urls = shade::shade_base_urls(c.host, c.port, hosts);
    EXPECT_EQ(urls.fs, c.fs) << c.host;
    EXPECT_EQ(urls.api, c.api) << c.host;
  }
}

// A token without a readable "exp" gives nullopt rather than 0, so the caller can tell
// "unreadable" from a real number. Fractions are cut off, a negative value is kept, and a number
// too large for 64 bits is clamped instead of overflowing.
TEST(ShadeParts, TheTokensExpiryIsReadFromItsPayload) {
  // Payloads from Python's base64.urlsafe_b64encode of the JSON shown.
  const struct {
    // The second segment is what gets decoded, and the third may be absent. In the "fR" case two
    // characters carry 12 bits for one byte, so the last four must be zero: "Q" is 010000 and
    // passes, "R" is 010001 and is rejected.
    std::string token;
    std::optional<std::int64_t> exp;
  } cases[] = {
      {"h.eyJleHAiOjE3MDAwMDAwMDB9.s", 1700000000},      // {"exp":1700000000}
      {"eyJleHAiOjE3MDAwMDAwMDB9", std::nullopt},        // no "."
      {"h.eyJleHAiOjE3MDAwMDAwMDB9", 1700000000},        // one "."
      {"h.eyJleHAiOjE3MDAwMDAwMDAuNX0=.s", 1700000000},  // 1700000000.5, padded
      {"h.eyJleHAiOi01fQ.s", -5},                        // {"exp":-5}
      {"h.eyJleHAiOi01fR.s", std::nullopt},              // stray bits in the last character
      {"h.eyJleHAiOjFlMzAwfQ.s", INT64_MAX},             // 1e300 saturates
      {"h.eyJleHAiOiIxIn0.s", std::nullopt},             // {"exp":"1"}
      {"h.eyJlIjoxfQ.s", std::nullopt},                  // no "exp"
      {"h.eyJleHAiOjE3MDAwMDAwMDB9+.s", std::nullopt},   // not the URL alphabet
      {"h.bm90IGpzb24.s", std::nullopt},                 // "not json"
  };
  for (const auto& c : cases) EXPECT_EQ(shade::shade_token_expiry(c.token), c.exp) << c.token;
}

TEST(ShadeParts, PartSizesStayWithinTheServicesBounds) {
  const struct {
    // The setting is first held between 5 MiB and 5120 MiB, then raised if the file would need
    // more than 10000 parts. 1000000000000 bytes in 64 MiB parts would take 14902, so the part
    // grows to 100000000. 671088640001 is one byte more than 10000 parts of 64 MiB hold, so the
    // division rounds up to 67108865.
    std::uint64_t setting, size, part;
  } cases[] = {
      {1 * kMiB, 100, 5 * kMiB},
      {10000 * kMiB, 100, 5120 * kMiB},
      {64 * kMiB, 200 * kMiB, 64 * kMiB},
      {64 * kMiB, 1000000000000ull, 100000000},
      {64 * kMiB, 671088640001ull, 67108865},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shade::shade_part_size(c.setting, c.size), c.part) << c.size;
  }
}

TEST(ShadeParts, ListingItemsAndPartHeaders) {
  const json items = json::parse(R"([
    {"path":"docs/reports/","type":"tree","size":12,"mtime":-1000},
    {"path":"a.txt","type":"file","size":5,"mtime":1700000000123},
    {"path":"b/c.bin","type":"file","size":-1,"mtime":1.5e12},
    {"path":"d","type":"file","size":2.5,"draft":"yes"},
    {"path":"x/..","type":"tree"},
    {"path":"hidden","type":"file","draft":true},
    {"path":"odd","type":"TREE"},
    {"path":"none"},
    {"path":7,"type":"file"},
    {"path":"/docs/e/f","type":"file"},
    "text"])");
  std::string text = items.dump();
  // With "docs" as the folder, that prefix and outer slashes are removed: "docs/reports/" gives
  // "reports". A path outside the folder, such as "b/c.bin", falls back to its last segment.
  const auto listing = shade::shade_read_listing(text, "docs");
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_TRUE(listing->array);
  // The count covers all 11 elements, also the five that give no item: the draft, the type "TREE",
  // the missing type, the numeric path and the bare string. A caller can therefore see that a
  // folder holds something even when no item was read from it.
  EXPECT_EQ(listing->elements, items.size());
  const std::vector<CloudListItem>& read = listing->items;
  ASSERT_EQ(read.size(), 6u);
  EXPECT_EQ(read[0].name, "reports");
  EXPECT_TRUE(read[0].is_dir);
  // Times are milliseconds since 1970 and may be negative: -1000 is one second before the epoch.
  EXPECT_EQ(read[0].modified, core::FileTime(std::chrono::seconds(-1)));
  EXPECT_EQ(read[1].size, 5u);
  EXPECT_EQ(read[1].modified, core::FileTime(std::chrono::milliseconds(1700000000123)));
  EXPECT_EQ(read[2].name, "c.bin");
  // A negative or fractional size, and a time written as 1.5e12, leave the field empty but keep
  // the item. In the same way "draft":"yes" doesn't hide "d", because it isn't the boolean true.
  EXPECT_FALSE(read[2].size);
  EXPECT_FALSE(read[2].modified);
  EXPECT_FALSE(read[3].size);
  EXPECT_EQ(read[4].name, "..");   // left for the listing's name check
  EXPECT_EQ(read[5].name, "e/f");  // one name below the folder, never the file f of e

  // Valid JSON that isn't an array is a successful read with array false, while text that doesn't
  // parse is an error. Callers have to check both.
  std::string object = R"({"path":"a"})";
  EXPECT_FALSE(shade::shade_read_listing(object, "")->array);
  std::string broken = R"([{"path":"a")";
  EXPECT_FALSE(shade::shade_read_listing(broken, ""));

  const json headers = json::parse(
      R"({"x-amz-acl":"private","content-length":"9","HOST":"h","Transfer-Encoding":"chunked","n":1})");
  // Content-Length, Host and Transfer-Encoding are dropped whatever their letter case, as they
  // describe the connection and the body and belong to the HTTP client. A value that isn't a
  // string is dropped as well.
  EXPECT_THAT(shade::shade_part_headers(headers),
              ElementsAre(std::pair<std::string, std::string>("x-amz-acl", "private")));
  // Remote paths have no leading slash and the root is the empty text, which is why a listing of
  // the root is sent as "path=".
  EXPECT_EQ(shade::shade_path_text({"a", "b"}, "c"), "a/b/c");
  EXPECT_EQ(shade::shade_path_text({}), "");
}

// --- Against the fake drive --------------------------------------------------------------

class ShadeTest : public DriveTest {
 protected:
  // The setting counts in MiB, so 5 is the smallest part the service takes and a file of 12 MiB
  // already needs three parts. The body runs after the members are initialised, so site_ is
  // complete here.
  ShadeTest() { core::server_set_extra_setting(site_, "chunk_size", "5"); }
  // Problems the fake noted during a test fail it here, even if its own checks passed. This body
  // runs before any member is destroyed, so fake_ is still usable.
  ~ShadeTest() override { EXPECT_THAT(fake_.problems(), ::testing::IsEmpty()); }

  CommandResult connect_drive() { return connect(shade_, site_, key_); }
  // Returns copies in the order the fake recorded them. The fragment is looked for in the path, so
  // queries are compared separately. Calling back() or front() on the result needs at least one
  // match.
  std::vector<RecordedRequest> calls(std::string_view method, std::string_view fragment) {
    std::vector<RecordedRequest> out;
    for (auto& r : fake_.service().requests()) {
      if (r.method == method && r.path.find(fragment) != std::string::npos) out.push_back(r);
    }
    return out;
  }
  // The abort goes in the background: waits for it to reach the fake.
  bool aborted_eventually() {
    // Up to 500 waits of 10 ms give the abort about five seconds. Just the newest upload is looked
    // at, so a test that expects an abort must have begun its own upload by then.
    for (int i = 0; i < 500; ++i) {
      const auto uploads = fake_.uploads();
      if (!uploads.empty() && uploads.back().aborted) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Counts from the test clock in whole seconds, rounded down, so advance() moves the result
  // along. It is text because the fake takes the "exp" value as text.
  std::string now_plus(std::int64_t seconds) {
    return std::to_string(
        std::chrono::floor<std::chrono::seconds>(clock_->now()).time_since_epoch().count() +
        seconds);
  }

  // Must stay the first member: the initialiser of site_ asks it for its address. Members are
  // destroyed in reverse order, so the backend goes before the server it talks to.
  FakeShade fake_;
  // The drive ID has a space on both sides on purpose: signing in works only if the backend trims
  // it.
  core::Server site_ = [this] {
    core::Server s = site(core::kProtocolShade, fake_.service().base_url());
    core::server_set_extra_setting(s, "drive_id", std::string(" ") + FakeShade::kDrive + " ");
    return s;
  }();
  // Blanks and a line end surround the key, as after a careless paste. The sign-in test then
  // expects the bare key in the Authorization header.
  core::Credentials key_ = credentials("", std::string("  ") + FakeShade::kApiKey + "\n");
  ShadeBackend shade_;
};

TEST_F(ShadeTest, TheProtocolBuildsTheBackend) {
  // Registration has to come before make_backend, which finds the backend by its protocol. The
  // cast checks the concrete type, not merely that something was made.
  register_cloud_services();
  EXPECT_NE(dynamic_cast<ShadeBackend*>(make_backend(core::kProtocolShade).get()), nullptr);
}

TEST_F(ShadeTest, SignsInWithTheKeyAloneAndSaysWhatIsMissing) {
  ASSERT_EQ(connect_drive(), CommandResult::Ok);
  EXPECT_TRUE(
      logged(fmt::format("Opening a connection to 127.0.0.1:{}\u2026", fake_.service().port())));
  EXPECT_TRUE(logged("Signed in"));
  const auto token = calls("GET", "/shade-fs-token");
  ASSERT_EQ(token.size(), 1u);
  // The header holds the key alone, with no scheme word such as Bearer in front.
  EXPECT_EQ(token[0].header("Authorization"), FakeShade::kApiKey);
  EXPECT_FALSE(any_line_holds(FakeShade::kApiKey));

  const struct {
    std::string drive, key, line;
  } refused[] = {
      {"", "k", "Enter the drive ID and paste your Shade API key into the password field."},
      {FakeShade::kDrive, " ",
       "Enter the drive ID and paste your Shade API key into the password field."},
      {FakeShade::kDrive, "wrong",
       "Shade didn't accept the API key for this drive. Check the drive ID and the API key."},
      {"other", FakeShade::kApiKey,
       "Shade didn't accept the API key for this drive. Check the drive ID and the API key."},
  };
  for (const auto& c : refused) {
    core::Server s = site_;
    core::server_set_extra_setting(s, "drive_id", c.drive);
    // A new backend for each case keeps the successful sign-in above from affecting
    // is_connected().
    ShadeBackend backend;
    // Needed before each attempt, because neighbouring cases expect the same sentence and the
    // earlier one's line would satisfy the later check.
    forget();
    EXPECT_EQ(connect(backend, s, credentials("", c.key)), CommandResult::FailedFinal) << c.key;
    EXPECT_TRUE(logged_error(c.line)) << c.line;
    EXPECT_FALSE(backend.is_connected());
  }

  fake_.set_raw_token("no-dots-here");
  ShadeBackend unreadable;
  forget();
  EXPECT_EQ(connect(unreadable, site_, key_), CommandResult::FailedFinal);
  EXPECT_TRUE(logged_error("Shade sent a sign-in token that can't be read."));

  // The key never travels in the clear to another machine.
  core::Server plain = site_;
  plain.host = "http://shade.example";
  fake_.service().clear();
  EXPECT_EQ(connect(unreadable, plain, key_), CommandResult::FailedFinal);
  EXPECT_EQ(fake_.service().request_count(), 0u);
}

TEST_F(ShadeTest, TheTokenIsRenewedBeforeItEndsAndAfterA401) {
  // The two steps place the renewal limit between 100 and 200 seconds: with 200 left the token is
  // used, with 100 left a new one is fetched before the listing is sent.
  fake_.set_token_expiry(now_plus(200));
  ASSERT_EQ(connect_drive(), CommandResult::Ok);
  ASSERT_TRUE(list(shade_, {}));
  EXPECT_EQ(fake_.tokens_issued(), 1u);  // 200 s left: used as it is
  clock_->advance(std::chrono::seconds(100));
  ASSERT_TRUE(list(shade_, {}));
  EXPECT_EQ(fake_.tokens_issued(), 2u);  // 100 s left: renewed first

  // An "exp" of 0 counts as three minutes from now.
  fake_.set_token_expiry("0");
  ShadeBackend shortlived;
  ASSERT_EQ(connect(shortlived, site_, key_), CommandResult::Ok);
  EXPECT_EQ(shortlived.token_expiry(), std::stoll(now_plus(180)));

  // A 401 renews once and sends again; a second 401 fails.
  fake_.set_token_expiry(now_plus(3600));
  ASSERT_EQ(connect_drive(), CommandResult::Ok);
  // Taken after the new sign-in, which fetches a token of its own, so the checks below count
  // renewals alone.
  const std::size_t before = fake_.tokens_issued();
  fake_.revoke_tokens();
  ASSERT_TRUE(list(shade_, {}));
  EXPECT_EQ(fake_.tokens_issued(), before + 1);
  // The first 401 causes a renewal and a second try, which takes the second scripted 401. That
  // adds one token, giving before + 2, and the listing ends there instead of renewing again.
  fake_.service().script("GET", "/drive%207/fs/listdir",
                         {FakeResponse::text(401, "no"), FakeResponse::text(401, "no")});
  EXPECT_EQ(list(shade_, {}).error(), CommandResult::FailedFinal);
  EXPECT_EQ(fake_.tokens_issued(), before + 2);
}

TEST_F(ShadeTest, ListingsReadTheFoldersItemsByPath) {
  const std::string docs = fake_.store().make_folders("/Docs/sub");
  fake_.store().put_file("/Docs/a b.txt", "12345");
  ASSERT_EQ(connect_drive(), CommandResult::Ok);
  auto listed = list(shade_, {}, "/Docs");
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  // The prefix puts the kind into the compared text, so a folder read as a file fails the check
  // too.
  for (const auto& e : listed->entries) names.push_back((e.is_dir ? "d " : "f ") + e.name);
  EXPECT_THAT(names, ElementsAre("f a b.txt", "d sub"));
  EXPECT_EQ(listed->entries[0].size, 5u);
  EXPECT_TRUE(listed->entries[0].mtime);
  EXPECT_EQ(calls("GET", "fs/listdir").back().query, "path=Docs");
  EXPECT_TRUE(logged("Listed /Docs"));
  // A listing that succeeds moves the home path to the folder it showed.
  EXPECT_EQ(shade_.home_path(), unix_path({"Docs"}));
  ASSERT_TRUE(list(shade_, {"Docs", "sub"}));
  EXPECT_EQ(calls("GET", "fs/listdir").back().query, "path=Docs%2Fsub");
  ASSERT_TRUE(list(shade_, {}));
  EXPECT_EQ(calls("GET", "fs/listdir").back().query, "path=");

  // Drafts and unusable names stay out; ".." never lists.
  fake_.service().script(
      "GET", "/drive%207/fs/listdir",
      {FakeResponse::json(
          R"([{"path":"x/..","type":"tree"},{"path":"ok","type":"file","size":1},)"
          R"({"path":"d","type":"file","draft":true},{"path":"a\u0001b","type":"file"}])")});
  forget();
  auto hostile = list(shade_, {});
  ASSERT_TRUE(hostile);
  ASSERT_EQ(hostile->entries.size(), 1u);
  EXPECT_EQ(hostile->entries[0].name, "ok");
  // Four elements arrive and one is listed. The ".." and the name with a control character are
  // counted as skipped; the draft was already left out when the reply was read and isn't counted.
  EXPECT_THAT(lines(), ::testing::Contains(HasSubstr("Skipped 2 entries")));

  // A missing folder or an unreadable reply is a plain failure, while a 403 is final and passes on
  // the server's own text.
  const struct {
    FakeResponse reply;
    std::string line;
    CommandResult result;
  } failures[] = {
      {FakeResponse::text(404, "no"), "This folder doesn't exist.", CommandResult::Failed},
      {FakeResponse::json(R"({"path":"a"})"), "Shade sent a folder listing that can't be read.",
       CommandResult::Failed},
      {FakeResponse::text(403, "denied"), "The server returned 403 Forbidden: denied",
       CommandResult::FailedFinal},
  };
  for (const auto& f : failures) {
    fake_.service().script("GET", "/drive%207/fs/listdir", {f.reply});
    forget();
    EXPECT_EQ(list(shade_, {"Docs"}).error(), f.result) << f.line;
    EXPECT_TRUE(logged_error(f.line)) << f.line;
  }
  // The root was the last folder listed with success. Had one of the failed listings moved the
  // home path, this would be Docs.
  EXPECT_EQ(shade_.home_path(), unix_path({}));

  // Four busy replies use up the tries; a further try would reach the fake's real listing and
  // succeed. Running out of tries also drops the connection, unlike the failures above.
  fake_.service().script("GET", "/drive%207/fs/listdir",
                         std::vector<FakeResponse>(4, FakeResponse::text(503, "busy")));
  EXPECT_EQ(list(shade_, {}).error(), CommandResult::TimedOut);
  EXPECT_FALSE(shade_.is_connected());
}

TEST_F(ShadeTest, FoldersAreMadePrefixByPrefixAndRemovedOnlyWhenEmpty) {
  fake_.store().make_folders("/a");
  fake_.store().put_file("/f", "file");
  ASSERT_EQ(connect_drive(), CommandResult::Ok);
  fake_.service().clear();
  // The root always exists, so making it succeeds without asking the server.
  EXPECT_EQ(mkdir(shade_, {}), CommandResult::Ok);
  EXPECT_EQ(fake_.service().request_count(), 0u);
  ASSERT_EQ(mkdir(shade_, {"a", "b", "c"}), CommandResult::Ok);
  const auto made = calls("POST", "fs/mkdir");
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(made[0].query, "path=a");
  EXPECT_EQ(made[2].query, "path=a%2Fb%2Fc");
  EXPECT_TRUE(fake_.store().resolve("/a/b/c"));
  // Every level is asked for by its mkdir, none listed first: only the taken "a" sends the
  // listing of its parent.
  const auto listed = calls("GET", "fs/listdir");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].query, "path=");

  // A taken name is "already there" only when the parent lists a folder of that name.
  fake_.service().script("POST", "/drive%207/fs/mkdir", {FakeResponse::text(422, "exists")});
  EXPECT_EQ(mkdir(shade_, {"a"}), CommandResult::Ok);
  forget();
  // The name "f" is taken by a file, so the parent's listing shows no folder to go on from and "g"
  // is never reached.
  EXPECT_EQ(mkdir(shade_, {"f", "g"}), CommandResult::Failed);
  EXPECT_TRUE(logged_error("A file named f already exists"));

  // Both texts lead to the root when resolved from the root: ".." can't climb above it.
  for (const std::string text : {"/", ".."}) {
    forget();
    EXPECT_EQ(rmdir(shade_, {}, text), CommandResult::Failed) << text;
    EXPECT_TRUE(logged_error("The root folder can't be removed."));
  }
  forget();
  EXPECT_EQ(rmdir(shade_, {}, "a"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("The folder isn't empty."));
  EXPECT_TRUE(fake_.store().resolve("/a"));
  // A draft is something in the folder too, though the listing shows none.
  fake_.service().script("GET", "/drive%207/fs/listdir",
                         {FakeResponse::json(R"([{"path":"a/b/d","type":"file","draft":true}])")});
  forget();
  EXPECT_EQ(rmdir(shade_, {"a"}, "b"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("The folder isn't empty."));
  // The refusals so far were decided from the listing, with no delete sent. That order matters,
  // since the listing is what shows whether anything would be lost.
  EXPECT_TRUE(calls("POST", "fs/delete").empty());
  ASSERT_EQ(rmdir(shade_, {"a", "b"}, "c"), CommandResult::Ok);
  EXPECT_FALSE(fake_.store().resolve("/a/b/c"));
  EXPECT_EQ(calls("POST", "fs/delete").back().query, "path=a%2Fb%2Fc");
  forget();
  EXPECT_EQ(rmdir(shade_, {}, "gone"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("This folder doesn't exist."));
}

TEST_F(ShadeTest, DeletesGoOnAfterAFailureWhichStaysTheResult) {
  fake_.store().put_file("/d/b", "1");
  fake_.store().put_file("/d/c", "1");
  ASSERT_EQ(connect_drive(), CommandResult::Ok);
  EXPECT_EQ(remove(shade_, {"d"}, {}), CommandResult::Ok);
  forget();
  // The first name is missing, the others are deleted: the failure is the result.
  EXPECT_EQ(remove(shade_, {"d"}, {"a", "b", "c"}), CommandResult::Failed);
  EXPECT_TRUE(logged("Deleting /d/a"));
  EXPECT_FALSE(fake_.store().resolve("/d/b"));
  EXPECT_FALSE(fake_.store().resolve("/d/c"));

  fake_.store().put_file("/e/a", "1");
  fake_.store().put_file("/e/b", "1");
  // The first 401 renews the token and the second ends the whole run, so "b" is never tried. A
  // missing name, as above, lets the remaining deletes go on.
  fake_.service().script("POST", "/drive%207/fs/delete",
                         {FakeResponse::text(401, "no"), FakeResponse::text(401, "no")});
  EXPECT_EQ(remove(shade_, {"e"}, {"a", "b"}), CommandResult::FailedFinal);
  EXPECT_TRUE(fake_.store().resolve("/e/b"));
  fake_.service().script("POST", "/drive%207/fs/delete",
                         std::vector<FakeResponse>(4, FakeResponse::text(502, "busy")));
  EXPECT_EQ(remove(shade_, {"e"}, {"a", "b"}), CommandResult::TimedOut);
  EXPECT_TRUE(fake_.store().resolve("/e/b"));
  EXPECT_FALSE(shade_.is_connected());
}

TEST_F(ShadeTest, RenamesMoveByPathAndNeverReplace) {
  fake_.store().put_file("/a/x.txt", "x");
  fake_.store().make_folders("/b");
  fake_.store().put_file("/b/taken", "keep");
  ASSERT_EQ(connect_drive(), CommandResult::Ok);
  ASSERT_EQ(rename(shade_, {"a"}, "x.txt", {"b"}, "y.txt"), CommandResult::Ok);
  // The target is sent twice, as "path" and as "to", with the source in "from".
  EXPECT_EQ(calls("POST", "fs/move").back().query, "path=b%2Fy.txt&from=a%2Fx.txt&to=b%2Fy.txt");
  EXPECT_EQ(fake_.store().file_bytes("/b/y.txt"), "x");

  forget();
  EXPECT_EQ(rename(shade_, {"b"}, "y.txt", {"b"}, "taken"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("/b/taken already exists."));
  EXPECT_EQ(fake_.store().file_bytes("/b/taken"), "keep");
  // Still the one move from before: the taken name was noticed without sending a move, so the
  // existing file was never at risk.
  EXPECT_EQ(calls("POST", "fs/move").size(), 1u);

  fake_.service().clear();
  EXPECT_EQ(rename(shade_, {"b"}, "y.txt", {"b"}, "y.txt"), CommandResult::Ok);
  EXPECT_EQ(fake_.service().request_count(), 0u);
}

TEST_F(ShadeTest, FilesMakeTheRoundTripThroughPartLinks) {
  ASSERT_EQ(connect_drive(), CommandResult::Ok);
  // The sizes start at 0 and the last one needs four parts of 5 MiB or less. In transfer(), true
  // uploads and false downloads; the copy goes to another file so that the hashes compare two
  // separate files.
  for (const std::uint64_t size : round_trip_sizes(5 * kMiB)) {
    const auto source = local_file(fmt::format("s{}", size), size, size + 1);
    const std::string name = fmt::format("f{}", size);
    ASSERT_EQ(transfer(shade_, source, {}, name, true), CommandResult::Ok) << size;
    const auto back = local_ / fmt::format("b{}", size);
    ASSERT_EQ(transfer(shade_, back, {}, name, false), CommandResult::Ok) << size;
    EXPECT_EQ(test::sha256_of_file(back), test::sha256_of_file(source)) << size;
  }
  const auto uploads = fake_.uploads();
  ASSERT_EQ(uploads.size(), 6u);
  // An empty file also goes through a multipart upload, completed with no parts at all.
  EXPECT_EQ(uploads[0].completion, R"({"parts":[]})");
  EXPECT_TRUE(uploads[0].parts.empty());
  EXPECT_EQ(uploads[5].parts.size(), 4u);
  EXPECT_EQ(uploads[5].part_size, 5 * kMiB);
  EXPECT_EQ(calls("POST", "upload/multipart").front().body,
            fmt::format(R"({{"partSize":{},"path":"f0"}})", 5 * kMiB));
  // The token travels percent-encoded in the query. The first request for a part link comes from
  // the second upload, as the empty file has no parts.
  EXPECT_EQ(calls("POST", "upload/multipart/part/").front().query, "token=up%202");
  EXPECT_TRUE(logged("Transfer complete"));

  // Parts accepted without an ETag are completed with empty ones.
  fake_.omit_etags(true);
  const auto small = local_file("small", 10, 3);
  // Part numbers start at 1, and the missing ETag is sent as an empty string rather than left out.
  ASSERT_EQ(transfer(shade_, small, {}, "small", true), CommandResult::Ok);
  EXPECT_EQ(fake_.uploads().back().completion, R"({"parts":[{"ETag":"","PartNumber":1}]})");
}

TEST_F(ShadeTest, DownloadsFollowTheLinkAndResume) {
  const std::string content(300, 'q');
  fake_.store().put_file("/f", content);
  ASSERT_EQ(connect_drive(), CommandResult::Ok);
  const auto target = local_ / "f";
  test::write_partial_download(target, content.substr(0, 100));
  ASSERT_EQ(transfer(shade_, target, {}, "f", false, true), CommandResult::Ok);
  // The range is checked at the storage, not at the drive, because the drive just hands out the
  // link. With 100 of 300 bytes present, the request starts at offset 100.
  EXPECT_EQ(fake_.storage().requests().back().header("Range"), "bytes=100-");
  EXPECT_EQ(bytes_of(target), content);

  // A link that ignores the range, and a download answered with the content at once, restart.
  for (const bool direct : {false, true}) {
    fake_.ignore_ranges(!direct);
    fake_.serve_content_directly(direct);
    // Three bytes are already there. If the whole content were appended instead of replacing them,
    // the file would have 303 bytes and the comparison would fail.
    test::write_partial_download(target, "qqq");
    forget();
    ASSERT_EQ(transfer(shade_, target, {}, "f", false, true), CommandResult::Ok) << direct;
    EXPECT_EQ(bytes_of(target), content) << direct;
    EXPECT_TRUE(
        logged("The server ignored the resume request, so the whole file is being "
               "downloaded"))
        << direct;
  }
  // Has to be switched off again, or the link check at the end of this test would get the content
  // without ever following a link.
  fake_.serve_content_directly(false);

  // A local copy of the known size asks for nothing.
  test::mark_partial_download(target);
  fake_.service().clear();
  forget();
  ASSERT_EQ(transfer(shade_, target, {}, "f", false, true, content.size()), CommandResult::Ok);
  EXPECT_TRUE(logged("The local copy is already complete"));
  EXPECT_EQ(fake_.service().request_count(), 0u);

  forget();
  EXPECT_EQ(transfer(shade_, local_ / "g", {}, "missing", false), CommandResult::Failed);
  EXPECT_TRUE(logged_error("File /missing not found"));
  fake_.set_link_base("ftp://127.0.0.1:1");
  forget();
  EXPECT_EQ(transfer(shade_, local_ / "g", {}, "f", false), CommandResult::Failed);
  EXPECT_TRUE(logged_error("Shade sent a download link that isn't secure, so it wasn't used."));
}

TEST_F(ShadeTest, AFailedOrCancelledUploadIsAborted) {
  ASSERT_EQ(connect_drive(), CommandResult::Ok);
  const auto source = local_file("s", 12 * kMiB, 9);
  // The 12 MiB are sent as 5, 5 and 2. The first part is accepted and the second refused, so the
  // upload fails with one part already stored and must be aborted.
  fake_.storage().script("PUT", "/part/",
                         {FakeResponse::json("{}"), FakeResponse::text(400, "bad")});
  EXPECT_EQ(transfer(shade_, source, {}, "s", true), CommandResult::Failed);
  EXPECT_TRUE(aborted_eventually());
  EXPECT_FALSE(fake_.uploads().back().completed);
  EXPECT_FALSE(fake_.store().resolve("/s"));

  // The link is refused after the upload was begun on the drive, so there is something to abort
  // although no part was sent.
  fake_.set_link_base("ftp://127.0.0.1:1");
  forget();
  EXPECT_EQ(transfer(shade_, source, {}, "s", true), CommandResult::Failed);
  EXPECT_TRUE(logged_error("Shade sent an upload link that isn't secure, so it wasn't used."));
  EXPECT_TRUE(aborted_eventually());

  fake_.set_link_base(fake_.storage().base_url());
  auto slow = FakeResponse::json("{}");
  // The second part's answer is held back for five seconds, so the cancel arrives while that part
  // is under way and not after the upload has finished.
  slow.head_delay = 5s;
  fake_.storage().script("PUT", "/part/", {FakeResponse::json("{}"), std::move(slow)});
  // Counted from here: the storage already holds the first upload's two parts, and a cancel
  // before this upload has its token leaves nothing to abort.
  const std::size_t earlier = fake_.storage().request_count();
  // Fires once two more requests have reached the storage, which means the slow part has been
  // sent. The result is kept in a variable so that it lives through the transfer below.
  auto cancel =
      cancel_once([this, earlier] { return fake_.storage().request_count() >= earlier + 2; }, 20ms);
  EXPECT_EQ(transfer(shade_, source, {}, "s", true), CommandResult::Cancelled);
  EXPECT_TRUE(aborted_eventually());
  EXPECT_FALSE(fake_.store().resolve("/s"));
}

TEST_F(ShadeTest, PermissionsAndRawCommandsAreRefused) {
  EXPECT_EQ(run(shade_.chmod(ctx(), unix_path({}), "a", "644")), CommandResult::Unsupported);
  EXPECT_TRUE(logged_error("Shade has no file permissions to change."));
  EXPECT_EQ(run(shade_.raw_command(ctx(), "x")), CommandResult::Unsupported);
  EXPECT_TRUE(logged_error("Shade can't take raw commands."));
  // The flag is the direction, as in transfer(): downloads can resume, uploads start over.
  EXPECT_TRUE(shade_.can_resume(false));
  EXPECT_FALSE(shade_.can_resume(true));
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
