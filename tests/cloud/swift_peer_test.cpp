// The Swift backend against a real Swift on loopback (proxy, account, container and object
// servers with tempauth): sign-in with auth version 1, and with Keystone 2 and 3 through a
// catalog fake that mints real tokens; containers, folders and deletion; listings in pages;
// round trips compared by SHA-256 around the segment size; segmented large objects, their
// replacement and deletion; resume; renames; an expired token; a cancelled upload; and, through
// a front before the proxy, a refused token and a busy server in the middle of an upload.
#include "support/swift_peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <thread>

#include "cloud_fixture.hpp"
#include "core/server_path.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/swift/swift.hpp"
#include "engine/cloud/upload_session.hpp"
#include "engine/resume_decision.hpp"
#include "support/fake_keystone.hpp"
#include "support/partial_download.hpp"
#include "support/sizes.hpp"
#include "support/temp_dir.hpp"
#include "support/test_account.hpp"

namespace quillon::engine::cloud::testing {
namespace {

namespace fs = std::filesystem;
using quillon::test::kMiB;
using swift::SwiftBackend;
using test::FakeKeystone;
using test::SwiftPeer;

// The parse result is dereferenced unchecked, so callers must pass a valid Unix path literal such
// as "/box/a".
core::ServerPath remote(std::string_view text) {
  return *core::server_path_parse(text, core::ServerType::Unix);
}

// One Swift peer serves all tests of a suite, while GoogleTest builds a new fixture object for
// each test. The backend, the temp folder and the kept log lines therefore start fresh, but
// containers and objects stay on the server between tests. That is why each test works in
// containers of its own name (/box, /rt, /docs, /ren and so on) and why root listings here are
// searched for a name rather than compared whole.
class SwiftPeerTest : public CloudTest {
 protected:
  static void SetUpTestSuite() { start_peer({}); }
  // An exception from the peer's constructor is kept as text instead of leaving the suite's
  // set-up, so that SetUp can report it in each test. When the peer is unavailable nothing is
  // started and peer_ stays empty.
  static void start_peer(test::SwiftPeerOptions options) {
    if (test::swift_peer_unavailable()) return;
    try {
      peer_ = std::make_unique<SwiftPeer>(options);
    } catch (const std::exception& e) {
      peer_error_ = e.what();
    }
  }
  // The pointer is shared with the derived fixture further down. Emptying it here stops this
  // suite's peer before the next suite assigns its own.
  static void TearDownTestSuite() { peer_.reset(); }

  void SetUp() override {
    // The availability check has to come before the check of peer_: an unavailable peer also
    // leaves peer_ empty, and would otherwise be reported as a failed start with an empty reason.
    QUILLON_REQUIRE_PEER(test::swift_peer_unavailable());
    ASSERT_TRUE(peer_) << "the Swift peer could not be started: " << peer_error_;
    set_timeout(60);
    remember_plain_http(peer_->auth_url());
    // The proxy's log grows over the whole suite, so its length now marks where this test's part
    // begins. TearDown prints from there on.
    proxy_log_from_ = peer_->proxy_log().size();
  }
  void TearDown() override {
    // What the proxy answered during a failed test, to tell a server's refusal or silence from
    // ours.
    if (HasFailure() && peer_) {
      const std::string log = peer_->proxy_log();
      std::cerr << "The Swift proxy's log during the test:\n"
                << log.substr(std::min(proxy_log_from_, log.size())) << "\n";
    }
  }

  // The fixture's plain context plus the runtime's blocking pool. The backend commands in this
  // file are run with it; only the direct uploads in put_objects use context() as it is.
  CommandContext pooled() {
    CommandContext ctx = context();
    ctx.blocking = runtime_.handle()->blocking;
    return ctx;
  }

  // Without a host the site signs in at the peer's version 1 address; the Keystone tests pass the
  // fake's URL instead. Each settings pair becomes an extra setting, as with {"chunk_size", "1"}.
  core::Server site(std::map<std::string, std::string> settings = {}, std::string host = {}) const {
    core::Server out;
    out.protocol = core::kProtocolSwift;
    out.host = host.empty() ? peer_->auth_url() : std::move(host);
    for (const auto& [key, value] : settings) core::server_set_extra_setting(out, key, value);
    return out;
  }
  static core::Credentials user(std::string name = SwiftPeer::kUser,
                                std::string password = SwiftPeer::kKey) {
    core::Credentials out;
    out.logon_type = core::LogonType::Password;
    out.user = std::move(name);
    out.password = std::move(password);
    return out;
  }
  CommandResult connect(SwiftBackend& backend, const core::Server& server,
                        const core::Credentials& credentials) {
    // The host and the storage URL can each differ from the peer's own address (a Keystone fake,
    // or the front before the proxy), so both are registered for each sign-in and not just once in
    // SetUp.
    remember_plain_http(server.host);
    remember_plain_http(core::server_get_extra_setting(server, "storage_url"));
    return run(backend.connect(pooled(), server, credentials));
  }
  // It returns void because the ASSERT macros can only be used in functions that do.
  void connect_ok(std::map<std::string, std::string> settings = {}) {
    ASSERT_EQ(connect(backend_, site(std::move(settings)), user()), CommandResult::Ok)
        << all_text();
  }

  ListResult list(std::string_view folder, SwiftBackend* backend = nullptr) {
    return run(
        (backend ? *backend : backend_).list(pooled(), remote(folder), "", false, false, false));
  }
  // "name/" for folders, "name:size" for files, sorted.
  std::vector<std::string> listed(std::string_view folder) {
    // A failed listing records a test failure and yields an empty vector, so the caller's
    // comparison still runs. A file whose size is unknown shows as 18446744073709551615, which
    // can't be mistaken for an empty file.
    auto listing = list(folder);
    EXPECT_TRUE(listing.has_value()) << folder << "\n" << all_text();
    std::vector<std::string> out;
    if (!listing) return out;
    for (const auto& entry : listing->entries) {
      out.push_back(entry.is_dir ? entry.name + "/"
                                 : entry.name + ":" + std::to_string(entry.size.value_or(~0ull)));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  CommandResult transfer(bool upload, const fs::path& local, std::string_view folder,
                         std::string_view name, bool resume = false,
                         std::optional<std::uint64_t> size = std::nullopt) {
    // The defaults describe a plain transfer of unknown size. Two settings are always on because
    // tests lean on them: preserve_times, for the time comparison in the round trips, and the
    // partial mark, which resumed downloads are matched against. The limit is 300 seconds, since
    // some tests move tens of megabytes.
    TransferRequest request;
    request.local_path = local.string();
    request.remote_dir = remote(folder);
    request.remote_name = std::string(name);
    request.size = size;
    request.settings.upload = upload;
    request.settings.resume = resume;
    request.partial_mark = test::kDownloadMark;
    request.settings.preserve_times = true;
    return run(backend_.transfer(pooled(), request), 300s);
  }
  CommandResult mkdir(std::string_view path) { return run(backend_.mkdir(pooled(), remote(path))); }
  CommandResult rmdir(std::string_view parent, std::string_view name) {
    return run(backend_.rmdir(pooled(), remote(parent), name));
  }
  CommandResult remove(std::string_view folder, std::vector<std::string> names) {
    return run(backend_.delete_files(pooled(), remote(folder), names));
  }
  CommandResult rename(std::string_view from_dir, std::string_view from, std::string_view to_dir,
                       std::string_view to) {
    return run(backend_.rename(pooled(), remote(from_dir), from, remote(to_dir), to), 300s);
  }

  // The content depends on the seed. The resume tests need two files of one seed to share their
  // leading bytes: with seed 9, a file of 1 MiB has to be the beginning of one of 2 MiB + 3, or
  // the joined download could not match the source's digest.
  fs::path local(const std::string& name, std::uint64_t size, std::uint64_t seed = 1) {
    const fs::path path = dir_ / name;
    test::write_random_file(path, size, seed);
    return path;
  }
  // The object's bytes as the peer serves them.
  std::string object(const std::string& path) {
    // It asks the peer directly and not through the backend under test. Any status but 200 comes
    // back as text such as "(status 404)", so a failed comparison shows what the server said.
    const auto reply = peer_->storage_request("GET", path);
    return reply.status == 200 ? reply.body : "(status " + std::to_string(reply.status) + ")";
  }

  // Every log line so far, kept across calls.
  const std::vector<LogMessage>& seen() {
    // New lines are moved from the base fixture into all_logs_, so that asking about one message
    // doesn't lose the others. The exact counts in the tests depend on each line arriving here
    // once.
    for (auto& line : logs()) all_logs_.push_back(std::move(line));
    return all_logs_;
  }
  bool logged(std::string_view part) {
    return std::any_of(seen().begin(), seen().end(), [&](const LogMessage& line) {
      return line.text.find(part) != std::string::npos;
    });
  }
  std::size_t count_logged(std::string_view part) {
    return static_cast<std::size_t>(std::count_if(
        seen().begin(), seen().end(),
        [&](const LogMessage& line) { return line.text.find(part) != std::string::npos; }));
  }
  // The requests sent so far (their "METHOD url" lines).
  std::size_t requests_sent() {
    return static_cast<std::size_t>(
        std::count_if(seen().begin(), seen().end(),
                      [](const LogMessage& line) { return line.kind == core::LogKind::Command; }));
  }
  void forget_logs() {
    // Lines still waiting in the base fixture are drained first; clearing all_logs_ alone would
    // let them turn up in the next count.
    seen();
    all_logs_.clear();
  }
  std::string all_text() {
    std::string out;
    for (const auto& line : seen()) out += line.text + "\n";
    return out;
  }

  // Static because the suite's set-up and tear-down run without a fixture object. It owns the
  // peer.
  static std::unique_ptr<SwiftPeer> peer_;
  static std::string peer_error_;
  SwiftBackend backend_;
  test::TempDir dir_;
  std::vector<LogMessage> all_logs_;
  std::size_t proxy_log_from_ = 0;
};

std::unique_ptr<SwiftPeer> SwiftPeerTest::peer_;
std::string SwiftPeerTest::peer_error_;

TEST_F(SwiftPeerTest, SignsInWithVersionOneAndRefusesAWrongKey) {
  connect_ok();
  EXPECT_TRUE(backend_.is_connected());
  // In version 1 the server itself names the storage URL in its sign-in reply, so it has to equal
  // the one the peer reports.
  EXPECT_EQ(backend_.storage_url(), peer_->storage_url());
  EXPECT_TRUE(
      logged(fmt::format("Signing in at http://127.0.0.1:{}/auth/v1.0 (auth v1)…", peer_->port())))
      << all_text();
  EXPECT_TRUE(logged(
      fmt::format("Connected, storage URL http://127.0.0.1:{}/v1/AUTH_test", peer_->port())));
  EXPECT_TRUE(list("/").has_value());

  // Each refused sign-in gets a backend of its own, which keeps backend_ connected for the
  // unsupported commands and the disconnect at the end.
  SwiftBackend wrong;
  EXPECT_EQ(connect(wrong, site(), user(SwiftPeer::kUser, "not-the-key")),
            CommandResult::FailedFinal);
  EXPECT_FALSE(wrong.is_connected());
  EXPECT_TRUE(wrong.auth_token().empty());
  EXPECT_TRUE(logged("The server returned 401 Unauthorized"));
  EXPECT_TRUE(
      logged("Sign-in failed. Check the user name, password or API key, project and auth URL."));

  // The address ends in /auth with no version in it, so the backend can't choose a protocol. The
  // request count taken before and after proves that it gives up without sending anything.
  SwiftBackend unversioned;
  const std::size_t sent = requests_sent();
  EXPECT_EQ(connect(unversioned, site({}, fmt::format("http://127.0.0.1:{}/auth", peer_->port())),
                    user()),
            CommandResult::FailedFinal);
  EXPECT_TRUE(logged("Can't tell the auth version from http://127.0.0.1:"));
  EXPECT_TRUE(logged("/auth; set \"Auth version\" in the site's advanced settings."));
  EXPECT_EQ(requests_sent(), sent);

  SwiftBackend nameless;
  // An empty user name is caught as incomplete input, with a message of its own and not the one
  // for a rejected sign-in.
  EXPECT_EQ(connect(nameless, site(), user("", SwiftPeer::kKey)), CommandResult::FailedFinal);
  EXPECT_TRUE(logged("Enter the auth URL as the server address, and the user name."));

  EXPECT_EQ(run(backend_.chmod(pooled(), remote("/"), "x", "644")), CommandResult::Unsupported);
  EXPECT_TRUE(logged("Swift has no file permissions to change"));
  EXPECT_EQ(run(backend_.raw_command(pooled(), "STAT")), CommandResult::Unsupported);
  EXPECT_TRUE(logged("This server type can't do that"));
  run(backend_.disconnect(pooled()));
  EXPECT_FALSE(backend_.is_connected());
}

TEST_F(SwiftPeerTest, SignsInThroughKeystoneCatalogs) {
  // The fake stands in for the identity service only. The tokens it hands out are accepted by the
  // peer, so a successful case can go on to list the account.
  FakeKeystone keystone(*peer_);
  // One row per way through sign-in. The path picks the protocol version, the settings narrow the
  // project and the catalog entry, and the remaining fields say what must come of it.
  struct Case {
    const char* label;
    std::string path;
    std::string password;
    std::map<std::string, std::string> settings;
    CommandResult result;
    std::string storage_url;  // the one expected when signed in
    std::string line;         // a line that must be logged
    std::size_t sign_ins;     // requests to the identity service
  };
  // Rows whose catalog choice leads to the peer expect this URL. With no region given, the "v3 any
  // region" row ends at AUTH_nowhere, another catalog entry, which shows that the region setting
  // really selects. In the "v3 project id" row the tenant name "ignored" does no harm, because the
  // id wins.
  const std::string real = peer_->storage_url();
  // Two identity requests mean a version 2 password was refused and then tried as an API key: once
  // with success, once with "wrong" failing both ways. " Internal " checks that spaces and
  // capitals in the endpoint type are tolerated, and real + "//" that slashes at the end of a
  // storage URL are dropped. An unscoped version 3 sign-in gets no storage URL from the server, so
  // it succeeds only when the site sets one.
  const Case cases[] = {
      {"v2 password",
       "/v2.0",
       FakeKeystone::kPassword,
       {{"tenant", "test"}, {"region", "RegionTwo"}},
       CommandResult::Ok,
       real,
       "(auth v2)",
       1},
      {"v2 API key",
       "/v2.0",
       FakeKeystone::kApiKey,
       {{"tenant", "test"}, {"region", "RegionTwo"}},
       CommandResult::Ok,
       real,
       "Password rejected, trying it as a Rackspace API key",
       2},
      {"v2 internal",
       "/v2.0",
       FakeKeystone::kPassword,
       {{"tenant_id", FakeKeystone::kProjectId}, {"endpoint_type", " Internal "}},
       CommandResult::Ok,
       real,
       "(auth v2)",
       1},
      {"v3 project name",
       "/v3",
       FakeKeystone::kPassword,
       {{"tenant", "test"}, {"region", "RegionTwo"}},
       CommandResult::Ok,
       real,
       "(auth v3)",
       1},
      {"v3 project id",
       "/v3",
       FakeKeystone::kPassword,
       {{"tenant_id", FakeKeystone::kProjectId}, {"tenant", "ignored"}, {"region", "RegionTwo"}},
       CommandResult::Ok,
       real,
       "(auth v3)",
       1},
      {"v3 any region",
       "/v3",
       FakeKeystone::kPassword,
       {{"tenant", "test"}},
       CommandResult::Ok,
       "http://127.0.0.1:9/v1/AUTH_nowhere",
       "(auth v3)",
       1},
      {"v3 unscoped",
       "/v3",
       FakeKeystone::kPassword,
       {},
       CommandResult::FailedFinal,
       "",
       "Signed in, but the server returned no token or object storage URL. Check the project or "
       "tenant, region and endpoint type, or set the storage URL.",
       1},
      {"v3 unscoped, storage URL set",
       "/v3",
       FakeKeystone::kPassword,
       {{"storage_url", real + "//"}},
       CommandResult::Ok,
       real,
       "(auth v3)",
       1},
      {"v2 wrong password",
       "/v2.0",
       "wrong",
       {{"tenant", "test"}},
       CommandResult::FailedFinal,
       "",
       "Sign-in failed. Check the user name, password or API key, project and auth URL.",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The rows share log lines such as "(auth v3)". Without this, a line from an earlier row could
    // satisfy the check of a later one.
    forget_logs();
    SwiftBackend backend;
    // The fake counts requests over its whole life, so each row compares with the count before its
    // own sign-in.
    const std::size_t asked = keystone.service().request_count();
    const CommandResult result = connect(backend, site(c.settings, keystone.url(c.path)),
                                         user(FakeKeystone::kUser, c.password));
    EXPECT_EQ(result, c.result) << all_text();
    EXPECT_TRUE(logged(c.line)) << all_text();
    EXPECT_EQ(keystone.service().request_count() - asked, c.sign_ins);
    if (result != CommandResult::Ok) {
      EXPECT_FALSE(backend.is_connected());
      continue;
    }
    EXPECT_EQ(backend.storage_url(), c.storage_url);
    // The token and the storage URL are the peer's own: the account lists.
    if (c.storage_url == real) {
      // Listing the account uses both the token and the URL at once. The AUTH_nowhere row skips
      // this, as nothing of the peer's is behind that address.
      EXPECT_TRUE(list("/", &backend).has_value()) << all_text();
    }
  }
}

TEST_F(SwiftPeerTest, AStorageUrlOverPlainHttpIsRefusedAfterAnHttpsSignIn) {
  FakeKeystone keystone(*peer_, {.tls = true});
  // This replaces the address the catalog gives out. The host lies under .invalid, a reserved
  // domain that never resolves, so the refusal has to come from looking at the URL and not from a
  // failed connection.
  keystone.set_storage_url("http://storage.example.invalid/v1/AUTH_test");
  const auto settings =
      std::map<std::string, std::string>{{"tenant", "test"}, {"region", "RegionTwo"}};
  SwiftBackend refused;
  EXPECT_EQ(connect(refused, site(settings, keystone.url("/v3")),
                    user(FakeKeystone::kUser, FakeKeystone::kPassword)),
            CommandResult::FailedFinal);
  EXPECT_TRUE(
      logged("The server named the storage URL http://storage.example.invalid/v1/AUTH_test, "
             "which isn't HTTPS, for a sign-in over HTTPS; the token isn't sent there."))
      << all_text();
  EXPECT_FALSE(refused.is_connected());

  // Plain HTTP to a loopback address stays on this machine.
  keystone.set_storage_url(std::nullopt);
  SwiftBackend local;
  ASSERT_EQ(connect(local, site(settings, keystone.url("/v3")),
                    user(FakeKeystone::kUser, FakeKeystone::kPassword)),
            CommandResult::Ok)
      << all_text();
  EXPECT_TRUE(list("/", &local).has_value());
}

TEST_F(SwiftPeerTest, AnExpiredTokenIsRenewedOnceAndTheRangeIsAskedForAgain) {
  connect_ok();
  ASSERT_EQ(mkdir("/tokens"), CommandResult::Ok);
  const fs::path source = local("source", 3 * kMiB + 7);
  ASSERT_EQ(transfer(true, source, "/tokens", "file.bin"), CommandResult::Ok) << all_text();

  // The token is kept to compare with later: after the peer expires it, the listing must still
  // succeed, with exactly one new sign-in and a different token.
  const std::string first = backend_.auth_token();
  peer_->expire_token(first);
  // 3145735 is 3 * 1048576 + 7, the size of the source file.
  EXPECT_EQ(listed("/tokens"), std::vector<std::string>{"file.bin:3145735"});
  EXPECT_EQ(count_logged("Token rejected, signing in again…"), 1u);
  EXPECT_NE(backend_.auth_token(), first);

  // A resumed download whose token ran out: the request sent again asks for the same range.
  const fs::path partial = local("partial", kMiB + 1);
  // The local 1048577 bytes come from the same seed as the source, so a correct continuation ends
  // with the source's digest.
  peer_->expire_token(backend_.auth_token());
  ASSERT_EQ(transfer(false, partial, "/tokens", "file.bin", true), CommandResult::Ok) << all_text();
  EXPECT_EQ(test::sha256_of_file(partial), test::sha256_of_file(source));
  // The logs weren't cleared in between, so this counts the listing's renewal and the download's.
  // The two "Transfer complete" lines below are the upload and the download.
  EXPECT_EQ(count_logged("Token rejected, signing in again…"), 2u);
  EXPECT_EQ(count_logged("Transfer complete"), 2u);
}

TEST_F(SwiftPeerTest, ContainersFoldersAndDeletion) {
  connect_ok();
  EXPECT_EQ(mkdir("/box"), CommandResult::Ok);
  EXPECT_TRUE(logged("Creating container box"));
  // One call creates the whole path but stores a single marker, "a/b/". The folder "a" then exists
  // only as a prefix of that name, which matters for its removal further down.
  EXPECT_EQ(mkdir("/box/a/b"), CommandResult::Ok);
  EXPECT_EQ(peer_->object_names("box"), std::vector<std::string>{"a/b/"});
  const auto marker = peer_->storage_request("HEAD", "/box/a/b/");
  EXPECT_EQ(marker.header("Content-Type"), "application/directory");

  // A container that exists costs a HEAD and nothing more, even to a new connection.
  SwiftBackend other;
  ASSERT_EQ(connect(other, site(), user()), CommandResult::Ok);
  // Cleared after the sign-in, so that the count below holds only what mkdir itself sent.
  forget_logs();
  EXPECT_EQ(run(other.mkdir(pooled(), remote("/box"))), CommandResult::Ok);
  EXPECT_EQ(requests_sent(), 1u) << all_text();
  EXPECT_FALSE(logged("Creating container"));

  // Other tests leave their containers in the same account, so only the presence of this one is
  // checked.
  const auto root = listed("/");
  EXPECT_NE(std::find(root.begin(), root.end(), "box/"), root.end());
  EXPECT_EQ(listed("/box"), std::vector<std::string>{"a/"});
  EXPECT_EQ(listed("/box/a"), std::vector<std::string>{"b/"});
  // The marker "a/b/" is the folder itself and must not show up as an entry inside it.
  EXPECT_EQ(listed("/box/a/b"), std::vector<std::string>{});
  ASSERT_EQ(transfer(true, local("note", 5), "/box/a", "note.txt"), CommandResult::Ok);
  EXPECT_EQ(listed("/box/a"), (std::vector<std::string>{"b/", "note.txt:5"}));

  // Both levels refuse to remove what still has content: the folder because of "a/b/" and the
  // note, the container because of the same objects.
  EXPECT_EQ(rmdir("/box", "a"), CommandResult::Failed);
  EXPECT_TRUE(logged("Folder /box/a isn't empty"));
  EXPECT_EQ(rmdir("/", "box"), CommandResult::Failed);
  EXPECT_TRUE(logged("Container box isn't empty"));
  EXPECT_EQ(remove("/box/a", {}), CommandResult::Ok);
  // A name that is already gone counts as deleted, so the command is Ok and only logs it. An empty
  // list, one line up, is Ok too.
  EXPECT_EQ(remove("/box/a", {"note.txt", "missing.txt"}), CommandResult::Ok);
  EXPECT_TRUE(logged("Deleting /box/a/note.txt"));
  EXPECT_TRUE(logged("Object \"a/missing.txt\" was already gone"));
  EXPECT_EQ(rmdir("/box/a", "b"), CommandResult::Ok);
  // "a" exists only as a prefix: its marker is gone already, which is no failure.
  EXPECT_EQ(rmdir("/box", "a"), CommandResult::Ok);
  EXPECT_TRUE(logged("Object \"a/\" was already gone"));
  EXPECT_EQ(rmdir("/", "box"), CommandResult::Ok);
  const auto after = listed("/");
  EXPECT_EQ(std::find(after.begin(), after.end(), "box/"), after.end());

  // The account root holds only containers.
  forget_logs();
  EXPECT_EQ(mkdir("/"), CommandResult::Failed);
  EXPECT_EQ(rmdir("/", ""), CommandResult::Failed);
  // An empty ServerPath names no folder at all, which is a different refusal from the root's: the
  // name can't be resolved to anything.
  EXPECT_EQ(run(backend_.rmdir(pooled(), core::ServerPath{}, "box")), CommandResult::Failed);
  EXPECT_TRUE(logged("The path box can't be resolved"));
  EXPECT_EQ(remove("/", {"x"}), CommandResult::Failed);
  EXPECT_EQ(transfer(true, local("stray", 1), "/", "stray"), CommandResult::Failed);
  EXPECT_EQ(transfer(false, dir_ / "stray", "/", "stray"), CommandResult::Failed);
  EXPECT_TRUE(logged("The root folder can't be created"));
  EXPECT_TRUE(logged("The root folder can't be removed"));
  EXPECT_TRUE(logged("The root holds only containers, not files"));
  EXPECT_EQ(count_logged("Files can only be stored inside a container. Open or create a "
                         "container first."),
            2u);
  // All the commands since the logs were cleared were refused before anything was sent. The count
  // of two above it comes from the upload and the download, which share one message.
  EXPECT_EQ(requests_sent(), 0u);

  // A site's storage policy goes with the containers it creates; one the server does not know
  // is refused in the server's words.
  SwiftBackend policy;
  ASSERT_EQ(connect(policy, site({{"storage_policy", "Policy-0"}}), user()), CommandResult::Ok);
  EXPECT_EQ(run(policy.mkdir(pooled(), remote("/kept"))), CommandResult::Ok) << all_text();
  EXPECT_EQ(peer_->storage_request("HEAD", "/kept").header("X-Storage-Policy"), "Policy-0");
  SwiftBackend unknown;
  // Signing in works even with a policy the server doesn't know, because the policy is first sent
  // when a container is created.
  ASSERT_EQ(connect(unknown, site({{"storage_policy", "gold"}}), user()), CommandResult::Ok);
  EXPECT_EQ(run(unknown.mkdir(pooled(), remote("/golden"))), CommandResult::Failed);
  EXPECT_TRUE(logged("Invalid X-Storage-Policy 'gold'")) << all_text();
}

TEST_F(SwiftPeerTest, RoundTripsBySha256AroundTheSegmentSize) {
  connect_ok({{"chunk_size", "1"}});
  // The "chunk_size" setting counts in MiB, so "1" gives segments of 1048576 bytes.
  ASSERT_EQ(backend_.segment_size(), kMiB);
  ASSERT_EQ(mkdir("/rt"), CommandResult::Ok);
  // The sizes sit on both sides of the limit. Up to and including 1048576 bytes a file goes up as
  // one object; 1048577 needs 2 segments and 3145733 needs 4. That explains the two log counts
  // after the loop and the 6 segments found in the container.
  const std::uint64_t sizes[] = {0, 1, kMiB - 1, kMiB, kMiB + 1, 3 * kMiB + 5};
  std::vector<std::string> expected;
  for (const std::uint64_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string name = "obj-" + std::to_string(size);
    // The seed changes with the size, so no file is the beginning of another and a mix-up between
    // objects would show in the digests.
    const fs::path up = local("up-" + std::to_string(size), size, size + 3);
    // A time 50 hours back can't be confused with the time of the upload or the download, so
    // equality proves that the file's own time travelled with the object.
    fs::last_write_time(up, fs::file_time_type::clock::now() - std::chrono::hours(50));
    ASSERT_EQ(transfer(true, up, "/rt", name), CommandResult::Ok) << all_text();
    const fs::path down = dir_ / ("down-" + std::to_string(size));
    ASSERT_EQ(transfer(false, down, "/rt", name), CommandResult::Ok) << all_text();
    EXPECT_EQ(test::sha256_of_file(down), test::sha256_of_file(up))
        << test::file_difference(down, up);
    // Compared in whole seconds; fractions of a second needn't survive the round trip.
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(fs::last_write_time(down)),
              std::chrono::floor<std::chrono::seconds>(fs::last_write_time(up)));
    expected.push_back(name + ":" + std::to_string(size));
  }
  // The large objects list their joined size, learned with a HEAD of the manifest.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed("/rt"), expected);
  EXPECT_EQ(count_logged("Uploading in 2 segments"), 1u);
  EXPECT_EQ(count_logged("Uploading in 4 segments"), 1u);

  // A segment is named by its object, then a part made for that upload, then an eight-digit number
  // counted from zero, so the largest file ends at 00000003. Keeping the object name and the
  // upload in the path lets one object's segments be told from another's.
  const std::regex layout(
      R"(obj-(1048577|3145733)/\d{4}-\d\d-\d\d-\d{6}-[A-Za-z0-9_-]{22}/0000000[0-3])");
  const auto segments = peer_->object_names("rt_segments");
  EXPECT_EQ(segments.size(), 6u);
  for (const auto& name : segments) EXPECT_TRUE(std::regex_match(name, layout)) << name;
  // The query asks for the manifest itself. A plain HEAD would describe the joined object, 3145733
  // bytes, whereas the manifest has no bytes of its own and only points at the segments by prefix.
  const auto manifest = peer_->storage_request("HEAD", "/rt/obj-3145733?multipart-manifest=get");
  ASSERT_TRUE(manifest.header("X-Object-Manifest").has_value());
  EXPECT_TRUE(manifest.header("X-Object-Manifest")->starts_with("rt_segments/obj-3145733/"));
  EXPECT_EQ(manifest.header("Content-Length"), "0");
}

TEST_F(SwiftPeerTest, LargeObjectsLoseOnlyTheSegmentsOfTheirOwnLayout) {
  connect_ok({{"chunk_size", "1"}});
  ASSERT_EQ(mkdir("/docs"), CommandResult::Ok);
  const fs::path big = local("big", 3 * kMiB + 1, 5);
  ASSERT_EQ(transfer(true, big, "/docs", "a"), CommandResult::Ok) << all_text();
  // 3 MiB + 1 byte makes three full segments and one of a single byte.
  EXPECT_EQ(peer_->object_names("docs_segments").size(), 4u);
  // Replaced by a small file: the old segments go once the new object is in place.
  ASSERT_EQ(transfer(true, local("small", 10, 6), "/docs", "a"), CommandResult::Ok);
  EXPECT_EQ(peer_->object_names("docs_segments"), std::vector<std::string>{});
  EXPECT_EQ(object("/docs/a"), test::read_file(dir_ / "small"));
  // Deleted: the manifest, then its segments.
  ASSERT_EQ(transfer(true, big, "/docs", "a"), CommandResult::Ok);
  ASSERT_EQ(remove("/docs", {"a"}), CommandResult::Ok);
  EXPECT_EQ(peer_->object_names("docs"), std::vector<std::string>{});
  EXPECT_EQ(peer_->object_names("docs_segments"), std::vector<std::string>{});

  // Manifests laid out by someone else: "docs/a" whose prefix "docs/a" joins the object beside
  // it, and one whose prefix "k" in a segments container names an object of another upload.
  ASSERT_EQ(mkdir("/lib/docs"), CommandResult::Ok);
  ASSERT_EQ(peer_->storage_request("PUT", "/lib/docs/a2-thesis.pdf", {}, "thesis").status, 201);
  ASSERT_EQ(peer_->storage_request("PUT", "/lib_segments", {}).status, 201);
  ASSERT_EQ(peer_->storage_request("PUT", "/lib_segments/kept", {}, "kept").status, 201);
  ASSERT_EQ(
      peer_->storage_request("PUT", "/lib/docs/a", {{"X-Object-Manifest", "lib/docs/a"}}).status,
      201);
  ASSERT_EQ(peer_->storage_request("PUT", "/lib/docs/b", {{"X-Object-Manifest", "lib_segments/k"}})
                .status,
            201);
  // This proves that the manifest really reaches the neighbouring object. A deletion that trusted
  // the prefix would therefore take the thesis with it.
  EXPECT_EQ(object("/lib/docs/a"), "thesis");
  ASSERT_EQ(remove("/lib/docs", {"a"}), CommandResult::Ok);
  EXPECT_TRUE(
      logged("The large object \"docs/a\" joins the objects named \"docs/a\"… in "
             "\"lib\", which this program didn't lay out; they are left in place."))
      << all_text();
  // Replacing is tested as well as deleting. The manifest of "docs/b" does point into
  // lib_segments, but its prefix "k" doesn't have the layout of an upload to "docs/b", so "kept"
  // must survive.
  ASSERT_EQ(transfer(true, local("over-b", 3, 7), "/lib/docs", "b"), CommandResult::Ok);
  // "docs/" is the marker from mkdir. Only the manifest "docs/a" is gone, and "docs/b" is now the
  // small file.
  EXPECT_EQ(peer_->object_names("lib"),
            (std::vector<std::string>{"docs/", "docs/a2-thesis.pdf", "docs/b"}));
  EXPECT_EQ(peer_->object_names("lib_segments"), std::vector<std::string>{"kept"});
}

TEST_F(SwiftPeerTest, ResumesDownloadsByTheOneResumeRule) {
  connect_ok();
  ASSERT_EQ(mkdir("/res"), CommandResult::Ok);
  const fs::path five = local("five", 5, 8);
  ASSERT_EQ(transfer(true, five, "/res", "five"), CommandResult::Ok);
  const fs::path source = local("source", 2 * kMiB + 3, 9);
  ASSERT_EQ(transfer(true, source, "/res", "file"), CommandResult::Ok);

  // A partial copy continues from its end.
  const fs::path partial = local("partial", kMiB, 9);
  test::mark_partial_download(partial);
  ASSERT_EQ(transfer(false, partial, "/res", "file", true), CommandResult::Ok) << all_text();
  EXPECT_EQ(test::sha256_of_file(partial), test::sha256_of_file(source));
  EXPECT_TRUE(logged("Resuming from byte 1048576")) << all_text();

  // A whole copy of an unknown size: the server's 416 "bytes */5" says it is complete.
  const fs::path whole = dir_ / "whole";
  fs::copy_file(five, whole);
  test::mark_partial_download(whole);
  forget_logs();
  // No size is passed, so the backend can't tell that the 5 local bytes are everything and has to
  // ask for the range after them.
  ASSERT_EQ(transfer(false, whole, "/res", "five", true), CommandResult::Ok) << all_text();
  EXPECT_TRUE(logged("416")) << all_text();
  EXPECT_EQ(test::sha256_of_file(whole), test::sha256_of_file(five));
  // Of a known size: nothing is asked.
  test::mark_partial_download(whole);
  forget_logs();
  // With the size given as 5 and 5 bytes on disk, the answer is known locally.
  ASSERT_EQ(transfer(false, whole, "/res", "five", true, 5), CommandResult::Ok);
  EXPECT_EQ(requests_sent(), 0u) << all_text();

  // A server that ignores the range sends the whole object, which replaces the partial copy.
  test::SwiftFront front(*peer_);
  // The front sits between the backend and the proxy. This route takes the Range header off a copy
  // of each request and passes the copy on, so the peer answers with the full object although a
  // range was asked for.
  front.service().route_prefix(
      "GET", "/v1/AUTH_test/res/", [&front](const test::RecordedRequest& r) {
        test::RecordedRequest whole_object = r;
        std::erase_if(whole_object.headers, [](const auto& h) { return h.first == "Range"; });
        return test::SwiftFront::replay(r, front.pass_on(whole_object));
      });
  // The site still signs in at the peer, but its storage URL is the front's, so only the storage
  // requests take the detour.
  SwiftBackend ignoring;
  ASSERT_EQ(connect(ignoring, site({{"storage_url", front.storage_url()}}), user()),
            CommandResult::Ok);
  // The partial copy holds 1048593 correct bytes. Adding the whole object after them would give a
  // file that is too long, and the digest would differ.
  const fs::path again = local("again", kMiB + 17, 9);
  test::mark_partial_download(again);
  // Built by hand because the transfer helper always uses backend_.
  TransferRequest request;
  request.local_path = again.string();
  request.remote_dir = remote("/res");
  request.remote_name = "file";
  request.settings.resume = true;
  request.partial_mark = test::kDownloadMark;
  ASSERT_EQ(run(ignoring.transfer(pooled(), request)), CommandResult::Ok) << all_text();
  EXPECT_EQ(test::sha256_of_file(again), test::sha256_of_file(source));
  EXPECT_TRUE(logged(kIgnoredResumeNote)) << all_text();
}

TEST_F(SwiftPeerTest, RenamesFilesFoldersAndLargeObjects) {
  connect_ok({{"chunk_size", "1"}});
  ASSERT_EQ(mkdir("/ren"), CommandResult::Ok);
  ASSERT_EQ(transfer(true, local("a", 100, 1), "/ren", "a.txt"), CommandResult::Ok);
  ASSERT_EQ(transfer(true, local("c", 200, 2), "/ren", "c.txt"), CommandResult::Ok);
  ASSERT_EQ(rename("/ren", "a.txt", "/ren", "b.txt"), CommandResult::Ok) << all_text();
  EXPECT_EQ(listed("/ren"), (std::vector<std::string>{"b.txt:100", "c.txt:200"}));

  // Onto a name that is taken: refused, both kept.
  EXPECT_EQ(rename("/ren", "b.txt", "/ren", "c.txt"), CommandResult::Failed);
  EXPECT_TRUE(logged("/ren/c.txt already exists."));
  EXPECT_EQ(object("/ren/c.txt"), test::read_file(dir_ / "c"));
  EXPECT_EQ(object("/ren/b.txt"), test::read_file(dir_ / "a"));
  // Onto itself: nothing to do, nothing sent.
  const std::size_t before = requests_sent();
  EXPECT_EQ(rename("/ren", "b.txt", "/ren", "b.txt"), CommandResult::Ok);
  EXPECT_EQ(requests_sent(), before);

  // A folder, with a subfolder and a marker, and then into a folder inside itself.
  ASSERT_EQ(mkdir("/ren/dir/m"), CommandResult::Ok);
  ASSERT_EQ(transfer(true, local("x", 1, 3), "/ren/dir", "x"), CommandResult::Ok);
  ASSERT_EQ(transfer(true, local("y", 2, 4), "/ren/dir/sub", "y"), CommandResult::Ok);
  // Swift has no folders to rename, so each object under "dir/" has to be moved by itself: the
  // marker, the file, and the file in the subfolder that has no marker of its own.
  ASSERT_EQ(rename("/ren", "dir", "/ren", "moved"), CommandResult::Ok) << all_text();
  EXPECT_EQ(peer_->object_names("ren", "dir/"), std::vector<std::string>{});
  EXPECT_EQ(peer_->object_names("ren", "moved/"),
            (std::vector<std::string>{"moved/m/", "moved/sub/y", "moved/x"}));
  // The new names lie under the old prefix: "moved/x" becomes "moved/inner/x". The objects to move
  // must be settled without picking up the results, or a file could be moved again to
  // "moved/inner/inner/x".
  ASSERT_EQ(rename("/ren", "moved", "/ren/moved", "inner"), CommandResult::Ok) << all_text();
  EXPECT_EQ(peer_->object_names("ren", "moved/"),
            (std::vector<std::string>{"moved/inner/m/", "moved/inner/sub/y", "moved/inner/x"}));
  // A folder onto one that holds objects.
  ASSERT_EQ(transfer(true, local("z", 3, 5), "/ren/other", "z"), CommandResult::Ok);
  EXPECT_EQ(rename("/ren/moved", "inner", "/ren", "other"), CommandResult::Failed);
  EXPECT_TRUE(logged("/ren/other already exists."));

  // A large object moves as its manifest: the same segments, the same bytes.
  const fs::path big = local("big", 2 * kMiB + 9, 6);
  ASSERT_EQ(transfer(true, big, "/ren", "big"), CommandResult::Ok);
  // Taken before the rename: the manifest's target and the list of segments must be the same
  // afterwards. The segments keep "big" in their names although the object is then called "big2".
  const auto manifest = peer_->storage_request("HEAD", "/ren/big?multipart-manifest=get");
  const auto segments = peer_->object_names("ren_segments");
  ASSERT_EQ(rename("/ren", "big", "/ren", "big2"), CommandResult::Ok) << all_text();
  EXPECT_EQ(peer_->storage_request("HEAD", "/ren/big2?multipart-manifest=get")
                .header("X-Object-Manifest"),
            manifest.header("X-Object-Manifest"));
  EXPECT_EQ(peer_->object_names("ren_segments"), segments);
  const fs::path down = dir_ / "big.down";
  ASSERT_EQ(transfer(false, down, "/ren", "big2"), CommandResult::Ok);
  EXPECT_EQ(test::sha256_of_file(down), test::sha256_of_file(big));

  // Into another container, which is created first.
  ASSERT_EQ(rename("/ren", "c.txt", "/elsewhere", "c.txt"), CommandResult::Ok) << all_text();
  EXPECT_TRUE(logged("Creating container elsewhere"));
  EXPECT_EQ(object("/elsewhere/c.txt"), test::read_file(dir_ / "c"));

  forget_logs();
  // Moving a file to the root is refused in the same way as renaming a container, since a name at
  // the top level would itself be a container. Hence the count of two below.
  EXPECT_EQ(rename("/", "ren", "/", "ren2"), CommandResult::Unsupported);
  EXPECT_EQ(rename("/ren", "b.txt", "/", "b.txt"), CommandResult::Unsupported);
  EXPECT_EQ(count_logged("Containers can't be renamed"), 2u);
  EXPECT_EQ(rename("/ren", "none", "/ren", "none2"), CommandResult::Failed);
  EXPECT_TRUE(logged("/ren/none not found"));

  // A download ends with its closing line whatever became of it.
  forget_logs();
  EXPECT_EQ(transfer(false, dir_ / "none.down", "/ren", "none"), CommandResult::Failed);
  EXPECT_TRUE(logged("Downloading /ren/none"));
  EXPECT_TRUE(logged("Transfer failed"));
}

TEST_F(SwiftPeerTest, ACancelledSegmentedUploadLeavesNothingBehind) {
  connect_ok({{"chunk_size", "1"}});
  ASSERT_EQ(mkdir("/cx"), CommandResult::Ok);
  ASSERT_EQ(transfer(true, local("keep", 11, 1), "/cx", "keep"), CommandResult::Ok);
  // At 1 MiB per segment this is an upload of 64 segments, long enough for the cancellation to
  // arrive while it is still running.
  const fs::path big = local("big", 64 * kMiB, 2);
  // The condition looks at the peer's own storage, so the cancel comes only once a segment has
  // really been stored and there is something to clean up.
  auto canceller = cancel_once([&] { return !peer_->object_names("cx_segments").empty(); },
                               std::chrono::milliseconds(0));
  // An EXPECT and not an ASSERT, so that the join below is reached even when the result is wrong.
  EXPECT_EQ(transfer(true, big, "/cx", "keep"), CommandResult::Cancelled) << all_text();
  canceller.join();
  EXPECT_TRUE(logged("Removing the uploaded segments"));
  EXPECT_TRUE(logged("Transfer cancelled"));
  // The removal runs on its own after the command: give it its time bound.
  const auto limit = std::chrono::steady_clock::now() + kCleanUpLimit;
  while (!peer_->object_names("cx_segments").empty() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(peer_->object_names("cx_segments"), std::vector<std::string>{});
  // The manifest is what would replace the object, and it was never written, so the earlier 11
  // bytes are still there.
  EXPECT_EQ(object("/cx/keep"), test::read_file(dir_ / "keep"));
  EXPECT_FALSE(logged("it may be left on the server"));
}

TEST_F(SwiftPeerTest, ARefusedTokenAndABusyServerInTheMiddleOfAnUpload) {
  // Declared first and so destroyed last, after the front and everything else in this test. The
  // waiting loop further down measures its limit with steady_clock, which this clock doesn't
  // touch.
  ScopedCloudClock clock(std::make_shared<ManualCloudClock>(std::chrono::system_clock::now()));
  test::SwiftFront front(*peer_);
  connect_ok({{"chunk_size", "1"}, {"storage_url", front.storage_url()}});
  ASSERT_EQ(mkdir("/fa"), CommandResult::Ok);
  // A small object under the same name gives the first segmented upload something to replace; it
  // has no segments of its own.
  ASSERT_EQ(transfer(true, local("keep", 4, 1), "/fa", "big"), CommandResult::Ok);

  // The second segment's PUT is refused once: a new sign-in, and that segment again from its
  // first byte.
  std::atomic<int> puts = 0;
  front.service().route_prefix("PUT", "/v1/AUTH_test/fa_segments/",
                               [&](const test::RecordedRequest& r) {
                                 // The counter includes the refused request, so only the second
                                 // PUT gets the 401 and its repetition passes as the third.
                                 if (++puts == 2) return test::FakeResponse::text(401, "expired");
                                 return test::SwiftFront::replay(r, front.pass_on(r));
                               });
  const fs::path big = local("big", 3 * kMiB + 1, 2);
  ASSERT_EQ(transfer(true, big, "/fa", "big"), CommandResult::Ok) << all_text();
  // 3 MiB + 1 byte is 4 segments, plus the one sent twice. More would mean that segments already
  // accepted were sent again.
  EXPECT_EQ(puts.load(), 5);
  EXPECT_EQ(count_logged("Token rejected, signing in again…"), 1u);
  const fs::path down = dir_ / "big.down";
  ASSERT_EQ(transfer(false, down, "/fa", "big"), CommandResult::Ok);
  EXPECT_EQ(test::sha256_of_file(down), test::sha256_of_file(big));

  // The third of five segments meets a busy server through every retry: the segments sent so
  // far go, the object keeps what it held, and the connection is dropped.
  front.service().route_prefix("PUT", "/v1/AUTH_test/fa_segments/",
                               [&](const test::RecordedRequest& r) {
                                 // Segments are numbered from zero, so this is the third. It is
                                 // matched by name and not by count, so every retry of it meets
                                 // the same 503.
                                 if (r.path.ends_with("/00000002")) {
                                   return test::FakeResponse::text(503, "busy");
                                 }
                                 return test::SwiftFront::replay(r, front.pass_on(r));
                               });
  forget_logs();
  // These are the 4 segments of the object now in place. The failed upload must remove only its
  // own, so the container has to return to exactly this list and not to an empty one.
  const std::vector<std::string> segments_before = peer_->object_names("fa_segments");
  EXPECT_EQ(transfer(true, local("five", 5 * kMiB, 3), "/fa", "big"), CommandResult::TimedOut);
  EXPECT_TRUE(logged("Removing the uploaded segments"));
  EXPECT_TRUE(logged("Transfer failed"));
  EXPECT_FALSE(backend_.is_connected());
  const auto limit = std::chrono::steady_clock::now() + kCleanUpLimit;
  while (peer_->object_names("fa_segments") != segments_before &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(peer_->object_names("fa_segments"), segments_before);
  EXPECT_EQ(object("/fa/big"), test::read_file(big));

  // Old segments that cannot be deleted stay behind, each with a line; the upload stands.
  connect_ok({{"chunk_size", "1"}, {"storage_url", front.storage_url()}});
  front.service().route_prefix(
      "DELETE", "/v1/AUTH_test/fa_segments/",
      [](const test::RecordedRequest&) { return test::FakeResponse::text(403, "not yours"); });
  // The upload succeeds because the new object is in place before the old segments are deleted; a
  // refused deletion only leaves them behind. Four lines are logged, one for each segment of the
  // replaced object.
  ASSERT_EQ(transfer(true, local("small", 6, 4), "/fa", "big"), CommandResult::Ok) << all_text();
  EXPECT_EQ(count_logged("Could not delete the old segment fa_segments/big/"), 4u);
  EXPECT_EQ(peer_->object_names("fa_segments"), segments_before);
  EXPECT_EQ(object("/fa/big"), test::read_file(dir_ / "small"));

  // A listing page that is not a JSON list.
  front.service().script("GET", "/v1/AUTH_test/fa", {test::FakeResponse::text(200, "<html>")});
  const auto unreadable = list("/fa");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error(), CommandResult::Failed);
  EXPECT_TRUE(logged("The server's listing reply couldn't be read: ")) << all_text();
}

// Listings read every page: the account's containers, and 10,000 objects with folders,
// markers, large objects and names that cannot stand in a listing.
class SwiftListingPeerTest : public SwiftPeerTest {
 protected:
  // It hides the base fixture's set-up, so this suite gets a peer of its own with four workers and
  // an empty account. The inherited tear-down stops it.
  static void SetUpTestSuite() { start_peer({.workers = 4}); }

  // One-byte objects (no HEAD each), put sixteen at a time straight to the peer.
  void put_objects(const std::string& container, const std::vector<std::string>& names) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto http = client();
    const auto token = peer_->sign_in();
    // Sixteen of these run side by side, each taking every sixteenth name from its own start:
    // worker 3 puts names 3, 19, 35 and so on. For 10005 names the first five workers send 626
    // objects and the others 625, and no name is sent twice.
    auto worker = [&](std::size_t first) -> asio::awaitable<void> {
      for (std::size_t i = first; i < names.size(); i += 16) {
        auto request = http->put(token.storage_url + swift::swift_object_path(container, names[i]));
        request.header("X-Auth-Token", token.token).body(std::string_view("x"));
        auto reply = co_await cloud_send_checked(context(), std::move(request));
        // A failed put is recorded and the rest go on. An ASSERT couldn't be used here, since it
        // contains a plain return, which a coroutine doesn't allow.
        EXPECT_TRUE(reply.has_value()) << names[i];
      }
    };
    // The workers capture the names, the client and the token by reference. That holds because run
    // returns only when they have finished or the 600 seconds are over, and the lambda itself
    // lives until the end of this statement.
    run(
        [&]() -> asio::awaitable<void> {
          co_await ((worker(0) && worker(1) && worker(2) && worker(3) && worker(4) && worker(5) &&
                     worker(6) && worker(7)) &&
                    (worker(8) && worker(9) && worker(10) && worker(11) && worker(12) &&
                     worker(13) && worker(14) && worker(15)));
        }(),
        600s);
  }
};

TEST_F(SwiftListingPeerTest, TenThousandObjectsWithFoldersInPages) {
  connect_ok();
  ASSERT_EQ(mkdir("/many"), CommandResult::Ok);
  std::vector<std::string> names;
  for (int i = 0; i < 10000; ++i) names.push_back(fmt::format("big/obj{:05}", i));
  // "sub" holds only deeper objects and must appear once, as a folder. The last three names can't
  // be shown as entries: one is "..", one has a control character, and one has an empty part
  // between two slashes.
  names.insert(names.end(), {"big/sub/inner.txt", "big/sub/deeper/x", "big/..", "big/bad\x01name",
                             "big//double"});
  put_objects("many", names);
  ASSERT_EQ(mkdir("/many/big/marker"), CommandResult::Ok);
  ASSERT_EQ(
      peer_->storage_request("PUT", "/many/big/typed", {{"Content-Type", "application/directory"}})
          .status,
      201);
  ASSERT_EQ(peer_->storage_request("PUT", "/many/big/empty").status, 201);
  // The two parts, 3 and 4 bytes long, are joined by the manifest "joined", whose listed size must
  // therefore be 7 and not its own 0.
  ASSERT_EQ(peer_->storage_request("PUT", "/many/parts/p1", {}, "abc").status, 201);
  ASSERT_EQ(peer_->storage_request("PUT", "/many/parts/p2", {}, "defg").status, 201);
  ASSERT_EQ(
      peer_->storage_request("PUT", "/many/big/joined", {{"X-Object-Manifest", "many/parts/p"}})
          .status,
      201);

  forget_logs();
  auto listing = list("/many/big");
  ASSERT_TRUE(listing.has_value()) << all_text();
  std::map<std::string, std::optional<std::uint64_t>> files;
  std::vector<std::string> folders;
  for (const auto& entry : listing->entries) {
    if (entry.is_dir) {
      folders.push_back(entry.name);
    } else {
      files[entry.name] = entry.size;
      EXPECT_EQ(entry.mtime_precision, kTimePrecisionSecond) << entry.name;
    }
  }
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::string>{"marker", "sub"}));
  // The 10000 objects plus "empty" and "joined". The size is checked before the lookups below,
  // because operator[] on a map adds a name that isn't there.
  EXPECT_EQ(files.size(), 10002u);
  EXPECT_EQ(files["obj00000"], 1u);
  EXPECT_EQ(files["obj09999"], 1u);
  EXPECT_EQ(files["empty"], 0u);
  EXPECT_EQ(files["joined"], 7u);
  // An object typed as a directory but named without a closing slash is listed neither as a file
  // nor, as the comparison above shows, as a folder.
  EXPECT_FALSE(files.contains("typed"));
  EXPECT_TRUE(logged("Skipped 2 entries whose names cannot be used")) << all_text();
  // Eleven pages of at most 1000 names, then a HEAD for each of the two zero-byte objects.
  EXPECT_EQ(requests_sent(), 13u) << all_text();

  const auto root = list("/");
  ASSERT_TRUE(root.has_value());
  // The account belongs to this suite alone, so here the root can be compared exactly.
  ASSERT_EQ(root->entries.size(), 1u);
  EXPECT_EQ(root->entries[0].name, "many");
  EXPECT_TRUE(root->entries[0].is_dir);
  EXPECT_EQ(listed("/many"), (std::vector<std::string>{"big/", "parts/"}));
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
