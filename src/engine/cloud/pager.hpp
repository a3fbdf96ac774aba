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
#include <set>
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
  std::set<std::string> seen;
  std::optional<std::string> next;
  for (std::size_t pages = 0;; ++pages) {
    if (pages == max_pages) {
      detail::log_page_cap(ctx, pages);
      out.complete = false;
      co_return out;
    }
    auto page = co_await fetch(next);
    if (!page) co_return std::unexpected(page.error());
    if (page->items.empty() || !page->next) {
      std::move(page->items.begin(), page->items.end(), std::back_inserter(out.items));
      co_return out;
    }
    std::move(page->items.begin(), page->items.end(), std::back_inserter(out.items));
    if (!seen.insert(*page->next).second) {
      detail::log_repeated_page(ctx);
      out.complete = false;
      co_return out;
    }
    next = std::move(page->next);
  }
}

}  // namespace quillon::engine::cloud
