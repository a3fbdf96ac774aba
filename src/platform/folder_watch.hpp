#pragma once
// Watches one folder of this computer (not the folders below it) for entries made, written,
// removed or renamed, so that a view of the folder can follow the disk. On Linux an inotify
// instance read by a thread of its own; `changed` is called from that thread when a change
// comes after the last take, at most once in kWakeGap, so a burst of writes (a download
// growing) wakes the reader a few times a second, not once per write.
//
//   auto watch = FolderWatch::start(folder, [&] { wake_the_window(); });
//   if (!watch) { the folder is only read again when asked; }
//   FolderChanges c = (*watch)->take();   // once a frame
//   if (c.everything) { read the whole folder again; } else { look again at c.names; }
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace quillon::platform {

struct FolderChanges {
  std::set<std::string> names;  // entries of the folder that changed since the last take
  // Too many names to keep, events the system dropped, or the folder itself was removed or
  // moved: only reading the whole folder again tells what it holds.
  bool everything = false;
  bool empty() const { return names.empty() && !everything; }
};

class FolderWatch {
 public:
  static constexpr std::chrono::milliseconds kWakeGap{200};
  // More changed names than this are not kept one by one (FolderChanges::everything).
  static constexpr std::size_t kMostNames = 512;

  // Fails with the system's reason (no such folder, the user's limit of watches reached).
  static std::expected<std::unique_ptr<FolderWatch>, std::string> start(
      const std::filesystem::path& folder, std::function<void()> changed);
  ~FolderWatch();  // stops the thread and waits for it
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  const std::filesystem::path& folder() const;
  // What changed since the last take; the next change calls `changed` again.
  FolderChanges take();
  // Waits until a change is there to take, at most `limit`; whether one is.
  bool wait(std::chrono::milliseconds limit);

  struct Impl;

 private:
  explicit FolderWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillon::platform
