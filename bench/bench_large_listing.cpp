// The memory of a very large listing: a Box folder of 2,000,000 entries (the most a listing
// takes), its pages of 1,000 made by a fake in a process of its own, listed once through the
// backend. It prints the listing's seconds, the peak resident size, the resident size while the
// listing is held (by the pane and by the session's cache) and what the process still holds once
// both dropped it, the site still connected, so that it runs under /usr/bin/time -v as it is:
//
//   BENCH_LISTING_NAME_LENGTH=250 /usr/bin/time -v build/bench/bench_large_listing
//
// BENCH_LISTING_ENTRIES sets the folder's size (one more than the most makes the listing fail,
// and the figure is what the process holds after the failure), BENCH_LISTING_NAME_LENGTH the
// length of every name (at least 16 bytes; 40 by default).
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "drive_bench.hpp"
#include "engine/cloud/box/backend.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/listing_cache.hpp"
#include "support/resident_memory.hpp"

namespace {

using namespace quillon;
using namespace quillon::bench;

constexpr std::size_t kPage = 1'000;

std::size_t setting(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  return text ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : fallback;
}

// One page of the folder, written out by hand: 2,000 pages of nlohmann's trees would keep the
// fake busier than the client.
std::string page(std::size_t index, std::size_t entries, std::size_t name_length) {
  std::string out = R"({"entries":[)";
  const std::size_t end = std::min(entries, (index + 1) * kPage);
  for (std::size_t i = index * kPage; i < end; ++i) {
    if (i > index * kPage) out += ',';
    std::string name = fmt::format("report {:09}", i);
    name.append(name_length - std::min(name_length - 4, name.size()) - 4, 'x');
    name += ".pdf";
    out += fmt::format(
        R"({{"type":"file","id":"{}","name":"{}","size":{},"modified_at":"2024-05-01T12:00:00Z",)"
        R"("content_modified_at":"2024-05-01T12:00:00Z","item_status":"active"}})",
        100000 + i, name, 1000 + i);
  }
  out += fmt::format(R"(],"limit":{})", kPage);
  if (end < entries) out += fmt::format(R"(,"next_marker":"m{}")", index + 1);
  return out + "}";
}

// Bytes in MiB.
std::uint64_t mib(std::uint64_t bytes) { return bytes >> 20; }

}  // namespace

int main() {
  const std::size_t entries = setting("BENCH_LISTING_ENTRIES", engine::cloud::kMaxListingEntries);
  const std::size_t name_length =
      std::max<std::size_t>(setting("BENCH_LISTING_NAME_LENGTH", 40), 16);
  try {
    ForkedService service([entries, name_length](test::FakeHttpService& fake) {
      fake.fallback([&fake, entries, name_length](const test::RecordedRequest& r) {
        fake.clear();
        if (r.path == "/2.0/users/me") {
          return test::FakeResponse::json(
              R"({"login":"bench@example.com","space_amount":1,"space_used":0})");
        }
        if (r.path == "/2.0/folders/0/items") {
          const auto at = r.query.find("&marker=m");
          const std::size_t index =
              at == std::string::npos ? 0 : std::stoul(r.query.substr(at + 9));
          return test::FakeResponse::json(page(index, entries, name_length));
        }
        return test::FakeResponse::text(400, "unknown");
      });
    });
    DriveBench harness;
    engine::cloud::box::BoxBackend backend;
    harness.connect_drive(backend, core::kProtocolBox, service.base_url());
    const std::uint64_t before = mib(test::resident_bytes());
    const auto started = std::chrono::steady_clock::now();
    auto listing = harness.run_keeping_log(
        backend.list(harness.ctx(), DriveBench::path({}), "", true, false, false));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!listing && entries > engine::cloud::kMaxListingEntries) {
      // Past the bounds the listing fails; what it held is freed by then.
      const std::string log = harness.drain_log();
      fmt::print(
          "Box listing of {} entries ({}-byte names): failed after {:.2f} s; resident {} MiB "
          "before, peak {} MiB, {} MiB after the failure\n{}",
          entries, name_length, seconds, before, peak_rss_kib() / 1024, mib(test::resident_bytes()),
          log.substr(std::min(log.find("The listing failed"), log.size())));
      return 0;
    }
    if (!listing || listing->entries.size() != entries) {
      throw std::runtime_error(fmt::format("the listing failed ({} entries):\n{}",
                                           listing ? listing->entries.size() : 0,
                                           harness.drain_log()));
    }
    harness.drain_log();
    // The session keeps a copy in its listing cache and hands the listing to the pane.
    engine::ListingCache cache;
    cache.store(*listing, engine::ListingCache::Clock::now());
    const std::uint64_t held = mib(test::resident_bytes());
    // The pane's listing replaced, then the site's cache dropped, with the site still connected.
    listing = engine::ListResult();
    cache.clear();
    const std::uint64_t dropped = mib(test::resident_bytes());
    fmt::print(
        "Box listing of {} entries ({}-byte names): {:.2f} s; resident {} MiB before, peak {} "
        "MiB, {} MiB while held (the pane's listing and the session's cache), {} MiB held once "
        "both are dropped\n",
        entries, name_length, seconds, before, peak_rss_kib() / 1024, held, dropped);
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_large_listing: {}\n", e.what());
    return 1;
  }
  return 0;
}
