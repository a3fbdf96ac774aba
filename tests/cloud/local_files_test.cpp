// Downloads into local files through the one download entry and upload bodies read from
// them, against the fake HTTP service: fresh, resumed, a range the server ignores, a complete
// local copy, a body cut off, a stall and a cancel, replies that do not fit the local file or
// end early, each with the local file checked byte for byte; upload chunks, ranges and framed
// bodies as the server receives them.
#include "engine/cloud/local_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "cloud_fixture.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/local_digest.hpp"
#include "engine/cloud/object_transfer.hpp"
#include "engine/speed_limiter.hpp"
#include "support/partial_download.hpp"
#include "support/small_tmpfs.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::cloud::testing {
namespace {

namespace fs = std::filesystem;

std::string pattern_text(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7) % 26);
  return out;
}

// Serves `content` with ranges as a service does: 206 from the offset, 416 past the end, each
// with its Content-Range; `from_zero` answers every range with all of it as a 206.
test::FakeHandler ranged(std::string content, bool ignore_range = false, bool from_zero = false) {
  return [content = std::move(content), ignore_range, from_zero](const RecordedRequest& request) {
    auto range = request.header("Range");
    if (!range || ignore_range) return FakeResponse::text(200, content, "");
    const std::uint64_t from = from_zero ? 0 : std::stoull(range->substr(6));
    if (from >= content.size()) {
      return FakeResponse::text(416, "", "")
          .with_header("Content-Range", fmt::format("bytes */{}", content.size()));
    }
    return FakeResponse::text(206, content.substr(from), "")
        .with_header("Content-Range",
                     fmt::format("bytes {}-{}/{}", from, content.size() - 1, content.size()));
  };
}

class LocalFilesTest : public CloudTest {
 protected:
  // The context of a session: file work goes to the runtime's blocking pool.
  CommandContext pooled() {
    CommandContext ctx = context();
    ctx.blocking = runtime_.handle()->blocking;
    ctx.speed_limiter = limiter_;
    return ctx;
  }
  SpeedLimiterPtr limiter_;

  CloudResult<DownloadOutcome> download(const std::string& url, const fs::path& path, bool resume,
                                        std::optional<std::uint64_t> size = std::nullopt) {
    return run(
        [](CommandContext ctx, HttpClientPtr http, std::string url, fs::path path, bool resume,
           std::optional<std::uint64_t> size) -> asio::awaitable<CloudResult<DownloadOutcome>> {
          // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
          CloudDownload plan{.local_path = path.string(),
                             .resume = resume,
                             .size = size,
                             .partial_mark = std::string(test::kDownloadMark)};
          HttpRequest get = http->get(url);
          auto outcome = co_await httpindex_download_url(ctx, std::move(get), std::move(plan));
          // As a session ends a transfer: traffic still counted goes out before this.
          send_engine_event(ctx.events, TransferStatusEvent{std::nullopt});
          co_return outcome;
        }(pooled(), client(), url, path, resume, size));
  }

  // Every event sent so far.
  std::vector<EngineEvent> events() {
    std::vector<EngineEventPair> pairs;
    events_rx_.drain(pairs);
    std::vector<EngineEvent> out;
    for (auto& [id, event] : pairs) out.push_back(std::move(event));
    return out;
  }
  static std::vector<std::string> texts(const std::vector<EngineEvent>& all) {
    std::vector<std::string> out;
    for (const auto& e : all) {
      if (auto* log = std::get_if<LogMessage>(&e)) out.push_back(log->text);
    }
    return out;
  }
  static std::uint64_t traffic(const std::vector<EngineEvent>& all, bool received) {
    std::uint64_t sum = 0;
    for (const auto& e : all) {
      if (auto* t = std::get_if<Traffic>(&e)) sum += received ? t->received : t->sent;
    }
    return sum;
  }
  static std::optional<TransferStatus> first_status(const std::vector<EngineEvent>& all) {
    for (const auto& e : all) {
      if (auto* s = std::get_if<TransferStatusEvent>(&e)) return s->status;
    }
    return std::nullopt;
  }
  // Names in the folder (to see that no side file was left behind).
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  test::TempDir dir_;
};

TEST_F(LocalFilesTest, CompleteDownloadsLeaveExactlyTheObject) {
  const std::string content = pattern_text(300'000);
  struct Case {
    const char* name;
    std::optional<std::string> local;  // the file before the download
    bool resume;
    bool server_ignores_range;
    std::uint64_t offset;
    const char* note;  // a status line the download must log, or ""
  };
  const Case cases[] = {
      {"fresh", std::nullopt, false, false, 0, ""},
      {"over a longer file", pattern_text(500'000) + "x", false, false, 0, ""},
      {"resumed", content.substr(0, 123'457), true, false, 123'457, ""},
      {"resume without a local file", std::nullopt, true, false, 0, ""},
      {"range ignored", content.substr(0, 1000), true, true, 1000,
       "The server ignored the resume request, so the whole file is being downloaded"},
      {"already complete", content, true, false, content.size(),
       "The local copy is already complete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpService service;
    service.route("GET", "/object", ranged(content, c.server_ignores_range));
    const fs::path path = dir_ / c.name / "deep/er/file.bin";
    if (c.local) test::write_partial_download(path, *c.local);
    events();

    auto outcome = download(service.url("/object"), path, c.resume);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(*outcome, std::string_view(c.name) == "already complete"
                            ? DownloadOutcome::AlreadyComplete
                            : DownloadOutcome::Downloaded);
    EXPECT_EQ(test::read_file(path), content);
    EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"file.bin"});
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Range"),
              c.offset > 0 ? std::optional(fmt::format("bytes={}-", c.offset)) : std::nullopt);

    auto all = events();
    auto lines = texts(all);
    if (*c.note) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.note), lines.end());
    }
    const std::uint64_t expected_bytes =
        c.server_ignores_range ? content.size() : content.size() - c.offset;
    EXPECT_EQ(traffic(all, true), expected_bytes);
    if (std::string_view(c.name) != "already complete") {
      auto status = first_status(all);
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(status->total_size, content.size());
      EXPECT_EQ(status->start_offset, c.server_ignores_range ? 0 : c.offset);
    }
  }
}

TEST_F(LocalFilesTest, FailedDownloadsNeverHarmAnExistingFile) {
  const std::string content = pattern_text(200'000);
  const std::string old_file = "the complete old copy";
  struct Case {
    const char* name;
    bool resume;
    std::optional<std::string> local;
    FakeResponse response;
    CommandResult kind;
    const char* line_prefix;  // the error line, or "" for none
    std::string after;        // the local file afterwards
  };
  FakeResponse cut = FakeResponse::text(200, content.substr(0, 70'000), "");
  cut.content_length = content.size();
  FakeResponse partial_cut =
      FakeResponse::text(206, content.substr(50'000, 30'000), "")
          .with_header("Content-Range",
                       fmt::format("bytes 50000-{}/{}", content.size() - 1, content.size()));
  partial_cut.content_length = content.size() - 50'000;
  FakeResponse ignored_cut = cut;
  FakeResponse stall = FakeResponse::text(200, content, "");
  stall.stall_after = 65'536;
  FakeResponse refused = FakeResponse::text(403, "no", "");
  const Case cases[] = {
      {"cut over an old file", false, old_file, cut, CommandResult::TimedOut,
       "The download failed: ", old_file},
      {"cut into a new file keeps what came", false, std::nullopt, cut, CommandResult::TimedOut,
       "The download failed: ", content.substr(0, 70'000)},
      {"cut while resuming keeps what came", true, content.substr(0, 50'000), partial_cut,
       CommandResult::TimedOut, "The download failed: ", content.substr(0, 80'000)},
      {"range ignored then cut", true, content.substr(0, 50'000), ignored_cut,
       CommandResult::TimedOut, "The download failed: ", content.substr(0, 50'000)},
      {"stalled", false, old_file, stall, CommandResult::TimedOut,
       "The connection timed out after 1 seconds without activity", old_file},
      {"refused", false, old_file, refused, CommandResult::FailedFinal,
       "The server returned 403 Forbidden", old_file},
  };
  set_timeout(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpService service;
    service.route("GET", "/object", [r = c.response](const RecordedRequest&) { return r; });
    const fs::path path = dir_ / c.name / "file.bin";
    if (c.local) test::write_partial_download(path, *c.local);
    events();

    auto outcome = download(service.url("/object"), path, c.resume);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), c.kind);
    EXPECT_EQ(test::read_file(path), c.after);
    EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"file.bin"});
    auto lines = texts(events());
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.starts_with(c.line_prefix);
    })) << fmt::format("{}", fmt::join(lines, " | "));
  }
}

// A 416 for a local file longer than the object, and a 206 from another byte, do not fit the
// local file: the download sends again from byte 0 and ends with exactly the object.
TEST_F(LocalFilesTest, ARangeReplyThatDoesNotFitTheLocalFileStartsOver) {
  const std::string content = pattern_text(100'000);
  struct Case {
    const char* name;
    std::string local;
    bool from_zero;
  };
  const Case cases[] = {
      {"local file longer", content + "tail", false},
      {"206 from byte 0", content.substr(0, 4000), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpService service;
    service.route("GET", "/object", ranged(content, false, c.from_zero));
    const fs::path path = dir_ / c.name / "file.bin";
    test::write_partial_download(path, c.local);

    auto whole = download(service.url("/object"), path, true);
    ASSERT_TRUE(whole.has_value()) << whole.error();
    EXPECT_EQ(test::read_file(path), content);
    EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"file.bin"});
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].has_header("Range"));
    EXPECT_FALSE(requests[1].has_header("Range"));
  }
}

// Replies that name less than the whole file, or a size other than the listing's, never give a
// complete file short of its size: a range that ends early is continued with further ranged
// requests, a reply that does not continue the file makes one request for the whole file, and
// what cannot be mended fails with the partial kept for a later resume.
TEST_F(LocalFilesTest, AFileIsCompleteOnlyAtItsKnownOrStatedSize) {
  const std::string content = pattern_text(100'000);
  const std::uint64_t total = content.size();
  const auto piece = [&](std::uint64_t from, std::uint64_t length, std::string shown_total) {
    length = std::min<std::uint64_t>(length, total - from);
    return FakeResponse::text(206, content.substr(from, length), "")
        .with_header("Content-Range",
                     fmt::format("bytes {}-{}/{}", from, from + length - 1, shown_total));
  };
  const auto from_of = [](const RecordedRequest& r) -> std::optional<std::uint64_t> {
    auto range = r.header("Range");
    if (!range) return std::nullopt;
    return std::stoull(range->substr(6));
  };
  // A server that sends at most 30,000 bytes a reply, also to a request for the whole file.
  const test::FakeHandler capped = [&](const RecordedRequest& r) {
    return piece(from_of(r).value_or(0), 30'000, std::to_string(total));
  };
  // A server whose every reply is the first ten bytes.
  const test::FakeHandler stuck = [&](const RecordedRequest&) {
    return piece(0, 10, std::to_string(total));
  };
  // Ranges without the total; past the end a 416 that names it.
  const test::FakeHandler no_total = [&](const RecordedRequest& r) {
    const std::uint64_t from = from_of(r).value_or(0);
    if (from >= total) {
      return FakeResponse::text(416, "", "")
          .with_header("Content-Range", fmt::format("bytes */{}", total));
    }
    return piece(from, 40'000, "*");
  };
  // A 416 that names half the listed size; the whole file when asked for without a range.
  const test::FakeHandler half_416 = [&](const RecordedRequest& r) {
    if (!from_of(r)) return FakeResponse::text(200, content, "");
    return FakeResponse::text(416, "", "").with_header("Content-Range", "bytes */50000");
  };
  const test::FakeHandler no_content = [&](const RecordedRequest& r) {
    if (!from_of(r)) return FakeResponse::text(200, content, "");
    return FakeResponse::text(204, "", "");
  };
  // Bodies that end cleanly before the size they name (chunked, so nothing below notices).
  const test::FakeHandler short_range = [&](const RecordedRequest& r) {
    FakeResponse out = piece(from_of(r).value_or(0), total, std::to_string(total));
    out.body.resize(10);
    out.chunked = true;
    return out;
  };
  const test::FakeHandler short_whole = [&](const RecordedRequest&) {
    FakeResponse out = FakeResponse::text(200, content.substr(0, 60'000), "");
    out.chunked = true;
    return out;
  };
  struct Case {
    const char* name;
    std::optional<std::string> local;
    std::optional<std::uint64_t> known;
    const test::FakeHandler& handler;
    std::optional<CommandResult> failure;
    std::string after;  // the local file afterwards
    std::size_t requests;
  };
  const std::string half = content.substr(0, 50'000);
  const Case cases[] = {
      {"pieces, new", std::nullopt, std::nullopt, capped, std::nullopt, content, 4},
      {"pieces, resumed", half, std::nullopt, capped, std::nullopt, content, 2},
      {"pieces, listed size", std::nullopt, total, capped, std::nullopt, content, 4},
      {"no total", std::nullopt, std::nullopt, no_total, std::nullopt, content, 4},
      {"stuck, new", std::nullopt, total, stuck, CommandResult::Failed, content.substr(0, 10), 2},
      {"stuck, resumed", half, total, stuck, CommandResult::Failed, half, 3},
      {"416 of another size", half, total, half_416, std::nullopt, content, 2},
      // With nothing listed, the 416's size is the one that counts.
      {"416 of the local length, nothing listed", half, std::nullopt, half_416, std::nullopt, half,
       1},
      {"204 to a range", half, total, no_content, std::nullopt, content, 2},
      {"range ends early", half, total, short_range, CommandResult::TimedOut,
       half + content.substr(50'000, 10), 1},
      {"whole file ends early", std::nullopt, total, short_whole, CommandResult::TimedOut,
       content.substr(0, 60'000), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpService service;
    service.route("GET", "/object", c.handler);
    const fs::path path = dir_ / c.name / "file.bin";
    fs::create_directories(path.parent_path());
    if (c.local) test::write_partial_download(path, *c.local);

    auto outcome = download(service.url("/object"), path, true, c.known);
    if (c.failure) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error(), *c.failure);
    } else {
      ASSERT_TRUE(outcome.has_value()) << fmt::format("{}", fmt::join(log_texts(), " | "));
    }
    EXPECT_EQ(test::read_file(path), c.after);
    EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"file.bin"});
    EXPECT_EQ(service.request_count(), c.requests);
  }
}

// A body that the service sends transformed (here each byte XOR the low byte of its offset) is
// turned back at the right offsets whether the download starts afresh, resumes or starts over;
// the check before the commit sees where the run began, and a failed check keeps nothing of the
// run.
TEST_F(LocalFilesTest, DecodedBodiesAreCheckedBeforeTheyAreKept) {
  const std::string plain = pattern_text(100'000);
  std::string sent = plain;
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(sent[i] ^ (i & 0xff));
  struct Case {
    const char* name;
    std::optional<std::string> local;
    bool ignore_range;
    bool accept;
    std::uint64_t from;                // where the check is told the run began
    std::optional<std::string> after;  // the local file afterwards
  };
  const std::string head = plain.substr(0, 4000);
  const Case cases[] = {
      {"fresh", std::nullopt, false, true, 0, plain},
      {"resumed", head, false, true, 4000, plain},
      {"range ignored", head, true, true, 0, plain},
      {"refused fresh", std::nullopt, false, false, 0, std::nullopt},
      {"refused resumed", head, false, false, 4000, head},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpService service;
    service.route("GET", "/object", ranged(sent, c.ignore_range));
    const fs::path path = dir_ / c.name / "file.bin";
    if (c.local) test::write_partial_download(path, *c.local);
    std::vector<std::uint64_t> checked_from;
    auto done = run([&](CommandContext ctx,
                        HttpClientPtr http) -> asio::awaitable<CloudResult<DownloadOutcome>> {
      CloudDownload plan{.local_path = path.string(),
                         .resume = true,
                         .size = plain.size(),
                         .partial_mark = std::string(test::kDownloadMark)};
      plan.decode = [](std::uint64_t at, std::span<std::uint8_t> bytes) {
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= (at + i) & 0xff;
        return true;
      };
      plan.verify = [&](std::uint64_t from) -> asio::awaitable<CloudResult<void>> {
        checked_from.push_back(from);
        if (c.accept) co_return CloudResult<void>{};
        co_return std::unexpected(CommandResult::Failed);
      };
      HttpRequest get = http->get(service.url("/object"));
      co_return co_await httpindex_download_url(ctx, std::move(get), std::move(plan));
    }(pooled(), client()));
    EXPECT_EQ(done.has_value(), c.accept);
    EXPECT_EQ(checked_from, std::vector<std::uint64_t>{c.from});
    if (c.after) {
      EXPECT_EQ(test::read_file(path), *c.after);
      EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"file.bin"});
    } else {
      EXPECT_FALSE(fs::exists(path));
    }
  }
}

TEST_F(LocalFilesTest, CancelEndsTheDownloadWithoutALineAndKeepsTheOldFile) {
  FakeHttpService service;
  FakeResponse stall = FakeResponse::generated(1 << 20);
  stall.stall_after = 100'000;
  service.route("GET", "/object", [stall](const RecordedRequest&) { return stall; });
  const fs::path path = dir_ / "kept.bin";
  test::write_file(path, "old");
  set_timeout(0);  // only the cancel can end it
  events();
  auto canceller = cancel_after(300ms);
  auto outcome = download(service.url("/object"), path, false);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), CommandResult::Cancelled);
  EXPECT_EQ(test::read_file(path), "old");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"kept.bin"});
  for (const auto& e : events()) {
    if (auto* log = std::get_if<LogMessage>(&e)) {
      EXPECT_NE(log->kind, core::LogKind::Error) << log->text;
    }
  }
}

// The disk fills up under the download (a file system of 64 KiB; mounting it needs root).
TEST_F(LocalFilesTest, AWriteThatFailsInTheBackgroundFailsFinal) {
  const fs::path small = dir_ / "small";
  fs::create_directory(small);
  const test::SmallTmpfs disk(small, "size=64k");
  ASSERT_TRUE(disk.mounted()) << "mounting a small tmpfs needs root";
  FakeHttpService service;
  service.route("GET", "/object",
                [](const RecordedRequest&) { return FakeResponse::generated(1 << 20); });
  auto outcome = download(service.url("/object"), small / "f", false);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), CommandResult::FailedFinal);
  auto lines = log_texts();
  EXPECT_EQ(lines.back(), "Could not write to the local file: No space left on device");
}

TEST_F(LocalFilesTest, ATargetThatCannotBeOpenedFailsFinal) {
  test::write_file(dir_ / "plain", "a file, not a folder");
  const fs::path path = dir_ / "plain" / "below.bin";
  auto outcome = download("http://127.0.0.1:9/none", path, false);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), CommandResult::FailedFinal);
  auto lines = log_texts();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            fmt::format("Could not open the local file {}: Not a directory", path.string()));
}

// ---------------------------------------------------------------------------------------
// Uploads

class UploadTest : public LocalFilesTest {
 protected:
  // Every piece of the stream (sizes), read as the HTTP client would.
  std::vector<std::size_t> pieces(RequestBodyStream& stream, std::string* bytes = nullptr) {
    return run([](RequestBodyStream& stream,
                  std::string* bytes) -> asio::awaitable<std::vector<std::size_t>> {
      std::vector<std::size_t> sizes;
      for (;;) {
        auto piece = co_await stream.next();
        if (!piece || !*piece) break;
        sizes.push_back((*piece)->size());
        if (bytes) bytes->append((*piece)->begin(), (*piece)->end());
      }
      co_return sizes;
    }(stream, bytes));
  }
  using Texts = std::vector<std::string>;
  // The first `count` bytes read() hands out, in as many pieces as it gives them.
  static asio::awaitable<std::string> first_bytes(LocalSource* source, std::size_t count) {
    std::string out;
    while (out.size() < count) {
      auto piece = co_await source->read(count - out.size());
      if (!piece) co_return "fault";
      if (piece->empty()) break;
      out.append(piece->begin(), piece->end());
    }
    co_return out;
  }
  // What `reads` makes of a file holding `data`, opened as a local source on the pool.
  Texts read_source(const std::string& name, const std::string& data,
                    std::function<asio::awaitable<Texts>(LocalSource*)> reads) {
    const fs::path path = dir_ / name;
    test::write_file(path, data);
    return run(
        [](CommandContext ctx, std::string path,
           std::function<asio::awaitable<Texts>(LocalSource*)> reads) -> asio::awaitable<Texts> {
          auto source = co_await LocalSource::open(ctx, path);
          if (!source) co_return Texts{source.error().text()};
          co_return co_await reads(&*source);
        }(pooled(), path.string(), std::move(reads)));
  }
  CloudResult<std::unique_ptr<UploadChunkStream>> open(const fs::path& path, std::uint64_t start,
                                                       std::uint64_t length) {
    return open(pooled(), path, start, length);
  }
  CloudResult<std::unique_ptr<UploadChunkStream>> open(CommandContext ctx, const fs::path& path,
                                                       std::uint64_t start, std::uint64_t length) {
    return run([](CommandContext ctx, fs::path path, std::uint64_t start, std::uint64_t length)
                   -> asio::awaitable<CloudResult<std::unique_ptr<UploadChunkStream>>> {
      co_return co_await cloud_open_local_file(ctx, path, start, length);
    }(std::move(ctx), path, start, length));
  }
};

// Ranges are read in chunks of 1 MiB, or of 64 KiB while an outbound speed limit applies.
TEST_F(UploadTest, RangesAreReadInChunksSizedByTheSpeedLimit) {
  constexpr std::size_t big = kUploadChunkSize;
  constexpr std::size_t small = kLimitedUploadChunkSize;
  constexpr std::size_t file_size = 2 * big + 200'000;
  const std::string content = pattern_text(file_size);
  const fs::path path = dir_ / "source.bin";
  test::write_file(path, content);
  struct Case {
    bool limited;
    std::uint64_t start, length;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {false, 0, big + 150'000, {big, 150'000}},
      {false, file_size - 10'000, 50'000, {10'000}},  // the file ends before the range does
      {false, 0, 0, {}},
      {false, 100'000, big, {big}},
      {true, 0, 150'000, {small, small, 150'000 - 2 * small}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.limited << " " << c.start << "+" << c.length);
    core::options_set_int(*options_, core::OptionId::EnableSpeedLimits, c.limited ? 1 : 0);
    core::options_set_int(*options_, core::OptionId::SpeedlimitOutbound, 1 << 20);
    limiter_ = std::make_shared<SpeedLimiter>(options_);
    events();
    const CommandContext ctx = pooled();
    auto stream = open(ctx, path, c.start, c.length);
    ASSERT_TRUE(stream.has_value());
    auto status = first_status(events());
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->total_size, file_size);
    EXPECT_EQ(status->start_offset, c.start);
    std::string bytes;
    auto sizes = pieces(**stream, &bytes);
    // A large first read may take a few bytes only, which bring the file's position level with
    // the buffer's place in its page; the chunks count from there.
    if (sizes.size() == c.sizes.size() + 1) {
      EXPECT_LT(sizes.front(), 32u);
      sizes.back() += sizes.front();
      sizes.erase(sizes.begin());
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(bytes, content.substr(c.start, c.length));
    // Traffic goes out in batches, all of it before the session's next event (the end of the
    // transfer's progress).
    send_engine_event(ctx.events, TransferStatusEvent{std::nullopt});
    auto all = events();
    EXPECT_EQ(traffic(all, false), bytes.size());
    EXPECT_EQ((*stream)->progress().transferred, c.start + bytes.size());
  }
}

// An upload body under a speed limit comes at the limit's pace: the local end's reads pass
// the one limiter.
TEST_F(UploadTest, ABodyUnderASpeedLimitKeepsToIt) {
  const fs::path path = dir_ / "limited.bin";
  test::write_file(path, pattern_text(3 << 20));
  core::options_set_int(*options_, core::OptionId::EnableSpeedLimits, 1);
  core::options_set_int(*options_, core::OptionId::SpeedlimitOutbound, 2048);
  limiter_ = std::make_shared<SpeedLimiter>(options_);
  const auto started = std::chrono::steady_clock::now();
  auto stream = open(path, 0, 3 << 20);
  ASSERT_TRUE(stream.has_value());
  std::string bytes;
  pieces(**stream, &bytes);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(bytes.size(), std::size_t{3} << 20);
  EXPECT_LE(3.0 * 1024 / seconds, 2048 * 1.05) << seconds << " s";
  EXPECT_GE(3.0 * 1024 / seconds, 2048 * 0.6) << seconds << " s";
}

TEST_F(UploadTest, AFramedBodyReachesTheServerWholeAndOnlyTheFileCounts) {
  const fs::path path = dir_ / "photo.jpg";
  test::write_file(path, pattern_text(100'000));
  FakeHttpService service;
  service.route("PUT", "/upload", [](const RecordedRequest&) { return FakeResponse::json("{}"); });
  const std::string before = "--head--\r\n";
  const std::string after = "\r\n--tail--\r\n";
  auto status = run([](CommandContext ctx, HttpClientPtr http, std::string url, fs::path path,
                       std::string before, std::string after) -> asio::awaitable<int> {
    const std::uint64_t length = before.size() + 100'000 + after.size();
    auto body =
        co_await cloud_open_upload_file(Bytes(before.begin(), before.end()),
                                        Bytes(after.begin(), after.end()), ctx, path, 0, 100'000);
    if (!body) co_return -1;
    auto reply =
        co_await cloud_send_checked(ctx, http->put(url).body_stream(std::move(*body), length));
    co_return reply ? reply->status() : -2;
  }(pooled(), client(), service.url("/upload"), path, before, after));
  EXPECT_EQ(status, 200);
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, before + pattern_text(100'000) + after);
  EXPECT_EQ(traffic(events(), false), 100'000u);
}

// A range request carries exactly its bytes of the file as an octet stream, with the method and
// address asked for; a file that cannot be opened sends nothing.
TEST_F(UploadTest, ARangeRequestCarriesItsBytesAsAnOctetStream) {
  const fs::path path = dir_ / "range.bin";
  test::write_file(path, pattern_text(10'000));
  FakeHttpService service;
  service.route("POST", "/part", [](const RecordedRequest&) { return FakeResponse::json("{}"); });
  auto send = [&](const fs::path& file) {
    return run([](CommandContext ctx, HttpClientPtr http, std::string url,
                  fs::path path) -> asio::awaitable<int> {
      auto request = co_await cloud_file_range_request(ctx, http, "POST", url, path, 1'000, 5'000);
      if (!request) co_return -1;
      auto reply = co_await cloud_send_checked(ctx, std::move(*request));
      co_return reply ? reply->status() : -2;
    }(pooled(), client(), service.url("/part"), file));
  };
  EXPECT_EQ(send(path), 200);
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(requests[0].body, pattern_text(10'000).substr(1'000, 5'000));

  EXPECT_EQ(send(dir_ / "missing.bin"), -1);
  EXPECT_EQ(service.requests().size(), 1u);
}

// The parts of one upload share one progress record: it starts once, at the whole file's size,
// grows with each part and steps back to a part's start when that part is sent again.
TEST_F(UploadTest, PartsOfOneUploadFeedOneProgressRecord) {
  const fs::path path = dir_ / "parts.bin";
  const std::string content = pattern_text(300'000);
  test::write_file(path, content);
  auto progress = cloud_start_upload_progress(pooled(), content.size());
  auto read_part = [&](std::uint64_t start, std::uint64_t length) {
    auto stream = run([](CommandContext ctx, fs::path path, std::uint64_t start,
                         std::uint64_t length, std::shared_ptr<TransferStatus> progress)
                          -> asio::awaitable<CloudResult<std::unique_ptr<RequestBodyStream>>> {
      co_return co_await cloud_open_upload_range(ctx, path, start, length, progress);
    }(pooled(), path, start, length, progress));
    EXPECT_TRUE(stream.has_value());
    std::string bytes;
    if (stream) pieces(**stream, &bytes);
    return bytes;
  };
  EXPECT_EQ(read_part(0, 100'000), content.substr(0, 100'000));
  EXPECT_EQ(progress->transferred, 100'000u);
  EXPECT_EQ(read_part(100'000, 100'000).size(), 100'000u);
  // The second part once more, as after a refused attempt.
  EXPECT_EQ(read_part(100'000, 100'000), content.substr(100'000, 100'000));
  EXPECT_EQ(progress->transferred, 200'000u);
  EXPECT_EQ(read_part(200'000, 100'000), content.substr(200'000));
  EXPECT_EQ(progress->transferred, content.size());

  auto all = events();
  std::size_t starts = 0;
  for (const auto& e : all) {
    if (auto* s = std::get_if<TransferStatusEvent>(&e); s && s->status && !s->status->updated) {
      ++starts;
      EXPECT_EQ(s->status->total_size, content.size());
    }
  }
  EXPECT_EQ(starts, 1u);
  EXPECT_EQ(traffic(all, false), 400'000u);
}

// A body the request layer reads straight into libcurl's send buffer while the page cache holds
// the file, and through the local end's pieces where it does not (the cache dropped first): the
// server gets exactly the range either way, counted once as traffic and progress; under a speed
// limit nothing is read past the limiter.
TEST_F(UploadTest, ABodyReadStraightIntoTheSendBufferOrInPiecesArrivesWhole) {
  const std::string content = pattern_text((3 << 20) + 12'345);
  FakeHttpService service;
  service.route("PUT", "/file", [](const RecordedRequest&) { return FakeResponse::json("{}"); });
  struct Case {
    const char* name;
    bool drop_cache;
    std::uint64_t start, length;
  };
  const Case cases[] = {
      {"cached, whole", false, 0, content.size()},
      {"cached, a range from an odd place", false, 4'097, (2 << 20) + 3},
      {"dropped from the cache, whole", true, 0, content.size()},
      {"dropped from the cache, a range", true, 1'000'001, 1'500'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / "body.bin";
    test::write_file(path, content);
    if (c.drop_cache) {
      const int fd = ::open(path.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      ::fsync(fd);
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      ::close(fd);
    }
    events();
    auto progress = std::make_shared<TransferStatus>();
    auto status = run([](CommandContext ctx, HttpClientPtr http, std::string url, fs::path path,
                         std::uint64_t start, std::uint64_t length,
                         std::shared_ptr<TransferStatus> progress) -> asio::awaitable<int> {
      auto shared = cloud_start_upload_progress(ctx, start + length);
      auto body = co_await cloud_open_upload_range(ctx, path, start, length, shared);
      if (!body) co_return -1;
      auto reply =
          co_await cloud_send_checked(ctx, http->put(url).body_stream(std::move(*body), length));
      *progress = *shared;
      co_return reply ? reply->status() : -2;
    }(pooled(), client(), service.url("/file"), path, c.start, c.length, progress));
    EXPECT_EQ(status, 200);
    const auto requests = service.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(requests.back().body == content.substr(c.start, c.length))
        << requests.back().body.size() << " bytes arrived";
    EXPECT_EQ(progress->transferred, c.start + c.length);
    send_engine_event(pooled().events, TransferStatusEvent{std::nullopt});
    EXPECT_EQ(traffic(events(), false), c.length);
  }

  // Under an outbound limit every byte waits on the limiter: none is read straight through.
  core::options_set_int(*options_, core::OptionId::EnableSpeedLimits, 1);
  core::options_set_int(*options_, core::OptionId::SpeedlimitOutbound, 1 << 20);
  limiter_ = std::make_shared<SpeedLimiter>(options_);
  auto stream = open(dir_ / "body.bin", 0, 100'000);
  ASSERT_TRUE(stream.has_value());
  std::vector<std::uint8_t> buffer(65'536);
  EXPECT_FALSE((*stream)->read_now(buffer).has_value());
}

TEST_F(UploadTest, ExactReadsTakeAsManyReadsAsTheyNeed) {
  const std::string data = pattern_text(300'000);
  const auto got =
      read_source("exact.bin", data, [](LocalSource* source) -> asio::awaitable<Texts> {
        Texts out;
        for (const std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{299'000}}) {
          auto read = co_await cloud_read_exactly(*source, length);
          out.push_back(read ? std::string(read->begin(), read->end()) : "fault");
        }
        auto past = co_await cloud_read_exactly(*source, 1000);
        out.push_back(past ? "read" : past.error().text());
        co_return out;
      });
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "");
  EXPECT_EQ(got[1], data.substr(0, 1));
  EXPECT_EQ(got[2], data.substr(1, 299'000));
  EXPECT_EQ(got[3], "Input/output error");
}

// Reads onto a caller's buffer keep what it holds and carry on from the bytes read() handed
// out, past what read() had buffered and read ahead, and are short only at the end of the file.
TEST_F(UploadTest, ReadsOntoABufferCarryOnFromEarlierReads) {
  const std::string data = pattern_text(300'000);
  const auto got = read_source("onto.bin", data, [](LocalSource* source) -> asio::awaitable<Texts> {
    Texts out;
    out.push_back(co_await first_bytes(source, 1000));
    auto text = [](const auto& read) {
      return read ? std::string(read->begin(), read->end()) : read.error().text();
    };
    // Named first: g++ 12 mishandles a braced list passed into a coroutine.
    std::vector<std::uint8_t> marked(2, '<');
    std::vector<std::uint8_t> none;
    std::vector<std::uint8_t> last(1, '!');
    out.push_back(text(co_await source->read_onto(std::move(marked), 200'000)));
    out.push_back(text(co_await source->read_onto(std::move(none), 200'000)));
    out.push_back(text(co_await source->read_onto(std::move(last), 10)));
    out.push_back(std::to_string(source->position()));
    co_return out;
  });
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], data.substr(0, 1000));
  EXPECT_TRUE(got[1] == "<<" + data.substr(1000, 200'000)) << got[1].size();
  EXPECT_TRUE(got[2] == data.substr(201'000)) << got[2].size();
  EXPECT_EQ(got[3], "!");
  EXPECT_EQ(got[4], "300000");
}

// Reads over a buffer replace what it holds, whether what read() had buffered comes first or
// the read goes straight into the buffer.
TEST_F(UploadTest, ReadsOverABufferReplaceItsBytes) {
  const std::string data = pattern_text(300'000);
  const auto got = read_source("over.bin", data, [](LocalSource* source) -> asio::awaitable<Texts> {
    Texts out;
    out.push_back(co_await first_bytes(source, 1000));
    auto text = [](const auto& read) {
      return read ? std::string(read->begin(), read->end()) : read.error().text();
    };
    std::vector<std::uint8_t> longer(5000, 'x');
    std::vector<std::uint8_t> shorter(10, 'y');
    std::vector<std::uint8_t> spent(200'000, 'z');
    out.push_back(text(co_await source->read_over(std::move(longer), 2000)));
    out.push_back(text(co_await source->read_over(std::move(shorter), 200'000)));
    out.push_back(text(co_await source->read_over(std::move(spent), 200'000)));
    co_return out;
  });
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], data.substr(0, 1000));
  EXPECT_TRUE(got[1] == data.substr(1000, 2000)) << got[1].size();
  EXPECT_TRUE(got[2] == data.substr(3000, 200'000)) << got[2].size();
  EXPECT_TRUE(got[3] == data.substr(203'000)) << got[3].size();
}

TEST_F(UploadTest, AMissingFileFailsFinalAndNothingIsSent) {
  auto stream = open(dir_ / "missing.bin", 0, 10);
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error(), CommandResult::FailedFinal);
  EXPECT_EQ(log_texts(),
            std::vector<std::string>{"Could not open the local file: No such file or directory"});
}

// A service that opens the whole file at the start of its upload gets it with its size, and a
// file that cannot be opened is named in the sentence.
TEST_F(UploadTest, ANamedSourceSaysWhichFileItCouldNotOpen) {
  auto open_named = [this](const fs::path& path) {
    return run(
        [](CommandContext ctx, std::string path) -> asio::awaitable<CloudResult<std::uint64_t>> {
          auto source = co_await cloud_open_named_local_source(ctx, path);
          if (!source) co_return std::unexpected(source.error());
          co_return source->size();
        }(pooled(), path.string()));
  };
  test::write_file(dir_ / "five.bin", "12345");
  EXPECT_EQ(open_named(dir_ / "five.bin"), CloudResult<std::uint64_t>(5u));
  EXPECT_TRUE(log_texts().empty());

  const fs::path missing = dir_ / "missing.bin";
  EXPECT_EQ(open_named(missing),
            CloudResult<std::uint64_t>(std::unexpected(CommandResult::FailedFinal)));
  EXPECT_EQ(log_texts(),
            std::vector<std::string>{fmt::format(
                "Could not open the local file {}: No such file or directory", missing.string())});
}

// Checksums named ahead of a body: SHA-1 of FIPS 180's "abc" wherever it lies in the file,
// read in blocks of any size, a range that runs past the end stopping there.
TEST_F(UploadTest, ADigestCoversExactlyTheRangeAsked) {
  test::write_file(dir_ / "abc.bin", "xxabcyy");
  const std::string abc = "a9993e364706816aba3e25717850c26c9cd0d89d";
  const struct {
    std::uint64_t offset, length;
    std::size_t block;
    std::string hex;
  } cases[] = {
      {2, 3, kLocalDigestBlock, abc},
      {2, 3, 1, abc},
      {2, 3, 2, abc},
      {0, 0, 4, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},  // no bytes at all
      {7, 10, 4, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
  };
  test::write_file(dir_ / "short.bin", "abc");
  for (const auto& c : cases) {
    auto hex = run(cloud_local_digest(pooled(), (dir_ / "abc.bin").string(), c.offset, c.length,
                                      crypto::DigestAlgorithm::Sha1, c.block));
    ASSERT_TRUE(hex.has_value()) << c.offset << " " << c.length;
    EXPECT_EQ(*hex, c.hex) << c.offset << " " << c.length << " " << c.block;
  }
  auto past_end = run(cloud_local_digest(pooled(), (dir_ / "short.bin").string(), 0, 100,
                                         crypto::DigestAlgorithm::Sha1));
  EXPECT_EQ(past_end.value_or(""), abc);

  for (const auto& [path, reason] : {std::pair{dir_ / "missing.bin", "No such file or directory"},
                                     std::pair{dir_.path(), "not a regular file"}}) {
    auto failed =
        run(cloud_local_digest(pooled(), path.string(), 0, 1, crypto::DigestAlgorithm::Sha1));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), CommandResult::FailedFinal);
    EXPECT_EQ(log_texts(), std::vector<std::string>{fmt::format(
                               "Could not read the local file {}: {}", path.string(), reason)});
  }
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
