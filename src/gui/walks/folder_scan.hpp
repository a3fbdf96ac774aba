#pragma once
// The walk of a local folder tree for an upload. It runs on a thread of its own, which turns
// every file into an upload item and every folder in which nothing was kept into a folder to
// create on the server, and sends them to the window over a channel. A symbolic link stands
// for what it points to: a link to a file is uploaded as that file, a link to a folder as a
// folder of the link's name with that folder's content, except a link to a folder that holds
// it, which is left out and reported; a broken link is left out. The window takes them
// frame by frame, a capped number at a time, without ever waiting for the walk.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/compare.hpp"
#include "core/server_path.hpp"
#include "queue/manager.hpp"

namespace quillon::gui {

// One file to upload: an upload item whose remote folder stands for the file's local folder.
struct ScanFile {
  queue::QueueItem item;
};
// A folder of the tree in which nothing was kept: it has to be created on the server by itself.
struct ScanEmptyFolder {
  core::ServerPath folder;
};
// Something of the tree that is left out, with the sentence that says why (a link to a folder
// above it, which would lead the walk round for ever).
struct ScanSkipped {
  std::string reason;
};
// The walk has finished; nothing follows. A stopped walk never sends it.
struct ScanDone {};

using FolderScanMessage = std::variant<ScanFile, ScanEmptyFolder, ScanSkipped, ScanDone>;

// Decides which entries the walk keeps: (name, full path, is-folder, size of a file, time of
// last change). Called on the walk's thread, so it owns everything it reads.
using ScanFilter =
    std::function<bool(std::string_view name, const std::filesystem::path& path, bool is_folder,
                       std::optional<std::uint64_t> size, std::optional<core::FileTime> modified)>;

// A filter that keeps every entry.
ScanFilter scan_filter_keep_all();

// The walk's body (run on the walk's thread; public for the tests). `emit` takes each message
// and `flush` (optional) is called after every folder to pass on what waits; either returns
// false when nobody receives the messages any more, which ends the walk at once. The walk also
// ends, without ScanDone, as soon as `stop` is raised.
void walk_local_folder(const std::filesystem::path& local_folder,
                       const core::ServerPath& remote_folder, const std::atomic<bool>& stop,
                       const ScanFilter& filter,
                       const std::function<bool(FolderScanMessage&&)>& emit,
                       const std::function<bool()>& flush = {});

// What the window keeps of a running walk: the receiving end of its messages and its stop
// flag. Dropping it raises the stop flag, closes the channel and joins the walk's thread, which
// notices either before it touches the next entry.
class FolderScan {
 public:
  FolderScan();
  FolderScan(FolderScan&&) noexcept;
  FolderScan& operator=(FolderScan&&) noexcept;
  ~FolderScan();

  // Moves up to `cap` waiting messages, oldest first, to the end of `out`; never waits.
  std::size_t take(std::vector<FolderScanMessage>& out, std::size_t cap);
  // Raises the stop flag: the walk ends before its next entry, without ScanDone.
  void stop();
  // True once the walk's thread has ended (after ScanDone, a stop or a closed channel).
  bool finished() const;
  // Set when the walk could not be started: the system's reason.
  const std::optional<std::string>& start_error() const;

  struct Impl;

 private:
  friend FolderScan spawn_local_folder_scan(std::filesystem::path, core::ServerPath, ScanFilter,
                                            std::function<void()>);
  std::unique_ptr<Impl> impl_;
};

// Starts walking `local_folder` toward `remote_folder` on a new thread and returns at once.
// When no thread can be made, the scan holds its start error and no message will come. `wake`
// (the window's wake-up, when given) is called from the walk's thread whenever it has handed
// over messages: an upload's files are queued at once, not at the window's next frame.
FolderScan spawn_local_folder_scan(std::filesystem::path local_folder,
                                   core::ServerPath remote_folder, ScanFilter filter,
                                   std::function<void()> wake = {});

// A folder of an upload waiting for its walk: the local folder and the server folder it goes to.
struct PendingFolderUpload {
  std::filesystem::path local;
  core::ServerPath remote;
  // Since when the server folder is known not to exist (queue_absent_since), when it is.
  std::optional<std::chrono::steady_clock::time_point> absent_since = std::nullopt;
};

// How many scan messages the window takes from one walk in one frame.
inline constexpr std::size_t kScanMessagesPerFrame = 2000;

}  // namespace quillon::gui
