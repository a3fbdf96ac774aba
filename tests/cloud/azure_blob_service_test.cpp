// The Azure Blob backend against the scriptable HTTP service, for what azurite does not show:
// anonymous access and the local SAS form, refused signatures, copies that stay pending or
// fail, busy blocks, the access tier on every write, folder markers turned off, and a resume
// answered 416 or with the whole blob.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "azure_fixture.hpp"
#include "core/base64.hpp"
#include "engine/cloud/azure/blob_backend.hpp"
#include "engine/cloud/clock.hpp"
#include "support/partial_download.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using test::sequence;

constexpr std::string_view kAccount = "devstoreaccount1";
constexpr std::string_view kEmptyList =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults><Blobs/></EnumerationResults>";

class AzureBlobServiceTest : public AzureBackendTest {
 protected:
  AzureBlobServiceTest() {
    service_.route("GET", container_path(), [](const RecordedRequest&) {
      return FakeResponse::xml(std::string(kEmptyList));
    });
  }

  static std::string container_path(std::string_view rest = {}) {
    return fmt::format("/{}/c{}", kAccount, rest);
  }

  // The site of an anonymous connection to container "c" on the fake, with more settings.
  core::Server site(std::map<std::string, std::string> settings = {}) const {
    core::Server out;
    out.protocol = core::kProtocolAzureBlob;
    out.host = service_.base_url();
    out.port = 0;
    core::server_set_extra_setting(out, "container", "c");
    for (const auto& [key, value] : settings) core::server_set_extra_setting(out, key, value);
    return out;
  }
  static core::Credentials anonymous() {
    core::Credentials out;
    out.logon_type = core::LogonType::Password;
    out.user = std::string(kAccount);
    return out;
  }
  CommandResult connect(std::map<std::string, std::string> settings = {}) {
    return AzureBackendTest::connect(backend_, site(std::move(settings)), anonymous());
  }
  std::vector<RecordedRequest> requests_of(std::string_view method) const {
    std::vector<RecordedRequest> out;
    for (auto& r : service_.requests()) {
      if (r.method == method) out.push_back(std::move(r));
    }
    return out;
  }

  FakeHttpService service_;
  azure::AzureBlobBackend backend_;
  test::TempDir dir_;
  std::shared_ptr<ManualCloudClock> clock_ =
      std::make_shared<ManualCloudClock>(std::chrono::sys_days{std::chrono::year{2030} / 1 / 1});
  ScopedCloudClock scoped_clock_{clock_};
};

TEST_F(AzureBlobServiceTest, AnonymousAccessAndTheSignaturesOfALocalSasUrl) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  EXPECT_TRUE(logged("No account key or SAS URL given, using anonymous access"));
  ASSERT_FALSE(service_.requests().empty());
  EXPECT_FALSE(service_.requests()[0].has_header("Authorization"));

  // A SAS URL of a local emulator names the account in its path, then the container.
  const std::string sas = service_.url(container_path("?sv=2022-11-02&sp=rl&sig=S3cr%2Ft"));
  const struct {
    std::string name;
    std::map<std::string, std::string> settings;
    FakeResponse answer;
    CommandResult result;
    std::string line;
  } cases[] = {
      {"the local form",
       {{"sas_url", sas}},
       FakeResponse::xml(std::string(kEmptyList)),
       CommandResult::Ok,
       "Using shared access signature"},
      {"refused",
       {{"sas_url", sas}},
       FakeResponse::xml("<Error><Code>AuthenticationFailed</Code></Error>", 403),
       CommandResult::FailedFinal,
       "Sign-in failed. Check the account name and key, or the SAS URL (it needs list permission "
       "and must not have expired)."},
      {"no signature",
       {{"sas_url", service_.url(container_path("?sv=2022-11-02&sp=rl"))}},
       FakeResponse::xml(std::string(kEmptyList)),
       CommandResult::FailedFinal,
       "The SAS URL has no signature (sig=\u2026) in its query string."},
      {"another container",
       {{"sas_url", service_.url(fmt::format("/{}/other?sig=x", kAccount))}},
       FakeResponse::xml(std::string(kEmptyList)),
       CommandResult::FailedFinal,
       "The SAS URL is for the container other, but this site opens c."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.clear();
    forget_logs();
    service_.route("GET", container_path(), [&](const RecordedRequest&) { return c.answer; });
    azure::AzureBlobBackend backend;
    EXPECT_EQ(AzureBackendTest::connect(backend, site(c.settings), anonymous()), c.result);
    EXPECT_TRUE(logged(c.line)) << c.line;
    for (const auto& line : seen_logs()) EXPECT_EQ(line.find("S3cr"), std::string::npos) << line;
    if (c.result == CommandResult::Ok) {
      ASSERT_EQ(service_.request_count(), 1u);
      EXPECT_NE(service_.requests()[0].query.find("sig=S3cr%2Ft"), std::string::npos);
      EXPECT_FALSE(service_.requests()[0].has_header("Authorization"));
    }
  }
}

// The source of a rename goes only once the copy says "success": a pending copy is asked
// about again (on the cloud clock), a failed one keeps the source.
TEST_F(AzureBlobServiceTest, ACopyIsPolledWhilePendingAndAFailedOneKeepsTheSource) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  for (const std::string final_status : {"success", "failed"}) {
    SCOPED_TRACE(final_status);
    service_.clear();
    service_.route("HEAD", container_path("/a"),
                   [](const RecordedRequest&) { return FakeResponse::text(200, ""); });
    service_.route("PUT", container_path("/b"), [](const RecordedRequest&) {
      return FakeResponse::text(202, "").with_header("x-ms-copy-status", "pending");
    });
    service_.route(
        "HEAD", container_path("/b"),
        sequence({FakeResponse::text(200, "").with_header("x-ms-copy-status", "pending"),
                  FakeResponse::text(200, "").with_header("x-ms-copy-status", final_status)}));
    service_.route("DELETE", container_path("/a"),
                   [](const RecordedRequest&) { return FakeResponse::text(202, ""); });
    const CommandResult result = run(backend_.rename(pooled(), remote("/"), "a", remote("/"), "b"));
    EXPECT_EQ(result, final_status == "success" ? CommandResult::Ok : CommandResult::Failed);
    EXPECT_EQ(requests_of("HEAD").size(), 3u);  // the source, then the copy twice
    EXPECT_EQ(requests_of("DELETE").size(), final_status == "success" ? 1u : 0u);
    const auto copies = requests_of("PUT");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].header("If-None-Match"), "*");
    if (final_status == "failed") {
      EXPECT_TRUE(logged("The server-side copy failed: failed"));
    }
  }
}

// A busy block is sent again after a wait on the cloud clock; the access tier goes with the
// single PUT, the block list and a copy.
TEST_F(AzureBlobServiceTest, BusyBlocksAreSentAgainAndTheAccessTierGoesWithEveryWrite) {
  ASSERT_EQ(connect({{"chunk_size", "1"}, {"access_tier", "Cool"}}), CommandResult::Ok);
  const auto small = dir_ / "small";
  const auto big = dir_ / "big";
  test::write_random_file(small, 100, 1);
  test::write_random_file(big, (1u << 20) + 10, 2);
  service_.route("PUT", container_path("/small"),
                 [](const RecordedRequest&) { return FakeResponse::text(201, ""); });
  // Block 0 (of 1 MiB, beside block 1 of 10 bytes) is busy once.
  std::atomic<int> first_block_puts = 0;
  service_.route("PUT", container_path("/big"), [&](const RecordedRequest& r) {
    if (r.query.find("comp=block&") != std::string::npos && r.body_size == (1u << 20) &&
        ++first_block_puts == 1) {
      return FakeResponse::text(503, "busy");
    }
    return FakeResponse::text(201, "");
  });
  EXPECT_EQ(transfer(backend_, true, small, "/", "small"), CommandResult::Ok);
  EXPECT_EQ(transfer(backend_, true, big, "/", "big"), CommandResult::Ok);
  EXPECT_TRUE(logged("Retrying block 0\u2026"));
  EXPECT_FALSE(clock_->waits().empty());

  const auto puts = requests_of("PUT");
  std::size_t blocks = 0;
  std::size_t tiered = 0;
  for (const auto& put : puts) {
    const bool block = put.query.find("comp=block&") != std::string::npos;
    blocks += block;
    // Blocks carry no tier: it belongs to the blob, set by the PUT and the block list.
    if (!block) {
      EXPECT_EQ(put.header("x-ms-access-tier"), "Cool") << put.target;
      ++tiered;
    }
  }
  EXPECT_EQ(blocks, 3u);  // the busy one again, then the second block
  EXPECT_EQ(tiered, 2u);  // the small file's PUT and the block list
}

// Blocks go side by side (the first is answered only once a second has come beside it, at
// most 10 s), and the block list names them in block order. A block refused among them fails
// the upload with the service's sentence, and no block list is sent.
TEST_F(AzureBlobServiceTest, BlocksGoSideBySideAndARefusedOneCommitsNothing) {
  ASSERT_EQ(connect({{"chunk_size", "1"}}), CommandResult::Ok);
  const auto big = dir_ / "big";
  test::write_random_file(big, 6 * (1u << 20), 3);
  // The fake server may still be answering a block the upload gave up on when the test ends:
  // what its handler counts lives as long as the handler.
  struct Counts {
    std::mutex mutex;
    std::condition_variable second_came;
    int blocks = 0;
    int open = 0;
    int most_open = 0;
    int refused = 0;  // the block refused, counted as they come (0: none)
  };
  const auto counts = std::make_shared<Counts>();
  service_.route("PUT", container_path("/big"), [counts](const RecordedRequest& r) {
    if (r.query.find("comp=block&") == std::string::npos) return FakeResponse::text(201, "");
    std::unique_lock lock(counts->mutex);
    if (++counts->blocks == counts->refused) return FakeResponse::text(403, "Not this one.");
    counts->most_open = std::max(counts->most_open, ++counts->open);
    counts->second_came.notify_all();
    if (counts->blocks == 1) {
      counts->second_came.wait_for(lock, 10s, [&] { return counts->most_open >= 2; });
    }
    --counts->open;
    return FakeResponse::text(201, "");
  });
  EXPECT_EQ(transfer(backend_, true, big, "/", "big"), CommandResult::Ok);
  {
    std::lock_guard lock(counts->mutex);
    EXPECT_GE(counts->most_open, 2);
    EXPECT_LE(counts->most_open, 4);
  }
  auto lists = requests_of("PUT");
  std::erase_if(lists, [](const RecordedRequest& r) { return r.query != "comp=blocklist"; });
  ASSERT_EQ(lists.size(), 1u);
  // Each "<Latest>" id holds its index in its first eight bytes (big-endian).
  std::string_view document = lists[0].body;
  for (std::uint64_t index = 0; index < 6; ++index) {
    const auto open_tag = document.find("<Latest>");
    ASSERT_NE(open_tag, std::string_view::npos) << index;
    const auto close_tag = document.find("</Latest>", open_tag);
    const auto raw = core::base64_decode(document.substr(open_tag + 8, close_tag - open_tag - 8));
    ASSERT_TRUE(raw && raw->size() == 16) << index;
    EXPECT_EQ(static_cast<unsigned char>((*raw)[7]), index);
    document.remove_prefix(close_tag);
  }
  EXPECT_EQ(document.find("<Latest>"), std::string_view::npos);

  service_.clear();
  forget_logs();
  {
    std::lock_guard lock(counts->mutex);
    counts->blocks = 0;
    counts->refused = 3;
  }
  EXPECT_EQ(transfer(backend_, true, big, "/", "big"), CommandResult::FailedFinal);
  EXPECT_TRUE(logged("The server returned 403 Forbidden: Not this one."));
  EXPECT_TRUE(logged("Transfer failed"));
  for (const auto& put : requests_of("PUT")) EXPECT_NE(put.query, "comp=blocklist");
}

TEST_F(AzureBlobServiceTest, WithFolderMarkersOffMkdirWritesNothing) {
  ASSERT_EQ(connect({{"directory_markers", "false"}}), CommandResult::Ok);
  service_.clear();
  EXPECT_EQ(run(backend_.mkdir(pooled(), remote("/new/deeper"))), CommandResult::Ok);
  EXPECT_EQ(service_.request_count(), 0u);
  EXPECT_TRUE(logged("Folder markers are off, so the folder appears once it contains a file."));
}

// A resume answered 416 is complete only at the blob's own size; a server that ignores the
// range sends the whole blob, which replaces the partial file.
TEST_F(AzureBlobServiceTest, AResumeAnswered416OrWithTheWholeBlob) {
  ASSERT_EQ(connect(), CommandResult::Ok);
  const auto local = dir_ / "f";
  struct Case {
    std::string name;
    FakeResponse answer;
    CommandResult result;
    std::string after;
  };
  const Case cases[] = {
      {"416 at the blob's size",
       FakeResponse::text(416, "").with_header("Content-Range", "bytes */3"), CommandResult::Ok,
       "abc"},
      {"the range ignored", FakeResponse::text(200, "abcdef"), CommandResult::Ok, "abcdef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_partial_download(local, "abc");
    service_.route("GET", container_path("/f"), [&](const RecordedRequest&) { return c.answer; });
    EXPECT_EQ(transfer(backend_, false, local, "/", "f", true), c.result);
    EXPECT_EQ(test::read_file(local), c.after);
  }
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
