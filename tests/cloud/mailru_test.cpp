// The Mail.ru Cloud backend: the binary encoders, the content hash (known answers from an
// independent script) and the name patterns as tables, and the backend against a service
// written from its behaviour (no Mail.ru server runs here): sign-in and token renewal, the
// dispatcher's cache, listings, the meta server's changes, and transfers by content hash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <random>

#include "drive_fixture.hpp"
#include "engine/cloud/mailru/backend.hpp"
#include "engine/cloud/request.hpp"
#include "engine/cloud/services.hpp"
#include "engine/factory.hpp"
#include "support/fake_mailru.hpp"
#include "support/hex.hpp"
#include "support/partial_download.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using mailru::MailruBackend;
using nlohmann::json;
using test::FakeMailru;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

Bytes bytes(std::string_view hex) { return test::from_hex(hex); }

// --- Encoders ----------------------------------------------------------------------------

TEST(MailruParts, NumbersAreUnsignedLeb128) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "00"},
      {127, "7f"},
      {128, "8001"},
      {201, "c901"},
      {300, "ac02"},
      {16384, "808001"},
      {UINT64_MAX, "ffffffffffffffffff01"},
  };
  for (const auto& [value, hex] : cases) {
    Bytes out;
    mailru::mailru_write_number(out, value);
    EXPECT_EQ(out, bytes(hex)) << value;
  }
  Bytes text;
  mailru::mailru_write_string(text, std::string(200, 'x'));
  ASSERT_EQ(text.size(), 203u);
  EXPECT_EQ(text[0], 0xC9);
  EXPECT_EQ(text[1], 0x01);
  EXPECT_EQ(text[2], 'x');
  EXPECT_EQ(text.back(), 0);
}

TEST(MailruParts, MetaRequestsHaveTheirLayout) {
  EXPECT_EQ(mailru::mailru_create_folder_request("/a"), bytes("6a00"
                                                              "03"
                                                              "2f61"
                                                              "00"
                                                              "00"));
  EXPECT_EQ(mailru::mailru_rename_request("/a", "/bc"), bytes("6900"
                                                              "03"
                                                              "2f61"
                                                              "00"
                                                              "00"
                                                              "04"
                                                              "2f6263"
                                                              "00"
                                                              "00"));
  mailru::ContentHash hash{};
  hash[0] = 0xAB;
  hash[19] = 0xCD;
  EXPECT_EQ(mailru::mailru_add_file_request("/f", 201, -5, hash), bytes("6700"
                                                                        "03"
                                                                        "2f66"
                                                                        "00"
                                                                        "c901"
                                                                        "00"
                                                                        "00"
                                                                        "ab" +
                                                                        std::string(36, '0') +
                                                                        "cd"
                                                                        "01"));
  EXPECT_EQ(mailru::mailru_form_encode({{"home", "/a b"}, {"x y", "+"}}), "home=%2Fa%20b&x y=%2B");
}

TEST(MailruParts, TheContentHashHasItsKnownAnswers) {
  // From Python's hashlib: sha1(b"mrCloud" + content + str(len(content)).encode()).
  const struct {
    std::string content;
    std::string hash;
  } cases[] = {
      {"", std::string(40, '0')},
      {"abc", "616263" + std::string(34, '0')},
      {"abcdefghijklmnopqrst", "6162636465666768696a6b6c6d6e6f7071727374"},
      {"abcdefghijklmnopqrstu", "3fd140ef57a27f85e22cf06dfee312f20ce4794f"},
      {std::string(262144, '\0'), "77d311b16c9098c085d48b260a7928582b7cee9a"},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{262144}}) {
      mailru::MailruHasher hasher;
      for (std::size_t at = 0; at < c.content.size(); at += piece) {
        const auto part = std::string_view(c.content).substr(at, piece);
        hasher.update(std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()));
      }
      EXPECT_EQ(mailru::mailru_hash_text(hasher.finish()), c.hash)
          << c.content.size() << " in pieces of " << piece;
    }
  }
}

// The matcher as the rule states it, a recursion over the pattern (exponential in its "*").
bool recursive_match(std::u32string_view p, std::u32string_view n) {
  if (p.empty()) return n.empty();
  if (p[0] == U'*') {
    for (std::size_t skip = 0; skip <= n.size(); ++skip) {
      if (recursive_match(p.substr(1), n.substr(skip))) return true;
    }
    return false;
  }
  if (n.empty()) return false;
  if (p[0] != U'?' && p[0] != n[0]) return false;
  return recursive_match(p.substr(1), n.substr(1));
}

TEST(MailruParts, WildcardsMatchAsTheRecursionDoes) {
  const std::vector<std::tuple<std::u32string, std::u32string, bool>> cases = {
      {U"*", U"", true},
      {U"*", U"anything", true},
      {U"a?c", U"abc", true},
      {U"a?c", U"ac", false},
      {U"*.gz", U"archive.tar.gz", true},
      {U"*.gz", U"gz", false},
      {U"[a]", U"[a]", true},
      {U"\\*", U"\\x", true},
      {U"**", U"", true},
      {U"a*b*c", U"axxbyyc", true},
      {U"a*b*c", U"axxbyy", false},
      {U"*a*a*a*a*a*b", std::u32string(255, U'a'), false},
  };
  for (const auto& [pattern, name, matches] : cases) {
    EXPECT_EQ(mailru::mailru_wildcard_match(pattern, name), matches);
  }
  // And the same answers as the recursion on many small random cases.
  std::mt19937 random(7);
  const std::u32string letters = U"ab*?";
  for (int i = 0; i < 3000; ++i) {
    std::u32string pattern, name;
    for (int k = random() % 6; k > 0; --k) pattern += letters[random() % 4];
    for (int k = random() % 7; k > 0; --k) name += letters[random() % 2];
    EXPECT_EQ(mailru::mailru_wildcard_match(pattern, name), recursive_match(pattern, name));
  }
}

TEST(MailruParts, SpeedupPatternsAndItems) {
  EXPECT_TRUE(mailru::mailru_speedup_matches("*.mkv,*.pdf", " Movie.MKV "));
  EXPECT_TRUE(mailru::mailru_speedup_matches("  *.MKV , , *.pdf", "x.pdf"));
  EXPECT_FALSE(mailru::mailru_speedup_matches("*.mkv,,", "x.txt"));
  EXPECT_TRUE(mailru::mailru_speedup_matches("*", ""));
  EXPECT_FALSE(mailru::mailru_speedup_matches("", "x"));
  EXPECT_TRUE(mailru::mailru_speedup_matches("\u00c9T\u00c9.*", "\u00e9t\u00e9.txt"));

  const struct {
    std::string item;
    bool listed;
    bool folder;
    std::optional<std::uint64_t> size;
    bool timed;
  } cases[] = {
      {R"({"name":"f","kind":"file","size":5,"mtime":1700000000})", true, false, 5, true},
      {R"({"name":"s","kind":"shared","size":5})", true, true, std::nullopt, false},
      {R"({"name":"c","kind":"camera-upload"})", true, true, std::nullopt, false},
      {R"({"name":"m","kind":"mounted","mtime":0})", true, true, std::nullopt, false},
      {R"({"name":"f","kind":"file","size":-1,"mtime":1.5})", true, false, std::nullopt, false},
      {R"({"name":"x","kind":"link"})", false, false, std::nullopt, false},
      {R"({"name":"","kind":"file"})", false, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto entry = mailru::mailru_read_item(json::parse(c.item));
    ASSERT_EQ(entry.has_value(), c.listed) << c.item;
    if (!entry) continue;
    EXPECT_EQ(entry->is_dir, c.folder) << c.item;
    EXPECT_EQ(entry->size, c.size) << c.item;
    EXPECT_EQ(entry->mtime.has_value(), c.timed) << c.item;
  }
}

// --- Against the fake service ------------------------------------------------------------

class MailruTest : public DriveTest {
 protected:
  explicit MailruTest(bool tls = false) : fake_(tls) {}

  core::Server mailru_site(std::vector<std::pair<std::string, std::string>> settings = {}) {
    core::Server server = site(core::kProtocolMailru, fake_.base_url() + "/");
    core::server_set_extra_setting(server, "client_id", FakeMailru::kClientId);
    for (const auto& [key, value] : settings) core::server_set_extra_setting(server, key, value);
    return server;
  }
  CommandResult connect_mailru(MailruBackend& backend,
                               std::vector<std::pair<std::string, std::string>> settings = {},
                               std::string user = FakeMailru::kEmail) {
    return connect(backend, mailru_site(std::move(settings)),
                   credentials(std::move(user), FakeMailru::kPassword));
  }

  FakeMailru fake_;
  MailruBackend cloud_;
};

TEST_F(MailruTest, TheProtocolBuildsTheBackend) {
  register_cloud_services();
  EXPECT_NE(dynamic_cast<MailruBackend*>(make_backend(core::kProtocolMailru).get()), nullptr);
}

TEST_F(MailruTest, SignInWithAnAppPassword) {
  ASSERT_EQ(connect_mailru(cloud_, {}, std::string(" ") + FakeMailru::kEmail + " "),
            CommandResult::Ok);
  EXPECT_TRUE(
      logged(fmt::format("Opening a connection to 127.0.0.1:{}\u2026", fake_.service().port())));
  EXPECT_TRUE(logged(std::string("Signed in as ") + FakeMailru::kEmail));
  ASSERT_EQ(fake_.token_forms().size(), 1u);
  EXPECT_EQ(fake_.token_forms()[0],
            "grant_type=password&client_id=test-cli9&username=%20olga%40mail.example%20&password="
            "app-password");
  EXPECT_TRUE(renewals().empty());
  EXPECT_FALSE(any_line_holds(FakeMailru::kPassword));

  const struct {
    std::string user;
    std::string password;
    std::string client_id;
    std::string line;
  } refusals[] = {
      {"  ", "x", FakeMailru::kClientId, "Enter your Mail.ru email address and an app password."},
      {FakeMailru::kEmail, "", FakeMailru::kClientId,
       "Enter your Mail.ru email address and an app password."},
      {FakeMailru::kEmail, "x", " ",
       "No client ID set. Enter the client ID of Mail.ru Cloud's desktop client in the site's "
       "settings."},
      {FakeMailru::kEmail, "wrong", FakeMailru::kClientId,
       "Mail.ru didn't accept the email address or password (wrong email or password). Use an "
       "app password created for Cloud."},
  };
  for (const auto& r : refusals) {
    MailruBackend backend;
    forget();
    EXPECT_EQ(connect(backend, mailru_site({{"client_id", r.client_id}}),
                      credentials(r.user, r.password)),
              CommandResult::FailedFinal)
        << r.line;
    EXPECT_TRUE(logged_error(r.line)) << r.line;
    EXPECT_FALSE(backend.is_connected());
  }
}

TEST_F(MailruTest, TheTokenIsRenewedByRefreshThenByPassword) {
  ASSERT_EQ(connect_mailru(cloud_), CommandResult::Ok);
  ASSERT_TRUE(list(cloud_, {}));
  const auto api = fake_.requests_to("/api/m1/folder");
  EXPECT_THAT(api[0].query, HasSubstr("access_token=mr%2Faccess%2B1&offset=0&limit=2147483647"));
  EXPECT_EQ(api[0].body, "home=%2F");

  // Past its lifetime the token is refreshed before the request...
  clock_->advance(std::chrono::seconds(3600));
  ASSERT_TRUE(list(cloud_, {}));
  EXPECT_THAT(fake_.grants(), ElementsAre("password", "refresh_token"));
  // ...and when the refresh is refused, signed in again with the password.
  fake_.refuse_refreshes();
  clock_->advance(std::chrono::seconds(3600));
  ASSERT_TRUE(list(cloud_, {}));
  EXPECT_THAT(fake_.grants(), ElementsAre("password", "refresh_token", "password"));

  // A 403 signs in once more and sends again; a second 403 is the end.
  fake_.expire_access_tokens();
  ASSERT_TRUE(list(cloud_, {}));
  EXPECT_EQ(fake_.grants().size(), 4u);
  fake_.service().script("POST", "/api/m1/",
                         {FakeResponse::text(403, "no"), FakeResponse::text(403, "no")});
  EXPECT_EQ(list(cloud_, {}).error(), CommandResult::FailedFinal);
  EXPECT_EQ(fake_.grants().size(), 5u);
}

TEST_F(MailruTest, TheDispatchersAnswersAreKeptForTheirTime) {
  ASSERT_EQ(connect_mailru(cloud_), CommandResult::Ok);
  ASSERT_EQ(mkdir(cloud_, {"a"}), CommandResult::Ok);
  ASSERT_EQ(mkdir(cloud_, {"b"}), CommandResult::Ok);
  EXPECT_EQ(fake_.dispatcher_requests('m'), 1);
  clock_->advance(std::chrono::seconds(1199));
  ASSERT_EQ(mkdir(cloud_, {"c"}), CommandResult::Ok);
  EXPECT_EQ(fake_.dispatcher_requests('m'), 1);
  clock_->advance(std::chrono::seconds(2));
  ASSERT_EQ(mkdir(cloud_, {"d"}), CommandResult::Ok);
  EXPECT_EQ(fake_.dispatcher_requests('m'), 2);

  fake_.store().put_file("/f", "x");
  ASSERT_EQ(transfer(cloud_, local_ / "f1", {}, "f", false), CommandResult::Ok);
  clock_->advance(std::chrono::seconds(179));
  ASSERT_EQ(transfer(cloud_, local_ / "f2", {}, "f", false), CommandResult::Ok);
  EXPECT_EQ(fake_.dispatcher_requests('d'), 1);
  clock_->advance(std::chrono::seconds(2));
  ASSERT_EQ(transfer(cloud_, local_ / "f3", {}, "f", false), CommandResult::Ok);
  EXPECT_EQ(fake_.dispatcher_requests('d'), 2);
}

class MailruTlsTest : public MailruTest {
 protected:
  MailruTlsTest() : MailruTest(true) {}
};

TEST_F(MailruTlsTest, PlainServerAddressesAreRefusedForAnHttpsService) {
  fake_.set_server('m', "http://127.0.0.1:1/meta");
  ASSERT_EQ(connect_mailru(cloud_), CommandResult::Ok);
  forget();
  EXPECT_EQ(mkdir(cloud_, {"a"}), CommandResult::Failed);
  EXPECT_TRUE(logged_error("Mail.ru's dispatcher sent a server address that can't be used."));
  EXPECT_TRUE(fake_.meta_calls().empty());
}

TEST_F(MailruTest, ListingsAndRemovals) {
  fake_.store().put_file("/a/f.txt", "12345");
  fake_.store().make_folders("/a/sub");
  fake_.store().make_folders("/empty");
  fake_.store().add_file(fake_.store().make_folders("/a"), "bad\x7fname", "x");
  ASSERT_EQ(connect_mailru(cloud_), CommandResult::Ok);
  auto listed = list(cloud_, {"a"});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->entries.size(), 2u);
  EXPECT_EQ(listed->entries[0].name, "f.txt");
  EXPECT_EQ(listed->entries[0].size, 5u);
  EXPECT_TRUE(listed->entries[1].is_dir);
  EXPECT_TRUE(logged("Listed /a"));
  EXPECT_TRUE(
      logged_error("Skipped 1 entry whose names cannot be used, such as \"bad\\x7Fname\"."));
  ASSERT_TRUE(list(cloud_, {"a"}, ".."));
  EXPECT_EQ(fake_.requests_to("/api/m1/folder").back().body, "home=%2F");

  forget();
  EXPECT_EQ(list(cloud_, {"a", "f.txt"}).error(), CommandResult::Failed);
  EXPECT_TRUE(logged_error("/a/f.txt is a file, not a folder."));
  EXPECT_EQ(list(cloud_, {"nope"}).error(), CommandResult::Failed);
  EXPECT_TRUE(logged_error("/nope doesn't exist."));

  EXPECT_EQ(rmdir(cloud_, {}, "a"), CommandResult::Failed);
  EXPECT_TRUE(logged_error("The folder isn't empty."));
  EXPECT_THAT(fake_.requests_to("/api/m1/folder").back().query, HasSubstr("&limit=1"));
  EXPECT_EQ(rmdir(cloud_, {}, ".."), CommandResult::Failed);
  EXPECT_TRUE(logged_error("The root folder can't be removed."));
  ASSERT_EQ(rmdir(cloud_, {}, "empty"), CommandResult::Ok);
  EXPECT_FALSE(fake_.exists("/empty"));
}

TEST_F(MailruTest, ADeleteReportsItsLastFailure) {
  fake_.store().put_file("/d/a", "1");
  fake_.store().put_file("/d/b", "1");
  fake_.store().put_file("/d/c", "1");
  ASSERT_EQ(connect_mailru(cloud_), CommandResult::Ok);
  // The first name fails in the reply's own status, the others go: the result still fails.
  int calls = 0;
  fake_.service().route("POST", "/api/m1/file/remove", [&](const RecordedRequest&) {
    return FakeResponse::json(++calls == 1 ? R"({"status":500})" : R"({"status":200})");
  });
  forget();
  EXPECT_EQ(remove(cloud_, {"d"}, {"a", "b", "c"}), CommandResult::Failed);
  EXPECT_TRUE(logged_error("Mail.ru couldn't delete /d/a (error 500)."));
  EXPECT_EQ(calls, 3);

  // A rejected sign-in stops the loop.
  fake_.service().script("POST", "/api/m1/file/remove",
                         {FakeResponse::text(403, ""), FakeResponse::text(403, "")});
  EXPECT_EQ(remove(cloud_, {"d"}, {"b", "c"}), CommandResult::FailedFinal);
  EXPECT_EQ(calls, 3);
}

TEST_F(MailruTest, FoldersAndRenamesGoThroughTheMetaServer) {
  fake_.store().make_folders("/x");
  fake_.store().put_file("/x/f", "1");
  fake_.store().put_file("/taken", "1");
  ASSERT_EQ(connect_mailru(cloud_), CommandResult::Ok);
  EXPECT_EQ(mkdir(cloud_, {}), CommandResult::Ok);
  EXPECT_TRUE(fake_.meta_calls().empty());

  ASSERT_EQ(mkdir(cloud_, {"a", "b", "c"}), CommandResult::Ok);
  EXPECT_THAT(fake_.meta_calls(), ElementsAre("create /a/b/c -> 1", "create /a -> 0",
                                              "create /a/b -> 0", "create /a/b/c -> 0"));
  ASSERT_EQ(mkdir(cloud_, {"a"}), CommandResult::Ok);  // answered 4: there already

  fake_.service().script("POST", "/meta", {FakeResponse::text(200, std::string(1, '\x0a'))});
  forget();
  EXPECT_EQ(mkdir(cloud_, {"bad*"}), CommandResult::Failed);
  EXPECT_TRUE(logged_error("Mail.ru doesn't allow this folder name."));
  fake_.service().script("POST", "/meta", {FakeResponse::text(200, std::string(1, '\xc8'))});
  EXPECT_EQ(mkdir(cloud_, {"odd"}), CommandResult::Failed);
  EXPECT_TRUE(logged_error("Mail.ru couldn't create the folder (error 200)."));
  fake_.service().script("POST", "/meta", {FakeResponse::text(200, "")});
  EXPECT_EQ(mkdir(cloud_, {"e"}), CommandResult::Failed);
  EXPECT_TRUE(logged_error("Mail.ru sent an empty reply."));

  ASSERT_EQ(rename(cloud_, {"x"}, "f", {"a"}, "g"), CommandResult::Ok);
  EXPECT_EQ(fake_.meta_calls().back(), "rename /x/f /a/g -> 0");
  const struct {
    std::string from;
    std::string to;
    std::string line;
  } refusals[] = {
      {"missing", "y", "The item to rename doesn't exist."},
      {"a", "taken", "/taken already exists."},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(rename(cloud_, {}, r.from, {}, r.to), CommandResult::Failed);
    EXPECT_TRUE(logged_error(r.line)) << r.line;
  }
}

TEST_F(MailruTest, FilesMakeTheRoundTripByTheirHash) {
  ASSERT_EQ(connect_mailru(cloud_, {{"speedup_enable", "0"}}), CommandResult::Ok);
  fake_.store().make_folders("/up");
  std::vector<std::uint64_t> sizes = round_trip_sizes(1u << 20);
  sizes.insert(sizes.end(), {20, 21});
  for (const std::uint64_t size : sizes) {
    const auto source = local_file(fmt::format("s{}", size), size, size);
    const std::string name = fmt::format("f{}", size);
    const std::size_t puts = fake_.requests_to("/upload").size();
    ASSERT_EQ(transfer(cloud_, source, {"up"}, name, true), CommandResult::Ok) << size;
    // Up to 20 bytes the hash is the content: nothing is sent.
    EXPECT_EQ(fake_.requests_to("/upload").size() - puts, size <= 20 ? 0u : 1u) << size;
    struct stat st {};
    ASSERT_EQ(::stat(source.c_str(), &st), 0);
    EXPECT_EQ(fake_.meta_calls().back(),
              fmt::format("add /up/{} {} {} {} -> 0", name, size, st.st_mtim.tv_sec,
                          test::mailru_reference_hash(bytes_of(source))));
    const auto back = local_ / fmt::format("b{}", size);
    ASSERT_EQ(transfer(cloud_, back, {"up"}, name, false), CommandResult::Ok) << size;
    EXPECT_EQ(test::sha256_of_file(back), test::sha256_of_file(source)) << size;
  }
  const auto gets = fake_.requests_to("/get/up%2Ff1");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_THAT(gets[0].query, HasSubstr("client_id=test-cli9&token=mr%2Faccess%2B1"));
}

TEST_F(MailruTest, ContentTheServiceHoldsIsNotSentAgain) {
  const std::string movie(600, 'm');
  fake_.add_blob(movie);
  test::write_file(local_ / "Movie.MKV", movie);
  const struct {
    std::string enable;
    bool offered;
  } cases[] = {{"1", true}, {" true ", true}, {"True", false}, {"0", false}};
  int n = 0;
  for (const auto& c : cases) {
    MailruBackend backend;
    ASSERT_EQ(connect_mailru(backend, {{"speedup_enable", c.enable}}), CommandResult::Ok);
    const std::size_t puts = fake_.requests_to("/upload").size();
    forget();
    const std::string name = fmt::format("Movie{}.MKV", n++);
    ASSERT_EQ(transfer(backend, local_ / "Movie.MKV", {}, name, true), CommandResult::Ok);
    EXPECT_EQ(logged("Mail.ru already had this file's content, so no data was sent"), c.offered)
        << c.enable;
    EXPECT_EQ(fake_.requests_to("/upload").size() - puts, c.offered ? 0u : 1u) << c.enable;
    EXPECT_EQ(fake_.file("/" + name), movie);
  }

  // Content the service lacks: the offer is answered 6, and the data follows.
  ASSERT_EQ(connect_mailru(cloud_), CommandResult::Ok);
  const auto fresh = local_file("new.mkv", 700);
  ASSERT_EQ(transfer(cloud_, fresh, {}, "new.mkv", true), CommandResult::Ok);
  const auto calls = fake_.meta_calls();
  EXPECT_THAT(calls[calls.size() - 2], ::testing::EndsWith("-> 6"));
  EXPECT_EQ(fake_.file("/new.mkv"), bytes_of(fresh));
}

TEST_F(MailruTest, AddFileFailuresSayWhy) {
  ASSERT_EQ(connect_mailru(cloud_, {{"speedup_enable", "0"}}), CommandResult::Ok);
  const auto source = local_file("s", 100);
  const auto root_names = [&] {
    std::vector<std::string> out;
    for (const auto& item : fake_.store().children(fake_.store().root())) out.push_back(item.name);
    return out;
  };
  // A name taken already is replaced by the new content, whatever the old file's size: the new
  // one is registered beside it, the old one goes, and the new one takes the name.
  fake_.store().put_file("/same", std::string(100, 'o'));
  fake_.store().put_file("/other", "other content");
  for (const std::string name : {"same", "other"}) {
    forget();
    EXPECT_EQ(transfer(cloud_, source, {}, name, true), CommandResult::Ok) << name;
    EXPECT_EQ(fake_.file("/" + name), bytes_of(source)) << name;
  }
  EXPECT_THAT(root_names(), ::testing::UnorderedElementsAre("same", "other"));
  // When the old file can't be removed it stays, and the new content goes again.
  fake_.service().script("POST", "/api/m1/file/remove", {FakeResponse::json(R"({"status":403})")});
  forget();
  EXPECT_NE(transfer(cloud_, local_file("t", 200), {}, "other", true), CommandResult::Ok);
  EXPECT_EQ(fake_.file("/other"), bytes_of(source));
  EXPECT_THAT(root_names(), ::testing::UnorderedElementsAre("same", "other"));

  const struct {
    char status;
    CommandResult result;
    std::string line;
  } cases[] = {
      {7, CommandResult::FailedFinal, "Your Mail.ru Cloud is full."},
      {10, CommandResult::FailedFinal, "Mail.ru doesn't allow this file name."},
      {2, CommandResult::Failed, "Mail.ru couldn't add the file (error 2)."},
  };
  for (const auto& c : cases) {
    fake_.service().script("POST", "/meta", {FakeResponse::text(200, std::string(1, c.status))});
    forget();
    EXPECT_EQ(transfer(cloud_, source, {}, "x", true), c.result) << c.line;
    EXPECT_TRUE(logged_error(c.line)) << c.line;
  }

  fake_.set_upload_answer("0000000000000000000000000000000000000000");
  forget();
  EXPECT_EQ(transfer(cloud_, source, {}, "y", true), CommandResult::Failed);
  EXPECT_TRUE(
      logged_error(fmt::format("The uploaded file's checksum doesn't match (expected {}, got "
                               "0000000000000000000000000000000000000000). Try again.",
                               test::mailru_reference_hash(bytes_of(source)))));
  // The hash in capitals is the same hash.
  std::string upper = test::mailru_reference_hash(bytes_of(source));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  fake_.set_upload_answer(upper);
  EXPECT_EQ(transfer(cloud_, source, {}, "z", true), CommandResult::Ok);
}

TEST_F(MailruTest, DownloadsResumeAndForgetAServerThatFails) {
  fake_.store().put_file("/a b/c.txt", std::string(3000, 'r'));
  ASSERT_EQ(connect_mailru(cloud_), CommandResult::Ok);
  const auto target = local_ / "c.txt";
  test::write_partial_download(target, std::string(1000, 'r'));
  ASSERT_EQ(transfer(cloud_, target, {"a b"}, "c.txt", false, true, 3000), CommandResult::Ok);
  const auto gets = fake_.requests_to("/get/a%20b%2Fc.txt");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].header("Range"), "bytes=1000-");
  EXPECT_EQ(bytes_of(target), std::string(3000, 'r'));

  // Whole already: not even the dispatcher is asked.
  const int asked = fake_.dispatcher_requests('d');
  test::mark_partial_download(target);
  clock_->advance(std::chrono::seconds(200));
  ASSERT_EQ(transfer(cloud_, target, {"a b"}, "c.txt", false, true, 3000), CommandResult::Ok);
  EXPECT_EQ(fake_.dispatcher_requests('d'), asked);

  // Two 403 answers: one new sign-in, then the failure, and the server is asked for anew.
  fake_.service().script("GET", "/get/",
                         {FakeResponse::text(403, ""), FakeResponse::text(403, "")});
  EXPECT_EQ(transfer(cloud_, local_ / "x", {"a b"}, "c.txt", false), CommandResult::FailedFinal);
  ASSERT_EQ(transfer(cloud_, local_ / "y", {"a b"}, "c.txt", false), CommandResult::Ok);
  EXPECT_EQ(fake_.dispatcher_requests('d'), asked + 2);
}

TEST_F(MailruTest, ACancelledUploadLeavesNoFile) {
  ASSERT_EQ(connect_mailru(cloud_, {{"speedup_enable", "0"}}), CommandResult::Ok);
  const auto big = local_file("big", 32u << 20);
  fake_.service().route("PUT", "/upload",
                        [](const RecordedRequest&) { return FakeResponse::stall(); });
  auto canceller = cancel_after(std::chrono::milliseconds(300));
  EXPECT_EQ(transfer(cloud_, big, {}, "big", true), CommandResult::Cancelled);
  EXPECT_FALSE(fake_.exists("/big"));
  EXPECT_TRUE(fake_.meta_calls().empty());
}

TEST_F(MailruTest, PermissionsAndRawCommandsAreRefused) {
  EXPECT_EQ(run(cloud_.chmod(ctx(), unix_path({}), "a", "644")), CommandResult::Unsupported);
  EXPECT_TRUE(logged_error("Mail.ru Cloud has no file permissions to change."));
  EXPECT_EQ(run(cloud_.raw_command(ctx(), "x")), CommandResult::Unsupported);
  EXPECT_TRUE(logged_error("Mail.ru Cloud can't take raw commands."));
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
