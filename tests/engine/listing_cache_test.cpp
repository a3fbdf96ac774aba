// Listings, their builders and the session's listing cache.
#include "engine/listing_cache.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "engine_fixture.hpp"
#include "support/resident_memory.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::testing {
namespace {

using ::testing::ElementsAre;
namespace fs = std::filesystem;

TEST(ListingBuilders, FileRecordsKeepFolderSizesOutAndTimesFrom1970) {
  const auto entries = entries_from_file_records({
      {"zero", 5, false, 0},
      {"epoch", 7, false, 116444736000000000ULL},
      {"folder", 4096, true, 132000000000000123ULL},
      {"before", 1, false, 116444735999999999ULL},
  });
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].size, std::optional<std::uint64_t>(5));
  EXPECT_FALSE(entries[0].mtime);
  EXPECT_EQ(entries[0].mtime_precision, kTimePrecisionNone);
  ASSERT_TRUE(entries[1].mtime);
  EXPECT_EQ(entries[1].mtime->time_since_epoch().count(), 0);
  EXPECT_EQ(entries[1].mtime_precision, kTimePrecisionSecond);
  EXPECT_FALSE(entries[2].size);
  EXPECT_TRUE(entries[2].is_dir);
  // 132000000000000123 units: 1555526400 s and 12300 ns after 1970.
  EXPECT_EQ(entries[2].mtime->time_since_epoch(),
            std::chrono::seconds(1555526400) + std::chrono::nanoseconds(12300));
  EXPECT_FALSE(entries[3].mtime);

  // Times past what a FileTime holds give no time; the last one it holds stays.
  const auto far = entries_from_file_records({
      {"max signed", 1, false, 0x7FFFFFFFFFFFFFFFULL},
      {"max unsigned", 1, false, 0xFFFFFFFFFFFFFFFFULL},
      {"past 2262", 1, false, 2650467744000000000ULL},
      {"last held", 1, false, 116444736000000000ULL + 92233720368547758ULL},
  });
  EXPECT_FALSE(far[0].mtime);
  EXPECT_EQ(far[0].mtime_precision, kTimePrecisionNone);
  EXPECT_FALSE(far[1].mtime);
  EXPECT_FALSE(far[2].mtime);
  ASSERT_TRUE(far[3].mtime);
  EXPECT_EQ(far[3].mtime->time_since_epoch().count(), 9223372036854775800LL);

  const auto names = entries_from_names({"share", "data"});
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1].name, "data");
  EXPECT_TRUE(names[1].is_dir);
  EXPECT_FALSE(names[1].size);
  EXPECT_FALSE(names[1].mtime);
}

TEST(ListingCacheTtl, EntryIsFreshWhileYoungerThanTheLifetime) {
  ListingCache cache;
  const auto t0 = ListingCache::Clock::now();
  auto p = *core::server_path_parse("/a", core::ServerType::Unix);
  cache.store(dir_listing_new(p), t0);
  EXPECT_TRUE(cache.find_fresh(p, 30, t0 + std::chrono::milliseconds(29999)));
  EXPECT_FALSE(cache.find_fresh(p, 30, t0 + std::chrono::seconds(30)));
  // A stored-at instant in the future counts as age 0.
  EXPECT_TRUE(cache.find_fresh(p, 30, t0 - std::chrono::seconds(5)));
  // Keys compare on every field.
  auto other_style = p;
  other_style.server_type = core::ServerType::Dos;
  EXPECT_FALSE(cache.find(other_style));
}

class ListingCacheTest : public EngineTest {
 protected:
  void SetUp() override {
    for (const char* p : {"/a", "/a/b", "/c"}) script_->listings[p] = dir_listing_new(path(p));
    ASSERT_TRUE(handle_.send(connect_command()));
    wait_finished();
    script_->take_calls();
  }
  void list(std::string_view p, std::string text = "", bool refresh = false, bool hidden = false) {
    ASSERT_TRUE(handle_.send(ListCommand{path(p), std::move(text), refresh, false, hidden}));
    wait_finished();
  }
  EngineHandle handle_ = spawn();
};

TEST_F(ListingCacheTest, FreshListingIsServedFromTheCache) {
  list("/a");
  list("/a");
  EXPECT_THAT(script_->take_calls(), ElementsAre("list /a"));
  // Refresh, typed text and hidden entries not yet included all go to the server.
  list("/a", "", true);
  list("/a", "b");
  list("/a", "", false, true);
  list("/a", "", false, true);  // now cached with hidden entries
  list("/a");                   // hidden entries are fine when not wanted
  EXPECT_THAT(script_->take_calls(), ElementsAre("list /a refresh", "list /a b", "list /a hidden"));
}

TEST_F(ListingCacheTest, CommandsThatChangeTheServerDropTheirListings) {
  auto listed = [&](std::initializer_list<const char*> paths) {
    for (auto p : paths) list(p);
    script_->take_calls();
  };
  auto relisted = [&](std::initializer_list<const char*> paths) {
    std::vector<std::string> calls;
    for (auto p : paths) list(p);
    for (auto& c : script_->take_calls()) {
      if (c.starts_with("list")) calls.push_back(c);
    }
    return calls;
  };
  auto run = [&](EngineCommand command) {
    ASSERT_TRUE(handle_.send(std::move(command)));
    wait_finished();
  };

  listed({"/a", "/a/b", "/c"});
  run(MkdirCommand{path("/a/new")});
  EXPECT_THAT(relisted({"/a", "/a/b", "/c"}), ElementsAre("list /a"));

  run(DeleteCommand{path("/c"), {"x"}});
  EXPECT_THAT(relisted({"/a", "/c"}), ElementsAre("list /c"));

  run(RmdirCommand{path("/a"), "b"});
  EXPECT_THAT(relisted({"/a", "/a/b", "/c"}), ElementsAre("list /a", "list /a/b"));

  run(RenameCommand{path("/a"), "x", path("/c"), "y"});
  EXPECT_THAT(relisted({"/a", "/a/b", "/c"}), ElementsAre("list /a", "list /c"));

  run(ChmodCommand{path("/a/b"), "x", "755"});
  EXPECT_THAT(relisted({"/a", "/a/b", "/c"}), ElementsAre("list /a/b"));

  run(RawCommand{"SITE ANYTHING"});
  EXPECT_THAT(relisted({"/a", "/a/b", "/c"}), ElementsAre("list /a", "list /a/b", "list /c"));

  // A failed mkdir leaves the parent alone.
  script_->default_result = CommandResult::Failed;
  run(MkdirCommand{path("/a/other")});
  script_->default_result = CommandResult::Ok;
  EXPECT_TRUE(relisted({"/a"}).empty());
}

TEST_F(ListingCacheTest, CacheCommandStoresAListingWithoutAnyEvent) {
  auto listing = dir_listing_new(path("/given"));
  DirEntry entry;
  entry.name = "given.txt";
  listing.entries.push_back(entry);
  ASSERT_TRUE(handle_.send(CacheCommand{listing}));
  list("/given");
  auto calls = script_->take_calls();
  EXPECT_TRUE(calls.empty());
}

// A listing handed over from elsewhere counts its age from when it was listed (an instant to
// come counts as now), and replaces no listing the session made after it.
TEST_F(ListingCacheTest, AHandedListingAgesFromWhenItWasListed) {
  core::options_set_int(*options_, core::OptionId::CacheTtl, 600);
  const auto now = ListingCache::Clock::now();
  struct Case {
    const char* folder;
    std::optional<std::chrono::seconds> ago;
    bool served;  // from the cache, without a call to the backend
  };
  const Case cases[] = {
      {"/none", std::nullopt, true},
      {"/minute", std::chrono::seconds(60), true},
      {"/stale", std::chrono::seconds(601), false},
      {"/future", std::chrono::seconds(-600), true},
  };
  for (const auto& c : cases) {
    script_->listings[c.folder] = dir_listing_new(path(c.folder));
    std::optional<ListingCache::Clock::time_point> listed_at;
    if (c.ago) listed_at = now - *c.ago;
    ASSERT_TRUE(handle_.send(CacheCommand{dir_listing_new(path(c.folder)), listed_at}));
    list(c.folder);
    EXPECT_EQ(script_->take_calls().empty(), c.served) << c.folder;
  }

  const auto listed = [&] {
    EXPECT_TRUE(handle_.send(ListCommand{path("/a"), "", false, false, false}));
    const auto shown = events_of<Listing>(wait_finished());
    std::vector<std::string> names;
    if (shown.size() == 1) {
      for (const auto& e : shown[0].listing.entries) names.push_back(e.name);
    }
    return names;
  };
  auto own = dir_listing_new(path("/a"));
  own.entries.emplace_back().name = "own.txt";
  script_->listings["/a"] = own;
  list("/a", "", true);
  auto handed = dir_listing_new(path("/a"));
  handed.entries.emplace_back().name = "handed.txt";
  ASSERT_TRUE(
      handle_.send(CacheCommand{handed, ListingCache::Clock::now() - std::chrono::seconds(5)}));
  EXPECT_THAT(listed(), ElementsAre("own.txt"));
  ASSERT_TRUE(handle_.send(CacheCommand{handed}));
  EXPECT_THAT(listed(), ElementsAre("handed.txt"));
  EXPECT_THAT(script_->take_calls(), ElementsAre("list /a refresh"));
}

// A listing made for a transfer that gave upload times in place of the files' own feeds
// transfers alone: the pane's listing is made again, and a download whose local file exists
// and whose action weighs the times has the folder listed in full first; one whose local file
// does not exist goes on without.
TEST_F(ListingCacheTest, AListingWithUploadTimesServesTransfersAlone) {
  test::TempDir dir;
  const auto stored = std::chrono::sys_days{std::chrono::year{2020} / 1 / 1};
  const auto local_time = std::chrono::sys_days{std::chrono::year{2023} / 1 / 1};
  const auto uploaded = std::chrono::sys_days{std::chrono::year{2025} / 1 / 1};
  const auto with_time = [&](auto time, bool upload_times) {
    auto listing = dir_listing_new(path("/w"));
    DirEntry& entry = listing.entries.emplace_back();
    entry.name = "f";
    entry.size = 3;
    entry.mtime = std::chrono::time_point_cast<std::chrono::nanoseconds>(time);
    entry.mtime_precision = kTimePrecisionSecond;
    listing.upload_times = upload_times;
    return listing;
  };
  script_->listings["/w"] = with_time(stored, false);
  script_->transfer_listings["/w"] = with_time(uploaded, true);
  ListCommand walk{path("/w"), "", true, false, true};
  walk.for_transfer = true;
  ASSERT_TRUE(handle_.send(walk));
  const auto walked = events_of<Listing>(wait_finished());
  ASSERT_EQ(walked.size(), 1u);
  EXPECT_TRUE(walked[0].listing.upload_times);
  list("/w");
  EXPECT_THAT(script_->take_calls(), ElementsAre("list /w refresh hidden for transfer", "list /w"));

  const auto download = [&](const fs::path& local) {
    ASSERT_TRUE(handle_.send(walk));
    wait_finished();
    TransferRequest request;
    request.local_path = local.string();
    request.remote_dir = path("/w");
    request.remote_name = "f";
    request.settings.exists_action = FileExistsAction::OverwriteIfNewer;
    ASSERT_TRUE(handle_.send(TransferCommand{request}));
    wait_finished();
  };
  // The stored time (2020) is older than the local file's (2023), the upload time newer.
  const auto local = dir / "f";
  test::write_file(local, "old");
  fs::last_write_time(local,
                      std::chrono::file_clock::from_sys(std::chrono::sys_seconds(local_time)));
  script_->take_calls();
  download(local);
  EXPECT_THAT(script_->take_calls(),
              ElementsAre("list /w refresh hidden for transfer", "list /w refresh"));
  EXPECT_TRUE(script_->transfers.empty());
  download(dir / "absent");
  EXPECT_THAT(script_->take_calls(),
              ElementsAre("list /w refresh hidden for transfer", "transfer f"));
}

// The empty listing of a folder an upload makes, handed over on the word of a parent's listing
// that may be older than the folder: believed once a listing of the parent shows the folder
// absent still (names only, one for the folders beneath it too); a folder there after all is
// listed as any other, and its file's name clash decided on that.
TEST_F(ListingCacheTest, AFolderHandedOverAsAbsentIsBelievedOnlyOnceFoundAbsent) {
  test::TempDir dir;
  const auto local = dir / "f";
  test::write_file(local, "new");
  const auto upload = [&](std::string_view folder) {
    TransferRequest request;
    request.local_path = local.string();
    request.remote_dir = path(folder);
    request.remote_name = "f";
    request.settings.upload = true;
    request.settings.exists_action = FileExistsAction::Skip;
    ASSERT_TRUE(handle_.send(TransferCommand{request}));
    wait_finished();
  };
  const auto hand_over = [&](std::string_view folder, std::string_view top) {
    ASSERT_TRUE(handle_.send(CacheCommand{dir_listing_new(path(folder)), std::nullopt, path(top)}));
  };
  script_->listings["/p"] = dir_listing_new(path("/p"));
  hand_over("/p/new", "/p/new");
  hand_over("/p/new/sub", "/p/new");
  upload("/p/new/sub");
  upload("/p/new");
  EXPECT_THAT(script_->take_calls(),
              ElementsAre("list /p refresh hidden for transfer", "transfer f", "transfer f"));

  // Made on the server since, with the file in it.
  auto made = dir_listing_new(path("/p"));
  DirEntry& folder = made.entries.emplace_back();
  folder.name = "made";
  folder.is_dir = true;
  script_->listings["/p"] = made;
  auto inside = dir_listing_new(path("/p/made"));
  DirEntry& file = inside.entries.emplace_back();
  file.name = "f";
  file.size = 3;
  script_->listings["/p/made"] = inside;
  hand_over("/p/made", "/p/made");
  upload("/p/made");
  EXPECT_THAT(script_->take_calls(),
              ElementsAre("list /p refresh hidden for transfer", "list /p/made refresh"));

  // A parent's listing the server cut short may have left the folder out: it is listed.
  auto cut = dir_listing_new(path("/q"));
  cut.cut_short = "Output truncated to 100 matches";
  script_->listings["/q"] = cut;
  hand_over("/q/left-out", "/q/left-out");
  upload("/q/left-out");
  EXPECT_THAT(script_->take_calls(), ElementsAre("list /q refresh hidden for transfer",
                                                 "list /q/left-out refresh", "transfer f"));
}

TEST_F(ListingCacheTest, UnsafeNamesAreDroppedAndCounted) {
  auto listing = dir_listing_new(path("/u"));
  // An object key such as c:d is an ordinary local name here and stays listed.
  for (const char* name : {"..", "ok", "a/b", "c:d", "e\\f", "."}) {
    DirEntry entry;
    entry.name = name;
    listing.entries.push_back(entry);
  }
  script_->listings["/u"] = listing;
  ASSERT_TRUE(handle_.send(ListCommand{path("/u"), "", false, false, false}));
  auto events = wait_finished();
  EXPECT_THAT(log_texts(events), ElementsAre("Ignored 4 entries with unsafe names"));
  EXPECT_EQ(events_of<LogMessage>(events).at(0).kind, core::LogKind::Error);
  auto shown = events_of<Listing>(events).at(0).listing;
  ASSERT_EQ(shown.entries.size(), 2u);
  EXPECT_EQ(shown.entries[0].name, "ok");
  EXPECT_EQ(shown.entries[1].name, "c:d");

  listing.entries.erase(listing.entries.begin() + 1, listing.entries.end());
  script_->listings["/u"] = listing;
  ASSERT_TRUE(handle_.send(ListCommand{path("/u"), "", true, false, false}));
  EXPECT_THAT(log_texts(wait_finished()), ElementsAre("Ignored 1 entries with unsafe names"));
}

TEST_F(ListingCacheTest, FailedListingNamesWhereTheWindowShouldBe) {
  ASSERT_TRUE(handle_.send(ListCommand{path("/a"), "missing", false, true, false}));
  ASSERT_TRUE(handle_.send(ListCommand{path("/nowhere"), "", false, false, false}));
  auto events = wait_finished(2);
  EXPECT_THAT(kinds(events), ElementsAre("ListingFailed /a/missing", "Finished list Failed",
                                         "ListingFailed /nowhere", "Finished list Failed"));
}

TEST_F(ListingCacheTest, TypedListingIsStoredUnderThePathActuallyListed) {
  list("/a", "b");
  list("/a/b");
  EXPECT_THAT(script_->take_calls(), ElementsAre("list /a b"));
}

// A large listing the cache drops (replaced by a new one, invalidated, or cleared with the
// rest) is given back to the system, not kept free in the heap. The listing is made on a worker
// thread, as the session's are, with a later allocation still held, which keeps the heap from
// shrinking by itself.
TEST(ListingCacheMemory, ALargeListingDroppedIsGivenBack) {
  constexpr std::size_t kFreed = 32u << 20;  // of the ~70 MiB the entries take
  const core::ServerPath big = *core::server_path_parse("/big", core::ServerType::Unix);
  const core::ServerPath small = *core::server_path_parse("/small", core::ServerType::Unix);
  const std::pair<std::string_view, std::function<void(ListingCache&)>> drops[] = {
      {"replaced", [&](ListingCache& c) { c.store(dir_listing_new(big), {}); }},
      {"invalidated", [&](ListingCache& c) { c.invalidate(big); }},
      {"cleared", [&](ListingCache& c) { c.clear(); }},
  };
  for (const auto& [how, drop] : drops) {
    SCOPED_TRACE(how);
    ListingCache cache;
    std::unique_ptr<std::string> held;
    std::thread([&] {
      DirListing listing = dir_listing_new(big);
      listing.entries.resize(kLargeListingEntries * 5 / 4);
      for (std::size_t i = 0; i < listing.entries.size(); ++i) {
        listing.entries[i].name = fmt::format("{:0>300}", i);
      }
      cache.store(std::move(listing), {});
      cache.store(dir_listing_new(small), {});
      held = std::make_unique<std::string>(200, 'x');
    }).join();
    const std::uint64_t holding = quillon::test::resident_bytes();
    drop(cache);
    EXPECT_LT(quillon::test::resident_bytes() + kFreed, holding);
  }
}

}  // namespace
}  // namespace quillon::engine::testing
