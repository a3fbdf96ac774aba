// The QingStor backend against the fake zone, which recomputes every request's HMAC signature:
// the signature's known answer, URLs and signed resources, sign-in and its refusals, bucket
// and object listings in pages, single and multipart uploads and downloads compared by
// SHA-256 with resume, busy parts, folders, deletion, renames and the error replies.
#include "engine/cloud/qingstor/qingstor.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "azure_fixture.hpp"
#include "engine/channel.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/request.hpp"
#include "support/fake_qingstor.hpp"
#include "support/partial_download.hpp"
#include "support/wire_text.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using qingstor::QingStorBackend;
using qingstor::QingStorPairs;
using test::FakeQingStor;

// The expected values are written out as literals instead of being computed by the fake, so a
// signing mistake shared by the backend and the fake would still fail here.
TEST(QingStorSigningTest, WorkedExampleIsAKnownAnswer) {
  // A PUT of "a/b c.txt" into photos with a file body and no extra headers.
  const QingStorPairs headers = {{"Date", "Wed, 10 Dec 2014 17:20:31 GMT"},
                                 {"Content-Type", "application/octet-stream"}};
  // The path helper escapes the space as %20 but keeps the slash inside the key, and this escaped
  // form is what gets signed. The host takes no part in the resource.
  const std::string resource =
      qingstor::qingstor_canonical_resource(qingstor::qingstor_url_path("photos", "a/b c.txt"), {});
  // The blank line after PUT in the expected text is the place of the absent Content-MD5. An
  // absent header keeps its line, because dropping it would shift the fields below and change the
  // signature.
  const std::string text = qingstor::qingstor_string_to_sign("PUT", headers, resource);
  EXPECT_EQ(text,
            "PUT\n\napplication/octet-stream\nWed, 10 Dec 2014 17:20:31 GMT\n/photos/a/b%20c.txt");
  EXPECT_EQ(qingstor::qingstor_authorization("AK", FakeQingStor::kSecret, text),
            "QS AK:ibIxZijwE+hmp1vTRHh5MyhSw2Q/EN2aknUAa75hem8=");

  // Signed headers: "x-qs-" ones lower-cased, trimmed and sorted; the first Content-Type and
  // Date of any letter case; every other header left out.
  const QingStorPairs more = {{"X-QS-Copy-Source", "  /b/k%20x "},
                              {"x-qs-acl", "private"},
                              {"Location", "pek3a"},
                              {"x-qs", "not signed"},
                              {"content-TYPE", " text/plain "},
                              {"Content-Type", "second"},
                              {"date", "D"},
                              {"Content-MD5", "md5"}};
  // The fixed fields come first, as MD5, type and date, and then the "x-qs-" headers by name, so
  // acl precedes copy-source although it was given later. The bare "x-qs" lacks the final hyphen
  // and so does not count as one of them.
  EXPECT_EQ(qingstor::qingstor_string_to_sign("PUT", more, "/b/k"),
            "PUT\nmd5\ntext/plain\nD\nx-qs-acl:private\nx-qs-copy-source:/b/k%20x\n/b/k");
}

// The URL and the signed resource are built from the same bucket, key and query but follow
// different rules, so each row states both. A change to escaping must keep the two in step with
// what the server computes.
TEST(QingStorSigningTest, UrlsAndSignedResources) {
  const struct {
    std::string host;
    std::string zone;
    // A slash in a bucket name is escaped, so "a/b" becomes a%2Fb, while slashes in a key stay as
    // path separators.
    std::string bucket;
    std::string key;
    QingStorPairs query;
    // The URL keeps the query in the given order, escapes the values and writes an empty value as
    // the bare name, so {"prefix", ""} gives "prefix" without an equals sign.
    std::string url;
    // Listing parameters such as prefix and marker are not signed, while uploads, upload_id and
    // part_number are. Signed parameters are sorted by name and keep their raw values: the last
    // row sends upload_id=u%2F1 first but signs part_number=3&upload_id=u/1.
    std::string resource;
  } cases[] = {
      {"qingstor.com", "pek3a", "", "", {}, "https://qingstor.com/", "/"},
      {"qingstor.com",
       "sh1a",
       "photos",
       "a/b c.txt",
       {},
       "https://sh1a.qingstor.com/photos/a/b%20c.txt",
       "/photos/a/b%20c.txt"},
      {"localhost", "pek3a", "photos", "", {}, "https://localhost/photos", "/photos"},
      {"127.0.0.1", "pek3a", "photos", "", {}, "https://127.0.0.1/photos", "/photos"},
      {"[::1]", "pek3a", "photos", "", {}, "https://[::1]/photos", "/photos"},
      {"qingstor.com", "", "b", "", {}, "https://qingstor.com/b", "/b"},
      {"qingstor.com", "pek3a", "a/b", "k", {}, "https://pek3a.qingstor.com/a%2Fb/k", "/a%2Fb/k"},
      {"qingstor.com",
       "pek3a",
       "b",
       "",
       {{"prefix", ""}, {"limit", "1000"}, {"delimiter", "/"}, {"marker", "x y/z"}},
       "https://pek3a.qingstor.com/b?prefix&limit=1000&delimiter=%2F&marker=x%20y%2Fz",
       "/b"},
      {"qingstor.com",
       "pek3a",
       "b",
       "k",
       {{"uploads", ""}},
       "https://pek3a.qingstor.com/b/k?uploads",
       "/b/k?uploads"},
      {"qingstor.com",
       "pek3a",
       "b",
       "k",
       {{"upload_id", "u/1"}, {"part_number", "3"}},
       "https://pek3a.qingstor.com/b/k?upload_id=u%2F1&part_number=3",
       "/b/k?part_number=3&upload_id=u/1"},
  };
  for (const auto& c : cases) {
    const qingstor::QingStorEndpoint endpoint{"https", c.host, "", c.zone};
    EXPECT_EQ(qingstor::qingstor_url(endpoint, c.bucket, c.key, c.query), c.url);
    EXPECT_EQ(qingstor::qingstor_canonical_resource(qingstor::qingstor_url_path(c.bucket, c.key),
                                                    c.query),
              c.resource);
  }
  // The port string carries its own colon and is appended as it stands. The zone is also put in
  // front of a domain other than qingstor.com.
  const qingstor::QingStorEndpoint with_port{"http", "example.com", ":9000", "gd2a"};
  EXPECT_EQ(qingstor::qingstor_url(with_port, "b", "", {}), "http://gd2a.example.com:9000/b");
}

// Feeds two hand-made pages into one listing object, since entries and the check for duplicates
// must carry over from page to page. The pages mix good items with malformed ones, which are
// skipped without failing the page.
TEST(QingStorSigningTest, ListingPagesFollowTheFolderRules) {
  qingstor::QingStorListing listing;
  // Of the prefixes only d/a/ and d/b/ give folders. The rest are skipped: a repeat, a path
  // outside d/, an empty name, one without a closing slash, the folder itself and a number. Among
  // the keys, d/ is the folder's own marker, d/g/h lies deeper, and one item has no key at all.
  const std::string last = listing.add_page(nlohmann::json::parse(R"({
    "common_prefixes": ["d/a/", "d/b/", "d/a/", "x/y/", "d//", "d/e", "d/", 7],
    "keys": [
      {"key": "d/"}, {"key": "d/a/"}, {"key": "d/c/", "modified": 0, "size": 0},
      {"key": "d/f", "size": -3, "modified": 1.5}, {"key": "d/g/h", "size": 1},
      {"key": "d/s", "size": "9", "modified": -86400}, {"key": "d/n", "size": 12},
      {"key": "d/a", "size": 1}, {"size": 4}, {"key": "zz"}
    ]})"),
                                            "d/");
  // The result is the page's last key even though zz lies outside d/ and is not listed. It serves
  // as a position for asking for the next page, so filtering must not affect it.
  EXPECT_EQ(last, "zz");
  // A later page's prefix of a name already listed is not added, nor is its marker.
  listing.add_page(nlohmann::json::parse(R"({"common_prefixes": ["d/n/", "d/h/"],
                                            "keys": [{"key": "d/b/"}, {"key": "d/h/"}]})"),
                   "d/");
  // Entries are compared in the order they were added, without sorting. A missing size is shown as
  // "-", which keeps it apart from a size of 0.
  std::vector<std::string> seen;
  for (const auto& entry : listing.entries) {
    seen.push_back(entry.is_dir
                       ? entry.name + "/"
                       : entry.name + ":" +
                             (entry.size ? std::to_string(*entry.size) : std::string("-")));
  }
  // The negative size of f and the text size of s are dropped, but the files stay. A file "a" is
  // listed beside the folder "a/", whereas the second page's folder d/n/ is not added because the
  // file n is already there.
  EXPECT_EQ(seen, (std::vector<std::string>{"a/", "b/", "c/", "f:-", "s:-", "n:12", "a:1", "h/"}));
  // A modified value of 0 is a real time, the epoch, and differs from having none. The fraction
  // 1.5 on f is refused, while the negative -86400 on s is kept as one day before the epoch.
  EXPECT_EQ(listing.entries[2].mtime, core::FileTime{});
  EXPECT_FALSE(listing.entries[3].mtime.has_value());
  EXPECT_EQ(listing.entries[4].mtime, core::FileTime(std::chrono::seconds(-86400)));
  EXPECT_FALSE(listing.entries[0].mtime.has_value());
}

// Every TEST_F gets a new fixture object, so buckets, routes, recorded requests and the connection
// do not leak from one test to the next.
class QingStorTest : public AzureBackendTest {
 protected:
  // Builds a site that points at the fake server. Each setting is stored as an extra setting of
  // the site, the same route by which a bucket, a zone or an upload cutoff reaches the backend.
  core::Server site(std::vector<std::pair<std::string, std::string>> settings = {}) {
    core::Server server;
    server.protocol = core::kProtocolQingStor;
    server.host = fake_.endpoint();
    for (const auto& [key, value] : settings) core::server_set_extra_setting(server, key, value);
    return server;
  }
  // The defaults are the pair the fake accepts, so a test names only the part it wants to be wrong
  // or empty.
  static core::Credentials keys(std::string id = FakeQingStor::kAccessKey,
                                std::string secret = FakeQingStor::kSecret,
                                core::LogonType logon = core::LogonType::Password) {
    core::Credentials credentials;
    credentials.user = std::move(id);
    credentials.password = std::move(secret);
    credentials.logon_type = logon;
    return credentials;
  }
  // ASSERT_EQ leaves only this helper when it fails, not the calling test, so the test's later
  // steps still run after a failed sign-in.
  void connect_ok(std::vector<std::pair<std::string, std::string>> settings = {}) {
    ASSERT_EQ(connect(backend_, site(std::move(settings)), keys()), CommandResult::Ok)
        << logs_text();
  }
  std::string logs_text() {
    std::string out;
    for (const auto& line : seen_logs()) out += line + "\n";
    return out;
  }
  std::size_t count_logged(std::string_view text) {
    std::size_t n = 0;
    // The comparison binds tighter than +=, so each equal line adds 1. The whole line must match
    // here, not just a fragment of it.
    for (const auto& line : seen_logs()) n += line == text;
    return n;
  }
  // The recorded requests whose method is `method` and whose query names `param`.
  std::vector<RecordedRequest> requests_with(std::string_view method, std::string_view param) {
    std::vector<RecordedRequest> out;
    for (auto& request : fake_.service().requests()) {
      if (request.method != method) continue;
      for (const auto& [name, value] : test::query_pairs(request.query)) {
        if (name == param) {
          out.push_back(request);
          // Stops at the first match so that a request naming the parameter twice is still
          // returned once.
          break;
        }
      }
    }
    return out;
  }
  // A route of one path whose requests must be signed, answered by `handler`.
  void answer(std::string method, std::string path, test::FakeHandler handler) {
    // The signature is checked before the handler runs, so a canned reply cannot hide a badly
    // signed request. ADD_FAILURE records the failure without leaving the lambda, and the 401
    // still goes back to the backend.
    fake_.service().route(std::move(method), std::move(path),
                          [this, handler](const RecordedRequest& request) {
                            if (auto fault = fake_.signature_fault(request)) {
                              ADD_FAILURE() << *fault;
                              return FakeResponse::text(401, *fault);
                            }
                            return handler(request);
                          });
  }
  void answer(std::string method, std::string path, FakeResponse response) {
    answer(std::move(method), std::move(path),
           [response](const RecordedRequest&) { return response; });
  }

  // Members are destroyed in reverse order, so the backend goes away before the fake server it
  // talks to. Keep this order of declaration.
  FakeQingStor fake_;
  QingStorBackend backend_;
};

TEST_F(QingStorTest, SignsInAndRefusesWhatCannotWork) {
  fake_.add_bucket("photos");
  connect_ok();
  EXPECT_TRUE(logged("Connecting to QingStor zone pek3a\u2026"));
  EXPECT_TRUE(logged("Connected"));
  EXPECT_TRUE(backend_.is_connected());
  EXPECT_FALSE(backend_.home_path().has_value());
  EXPECT_TRUE(backend_.can_resume(false));
  EXPECT_FALSE(backend_.can_resume(true));
  // The bucket list of the zone proves the keys.
  auto check = fake_.service().requests().back();
  // site() sets no zone, so pek3a in the Location header is the backend's default.
  EXPECT_EQ(check.target, "/");
  EXPECT_EQ(check.header("location"), "pek3a");
  EXPECT_TRUE(check.header("authorization")->starts_with("QS QYACCESSKEYIDEXAMPLE:"));

  // A site with a bucket checks one key of it.
  QingStorBackend fixed;
  // The settings are cleaned before use: spaces and outer slashes are removed, so " /photos/ "
  // becomes photos and " sh1a " becomes sh1a.
  ASSERT_EQ(connect(fixed, site({{"bucket", " /photos/ "}, {"zone", " sh1a "}}), keys()),
            CommandResult::Ok)
      << logs_text();
  // With a fixed bucket the check goes to that bucket instead of the bucket list, and limit=1
  // keeps the reply small.
  EXPECT_EQ(fake_.service().requests().back().target, "/photos?prefix&limit=1");
  EXPECT_EQ(fixed.settings().endpoint.zone, "sh1a");
  EXPECT_EQ(fixed.settings().bucket, "photos");
  run(fixed.disconnect(pooled()));
  EXPECT_FALSE(fixed.is_connected());

  // A wrong secret: the fake's recomputed signature differs, and the 401 is final.
  QingStorBackend wrong;
  EXPECT_EQ(connect(wrong, site(), keys(FakeQingStor::kAccessKey, "not the secret")),
            CommandResult::FailedFinal);
  EXPECT_FALSE(wrong.is_connected());
  EXPECT_TRUE(
      logged("The server returned 401 Unauthorized: signature_not_match - Signature does "
             "not match: the signature is wrong"));
  // A bucket that does not exist: 404 is final too.
  QingStorBackend missing;
  // The result depends on the step: a missing bucket is final while signing in, but listing one
  // later is an ordinary Failed.
  EXPECT_EQ(connect(missing, site({{"bucket", "nope"}}), keys()), CommandResult::FailedFinal);

  // Anonymous access sends Date without Authorization.
  QingStorBackend anonymous;
  // Leaving both the ID and the secret empty counts as anonymous access even with the Password
  // logon type. Leaving out only one of them is refused, as the table below shows.
  EXPECT_EQ(connect(anonymous, site(), keys("", "")), CommandResult::FailedFinal);
  EXPECT_TRUE(logged("the request is not signed"));
  fake_.allow_anonymous(true);
  // With the Anonymous logon type the given "id" and "secret" are ignored, which the missing
  // Authorization header confirms.
  EXPECT_EQ(connect(anonymous, site(), keys("id", "secret", core::LogonType::Anonymous)),
            CommandResult::Ok);
  EXPECT_FALSE(fake_.service().requests().back().has_header("authorization"));
  EXPECT_TRUE(fake_.service().requests().back().has_header("date"));

  const struct {
    std::vector<std::pair<std::string, std::string>> settings;
    // An empty host keeps the fake's address; a filled one replaces it.
    std::string host;
    core::Credentials credentials;
    CommandResult result;
    // An empty message means that no log line is checked, as for the cancelled prompt.
    std::string message;
  } refusals[] = {
      {{},
       "",
       keys(FakeQingStor::kAccessKey, ""),
       CommandResult::FailedFinal,
       "Enter the secret access key."},
      {{},
       "",
       keys(" ", FakeQingStor::kSecret),
       CommandResult::FailedFinal,
       "Enter the access key ID."},
      {{{"zone", " pek.3a "}},
       "",
       keys(),
       CommandResult::FailedFinal,
       "The zone pek.3a isn't valid"},
      {{},
       "bad host",
       keys(),
       CommandResult::FailedFinal,
       "The endpoint bad host isn't a valid address"},
      // Nobody answers the prompt for the secret.
      {{},
       "",
       keys(FakeQingStor::kAccessKey, "", core::LogonType::Ask),
       CommandResult::Cancelled,
       ""},
  };
  for (const auto& r : refusals) {
    QingStorBackend backend;
    core::Server server = site(r.settings);
    if (!r.host.empty()) server.host = r.host;
    // The request count is taken before each attempt and must not change, which shows that these
    // refusals happen before anything is sent. An ID of a single blank is treated as missing.
    const std::size_t sent = fake_.service().request_count();
    EXPECT_EQ(connect(backend, server, r.credentials), r.result) << r.message;
    EXPECT_EQ(fake_.service().request_count(), sent) << r.message;
    if (!r.message.empty()) {
      EXPECT_TRUE(logged(r.message)) << r.message << "\n" << logs_text();
    }
  }
}

TEST_F(QingStorTest, AsksForAMissingSecretAndUsesOnlyThePassword) {
  // The test keeps the sending end, and the receiving end moves into the prompt lock, where the
  // sign-in waits for its answer.
  auto [answer_tx, answer_rx] = make_channel<PromptAnswerPair>();
  CommandContext ctx = pooled();
  ctx.prompt_lock = std::make_shared<PromptLock>();
  ctx.prompt_lock->answers = std::move(answer_rx);
  auto strand = runtime_.handle()->make_strand();
  const core::Server server = site();
  const core::Credentials credentials =
      keys(FakeQingStor::kAccessKey, "", core::LogonType::Interactive);
  // The sign-in runs on a strand and reports through a future because it stops midway to ask for
  // the secret. This thread has to stay free to collect the prompt event and answer it.
  auto done = asio::co_spawn(*strand, backend_.connect(ctx, server, credentials), asio::use_future);
  std::optional<PromptEvent> asked;
  // Polls up to 500 times with a 10 ms pause, so a prompt that never comes fails the test after
  // about five seconds.
  for (int i = 0; i < 500 && !asked; ++i) {
    std::vector<EngineEventPair> pairs;
    events_rx_.drain(pairs);
    for (auto& [id, event] : pairs) {
      if (auto* prompt = std::get_if<PromptEvent>(&event)) asked = *prompt;
    }
    if (!asked) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(asked);
  // std::get throws if the prompt is of another kind, which fails the test. The answer below
  // carries the prompt's request ID to tie it to this question.
  const auto& prompt = std::get<PasswordPrompt>(asked->prompt);
  EXPECT_EQ(prompt.user, FakeQingStor::kAccessKey);
  EXPECT_EQ(prompt.flags, 0);
  // A user name in the answer is not used.
  ASSERT_TRUE(answer_tx.send(
      {asked->request_id, PasswordAnswer{FakeQingStor::kSecret, "someone else", false}}));
  // Waits with a limit before calling get(), which would otherwise block without end if the
  // sign-in hung.
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(done.get(), CommandResult::Ok);
  EXPECT_EQ(backend_.settings().access_key_id, FakeQingStor::kAccessKey);
}

TEST_F(QingStorTest, ListsBucketsAndFoldersInPages) {
  // The backend asks for 1000 items, but the fake cuts pages at two, so even these few objects
  // take several requests to list.
  fake_.set_page_size(2);
  for (const char* bucket : {"alpha", "beta", "gamma"}) fake_.add_bucket(bucket);
  fake_.add_object("alpha", "a.txt", "abc");
  fake_.add_object("alpha", "docs/", "");
  fake_.add_object("alpha", "docs/x.txt", "12345");
  fake_.add_object("alpha", "docs/deeper/y", "1");
  fake_.add_object("alpha", "docs/deeper/", "");
  fake_.add_object("alpha", "z b", "");
  fake_.add_object("alpha", "zz/", "");
  connect_ok();
  EXPECT_EQ(listed(backend_, "/"), (std::vector<std::string>{"alpha/", "beta/", "gamma/"}));
  EXPECT_TRUE(logged("Listing /\u2026"));
  // Folders arise in two ways here: docs/ has both a marker and objects under it, while zz/ is
  // only a marker. Both appear once and without a size, unlike the empty file "z b".
  EXPECT_EQ(listed(backend_, "/alpha"),
            (std::vector<std::string>{"a.txt:3", "docs/", "z b:0", "zz/"}));
  EXPECT_EQ(listed(backend_, "/alpha/docs"), (std::vector<std::string>{"deeper/", "x.txt:5"}));
  // Inside a folder: its prefix and the delimiter; its own marker is not listed.
  const auto page = fake_.service().requests().back();
  // The marker docs/deeper/y is a key that an earlier page had folded into deeper/. Continuing
  // after it leaves docs/x.txt for this last page.
  EXPECT_EQ(page.target, "/alpha?prefix=docs%2F&limit=1000&delimiter=%2F&marker=docs%2Fdeeper%2Fy");
  // The folder listed last is the one the path named.
  ASSERT_TRUE(backend_.home_path().has_value());
  EXPECT_EQ(core::server_path_display(*backend_.home_path()), "/alpha/docs");

  // Without "next_marker" the next page starts after the page's last key.
  fake_.omit_next_marker(true);
  // The last key can sort before a folder named on the same page, as a.txt does before docs/. The
  // next page may then name docs/ again, and the duplicate check keeps it to one entry.
  EXPECT_EQ(listed(backend_, "/alpha"),
            (std::vector<std::string>{"a.txt:3", "docs/", "z b:0", "zz/"}));
  EXPECT_EQ(list(backend_, "/missing").error(), CommandResult::Failed);
  EXPECT_TRUE(
      logged("The server returned 404 Not Found: bucket_not_exists - The bucket missing "
             "does not exist"));

  // A server that names the same marker again fails the listing.
  answer("GET", "/loop", FakeResponse::json(R"({"keys":[{"key":"f","size":1}],"has_more":true,
                                "next_marker":"f"})"));
  // The first reply leads to a request with marker=f, and the reply to that names f again. Without
  // the check for a repeated marker this listing would never end.
  EXPECT_FALSE(list(backend_, "/loop"));
  EXPECT_TRUE(logged(kListingRepeatedMarker));
  EXPECT_EQ(fake_.service().requests().back().target,
            "/loop?prefix&limit=1000&delimiter=%2F&marker=f");

  // A site fixed to a bucket shows its top level at the root.
  QingStorBackend fixed;
  ASSERT_EQ(connect(fixed, site({{"bucket", "alpha"}}), keys()), CommandResult::Ok);
  // With a fixed bucket, paths no longer contain the bucket name: /docs means the folder docs/
  // inside alpha.
  EXPECT_EQ(listed(fixed, "/"), (std::vector<std::string>{"a.txt:3", "docs/", "z b:0", "zz/"}));
  EXPECT_EQ(listed(fixed, "/docs"), (std::vector<std::string>{"deeper/", "x.txt:5"}));
}

// The cutoff is given in MiB, so "5" sends files below 5 << 20 bytes in a single request.
TEST_F(QingStorTest, UploadsAndDownloadsTheSameBytes) {
  fake_.add_bucket("data");
  connect_ok({{"upload_cutoff", "5"}});
  const auto small = local_ / "small.bin";
  test::write_random_file(small, 100000, 1);
  ASSERT_EQ(transfer(backend_, true, small, "/data/in a folder", "small b.bin"), CommandResult::Ok)
      << logs_text();
  EXPECT_EQ(fake_.object("data", "in a folder/small b.bin"), test::read_file(small));
  const auto put = fake_.service().requests().back();
  EXPECT_EQ(put.header("content-type"), "application/octet-stream");
  // The date is read back from the recorded request because it changes from run to run. The signed
  // path holds the escaped key, while the fake stores the object under the plain name.
  EXPECT_EQ(fake_.last_string_to_sign(),
            fmt::format("PUT\n\napplication/octet-stream\n{}\n/data/in%20a%20folder/small%20b.bin",
                        put.header("date").value_or("")));

  // One byte below the cutoff is a single PUT; the cutoff itself goes in parts.
  const auto below = local_ / "below.bin";
  test::write_random_file(below, (5 << 20) - 1, 4);
  ASSERT_EQ(transfer(backend_, true, below, "/data", "below.bin"), CommandResult::Ok);
  EXPECT_TRUE(requests_with("POST", "uploads").empty());
  const auto large = local_ / "large.bin";
  test::write_random_file(large, 10 << 20, 2);
  ASSERT_EQ(transfer(backend_, true, large, "/data", "large.bin"), CommandResult::Ok)
      << logs_text();
  EXPECT_TRUE(logged("Uploading in parts of 4 MiB"));
  std::vector<std::string> parts;
  // Reads the first query pair as the part number, so this check relies on part_number coming
  // first in the URL. Shifting by 20 bits turns the body size into whole MiB.
  for (const auto& part : requests_with("PUT", "part_number")) {
    parts.push_back(
        fmt::format("{}:{}", test::query_pairs(part.query)[0].second, part.body.size() >> 20));
  }
  // Part numbers start at 0, and 10 MiB splits into 4 + 4 + 2. The completion request has to name
  // the same numbers in the same order.
  EXPECT_EQ(parts, (std::vector<std::string>{"0:4", "1:4", "2:2"}));
  const auto completion = requests_with("POST", "upload_id").at(0);
  EXPECT_EQ(completion.body,
            R"({"object_parts":[{"part_number":0},{"part_number":1},{"part_number":2}]})");
  EXPECT_EQ(fake_.open_uploads(), 0u);

  for (const auto& [name, source, folder] : {std::tuple{"small b.bin", small, "/data/in a folder"},
                                             std::tuple{"large.bin", large, "/data"}}) {
    const auto copy = local_ / ("copy-" + std::string(name));
    ASSERT_EQ(transfer(backend_, false, copy, folder, name, false, true), CommandResult::Ok);
    EXPECT_EQ(test::sha256_of_file(copy), test::sha256_of_file(source)) << name;
  }
  EXPECT_TRUE(logged("Downloading data/in a folder/small b.bin"));
  // The copy takes the object's modification time instead of the time of the download. from_sys is
  // needed because the file clock may count from a different epoch than the system clock.
  EXPECT_EQ(std::filesystem::last_write_time(local_ / "copy-large.bin"),
            std::filesystem::file_time_type::clock::from_sys(
                std::chrono::sys_seconds(std::chrono::seconds(1700000000))));

  // Resume: a partial copy is continued, a whole one is already complete.
  const auto partial = local_ / "partial.bin";
  test::write_partial_download(partial, test::read_file(large).substr(0, 4096));
  ASSERT_EQ(transfer(backend_, false, partial, "/data", "large.bin", true), CommandResult::Ok);
  EXPECT_EQ(test::sha256_of_file(partial), test::sha256_of_file(large));
  // The 4096 bytes already on disk set the offset, and the open end asks for everything after
  // them.
  EXPECT_EQ(fake_.service().requests().back().header("range"), "bytes=4096-");
  forget_logs();
  // Marks the finished copy as partial again, so that the resume is tried on a file as long as the
  // object. The offset is then 10485760, which leaves nothing to fetch. The logs are cleared first
  // because the earlier transfers wrote closing lines of their own.
  test::mark_partial_download(partial);
  ASSERT_EQ(transfer(backend_, false, partial, "/data", "large.bin", true), CommandResult::Ok);
  EXPECT_TRUE(logged("The local copy is already complete"));
  EXPECT_FALSE(logged("Transfer complete"));
  EXPECT_EQ(test::sha256_of_file(partial), test::sha256_of_file(large));

  for (const bool upload : {true, false}) {
    // The root holds only buckets, so neither direction has a bucket to work with, and both must
    // be refused.
    EXPECT_EQ(transfer(backend_, upload, small, "/", "small.bin"), CommandResult::Failed);
    EXPECT_TRUE(logged("Files can only be stored inside a bucket. Open a bucket first."));
  }
  // A missing local file is final, while a missing object on the server, tried next, is an
  // ordinary failure.
  EXPECT_EQ(transfer(backend_, true, local_ / "none.bin", "/data", "none.bin"),
            CommandResult::FailedFinal);
  EXPECT_TRUE(logged("Could not read the local file " + (local_ / "none.bin").string() +
                     ": No such file or directory"));
  EXPECT_EQ(transfer(backend_, false, local_ / "x", "/data", "missing.bin"), CommandResult::Failed);
  EXPECT_TRUE(logged("object_not_exists - The object missing.bin does not exist"));
}

// Each case sends one unsuitable reply to the ranged request and offers the whole object for a
// second request. Whatever the path taken, the local file must end up as the full content with
// nothing left of the old copy.
TEST_F(QingStorTest, ResumeRestartsWhenTheReplyDoesNotContinueTheLocalFile) {
  fake_.add_bucket("data");
  connect_ok();
  // The object consists of 'r' and the old copies of 'x', so any leftover byte shows up in the
  // comparison.
  const std::string content(1000, 'r');
  const struct {
    std::string what;
    std::string local;  // the partial copy before the download
    FakeResponse first;
  } cases[] = {
      // The server ignores the range: the file starts over.
      {"200 to a range", std::string(100, 'x'), FakeResponse::text(200, content)},
      // A 206 that does not start at the offset is not written at the offset.
      {"206 elsewhere", std::string(100, 'x'),
       FakeResponse::text(206, content.substr(50))
           .with_header("Content-Range", "bytes 50-999/1000")},
      // A 416 whose size is not the local length: the local file is not a part of this one.
      {"416 other size", std::string(1200, 'x'),
       FakeResponse::text(416, "").with_header("Content-Range", "bytes */1000")},
  };
  for (const auto& c : cases) {
    // The 206 case asks from byte 100 but is given bytes 50 to 999, and writing those at 100 would
    // corrupt the file. In the 416 case the local 1200 bytes exceed the object's 1000, so the copy
    // cannot be a beginning of it.
    answer("GET", "/data/obj.bin", test::sequence({c.first, FakeResponse::text(200, content)}));
    const auto path = local_ / "obj.bin";
    test::write_partial_download(path, c.local);
    TransferRequest request;
    request.local_path = path.string();
    request.remote_dir = remote("/data");
    request.remote_name = "obj.bin";
    request.settings.resume = true;
    request.partial_mark = test::kDownloadMark;
    EXPECT_EQ(run(backend_.transfer(pooled(), request)), CommandResult::Ok) << c.what;
    EXPECT_EQ(test::read_file(path), content) << c.what;
    EXPECT_FALSE(logged("The local copy is already complete")) << c.what;
  }
}

TEST_F(QingStorTest, BusyPartsBackOffThenTheUploadIsAborted) {
  fake_.add_bucket("data");
  connect_ok({{"upload_cutoff", "1"}});
  const auto source = local_ / "source.bin";
  // At 3 MiB the file is above the 1 MiB cutoff but fits in one 4 MiB part, so every failure set
  // below hits the same part.
  test::write_random_file(source, 3 << 20, 3);

  fake_.fail_parts({503, 503});
  ASSERT_EQ(transfer(backend_, true, source, "/data", "retried.bin"), CommandResult::Ok)
      << logs_text();
  // Two busy replies cost two retries and the third attempt succeeds. The log counts parts from 1,
  // although the request numbers them from 0.
  EXPECT_EQ(count_logged("Retrying part 1\u2026"), 2u);
  EXPECT_EQ(fake_.object("data", "retried.bin"), test::read_file(source));

  forget_logs();
  fake_.fail_parts({503, 503, 503, 503});
  EXPECT_EQ(transfer(backend_, true, source, "/data", "failed.bin"), CommandResult::TimedOut);
  // The fourth busy reply ends it: one attempt plus three retries.
  EXPECT_EQ(count_logged("Retrying part 1\u2026"), 3u);
  EXPECT_TRUE(logged("Cancelling the multipart upload"));
  // The abort may reach the server after the transfer has returned, so this waits for up to 100
  // times 20 ms, about two seconds.
  for (int i = 0; i < 100 && fake_.aborted_uploads() == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fake_.aborted_uploads(), 1u);
  EXPECT_FALSE(fake_.object("data", "failed.bin").has_value());
  // The upload ends as every transfer does: its closing line, and a server that stayed busy
  // ends the connection.
  EXPECT_TRUE(logged("Transfer failed"));
  EXPECT_FALSE(backend_.is_connected());
  // The busy server ended the connection, so the next upload needs a new sign-in.
  connect_ok({{"upload_cutoff", "1"}});

  // Without an upload ID nothing is sent to abort.
  forget_logs();
  fake_.omit_upload_id(true);
  // The abort sent for failed.bin is already among the recorded requests, so the later check
  // compares with this count instead of with zero.
  const std::size_t aborts = requests_with("DELETE", "upload_id").size();
  EXPECT_EQ(transfer(backend_, true, source, "/data", "no-id.bin"), CommandResult::Failed);
  EXPECT_TRUE(logged("The server didn't return an upload ID"));
  EXPECT_FALSE(logged("Cancelling the multipart upload"));
  EXPECT_EQ(requests_with("DELETE", "upload_id").size(), aborts);
}

// Downloads follow the same rule as uploads: a 503 gives TimedOut and drops the connection, so the
// caller must connect again before going on.
TEST_F(QingStorTest, ADownloadFromABusyServerEndsTheConnection) {
  fake_.add_bucket("data");
  connect_ok();
  answer("GET", "/data/busy.bin",
         FakeResponse::text(503, R"({"code":"busy"})", "application/json"));
  EXPECT_EQ(transfer(backend_, false, local_ / "busy.bin", "/data", "busy.bin"),
            CommandResult::TimedOut);
  EXPECT_TRUE(logged("Downloading data/busy.bin"));
  EXPECT_FALSE(backend_.is_connected());
}

TEST_F(QingStorTest, BucketsFoldersDeletionAndRenames) {
  fake_.add_bucket("one");
  fake_.add_bucket("two");
  fake_.add_object("one", "a.txt", "a");
  fake_.add_object("one", "c.txt", "c");
  fake_.add_object("one", "m.txt", "m");
  fake_.add_object("one", "dir/deep/inside", "i");
  connect_ok();

  // The depth of the path decides what is made: one name is a bucket, and anything deeper is an
  // empty object whose key ends in a slash.
  EXPECT_EQ(run(backend_.mkdir(pooled(), remote("/fresh"))), CommandResult::Ok);
  EXPECT_TRUE(logged("Creating bucket fresh"));
  EXPECT_TRUE(fake_.has_bucket("fresh"));
  EXPECT_EQ(run(backend_.mkdir(pooled(), remote("/"))), CommandResult::Failed);
  EXPECT_TRUE(logged("The root folder can't be created"));
  EXPECT_EQ(run(backend_.mkdir(pooled(), remote("/one/a/b"))), CommandResult::Ok);
  // object() returns an optional, so comparing it with "" requires the marker to exist and be
  // empty. A missing object would not match.
  EXPECT_EQ(fake_.object("one", "a/b/"), "");
  EXPECT_EQ(fake_.service().requests().back().header("content-type"), "application/octet-stream");

  // The folder dir has no marker of its own; the object dir/deep/inside alone makes it exist and
  // keeps it from being removed.
  EXPECT_EQ(run(backend_.rmdir(pooled(), remote("/one"), "dir")), CommandResult::Failed);
  EXPECT_TRUE(logged("Folder /one/dir isn't empty"));
  EXPECT_EQ(run(backend_.rmdir(pooled(), remote("/one/a"), "b")), CommandResult::Ok);
  EXPECT_FALSE(fake_.object("one", "a/b/").has_value());
  EXPECT_EQ(run(backend_.rmdir(pooled(), remote("/"), "fresh")), CommandResult::Ok);
  EXPECT_TRUE(logged("Deleting bucket fresh"));
  EXPECT_FALSE(fake_.has_bucket("fresh"));
  // An empty parent path gives nothing to resolve the name against, so the call fails before a
  // bucket could be picked.
  EXPECT_EQ(run(backend_.rmdir(pooled(), core::ServerPath{}, "one")), CommandResult::Failed);
  EXPECT_TRUE(logged("The path one can't be resolved"));

  // A site with a fixed bucket makes folders at its top level.
  QingStorBackend fixed;
  ASSERT_EQ(connect(fixed, site({{"bucket", "two"}}), keys()), CommandResult::Ok);
  EXPECT_EQ(run(fixed.mkdir(pooled(), remote("/top"))), CommandResult::Ok);
  EXPECT_EQ(fake_.object("two", "top/"), "");

  const struct {
    std::string from_dir, from, to_dir, to;
    CommandResult result;
    // The expected log text, either a full line or a telling fragment such as object_not_exists.
    std::string line;
  } renames[] = {
      {"/one", "a.txt", "/one/sub", "b c.txt", CommandResult::Ok,
       "Renaming one/a.txt to one/sub/b c.txt"},
      {"/one", "m.txt", "/two", "m.txt", CommandResult::Ok, "Renaming one/m.txt to two/m.txt"},
      {"/one", "c.txt", "/one", "c.txt", CommandResult::Ok, "Renaming /one/c.txt to /one/c.txt"},
      {"/", "one", "/", "three", CommandResult::Unsupported, "Buckets can't be renamed"},
      {"/one", "dir", "/one", "dir2", CommandResult::Unsupported, "QingStor can't rename folders"},
      {"/one", "missing", "/one", "m2", CommandResult::Failed, "object_not_exists"},
  };
  for (const auto& r : renames) {
    EXPECT_EQ(run(backend_.rename(pooled(), remote(r.from_dir), r.from, remote(r.to_dir), r.to)),
              r.result)
        << r.line;
    EXPECT_TRUE(logged(r.line)) << r.line;
  }
  // A rename is a copy to the new key followed by deleting the old one, so both ends are checked,
  // within a bucket and across two.
  EXPECT_EQ(fake_.object("one", "sub/b c.txt"), "a");
  EXPECT_FALSE(fake_.object("one", "a.txt").has_value());
  EXPECT_EQ(fake_.object("two", "m.txt"), "m");
  EXPECT_FALSE(fake_.object("one", "m.txt").has_value());
  // Renaming a file to itself must leave it alone, since deleting the source after the copy would
  // lose the only object. /one/c.txt is also absent from the copy sources accepted below, so no
  // copy of it may be sent.
  EXPECT_EQ(fake_.object("one", "c.txt"), "c");
  for (const auto& request : fake_.service().requests()) {
    if (auto source = request.header("x-qs-copy-source")) {
      EXPECT_TRUE(*source == "/one/a.txt" || *source == "/one/m.txt" || *source == "/one/dir" ||
                  *source == "/one/missing")
          << *source;
    }
  }

  // Three deletions of which the second is missing: all three are tried, the failure reported.
  fake_.add_object("one", "d1", "1");
  fake_.add_object("one", "d3", "3");
  forget_logs();
  // The missing d2 gives an ordinary Failed, which is remembered while the loop goes on to d3.
  EXPECT_EQ(run(backend_.delete_files(pooled(), remote("/one"), {"d1", "d2", "d3"})),
            CommandResult::Failed);
  EXPECT_EQ(count_logged("Deleting d3"), 1u);
  EXPECT_FALSE(fake_.object("one", "d1") || fake_.object("one", "d3"));
  // A refused sign-in on the second stops at once.
  fake_.add_object("one", "e1", "1");
  fake_.add_object("one", "e3", "3");
  answer("DELETE", "/one/e2",
         FakeResponse::json(R"({"code":"invalid_access_key_id","message":"no"})", 401));
  forget_logs();
  // FailedFinal, unlike Failed, ends the loop: e3 is neither logged nor deleted, as the same
  // refusal could be expected for it.
  EXPECT_EQ(run(backend_.delete_files(pooled(), remote("/one"), {"e1", "e2", "e3"})),
            CommandResult::FailedFinal);
  EXPECT_FALSE(logged("Deleting e3"));
  EXPECT_EQ(fake_.object("one", "e3"), "3");
  // At the root the name "one" is a bucket, and deleting files must not remove buckets.
  EXPECT_EQ(run(backend_.delete_files(pooled(), remote("/"), {"one"})), CommandResult::Failed);
  EXPECT_TRUE(logged("Files can only live inside a bucket"));

  EXPECT_EQ(run(backend_.chmod(pooled(), remote("/one"), "c.txt", "644")),
            CommandResult::Unsupported);
  EXPECT_TRUE(logged("QingStor has no file permissions to change"));
  EXPECT_EQ(run(backend_.raw_command(pooled(), "LIST")), CommandResult::Unsupported);
  EXPECT_TRUE(logged("This server type can't do that"));
}

TEST_F(QingStorTest, ErrorRepliesAreLoggedWithTheirCategory) {
  fake_.add_bucket("b");
  connect_ok();
  const std::string long_text(400, 'e');
  const struct {
    std::uint16_t status;
    std::string body;
    // The category comes from the status and not from the code in the body: permission_denied is
    // Failed with 403 but FailedFinal with 401. The busy replies 429 and 502 give TimedOut.
    CommandResult result;
    // The line joins the status with the code and the trimmed message. A code without a message is
    // followed by the raw body, a message without a code stands alone, and an empty body adds
    // nothing. A body with neither is shown raw, cut to 300 characters, so 300 of the 400 letters
    // remain.
    std::string line;
  } cases[] = {
      {403, R"({"code":"permission_denied","message":" denied "})", CommandResult::Failed,
       "The server returned 403 Forbidden: permission_denied - denied"},
      {401, R"({"code":"permission_denied","message":"denied"})", CommandResult::FailedFinal,
       "The server returned 401 Unauthorized: permission_denied - denied"},
      {409, R"({"code":"conflict"})", CommandResult::Failed,
       R"(The server returned 409 Conflict: conflict - {"code":"conflict"})"},
      {400, R"({"message":"bad"})", CommandResult::Failed,
       "The server returned 400 Bad Request: bad"},
      {404, "", CommandResult::Failed, "The server returned 404 Not Found"},
      {499, "{}", CommandResult::Failed, "The server returned 499 <unknown status code>: {}"},
      {502, long_text, CommandResult::TimedOut,
       "The server returned 502 Bad Gateway: " + long_text.substr(0, 300)},
      {429, R"({"code":"too_many_requests"})", CommandResult::TimedOut,
       R"(The server returned 429 Too Many Requests: too_many_requests - {"code":"too_many_requests"})"},
  };
  for (const auto& c : cases) {
    // A busy server's reply ended the connection before.
    if (!backend_.is_connected()) connect_ok();
    // Only /b is answered with the error. Signing in asks for "/", so reconnecting still works
    // while this route is in place.
    answer("GET", "/b", FakeResponse::text(c.status, c.body, "application/json"));
    forget_logs();
    auto listing = list(backend_, "/b");
    ASSERT_FALSE(listing.has_value()) << c.status;
    EXPECT_EQ(listing.error(), c.result) << c.status;
    EXPECT_EQ(count_logged(c.line), 1u) << c.line << "\n" << logs_text();
    // TimedOut is the one result in this table that drops the connection; after the others, even
    // the 401, the backend stays connected.
    EXPECT_EQ(backend_.is_connected(), c.result != CommandResult::TimedOut) << c.status;
  }

  // Without a client nothing is sent or logged.
  QingStorBackend unconnected;
  forget_logs();
  const std::size_t sent = fake_.service().request_count();
  // A backend that never signed in reports TimedOut, the same result that goes with a dropped
  // connection.
  auto reply = run(unconnected.send(pooled(), {.bucket = "b"}));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), CommandResult::TimedOut);
  EXPECT_EQ(fake_.service().request_count(), sent);
  EXPECT_TRUE(seen_logs().empty());
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
