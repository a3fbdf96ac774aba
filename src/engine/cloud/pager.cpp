/*
 * Drives a paged listing from its first page to its last, or to the first rule it breaks. The walk
 * keeps the markers and fingerprints it has met, while a ListingBound adds up pages, entries and
 * bytes and watches the time since the last entry. Numbered pages go through the same walk, their
 * numbers carried as text markers. The bounds are fixed when a walk starts, after being lowered by
 * a process-wide limit if one is set.
 */
#include "engine/cloud/pager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "engine/cloud/clock.hpp"

namespace quillon::engine::cloud {

namespace {

// Guards g_most, which any thread starting a listing reads.
std::mutex g_most_mutex;
std::optional<ListingBounds> g_most;

// Takes the smaller figure member by member, so a scope can tighten a bound but never raise it:
// 100,000 pages under a scope of 5 become 5. follow_empty_pages stays as the caller set it.
ListingBounds lowered(ListingBounds bounds) {
  std::lock_guard lock(g_most_mutex);
  if (!g_most) return bounds;
  bounds.pages = std::min(bounds.pages, g_most->pages);
  bounds.entries = std::min(bounds.entries, g_most->entries);
  bounds.bytes = std::min(bounds.bytes, g_most->bytes);
  bounds.quiet = std::min(bounds.quiet, g_most->quiet);
  return bounds;
}

}  // namespace

// There is one slot, not a stack: a second scope replaces the first one's bounds, and the end of
// either clears them.
ScopedListingBounds::ScopedListingBounds(ListingBounds most) {
  std::lock_guard lock(g_most_mutex);
  g_most = most;
}

ScopedListingBounds::~ScopedListingBounds() {
  std::lock_guard lock(g_most_mutex);
  g_most.reset();
}

std::string listing_pages_failure(std::size_t pages) {
  return fmt::format("The listing failed: the server sent more than {} pages.", pages);
}

std::string listing_entries_failure(std::size_t entries) {
  return fmt::format("The listing failed: the server sent more than {} entries.", entries);
}

// The shift rounds down to whole MiB: 2 GiB reads as 2048, and a bound under 1 MiB as 0.
std::string listing_bytes_failure(std::uint64_t bytes) {
  return fmt::format("The listing failed: its entries took more than {} MiB.", bytes >> 20);
}

std::string listing_quiet_failure(std::chrono::nanoseconds quiet) {
  return fmt::format("The listing failed: no new entry came for {} seconds.",
                     std::chrono::duration_cast<std::chrono::seconds>(quiet).count());
}

CommandResult cloud_listing_without_marker(const CommandContext& ctx) {
  cloud_log_error(ctx, std::string(kListingNoMarker));
  return CommandResult::Failed;
}

// Recurses through arrays and objects, adding each nested value's own size: an array holding the
// string "ab" counts two JSON values plus 2 bytes. Numbers, booleans and null add nothing beyond
// their own size.
std::size_t cloud_held_bytes(const nlohmann::json& value) {
  std::size_t bytes = sizeof value;
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      bytes += value.get_ref<const std::string&>().size();
      break;
    case nlohmann::json::value_t::array:
      for (const auto& element : value) bytes += cloud_held_bytes(element);
      break;
    case nlohmann::json::value_t::object:
      for (const auto& [key, member] : value.items())
        bytes += key.size() + cloud_held_bytes(member);
      break;
    default:
      break;
  }
  return bytes;
}

// Chosen over the generic template for a DirEntry, so that permissions, owner and link target
// count too.
std::size_t cloud_held_bytes(const DirEntry& entry) {
  return sizeof entry + entry.name.size() + entry.permissions.size() + entry.owner.size() +
         (entry.link_target ? entry.link_target->size() : 0);
}

std::expected<std::optional<std::string>, std::string> cloud_read_next_pointer(
    std::string& text, std::string_view field) {
  const std::string_view fields[] = {field};
  auto read = cloud_read_json_records(text, {}, {}, fields);
  if (!read) return std::unexpected(std::move(read.error()));
  return cloud_nonempty_text(read->top()[0]);
}

namespace detail {

// The quiet time starts here, before the first fetch, so a slow first page counts against it.
ListingBound::ListingBound(const CommandContext& ctx, const ListingBounds& bounds)
    : ctx_(ctx), bounds_(lowered(bounds)), last_entry_(cloud_now()) {}

CloudResult<void> ListingBound::take(std::size_t entries, std::uint64_t bytes) {
  ++pages_;
  const auto now = cloud_now();
  // Measured before last_entry_ moves on: with a limit of 120 seconds, a page arriving after 130
  // fails even if it brings entries. The check runs only when a page is taken, so it does not
  // interrupt a fetch under way.
  const bool quiet = now - last_entry_ > bounds_.quiet;
  if (entries > 0) last_entry_ = now;
  entries_ += entries;
  bytes_ += bytes;
  std::string failure;
  // A total equal to its bound still passes. Only the first bound broken is logged.
  if (entries_ > bounds_.entries) {
    failure = listing_entries_failure(bounds_.entries);
  } else if (bytes_ > bounds_.bytes) {
    failure = listing_bytes_failure(bounds_.bytes);
  } else if (quiet) {
    failure = listing_quiet_failure(bounds_.quiet);
  } else {
    return {};
  }
  cloud_log_error(ctx_, std::move(failure));
  return std::unexpected(CommandResult::Failed);
}

CloudResult<void> ListingBound::another_page() {
  // pages_ already includes the page just taken, so a bound of 3 allows three pages and refuses
  // the fourth. room_after_this_page adds 1 because it is asked before take.
  if (pages_ < bounds_.pages) return {};
  cloud_log_error(ctx_, listing_pages_failure(bounds_.pages));
  return std::unexpected(CommandResult::Failed);
}

}  // namespace detail

boost::asio::awaitable<CloudResult<void>> cloud_walk_pages(
    const CommandContext& ctx,
    std::function<boost::asio::awaitable<CloudResult<PageStep>>(const std::optional<std::string>&)>
        fetch,
    ListingBounds bounds) {
  using namespace boost::asio::experimental::awaitable_operators;
  detail::ListingBound bound(ctx, bounds);
  // Every pointer given: a server that sends A, B, A... would otherwise be followed for ever.
  std::unordered_set<std::string> seen;
  std::unordered_set<std::string> fingerprints;
  // Lives in the coroutine's frame because fetch receives it by reference and may suspend while
  // using it.
  std::optional<std::string> next;
  auto step = co_await fetch(next);
  for (;;) {
    if (!step) co_return std::unexpected(step.error());
    // A page read in two steps: the page it points to is asked for first (where the walk would
    // go on to it), and the rest of this one read while that request is under way.
    std::optional<CloudResult<PageStep>> ahead;
    if (step->take) {
      auto take = std::move(step->take);
      // A placeholder that both branches below overwrite.
      CloudResult<PageTaken> taken = std::unexpected(CommandResult::Failed);
      // Foresees the marker and page checks further down, so no request goes out for a page they
      // would refuse. The marker is only looked up here; inserting it now would make the later
      // check see it as repeated.
      if (step->next && !seen.contains(*step->next) && bound.room_after_this_page()) {
        const std::optional<std::string> following = step->next;
        // The fetch has set its request going on the executor (the request layer's strand
        // starts it); that runs first, so the request is on its way while this page is read.
        auto read = [](std::function<CloudResult<PageTaken>()> take)
            -> boost::asio::awaitable<CloudResult<PageTaken>> {
          const auto executor = co_await boost::asio::this_coro::executor;
          co_await boost::asio::post(executor, boost::asio::use_awaitable);
          co_return take();
        };
        // Waits for both. A failed fetch is a value, not an exception, so it does not cancel the
        // reading, and it is looked at only in the next round, once this page has passed its own
        // checks.
        auto [fetched, read_here] = co_await (fetch(following) && read(std::move(take)));
        ahead = std::move(fetched);
        taken = std::move(read_here);
      } else {
        taken = take();
      }
      if (!taken) co_return std::unexpected(taken.error());
      step->items = taken->items;
      step->bytes = taken->bytes;
      step->fingerprint = std::move(taken->fingerprint);
    }
    // The markers and fingerprints kept count as well.
    const std::uint64_t bytes =
        (step->bytes > 0 ? step->bytes : step->items * cloud_held_bytes(DirEntry{})) +
        (step->next ? step->next->size() : 0) + (step->fingerprint ? step->fingerprint->size() : 0);
    if (auto taken = bound.take(step->items, bytes); !taken) co_return taken;
    // Pages without entries are left out, since followed empty pages may well share a fingerprint.
    if (step->fingerprint && step->items > 0 &&
        !fingerprints.insert(std::move(*step->fingerprint)).second) {
      cloud_log_error(ctx, std::string(kListingRepeatedPage));
      co_return std::unexpected(CommandResult::Failed);
    }
    // Comes after the bounds and fingerprint checks, so the last page is held to them too, but
    // before the empty-page check, so an empty folder lists successfully.
    if (!step->next) co_return CloudResult<void>{};
    if (step->items == 0 && !bounds.follow_empty_pages) {
      cloud_log_error(ctx, std::string(kListingEmptyPage));
      co_return std::unexpected(CommandResult::Failed);
    }
    // With markers A, B, A the walk fails on the third page, before asking for A again.
    if (!seen.insert(*step->next).second) {
      // The marker itself stays out of the log: some services send signed links as markers.
      cloud_log_error(ctx, std::string(kListingRepeatedMarker));
      co_return std::unexpected(CommandResult::Failed);
    }
    if (auto more = bound.another_page(); !more) co_return more;
    next = std::move(step->next);
    // The page fetched ahead was asked for with this same marker, so the order of pages is
    // unchanged.
    if (ahead) {
      step = std::move(*ahead);
    } else {
      step = co_await fetch(next);
    }
  }
}

boost::asio::awaitable<CloudResult<void>> cloud_walk_numbered_pages(
    const CommandContext& ctx,
    std::function<boost::asio::awaitable<CloudResult<NumberedPage>>(std::uint64_t number)> fetch,
    ListingBounds bounds) {
  auto step =
      [&fetch](
          const std::optional<std::string>& next) -> boost::asio::awaitable<CloudResult<PageStep>> {
    // The text was written by std::to_string below, so it parses; no marker means page 1.
    const std::uint64_t number = next ? std::stoull(*next) : 1;
    auto page = co_await fetch(number);
    if (!page) co_return std::unexpected(page.error());
    PageStep step{page->items, std::nullopt, page->bytes, std::move(page->fingerprint)};
    // Page 1 with more set gives "2". The numbers only rise, so the repeated-marker check never
    // fires here, and a repeated page is caught by its fingerprint or, without one, by the bounds.
    if (page->more) step.next = std::to_string(number + 1);
    co_return step;
  };
  co_return co_await cloud_walk_pages(ctx, step, bounds);
}

}  // namespace quillon::engine::cloud
