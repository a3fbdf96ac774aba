#include "gui/tabs/local_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <system_error>
#include <thread>

#include "gui/diag_log.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/file_list/tab_panes.hpp"
#include "gui/state/services.hpp"
#include "gui/state/workspace.hpp"
#include "gui/widgets/gui_context.hpp"
#include "platform/folder_watch.hpp"
#include "storage/filters.hpp"

namespace quillon::gui {

namespace {

// "drwxr-xr-x" as a server's listing would show it.
std::string permission_text(mode_t mode) {
  std::string text = S_ISDIR(mode) ? "d" : S_ISLNK(mode) ? "l" : "-";
  static constexpr std::pair<mode_t, char> kBits[] = {
      {S_IRUSR, 'r'}, {S_IWUSR, 'w'}, {S_IXUSR, 'x'}, {S_IRGRP, 'r'}, {S_IWGRP, 'w'},
      {S_IXGRP, 'x'}, {S_IROTH, 'r'}, {S_IWOTH, 'w'}, {S_IXOTH, 'x'}};
  for (const auto& [bit, letter] : kBits) text += (mode & bit) != 0 ? letter : '-';
  return text;
}

core::FileTime file_time(const struct timespec& at) {
  return core::FileTime(std::chrono::seconds(at.tv_sec) + std::chrono::nanoseconds(at.tv_nsec));
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

namespace {

// The entry `name` of the folder open as `fd`, or nothing when it is not there (any more).
std::optional<LocalEntry> local_entry_at(int fd, const char* name) {
  struct stat own {};
  if (::fstatat(fd, name, &own, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  LocalEntry entry;
  entry.name = name;
  gui_note_glyphs(entry.name);
  entry.is_link = S_ISLNK(own.st_mode);
  struct stat target = own;
  if (entry.is_link && ::fstatat(fd, name, &target, 0) != 0) target = own;
  entry.is_dir = S_ISDIR(target.st_mode);
  if (!entry.is_dir) entry.size = static_cast<std::uint64_t>(target.st_size);
  entry.modified = file_time(target.st_mtim);
  entry.permissions = permission_text(own.st_mode);
  entry.is_hidden = entry.name.front() == '.';
  if (entry.is_hidden) entry.attributes |= storage::attribute_bit::kHidden;
  if ((target.st_mode & S_IWUSR) == 0) entry.attributes |= storage::attribute_bit::kReadOnly;
  return entry;
}

}  // namespace

std::expected<std::vector<LocalEntry>, std::string> read_local_folder(
    const std::filesystem::path& folder, const std::atomic<bool>* stop) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) {
    return std::unexpected(fmt::format("{} doesn't exist or can't be opened ({})", folder.string(),
                                       std::generic_category().message(errno)));
  }
  const int fd = ::dirfd(dir.get());
  std::vector<LocalEntry> out;
  while (const dirent* found = ::readdir(dir.get())) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) break;
    const std::string_view name = found->d_name;
    if (name == "." || name == "..") continue;
    // An entry that went away between the listing and the look is left out.
    if (auto entry = local_entry_at(fd, found->d_name)) out.push_back(std::move(*entry));
  }
  return out;
}

using FolderReadResult = std::expected<std::vector<LocalEntry>, std::string>;

struct LocalFolderRead {
  std::string folder;
  std::atomic<bool> stop{false};
  std::future<FolderReadResult> result;
  std::thread thread;

  ~LocalFolderRead() {
    stop.store(true);
    if (thread.joinable()) thread.join();
  }
};

namespace {

std::shared_ptr<LocalFolderRead> start_folder_read(std::string folder) {
  auto read = std::make_shared<LocalFolderRead>();
  read->folder = std::move(folder);
  std::packaged_task<FolderReadResult()> task(
      [path = std::filesystem::path(read->folder), stop = &read->stop] {
        return read_local_folder(path, stop);
      });
  read->result = task.get_future();
  try {
    read->thread = std::thread(std::move(task));
  } catch (const std::system_error&) {
    task();  // no thread to be had: read it here
  }
  return read;
}

// The selection keeps only names the pane still shows.
void keep_shown_selection(ConnectionTab& tab, TabPanes& panes) {
  std::vector<std::string_view> names;
  names.reserve(panes.local_entries->size());
  for (const LocalEntry& e : *panes.local_entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  const auto before = tab.local_selection.size();
  std::erase_if(tab.local_selection, [&names](const std::string& name) {
    return !std::binary_search(names.begin(), names.end(), std::string_view(name));
  });
  if (tab.local_selection.size() != before) ++panes.local.selection_version;
}

// The read's entries become the pane's.
void take_folder_read(AppServices& services, ConnectionTab& tab, TabPanes& panes) {
  FolderReadResult read = panes.local_read->result.get();
  panes.local_read.reset();
  ++panes.local_generation;
  if (!read) {
    panes.local_entries.emplace();
    gui_tab_log(
        services, tab,
        LogEntry{std::move(read.error()), std::chrono::system_clock::now(), core::LogKind::Error});
    return;
  }
  panes.local_entries = std::move(*read);
  keep_shown_selection(tab, panes);
}

// The shown folder is watched from before it is read, so that no change falls between the two.
void watch_shown_folder(AppServices& services, TabPanes& panes, const std::string& folder) {
  if (panes.local_watch && panes.local_watch->folder() == folder) return;
  panes.local_watch.reset();
  panes.local_touched.clear();
  if (folder.empty()) return;
  auto watch = platform::FolderWatch::start(folder, services.wake);
  if (!watch) {
    // The pane then follows what this program writes into the folder, and F5.
    diag_log()->info("local pane: {}", watch.error());
    return;
  }
  panes.local_watch = std::move(*watch);
}

}  // namespace

void gui_reload_local_folder(AppServices& services, Workspace& workspace, std::size_t tab_index) {
  if (tab_index >= workspace.tabs.size()) return;
  ConnectionTab& tab = workspace.tabs[tab_index];
  TabPanes& panes = tab_panes(*services.options, tab);
  // Entries of another folder never show under this one's path while it is read.
  if (panes.local_entries && panes.local_entries_folder != tab.local_dir) {
    panes.local_entries.reset();
    ++panes.local_generation;
  }
  panes.local_entries_folder = tab.local_dir;
  watch_shown_folder(services, panes, tab.local_dir);
  panes.local_reread_due = false;
  panes.local_reread_at = std::chrono::steady_clock::now();
  panes.local_read.reset();  // an earlier read, of this folder or another, is stopped
  panes.local_read = start_folder_read(tab.local_dir);
  if (panes.local_read->result.wait_for(workspace.local_read_wait) == std::future_status::ready) {
    take_folder_read(services, tab, panes);
  }
}

bool gui_take_local_folder_read(AppServices& services, Workspace& workspace,
                                std::size_t tab_index) {
  if (tab_index >= workspace.tabs.size()) return false;
  ConnectionTab& tab = workspace.tabs[tab_index];
  if (!tab.panes || !tab.panes->local_read) return false;
  if (tab.panes->local_read->result.wait_for(std::chrono::seconds(0)) !=
      std::future_status::ready) {
    return true;
  }
  take_folder_read(services, tab, *tab.panes);
  return false;
}

bool gui_patch_local_entries(ConnectionTab& tab, TabPanes& panes,
                             const std::set<std::string>& names) {
  if (!panes.local_entries || names.empty()) return false;
  std::unique_ptr<DIR, DirCloser> dir(::opendir(tab.local_dir.c_str()));
  if (!dir) return false;
  const int fd = ::dirfd(dir.get());
  std::vector<LocalEntry>& entries = *panes.local_entries;
  bool changed = false;
  for (const std::string& name : names) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
      continue;
    }
    const auto at = std::find_if(entries.begin(), entries.end(),
                                 [&name](const LocalEntry& e) { return e.name == name; });
    std::optional<LocalEntry> now = local_entry_at(fd, name.c_str());
    if (!now) {
      if (at == entries.end()) continue;
      entries.erase(at);
    } else if (at == entries.end()) {
      entries.push_back(std::move(*now));
    } else if (at->size == now->size && at->modified == now->modified &&
               at->is_dir == now->is_dir && at->is_link == now->is_link &&
               at->permissions == now->permissions) {
      continue;
    } else {
      *at = std::move(*now);
    }
    changed = true;
  }
  if (!changed) return false;
  ++panes.local_generation;
  keep_shown_selection(tab, panes);
  return true;
}

void gui_note_local_change(TabPanes& panes, std::string name) {
  panes.local_touched.insert(std::move(name));
}

void gui_follow_local_folder(AppServices& services, Workspace& workspace, std::size_t tab_index) {
  if (tab_index >= workspace.tabs.size()) return;
  ConnectionTab& tab = workspace.tabs[tab_index];
  if (!tab.panes) return;
  TabPanes& panes = *tab.panes;
  if (panes.local_watch) {
    platform::FolderChanges changes = panes.local_watch->take();
    if (changes.everything) {
      // The watch saw the folder go, or lost count: a new one starts with the read.
      panes.local_watch.reset();
      panes.local_reread_due = true;
    }
    panes.local_touched.merge(changes.names);
  }
  // What a read still under way finds needs no look of its own; what came since waits for it.
  if (panes.local_read) return;
  if (panes.local_reread_due) {
    if (std::chrono::steady_clock::now() - panes.local_reread_at >= std::chrono::seconds(1)) {
      gui_reload_local_folder(services, workspace, tab_index);
    }
    return;
  }
  if (panes.local_touched.empty()) return;
  gui_patch_local_entries(tab, panes, panes.local_touched);
  panes.local_touched.clear();
}

}  // namespace quillon::gui
