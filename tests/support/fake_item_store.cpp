/*
 * Keeps a tree of items as one flat map from id to item, where each item names its parent, so
 * listing, path lookup and subtree removal all work by scanning the map or climbing parent links.
 * The methods that touch the map directly take the mutex themselves, while the path methods are
 * built from those and hold no lock of their own. A path call is therefore several short locked
 * steps, and another thread can change the tree between them. What the lookups hand back are
 * copies, so changing one leaves the store as it was.
 */
#include "support/fake_item_store.hpp"

#include <algorithm>

#include "support/fake_http_service.hpp"

namespace quillon::test {

// The root goes in directly, without tick(), so it carries the start time itself and the first
// item added is one second later. Its empty parent is what ends the upward walk in inside().
FakeItemStore::FakeItemStore(std::chrono::system_clock::time_point start) : now_(start) {
  items_.emplace("root", FakeItem{"root", "", "", true, "", 1, start});
}

// The caller must hold the mutex, as for tick() and inside(), none of which lock.
std::string FakeItemStore::next_id() { return "id" + std::to_string(next_++); }

std::chrono::system_clock::time_point FakeItemStore::tick() {
  now_ += std::chrono::seconds(1);
  return now_;
}

std::string FakeItemStore::add_folder(const std::string& parent, std::string name) {
  std::lock_guard lock(mutex_);
  // Refused before an id or a second is used up, so a refusal leaves no trace in the store.
  if (refusing_.contains(parent)) throw FakeRefused{FakeResponse::text(403, "Permission denied")};
  const std::string id = next_id();
  items_.emplace(id, FakeItem{id, parent, std::move(name), true, "", 1, tick()});
  return id;
}

std::string FakeItemStore::add_file(const std::string& parent, std::string name,
                                    std::string bytes) {
  std::lock_guard lock(mutex_);
  const std::string id = next_id();
  items_.emplace(id, FakeItem{id, parent, std::move(name), false, std::move(bytes), 1, tick()});
  return id;
}

std::optional<FakeItem> FakeItemStore::get(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(id);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

// Takes the mutex, which is not recursive, so a method that already holds it must not call this or
// find().
std::vector<FakeItem> FakeItemStore::children(const std::string& parent) const {
  std::lock_guard lock(mutex_);
  std::vector<FakeItem> out;
  for (const auto& [id, item] : items_) {
    if (item.parent == parent && id != "root") out.push_back(item);
  }
  std::sort(out.begin(), out.end(),
            [](const FakeItem& a, const FakeItem& b) { return a.name < b.name; });
  return out;
}

std::vector<FakeItem> FakeItemStore::find(const std::string& parent, std::string_view name) const {
  std::vector<FakeItem> out;
  for (auto& item : children(parent)) {
    if (item.name == name) out.push_back(std::move(item));
  }
  return out;
}

// Walks down one name at a time from the root, making what is missing. Empty segments are skipped,
// so "/Docs//a/" and "Docs/a" name the same folder. Where names repeat, the walk follows the first
// match that find() gives.
std::string FakeItemStore::make_folders(std::string_view path) {
  std::string id = root();
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string segment(path.substr(0, slash));
    // The npos case needs its own branch: npos + 1 wraps to 0, so substr would give the whole path
    // again and the loop would not end.
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (segment.empty()) continue;
    const auto found = find(id, segment);
    if (found.empty()) {
      id = add_folder(id, segment);
    } else if (!found.front().is_dir) {
      return {};
    } else {
      id = found.front().id;
    }
  }
  return id;
}

std::string FakeItemStore::put_file(std::string_view path, std::string bytes) {
  const auto slash = path.rfind('/');
  const std::string parent =
      make_folders(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash));
  if (parent.empty()) return {};
  const std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  // A folder of that name goes too, with everything under it. The loop runs over copies, so
  // removing from the map does not disturb it.
  for (const auto& old : find(parent, name)) remove(old.id);
  return add_file(parent, name, std::move(bytes));
}

std::string FakeItemStore::add_file_beside(std::string_view path, std::string bytes) {
  const auto slash = path.rfind('/');
  const std::string parent =
      make_folders(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash));
  if (parent.empty()) return {};
  const std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  return add_file(parent, name, std::move(bytes));
}

// For "a/b.txt/c" the walk covers "a" and "b.txt" and gives true if "b.txt" is a file; the last
// name "c" is not looked at. A missing folder ends the walk with false, since nothing can stand
// below it.
bool FakeItemStore::file_above(std::string_view path) const {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return false;
  std::string id = root();
  for (path = path.substr(0, slash); !path.empty();) {
    const auto next = path.find('/');
    const std::string_view segment = path.substr(0, next);
    path = next == std::string_view::npos ? std::string_view() : path.substr(next + 1);
    if (segment.empty()) continue;
    const auto found = find(id, segment);
    if (found.empty()) return false;
    if (!found.front().is_dir) return true;
    id = found.front().id;
  }
  return false;
}

std::vector<std::string> FakeItemStore::files_at(std::string_view path) const {
  const auto slash = path.rfind('/');
  const std::string parent_path(slash == 0 || slash == std::string_view::npos
                                    ? std::string_view("/")
                                    : path.substr(0, slash));
  std::vector<std::string> out;
  // A parent path that is missing or ambiguous gives an empty list, the same as a folder without
  // such a file.
  const auto parent = resolve(parent_path);
  if (!parent) return out;
  const std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  auto items = find(parent->id, name);
  // Each change moves the store's time on, so the times tell the files' order.
  std::stable_sort(items.begin(), items.end(),
                   [](const FakeItem& a, const FakeItem& b) { return a.modified < b.modified; });
  for (const auto& item : items) {
    if (!item.is_dir) out.push_back(item.bytes);
  }
  return out;
}

std::optional<std::string> FakeItemStore::file_bytes(std::string_view path) const {
  auto item = resolve(path);
  if (!item || item->is_dir) return std::nullopt;
  return std::move(item->bytes);
}

std::optional<FakeItem> FakeItemStore::resolve(std::string_view path) const {
  std::optional<FakeItem> current = get("root");
  while (current && !path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (name.empty()) continue;
    auto found = find(current->id, name);
    // A name held by two siblings resolves to nothing rather than to one of them, so files_at() is
    // the way to read files whose names repeat.
    current = found.size() == 1 ? std::optional<FakeItem>(found.front()) : std::nullopt;
  }
  return current;
}

bool FakeItemStore::write(const std::string& id, std::string bytes) {
  std::lock_guard lock(mutex_);
  auto it = items_.find(id);
  if (it == items_.end() || it->second.is_dir) return false;
  it->second.bytes = std::move(bytes);
  ++it->second.version;
  // The new time puts a rewritten file last in files_at(), after siblings of the same name that
  // were added later.
  it->second.modified = tick();
  return true;
}

bool FakeItemStore::rename(const std::string& id, std::string name) {
  std::lock_guard lock(mutex_);
  auto it = items_.find(id);
  if (it == items_.end() || id == "root") return false;
  it->second.name = std::move(name);
  ++it->second.version;
  return true;
}

// Climbs from `folder` towards the root looking for `id`. An item counts as inside itself, which
// remove() needs to include the item and move() needs to refuse a folder as its own parent. With
// id2 in id1, inside("id1", "id2") steps from id2 to id1 and gives true, so id1 cannot move into
// id2. That refusal also keeps the parent links free of loops, without which this climb might not
// end.
bool FakeItemStore::inside(const std::string& id, const std::string& folder) const {
  for (std::string at = folder; !at.empty();) {
    if (at == id) return true;
    auto it = items_.find(at);
    if (it == items_.end()) return false;
    at = it->second.parent;
  }
  return false;
}

bool FakeItemStore::move(const std::string& id, const std::string& new_parent) {
  std::lock_guard lock(mutex_);
  auto it = items_.find(id);
  auto parent = items_.find(new_parent);
  if (it == items_.end() || parent == items_.end() || !parent->second.is_dir || id == "root" ||
      inside(id, new_parent)) {
    return false;
  }
  it->second.parent = new_parent;
  return true;
}

bool FakeItemStore::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (id == "root" || !items_.contains(id)) return false;
  // The ids are gathered before anything is erased, because inside() climbs through the map: with
  // a folder already gone, the items below it would no longer be found to belong to it.
  std::vector<std::string> doomed;
  for (const auto& [key, item] : items_) {
    if (inside(id, key)) doomed.push_back(key);
  }
  for (const auto& key : doomed) items_.erase(key);
  return true;
}

std::size_t FakeItemStore::size() const {
  std::lock_guard lock(mutex_);
  // The root is not counted, so a new store has size 0; it can't be removed, so the subtraction
  // does not wrap.
  return items_.size() - 1;
}

void FakeItemStore::refuse_folders_in(const std::string& parent) {
  std::lock_guard lock(mutex_);
  refusing_.insert(parent);
}

}  // namespace quillon::test
