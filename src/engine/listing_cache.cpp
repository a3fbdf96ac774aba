#include "engine/listing_cache.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "core/ascii.hpp"
#include "core/local_path.hpp"
#include "core/unicode.hpp"

namespace quillon::engine {

namespace {

std::size_t mix(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

std::size_t random_seed() {
  std::random_device device;
  return (static_cast<std::size_t>(device()) << 32) ^ device();
}

}  // namespace

std::size_t ListingCache::Hash::operator()(const core::ServerPath& path) const {
  std::hash<std::string_view> text_hash;
  std::size_t h = mix(seed, static_cast<std::size_t>(path.server_type));
  h = mix(h, path.empty ? 1 : 2);
  h = mix(h, path.prefix ? text_hash(*path.prefix) + 1 : 0);
  for (const auto& segment : path.segments) h = mix(h, text_hash(segment));
  return h;
}

ListingCache::ListingCache() : map_(16, Hash{random_seed()}) {}

const ListingCache::Entry* ListingCache::find(const core::ServerPath& path) const {
  auto it = map_.find(path);
  return it == map_.end() ? nullptr : &it->second;
}

ListingCache::Entry* ListingCache::find(const core::ServerPath& path) {
  auto it = map_.find(path);
  return it == map_.end() ? nullptr : &it->second;
}

std::int64_t listing_age_seconds(ListingCache::Clock::time_point stored_at,
                                 ListingCache::Clock::time_point now) {
  if (now <= stored_at) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - stored_at).count();
}

namespace {

bool young_enough(ListingCache::Clock::time_point stored_at, std::int64_t ttl_seconds,
                  ListingCache::Clock::time_point now) {
  return listing_age_seconds(stored_at, now) < std::max<std::int64_t>(ttl_seconds, 0);
}

}  // namespace

const ListingCache::Entry* ListingCache::find_fresh(const core::ServerPath& path,
                                                    std::int64_t ttl_seconds,
                                                    Clock::time_point now) const {
  const Entry* entry = find(path);
  return entry && young_enough(entry->stored_at, ttl_seconds, now) ? entry : nullptr;
}

bool seen_fresh_enough(const CommandContext& ctx, ListingCache::Clock::time_point seen_at,
                       std::optional<ListingCache::Clock::time_point> listed_since) {
  const auto ttl = core::options_get_int(*ctx.options, core::OptionId::CacheTtl);
  return young_enough(seen_at, ttl, ListingCache::Clock::now()) &&
         (!listed_since || seen_at >= *listed_since);
}

void ListingCache::store(DirListing listing, Clock::time_point now) {
  auto path = listing.path;
  auto it = map_.find(path);
  if (it == map_.end()) {
    map_.emplace(std::move(path), Entry{std::move(listing), now, std::nullopt, std::nullopt});
    return;
  }
  const std::size_t dropped = it->second.listing.entries.size();
  it->second = Entry{std::move(listing), now, std::nullopt, std::nullopt};
  after_drop(dropped);
}

void ListingCache::invalidate(const core::ServerPath& path) {
  auto it = map_.find(path);
  if (it == map_.end()) return;
  const std::size_t dropped = it->second.listing.entries.size();
  map_.erase(it);
  after_drop(dropped);
}

void ListingCache::clear() {
  std::size_t dropped = 0;
  for (const auto& [path, entry] : map_) dropped += entry.listing.entries.size();
  map_.clear();
  after_drop(dropped);
}

void ListingCache::after_drop(std::size_t entries) {
  // The heap keeps what a large listing held for the process's life unless it is handed back:
  // a folder of two million entries left up to 1.4 GB with the site still connected.
  if (entries >= kLargeListingEntries) give_back_free_heap();
}

std::size_t drop_unsafe_entries(DirListing& listing) {
  const auto before = listing.entries.size();
  std::erase_if(listing.entries,
                [](const DirEntry& entry) { return !core::is_safe_local_file_name(entry.name); });
  return before - listing.entries.size();
}

namespace {

// A cached listing young enough for the cache and made no earlier than `listed_since`.
const ListingCache::Entry* usable_listing(
    const ListingCache& cache, const CommandContext& ctx, const core::ServerPath& directory,
    std::optional<ListingCache::Clock::time_point> listed_since) {
  const auto* entry = cache.find(directory);
  return entry && seen_fresh_enough(ctx, entry->stored_at, listed_since) ? entry : nullptr;
}

// Whether the folder `top`, taken for absent from a listing of its parent that may be older
// than it, is absent still, unless this session found it absent since `since`: the session
// tries to enter it where the backend can, else lists its parent from the server (and where the
// parent cannot be listed, looks whether the parent is absent too). A listing of the parent
// stored since `parents_listed_since` is taken for a new one.
boost::asio::awaitable<bool> still_absent(
    ListingCache& cache, Backend* backend, const CommandContext& ctx, const core::ServerPath& top,
    ListingCache::Clock::time_point since,
    std::optional<ListingCache::Clock::time_point> parents_listed_since = std::nullopt) {
  if (const auto* known = cache.find(top);
      known && known->found_absent_at && *known->found_absent_at >= since) {
    co_return true;
  }
  const auto parent = core::server_path_parent(top);
  if (!parent || top.segments.empty() || !backend) co_return false;
  const auto found_absent = [&](ListingCache::Clock::time_point now) {
    ListingCache::Entry* known = cache.find(top);
    if (known == nullptr) {
      DirListing empty = dir_listing_new(top);
      empty.hidden_included = true;
      cache.store(std::move(empty), now);
      known = cache.find(top);
    }
    known->found_absent_at = now;
  };
  // A folder the server lets the session into is there, whatever its parent's listing shows:
  // a server may leave names out of listings (vsftpd's hide_file, ProFTPD's HideFiles) or cut
  // them short.
  if (const auto entered = co_await backend->enters_folder(ctx, top)) {
    if (*entered) co_return false;
    found_absent(ListingCache::Clock::now());
    co_return true;
  }
  // A listing of the parent made within the same look tells as well as a new one.
  if (const auto* held = cache.find(*parent);
      held && parents_listed_since && held->stored_at >= *parents_listed_since &&
      !held->absence_unchecked && held->listing.hidden_included) {
    const bool found = !held->listing.cut_short.empty() ||
                       dir_listing_has_name_like(held->listing, top.segments.back());
    if (!found) found_absent(ListingCache::Clock::now());
    co_return !found;
  }
  // Names and kinds are all that count here: a server that asks a request per file for its own
  // time is spared them. What the server says of the parent is not the command's to say.
  CommandContext names_ctx = ctx;
  names_ctx.listing_for_transfer = true;
  names_ctx.held_log = std::make_shared<HeldLog>();
  auto listing = co_await backend->list(names_ctx, *parent, "", true, false, true);
  if (!listing) {
    // A parent that is not there either holds no folder (several an upload makes).
    if (listing.error() == CommandResult::Cancelled || cancel_requested(ctx)) co_return false;
    const bool parent_absent =
        co_await still_absent(cache, backend, ctx, *parent, since, parents_listed_since);
    if (parent_absent) found_absent(ListingCache::Clock::now());
    co_return parent_absent;
  }
  drop_unsafe_entries(*listing);
  listing->hidden_included = true;
  // A listing cut short may have left the folder out.
  const bool found =
      !listing->cut_short.empty() || dir_listing_has_name_like(*listing, top.segments.back());
  const auto now = ListingCache::Clock::now();
  // One without the files' own times would mislead a later name clash there.
  if (!listing->upload_times) cache.store(std::move(*listing), now);
  if (found) co_return false;
  found_absent(now);
  co_return true;
}

// usable_listing, with an empty listing handed over for a folder an upload makes believed only
// once the folder taken for absent is found absent still; when it is there after all, none.
boost::asio::awaitable<const ListingCache::Entry*> checked_listing(
    ListingCache& cache, Backend* backend, const CommandContext& ctx,
    const core::ServerPath& directory,
    std::optional<ListingCache::Clock::time_point> listed_since) {
  const auto* entry = usable_listing(cache, ctx, directory, listed_since);
  if (entry == nullptr || !entry->absence_unchecked) co_return entry;
  const core::ServerPath top = *entry->absence_unchecked;
  const bool absent = co_await still_absent(cache, backend, ctx, top, entry->stored_at);
  ListingCache::Entry* held = cache.find(directory);
  if (held == nullptr) co_return nullptr;
  if (!absent) {
    cache.invalidate(directory);
    co_return nullptr;
  }
  held->absence_unchecked.reset();
  // Beneath an absent folder, this one is absent too: its upload makes it.
  if (!held->found_absent_at) held->found_absent_at = ListingCache::Clock::now();
  co_return held;
}

}  // namespace

boost::asio::awaitable<ListResult> list_directory_cached(
    ListingCache& cache, Backend* backend, const CommandContext& ctx,
    const core::ServerPath& directory,
    std::optional<ListingCache::Clock::time_point> listed_since) {
  const auto* entry = co_await checked_listing(cache, backend, ctx, directory, listed_since);
  if (entry != nullptr) co_return entry->listing;
  const bool show_hidden =
      core::options_get_int(*ctx.options, core::OptionId::ViewHiddenFiles) != 0;
  if (!backend) co_return std::unexpected(CommandResult::NotConnected);
  auto result = co_await backend->list(ctx, directory, "", true, false, show_hidden);
  if (!result) co_return result;
  drop_unsafe_entries(*result);
  result->hidden_included = show_hidden;
  cache.store(*result, ListingCache::Clock::now());
  co_return result;
}

std::optional<std::vector<DirEntry>> listed_namesakes(
    const ListingCache& cache, const CommandContext& ctx, const core::ServerPath& directory,
    std::string_view name, std::optional<ListingCache::Clock::time_point> listed_since) {
  const auto* entry = usable_listing(cache, ctx, directory, listed_since);
  // A listing cut short may have left the name out.
  if (entry == nullptr || entry->absence_unchecked || !entry->listing.cut_short.empty() ||
      (name.starts_with('.') && !entry->listing.hidden_included)) {
    return std::nullopt;
  }
  // Folding every name of a large folder for each upload into it would cost more than the
  // upload: two names of ASCII alone are compared as ASCII, and only the others are folded.
  const bool ascii = core::is_ascii(name);
  std::string folded;
  std::vector<DirEntry> out;
  for (const auto& e : entry->listing.entries) {
    bool same = e.name == name;
    if (!same && ascii && core::is_ascii(e.name)) {
      same = core::ascii_iequals(e.name, name);
    } else if (!same) {
      if (folded.empty()) folded = core::utf8_to_lower(name);
      same = core::utf8_to_lower(e.name) == folded;
    }
    if (same) out.push_back(e);
  }
  return out;
}

bool listed_folder_absent(const ListingCache& cache, const CommandContext& ctx,
                          const core::ServerPath& directory,
                          std::optional<ListingCache::Clock::time_point> listed_since) {
  const auto* entry = usable_listing(cache, ctx, directory, listed_since);
  return entry != nullptr && entry->found_absent_at.has_value();
}

boost::asio::awaitable<std::expected<std::optional<DirEntry>, EntryLookFailed>> find_remote_entry(
    ListingCache& cache, Backend* backend, const CommandContext& ctx,
    const core::ServerPath& directory, std::string_view name,
    std::optional<ListingCache::Clock::time_point> listed_since) {
  using Found = std::expected<std::optional<DirEntry>, EntryLookFailed>;
  const auto cancelled = [&] { return std::unexpected(EntryLookFailed{true, {}, std::nullopt}); };
  const auto began = ListingCache::Clock::now();
  // A fresh listing in the cache is searched where it is: a queue of a folder's files asks
  // once per file, and a copy of the folder's listing each time made that quadratic.
  bool hidden_included = false;
  std::string cut_short;
  const auto* entry = co_await checked_listing(cache, backend, ctx, directory, listed_since);
  if (entry != nullptr) {
    for (const auto& e : entry->listing.entries) {
      if (e.name == name) co_return Found(e);
    }
    hidden_included = entry->listing.hidden_included;
    cut_short = entry->listing.cut_short;
  } else {
    CommandContext quiet = ctx;
    quiet.held_log = std::make_shared<HeldLog>();
    auto listing = co_await list_directory_cached(cache, backend, quiet, directory, listed_since);
    if (!listing) {
      if (listing.error() == CommandResult::Cancelled || cancel_requested(ctx))
        co_return cancelled();
      const bool absent = co_await still_absent(cache, backend, quiet, directory, began, began);
      if (cancel_requested(ctx)) co_return cancelled();
      if (absent) co_return Found(std::nullopt);
      // A folder that is there and could not be listed (one that may be written and not read):
      // the server is asked about the one name; where it cannot tell, the name is taken for
      // free, and the log says so.
      send_held_errors(ctx, *quiet.held_log);
      std::optional<CommandResult> lost;
      if (result_says_nothing(listing.error())) lost = listing.error();
      if (backend) {
        auto looked = co_await backend->look_at_name(ctx, directory, name);
        if (looked) co_return Found(std::move(*looked));
        if (looked.error() == CommandResult::Cancelled || cancel_requested(ctx)) {
          co_return cancelled();
        }
        if (result_says_nothing(looked.error())) lost = looked.error();
      }
      // Without a connection the server has said nothing of the folder: taken for free, the
      // name would be written over unasked once the connection is made again.
      if (lost) co_return std::unexpected(EntryLookFailed{false, {}, lost});
      send_log(ctx, core::LogKind::Status,
               fmt::format("Could not check {} for a file named {}: the server does not list the "
                           "folder.",
                           core::server_path_display(directory), name));
      co_return Found(std::nullopt);
    }
    for (auto& entry : listing->entries) {
      if (entry.name == name) co_return Found(std::move(entry));
    }
    hidden_included = listing->hidden_included;
    cut_short = std::move(listing->cut_short);
  }
  // A hidden file is missing from a listing made without hidden files, and a transfer must
  // still know whether it exists, how large it is and how old (the name-clash question).
  if (name.starts_with('.') && !hidden_included && backend) {
    auto full = co_await backend->list(ctx, directory, "", true, false, true);
    if (!full && (full.error() == CommandResult::Cancelled || cancel_requested(ctx))) {
      co_return cancelled();
    }
    if (!full) co_return Found(std::nullopt);
    for (auto& entry : full->entries) {
      if (entry.name == name && core::is_safe_local_file_name(entry.name)) {
        co_return Found(std::move(entry));
      }
    }
    cut_short = std::move(full->cut_short);
  }
  if (!cut_short.empty())
    co_return std::unexpected(EntryLookFailed{false, std::move(cut_short), std::nullopt});
  co_return Found(std::nullopt);
}

}  // namespace quillon::engine
