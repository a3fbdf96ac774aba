#pragma once
// The paging loop of listings: asks for the first page, then for the page each reply points
// to (a cursor, a page token, a marker), until a page without a next. A listing is complete or
// it fails: a pointer the listing was given before (on any earlier page, not only the last), a
// page it was sent before, an empty page that points to another, a page that claims more
// without a pointer, and the bounds of a whole listing (pages, entries, the memory its entries
// hold, and time without a new entry on the cloud clock) end it with Failed and one of the
// sentences below, never with the entries read so far.
//
// A service whose replies name the next page apart from the items (a cursor member) reads a page
// in two steps: its fetch reads the pointer and leaves the items to `take`, which the walk runs
// while the next page is already asked for, so that the reading of one page overlaps the
// server's sending of the next. A listing that fails on a page read so may have asked for the
// page after it (whose reply is dropped).
//
//   auto listed = co_await cloud_fetch_pages<Item>(ctx, [&](const std::optional<std::string>& next)
//       -> Task<CloudResult<Page<Item>>> { ... });
//   if (!listed) co_return std::unexpected(listed.error());  // the sentence is logged
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cloud/json_records.hpp"
#include "engine/cloud/request.hpp"
#include "engine/context.hpp"
#include "engine/listing.hpp"

namespace quillon::engine::cloud {

template <class Item>
struct PageItems {
  std::vector<Item> items;
  std::size_t skipped = 0;  // as Page::skipped
};

template <class Item>
struct Page {
  std::vector<Item> items;
  // Where the next page starts; none on the last page.
  std::optional<std::string> next;
  // Entries the server sent on the page that are not among the items (not usable, or of
  // another kind): a page of those alone is no empty page.
  std::size_t skipped = 0;
  // Set for a page read in two steps: its items and skipped entries, read once the next page
  // is asked for (`items` stays empty).
  std::function<CloudResult<PageItems<Item>>()> take{};
};

// More pages than any listing of a real folder needs.
inline constexpr std::size_t kMaxListingPages = 100'000;
// Twice the entries of the largest folders met in use (a million).
inline constexpr std::size_t kMaxListingEntries = 2'000'000;
// What the entries of a listing may hold in memory: a million entries of the largest kind a
// service keeps (its whole JSON item) fit.
inline constexpr std::uint64_t kMaxListingBytes = 2ull << 30;
// How long a listing goes on without a new entry.
inline constexpr std::chrono::seconds kListingQuietLimit{120};

struct ListingBounds {
  std::size_t pages = kMaxListingPages;
  std::size_t entries = kMaxListingEntries;
  std::uint64_t bytes = kMaxListingBytes;
  std::chrono::nanoseconds quiet = kListingQuietLimit;
  // Followed rather than refused: an empty page that points to another, for a service whose
  // listings may send such pages in the middle (a search that filters a page's items away).
  bool follow_empty_pages = false;
};

// Lowers the bounds of every listing for the life of a scope, whatever a service asks (a
// test's never-ending listing then stops within a few pages); the bounds above otherwise.
class ScopedListingBounds {
 public:
  explicit ScopedListingBounds(ListingBounds most);
  ~ScopedListingBounds();
  ScopedListingBounds(const ScopedListingBounds&) = delete;
  ScopedListingBounds& operator=(const ScopedListingBounds&) = delete;
};

// The sentences of a listing that fails (each logged as an error; the figures are the bounds').
inline constexpr std::string_view kListingRepeatedMarker =
    "The listing failed: the server sent a page marker it had sent before.";
inline constexpr std::string_view kListingRepeatedPage =
    "The listing failed: the server sent the same page twice.";
inline constexpr std::string_view kListingEmptyPage =
    "The listing failed: the server sent an empty page that points to another.";
inline constexpr std::string_view kListingNoMarker =
    "The listing failed: the server said more entries follow but gave no way to ask for them.";
// "The listing failed: the server sent more than {pages} pages."
std::string listing_pages_failure(std::size_t pages);
// "The listing failed: the server sent more than {entries} entries."
std::string listing_entries_failure(std::size_t entries);
// "The listing failed: its entries took more than {MiB} MiB."
std::string listing_bytes_failure(std::uint64_t bytes);
// "The listing failed: no new entry came for {seconds} seconds."
std::string listing_quiet_failure(std::chrono::nanoseconds quiet);

// Logs kListingNoMarker; Failed.
CommandResult cloud_listing_without_marker(const CommandContext& ctx);

// About what an item of a listing holds in memory, for the bound on a whole listing: its own
// size and its texts (a JSON value walked whole).
std::size_t cloud_held_bytes(const nlohmann::json& value);
std::size_t cloud_held_bytes(const DirEntry& entry);
inline std::size_t cloud_held_bytes(const std::string& text) { return sizeof text + text.size(); }
// A record: its size, and the texts and JSON it holds under the names the services' records
// use.
template <class Item>
std::size_t cloud_held_bytes(const Item& item);
template <class Item>
std::size_t cloud_held_bytes(const std::optional<Item>& item) {
  return sizeof item + (item ? cloud_held_bytes(*item) - sizeof(Item) : 0);
}
template <class Item>
std::size_t cloud_held_bytes(const Item& item) {
  std::size_t bytes = sizeof item;
  if constexpr (requires { item.name.size(); }) bytes += item.name.size();
  if constexpr (requires { item.display_name.size(); }) bytes += item.display_name.size();
  if constexpr (requires { item.id.size(); }) bytes += item.id.size();
  if constexpr (requires { item.own_id.size(); }) bytes += item.own_id.size();
  if constexpr (requires { item.item_id.size(); }) bytes += item.item_id.size();
  if constexpr (requires { item.url.size(); }) bytes += item.url.size();
  if constexpr (requires { item.path.size(); }) bytes += item.path.size();
  if constexpr (requires { item.value.is_null(); }) {
    bytes += cloud_held_bytes(item.value) - sizeof item.value;
  }
  if constexpr (requires { item.item.name; })
    bytes += cloud_held_bytes(item.item) - sizeof item.item;
  return bytes;
}

namespace detail {
// The bounds of one listing as its pages arrive; each method logs its failure's sentence.
class ListingBound {
 public:
  ListingBound(const CommandContext& ctx, const ListingBounds& bounds);
  // A page that held `entries` entries (usable or not), of which those kept hold `bytes`.
  CloudResult<void> take(std::size_t entries, std::uint64_t bytes);
  // Before asking for another page.
  CloudResult<void> another_page();
  // Whether another page may be asked for once the page under way is taken (nothing logged).
  bool room_after_this_page() const { return pages_ + 1 < bounds_.pages; }

 private:
  const CommandContext& ctx_;
  ListingBounds bounds_;
  std::size_t pages_ = 0;
  std::size_t entries_ = 0;
  std::uint64_t bytes_ = 0;
  std::chrono::system_clock::time_point last_entry_;
};
}  // namespace detail

// What the second step of a page read in two steps gave: the members of PageStep it sets.
struct PageTaken {
  std::size_t items = 0;
  std::uint64_t bytes = 0;
  std::optional<std::string> fingerprint{};
};

// What a page gave to a walk that takes in each page's items itself.
struct PageStep {
  std::size_t items = 0;  // how many entries the page held, usable or not
  // Where the next page starts; none on the last page.
  std::optional<std::string> next;
  // What the page's kept entries hold in memory (cloud_held_bytes); 0: as many DirEntry.
  std::uint64_t bytes = 0;
  // Tells the page's content apart from every other page's, where the pointers alone cannot
  // (page numbers: a server that ignores the number sends one page again and again).
  std::optional<std::string> fingerprint{};
  // Set for a page read in two steps: the rest of the page (items, bytes and fingerprint come
  // from it), run while the page at `next` is fetched.
  std::function<CloudResult<PageTaken>()> take{};
};

// The walk under every paging loop: fetches the first page, then the page each step points to,
// until a page without a next. A failed page ends the walk with its failure; a pointer given
// before, a page whose fingerprint came before, an empty page with a next (unless the bounds
// follow those) and the bounds end it with Failed after their sentence.
boost::asio::awaitable<CloudResult<void>> cloud_walk_pages(
    const CommandContext& ctx,
    std::function<boost::asio::awaitable<CloudResult<PageStep>>(const std::optional<std::string>&)>
        fetch,
    ListingBounds bounds = {});

// What a page asked for by its number gave a walk over numbered pages: as PageStep, with `more`
// where the server says another page follows (asked for by the next number) in place of a
// pointer. Page numbers never repeat, so a server that ignores the number asked for is told by
// the page's content: the fingerprint.
struct NumberedPage {
  std::size_t items = 0;
  std::uint64_t bytes = 0;
  std::optional<std::string> fingerprint{};
  bool more = false;
};

// cloud_walk_pages over pages numbered from 1: `fetch` asks for each by its number.
boost::asio::awaitable<CloudResult<void>> cloud_walk_numbered_pages(
    const CommandContext& ctx,
    std::function<boost::asio::awaitable<CloudResult<NumberedPage>>(std::uint64_t number)> fetch,
    ListingBounds bounds = {});

// The text member at `field` (a path as cloud_read_json_records takes one) of a JSON reply,
// its items stepped over: where the next page starts, none when it is absent or empty. The
// reader's reason when the text is no JSON.
std::expected<std::optional<std::string>, std::string> cloud_read_next_pointer(
    std::string& text, std::string_view field);

// A page of a JSON reply read in two steps: `next` was read from the reply's own members
// (cloud_read_next_pointer, or cloud_read_json_records with no items), and `read` (a reader of
// the whole page, giving `items` or `entries` and `skipped`, or the reason the text is no JSON)
// takes the items from `text` once the next page is asked for; Failed after
// cloud_log_invalid_json.
template <class Item, class Read>
Page<Item> cloud_page_read_later(const CommandContext& ctx, std::string text,
                                 std::optional<std::string> next, Read read) {
  Page<Item> page;
  page.next = std::move(next);
  page.take = [&ctx, text = std::move(text), read]() mutable -> CloudResult<PageItems<Item>> {
    auto got = read(text);
    if (!got) {
      cloud_log_invalid_json(ctx, got.error());
      return std::unexpected(CommandResult::Failed);
    }
    if constexpr (requires { got->entries; }) {
      return PageItems<Item>{std::move(got->entries), got->skipped};
    } else {
      return PageItems<Item>{std::move(got->items), got->skipped};
    }
  };
  return page;
}

// A page read in two steps whose JSON reply names the next page in the text member `field`:
// that pointer read first (cloud_read_next_pointer), the items by `read` once the next page is
// asked for (cloud_page_read_later); Failed after cloud_log_invalid_json when the text is no JSON.
template <class Item, class Read>
CloudResult<Page<Item>> cloud_page_after_pointer(const CommandContext& ctx, std::string text,
                                                 std::string_view field, Read read) {
  auto next = cloud_json_read_result(ctx, cloud_read_next_pointer(text, field));
  if (!next) return std::unexpected(next.error());
  return cloud_page_read_later<Item>(ctx, std::move(text), std::move(*next), std::move(read));
}

// One page of a JSON listing read on demand (cloud_read_json_records): the elements of the array
// at `items_path`, each its `fields`, made items by `item_of` (cloud_take_records: none for an
// element left out, counted in `skipped`), and where the next page starts, read by `next_of` from
// the reply's members at `top` (a std::span<const JsonScalar> in their order, giving a
// std::optional<std::string>). The reader's reason when the text is no JSON.
template <class Item, class ItemOf, class NextOf>
std::expected<Page<Item>, std::string> cloud_read_json_page(
    std::string& text, std::string_view items_path, std::span<const std::string_view> fields,
    std::span<const std::string_view> top, ItemOf item_of, NextOf next_of) {
  auto read = cloud_read_json_records(text, items_path, fields, top);
  if (!read) return std::unexpected(std::move(read.error()));
  Page<Item> page;
  page.skipped = cloud_take_records(*read, page.items, std::move(item_of));
  page.next = next_of(read->top());
  return page;
}
// The same where the next page starts at the reply's text member `next_field` (none when it is
// absent or empty).
template <class Item, class ItemOf>
std::expected<Page<Item>, std::string> cloud_read_json_page(
    std::string& text, std::string_view items_path, std::span<const std::string_view> fields,
    std::string_view next_field, ItemOf item_of) {
  const std::string_view top[] = {next_field};
  return cloud_read_json_page<Item>(
      text, items_path, fields, top, std::move(item_of),
      [](std::span<const JsonScalar> members) { return cloud_nonempty_text(members[0]); });
}

// Fetches page after page, giving the items of them all in order; fails as cloud_walk_pages.
template <class Item>
boost::asio::awaitable<CloudResult<std::vector<Item>>> cloud_fetch_pages(
    const CommandContext& ctx,
    std::function<
        boost::asio::awaitable<CloudResult<Page<Item>>>(const std::optional<std::string>&)>
        fetch,
    ListingBounds bounds = {}) {
  std::vector<Item> out;
  auto step =
      [&out, &fetch](
          const std::optional<std::string>& next) -> boost::asio::awaitable<CloudResult<PageStep>> {
    auto page = co_await fetch(next);
    if (!page) co_return std::unexpected(page.error());
    if (page->take) {
      PageStep step{0, std::move(page->next)};
      step.take = [&out, take = std::move(page->take)]() -> CloudResult<PageTaken> {
        auto read = take();
        if (!read) return std::unexpected(read.error());
        PageTaken taken{read->items.size() + read->skipped};
        for (auto& item : read->items) {
          taken.bytes += cloud_held_bytes(item);
          out.push_back(std::move(item));
        }
        return taken;
      };
      co_return step;
    }
    PageStep taken{page->items.size() + page->skipped, std::move(page->next)};
    for (auto& item : page->items) {
      taken.bytes += cloud_held_bytes(item);
      out.push_back(std::move(item));
    }
    co_return taken;
  };
  auto walked = co_await cloud_walk_pages(ctx, step, bounds);
  if (!walked) co_return std::unexpected(walked.error());
  co_return out;
}

}  // namespace quillon::engine::cloud
