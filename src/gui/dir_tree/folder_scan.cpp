#include "gui/dir_tree/folder_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <thread>
#include <utility>

#include "core/unicode.hpp"
#include "engine/channel.hpp"

namespace quillon::gui {

namespace {

namespace fs = std::filesystem;

// The walk sends what it found in batches of at most this many messages, and at the end of
// every folder, so the window can start queueing long before the walk ends.
constexpr std::size_t kScanBatch = 256;

core::FileTime file_time(const struct stat& st) {
  return core::FileTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                        std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// An open folder, closed when it goes.
struct FolderReader {
  DIR* dir = nullptr;
  explicit FolderReader(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    dir = ::fdopendir(fd);
    if (dir == nullptr) ::close(fd);
  }
  ~FolderReader() {
    if (dir != nullptr) ::closedir(dir);
  }
  FolderReader(const FolderReader&) = delete;
  FolderReader& operator=(const FolderReader&) = delete;
};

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
  std::vector<std::pair<fs::path, core::ServerPath>> stack;
  stack.emplace_back(local_folder, remote_folder);
  while (!stack.empty()) {
    auto [local, remote] = std::move(stack.back());
    stack.pop_back();
    if (stop.load(std::memory_order_relaxed)) return;
    FolderReader reader(local);
    if (reader.dir == nullptr) continue;  // unreadable: skipped without a word
    const int dir_fd = ::dirfd(reader.dir);
    std::size_t kept = 0;
    while (const dirent* entry = ::readdir(reader.dir)) {
      if (stop.load(std::memory_order_relaxed)) return;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
        // A link stands for its target's file; links to folders are never followed, and a
        // broken link is left out.
        if (::fstatat(dir_fd, entry->d_name, &st, 0) != 0 || S_ISDIR(st.st_mode)) continue;
      }
      const bool is_folder = S_ISDIR(st.st_mode);
      // Pipes, sockets and devices are not files that can be uploaded: reading a pipe would
      // hold a transfer for ever.
      if (!is_folder && !S_ISREG(st.st_mode)) continue;
      fs::path path = local / name;
      const std::optional<std::uint64_t> size =
          is_folder ? std::nullopt : std::optional<std::uint64_t>(st.st_size);
      if (filter && !filter(name, path, is_folder, size, file_time(st))) continue;
      ++kept;
      if (is_folder) {
        // A name that is no valid folder name on the server is left out with its content.
        if (auto child = core::server_path_child(remote, core::utf8_repair(name))) {
          stack.emplace_back(std::move(path), std::move(*child));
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
  engine::Receiver<FolderScanMessage> receiver;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  std::vector<FolderScanMessage> buffer;  // taken from the channel, read from `head`
  std::size_t head = 0;
  std::thread thread;
  std::optional<std::string> start_error;

  ~Impl() {
    stop->store(true);
    receiver = engine::Receiver<FolderScanMessage>{};  // the walk's next send fails
    if (thread.joinable()) thread.join();
  }
};

FolderScan::FolderScan() = default;
FolderScan::FolderScan(FolderScan&&) noexcept = default;
FolderScan& FolderScan::operator=(FolderScan&&) noexcept = default;
FolderScan::~FolderScan() = default;

std::size_t FolderScan::take(std::vector<FolderScanMessage>& out, std::size_t cap) {
  if (!impl_) return 0;
  Impl& scan = *impl_;
  if (scan.head == scan.buffer.size()) {
    scan.buffer.clear();
    scan.head = 0;
    scan.receiver.drain(scan.buffer);
  }
  const std::size_t n = std::min(cap, scan.buffer.size() - scan.head);
  const auto first = scan.buffer.begin() + static_cast<std::ptrdiff_t>(scan.head);
  out.insert(out.end(), std::make_move_iterator(first),
             std::make_move_iterator(first + static_cast<std::ptrdiff_t>(n)));
  scan.head += n;
  return n;
}

void FolderScan::stop() {
  if (impl_) impl_->stop->store(true);
}

bool FolderScan::finished() const { return !impl_ || impl_->ended->load(); }

const std::optional<std::string>& FolderScan::start_error() const {
  static const std::optional<std::string> none;
  return impl_ ? impl_->start_error : none;
}

FolderScan spawn_local_folder_scan(fs::path local_folder, core::ServerPath remote_folder,
                                   ScanFilter filter) {
  FolderScan scan;
  scan.impl_ = std::make_unique<FolderScan::Impl>();
  auto [sender, receiver] = engine::make_channel<FolderScanMessage>();
  scan.impl_->receiver = std::move(receiver);
  auto body = [sender = std::move(sender), stop = scan.impl_->stop, ended = scan.impl_->ended,
               local = std::move(local_folder), remote = std::move(remote_folder),
               filter = std::move(filter)]() mutable {
    std::vector<FolderScanMessage> batch;
    batch.reserve(kScanBatch);
    bool open = true;
    auto send = [&] { return batch.empty() || (open = sender.send_batch(batch)); };
    walk_local_folder(
        local, remote, *stop, filter,
        [&](FolderScanMessage&& message) {
          batch.push_back(std::move(message));
          return batch.size() < kScanBatch ? open : send();
        },
        send);
    (void)send();
    ended->store(true);
  };
  try {
    scan.impl_->thread = std::thread(std::move(body));
  } catch (const std::system_error& error) {
    scan.impl_->start_error = error.code().message();
    scan.impl_->ended->store(true);
  }
  return scan;
}

}  // namespace quillon::gui
