// The Filen backend against a Filen account written from the API's behaviour (no Filen server
// runs here; support/fake_filen.hpp): sign-in of both auth versions, with and without a
// two-factor code or an exported API key, listings whose names and details arrive encrypted,
// paths through the folder cache, folder and file operations, renames and moves, and transfers
// whose chunks the fake opens with its own ciphers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/protocol.hpp"
#include "engine/cloud/filen/backend.hpp"
#include "engine/cloud/services.hpp"
#include "engine/factory.hpp"
#include "prompted_fixture.hpp"
#include "support/fake_filen.hpp"
#include "support/partial_download.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using filen::FilenBackend;
using nlohmann::json;
using test::FakeFilen;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds an absolute path by putting the segments under the Unix root, so {"a", "b"} stands for
// /a/b and an empty vector for the root folder itself.
core::ServerPath filen_path(std::vector<std::string> segments) {
  core::ServerPath out = core::server_path_root(core::ServerType::Unix);
  out.segments = std::move(segments);
  return out;
}

// Fixture that pairs one fake account with one backend. The helpers run a backend coroutine to its
// end and hand back its result, so a test reads as a sequence of blocking calls followed by checks
// on what the fake received, what it now stores and what was logged.
class FilenTest : public PromptedCloudTest {
 protected:
  // A fresh account and backend of that auth version.
  void account(int version) {
    // Fake and backend are replaced together, so no folder, recorded request or session of the
    // previous account carries over. Anything set up on the old fake is gone, which is why tests
    // call this before they add folders or change keys.
    fake_ = std::make_unique<FakeFilen>(version);
    filen_ = std::make_unique<FilenBackend>();
  }
  // Describes the current fake as a server entry. The port is read from fake_ on each call, so a
  // site made before account() would still point at the old fake. An empty API key leaves the
  // setting out, while a key of spaces is written as it stands and left to the backend to judge.
  core::Server site(std::string api_key = "") {
    core::Server server;
    server.protocol = core::kProtocolFilen;
    server.host = "http://127.0.0.1";
    server.port = fake_->port();
    if (!api_key.empty()) core::server_set_extra_setting(server, "api_key", api_key);
    if (hard_delete_) core::server_set_extra_setting(server, "hard_delete", *hard_delete_);
    return server;
  }
  // Signs in with the fake's own email address and password unless a test passes others. The site
  // is a temporary that lives until run() returns; the backend's coroutine keeps a reference to
  // it, so the two must stay in one statement. Calling this on a backend that is already signed in
  // is allowed, and several tests do so.
  CommandResult connect(std::string user = FakeFilen::kEmail, std::string api_key = "",
                        std::string password = FakeFilen::kPassword) {
    core::Credentials credentials;
    credentials.logon_type = core::LogonType::Password;
    credentials.user = std::move(user);
    credentials.password = std::move(password);
    return run(filen_->connect(ctx(), site(std::move(api_key)), credentials));
  }
  // A failed listing comes back as a value without entries whose error() holds the CommandResult,
  // so callers check has_value() before they touch the entries.
  ListResult list(std::vector<std::string> segments) {
    return run(filen_->list(ctx(), filen_path(std::move(segments)), "", false, false, false));
  }
  // Serves both directions: upload selects whether the local path is the source or the target, and
  // the remote side is always given as a folder plus a name. Resume is off unless asked for.
  CommandResult transfer(const std::filesystem::path& local, std::vector<std::string> folder,
                         std::string name, bool upload, bool resume = false) {
    TransferRequest request;
    request.local_path = local.string();
    request.remote_dir = filen_path(std::move(folder));
    request.remote_name = std::move(name);
    request.settings.upload = upload;
    request.settings.resume = resume;
    request.partial_mark = test::kDownloadMark;
    return run(filen_->transfer(ctx(), request));
  }
  CommandResult rename(std::vector<std::string> from, std::string from_name,
                       std::vector<std::string> to, std::string to_name) {
    return run(filen_->rename(ctx(), filen_path(std::move(from)), from_name,
                              filen_path(std::move(to)), to_name));
  }
  // "METHOD /path" of every request since the last clear.
  std::vector<std::string> sent() {
    // Keeps the order of arrival, so an ElementsAre on the result checks the sequence of calls and
    // also that nothing else was sent.
    std::vector<std::string> out;
    for (const auto& request : fake_->service().requests()) {
      out.push_back(request.method + " " + request.path);
    }
    return out;
  }
  // Matches the whole path, not a prefix: "/v3/upload" doesn't count requests to "/v3/upload/done"
  // or "/v3/upload/empty". The method isn't compared. Tests that index the result rely on at least
  // one match.
  std::vector<RecordedRequest> requests_to(std::string_view target) {
    std::vector<RecordedRequest> out;
    for (auto& request : fake_->service().requests()) {
      if (request.path == target) out.push_back(std::move(request));
    }
    return out;
  }
  // Resets both records a test checks against: the requests the fake received and the lines logged
  // so far. Folders, files and the session stay as they are, so the next checks see just the
  // effects of the next command.
  void clear() {
    fake_->service().clear();
    forget();
  }
  // A failed listing gives an empty vector instead of reading entries that aren't there, so a
  // matcher on the names reports a plain mismatch.
  std::vector<std::string> names(const ListResult& listing) {
    std::vector<std::string> out;
    if (listing) {
      for (const auto& entry : listing->entries) out.push_back(entry.name);
    }
    return out;
  }

  // Tests that never call account() start with this version 2 account. Members are destroyed in
  // reverse order, so the backend goes before the fake server it talks to; keep this declaration
  // above filen_.
  std::unique_ptr<FakeFilen> fake_ = std::make_unique<FakeFilen>(2);
  std::unique_ptr<FilenBackend> filen_ = std::make_unique<FilenBackend>();
  // Unset leaves the setting out of the site altogether. It reaches the backend through site()
  // alone, so a change takes effect with the next connect() and not on a session that is already
  // open.
  std::optional<std::string> hard_delete_;
  test::TempDir local_;
};

TEST_F(FilenTest, TheProtocolBuildsTheBackend) {
  register_cloud_services();
  // A dynamic_cast of a null pointer is null as well, so this fails both when no backend is made
  // and when one of another type is. The temporary owner lives until the end of the statement,
  // long enough for the comparison.
  EXPECT_NE(dynamic_cast<FilenBackend*>(make_backend(core::kProtocolFilen).get()), nullptr);
}

// --- Sign-in ------------------------------------------------------------------------------

TEST_F(FilenTest, AccountsOfBothAuthVersionsSignIn) {
  for (const int version : {2, 3}) {
    SCOPED_TRACE(version);
    account(version);
    forget();
    // The blanks around the address must be dropped: the line logged after sign-in shows it
    // without them.
    ASSERT_EQ(connect("  ada@example.com \t"), CommandResult::Ok);
    EXPECT_TRUE(logged(fmt::format("Opening a connection to 127.0.0.1:{}\u2026", fake_->port())));
    EXPECT_TRUE(logged("Signed in as ada@example.com"));
    // The two auth versions differ in where the keys come from; the other four requests and their
    // order are the same. The list is strict, so an additional request during sign-in fails the
    // test.
    const std::string keys = version == 3 ? "GET /v3/user/dek" : "POST /v3/user/masterKeys";
    EXPECT_THAT(sent(), ElementsAre("POST /v3/auth/info", "POST /v3/login", keys,
                                    "GET /v3/user/keyPair/info", "GET /v3/user/baseFolder"));
    const auto login = requests_to("/v3/login");
    // The login can't carry a token because it is the call that yields one; the later requests
    // send it as a bearer header. With no code asked for, the twoFactorCode member is still
    // present and holds the placeholder XXXXXX.
    EXPECT_FALSE(login[0].has_header("Authorization"));
    EXPECT_EQ(json::parse(login[0].body)["twoFactorCode"], "XXXXXX");
    EXPECT_EQ(requests_to("/v3/user/baseFolder")[0].header("Authorization"),
              std::string("Bearer ") + FakeFilen::kApiKey);
    EXPECT_TRUE(filen_->is_connected());
    EXPECT_EQ(filen_->keys().auth_version, static_cast<std::uint64_t>(version));
    // This key is what the search index needs. It is present here because the account's private
    // key can be read; a later test covers the sign-in that goes on without it.
    EXPECT_TRUE(filen_->keys().hmac_key.has_value());
    if (version == 2) {
      // The password's key, then the account's other one (the first is not added twice).
      ASSERT_EQ(filen_->keys().master_keys.size(), 2u);
      EXPECT_EQ(filen_->keys().master_keys[1].key_text.view(), fake_->second_master_key());
    } else {
      EXPECT_EQ(crypto::text_of(*filen_->keys().dek), fake_->dek());
    }
  }
}

// The first login goes out with the placeholder and is refused, which triggers the prompt. A typed
// code leads to a second login, so the counts are 2 for a right or wrong code and 1 when the
// prompt is closed. A wrong code isn't asked for again: there is one prompt in each case.
TEST_F(FilenTest, TheTwoFactorCodeIsAskedOnceWhenFilenWantsIt) {
  fake_->set_two_factor("123456");
  struct Case {
    std::optional<std::string> typed;
    CommandResult result;
    std::size_t logins;
  };
  const Case cases[] = {
      {" 123456\t", CommandResult::Ok, 2},
      {std::nullopt, CommandResult::Cancelled, 1},
      {"654321", CommandResult::FailedFinal, 2},
  };
  // The cases share one backend, and the first leaves it signed in. The cancelled and refused
  // cases therefore also show that a new connect() ends the earlier session, since is_connected()
  // must be false after them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed.value_or("closed"));
    clear();
    answer_with({c.typed});
    EXPECT_EQ(connect(), c.result);
    EXPECT_EQ(prompts().size(), 1u);
    EXPECT_TRUE(prompts()[0].instruction.starts_with("Your Filen account uses two-factor"));
    const auto logins = requests_to("/v3/login");
    ASSERT_EQ(logins.size(), c.logins);
    if (c.result == CommandResult::Ok) {
      EXPECT_EQ(json::parse(logins[1].body)["twoFactorCode"], "123456");
    }
    if (c.result == CommandResult::Cancelled) {
      // Closing the prompt is the user's own choice, so it gives Cancelled without an error line.
      EXPECT_TRUE(errors().empty());
    }
    if (c.result == CommandResult::FailedFinal) {
      EXPECT_THAT(errors(), Contains("Filen didn't accept the email address, password or code: "
                                     "Invalid Two Factor Authentication code"));
    }
    EXPECT_EQ(filen_->is_connected(), c.result == CommandResult::Ok);
  }
}

TEST_F(FilenTest, AnExportedApiKeySignsInWithoutALogin) {
  // The account wants a code, so a sign-in that went through the login would have to prompt. No
  // login request and no prompt show that the exported key took its place. The blanks around the
  // key are dropped first.
  fake_->set_two_factor("123456");
  ASSERT_EQ(connect(FakeFilen::kEmail, std::string(" ") + FakeFilen::kExportedApiKey + " "),
            CommandResult::Ok);
  EXPECT_TRUE(requests_to("/v3/login").empty());
  EXPECT_TRUE(prompts().empty());
  // The password still unlocks the keys.
  clear();
  EXPECT_EQ(connect(FakeFilen::kEmail, FakeFilen::kExportedApiKey, "wrong"),
            CommandResult::FailedFinal);
  EXPECT_THAT(errors(), Contains("Couldn't decrypt your Filen keys. Check the password."));
  // A key of spaces counts as none.
  clear();
  answer_with({"123456"});
  EXPECT_EQ(connect(FakeFilen::kEmail, "   "), CommandResult::Ok);
  // Two logins, one with the placeholder and one with the typed code, show that the blank key led
  // back to the ordinary password sign-in.
  EXPECT_EQ(requests_to("/v3/login").size(), 2u);
}

TEST_F(FilenTest, RefusedSignInsSayWhy) {
  struct Case {
    const char* name;
    int version;
    // Empty for the cases that use the account as it is. Calling an empty std::function throws,
    // hence the check before the call below.
    std::function<void(FakeFilen&)> setup;
    std::string user, password;
    CommandResult result;
    std::string line;
  };
  // The result matters as much as the text: an unusable root folder gives Failed, while wrong
  // credentials, an unsupported account and unreadable keys give FailedFinal. Both root cases use
  // an id the backend must not accept, one for its content and one for its length of 129
  // characters.
  const Case cases[] = {
      {"wrong password", 2, nullptr, FakeFilen::kEmail, "nope", CommandResult::FailedFinal,
       "Filen didn't accept the email address, password or code: Email address or password is "
       "wrong"},
      {"no user", 2, nullptr, " ", FakeFilen::kPassword, CommandResult::FailedFinal,
       "Enter the email address of your Filen account"},
      {"old account", 1, nullptr, FakeFilen::kEmail, FakeFilen::kPassword,
       CommandResult::FailedFinal,
       "Filen accounts of auth version 1 aren't supported. Changing your password in Filen's app "
       "upgrades the account."},
      {"bad root", 2, [](FakeFilen& f) { f.set_root_uuid(".."); }, FakeFilen::kEmail,
       FakeFilen::kPassword, CommandResult::Failed, "Filen sent no root folder"},
      {"long root", 3, [](FakeFilen& f) { f.set_root_uuid(std::string(129, 'r')); },
       FakeFilen::kEmail, FakeFilen::kPassword, CommandResult::Failed, "Filen sent no root folder"},
      {"unreadable private key, version 3", 3,
       [](FakeFilen& f) { f.set_private_key(f.seal("not base64!", FakeFilen::Form::V3)); },
       FakeFilen::kEmail, FakeFilen::kPassword, CommandResult::FailedFinal,
       "Couldn't decrypt your Filen keys. Check the password."},
      {"key refused later", 2,
       [](FakeFilen& f) {
         // The login itself succeeds here and a later request of the same sign-in answers 401.
         // That must still end as a refused sign-in and leave the backend disconnected.
         f.service().script("GET", "/v3/user/keyPair/info",
                            {FakeResponse::json(R"({"status":false,"message":"expired"})", 401)});
       },
       FakeFilen::kEmail, FakeFilen::kPassword, CommandResult::FailedFinal,
       "Filen didn't accept the sign-in: expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    account(c.version);
    forget();
    // Runs after account(), which puts a new fake in place; changes made earlier would be lost
    // with the old one.
    if (c.setup) c.setup(*fake_);
    EXPECT_EQ(connect(c.user, "", c.password), c.result);
    EXPECT_THAT(errors(), Contains(c.line));
    EXPECT_FALSE(filen_->is_connected());
  }
  // A blank user name sends nothing.
  account(2);
  EXPECT_EQ(connect(" "), CommandResult::FailedFinal);
  EXPECT_EQ(fake_->service().request_count(), 0u);
}

// In version 2 an unreadable private key costs the account its search index but not the sign-in:
// hmac_key stays empty and mkdir succeeds without registering the name. The same fault in version
// 3 ends the sign-in, as the table in RefusedSignInsSayWhy expects.
TEST_F(FilenTest, AnOlderAccountWithoutAReadablePrivateKeySignsInWithoutSearchIndex) {
  fake_->set_private_key(fake_->seal("bm90IGEga2V5", FakeFilen::Form::V2));
  ASSERT_EQ(connect(), CommandResult::Ok);
  EXPECT_FALSE(filen_->keys().hmac_key.has_value());
  EXPECT_THAT(lines(), Contains("6 Couldn't read the account's private key; new items won't be "
                                "added to the search index"));
  // New items are not registered in the search index.
  ASSERT_EQ(run(filen_->mkdir(ctx(), filen_path({"New"}))), CommandResult::Ok);
  EXPECT_TRUE(requests_to("/v3/search/add").empty());
}

// While one session derives a version-3 key on the blocking pool, another session on the same
// worker thread lists its folder.
TEST_F(FilenTest, AListingRunsWhileAnotherSessionDerivesItsKey) {
  account(3);
  // The second account has a server of its own, so its requests don't mix with those of the
  // sign-in under test. That keeps the later check for a login request on fake_ unambiguous.
  FakeFilen other(2);
  other.add_folder(other.root(), "Shared");
  // One worker thread is the point of the test. If the key were derived on that thread, the
  // listing could not start before the derivation had ended.
  EngineRuntime single(1);
  FilenBackend lister;
  core::Server lister_site = site();
  lister_site.port = other.port();
  core::Credentials credentials;
  credentials.user = FakeFilen::kEmail;
  credentials.password = FakeFilen::kPassword;
  CommandContext on_single = ctx();
  // The copied context is pointed at this runtime's own blocking pool, so the derivation leaves
  // the single worker free.
  on_single.blocking = single.handle()->blocking;
  // Starts a coroutine on a new strand of the single-thread runtime and returns a future for its
  // result. Two sessions thus have separate strands but share the thread. Calling get() on the
  // future also rethrows what the coroutine threw.
  const auto spawn = [&](auto task) {
    return asio::co_spawn(*single.handle()->make_strand(), std::move(task), asio::use_future);
  };
  // The lister signs in beforehand, so that a listing is all that has to fit into the time of the
  // other session's derivation.
  ASSERT_EQ(spawn(lister.connect(on_single, lister_site, credentials)).get(), CommandResult::Ok);
  other.service().clear();

  // Named: the coroutine keeps a reference to it until it ends.
  const core::Server filen_site = site();
  auto signing_in = spawn(filen_->connect(on_single, filen_site, credentials));
  ASSERT_TRUE(fake_->service().wait_requests(1, 10s));  // the auth info: the derivation follows
  // The path is a temporary, and get() in the same statement keeps it alive until the listing has
  // ended. Splitting the two would need a named path, as with filen_site.
  auto listed = spawn(lister.list(on_single, filen_path({}), "", false, false, false)).get();
  ASSERT_TRUE(listed.has_value());
  EXPECT_THAT(names(listed), ElementsAre("Shared"));
  // The listing was answered before the other sign-in got as far as its login.
  EXPECT_TRUE(requests_to("/v3/login").empty());
  EXPECT_EQ(signing_in.get(), CommandResult::Ok);
}

// --- Listings and paths -------------------------------------------------------------------

TEST_F(FilenTest, ListingsDecryptNamesSizesAndTimes) {
  const std::string docs = fake_->add_folder(fake_->root(), "Docs");
  fake_->add_file(fake_->root(), "a.txt", "hello");
  // The same moment is written once in seconds and once in milliseconds, 1700000000 and
  // 1700000000000, and both must come out as one mtime. The two items are also sealed in different
  // forms, so the listing has to open each of them.
  const auto seconds =
      fake_->seal(R"({"name":"seconds.txt","size":3,"key":"k","lastModified":1700000000})",
                  FakeFilen::Form::V2Second);
  const auto millis =
      fake_->seal(R"({"name":"millis.txt","size":4,"key":"k","lastModified":1700000000000})",
                  FakeFilen::Form::Salted);
  fake_->add_raw_item(fake_->root(), false,
                      {{"uuid", "s1"}, {"metadata", seconds}, {"version", 2}});
  fake_->add_raw_item(fake_->root(), false, {{"uuid", "s2"}, {"metadata", millis}, {"version", 2}});
  // This metadata opens with none of the account's keys. It is left out of the entries and counted
  // apart from names that open but can't be used: 1 here against 3 from the loop below.
  fake_->add_raw_item(fake_->root(), false,
                      {{"uuid", "s3"}, {"metadata", "002nottherightkeyAAAA"}});
  // These names decrypt properly but can't stand for one path segment: a slash, the parent folder
  // and a NUL byte. The length 5 is needed for the last one, because without it the string would
  // end at the NUL and become the usable name "nul".
  for (const std::string& name :
       {std::string("a/b"), std::string(".."), std::string("nul\0x", 5)}) {
    fake_->add_raw_item(
        fake_->root(), true,
        {{"uuid", "h"}, {"name", fake_->seal(json{{"name", name}}.dump(), FakeFilen::Form::V2)}});
  }
  ASSERT_EQ(connect(), CommandResult::Ok);
  clear();
  const auto listing = list({});
  ASSERT_TRUE(listing.has_value());
  // One request is enough, since the root folder's id is already known from the sign-in.
  EXPECT_THAT(sent(), ElementsAre("POST /v3/dir/content"));
  EXPECT_EQ(json::parse(requests_to("/v3/dir/content")[0].body)["uuid"], fake_->root());
  // The entries keep the order in which the fake holds them: seconds.txt comes before millis.txt,
  // so they aren't sorted by name.
  EXPECT_THAT(names(listing), ElementsAre("Docs", "a.txt", "seconds.txt", "millis.txt"));
  EXPECT_TRUE(listing->entries[0].is_dir);
  EXPECT_EQ(listing->entries[1].size, 5u);
  EXPECT_EQ(listing->entries[2].mtime, listing->entries[3].mtime);
  EXPECT_EQ(listing->entries[2].mtime, core::FileTime(std::chrono::seconds(1'700'000'000)));
  EXPECT_THAT(lines(), Contains("6 Skipped 1 items that couldn't be decrypted"));
  EXPECT_THAT(errors(), Contains(HasSubstr("Skipped 3 entries whose names cannot be used")));
  EXPECT_EQ(filen_->home_path(), filen_path({}));
  run(filen_->disconnect(ctx()));
  // The home path belongs to the session: it is the root while signed in and has no value after
  // disconnect.
  EXPECT_FALSE(filen_->home_path().has_value());
  (void)docs;
}

TEST_F(FilenTest, PathsResolveThroughTheFolderCache) {
  const std::string a = fake_->add_folder(fake_->root(), "a");
  const std::string b = fake_->add_folder(a, "b");
  fake_->add_folder(b, "c");
  // Two folders called "x": every lookup takes the first of the listing.
  const std::string x1 = fake_->add_folder(fake_->root(), "x");
  const std::string x2 = fake_->add_folder(fake_->root(), "x");
  fake_->add_file(x1, "first.txt", "1");
  fake_->add_file(x2, "second.txt", "2");
  ASSERT_EQ(connect(), CommandResult::Ok);
  clear();
  ASSERT_TRUE(list({"a", "b"}).has_value());
  EXPECT_EQ(sent().size(), 3u);  // the root, a, b
  clear();
  ASSERT_TRUE(list({"a", "b", "c"}).has_value());
  // Listing b a moment ago also told the cache the id of c, so the whole path resolves without a
  // lookup and the single request is the listing of c itself.
  EXPECT_EQ(sent().size(), 1u);
  clear();
  EXPECT_EQ(list({"a", "nope", "c"}).error(), CommandResult::Failed);
  // The message names the full path that was asked for, not the segment at which the search
  // stopped.
  EXPECT_THAT(errors(), Contains("Not found: /a/nope/c"));
  EXPECT_THAT(names(list({"x"})), ElementsAre("first.txt"));
}

// --- Folders and files ----------------------------------------------------------------------

TEST_F(FilenTest, MkdirMakesEachMissingFolderUnderTheOneBefore) {
  const std::string a = fake_->add_folder(fake_->root(), "a");
  ASSERT_EQ(connect(), CommandResult::Ok);
  clear();
  // Folder a exists, so two creates are expected, and b must be made first because its new id is
  // the parent in the request for c.
  ASSERT_EQ(run(filen_->mkdir(ctx(), filen_path({"a", "b", "c"}))), CommandResult::Ok);
  EXPECT_THAT(lines(), Contains("0 Creating folder b\u2026"));
  EXPECT_THAT(lines(), Contains("0 Creating folder c\u2026"));
  const auto creates = requests_to("/v3/dir/create");
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(json::parse(creates[0].body)["parent"], a);
  const auto b = fake_->store().resolve("/a/b");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(json::parse(creates[1].body)["parent"], b->id);
  EXPECT_TRUE(fake_->store().resolve("/a/b/c").has_value());
  // Each new folder's name went into the search index.
  const auto items = fake_->search_items();
  EXPECT_TRUE(std::any_of(items.begin(), items.end(), [&](const json& item) {
    return item["type"] == "directory" && item["uuid"] == b->id;
  }));
  clear();
  ASSERT_EQ(run(filen_->mkdir(ctx(), filen_path({"a", "b"}))), CommandResult::Ok);
  // Folders that are already there count as success, so a repeated mkdir is Ok and creates
  // nothing.
  EXPECT_TRUE(requests_to("/v3/dir/create").empty());
}

TEST_F(FilenTest, RmdirRemovesOnlyEmptyFoldersToTheTrashOrForEver) {
  const std::string full = fake_->add_folder(fake_->root(), "full");
  fake_->add_file(full, "f.txt", "x");
  const std::string hidden = fake_->add_folder(fake_->root(), "hidden");
  // A listing leaves this item out because it can't be decrypted, yet the folder isn't empty. The
  // removal must count the raw items, or the unreadable file would go along with its folder.
  fake_->add_raw_item(hidden, false, {{"uuid", "u"}, {"metadata", "002undecryptable"}});
  const std::string empty = fake_->add_folder(fake_->root(), "empty");
  fake_->add_folder(fake_->root(), "twice");
  fake_->add_folder(fake_->root(), "twice");
  ASSERT_EQ(connect(), CommandResult::Ok);
  // Refusals that must happen before anything is removed. An empty name under the root path means
  // the root itself, and two folders called "twice" are refused because the name doesn't say which
  // one is meant.
  const struct {
    const char* name;
    CommandResult result;
    std::string line;
  } refused[] = {
      {"full", CommandResult::Failed, "The folder isn't empty."},
      {"hidden", CommandResult::Failed, "The folder isn't empty."},
      {"", CommandResult::Failed, "The root folder can't be removed."},
      {"twice", CommandResult::Failed, "Several items are called twice."},
      {"missing", CommandResult::Failed, "Not found: /missing"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    forget();
    EXPECT_EQ(run(filen_->rmdir(ctx(), filen_path({}), c.name)), c.result);
    EXPECT_THAT(errors(), Contains(c.line));
  }
  EXPECT_TRUE(fake_->removals().empty());
  // hard_delete "1" exactly deletes for ever; anything else moves to the trash.
  hard_delete_ = "true";
  ASSERT_EQ(connect(), CommandResult::Ok);
  ASSERT_EQ(run(filen_->rmdir(ctx(), filen_path({}), "empty")), CommandResult::Ok);
  EXPECT_THAT(fake_->removals(), ElementsAre("dir/trash " + empty));
  // The whole cache goes: the next listing resolves from the root again.
  EXPECT_EQ(filen_->folder_cache().size(), 0u);
  hard_delete_ = "1";
  ASSERT_EQ(connect(), CommandResult::Ok);
  // Deleting for ever doesn't loosen the check for emptiness: the folder with the undecryptable
  // item is refused in this mode too. The folder "full" becomes removable once its one file has
  // been deleted.
  ASSERT_EQ(run(filen_->rmdir(ctx(), filen_path({}), "hidden")), CommandResult::Failed);
  ASSERT_EQ(run(filen_->delete_files(ctx(), filen_path({"full"}), {"f.txt"})), CommandResult::Ok);
  ASSERT_EQ(run(filen_->rmdir(ctx(), filen_path({}), "full")), CommandResult::Ok);
  // The file's own removal is recorded before that of its folder, so the folder's is the last
  // entry.
  EXPECT_EQ(fake_->removals().back(), "dir/delete/permanent " + full);
}

TEST_F(FilenTest, DeleteGoesOnPastAMissingNameAndStopsWhenSignedOut) {
  const std::string one = fake_->add_file(fake_->root(), "1.txt", "1");
  const std::string three = fake_->add_file(fake_->root(), "3.txt", "3");
  fake_->add_folder(fake_->root(), "dir.txt");
  fake_->add_file(fake_->root(), "twin", "a");
  fake_->add_file(fake_->root(), "twin", "b");
  ASSERT_EQ(connect(), CommandResult::Ok);
  EXPECT_EQ(run(filen_->delete_files(ctx(), filen_path({}), {"1.txt", "2.txt", "3.txt"})),
            CommandResult::Failed);
  // The missing 2.txt turns the overall result into Failed, but 3.txt, which comes after it, is
  // still removed.
  EXPECT_THAT(fake_->removals(), ElementsAre("file/trash " + one, "file/trash " + three));
  EXPECT_THAT(errors(), Contains("Not found: /2.txt"));
  // A folder of that name is no file; two files of one name are refused.
  forget();
  EXPECT_EQ(run(filen_->delete_files(ctx(), filen_path({}), {"dir.txt", "twin"})),
            CommandResult::Failed);
  // The strict match shows one error for each refused name, in the order given, and the count
  // below stays at the two earlier removals.
  EXPECT_THAT(errors(), ElementsAre("Not found: /dir.txt", "Several items are called twin."));
  EXPECT_EQ(fake_->removals().size(), 2u);
  // A refused sign-in stops at once and ends the connection.
  fake_->service().script("POST", "/v3/dir/content",
                          {FakeResponse::json(R"({"status":false,"message":"gone"})", 401)});
  // The 401 arrives while the names are being looked up. FailedFinal instead of Failed tells it
  // apart from a name that merely couldn't be deleted.
  EXPECT_EQ(run(filen_->delete_files(ctx(), filen_path({}), {"twin", "1.txt"})),
            CommandResult::FailedFinal);
  EXPECT_FALSE(filen_->is_connected());
}

TEST_F(FilenTest, PermissionsAndRawCommandsAreRefused) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  clear();
  EXPECT_EQ(run(filen_->chmod(ctx(), filen_path({}), "a", "644")), CommandResult::Unsupported);
  EXPECT_EQ(run(filen_->raw_command(ctx(), "LIST")), CommandResult::Unsupported);
  EXPECT_THAT(errors(), ElementsAre("Filen has no file permissions to change",
                                    "Filen can't take raw commands."));
  // Both commands are refused locally, without asking the server.
  EXPECT_EQ(fake_->service().request_count(), 0u);
}

// --- Transfers ------------------------------------------------------------------------------

TEST_F(FilenTest, FilesRoundTripEncryptedInChunks) {
  // Size of a full chunk before encryption. The sizes in the loop sit on and around its multiples,
  // where an error in splitting or joining would show.
  constexpr std::uint64_t kMiB = 1'048'576;
  for (const int version : {2, 3}) {
    account(version);
    const std::string folder = fake_->add_folder(fake_->root(), "up");
    ASSERT_EQ(connect(), CommandResult::Ok);
    for (const std::uint64_t size :
         {std::uint64_t{0}, std::uint64_t{1}, kMiB - 1, kMiB, kMiB + 1, 3 * kMiB + 5}) {
      SCOPED_TRACE(fmt::format("version {} size {}", version, size));
      const std::string name = fmt::format("f{}.bin", size);
      const auto source = local_ / ("src-" + name);
      test::write_random_file(source, size, size + 1);
      clear();
      ASSERT_EQ(transfer(source, {"up"}, name, true), CommandResult::Ok);
      // Division rounded up: 3 * kMiB + 5 bytes give 4 chunks, exactly kMiB gives 1 and an empty
      // file gives 0. An empty file therefore sends no chunk and is registered through
      // /v3/upload/empty instead of /v3/upload/done.
      const std::size_t chunks = (size + kMiB - 1) / kMiB;
      EXPECT_EQ(requests_to("/v3/upload").size(), chunks);
      EXPECT_EQ(requests_to(size == 0 ? "/v3/upload/empty" : "/v3/upload/done").size(), 1u);
      // The fake opens what was stored with the key of the metadata it decrypted.
      const auto stored = fake_->store().resolve("/up/" + name);
      ASSERT_TRUE(stored.has_value());
      const auto held = fake_->file(stored->id);
      ASSERT_TRUE(held.has_value());
      // The length of the file key follows the account's version: 64 characters in version 3 and
      // 32 in version 2.
      EXPECT_EQ(held->key.size(), version == 3 ? 64u : 32u);
      EXPECT_EQ(held->version, version == 3 ? 3u : 2u);
      EXPECT_EQ(held->metadata["size"], size);
      EXPECT_EQ(fake_->content(stored->id), test::read_file(source));

      const auto back = local_ / ("back-" + name);
      // Downloading to a second local name tests the way back separately: the comparison above
      // covers what was stored, this one what the backend decrypts and joins.
      ASSERT_EQ(transfer(back, {"up"}, name, false), CommandResult::Ok);
      EXPECT_EQ(test::sha256_of_file(back), test::sha256_of_file(source));
      EXPECT_TRUE(logged("Transfer complete"));
    }
    (void)folder;
  }
}

TEST_F(FilenTest, UploadRegistrationsAndChunkReplies) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  const auto empty = local_ / "empty";
  test::write_file(empty, "");
  clear();
  ASSERT_EQ(transfer(empty, {}, "empty.txt", true), CommandResult::Ok);
  // The registration of an empty file must lack all three members that describe uploaded chunks;
  // the presence of a single one fails the check.
  const json registration = json::parse(requests_to("/v3/upload/empty")[0].body);
  EXPECT_FALSE(registration.contains("chunks") || registration.contains("rm") ||
               registration.contains("uploadKey"));
  // Search tokens of the name went into the index as "file".
  EXPECT_EQ(fake_->search_items().back()["type"], "file");

  // A name with a slash is refused before anything is sent; a backslash is a name like others.
  clear();
  EXPECT_EQ(transfer(empty, {}, "a/b", true), CommandResult::Failed);
  EXPECT_THAT(errors(), ElementsAre("File names can't contain /", "Transfer failed"));
  EXPECT_EQ(fake_->service().request_count(), 0u);
  ASSERT_EQ(transfer(empty, {}, "a\\b", true), CommandResult::Ok);

  // A chunk reply that is not JSON is sent again; a refusal ends the upload at once.
  const auto one = local_ / "one";
  test::write_file(one, "x");
  clear();
  // The scripted reply is used up by the first attempt, so the repeated chunk gets the fake's
  // normal answer. That explains two requests for a file of one byte.
  fake_->service().script("POST", "/v3/upload",
                          {FakeResponse::text(200, "<html>busy</html>", "text/html")});
  ASSERT_EQ(transfer(one, {}, "one.txt", true), CommandResult::Ok);
  EXPECT_EQ(requests_to("/v3/upload").size(), 2u);
  EXPECT_THAT(errors(), Contains("Filen's reply isn't valid JSON"));
  clear();
  fake_->service().script("POST", "/v3/upload",
                          {FakeResponse::json(R"({"status":false,"code":"x","message":"full"})")});
  EXPECT_EQ(transfer(one, {}, "two.txt", true), CommandResult::Failed);
  EXPECT_EQ(requests_to("/v3/upload").size(), 1u);
  EXPECT_THAT(errors(), Contains("Filen error: full"));
  // A refused chunk must not be followed by the registration that completes the upload.
  EXPECT_TRUE(requests_to("/v3/upload/done").empty());
}

TEST_F(FilenTest, DownloadsResumeFromTheChunkThatHoldsTheLocalEnd) {
  std::string content(5'000'000, '\0');
  // The pattern repeats every 253 bytes, and a chunk of 1,048,576 bytes isn't a multiple of that.
  // Chunks therefore start at different points of the pattern, and one written at the wrong offset
  // shows up in the comparison.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 253);
  fake_->add_file(fake_->root(), "big.bin", content);
  ASSERT_EQ(connect(), CommandResult::Ok);
  // The file has five chunks, 0 to 4. A local copy of 3,000,000 bytes ends inside chunk 2, which
  // starts at 2,097,152, so the download goes back to that start. A copy longer than the remote
  // file can't be a part of it and is fetched anew, and one of equal length fetches nothing.
  const struct {
    const char* name;
    std::string local;
    std::vector<std::string> chunks;
    bool complete_note;
  } cases[] = {
      {"partial", content.substr(0, 3'000'000), {"2", "3", "4"}, false},
      {"longer", content + "tail", {"0", "1", "2", "3", "4"}, false},
      {"complete", content, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = local_ / c.name;
    test::write_partial_download(target, c.local);
    clear();
    ASSERT_EQ(transfer(target, {}, "big.bin", false, true), CommandResult::Ok);
    EXPECT_EQ(test::read_file(target), content);
    std::vector<std::string> fetched;
    for (const auto& request : fake_->service().requests()) {
      // Chunks come from paths outside the /v3/ API, with the chunk's index as the last segment.
      // The comparison is ordered, so they must also be requested one after the other from the
      // lowest index.
      if (!request.path.starts_with("/v3/"))
        fetched.push_back(request.path.substr(request.path.rfind('/') + 1));
    }
    EXPECT_EQ(fetched, c.chunks);
    EXPECT_EQ(logged("The local copy is already complete"), c.complete_note);
  }
}

TEST_F(FilenTest, ChunksThatFailTheirChecksAreNeverWritten) {
  const std::string content(2 * 1'048'576 + 10, 'q');
  const std::string id = fake_->add_file(fake_->root(), "f.bin", content);
  // A copy of the intact file. Each case changes a fresh copy of it, so the damage of one case
  // doesn't reach the next.
  const auto original = *fake_->file(id);
  ASSERT_EQ(connect(), CommandResult::Ok);
  // The content makes two full chunks and one of 10 bytes. Putting chunk 2 in place of chunk 0
  // gives a chunk that opens properly but is far too short for its position, so decryption alone
  // can't reveal it and the length has to be checked.
  const struct {
    const char* name;
    std::function<void(FakeFilen::File&)> change;
    std::string line;
  } cases[] = {
      {"tampered", [](FakeFilen::File& f) { f.chunks[1][40] ^= 1; },
       "Chunk 1 of the file failed to decrypt"},
      {"cut short", [](FakeFilen::File& f) { f.chunks[0].resize(11); },
       "Chunk 0 of the file failed to decrypt"},
      {"oversized", [](FakeFilen::File& f) { f.chunks[0] += std::string(100, 'x'); },
       "The server sent a chunk that is too large"},
      {"a short middle chunk", [&](FakeFilen::File& f) { f.chunks[0] = f.chunks[2]; },
       "The download ended early"},
      {"oldest encryption", [](FakeFilen::File& f) { f.version = 1; },
       "This file uses Filen's oldest encryption, which Quillon can't read"},
      {"invalid key",
       [](FakeFilen::File& f) {
         // The key changes in the metadata as well, because that is where the backend reads it.
         // Its 40 characters fit neither of the two lengths in use, 32 and 64.
         f.key = std::string(40, 'k');
         f.metadata["key"] = f.key;
       },
       "The file's key isn't valid"},
      {"bad bucket", [](FakeFilen::File& f) { f.bucket = ".."; },
       "Filen sent an invalid storage location for the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFilen::File changed = original;
    c.change(changed);
    fake_->set_file(id, changed);
    forget();
    const auto target = local_ / c.name;
    EXPECT_EQ(transfer(target, {}, "f.bin", false), CommandResult::Failed);
    EXPECT_THAT(errors(), Contains(c.line));
    // Only whole chunks that opened were written; a new file that got none is gone.
    const std::string written = test::read_file(target);
    // Whatever was written must be a prefix of the real content. If the file were longer than the
    // content, substr would stop at the content's end and the comparison would fail. The tampered
    // case may keep chunk 0, that is 1,048,576 bytes; a failure at chunk 0 leaves none.
    EXPECT_EQ(written, content.substr(0, written.size()));
    EXPECT_EQ(written.size() % 1'048'576, 0u);
  }
}

TEST_F(FilenTest, ACancelInTheMiddleKeepsOnlyWholeChunks) {
  const std::string content(3 * 1'048'576, 'c');
  const std::string id = fake_->add_file(fake_->root(), "slow.bin", content);
  // Taken in its stored, encrypted form, since the route below answers in place of the fake and
  // has to send what the fake would have sent. The handler holds its own copy.
  const std::string first = fake_->file(id)->chunks[0];
  ASSERT_EQ(connect(), CommandResult::Ok);
  // The first chunk arrives, the second never does.
  fake_->service().route_prefix("GET", "/de-1/", [first](const RecordedRequest& request) {
    return request.path.ends_with("/0") ? FakeResponse::text(200, first, "")
                                        : FakeResponse::stall();
  });
  clear();
  // The cancel waits until two chunk requests have reached the fake. Cancelling at the first could
  // end the transfer before any chunk was complete, and there would be nothing to keep.
  auto cancel = cancel_once(
      [this] {
        std::size_t chunks = 0;
        for (const auto& request : fake_->service().requests()) {
          chunks += request.path.starts_with("/de-1/") ? 1 : 0;
        }
        return chunks == 2;
      },
      100ms);
  // A folder of its own, which the transfer has to create, so the directory listing below shows
  // what this transfer left and nothing from elsewhere.
  const auto target = local_ / "in" / "slow.bin";
  EXPECT_EQ(transfer(target, {}, "slow.bin", false), CommandResult::Cancelled);
  // What arrived whole stays for a resume, and nothing else is left beside it.
  EXPECT_EQ(test::read_file(target), content.substr(0, 1'048'576));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(target.parent_path())) {
    left.push_back(entry.path().filename());
  }
  EXPECT_THAT(left, ElementsAre("slow.bin"));
}

// --- Renames ----------------------------------------------------------------------------------

TEST_F(FilenTest, RenamesWriteNewMetadataAndMovesChangeTheParent) {
  const std::string a = fake_->add_folder(fake_->root(), "a");
  const std::string b = fake_->add_folder(fake_->root(), "b");
  const std::string file = fake_->add_file(a, "notes.txt", "n");
  fake_->add_file(b, "taken.txt", "t");
  ASSERT_EQ(connect(), CommandResult::Ok);

  clear();
  // Renaming an item to its present name in its present folder is a success that writes nothing.
  ASSERT_EQ(rename({"a"}, "notes.txt", {"a"}, "notes.txt"), CommandResult::Ok);
  EXPECT_THAT(sent(), Not(Contains(HasSubstr("metadata"))));

  // A new name keeps the other members of the metadata.
  clear();
  // A change of case alone is a real rename. The existing notes.txt must not count as a name that
  // is already taken.
  ASSERT_EQ(rename({"a"}, "notes.txt", {"a"}, "Notes.txt"), CommandResult::Ok);
  EXPECT_EQ(requests_to("/v3/file/metadata").size(), 1u);
  EXPECT_TRUE(requests_to("/v3/file/move").empty());
  const auto held = fake_->file(file);
  EXPECT_EQ(held->metadata["name"], "Notes.txt");
  EXPECT_EQ(held->metadata["lastModified"], 1700000000123);
  EXPECT_EQ(fake_->store().get(file)->name, "Notes.txt");

  // Leaves out the folder listings used for looking up paths, because their number depends on what
  // the cache holds. What remains is the sequence of changes.
  const auto writes = [&] {
    std::vector<std::string> out;
    for (const auto& line : sent()) {
      if (line != "POST /v3/dir/content") out.push_back(line);
    }
    return out;
  };
  // A move and a new name whose move is refused: the item takes its old name back.
  clear();
  fake_->service().script("POST", "/v3/file/move",
                          {FakeResponse::json(R"({"status":false,"code":"x","message":"no"})")});
  // The new name is written before the move, so a refused move would leave the item renamed in its
  // old folder. The second metadata request undoes that, and the checks below confirm the name and
  // the parent on the fake's side.
  EXPECT_NE(rename({"a"}, "Notes.txt", {"b"}, "moved.txt"), CommandResult::Ok);
  EXPECT_THAT(writes(), ElementsAre("POST /v3/file/metadata", "POST /v3/file/move",
                                    "POST /v3/file/metadata"));
  EXPECT_EQ(fake_->store().get(file)->name, "Notes.txt");
  EXPECT_EQ(fake_->file(file)->metadata["name"], "Notes.txt");
  EXPECT_EQ(fake_->store().get(file)->parent, a);

  // A move and a new name: the metadata, the move, then the search index.
  clear();
  ASSERT_EQ(rename({"a"}, "Notes.txt", {"b"}, "moved.txt"), CommandResult::Ok);
  EXPECT_THAT(writes(),
              ElementsAre("POST /v3/file/metadata", "POST /v3/file/move", "POST /v3/search/add"));
  EXPECT_EQ(fake_->store().get(file)->parent, b);

  // Folders move without a new name; nothing lands on a name that is taken.
  clear();
  // The folder keeps its name, so its metadata needs no new encryption and the move request is
  // enough.
  ASSERT_EQ(rename({}, "a", {"b"}, "a"), CommandResult::Ok);
  EXPECT_TRUE(requests_to("/v3/dir/metadata").empty());
  EXPECT_EQ(requests_to("/v3/dir/move").size(), 1u);
  clear();
  // The taken name is found before any change, so the file keeps its name and the user sees a
  // single error.
  EXPECT_EQ(rename({"b"}, "moved.txt", {"b"}, "taken.txt"), CommandResult::Failed);
  EXPECT_THAT(errors(), ElementsAre("taken.txt already exists."));
  EXPECT_EQ(fake_->store().get(file)->name, "moved.txt");
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
