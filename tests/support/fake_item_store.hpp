#pragma once
// The items of a fake cloud service, held in memory: ids, parents, names, bytes, versions and
// times, the way id-addressed services keep them. A service's fake routes its requests onto
// it (FakeHttpService) and checks what its service fixes; the store only keeps the tree
// consistent. Thread-safe: the fake's handlers run on its own threads.
//
//   FakeItemStore store;
//   const std::string docs = store.add_folder(store.root(), "Docs");
//   store.add_file(docs, "a.txt", "hello");
//   EXPECT_EQ(store.resolve("/Docs/a.txt")->bytes, "hello");
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::test {

struct FakeItem {
  std::string id;
  std::string parent;  // empty for the root
  std::string name;
  bool is_dir = false;
  std::string bytes;
  std::uint64_t version = 1;  // grows with every change of the bytes or the name
  std::chrono::system_clock::time_point modified{};
};

class FakeItemStore {
 public:
  // The root folder has the id "root". Times start at `start` and each change moves them on
  // by a second, so that tests see distinct times without a clock.
  explicit FakeItemStore(std::chrono::system_clock::time_point start = std::chrono::sys_days{
                             std::chrono::year{2024} / 1 / 1});

  std::string root() const { return "root"; }

  // A new child; its id. Names are kept as given (a fake may hold hostile ones on purpose).
  // A folder in a folder that refuses them (refuse_folders_in) throws FakeRefused.
  std::string add_folder(const std::string& parent, std::string name);
  std::string add_file(const std::string& parent, std::string name, std::string bytes);

  std::optional<FakeItem> get(const std::string& id) const;
  // The children of a folder, by name.
  std::vector<FakeItem> children(const std::string& parent) const;
  // The children whose name is `name` (several where the fake lets names repeat).
  std::vector<FakeItem> find(const std::string& parent, std::string_view name) const;
  // The item at a path of exact names from the root ("/" is the root); none when missing.
  std::optional<FakeItem> resolve(std::string_view path) const;

  // The folder at a path of exact names ("/" is the root), made with every missing folder above
  // it; its id. Nothing goes below a file: a file on the path gives an empty id, and the folders
  // above it stay as they were.
  std::string make_folders(std::string_view path);
  // A file at a path, its folders made and an item of that name there replaced; its id, empty
  // (nothing stored) where a file stands on the way.
  std::string put_file(std::string_view path, std::string bytes);
  // A file at a path, its folders made, beside any item of that name already there (services
  // that let names repeat); its id, empty as put_file's.
  std::string add_file_beside(std::string_view path, std::string bytes);
  // Whether a file stands where the path names a folder: at one of its names but the last.
  bool file_above(std::string_view path) const;
  // The bytes of every file at a path, oldest first (several where names repeat).
  std::vector<std::string> files_at(std::string_view path) const;
  // The bytes of the file at a path; none for a folder or a path that names nothing.
  std::optional<std::string> file_bytes(std::string_view path) const;

  // False when the id is unknown (or the move would put a folder inside itself).
  bool write(const std::string& id, std::string bytes);
  bool rename(const std::string& id, std::string name);
  bool move(const std::string& id, const std::string& new_parent);
  // Removes the item and everything under it.
  bool remove(const std::string& id);
  std::size_t size() const;
  // From now on no folder is made in `parent`, as where the account may not write: the request
  // that would make one is answered 403 "Permission denied" (FakeRefused), by every fake alike.
  void refuse_folders_in(const std::string& parent);

 private:
  std::string next_id();
  std::chrono::system_clock::time_point tick();
  bool inside(const std::string& id, const std::string& folder) const;

  mutable std::mutex mutex_;
  std::map<std::string, FakeItem> items_;
  std::set<std::string> refusing_;
  std::uint64_t next_ = 1;
  std::chrono::system_clock::time_point now_;
};

}  // namespace quillon::test
