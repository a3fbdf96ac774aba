#pragma once
// The paging loop of listings that ask for pages by offset (and a page size): the offset moves
// on by what each page held, until a page the server says is the last. As with the other pager
// (pager.hpp), a listing is complete or it fails with its sentence: a page sent before (a
// server that ignores the offset), an empty page that claims more, and the bounds of a whole
// listing end it with Failed.
//
// A page whose reply says how many entries it holds and whether more follow before its items
// are read (a count or the array's length taken in a quick pass) reads them in a second step,
// `take`, which runs while the next page is already asked for, as the other pager's two-step
// pages do.
//
//   auto listed = co_await cloud_fetch_offset_pages<DirEntry>(ctx, [&](std::uint64_t offset)
//       -> Task<CloudResult<OffsetPage<DirEntry>>> { ... });
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/cloud/pager.hpp"

namespace quillon::engine::cloud {

template <class Item>
struct OffsetPageItems {
  std::vector<Item> items;
  std::string fingerprint;  // as OffsetPage::fingerprint
};

template <class Item>
struct OffsetPage {
  std::vector<Item> items;  // the usable items of the page
  std::uint64_t count = 0;  // how many the server sent, usable or not: the offset moves by it
  bool more = false;        // the server's paging says another page follows
  // Tells the page's content apart from every other page's (its items' names, say).
  std::string fingerprint{};
  // Set for a page read in two steps: its items and fingerprint (`items` stays empty), read
  // once the page after it is asked for; `count` and `more` are known before.
  std::function<CloudResult<OffsetPageItems<Item>>()> take{};
};

template <class Item>
boost::asio::awaitable<CloudResult<std::vector<Item>>> cloud_fetch_offset_pages(
    const CommandContext& ctx,
    std::function<boost::asio::awaitable<CloudResult<OffsetPage<Item>>>(std::uint64_t offset)>
        fetch,
    ListingBounds bounds = {}) {
  std::vector<Item> out;
  // The offsets are the walk's pointers: they only grow, so a server that ignores them is
  // caught by the pages' fingerprints.
  auto step =
      [&out, &fetch](
          const std::optional<std::string>& at) -> boost::asio::awaitable<CloudResult<PageStep>> {
    const std::uint64_t offset = at ? std::stoull(*at) : 0;
    auto page = co_await fetch(offset);
    if (!page) co_return std::unexpected(page.error());
    PageStep step;
    step.items = static_cast<std::size_t>(page->count);
    if (page->more) step.next = std::to_string(offset + page->count);
    auto keep = [&out](OffsetPageItems<Item>&& read, std::uint64_t count) {
      PageTaken taken{static_cast<std::size_t>(count)};
      for (auto& item : read.items) {
        taken.bytes += cloud_held_bytes(item);
        out.push_back(std::move(item));
      }
      taken.fingerprint = std::move(read.fingerprint);
      return taken;
    };
    if (page->take && page->count > 0) {
      step.take = [keep, take = std::move(page->take),
                   count = page->count]() -> CloudResult<PageTaken> {
        auto read = take();
        if (!read) return std::unexpected(read.error());
        return keep(std::move(*read), count);
      };
      co_return step;
    }
    // An empty page has nothing to read later (and one that claims more fails at once).
    OffsetPageItems<Item> read{std::move(page->items), std::move(page->fingerprint)};
    if (page->take) {
      auto taken = page->take();
      if (!taken) co_return std::unexpected(taken.error());
      read = std::move(*taken);
    }
    PageTaken taken = keep(std::move(read), page->count);
    step.bytes = taken.bytes;
    step.fingerprint = std::move(taken.fingerprint);
    co_return step;
  };
  auto walked = co_await cloud_walk_pages(ctx, step, bounds);
  if (!walked) co_return std::unexpected(walked.error());
  co_return out;
}

}  // namespace quillon::engine::cloud
