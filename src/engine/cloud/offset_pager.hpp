#pragma once
// The paging loop of listings that ask for pages by offset (and a page size): the offset moves
// on by what each page held, until a page the server says is the last. As with the other pager
// (pager.hpp), a listing is complete or it fails with its sentence: a page sent before (a
// server that ignores the offset), an empty page that claims more, and the bounds of a whole
// listing end it with Error.
//
//   auto listed = co_await cloud_fetch_offset_pages<DirEntry>(ctx, [&](std::uint64_t offset)
//       -> Task<CloudResult<OffsetPage<DirEntry>>> { ... });
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/cloud/pager.hpp"

namespace quillon::engine::cloud {

template <class Item>
struct OffsetPage {
  std::vector<Item> items;  // the usable items of the page
  std::uint64_t count = 0;  // how many the server sent, usable or not: the offset moves by it
  bool more = false;        // the server's paging says another page follows
  // Tells the page's content apart from every other page's (its items' names, say).
  std::string fingerprint{};
};

template <class Item>
boost::asio::awaitable<CloudResult<std::vector<Item>>> cloud_fetch_offset_pages(
    const CommandContext& ctx,
    std::function<boost::asio::awaitable<CloudResult<OffsetPage<Item>>>(std::uint64_t offset)>
        fetch,
    ListingBounds bounds = {}) {
  std::vector<Item> out;
  detail::ListingBound bound(ctx, bounds);
  std::unordered_set<std::string> seen;
  std::uint64_t offset = 0;
  for (;;) {
    auto page = co_await fetch(offset);
    if (!page) co_return std::unexpected(page.error());
    std::uint64_t bytes = page->fingerprint.size();
    for (const auto& item : page->items) bytes += cloud_held_bytes(item);
    if (auto taken = bound.take(page->count, bytes); !taken)
      co_return std::unexpected(taken.error());
    if (page->count == 0) {
      if (!page->more) co_return out;
      cloud_log_error(ctx, std::string(kListingEmptyPage));
      co_return std::unexpected(CloudErrorKind::Error);
    }
    if (!seen.insert(std::move(page->fingerprint)).second) {
      cloud_log_error(ctx, std::string(kListingRepeatedPage));
      co_return std::unexpected(CloudErrorKind::Error);
    }
    std::move(page->items.begin(), page->items.end(), std::back_inserter(out));
    offset += page->count;
    if (!page->more) co_return out;
    if (auto more = bound.another_page(); !more) co_return std::unexpected(more.error());
  }
}

}  // namespace quillon::engine::cloud
