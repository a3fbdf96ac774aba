// Proton Drive's drive against the fake, which decrypts and checks everything the backend sends:
// listings of decrypted names in pages, folders made, renamed, moved (node keys re-addressed to
// the new parent) and deleted, and files sent up and fetched back through encrypted blocks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fstream>
#include <ranges>
#include <semaphore>

#include "engine/blocking.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/protondrive/blocking_job.hpp"
#include "engine/crypto/digest.hpp"
#include "protondrive_fixture.hpp"
#include "support/partial_download.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string sha256(std::string_view bytes) { return crypto::hex_lower(crypto::sha256(bytes)); }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class ProtonDriveTest : public ProtonTest {
 protected:
  explicit ProtonDriveTest(FakeProton::Settings settings = {}) : ProtonTest(std::move(settings)) {}
  void SetUp() override {
    ASSERT_EQ(connect(), CommandResult::Ok) << ::testing::PrintToString(lines());
  }

  std::string root() const { return fake_->store().root(); }
  std::optional<test::FakeItem> at(std::string_view path) const {
    return fake_->store().resolve(path);
  }
  CommandResult mkdir(std::vector<std::string> segments) {
    return run(backend_->mkdir(ctx(), remote(std::move(segments))));
  }
  CommandResult rename(std::vector<std::string> from, std::string from_name,
                       std::vector<std::string> to, std::string to_name) {
    return run(backend_->rename(ctx(), remote(std::move(from)), from_name, remote(std::move(to)),
                                to_name));
  }
  CommandResult remove(std::vector<std::string> folder, std::vector<std::string> names) {
    return run(backend_->delete_files(ctx(), remote(std::move(folder)), names));
  }
  CommandResult rmdir(std::vector<std::string> parent, std::string name) {
    return run(backend_->rmdir(ctx(), remote(std::move(parent)), name));
  }
};

TEST_F(ProtonDriveTest, ListingShowsDecryptedNamesSizesAndTimes) {
  const std::string docs = fake_->add_folder(root(), "Docs");
  fake_->add_file(root(), "a.txt", "hello", 1700000123);
  fake_->add_file(docs, "inner.bin", test::seeded_bytes(3000, 1), 1700000000, 1024);
  fake_->add_raw_name(root(), "bad/name");
  fake_->add_raw_name(root(), "forged", /*foreign_signer=*/true);
  fake_->add_draft(root(), "half.bin", "another-client");

  const ListResult top = list({});
  ASSERT_TRUE(top) << ::testing::PrintToString(lines());
  // A name that cannot be one path segment is left out as in every listing, one signed by a
  // key the account does not have with an error line; a draft is no file yet.
  EXPECT_THAT(names(top), ElementsAre("Docs", "a.txt"));
  EXPECT_THAT(lines(), ::testing::IsSupersetOf(
                           {"1 Skipped 1 entry whose names cannot be used, such as \"bad/name\".",
                            "1 Skipped an item in /: A signature didn't match; the data may have "
                            "been tampered with"}));
  for (const auto& entry : top->entries) {
    if (entry.name == "a.txt") {
      EXPECT_FALSE(entry.is_dir);
      EXPECT_EQ(entry.size, 5u);  // the original size, from the decrypted details
      ASSERT_TRUE(entry.mtime);
    }
    if (entry.name == "Docs") {
      EXPECT_TRUE(entry.is_dir);
    }
  }
  const ListResult inner = list({"Docs"});
  ASSERT_TRUE(inner);
  EXPECT_THAT(names(inner), ElementsAre("inner.bin"));
  EXPECT_EQ(inner->entries.at(0).size, 3000u);
  EXPECT_FALSE(list({"Missing"}));
}

// The children's names are opened in runs alongside the batches of details that bring them, yet
// the listing keeps the service's order, and a forged name is skipped where it stands.
TEST_F(ProtonDriveTest, ALargeFolderKeepsItsOrderOverBatchesOfDetails) {
  std::vector<std::string> expected;
  for (int i = 0; i < 260; ++i) {
    const std::string name = fmt::format("f{:03}", i);
    if (i % 97 == 5) {
      fake_->add_raw_name(root(), name, /*foreign_signer=*/true);
    } else {
      fake_->add_file(root(), name, name);
      expected.push_back(name);
    }
  }
  forget();
  const ListResult all = list({});
  ASSERT_TRUE(all) << ::testing::PrintToString(lines());
  std::vector<std::string> listed;
  for (const auto& entry : all->entries) {
    listed.push_back(entry.name);
    EXPECT_EQ(entry.size, 4u) << entry.name;  // each file's details read
  }
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(count("POST /drive/v2/volumes/volume-1/links"), 3u);
  const auto all_lines = lines();
  EXPECT_EQ(std::count_if(all_lines.begin(), all_lines.end(),
                          [](const std::string& line) {
                            return line.starts_with("1 Skipped an item in /: ");
                          }),
            3);
}

class ProtonPagedTest : public ProtonDriveTest {
 protected:
  ProtonPagedTest() : ProtonDriveTest(FakeProton::Settings{.children_page = 4}) {}
};

TEST_F(ProtonPagedTest, ChildrenComeInPagesAndAListingThatCannotEndFails) {
  std::vector<std::string> expected;
  for (int i = 0; i < 11; ++i) {
    expected.push_back(fmt::format("f{:02}", i));
    fake_->add_folder(root(), expected.back());
  }
  const std::string three = at("/f00")->id;
  for (const char* name : {"a", "b", "c"}) fake_->add_file(three, name, "x");
  const ListResult all = list({});
  ASSERT_TRUE(all) << ::testing::PrintToString(lines());
  EXPECT_EQ(names(all), expected);

  // A service that keeps naming the same anchor: the three files' folder gets an empty second
  // page that still claims more, which is no proof that the folder is empty.
  fake_->repeat_anchor(true);
  forget();
  EXPECT_EQ(rmdir({}, "f00"), CommandResult::Failed);
  EXPECT_TRUE(logged(kListingEmptyPage));
  EXPECT_TRUE(at("/f00"));
  // The root's pages name the first page's anchor again: the listing fails.
  forget();
  EXPECT_FALSE(list({}));
  EXPECT_EQ(count("GET /drive/v2/volumes/"), 2u);
  EXPECT_TRUE(logged(kListingRepeatedMarker));
}

TEST_F(ProtonDriveTest, FoldersAreMadeRenamedMovedAndDeleted) {
  ASSERT_EQ(mkdir({"a", "b"}), CommandResult::Ok) << ::testing::PrintToString(lines());
  ASSERT_TRUE(at("/a/b"));
  EXPECT_EQ(mkdir({"a", "b"}), CommandResult::Ok);  // already there
  // A creation answered without the new folder's id fails, and no link is asked for by none.
  forget();
  fake_->service().script("POST", "/drive/v2/volumes/volume-1/folders",
                          {FakeResponse::json(R"({"Code":1000,"Folder":{}})")});
  EXPECT_NE(mkdir({"a", "none"}), CommandResult::Ok);
  EXPECT_TRUE(logged("Proton didn't return the new folder's ID."));
  EXPECT_EQ(count("POST /drive/v2/volumes/volume-1/links"), 0u);
  fake_->add_file(at("/a")->id, "note.txt", "text");
  EXPECT_THAT(names(list({"a"})), ElementsAre("b", "note.txt"));

  // Renamed in place, then moved under another folder: the fake opens the moved node's
  // passphrase with the new parent's key and checks the name's hash under it.
  ASSERT_EQ(rename({"a"}, "note.txt", {"a"}, "renamed.txt"), CommandResult::Ok);
  EXPECT_TRUE(at("/a/renamed.txt"));
  ASSERT_EQ(mkdir({"c"}), CommandResult::Ok);
  ASSERT_EQ(rename({"a"}, "renamed.txt", {"c"}, "moved.txt"), CommandResult::Ok)
      << ::testing::PrintToString(lines());
  EXPECT_FALSE(at("/a/renamed.txt"));
  ASSERT_TRUE(at("/c/moved.txt"));
  EXPECT_EQ(fake_->content(at("/c/moved.txt")->id), "text");
  ASSERT_EQ(rename({}, "a", {"c"}, "a2"), CommandResult::Ok);
  EXPECT_TRUE(at("/c/a2/b"));
  EXPECT_THAT(fake_->refusals(), IsEmpty());

  // A rename onto a name in use is refused; the source stays.
  fake_->add_file(at("/c")->id, "taken", "x");
  EXPECT_NE(rename({"c"}, "moved.txt", {"c"}, "taken"), CommandResult::Ok);
  EXPECT_TRUE(at("/c/moved.txt"));

  EXPECT_EQ(remove({"c"}, {"moved.txt", "taken"}), CommandResult::Ok);
  EXPECT_THAT(names(list({"c"})), ElementsAre("a2"));
  EXPECT_EQ(rmdir({"c", "a2"}, "b"), CommandResult::Ok);
  EXPECT_FALSE(at("/c/a2/b"));
  EXPECT_NE(rmdir({"c"}, "missing"), CommandResult::Ok);
}

// Sizes around the 4 MiB block: what goes up is what the fake decrypts, and what comes back
// down is the same bytes again. On four threads each block is sealed by two jobs; on eight, in
// steps, its batch asked for once the details of its blocks are made, while their sealing ends.
TEST_F(ProtonDriveTest, UploadsAndDownloadsRoundTripBySha256) {
  const std::size_t kBlock = 4u << 20;
  const std::size_t sizes[] = {0, 1, kBlock - 1, kBlock, kBlock + 1, 2 * kBlock + 5};
  for (const std::size_t turn : std::views::iota(std::size_t{0}, 2 * std::size(sizes))) {
    const std::size_t size = sizes[turn % std::size(sizes)];
    const unsigned threads = turn < std::size(sizes) ? 4 : 8;
    SCOPED_TRACE(fmt::format("{} bytes on {} threads", size, threads));
    use_blocking_threads(threads);
    const std::string bytes = test::seeded_bytes(size, static_cast<unsigned>(size));
    const std::string name = fmt::format("file-{}-{}.bin", threads, size);
    const auto up = local_.path() / ("up-" + name);
    const auto down = local_.path() / ("down-" + name);
    write_file(up, bytes);
    ASSERT_EQ(transfer(up, {}, name, true), CommandResult::Ok) << ::testing::PrintToString(lines());
    // The debug log says where the upload's time went, over the blocks it sent.
    EXPECT_TRUE(logged_start(fmt::format("Sent {} blocks: ", (size + kBlock - 1) / kBlock)))
        << ::testing::PrintToString(lines());
    const auto stored = at("/" + name);
    ASSERT_TRUE(stored);
    ASSERT_EQ(fake_->content(stored->id).value_or("(none)").size(), size);
    EXPECT_EQ(sha256(*fake_->content(stored->id)), sha256(bytes));
    ASSERT_EQ(transfer(down, {}, name, false), CommandResult::Ok)
        << ::testing::PrintToString(lines());
    EXPECT_EQ(sha256(read_file(down)), sha256(bytes));
  }
  EXPECT_EQ(fake_->drafts(), 0u);
  EXPECT_THAT(fake_->refusals(), IsEmpty());
}

// A file the fake encrypted in many small blocks, listed over three pages of 150 block entries.
TEST_F(ProtonDriveTest, DownloadReadsEveryBlockPageAndRefusesASpoiledBlock) {
  const std::string bytes = test::seeded_bytes(320 * 1000 + 7, 5);
  const std::string id = fake_->add_file(root(), "many.bin", bytes, 1700000000, 1000);
  const auto down = local_.path() / "many.bin";
  forget();
  ASSERT_EQ(transfer(down, {}, "many.bin", false), CommandResult::Ok)
      << ::testing::PrintToString(lines());
  EXPECT_EQ(sha256(read_file(down)), sha256(bytes));
  EXPECT_EQ(count("GET /drive/v2/volumes/volume-1/files/" + id + "/revisions/"), 3u);

  // A spoiled hash breaks the signed manifest, which is checked before anything is written; a
  // block whose own signature fails is not written, nor is a block the store lost, and the
  // blocks before either, which passed, are kept for a later resume, also those that were
  // still being opened when the next one failed to arrive.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> spoil;
    std::string line;
    std::optional<std::string> kept;
  };
  const std::string mismatch = "1 A signature didn't match; the data may have been tampered with";
  const Case cases[] = {
      {"hash", [this](const std::string& file) { fake_->spoil_block_hash(file, 4); }, mismatch,
       std::nullopt},
      {"signature", [this](const std::string& file) { fake_->spoil_block_signature(file, 4); },
       mismatch, bytes.substr(0, 3000)},
      {"lost", [this](const std::string& file) { fake_->lose_block(file, 7); },
       R"(1 The server returned 404 Not Found: {"Code":2501,"Error":"No block"})",
       bytes.substr(0, 6000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file_name = fmt::format("spoiled-{}.bin", c.name);
    c.spoil(fake_->add_file(root(), file_name, bytes, 1700000000, 1000));
    ASSERT_TRUE(list({}));  // the folder's children as they are now
    forget();
    EXPECT_EQ(transfer(local_.path() / file_name, {}, file_name, false), CommandResult::Failed);
    EXPECT_THAT(lines(), ::testing::Contains(c.line));
    ASSERT_EQ(std::filesystem::exists(local_.path() / file_name), c.kept.has_value());
    if (c.kept) {
      EXPECT_EQ(read_file(local_.path() / file_name), *c.kept);
    }
  }
}

// Blocks are opened on the blocking pool while the download goes on: a started job runs before
// it is taken and beside others, gives its own value or exception, and a wait that the command's
// cancel ends gives none while the job finishes unobserved.
TEST(ProtonStartedJob, JobsRunSideBySideAndACancelledWaitGivesNone) {
  namespace asio = boost::asio;
  using protondrive::start_job;
  asio::io_context io;
  CommandContext ctx;
  ctx.blocking = std::make_shared<BlockingPool>(2);
  std::binary_semaphore second_started{0};
  std::binary_semaphore release{0};
  bool finished = false;
  auto body = [&]() -> Task<void> {
    // The first finishes only once the second has started.
    auto first = co_await start_job(
        ctx, [&] { return second_started.try_acquire_for(std::chrono::seconds(20)) ? 1 : -1; });
    auto second = co_await start_job(ctx, [&] {
      second_started.release();
      return 2;
    });
    EXPECT_EQ(co_await first.take(), std::optional<int>(1));
    EXPECT_EQ(co_await second.take(), std::optional<int>(2));
    auto thrown = co_await start_job(ctx, []() -> int { throw std::runtime_error("job failed"); });
    std::string what;
    try {
      co_await thrown.take();
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
    EXPECT_EQ(what, "job failed");

    auto held = co_await start_job(
        ctx, [&] { return release.try_acquire_for(std::chrono::seconds(20)) ? 3 : -3; });
    EXPECT_FALSE(held.done());
    asio::cancellation_signal cancel;
    // Emitted once the wait below has begun: after the start of the coroutine that waits.
    asio::post(io,
               [&] { asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); }); });
    auto taken = co_await asio::co_spawn(
        io, held.take(), asio::bind_cancellation_slot(cancel.slot(), asio::use_awaitable));
    EXPECT_FALSE(taken);
    release.release();
    finished = true;
  };
  asio::co_spawn(io, body(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  EXPECT_TRUE(finished);
  ctx.blocking->shutdown();
}

TEST_F(ProtonDriveTest, UploadOverAnExistingFileAndOverDrafts) {
  const auto up = local_.path() / "up.bin";
  write_file(up, "new contents");
  fake_->add_file(root(), "kept.bin", "old contents");
  ASSERT_EQ(transfer(up, {}, "kept.bin", true), CommandResult::Ok)
      << ::testing::PrintToString(lines());
  EXPECT_EQ(fake_->content(at("/kept.bin")->id), "new contents");
  EXPECT_THAT(names(list({})), ElementsAre("kept.bin"));

  // A draft this client left behind is replaced; another client's draft is that client's.
  fake_->add_draft(root(), "mine.bin", backend_->session().client_uid);
  ASSERT_EQ(transfer(up, {}, "mine.bin", true), CommandResult::Ok)
      << ::testing::PrintToString(lines());
  EXPECT_EQ(fake_->content(at("/mine.bin")->id), "new contents");
  fake_->add_draft(root(), "theirs.bin", "quillon-other-client");
  EXPECT_NE(transfer(up, {}, "theirs.bin", true), CommandResult::Ok);
  EXPECT_THAT(fake_->refusals(), ::testing::Not(IsEmpty()));
}

// Continuing a download fetches only the blocks past the local copy; a local copy longer than
// the file cannot be continued, so the file is fetched again from its start.
TEST_F(ProtonDriveTest, ResumedDownloadsFetchTheRestAndALongerCopyRestarts) {
  const std::string bytes = test::seeded_bytes(3000, 9);
  fake_->add_file(root(), "three.bin", bytes, 1700000000, 1000);
  struct Case {
    const char* name;
    std::string local;
    std::size_t blocks_fetched;
  };
  const Case cases[] = {
      {"a copy of two and a half blocks", bytes.substr(0, 2500), 1},
      {"a copy longer than the file", bytes + "tail", 3},
      {"a whole copy", bytes, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto down = local_.path() / "three.bin";
    test::write_partial_download(down, c.local);
    forget();
    ASSERT_EQ(transfer(down, {}, "three.bin", false, /*resume=*/true), CommandResult::Ok)
        << ::testing::PrintToString(lines());
    EXPECT_EQ(sha256(read_file(down)), sha256(bytes));
    EXPECT_EQ(count("GET /storage/blocks/"), c.blocks_fetched);
  }
}

// Blocks are fetched ahead while earlier ones are still opened and written: a download whose
// third block never arrives still ends when cancelled (the writer waiting for it too), and a
// resume afterwards completes the file from what was kept.
TEST_F(ProtonDriveTest, ACancelledDownloadEndsAndResumesToTheWholeFile) {
  const std::string bytes = test::seeded_bytes(10 * 1000, 13);
  fake_->add_file(root(), "ten.bin", bytes, 1700000000, 1000);
  const auto down = local_.path() / "ten.bin";
  ASSERT_EQ(transfer(down, {}, "ten.bin", false), CommandResult::Ok)
      << ::testing::PrintToString(lines());
  std::vector<std::string> block_paths;
  for (const auto& request : fake_->service().requests()) {
    if (request.method == "GET" && request.path.starts_with("/storage/blocks/")) {
      block_paths.push_back(request.path);
    }
  }
  ASSERT_EQ(block_paths.size(), 10u);
  std::filesystem::remove(down);
  forget();
  fake_->service().script("GET", block_paths[2], {FakeResponse::stall()});
  auto cancel = cancel_once([&] { return count("GET " + block_paths[2]) > 0; }, 20ms);
  EXPECT_EQ(transfer(down, {}, "ten.bin", false), CommandResult::Cancelled);
  cancel.join();
  // At most the two blocks before the stalled one, by how far the writer had got.
  if (std::filesystem::exists(down)) {
    EXPECT_EQ(read_file(down), bytes.substr(0, std::filesystem::file_size(down)));
    EXPECT_LE(std::filesystem::file_size(down), 2000u);
  }
  forget();
  ASSERT_EQ(transfer(down, {}, "ten.bin", false, /*resume=*/true), CommandResult::Ok)
      << ::testing::PrintToString(lines());
  EXPECT_EQ(sha256(read_file(down)), sha256(bytes));
}

// 25 blocks: more than one batch of eight on the way up, every block read back on the way down.
TEST_F(ProtonDriveTest, AHundredMebibyteFileRoundTrips) {
  const std::string bytes = test::seeded_bytes(100u << 20, 100);
  const auto up = local_.path() / "big.bin";
  const auto down = local_.path() / "big-down.bin";
  write_file(up, bytes);
  ASSERT_EQ(transfer(up, {}, "big.bin", true), CommandResult::Ok)
      << ::testing::PrintToString(lines());
  EXPECT_EQ(sha256(fake_->content(at("/big.bin")->id).value_or("")), sha256(bytes));
  // Blocks are read and sealed ahead of the network, yet each batch still names its 8 blocks in
  // order and they are posted after it, one at a time.
  std::vector<std::string> expected, sent;
  for (int first = 1; first <= 25; first += 8) {
    std::string batch = "batch";
    for (int index = first; index < std::min(first + 8, 26); ++index) {
      batch += fmt::format(" {}", index);
    }
    expected.push_back(batch);
    expected.insert(expected.end(), std::min(8, 26 - first), "block");
  }
  for (const RecordedRequest& request : fake_->service().requests()) {
    if (request.path == "/drive/blocks") {
      std::string batch = "batch";
      const nlohmann::json body = nlohmann::json::parse(request.body);
      for (const auto& info : body["BlockList"]) {
        batch += fmt::format(" {}", info["Index"].get<int>());
      }
      sent.push_back(batch);
    } else if (request.method == "POST" && request.path.starts_with("/storage/blocks/")) {
      sent.push_back("block");
    }
  }
  EXPECT_EQ(sent, expected);
  forget();
  ASSERT_EQ(transfer(down, {}, "big.bin", false), CommandResult::Ok)
      << ::testing::PrintToString(lines());
  EXPECT_EQ(count("GET /storage/blocks/"), 25u);
  EXPECT_EQ(sha256(read_file(down)), sha256(bytes));
}

// An upload cancelled while its first block's post hangs ends at once, with the file's reader and
// the blocks being sealed let go of; its draft stays for the next upload of the name, which
// settles it and sends the whole file.
TEST_F(ProtonDriveTest, ACancelledUploadEndsAndTheNextOneSendsTheWholeFile) {
  const std::string bytes = test::seeded_bytes(41u << 20, 17);
  const auto up = local_.path() / "up.bin";
  write_file(up, bytes);
  forget();
  fake_->service().script("POST", "/storage/blocks/", {FakeResponse::stall()});
  auto cancel = cancel_once([&] { return count("POST /storage/blocks/") > 0; }, 20ms);
  EXPECT_EQ(transfer(up, {}, "up.bin", true), CommandResult::Cancelled);
  cancel.join();
  EXPECT_EQ(count("POST /storage/blocks/"), 1u);
  EXPECT_EQ(count("PUT /drive/v2/volumes/volume-1/files/"), 0u);
  EXPECT_EQ(fake_->drafts(), 1u);
  forget();
  ASSERT_EQ(transfer(up, {}, "up.bin", true), CommandResult::Ok)
      << ::testing::PrintToString(lines());
  EXPECT_EQ(sha256(fake_->content(at("/up.bin")->id).value_or("")), sha256(bytes));
}

// A block the store refuses ends the upload, and the new file's draft is removed again.
TEST_F(ProtonDriveTest, AFailedUploadRemovesItsDraft) {
  const auto up = local_.path() / "up.bin";
  write_file(up, test::seeded_bytes(9u << 20, 11));
  forget();
  fake_->service().script("POST", "/storage/blocks/",
                          {FakeResponse::json(R"({"Code":2000,"Error":"Refused"})", 422)});
  EXPECT_NE(transfer(up, {}, "up.bin", true), CommandResult::Ok);
  // The removal runs on its own after the command: wait for it to reach the fake.
  const std::string removal = "POST /drive/v2/volumes/volume-1/delete_multiple";
  // The fake logs a request as it arrives and handles it after, so the draft is gone a moment
  // after the removal is seen.
  for (int i = 0; i < 100 && (count(removal) == 0 || fake_->drafts() != 0); ++i) {
    fake_->service().wait_requests(fake_->service().requests().size() + 1, 100ms);
  }
  EXPECT_EQ(count(removal), 1u);
  EXPECT_EQ(fake_->drafts(), 0u);
  EXPECT_THAT(names(list({})), IsEmpty());
}

// A local file that opens but can't be read (the process's own memory from its first, unmapped
// page) ends the upload with the read's message: nothing is posted or committed, and the draft
// is removed.
TEST_F(ProtonDriveTest, AFileThatCannotBeReadEndsTheUploadWithoutACommit) {
  const std::filesystem::path unreadable = "/proc/self/mem";
  forget();
  EXPECT_EQ(transfer(unreadable, {}, "mem.bin", true), CommandResult::FailedFinal);
  EXPECT_TRUE(logged_start("Could not read the local file: ")) << ::testing::PrintToString(lines());
  EXPECT_EQ(count("POST /drive/blocks"), 0u);
  EXPECT_EQ(count("POST /storage/blocks/"), 0u);
  EXPECT_EQ(count("PUT /drive/v2/volumes/volume-1/files/"), 0u);
  const std::string removal = "POST /drive/v2/volumes/volume-1/delete_multiple";
  // The fake logs a request as it arrives and handles it after, so the draft is gone a moment
  // after the removal is seen.
  for (int i = 0; i < 100 && (count(removal) == 0 || fake_->drafts() != 0); ++i) {
    fake_->service().wait_requests(fake_->service().requests().size() + 1, 100ms);
  }
  EXPECT_EQ(count(removal), 1u);
  EXPECT_EQ(fake_->drafts(), 0u);
}

// What a download wrote is held to what the revision says of itself: its signed manifest, the
// block count and the size in its details. The first two are known before anything is written;
// a size that does not add up is known at the end, and the verified blocks stay as a partial
// copy.
TEST_F(ProtonDriveTest, DownloadsAreCheckedAgainstManifestBlockCountAndSize) {
  const std::string bytes = test::seeded_bytes(3000, 12);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> spoil;
    std::string line;
    bool leaves_file = false;
  };
  const Case cases[] = {
      {"a manifest signed over other data",
       [this](const std::string& id) { fake_->spoil_manifest_signature(id); },
       "1 A signature didn't match; the data may have been tampered with"},
      {"details naming four blocks",
       [this](const std::string& id) {
         fake_->rewrite_details(
             id, [](nlohmann::json& common) { common["BlockSizes"].push_back(1000); });
       },
       "1 The file's details name 4 blocks but the server listed 3; it was not downloaded"},
      {"details naming another size",
       [this](const std::string& id) {
         fake_->rewrite_details(id, [](nlohmann::json& common) { common["Size"] = 3001; });
       },
       "1 The download has 3000 bytes where the file's details name 3001", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("checked-{}.bin", ++n);
    c.spoil(fake_->add_file(root(), name, bytes, 1700000000, 1000));
    ASSERT_TRUE(list({}));  // the folder's children as they are now
    forget();
    EXPECT_EQ(transfer(local_.path() / name, {}, name, false), CommandResult::Failed);
    EXPECT_THAT(lines(), ::testing::Contains(c.line));
    EXPECT_EQ(std::filesystem::exists(local_.path() / name), c.leaves_file);
  }
}

// A block spoiled on its way to the store is refused at the commit, whether the fake opens each
// block as a test oracle or checks only what the service itself can (the benchmark's setting),
// and the upload that ran into it fails.
class ProtonUploadCheckTest : public ProtonDriveTest, public ::testing::WithParamInterface<bool> {
 protected:
  ProtonUploadCheckTest()
      : ProtonDriveTest(FakeProton::Settings{.open_uploaded_blocks = GetParam()}) {}
};

TEST_P(ProtonUploadCheckTest, ABlockSpoiledOnItsWayIsRefusedAtTheCommit) {
  const bool opened = GetParam();
  const std::string bytes = test::seeded_bytes((4u << 20) + 10, 21);
  const auto up = local_.path() / "up.bin";
  write_file(up, bytes);
  ASSERT_EQ(transfer(up, {}, "sound.bin", true), CommandResult::Ok)
      << ::testing::PrintToString(lines());
  EXPECT_EQ(fake_->content(at("/sound.bin")->id), opened ? std::optional(bytes) : std::nullopt);
  EXPECT_THAT(fake_->refusals(), IsEmpty());

  fake_->spoil_next_uploaded_block();
  EXPECT_EQ(transfer(up, {}, "spoiled.bin", true), CommandResult::Failed);
  EXPECT_THAT(fake_->refusals(),
              ElementsAre(opened ? ::testing::StartsWith("a block doesn't open")
                                 : ::testing::StartsWith("the manifest signature")));
}

INSTANTIATE_TEST_SUITE_P(Proton, ProtonUploadCheckTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Opened" : "NotOpened"; });

// Blocks that don't open with the verification key the service sends stop the upload before
// any is posted: the sentence is logged, nothing is committed and the draft is removed. One
// block and a file of two batches (the blocks sealed side by side on the pool), sealed by two
// jobs each on four threads and in steps on eight (where the batch may already have been asked
// for when the block's proof fails).
class ProtonForeignVerificationTest : public ProtonDriveTest {
 protected:
  ProtonForeignVerificationTest()
      : ProtonDriveTest(FakeProton::Settings{.foreign_verification_key = true}) {}
};

TEST_F(ProtonForeignVerificationTest, BlocksThatDontOpenWithTheVerificationKeyStopTheUpload) {
  const std::size_t sizes[] = {10, std::size_t{9} << 20};
  for (const std::size_t turn : std::views::iota(std::size_t{0}, 2 * std::size(sizes))) {
    const std::size_t size = sizes[turn % std::size(sizes)];
    const unsigned threads = turn < std::size(sizes) ? 4 : 8;
    SCOPED_TRACE(fmt::format("{} bytes on {} threads", size, threads));
    use_blocking_threads(threads);
    const auto up = local_.path() / "up.bin";
    write_file(up, test::seeded_bytes(size, 5));
    forget();
    EXPECT_EQ(transfer(up, {}, "up.bin", true), CommandResult::Failed);
    EXPECT_TRUE(logged_start(
        "Part of the file appears to be corrupted after encryption; the upload was stopped"))
        << ::testing::PrintToString(lines());
    EXPECT_EQ(count("POST /storage/blocks/"), 0u);
    EXPECT_EQ(count("PUT /drive/v2/volumes/volume-1/files/"), 0u);
    const std::string removal = "POST /drive/v2/volumes/volume-1/delete_multiple";
    for (int i = 0; i < 100 && (count(removal) == 0 || fake_->drafts() != 0); ++i) {
      fake_->service().wait_requests(fake_->service().requests().size() + 1, 100ms);
    }
    EXPECT_EQ(fake_->drafts(), 0u);
  }
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
