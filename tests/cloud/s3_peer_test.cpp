// The S3 backend against s3rver behind the signature-checking front: every request that
// passes carries a valid Signature Version 4. Transfers of edge sizes and a large multipart
// upload with their SHA-256 compared, resume, a listing of many keys with folders, folder and
// object operations, virtual-host addressing, and a wrong secret.
#include "support/s3_peer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <sstream>

#include "cloud_fixture.hpp"
#include "engine/cloud/s3/s3.hpp"
#include "support/partial_download.hpp"
#include "support/sizes.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::cloud::testing {
namespace {

namespace fs = std::filesystem;
using quillon::test::kMiB;

// gtest builds a new fixture for each test, so a test starts with its own peer, backend and local
// folder, and object names may repeat from one test to the next. Uploads go straight into the
// bucket quillon with no mkdir before them, so the peer has to come up with that bucket in place.
class S3PeerTest : public CloudTest {
 protected:
  S3PeerTest() { set_timeout(60); }

  // Builds the context for one command: it records the agreement to plain HTTP for the peer's
  // endpoint and hands over the runtime's blocking member. The helpers below call it anew for
  // their commands, so remembering the same endpoint again has to be harmless.
  CommandContext pooled() {
    remember_plain_http(peer_.endpoint());
    CommandContext ctx = context();
    ctx.blocking = runtime_.handle()->blocking;
    return ctx;
  }

  // The defaults are set first and the caller's settings after them, so an entry with the same key
  // takes over: site({{"provider", "Zata"}}) is a Zata site. Port 0 leaves the port to the
  // endpoint's own URL. With use_server_modtime at "1" listings show upload times, so a test of
  // stored times has to pass "0".
  core::Server site(std::map<std::string, std::string> settings = {}) const {
    core::Server out;
    out.protocol = core::kProtocolS3;
    out.host = peer_.endpoint();
    out.port = 0;
    core::server_set_extra_setting(out, "provider", "Other");
    core::server_set_extra_setting(out, "use_server_modtime", "1");
    for (auto& [key, value] : settings) core::server_set_extra_setting(out, key, value);
    return out;
  }
  // An empty secret stands for the peer's right one, so a test of a bad secret has to pass some
  // text.
  core::Credentials keys(std::string secret = {}) const {
    core::Credentials out;
    out.logon_type = core::LogonType::Password;
    out.user = peer_.access_key();
    out.password = secret.empty() ? peer_.secret_key() : secret;
    return out;
  }

  // The server's own host is remembered as well as the peer's, because a test may connect to
  // another server than peer_; pooled() covers peer_ alone.
  CommandResult connect(const core::Server& server, const core::Credentials& credentials) {
    remember_plain_http(server.host);
    const auto ctx = pooled();
    return run(backend_->connect(ctx, server, credentials));
  }
  // The ASSERT returns from this helper and not from the test that called it. A failed connect
  // marks the test as failed, but its next lines still run.
  void connect_ok(std::map<std::string, std::string> settings = {}) {
    ASSERT_EQ(connect(site(std::move(settings)), keys()), CommandResult::Ok) << peer_.output();
  }

  // Paths start at the list of buckets: {} is that root, {"quillon"} a bucket, and {"quillon",
  // "docs"} the keys under docs/ in it.
  static core::ServerPath folder(std::vector<std::string> segments) {
    core::ServerPath path = core::server_path_root(core::ServerType::Unix);
    path.segments = std::move(segments);
    return path;
  }

  // Runs one upload or download on backend_ and waits for its result. Timestamps are preserved
  // both ways: an upload stores the local file's time with the object, and a download gives it
  // back, which the round-trip tests compare.
  CommandResult transfer(bool upload, const fs::path& local, const core::ServerPath& dir,
                         std::string name, bool resume = false) {
    TransferRequest request;
    request.local_path = local.string();
    request.remote_dir = dir;
    request.remote_name = std::move(name);
    request.settings.upload = upload;
    request.settings.resume = resume;
    request.partial_mark = test::kDownloadMark;
    request.settings.preserve_times = true;
    // The context and the request are locals that live until run() returns, so the coroutine may
    // refer to them while it works.
    const auto ctx = pooled();
    return run(backend_->transfer(ctx, request));
  }

  ListResult list(const core::ServerPath& dir) {
    const auto ctx = pooled();
    return run(backend_->list(ctx, dir, "", false, false, false));
  }

  // The prefix "d:" or "f:" keeps a folder and a file of the same name apart, and the value is the
  // entry's size. A failed listing gives an empty map but also fails the test, so a check that
  // some name is absent cannot pass unnoticed on it.
  std::map<std::string, std::optional<std::uint64_t>> names(const core::ServerPath& dir) {
    auto listing = list(dir);
    EXPECT_TRUE(listing) << "listing failed";
    std::map<std::string, std::optional<std::uint64_t>> out;
    if (listing) {
      for (const auto& entry : listing->entries) {
        out[(entry.is_dir ? "d:" : "f:") + entry.name] = entry.size;
      }
    }
    return out;
  }

  // Uploads each (folder, name) from `local` with eight sessions side by side.
  void upload_all(const std::vector<std::pair<core::ServerPath, std::string>>& items,
                  const fs::path& local) {
    // Owns the backends whose raw pointers go to the coroutines below, so it has to outlive the
    // wait on their futures.
    std::vector<BackendPtr> sessions;
    std::vector<std::future<int>> done;
    const auto ctx = pooled();
    for (int k = 0; k < 8; ++k) {
      // A backend of its own for each slice, since the transfers run at the same time and each one
      // occupies the connection state of its session.
      sessions.push_back(cloud_service(core::kProtocolS3).make_backend());
      ASSERT_EQ(run(sessions.back()->connect(ctx, site(), keys())), CommandResult::Ok);
      done.push_back(asio::co_spawn(*runtime_.handle()->make_strand(),
                                    upload_slice(ctx, sessions.back().get(), &items, k, local),
                                    asio::use_future));
    }
    int failed = 0;
    // get() waits for a slice to end and throws on what the slice threw. The wait also keeps
    // `sessions` and the caller's `items` alive for as long as the slices read them through
    // pointers.
    for (auto& f : done) failed += f.get();
    ASSERT_EQ(failed, 0);
  }
  // A coroutine's parameters are kept in its frame, so the context and the path go in by value and
  // last beyond the call that starts it. The session and the items are plain pointers, and the
  // caller has to keep both alive until the future is ready.
  static asio::awaitable<int> upload_slice(
      CommandContext ctx, Backend* session,
      const std::vector<std::pair<core::ServerPath, std::string>>* items, int slice,
      fs::path local) {
    int failed = 0;
    // Slice k takes the items k, k + 8, k + 16 and so on: slice 3 uploads items 3, 11 and 19. The
    // step has to equal the number of sessions in upload_all, or items would be left out or sent
    // twice.
    for (std::size_t i = static_cast<std::size_t>(slice); i < items->size(); i += 8) {
      TransferRequest request;
      request.local_path = local.string();
      request.remote_dir = (*items)[i].first;
      request.remote_name = (*items)[i].second;
      request.settings.upload = true;
      // A failure is counted and the slice goes on, so the caller learns how many uploads failed
      // and not just that one did.
      if (co_await session->transfer(ctx, request) != CommandResult::Ok) ++failed;
    }
    co_return failed;
  }

  // Members are destroyed in reverse order, so the peer, declared first, is still running when the
  // backend goes away.
  test::S3Peer peer_;
  BackendPtr backend_ = cloud_service(core::kProtocolS3).make_backend();
  test::TempDir dir_;
  const core::ServerPath bucket_ = folder({"quillon"});
};

TEST_F(S3PeerTest, EdgeSizesAndMultipartRoundTripUnchanged) {
  // Parts of 5 MiB from 5 MiB on, so the sizes around one part take both roads.
  connect_ok({{"upload_cutoff", "5"}});
  for (const std::uint64_t size :
       std::vector<std::uint64_t>{0, 1, 5 * kMiB - 1, 5 * kMiB, 5 * kMiB + 1, 23 * kMiB + 7}) {
    const fs::path up = dir_ / ("up-" + std::to_string(size));
    const fs::path down = dir_ / ("down-" + std::to_string(size));
    // The seed depends on the size, which gives each object content of its own; a download that
    // fetched another size's object would not compare equal.
    test::write_random_file(up, size, size + 1);
    // Fifty hours back is far from the time of the upload, so the check of the downloaded file's
    // time can pass only with the time stored along with the object.
    fs::last_write_time(up, fs::file_time_type::clock::now() - std::chrono::hours(50));
    ASSERT_EQ(transfer(true, up, bucket_, "obj-" + std::to_string(size)), CommandResult::Ok)
        << size << "\n"
        << peer_.output();
    ASSERT_EQ(transfer(false, down, bucket_, "obj-" + std::to_string(size)), CommandResult::Ok)
        << size;
    if (test::sha256_of_file(down) != test::sha256_of_file(up)) {
      std::string ours;
      for (const auto& line : log_texts()) ours += line + "\n";
      ADD_FAILURE() << size << ": " << test::file_difference(down, up) << "\nOur log:\n"
                    << ours << "The server's:\n"
                    << peer_.output();
    }
    // The time stored with the upload comes back with "Preserve timestamps".
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(fs::last_write_time(down)),
              std::chrono::floor<std::chrono::seconds>(fs::last_write_time(up)))
        << size;
  }
  const auto lines = log_texts();
  // The sizes 5 MiB, 5 MiB + 1 and 23 MiB + 7 go in parts; 0, 1 and 5 MiB - 1 go as one PUT. Three
  // lines therefore also show that a file of exactly the cutoff takes the multipart road.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Uploading in parts of 5 MiB"), 3);
}

// A large file's parts go side by side, at most four at once (the front answers the first part
// only once a second has come beside it), are counted in one progress record, and make the
// object whole again.
TEST_F(S3PeerTest, PartsGoSideBySideInOneProgressRecord) {
  test::S3PeerOptions options;
  options.hold_first_part = true;
  test::S3Peer held(options);
  core::Server at = site({{"upload_cutoff", "5"}});
  // site() points at peer_, so the host has to be turned to the second peer. keys() still gives
  // the key pair of peer_, which works as long as both peers accept the same pair.
  at.host = held.endpoint();
  ASSERT_EQ(connect(at, keys()), CommandResult::Ok) << held.output();
  const fs::path up = dir_ / "wide";
  const fs::path down = dir_ / "wide.down";
  // Eight parts of 5 MiB and a ninth of 3 bytes, which is why parts 1 to 9 are expected below.
  const std::uint64_t size = 40 * kMiB + 3;
  test::write_random_file(up, size, 17);
  ASSERT_EQ(transfer(true, up, bucket_, "wide"), CommandResult::Ok) << held.output();
  const auto records = statuses();
  ASSERT_FALSE(records.empty());
  std::uint64_t last = 0;
  // Parts finish in any order, yet the records have to read like those of one stream: from offset
  // 0, with the whole file as the total, never falling and never above the size. A count kept by
  // part would show smaller totals or drop back.
  for (const auto& record : records) {
    EXPECT_EQ(record.start_offset, 0u);
    EXPECT_EQ(record.total_size, size);
    EXPECT_GE(record.transferred, last);
    EXPECT_LE(record.transferred, size);
    last = record.transferred;
  }
  // "part N came with M open": every part of 5 MiB once, two to four of them at a time.
  std::set<int> parts;
  int most_open = 0;
  std::istringstream lines(held.output());
  for (std::string line; std::getline(lines, line);) {
    int part = 0;
    int open = 0;
    // sscanf returns the number of fields it filled, so 2 picks out the lines about parts and
    // passes over the rest of the server's output.
    if (std::sscanf(line.c_str(), "part %d came with %d open", &part, &open) == 2) {
      parts.insert(part);
      most_open = std::max(most_open, open);
    }
  }
  EXPECT_EQ(parts, (std::set<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_GE(most_open, 2) << held.output();
  EXPECT_LE(most_open, 4) << held.output();
  ASSERT_EQ(transfer(false, down, bucket_, "wide"), CommandResult::Ok);
  EXPECT_EQ(test::file_difference(down, up), "same");
}

// A listing for a transfer asks for no stored time: its entries carry the upload times and say
// so. The pane's listing still shows the stored times, and the download's own reply gives the
// file its stored time ("Preserve timestamps"), as before.
TEST_F(S3PeerTest, AListingForATransferLeavesTheStoredTimesToTheDownload) {
  // The fixture's default of "1" would make the pane's listing show upload times too, and the two
  // listings could not be told apart.
  connect_ok({{"use_server_modtime", "0"}});
  const core::ServerPath times = folder({"quillon", "times"});
  const fs::path up = dir_ / "kept";
  test::write_random_file(up, 1000, 5);
  const auto stored = fs::file_time_type::clock::now() - std::chrono::hours(50);
  fs::last_write_time(up, stored);
  const auto stored_seconds =
      std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(stored));
  ASSERT_EQ(transfer(true, up, times, "kept"), CommandResult::Ok) << peer_.output();
  // Lists the folder with the given flag and returns its one entry's time in whole seconds.
  // Anything but a single entry with a time gives an empty optional, which keeps the dereference
  // valid and makes the caller's comparison fail.
  const auto listed_time = [&](bool for_transfer) -> std::optional<std::chrono::sys_seconds> {
    CommandContext ctx = pooled();
    ctx.listing_for_transfer = for_transfer;
    auto listing = run(backend_->list(ctx, times, "", true, false, false));
    EXPECT_TRUE(listing && listing->entries.size() == 1);
    if (!listing || listing->entries.size() != 1 || !listing->entries[0].mtime) return {};
    EXPECT_EQ(listing->upload_times, for_transfer);
    return std::chrono::floor<std::chrono::seconds>(*listing->entries[0].mtime);
  };
  EXPECT_EQ(listed_time(false), stored_seconds);
  const auto walked = listed_time(true);
  ASSERT_TRUE(walked);
  // The stored time lies 50 hours back, so a time within an hour of now can only be that of the
  // upload; the hour leaves room for a slow run.
  EXPECT_LT(std::chrono::abs(*walked - std::chrono::floor<std::chrono::seconds>(
                                           std::chrono::system_clock::now())),
            std::chrono::hours(1));
  const fs::path down = dir_ / "kept.down";
  ASSERT_EQ(transfer(false, down, times, "kept"), CommandResult::Ok);
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(fs::last_write_time(down)),
            std::chrono::floor<std::chrono::seconds>(stored));
}

// Providers that want signed payloads get every file body's SHA-256 in the signature; the
// front recomputes it from the bytes that came and refuses a mismatch.
TEST_F(S3PeerTest, SignedPayloadsAreCheckedOnTheWire) {
  // Zata turns on hash_file_payloads, as S3ConfigTest shows. With a cutoff of 5 MiB the 3-byte
  // file goes as one PUT and the file of 6 MiB + 5 bytes in two parts, so both roads are covered.
  connect_ok({{"provider", "Zata"}, {"upload_cutoff", "5"}});
  for (const std::uint64_t size : std::vector<std::uint64_t>{3, 6 * kMiB + 5}) {
    const fs::path up = dir_ / ("signed-" + std::to_string(size));
    const fs::path down = dir_ / ("signed-down-" + std::to_string(size));
    test::write_random_file(up, size, size);
    ASSERT_EQ(transfer(true, up, bucket_, "signed-" + std::to_string(size)), CommandResult::Ok)
        << peer_.output();
    ASSERT_EQ(transfer(false, down, bucket_, "signed-" + std::to_string(size)), CommandResult::Ok);
    EXPECT_EQ(test::file_difference(down, up), "same") << size;
  }
  // One PUT of 3 bytes, then parts of 5 MiB and 1 MiB + 5 bytes, and the completion's XML.
  const std::string out = peer_.output();
  EXPECT_NE(out.find("signed payload checked: PUT 3 bytes"), std::string::npos) << out;
  EXPECT_NE(out.find("signed payload checked: PUT 5242880 bytes"), std::string::npos) << out;
  EXPECT_NE(out.find("signed payload checked: PUT 1048581 bytes"), std::string::npos) << out;
}

// A signed payload is hashed before it is sent: a pipe is refused at once, where opening it to
// read would wait for a writer that never comes, and nothing reaches the server.
TEST_F(S3PeerTest, SignedPayloadOfAPipeIsRefusedUnread) {
  connect_ok({{"provider", "Zata"}});
  const fs::path pipe = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_EQ(transfer(true, pipe, bucket_, "pipe"), CommandResult::FailedFinal);
  const auto lines = log_texts();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Could not read the local file " + pipe.string() + ": not a regular file"),
            lines.end());
  // Lists the bucket afterwards to show that no object, not even an empty one, was made under the
  // pipe's name.
  EXPECT_FALSE(names(bucket_).contains("f:pipe"));
}

TEST_F(S3PeerTest, HundredMiBMultipartUploadAndResumedDownload) {
  // Both values are in MiB. A part size of 16 cuts the 100 MiB into six parts of 16 MiB and a last
  // one of 4 MiB.
  connect_ok({{"upload_cutoff", "8"}, {"chunk_size", "16"}});
  const fs::path up = dir_ / "big";
  test::write_random_file(up, 100 * kMiB, 42);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(transfer(true, up, bucket_, "big"), CommandResult::Ok) << peer_.output();
  const auto uploaded = std::chrono::steady_clock::now();
  // A partial local copy of the first 40 MiB and 3 bytes resumes to the whole object.
  const fs::path down = dir_ / "big.down";
  // The same seed as the upload's has to give the same leading bytes, or the resumed file could
  // not hash like the original. The length is 40 * 1048576 + 3 = 41943043, the offset the log
  // names below.
  test::write_random_file(down, 40 * kMiB + 3, 42);
  test::mark_partial_download(down);
  ASSERT_EQ(transfer(false, down, bucket_, "big", true), CommandResult::Ok);
  const auto downloaded = std::chrono::steady_clock::now();
  EXPECT_EQ(test::sha256_of_file(down), test::sha256_of_file(up));
  const auto lines = log_texts();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Resuming from byte 41943043"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Uploading in parts of 16 MiB"), lines.end());
  // Resuming a complete copy sends nothing more.
  ASSERT_EQ(transfer(false, down, bucket_, "big", true), CommandResult::Ok);
  EXPECT_EQ(test::sha256_of_file(down), test::sha256_of_file(up));
  using ms = std::chrono::milliseconds;
  // The durations are printed and not checked, so a slow machine cannot fail the test.
  std::printf(
      "[ figures ] 100 MiB multipart upload %lld ms, 60 MiB resumed download %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<ms>(uploaded - started).count()),
      static_cast<long long>(std::chrono::duration_cast<ms>(downloaded - uploaded).count()));
}

TEST_F(S3PeerTest, ListingOfManyKeysWithFolders) {
  connect_ok();
  const fs::path empty = dir_ / "empty";
  test::write_file(empty, "");
  const fs::path one = dir_ / "one";
  test::write_file(one, "1");
  // 2,600 files over three pages at the top, 30 folders of 250 files each below, and one
  // marker folder without content: 10,101 keys.
  constexpr int kTop = 2600;
  std::vector<std::pair<core::ServerPath, std::string>> empties, ones;
  // Even numbers get the empty file and odd ones the 1-byte file, so a size tells whether an entry
  // carries its own data: f00000 has 0 bytes and f02599 has 1.
  for (int i = 0; i < kTop; ++i)
    (i % 2 ? ones : empties).emplace_back(bucket_, fmt::format("f{:05}", i));
  for (int d = 0; d < 30; ++d) {
    for (int i = 0; i < 250; ++i) {
      // The folders are not created first; a folder shows up in the listing because keys begin
      // with its name.
      ones.emplace_back(folder({"quillon", fmt::format("dir {:02}", d)}), fmt::format("g{:03}", i));
    }
  }
  const auto started = std::chrono::steady_clock::now();
  upload_all(empties, empty);
  upload_all(ones, one);
  const auto uploaded = std::chrono::steady_clock::now();
  const auto ctx = pooled();
  // A folder without files has no key to show it, so mkdir has to store an object for it. The
  // listing must then give it as a folder and leave that object out of the folder's own content.
  ASSERT_EQ(run(backend_->mkdir(ctx, folder({"quillon", "marker only"}))), CommandResult::Ok);

  const auto top = names(bucket_);
  using ms = std::chrono::milliseconds;
  std::printf(
      "[ figures ] 10,100 uploads with 8 sessions %lld ms, listing of 2,631 entries %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<ms>(uploaded - started).count()),
      static_cast<long long>(
          std::chrono::duration_cast<ms>(std::chrono::steady_clock::now() - uploaded).count()));
  // 2,600 files, 30 folders and the marker folder make 2,631 entries. The map holds distinct
  // names, so an entry lost between two pages would lower the count.
  EXPECT_EQ(top.size(), static_cast<std::size_t>(kTop + 31));
  EXPECT_EQ(top.at("f:f00000"), 0u);
  EXPECT_EQ(top.at("f:f02599"), 1u);
  EXPECT_TRUE(top.contains("d:dir 29"));
  EXPECT_TRUE(top.contains("d:marker only"));
  const auto below = names(folder({"quillon", "dir 07"}));
  EXPECT_EQ(below.size(), 250u);
  EXPECT_TRUE(below.contains("f:g249"));
  EXPECT_TRUE(names(folder({"quillon", "marker only"})).empty());
  EXPECT_EQ(backend_->home_path(), folder({"quillon", "marker only"}));
}

TEST_F(S3PeerTest, FolderAndObjectOperations) {
  connect_ok({{"use_server_modtime", "0"}});
  const auto ctx = pooled();
  const fs::path file = dir_ / "f";
  test::write_file(file, "content");
  const auto docs = folder({"quillon", "docs"});
  ASSERT_EQ(run(backend_->mkdir(ctx, docs)), CommandResult::Ok);
  ASSERT_EQ(transfer(true, file, docs, "x y.txt"), CommandResult::Ok);
  ASSERT_EQ(transfer(true, file, docs, "other"), CommandResult::Ok);
  EXPECT_TRUE(names(bucket_).contains("d:docs"));

  // The listing reads each file's stored time.
  auto listing = list(docs);
  ASSERT_TRUE(listing);
  // The object that marks the folder itself is not counted: only the two uploads are entries.
  ASSERT_EQ(listing->entries.size(), 2u);
  const auto local_time = std::chrono::floor<std::chrono::seconds>(
      std::chrono::file_clock::to_sys(fs::last_write_time(file)));
  // Both objects were uploaded from the same local file, so the expected time holds whichever of
  // them comes first.
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(*listing->entries[0].mtime), local_time);

  // s3rver reads the copy source with decodeURI, which leaves "%2B" alone, so the renamed
  // name holds a space but no "+".
  ASSERT_EQ(run(backend_->rename(ctx, docs, "x y.txt", bucket_, "moved.txt")), CommandResult::Ok);
  // A rename takes the object out of the old folder and puts it in the new place; what remains is
  // "other", with the 7 bytes of "content".
  EXPECT_EQ(names(docs), (std::map<std::string, std::optional<std::uint64_t>>{{"f:other", 7}}));
  const fs::path back = dir_ / "back";
  ASSERT_EQ(transfer(false, back, bucket_, "moved.txt"), CommandResult::Ok);
  EXPECT_EQ(test::read_file(back), "content");

  EXPECT_EQ(run(backend_->rename(ctx, bucket_, "docs", bucket_, "papers")),
            CommandResult::Unsupported);
  // The folder still holds "other", and rmdir has to refuse it rather than delete what is inside.
  EXPECT_EQ(run(backend_->rmdir(ctx, bucket_, "docs")), CommandResult::Failed);
  auto lines = log_texts();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "S3 can't rename folders"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Folder /quillon/docs isn't empty"), lines.end());

  // Deleting a key that doesn't exist counts as done, so "missing" doesn't spoil the result. With
  // "other" gone nothing but the folder's marker is left, and the rmdir that was refused above
  // goes through.
  ASSERT_EQ(run(backend_->delete_files(ctx, docs, {"other", "missing"})), CommandResult::Ok);
  ASSERT_EQ(run(backend_->rmdir(ctx, bucket_, "docs")), CommandResult::Ok);
  EXPECT_FALSE(names(bucket_).contains("d:docs"));

  // At the root the folders are buckets.
  const auto root = folder({});
  ASSERT_EQ(run(backend_->mkdir(ctx, folder({"second"}))), CommandResult::Ok);
  EXPECT_TRUE(names(root).contains("d:second"));
  // The copy goes into another bucket and into the folder "in", which no mkdir made; it comes into
  // being with the key in/copy.txt.
  ASSERT_EQ(run(backend_->rename(ctx, bucket_, "moved.txt", folder({"second", "in"}), "copy.txt")),
            CommandResult::Ok);
  EXPECT_TRUE(names(folder({"second", "in"})).contains("f:copy.txt"));
  EXPECT_EQ(run(backend_->rmdir(ctx, root, "second")), CommandResult::Failed)
      << "a bucket that holds objects is not removed";
  ASSERT_EQ(run(backend_->delete_files(ctx, folder({"second", "in"}), {"copy.txt"})),
            CommandResult::Ok);
  ASSERT_EQ(run(backend_->rmdir(ctx, root, "second")), CommandResult::Ok);
  // A default-built path is not the root path. It can't be resolved, and the command fails with
  // the sentence looked for below.
  EXPECT_EQ(run(backend_->rmdir(ctx, core::ServerPath{}, "second")), CommandResult::Failed);
  lines = log_texts();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "The path second can't be resolved"),
            lines.end());
  EXPECT_FALSE(names(root).contains("d:second"));
}

TEST_F(S3PeerTest, VirtualHostAddressing) {
  auto server = site({{"provider", "AWS"}});
  // A plain localhost would be addressed with the bucket in the path, as S3ConfigTest shows, so a
  // name under localhost is needed here to get the bucket into the host name.
  server.host = "http://s3.localhost:" + std::to_string(peer_.port());
  // The bucket's own host name is another server to the question, and the user agrees again.
  remember_plain_http(fmt::format("http://quillon.s3.localhost:{}", peer_.port()));
  ASSERT_EQ(connect(server, keys()), CommandResult::Ok) << peer_.output();
  const fs::path file = dir_ / "v";
  test::write_file(file, "virtual");
  // The slash in the remote name becomes part of the key, so the object is then found in the
  // folder dir. The "+" has to go out as %2B, as the logged URL shows.
  ASSERT_EQ(transfer(true, file, bucket_, "dir/v+w.txt"), CommandResult::Ok);
  const auto lines = log_texts();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                fmt::format("PUT http://quillon.s3.localhost:{}/dir/v%2Bw.txt", peer_.port())),
      lines.end());
  const fs::path back = dir_ / "vb";
  ASSERT_EQ(transfer(false, back, folder({"quillon", "dir"}), "v+w.txt"), CommandResult::Ok);
  EXPECT_EQ(test::read_file(back), "virtual");
}

TEST_F(S3PeerTest, WrongSecretFailsWithTheServiceMessage) {
  // The result is FailedFinal and not Failed, as for the code SignatureDoesNotMatch in
  // S3ErrorTest. The logged sentence joins the status, the service's code and its message.
  EXPECT_EQ(connect(site(), keys("not the secret")), CommandResult::FailedFinal);
  EXPECT_FALSE(backend_->is_connected());
  const auto lines = log_texts();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "The server returned 403 Forbidden: SignatureDoesNotMatch - The request "
                      "signature we calculated does not match the signature you provided. Check "
                      "your key and signing method."),
            lines.end());
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
