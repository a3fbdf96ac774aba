// The one resume decision of every download, as one table: the local length, the known size,
// the reply's status, Content-Range and length, and what follows (complete, append, restart
// beside, ask again for the whole file, fail) with the size the file must have and where the
// reply's bytes end; and the shared restart of a download whose range the server ignored.
#include "engine/resume_decision.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/local_transfer.hpp"
#include "engine/runtime.hpp"
#include "engine/runtime_core.hpp"
#include "support/partial_download.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine {
namespace {

namespace asio = boost::asio;
using A = ResumeAction;
using Size = std::optional<std::uint64_t>;
constexpr Size kNone = std::nullopt;

TEST(ResumeDecision, OneTableFromLocalLengthKnownSizeStatusAndRange) {
  struct Case {
    std::uint64_t offset;
    Size known;
    std::optional<std::uint16_t> status;  // none: before the request
    std::optional<std::string_view> range;
    Size length;  // Content-Length
    ResumeDecision decision;
  };
  const Case cases[] = {
      // Before any request.
      {0, kNone, {}, {}, kNone, {A::Append, kNone, kNone}},
      {0, 100, {}, {}, kNone, {A::Append, 100, kNone}},
      {40, 100, {}, {}, kNone, {A::Append, 100, kNone}},
      {40, kNone, {}, {}, kNone, {A::Append, kNone, kNone}},
      {100, 100, {}, {}, kNone, {A::Complete, 100, kNone}},
      {120, 100, {}, {}, kNone, {A::Resend, 100, kNone}},  // local copy longer: beside it
      // 206: only from the offset; its end and total are kept.
      {40, 100, 206, "bytes 40-99/100", kNone, {A::Append, 100, 100}},
      {40, kNone, 206, "bytes 40-99/100", kNone, {A::Append, 100, 100}},
      {40, 100, 206, " bytes 40-99/100 ", kNone, {A::Append, 100, 100}},
      {40, 100, 206, "bytes 40-49/100", kNone, {A::Append, 100, 50}},  // the rest is asked for
      {0, kNone, 206, "bytes 0-9/100000", kNone, {A::Append, 100000, 10}},
      {40, kNone, 206, "bytes 40-59/*", kNone, {A::Append, kNone, 60}},
      {40, 100, 206, "bytes 0-99/100", kNone, {A::Resend, 100, kNone}},
      {40, 100, 206, {}, kNone, {A::Resend, 100, kNone}},
      {40, 100, 206, "bytes 40-/100", kNone, {A::Resend, 100, kNone}},
      {40, 100, 206, "bytes 40-30/100", kNone, {A::Resend, 100, kNone}},
      {40, 100, 206, "bytes 40-100/100", kNone, {A::Resend, 100, kNone}},  // past the end
      {40, 100, 206, "bytes 40-199/200", kNone, {A::Resend, 200, kNone}},  // changed since listed
      {0, 100, 206, "bytes 0-199/200", kNone, {A::Append, 200, 200}},      // the server's size
      // 416: complete only at the size it names, else the known one.
      {100, kNone, 416, "bytes */100", kNone, {A::Complete, 100, kNone}},
      {100, 100, 416, {}, kNone, {A::Complete, 100, kNone}},
      {100, kNone, 416, {}, kNone, {A::Resend, kNone, kNone}},
      {120, kNone, 416, "bytes */100", kNone, {A::Resend, 100, kNone}},  // local copy longer
      {80, kNone, 416, "bytes */100", kNone, {A::Resend, 100, kNone}},
      {50000, 100000, 416, "bytes */50000", kNone, {A::Resend, 50000, kNone}},
      {0, kNone, 416, "bytes */0", kNone, {A::Fail, kNone, kNone}},
      // Another 2xx: the whole file; to a ranged request it goes beside the partial.
      {40, 100, 200, {}, 100, {A::Restart, 100, kNone}},
      {40, kNone, 200, {}, kNone, {A::Restart, kNone, kNone}},
      {40, kNone, 203, {}, kNone, {A::Restart, kNone, kNone}},
      {0, kNone, 200, {}, 100, {A::Append, 100, kNone}},
      {0, 100, 200, {}, 80, {A::Append, 80, kNone}},  // the server's size wins over the listing's
      {40, 100, 200, {}, 80, {A::Resend, 80, kNone}},
      {40, 100, 204, {}, kNone, {A::Resend, 100, kNone}},  // no content is not the file
      // Errors are the service's to report.
      {40, 100, 404, {}, kNone, {A::Fail, 100, kNone}},
      {0, kNone, 500, {}, kNone, {A::Fail, kNone, kNone}},
      {40, 100, 302, {}, kNone, {A::Fail, 100, kNone}},
  };
  for (const Case& c : cases) {
    const ResumeDecision got = decide_resume({.offset = c.offset,
                                              .known_size = c.known,
                                              .status = c.status,
                                              .content_range = c.range,
                                              .content_length = c.length});
    EXPECT_EQ(got, c.decision) << "at " << c.offset << " known " << c.known.value_or(0) << " "
                               << (c.status ? *c.status : 0) << " " << c.range.value_or("-")
                               << " gives " << static_cast<int>(got.action) << " "
                               << got.size.value_or(0) << " " << got.end.value_or(0);
  }
}

// Restarting is one status line and a file written beside the partial from byte 0, so the
// partial stays until the whole file is in; a 206 or a download from byte 0 change nothing.
TEST(ResumeDecision, TheRestartOfAnIgnoredResumeStartsTheFileOverBesideThePartial) {
  EngineRuntime runtime{2};
  test::TempDir dir;
  struct Case {
    std::uint64_t offset;
    std::uint16_t status;
    bool restarts;
  };
  const Case cases[] = {{6, 200, true}, {6, 204, true}, {6, 206, false}, {0, 200, false}};
  for (const Case& c : cases) {
    const std::string path = (dir / "file").string();
    test::write_file(path, c.offset > 0 ? "part: " : "");
    // This download's own partial file.
    test::mark_partial_download(path, "item");
    auto [tx, rx] = make_engine_event_channel();
    CommandContext ctx;
    ctx.blocking = runtime.handle()->blocking;
    ctx.events.channel = tx;
    struct Seen {
      bool restarted = false;
      std::uint64_t offset = 0;
      std::string before_commit;
    };
    auto strand = runtime.handle()->make_strand();
    const Seen seen =
        asio::co_spawn(
            *strand,
            [](CommandContext ctx, std::string path, Case c) -> asio::awaitable<Seen> {
              const SinkPlan plan{
                  .path = path, .resume = true, .size = {}, .preallocate = false, .mark = "item"};
              auto sink = co_await LocalSink::open(ctx, plan);
              Seen out;
              out.offset = sink->offset();
              EXPECT_EQ(out.offset, c.offset);
              out.restarted = restart_download_if_resume_ignored(ctx, c.status, *sink, out.offset);
              const std::string body = "whole";
              (void)co_await sink->write(
                  std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
              out.before_commit = test::read_file(path);
              EXPECT_TRUE(co_await sink->commit());
              co_return out;
            }(ctx, path, c),
            asio::use_future)
            .get();
    SCOPED_TRACE(::testing::Message() << c.offset << " " << c.status);
    EXPECT_EQ(seen.restarted, c.restarts);
    EXPECT_EQ(seen.offset, c.restarts ? 0u : c.offset);
    std::vector<EngineEventPair> events;
    rx.drain(events);
    std::vector<std::string> lines;
    for (auto& [id, event] : events) {
      if (auto* log = std::get_if<LogMessage>(&event)) lines.push_back(log->text);
    }
    EXPECT_EQ(lines, c.restarts ? std::vector<std::string>{std::string(kIgnoredResumeNote)}
                                : std::vector<std::string>{});
    if (c.restarts) {
      EXPECT_EQ(seen.before_commit, "part: ");  // not emptied before the end
    }
    EXPECT_EQ(test::read_file(path), c.restarts ? "whole" : (c.offset ? "part: whole" : "whole"));
  }
}

}  // namespace
}  // namespace quillon::engine
