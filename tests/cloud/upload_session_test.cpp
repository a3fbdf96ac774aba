// Upload sessions in parts: part sizes, the parts and receipts a session sends at the sizes
// that matter, and the clean-up after a failure or a cancel, which runs outside the cancel
// signal, within its own bound, and says what it could not remove.
#include "engine/cloud/upload_session.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "cloud_fixture.hpp"
#include "engine/backend.hpp"
#include "support/sizes.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using quillon::test::kMiB;

TEST(UploadSessionTest, PartSizes) {
  struct Case {
    std::uint64_t size, chunk, max_parts, want;
  };
  const std::vector<Case> cases = {
      {0, 5 * kMiB, 10000, 5 * kMiB},
      {50000 * kMiB, 5 * kMiB, 10000, 5 * kMiB},
      {50000 * kMiB + 1, 5 * kMiB, 10000, 6 * kMiB},
      {10 * kMiB, kMiB, 3, 4 * kMiB},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cloud_part_size(c.size, c.chunk, c.max_parts), c.want) << c.size;
}

// Parts grow with the file from the chunk size on, towards 16 parts, up to the largest part;
// the most parts a service takes still win over the largest part.
TEST(UploadSessionTest, GrowingPartSizes) {
  constexpr std::uint64_t kGiB = 1024 * kMiB;
  constexpr std::uint64_t kS3Largest = 5 * kGiB;
  struct Case {
    std::uint64_t size, chunk, max_parts, largest, want;
  };
  const std::vector<Case> cases = {
      {0, 5 * kMiB, 10000, kS3Largest, 5 * kMiB},
      {80 * kMiB, 5 * kMiB, 10000, kS3Largest, 5 * kMiB},
      {80 * kMiB + 1, 5 * kMiB, 10000, kS3Largest, 6 * kMiB},
      {200 * kMiB, 5 * kMiB, 10000, kS3Largest, 13 * kMiB},  // the cutoff: 16 parts
      {kGiB, 5 * kMiB, 10000, kS3Largest, 64 * kMiB},
      {kGiB + 1, 5 * kMiB, 10000, kS3Largest, 65 * kMiB},
      {kGiB, 100 * kMiB, 10000, kS3Largest, 100 * kMiB},  // a larger chunk size stands
      {10 * kGiB, 5 * kMiB, 1000, kS3Largest, 640 * kMiB},
      {100 * kGiB, 5 * kMiB, 10000, kS3Largest, 5 * kGiB},
      {5 * 1024 * kGiB, 5 * kMiB, 10000, kS3Largest, 5 * kGiB},  // the largest object: 1024 parts
      // More than the most parts of the largest part: the part that fits, for the caller to
      // refuse.
      {100000 * kGiB, 5 * kMiB, 10000, kS3Largest, 10240 * kMiB},
  };
  for (const auto& c : cases) {
    const std::uint64_t part = cloud_growing_part_size(c.size, c.chunk, c.max_parts, c.largest);
    EXPECT_EQ(part, c.want) << c.size;
    EXPECT_LE((c.size + part - 1) / part, c.max_parts) << c.size;
    EXPECT_EQ(part % kMiB, 0u) << c.size;
  }
}

class UploadSessionRunTest : public CloudTest {
 protected:
  UploadSessionRunTest() {
    service_.route_prefix("PUT", "/part/",
                          [this](const RecordedRequest& r) { return part_reply_(r); });
    service_.route("POST", "/finish",
                   [](const RecordedRequest&) { return FakeResponse::json("{}"); });
    service_.route("DELETE", "/session",
                   [this](const RecordedRequest& r) { return abort_reply_(r); });
  }

  UploadSession session(std::string text) {
    UploadSession s;
    auto http = client();
    s.part = [this, http, text](std::uint64_t number, std::uint64_t offset,
                                std::uint64_t length) -> Task<CloudResult<HttpRequest>> {
      co_return http->put(service_.url("/part/" + std::to_string(number)))
          .body(std::string_view(text).substr(offset, length));
    };
    s.report_error = [this](HttpReply reply) -> Task<CommandResult> {
      const CommandContext ctx = context();
      auto checked = co_await cloud_check_status(std::move(reply), ctx);
      co_return checked ? CommandResult::Failed : checked.error();
    };
    s.finish = [this, http](const std::vector<std::string>& receipts) -> Task<CloudResult<void>> {
      finished = receipts;
      const CommandContext ctx = context();
      auto post = http->post(service_.url("/finish"));
      auto reply = co_await cloud_send_checked(ctx, std::move(post));
      if (!reply) co_return std::unexpected(reply.error());
      co_return CloudResult<void>{};
    };
    s.abort = [this, http]() -> Task<CloudResult<HttpRequest>> {
      co_return http->delete_(service_.url("/session"));
    };
    s.abort_what = "the upload session of big.bin";
    return s;
  }

  CommandResult upload(const UploadSession& s, std::uint64_t size, std::uint64_t part_size) {
    return run([](CommandContext ctx, const UploadSession& s, std::uint64_t size,
                  std::uint64_t part_size) -> Task<CommandResult> {
      co_return co_await cloud_upload_parts(ctx, s, size, part_size);
    }(context(), s, size, part_size));
  }

  std::vector<std::string> parts_sent() {
    std::vector<std::string> out;
    for (const auto& r : service_.requests()) {
      if (r.method == "PUT") out.push_back(r.path + "=" + r.body);
    }
    return out;
  }
  std::size_t aborts() {
    std::size_t n = 0;
    for (const auto& r : service_.requests()) n += r.method == "DELETE" ? 1 : 0;
    return n;
  }
  // Waits for the background clean-up's log line.
  bool logged_eventually(const std::string& line) {
    for (int i = 0; i < 500; ++i) {
      for (const auto& text : log_texts()) {
        if (text == line) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  FakeHttpService service_;
  std::function<FakeResponse(const RecordedRequest&)> part_reply_ = [](const RecordedRequest& r) {
    return FakeResponse::text(200, "").with_header("ETag", "\"e" + r.path.substr(6) + "\"");
  };
  std::function<FakeResponse(const RecordedRequest&)> abort_reply_ = [](const RecordedRequest&) {
    return FakeResponse::text(204, "");
  };
  std::vector<std::string> finished;
};

// A JSON finish names each receipt with its part's number, from 1 and in order; a session of
// no parts finishes with an empty list.
TEST(UploadSessionReceipts, EachReceiptIsNamedWithItsPartNumber) {
  EXPECT_EQ(cloud_part_receipts({}).dump(), "[]");
  EXPECT_EQ(cloud_part_receipts({"\"a\"", "", "c"}).dump(),
            R"([{"ETag":"\"a\"","PartNumber":1},{"ETag":"","PartNumber":2},)"
            R"({"ETag":"c","PartNumber":3}])");
}

TEST_F(UploadSessionRunTest, PartsAndReceiptsAtTheSizesThatMatter) {
  struct Case {
    std::string text;
    std::uint64_t part_size;
    std::vector<std::string> parts;
  };
  const std::vector<Case> cases = {
      {"", 4, {"/part/1="}},
      {"a", 4, {"/part/1=a"}},
      {"abc", 4, {"/part/1=abc"}},
      {"abcd", 4, {"/part/1=abcd"}},
      {"abcde", 4, {"/part/1=abcd", "/part/2=e"}},
      {"abcdefghij", 4, {"/part/1=abcd", "/part/2=efgh", "/part/3=ij"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    service_.clear();
    EXPECT_EQ(upload(session(c.text), c.text.size(), c.part_size), CommandResult::Ok);
    EXPECT_EQ(parts_sent(), c.parts);
    std::vector<std::string> receipts;
    for (std::size_t i = 1; i <= c.parts.size(); ++i)
      receipts.push_back("\"e" + std::to_string(i) + "\"");
    EXPECT_EQ(finished, receipts);
    EXPECT_EQ(aborts(), 0u);
  }
}

TEST_F(UploadSessionRunTest, ASessionMayTakeEmptyReceiptsAndNoPartForAnEmptyFile) {
  part_reply_ = [](const RecordedRequest& r) {
    if (r.path == "/part/2") return FakeResponse::text(200, "").with_header("ETag", "bad\x01tag");
    return FakeResponse::text(200, "");
  };
  UploadSession s = session("abcdefghij");
  s.receipt_may_be_empty = true;
  s.empty_file_has_part = false;
  EXPECT_EQ(upload(s, 10, 4), CommandResult::Ok);
  EXPECT_EQ(finished, (std::vector<std::string>{"", "", ""}));
  service_.clear();
  UploadSession empty = session("");
  empty.empty_file_has_part = false;
  EXPECT_EQ(upload(empty, 0, 4), CommandResult::Ok);
  EXPECT_TRUE(parts_sent().empty());
  EXPECT_TRUE(finished.empty());
  EXPECT_EQ(service_.request_count(), 1u);  // the finish alone
}

TEST_F(UploadSessionRunTest, AFailedPartAbandonsTheSessionAndSaysWhatItCouldNotRemove) {
  part_reply_ = [](const RecordedRequest& r) {
    if (r.path == "/part/2") return FakeResponse::text(400, "no");
    return FakeResponse::text(200, "").with_header("ETag", "\"x\"");
  };
  EXPECT_EQ(upload(session("abcdefgh"), 8, 4), CommandResult::Failed);
  ASSERT_TRUE(service_.wait_requests(3, 5000ms));
  EXPECT_EQ(aborts(), 1u);
  EXPECT_TRUE(finished.empty());

  // The service refuses the abort: the log says what is left behind.
  service_.clear();
  abort_reply_ = [](const RecordedRequest&) { return FakeResponse::text(500, "stuck"); };
  EXPECT_EQ(upload(session("abcdefgh"), 8, 4), CommandResult::Failed);
  EXPECT_TRUE(logged_eventually(
      "Could not remove the upload session of big.bin; it may be left on the server."));

  // A part accepted without a receipt fails the session too.
  part_reply_ = [](const RecordedRequest&) { return FakeResponse::text(200, ""); };
  abort_reply_ = [](const RecordedRequest&) { return FakeResponse::text(404, ""); };
  EXPECT_EQ(upload(session("abcd"), 4, 4), CommandResult::Failed);
  EXPECT_TRUE(logged_eventually("The server accepted part 1 without an ETag"));
}

// Four parts go side by side: the first is answered only once a second has come beside it (at
// most 10 s), and the receipts still go to the finish in part order.
TEST_F(UploadSessionRunTest, PartsGoSideBySideAndAreFinishedInPartOrder) {
  std::mutex mutex;
  std::condition_variable second_came;
  int open = 0;
  int most_open = 0;
  part_reply_ = [&](const RecordedRequest& r) {
    std::unique_lock lock(mutex);
    most_open = std::max(most_open, ++open);
    second_came.notify_all();
    if (r.path == "/part/1") second_came.wait_for(lock, 10s, [&] { return most_open >= 2; });
    --open;
    return FakeResponse::text(200, "").with_header("ETag", "\"e" + r.path.substr(6) + "\"");
  };
  const std::string text = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";
  UploadSession s = session(text);
  s.in_flight = 4;
  EXPECT_EQ(upload(s, text.size(), 4), CommandResult::Ok);
  EXPECT_GE(most_open, 2);
  EXPECT_LE(most_open, 4);
  std::vector<std::string> sent = parts_sent();
  std::sort(sent.begin(), sent.end(), [](const std::string& a, const std::string& b) {
    return std::stoi(a.substr(6)) < std::stoi(b.substr(6));
  });
  std::vector<std::string> parts;
  std::vector<std::string> receipts;
  for (std::size_t i = 0; i < 10; ++i) {
    parts.push_back(fmt::format("/part/{}={}", i + 1, text.substr(4 * i, 4)));
    receipts.push_back(fmt::format("\"e{}\"", i + 1));
  }
  EXPECT_EQ(sent, parts);
  EXPECT_EQ(finished, receipts);
  EXPECT_EQ(aborts(), 0u);
}

// A part refused while another is still under way ends the session at once: the other part
// is given up (its server never answers), nothing is finished, and the session is abandoned.
TEST_F(UploadSessionRunTest, APartRefusedBesideOthersStopsThemAndFinishesNothing) {
  part_reply_ = [](const RecordedRequest& r) {
    if (r.path == "/part/2") return FakeResponse::text(400, "no");
    if (r.path == "/part/1") return FakeResponse::stall();
    return FakeResponse::text(200, "").with_header("ETag", "\"x\"");
  };
  UploadSession s = session("abcdefghijklmnop");
  s.in_flight = 4;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(upload(s, 16, 4), CommandResult::Failed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(finished.empty());
  EXPECT_TRUE(logged_eventually("Cancelling the multipart upload"));
  for (int i = 0; i < 500 && aborts() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(aborts(), 1u);
}

TEST_F(UploadSessionRunTest, ACancelledSessionIsStillAbortedWithinTheCleanUpBound) {
  // The window cancels while part 2 is on its way; the server is busy with it.
  part_reply_ = [this](const RecordedRequest& r) {
    if (r.path == "/part/2") {
      cancel_->raise();
      return FakeResponse::text(503, "busy");
    }
    return FakeResponse::text(200, "").with_header("ETag", "\"x\"");
  };
  EXPECT_EQ(upload(session("abcdefgh"), 8, 4), CommandResult::Cancelled);
  ASSERT_TRUE(service_.wait_requests(3, 5000ms));
  EXPECT_EQ(aborts(), 1u);

  // An abort that never gets an answer is given up after the bound, and logged.
  service_.clear();
  abort_reply_ = [](const RecordedRequest&) { return FakeResponse::stall(); };
  part_reply_ = [](const RecordedRequest&) { return FakeResponse::text(400, "no"); };
  UploadSession s = session("abcd");
  s.clean_up_limit = 300ms;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(upload(s, 4, 4), CommandResult::Failed);
  EXPECT_TRUE(logged_eventually(
      "Could not remove the upload session of big.bin; it may be left on the server."));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
