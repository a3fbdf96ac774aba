#include "platform/folder_watch.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace quillon::platform {

namespace {

constexpr std::uint32_t kEntryEvents =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO;
constexpr std::uint32_t kFolderGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

std::string system_text(int error) { return std::generic_category().message(error); }

}  // namespace

struct FolderWatch::Impl {
  std::filesystem::path folder;
  std::function<void()> changed;
  int inotify = -1;
  int stop = -1;
  std::thread thread;

  std::mutex mutex;
  std::condition_variable arrived;
  FolderChanges pending;
  bool told = false;  // `changed` was called for what is pending
  std::chrono::steady_clock::time_point last_told{};

  ~Impl() {
    if (thread.joinable()) {
      const std::uint64_t one = 1;
      (void)::write(stop, &one, sizeof one);
      thread.join();
    }
    if (inotify >= 0) ::close(inotify);
    if (stop >= 0) ::close(stop);
  }

  // Reads every event there is; whether any of them named a change.
  bool read_events() {
    alignas(inotify_event) char buffer[16 * 1024];
    bool any = false;
    for (;;) {
      const ssize_t got = ::read(inotify, buffer, sizeof buffer);
      if (got <= 0) break;
      std::lock_guard lock(mutex);
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if ((event->mask & (IN_Q_OVERFLOW | kFolderGone)) != 0) {
          pending.everything = true;
          pending.names.clear();
          any = true;
          continue;
        }
        if (event->len == 0 || (event->mask & kEntryEvents) == 0) continue;
        any = true;
        if (pending.everything) continue;
        pending.names.emplace(event->name);
        if (pending.names.size() > kMostNames) {
          pending.names.clear();
          pending.everything = true;
        }
      }
    }
    return any;
  }

  void run() {
    bool due = false;  // a change waits to be told once the gap has passed
    for (;;) {
      int timeout = -1;
      if (due) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            last_told + kWakeGap - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
      }
      pollfd fds[2] = {{inotify, POLLIN, 0}, {stop, POLLIN, 0}};
      const int ready = ::poll(fds, 2, timeout);
      if (ready < 0 && errno != EINTR) return;
      if ((fds[1].revents & POLLIN) != 0) return;
      if ((fds[0].revents & POLLIN) != 0 && read_events()) {
        std::lock_guard lock(mutex);
        due = due || !told;
        arrived.notify_all();
      }
      if (!due) continue;
      const auto now = std::chrono::steady_clock::now();
      if (now < last_told + kWakeGap) continue;
      {
        std::lock_guard lock(mutex);
        told = true;
        last_told = now;
      }
      due = false;
      if (changed) changed();
    }
  }
};

std::expected<std::unique_ptr<FolderWatch>, std::string> FolderWatch::start(
    const std::filesystem::path& folder, std::function<void()> changed) {
  auto impl = std::make_unique<Impl>();
  impl->folder = folder;
  impl->changed = std::move(changed);
  impl->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->inotify < 0) {
    return std::unexpected(fmt::format("Can't watch {}: {}", folder.string(), system_text(errno)));
  }
  if (::inotify_add_watch(
          impl->inotify, folder.c_str(),
          kEntryEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK) < 0) {
    return std::unexpected(fmt::format("Can't watch {}: {}", folder.string(), system_text(errno)));
  }
  impl->stop = ::eventfd(0, EFD_CLOEXEC);
  if (impl->stop < 0) {
    return std::unexpected(fmt::format("Can't watch {}: {}", folder.string(), system_text(errno)));
  }
  try {
    impl->thread = std::thread([raw = impl.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("Can't watch {}: {}", folder.string(), e.what()));
  }
  return std::unique_ptr<FolderWatch>(new FolderWatch(std::move(impl)));
}

FolderWatch::FolderWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FolderWatch::~FolderWatch() = default;

const std::filesystem::path& FolderWatch::folder() const { return impl_->folder; }

FolderChanges FolderWatch::take() {
  std::lock_guard lock(impl_->mutex);
  impl_->told = false;
  return std::exchange(impl_->pending, FolderChanges{});
}

bool FolderWatch::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  return impl_->arrived.wait_for(lock, limit, [this] { return !impl_->pending.empty(); });
}

}  // namespace quillon::platform
