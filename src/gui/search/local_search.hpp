#pragma once
// The search of this computer: a walk of a local folder tree that tests every entry with the
// search window's filter and streams the matches to the window while it walks. It runs on a
// thread the window owns; the window takes the rows frame by frame without ever waiting.
//
//   LocalSearch search = local_search_start(folder, filter);
//   search.take(rows, kLocalSearchRowsPerFrame);   // each frame
//   if (search.drained()) ...                       // the search has ended
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/compare.hpp"
#include "core/server_path.hpp"
#include "storage/filters.hpp"

namespace quillon::gui {

// One match of a search, the same record for the server and this computer.
struct SearchRow {
  std::optional<std::uint64_t> size;
  std::string name;
  std::string permissions;
  std::optional<core::ServerPath> server_folder;      // server rows only
  std::optional<std::filesystem::path> local_folder;  // local rows only
  std::optional<core::FileTime> modified;             // UTC
  bool is_dir = false;
  std::uint8_t precision = 4;
};

// The permission text of a local entry's mode, such as "drwxr-xr-x".
std::string local_permission_text(unsigned mode);

// The walk's body (run on the search thread; public for the tests): walks `folder` depth
// first, each entry tested before its content, and hands every match to `send` in the order
// found. Links are tested but never entered; a folder that cannot be read is skipped without
// a word. It returns when the walk is complete, when `stop` is found raised (tested before
// each entry) or when `send` returns false (nobody takes the rows any more). `folder_done`
// (optional) is called after each folder and may end the walk the same way.
void local_search_walk(const std::filesystem::path& folder, const storage::Filter& criteria,
                       const std::function<bool(SearchRow&&)>& send, const std::atomic<bool>& stop,
                       const std::function<bool()>& folder_done = {});

// What the window keeps of a running search of this computer: the receiving end of its rows,
// its stop flag and its thread. Dropping it raises the flag and closes the channel; the thread
// ends before its next entry and is joined on a thread of its own, so that a walk stuck in the
// file system (a hung mount) never holds the window.
class LocalSearch {
 public:
  LocalSearch();
  LocalSearch(LocalSearch&&) noexcept;
  LocalSearch& operator=(LocalSearch&&) noexcept;
  ~LocalSearch();

  // Moves up to `cap` waiting rows, oldest first, to the end of `out`; never waits.
  std::size_t take(std::vector<SearchRow>& out, std::size_t cap);
  // Raises the stop flag: no row is sent after the entry being tested.
  void stop();
  // True once the thread has ended and every row it sent has been taken.
  bool drained() const;
  // Set when the thread could not be started: the system's reason.
  const std::optional<std::string>& start_error() const;

  struct Impl;

 private:
  friend LocalSearch local_search_start(std::filesystem::path, storage::Filter);
  std::unique_ptr<Impl> impl_;
};

// Starts searching `folder` with a copy of the filter on a new thread and returns at once.
LocalSearch local_search_start(std::filesystem::path folder, storage::Filter criteria);

// How many rows the window takes from a search in one frame.
inline constexpr std::size_t kLocalSearchRowsPerFrame = 5000;

}  // namespace quillon::gui
