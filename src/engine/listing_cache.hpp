#pragma once
// The listing cache of one engine session: directory listings by path, each with the instant
// it was stored. Only the session task touches it.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/server_path.hpp"
#include "engine/backend.hpp"
#include "engine/context.hpp"
#include "engine/listing.hpp"

namespace quillon::engine {

class ListingCache {
 public:
  using Clock = std::chrono::steady_clock;

  struct Entry {
    DirListing listing;
    Clock::time_point stored_at;
    // An empty listing handed over for a folder an upload makes: the folder taken for absent
    // (this one, or one it is in), not yet checked against the server. `found_absent_at`: when
    // this folder was found absent, so that nothing beneath it was there before.
    std::optional<core::ServerPath> absence_unchecked;
    std::optional<Clock::time_point> found_absent_at;
  };

  ListingCache();  // hashes with a seed drawn at random

  // The entry of a path, fresh or not.
  const Entry* find(const core::ServerPath& path) const;
  Entry* find(const core::ServerPath& path);
  // The entry when it is younger than `ttl_seconds` (negative read as 0) at `now`.
  const Entry* find_fresh(const core::ServerPath& path, std::int64_t ttl_seconds,
                          Clock::time_point now) const;
  // Inserts or replaces the entry under the listing's own path. Dropping a listing, here or
  // below, gives the heap's free memory back once the entries dropped are many.
  void store(DirListing listing, Clock::time_point now);
  void invalidate(const core::ServerPath& path);
  void clear();
  std::size_t size() const { return map_.size(); }

 private:
  void after_drop(std::size_t entries);

  struct Hash {
    std::size_t seed;
    std::size_t operator()(const core::ServerPath& path) const;
  };
  std::unordered_map<core::ServerPath, Entry, Hash> map_;
};

// Whole seconds since `stored_at` (0 when it lies in the future).
std::int64_t listing_age_seconds(ListingCache::Clock::time_point stored_at,
                                 ListingCache::Clock::time_point now);

// Whether what the session saw of a folder at `seen_at` (a listing stored then, a folder found
// there) may still stand for it: younger than option "Cache TTL" and, when given, seen no
// earlier than `listed_since` (the transfer's, TransferRequest).
bool seen_fresh_enough(const CommandContext& ctx, ListingCache::Clock::time_point seen_at,
                       std::optional<ListingCache::Clock::time_point> listed_since);

// The directory's listing for the transfer checks: a fresh cached one (stored at or after
// `listed_since`, when given), else one from the backend (entries with unsafe names dropped,
// stored in the cache).
boost::asio::awaitable<ListResult> list_directory_cached(
    ListingCache& cache, Backend* backend, const CommandContext& ctx,
    const core::ServerPath& directory,
    std::optional<ListingCache::Clock::time_point> listed_since = std::nullopt);

// Why a look at a name in a folder tells nothing.
struct EntryLookFailed {
  // The command was cancelled while it looked: there is no answer, and nothing is to follow.
  bool cancelled = false;
  // Else the server cut the folder's listing short, in these words: the name may be in what it
  // left out.
  std::string cut_short;
  // Or the connection was lost before the server could say (its result): nothing is known of
  // the name, which is no free name.
  std::optional<CommandResult> lost;
};

// The first entry named exactly `name` in the directory's listing, read as
// list_directory_cached reads it; none when absent. A folder that is not there holds nothing,
// which is an ordinary answer (a folder an upload makes), said in no error line; one that is
// there and could not be listed is taken for empty too, where the server's words are said. Not
// among what a listing the server cut short holds, nor any answer once cancelled or once the
// connection was lost.
boost::asio::awaitable<std::expected<std::optional<DirEntry>, EntryLookFailed>> find_remote_entry(
    ListingCache& cache, Backend* backend, const CommandContext& ctx,
    const core::ServerPath& directory, std::string_view name,
    std::optional<ListingCache::Clock::time_point> listed_since = std::nullopt);

// The entries of the cached listing of `directory` (fresh as list_directory_cached takes one,
// its absences checked) whose names equal `name` exactly or without regard to case; none when
// the cache holds no such listing, or one made without hidden files for a hidden name.
std::optional<std::vector<DirEntry>> listed_namesakes(
    const ListingCache& cache, const CommandContext& ctx, const core::ServerPath& directory,
    std::string_view name,
    std::optional<ListingCache::Clock::time_point> listed_since = std::nullopt);

// Whether that cached listing (the one listed_namesakes reads) is of a folder the session
// found absent, and no upload into it has succeeded since: it tells that nothing stands at any
// name, not that the folder is there.
bool listed_folder_absent(
    const ListingCache& cache, const CommandContext& ctx, const core::ServerPath& directory,
    std::optional<ListingCache::Clock::time_point> listed_since = std::nullopt);

// Removes entries whose names are not safe local file names; the number removed.
std::size_t drop_unsafe_entries(DirListing& listing);

}  // namespace quillon::engine
