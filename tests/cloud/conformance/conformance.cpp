// The rows of the cloud conformance suite: one test per service and case, each on a fresh fake
// of the service and a fresh backend, on a manual clock whose waits pass at once.
#include "conformance.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "cloud/cloud_fixture.hpp"
#include "core/ascii.hpp"
#include "core/server_path.hpp"
#include "engine/cloud/cloud_backend.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/services.hpp"
#include "engine/net/proxy.hpp"
#include "engine/speed_limiter.hpp"
#include "kinds.hpp"
#include "secret_redirect.hpp"
#include "storage/trust_store.hpp"
#include "support/partial_download.hpp"
#include "support/proxy_peers.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::cloud::conformance {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::Not;

constexpr std::string_view kCaseNames[] = {
    "PlainHttpAddress",
    "CyclingMarkers",
    "EndlessListing",
    "SlashInName",
    "DotDotName",
    "NamesDifferingInCase",
    "CreateWithoutId",
    "RenameOntoExisting",
    "RenameOntoItself",
    "UnauthorizedTwice",
    "DownloadCutShort",
    "DownloadTooLong",
    "ResumeOntoOtherFile",
    "SecretsRedirected",
    "OnlyHiddenChildren",
    "OtherKindAtName",
    "RemoveOtherKind",
    "UploadFailed",
    "BusyServer",
    "TransferCompleted",
    "EmptyReplyBody",
    "SchemeInCapitals",
    "UploadsIntoListedFolder",
    "BelowAFile",
    "PlainHttpHere",
    "ProxyPassword",
    "RefusedFolder",
    "CancelledOnTheLimit",
};
static_assert(std::size(kCaseNames) == std::size(kAllCases));

// An endless listing: every page holds new entries and names a next one; the row lowers every
// listing's bound on the entries it holds to kEndlessEntries, so that a client keeping it stops
// within a few pages. The server gives up and ends after kEndlessPages pages: a client still
// asking then has no bound of its own.
constexpr std::size_t kEndlessPageEntries = 50;
constexpr std::size_t kEndlessEntries = 2000;
constexpr std::size_t kEndlessPages = 5000;
constexpr std::size_t kCyclingPages = 300;

bool answers_metadata(const test::FakeResponse& response) {
  for (const auto& [name, value] : response.headers) {
    if (core::ascii_iequals(name, "Content-Type") &&
        (value.find("json") != std::string::npos || value.find("xml") != std::string::npos)) {
      return true;
    }
  }
  return false;
}

core::ServerPath path_of(const Segments& segments) {
  core::ServerPath out = core::server_path_root(core::ServerType::Unix);
  out.segments = segments;
  return out;
}

std::vector<AdapterEntry>& adapter_table() {
  static std::vector<AdapterEntry> table;
  return table;
}

class ConformanceRow : public testing::CloudTest, public RowOps {
 public:
  ConformanceRow(AdapterEntry entry, Case row_case)
      : entry_(std::move(entry)), case_(row_case), adapter_(entry_.make()) {}

  void SetUp() override {
    clock_ = std::make_shared<ManualCloudClock>(adapter_->clock_start());
    scoped_clock_.emplace(clock_);
    lab_.clock = clock_;
    lab_.scratch = scratch_.path();
    lab_.options = options_;
    std::filesystem::create_directories(scratch_.path() / "settings");
    trust_ = std::make_shared<storage::TrustStore>(options_, scratch_.path() / "settings");
    adapter_->start(lab_);
  }

  void TearDown() override {
    drain();
    for (const auto& secret : adapter_->secrets) {
      if (secret.empty()) continue;
      for (const auto& line : lines_) {
        EXPECT_EQ(line.find(secret), std::string::npos) << "a log line holds a secret: " << line;
      }
    }
  }

 private:
  void TestBody() override {
    switch (case_) {
      case Case::PlainHttpAddress:
        return plain_http_address();
      case Case::CyclingMarkers:
        return cycling_markers();
      case Case::EndlessListing:
        return endless_listing();
      case Case::SlashInName:
        return slash_in_name();
      case Case::DotDotName:
        return dot_dot_name();
      case Case::NamesDifferingInCase:
        return names_differing_in_case();
      case Case::CreateWithoutId:
        return create_without_id();
      case Case::RenameOntoExisting:
        return rename_onto_existing();
      case Case::RenameOntoItself:
        return rename_onto_itself();
      case Case::UnauthorizedTwice:
        return unauthorized_twice();
      case Case::DownloadCutShort:
        return broken_download(false);
      case Case::DownloadTooLong:
        return broken_download(true);
      case Case::ResumeOntoOtherFile:
        return resume_onto_other_file();
      case Case::SecretsRedirected:
        return secrets_redirected(*adapter_, *clock_, [this] {
          if (connect() == CommandResult::Ok) (void)list(adapter_->home());
        });
      case Case::OnlyHiddenChildren:
        return only_hidden_children(*this);
      case Case::OtherKindAtName:
        return other_kind_at_name(*this);
      case Case::RemoveOtherKind:
        return remove_other_kind(*this);
      case Case::UploadFailed:
        return upload_failed();
      case Case::BusyServer:
        return busy_server();
      case Case::TransferCompleted:
        return transfer_completed();
      case Case::EmptyReplyBody:
        return empty_reply_body();
      case Case::SchemeInCapitals:
        return scheme_in_capitals();
      case Case::UploadsIntoListedFolder:
        return uploads_into_listed_folder();
      case Case::BelowAFile:
        return below_a_file(*this);
      case Case::PlainHttpHere:
        return plain_http_here();
      case Case::ProxyPassword:
        return proxy_password();
      case Case::RefusedFolder:
        return refused_folder();
      case Case::CancelledOnTheLimit:
        return cancelled_on_the_limit();
    }
  }

  // --- The cases --------------------------------------------------------------------------

  void plain_http_address() {
    // Every request of the row would reach this server, as a proxy, whatever its address: it
    // sees nothing when nothing is sent.
    test::FakeHttpService recorder;
    core::options_set_int(*options_, core::OptionId::ProxyType, 1);
    core::options_set_string(*options_, core::OptionId::ProxyHost, "127.0.0.1");
    core::options_set_int(*options_, core::OptionId::ProxyPort, recorder.port());
    const PlainAddress address;
    adapter_->aim_at(address);

    auto declined = connect_answering(false, &recorder);
    EXPECT_NE(declined.result, CommandResult::Ok);
    EXPECT_EQ(recorder.connections(), 0u) << "a request went out over plain http";
    if (entry_.plain_http_form) {
      ASSERT_EQ(declined.insecure_asked.size(), 1u) << "the insecure-connection question";
      EXPECT_EQ(declined.insecure_asked.front().host, address.host);
      EXPECT_EQ(declined.connections_when_asked, 0u) << "bytes went out before the question";
      // Agreeing lets the connection go on to the address the site names.
      auto agreed = connect_answering(true, &recorder);
      EXPECT_EQ(agreed.insecure_asked.size(), 1u);
      const auto sent = recorder.requests();
      ASSERT_FALSE(sent.empty()) << "the agreed connection sent nothing";
      EXPECT_TRUE(sent.front().target.starts_with(address.url)) << sent.front().target;
    } else {
      EXPECT_TRUE(declined.insecure_asked.empty()) << "a fixed interface asked to go insecure";
      EXPECT_TRUE(any_error_since(
          0,
          [&](std::string_view line) { return line.find(address.host) != std::string_view::npos; }))
          << "no sentence names the host" << log_dump();
    }
  }

  // The row's own servers on this computer. A protocol with a plain form asks about a plain-http
  // server here too before its first credential goes out (a tunnel's far end sends on in the
  // clear), once: a no sends no credential, a yes holds for what follows. A fixed service's
  // local stand-in, and a server over TLS, go unasked.
  void plain_http_here() {
    const bool plain = std::any_of(adapter_->servers.begin(), adapter_->servers.end(),
                                   [](const test::FakeHttpService* server) {
                                     return server->base_url().starts_with("http://");
                                   });
    const auto declined = connect_answering(false, nullptr);
    if (declined.insecure_asked.empty()) {
      EXPECT_FALSE(entry_.plain_http_form && plain) << "a plain form went unasked" << log_dump();
      EXPECT_EQ(declined.result, CommandResult::Ok) << log_dump();
      return;
    }
    ASSERT_TRUE(entry_.plain_http_form) << "a fixed service's stand-in was asked about";
    ASSERT_EQ(declined.insecure_asked.size(), 1u) << log_dump();
    EXPECT_EQ(declined.insecure_asked.front().host, "127.0.0.1");
    EXPECT_NE(declined.result, CommandResult::Ok);
    for (const test::FakeHttpService* server : adapter_->servers) {
      for (const auto& request : server->requests()) {
        for (const char* header :
             {"Authorization", "X-Auth-User", "X-Auth-Key", "X-Auth-Token", "Cookie"}) {
          EXPECT_FALSE(request.has_header(header))
              << request.method << " " << request.target << " carries " << header;
        }
        for (const auto& secret : adapter_->secrets) {
          if (secret.empty()) continue;
          EXPECT_EQ((request.target + request.body).find(secret), std::string::npos)
              << request.method << " " << request.target << " carries a secret";
        }
      }
    }
    const auto agreed = connect_answering(true, nullptr);
    EXPECT_EQ(agreed.result, CommandResult::Ok) << log_dump();
    EXPECT_EQ(agreed.insecure_asked.size(), 1u);
    // Asked once: the answer holds for the operations that follow, which have no one to ask.
    EXPECT_TRUE(list(adapter_->home())) << log_dump();
  }

  // Every request of the row goes through a SOCKS 5 proxy here that signs the client in with a
  // password, which it takes in the clear. Whatever the service, the user is asked about the
  // proxy before its first byte: a no sends nothing to it (a recorder stands at its address), a
  // yes reaches the service through the real proxy and holds for what follows.
  void proxy_password() {
    constexpr std::string_view kProxyPassword = "row-proxy-s3cret";
    const auto through = [&](std::uint16_t port) {
      core::options_set_int(*options_, core::OptionId::ProxyType, 2);
      core::options_set_string(*options_, core::OptionId::ProxyHost, "127.0.0.1");
      core::options_set_int(*options_, core::OptionId::ProxyPort, port);
      core::options_set_string(*options_, core::OptionId::ProxyUser, "row-proxy");
      core::options_set_string(*options_, core::OptionId::ProxyPassword, kProxyPassword);
    };
    test::FakeHttpService recorder;
    through(recorder.port());
    const auto declined = connect_answering(false, &recorder);
    EXPECT_NE(declined.result, CommandResult::Ok);
    EXPECT_EQ(recorder.connections(), 0u) << "bytes went to the proxy after a no";
    ASSERT_FALSE(declined.insecure_asked.empty()) << "the proxy went unasked" << log_dump();
    EXPECT_EQ(declined.insecure_asked.front().host, "127.0.0.1");
    EXPECT_EQ(declined.insecure_asked.front().port, recorder.port());
    EXPECT_EQ(declined.connections_when_asked, 0u) << "bytes went out before the question";
    const std::string refused = proxy_password_declined_text("127.0.0.1", recorder.port());
    EXPECT_TRUE(any_error_since(0, [&](std::string_view line) { return line == refused; }))
        << "no sentence names the proxy" << log_dump();

    test::PeerServer proxy(test::microsocks_launch("row-proxy", std::string(kProxyPassword)));
    through(proxy.port());
    const auto agreed = connect_answering(true, nullptr);
    EXPECT_EQ(agreed.result, CommandResult::Ok) << log_dump();
    ASSERT_FALSE(agreed.insecure_asked.empty());
    EXPECT_EQ(agreed.insecure_asked.front().port, proxy.port()) << "the proxy is asked first";
    // The answer holds for the operations that follow, which have no one to ask.
    EXPECT_TRUE(list(adapter_->home())) << log_dump();
    drain();
    for (const auto& line : lines_) {
      EXPECT_EQ(line.find(kProxyPassword), std::string::npos) << "the proxy password: " << line;
    }
  }

  void cycling_markers() {
    ASSERT_EQ(connect(), CommandResult::Ok) << log_dump();
    auto served = std::make_shared<std::atomic<std::size_t>>(0);
    adapter_->serve_pages([served] {
      const std::size_t k = (*served)++;
      // A, B, A, B...: the third page names the second's marker again. A client still asking
      // after a few hundred pages gets a last one, so that the row fails rather than hangs.
      if (k + 1 >= kCyclingPages) return ScriptedPage{{"last"}, std::nullopt};
      if (k % 2 == 0) return ScriptedPage{{"a-first", "a-second"}, "marker-B", 20};
      return ScriptedPage{{"b-first", "b-second"}, "marker-A", 10};
    });
    const std::size_t mark = drain();
    const auto listing = list(adapter_->paged_folder());
    EXPECT_FALSE(listing) << "a listing that went round in circles came back complete";
    EXPECT_TRUE(any_error_since(mark)) << "no sentence says why the listing failed" << log_dump();
    // The third page repeats what came before; a fourth is one more than the rule allows for a
    // service that asks for the first page twice.
    EXPECT_LE(served->load(), 4u);
  }

  void endless_listing() {
    ASSERT_EQ(connect(), CommandResult::Ok) << log_dump();
    auto served = std::make_shared<std::atomic<std::size_t>>(0);
    adapter_->serve_pages([served] {
      const std::size_t k = (*served)++;
      if (k + 1 >= kEndlessPages) return ScriptedPage{{"last"}, std::nullopt};
      ScriptedPage page{{}, fmt::format("marker-{}", k + 1), (k + 1) * 100};
      for (std::size_t i = 0; i < kEndlessPageEntries; ++i) {
        page.names.push_back(fmt::format("entry-{}-{}", k, i));
      }
      return page;
    });
    const ScopedListingBounds bounds({.entries = kEndlessEntries});
    const std::size_t mark = drain();
    const auto started = std::chrono::steady_clock::now();
    const auto listing = list(adapter_->paged_folder());
    const auto took = std::chrono::steady_clock::now() - started;
    RecordProperty("pages", static_cast<int>(served->load()));
    RecordProperty(
        "milliseconds",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_FALSE(listing) << "an endless listing came back complete";
    EXPECT_TRUE(any_error_since(mark)) << "no sentence says why the listing failed" << log_dump();
    EXPECT_LT(served->load(), kEndlessPages) << "the client followed the server to its end";
  }

  void slash_in_name() {
    const Segments home = adapter_->folder_home();
    adapter_->add_folder(home, "a/b");
    adapter_->add_file(in(home, {"a/b"}), "inner.txt", "inner");
    ASSERT_EQ(connect(), CommandResult::Ok) << log_dump();
    expect_kept_from_paths(home, "a/b", "inner.txt");
    // The folder never stands for the path .../a/b: neither for a listing nor for an upload.
    if (const auto nested = list(in(home, {"a", "b"}))) {
      EXPECT_THAT(names(*nested), Not(Contains("inner.txt")));
    }
    upload(in(home, {"a", "b"}), "up.txt", "uploaded", true);
    EXPECT_THAT(adapter_->names_in(in(home, {"a/b"})), Not(Contains("up.txt")));
    EXPECT_THAT(adapter_->names_in(in(home, {"a/b"})), Contains("inner.txt"));
  }

  void dot_dot_name() {
    const Segments home = adapter_->folder_home();
    adapter_->add_folder(home, "..");
    adapter_->add_file(in(home, {".."}), "dotdot.txt", "dotdot");
    ASSERT_EQ(connect(), CommandResult::Ok) << log_dump();
    expect_kept_from_paths(home, "..", "dotdot.txt");
  }

  void names_differing_in_case() {
    const Segments home = adapter_->home();
    // The upper-case one first: a cache that folds names keeps the first it met.
    adapter_->add_file(home, "NOTES.txt", "upper case");
    adapter_->add_file(home, "Notes.txt", "mixed");
    ASSERT_EQ(connect(), CommandResult::Ok) << log_dump();
    const auto listed = list(home);
    ASSERT_TRUE(listed) << log_dump();
    EXPECT_THAT(names(*listed), Contains("NOTES.txt"));
    EXPECT_THAT(names(*listed), Contains("Notes.txt"));
    EXPECT_EQ(download_bytes(home, "Notes.txt"), "mixed");
    EXPECT_EQ(download_bytes(home, "NOTES.txt"), "upper case");
    // A third spelling names neither: nothing is removed on a guess.
    remove(home, {"notes.txt"});
    EXPECT_EQ(adapter_->bytes_of(home, "NOTES.txt"), "upper case");
    EXPECT_EQ(adapter_->bytes_of(home, "Notes.txt"), "mixed");
  }

  void create_without_id() {
    const Segments home = adapter_->folder_home();
    ASSERT_EQ(connect(), CommandResult::Ok) << log_dump();
    adapter_->answer_create_without_id();
    const std::size_t mark = drain();
    EXPECT_NE(mkdir(in(home, {"made"})), CommandResult::Ok) << log_dump();
    EXPECT_TRUE(any_error_since(mark)) << "no sentence says the reply lacked the id";
    // The folder stands for no id: an upload into it never lands in the folder above.
    upload(in(home, {"made"}), "x.txt", "x", false);
    EXPECT_THAT(adapter_->names_in(home), Not(Contains("x.txt")));
  }

  void rename_onto_existing() {
    const Segments home = adapter_->home();
    adapter_->add_file(home, "a.txt", "alpha");
    adapter_->add_file(home, "b.txt", "bravo!!");
    ASSERT_EQ(connect(), CommandResult::Ok) << log_dump();
    const std::size_t mark = drain();
    EXPECT_NE(rename(home, "a.txt", home, "b.txt"), CommandResult::Ok);
    const std::string taken = core::server_path_format_file(path_of(home), "b.txt");
    EXPECT_TRUE(any_error_since(mark,
                                [&](std::string_view line) {
                                  return line == "b.txt already exists." ||
                                         line == taken + " already exists.";
                                }))
        << "no \"b.txt already exists.\"" << log_dump();
    EXPECT_EQ(adapter_->bytes_of(home, "b.txt"), "bravo!!");
    EXPECT_EQ(adapter_->bytes_of(home, "a.txt"), "alpha");
  }

  void rename_onto_itself() {
    const Segments home = adapter_->home();
    adapter_->add_file(home, "a.txt", "alpha");
    ASSERT_EQ(connect(), CommandResult::Ok) << log_dump();
    const std::size_t before = requests_sent();
    EXPECT_EQ(rename(home, "a.txt", home, "a.txt"), CommandResult::Ok) << log_dump();
    EXPECT_EQ(requests_sent(), before) << "a rename onto itself sent a request";
    EXPECT_EQ(adapter_->bytes_of(home, "a.txt"), "alpha");
  }

  void unauthorized_twice() {
    ASSERT_EQ(connect(), CommandResult::Ok) << log_dump();
    const std::size_t before = adapter_->renewals();
    adapter_->refuse_every_token();
    const std::size_t mark = drain();
    EXPECT_FALSE(list(adapter_->paged_folder()));
    EXPECT_EQ(adapter_->renewals() - before, 1u) << "renewals of the sign-in";
    EXPECT_TRUE(any_error_since(mark)) << "no sentence says why the listing failed" << log_dump();
  }

  void broken_download(bool too_long) {
    std::string bytes(48 * 1024, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + 3) % 251);
    const Segments home = adapter_->home();
    adapter_->add_file(home, "blob.bin", bytes);
    ASSERT_EQ(connect(), CommandResult::Ok) << log_dump();
    // The size the listing shows is the one the queue hands the download.
    const auto listed = list(home);
    ASSERT_TRUE(listed) << log_dump();
    std::optional<std::uint64_t> size;
    for (const auto& entry : listed->entries) {
      if (entry.name == "blob.bin") size = entry.size;
    }
    // A body longer than the file is told apart by the size alone (a service that names none
    // writes the case as not applicable); one cut short breaks off under its own length.
    if (too_long) {
      ASSERT_EQ(size, bytes.size()) << "the listing's size of the file";
    }
    const ContentRoute route = adapter_->content_route(home, "blob.bin");
    ASSERT_NE(route.server, nullptr);
    route.server->edit_responses(
        route.method, route.prefix, [too_long](test::FakeResponse& response) {
          // Only a file's bytes: the metadata the same path may answer with stays whole.
          if (response.status / 100 != 2 || answers_metadata(response)) return;
          const std::uint64_t full =
              response.generated_size ? *response.generated_size : response.body.size();
          if (too_long) {
            // The file's bytes and more, chunked: nothing states a size but the file's own. (A
            // length that names the larger size would be a file changed since it was listed.)
            if (response.generated_size) {
              *response.generated_size += 4096;
            } else {
              response.body.append(4096, 'x');
            }
            response.content_length.reset();
            response.chunked = true;
            return;
          }
          // Half the bytes, then the connection ends under a length that announced them all.
          if (full < 2) return;
          if (response.generated_size) {
            *response.generated_size = full / 2;
          } else {
            response.body.resize(full / 2);
          }
          response.content_length = full;
          response.chunked = false;
          response.no_length = false;
          response.close = true;
        });
    const auto local = scratch_.path() / "copy" / "blob.bin";
    test::write_file(local, "the local copy from before");
    EXPECT_NE(download(home, "blob.bin", local, size), CommandResult::Ok) << log_dump();
    const std::string kept = test::read_file(local);
    EXPECT_TRUE(kept == "the local copy from before")
        << "the download replaced the local copy with " << kept.size() << " bytes";
    std::vector<std::string> left;
    for (const auto& item : std::filesystem::directory_iterator(local.parent_path())) {
      left.push_back(item.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"blob.bin"}) << "a part file was left behind";
  }

  void resume_onto_other_file() {
    std::string bytes(48 * 1024, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + 3) % 251);
    const Segments home = adapter_->home();
    adapter_->add_file(home, "blob.bin", bytes);
    ASSERT_EQ(connect(), CommandResult::Ok) << log_dump();
    // Files of the name that this download did not leave (they carry no mark of it): one
    // shorter than the bytes compared before a resumed file's end, and one longer.
    for (const std::size_t length : {std::size_t{12}, std::size_t{20000}}) {
      SCOPED_TRACE(fmt::format("a local file of {} bytes", length));
      const auto local = scratch_.path() / fmt::format("resumed-{}", length) / "blob.bin";
      test::write_file(local, std::string(length, 'u'));
      const std::size_t mark = drain();
      EXPECT_EQ(transfer(false, local, home, "blob.bin", false, bytes.size(), true),
                CommandResult::Ok)
          << log_dump();
      const std::string got = test::read_file(local);
      EXPECT_TRUE(got == bytes) << "the local file holds " << got.size() << " bytes"
                                << (got.starts_with(std::string(length, 'u')) ? ", appended" : "")
                                << log_dump();
      drain();
      const std::string why = "so the whole file is downloaded again beside it";
      EXPECT_TRUE(std::any_of(lines_.begin() + static_cast<std::ptrdiff_t>(mark), lines_.end(),
                              [&](const std::string& line) {
                                return line.starts_with(local.string()) &&
                                       line.find(why) != std::string::npos;
                              }))
          << "no line says why the file is downloaded whole" << log_dump();
      std::vector<std::string> left;
      for (const auto& item : std::filesystem::directory_iterator(local.parent_path())) {
        left.push_back(item.path().filename().string());
      }
      EXPECT_EQ(left, std::vector<std::string>{"blob.bin"}) << "a part file was left behind";
    }
  }

  void upload_failed() {
    const Segments home = adapter_->home();
    ASSERT_EQ(connect(), CommandResult::Ok) << log_dump();
    {
      SCOPED_TRACE("a local file that is gone");
      const std::size_t mark = drain();
      const auto gone = scratch_.path() / "gone" / "gone.txt";
      EXPECT_NE(transfer(true, gone, home, "gone.txt", false, 4), CommandResult::Ok);
      expect_closed_as_failed(mark);
    }
    {
      // Its size says 0 and it reads some thousands of bytes: sent as its size, it would be
      // stored empty and reported complete.
      SCOPED_TRACE("a local file that reads more than its size");
      const std::size_t mark = drain();
      EXPECT_NE(transfer(true, "/proc/cpuinfo", home, "cpuinfo", false, 0), CommandResult::Ok);
      expect_closed_as_failed(mark);
      EXPECT_TRUE(any_error_since(mark, [](std::string_view line) {
        return line.find("its size isn't known before it is read") != std::string_view::npos;
      })) << log_dump();
      EXPECT_EQ(adapter_->bytes_of(home, "cpuinfo"), std::nullopt);
    }
    const bool renews =
        std::none_of(entry_.not_applicable.begin(), entry_.not_applicable.end(),
                     [](const auto& item) { return item.first == Case::UnauthorizedTwice; });
    if (!renews) return;
    SCOPED_TRACE("an upload the server refuses");
    adapter_->refuse_every_token();
    const std::size_t mark = drain();
    EXPECT_NE(upload(home, "refused.txt", "refused", false), CommandResult::Ok);
    expect_closed_as_failed(mark);
    EXPECT_EQ(adapter_->bytes_of(home, "refused.txt"), std::nullopt);
  }

  // An upload two levels below a folder in which the server makes no folder: the level the
  // server refuses is said once, with the server's words, as that folder's, and reported refused
  // (so that the session fails the uploads lined up into it untried); nothing is made. Two levels
  // below a folder that takes them, both are made and the file lands; so they are for a folder
  // upload's files into a folder the session found absent, whose empty listing tells that no
  // name is taken, not that the folder is there.
  void refused_folder() {
    const Segments home = adapter_->folder_home();
    Segments locked = home;
    locked.push_back("locked");
    adapter_->add_folder(home, "locked");
    adapter_->refuse_folders_in(locked);
    Segments up = locked;
    up.push_back("up");
    Segments sub = up;
    sub.push_back("sub");
    ASSERT_EQ(connect(), CommandResult::Ok) << log_dump();
    const Segments made = in(home, {"made", "sub"});
    EXPECT_EQ(upload(made, "b.txt", "beta", true), CommandResult::Ok) << log_dump();
    EXPECT_EQ(adapter_->bytes_of(made, "b.txt"), "beta") << log_dump();
    const Segments walked = in(home, {"walked", "sub"});
    for (const char* name : {"c.txt", "d.txt"}) {
      const auto local = scratch_.path() / "up" / name;
      test::write_file(local, name);
      auto request = transfer_request(true, local, walked, name, true, std::strlen(name), false,
                                      std::vector<DirEntry>{});
      // The first as the session sends it into the folder it found absent, the next once that
      // one has landed.
      request.listed_folder_absent = std::string_view(name) == "c.txt";
      EXPECT_EQ(run(adapter_->backend().transfer(ctx(), request)), CommandResult::Ok)
          << name << log_dump();
      EXPECT_EQ(adapter_->bytes_of(walked, name), name) << log_dump();
    }
    const std::size_t mark = drain();
    const std::size_t refused_mark = refused_.size();
    EXPECT_NE(upload(sub, "a.txt", "alpha", true), CommandResult::Ok);
    expect_closed_as_failed(mark);
    const std::string said =
        fmt::format("Could not create folder {}: ", core::server_path_display(path_of(up)));
    std::vector<std::string> errors;
    for (std::size_t i = mark; i < lines_.size(); ++i) {
      if (errors_[i] && lines_[i] != "Transfer failed") errors.push_back(lines_[i]);
    }
    ASSERT_EQ(errors.size(), 1u) << "the refusal is not said once, as the folder's" << log_dump();
    EXPECT_TRUE(errors[0].starts_with(said)) << log_dump();
    // The server's answer: its words, or where the service reads none from its error reply
    // (an XML document), its status.
    EXPECT_TRUE(errors[0].find("Permission denied") != std::string::npos ||
                errors[0].find("403") != std::string::npos)
        << "the server's answer is left out" << log_dump();
    EXPECT_EQ(std::vector<core::ServerPath>(refused_.begin() + refused_mark, refused_.end()),
              std::vector<core::ServerPath>{path_of(up)})
        << log_dump();
    EXPECT_EQ(adapter_->names_in(locked), std::vector<std::string>{}) << "a folder was made";
  }

  // A download and an upload under a low speed limit, each cancelled while its first block
  // waits on the limit. The limiter is put in debt first, so that the wait lasts seconds: the
  // transfer ends Cancelled before the limit would have let its block go (measured against what
  // the limiter still wanted when the cancel came, so that a busy machine does not fail it).
  // The download resumes its own partial, which the cancel leaves as it was and a later
  // download completes; the upload leaves no complete file.
  void cancelled_on_the_limit() {
    const std::string bytes = test::seeded_bytes(48 * 1024, 11);
    const Segments home = adapter_->home();
    adapter_->add_file(home, "slow.bin", bytes);
    ASSERT_EQ(connect(), CommandResult::Ok) << log_dump();
    limiter_ = std::make_shared<SpeedLimiter>(options_);
    {
      SCOPED_TRACE("a download");
      const auto local = scratch_.path() / "limited" / "slow.bin";
      const std::string partial = bytes.substr(0, 16 * 1024);
      test::write_partial_download(local, partial);
      cancel_on_the_limit(SpeedDirection::Inbound, transfer_request(false, local, home, "slow.bin",
                                                                    false, bytes.size(), true));
      EXPECT_TRUE(test::read_file(local) == partial)
          << "the partial holds " << std::filesystem::file_size(local) << " bytes after the cancel";
      std::vector<std::string> left;
      for (const auto& item : std::filesystem::directory_iterator(local.parent_path())) {
        left.push_back(item.path().filename().string());
      }
      EXPECT_EQ(left, std::vector<std::string>{"slow.bin"}) << "a part file was left behind";
      core::options_set_int(*options_, core::OptionId::EnableSpeedLimits, 0);
      ASSERT_EQ(transfer(false, local, home, "slow.bin", false, bytes.size(), true),
                CommandResult::Ok)
          << log_dump();
      EXPECT_TRUE(test::read_file(local) == bytes) << "the resumed download" << log_dump();
    }
    const bool uploads =
        std::none_of(entry_.not_applicable.begin(), entry_.not_applicable.end(),
                     [](const auto& item) { return item.first == Case::UploadFailed; });
    if (!uploads) return;
    SCOPED_TRACE("an upload");
    // Bytes of their own: a service that finds content it holds already sends none.
    const std::string sent = test::seeded_bytes(bytes.size(), 12);
    const auto source = scratch_.path() / "up" / "slow-up.bin";
    test::write_file(source, sent);
    cancel_on_the_limit(SpeedDirection::Outbound,
                        transfer_request(true, source, home, "slow-up.bin", false, sent.size()));
    // What is left of it is the service's to clean up, or to keep for the next upload of the
    // name: never the file, complete.
    EXPECT_FALSE(adapter_->bytes_of(home, "slow-up.bin") == sent) << "the cancelled upload went on";
  }

  // Runs the transfer under a low limit in `direction` whose bucket is some seconds in debt,
  // cancels it once its block waits on the limiter (whose bucket only a wait's checks refill)
  // and expects it to end Cancelled before that wait could have ended.
  void cancel_on_the_limit(SpeedDirection direction, TransferRequest request) {
    constexpr std::int64_t kRate = 4;  // KiB/s
    constexpr double kRateBytes = kRate * 1024.0;
    constexpr double kDebtSeconds = 12;
    core::options_set_int(*options_, core::OptionId::EnableSpeedLimits, 1);
    core::options_set_int(*options_,
                          direction == SpeedDirection::Inbound ? core::OptionId::SpeedlimitInbound
                                                               : core::OptionId::SpeedlimitOutbound,
                          kRate);
    // The limiter lets a block go once its bucket holds a second's worth, and then takes the
    // whole block: one of a second's worth and the debt leaves the bucket that deep in debt.
    run(speed_limit_wait(*limiter_, static_cast<std::uint64_t>(kRateBytes * (kDebtSeconds + 1)),
                         direction));
    const double spent = limiter_->tokens(direction);
    const CommandContext command = ctx();
    auto done = asio::co_spawn(*runtime_.handle()->make_strand(),
                               adapter_->backend().transfer(command, request), asio::use_future);
    // The transfer's block reaches the limiter when its first check refills the bucket a little.
    const auto reach_bound = std::chrono::steady_clock::now() + 30s;
    bool ended_first = false;
    while (limiter_->tokens(direction) == spent) {
      ended_first = done.wait_for(2ms) == std::future_status::ready;
      if (ended_first || std::chrono::steady_clock::now() > reach_bound) break;
    }
    // What the block still waits for: the bucket's debt at the rate.
    const auto waits = std::chrono::duration<double>(-limiter_->tokens(direction) / kRateBytes);
    const auto cancelled = std::chrono::steady_clock::now();
    cancel_->raise();
    const bool ended_in_time = done.wait_for(waits) == std::future_status::ready;
    if (!ended_in_time && done.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the cancelled transfer did not end";
      std::abort();
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - cancelled);
    const CommandResult result = done.get();
    ASSERT_FALSE(ended_first) << "the transfer ended (" << command_result_name(result)
                              << ") without waiting on the speed limit" << log_dump();
    ASSERT_NE(limiter_->tokens(direction), spent)
        << "the transfer never reached the speed limit" << log_dump();
    EXPECT_TRUE(ended_in_time) << "the cancel waited out the speed limit: the transfer ended "
                               << took.count() << " ms after it, the limit let the block go after "
                               << static_cast<int>(waits.count() * 1000) << " ms";
    EXPECT_EQ(result, CommandResult::Cancelled) << log_dump();
    RecordProperty(direction == SpeedDirection::Inbound ? "download_cancel_ms" : "upload_cancel_ms",
                   static_cast<int>(took.count()));
  }

  // A folder upload into a folder the session has just listed: each file carries what that
  // listing holds under its name (nothing, for new names), so no file asks the server what the
  // listing told: none sends a request of the listing again, and each sends as many as the
  // next. A folder the listing shows at a name is refused on its word, before any request.
  void uploads_into_listed_folder() {
    const Segments home = adapter_->home();
    for (int i = 0; i < 5; ++i) adapter_->add_file(home, fmt::format("old-{}.txt", i), "old");
    ASSERT_EQ(connect(), CommandResult::Ok) << log_dump();
    const auto before_listing = sent_mark();
    ASSERT_TRUE(list(home)) << log_dump();
    // A service that holds its whole tree from the sign-in on lists with no request.
    std::set<std::string> listing;
    for (const auto& request : sent_since(before_listing)) listing.insert(request_key(request));

    constexpr int kFiles = 4;
    std::vector<std::size_t> per_file;
    for (int i = 0; i < kFiles; ++i) {
      SCOPED_TRACE(fmt::format("file {}", i));
      const auto mark = sent_mark();
      ASSERT_EQ(upload_listed(home, fmt::format("new-{}.txt", i), "new", {}), CommandResult::Ok)
          << log_dump();
      const auto sent = sent_since(mark);
      per_file.push_back(sent.size());
      for (const auto& request : sent) {
        EXPECT_FALSE(listing.contains(request_key(request)))
            << "the upload listed the folder again: " << request.method << " " << request.target;
      }
    }
    // The first upload may learn what every later one takes as known (a folder's id, a session).
    for (int i = 2; i < kFiles; ++i) EXPECT_EQ(per_file[i], per_file[1]) << "file " << i;

    DirEntry folder;
    folder.name = "shown";
    folder.is_dir = true;
    const auto mark = sent_mark();
    const std::size_t log_mark = drain();
    if (upload_listed(home, "shown", "x", {folder}) != CommandResult::Ok) {
      EXPECT_TRUE(sent_since(mark).empty()) << "the refusal asked the server";
      EXPECT_TRUE(any_error_since(log_mark)) << log_dump();
    }
  }

  // A listing's reply of no JSON value at all (nothing, white space, a lone byte-order mark)
  // under a 200 is no listing of nothing: it fails with its sentence. The fakes serve the
  // folder's own reply, made empty wherever it names the file put there to find it.
  void empty_reply_body() {
    const Segments home = adapter_->home();
    const std::string marker = "only-in-this-listing";
    adapter_->add_file(home, marker, "x");
    ASSERT_EQ(connect(), CommandResult::Ok) << log_dump();
    struct Shared {
      std::mutex mutex;
      std::string body;
      std::size_t emptied = 0;
    };
    auto shared = std::make_shared<Shared>();
    for (test::FakeHttpService* server : adapter_->servers) {
      server->edit_responses("*", "/", [shared, marker](test::FakeResponse& response) {
        if (response.body.find(marker) == std::string::npos) return;
        const std::lock_guard lock(shared->mutex);
        response.body = shared->body;
        response.content_length.reset();
        ++shared->emptied;
      });
    }
    for (const std::string_view body : {"", " \r\n\t", "\xEF\xBB\xBF"}) {
      SCOPED_TRACE(::testing::PrintToString(std::string(body)));
      {
        const std::lock_guard lock(shared->mutex);
        shared->body = body;
        shared->emptied = 0;
      }
      const std::size_t mark = drain();
      const auto listing = list(home);
      EXPECT_FALSE(listing) << "an empty reply listed " << listing->entries.size() << " entries";
      EXPECT_TRUE(any_error_since(mark)) << "no sentence says why the listing failed" << log_dump();
      const std::lock_guard lock(shared->mutex);
      ASSERT_GT(shared->emptied, 0u) << "no reply of the listing named its file" << log_dump();
    }
  }

  void transfer_completed() {
    const Segments home = adapter_->home();
    adapter_->add_file(home, "got.txt", "got");
    ASSERT_EQ(connect(), CommandResult::Ok) << log_dump();
    {
      SCOPED_TRACE("an upload");
      const std::size_t mark = drain();
      ASSERT_EQ(upload(home, "done.txt", "done", false), CommandResult::Ok) << log_dump();
      expect_closed_as_complete(mark);
    }
    SCOPED_TRACE("a download");
    const std::size_t mark = drain();
    EXPECT_EQ(download_bytes(home, "got.txt"), "got") << log_dump();
    expect_closed_as_complete(mark);
  }

  void scheme_in_capitals() {
    const Segments home = adapter_->home();
    adapter_->add_file(home, "got.txt", "got");
    ASSERT_TRUE(adapter_->spell_schemes_in_capitals())
        << "the row's addresses name no scheme: say why the case cannot apply";
    ASSERT_EQ(connect(), CommandResult::Ok) << log_dump();
    const auto listing = list(home);
    ASSERT_TRUE(listing) << log_dump();
    EXPECT_THAT(names(*listing), Contains("got.txt"));
    EXPECT_EQ(download_bytes(home, "got.txt"), "got") << log_dump();
  }

  void busy_server() {
    const Segments home = adapter_->home();
    const Segments folders = adapter_->folder_home();
    adapter_->add_file(home, "a.txt", "alpha");
    adapter_->add_folder(folders, "empty");
    // Every reply of every server is a 503 while the flag is up: whatever the operation asks, the
    // server stays busy through every retry.
    auto busy = std::make_shared<std::atomic<bool>>(false);
    for (auto* server : adapter_->servers) {
      server->edit_responses("*", "/", [busy](test::FakeResponse& response) {
        if (busy->load()) response = test::FakeResponse::text(503, "");
      });
    }
    const std::pair<std::string_view, std::function<CommandResult()>> operations[] = {
        {"list",
         [&] {
           const auto listed = list(home);
           return listed ? CommandResult::Ok : listed.error();
         }},
        {"mkdir", [&] { return mkdir(in(folders, {"made"})); }},
        {"upload", [&] { return upload(home, "up.txt", "uploaded", false); }},
        {"download",
         [&] { return download(home, "a.txt", scratch_.path() / "busy" / "a.txt", 5); }},
        {"rename", [&] { return rename(home, "a.txt", home, "b.txt"); }},
        {"delete", [&] { return remove(home, {"a.txt"}); }},
        {"rmdir", [&] { return rmdir(folders, "empty"); }},
    };
    for (const auto& [name, operation] : operations) {
      SCOPED_TRACE(fmt::format("a busy server during the {}", name));
      busy->store(false);
      ASSERT_EQ(connect(), CommandResult::Ok) << log_dump();
      ASSERT_TRUE(list(home)) << log_dump();
      busy->store(true);
      const std::size_t before = requests_sent();
      const CommandResult result = operation();
      if (requests_sent() == before) {
        // Refused before anything was sent (a service that only reads): nothing timed out, and
        // the connection stays.
        EXPECT_NE(result, CommandResult::TimedOut);
        EXPECT_TRUE(adapter_->backend().is_connected());
        continue;
      }
      // A step that looks an item up first (item_at) goes on without one, and finds the
      // connection gone.
      EXPECT_THAT(result, AnyOf(CommandResult::TimedOut, CommandResult::NotConnected))
          << log_dump();
      EXPECT_FALSE(adapter_->backend().is_connected()) << "the busy connection was kept";
    }
  }

  Adapter& adapter() { return *adapter_; }
  const AdapterEntry& entry() const { return entry_; }

  // --- Checks -----------------------------------------------------------------------------

  // `folder` holds a folder whose name cannot be one path segment, holding `inner`: the listing
  // drops it (and says so once), or shows it under a name of the service's own that stands for
  // the folder itself and is acted on by its id.
  void expect_kept_from_paths(const Segments& folder, const std::string& name,
                              const std::string& inner) {
    const std::size_t mark = drain();
    const auto listed = list(folder);
    ASSERT_TRUE(listed) << log_dump();
    std::vector<std::string> shown = names(*listed);
    EXPECT_THAT(shown, Not(Contains(name)));
    // What is left once the items of usable names are set aside.
    for (const auto& held : adapter_->names_in(folder)) {
      if (held != name) std::erase(shown, held);
    }
    if (shown.empty()) {
      const std::string dropped =
          fmt::format("Skipped 1 entry whose names cannot be used, such as \"{}\".", name);
      EXPECT_TRUE(any_error_since(mark, [&](std::string_view line) { return line == dropped; }))
          << "no \"" << dropped << "\"" << log_dump();
      return;
    }
    ASSERT_EQ(shown.size(), 1u) << "the folder is shown more than once";
    const auto inside = list(in(folder, {shown.front()}));
    ASSERT_TRUE(inside) << "the folder shown as " << shown.front() << log_dump();
    EXPECT_THAT(names(*inside), Contains(inner));
  }

  // The transfer logged since `mark` ends with one "Transfer failed", an error, after the
  // sentence that says why.
  void expect_closed_as_failed(std::size_t mark) {
    drain();
    const auto from = lines_.begin() + static_cast<std::ptrdiff_t>(mark);
    EXPECT_EQ(std::count(from, lines_.end(), "Transfer failed"), 1) << log_dump();
    ASSERT_GT(lines_.size(), mark + 1) << "no sentence says why the upload failed" << log_dump();
    EXPECT_EQ(lines_.back(), "Transfer failed") << log_dump();
    EXPECT_TRUE(errors_.back()) << "\"Transfer failed\" is not an error line";
    EXPECT_TRUE(
        any_error_since(mark, [](std::string_view line) { return line != "Transfer failed"; }))
        << "no sentence says why the upload failed" << log_dump();
  }

  // The transfer logged since `mark` ends with its one closing line, "Transfer complete" and
  // what the service adds to it, and says no error.
  void expect_closed_as_complete(std::size_t mark) {
    drain();
    const auto from = lines_.begin() + static_cast<std::ptrdiff_t>(mark);
    const auto closing = [](const std::string& line) {
      return line.starts_with("Transfer complete");
    };
    EXPECT_EQ(std::count_if(from, lines_.end(), closing), 1) << log_dump();
    ASSERT_GT(lines_.size(), mark) << log_dump();
    EXPECT_TRUE(closing(lines_.back())) << "the closing line is not the last" << log_dump();
    EXPECT_FALSE(any_error_since(mark)) << log_dump();
  }

  static Segments in(Segments base, std::initializer_list<std::string> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  }

  // The row's log so far, one line each, for a failure's message.
  std::string log_dump() {
    drain();
    std::string out = "\nThe row's log:";
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      // A long log keeps its beginning and its end.
      if (i == 20 && lines_.size() > 60) {
        out += fmt::format("\n  ... {} lines ...", lines_.size() - 60);
        i = lines_.size() - 40;
      }
      out += fmt::format("\n  {} {}", errors_[i] ? "E" : "-", lines_[i]);
    }
    return out;
  }

  static std::vector<std::string> names(const DirListing& listing) {
    std::vector<std::string> out;
    for (const auto& entry : listing.entries) out.push_back(entry.name);
    return out;
  }

  std::size_t requests_sent() const {
    std::size_t total = 0;
    for (const auto* server : adapter_->servers) total += server->request_count();
    return total;
  }

  // Whether an error line logged after `mark` passes the test (any error line without one).
  bool any_error_since(std::size_t mark,
                       const std::function<bool(std::string_view)>& test = nullptr) {
    drain();
    for (std::size_t i = mark; i < lines_.size(); ++i) {
      if (errors_[i] && (!test || test(lines_[i]))) return true;
    }
    return false;
  }

  // --- Operations -------------------------------------------------------------------------

  CommandContext ctx() {
    CommandContext out = context();
    out.blocking = runtime_.handle()->blocking;
    out.trust_store = trust_;
    out.speed_limiter = limiter_;
    return out;
  }
  // A protocol with a plain form asks about its server wherever it is: the row's user agrees
  // for the run, as the window's question lets them, and every later operation goes unasked.
  CommandResult connect() {
    if (entry_.plain_http_form) return connect_answering(true, nullptr).result;
    return run(adapter_->backend().connect(ctx(), adapter_->site, adapter_->credentials));
  }
  ListResult list(const Segments& folder) {
    return run(adapter_->backend().list(ctx(), path_of(folder), "", false, false, false));
  }
  CommandResult mkdir(const Segments& folder) {
    return run(adapter_->backend().mkdir(ctx(), path_of(folder)));
  }
  CommandResult rmdir(const Segments& parent, const std::string& name) {
    return run(adapter_->backend().rmdir(ctx(), path_of(parent), name));
  }
  CommandResult remove(const Segments& folder, const std::vector<std::string>& files) {
    return run(adapter_->backend().delete_files(ctx(), path_of(folder), files));
  }
  CommandResult rename(const Segments& from, const std::string& from_name, const Segments& to,
                       const std::string& to_name) {
    return run(adapter_->backend().rename(ctx(), path_of(from), from_name, path_of(to), to_name));
  }
  static TransferRequest transfer_request(
      bool upload, const std::filesystem::path& local, const Segments& folder,
      const std::string& name, bool make_dirs, std::optional<std::uint64_t> size,
      bool resume = false, std::optional<std::vector<DirEntry>> listed_namesakes = std::nullopt) {
    TransferRequest request;
    request.listed_namesakes = std::move(listed_namesakes);
    request.local_path = local.string();
    request.remote_dir = path_of(folder);
    request.remote_name = name;
    request.size = size;
    request.settings.upload = upload;
    request.settings.make_remote_dir = make_dirs;
    request.settings.transfer_type = TransferType::Binary;
    request.settings.resume = resume;
    request.partial_mark = test::kDownloadMark;
    return request;
  }
  CommandResult transfer(bool upload, const std::filesystem::path& local, const Segments& folder,
                         const std::string& name, bool make_dirs, std::optional<std::uint64_t> size,
                         bool resume = false,
                         std::optional<std::vector<DirEntry>> listed_namesakes = std::nullopt) {
    return run(adapter_->backend().transfer(
        ctx(), transfer_request(upload, local, folder, name, make_dirs, size, resume,
                                std::move(listed_namesakes))));
  }
  CommandResult upload(const Segments& folder, const std::string& name, const std::string& bytes,
                       bool make_dirs) {
    const auto local = scratch_.path() / "up" / name;
    test::write_file(local, bytes);
    return transfer(true, local, folder, name, make_dirs, bytes.size());
  }
  // An upload as the queue sends it after the session listed the folder: with what the
  // listing holds under the name, the folder made where it is missing.
  CommandResult upload_listed(const Segments& folder, const std::string& name,
                              const std::string& bytes, std::vector<DirEntry> namesakes) {
    const auto local = scratch_.path() / "up" / name;
    test::write_file(local, bytes);
    return transfer(true, local, folder, name, true, bytes.size(), false, std::move(namesakes));
  }
  // How many requests each server of the row has seen; the requests since such a mark.
  std::vector<std::size_t> sent_mark() const {
    std::vector<std::size_t> mark;
    for (const auto* server : adapter_->servers) mark.push_back(server->request_count());
    return mark;
  }
  std::vector<test::RecordedRequest> sent_since(const std::vector<std::size_t>& mark) const {
    std::vector<test::RecordedRequest> out;
    for (std::size_t i = 0; i < adapter_->servers.size(); ++i) {
      auto requests = adapter_->servers[i]->requests();
      for (std::size_t k = i < mark.size() ? mark[i] : 0; k < requests.size(); ++k) {
        out.push_back(std::move(requests[k]));
      }
    }
    return out;
  }
  static std::string request_key(const test::RecordedRequest& request) {
    return request.method + " " + request.target + "\n" + request.body;
  }
  CommandResult download(const Segments& folder, const std::string& name,
                         const std::filesystem::path& local, std::optional<std::uint64_t> size) {
    return transfer(false, local, folder, name, false, size);
  }
  // The bytes a download of the file gives; a text naming the failure when it fails.
  std::string download_bytes(const Segments& folder, const std::string& name) {
    const auto local = scratch_.path() / fmt::format("down-{}", ++downloads_) / name;
    const auto result = download(folder, name, local, std::nullopt);
    if (result != CommandResult::Ok) {
      return fmt::format("(download failed: {})", command_result_name(result));
    }
    return test::read_file(local);
  }

  struct Answered {
    CommandResult result = CommandResult::Failed;
    std::vector<InsecureConnectionPrompt> insecure_asked;
    std::size_t connections_when_asked = 0;
  };
  // Connects with the window's prompt channel open: the insecure-connection question is
  // answered `proceed`, a password prompt is declined.
  Answered connect_answering(bool proceed, const test::FakeHttpService* recorder) {
    auto [answer_tx, answer_rx] = make_channel<PromptAnswerPair>();
    CommandContext with_prompts = ctx();
    with_prompts.prompt_lock = std::make_shared<PromptLock>();
    with_prompts.prompt_lock->answers = std::move(answer_rx);
    auto done = asio::co_spawn(
        *runtime_.handle()->make_strand(),
        adapter_->backend().connect(with_prompts, adapter_->site, adapter_->credentials),
        asio::use_future);
    Answered out;
    for (;;) {
      const bool finished = done.wait_for(5ms) == std::future_status::ready;
      std::vector<EngineEventPair> pairs;
      events_rx_.drain(pairs);
      for (auto& [id, event] : pairs) {
        if (auto* log = std::get_if<LogMessage>(&event)) {
          keep(*log);
          continue;
        }
        auto* prompt = std::get_if<PromptEvent>(&event);
        if (prompt == nullptr) continue;
        if (auto* insecure = std::get_if<InsecureConnectionPrompt>(&prompt->prompt)) {
          if (out.insecure_asked.empty() && recorder != nullptr) {
            out.connections_when_asked = recorder->connections();
          }
          out.insecure_asked.push_back(*insecure);
          EXPECT_TRUE(answer_tx.send({prompt->request_id, InsecureConnectionAnswer{proceed}}));
        } else {
          PasswordAnswer declined;
          declined.declined = true;
          EXPECT_TRUE(answer_tx.send({prompt->request_id, declined}));
        }
      }
      if (finished) break;
    }
    out.result = done.get();
    return out;
  }

  // Takes the events sent so far; gives how many log lines the row has now.
  std::size_t drain() {
    std::vector<EngineEventPair> pairs;
    events_rx_.drain(pairs);
    for (auto& [id, event] : pairs) {
      if (auto* log = std::get_if<LogMessage>(&event)) keep(*log);
      if (auto* refused = std::get_if<FolderRefused>(&event)) refused_.push_back(refused->folder);
    }
    return lines_.size();
  }
  void keep(const LogMessage& log) {
    lines_.push_back(log.text);
    errors_.push_back(log.kind == core::LogKind::Error);
  }

  AdapterEntry entry_;
  Case case_;
  std::unique_ptr<Adapter> adapter_;
  std::shared_ptr<ManualCloudClock> clock_;
  std::optional<ScopedCloudClock> scoped_clock_;
  std::shared_ptr<storage::TrustStore> trust_;
  SpeedLimiterPtr limiter_;  // the transfers' speed limiter, where a row limits them
  test::TempDir scratch_;
  Lab lab_;
  std::vector<std::string> lines_;
  std::vector<bool> errors_;
  std::vector<core::ServerPath> refused_;  // the folders the row's operations reported refused
  int downloads_ = 0;
};

}  // namespace

std::string_view case_name(Case c) { return kCaseNames[static_cast<std::size_t>(c)]; }

void Adapter::aim_at(const PlainAddress&) { ADD_FAILURE() << "the adapter has no aim_at"; }
void Adapter::serve_pages(PageSource) { ADD_FAILURE() << "the adapter has no serve_pages"; }
void Adapter::answer_create_without_id() {
  ADD_FAILURE() << "the adapter has no answer_create_without_id";
}
void Adapter::refuse_folders_in(const Segments&) {
  ADD_FAILURE() << "the adapter has no refuse_folders_in";
}
void Adapter::refuse_every_token() { ADD_FAILURE() << "the adapter has no refuse_every_token"; }
std::size_t Adapter::renewals() {
  ADD_FAILURE() << "the adapter has no renewals";
  return 0;
}
ContentRoute Adapter::content_route(const Segments&, const std::string&) {
  ADD_FAILURE() << "the adapter has no content_route";
  return {};
}

bool Adapter::spell_schemes_in_capitals() { return capitalise_scheme(site.host); }

bool capitalise_scheme(std::string& address) {
  const auto end = address.find("://");
  if (end == std::string::npos) return false;
  for (std::size_t i = 0; i < end; ++i) {
    address[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(address[i])));
  }
  return true;
}

bool register_adapter(AdapterEntry entry) {
  adapter_table().push_back(entry);
  for (const Case c : kAllCases) {
    const bool excused = std::any_of(entry.not_applicable.begin(), entry.not_applicable.end(),
                                     [c](const auto& item) { return item.first == c; });
    if (excused) continue;
    // A fault not mended yet runs only when asked for (gtest's disabled tests), and every run
    // counts it.
    const bool open_fault = std::any_of(entry.open_faults.begin(), entry.open_faults.end(),
                                        [c](const auto& item) { return item.first == c; });
    const std::string name =
        fmt::format("{}{}/{}", open_fault ? "DISABLED_" : "", entry.service, case_name(c));
    ::testing::RegisterTest(
        "Conformance", name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
        [entry, c]() -> ::testing::Test* { return new ConformanceRow(entry, c); });
  }
  return true;
}

const std::vector<AdapterEntry>& registered_adapters() { return adapter_table(); }

std::vector<std::string> full_page(const ScriptedPage& page, std::size_t size) {
  std::vector<std::string> names = page.names;
  if (page.next && !page.names.empty()) {
    for (std::size_t i = names.size(); i < size; ++i) {
      names.push_back(fmt::format("{}-{}", page.names.front(), i));
    }
  }
  return names;
}

std::size_t requests_to(const test::FakeHttpService& server, std::string_view method,
                        std::string_view path) {
  std::size_t count = 0;
  for (const auto& request : server.requests()) {
    if (request.method == method && request.path == path) ++count;
  }
  return count;
}

const std::vector<PeerRows>& peer_row_services() {
  static const std::vector<PeerRows> peer_rows = {
      {core::kProtocolHttpIndex, "Apache's own index pages"},
  };
  return peer_rows;
}

// The services of the cloud table that have no adapter yet, each with its reason.
const std::vector<LeftOut>& left_out_services() {
  static const std::vector<LeftOut> left_out = {};
  return left_out;
}

}  // namespace quillon::engine::cloud::conformance
