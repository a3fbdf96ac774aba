#include "gui/search/local_search.hpp"

#include <chrono>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "gui/walks/folder_reader.hpp"
#include "gui/walks/walk_thread.hpp"

namespace quillon::gui {

namespace {

namespace fs = std::filesystem;

// Matches wait in batches of at most this many rows, and go to the window after every folder.
constexpr std::size_t kSearchBatch = 256;

bool row_matches(const storage::Filter& criteria, std::string_view name, const fs::path& path,
                 const struct stat& st, bool is_dir, const std::string& permissions) {
  if (is_dir ? !criteria.filter_dirs : !criteria.filter_files) return false;
  if (criteria.conditions.empty()) return true;
  const storage::FilterEntry entry{
      name,
      path.native(),
      is_dir,
      !is_dir,
      is_dir ? 0 : static_cast<std::int64_t>(st.st_size),
      0,
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(detail::stat_file_time(st)),
      permissions};
  static const std::vector<bool> kOn{true};
  return storage::filter_hides_entry(std::span(&criteria, 1), kOn, entry);
}

// What the search thread owns: its own copies of the folder and the filter.
struct LocalSearchRecord {
  fs::path folder;
  storage::Filter criteria;
};

void local_search_thread_body(const LocalSearchRecord& record, detail::WalkBatch<SearchRow>& batch,
                              const std::atomic<bool>& stop) {
  local_search_walk(
      record.folder, record.criteria, [&](SearchRow&& row) { return batch.push(std::move(row)); },
      stop, [&] { return batch.flush(); });
}

}  // namespace

std::string local_permission_text(unsigned mode) {
  std::string text(10, '-');
  if (S_ISDIR(mode)) text[0] = 'd';
  if (S_ISLNK(mode)) text[0] = 'l';
  static constexpr char kRights[] = "rwxrwxrwx";
  for (int bit = 0; bit < 9; ++bit) {
    if ((mode & (0400u >> bit)) != 0) text[1 + bit] = kRights[bit];
  }
  return text;
}

void local_search_walk(const fs::path& folder, const storage::Filter& criteria,
                       const std::function<bool(SearchRow&&)>& send, const std::atomic<bool>& stop,
                       const std::function<bool()>& folder_done) {
  // Open folders from the top down; the last one is read next, so the walk is depth first
  // and a folder's content comes right after the folder itself.
  struct Open {
    fs::path path;
    detail::FolderReader reader;
    explicit Open(fs::path p) : path(std::move(p)), reader(path) {}
  };
  std::vector<std::unique_ptr<Open>> open;
  open.push_back(std::make_unique<Open>(folder));
  while (!open.empty()) {
    Open& current = *open.back();
    const dirent* entry = current.reader.dir != nullptr ? ::readdir(current.reader.dir) : nullptr;
    if (entry == nullptr) {
      open.pop_back();
      if (folder_done && !folder_done()) return;
      continue;
    }
    if (stop.load(std::memory_order_relaxed)) return;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const int dir_fd = ::dirfd(current.reader.dir);
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool is_link = S_ISLNK(st.st_mode);
    if (is_link) {
      // A link is shown as what it points at; a broken one as the link itself.
      struct stat target {};
      if (::fstatat(dir_fd, entry->d_name, &target, 0) == 0) st = target;
    }
    const bool is_dir = S_ISDIR(st.st_mode);
    fs::path path = current.path / name;
    std::string permissions = local_permission_text(st.st_mode);
    if (row_matches(criteria, name, path, st, is_dir, permissions)) {
      SearchRow row;
      if (!is_dir) row.size = static_cast<std::uint64_t>(st.st_size);
      row.name = std::string(name);
      row.permissions = std::move(permissions);
      row.local_folder = current.path;
      row.modified = detail::stat_file_time(st);
      row.is_dir = is_dir;
      if (!send(std::move(row))) return;
    }
    if (is_dir && !is_link) open.push_back(std::make_unique<Open>(std::move(path)));
  }
}

struct LocalSearch::Impl {
  std::unique_ptr<detail::WalkThread<SearchRow>> walk;

  // A walk still running may be stuck in the file system (a hung mount): the window never
  // waits for it. It is stopped here and joined on a thread of its own; one that has ended
  // is joined at once.
  ~Impl() {
    if (!walk || walk->finished()) return;
    walk->stop();
    try {
      std::thread([ended = std::move(walk)]() mutable { ended.reset(); }).detach();
    } catch (const std::system_error&) {
      // No thread to spare: joined here after all.
    }
  }
};

LocalSearch::LocalSearch() = default;
LocalSearch::LocalSearch(LocalSearch&&) noexcept = default;
LocalSearch& LocalSearch::operator=(LocalSearch&&) noexcept = default;
LocalSearch::~LocalSearch() = default;

std::size_t LocalSearch::take(std::vector<SearchRow>& out, std::size_t cap) {
  return impl_ ? impl_->walk->take(out, cap) : 0;
}

void LocalSearch::stop() {
  if (impl_) impl_->walk->stop();
}

bool LocalSearch::drained() const { return !impl_ || impl_->walk->drained(); }

const std::optional<std::string>& LocalSearch::start_error() const {
  static const std::optional<std::string> none;
  return impl_ ? impl_->walk->start_error() : none;
}

LocalSearch local_search_start(fs::path folder, storage::Filter criteria) {
  LocalSearch search;
  search.impl_ = std::make_unique<LocalSearch::Impl>();
  search.impl_->walk = detail::WalkThread<SearchRow>::start(
      [record = LocalSearchRecord{std::move(folder), std::move(criteria)}](
          detail::WalkBatch<SearchRow>& batch, const std::atomic<bool>& stop) {
        local_search_thread_body(record, batch, stop);
      },
      kSearchBatch);
  return search;
}

}  // namespace quillon::gui
