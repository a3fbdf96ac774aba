#include "gui/walks/folder_scan.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/unicode.hpp"
#include "gui/walks/folder_reader.hpp"
#include "gui/walks/walk_thread.hpp"

namespace quillon::gui {

namespace {

namespace fs = std::filesystem;

// The walk sends what it found in batches of at most this many messages, and at the end of
// every folder, so the window can start queueing long before the walk ends.
constexpr std::size_t kScanBatch = 256;

using detail::FolderReader;

queue::QueueItem upload_item(const fs::path& path, const core::ServerPath& remote,
                             std::string_view name, std::uint64_t size) {
  queue::QueueItem item;
  item.size = size;
  item.local_path = path.string();
  item.remote_path = remote;
  item.remote_name = core::utf8_repair(name);
  item.download = false;
  item.data_type = 0;  // automatic, whatever the ASCII/binary option says
  item.priority = queue::kPriorityNormal;
  return item;
}

}  // namespace

ScanFilter scan_filter_keep_all() {
  return [](std::string_view, const fs::path&, bool, std::optional<std::uint64_t>,
            std::optional<core::FileTime>) { return true; };
}

void walk_local_folder(const fs::path& local_folder, const core::ServerPath& remote_folder,
                       const std::atomic<bool>& stop, const ScanFilter& filter,
                       const std::function<bool(FolderScanMessage&&)>& emit,
                       const std::function<bool()>& flush) {
  // A folder to read, with the folders above it (device and inode), which a link inside it
  // must not lead back to.
  struct Pending {
    fs::path local;
    core::ServerPath remote;
    std::vector<std::pair<dev_t, ino_t>> above;
  };
  std::vector<Pending> stack;
  stack.push_back({local_folder, remote_folder, {}});
  while (!stack.empty()) {
    Pending folder = std::move(stack.back());
    stack.pop_back();
    const fs::path& local = folder.local;
    const core::ServerPath& remote = folder.remote;
    if (stop.load(std::memory_order_relaxed)) return;
    FolderReader reader(local);
    if (reader.dir == nullptr) continue;  // unreadable: skipped without a word
    const int dir_fd = ::dirfd(reader.dir);
    struct stat own {};
    if (::fstat(dir_fd, &own) != 0) continue;
    folder.above.emplace_back(own.st_dev, own.st_ino);
    std::size_t kept = 0;
    while (const dirent* entry = ::readdir(reader.dir)) {
      if (stop.load(std::memory_order_relaxed)) return;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const bool link = S_ISLNK(st.st_mode);
      // A link stands for what it points to; a broken link is left out.
      if (link && ::fstatat(dir_fd, entry->d_name, &st, 0) != 0) continue;
      const bool is_folder = S_ISDIR(st.st_mode);
      if (link && is_folder &&
          std::find(folder.above.begin(), folder.above.end(),
                    std::make_pair(st.st_dev, st.st_ino)) != folder.above.end()) {
        if (!emit(ScanSkipped{fmt::format(
                "Left out the link {}: it leads to a folder that holds it, so its content is "
                "already in the upload",
                (local / name).string())})) {
          return;
        }
        ++kept;
        continue;
      }
      // Pipes, sockets and devices are not files that can be uploaded: reading a pipe would
      // hold a transfer for ever.
      if (!is_folder && !S_ISREG(st.st_mode)) continue;
      fs::path path = local / name;
      const std::optional<std::uint64_t> size =
          is_folder ? std::nullopt : std::optional<std::uint64_t>(st.st_size);
      if (filter && !filter(name, path, is_folder, size, detail::stat_file_time(st))) continue;
      ++kept;
      if (is_folder) {
        // A name that is no valid folder name on the server is left out with its content.
        if (auto child = core::server_path_child(remote, core::utf8_repair(name))) {
          stack.push_back({std::move(path), std::move(*child), folder.above});
        }
        continue;
      }
      if (!emit(ScanFile{upload_item(path, remote, name, *size)})) return;
    }
    if (kept == 0 && !emit(ScanEmptyFolder{remote})) return;
    if (flush && !flush()) return;
  }
  (void)emit(ScanDone{});
}

struct FolderScan::Impl {
  std::unique_ptr<detail::WalkThread<FolderScanMessage>> walk;
};

FolderScan::FolderScan() = default;
FolderScan::FolderScan(FolderScan&&) noexcept = default;
FolderScan& FolderScan::operator=(FolderScan&&) noexcept = default;
FolderScan::~FolderScan() = default;

std::size_t FolderScan::take(std::vector<FolderScanMessage>& out, std::size_t cap) {
  return impl_ ? impl_->walk->take(out, cap) : 0;
}

void FolderScan::stop() {
  if (impl_) impl_->walk->stop();
}

bool FolderScan::finished() const { return !impl_ || impl_->walk->finished(); }

const std::optional<std::string>& FolderScan::start_error() const {
  static const std::optional<std::string> none;
  return impl_ ? impl_->walk->start_error() : none;
}

FolderScan spawn_local_folder_scan(fs::path local_folder, core::ServerPath remote_folder,
                                   ScanFilter filter, std::function<void()> wake) {
  FolderScan scan;
  scan.impl_ = std::make_unique<FolderScan::Impl>();
  scan.impl_->walk = detail::WalkThread<FolderScanMessage>::start(
      [local = std::move(local_folder), remote = std::move(remote_folder),
       filter = std::move(filter)](detail::WalkBatch<FolderScanMessage>& batch,
                                   const std::atomic<bool>& stop) {
        walk_local_folder(
            local, remote, stop, filter,
            [&](FolderScanMessage&& message) { return batch.push(std::move(message)); },
            [&] { return batch.flush(); });
      },
      kScanBatch, std::move(wake));
  return scan;
}

}  // namespace quillon::gui
