#pragma once
// The check every name from a server passes before it becomes a listing entry: "", ".", "..",
// and names holding "/", NUL or another control character are dropped, and the listing logs
// once how many it dropped, with one of them quoted.
//
//   drop_unusable_names(ctx, items);  // items that carry their name as `name`
//   drop_unusable_names(ctx, items, [](const Item& item) -> std::string_view { return ...; });
#include <algorithm>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/context.hpp"
#include "engine/listing.hpp"

namespace quillon::engine::cloud {

// Whether the name can stand in a listing (see above). Control characters are U+0000-U+001F,
// U+007F and U+0080-U+009F.
bool listing_name_usable(std::string_view name);

// The name for a log line, in double quotes, control characters and bytes that are not UTF-8
// written as \xNN.
std::string quoted_name(std::string_view name);

// Logs "Skipped {count} entries whose names cannot be used, such as {quoted example}." once
// (nothing when count is 0), and adds the count to the context's dropped_names where it has one.
void log_unusable_names(const CommandContext& ctx, std::size_t count, std::string_view example);

// Removes the items whose names are not usable, keeping the order of the rest, and logs them
// once; gives how many it removed.
template <class Item, class NameOf>
std::size_t drop_unusable_names(const CommandContext& ctx, std::vector<Item>& items,
                                NameOf name_of) {
  std::string example;
  std::size_t dropped = 0;
  auto kept = std::remove_if(items.begin(), items.end(), [&](const Item& item) {
    const std::string_view name = name_of(item);
    if (listing_name_usable(name)) return false;
    if (dropped++ == 0) example = std::string(name);
    return true;
  });
  items.erase(kept, items.end());
  log_unusable_names(ctx, dropped, example);
  return dropped;
}

// The same for items that carry their name as `name`.
template <class Item>
requires requires(const Item& item) { std::string_view(item.name); }
std::size_t drop_unusable_names(const CommandContext& ctx, std::vector<Item>& items) {
  return drop_unusable_names(ctx, items,
                             [](const Item& item) -> std::string_view { return item.name; });
}

// A listing's items with those of unusable names dropped (as above); a failed listing as it is.
template <class Item, class Error>
std::expected<std::vector<Item>, Error> with_usable_names(
    const CommandContext& ctx, std::expected<std::vector<Item>, Error> listed) {
  if (listed) drop_unusable_names(ctx, *listed);
  return listed;
}

// drop_unusable_names over the entries of a listing, as every service's list does last.
std::size_t drop_unusable_entries(const CommandContext& ctx, std::vector<DirEntry>& entries);

}  // namespace quillon::engine::cloud
