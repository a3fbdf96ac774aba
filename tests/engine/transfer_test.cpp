// The transfer command: file-exists rules, resume, skip messages, progress end and the
// listing cache around uploads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "engine/local_transfer.hpp"
#include "engine_fixture.hpp"
#include "support/partial_download.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::testing {
namespace {

using ::testing::ElementsAre;
namespace fs = std::filesystem;

enum class Outcome { Transfer, Resume, Skip, SkipSilently };

struct DownloadCase {
  const char* name;
  FileExistsAction action;
  std::optional<std::uint64_t> local_size;  // none: no local file
  std::uint64_t remote_size;
  int remote_age_seconds;  // remote time = local time - this (negative: remote newer)
  std::int32_t transfer_type;
  Outcome outcome;
  bool link = false;  // the local target is a link to a file of local_size bytes
};

class DownloadRuleTest : public EngineTest, public ::testing::WithParamInterface<DownloadCase> {};

// A download of /r/f into `local`.
TransferRequest download_of(const fs::path& local) {
  TransferRequest request;
  request.local_path = local.string();
  request.remote_dir = *core::server_path_parse("/r", core::ServerType::Unix);
  request.remote_name = "f";
  return request;
}

TEST_P(DownloadRuleTest, AppliesTheFileExistsAction) {
  const auto& c = GetParam();
  test::TempDir dir;
  const auto local = dir / "f";
  const auto local_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  if (c.local_size) {
    const auto file = c.link ? dir / "elsewhere" : local;
    test::write_file(file, std::string(*c.local_size, 'x'));
    fs::last_write_time(file, local_time);
    if (c.link) fs::create_symlink(file, local);
  }
  auto listing = dir_listing_new(path("/r"));
  DirEntry entry;
  entry.name = "f";
  entry.size = c.remote_size;
  entry.mtime = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::file_clock::to_sys(local_time) - std::chrono::seconds(c.remote_age_seconds));
  listing.entries.push_back(entry);
  script_->listings["/r"] = listing;

  auto handle = spawn();
  ASSERT_TRUE(handle.send(connect_command()));
  TransferRequest request = download_of(local);
  request.settings.transfer_type = static_cast<TransferType>(c.transfer_type);
  request.settings.exists_action = c.action;
  ASSERT_TRUE(handle.send(TransferCommand{request}));
  auto events = wait_finished(2);
  events.erase(events.begin(), events.begin() + 2);  // the connect's events

  switch (c.outcome) {
    case Outcome::Transfer:
    case Outcome::Resume:
      ASSERT_EQ(script_->transfers.size(), 1u);
      EXPECT_EQ(script_->transfers[0].settings.resume, c.outcome == Outcome::Resume);
      EXPECT_THAT(kinds(events), ElementsAre("Status", "StatusEnd", "Finished transfer Ok"));
      break;
    case Outcome::Skip:
      EXPECT_TRUE(script_->transfers.empty());
      EXPECT_THAT(kinds(events),
                  ElementsAre("Log Skipping download of f", "Finished transfer Skipped"));
      break;
    case Outcome::SkipSilently:
      EXPECT_TRUE(script_->transfers.empty());
      EXPECT_THAT(kinds(events), ElementsAre("Finished transfer Skipped"));
      break;
  }
}

using A = FileExistsAction;
INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadRuleTest,
    ::testing::Values(
        DownloadCase{"no_target", A::Skip, std::nullopt, 10, 0, 0, Outcome::Transfer},
        DownloadCase{"overwrite", A::Overwrite, 5, 10, 0, 0, Outcome::Transfer},
        DownloadCase{"newer_remote", A::OverwriteIfNewer, 5, 10, -60, 0, Outcome::Transfer},
        DownloadCase{"older_remote", A::OverwriteIfNewer, 5, 10, 60, 0, Outcome::Skip},
        DownloadCase{"resume", A::Resume, 5, 10, 0, 0, Outcome::Resume},
        // As long as the server's file or longer proves no copy: the download checks it.
        DownloadCase{"resume_complete", A::Resume, 10, 10, 0, 0, Outcome::Resume},
        DownloadCase{"resume_larger_local", A::Resume, 12, 10, 0, 0, Outcome::Resume},
        DownloadCase{"resume_ascii_not_allowed", A::Resume, 5, 10, 0, 1, Outcome::Transfer},
        DownloadCase{"skip", A::Skip, 5, 10, 0, 0, Outcome::Skip},
        DownloadCase{"size_same", A::OverwriteIfSizeDiffers, 10, 10, -60, 0, Outcome::Skip},
        DownloadCase{"size_differs", A::OverwriteIfSizeDiffers, 9, 10, 0, 0, Outcome::Transfer},
        DownloadCase{"size_same_not_newer", A::OverwriteIfSizeDiffersOrNewer, 10, 10, 60, 0,
                     Outcome::Skip},
        DownloadCase{"size_same_newer", A::OverwriteIfSizeDiffersOrNewer, 10, 10, -60, 0,
                     Outcome::Transfer},
        // A link is an existing file, whatever it points to.
        DownloadCase{"link_skip", A::Skip, 5, 10, 0, 0, Outcome::Skip, true},
        DownloadCase{"link_resume", A::Resume, 10, 10, 0, 0, Outcome::Resume, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A resumed download hands the backend the mark of the server's file as it stands: the local
// file's mark, made from an earlier listing, names it only while the file is unchanged, so one
// written again since at the same size gets a check instead of a blind continuation. The mark
// is read from the local file; one put on another file (a copy that took its attributes) is
// not the local file's.
TEST_F(EngineTest, AResumedDownloadsMarkNamesTheServersFileAsItIsNow) {
  test::TempDir dir;
  const auto local = dir / "f";
  const auto listed = [&](std::chrono::seconds age) {
    auto listing = dir_listing_new(path("/r"));
    DirEntry entry;
    entry.name = "f";
    entry.size = 10;
    entry.mtime = std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now() - age);
    listing.entries.push_back(entry);
    return listing;
  };
  script_->listings["/r"] = listed(std::chrono::hours(2));
  auto handle = spawn();
  ASSERT_TRUE(handle.send(connect_command()));
  wait_finished();
  TransferRequest request = download_of(local);
  request.settings.resume = true;
  const auto listings = [&] {
    return std::count_if(script_->calls.begin(), script_->calls.end(),
                         [](const std::string& call) { return call.starts_with("list /r"); });
  };
  const auto mark_given = [&] {
    EXPECT_TRUE(handle.send(TransferCommand{request}));
    wait_finished();
    return script_->transfers.back().partial_mark;
  };
  const std::string first = mark_given();
  ASSERT_FALSE(first.empty());

  // The interrupted run's file, marked with what it was given; unchanged, it is trusted, once
  // the server has been asked again.
  test::write_partial_download(local, "12345", first);
  EXPECT_EQ(mark_given(), first);
  EXPECT_EQ(listings(), 2);

  // Written again since, at the same size: the kept listing still shows the old time.
  script_->listings["/r"] = listed(std::chrono::hours(1));
  EXPECT_NE(mark_given(), first);

  // A copy of a marked file, attribute and all, is not the file the mark was put on.
  script_->listings["/r"] = listed(std::chrono::hours(2));
  const auto copy = dir / "copy";
  test::write_partial_download(copy, "12345", first);
  fs::remove(local);
  ASSERT_EQ(::link(copy.c_str(), local.c_str()), 0);  // the same file under this name: trusted
  EXPECT_EQ(local_partial_mark(local.string()), first);
  fs::remove(local);
  test::copy_with_attributes(copy, local);
  ASSERT_TRUE(test::read_xattr(local, kPartialMarkAttribute));
  EXPECT_EQ(local_partial_mark(local.string()), std::nullopt);
  (void)mark_given();  // nothing to trust: not listed again
  EXPECT_EQ(listings(), 3);
}

class UploadTest : public EngineTest {
 protected:
  void SetUp() override {
    auto listing = dir_listing_new(path("/up"));
    DirEntry existing;
    existing.name = "old.txt";
    existing.size = 1;
    listing.entries.push_back(existing);
    script_->listings["/up"] = listing;
    ASSERT_TRUE(handle_.send(connect_command()));
    wait_finished();
    script_->take_calls();
  }
  TransferCommand upload(const std::string& name, std::string content,
                         FileExistsAction action = FileExistsAction::Overwrite) {
    test::write_file(dir_ / name, content);
    TransferRequest request;
    request.local_path = (dir_ / name).string();
    request.remote_dir = path("/up");
    request.remote_name = name;
    request.settings.upload = true;
    request.settings.make_remote_dir = true;
    request.settings.exists_action = action;
    return TransferCommand{request};
  }
  void start_reported_before_the_backend(FileExistsAction action, std::size_t expected);
  test::TempDir dir_;
  EngineHandle handle_ = spawn();
};

// The cached entry takes the size the upload started from: the queue's where it gave one (a.txt),
// the local look's where the name was taken (old.txt), else the file's, read after the upload
// (new.txt).
TEST_F(UploadTest, SuccessfulUploadsUpdateTheCachedListingInPlace) {
  auto sized = upload("a.txt", "12345");
  sized.request.size = 5;
  ASSERT_TRUE(handle_.send(std::move(sized)));
  ASSERT_TRUE(handle_.send(upload("old.txt", "123")));
  ASSERT_TRUE(handle_.send(upload("new.txt", "12")));
  ASSERT_TRUE(handle_.send(ListCommand{path("/up"), "", false, false, false}));
  auto events = wait_finished(4);
  // One server listing served every existence check and the list command.
  EXPECT_THAT(script_->take_calls(), ElementsAre("list /up refresh", "transfer a.txt",
                                                 "transfer old.txt", "transfer new.txt"));
  auto shown = events_of<Listing>(events).at(0).listing.entries;
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].name, "old.txt");
  EXPECT_EQ(shown[0].size, std::optional<std::uint64_t>(3));
  EXPECT_EQ(shown[1].name, "a.txt");
  EXPECT_EQ(shown[1].size, std::optional<std::uint64_t>(5));
  EXPECT_FALSE(shown[1].is_dir);
  EXPECT_EQ(shown[2].name, "new.txt");
  EXPECT_EQ(shown[2].size, std::optional<std::uint64_t>(2));
  // The fourth flag reaches the backend unchanged.
  EXPECT_TRUE(script_->transfers.at(0).settings.make_remote_dir);
}

TEST_F(UploadTest, FailedUploadDropsTheCachedListing) {
  ASSERT_TRUE(handle_.send(ListCommand{path("/up"), "", false, false, false}));
  wait_finished();
  script_->default_result = CommandResult::Failed;
  ASSERT_TRUE(handle_.send(upload("b.txt", "x")));
  auto events = wait_finished();
  // The session's report as the upload begins, the backend's as its data starts.
  EXPECT_THAT(kinds(events),
              ElementsAre("Status", "Status", "StatusEnd", "Finished transfer Failed"));
  script_->default_result = CommandResult::Ok;
  script_->take_calls();
  ASSERT_TRUE(handle_.send(ListCommand{path("/up"), "", false, false, false}));
  wait_finished();
  EXPECT_THAT(script_->take_calls(), ElementsAre("list /up"));
}

// The server makes or cuts its file as the backend opens it, before the backend reports
// anything: by then the upload has reported its start, so that an attempt cut off there is
// known to have begun.
// An upload has reported its start when the backend begins, for the server may make or cut its
// file then; a resumed one onto a file not known for its own has not (the backend reports once
// its check of that file has passed), so that a retry after a cancel takes the file for no
// partial of its own.
TEST_F(UploadTest, AnUploadHasReportedItsStartWhenTheBackendBegins) {
  for (const auto action : {FileExistsAction::Resume, FileExistsAction::Overwrite}) {
    SCOPED_TRACE(action == FileExistsAction::Resume ? "resumed" : "overwritten");
    ASSERT_NO_FATAL_FAILURE(
        start_reported_before_the_backend(action, action == FileExistsAction::Resume ? 0u : 1u));
  }
}

void UploadTest::start_reported_before_the_backend(FileExistsAction action, std::size_t expected) {
  script_->can_resume_upload = true;
  script_->take_calls();
  block({"transfer old.txt"});
  ASSERT_TRUE(handle_.send(upload("old.txt", "12345", action)));
  const auto end = std::chrono::steady_clock::now() + 10s;
  const auto begun = [&] {
    std::lock_guard lock(script_->mutex);
    return std::find(script_->calls.begin(), script_->calls.end(), "transfer old.txt") !=
           script_->calls.end();
  };
  while (!begun()) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the backend was not called";
    std::this_thread::sleep_for(1ms);
  }
  std::vector<EngineEvent> before;
  while (auto pair = events_rx_.try_receive()) before.push_back(std::move(pair->second));
  const auto reports = events_of<TransferStatusEvent>(before);
  ASSERT_EQ(reports.size(), expected) << "reports before the backend began";
  if (expected != 0) {
    ASSERT_TRUE(reports[0].status);
    EXPECT_EQ(reports[0].status->total_size, std::optional<std::uint64_t>(5));
  }
  ASSERT_EQ(script_->transfers.back().settings.resume, action == FileExistsAction::Resume);
  open_gate();
  wait_finished();
}

TEST_F(UploadTest, ExistingRemoteFileIsSkippedWithTheLocalPathInTheMessage) {
  auto command = upload("old.txt", "abc", FileExistsAction::Skip);
  const auto local = command.request.local_path;
  ASSERT_TRUE(handle_.send(command));
  auto events = wait_finished();
  EXPECT_THAT(log_texts(events), ElementsAre("Skipping upload of " + local));
  EXPECT_TRUE(events_of<TransferStatusEvent>(events).empty());
}

// Each upload hands the backend what the session's listing holds under its name (its own
// uploads included, names equal without case too), so that the backend's look at the name asks
// the server nothing: one listing serves a folder's uploads. A hidden name that a listing without
// hidden files cannot tell of is left to the backend.
TEST_F(UploadTest, UploadsCarryWhatTheListingHoldsUnderTheirNames) {
  DirEntry folder;
  folder.name = "Docs";
  folder.is_dir = true;
  script_->listings["/up"]->entries.push_back(folder);
  DirEntry umlaut;
  umlaut.name = "\u00c4rger.txt";
  script_->listings["/up"]->entries.push_back(umlaut);
  const auto names = [](const std::optional<std::vector<DirEntry>>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries.value_or(std::vector<DirEntry>{})) {
      out.push_back(e.name + (e.is_dir ? "/" : ""));
    }
    return out;
  };
  for (const char* name : {"a.txt", "a.txt", "OLD.TXT", "docs", "\u00e4RGER.TXT"}) {
    ASSERT_TRUE(handle_.send(upload(name, "x")));
    wait_finished();
  }
  EXPECT_THAT(script_->take_calls(),
              ElementsAre("list /up refresh", "transfer a.txt", "transfer a.txt",
                          "transfer OLD.TXT", "transfer docs", "transfer \u00e4RGER.TXT"));
  ASSERT_EQ(script_->transfers.size(), 5u);
  ASSERT_TRUE(script_->transfers[0].listed_namesakes);
  EXPECT_THAT(names(script_->transfers[0].listed_namesakes), ElementsAre());
  EXPECT_THAT(names(script_->transfers[1].listed_namesakes), ElementsAre("a.txt"));
  EXPECT_THAT(names(script_->transfers[2].listed_namesakes), ElementsAre("old.txt"));
  EXPECT_THAT(names(script_->transfers[3].listed_namesakes), ElementsAre("Docs/"));
  EXPECT_THAT(names(script_->transfers[4].listed_namesakes), ElementsAre("\u00c4rger.txt"));

  // Listed without hidden files ("View hidden files" is off).
  ASSERT_TRUE(handle_.send(upload(".hidden", "x")));
  wait_finished();
  EXPECT_FALSE(script_->transfers.back().listed_namesakes);
}

// An upload into a folder the session found absent carries an empty listing (nothing stands at
// its name) and says the folder is not there, so that a backend that takes a listing for the
// folder's being there makes it first: found absent by the session's own look, or handed over
// absent by a folder upload's walk and found absent still. Once an upload into it succeeds, the
// folder is there.
TEST_F(UploadTest, AnUploadIntoAFolderFoundAbsentSaysItIsNotThere) {
  struct Case {
    const char* folder;
    std::optional<const char*> handed_absent_from;
  };
  for (const Case c : {Case{"/up/new", std::nullopt}, Case{"/up/walked/deeper", "/up/walked"}}) {
    SCOPED_TRACE(c.folder);
    if (c.handed_absent_from) {
      ASSERT_TRUE(handle_.send(
          CacheCommand{dir_listing_new(path(c.folder)), std::nullopt, path(*c.handed_absent_from)}));
    }
    const std::size_t first = script_->transfers.size();
    for (const char* name : {"a.txt", "b.txt"}) {
      auto command = upload(name, "x");
      command.request.remote_dir = path(c.folder);
      ASSERT_TRUE(handle_.send(command));
      wait_finished();
    }
    ASSERT_EQ(script_->transfers.size(), first + 2);
    const TransferRequest& into_absent = script_->transfers[first];
    ASSERT_TRUE(into_absent.listed_namesakes);
    EXPECT_TRUE(into_absent.listed_namesakes->empty());
    EXPECT_TRUE(into_absent.listed_folder_absent);
    const TransferRequest& after = script_->transfers[first + 1];
    ASSERT_TRUE(after.listed_namesakes);
    EXPECT_TRUE(after.listed_namesakes->empty());
    EXPECT_FALSE(after.listed_folder_absent);
  }
  // A listed folder is there.
  ASSERT_TRUE(handle_.send(upload("c.txt", "x")));
  wait_finished();
  ASSERT_TRUE(script_->transfers.back().listed_namesakes);
  EXPECT_FALSE(script_->transfers.back().listed_folder_absent);
}

TEST_F(UploadTest, UploadResumeNeedsTheBackendsConsent) {
  ASSERT_TRUE(handle_.send(upload("old.txt", "abc", FileExistsAction::Resume)));
  wait_finished();
  script_->can_resume_upload = true;
  ASSERT_TRUE(handle_.send(upload("old.txt", "abcd", FileExistsAction::Resume)));
  wait_finished();
  ASSERT_EQ(script_->transfers.size(), 2u);
  EXPECT_FALSE(script_->transfers[0].settings.resume);  // from the start
  EXPECT_TRUE(script_->transfers[1].settings.resume);
}

// The rule "Keep both" gives no name: the file goes under the first free one of the pattern
// "name (n).ext" on the target side, and the log says which; it is never a silent skip.
TEST_F(UploadTest, TheRenameRuleUploadsUnderTheFirstFreeName) {
  auto& entries = script_->listings["/up"]->entries;
  DirEntry taken;
  taken.name = "old (1).txt";
  entries.push_back(taken);
  auto command = upload("old.txt", "abc", FileExistsAction::Rename);
  const auto local = command.request.local_path;
  ASSERT_TRUE(handle_.send(command));
  auto events = wait_finished();
  ASSERT_EQ(script_->transfers.size(), 1u);
  EXPECT_EQ(script_->transfers[0].remote_name, "old (2).txt");
  EXPECT_EQ(script_->transfers[0].local_path, local);
  EXPECT_THAT(log_texts(events), ElementsAre("/up/old.txt exists, so the file is uploaded as "
                                             "old (2).txt"));
}

TEST_F(EngineTest, TheRenameRuleDownloadsUnderTheFirstFreeName) {
  test::TempDir dir;
  for (const char* name : {"f.tar.gz", "f.tar (1).gz", ".f", "f"}) {
    test::write_file(dir / name, "local");
  }
  auto listing = dir_listing_new(path("/r"));
  for (const char* name : {"f.tar.gz", ".f", "f"}) {
    DirEntry entry;
    entry.name = name;
    entry.size = 10;
    listing.entries.push_back(entry);
  }
  script_->listings["/r"] = listing;
  auto handle = spawn();
  ASSERT_TRUE(handle.send(connect_command()));
  wait_finished();
  const std::pair<const char*, const char*> cases[] = {
      {"f.tar.gz", "f.tar (2).gz"}, {".f", ".f (1)"}, {"f", "f (1)"}};
  for (const auto& [name, renamed] : cases) {
    SCOPED_TRACE(name);
    TransferRequest request = download_of(dir / name);
    request.remote_name = name;
    request.settings.exists_action = FileExistsAction::Rename;
    script_->transfers.clear();
    ASSERT_TRUE(handle.send(TransferCommand{request}));
    auto events = wait_finished();
    ASSERT_EQ(script_->transfers.size(), 1u);
    EXPECT_EQ(script_->transfers[0].local_path, (dir / renamed).string());
    EXPECT_EQ(script_->transfers[0].remote_name, name);
    EXPECT_THAT(log_texts(events),
                ElementsAre(fmt::format("{} exists, so the file is downloaded as {}",
                                        (dir / name).string(), renamed)));
    EXPECT_EQ(test::read_file(dir / name), "local");
  }
}

}  // namespace
}  // namespace quillon::engine::testing
