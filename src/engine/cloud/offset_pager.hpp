#pragma once
// The paging loop of listings that ask for pages by offset (and a page size): the offset moves
// on by what each page held, and the loop stops on an empty page, on a page the server says is
// the last, on a page it sent before (a server that ignores the offset would loop for ever),
// and after a cap of pages, with a sentence in the log for the last two.
//
//   auto listed = co_await cloud_fetch_offset_pages<DirEntry>(ctx, [&](std::uint64_t offset)
//       -> Task<CloudResult<OffsetPage<DirEntry>>> { ... });
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "engine/cloud/pager.hpp"

namespace quillon::engine::cloud {

namespace detail {
inline void log_repeated_offset_page(const CommandContext& ctx) {
  cloud_log_error(ctx, "The server sent the same page twice; the listing stops there.");
}
}  // namespace detail

template <class Item>
struct OffsetPage {
  std::vector<Item> items;  // the usable items of the page
  std::uint64_t count = 0;  // how many the server sent, usable or not: the offset moves by it
  bool more = false;        // the server's paging says another page follows
  // Tells the page's content apart from every other page's (its items' names, say).
  std::string fingerprint{};
};

template <class Item>
boost::asio::awaitable<CloudResult<PagedItems<Item>>> cloud_fetch_offset_pages(
    const CommandContext& ctx,
    std::function<boost::asio::awaitable<CloudResult<OffsetPage<Item>>>(std::uint64_t offset)>
        fetch,
    std::size_t max_pages = kMaxListingPages) {
  PagedItems<Item> out;
  std::set<std::string> seen;
  std::uint64_t offset = 0;
  for (std::size_t pages = 0;; ++pages) {
    if (pages == max_pages) {
      detail::log_page_cap(ctx, pages);
      out.complete = false;
      co_return out;
    }
    auto page = co_await fetch(offset);
    if (!page) co_return std::unexpected(page.error());
    if (page->count > 0 && !seen.insert(page->fingerprint).second) {
      detail::log_repeated_offset_page(ctx);
      out.complete = false;
      co_return out;
    }
    std::move(page->items.begin(), page->items.end(), std::back_inserter(out.items));
    offset += page->count;
    if (page->count == 0 || !page->more) co_return out;
  }
}

}  // namespace quillon::engine::cloud
