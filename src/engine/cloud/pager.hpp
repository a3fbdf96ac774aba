#pragma once
// The paging loop of listings: asks for the first page, then for the page each reply points
// to (a cursor, a page token, a marker), and stops on a page without a next, on an empty page,
// on a pointer it was given before (a server that would loop) and after a cap of pages, with a
// sentence in the log for the last two.
//
//   auto listed = co_await cloud_fetch_pages<Item>(ctx, [&](const std::optional<std::string>& next)
//       -> Task<CloudResult<Page<Item>>> { ... });
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/cloud/request.hpp"
#include "engine/context.hpp"

namespace quillon::engine::cloud {

template <class Item>
struct Page {
  std::vector<Item> items;
  // Where the next page starts; none on the last page.
  std::optional<std::string> next;
};

template <class Item>
struct PagedItems {
  std::vector<Item> items;
  // False when the loop stopped at the cap or on a repeated pointer: items may be missing.
  bool complete = true;
};

// More pages than any listing of a real folder needs.
inline constexpr std::size_t kMaxListingPages = 100'000;

namespace detail {
// "The server sent the same page marker twice; the listing stops there."
void log_repeated_page(const CommandContext& ctx);
// "The listing stopped after {pages} pages; the folder may hold more entries."
void log_page_cap(const CommandContext& ctx, std::size_t pages);
}  // namespace detail

// What a page gave to a walk that takes in each page's items itself.
struct PageStep {
  std::size_t items = 0;  // how many entries the page held (0 ends the walk)
  // Where the next page starts; none on the last page.
  std::optional<std::string> next;
};

// The walk under every paging loop: fetches the first page, then the page each step points to,
// until a page without a next or without items, a pointer given before (logged) or the cap
// (logged). True when the walk reached the last page; false when it stopped early, so that
// entries may be missing. A failed page ends the walk with its failure.
boost::asio::awaitable<CloudResult<bool>> cloud_walk_pages(
    const CommandContext& ctx,
    std::function<boost::asio::awaitable<CloudResult<PageStep>>(const std::optional<std::string>&)>
        fetch,
    std::size_t max_pages = kMaxListingPages);

// Fetches page after page, giving the items of them all in order. A failed page ends the
// loop with its failure.
template <class Item>
boost::asio::awaitable<CloudResult<PagedItems<Item>>> cloud_fetch_pages(
    const CommandContext& ctx,
    std::function<
        boost::asio::awaitable<CloudResult<Page<Item>>>(const std::optional<std::string>&)>
        fetch,
    std::size_t max_pages = kMaxListingPages) {
  PagedItems<Item> out;
  auto step =
      [&out, &fetch](
          const std::optional<std::string>& next) -> boost::asio::awaitable<CloudResult<PageStep>> {
    auto page = co_await fetch(next);
    if (!page) co_return std::unexpected(page.error());
    const std::size_t count = page->items.size();
    std::move(page->items.begin(), page->items.end(), std::back_inserter(out.items));
    co_return PageStep{count, std::move(page->next)};
  };
  auto walked = co_await cloud_walk_pages(ctx, step, max_pages);
  if (!walked) co_return std::unexpected(walked.error());
  out.complete = *walked;
  co_return out;
}

}  // namespace quillon::engine::cloud
